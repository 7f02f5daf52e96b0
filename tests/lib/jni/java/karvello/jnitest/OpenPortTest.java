package karvello.jnitest;

import static org.junit.jupiter.api.Assertions.*;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestInstance;

/**
 * UhfOpenPort's path in the sample library: up to 99 bytes of modified UTF-8 reach the open
 * whole; a longer one opens nothing. The paths are symlinks to the virtual module's device.
 */
@TestInstance(TestInstance.Lifecycle.PER_CLASS)
class OpenPortTest {
    private SimModule sim;
    private Path dir;

    @BeforeAll
    void start() throws IOException {
        assertEquals("UTF-8", System.getProperty("sun.jnu.encoding"),
                "file names outside ASCII need a UTF-8 locale (LC_ALL=C.UTF-8)");
        sim = new SimModule();
        dir = Files.createTempDirectory("karvello-jni");
    }

    @AfterAll
    void stop() throws IOException {
        sim.close();
        try (Stream<Path> paths = Files.walk(dir)) {
            for (Path p : (Iterable<Path>) paths.sorted(Comparator.reverseOrder())::iterator) {
                Files.delete(p);
            }
        }
    }

    /**
     * A symlink to the device whose absolute path takes `bytes` UTF-8 bytes (its modified UTF-8
     * form too: no NUL, nothing outside the BMP): the name is c repeated, then 'x' to fill up.
     */
    private String link(int bytes, String c) throws IOException {
        String prefix = dir.toString() + "/";
        int room = bytes - prefix.getBytes(StandardCharsets.UTF_8).length;
        int each = c.getBytes(StandardCharsets.UTF_8).length;
        assertTrue(room > 0, "cannot make a path of " + bytes + " bytes");
        String path = prefix + c.repeat(room / each) + "x".repeat(room % each);
        assertEquals(bytes, path.getBytes(StandardCharsets.UTF_8).length);
        Path p = Path.of(path);
        Files.deleteIfExists(p);
        Files.createSymbolicLink(p, Path.of(sim.devicePath()));
        return path;
    }

    private static int open(Bridge b, String path) {
        int fd = b.open(path, 3);
        if (fd >= 0) assertTrue(b.run("UhfClosePort", fd));
        return fd;
    }

    @Test
    void ninetyNineBytesOpen() throws IOException {
        String path = link(99, "x");
        assertTrue(open(Bridge.SAMPLE, path) >= 0);
        assertTrue(open(Bridge.KELPRA, path) >= 0);
    }

    @Test
    void aHundredBytesDoNotFitWithTheirNul() throws IOException {
        String path = link(100, "x");
        assertEquals(-1, open(Bridge.SAMPLE, path));
        assertTrue(open(Bridge.KELPRA, path) >= 0, "the API library takes any length");
    }

    @Test
    void charactersOutsideAsciiAreCopiedWhole() throws IOException {
        // 'é' takes 2 bytes and '端' 3: a path of few UTF-16 units and many bytes.
        String two = link(99, "é");
        assertTrue(two.length() < 99, "fewer UTF-16 units than bytes");
        assertTrue(open(Bridge.SAMPLE, two) >= 0);
        String three = link(99, "端");
        assertTrue(open(Bridge.SAMPLE, three) >= 0);
    }

    @Test
    void aPathOfFewCharactersButTooManyBytesIsRefused() throws IOException {
        String path = link(101, "端");
        assertTrue(path.length() < 99, "fewer UTF-16 units than the buffer holds");
        assertEquals(-1, open(Bridge.SAMPLE, path));
        assertTrue(open(Bridge.KELPRA, path) >= 0);
    }
}

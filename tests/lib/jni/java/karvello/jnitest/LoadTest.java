package karvello.jnitest;

import static org.junit.jupiter.api.Assertions.*;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.Comparator;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * libKarvello loads only next to a complete libKarvelloAPI2. Each load runs in a JVM of its
 * own, since a process that has loaded libKarvelloAPI2 once would lend it to every later load.
 */
class LoadTest {
    private Path dir;

    @BeforeEach
    void makeDir() throws IOException { dir = Files.createTempDirectory("karvello-load"); }

    @AfterEach
    void removeDir() throws IOException {
        try (Stream<Path> paths = Files.walk(dir)) {
            for (Path p : (Iterable<Path>) paths.sorted(Comparator.reverseOrder())::iterator) {
                Files.delete(p);
            }
        }
    }

    private static Path property(String name) {
        String value = System.getProperty(name);
        assertNotNull(value, "the test runner sets -D" + name);
        return Path.of(value);
    }

    private void place(String property, String fileName) throws IOException {
        Files.copy(property(property), dir.resolve(fileName), StandardCopyOption.COPY_ATTRIBUTES);
    }

    /** The name libKarvello looks for the API library by: its soname (unversioned on Android). */
    private static String apiName() {
        return System.getProperty("karvello.api.soname", "libKarvelloAPI2.so");
    }

    /** Loads the copied libKarvello in a new JVM; returns what the probe printed. */
    private String load() throws IOException, InterruptedException {
        Path java = Path.of(System.getProperty("java.home"), "bin", "java");
        ProcessBuilder pb = new ProcessBuilder(java.toString(), "-cp",
                property("karvello.test.classes").toString(), "karvello.jnitest.LoadProbe",
                dir.resolve("libKarvello.so").toString());
        pb.environment().remove("LD_LIBRARY_PATH");  // the library's own directory only
        Process p = pb.redirectErrorStream(true).start();
        assertTrue(p.waitFor(60, TimeUnit.SECONDS), "the probe JVM hangs");
        return new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
    }

    @Test
    void loadsNextToTheApiLibrary() throws Exception {
        place("karvello.sample.library", "libKarvello.so");
        place("karvello.api.library", apiName());
        assertEquals("loaded", load());
    }

    @Test
    void failsWithoutTheApiLibrary() throws Exception {
        place("karvello.sample.library", "libKarvello.so");
        String out = load();
        assertTrue(out.startsWith("refused") && out.contains("libKarvelloAPI2.so"), out);
    }

    @Test
    void failsNextToAnApiLibraryThatLacksItsFunctions() throws Exception {
        place("karvello.sample.library", "libKarvello.so");
        place("karvello.incomplete.library", apiName());
        String out = load();
        assertTrue(out.startsWith("refused") && out.contains("undefined symbol"), out);
    }
}

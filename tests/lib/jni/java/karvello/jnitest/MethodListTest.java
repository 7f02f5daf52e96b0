package karvello.jnitest;

import static org.junit.jupiter.api.Assertions.*;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.TreeSet;
import java.util.stream.Collectors;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The Java classes declare exactly the native methods of the lists the libraries export. */
class MethodListTest {
    @ParameterizedTest
    @CsvSource({"kelpra, kelpra_methods.txt, 142", "sample, sample_methods.txt, 78"})
    void classDeclaresTheListedNatives(String bridge, String list, int count) throws IOException {
        Path file = Path.of(System.getProperty("karvello.methods.dir"), list);
        TreeSet<String> expected = Files.readAllLines(file).stream()
                .filter(l -> !l.isBlank() && !l.startsWith("#"))
                .collect(Collectors.toCollection(TreeSet::new));
        assertEquals(count, expected.size());
        Bridge b = bridge.equals("kelpra") ? Bridge.KELPRA : Bridge.SAMPLE;
        assertEquals(expected, new TreeSet<>(b.methods().keySet()));
    }
}

package karvello.readertest;

import static org.junit.jupiter.api.Assertions.*;

import com.karvello.reader.Reader;
import com.karvello.reader.ReaderException;
import com.karvello.reader.Reason;
import org.junit.jupiter.api.Test;

/**
 * Runs in a JVM of its own whose java.library.path lacks a library the layer needs (ctest
 * java_reader_missing_*): the library named by the property karvello.missing. Excluded from
 * the run with every library present.
 */
class MissingNativesTest {
    @Test
    void aMissingLibraryIsAReaderExceptionNamingItAndTheLibraryPath() {
        String missing = System.mapLibraryName(System.getProperty("karvello.missing"));
        String path = System.getProperty("java.library.path");
        for (int attempt = 0; attempt < 2; attempt++) {  // the second one after a failed load
            ReaderException e =
                    assertThrows(ReaderException.class, () -> Reader.open("/dev/ttyKARVELLO0"));
            assertEquals(Reason.LIBRARY, e.reason());
            assertTrue(e.getMessage().startsWith("the native library " + missing
                    + " could not be loaded (java.library.path: " + path + ")"), e.getMessage());
            assertTrue(e.getMessage().contains("jniLibs"), e.getMessage());
            assertTrue(e.getCause() instanceof LinkageError, String.valueOf(e.getCause()));
        }
    }
}

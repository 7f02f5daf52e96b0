package com.karvello.reader;

/**
 * The layer's own natives, in libKarvelloReason: the C API's failure reason and errno for the
 * calling thread, and the C++ layer's words for them and its check of a port's path, so that
 * Java, C++ and the command-line tool say the same. Read the reason right after the bridge call
 * that failed, on the same thread, before any other call of the C API. A reader cannot be
 * opened without the library: {@link #require()} says why it is missing.
 */
final class NativeReason {
    static final String LIBRARY = "KarvelloReason";
    private static final LinkageError MISSING = load();

    private NativeReason() {}

    private static LinkageError load() {
        try {
            System.loadLibrary(LIBRARY);
            return null;
        } catch (LinkageError e) {
            return e;
        }
    }

    /** Throws the failure to load the library, as a ReaderException naming it. */
    static void require() throws ReaderException {
        if (MISSING != null) throw ReaderException.library(LIBRARY, MISSING);
    }

    static boolean available() {
        return MISSING == null;
    }

    /** {reason, errno} of the calling thread's last C API call; {-1, 0} when unavailable. */
    static int[] lastFailure() {
        return available() ? last() : new int[] {-1, 0};
    }

    /** The C++ layer's words for a reason code; null when unavailable. */
    static String text(int code) {
        return available() && code >= 0 ? errorText(code) : null;
    }

    /** The system's words for an errno; null when unavailable. */
    static String errno(int error) {
        return available() && error != 0 ? errnoText(error) : null;
    }

    /** What to check after a failed open with this errno; null when nothing is to be added. */
    static String hint(int error) {
        return available() ? openHint(error) : null;
    }

    /** Why the path is no reader's port; null when it is one (or cannot be told). */
    static String notSerial(String path) {
        return available() ? notSerialDevice(path) : null;
    }

    private static native int[] last();

    private static native String errorText(int code);

    private static native String errnoText(int error);

    private static native String openHint(int error);

    private static native String notSerialDevice(String path);
}

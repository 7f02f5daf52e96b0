package com.karvello.reader;

/**
 * The C API's failure reason for the calling thread, through libKarvelloReason (one native
 * that calls KarvelloLastError, one that calls KarvelloErrorText). Read it right after the
 * bridge call that failed, on the same thread, before any other call of the C API. When the
 * library is missing, or the libKarvelloAPI2 it finds has no failure reasons, the layer works
 * without them.
 */
final class NativeReason {
    private static final boolean AVAILABLE = load();

    private NativeReason() {}

    private static boolean load() {
        try {
            System.loadLibrary("KarvelloReason");
            return true;
        } catch (UnsatisfiedLinkError e) {
            return false;
        }
    }

    static boolean available() {
        return AVAILABLE;
    }

    /** The calling thread's reason for its last C API call; -1 when unavailable. */
    static int last() {
        return AVAILABLE ? lastError() : -1;
    }

    /** KarvelloErrorText for a code; null when unavailable. */
    static String text(int code) {
        return AVAILABLE && code >= 0 ? errorText(code) : null;
    }

    private static native int lastError();

    private static native String errorText(int code);
}

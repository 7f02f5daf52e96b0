package com.karvello.reader;

/**
 * Why a call failed: as the C API records it for the calling thread (KarvelloLastError), read
 * through the layer's own small library, libKarvelloReason; or one of the layer's own reasons
 * (codes 100 and up, as in the C++ layer).
 */
public enum Reason {
    /** The call succeeded. */
    OK(0),
    /** Not one byte arrived within the time limit. */
    SILENT(1),
    /** Bytes arrived, but no valid frame: noise, or a wrong line speed. */
    GARBLED(2),
    /** A whole frame arrived and failed its CRC-16. */
    BAD_CRC(3),
    /** A valid frame arrived that answered another command. */
    WRONG_CODE(4),
    /** The module answered with a status that is not the command's success status. */
    STATUS(5),
    /** The line hung up or reached end of input. */
    HANGUP(6),
    /** The request could not be written. */
    WRITE(7),
    /** Refused before anything was written: an argument out of range. */
    ARGUMENT(8),
    /** The port could not be opened or configured. */
    OPEN(9),
    /** The path given to {@link Reader#open} is no serial port or terminal: not opened. */
    NOT_SERIAL(103),
    /** A native library of the layer could not be loaded: the exception's cause says why. */
    LIBRARY(104),
    /** A listener method threw: the inventory stopped, the exception's cause is what it threw. */
    LISTENER(105),
    /** A write read back other bytes than were written ({@link Reader#writeEpc}). */
    VERIFY(106),
    /** A code this layer does not know (a newer library). */
    UNKNOWN(-1);

    private final int code;

    Reason(int code) {
        this.code = code;
    }

    /** The C API's code (KARVELLO_OK, KARVELLO_E_...). */
    public int code() {
        return code;
    }

    /** The reason of a C API code; null for a negative code (no reason available). */
    static Reason of(int code) {
        if (code < 0) return null;
        for (Reason r : values()) {
            if (r.code == code) return r;
        }
        return UNKNOWN;
    }

    /** One line of English, the C++ layer's words, with what to check. */
    public String text() {
        switch (this) {
            case LIBRARY:
                return "a native library could not be loaded";
            case LISTENER:
                return "the inventory's listener threw: the inventory stopped";
            default:
                break;
        }
        String t = NativeReason.text(code);
        return t != null ? t : name().toLowerCase(java.util.Locale.ROOT).replace('_', ' ');
    }
}

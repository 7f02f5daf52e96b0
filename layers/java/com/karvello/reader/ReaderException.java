package com.karvello.reader;

import java.io.IOException;
import java.util.Locale;

/**
 * A call that failed: the C function's name, the module's status byte (0xFF when no valid
 * reply came), the reason the C API recorded, errno with the system's words for it where the
 * system gave one, and the path of a port that could not be opened. The message says all of it
 * in the C++ layer's words, with what to check. A native library that could not be loaded
 * (reason {@link Reason#LIBRARY}) and a listener that threw (reason {@link Reason#LISTENER})
 * carry the original error as their cause.
 */
public class ReaderException extends IOException {
    private static final long serialVersionUID = 1L;

    /** The status byte when no valid reply was taken. */
    public static final int NO_REPLY = 0xFF;

    private final String command;
    private final int status;
    private final Reason reason;
    private final int errno;
    private final String path;

    private ReaderException(String command, int status, Reason reason, int errno, String path,
            String message, Throwable cause) {
        super(message, cause);
        this.command = command;
        this.status = status;
        this.reason = reason;
        this.errno = errno;
        this.path = path;
    }

    /** The failure of the bridge call that has just returned, on this thread. */
    static ReaderException last(String command, byte[] status) {
        return last(command, status[0] & 0xFF, null);
    }

    /** The failure of the open of {@code path} that has just returned, on this thread. */
    static ReaderException lastOpen(String path) {
        return last("UhfOpenPort", NO_REPLY, path);
    }

    private static ReaderException last(String command, int status, String path) {
        int[] last = NativeReason.lastFailure();
        Reason reason = Reason.of(last[0]);
        // errno means something only where the system call failed.
        int errno = reason == Reason.OPEN || reason == Reason.WRITE ? last[1] : 0;
        return new ReaderException(command, status, reason, errno, path,
                message(command, status, reason, errno, path), null);
    }

    /** A path refused before opening: it is no serial port or terminal. */
    static ReaderException notSerial(String path, String why) {
        return new ReaderException("Reader.open", NO_REPLY, Reason.NOT_SERIAL, 0, path,
                "Reader.open: refusing " + path + ": " + why, null);
    }

    /** A write whose read-back differs from what was written. */
    static ReaderException verify(String command) {
        return new ReaderException(command, NO_REPLY, Reason.VERIFY, 0, null,
                command + ": " + Reason.VERIFY.text(), null);
    }

    /** A native library that could not be loaded, by its plain name ("KarvelloAPI2"). */
    static ReaderException library(String name, Throwable cause) {
        String file = System.mapLibraryName(name);
        String where = System.getProperty("java.library.path", "");
        String message = "the native library " + file + " could not be loaded (java.library.path: "
                + (where.isEmpty() ? "empty" : where) + "): " + cause.getMessage() + "; ship "
                + "the layer's libraries (libKarvelloAPI2.so, libKarvelloReason.so, and "
                + "libKarvello.so for Library.SAMPLE) in one folder (an Android app: "
                + "src/main/jniLibs/<ABI>/), or add that folder to java.library.path";
        return new ReaderException("System.loadLibrary", NO_REPLY, Reason.LIBRARY, 0, null,
                message, cause);
    }

    /**
     * A listener method that threw (method null: the inventory's thread itself failed): the
     * inventory stops, with this as its cause.
     */
    static ReaderException listener(String method, Throwable cause) {
        String where = method != null ? "InventoryListener." + method : "the inventory thread";
        String message = where + " threw " + cause + ": the inventory stopped";
        return new ReaderException(where, NO_REPLY, Reason.LISTENER, 0, null, message, cause);
    }

    /** The C function that failed, e.g. "UhfGetPower". */
    public String command() {
        return command;
    }

    /** The module's status byte, 0..255; {@link #NO_REPLY} when no valid reply was taken. */
    public int status() {
        return status;
    }

    /** Why the call failed; null only when the reason library could not say. */
    public Reason reason() {
        return reason;
    }

    /** errno where the system gave one (an open or a write that failed), else 0. */
    public int errno() {
        return errno;
    }

    /** The system's words for {@link #errno()} ("Permission denied"); null when it is 0. */
    public String errnoText() {
        return errno != 0 ? NativeReason.errno(errno) : null;
    }

    /** The path of the port, for a failed or refused open; else null. */
    public String path() {
        return path;
    }

    /** Whether the module answered, with a status that is not the command's success status. */
    public boolean answered() {
        return reason != null ? reason == Reason.STATUS : status != NO_REPLY;
    }

    // "UhfGetPower: the module refused the command (status 0x02)", "UhfOpenPort: /dev/ttyS1:
    // the port could not be opened: Permission denied (errno 13); check ...": the C++ layer's
    // Failure::Message, with the path.
    private static String message(String command, int status, Reason reason, int errno,
            String path) {
        StringBuilder s = new StringBuilder(command).append(": ");
        if (path != null) s.append(path).append(": ");
        if (reason != null) {
            s.append(reason.text());
        } else if (status == NO_REPLY) {
            s.append("no valid reply (silence, a garbled or corrupt reply, or another command's "
                    + "reply): check the port, the line speed and that the module is on");
        } else {
            s.append("the module refused the command");
        }
        if (reason == Reason.STATUS || (reason == null && status != NO_REPLY)) {
            s.append(String.format(Locale.ROOT, " (status 0x%02X)", status));
        }
        if (errno != 0) {
            String words = NativeReason.errno(errno);
            s.append(": ").append(words != null ? words : "error").append(" (errno ")
                    .append(errno).append(')');
            String hint = reason == Reason.OPEN ? NativeReason.hint(errno) : null;
            if (hint != null) s.append("; ").append(hint);
        }
        return s.toString();
    }
}

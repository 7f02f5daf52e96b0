package com.karvello.reader;

import java.io.IOException;
import java.util.Locale;

/**
 * A command that failed: the C function's name, the module's status byte (0xFF when no valid
 * reply came) and, where the layer can get it, the reason the C API recorded.
 */
public class ReaderException extends IOException {
    private static final long serialVersionUID = 1L;

    /** The status byte when no valid reply was taken. */
    public static final int NO_REPLY = 0xFF;

    private final String command;
    private final int status;
    private final Reason reason;

    ReaderException(String command, int status, Reason reason) {
        super(message(command, status, reason));
        this.command = command;
        this.status = status;
        this.reason = reason;
    }

    /** The failure of the bridge call that has just returned, on this thread. */
    static ReaderException last(String command, byte[] status) {
        Reason reason = Reason.of(NativeReason.last());
        return new ReaderException(command, status[0] & 0xFF, reason);
    }

    /** The C function that failed, e.g. "UhfGetPower". */
    public String command() {
        return command;
    }

    /** The module's status byte, 0..255; {@link #NO_REPLY} when no valid reply was taken. */
    public int status() {
        return status;
    }

    /** Why the call failed; null when the reason library is not available. */
    public Reason reason() {
        return reason;
    }

    /** Whether the module answered, with a status that is not the command's success status. */
    public boolean answered() {
        return reason != null ? reason == Reason.STATUS : status != NO_REPLY;
    }

    private static String message(String command, int status, Reason reason) {
        String why;
        if (reason != null) {
            why = reason.text();
        } else if (status == NO_REPLY) {
            why = "no valid reply (silence, a garbled or corrupt reply, or another command's "
                    + "reply): check the port, the line speed and that the module is on";
        } else {
            why = "the module refused the command";
        }
        String s = command + ": " + why;
        if (status != NO_REPLY) s += String.format(Locale.ROOT, " (status 0x%02X)", status);
        return s;
    }
}

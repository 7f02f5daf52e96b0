package karvello.jnitest;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.reflect.Method;
import java.lang.reflect.Parameter;
import java.util.Arrays;

/** Argument values and array helpers shared by the tests. */
final class Fixtures {
    private Fixtures() {}

    static final byte PLAIN = 0x00;
    static final byte[] ADDRESS = {0x00, 0x01};
    /** The data field the module answers with unless a test chooses another. */
    static final byte[] DATA = {(byte) 0xDE, (byte) 0xAD, (byte) 0xBE, (byte) 0xEF, 0x01};
    static final byte[] KEY = bytes(0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC,
            0xBA, 0x98, 0x76, 0x54, 0x32, 0x10);
    static final byte[] IV = bytes(0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
            0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F);
    /** The largest data field of a reply: what a payload array should hold. */
    static final int PAYLOAD = 1017;

    static byte[] bytes(int... values) {
        byte[] b = new byte[values.length];
        for (int i = 0; i < values.length; i++) b[i] = (byte) values[i];
        return b;
    }

    static byte[] filled(int n, int value) {
        byte[] b = new byte[n];
        Arrays.fill(b, (byte) value);
        return b;
    }

    /** n bytes 1, 8, 15, ...: distinct neighbours, so that a shifted copy shows. */
    static byte[] pattern(int n) {
        byte[] b = new byte[n];
        for (int i = 0; i < n; i++) b[i] = (byte) (i * 7 + 1);
        return b;
    }

    static byte[] status() { return new byte[] {0x5A}; }

    /** UhfGetPower through the bridge on fd answers one byte with status 0: the port works. */
    static void assertPortWorks(Bridge b, int fd) {
        byte[] payload = new byte[PAYLOAD];
        int[] length = length();
        byte[] status = status();
        assertTrue(b.run("UhfGetPower", fd, ADDRESS, payload, length, status, PLAIN));
        assertEquals(1, length[0]);
        assertEquals(0, status[0]);
    }

    static int[] length() { return new int[] {-7}; }

    /** The code byte and parameters of a request frame without the reader address. */
    static int code(byte[] frame) { return frame[3] & 0xFF; }

    static byte[] params(byte[] frame) { return Arrays.copyOfRange(frame, 4, frame.length - 2); }

    static String[] parameterNames(Method m) {
        Parameter[] p = m.getParameters();
        String[] names = new String[p.length];
        for (int i = 0; i < p.length; i++) {
            if (!p[i].isNamePresent()) throw new AssertionError("compile with -parameters");
            names[i] = p[i].getName();
        }
        return names;
    }

    /** A copy of the arguments, arrays copied element by element. */
    static Object[] snapshot(Object[] args) {
        Object[] copy = args.clone();
        for (int i = 0; i < copy.length; i++) {
            if (copy[i] instanceof byte[]) copy[i] = ((byte[]) copy[i]).clone();
            if (copy[i] instanceof int[]) copy[i] = ((int[]) copy[i]).clone();
        }
        return copy;
    }
}

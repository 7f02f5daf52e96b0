package com.karvello.reader;

/** Bytes as upper-case hex. */
final class Hex {
    private static final char[] DIGITS = "0123456789ABCDEF".toCharArray();

    private Hex() {}

    static String of(byte[] bytes) {
        char[] out = new char[bytes.length * 2];
        for (int i = 0; i < bytes.length; i++) {
            out[2 * i] = DIGITS[(bytes[i] >> 4) & 0xF];
            out[2 * i + 1] = DIGITS[bytes[i] & 0xF];
        }
        return new String(out);
    }

    /** The bytes of a hex text (spaces allowed between bytes); IllegalArgumentException else. */
    static byte[] parse(String text) {
        String hex = text.replace(" ", "");
        if (hex.length() % 2 != 0) {
            throw new IllegalArgumentException("\"" + text + "\" is not whole hex bytes");
        }
        byte[] out = new byte[hex.length() / 2];
        for (int i = 0; i < out.length; i++) {
            int hi = Character.digit(hex.charAt(2 * i), 16);
            int lo = Character.digit(hex.charAt(2 * i + 1), 16);
            if (hi < 0 || lo < 0) {
                throw new IllegalArgumentException("\"" + text + "\" is not hex");
            }
            out[i] = (byte) (hi << 4 | lo);
        }
        return out;
    }
}

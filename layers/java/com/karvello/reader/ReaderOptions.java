package com.karvello.reader;

/** How a reader opens and talks to its module. Setters return this, for chaining. */
public final class ReaderOptions {
    Library library = Library.API;
    int speedCode = 3;
    byte[] address;
    boolean secure;
    byte[] key;
    byte[] iv;
    Layout layout = Layout.parse("len pc epc");

    /** The bridge to call through (default {@link Library#API}). */
    public ReaderOptions library(Library library) {
        this.library = library;
        return this;
    }

    /** The line speed in bit/s: 9600, 19200, 57600 or 115200 (the default). */
    public ReaderOptions speed(int bitsPerSecond) {
        int[] speeds = {9600, 19200, 57600, 115200};
        for (int i = 0; i < speeds.length; i++) {
            if (speeds[i] == bitsPerSecond) {
                speedCode = i;
                return this;
            }
        }
        throw new IllegalArgumentException("speed " + bitsPerSecond
                + " bit/s: the module speaks 9600, 19200, 57600 or 115200");
    }

    /** Put this reader address (two bytes) into every request. */
    public ReaderOptions address(int high, int low) {
        this.address = new byte[] {(byte) high, (byte) low};
        return this;
    }

    /**
     * Use the secure channel, restarting the process-wide keystreams from this key and initial
     * vector (16 bytes each) when the reader opens. The module must restart its own from the
     * same values; all secure traffic of the process must be serialised.
     */
    public ReaderOptions secure(byte[] key, byte[] initVector) {
        if (key == null || key.length != 16 || initVector == null || initVector.length != 16) {
            throw new IllegalArgumentException("the secure channel takes a 16-byte key and a "
                    + "16-byte initial vector");
        }
        this.secure = true;
        this.key = key.clone();
        this.iv = initVector.clone();
        return this;
    }

    /**
     * How one tag's record looks in an inventory reply (a many-tag reply: a count byte, then
     * records). The module decides; the default, "len pc epc", is the virtual module's.
     */
    public ReaderOptions layout(Layout layout) {
        this.layout = layout;
        return this;
    }
}

package karvello.readertest;

/**
 * The virtual reader module with its UHF field, inside the test JVM on a pseudo-terminal: the
 * layer opens its device, the tests place and remove tags.
 */
final class FieldSim implements AutoCloseable {
    static {
        System.loadLibrary("karvello_reader_sim");
    }

    private long handle;

    FieldSim() {
        handle = create();
    }

    @Override
    public void close() {
        if (handle != 0) destroy(handle);
        handle = 0;
    }

    String devicePath() {
        return devicePath(handle);
    }

    void setKey(byte[] key, byte[] iv) {
        setKey(handle, key, iv);
    }

    /** A tag with this EPC; its RSSI and antenna are reported when reporting is on. */
    void place(byte[] epc, int rssi, int antenna) {
        place(handle, epc, rssi, antenna);
    }

    void place(byte[] epc) {
        place(handle, epc, -60, 1);
    }

    boolean remove(byte[] epc) {
        return remove(handle, epc);
    }

    /** Inventory records carry the RSSI and antenna bytes after the EPC. */
    void setReport(boolean on) {
        setReport(handle, on);
    }

    void setLoopPeriod(int ms) {
        setLoopPeriod(handle, ms);
    }

    void dropNextReply() {
        dropNextReply(handle);
    }

    /** The line hangs up, as an unplugged adapter does. */
    void hangUp() {
        hangUp(handle);
    }

    int power() {
        return power(handle);
    }

    private static native long create();
    private static native void destroy(long h);
    private static native String devicePath(long h);
    private static native void setKey(long h, byte[] key, byte[] iv);
    private static native void place(long h, byte[] epc, int rssi, int antenna);
    private static native boolean remove(long h, byte[] epc);
    private static native void setReport(long h, boolean on);
    private static native void setLoopPeriod(long h, int ms);
    private static native void dropNextReply(long h);
    private static native void hangUp(long h);
    private static native int power(long h);
}

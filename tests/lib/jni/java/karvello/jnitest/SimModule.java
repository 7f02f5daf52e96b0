package karvello.jnitest;

/**
 * The virtual reader module, running inside the test JVM on a pseudo-terminal: the bridges
 * open its device, and the tests choose its replies and read the request frames it received.
 */
final class SimModule implements AutoCloseable {
    static {
        System.loadLibrary("karvello_jni_sim");
    }

    private long handle;

    SimModule() {
        handle = create();
    }

    @Override
    public void close() {
        if (handle != 0) destroy(handle);
        handle = 0;
    }

    String devicePath() { return devicePath(handle); }

    void setKey(byte[] key, byte[] iv) { setKey(handle, key, iv); }

    /** Every command but power and stop is answered with this status and data field. */
    void answerAll(int status, byte[] data) { answerAll(handle, status, data); }

    void answer(int code, int status, byte[] data) { answer(handle, code, status, data); }

    /** code is answered with startStatus, then count loop frames follow (0: until stopped). */
    void answerWithLoop(int code, int startStatus, int frameStatus, byte[] frameData, int count) {
        answerWithLoop(handle, code, startStatus, frameStatus, frameData, count);
    }

    void forget(int code) { forget(handle, code); }

    void dropNextReply() { dropNextReply(handle); }

    void stopLoop() { stopLoop(handle); }

    /** Puts one loop frame on the line, as a running loop would. */
    void emitLoopFrame(int code, int status, byte[] data) {
        emitLoopFrame(handle, code, status, data);
    }

    void clearRequests() { clearRequests(handle); }

    boolean waitForRequests(int n, int ms) { return waitForRequests(handle, n, ms); }

    int requestCount() { return requestCount(handle); }

    /** The last request frame (deciphered), or null. */
    byte[] lastRequest() { return lastRequest(handle); }

    int power() { return power(handle); }

    private static native long create();
    private static native void destroy(long h);
    private static native String devicePath(long h);
    private static native void setKey(long h, byte[] key, byte[] iv);
    private static native void answerAll(long h, int status, byte[] data);
    private static native void answer(long h, int code, int status, byte[] data);
    private static native void answerWithLoop(long h, int code, int startStatus, int frameStatus,
            byte[] frameData, int count);
    private static native void forget(long h, int code);
    private static native void dropNextReply(long h);
    private static native void stopLoop(long h);
    private static native void emitLoopFrame(long h, int code, int status, byte[] data);
    private static native void clearRequests(long h);
    private static native boolean waitForRequests(long h, int n, int ms);
    private static native int requestCount(long h);
    private static native byte[] lastRequest(long h);
    private static native int power(long h);
}

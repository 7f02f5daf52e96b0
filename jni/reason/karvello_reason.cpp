// libKarvelloReason: the natives of com.karvello.reader.NativeReason, which give the Java layer
// the C API's failure reason. The reason is per thread, and a Java thread keeps its native
// thread, so the layer reads it right after the bridge call that failed. A library of its own:
// the two bridge classes keep exactly their natives.
#include <jni.h>

#include "Karvello_API2.h"

extern "C" {

JNIEXPORT jint JNICALL Java_com_karvello_reader_NativeReason_lastError(JNIEnv*, jclass) noexcept {
    return KarvelloLastError();
}

// The text is static ASCII, which is also modified UTF-8.
JNIEXPORT jstring JNICALL Java_com_karvello_reader_NativeReason_errorText(JNIEnv* env, jclass,
                                                                          jint code) noexcept {
    return env->NewStringUTF(KarvelloErrorText(code));
}

}  // extern "C"

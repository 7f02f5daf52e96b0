// libKarvelloReason: the natives of com.karvello.reader.NativeReason, which give the Java layer
// the C API's failure reason with errno, and the C++ layer's words for them and its check of a
// port's path, so that Java, C++ and the command-line tool say the same. The reason is per
// thread, and a Java thread keeps its native thread, so the layer reads it right after the
// bridge call that failed. A library of its own: the two bridge classes keep exactly their
// natives.
#include <jni.h>

#include <cerrno>
#include <cstring>

#include "Karvello_API2.h"
#include "karvello/device.h"
#include "karvello/result.h"

namespace {

// A Java string from static ASCII text (also modified UTF-8); null for null.
jstring Text(JNIEnv* env, const char* text) noexcept {
    return text != nullptr ? env->NewStringUTF(text) : nullptr;
}

}  // namespace

extern "C" {

// {reason, errno} of the calling thread's last C API call, taken together before anything
// else can change errno.
JNIEXPORT jintArray JNICALL Java_com_karvello_reader_NativeReason_last(JNIEnv* env,
                                                                       jclass) noexcept {
    const int saved_errno = errno;
    const jint cells[2] = {KarvelloLastError(), saved_errno};
    jintArray a = env->NewIntArray(2);
    if (a != nullptr) env->SetIntArrayRegion(a, 0, 2, cells);
    return a;
}

JNIEXPORT jstring JNICALL Java_com_karvello_reader_NativeReason_errorText(JNIEnv* env, jclass,
                                                                          jint code) noexcept {
    return Text(env, karvello::Failure::ReasonText(static_cast<karvello::Reason>(code)));
}

JNIEXPORT jstring JNICALL Java_com_karvello_reader_NativeReason_errnoText(JNIEnv* env, jclass,
                                                                          jint error) noexcept {
    char buffer[128] = "";
    // The GNU strerror_r returns the text, which may or may not be in the buffer.
    return Text(env, strerror_r(error, buffer, sizeof buffer));
}

JNIEXPORT jstring JNICALL Java_com_karvello_reader_NativeReason_openHint(JNIEnv* env, jclass,
                                                                         jint error) noexcept {
    const char* hint = karvello::Failure::OpenHint(error);
    return Text(env, *hint != '\0' ? hint : nullptr);
}

// Why the path is no reader's port (words that follow "refusing PATH: "); null when it is one.
JNIEXPORT jstring JNICALL
Java_com_karvello_reader_NativeReason_notSerialDevice(JNIEnv* env, jclass, jstring path) noexcept {
    if (path == nullptr) return nullptr;
    const char* chars = env->GetStringUTFChars(path, nullptr);
    if (chars == nullptr) return nullptr;  // OutOfMemoryError pending
    const char* why = nullptr;
    try {
        why = karvello::NotSerialDevice(chars);
    } catch (...) {
        why = nullptr;  // the list of terminal drivers could not be read: let the open decide
    }
    env->ReleaseStringUTFChars(path, chars);
    return Text(env, why);
}

}  // extern "C"

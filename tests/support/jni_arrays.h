// Java arrays and exceptions for the test natives that run the virtual module inside a test
// JVM (tests/lib/jni, tests/layers/reader). Test code: it allocates freely.
#pragma once

#include <jni.h>

#include <cstdint>
#include <vector>

namespace karvello::test {

// The bytes of a Java array; empty for null.
inline std::vector<std::uint8_t> Bytes(JNIEnv* env, jbyteArray a) {
    std::vector<std::uint8_t> v;
    if (a == nullptr) return v;
    v.resize(static_cast<std::size_t>(env->GetArrayLength(a)));
    env->GetByteArrayRegion(a, 0, static_cast<jsize>(v.size()), reinterpret_cast<jbyte*>(v.data()));
    return v;
}

// A new Java array holding the bytes; null when the JVM is out of memory.
inline jbyteArray ToJava(JNIEnv* env, const std::vector<std::uint8_t>& v) {
    jbyteArray a = env->NewByteArray(static_cast<jsize>(v.size()));
    if (a != nullptr) {
        env->SetByteArrayRegion(a, 0, static_cast<jsize>(v.size()),
                                reinterpret_cast<const jbyte*>(v.data()));
    }
    return a;
}

// Raises IllegalStateException in the calling Java thread.
inline void Throw(JNIEnv* env, const char* what) {
    jclass c = env->FindClass("java/lang/IllegalStateException");
    if (c != nullptr) env->ThrowNew(c, what);
}

}  // namespace karvello::test

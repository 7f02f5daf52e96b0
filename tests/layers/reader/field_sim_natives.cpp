// Natives of karvello.readertest.FieldSim: the virtual module with its UHF field inside the test
// JVM, so that the Java layer's tests place and remove tags while an inventory runs. Test code:
// it may allocate and use exceptions, but none escapes to the JVM.
#include <jni.h>

#include <chrono>
#include <exception>
#include <span>
#include <vector>

#include "sim/standard_module.h"
#include "support/jni_arrays.h"

namespace {

using karvello::sim::StandardModule;
using karvello::test::Bytes;
using karvello::test::Throw;

// Turns a handle back into the module pointer with no lookup, so every native below needs a handle
// that create returned and destroy has not yet freed.
StandardModule* Sim(jlong handle) {
    return reinterpret_cast<StandardModule*>(handle);
}

}  // namespace

extern "C" {

// Allocates and starts the module, then hands its address to Java as the handle. A standard
// exception from either step becomes a Java exception through Throw, and 0 is returned in its
// place.
JNIEXPORT jlong JNICALL Java_karvello_readertest_FieldSim_create(JNIEnv* env, jclass) {
    try {
        auto* m = new StandardModule();
        m->Start();
        return reinterpret_cast<jlong>(m);
    } catch (const std::exception& e) {
        Throw(env, e.what());
        return 0;
    }
}

// Frees the module, so the handle must not be passed to any native afterwards.
JNIEXPORT void JNICALL Java_karvello_readertest_FieldSim_destroy(JNIEnv*, jclass, jlong h) {
    delete Sim(h);
}

JNIEXPORT jstring JNICALL Java_karvello_readertest_FieldSim_devicePath(JNIEnv* env, jclass,
                                                                       jlong h) {
    // Copies the module's device path into a new Java string, giving the path a reader opens to
    // reach it.
    return env->NewStringUTF(Sim(h)->device_path().c_str());
}

JNIEXPORT void JNICALL Java_karvello_readertest_FieldSim_setKey(JNIEnv* env, jclass, jlong h,
                                                                jbyteArray key, jbyteArray iv) {
    const auto k = Bytes(env, key);
    const auto v = Bytes(env, iv);
    // The fixed-extent spans below read exactly 16 bytes from each vector, so shorter arrays are
    // refused first; Throw leaves a pending Java exception and SetKey is skipped.
    if (k.size() != 16 || v.size() != 16) return Throw(env, "key and iv take 16 bytes");
    Sim(h)->module().SetKey(std::span<const std::uint8_t, 16>(k.data(), 16),
                            std::span<const std::uint8_t, 16>(v.data(), 16));
}

JNIEXPORT void JNICALL Java_karvello_readertest_FieldSim_place(JNIEnv* env, jclass, jlong h,
                                                               jbyteArray epc, jint rssi,
                                                               jint antenna) {
    auto tag = karvello::sim::Tag::Make(Bytes(env, epc));
    // Java ints are narrowed modulo 256: rssi 200 becomes -56, antenna 257 becomes 1.
    tag.rssi = static_cast<std::int8_t>(rssi);
    tag.antenna = static_cast<std::uint8_t>(antenna);
    Sim(h)->uhf().Place(std::move(tag));
}

JNIEXPORT jboolean JNICALL Java_karvello_readertest_FieldSim_remove(JNIEnv* env, jclass, jlong h,
                                                                    jbyteArray epc) {
    return Sim(h)->uhf().Remove(Bytes(env, epc)) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_karvello_readertest_FieldSim_setReport(JNIEnv*, jclass, jlong h,
                                                                   jboolean on) {
    // One Java flag sets both arguments of SetReport to the same value.
    Sim(h)->uhf().SetReport(on == JNI_TRUE, on == JNI_TRUE);
}

JNIEXPORT void JNICALL Java_karvello_readertest_FieldSim_setLoopPeriod(JNIEnv*, jclass, jlong h,
                                                                       jint ms) {
    Sim(h)->uhf().SetLoopPeriod(std::chrono::milliseconds(ms));
}

JNIEXPORT void JNICALL Java_karvello_readertest_FieldSim_dropNextReply(JNIEnv*, jclass, jlong h) {
    // The reader tests expect this to make the next reply silent, failing with Reason::Silent.
    Sim(h)->module().InjectFault(karvello::sim::Fault::Drop());
}

JNIEXPORT void JNICALL Java_karvello_readertest_FieldSim_hangUp(JNIEnv*, jclass, jlong h) {
    Sim(h)->module().HangUp();
}

JNIEXPORT jint JNICALL Java_karvello_readertest_FieldSim_power(JNIEnv*, jclass, jlong h) {
    // Gives the power the module holds, e.g. 27 after a SetPower(27).
    return Sim(h)->module().power();
}

}  // extern "C"

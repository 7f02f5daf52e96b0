// Natives of karvello.jnitest.SimModule: the virtual reader module inside the test JVM, so that
// the Java tests can see the request frames the bridges send, choose the replies and drop one.
// Test code: it may allocate and use exceptions, but none escapes to the JVM.
#include <fcntl.h>
#include <jni.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <span>
#include <thread>
#include <vector>

#include "link/frame.h"
#include "sim/virtual_module.h"
#include "support/jni_arrays.h"

namespace {

using karvello::sim::Loop;
using karvello::sim::Outcome;
using karvello::sim::Reply;
using karvello::sim::Request;
using karvello::sim::VirtualModule;
using karvello::test::Bytes;
using karvello::test::Throw;
using karvello::test::ToJava;
using namespace std::chrono_literals;

// A code the module is never asked for: a request with it makes the module send one loop frame
// (code, status and data taken from the request's parameters) without answering the request,
// which is how a test puts a loop result on the line for a GetResultFrom method.
constexpr std::uint8_t kEmitCode = 0xEE;

VirtualModule* Sim(jlong handle) {
    return reinterpret_cast<VirtualModule*>(handle);
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_karvello_jnitest_SimModule_create(JNIEnv* env, jclass) {
    try {
        auto* m = new VirtualModule();
        m->On(kEmitCode, [](const Request& r) {
            Outcome o;
            if (r.params.size() < 2) return o;
            Reply frame{r.params[1], {r.params.begin() + 2, r.params.end()}};
            o.loop = Loop{r.params[0], 0ns, 1, [frame] { return std::optional(frame); }};
            return o;
        });
        m->Start();
        return reinterpret_cast<jlong>(m);
    } catch (const std::exception& e) {
        Throw(env, e.what());
        return 0;
    }
}

JNIEXPORT void JNICALL Java_karvello_jnitest_SimModule_destroy(JNIEnv*, jclass, jlong h) {
    delete Sim(h);
}

JNIEXPORT jstring JNICALL Java_karvello_jnitest_SimModule_devicePath(JNIEnv* env, jclass, jlong h) {
    return env->NewStringUTF(Sim(h)->device_path().c_str());
}

JNIEXPORT void JNICALL Java_karvello_jnitest_SimModule_setKey(JNIEnv* env, jclass, jlong h,
                                                              jbyteArray key, jbyteArray iv) {
    const auto k = Bytes(env, key);
    const auto v = Bytes(env, iv);
    if (k.size() != 16 || v.size() != 16) return Throw(env, "key and iv take 16 bytes");
    Sim(h)->SetKey(std::span<const std::uint8_t, 16>(k.data(), 16),
                   std::span<const std::uint8_t, 16>(v.data(), 16));
}

// A fixed reply to every code except the module's built-in power and stop and the emitter.
JNIEXPORT void JNICALL Java_karvello_jnitest_SimModule_answerAll(JNIEnv* env, jclass, jlong h,
                                                                 jint status, jbyteArray data) {
    const auto d = Bytes(env, data);
    for (int code = 0; code < 256; ++code) {
        if (code == karvello::sim::kCodePower || code == karvello::sim::kCodeStop ||
            code == kEmitCode) {
            continue;
        }
        Sim(h)->SetCannedReply(static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(status),
                               d);
    }
}

JNIEXPORT void JNICALL Java_karvello_jnitest_SimModule_answer(JNIEnv* env, jclass, jlong h,
                                                              jint code, jint status,
                                                              jbyteArray data) {
    Sim(h)->SetCannedReply(static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(status),
                           Bytes(env, data));
}

JNIEXPORT void JNICALL Java_karvello_jnitest_SimModule_answerWithLoop(JNIEnv* env, jclass, jlong h,
                                                                      jint code, jint startStatus,
                                                                      jint frameStatus,
                                                                      jbyteArray frameData,
                                                                      jint count) {
    Sim(h)->SetCannedLoop(static_cast<std::uint8_t>(code),
                          Reply{static_cast<std::uint8_t>(startStatus), {}},
                          Reply{static_cast<std::uint8_t>(frameStatus), Bytes(env, frameData)},
                          static_cast<std::uint64_t>(count));
}

JNIEXPORT void JNICALL Java_karvello_jnitest_SimModule_forget(JNIEnv*, jclass, jlong h, jint code) {
    Sim(h)->ClearCanned(static_cast<std::uint8_t>(code));
}

JNIEXPORT void JNICALL Java_karvello_jnitest_SimModule_dropNextReply(JNIEnv*, jclass, jlong h) {
    Sim(h)->InjectFault(karvello::sim::Fault::Drop());
}

JNIEXPORT void JNICALL Java_karvello_jnitest_SimModule_stopLoop(JNIEnv*, jclass, jlong h) {
    Sim(h)->StopLoop();
}

// Puts one plain loop frame (code, status, data) on the line, as a running loop would, and
// returns once it has been written.
JNIEXPORT void JNICALL Java_karvello_jnitest_SimModule_emitLoopFrame(JNIEnv* env, jclass, jlong h,
                                                                     jint code, jint status,
                                                                     jbyteArray data) {
    VirtualModule* m = Sim(h);
    std::vector<std::uint8_t> params{static_cast<std::uint8_t>(code),
                                     static_cast<std::uint8_t>(status)};
    const auto d = Bytes(env, data);
    params.insert(params.end(), d.begin(), d.end());
    std::uint8_t frame[karvello::kFrameBufferSize];
    const karvello::Piece piece(params.data(), static_cast<int>(params.size()));
    const int n = karvello::BuildFrame(frame, nullptr, kEmitCode, &piece, 1);
    const int fd = open(m->device_path().c_str(), O_WRONLY | O_NOCTTY);
    if (n < 0 || fd < 0) return Throw(env, "cannot write the emit request");
    const std::uint64_t sent = m->stats().loop_frames_sent;
    m->ClearRequests();
    const bool written = write(fd, frame, static_cast<std::size_t>(n)) == n;
    close(fd);
    if (!written || !m->WaitForRequests(1, 2000ms)) return Throw(env, "emit request not taken");
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (m->stats().loop_frames_sent == sent) {
        if (std::chrono::steady_clock::now() > deadline) return Throw(env, "loop frame not sent");
        std::this_thread::sleep_for(1ms);
    }
    m->ClearRequests();
}

JNIEXPORT void JNICALL Java_karvello_jnitest_SimModule_clearRequests(JNIEnv*, jclass, jlong h) {
    Sim(h)->ClearRequests();
}

JNIEXPORT jboolean JNICALL Java_karvello_jnitest_SimModule_waitForRequests(JNIEnv*, jclass, jlong h,
                                                                           jint n, jint ms) {
    return Sim(h)->WaitForRequests(static_cast<std::size_t>(n), std::chrono::milliseconds(ms))
               ? JNI_TRUE
               : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_karvello_jnitest_SimModule_requestCount(JNIEnv*, jclass, jlong h) {
    return static_cast<jint>(Sim(h)->Requests().size());
}

// The whole frame of the last request (deciphered), or null when none came.
JNIEXPORT jbyteArray JNICALL Java_karvello_jnitest_SimModule_lastRequest(JNIEnv* env, jclass,
                                                                         jlong h) {
    const auto r = Sim(h)->LastRequest();
    return r ? ToJava(env, r->frame) : nullptr;
}

JNIEXPORT jint JNICALL Java_karvello_jnitest_SimModule_power(JNIEnv*, jclass, jlong h) {
    return Sim(h)->power();
}

}  // extern "C"

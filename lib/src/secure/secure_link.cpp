// The secure channel: the process-wide keystream pair in the exported globals, and the secure
// send and receive that encipher whole frames with it. Nothing here allocates or locks; the
// bytes on the line are logged only when the frame log is on at verbose priority.
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "Karvello_API2.h"
#include "link/frame.h"
#include "link/last_error.h"
#include "link/line_buffer.h"
#include "link/log.h"
#include "link/receive_loop.h"
#include "link/receivers.h"
#include "secure/keystream.h"

extern "C" {
KARVELLO_API unsigned char KeyOut_Root[16] = {};
KARVELLO_API unsigned char KeyIn_Root[16] = {};
KARVELLO_API uint32_t RkOut[32] = {};
KARVELLO_API uint32_t RkIn[32] = {};
KARVELLO_API unsigned char KeyOut[16] = {};
KARVELLO_API unsigned char KeyIn[16] = {};
KARVELLO_API int indexOut = 0;
KARVELLO_API int indexIn = 0;
KARVELLO_API unsigned char Value_Init[16] = {};
}

namespace {

using karvello::Keystream;
using karvello::RoundKeyCache;

// Round keys last expanded for each stream; private, so what callers see in the globals is
// unchanged by it.
RoundKeyCache g_out_cache;
RoundKeyCache g_in_cache;

Keystream Outbound() noexcept {
    return Keystream({KeyOut_Root, RkOut, KeyOut, &indexOut, Value_Init, &g_out_cache});
}

Keystream Inbound() noexcept {
    return Keystream({KeyIn_Root, RkIn, KeyIn, &indexIn, Value_Init, &g_in_cache});
}

}  // namespace

namespace karvello {

int ReceiveSecure(int fd, unsigned char* frame, int* frameLen, unsigned int timeout,
                  bool after_request, bool bulk) noexcept {
    // The buffer holds the bytes as they came off the line: each is deciphered as it is taken,
    // so the keystream advances exactly as if it were read from the line then.
    Keystream in = Inbound();
    const bool log_wire = log::WireLogEnabled();
    return ReceiveFrame(fd, frame, frameLen, timeout, in,
                        ReceiveOptions{.log = false,
                                       .log_wire = log_wire,
                                       .after_request = after_request,
                                       .buffer = BufferOf(fd),
                                       .bulk = bulk && !log_wire});
}

}  // namespace karvello

extern "C" {

void InitKey(const unsigned char* key, const unsigned char* initVector) noexcept {
    // Copied first so that both streams start from the caller's values even when the caller
    // passes one of the globals.
    std::uint8_t k[16];
    std::uint8_t iv[16];
    std::memcpy(k, key, sizeof k);
    std::memcpy(iv, initVector, sizeof iv);
    Inbound().Init(k, iv);
    Outbound().Init(k, iv);
    karvello::SetLastError(KARVELLO_OK);
}

void UhfInitSafeKey(const unsigned char* key, const unsigned char* initVector) noexcept {
    InitKey(key, initVector);
}

int SendCommandSafe(int fd, const unsigned char* frame, int frameLen) noexcept {
    // Checked before any keystream is taken: a length that cannot be a frame leaves both sides
    // in step.
    if (frameLen < 1 || frameLen > karvello::kFrameBufferSize) {
        return karvello::WithReason(0, KARVELLO_E_ARGUMENT);
    }
    std::uint8_t wire[karvello::kFrameBufferSize];
    Outbound().Apply(frame, wire, frameLen);
    // One write and no flush: the bytes leave together, and input waiting for the reply that
    // follows is not thrown away.
    const ssize_t written = write(fd, wire, static_cast<size_t>(frameLen));
    if (written != frameLen) return karvello::WithReason(0, KARVELLO_E_WRITE);
    if (karvello::log::WireLogEnabled()) {
        for (int i = 0; i < frameLen; ++i) karvello::log::Line("send = %2X", wire[i]);
    }
    return karvello::WithReason(1, KARVELLO_OK);
}

int ReceiveCommandSafe(int fd, unsigned char* frame, int* frameLen, unsigned int timeout) noexcept {
    return karvello::ReceiveSecure(fd, frame, frameLen, timeout, false);
}

}  // extern "C"

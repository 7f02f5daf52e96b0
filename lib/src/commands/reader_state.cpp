// Registers, sleep, stop, factory reset, antenna and amplifier.

#include "Karvello_API2.h"
#include "commands/call.h"
#include "commands/factory_reset.h"
#include "link/last_error.h"

namespace {
using namespace karvello;

constexpr std::uint8_t kStopCode = Code(Fn::UhfStopOperation);
constexpr Command kStopSecure = Row(Fn::UhfStopOperation).command;
constexpr std::uint16_t kStopTimeoutMs = kStopSecure.timeout_ms;  // also the plain drain's limit
constexpr unsigned kStopPauseMs = 50;                             // between the two plain frames
// How much later than a first answer the answer to the second plain frame may come: the pause
// between the frames, and as much again for the module's own variation.
constexpr unsigned kStopSecondAnswerMs = 2 * kStopPauseMs;

}  // namespace

extern "C" {

KARVELLO_API int UhfGetRegister(int fd, const unsigned char* address, const unsigned char* addrReg,
                                const unsigned char* lenReg, unsigned char* payload, int* length,
                                unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfGetRegister>(fd, address, flag, {status, payload, length}, Bytes(addrReg, 2),
                                    Bytes(lenReg, 2));
}

// The value count is lenReg[1] alone: registers are written at most 255 bytes at a time, and
// lenReg[0] travels to the module without entering the count.
KARVELLO_API int UhfSetRegister(int fd, const unsigned char* address, const unsigned char* addrReg,
                                const unsigned char* lenReg, const unsigned char* valReg,
                                unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfSetRegister>(fd, address, flag, {status}, Bytes(addrReg, 2),
                                    Bytes(lenReg, 2), Bytes(valReg, lenReg[1]));
}

KARVELLO_API int UhfSaveRegister(int fd, const unsigned char* address, unsigned char* status,
                                 unsigned char flag) noexcept {
    return Call<Fn::UhfSaveRegister>(fd, address, flag, {status});
}

KARVELLO_API int UhfResetRegister(int fd, const unsigned char* address, unsigned char* status,
                                  unsigned char flag) noexcept {
    return Call<Fn::UhfResetRegister>(fd, address, flag, {status});
}

KARVELLO_API int UhfEnterSleepMode(int fd, const unsigned char* address, unsigned char* status,
                                   unsigned char flag) noexcept {
    return Call<Fn::UhfEnterSleepMode>(fd, address, flag, {status});
}

KARVELLO_API int UhfRequstFactoryReset(int fd, const unsigned char* address, unsigned char* payload,
                                       int* length, unsigned char* status,
                                       unsigned char flag) noexcept {
    return Call<Fn::UhfRequstFactoryReset>(fd, address, flag, {status, payload, length});
}

KARVELLO_API int UhfFactoryReset(int fd, const unsigned char* address, const unsigned char* RN32,
                                 unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfFactoryReset>(fd, address, flag, {status}, FactoryResetAnswerByte(RN32[0]),
                                     FactoryResetAnswerByte(RN32[1]),
                                     FactoryResetAnswerByte(RN32[2]),
                                     FactoryResetAnswerByte(RN32[3]));
}

KARVELLO_API int UhfAntCheck(int fd, const unsigned char* address, unsigned char* payload,
                             int* length, unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfAntCheck>(fd, address, flag, {status, payload, length});
}

KARVELLO_API int UhfAntSet(int fd, const unsigned char* address, unsigned char ant,
                           unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfAntSet>(fd, address, flag, {status}, ant);
}

KARVELLO_API int UhfAmplifier(int fd, const unsigned char* address, unsigned char amp,
                              unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfAmplifier>(fd, address, flag, {status}, amp);
}

// Plain: the stop frame is written twice, 50 ms apart, and the module answers each. Whatever
// arrives in the pause (loop frames, the first answer) is read and discarded, and so is what
// arrives after the second frame, up to the answer to it, so that the next command does not
// take that answer for its own reply. When the first answer did not come within the pause, the
// first answer after the second frame may be that late first answer: the answer to the second
// frame is then awaited a little longer. All of it stays within the stop's 1000 ms limit.
// Secure: one exchange, since the keystreams must stay in step with the module's.
KARVELLO_API int UhfStopOperation(int fd, const unsigned char* address, unsigned char* status,
                                  unsigned char flag) noexcept {
    if (IsSecure(flag)) return Exchange(fd, address, flag, kStopSecure, {}, {status});
    unsigned char frame[kFrameBufferSize];
    const int n = BuildRequest(frame, address, flag, kStopCode, nullptr, 0);
    *status = 0xFF;
    if (n < 0) return WithReason(0, KARVELLO_E_ARGUMENT);  // FLAG_ADDRESS without an address
    if (SendCommand(fd, frame, n) == 0) return 0;
    const Deadline pause(kStopPauseMs);
    bool first_answered = false;
    while (DiscardUntilEcho(fd, flag, kStopCode, pause)) first_answered = true;
    SendCommand(fd, frame, n);  // flushes what the pause left unread
    const Deadline limit(kStopTimeoutMs);
    if (DiscardUntilEcho(fd, flag, kStopCode, limit) && !first_answered) {
        const std::int64_t left_ms = limit.LeftNs() / 1'000'000;
        const Deadline second(left_ms < kStopSecondAnswerMs ? static_cast<unsigned>(left_ms)
                                                            : kStopSecondAnswerMs);
        DiscardUntilEcho(fd, flag, kStopCode, second);
    }
    // The stop went out; whether its answer came or not, that is all the plain stop reports.
    return WithReason(1, KARVELLO_OK);
}

}  // extern "C"

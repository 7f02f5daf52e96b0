// Registers, sleep, stop, factory reset, antenna and amplifier.

#include "Karvello_API2.h"
#include "commands/factory_reset.h"
#include "link/last_error.h"
#include "link/transaction.h"

namespace {
using namespace karvello;

constexpr Command kGetRegister{.code = 0x04, .timeout_ms = 1000, .copy = Copy::WholeField};
constexpr Command kSetRegister{.code = 0x04, .timeout_ms = 1000};
constexpr Command kSaveRegister{.code = 0x04, .timeout_ms = 1000};
constexpr Command kResetRegister{.code = 0x04, .timeout_ms = 1000};
constexpr Command kEnterSleep{.code = 0x05, .timeout_ms = 1000};
constexpr std::uint8_t kStopCode = 0x06;
constexpr std::uint16_t kStopTimeoutMs = 1000;  // the secure exchange's limit, the plain drain's
constexpr unsigned kStopPauseMs = 50;           // between the two plain stop frames
// How much later than a first answer the answer to the second plain frame may come: the pause
// between the frames, and as much again for the module's own variation.
constexpr unsigned kStopSecondAnswerMs = 2 * kStopPauseMs;
constexpr Command kStopSecure{.code = kStopCode, .timeout_ms = kStopTimeoutMs};
constexpr Command kRequestFactoryReset{.code = 0x07, .timeout_ms = 1000, .copy = Copy::WholeField};
constexpr Command kFactoryReset{.code = 0x07, .timeout_ms = 1000};
constexpr Command kAntCheck{.code = 0x08, .timeout_ms = 1000, .copy = Copy::FirstByte};
constexpr Command kAntSet{.code = 0x08, .timeout_ms = 1000};
constexpr Command kAmplifier{.code = 0x80, .timeout_ms = 2000};

}  // namespace

extern "C" {

KARVELLO_API int UhfGetRegister(int fd, const unsigned char* address, const unsigned char* addrReg,
                                const unsigned char* lenReg, unsigned char* payload, int* length,
                                unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kGetRegister, {0x00, Bytes(addrReg, 2), Bytes(lenReg, 2)},
                    {status, payload, length});
}

// The value count is lenReg[1] alone: registers are written at most 255 bytes at a time, and
// lenReg[0] travels to the module without entering the count.
KARVELLO_API int UhfSetRegister(int fd, const unsigned char* address, const unsigned char* addrReg,
                                const unsigned char* lenReg, const unsigned char* valReg,
                                unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kSetRegister,
                    {0x01, Bytes(addrReg, 2), Bytes(lenReg, 2), Bytes(valReg, lenReg[1])},
                    {status});
}

KARVELLO_API int UhfSaveRegister(int fd, const unsigned char* address, unsigned char* status,
                                 unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kSaveRegister, {0x02}, {status});
}

KARVELLO_API int UhfResetRegister(int fd, const unsigned char* address, unsigned char* status,
                                  unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kResetRegister, {0x03}, {status});
}

KARVELLO_API int UhfEnterSleepMode(int fd, const unsigned char* address, unsigned char* status,
                                   unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kEnterSleep, {}, {status});
}

KARVELLO_API int UhfRequstFactoryReset(int fd, const unsigned char* address, unsigned char* payload,
                                       int* length, unsigned char* status,
                                       unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kRequestFactoryReset, {0x00}, {status, payload, length});
}

KARVELLO_API int UhfFactoryReset(int fd, const unsigned char* address, const unsigned char* RN32,
                                 unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kFactoryReset,
                    {0x01, FactoryResetAnswerByte(RN32[0]), FactoryResetAnswerByte(RN32[1]),
                     FactoryResetAnswerByte(RN32[2]), FactoryResetAnswerByte(RN32[3])},
                    {status});
}

KARVELLO_API int UhfAntCheck(int fd, const unsigned char* address, unsigned char* payload,
                             int* length, unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kAntCheck, {0x00}, {status, payload, length});
}

KARVELLO_API int UhfAntSet(int fd, const unsigned char* address, unsigned char ant,
                           unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kAntSet, {0x01, ant}, {status});
}

KARVELLO_API int UhfAmplifier(int fd, const unsigned char* address, unsigned char amp,
                              unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kAmplifier, {amp}, {status});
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

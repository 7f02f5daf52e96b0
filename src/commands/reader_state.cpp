// Registers, sleep, stop, factory reset, antenna and amplifier.
#include <cerrno>
#include <ctime>

#include "Karvello_API2.h"
#include "commands/factory_reset.h"
#include "link/transaction.h"

namespace {
using namespace karvello;

constexpr Command kGetRegister{.code = 0x04, .timeout_ms = 1000, .copy = Copy::WholeField};
constexpr Command kSetRegister{.code = 0x04, .timeout_ms = 1000};
constexpr Command kSaveRegister{.code = 0x04, .timeout_ms = 1000};
constexpr Command kResetRegister{.code = 0x04, .timeout_ms = 1000};
constexpr Command kEnterSleep{.code = 0x05, .timeout_ms = 1000};
constexpr std::uint8_t kStopCode = 0x06;
constexpr Command kStopSecure{.code = kStopCode, .timeout_ms = 1000};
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

// Plain: the stop frame is written twice, 50 ms apart, and no reply is read (the second write's
// flush discards the loop frames and the answer to the first stop). Secure: one exchange, since
// the keystreams must stay in step with the module's.
KARVELLO_API int UhfStopOperation(int fd, const unsigned char* address, unsigned char* status,
                                  unsigned char flag) noexcept {
    if (IsSecure(flag)) return Exchange(fd, address, flag, kStopSecure, {}, {status});
    unsigned char frame[kFrameBufferSize];
    const int n = BuildRequest(frame, address, flag, kStopCode, nullptr, 0);
    *status = 0xFF;
    if (SendCommand(fd, frame, n) == 0) return 0;
    timespec pause{0, 50'000'000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, &pause) == EINTR) {
    }
    SendCommand(fd, frame, n);
    return 1;
}

}  // extern "C"

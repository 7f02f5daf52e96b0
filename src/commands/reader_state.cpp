// Registers, sleep, stop, factory reset, antenna and amplifier.
#include <cerrno>
#include <ctime>

#include "Karvello_API2.h"
#include "commands/call.h"
#include "commands/factory_reset.h"

namespace {
using namespace karvello;

constexpr std::uint8_t kStopCode = Code(Fn::UhfStopOperation);
constexpr Command kStopSecure = Row(Fn::UhfStopOperation).command;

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

// ISO 14443A read counter, enable privacy, login and transparent exchange; the HF amplifier.
#include "Karvello_API2.h"
#include "commands/call.h"

namespace {
using namespace karvello;

// Transparent exchange: the module hands data to the card. On the wire dataLen precedes option,
// the reverse of the argument order; the frame is dataLen + 9 bytes (+ 2 with the address).
template <Fn F>
int Trans(int fd, const unsigned char* address, unsigned char flag, unsigned char option,
          unsigned char dataLen, const unsigned char* data, const Out& out) noexcept {
    // dataLen is used twice: it is sent as a byte and it sizes the data run, so data must hold
    // dataLen readable bytes. Being an unsigned char, it caps one exchange at 255 data bytes. With
    // dataLen 3, the parameters are 3, option, then the three data bytes.
    return Call<F>(fd, address, flag, out, dataLen, option, Bytes(data, dataLen));
}

}  // namespace

extern "C" {

// Each card operation below sends the kPasswordLen = 4 password bytes as its only parameter after
// any mode byte, so password must point at four readable bytes. The Once forms hand status,
// payload and length to the transaction, so the reply's data is copied back under the row's copy
// rule.
KARVELLO_API int Hf14443AReadCounterOnce(int fd, const unsigned char* address,
                                         const unsigned char* password, unsigned char* payload,
                                         int* length, unsigned char* status,
                                         unsigned char flag) noexcept {
    return Call<Fn::Hf14443AReadCounterOnce>(fd, address, flag, {status, payload, length},
                                             Bytes(password, kPasswordLen));
}

// The Start...Loop forms send the same password but hand back only the status. The loop's frames
// are taken later, one per call, by the matching loop result function through Collect, which sends
// no request.
KARVELLO_API int Hf14443AStartReadCounterLoop(int fd, const unsigned char* address,
                                              const unsigned char* password, unsigned char* status,
                                              unsigned char flag) noexcept {
    return Call<Fn::Hf14443AStartReadCounterLoop>(fd, address, flag, {status},
                                                  Bytes(password, kPasswordLen));
}

// This has the same request shape as ReadCounterOnce. Only the row tells them apart, and with it
// the command code, time limit and success statuses.
KARVELLO_API int Hf14443AEnablePrivacyOnce(int fd, const unsigned char* address,
                                           const unsigned char* password, unsigned char* payload,
                                           int* length, unsigned char* status,
                                           unsigned char flag) noexcept {
    return Call<Fn::Hf14443AEnablePrivacyOnce>(fd, address, flag, {status, payload, length},
                                               Bytes(password, kPasswordLen));
}

KARVELLO_API int Hf14443AStartEnablePrivacyLoop(int fd, const unsigned char* address,
                                                const unsigned char* password,
                                                unsigned char* status,
                                                unsigned char flag) noexcept {
    return Call<Fn::Hf14443AStartEnablePrivacyLoop>(fd, address, flag, {status},
                                                    Bytes(password, kPasswordLen));
}

KARVELLO_API int Hf14443ALoginOnce(int fd, const unsigned char* address,
                                   const unsigned char* password, unsigned char* payload,
                                   int* length, unsigned char* status,
                                   unsigned char flag) noexcept {
    return Call<Fn::Hf14443ALoginOnce>(fd, address, flag, {status, payload, length},
                                       Bytes(password, kPasswordLen));
}

KARVELLO_API int Hf14443AStartLoginLoop(int fd, const unsigned char* address,
                                        const unsigned char* password, unsigned char* status,
                                        unsigned char flag) noexcept {
    return Call<Fn::Hf14443AStartLoginLoop>(fd, address, flag, {status},
                                            Bytes(password, kPasswordLen));
}

// The Once and loop transparent exchanges share Trans. They differ only in the row and in whether
// payload and length are handed over for the reply's data.
KARVELLO_API int Hf14443ATransOnce(int fd, const unsigned char* address, unsigned char option,
                                   unsigned char dataLen, const unsigned char* data,
                                   unsigned char* payload, int* length, unsigned char* status,
                                   unsigned char flag) noexcept {
    return Trans<Fn::Hf14443ATransOnce>(fd, address, flag, option, dataLen, data,
                                        {status, payload, length});
}

KARVELLO_API int Hf14443AStartTransLoop(int fd, const unsigned char* address, unsigned char option,
                                        unsigned char dataLen, const unsigned char* data,
                                        unsigned char* status, unsigned char flag) noexcept {
    return Trans<Fn::Hf14443AStartTransLoop>(fd, address, flag, option, dataLen, data, {status});
}

// The amplifier value is one byte sent as given, with no range check here; only the status comes
// back.
KARVELLO_API int Hf14443AAmplifier(int fd, const unsigned char* address, unsigned char amp,
                                   unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::Hf14443AAmplifier>(fd, address, flag, {status}, amp);
}

}  // extern "C"

// Identity, output power, frequency plan and RLM information of the module.
#include "Karvello_API2.h"
#include "link/transaction.h"

namespace {
using namespace karvello;

// Every command here waits up to 1000 ms, half the HF operations' 2000 ms. Get and set share a
// code and are told apart only by the first body byte: 0x00 to read and 0x01 to write.
constexpr Command kOnlineRequest{.code = 0x00, .timeout_ms = 1000, .copy = Copy::WholeField};
// Only the first byte of the reply's data field is copied, so payload receives a single power
// value.
constexpr Command kGetPower{.code = 0x01, .timeout_ms = 1000, .copy = Copy::FirstByte};
// Set commands are given no copy mode, and their callers pass only status.
constexpr Command kSetPower{.code = 0x01, .timeout_ms = 1000};
constexpr Command kGetFrequency{.code = 0x02, .timeout_ms = 1000, .copy = Copy::WholeField};
constexpr Command kSetFrequency{.code = 0x02, .timeout_ms = 1000};
constexpr Command kGetRlmInfo{.code = 0x03, .timeout_ms = 1000, .copy = Copy::WholeField};

}  // namespace

extern "C" {

// Sends an empty body; the whole data field of the reply is returned.
KARVELLO_API int UhfOnlineRequest(int fd, const unsigned char* address, unsigned char* payload,
                                  int* length, unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kOnlineRequest, {}, {status, payload, length});
}

KARVELLO_API int UhfGetPower(int fd, const unsigned char* address, unsigned char* payload,
                             int* length, unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kGetPower, {0x00}, {status, payload, length});
}

KARVELLO_API int UhfSetPower(int fd, const unsigned char* address, unsigned char power,
                             unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kSetPower, {0x01, power}, {status});
}

KARVELLO_API int UhfGetFrequency(int fd, const unsigned char* address, unsigned char* payload,
                                 int* length, unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kGetFrequency, {0x00}, {status, payload, length});
}

// The body is 9 bytes: 0x01, mode, base, the 2 bytes at freStr, then dec, ch, spc and hop; freStr
// must point to at least 2 bytes.
KARVELLO_API int UhfSetFrequency(int fd, const unsigned char* address, unsigned char freMode,
                                 unsigned char freBase, const unsigned char* freStr,
                                 unsigned char freDec, unsigned char freCh, unsigned char freSpc,
                                 unsigned char freHop, unsigned char* status,
                                 unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kSetFrequency,
                    {0x01, freMode, freBase, Bytes(freStr, 2), freDec, freCh, freSpc, freHop},
                    {status});
}

// Empty body like UhfOnlineRequest, but under code 0x03.
KARVELLO_API int UhfGetRlmInfo(int fd, const unsigned char* address, unsigned char* payload,
                               int* length, unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kGetRlmInfo, {}, {status, payload, length});
}

}  // extern "C"

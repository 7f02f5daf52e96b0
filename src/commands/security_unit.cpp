// The module's security unit: random bytes, certificates, the authentication and identification
// handshakes, key download and save. The library does no cryptography here: challenges, tokens,
// signatures and keys are opaque bytes, sent without a length prefix (the module takes their
// length from the frame's header length).
#include "Karvello_API2.h"
#include "link/transaction.h"

namespace {
using namespace karvello;

// The random and the certificate application store what the reply carries before comparing the
// echoed code, so a caller sees the module's answer even when the code does not match.
constexpr Command kGetRandom{
    .code = 0x10, .timeout_ms = 2000, .copy = Copy::WholeField, .order = Order::StatusFirst};
constexpr Command kCertificateApply{
    .code = 0x11, .timeout_ms = 2000, .copy = Copy::WholeField, .order = Order::StatusFirst};
constexpr Command kCertificateDownload{.code = 0x11, .timeout_ms = 2000};
constexpr Command kAuthenticateRequest{.code = 0x12, .timeout_ms = 2000, .copy = Copy::WholeField};
constexpr Command kAuthenticateToken1{.code = 0x13, .timeout_ms = 2000, .copy = Copy::WholeField};
constexpr Command kAuthenticateFinish{.code = 0x14, .timeout_ms = 2000};
constexpr Command kIdentifyRequest{.code = 0x15, .timeout_ms = 2000, .copy = Copy::WholeField};
constexpr Command kIdentifyToken1{.code = 0x16, .timeout_ms = 2000, .copy = Copy::WholeField};
constexpr Command kIdentifyFinish{.code = 0x17, .timeout_ms = 2000};
constexpr Command kKeyDownload{.code = 0x18, .timeout_ms = 2000};
constexpr Command kKeySave{.code = 0x19, .timeout_ms = 2000};

// Largest key whose download frame fits: head, header, code, type, key, check byte, CRC-16.
constexpr int kMaxKeyLen = kMaxFrame - 8;

// The check byte that follows the key: the exclusive-or of its bytes. A key too long for a frame
// is not read at all (its request is refused before sending).
std::uint8_t KeyCheckByte(const unsigned char* key, int keyLen) noexcept {
    return static_cast<std::uint8_t>(XOR(key, keyLen <= kMaxKeyLen ? keyLen : 0));
}

}  // namespace

extern "C" {

KARVELLO_API int UhfGetRandom(int fd, const unsigned char* address, unsigned char option,
                              unsigned char* payload, int* length, unsigned char* status,
                              unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kGetRandom, {option}, {status, payload, length});
}

KARVELLO_API int UhfCertificateApply(int fd, const unsigned char* address, unsigned char* payload,
                                     int* length, unsigned char* status,
                                     unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kCertificateApply, {0x00}, {status, payload, length});
}

KARVELLO_API int UhfCertificateDownload(int fd, const unsigned char* address,
                                        const unsigned char* sign, int signLen,
                                        unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kCertificateDownload, {0x01, Bytes(sign, signLen)},
                    {status});
}

KARVELLO_API int UhfAuthenticateRequest(int fd, const unsigned char* address, unsigned char alg,
                                        unsigned char* payload, int* length, unsigned char* status,
                                        unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kAuthenticateRequest, {alg}, {status, payload, length});
}

KARVELLO_API int UhfAuthenticateToken1(int fd, const unsigned char* address,
                                       const unsigned char* token1, int token1Len,
                                       unsigned char* payload, int* length, unsigned char* status,
                                       unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kAuthenticateToken1, {Bytes(token1, token1Len)},
                    {status, payload, length});
}

KARVELLO_API int UhfAuthenticateFinish(int fd, const unsigned char* address, unsigned char authRes,
                                       unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kAuthenticateFinish, {authRes}, {status});
}

KARVELLO_API int UhfIdentifyRequest(int fd, const unsigned char* address, unsigned char option,
                                    unsigned char* payload, int* length, unsigned char* status,
                                    unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kIdentifyRequest, {option}, {status, payload, length});
}

KARVELLO_API int UhfIdentifyToken1(int fd, const unsigned char* address, unsigned char option,
                                   const unsigned char* token1, int token1Len,
                                   unsigned char* payload, int* length, unsigned char* status,
                                   unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kIdentifyToken1, {option, Bytes(token1, token1Len)},
                    {status, payload, length});
}

KARVELLO_API int UhfIdentifyFinish(int fd, const unsigned char* address, unsigned char identifyRes,
                                   unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kIdentifyFinish, {identifyRes}, {status});
}

KARVELLO_API int UhfKeyDownload(int fd, const unsigned char* address, unsigned char type,
                                const unsigned char* key, int keyLen, unsigned char* status,
                                unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kKeyDownload,
                    {type, Bytes(key, keyLen), KeyCheckByte(key, keyLen)}, {status});
}

KARVELLO_API int UhfKeySave(int fd, const unsigned char* address, unsigned char type,
                            unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kKeySave, {type}, {status});
}

}  // extern "C"

// The module's security unit: random bytes, certificates, the authentication and identification
// handshakes, key download and save. The library does no cryptography here: challenges, tokens,
// signatures and keys are opaque bytes, sent without a length prefix (the module takes their
// length from the frame's header length).
#include "Karvello_API2.h"
#include "commands/call.h"

namespace {
using namespace karvello;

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
    return Call<Fn::UhfGetRandom>(fd, address, flag, {status, payload, length}, option);
}

KARVELLO_API int UhfCertificateApply(int fd, const unsigned char* address, unsigned char* payload,
                                     int* length, unsigned char* status,
                                     unsigned char flag) noexcept {
    return Call<Fn::UhfCertificateApply>(fd, address, flag, {status, payload, length});
}

KARVELLO_API int UhfCertificateDownload(int fd, const unsigned char* address,
                                        const unsigned char* sign, int signLen,
                                        unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfCertificateDownload>(fd, address, flag, {status}, Bytes(sign, signLen));
}

KARVELLO_API int UhfAuthenticateRequest(int fd, const unsigned char* address, unsigned char alg,
                                        unsigned char* payload, int* length, unsigned char* status,
                                        unsigned char flag) noexcept {
    return Call<Fn::UhfAuthenticateRequest>(fd, address, flag, {status, payload, length}, alg);
}

KARVELLO_API int UhfAuthenticateToken1(int fd, const unsigned char* address,
                                       const unsigned char* token1, int token1Len,
                                       unsigned char* payload, int* length, unsigned char* status,
                                       unsigned char flag) noexcept {
    return Call<Fn::UhfAuthenticateToken1>(fd, address, flag, {status, payload, length},
                                           Bytes(token1, token1Len));
}

KARVELLO_API int UhfAuthenticateFinish(int fd, const unsigned char* address, unsigned char authRes,
                                       unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfAuthenticateFinish>(fd, address, flag, {status}, authRes);
}

KARVELLO_API int UhfIdentifyRequest(int fd, const unsigned char* address, unsigned char option,
                                    unsigned char* payload, int* length, unsigned char* status,
                                    unsigned char flag) noexcept {
    return Call<Fn::UhfIdentifyRequest>(fd, address, flag, {status, payload, length}, option);
}

KARVELLO_API int UhfIdentifyToken1(int fd, const unsigned char* address, unsigned char option,
                                   const unsigned char* token1, int token1Len,
                                   unsigned char* payload, int* length, unsigned char* status,
                                   unsigned char flag) noexcept {
    return Call<Fn::UhfIdentifyToken1>(fd, address, flag, {status, payload, length}, option,
                                       Bytes(token1, token1Len));
}

KARVELLO_API int UhfIdentifyFinish(int fd, const unsigned char* address, unsigned char identifyRes,
                                   unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfIdentifyFinish>(fd, address, flag, {status}, identifyRes);
}

KARVELLO_API int UhfKeyDownload(int fd, const unsigned char* address, unsigned char type,
                                const unsigned char* key, int keyLen, unsigned char* status,
                                unsigned char flag) noexcept {
    return Call<Fn::UhfKeyDownload>(fd, address, flag, {status}, type, Bytes(key, keyLen),
                                    KeyCheckByte(key, keyLen));
}

KARVELLO_API int UhfKeySave(int fd, const unsigned char* address, unsigned char type,
                            unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfKeySave>(fd, address, flag, {status}, type);
}

}  // extern "C"

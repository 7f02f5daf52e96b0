// The exported SM4 entry points: thin wrappers over karvello::sm4. UhfEncrypt and UhfDecrypt
// keep their round keys on their own stack, apart from the keystreams. None can fail: each
// leaves KARVELLO_OK as the thread's reason.
#include <cstdint>

#include "Karvello_API2.h"
#include "link/last_error.h"
#include "secure/sm4.h"

namespace {
constexpr int kBlock = 16;
constexpr int kRounds = 32;
}  // namespace

extern "C" {

void sm4_setkey_enc(uint32_t* rk, const unsigned char* key) noexcept {
    karvello::sm4::ExpandKey(rk, key);
    karvello::SetLastError(KARVELLO_OK);
}

void sm4_setkey_dec(uint32_t* rk, const unsigned char* key) noexcept {
    karvello::sm4::ExpandKey(rk, key);
    // Decryption runs the same rounds with the round keys in reverse order.
    for (int i = 0; i < kRounds / 2; ++i) {
        const uint32_t t = rk[i];
        rk[i] = rk[kRounds - 1 - i];
        rk[kRounds - 1 - i] = t;
    }
    karvello::SetLastError(KARVELLO_OK);
}

// A partial last block is processed as a whole one: the caller provides whole blocks.
void sm4_crypt_ecb(const uint32_t* rk, int len, const unsigned char* input,
                   unsigned char* output) noexcept {
    while (len > 0) {
        karvello::sm4::CryptBlock(rk, input, output);
        input += kBlock;
        output += kBlock;
        len -= kBlock;
    }
    karvello::SetLastError(KARVELLO_OK);
}

void UhfEncrypt(const unsigned char* key, const unsigned char* plaintext,
                unsigned char* ciphertext) noexcept {
    uint32_t rk[kRounds];
    sm4_setkey_enc(rk, key);
    sm4_crypt_ecb(rk, kBlock, plaintext, ciphertext);
}

void UhfDecrypt(const unsigned char* key, const unsigned char* ciphertext,
                unsigned char* plaintext) noexcept {
    uint32_t rk[kRounds];
    sm4_setkey_dec(rk, key);
    sm4_crypt_ecb(rk, kBlock, ciphertext, plaintext);
}

}  // extern "C"

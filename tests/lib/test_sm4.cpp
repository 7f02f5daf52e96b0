// SM4 through the exported functions: the examples of GB/T 32907-2016, then OpenSSL's SM4-ECB
// as an independent implementation on random keys and blocks.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "Karvello_API2.h"

namespace {

using Block = std::array<std::uint8_t, 16>;
using Bytes = std::vector<std::uint8_t>;

// The standard's examples use one value as both key and plaintext.
constexpr Block kExampleKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                               0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
// Expected result of encrypting kExampleKey once under itself; StandardSingleBlockExample compares
// against it and then decrypts it back to the key.
constexpr Block kExampleOnce = {0x68, 0x1E, 0xDF, 0x34, 0xD2, 0x06, 0x96, 0x5E,
                                0x86, 0xB3, 0xE9, 0x4F, 0x53, 0x6E, 0x42, 0x46};
// Expected block after one million in-place encryptions under kExampleKey, each output fed back as
// the next input.
constexpr Block kExampleMillion = {0x59, 0x52, 0x98, 0xC7, 0xC6, 0xFD, 0x27, 0x1F,
                                   0x04, 0x02, 0xF8, 0x04, 0xC3, 0x3D, 0x3F, 0x66};

// Draws n bytes from rng; each caller seeds its own generator with a fixed value, so every run
// sees the same keys and blocks and a failing round repeats.
Bytes RandomBytes(std::mt19937& rng, std::size_t n) {
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(byte(rng));
    return out;
}

// OpenSSL's SM4-ECB over whole blocks, without padding.
Bytes OpensslEcb(const std::uint8_t* key, const Bytes& in, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size());
    int n = 0;
    // The && chain stops at the first failing step, leaving ok false while the context is still
    // freed below; with padding off, Update alone emits every whole block, so no Final call is
    // needed.
    const bool ok =
        ctx != nullptr &&
        EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // EXPECT rather than ASSERT because the function returns a value; on failure the caller's byte
    // comparison fails as well.
    EXPECT_TRUE(ok && n == static_cast<int>(in.size())) << "OpenSSL SM4-ECB failed";
    return out;
}

TEST(Sm4, StandardSingleBlockExample) {
    // Holds the 32 round keys; the same array is reloaded with the decryption schedule before the
    // reverse pass.
    std::uint32_t rk[32];
    Block out{};
    sm4_setkey_enc(rk, kExampleKey.data());
    sm4_crypt_ecb(rk, 16, kExampleKey.data(), out.data());
    EXPECT_EQ(out, kExampleOnce);

    Block back{};
    sm4_setkey_dec(rk, kExampleKey.data());
    sm4_crypt_ecb(rk, 16, out.data(), back.data());
    EXPECT_EQ(back, kExampleKey);
}

TEST(Sm4, StandardMillionIterationExample) {
    std::uint32_t rk[32];
    Block b = kExampleKey;
    sm4_setkey_enc(rk, kExampleKey.data());
    // Input and output share one buffer, so each pass encrypts the previous pass's result.
    for (int i = 0; i < 1'000'000; ++i) sm4_crypt_ecb(rk, 16, b.data(), b.data());
    EXPECT_EQ(b, kExampleMillion);
}

TEST(Sm4, MatchesOpensslOnRandomKeysAndBlocks) {
    std::mt19937 rng(20160301);
    for (int round = 0; round < 200; ++round) {
        const Bytes key = RandomBytes(rng, 16);
        // Lengths cycle through one to eight blocks: round 0 uses 16 bytes, round 7 uses 128,
        // round 8 is back to 16.
        const Bytes plain = RandomBytes(rng, 16 * (1 + round % 8));
        std::uint32_t rk[32];

        Bytes cipher(plain.size());
        sm4_setkey_enc(rk, key.data());
        sm4_crypt_ecb(rk, static_cast<int>(plain.size()), plain.data(), cipher.data());
        ASSERT_EQ(cipher, OpensslEcb(key.data(), plain, true)) << "round " << round;

        Bytes back(cipher.size());
        sm4_setkey_dec(rk, key.data());
        sm4_crypt_ecb(rk, static_cast<int>(cipher.size()), cipher.data(), back.data());
        ASSERT_EQ(back, plain) << "round " << round;
    }
}

// Decryption uses the encryption round keys in reverse order, so dec[0] must equal enc[31] and
// dec[31] must equal enc[0].
TEST(Sm4, DecryptionKeysAreEncryptionKeysReversed) {
    std::mt19937 rng(7);
    const Bytes key = RandomBytes(rng, 16);
    std::uint32_t enc[32];
    std::uint32_t dec[32];
    sm4_setkey_enc(enc, key.data());
    sm4_setkey_dec(dec, key.data());
    for (int i = 0; i < 32; ++i) EXPECT_EQ(dec[i], enc[31 - i]) << "round key " << i;
}

// len counts bytes but only its sign and its number of (partial) blocks matter.
TEST(Sm4, EcbProcessesWholeBlocksForLen) {
    struct Case {
        int len;
        std::size_t blocks;
    };
    // A partial block still counts as a whole one: 20 bytes process 2 blocks and 1 byte processes
    // 1, while 0 and -16 process none.
    const Case cases[] = {{32, 2}, {20, 2}, {16, 1}, {1, 1}, {0, 0}, {-16, 0}};

    std::mt19937 rng(11);
    const Bytes key = RandomBytes(rng, 16);
    const Bytes input = RandomBytes(rng, 48);
    const Bytes reference = OpensslEcb(key.data(), input, true);
    std::uint32_t rk[32];
    sm4_setkey_enc(rk, key.data());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        const std::size_t done = 16 * c.blocks;
        // The 0xA5 fill marks bytes that were never written, so any output past 16 * blocks is
        // detected.
        Bytes out(48, 0xA5);
        sm4_crypt_ecb(rk, c.len, input.data(), out.data());
        EXPECT_TRUE(
            std::equal(out.begin(), out.begin() + static_cast<long>(done), reference.begin()));
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(done), out.end(),
                                [](std::uint8_t b) { return b == 0xA5; }))
            << "wrote past the blocks due";

        // In place, the bytes past the processed blocks must keep the input's own values.
        Bytes in_place = input;
        sm4_crypt_ecb(rk, c.len, in_place.data(), in_place.data());
        EXPECT_TRUE(std::equal(in_place.begin(), in_place.begin() + static_cast<long>(done),
                               reference.begin()));
        EXPECT_TRUE(std::equal(in_place.begin() + static_cast<long>(done), in_place.end(),
                               input.begin() + static_cast<long>(done)));
    }
}

TEST(Sm4, UhfEncryptAndDecryptRoundTripWithoutTouchingTheKeystreams) {
    // Room for five 16-byte values plus two 128-byte round-key arrays: 80 + 256 = 336 bytes, laid
    // out at offsets 0 to 64, then 80 and 208.
    std::uint8_t globals_before[16 * 5 + 4 * 64];
    const auto snapshot = [](std::uint8_t* to) {
        std::memcpy(to, KeyOut_Root, 16);
        std::memcpy(to + 16, KeyIn_Root, 16);
        std::memcpy(to + 32, KeyOut, 16);
        std::memcpy(to + 48, KeyIn, 16);
        std::memcpy(to + 64, Value_Init, 16);
        std::memcpy(to + 80, RkOut, 128);
        std::memcpy(to + 208, RkIn, 128);
    };
    snapshot(globals_before);
    // The two index counters are ints outside the byte snapshot, so they are saved and compared
    // separately.
    const int index_out = indexOut;
    const int index_in = indexIn;

    std::mt19937 rng(3);
    for (int round = 0; round < 50; ++round) {
        const Bytes key = RandomBytes(rng, 16);
        const Bytes plain = RandomBytes(rng, 16);
        Bytes cipher(16);
        Bytes back(16);
        // UhfEncrypt takes its key on every call; the snapshot check afterwards shows it leaves
        // the secure channel's keys, round keys and indices as they were.
        UhfEncrypt(key.data(), plain.data(), cipher.data());
        ASSERT_EQ(cipher, OpensslEcb(key.data(), plain, true));
        UhfDecrypt(key.data(), cipher.data(), back.data());
        ASSERT_EQ(back, plain);
    }

    std::uint8_t globals_after[sizeof globals_before];
    snapshot(globals_after);
    EXPECT_EQ(0, std::memcmp(globals_before, globals_after, sizeof globals_before));
    EXPECT_EQ(index_out, indexOut);
    EXPECT_EQ(index_in, indexIn);
}

}  // namespace

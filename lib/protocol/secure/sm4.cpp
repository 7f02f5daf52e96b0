// SM4 (GB/T 32907-2016): 128-bit block, 128-bit key, 32 rounds.
//
// The round function is T(x) = L(tau(x)): tau applies the S-box to each byte of x, L mixes the
// word with rotations by 2, 10, 18 and 24. Both parts are computed at once with four lookup
// tables (see MakeRoundTable), so a round costs four loads and a few exclusive-ors.
#include "secure/sm4.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace karvello::sm4 {
namespace {

using Word = std::uint32_t;

// The S-box of the standard, row by row (high nibble selects the row).
// clang-format off
constexpr std::array<std::uint8_t, 256> kSbox = {
    0xD6, 0x90, 0xE9, 0xFE, 0xCC, 0xE1, 0x3D, 0xB7, 0x16, 0xB6, 0x14, 0xC2, 0x28, 0xFB, 0x2C, 0x05,
    0x2B, 0x67, 0x9A, 0x76, 0x2A, 0xBE, 0x04, 0xC3, 0xAA, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9C, 0x42, 0x50, 0xF4, 0x91, 0xEF, 0x98, 0x7A, 0x33, 0x54, 0x0B, 0x43, 0xED, 0xCF, 0xAC, 0x62,
    0xE4, 0xB3, 0x1C, 0xA9, 0xC9, 0x08, 0xE8, 0x95, 0x80, 0xDF, 0x94, 0xFA, 0x75, 0x8F, 0x3F, 0xA6,
    0x47, 0x07, 0xA7, 0xFC, 0xF3, 0x73, 0x17, 0xBA, 0x83, 0x59, 0x3C, 0x19, 0xE6, 0x85, 0x4F, 0xA8,
    0x68, 0x6B, 0x81, 0xB2, 0x71, 0x64, 0xDA, 0x8B, 0xF8, 0xEB, 0x0F, 0x4B, 0x70, 0x56, 0x9D, 0x35,
    0x1E, 0x24, 0x0E, 0x5E, 0x63, 0x58, 0xD1, 0xA2, 0x25, 0x22, 0x7C, 0x3B, 0x01, 0x21, 0x78, 0x87,
    0xD4, 0x00, 0x46, 0x57, 0x9F, 0xD3, 0x27, 0x52, 0x4C, 0x36, 0x02, 0xE7, 0xA0, 0xC4, 0xC8, 0x9E,
    0xEA, 0xBF, 0x8A, 0xD2, 0x40, 0xC7, 0x38, 0xB5, 0xA3, 0xF7, 0xF2, 0xCE, 0xF9, 0x61, 0x15, 0xA1,
    0xE0, 0xAE, 0x5D, 0xA4, 0x9B, 0x34, 0x1A, 0x55, 0xAD, 0x93, 0x32, 0x30, 0xF5, 0x8C, 0xB1, 0xE3,
    0x1D, 0xF6, 0xE2, 0x2E, 0x82, 0x66, 0xCA, 0x60, 0xC0, 0x29, 0x23, 0xAB, 0x0D, 0x53, 0x4E, 0x6F,
    0xD5, 0xDB, 0x37, 0x45, 0xDE, 0xFD, 0x8E, 0x2F, 0x03, 0xFF, 0x6A, 0x72, 0x6D, 0x6C, 0x5B, 0x51,
    0x8D, 0x1B, 0xAF, 0x92, 0xBB, 0xDD, 0xBC, 0x7F, 0x11, 0xD9, 0x5C, 0x41, 0x1F, 0x10, 0x5A, 0xD8,
    0x0A, 0xC1, 0x31, 0x88, 0xA5, 0xCD, 0x7B, 0xBD, 0x2D, 0x74, 0xD0, 0x12, 0xB8, 0xE5, 0xB4, 0xB0,
    0x89, 0x69, 0x97, 0x4A, 0x0C, 0x96, 0x77, 0x7E, 0x65, 0xB9, 0xF1, 0x09, 0xC5, 0x6E, 0xC6, 0x84,
    0x18, 0xF0, 0x7D, 0xEC, 0x3A, 0xDC, 0x4D, 0x20, 0x79, 0xEE, 0x5F, 0x3E, 0xD7, 0xCB, 0x39, 0x48,
};
// clang-format on

constexpr bool IsPermutation(const std::array<std::uint8_t, 256>& box) {
    std::array<bool, 256> seen{};
    for (const std::uint8_t v : box) {
        if (seen[v]) return false;
        seen[v] = true;
    }
    return true;
}
static_assert(IsPermutation(kSbox), "a mistyped S-box entry shows up as a repeated value");

// System parameter FK, added to the key before expansion.
constexpr std::array<Word, 4> kFk = {0xA3B1BAC6, 0x56AA3350, 0x677D9197, 0xB27022DC};

// Fixed parameters CK: byte j of CK[i] is (4i + j) * 7 mod 256.
constexpr std::array<Word, 32> MakeCk() {
    std::array<Word, 32> ck{};
    for (unsigned i = 0; i < 32; ++i) {
        Word w = 0;
        for (unsigned j = 0; j < 4; ++j) w = (w << 8) | (((4 * i + j) * 7) & 0xFFU);
        ck[i] = w;
    }
    return ck;
}
constexpr auto kCk = MakeCk();
static_assert(kCk[0] == 0x00070E15 && kCk[31] == 0x646B7279);

// Linear transform of the rounds.
constexpr Word L(Word b) {
    return b ^ std::rotl(b, 2) ^ std::rotl(b, 10) ^ std::rotl(b, 18) ^ std::rotl(b, 24);
}

// Linear transform of the key expansion.
constexpr Word LPrime(Word b) {
    return b ^ std::rotl(b, 13) ^ std::rotl(b, 23);
}

constexpr Word Tau(Word x) {
    return (Word{kSbox[x >> 24]} << 24) | (Word{kSbox[(x >> 16) & 0xFF]} << 16) |
           (Word{kSbox[(x >> 8) & 0xFF]} << 8) | Word{kSbox[x & 0xFF]};
}

// Round tables. tau substitutes each byte in place and L is linear over exclusive-or, so
//   L(tau(x)) = L(S(x3) << 24) ^ L(S(x2) << 16) ^ L(S(x1) << 8) ^ L(S(x0))
// where xk is byte k of x counted from the least significant end. Table k holds
// L(S(b) << 8k) for every byte value b: one lookup per byte replaces both the substitution and
// the four rotations.
constexpr std::array<Word, 256> MakeRoundTable(int shift) {
    std::array<Word, 256> t{};
    for (unsigned b = 0; b < 256; ++b) t[b] = L(Word{kSbox[b]} << shift);
    return t;
}
alignas(64) constexpr auto kT0 = MakeRoundTable(0);
alignas(64) constexpr auto kT1 = MakeRoundTable(8);
alignas(64) constexpr auto kT2 = MakeRoundTable(16);
alignas(64) constexpr auto kT3 = MakeRoundTable(24);

constexpr Word RoundT(Word x) {
    return kT3[x >> 24] ^ kT2[(x >> 16) & 0xFF] ^ kT1[(x >> 8) & 0xFF] ^ kT0[x & 0xFF];
}
static_assert(RoundT(0x01020304) == L(Tau(0x01020304)) && RoundT(0xDEADBEEF) == L(Tau(0xDEADBEEF)));

// Bytes map to words big-endian: byte 4k is the most significant byte of word k.
inline Word Load(const std::uint8_t* p) {
    return (Word{p[0]} << 24) | (Word{p[1]} << 16) | (Word{p[2]} << 8) | Word{p[3]};
}

inline void Store(std::uint8_t* p, Word w) {
    p[0] = static_cast<std::uint8_t>(w >> 24);
    p[1] = static_cast<std::uint8_t>(w >> 16);
    p[2] = static_cast<std::uint8_t>(w >> 8);
    p[3] = static_cast<std::uint8_t>(w);
}

// One round on the word x, whose T input y is at hand: x ^= T(y), and y becomes the next
// round's input, the exclusive-or of a, b, the new x and the next round key. a, b, the key and
// the old x are combined while T's lookups are under way; T's output joins them last.
inline void Round(Word& x, Word a, Word b, Word next_key, Word& y) {
    const Word t = RoundT(y);
    y = a ^ b ^ x ^ next_key ^ t;
    x ^= t;
}

}  // namespace

void ExpandKey(std::uint32_t* rk, const std::uint8_t* key) noexcept {
    Word k0 = Load(key) ^ kFk[0];
    Word k1 = Load(key + 4) ^ kFk[1];
    Word k2 = Load(key + 8) ^ kFk[2];
    Word k3 = Load(key + 12) ^ kFk[3];
    // K(i+4) = K(i) ^ L'(tau(K(i+1) ^ K(i+2) ^ K(i+3) ^ CK(i))); rk(i) = K(i+4). The four
    // registers rotate roles instead of being shifted.
    for (std::size_t i = 0; i < 32; i += 4) {
        k0 ^= LPrime(Tau(k1 ^ k2 ^ k3 ^ kCk[i]));
        rk[i] = k0;
        k1 ^= LPrime(Tau(k2 ^ k3 ^ k0 ^ kCk[i + 1]));
        rk[i + 1] = k1;
        k2 ^= LPrime(Tau(k3 ^ k0 ^ k1 ^ kCk[i + 2]));
        rk[i + 2] = k2;
        k3 ^= LPrime(Tau(k0 ^ k1 ^ k2 ^ kCk[i + 3]));
        rk[i + 3] = k3;
    }
}

void CryptBlock(const std::uint32_t* rk, const std::uint8_t* in, std::uint8_t* out) noexcept {
    // The whole block is read before anything is written, so in and out may be one buffer.
    Word x0 = Load(in);
    Word x1 = Load(in + 4);
    Word x2 = Load(in + 8);
    Word x3 = Load(in + 12);
    // X(i+4) = X(i) ^ T(X(i+1) ^ X(i+2) ^ X(i+3) ^ rk(i)), with the four words as registers
    // that take turns. Each round's T input y is one exclusive-or away from the previous T
    // output t: the other three words and the round key are combined while the lookups of the
    // previous round are still under way, which shortens the chain from one round to the next.
    Word y = x1 ^ x2 ^ x3 ^ rk[0];
    for (std::size_t i = 0; i < 28; i += 4) {
        Round(x0, x2, x3, rk[i + 1], y);
        Round(x1, x3, x0, rk[i + 2], y);
        Round(x2, x0, x1, rk[i + 3], y);
        Round(x3, x1, x2, rk[i + 4], y);
    }
    Round(x0, x2, x3, rk[29], y);
    Round(x1, x3, x0, rk[30], y);
    Round(x2, x0, x1, rk[31], y);
    x3 ^= RoundT(y);
    // The reverse transform R: the last four words in reverse order.
    Store(out, x3);
    Store(out + 4, x2);
    Store(out + 8, x1);
    Store(out + 12, x0);
}

}  // namespace karvello::sm4

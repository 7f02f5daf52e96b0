#include "secure/keystream.h"

#include <cstdint>
#include <cstring>

#include "secure/sm4.h"

namespace karvello {

namespace {
constexpr int kBlock = 16;
}  // namespace

void Keystream::Init(const std::uint8_t* key, const std::uint8_t* iv) noexcept {
    // memmove: a caller may pass the stream's own storage back in.
    std::memmove(s_.root, key, kBlock);
    std::memmove(s_.value_init, iv, kBlock);
    ExpandRoundKeys();
    sm4::CryptBlock(s_.rk, s_.value_init, s_.block);
    *s_.index = 0;
}

std::uint8_t Keystream::Peek() noexcept {
    if (*s_.index >= kBlock) NextBlock(false);
    return s_.block[*s_.index];
}

std::uint8_t Keystream::Take() noexcept {
    const std::uint8_t b = Peek();
    ++*s_.index;
    return b;
}

void Keystream::Apply(const std::uint8_t* in, std::uint8_t* out, int n) noexcept {
    int done = 0;
    // Nothing else runs while this loop does, so once the round keys are known to match the
    // root key they stay valid for every further block of this call.
    bool keys_current = false;
    while (done < n) {
        // The next block is made only once a byte of it is needed.
        if (*s_.index >= kBlock) {
            NextBlock(keys_current);
            keys_current = true;
        }
        const int at = *s_.index;
        const int run = (n - done < kBlock - at) ? n - done : kBlock - at;
        if (run == kBlock) {
            std::uint64_t d[2];
            std::uint64_t k[2];
            std::memcpy(d, in + done, kBlock);
            std::memcpy(k, s_.block, kBlock);
            d[0] ^= k[0];
            d[1] ^= k[1];
            std::memcpy(out + done, d, kBlock);
        } else {
            for (int i = 0; i < run; ++i) {
                out[done + i] = static_cast<std::uint8_t>(in[done + i] ^ s_.block[at + i]);
            }
        }
        done += run;
        *s_.index = at + run;
    }
}

// The current block becomes the input of the next one (and is left in value_init, which the
// two streams share), encrypted under the round keys of the root key as it is now.
void Keystream::NextBlock(bool keys_current) noexcept {
    std::memcpy(s_.value_init, s_.block, kBlock);
    if (!keys_current) ExpandRoundKeys();
    sm4::CryptBlock(s_.rk, s_.value_init, s_.block);
    *s_.index = 0;
}

// Leaves in rk the expansion of root. Whoever owns the storage may have rewritten root or rk
// since the last block, so root is compared with the one the cached keys came from and rk is
// always rewritten, exactly as a fresh expansion would leave it.
void Keystream::ExpandRoundKeys() noexcept {
    RoundKeyCache* const c = s_.cache;
    if (c == nullptr) {
        sm4::ExpandKey(s_.rk, s_.root);
        return;
    }
    if (!c->valid || std::memcmp(c->root, s_.root, kBlock) != 0) {
        std::memcpy(c->root, s_.root, kBlock);
        sm4::ExpandKey(c->rk, c->root);
        c->valid = true;
    }
    std::memcpy(s_.rk, c->rk, sizeof c->rk);
}

}  // namespace karvello

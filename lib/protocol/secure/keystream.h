// One SM4 output-feedback keystream over storage that the owner provides: the library's
// streams live in the exported globals, the virtual module keeps its own.
//
// Block n+1 is SM4(root, block n), block 1 is SM4(root, IV). A block is made when its first
// byte is needed, not when the previous one is used up: after exactly 16 bytes the index stays
// at 16 and the block is unchanged.
#pragma once

#include <cstdint>

namespace karvello {

// The round keys last expanded for a stream and the root key they came from. Each new block
// needs the round keys of the root key as it is at that moment; while the root is unchanged
// they are copied from here instead of expanded again, with the same result.
struct RoundKeyCache {
    std::uint8_t root[16]{};
    std::uint32_t rk[32]{};
    bool valid = false;
};

struct KeystreamRefs {
    std::uint8_t* root;        // 16-byte key
    std::uint32_t* rk;         // 32 round keys expanded from root
    std::uint8_t* block;       // current 16-byte keystream block
    int* index;                // next unused byte of block; 16 = used up
    std::uint8_t* value_init;  // IV after Init, then the input of the newest block (shared scratch)
    RoundKeyCache* cache = nullptr;  // optional; without it every block expands root again
};

class Keystream {
public:
    explicit Keystream(KeystreamRefs refs) noexcept : s_(refs) {}

    // Loads root and value_init from key and iv, makes the first block, index 0.
    void Init(const std::uint8_t* key, const std::uint8_t* iv) noexcept;
    // The next keystream byte without taking it.
    std::uint8_t Peek() noexcept;
    // Takes and returns the next keystream byte.
    std::uint8_t Take() noexcept;
    // Enciphers (or deciphers) n bytes from in to out, taking n keystream bytes. in and out may
    // be one buffer, but not the stream's own storage.
    void Apply(const std::uint8_t* in, std::uint8_t* out, int n) noexcept;

private:
    // keys_current: rk is known to be the expansion of root already.
    void NextBlock(bool keys_current) noexcept;
    void ExpandRoundKeys() noexcept;
    KeystreamRefs s_;
};

// Storage for a keystream pair that is not the library's globals (the virtual module's).
struct KeystreamPairStorage {
    std::uint8_t value_init[16]{};
    struct One {
        std::uint8_t root[16]{};
        std::uint32_t rk[32]{};
        std::uint8_t block[16]{};
        int index = 0;
        RoundKeyCache cache;
    } in, out;

    KeystreamRefs InRefs() noexcept { return Refs(in); }
    KeystreamRefs OutRefs() noexcept { return Refs(out); }

private:
    KeystreamRefs Refs(One& s) noexcept {
        return {s.root, s.rk, s.block, &s.index, value_init, &s.cache};
    }
};

}  // namespace karvello

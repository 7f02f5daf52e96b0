// SM4 (GB/T 32907-2016) as pure functions over a caller-owned key schedule.
#pragma once

#include <cstdint>

namespace karvello::sm4 {

// Encryption round keys rk[0..31] from a 16-byte key.
void ExpandKey(std::uint32_t* rk, const std::uint8_t* key) noexcept;
// One 16-byte block through the 32 rounds; in and out may alias. Decrypts with reversed keys.
void CryptBlock(const std::uint32_t* rk, const std::uint8_t* in, std::uint8_t* out) noexcept;

}  // namespace karvello::sm4

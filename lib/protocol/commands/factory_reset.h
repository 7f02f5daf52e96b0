// The module's fixed byte transformation for confirming a factory reset.
//
// UhfRequstFactoryReset hands out a 4-byte random number RN32; UhfFactoryReset answers with
// each RN32 byte passed through this mapping, in the same order. The module computes the same
// mapping and refuses the reset unless all four bytes match, so this function must match the
// module in use: it is the one place to change when a module family uses another mapping.
//
// The mapping used here is rotate left by 3 bits, then exclusive-or with 0x5A. Both steps are
// permutations of the byte values, so every RN32 byte has exactly one answer byte and no two
// RN32 bytes share one.
#pragma once

#include <cstdint>

namespace karvello {

constexpr std::uint8_t FactoryResetAnswerByte(std::uint8_t rn) noexcept {
    const auto rotated = static_cast<std::uint8_t>((rn << 3) | (rn >> 5));
    return static_cast<std::uint8_t>(rotated ^ 0x5A);
}

static_assert(FactoryResetAnswerByte(0x00) == 0x5A);
static_assert(FactoryResetAnswerByte(0x01) == 0x52);
static_assert(FactoryResetAnswerByte(0x20) == 0x5B);  // the top bits wrap into the low ones

}  // namespace karvello

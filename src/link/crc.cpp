/*
 * Computes the frame trailer CRC-16 one byte at a time. A 256-entry table, built at compile time
 * from the bitwise definition, stands in for the eight shift-and-XOR steps per byte.
 */
#include "link/crc.h"

#include <array>

namespace karvello {
namespace {

// Table of the register contributions of each byte value, derived from the bitwise definition.
constexpr std::array<std::uint16_t, 256> MakeCrc16Table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        std::uint16_t reg = static_cast<std::uint16_t>(v << 8);
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 0x8000U) != 0 ? static_cast<std::uint16_t>((reg << 1) ^ 0x1021U)
                                       : static_cast<std::uint16_t>(reg << 1);
        }
        table[v] = reg;
    }
    return table;
}

constexpr auto kCrc16Table = MakeCrc16Table();

}  // namespace

std::uint16_t Crc16(const std::uint8_t* data, std::size_t len) noexcept {
    std::uint16_t reg = 0xFFFF;
    for (std::size_t i = 0; i < len; ++i) {
        // The data byte is XORed with the register's top byte to pick the table entry, which is
        // the result of eight bitwise steps. The old low byte moves up and takes that entry.
        reg = static_cast<std::uint16_t>((reg << 8) ^ kCrc16Table[((reg >> 8) ^ data[i]) & 0xFFU]);
    }
    return static_cast<std::uint16_t>(~reg);
}

}  // namespace karvello

// Checksums of the frame format: the CRC-5 that guards the header and the CRC-16 trailer.
// Both are the EPC Gen2 checksums; CRC-16 is table driven, CRC-5 runs on the 19 header bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace karvello {

// CRC-16, poly 0x1021, preset 0xFFFF, MSB first, ones' complement of the register.
std::uint16_t Crc16(const std::uint8_t* data, std::size_t len) noexcept;

// One step of the 5-bit CRC-5 register (poly x^5 + x^3 + 1).
constexpr std::uint8_t Crc5Step(std::uint8_t crc, bool bit) noexcept {
    const bool feedback = (((crc >> 4) & 1U) != 0) != bit;
    crc = static_cast<std::uint8_t>((crc << 1) & 0x1E);
    return feedback ? static_cast<std::uint8_t>(crc ^ 0x09) : crc;
}

// CRC-5, preset 0x09, over the first bitCount bits (MSB first).
constexpr std::uint8_t Crc5(const std::uint8_t* data, int bitCount) noexcept {
    std::uint8_t crc = 0x09;
    for (int i = 0; i < bitCount; ++i) {
        crc = Crc5Step(crc, ((data[i / 8] >> (7 - (i % 8))) & 1U) != 0);
    }
    return crc;
}

// CRC-5 of a frame header: head byte 0x55, header byte 1 and the top 3 bits of header byte 2.
constexpr std::uint8_t HeaderCrc5(std::uint8_t b1, std::uint8_t b2) noexcept {
    const std::uint8_t bytes[3] = {0x55, b1, static_cast<std::uint8_t>(b2 & 0xE0)};
    return Crc5(bytes, 19);
}

}  // namespace karvello

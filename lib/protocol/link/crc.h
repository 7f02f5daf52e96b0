// Checksums of the frame format: the CRC-5 that guards the header and the CRC-16 trailer.
// Both are the EPC Gen2 checksums; CRC-16 is table driven, CRC-5 runs on the 19 header bits.
#pragma once

#include <array>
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

namespace crc5_detail {

// Eight register steps at once: the 5-bit register sits in the top bits of a byte, the message
// byte is folded in below it, and the byte's eight steps follow; entry v is the register (again
// in the top five bits) after byte v entered a register of zero.
constexpr std::array<std::uint8_t, 256> MakeTable() {
    std::array<std::uint8_t, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
        unsigned r = v;
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80U) != 0 ? (r << 1) ^ (0x09U << 3) : r << 1;
        t[v] = static_cast<std::uint8_t>(r & 0xF8U);
    }
    return t;
}
inline constexpr auto kTable = MakeTable();

// The register after a whole byte.
constexpr std::uint8_t Byte(std::uint8_t crc, std::uint8_t byte) noexcept {
    return static_cast<std::uint8_t>(kTable[static_cast<std::uint8_t>((crc << 3) ^ byte)] >> 3);
}

inline constexpr std::uint8_t kAfterHead = Byte(0x09, 0x55);

}  // namespace crc5_detail

// CRC-5 of a frame header: head byte 0x55, header byte 1 and the top 3 bits of header byte 2.
// The head's share is a constant and header byte 1 takes one table lookup: a receiver checks
// every header that hunting comes across, and the 19 single steps were a dependent chain.
constexpr std::uint8_t HeaderCrc5(std::uint8_t b1, std::uint8_t b2) noexcept {
    std::uint8_t crc = crc5_detail::Byte(crc5_detail::kAfterHead, b1);
    for (int bit = 7; bit >= 5; --bit) crc = Crc5Step(crc, ((b2 >> bit) & 1U) != 0);
    return crc;
}

}  // namespace karvello

#include "link/crc.h"

#include <array>

namespace karvello {
namespace {

using Table = std::array<std::uint16_t, 256>;

// kTables[0][v]: the register after byte v enters a zero register (the classic byte table,
// derived from the bitwise definition). kTables[j][v]: the same followed by j zero bytes. With
// them eight message bytes are folded in at once: the register's two bytes combine with the
// first two, and each byte then contributes its own table entry for the bytes that follow it,
// independently of the others, so the lookups do not wait on each other.
constexpr std::array<Table, 8> MakeCrc16Tables() {
    std::array<Table, 8> t{};
    for (unsigned v = 0; v < 256; ++v) {
        std::uint16_t reg = static_cast<std::uint16_t>(v << 8);
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 0x8000U) != 0 ? static_cast<std::uint16_t>((reg << 1) ^ 0x1021U)
                                       : static_cast<std::uint16_t>(reg << 1);
        }
        t[0][v] = reg;
    }
    for (std::size_t j = 1; j < t.size(); ++j) {
        for (unsigned v = 0; v < 256; ++v) {
            const std::uint16_t prev = t[j - 1][v];
            t[j][v] = static_cast<std::uint16_t>((prev << 8) ^ t[0][prev >> 8]);
        }
    }
    return t;
}

constexpr auto kCrc16Tables = MakeCrc16Tables();

// The same as the definition's 19 single steps, for every header.
constexpr bool HeaderCrc5MatchesSteps() {
    for (unsigned b1 = 0; b1 < 256; ++b1) {
        for (unsigned top = 0; top < 8; ++top) {
            const std::uint8_t b2 = static_cast<std::uint8_t>(top << 5);
            const std::uint8_t bytes[3] = {0x55, static_cast<std::uint8_t>(b1), b2};
            if (HeaderCrc5(static_cast<std::uint8_t>(b1), b2) != Crc5(bytes, 19)) return false;
        }
    }
    return true;
}
static_assert(HeaderCrc5MatchesSteps());

}  // namespace

std::uint16_t Crc16(const std::uint8_t* data, std::size_t len) noexcept {
    const auto& t = kCrc16Tables;
    std::uint16_t reg = 0xFFFF;
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        const std::uint8_t* d = data + i;
        reg = static_cast<std::uint16_t>(t[7][(reg >> 8) ^ d[0]] ^ t[6][(reg & 0xFFU) ^ d[1]] ^
                                         t[5][d[2]] ^ t[4][d[3]] ^ t[3][d[4]] ^ t[2][d[5]] ^
                                         t[1][d[6]] ^ t[0][d[7]]);
    }
    for (; i < len; ++i) {
        reg = static_cast<std::uint16_t>((reg << 8) ^ t[0][((reg >> 8) ^ data[i]) & 0xFFU]);
    }
    return static_cast<std::uint16_t>(~reg);
}

}  // namespace karvello

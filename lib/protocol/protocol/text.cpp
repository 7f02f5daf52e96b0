/*
 * Turns typed text into bytes and numbers: Digit gives a character's value in a base and Separator
 * names the characters allowed between bytes; ParseHex pairs digits into bytes, and ParseNumber
 * accumulates digits of one base.
 */
#include "protocol/text.h"

namespace karvello::protocol {

namespace {

// Returns -1 for a non-digit and for a digit not below base: 'a' has value 10, so base 10 rejects
// it.
int Digit(char c, int base) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    return d < base ? d : -1;
}

bool Separator(char c) {
    return c == ' ' || c == '\t' || c == ':' || c == '-' || c == ',';
}

}  // namespace

std::optional<std::size_t> ParseHex(std::string_view text, std::span<std::uint8_t> out) {
    std::size_t n = 0;
    int high = -1;  // first digit of a byte whose second digit is still due
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (Separator(c)) {
            if (high >= 0) return std::nullopt;  // "E 2": a byte split by a separator
            continue;
        }
        // "0x" only at the start of a group, never inside a byte.
        if (high < 0 && c == '0' && i + 1 < text.size() &&
            (text[i + 1] == 'x' || text[i + 1] == 'X') && (i == 0 || Separator(text[i - 1]))) {
            // Skips the 'x'; the loop's own increment then skips the '0'.
            ++i;
            continue;
        }
        const int d = Digit(c, 16);
        if (d < 0) return std::nullopt;
        if (high < 0) {
            high = d;
        } else {
            if (n == out.size()) return std::nullopt;
            // The first digit is the high nibble: "E2" gives 0xE0 | 2 = 0xE2.
            out[n++] = static_cast<std::uint8_t>(high << 4 | d);
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return n;
}

std::optional<long long> ParseNumber(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // At most 15 digits keeps v below 16^15 = 2^60, so the accumulation cannot overflow long long.
    if (text.empty() || text.size() > 15) return std::nullopt;
    long long v = 0;
    for (char c : text) {
        const int d = Digit(c, base);
        if (d < 0) return std::nullopt;
        v = v * base + d;
    }
    return v;
}

}  // namespace karvello::protocol

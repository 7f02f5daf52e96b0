#include "hex.h"

namespace karvello::cli {

namespace {

int Digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Separator(char c) {
    return c == ' ' || c == '\t' || c == ':' || c == '-' || c == ',';
}

}  // namespace

std::optional<ByteString> ParseHex(std::string_view text) {
    ByteString out;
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
            ++i;
            continue;
        }
        const int d = Digit(c);
        if (d < 0) return std::nullopt;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return out;
}

std::string ToHex(const std::uint8_t* data, std::size_t n, std::string_view separator) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * (2 + separator.size()));
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) s.append(separator);
        s.push_back(kDigits[data[i] >> 4]);
        s.push_back(kDigits[data[i] & 0x0F]);
    }
    return s;
}

std::string Hex2(unsigned value) {
    const std::uint8_t b = static_cast<std::uint8_t>(value);
    return "0x" + ToHex(&b, 1);
}

}  // namespace karvello::cli

/*
 * Converts between bytes and hex text for the command line and the decoder, leaving parsing to the
 * protocol library's hex reader.
 */
#include "hex.h"

#include "protocol/text.h"

namespace karvello::cli {

std::optional<ByteString> ParseHex(std::string_view text) {
    return protocol::ParseHexBytes<ByteString>(text);
}

// The high nibble, then the low nibble, index the digit table: {0x1E, 0x05} with " " gives "1E
// 05".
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

// Only the low byte is kept: 0x11E gives "0x1E".
std::string Hex2(unsigned value) {
    const std::uint8_t b = static_cast<std::uint8_t>(value);
    return "0x" + ToHex(&b, 1);
}

}  // namespace karvello::cli

// Hex text to bytes and back, as the command line and the capture decoder read and write it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karvello::cli {

using ByteString = std::vector<std::uint8_t>;

// Reads hex digits, allowing separators between bytes (blanks, ':', '-', ',') and an optional
// "0x" in front of each group: "E2 00 34", "E2:00:34", "0xE20034" and "e20034" are the same
// three bytes. Nothing is returned for an odd digit count or any other character.
std::optional<ByteString> ParseHex(std::string_view text);

// Upper-case hex; `separator` goes between bytes ("" for a compact string).
std::string ToHex(const std::uint8_t* data, std::size_t n, std::string_view separator = " ");
inline std::string ToHex(const ByteString& b, std::string_view separator = " ") {
    return ToHex(b.data(), b.size(), separator);
}

// "0x1E"
std::string Hex2(unsigned value);

}  // namespace karvello::cli

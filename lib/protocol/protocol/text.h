// Hex bytes and whole numbers as people write them on a command line or in a file: the tool's
// options, the capture decoder and the virtual module's field file read them with these same
// rules. No allocation: the caller gives the room for the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace karvello::protocol {

// Reads hex digits, allowing separators between bytes (blanks, ':', '-', ',') and an optional
// "0x" in front of each group: "E2 00 34", "E2:00:34", "0xE20034" and "e20034" are the same
// three bytes. Returns the byte count written to out; nothing for an odd digit count, any other
// character, or more bytes than out holds.
std::optional<std::size_t> ParseHex(std::string_view text, std::span<std::uint8_t> out);

// The same into a byte container of the caller's (std::vector<std::uint8_t>), sized to fit: for
// callers that allocate, outside this library.
template <typename Bytes>
std::optional<Bytes> ParseHexBytes(std::string_view text) {
    Bytes bytes(text.size() / 2);
    const std::optional<std::size_t> n = ParseHex(text, bytes);
    if (!n) return std::nullopt;
    bytes.resize(*n);
    return bytes;
}

// A whole number, decimal ("30") or hex with 0x ("0x1E"), at most 15 digits. Leading zeros stay
// decimal.
std::optional<long long> ParseNumber(std::string_view text);

}  // namespace karvello::protocol

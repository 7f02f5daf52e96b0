// Option value checks and conversions shared by the subcommands.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hex.h"

namespace karvello::cli {

// Files a command reads (--key-file, --from, a firmware image, ...): noted as the command line is
// read, so that no output (--trace) is written over one of them.
void NoteInput(const std::string& path);
const std::vector<std::string>& NotedInputs();
// Marks an option whose value is a file the command reads.
inline CLI::Option* InputFile(CLI::Option* option) {
    return option->each(NoteInput);
}

// A whole number, decimal ("30") or hex with 0x ("0x1E"). Leading zeros stay decimal.
std::optional<long long> ParseNumber(std::string_view text);

// Accepts a number in [lo, hi] as ParseNumber reads it and hands it on in decimal.
CLI::Validator Number(long long lo, long long hi);
// A number of seconds above 0, with a fraction if need be ("2", "0.5").
CLI::Validator Seconds();

inline CLI::Validator Byte() {
    return Number(0, 255);
}

// Hex bytes (see ParseHex), between min and max bytes long.
CLI::Validator HexBytes(std::size_t min, std::size_t max);
// A tag to act on: its EPC as hex bytes (as inventory prints it), or an EPC URI, pure identity
// (urn:epc:id:sgtin:0614141.812345.6789) or tag URI (urn:epc:tag:sgtin-96:3.0614141.812345.6789),
// which is encoded to its binary form (docs/epc.md).
CLI::Validator EpcTarget();
inline CLI::Validator HexBytes(std::size_t n) {
    return HexBytes(n, n);
}

// A UHF memory bank: reserved, epc, tid, user, or a number 0..255; handed on as the number.
CLI::Validator Bank();

// The bytes of a value that passed HexBytes.
ByteString HexValue(const std::string& text);

// A number's two bytes, most significant first.
inline std::array<std::uint8_t, 2> Word(unsigned v) {
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

}  // namespace karvello::cli

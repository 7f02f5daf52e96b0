/*
 * Checks and converts option text for the CLI11 parser. Each validator returns an empty string to
 * accept a value or a message to refuse it. Some also rewrite the value in place, so that the
 * bound variable receives the converted form: Bank gives its number and EpcTarget gives hex.
 * Number and hex parsing are handed on to the protocol and sim code. Paths of files that a command
 * reads are gathered in one process-wide list while options are parsed; the session reads that
 * list before it opens a trace.
 */
#include "options.h"

#include <cctype>
#include <cstdlib>

#include "karvello/epc.h"
#include "protocol/text.h"
#include "sim/server.h"

namespace karvello::cli {

namespace {
// This list is never cleared here, so paths noted by every parser built in this process accumulate
// in it.
std::vector<std::string> g_inputs;
}  // namespace

void NoteInput(const std::string& path) {
    g_inputs.push_back(path);
}

const std::vector<std::string>& NotedInputs() {
    return g_inputs;
}

std::optional<long long> ParseNumber(std::string_view text) {
    return protocol::ParseNumber(text);
}

CLI::Validator Number(long long lo, long long hi) {
    return sim::NumberValidator(lo, hi);
}

CLI::Validator Seconds() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            char* end = nullptr;
            const double v = std::strtod(value.c_str(), &end);
            // The empty check is needed because strtod on "" stops at the start, where *end is
            // already '\0'. The test !(v > 0) also rejects NaN, since every comparison with NaN is
            // false. "0.5" passes; "0", "-1", "nan" and "10s" fail.
            if (value.empty() || *end != '\0' || !(v > 0) || v > 1e9) {
                return "'" + value + "' is not a number of seconds above 0 (e.g. 10 or 0.5)";
            }
            return {};
        },
        "SECONDS");
}

CLI::Validator EpcTarget() {
    CLI::Validator hex = HexBytes(1, 255);
    return CLI::Validator(
        [hex](std::string& value) -> std::string {
            // rfind at position 0 tests only the prefix. Any value without "urn:epc:" is checked
            // as 1..255 hex bytes and left as typed.
            if (value.rfind("urn:epc:", 0) != 0) return hex(value);
            std::string problem;
            const std::optional<epc::Identity> id = epc::ParseUri(value, &problem);
            // Encode runs only when the URI parsed. Whichever step fails fills problem with the
            // reason shown in the message.
            const auto bytes = id ? epc::Encode(*id, &problem) : std::nullopt;
            if (!bytes) return "'" + value + "': " + problem;
            // The URI is replaced by its hex, so later code can read every target the same way,
            // for example through HexValue.
            value = epc::Hex(*bytes);
            return {};
        },
        "HEX|URI");
}

CLI::Validator HexBytes(std::size_t min, std::size_t max) {
    std::string desc = std::to_string(min);
    // Examples: HexBytes(2) gives "2 bytes", HexBytes(1) gives "1 byte" and HexBytes(1, 255) gives
    // "1..255 bytes". This text is both the help type name and the expected length in messages.
    if (max != min) desc += ".." + std::to_string(max);
    desc += max == 1 ? " byte" : " bytes";
    return CLI::Validator(
        [min, max, desc](std::string& value) -> std::string {
            const auto bytes = ParseHex(value);
            if (!bytes) return "'" + value + "' is not hex bytes";
            if (bytes->size() < min || bytes->size() > max) {
                return "'" + value + "' has " + std::to_string(bytes->size()) +
                       " byte(s); expected " + desc;
            }
            return {};
        },
        desc);
}

CLI::Validator Bank() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            // A name's index is the bank number: reserved 0, epc 1, tid 2, user 3. Names match
            // case-insensitively, so "TID" becomes "2".
            static const char* const kNames[] = {"reserved", "epc", "tid", "user"};
            std::string lower = value;
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            for (int i = 0; i < 4; ++i) {
                if (lower == kNames[i]) {
                    value = std::to_string(i);
                    return {};
                }
            }
            // Anything else is read as a number and rewritten in decimal, so "0x3" becomes "3".
            const auto v = ParseNumber(value);
            if (!v || *v > 255)
                return "'" + value + "' is not a bank (reserved, epc, tid, user or 0..255)";
            value = std::to_string(*v);
            return {};
        },
        "BANK: reserved|epc|tid|user|0..255");
}

ByteString HexValue(const std::string& text) {
    // Unparsable text yields empty bytes, so only text that already passed HexBytes gives
    // meaningful bytes.
    return ParseHex(text).value_or(ByteString{});
}

}  // namespace karvello::cli

// Capture decoding for `karvello decode`: turns the text of a capture (hex bytes, or the reader
// library's Android log lines) into the frames it holds, each taken apart: direction, address,
// command name, mode byte, parameters or status and data field, CRC-5 and CRC-16 checks.
//
// No I/O: text in, structures and text out, so that a fuzzer can drive it directly.
//
// Input lines, in any mix:
//   D ModuleControl: send = 55        one byte written by the plain link (logcat forms with
//   12-13 10:00:00.1 D ModuleControl: recv =  0   tags, pids and timestamps are fine); "%2X"
//                                     pads bytes below 0x10 with a blank
//   ... return =  0                   the plain receiver gave up: a partial reply is dropped
//   ... CRC16 = D3 / return =  B      other receiver lines carry nothing new and are skipped
//   55 00 CE 01 00 D6 51              hex bytes, direction unknown ("0x55", "55:00", "5500CE")
//   send: 55 00 ...  / > 55 00 ...    hex bytes with a direction: send, tx, out, > for bytes
//   recv: 55 00 ...  / < 55 00 ...    the host wrote; recv, rx, in, < for bytes it read
//   # comment                         blank lines and comments are skipped
// Other lines are counted as ignored.
//
// Secure captures: with the key and initial vector that both sides loaded, bytes are deciphered
// as the host's streams would (the outbound stream over every byte sent; the inbound stream as
// the secure receiver takes it: a byte that does not decipher to the head byte while hunting
// consumes nothing). This works for a capture that starts where the streams started.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hex.h"

namespace karvello::cli::decode {

enum class Direction : std::uint8_t { Unknown, Send, Recv };
const char* DirectionName(Direction d);  // "send", "recv", "?"

struct Chunk {
    enum class Kind : std::uint8_t { Bytes, ReceiverTimeout };
    Kind kind = Kind::Bytes;
    Direction direction = Direction::Unknown;
    ByteString bytes;
    int line = 0;  // 1-based
};

struct Capture {
    std::vector<Chunk> chunks;
    std::vector<int> ignored_lines;
};

Capture ParseCapture(std::string_view text);

struct Keys {
    std::array<std::uint8_t, 16> key{};
    std::array<std::uint8_t, 16> iv{};
};

struct Options {
    std::optional<Keys> keys;
    // How bytes without a direction are read. Unknown: a frame is taken as the reply when the
    // frame before it carried the same command code (and is not a repeat of that request),
    // else as a request; such directions are marked as guessed.
    Direction assume = Direction::Unknown;
};

struct Field {
    std::string name;
    ByteString bytes;
};

// One reading of a request's parameters under one meaning of its command code.
struct Reading {
    std::string meaning;               // "UHF read"
    std::optional<std::uint8_t> mode;  // the mode byte, for commands that have one
    std::string mode_name;             // "once with EPC"; empty when the value has no name
    std::vector<Field> fields;         // the parameters after the mode byte, named
};

struct Item {
    enum class Kind : std::uint8_t {
        Frame,      // a frame with a valid header (its CRC-16 may still be wrong)
        Skipped,    // bytes outside any frame
        Truncated,  // the start of a frame whose remaining bytes never came
    };
    Kind kind = Kind::Frame;
    Direction direction = Direction::Unknown;
    bool direction_guessed = false;
    ByteString bytes;  // as decoded (deciphered on a secure capture)
    int line = 0;      // the line of the first byte

    // Frame only.
    bool addressed = false;
    std::array<std::uint8_t, 2> address{};
    int last_index = 0;  // L
    std::uint8_t crc5 = 0;
    std::uint8_t crc5_expected = 0;
    std::uint16_t crc16 = 0;
    std::uint16_t crc16_expected = 0;
    std::uint8_t code = 0;
    std::vector<std::string> names;  // every meaning of the code ("UHF inventory", ...)
    bool reply = false;
    ByteString params;              // request: bytes after the code
    std::vector<Reading> readings;  // request: the meanings whose layout fits the parameters
    std::uint8_t status = 0;        // reply
    ByteString data;                // reply: the data field

    bool crc16_ok() const { return crc16 == crc16_expected; }
};

struct Result {
    std::vector<Item> items;
    std::vector<int> ignored_lines;
    std::string error;  // set when the capture cannot be decoded with these options
};

Result Decode(const Capture& capture, const Options& options);
inline Result Decode(std::string_view text, const Options& options) {
    return Decode(ParseCapture(text), options);
}

// Every meaning of a command code; empty for an unknown code.
std::vector<std::string> CommandNames(std::uint8_t code);

// Human-readable description of one item, several lines, each ending with '\n'.
std::string Describe(const Item& item, int number);

}  // namespace karvello::cli::decode

// What a subcommand prints: a report of named values, readable by a person ("power: 30") or, with
// --json, one JSON object on one line. Failures end the program with one line on standard error.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hex.h"

namespace karvello::cli {

using Json = nlohmann::ordered_json;

// Exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;          // the module answered a failure, or did not answer
inline constexpr int kExitUsage = 2;           // bad command line
inline constexpr int kExitSetup = 3;           // port, file or key that cannot be used
inline constexpr int kExitInterrupted = 130;   // stopped by SIGINT (128 + the signal's number)
inline constexpr int kExitOutputClosed = 141;  // standard output went away (128 + SIGPIPE)

// The exit status of a command ended by a signal: 128 + its number, as a shell reports it.
inline int ExitForSignal(int sig) {
    return 128 + sig;
}

// Ends the program: main prints "karvello: <what()>" (and each hint on a line of its own) and
// exits with exit_code. An empty message prints nothing (standard output closed by its reader).
struct Failure : std::runtime_error {
    Failure(int code, const std::string& message, std::vector<std::string> hints_ = {},
            std::optional<std::uint8_t> status_ = std::nullopt, std::string reason_ = {})
        : std::runtime_error(message),
          exit_code(code),
          hints(std::move(hints_)),
          status(status_),
          reason(std::move(reason_)) {}
    int exit_code;
    std::vector<std::string> hints;
    std::optional<std::uint8_t> status;  // the status byte, for a command that failed
    // One word for programs: a library failure reason ("silent", "bad_crc", "status", ...) or
    // "usage", "setup", "interrupted", "output". Empty: derived from the exit code.
    std::string reason;
    bool reported = false;  // the JSON form was already written with a report
};

// {"error": {"reason": ..., "status": ..., "message": ..., "hints": [...]}}
Json ErrorJson(const Failure& f);

// Flushes standard output and throws the Failure of a write that did not get through: quiet
// (exit 141) when the reader went away, "cannot write standard output" (exit 3) otherwise.
void CheckOutput();

// Why a library call failed, for a person: "no reply within 1000 ms", "garbled reply (wrong
// speed or noise?)", "module answered status 0x11", ... (reason: a KARVELLO_E_ value).
std::string FailureText(int reason, std::uint8_t status, int timeout_ms);

// The failure of the library call just made (its KarvelloLastError()): "<what> failed: <why>",
// with its reason and status byte.
Failure LibraryFailure(std::uint8_t status, std::string_view what, int timeout_ms);

// Throws the failure of a library call unless ok: "<what> failed: <FailureText>".
// status is taken by reference so that it is read after the call that fills it.
void Check(int ok, const std::uint8_t& status, std::string_view what, int timeout_ms);

// The time now as ISO 8601 UTC with milliseconds: "2026-05-04T10:00:00.123Z".
std::string UtcNow();

// One JSON object on a line of its own, flushed at once (a stream a reader can follow live).
void EmitLine(const Json& line);

class Report {
public:
    explicit Report(bool json) : json_mode_(json) {}

    bool json_mode() const { return json_mode_; }

    // A value under `key` in JSON and shown as "label: text" to a person.
    void Add(std::string key, std::string label, Json value, std::string text);
    void Add(std::string key, Json value);  // label = key, text from the value
    // Bytes: JSON "E20034", text "E2 00 34" ("(none)" when empty).
    void AddHex(std::string key, std::string label, const ByteString& bytes);
    // A block of text for a person (tables); JSON takes `value` under `key`.
    void AddBlock(std::string key, Json value, std::string text);
    // A value for JSON only.
    void AddJson(std::string key, Json value) { AddBlock(std::move(key), std::move(value), {}); }

    bool empty() const { return entries_.empty(); }
    // To standard output. With a failure, JSON takes it under "error" in the same object (and
    // marks it reported); text shows what was collected before it.
    void Print(Failure* failure = nullptr) const;

private:
    struct Entry {
        std::string key;
        std::string label;
        Json value;
        std::string text;
        bool block = false;
    };
    bool json_mode_;
    std::vector<Entry> entries_;
};

}  // namespace karvello::cli

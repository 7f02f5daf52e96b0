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
inline constexpr int kExitFailed = 1;         // the module answered a failure, or did not answer
inline constexpr int kExitUsage = 2;          // bad command line
inline constexpr int kExitSetup = 3;          // port, file or key that cannot be used
inline constexpr int kExitInterrupted = 130;  // stopped by SIGINT or SIGTERM

// Ends the program: main prints "karvello: <what()>" (and each hint on a line of its own) and
// exits with exit_code.
struct Failure : std::runtime_error {
    Failure(int code, const std::string& message, std::vector<std::string> hints_ = {},
            std::optional<std::uint8_t> status_ = std::nullopt)
        : std::runtime_error(message), exit_code(code), hints(std::move(hints_)), status(status_) {}
    int exit_code;
    std::vector<std::string> hints;
    std::optional<std::uint8_t> status;  // the status byte, for a command that failed
};

// "no valid reply within 1000 ms" for 0xFF, else "module status 0x09".
std::string StatusText(std::uint8_t status, int timeout_ms);

// Throws the failure of a library call unless ok: "<what> failed: <StatusText>".
// status is taken by reference so that it is read after the call that fills it.
void Check(int ok, const std::uint8_t& status, std::string_view what, int timeout_ms);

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

    void Print() const;  // to standard output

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

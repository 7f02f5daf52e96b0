/*
 * Turns library status bytes into failure messages and exceptions, builds the JSON error object,
 * checks that standard output accepted what was written, and collects a subcommand's values in a
 * Report. Check throws through LibraryFailure, which builds its message with StatusText. A Report
 * keeps its entries in the order they were added. Print writes them either as one JSON object,
 * with the error merged in when a failure is passed, or as aligned "label: text" lines.
 */
#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace karvello::cli {

std::string StatusText(std::uint8_t status, int timeout_ms) {
    // 0xFF is the one value taken as no reply at all. For example, StatusText(0xFF, 1000) gives
    // "no valid reply within 1000 ms", and StatusText(0x03, 1000) gives "module status 0x03".
    if (status == 0xFF) return "no valid reply within " + std::to_string(timeout_ms) + " ms";
    return "module status " + Hex2(status);
}

Failure LibraryFailure(std::uint8_t status, std::string_view what, int timeout_ms) {
    // The status byte is kept in both cases, so ErrorJson can show it. The reason is "silent" when
    // the module did not answer and "status" when it answered with a failure.
    return Failure(kExitFailed, std::string(what) + " failed: " + StatusText(status, timeout_ms),
                   {}, status, status == 0xFF ? "silent" : "status");
}

void Check(int ok, const std::uint8_t& status, std::string_view what, int timeout_ms) {
    if (ok == 1) return;
    throw LibraryFailure(status, what, timeout_ms);
}

Json ErrorJson(const Failure& f) {
    std::string reason = f.reason;
    if (reason.empty()) {
        // When no reason was given, it follows from the exit code: 2 gives usage, 3 gives setup,
        // anything above 128 (130) gives interrupted, and anything else (1) gives failed.
        reason = f.exit_code == kExitUsage   ? "usage"
                 : f.exit_code == kExitSetup ? "setup"
                 : f.exit_code > 128         ? "interrupted"
                                             : "failed";
    }
    Json e = {{"reason", reason}};
    // "status" appears only when the failure carries a byte. "message" is always present.
    if (f.status) e["status"] = *f.status;
    e["message"] = f.what();
    if (!f.hints.empty()) e["hints"] = f.hints;
    // The object is wrapped under "error", so Print can take the inner object and put it beside
    // the report's own keys.
    return {{"error", e}};
}

void CheckOutput() {
    // A write that failed earlier left its errno; a flush that fails now sets its own.
    int err = errno;
    if (std::cout.good()) {
        std::cout.flush();
        // Both the C++ stream and the C stdio buffer are flushed, since either may still hold
        // output. Only when both succeed does the call return quietly.
        if (std::fflush(stdout) == 0 && std::cout.good()) return;
        err = errno;
    }
    // The stream's error bits are cleared, so that later writes to standard output are not
    // silently dropped.
    std::cout.clear();
    // EPIPE means the reading end of the pipe was closed. That case gets its own exit code and an
    // empty message.
    if (err == EPIPE) throw Failure(kExitOutputClosed, "", {}, std::nullopt, "output");
    throw Failure(kExitSetup,
                  std::string("cannot write standard output: ") +
                      (err != 0 ? std::strerror(err) : "write error"),
                  {}, std::nullopt, "output");
}

void Report::Add(std::string key, std::string label, Json value, std::string text) {
    entries_.push_back({std::move(key), std::move(label), std::move(value), std::move(text)});
}

void Report::Add(std::string key, Json value) {
    // A string is shown without JSON quotes; any other value is dumped. For example, 30 becomes
    // "30" and true becomes "true".
    std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    std::string label = key;
    // The label is the key with each underscore turned into a space: "tx_power" becomes "tx
    // power".
    for (char& c : label) {
        if (c == '_') c = ' ';
    }
    Add(std::move(key), std::move(label), std::move(value), std::move(text));
}

void Report::AddHex(std::string key, std::string label, const ByteString& bytes) {
    Add(std::move(key), std::move(label), ToHex(bytes, ""),
        bytes.empty() ? std::string("(none)") : ToHex(bytes));
}

void Report::AddBlock(std::string key, Json value, std::string text) {
    // A block has an empty label and the block flag set, so Print leaves it out of the label width
    // and prints its text as it stands.
    entries_.push_back({std::move(key), {}, std::move(value), std::move(text), true});
}

void Report::Print(Failure* failure) const {
    if (json_mode_) {
        Json out = Json::object();
        // A later entry with the same key overwrites an earlier one. Block text plays no part in
        // JSON.
        for (const Entry& e : entries_) out[e.key] = e.value;
        if (failure != nullptr) {
            out["error"] = ErrorJson(*failure)["error"];
            // The failure is marked as reported once its error is in the printed object.
            failure->reported = true;
        }
        std::cout << out.dump() << std::endl;
        return;
    }
    std::size_t width = 0;
    for (const Entry& e : entries_) {
        // The width is the longest label among non-block entries.
        if (!e.block) width = std::max(width, e.label.size());
    }
    for (const Entry& e : entries_) {
        if (e.block) {
            std::cout << e.text;
            // A newline is added only when the block lacks one. An empty block prints nothing.
            if (!e.text.empty() && e.text.back() != '\n') std::cout << '\n';
            continue;
        }
        // Labels are padded so the texts line up. With "power" (5) and "tx power" (8), the width
        // is 8, so "power:" is followed by 4 spaces and "tx power:" by 1.
        std::cout << e.label << ':' << std::string(width - e.label.size() + 1, ' ') << e.text
                  << '\n';
    }
    std::cout.flush();
}

}  // namespace karvello::cli

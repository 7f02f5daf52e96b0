/*
 * Turns library call results into Failure exceptions that carry an exit code, a reason word and
 * the status byte. It renders failures as JSON error objects, and prints a Report's collected
 * entries either as one JSON object or as aligned "label: text" lines. LibraryFailure reads
 * KarvelloLastError, so it belongs right after the library call that failed. CheckOutput turns a
 * standard output that could not be written into a Failure.
 */
#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "Karvello_API2.h"

namespace karvello::cli {

std::string FailureText(int reason, std::uint8_t status, int timeout_ms) {
    switch (reason) {
        case KARVELLO_E_SILENT:
            // The timeout that was waited for is part of the message, for example "no reply within
            // 1000 ms".
            return "no reply within " + std::to_string(timeout_ms) + " ms";
        case KARVELLO_E_GARBLED:
            return "garbled reply (wrong speed or noise?)";
        case KARVELLO_E_BAD_CRC:
            return "reply failed its CRC";
        case KARVELLO_E_WRONG_CODE:
            return "reply to another command";
        case KARVELLO_E_STATUS:
            return "module answered status " + Hex2(status);
        case KARVELLO_E_HANGUP:
            return "line hung up (reader unplugged?)";
        case KARVELLO_E_WRITE:
            // strerror(errno) is read here, so the errno left by the failed write must still be
            // intact when this runs.
            return std::string("the request could not be written (") + std::strerror(errno) + ")";
        case KARVELLO_E_ARGUMENT:
            return "refused before sending (the request does not fit a frame)";
        // For an unknown reason, status 0xFF is taken as no valid reply, the same split
        // LibraryFailure makes below. Any other status is quoted as is.
        default:
            return status == 0xFF ? "no valid reply within " + std::to_string(timeout_ms) + " ms"
                                  : "module answered status " + Hex2(status);
    }
}

Failure LibraryFailure(std::uint8_t status, std::string_view what, int timeout_ms) {
    int reason = KarvelloLastError();
    // A call that failed without a reason of its own: judge by the status byte.
    if (reason == KARVELLO_OK) reason = status == 0xFF ? KARVELLO_E_SILENT : KARVELLO_E_STATUS;
    return Failure(kExitFailed,
                   std::string(what) + " failed: " + FailureText(reason, status, timeout_ms), {},
                   status, KarvelloErrorName(reason));
}

void Check(int ok, const std::uint8_t& status, std::string_view what, int timeout_ms) {
    // Only exactly 1 counts as success; any other value throws, including other nonzero values.
    if (ok == 1) return;
    throw LibraryFailure(status, what, timeout_ms);
}

Json ErrorJson(const Failure& f) {
    std::string reason = f.reason;
    if (reason.empty()) {
        // When no reason word is set, it comes from the exit code: 2 gives usage, 3 gives setup,
        // anything above 128 (130, 143, ...) gives interrupted, and everything else gives failed.
        reason = f.exit_code == kExitUsage   ? "usage"
                 : f.exit_code == kExitSetup ? "setup"
                 : f.exit_code > 128         ? "interrupted"
                                             : "failed";
    }
    Json e = {{"reason", reason}};
    if (f.status) e["status"] = *f.status;
    e["message"] = f.what();
    if (!f.hints.empty()) e["hints"] = f.hints;
    return {{"error", e}};
}

void CheckOutput() {
    // A write that failed earlier left its errno; a flush that fails now sets its own.
    int err = errno;
    if (std::cout.good()) {
        std::cout.flush();
        // Both the C++ stream and C stdio are flushed, since either may hold unwritten output.
        // Success needs both to come through.
        if (std::fflush(stdout) == 0 && std::cout.good()) return;
        err = errno;
    }
    // The error state is cleared so that later writes, such as a JSON error object, are still
    // attempted.
    std::cout.clear();
    // The empty message makes ReportFailure print nothing on standard error. Exit 141 also keeps
    // it from writing the JSON error.
    if (err == EPIPE) throw Failure(kExitOutputClosed, "", {}, std::nullopt, "output");
    throw Failure(kExitSetup,
                  std::string("cannot write standard output: ") +
                      (err != 0 ? std::strerror(err) : "write error"),
                  {}, std::nullopt, "output");
}

std::string UtcNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    char buf[40];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
    // The milliseconds go right after the n characters strftime wrote: 123456789 ns gives ".123Z".
    std::snprintf(buf + n, sizeof buf - n, ".%03ldZ", ts.tv_nsec / 1000000);
    return buf;
}

void EmitLine(const Json& line) {
    std::cout << line.dump() << '\n' << std::flush;
}

void Report::Add(std::string key, std::string label, Json value, std::string text) {
    entries_.push_back({std::move(key), std::move(label), std::move(value), std::move(text)});
}

void Report::Add(std::string key, Json value) {
    // A string value is shown without JSON quotes and any other value is dumped, so 30 shows as
    // 30. The label replaces underscores with blanks: "read_count" becomes "read count".
    std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    std::string label = key;
    for (char& c : label) {
        if (c == '_') c = ' ';
    }
    Add(std::move(key), std::move(label), std::move(value), std::move(text));
}

void Report::AddHex(std::string key, std::string label, const ByteString& bytes) {
    // An empty byte string is "" in JSON and "(none)" in text.
    Add(std::move(key), std::move(label), ToHex(bytes, ""),
        bytes.empty() ? std::string("(none)") : ToHex(bytes));
}

void Report::AddBlock(std::string key, Json value, std::string text) {
    // Block entries have an empty label and are left out of the label width below.
    entries_.push_back({std::move(key), {}, std::move(value), std::move(text), true});
}

void Report::Print(Failure* failure) const {
    if (json_mode_) {
        Json out = Json::object();
        // A repeated key keeps its latest value in the object. JSON-only entries from AddJson
        // appear here, while their empty text prints nothing in text mode.
        for (const Entry& e : entries_) out[e.key] = e.value;
        if (failure != nullptr) {
            out["error"] = ErrorJson(*failure)["error"];
            // Marked reported so that ReportFailure does not print a second JSON object for the
            // same failure.
            failure->reported = true;
        }
        std::cout << out.dump() << std::endl;
        return;
    }
    std::size_t width = 0;
    for (const Entry& e : entries_) {
        // Each label is padded to the longest non-block label plus one blank, which aligns the
        // values. With labels "power" and "region": "power:  30", then "region: EU".
        if (!e.block) width = std::max(width, e.label.size());
    }
    for (const Entry& e : entries_) {
        if (e.block) {
            std::cout << e.text;
            // A missing final newline is added, so that the next entry starts on a line of its
            // own.
            if (!e.text.empty() && e.text.back() != '\n') std::cout << '\n';
            continue;
        }
        std::cout << e.label << ':' << std::string(width - e.label.size() + 1, ' ') << e.text
                  << '\n';
    }
    std::cout.flush();
}

}  // namespace karvello::cli

// A failure the service reports to a client: {"error": {"reason", "status", "message"}} with an
// HTTP status. `reason` is a short word a program can test ("offline", "silent", "not_found");
// `status` is the module's status byte when the module answered with one.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "karvello/result.h"

namespace karvello::serve {

struct ApiError : std::runtime_error {
    ApiError(int http_status, std::string reason_word, const std::string& message,
             std::optional<int> module_status = std::nullopt)
        : std::runtime_error(message),
          http(http_status),
          reason(std::move(reason_word)),
          status(module_status) {}
    int http;
    std::string reason;
    std::optional<int> status;
};

// The word for a failure reason of the library (KARVELLO_OK, KARVELLO_E_...): "ok", "silent",
// "garbled", "bad_crc", "wrong_code", "status", "hangup", "write", "argument", "open".
std::string ReasonName(int reason);
// The reason word of the calling thread's last library call, from KarvelloLastError().
std::string LastReason();
// The word of a failure of the C++ layer: ReasonName of the library's reasons, "open" for a
// port that could not be opened.
std::string FailureWord(const Failure& f);

}  // namespace karvello::serve

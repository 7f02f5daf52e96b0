// What the virtual module's setup, its field file, its control requests and its server throw
// when they cannot do what was asked: the message, the kind of cause (which sets the exit
// status of a program that ends on it), and hints on what to do.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace karvello::sim {

enum class Cause {
    Usage,   // the words given cannot be used: an option, a fault list, a request (exit 2)
    Setup,   // a file, a device or a name that cannot be used (exit 3)
    Failed,  // a running module did not do what was asked (exit 1)
};

// The exit status of a program that ends on an Error of this cause.
constexpr int ExitStatus(Cause cause) {
    return cause == Cause::Usage ? 2 : cause == Cause::Setup ? 3 : 1;
}

struct Error : std::runtime_error {
    Error(Cause cause_, const std::string& message, std::vector<std::string> hints_ = {})
        : std::runtime_error(message), cause(cause_), hints(std::move(hints_)) {}
    Cause cause;
    std::vector<std::string> hints;
};

}  // namespace karvello::sim

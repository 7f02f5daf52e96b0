// Captures the driver's Android log lines in-process. Debian's liblog passes the message to the
// logger as a separate argument (newer NDK headers put it inside the logger data); that detail
// stays in log_capture.cpp.
#pragma once

#include <string>
#include <vector>

namespace karvello::test {

class LogCapture {
public:
    // Switches debug logging on and starts capturing lines of the tag "ModuleControl".
    LogCapture();
    // Restores the default logger and the default (off) debug switch.
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const;
    void Clear();
};

}  // namespace karvello::test

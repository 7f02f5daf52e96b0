// --trace FILE: every frame sent and received, with a timestamp per line, in the form
// `karvello decode` reads. The lines are the library's own frame log ("send = 55", "recv = 0",
// ...): a logger installed in the Android log writes them to the file instead of the log, so
// that what is traced is exactly what the library did.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "session.h"

namespace karvello::cli {

class Trace {
public:
    // Opens (truncates) path and starts the frame log; throws Failure(kExitSetup) when the file
    // cannot be written. heading: a comment line at the top (what was traced).
    Trace(const std::string& path, const std::string& heading);
    // Stops the frame log. A trace of the secure channel gets the frames deciphered with keys
    // (comment lines, which decode skips) at its end.
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    void SetKeys(const Keys& keys) { keys_ = keys; }

private:
    std::string path_;
    std::FILE* file_ = nullptr;
    int previous_priority_ = 0;
    std::optional<Keys> keys_;
};

}  // namespace karvello::cli

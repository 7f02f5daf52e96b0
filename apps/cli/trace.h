// --trace FILE: every frame sent and received, with a timestamp per line, in the form
// `karvello decode` reads. The lines are the library's own frame log ("send = 55", "recv = 0",
// ...): a logger installed in the Android log writes them to the file instead of the log, so
// that what is traced is exactly what the library did.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "session.h"

namespace karvello::cli {

class Trace {
public:
    // Opens path and starts the frame log. Throws Failure(kExitSetup) when the file cannot be
    // written, when it is one of `inputs` (a file the command reads), and when it is an existing
    // regular file that is not empty, unless overwrite. heading: a comment line at the top.
    Trace(const std::string& path, const std::string& heading,
          const std::vector<std::string>& inputs, bool overwrite);
    // Stops the frame log. A trace of the secure channel gets the frames deciphered with keys
    // (comment lines, which decode skips) at its end.
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    void SetKeys(const Keys& keys) { keys_ = keys; }
    // Flushes what was traced; throws Failure(kExitSetup) when a line could not be written
    // (a full disk): a trace with a gap is no record.
    void Check();

private:
    std::string path_;
    std::FILE* file_ = nullptr;
    int previous_priority_ = 0;
    std::optional<Keys> keys_;
};

}  // namespace karvello::cli

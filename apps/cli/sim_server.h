// The virtual module as a server on a pseudo-terminal: `karvello sim` and the karvello-sim
// program are this one piece of code with the same options.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "session.h"

namespace karvello::cli {

struct SimOptions {
    std::string link;
    std::string field;
    KeyOptions keys;
    std::string address;
    unsigned pacing = 0;
    std::string faults;
    std::string front_end = "uhf";
};

// The server's options and their help (field file format, fault list) on app.
void AddSimOptions(CLI::App& app, SimOptions& o);

// Places the field, starts the module, prints its device (a JSON object with json) and serves
// until SIGINT, SIGTERM or SIGHUP; SIGUSR1 restarts the keystreams from the key; control
// requests (front end, field) are taken from other processes meanwhile. A --link that another
// running server holds is refused. Progress lines on standard error start with program. Throws
// Failure for options or files that cannot be used.
void RunSimServer(const SimOptions& o, bool json, const std::string& program);

}  // namespace karvello::cli

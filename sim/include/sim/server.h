// The virtual module as a server on a pseudo-terminal: karvello-sim, and `karvello sim`, which
// is the same server with the same options.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <optional>
#include <string>

#include "sim/field_file.h"

namespace karvello::sim {

// Option checks of the server, which the tool's options share: hex bytes, n of them (a secret's
// value is not quoted back in a refusal); a number in [lo, hi], decimal or hex with 0x, handed on
// in decimal.
CLI::Validator HexValidator(std::size_t n, bool secret);
CLI::Validator NumberValidator(long long lo, long long hi);

// Where a key and initial vector come from: --key/--iv, a file, or an environment variable;
// never from the program itself.
struct KeyOptions {
    std::string key;
    std::string iv;
    std::string file;
    std::string env;

    // Adds --key, --iv, --key-file and --key-env to app in the help group; returns --key-file.
    CLI::Option* Add(CLI::App& app, const std::string& group);
    bool given() const { return !key.empty() || !iv.empty() || !file.empty() || !env.empty(); }
    // Throws Error when the sources are incomplete or unreadable. Nothing when none is given.
    std::optional<Keys> Resolve() const;
};

struct ServerOptions {
    std::string link;
    std::string field;
    KeyOptions keys;
    std::string address;
    unsigned pacing = 0;
    std::string faults;
    std::string front_end = "uhf";
};

// The server's options and their help (field file format, fault list) on app.
void AddServerOptions(CLI::App& app, ServerOptions& o);

// Places the field, starts the module, prints its device (a JSON object with json) and serves
// until SIGINT, SIGTERM or SIGHUP; SIGUSR1 restarts the keystreams from the key; control
// requests (front end, field) are taken from other processes meanwhile. A --link that another
// running server holds is refused. Progress lines on standard error start with program. Throws
// Error for options or files that cannot be used.
void RunServer(const ServerOptions& o, bool json, const std::string& program);

}  // namespace karvello::sim

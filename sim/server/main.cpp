// karvello-sim: the virtual reader module as a server on a pseudo-terminal, the same server as
// `karvello sim` with the same options, for scripts and CI jobs that want the module alone.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

#include "Karvello_API2.h"  // the version macros
#include "sim/server.h"

namespace {

using karvello::sim::Cause;
using karvello::sim::Error;

constexpr const char* kProgram = "karvello-sim";
constexpr int kExitOutputClosed = 141;  // 128 + SIGPIPE

// The failure on standard error, a line for the message and one for each hint, and with --json
// as an error object on standard output.
int Report(const Error& e, bool json) {
    std::cout.flush();
    std::cerr << kProgram << ": " << e.what() << '\n';
    for (const std::string& hint : e.hints) std::cerr << kProgram << ": " << hint << '\n';
    if (json) {
        static const char* const kReasons[] = {"usage", "setup", "failed"};
        nlohmann::ordered_json error = {{"reason", kReasons[static_cast<int>(e.cause)]},
                                        {"message", e.what()}};
        if (!e.hints.empty()) error["hints"] = e.hints;
        std::cout << nlohmann::ordered_json{{"error", error}}.dump() << std::endl;
    }
    return karvello::sim::ExitStatus(e.cause);
}

// Parses the command line and runs the server; returns the exit status.
int Run(int argc, char** argv) {
    CLI::App app{
        "Runs the virtual reader module on a pseudo-terminal until SIGINT or SIGTERM and prints "
        "the device to open (first line of standard output). SIGUSR1 restarts the secure "
        "channel's keystreams from the key. The same server as `karvello sim`.",
        kProgram};
    app.set_version_flag("--version", std::string(kProgram) + " " KARVELLO_VERSION_STRING);
    karvello::sim::ServerOptions options;
    bool json = false;
    app.add_flag("--json", json, "print the device as a JSON object");
    karvello::sim::AddServerOptions(app, options);
    app.callback([&] { karvello::sim::RunServer(options, json, kProgram); });
    try {
        app.parse(argc, argv);
        std::cout.flush();
        if (std::fflush(stdout) != 0 || !std::cout.good()) {
            if (errno == EPIPE) return kExitOutputClosed;
            throw Error(Cause::Setup,
                        std::string("cannot write standard output: ") + std::strerror(errno));
        }
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return e.get_exit_code() == 0 ? 0 : karvello::sim::ExitStatus(Cause::Usage);
    } catch (const Error& e) {
        // --json is stored once the whole line is read; a failure found earlier asks the parser.
        return Report(e, json || app.get_option("--json")->count() > 0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << kProgram << ": " << e.what() << '\n';
    } catch (...) {
        std::cerr << kProgram << ": stopped by an unknown failure\n";
    }
    return karvello::sim::ExitStatus(Cause::Setup);
}

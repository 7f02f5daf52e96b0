// karvello-sim: the virtual reader module as a server on a pseudo-terminal, the same server as
// `karvello sim` with the same options, for scripts and CI jobs that want the module alone.
#include <CLI/CLI.hpp>

#include "Karvello_API2.h"  // the version macros
#include "program.h"
#include "sim_server.h"

int main(int argc, char** argv) {
    using namespace karvello::cli;

    CLI::App app{
        "Runs the virtual reader module on a pseudo-terminal until SIGINT or SIGTERM and prints "
        "the device to open (first line of standard output). SIGUSR1 restarts the secure "
        "channel's keystreams from the key. The same server as `karvello sim`.",
        "karvello-sim"};
    app.set_version_flag("--version", "karvello-sim " KARVELLO_VERSION_STRING);
    SimOptions options;
    bool json = false;
    app.add_flag("--json", json, "print the device as a JSON object");
    AddSimOptions(app, options);
    app.callback([&] { RunSimServer(options, json, "karvello-sim"); });
    return RunProgram(app, argc, argv, "karvello-sim", json);
}

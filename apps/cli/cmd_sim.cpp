// `karvello sim`: the virtual module's server (sim/server) as a subcommand of the tool, with the
// control requests to a running one as its subcommands.
#include <memory>

#include "commands.h"
#include "sim/server.h"
#include "sim_control.h"

namespace karvello::cli {

const char* const kSimDescription =
    "Run the virtual module as a server on a pseudo-terminal until SIGINT, SIGTERM or SIGHUP. "
    "Prints "
    "the device to open (first line of standard output); open it with --port, from an app "
    "or another tool. SIGUSR1 restarts the secure channel's keystreams from the key, as a "
    "host does each time it loads the key";

void AddSimCommand(CLI::App& app, Context& ctx) {
    auto o = std::make_shared<sim::ServerOptions>();
    CLI::App* sim = app.add_subcommand("sim", kSimDescription);
    sim::AddServerOptions(*sim, *o);
    sim->require_subcommand(0, 1);
    AddSimControlCommands(*sim, ctx);
    sim->callback([&ctx, o, sim] {
        if (!sim->get_subcommands().empty()) return;  // a request to a running server
        if (ctx.session != nullptr) throw Failure(kExitUsage, "sim does not run inside a session");
        if (ctx.global.port_given) {
            throw Failure(
                kExitUsage,
                "sim runs the virtual module itself; --port is for the other subcommands");
        }
        FromSim([&] { sim::RunServer(*o, ctx.global.json, "karvello"); });
    });
}

}  // namespace karvello::cli

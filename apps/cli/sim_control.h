// `karvello -p PORT sim front-end|field ...`: requests to a running karvello sim from another
// terminal, through its control socket (sim/control.h).
#pragma once

#include <CLI/CLI.hpp>

#include "commands.h"
#include "sim/control.h"

namespace karvello::cli {

// The control requests, as subcommands of sim.
void AddSimControlCommands(CLI::App& sim, Context& ctx);

// The select rules of a virtual module (sim::SelectRulesJson); of the karvello sim serving the
// port of options (throws Failure when none does).
using sim::SelectRulesJson;
Json SelectRulesOf(const GlobalOptions& options);

}  // namespace karvello::cli

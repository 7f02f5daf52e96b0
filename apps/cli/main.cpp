// karvello: the command-line tool of the Karvello reader driver. Every subcommand that talks to
// a reader goes through the public API of libKarvelloAPI2; without --port the reader is the
// virtual module, started in this process on a pseudo-terminal.
#include <signal.h>

#include <string>
#include <vector>

#include "commands.h"
#include "run.h"

int main(int argc, char** argv) {
    // A reader that stops reading (| head) shows as a failed write, so that a loop running on
    // the module is stopped before the program ends.
    signal(SIGPIPE, SIG_IGN);
    karvello::cli::Context ctx;
#ifdef KARVELLO_SERVE
    ctx.extra_commands.push_back(&karvello::cli::AddServeCommand);
#endif
    return karvello::cli::RunKarvello(ctx, std::vector<std::string>(argv + 1, argv + argc));
}

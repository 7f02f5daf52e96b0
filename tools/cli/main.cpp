// karvello: the command-line tool of the Karvello reader driver. Every subcommand that talks to
// a reader goes through the public API of libKarvelloAPI2; without --port the reader is the
// virtual module, started in this process on a pseudo-terminal.
#include <CLI/CLI.hpp>

#include "commands.h"
#include "output.h"
#include "program.h"

int main(int argc, char** argv) {
    using namespace karvello::cli;

    CLI::App app{
        "Reads, writes and debugs RFID tags through a Karvello reader module on a serial port.\n"
        "Without --port the virtual module runs in this process on a pseudo-terminal, with a\n"
        "few UHF tags, ISO 14443A cards and ISO 15693 tags in its field.",
        "karvello"};
    app.require_subcommand(1);
    app.fallthrough();  // global options may also follow the subcommand
    app.set_version_flag("--version", "karvello " KARVELLO_VERSION_STRING);
    app.footer(
        "Numbers are decimal, or hex with 0x. Bytes are hex digits (\"E2 00 34\", \"E20034\").\n"
        "Exit status: 0 success; 1 the module reported a failure status or did not answer;\n"
        "2 bad command line; 3 port, file or key that cannot be used; 130 interrupted.\n"
        "Failures print one line: \"karvello: read failed: module status 0x03\", or for no\n"
        "reply \"karvello: power get failed: no valid reply within 1000 ms\".\n"
        "Each subcommand has its own --help.");

    Context ctx;
    ctx.global.Add(app);
    AddReaderCommands(app, ctx);
    AddUhfCommands(app, ctx);
    AddHfCommands(app, ctx);
    AddSecurityCommands(app, ctx);
    AddFirmwareCommands(app, ctx);
    AddTestCommands(app, ctx);
    AddSimCommand(app, ctx);
    AddDecodeCommand(app, ctx);
#ifdef KARVELLO_SERVE
    AddServeCommand(app, ctx);
#endif

    return RunProgram(app, argc, argv, "karvello", ctx.global.json);
}

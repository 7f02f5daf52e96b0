// The command line of the tool: the parser, and running command lines, alone or many after one
// another on one open port and one secure channel (-c, --script, shell).
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"

namespace karvello::cli {

// The whole parser, bound to ctx (each command of a session gets a fresh one, so that no option
// of one command carries over to the next).
std::unique_ptr<CLI::App> MakeApp(Context& ctx);

// Runs the program's arguments (without the program name); returns the exit status.
int RunKarvello(Context& ctx, const std::vector<std::string>& args);

// One command of a session: its words, its text and the line it came from.
struct CommandLine {
    int line = 0;
    std::vector<std::string> words;
    std::string text;
};

// Splits text into commands: ';' and line ends separate them, '#' starts a comment to the end
// of the line, quotes ('...', "...") and a backslash keep blanks, ';' and '#' in a word. Throws
// Failure(kExitUsage) for a quote left open.
std::vector<CommandLine> SplitCommands(const std::string& text);

// Runs one command on the open session (ctx.session) and prints its failure; returns its exit
// status.
int RunSessionCommand(Context& ctx, const CommandLine& command);

// Prints a failure: "<program>: <message>" and its hints on standard error, and with --json the
// error object on standard output (unless already reported). Returns its exit status.
int ReportFailure(const Failure& f, bool json, const std::string& program = "karvello");

}  // namespace karvello::cli

// The end of both programs' main(): parses the command line, runs what it names, and turns a
// failure into its message lines on standard error ("<program>: ...") and the exit status.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace karvello::cli {

// json: whether the failure is also printed as a JSON object on standard output (read after
// parsing, so it may point at an option's variable).
int RunProgram(CLI::App& app, int argc, char** argv, const std::string& program, const bool& json);

}  // namespace karvello::cli

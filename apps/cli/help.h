// What the tool tells a person about its command line: help texts that fit 100 columns and show,
// on every subcommand, the global options and examples; and command-line errors that say what
// was wrong and what was probably meant.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace karvello::cli {

inline constexpr std::size_t kHelpWidth = 100;

// Help texts name command codes from the command table: "{Power}" is an operation's code
// ("0x01"), "{UhfGetPower}" a command function's code and mode byte ("0x01 00"). Other braces
// are kept. A name that is in no row is a mistake in the tool (std::logic_error).
std::string ExpandCodes(const std::string& text);

// Puts the tool's help formatter on app and every subcommand under it (call after adding them).
void InstallHelp(CLI::App& app);

// Prints a command-line error: every line starts with "karvello: ", an unknown subcommand gets
// the nearest name (a mistyped option the nearest option), and the help to look at is named;
// with json also {"error": {"reason": "usage", ...}} on standard output. Returns the exit status
// (2).
int ReportParseError(CLI::App& app, const CLI::ParseError& error, bool json = false);

// The name among `names` nearest to `word` (an edit or two away, or a prefix), or "".
std::string NearestName(const std::string& word, const std::vector<std::string>& names);

// Words wrapped to `width` columns; a line that is wider goes on with the indent of its
// description column (an option's help) or of its first word.
std::string WrapLines(const std::string& text, std::size_t width = kHelpWidth);

}  // namespace karvello::cli

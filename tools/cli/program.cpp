/*
 * Parses the command line, which runs the chosen subcommand's callback, and turns whatever escapes
 * into an exit status and one line per message on standard error, plus a JSON error object on
 * standard output when --json was given.
 */
#include "program.h"

#include <iostream>

#include "output.h"

namespace karvello::cli {

int RunProgram(CLI::App& app, int argc, char** argv, const std::string& program, const bool& json) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        // CLI11 reports --help and --version with exit code 0; every other parse error becomes the
        // usage status 2.
        return e.get_exit_code() == 0 ? kExitOk : kExitUsage;
    } catch (const Failure& f) {
        // Pending report output is flushed first, so it appears before the error line.
        std::cout.flush();
        std::cerr << program << ": " << f.what() << '\n';
        for (const std::string& hint : f.hints) std::cerr << program << ": " << hint << '\n';
        // json is read by reference, so the value seen here is the one parsing set.
        if (json) {
            Json error = {{"error", f.what()}};
            if (f.status) error["status"] = *f.status;
            std::cout << error.dump() << std::endl;
        }
        return f.exit_code;
    } catch (const std::exception& e) {
        std::cerr << program << ": " << e.what() << '\n';
        return kExitSetup;
    }
    return kExitOk;
}

}  // namespace karvello::cli

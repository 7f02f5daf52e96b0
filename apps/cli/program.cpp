#include "program.h"

#include <iostream>

#include "output.h"
#include "run.h"

namespace karvello::cli {

int RunProgram(CLI::App& app, int argc, char** argv, const std::string& program, const bool& json) {
    try {
        app.parse(argc, argv);
        CheckOutput();
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return e.get_exit_code() == 0 ? kExitOk : kExitUsage;
    } catch (const Failure& f) {
        // --json is stored once the whole line is read; a failure found earlier asks the parser.
        const CLI::Option* json_option = app.get_option_no_throw("--json");
        return ReportFailure(f, json || (json_option != nullptr && json_option->count() > 0),
                             program);
    } catch (const std::exception& e) {
        std::cerr << program << ": " << e.what() << '\n';
        return kExitSetup;
    }
    return kExitOk;
}

}  // namespace karvello::cli

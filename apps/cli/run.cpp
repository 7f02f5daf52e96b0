/*
 * Builds the whole parser for a command line and runs it, alone or as a batch. RunKarvello makes
 * an app with MakeApp, and ParseAndRun parses it, which runs the chosen subcommand, then turns any
 * exception into an exit status. When no subcommand ran but -c or --script was given, RunBatch
 * splits the text with SplitCommands and opens one Session. It then runs each command through
 * RunSessionCommand with a fresh parser, starting each from the options the session was opened
 * with. A non-null ctx.session is what tells the parse-complete check that it is running inside a
 * session.
 */
#include "run.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include "help.h"
#include "options.h"
#include "output.h"

namespace karvello::cli {

namespace {

const char* const kDescription =
    "Reads, writes and debugs RFID tags through a Karvello reader module on a serial port.\n"
    "Without --port (or KARVELLO_PORT) the virtual module runs in this process on a\n"
    "pseudo-terminal, with a few UHF tags, ISO 14443A cards and ISO 15693 tags in its field.";

const char* const kFooter =
    "Numbers are decimal, or hex with 0x. Bytes are hex digits (\"E2 00 34\", \"E20034\").\n"
    "Exit status: 0 success; 1 the module reported a failure status or did not answer;\n"
    "2 bad command line; 3 port, file or key that cannot be used; 130 Ctrl-C, 143 SIGTERM,\n"
    "129 SIGHUP (a loop is stopped on the module first); 141 standard output closed.\n"
    "Failures print one line: \"karvello: read failed: module answered status 0x03\", or for\n"
    "no reply \"karvello: power get failed: no reply within 1000 ms\".\n"
    "Each subcommand has its own --help.";

// What a session keeps for all its commands: the port, its settings and the channel.
bool SameChannel(const GlobalOptions& a, const GlobalOptions& b) {
    // json and force are not compared, so a command inside a session may change them.
    return a.port == b.port && a.port_given == b.port_given &&
           a.virtual_module == b.virtual_module && a.baud == b.baud && a.address == b.address &&
           a.secure == b.secure && a.keys.key == b.keys.key && a.keys.iv == b.keys.iv &&
           a.keys.file == b.keys.file && a.keys.env == b.keys.env && a.field == b.field &&
           a.faults == b.faults && a.pacing == b.pacing && a.trace == b.trace;
}

struct Outcome {
    int code = kExitOk;
    // When this is false, the line only set global options, and RunKarvello may go on to run a
    // batch.
    bool ran_command = false;  // a subcommand (or --help) was run
};

Outcome ParseAndRun(Context& ctx, CLI::App& app, std::vector<std::string> args) {
    std::reverse(args.begin(), args.end());  // the parser takes the words last first
    Outcome out;
    try {
        app.parse(args);
        // A parse with no subcommand and no exception leaves ran_command false.
        out.ran_command = !app.get_subcommands().empty();
        CheckOutput();
    } catch (const CLI::ParseError& e) {
        out.ran_command = true;
        // --json is known once the parser read it; an error may come before, so look at the
        // words too.
        const bool json = ctx.global.json || app.get_option("--json")->count() > 0 ||
                          std::find(args.begin(), args.end(), "--json") != args.end();
        // A ParseError with exit code 0 is --help or --version: app.exit prints it and its status
        // is returned. Any other parse error is reported as a usage failure.
        out.code = e.get_exit_code() == 0 ? app.exit(e) : ReportParseError(app, e, json);
    } catch (const Failure& f) {
        out.ran_command = true;
        // --json is stored once the whole line is read; a failure found earlier asks the parser.
        out.code = ReportFailure(f, ctx.global.json || app.get_option("--json")->count() > 0);
    } catch (const std::exception& e) {
        out.ran_command = true;
        std::cerr << "karvello: " << e.what() << '\n';
        // Any other exception exits with 3, the same status as a setup failure.
        out.code = kExitSetup;
    }
    return out;
}

std::string ReadScript(const std::string& path) {
    // "-" reads all of standard input up to its end.
    if (path == "-") {
        return std::string(std::istreambuf_iterator<char>(std::cin),
                           std::istreambuf_iterator<char>());
    }
    std::ifstream in = OpenInput(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// -c or --script: every command on one session; the first failure ends the run.
int RunBatch(Context& ctx) {
    std::vector<CommandLine> commands;
    const bool from_script = !ctx.script.empty();
    // A copy is kept because RunSessionCommand clears ctx.script before each command, and the
    // script name is still needed for the stop message.
    const std::string script = ctx.script;  // each command starts without it
    std::optional<Session> session;
    try {
        if (from_script && !ctx.commands.empty()) {
            throw Failure(kExitUsage, "give the commands one way: -c or --script");
        }
        commands = SplitCommands(from_script ? ReadScript(script) : ctx.commands);
        // A -c text or script holding only blanks and comments succeeds without opening a port.
        if (commands.empty()) return kExitOk;
        // The port is opened once here. A Session constructor failure (key, port, trace) is
        // reported with its exit status, and nothing runs.
        session.emplace(ctx.global);
    } catch (const Failure& f) {
        return ReportFailure(f, ctx.global.json);
    }
    // ctx.session points into the local optional, so it is reset to nullptr before a normal
    // return.
    ctx.session = &*session;
    // This snapshot is what SameChannel compares against and what each command restores.
    ctx.session_global = ctx.global;
    int code = kExitOk;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        code = RunSessionCommand(ctx, commands[i]);
        if (code == kExitOk) continue;
        // A closed standard output (141) stops the run quietly.
        if (code != kExitOutputClosed) {
            std::cerr << "karvello: stopped at command " << i + 1 << " of " << commands.size()
                      << (from_script
                              ? " (" + script + " line " + std::to_string(commands[i].line) + ")"
                              : std::string())
                      << ": " << commands[i].text << '\n';
        }
        break;
    }
    ctx.session = nullptr;
    return code;
}

}  // namespace

int ReportFailure(const Failure& f, bool json, const std::string& program) {
    // Standard output is flushed first, so results printed earlier come before the error lines.
    std::cout.flush();
    if (f.what()[0] != '\0') std::cerr << program << ": " << f.what() << '\n';
    for (const std::string& hint : f.hints) std::cerr << program << ": " << hint << '\n';
    // The JSON error is skipped when Report::Print already embedded it, and when standard output
    // is gone.
    if (json && !f.reported && f.exit_code != kExitOutputClosed) {
        std::cout << ErrorJson(f).dump() << std::endl;
    }
    return f.exit_code;
}

std::unique_ptr<CLI::App> MakeApp(Context& ctx) {
    // MakeApp runs for every command of a session, so the marks left by the previous parser are
    // dropped first.
    ctx.changing.clear();  // the marks of an earlier parser
    auto app = std::make_unique<CLI::App>(kDescription, "karvello");
    // At most one subcommand, and zero is allowed, so a line with only -c or --script still
    // parses.
    app->require_subcommand(0, 1);
    app->fallthrough();  // global options may also follow the subcommand
    app->set_version_flag("--version", "karvello " KARVELLO_VERSION_STRING);
    app->footer(kFooter);
    ctx.global.Add(*app);
    app->add_option("-c,--commands", ctx.commands,
                    "run these commands one after another on one open port and one secure "
                    "channel, separated by ';' (e.g. \"power get; inventory\"); the first failure "
                    "ends the run")
        ->type_name("TEXT")
        ->group("Sessions");
    InputFile(app->add_option(
                     "--script", ctx.script,
                     "run the commands in FILE as -c does: one or more a line, # comments; - for "
                     "standard input")
                  ->type_name("FILE")
                  ->group("Sessions"));
    AddReaderCommands(*app, ctx);
    AddUhfCommands(*app, ctx);
    AddHfCommands(*app, ctx);
    AddSecurityCommands(*app, ctx);
    AddFirmwareCommands(*app, ctx);
    AddTestCommands(*app, ctx);
    AddSimCommand(*app, ctx);
    AddDecodeCommand(*app, ctx);
    AddEpcCommands(*app, ctx);
    AddShellCommand(*app, ctx);
    AddPortsCommand(*app, ctx);
    for (auto* add : ctx.extra_commands) add(*app, ctx);
    MarkChanging(*app, ctx);
    InstallHelp(*app);

    // Runs once the whole line is read, before the subcommand.
    CLI::App* root = app.get();
    // The callback captures ctx by reference and root as a raw pointer, so ctx must outlive the
    // app.
    app->parse_complete_callback([&ctx, root] {
        const bool batch = !ctx.commands.empty() || !ctx.script.empty();
        if (ctx.session != nullptr) {
            if (batch) throw Failure(kExitUsage, "-c and --script do not run inside a session");
            // Inside a session, global options may only repeat the values the session was opened
            // with.
            if (!SameChannel(ctx.global, ctx.session_global)) {
                throw Failure(kExitUsage, "a session keeps the port and channel it was opened with",
                              {"give --port, --virtual, --baud, --address, --secure, the key and "
                               "--trace before -c, --script or shell"});
            }
        } else if (batch && !root->get_subcommands().empty()) {
            throw Failure(kExitUsage, "give either a subcommand or -c/--script, not both");
        }
    });
    return app;
}

int RunKarvello(Context& ctx, const std::vector<std::string>& words) {
    std::vector<std::string> args = words;
    // "karvello help [COMMAND...]" is "karvello [COMMAND...] --help", as in the shell.
    if (!args.empty() && args.front() == "help") {
        // Example: "help uhf read" becomes "uhf read --help".
        args.erase(args.begin());
        args.push_back("--help");
    }
    std::unique_ptr<CLI::App> app = MakeApp(ctx);
    const Outcome out = ParseAndRun(ctx, *app, args);
    // A subcommand, --help or an error decides the status. Otherwise the line held only global
    // options, perhaps with -c or --script.
    if (out.ran_command) return out.code;
    if (ctx.commands.empty() && ctx.script.empty()) {
        std::cerr << "karvello: give a command, or several with -c or --script\n"
                     "karvello: see 'karvello --help'\n";
        return kExitUsage;
    }
    return RunBatch(ctx);
}

int RunSessionCommand(Context& ctx, const CommandLine& command) {
    std::unique_ptr<CLI::App> app = MakeApp(ctx);
    // Each command starts from the options the session was opened with.
    ctx.global = ctx.session_global;
    // Cleared so that no leftover -c or --script trips the check against nesting a batch inside a
    // session.
    ctx.commands.clear();
    ctx.script.clear();
    const Outcome out = ParseAndRun(ctx, *app, command.words);
    // Restored again after the command, so that options such as --json do not carry over into the
    // batch loop.
    ctx.global = ctx.session_global;
    return out.code;
}

std::vector<CommandLine> SplitCommands(const std::string& text) {
    std::vector<CommandLine> commands;
    CommandLine current;
    std::string word;
    bool in_word = false;
    int line = 1;
    auto end_word = [&] {
        if (in_word) current.words.push_back(word);
        word.clear();
        in_word = false;
    };
    auto end_command = [&] {
        end_word();
        // An empty command from ";;" or a blank line is dropped. The next command starts on the
        // current line.
        if (!current.words.empty()) {
            // The text as typed, without the blanks around it.
            const std::size_t a = current.text.find_first_not_of(" \t");
            const std::size_t b = current.text.find_last_not_of(" \t");
            current.text = a == std::string::npos ? "" : current.text.substr(a, b - a + 1);
            commands.push_back(std::move(current));
        }
        current = {};
        current.line = line;
    };
    current.line = line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == ';') {
            end_command();
            // line is incremented after end_command has stamped the next command, so that stamp is
            // overwritten here with the new line number.
            if (c == '\n') current.line = ++line;
            continue;
        }
        // '#' starts a comment only between words, so "a#b" keeps its '#'. The scan stops before
        // the '\n', so the newline still ends the command.
        if (c == '#' && !in_word) {
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
            continue;
        }
        current.text += c;
        // '\r' counts as a blank, so scripts with CRLF line ends split the same way.
        if (c == ' ' || c == '\t' || c == '\r') {
            end_word();
        } else if (c == '\'' || c == '"') {
            in_word = true;
            // Quotes have no escapes: everything up to the next matching quote is kept as written,
            // including ';', '#' and line ends. A quoted piece joins the letters next to it, so 'a
            // b'c is the one word "a bc".
            const std::size_t close = text.find(c, i + 1);
            if (close == std::string::npos) {
                // The line given is the one where the quote opens.
                throw Failure(kExitUsage, "line " + std::to_string(line) + ": a " +
                                              std::string(1, c) + " quote is not closed");
            }
            word += text.substr(i + 1, close - i - 1);
            current.text += text.substr(i + 1, close - i);
            // Line ends inside the quotes are counted, so later commands keep their right line
            // numbers.
            line += static_cast<int>(std::count(text.begin() + static_cast<long>(i),
                                                text.begin() + static_cast<long>(close), '\n'));
            i = close;
        } else if (c == '\\' && i + 1 < text.size()) {
            in_word = true;
            word += text[++i];
            current.text += text[i];
        } else {
            in_word = true;
            word += c;
        }
    }
    end_command();
    return commands;
}

}  // namespace karvello::cli

// `karvello shell`: commands typed one after another on one open port and one secure channel,
// with a line editor (history, completion of subcommands and options) on a terminal.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "run.h"

#if defined(KARVELLO_HAVE_LIBEDIT)
#include <editline/readline.h>
#endif

namespace karvello::cli {

namespace {

const char* const kShellHelp =
    "Type commands as after \"karvello\" (power get, inventory --loop -n 10, read --bank tid\n"
    "--count 4, ...), several on a line with ';'. They all run on the port and secure channel\n"
    "the shell opened; a failed command does not end the shell. Tab completes subcommands and\n"
    "options, the arrow keys walk the history (kept in ~/.karvello_history). help lists the\n"
    "commands, COMMAND --help tells about one; Ctrl-C cancels the line typed; reopen opens the\n"
    "port again after it hung up; exit, quit or Ctrl-D leaves. Lines read from a pipe or file\n"
    "all run; the shell then exits with the status of the first that failed.\n";

// Ctrl-C at the prompt: set while the line editor waits, read (and cleared) when it returns.
volatile sig_atomic_t g_prompt_interrupted = 0;

extern "C" void OnPromptInterrupt(int) {
    g_prompt_interrupted = 1;
}

#if defined(KARVELLO_HAVE_LIBEDIT)

// What completion works on: a parser tree of the tool, never used for parsing.
const CLI::App* g_tree = nullptr;
std::vector<std::string> g_matches;

// The node of the tree that the words before the cursor lead to.
const CLI::App* NodeOf(const std::vector<std::string>& words) {
    const CLI::App* node = g_tree;
    for (const std::string& w : words) {
        if (w.empty() || w[0] == '-') continue;
        const auto subs =
            node->get_subcommands([&](const CLI::App* s) { return s->get_name() == w; });
        if (subs.empty()) break;
        node = subs.front();
    }
    return node;
}

std::vector<std::string> Candidates(const std::string& before, const std::string& text) {
    // The command the cursor is in: after the last ';'.
    std::vector<std::string> words;
    std::string word;
    for (char c :
         before.substr(before.rfind(';') == std::string::npos ? 0 : before.rfind(';') + 1)) {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    const CLI::App* node = NodeOf(words);
    std::vector<std::string> names;
    if (!text.empty() && text[0] == '-') {
        for (const CLI::App* app : {node, g_tree}) {
            for (const CLI::Option* opt : app->get_options()) {
                for (const std::string& n : opt->get_lnames()) names.push_back("--" + n);
            }
        }
    } else {
        for (const CLI::App* sub : node->get_subcommands([](const CLI::App*) { return true; })) {
            names.push_back(sub->get_name());
        }
        if (node == g_tree) names.insert(names.end(), {"exit", "quit", "help", "reopen"});
    }
    std::vector<std::string> out;
    for (const std::string& n : names) {
        if (n.rfind(text, 0) == 0) out.push_back(n);
    }
    return out;
}

char* NextMatch(const char* /*text*/, int state) {
    static std::size_t next = 0;
    if (state == 0) next = 0;
    if (next >= g_matches.size()) return nullptr;
    return strdup(g_matches[next++].c_str());
}

char** Complete(const char* text, int start, int /*end*/) {
    rl_attempted_completion_over = 1;  // no file names
    g_matches = Candidates(std::string(rl_line_buffer, static_cast<std::size_t>(start)), text);
    return rl_completion_matches(text, NextMatch);
}

#endif

// Reads command lines: through the line editor on a terminal, plainly otherwise (a script on
// standard input).
class LineReader {
public:
    LineReader(const CLI::App& tree) : interactive_(isatty(STDIN_FILENO) == 1) {
#if defined(KARVELLO_HAVE_LIBEDIT)
        if (!interactive_) return;
        g_tree = &tree;
        rl_readline_name = "karvello";
        rl_attempted_completion_function = Complete;
        using_history();
        stifle_history(1000);
        if (const char* home = std::getenv("HOME")) {
            history_ = std::string(home) + "/.karvello_history";
            read_history(history_.c_str());
        }
#else
        (void)tree;
#endif
    }

    ~LineReader() {
#if defined(KARVELLO_HAVE_LIBEDIT)
        if (interactive_ && !history_.empty()) write_history(history_.c_str());
        g_tree = nullptr;
#endif
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool interactive() const {
        return interactive_;
    }

    // A line; nothing at the end of the input. Ctrl-C at the prompt cancels the line typed so
    // far, as shells do: an empty line comes back, and the shell (with its secure channel) goes
    // on.
    std::optional<std::string> Read(const std::string& prompt) {
#if defined(KARVELLO_HAVE_LIBEDIT)
        if (interactive_) {
            struct sigaction on_interrupt {
            }, old{};
            on_interrupt.sa_handler = OnPromptInterrupt;
            sigemptyset(&on_interrupt.sa_mask);
            on_interrupt.sa_flags = 0;  // no restart: the editor's wait returns
            g_prompt_interrupted = 0;
            sigaction(SIGINT, &on_interrupt, &old);
            char* line = readline(prompt.c_str());
            sigaction(SIGINT, &old, nullptr);
            if (g_prompt_interrupted != 0) {
                g_prompt_interrupted = 0;
                std::free(line);
                std::cout << "^C" << std::endl;
                return std::string();
            }
            if (line == nullptr) return std::nullopt;
            std::string text(line);
            std::free(line);
            if (text.find_first_not_of(" \t") != std::string::npos) add_history(text.c_str());
            return text;
        }
#endif
        if (interactive_) std::cout << prompt << std::flush;
        std::string text;
        if (!std::getline(std::cin, text)) return std::nullopt;
        return text;
    }

private:
    bool interactive_;
    std::string history_;
};

// Whether the session's port has hung up (the reader unplugged, the other end gone).
bool HungUp(const Session& session) {
    pollfd p{session.fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// `reopen`: the port closed and opened again with the session's options, after a hang-up.
int Reopen(Context& ctx, std::optional<Session>& session) {
    ctx.session = nullptr;
    session.reset();
    try {
        session.emplace(ctx.session_global);
    } catch (const Failure& f) {
        ReportFailure(f, false);
        throw Failure(f.exit_code, "the shell ends: its port could not be opened again");
    }
    ctx.session = &*session;
    std::cerr << "karvello: reopened "
              << ResolvePort(ctx.session_global).value_or("the virtual module") << std::endl;
    return kExitOk;
}

}  // namespace

void AddShellCommand(CLI::App& app, Context& ctx) {
    CLI::App* shell = app.add_subcommand(
        "shell",
        "Run commands typed one after another on one open port and one secure channel, with "
        "history and completion on a terminal (lines from standard input otherwise)");
    shell->footer(kShellHelp);
    shell->callback([&ctx] {
        if (ctx.session != nullptr)
            throw Failure(kExitUsage, "shell does not run inside a session");
        std::optional<Session> session(std::in_place, ctx.global);
        ctx.session = &*session;
        ctx.session_global = ctx.global;
        const std::unique_ptr<CLI::App> tree = MakeApp(ctx);
        ctx.global = ctx.session_global;
        LineReader reader(*tree);
        if (reader.interactive()) {
            std::cerr << "karvello: shell on "
                      << ResolvePort(ctx.global).value_or("the virtual module")
                      << "; help lists the commands, exit or Ctrl-D leaves" << std::endl;
        }
        // Lines from a script: the first failure's status is the shell's, and its line is named
        // at the end, so that a pipeline notices it.
        int first_failure = kExitOk;
        int failures = 0;
        int line_number = 0;
        int failed_line = 0;
        bool done = false;
        while (!done) {
            const std::optional<std::string> line = reader.Read("karvello> ");
            if (!line) break;
            ++line_number;
            std::vector<CommandLine> commands;
            int code = kExitOk;
            try {
                commands = SplitCommands(*line);
            } catch (const Failure& f) {
                code = ReportFailure(f, false);
            }
            for (CommandLine& c : commands) {
                if (c.words[0] == "exit" || c.words[0] == "quit") {
                    done = true;
                    break;
                }
                if (c.words[0] == "reopen" && c.words.size() == 1) {
                    code = Reopen(ctx, session);
                    continue;
                }
                if (c.words[0] == "help") {  // help [COMMAND...]
                    c.words.erase(c.words.begin());
                    c.words.push_back("--help");
                }
                code = RunSessionCommand(ctx, c);
                if (code != kExitOk && reader.interactive() && HungUp(*session)) {
                    std::cerr << "karvello: the line hung up; type reopen once the reader is "
                                 "back"
                              << std::endl;
                }
                if (code != kExitOk) break;  // the rest of a line of several commands
            }
            if (code == kExitOk) continue;
            ++failures;
            if (first_failure == kExitOk) {
                first_failure = code;
                failed_line = line_number;
            }
        }
        ctx.session = nullptr;
        if (!reader.interactive() && first_failure != kExitOk) {
            throw Failure(first_failure,
                          std::to_string(failures) + " of " + std::to_string(line_number) +
                              " lines failed; the first was line " + std::to_string(failed_line));
        }
    });
}

}  // namespace karvello::cli

// `karvello shell`: commands typed one after another on one open port and one secure channel,
// with a line editor (history, completion of subcommands and options) on a terminal.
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
    "--count 6, ...), several on a line with ';'. They all run on the port and secure channel\n"
    "the shell opened; a failed command does not end the shell. Tab completes subcommands and\n"
    "options, the arrow keys walk the history (kept in ~/.karvello_history). help lists the\n"
    "commands, COMMAND --help tells about one; exit, quit or Ctrl-D leaves.\n";

#if defined(KARVELLO_HAVE_LIBEDIT)

// What completion works on: a parser tree of the tool, never used for parsing.
const CLI::App* g_tree = nullptr;
// Filled by Complete, then handed out one at a time by NextMatch.
std::vector<std::string> g_matches;

// The node of the tree that the words before the cursor lead to.
const CLI::App* NodeOf(const std::vector<std::string>& words) {
    const CLI::App* node = g_tree;
    for (const std::string& w : words) {
        // Option words are skipped. The walk stops at the first word that is not a subcommand of
        // the current node, so "read --bank tid" ends at read.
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
        // Options come from the current node and from the root, because global options may also
        // follow a subcommand.
        for (const CLI::App* app : {node, g_tree}) {
            for (const CLI::Option* opt : app->get_options()) {
                for (const std::string& n : opt->get_lnames()) names.push_back("--" + n);
            }
        }
    } else {
        for (const CLI::App* sub : node->get_subcommands([](const CLI::App*) { return true; })) {
            names.push_back(sub->get_name());
        }
        // The shell's own words are offered only at the top level.
        if (node == g_tree) names.insert(names.end(), {"exit", "quit", "help"});
    }
    std::vector<std::string> out;
    for (const std::string& n : names) {
        // A name is kept when it starts with the typed text; "--c" matches "--count".
        if (n.rfind(text, 0) == 0) out.push_back(n);
    }
    return out;
}

char* NextMatch(const char* /*text*/, int state) {
    static std::size_t next = 0;
    // Readline calls this with state 0 for the first match of each completion. Each match is
    // returned as a malloc'd copy for readline to free, and nullptr ends the list.
    if (state == 0) next = 0;
    if (next >= g_matches.size()) return nullptr;
    return strdup(g_matches[next++].c_str());
}

char** Complete(const char* text, int start, int /*end*/) {
    // Without this, readline would fall back to completing file names.
    rl_attempted_completion_over = 1;  // no file names
    // start is the offset of the word being completed, so only the text before that word is
    // parsed.
    g_matches = Candidates(std::string(rl_line_buffer, static_cast<std::size_t>(start)), text);
    return rl_completion_matches(text, NextMatch);
}

#endif

// Reads command lines: through the line editor on a terminal, plainly otherwise (a script on
// standard input).
class LineReader {
public:
    // The line editor is set up only when standard input is a terminal.
    LineReader(const CLI::App& tree) : interactive_(isatty(STDIN_FILENO) == 1) {
#if defined(KARVELLO_HAVE_LIBEDIT)
        if (!interactive_) return;
        g_tree = &tree;
        rl_readline_name = "karvello";
        rl_attempted_completion_function = Complete;
        using_history();
        stifle_history(1000);
        // Without HOME, history lives in memory only and is never saved.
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
        // Cleared so that no completion can reach the tree after it is destroyed.
        g_tree = nullptr;
#endif
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool interactive() const {
        return interactive_;
    }

    std::optional<std::string> Read(const std::string& prompt) {
#if defined(KARVELLO_HAVE_LIBEDIT)
        if (interactive_) {
            // Ctrl-C at the prompt does not end the shell (it stops a running command).
            struct sigaction ignore {
            }, old{};
            ignore.sa_handler = SIG_IGN;
            // SIGINT is ignored only while waiting at the prompt. The old action is restored
            // before the command runs.
            sigaction(SIGINT, &ignore, &old);
            char* line = readline(prompt.c_str());
            sigaction(SIGINT, &old, nullptr);
            // nullptr means Ctrl-D or end of input.
            if (line == nullptr) return std::nullopt;
            std::string text(line);
            std::free(line);
            // Blank lines are not added to history.
            if (text.find_first_not_of(" \t") != std::string::npos) add_history(text.c_str());
            return text;
        }
#endif
        // Without the editor, the prompt is shown only on a terminal, so a script gets no prompts.
        if (interactive_) std::cout << prompt << std::flush;
        std::string text;
        if (!std::getline(std::cin, text)) return std::nullopt;
        return text;
    }

private:
    bool interactive_;
    std::string history_;
};

}  // namespace

void AddShellCommand(CLI::App& app, Context& ctx) {
    CLI::App* shell = app.add_subcommand(
        "shell",
        "Run commands typed one after another on one open port and one secure channel, with "
        "history and completion on a terminal (lines from standard input otherwise)");
    shell->footer(kShellHelp);
    shell->callback([&ctx] {
        // A shell started from inside a shell is refused.
        if (ctx.session != nullptr)
            throw Failure(kExitUsage, "shell does not run inside a session");
        Session session(ctx.global);
        // ctx.session points at this local session for the whole loop and is set back to null
        // afterwards.
        ctx.session = &session;
        ctx.session_global = ctx.global;
        const std::unique_ptr<CLI::App> tree = MakeApp(ctx);
        // ctx.global is put back from the copy taken before MakeApp, so building the completion
        // tree leaves the shell's options as they were.
        ctx.global = ctx.session_global;
        LineReader reader(*tree);
        if (reader.interactive()) {
            std::cerr << "karvello: shell on "
                      << ResolvePort(ctx.global).value_or("the virtual module")
                      << "; help lists the commands, exit or Ctrl-D leaves" << std::endl;
        }
        int last = kExitOk;
        bool done = false;
        while (!done) {
            const std::optional<std::string> line = reader.Read("karvello> ");
            if (!line) break;
            std::vector<CommandLine> commands;
            try {
                commands = SplitCommands(*line);
            } catch (const Failure& f) {
                // A line that cannot be split is reported and skipped; the shell goes on.
                last = ReportFailure(f, false);
                continue;
            }
            for (CommandLine& c : commands) {
                // exit or quit also drops the rest of its line: "power get; exit; inventory" runs
                // only power get.
                if (c.words[0] == "exit" || c.words[0] == "quit") {
                    done = true;
                    break;
                }
                if (c.words[0] == "help") {  // help [COMMAND...]
                    // "help read" becomes "read --help", and a bare "help" becomes "--help".
                    c.words.erase(c.words.begin());
                    c.words.push_back("--help");
                }
                // last keeps the status of the most recent command only.
                last = RunSessionCommand(ctx, c);
            }
        }
        ctx.session = nullptr;
        // Lines from a script end with the status of the last command, as a shell does.
        if (!reader.interactive() && last != kExitOk) throw Failure(last, "");
    });
}

}  // namespace karvello::cli

// The karvello tool's help and its command line: every subcommand at every level answers --help,
// the helps name every operation of the command table and wrap to a terminal, and a command line
// the tool cannot take is answered with what was probably meant.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Karvello_API2.h"
#include "protocol/commands.h"
#include "tool_process.h"

namespace {

using namespace karvello::clitest;

// The help of the tool and of every subcommand below it, walked once for the tests that read
// it, a level at a time (the helps of one level run side by side).
struct Help {
    std::vector<std::string> path;  // the subcommand's words; none for the tool itself
    std::string name;               // the words joined, each followed by a space
    Result result;                  // of `karvello PATH --help`
};

const std::vector<Help>& HelpTree() {
    static const std::vector<Help> tree = [] {
        std::vector<Help> all;
        std::vector<std::vector<std::string>> level = {{}};
        static const std::regex entry("  ([a-z0-9][a-z0-9-]*)( .*)?");
        while (!level.empty()) {
            std::vector<std::vector<std::string>> runs;
            for (std::vector<std::string> path : level) {
                path.push_back("--help");
                runs.push_back(std::move(path));
            }
            const std::vector<Result> results = RunTools(runs);
            std::vector<std::vector<std::string>> next;
            for (std::size_t i = 0; i < level.size(); ++i) {
                Help h{level[i], "", results[i]};
                for (const std::string& a : h.path) h.name += a + " ";
                std::istringstream lines(h.result.out);
                bool subcommands = false;
                for (std::string line; std::getline(lines, line);) {
                    std::smatch m;
                    if (line == "Subcommands:") {
                        subcommands = true;
                    } else if (line.empty()) {
                        subcommands = false;
                    } else if (subcommands && std::regex_match(line, m, entry)) {
                        std::vector<std::string> sub = h.path;
                        sub.push_back(m[1]);
                        next.push_back(std::move(sub));
                    }
                }
                all.push_back(std::move(h));
            }
            level = std::move(next);
        }
        return all;
    }();
    return tree;
}

// The tool offers every operation of the command table: some subcommand's help names its code.
TEST(Cli, HelpNamesEveryOperationOfTheCommandTable) {
    std::string help;
    for (const Help& h : HelpTree()) help += h.result.out;
    for (const karvello::protocol::Operation& op : karvello::protocol::kOperations) {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", op.code);
        EXPECT_NE(help.find(code), std::string::npos)
            << op.name << " (" << code << ") is not offered by any subcommand of the tool";
    }
}

// Every subcommand, at every level, answers --help with a usage and describes its own
// subcommands.
TEST(Cli, EverySubcommandHasHelp) {
    std::vector<std::string> visited;
    std::vector<std::string> examples;
    for (const Help& h : HelpTree()) {
        const Result& r = h.result;
        const std::string& joined = h.name;
        EXPECT_EQ(r.code, 0) << joined;
        EXPECT_NE(r.out.find("Usage: "), std::string::npos) << joined;
        visited.push_back(joined);
        // Every line fits 100 columns; a subcommand shows the global options and examples.
        std::istringstream all(r.out);
        bool in_examples = false;
        for (std::string line; std::getline(all, line);) {
            EXPECT_LE(line.size(), 100U) << joined << "\n" << line;
            if (in_examples && line.rfind("  karvello ", 0) == 0)
                examples.push_back(line.substr(11));
            in_examples = in_examples ? !line.empty() : line == "Examples:";
        }
        if (!h.path.empty()) {
            EXPECT_NE(r.out.find("\nGlobal options (before or after the subcommand"),
                      std::string::npos)
                << joined;
            EXPECT_NE(r.out.find("\nExamples:\n  karvello "), std::string::npos) << joined;
        }
        // Each subcommand it lists has a description.
        const std::size_t at = r.out.find("\nSubcommands:\n");
        if (at == std::string::npos) continue;
        std::istringstream lines(r.out.substr(at + 14));
        std::string line;
        std::smatch m;
        while (std::getline(lines, line) && !line.empty()) {
            if (!std::regex_match(line, m, std::regex("  ([a-z0-9-]+)( +(.*))?"))) continue;
            EXPECT_GT(m[3].length(), 10) << joined << m[1] << " has no description";
        }
    }
    // The walk reached the deepest levels of each family.
    for (const char* leaf : {"power get ", "security key download ", "15693 read ", "14443a trans ",
                             "firmware update ", "test gb ", "select delete ", "sim ", "decode ",
                             "sim field place ", "ports ", "shell "}) {
        EXPECT_NE(std::find(visited.begin(), visited.end(), leaf), visited.end()) << leaf;
    }

    // Every example runs, and succeeds, against the virtual module: its reader port is the
    // in-process module (--virtual) or a karvello sim (for the sim commands), its files are made
    // in a folder of the test's. Only the servers (sim, serve), and a loop piped into another
    // program, are left out.
    std::sort(examples.begin(), examples.end());
    examples.erase(std::unique(examples.begin(), examples.end()), examples.end());
    const std::string dir = TempDir();
    SimServer sim;
    const std::string key = dir + "/reader.key";
    WriteFile(key, kKeyFile);
    WriteFile(dir + "/user.bin", "ABCD");
    WriteFile(dir + "/blocks.bin", "ABCDEFGH");
    WriteFile(dir + "/module-2.1.bin", std::string(1500, '\xA5'));
    ASSERT_EQ(RunTool({"--trace", dir + "/capture.txt", "power", "get"}).code, 0);
    ASSERT_EQ(
        RunTool({"-s", "--key-file", key, "--trace", dir + "/trace.log", "power", "get"}).code, 0);
    std::vector<std::string> runnable;
    std::vector<std::vector<std::string>> runs;
    for (const std::string& example : examples) {
        if (example.find('|') != std::string::npos ||
            std::regex_search(example, std::regex("^(sim|serve)( |$)"))) {
            continue;
        }
        // Words as a shell splits them: "..." and '...' keep their blanks and lose their quotes.
        std::vector<std::string> args;
        static const std::regex word("\"([^\"]*)\"|'([^']*)'|(\\S+)");
        for (auto it = std::sregex_iterator(example.begin(), example.end(), word);
             it != std::sregex_iterator(); ++it) {
            const auto& m = *it;
            std::string w = m[1].matched ? m[1].str() : m[2].matched ? m[2].str() : m[3].str();
            if (std::regex_search(w, std::regex("^[^-].*\\.(bin|log|txt|key|json)$"))) {
                w = dir + "/" + std::filesystem::path(w).filename().string();
            }
            args.push_back(w);
        }
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] != "-p") continue;
            if (args[i + 1] == "/tmp/reader") {
                args[i + 1] = sim.device();
            } else {
                args.erase(args.begin() + static_cast<long>(i));
                args[i] = "--virtual";
            }
        }
        if (const auto d = std::find(args.begin(), args.end(), "--duration"); d != args.end()) {
            d[1] = "0.3";
        }
        if (std::find(args.begin(), args.end(), "--trace") != args.end()) {
            args.insert(args.begin(), "--force");  // each example traces to the same file
        }
        runnable.push_back(example);
        runs.push_back(std::move(args));
    }
    const std::vector<Result> results = RunTools(runs);
    // The later steps of a handshake answer a random challenge of the module's, and a key is
    // saved after it is loaded: alone, the module takes them and says they are out of sequence.
    static const std::regex later_step(
        "security (auth|identify) (token|finish)|cert download|key save");
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (std::regex_search(runnable[i], later_step)) {
            EXPECT_EQ(results[i].code, 1) << runnable[i];
            EXPECT_NE(results[i].err.find("module answered status 0x13"), std::string::npos)
                << runnable[i] << "\n"
                << results[i].err;
            continue;
        }
        EXPECT_EQ(results[i].code, 0) << runnable[i] << "\n"
                                      << Joined(runs[i]) << "\n"
                                      << results[i].err;
    }
    EXPECT_GT(runnable.size(), 70U);
    std::filesystem::remove_all(dir);
}

// On a terminal, help wraps to its width.
TEST(Cli, HelpWrapsToTheTerminal) {
    const Terminal pty;
    const winsize narrow{30, 60, 0, 0};
    ASSERT_EQ(ioctl(pty.master, TIOCSWINSZ, &narrow), 0);
    const int terminal = pty.OpenSide();
    ASSERT_GE(terminal, 0);
    Process p({"read", "--help"}, Launch{.stdout_fd = terminal});
    close(terminal);
    std::string screen;
    while (pty.ReadInto(screen, 2000) > 0) {
    }
    EXPECT_EQ(p.Wait().code, 0);
    EXPECT_NE(screen.find("Usage: karvello read"), std::string::npos) << screen;
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        EXPECT_LE(line.size(), 60U) << line;
    }
}

// A command line the tool cannot take: every line of the message starts with "karvello: ",
// names what was probably meant and the help to read; numbers are written as a person would.
TEST(Cli, CommandLineErrorsSayWhatWasMeant) {
    struct Case {
        std::vector<std::string> args;
        std::string err;  // all of standard error
    };
    const Case cases[] = {
        {{"inventroy"},
         "karvello: unknown command 'inventroy'; did you mean inventory?\n"
         "karvello: see 'karvello --help'\n"},
        {{"power", "gte"},
         "karvello: unknown command 'gte' after 'power'; did you mean get?\n"
         "karvello: see 'karvello power --help'\n"},
        {{"14443a", "fnd"},
         "karvello: unknown command 'fnd' after '14443a'; did you mean find?\n"
         "karvello: see 'karvello 14443a --help'\n"},
        {{"power"},
         "karvello: 'power' needs a subcommand: get, set\nkarvello: see 'karvello power --help'\n"},
        {{},
         "karvello: give a command, or several with -c or --script\n"
         "karvello: see 'karvello --help'\n"},
        {{"inventory", "--loop", "-n", "0"},
         "karvello: --count: '0' is outside 1..1000000000\n"
         "karvello: see 'karvello inventory --help'\n"},
        {{"inventory", "--loop", "--duration", "-1"},
         "karvello: --duration: '-1' is not a number of seconds above 0 (e.g. 10 or 0.5)\n"
         "karvello: see 'karvello inventory --help'\n"},
        {{"--sim-pacing", "200000000", "power", "get"},
         "karvello: --sim-pacing: '200000000' is outside 0..100000000\n"
         "karvello: see 'karvello power get --help'\n"},
        {{"read", "--bank", "user"},
         "karvello: read needs --count (or --dump FILE for the whole bank)\n"},
        {{"inventory", "--lop"},
         "karvello: The following argument was not expected: --lop; did you mean --loop?\n"
         "karvello: see 'karvello inventory --help'\n"},
        {{"--versoin"},
         "karvello: The following argument was not expected: --versoin; did you mean "
         "--version?\nkarvello: see 'karvello --help'\n"},
    };
    for (const Case& c : cases) {
        const Result r = RunTool(c.args);
        EXPECT_EQ(r.code, 2) << Joined(c.args);
        EXPECT_EQ(r.err, c.err) << Joined(c.args);
        EXPECT_EQ(r.out, "") << Joined(c.args);
    }
    // With --json the mistake is also an answer a program reads.
    const Result j = RunTool({"--json", "power", "set", "300"});
    EXPECT_EQ(j.code, 2);
    const Json error = Json::parse(j.out)["error"];
    EXPECT_EQ(error["reason"], "usage");
    EXPECT_EQ(error["message"], "POWER: '300' is outside 0..255");
    EXPECT_EQ(error["hints"], Json::array({"see 'karvello power set --help'"}));
    // "help" is a way to ask for help.
    const Result h = RunTool({"help", "power"});
    EXPECT_EQ(h.code, 0);
    EXPECT_NE(h.out.find("Usage: karvello power"), std::string::npos) << h.out;
}

}  // namespace

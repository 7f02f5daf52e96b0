// The tool used in the field: it never writes to what is not a reader, never falls back to the
// virtual module by accident, asks before destroying a tag, leaves no loop running on the module
// and ends with an exit status that says what happened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Karvello_API2.h"
#include "tool_process.h"

namespace {

using namespace karvello::clitest;
using namespace std::chrono_literals;

// Bytes that arrive on the device within `window` after it is opened: a loop left running on
// the module keeps sending.
std::size_t BytesOnTheLine(const std::string& device, std::chrono::milliseconds window) {
    int fd = -1;
    EXPECT_EQ(UhfOpenPort(&fd, device.c_str(), 3), 1) << device;
    std::size_t n = 0;
    const auto end = Clock::now() + window;
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) == 1) {
            unsigned char buf[4096];
            const ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0) n += static_cast<std::size_t>(got);
        }
    }
    UhfClosePort(fd);
    return n;
}

std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

TEST(CliPort, RefusesWhatIsNotASerialDeviceAndLeavesItUntouched) {
    const std::string dir = TempDir();
    const std::string settings = dir + "/settings.conf";
    const std::string content = "power = 30\nregion = EU\n";
    WriteFile(settings, content);
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string path;
        std::string kind;
    };
    const Case cases[] = {
        {{"-p", settings}, {}, settings, "a regular file, not a serial device"},
        {{}, {"KARVELLO_PORT=" + settings}, settings, "a regular file, not a serial device"},
        {{"-p", dir}, {}, dir, "a directory, not a serial device"},
        {{"-p", fifo}, {}, fifo, "a named pipe, not a serial device"},
        {{"-p", "/dev/null"},
         {},
         "/dev/null",
         "a character device but not a serial port or terminal"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"write", "--bank", "user", "--data", "CAFE"});
        const Result r = RunTool(args, Launch{.env = c.env});
        EXPECT_EQ(r.code, 3) << Joined(args) << r.err;
        EXPECT_EQ(FirstLine(r.err).rfind("karvello: refusing " + c.path + ": it is " + c.kind, 0),
                  0U)
            << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(ReadFile(settings), content);
    std::filesystem::remove_all(dir);
}

TEST(CliPort, AnEmptyPortIsAnErrorAndTheVirtualModuleIsAnnounced) {
    SimServer sim;
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int code;
        std::string err;  // the start of standard error
    };
    const std::string virtual_notice = "karvello: no --port given; using the virtual module on ";
    const Case cases[] = {
        {{"-p", ""}, {}, 2, "karvello: --port is empty\n"},
        {{"--port", "  "}, {}, 2, "karvello: --port is empty\n"},
        {{}, {"KARVELLO_PORT="}, 2, "karvello: KARVELLO_PORT is set but empty\n"},
        {{"--virtual", "-p", sim.device()},
         {},
         2,
         "karvello: --port and --virtual exclude each other"},
        {{},
         {"KARVELLO_PORT=/nonexistent/ttyUSB7"},
         3,
         "karvello: cannot open /nonexistent/ttyUSB7"},
        // KARVELLO_PORT is the default port; --port and --virtual win over it.
        {{}, {"KARVELLO_PORT=" + sim.device()}, 0, ""},
        {{"-p", sim.device()}, {"KARVELLO_PORT=/nonexistent/ttyUSB7"}, 0, ""},
        {{"--virtual"},
         {"KARVELLO_PORT=/nonexistent/ttyUSB7"},
         0,
         "karvello: using the virtual module on /dev/pts/"},
        {{}, {"KARVELLO_PORT"}, 0, virtual_notice},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"power", "get"});
        const Result r = RunTool(args, Launch{.env = c.env});
        const std::string what = Joined(c.env) + Joined(args);
        EXPECT_EQ(r.code, c.code) << what << r.err;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << what;
        if (c.code != 0) {
            EXPECT_EQ(r.out, "") << what;
            EXPECT_EQ(r.err.find("virtual module on"), std::string::npos) << what << r.err;
        } else {
            EXPECT_NE(r.out.find("power: "), std::string::npos) << what << r.out;
        }
    }
}

TEST(CliGuards, DestructiveCommandsNeedATargetOrYes) {
    SimServer sim;
    SimServer hf({"--front-end", "15693"});
    const std::string p = sim.device();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;  // the first line of standard error
    };
    const Case cases[] = {
        {{"kill"},
         2,
         "karvello: kill silences a tag for good, and without --epc it kills whichever tag "
         "answers first"},
        {{"lock", "--bank", "user", "--config", "perma-lock"},
         2,
         "karvello: lock with a permanent configuration cannot be undone, and without --epc it "
         "acts on whichever tag answers first"},
        {{"lock", "--bank", "epc", "--config", "1"}, 2, "karvello: lock with a permanent"},
        {{"-p", hf.device(), "15693", "lock", "--block", "2"},
         2,
         "karvello: 15693 lock locks the block for good, and without --uid it acts on the first "
         "tag that answers"},
        // A lock that can be undone needs no guard.
        {{"lock", "--bank", "user", "--config", "lock"}, 0, ""},
        {{"lock", "--bank", "user", "--config", "unlock"}, 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        if (args[0] != "-p") args.insert(args.begin(), {"-p", p});
        const Result r = RunTool(args);
        EXPECT_EQ(r.code, c.code) << Joined(args) << r.err;
        EXPECT_EQ(FirstLine(r.err).substr(0, c.err.size()), c.err) << r.err;
        if (c.code == 2) {
            EXPECT_NE(r.err.find("or --yes to go ahead"), std::string::npos) << r.err;
        }
    }

    // Nothing was done: all three tags answer, and block 2 of the ISO 15693 tag still takes a
    // write.
    auto tags = [&] {
        const Result r = RunTool({"-p", p, "--json", "inventory"});
        EXPECT_EQ(r.code, 0) << r.err;
        return Json::parse(r.out)["tags"].size();
    };
    EXPECT_EQ(tags(), 3U);
    EXPECT_EQ(
        RunTool({"-p", hf.device(), "15693", "write", "--block", "2", "--data", "01020304"}).code,
        0);

    // With a target, or --yes, the command goes ahead.
    Result r = RunTool({"-p", p, "kill", "--epc", "300833B2DDD9014000000001"});
    EXPECT_EQ(r.code, 0) << r.err;
    r = RunTool({"-p", p, "kill", "--yes"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(tags(), 1U);
    r = RunTool({"-p", hf.device(), "15693", "lock", "--block", "2", "--uid", "E004015012345678"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(
        RunTool({"-p", hf.device(), "15693", "write", "--block", "2", "--data", "01020304"}).code,
        1);
}

// However a loop ends, the module is told to stop and the line is quiet afterwards.
TEST(CliLoops, EveryWayOutStopsTheModule) {
    SimServer sim;
    struct Case {
        std::string name;
        std::vector<std::string> command;
        int signal;  // 0: the reader of standard output goes away (| head -3)
        int code;
    };
    const Case cases[] = {
        {"output closed", {"inventory", "--loop"}, 0, 141},
        {"SIGINT", {"inventory", "--loop"}, SIGINT, 130},
        {"SIGTERM", {"inventory", "--loop"}, SIGTERM, 143},
        {"SIGHUP", {"inventory", "--loop"}, SIGHUP, 129},
        {"HF loop, output closed", {"hf", "inventory", "--loop"}, 0, 141},
        {"radio test loop, SIGTERM", {"test", "single", "2200", "--loop"}, SIGTERM, 143},
        {"JSON stream, output closed", {"--json", "inventory", "--loop"}, 0, 141},
        {"JSON stream, SIGINT", {"--json", "hf", "inventory", "--loop"}, SIGINT, 130},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-p", sim.device()};
        args.insert(args.end(), c.command.begin(), c.command.end());
        Process p(args);
        ASSERT_TRUE(
            p.WaitFor([&] { return std::count(p.out.begin(), p.out.end(), '\n') >= 3; }, 10s))
            << c.name << p.err;
        if (c.signal == 0) {
            p.CloseOutput();
        } else {
            p.Signal(c.signal);
        }
        const Result r = p.Wait();
        EXPECT_EQ(r.code, c.code) << c.name << r.err;
        if (c.signal != 0) {
            EXPECT_NE(r.err.find("stopped by SIG" + std::string(sigabbrev_np(c.signal))),
                      std::string::npos)
                << c.name << r.err;
        } else {
            EXPECT_EQ(r.err, "") << c.name;
        }
        EXPECT_EQ(BytesOnTheLine(sim.device(), 500ms), 0U) << c.name;
    }
}

// The reader unplugged while a loop runs: what was read is shown, and the hang-up named.
TEST(CliLoops, AnUnpluggedReaderKeepsWhatWasRead) {
    for (const bool json : {false, true}) {
        SimServer sim;
        std::vector<std::string> args = {"-p", sim.device(), "inventory", "--loop"};
        if (json) args.insert(args.begin(), "--json");
        Process p(args);
        ASSERT_TRUE(
            p.WaitFor([&] { return std::count(p.out.begin(), p.out.end(), '\n') >= 3; }, 10s))
            << p.err;
        sim.process().Signal(SIGKILL);
        const Result r = p.Wait();
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_EQ(r.err,
                  "karvello: inventory (running loop) failed: line hung up (reader unplugged?)\n");
        if (!json) {
            EXPECT_NE(r.out.find("3 seen, "), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("(stopped by hang-up)\n"), std::string::npos) << r.out;
            continue;
        }
        // The last line sums up the reads that came before it, with the failure.
        const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
        const Json summary = Json::parse(last);
        EXPECT_EQ(summary["seen"].size(), 3U) << last;
        EXPECT_EQ(summary["stopped_by"], "hang-up");
        EXPECT_EQ(summary["error"]["reason"], "hangup");
    }
}

// A live table with more tags than the terminal has lines is clipped with a "+N more" line, so
// that each redraw replaces the last one instead of pushing copies into the scrollback.
TEST(CliLoops, TheLiveTableFitsTheTerminal) {
    const std::string dir = TempDir();
    std::string field = R"({"uhf": [)";
    for (int i = 0; i < 20; ++i) {
        char epc[32];
        std::snprintf(epc, sizeof epc, "E2000000000000000000%04X", i);
        field += std::string(i > 0 ? "," : "") + R"({"epc": ")" + epc + R"("})";
    }
    WriteFile(dir + "/field.json", field + "]}");

    const Terminal pty;
    const int master = pty.master;
    const int terminal = pty.OpenSide();
    ASSERT_GE(terminal, 0);
    termios raw{};
    tcgetattr(terminal, &raw);
    cfmakeraw(&raw);
    tcsetattr(terminal, TCSANOW, &raw);
    constexpr int kRows = 8;
    const winsize size{kRows, 80, 0, 0};
    ASSERT_EQ(ioctl(terminal, TIOCSWINSZ, &size), 0);

    std::string screen;
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) screen.append(buf, n);
    });
    // Replies paced as on a 9600 bit/s line: several redraws within the second.
    Process p({"--sim-field", dir + "/field.json", "--sim-pacing", "9600", "inventory", "--loop",
               "--duration", "1"},
              Launch{.stdout_fd = terminal});
    close(terminal);
    const Result r = p.Wait();
    reader.join();
    ASSERT_EQ(r.code, 0) << r.err;

    // Every redraw goes back up over fewer lines than the terminal has.
    const std::regex up("\x1b\\[([0-9]+)A\x1b\\[J");
    int redraws = 0;
    for (auto it = std::sregex_iterator(screen.begin(), screen.end(), up);
         it != std::sregex_iterator(); ++it) {
        EXPECT_LT(std::stoi((*it)[1]), kRows) << screen;
        ++redraws;
    }
    EXPECT_GE(redraws, 3) << screen;
    EXPECT_NE(screen.find(" more\n"), std::string::npos) << screen;
    // The final table, after the last redraw, is whole: a row for every tag seen.
    const std::string last = screen.substr(screen.rfind("\x1b[J"));
    EXPECT_EQ(last.find(" more\n"), std::string::npos) << last;
    std::smatch seen;
    ASSERT_TRUE(std::regex_search(last, seen, std::regex("\n([0-9]+) seen, "))) << last;
    EXPECT_GT(std::stoi(seen[1]), kRows) << last;
    // The rows, the heading, the summary and the virtual module's footer.
    EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), std::stoi(seen[1]) + 3) << last;
    std::filesystem::remove_all(dir);
}

TEST(CliExit, StatusSaysWhatHappened) {
    const std::string dir = TempDir();
    const std::string empty_field = dir + "/empty.json";
    WriteFile(empty_field, "{}");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;  // the first line of standard error without the virtual module's notice
    };
    const Case cases[] = {
        // Files that cannot be used: 3.
        {{"-s", "--key-file", dir + "/missing.key", "power", "get"},
         3,
         "karvello: cannot read " + dir + "/missing.key: No such file or directory"},
        {{"--virtual", "firmware", "update", "--yes", dir + "/missing.bin"},
         3,
         "karvello: cannot read " + dir + "/missing.bin: No such file or directory"},
        {{"--sim-field", dir + "/missing.json", "inventory"},
         3,
         "karvello: cannot read " + dir + "/missing.json: No such file or directory"},
        {{"decode", dir + "/missing.txt"},
         3,
         "karvello: cannot read " + dir + "/missing.txt: No such file or directory"},
        // An empty field: no tags is an answer, not a failure.
        {{"--sim-field", empty_field, "inventory"}, 0, ""},
        {{"--sim-field", empty_field, "14443a", "inventory"}, 0, ""},
        {{"--sim-field", empty_field, "15693", "inventory"}, 0, ""},
        {{"--sim-field", empty_field, "hf", "inventory"}, 0, ""},
        {{"--sim-field", empty_field, "multi-read", "--bank", "tid", "--count", "2"}, 0, ""},
    };
    for (const Case& c : cases) {
        const Result r = RunTool(c.args);
        EXPECT_EQ(r.code, c.code) << Joined(c.args) << r.err;
        EXPECT_EQ(FirstLine(Errors(r.err)), c.err) << Joined(c.args);
    }
    Result r = RunTool({"--json", "--sim-field", empty_field, "inventory"});
    EXPECT_EQ(Json::parse(r.out), Json::parse(R"({"tags": [], "virtual": true})"));
    r = RunTool({"--sim-field", empty_field, "inventory"});
    EXPECT_EQ(r.out,
              "EPC  PC    PC BITS\n0 tags\n(virtual module in this process: no reader was used; -p "
              "PORT for a reader)\n");

    // Standard output that cannot be written.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    r = RunTool({"power", "get"}, Launch{.stdout_fd = full});
    close(full);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(Errors(r.err), "karvello: cannot write standard output: No space left on device\n");

    // Ctrl-C during a long wait: the firmware packet whose answer is 3 s late is not waited for
    // (it is not counted as sent).
    const std::string image = dir + "/image.bin";
    WriteFile(image, std::string(1000, '\xA5'));
    Process p({"--virtual", "--sim-faults", "late:0,late:0,late:0,late:3000", "firmware", "update",
               "--yes", image});
    ASSERT_TRUE(p.WaitFor([&] { return p.err.find("virtual module") != std::string::npos; }, 10s));
    std::this_thread::sleep_for(1s);
    p.Signal(SIGINT);
    r = p.Wait();
    EXPECT_EQ(r.code, 130);
    EXPECT_EQ(FirstLine(Errors(r.err)),
              "karvello: firmware update interrupted after 0 of 2 packets (0 of 1000 bytes); the "
              "module keeps the old firmware until an update is finished");

    // Ctrl-C while a plain command waits for its answer.
    Process q({"--sim-faults", "late:3000", "power", "get"});
    ASSERT_TRUE(q.WaitFor([&] { return q.err.find("virtual module") != std::string::npos; }, 10s));
    std::this_thread::sleep_for(200ms);
    q.Signal(SIGINT);
    r = q.Wait();
    EXPECT_EQ(r.code, 130);
    EXPECT_EQ(Errors(r.err), "karvello: power get stopped by SIGINT\n");
    EXPECT_EQ(r.out, "");
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// A second `karvello sim` is refused a link that a running one serves; a link left behind by a
// server that was killed is taken over.
TEST(CliSim, ALinkInUseIsRefused) {
    const std::string dir = TempDir();
    const std::string link = dir + "/reader";
    SimServer first({"--link", link});
    for (const std::string& program : {std::string(KARVELLO_CLI), std::string(KARVELLO_SIM)}) {
        std::vector<std::string> args = {"--link", link};
        if (program == KARVELLO_CLI) args.insert(args.begin(), "sim");
        const Result r = RunTool(args, Launch{.program = program});
        EXPECT_EQ(r.code, 3) << program << r.err;
        EXPECT_NE(r.err.find("--link " + link + " is in use by another karvello sim (process "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("serving " + first.device()), std::string::npos) << r.err;
    }
    // The first server still has its link.
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), first.device());
    EXPECT_EQ(RunTool({"-p", link, "power", "get"}).code, 0);

    const std::string stale = dir + "/stale";
    {
        SimServer killed({"--link", stale});
        killed.process().Signal(SIGKILL);
        killed.process().Wait();
    }
    ASSERT_TRUE(std::filesystem::is_symlink(stale));
    SimServer next({"--link", stale});
    EXPECT_EQ(std::filesystem::read_symlink(stale).string(), next.device());
    EXPECT_EQ(RunTool({"-p", stale, "power", "get"}).code, 0);
    std::filesystem::remove_all(dir);
}

// A running `karvello sim` has its front end switched and its field changed from another
// terminal; a command that fails because of the front end says what to do.
TEST(CliSim, FrontEndAndFieldChangeWhileItRuns) {
    SimServer sim;
    const std::string p = sim.device();
    auto json = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-p", p, "--json"});
        const Result r = RunTool(args);
        EXPECT_EQ(r.code, 0) << Joined(args) << r.err;
        return r.code == 0 ? Json::parse(r.out) : Json();
    };

    // An ISO 14443A command moves the module to HF; UHF commands then fail, and say why.
    EXPECT_EQ(RunTool({"-p", p, "14443a", "read", "--block", "0"}).code, 0);
    Result r = RunTool({"-p", p, "inventory"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("the module may be working with another front end"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("karvello -p PORT sim front-end uhf"), std::string::npos) << r.err;
    EXPECT_EQ(json({"sim", "front-end"})["front_end"], "14443a");
    EXPECT_EQ(json({"sim", "front-end", "uhf"})["front_end"], "uhf");
    EXPECT_EQ(json({"inventory"})["tags"].size(), 3U);
    EXPECT_EQ(json({"sim", "front-end", "15693"})["front_end"], "15693");
    EXPECT_EQ(json({"15693", "inventory"})["uid"], "E004015012345678");
    EXPECT_TRUE(sim.Logged("front end switched to 15693"));

    // The field: list, place, remove.
    Json field = json({"sim", "field", "list"})["field"];
    EXPECT_EQ(field["uhf"].size(), 3U);
    EXPECT_EQ(field["iso14443a"].size(), 2U);
    EXPECT_EQ(field["iso15693"].size(), 1U);
    field = json({"sim", "field", "place", "--uhf", "E2000000000000000000ABCD", "--15693",
                  "E004010000000001"})["field"];
    EXPECT_EQ(field["uhf"][3]["epc"], "E2000000000000000000ABCD");
    EXPECT_EQ(field["iso15693"].size(), 2U);
    json({"sim", "front-end", "uhf"});
    EXPECT_EQ(json({"inventory"})["tags"].size(), 4U);
    const Json removed =
        json({"sim", "field", "remove", "E2000000000000000000ABCD", "04A2B3C4D5E680"})["removed"];
    EXPECT_EQ(removed[0]["kind"], "uhf");
    EXPECT_EQ(removed[1]["kind"], "iso14443a");
    field = json({"sim", "field", "list"})["field"];
    EXPECT_EQ(field["uhf"].size(), 3U);
    EXPECT_EQ(field["iso14443a"].size(), 1U);

    r = RunTool({"-p", p, "sim", "field", "remove", "ABCDEF"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "karvello: karvello sim: no tag or card in the field has the identifier ABCDEF\n");
    // A port that no karvello sim serves.
    r = RunTool({"-p", "/dev/null", "sim", "front-end", "uhf"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(FirstLine(r.err), "karvello: no karvello sim serves /dev/null");
}

// Each run starts the secure channel afresh: a second run against a module that keeps its
// keystreams fails, says why, and one session keeps one channel for many commands.
TEST(CliSecure, ASecondRunSaysWhyAndASessionKeepsOneChannel) {
    SimServer sim({"--key", kKey, "--iv", kIv});
    const std::vector<std::string> secure = {"-p", sim.device(), "-s", "--key", kKey, "--iv", kIv};
    auto run = [&](std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), secure.begin(), secure.end());
        return RunTool(args, input);
    };
    Result r = run({"power", "get"});
    EXPECT_EQ(r.code, 0) << r.err;
    r = run({"power", "get"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(FirstLine(r.err), "karvello: power get failed: no reply within 1000 ms");
    EXPECT_NE(r.err.find("each karvello run starts the secure channel's keystreams afresh"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("-c \"power get; inventory\""), std::string::npos) << r.err;

    sim.process().Signal(SIGUSR1);
    ASSERT_TRUE(sim.Logged("keystreams restarted"));
    r = run({"-c",
             "power get; inventory; read --bank tid --count 2; inventory --loop -n 3; "
             "power get"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("3 tags"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("data: E280 1105"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 seen, 3 reads"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.rfind("power: 30 (0x1E)\n"), r.out.size() - 17) << r.out;

    sim.process().Signal(SIGUSR1);
    Process& server = sim.process();
    ASSERT_TRUE(server.WaitFor(
        [&] {
            return server.err.find("restarted", server.err.find("restarted") + 1) !=
                   std::string::npos;
        },
        10s));
    r = run({"shell"}, "power get\ninventory\npower get\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("3 tags"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.rfind("power: 30 (0x1E)\n"), r.out.size() - 17) << r.out;
}

}  // namespace

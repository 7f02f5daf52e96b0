// The tool acts on the tag, the module and the port it was told to, and on nothing else: --epc
// names one tag, a change never goes to the virtual module unasked, a port has one user, a login's
// terminal is never written to, a trace destroys nothing, and a reply is named only for what it
// can be.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tool_process.h"

namespace {

using namespace karvello::clitest;
using namespace std::chrono_literals;

std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// A 96-bit tag (PC 3000) and a 112-bit tag whose EPC is the first one's PC + EPC.
constexpr const char* kShort = "E2801160600002054F5A1C01";
constexpr const char* kLong = "3000E2801160600002054F5A1C01";

std::string TwoTagField(const std::string& dir) {
    const std::string path = dir + "/two.json";
    WriteFile(path, std::string(R"({"uhf": [{"epc": ")") + kShort + R"("}, {"epc": ")" + kLong +
                        R"("}]})");
    return path;
}

// The terminal settings that matter to a person typing on it.
struct LineSettings {
    tcflag_t iflag = 0, oflag = 0, lflag = 0, cflag = 0;
    bool operator==(const LineSettings&) const = default;
};

LineSettings SettingsOf(const std::string& device) {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << device;
    termios t{};
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    return {t.c_iflag, t.c_oflag, t.c_lflag, t.c_cflag};
}

TEST(CliTarget, EpcMeansTheEpcAsInventoryPrintsIt) {
    const std::string dir = TempDir();
    SimServer sim({"--field", TwoTagField(dir)});
    const std::string p = sim.device();
    auto user_word = [&](const char* epc) {
        const Result r =
            RunTool({"-p", p, "--json", "read", "--bank", "user", "--count", "1", "--epc", epc});
        EXPECT_EQ(r.code, 0) << r.err;
        return Json::parse(r.out)["data"].get<std::string>();
    };

    // The long tag's EPC is also the short tag's PC + EPC: the module could take either, so a
    // command that changes a tag is refused before anything reaches one.
    struct Case {
        std::vector<std::string> args;
    };
    const Case refused[] = {
        {{"kill", "--epc", kLong}},
        {{"write", "--bank", "user", "--data", "CAFE", "--epc", kLong}},
        {{"erase", "--bank", "user", "--count", "1", "--epc", kLong}},
        {{"lock", "--bank", "user", "--config", "lock", "--epc", kLong}},
    };
    for (const Case& c : refused) {
        std::vector<std::string> args = {"-p", p};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = RunTool(args);
        EXPECT_EQ(r.code, 1) << Joined(args) << r.err;
        EXPECT_NE(FirstLine(r.err).find(std::string("--epc ") + kLong +
                                        " is also the PC + EPC of tag " + kShort),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("nothing was sent to a tag"), std::string::npos) << r.err;
    }
    const Result inventory = RunTool({"-p", p, "--json", "inventory"});
    ASSERT_EQ(inventory.code, 0) << inventory.err;
    EXPECT_EQ(Json::parse(inventory.out)["tags"].size(), 2U) << inventory.out;
    EXPECT_EQ(user_word(kShort), "0000");

    // The short tag's EPC names it alone.
    Result r = RunTool({"-p", p, "write", "--bank", "user", "--data", "CAFE", "--epc", kShort});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("tag:           ") + kShort), std::string::npos) << r.out;
    EXPECT_EQ(user_word(kShort), "CAFE");

    // Where the check cannot see the other tag (a select rule hides it from inventories, not
    // from requests that name a tag), the reply names the tag acted on: another one is a failure.
    ASSERT_EQ(RunTool({"-p", p, "select", "add", "--mask", kLong}).code, 0);
    r = RunTool({"-p", p, "--json", "write", "--bank", "user", "--data", "BEEF", "--epc", kLong});
    EXPECT_EQ(r.code, 1) << r.err;
    const Json j = Json::parse(r.out);
    EXPECT_EQ(j["tag"], kShort) << r.out;
    EXPECT_EQ(j["error"]["reason"], "other_tag") << r.out;
    EXPECT_EQ(FirstLine(r.err), std::string("karvello: write acted on tag ") + kShort +
                                    ", not on the tag asked for (--epc " + kLong + ")");
    std::filesystem::remove_all(dir);
}

TEST(CliModule, ChangesNeedAPortOrVirtualAndVirtualResultsSaySo) {
    const std::string dir = TempDir();
    const std::string image = dir + "/image.bin";
    WriteFile(image, std::string(100, '\xA5'));
    const std::vector<std::vector<std::string>> changing = {
        {"write", "--bank", "user", "--data", "CAFE", "--epc", "E2801160600002054F5A1C01"},
        {"erase", "--bank", "user", "--count", "1"},
        {"lock", "--bank", "user", "--config", "lock"},
        {"kill", "--yes"},
        {"firmware", "update", "--yes", image},
        {"factory-reset", "--yes"},
        {"security", "key", "download", "--type", "1", "000102030405060708090A0B0C0D0E0F"},
        {"super", "write", "--data", "BEEF"},
        {"14443a", "write", "--block", "5", "--data", "01020304"},
        {"15693", "write", "--block", "3", "--data", "AABBCCDD"},
    };
    // As under sudo, cron or systemd: no KARVELLO_PORT, no environment at all.
    for (const auto& args : changing) {
        std::vector<std::string> all = {"-i", KARVELLO_CLI};
        all.insert(all.end(), args.begin(), args.end());
        const Result r = RunTool(all, Launch{.program = "/usr/bin/env"});
        EXPECT_EQ(r.code, 2) << Joined(args) << r.err;
        EXPECT_EQ(FirstLine(r.err), "karvello: " + args[0] +
                                        (args[0] == "security"   ? " key download"
                                         : args[0] == "firmware" ? " update"
                                         : args[0] == "super"    ? " write"
                                         : args[0][0] == '1'     ? " write"
                                                                 : "") +
                                        " changes a tag or the module, and no port was given (no "
                                        "--port, no KARVELLO_PORT): nothing was done")
            << r.err;
        EXPECT_EQ(r.err.find("virtual module on"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Asked for, the virtual module does them, and each result says where it came from.
    for (const auto& args : changing) {
        std::vector<std::string> all = {"-i", KARVELLO_CLI, "--virtual", "--json"};
        all.insert(all.end(), args.begin(), args.end());
        const Result r = RunTool(all, Launch{.program = "/usr/bin/env"});
        EXPECT_EQ(r.code, 0) << Joined(args) << r.err;
        EXPECT_EQ(Json::parse(r.out)["virtual"], true) << Joined(args) << r.out;
    }
    // What only reads may use it without --virtual; it says so too, in text and JSON.
    Result r = RunTool({"-i", KARVELLO_CLI, "power", "get"}, Launch{.program = "/usr/bin/env"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\n(virtual module in this process: no reader was used"),
              std::string::npos)
        << r.out;
    // A reader on a port is no virtual module.
    SimServer sim;
    r = RunTool({"-p", sim.device(), "--json", "power", "get"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(Json::parse(r.out).contains("virtual")) << r.out;
    std::filesystem::remove_all(dir);
}

TEST(CliPort, OneProcessAtATimeAndItsSettingsAreRestored) {
    SimServer sim;
    const std::string p = sim.device();
    const LineSettings before = SettingsOf(p);
    Process loop({"-p", p, "inventory", "--loop"});
    ASSERT_TRUE(loop.WaitFor(
        [&] {
            return loop.out.find("reads") != std::string::npos ||
                   loop.out.find("3000") != std::string::npos;
        },
        10s))
        << loop.err;
    // A second user is refused, told who holds the port, and the loop goes on undisturbed.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-p", p, "power", "get"},
          std::vector<std::string>{"-p", p, "inventory", "--loop", "--count", "2"}}) {
        const Result r = RunTool(args);
        EXPECT_EQ(r.code, 3) << r.err;
        EXPECT_EQ(FirstLine(r.err), "karvello: " + p + " is in use: held by process " +
                                        std::to_string(loop.pid()) +
                                        " (karvello); it was not touched");
        EXPECT_EQ(r.out, "");
    }
    // A user who is not root does not even get the port open: it is in exclusive mode.
    ASSERT_EQ(chmod(p.c_str(), 0666), 0);
    const Result other =
        RunTool({"-p", p, "power", "get"}, Launch{.as_user = static_cast<uid_t>(65534)});
    EXPECT_EQ(other.code, 3) << other.err;
    EXPECT_EQ(FirstLine(other.err), "karvello: " + p + " is in use: held by process " +
                                        std::to_string(loop.pid()) +
                                        " (karvello); it was not touched");
    std::this_thread::sleep_for(200ms);
    loop.Signal(SIGINT);
    const Result l = loop.Wait();
    EXPECT_EQ(l.code, 130) << l.err;
    EXPECT_NE(l.out.find("(stopped by signal)"), std::string::npos) << l.out;
    EXPECT_EQ(Errors(l.err), "karvello: inventory stopped by SIGINT\n");
    // The port is free again, and left with the settings it had.
    EXPECT_EQ(SettingsOf(p), before);
    EXPECT_EQ(RunTool({"-p", p, "power", "get"}).code, 0);
    EXPECT_EQ(SettingsOf(p), before);
}

// A loop whose process was killed before it could stop it keeps the module sending: the next run
// notices, stops it, says so, and gets its own answers.
TEST(CliPort, ALoopLeftByAKilledProcessIsStopped) {
    SimServer sim;
    const std::string p = sim.device();
    {
        Process loop({"-p", p, "inventory", "--loop"});
        ASSERT_TRUE(loop.WaitFor([&] { return loop.out.find("3000") != std::string::npos; }, 10s))
            << loop.err;
        loop.Signal(SIGKILL);
        loop.Wait();
    }
    Result r = RunTool({"-p", p, "power", "get"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "karvello: the module on " + p +
                         " was running a loop that an earlier process left behind; it was "
                         "stopped\n");
    EXPECT_EQ(r.out, "power: 30 (0x1E)\n");
    r = RunTool({"-p", p, "power", "get"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");  // a quiet module is not mentioned
}

TEST(CliPort, ALoginsTerminalIsNeverWrittenTo) {
    Terminal login;
    const LineSettings before = SettingsOf(login.path);
    // A session whose controlling terminal it is, as a login shell's.
    const pid_t shell = fork();
    if (shell == 0) {
        setsid();
        const int fd = open(login.path.c_str(), O_RDWR);  // becomes the controlling terminal
        if (fd < 0) _exit(1);
        pause();
        _exit(0);
    }
    ASSERT_GT(shell, 0);
    std::this_thread::sleep_for(200ms);
    const Result r = RunTool({"-p", login.path, "power", "get"});
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_EQ(FirstLine(r.err), "karvello: refusing " + login.path +
                                    ": it is the controlling terminal of session " +
                                    std::to_string(shell) +
                                    " (test_cli_owners), a login's terminal and not a reader; "
                                    "nothing was written to it");
    // Not a byte reached the session, and its settings are as they were.
    pollfd pfd{login.master, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 100), 0);
    EXPECT_EQ(SettingsOf(login.path), before);
    kill(shell, SIGKILL);
    waitpid(shell, nullptr, 0);
}

TEST(CliTrace, ATraceNeverDestroysOrLoses) {
    const std::string dir = TempDir();
    const std::string key = dir + "/key.txt";
    const std::string& key_text = kKeyFile;
    WriteFile(key, key_text);
    const std::string old_trace = dir + "/old.log";
    WriteFile(old_trace, "yesterday's trace\n");
    const std::string words = dir + "/words.bin";
    WriteFile(words, "ABCD");
    const std::string epc = "E2801160600002054F5A1C01";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;  // the first line of standard error, without the module's notice
    };
    const Case cases[] = {
        {{"--trace", "/dev/full", "power", "get"},
         3,
         "karvello: cannot write the trace /dev/full: No space left on device"},
        {{"-s", "--key-file", key, "--trace", key, "--force", "power", "get"},
         3,
         "karvello: refusing --trace " + key + ": it is " + key +
             ", which this command reads; it was left unchanged"},
        {{"--virtual", "--trace", words, "--force", "write", "--bank", "user", "--from", words,
          "--epc", epc},
         3,
         "karvello: refusing --trace " + words + ": it is " + words +
             ", which this command reads; it was left unchanged"},
        {{"--trace", old_trace, "power", "get"},
         3,
         "karvello: refusing --trace " + old_trace +
             ": the file exists (18 bytes) and was left "
             "unchanged"},
    };
    for (const Case& c : cases) {
        const Result r = RunTool(c.args);
        EXPECT_EQ(r.code, c.code) << Joined(c.args) << r.err;
        EXPECT_EQ(FirstLine(Errors(r.err)), c.err) << Joined(c.args);
        EXPECT_EQ(r.out, "") << Joined(c.args);
    }
    EXPECT_EQ(ReadFile(key), key_text);
    EXPECT_EQ(ReadFile(words), "ABCD");
    EXPECT_EQ(ReadFile(old_trace), "yesterday's trace\n");
    // --force overwrites an old trace, as it says.
    const Result r = RunTool({"--trace", old_trace, "--force", "power", "get"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(ReadFile(old_trace).find("send = "), std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST(CliHf, AReplyIsNamedOnlyForWhatItCanBe) {
    SimServer sim;  // on its UHF front end: a 14443A inventory gets a UHF tag record back
    Result r = RunTool({"-p", sim.device(), "--json", "14443a", "inventory"});
    EXPECT_EQ(r.code, 1) << r.err;
    const Json j = Json::parse(r.out);
    EXPECT_FALSE(j.contains("uid")) << r.out;
    EXPECT_EQ(j["data"], std::string("0E3000") + "E2801160600002054F5A1C01") << r.out;
    EXPECT_EQ(j["error"]["reason"], "not_a_card") << r.out;
    ASSERT_EQ(RunTool({"-p", sim.device(), "sim", "front-end", "14443a"}).code, 0);
    r = RunTool({"-p", sim.device(), "--json", "14443a", "inventory"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Json::parse(r.out)["uid"], "04A2B3C4D5E680");
}

TEST(CliGuards, WritesThatCannotBeUndoneNeedATargetOrYes) {
    const std::string dir = TempDir();
    SimServer sim;
    const std::string p = sim.device();
    WriteFile(dir + "/blocks.bin", "ABCDEFGH");  // blocks 1 and 2
    WriteFile(dir + "/words.bin", "ABCD");
    const std::string image = dir + "/image.bin";
    WriteFile(image, std::string(2000, '\xA5'));
    std::filesystem::create_directory(dir + "/folder");
    const std::string info_before = RunTool({"-p", p, "--json", "info"}).out;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;  // the first line of standard error
    };
    const Case cases[] = {
        {{"firmware", "update", image},
         2,
         "karvello: firmware update replaces the module's firmware; add --yes to go ahead"},
        {{"firmware", "update", "--yes", "/etc/passwd"},
         3,
         "karvello: /etc/passwd is plain text, not a firmware image; nothing was sent"},
        {{"firmware", "update", "--yes", dir + "/folder"},
         3,
         "karvello: cannot read " + dir + "/folder: it is a directory"},
        {{"14443a", "write", "--block", "2", "--data", "FFFFFFFF"},
         2,
         "karvello: 14443a write to block 2: blocks 2 (lock bytes) and 3 (one-time bits) cannot "
         "be written back, and the card answering first is written"},
        {{"14443a", "write", "--block", "1", "--from", dir + "/blocks.bin"},
         2,
         "karvello: 14443a write to block 2: blocks 2"},
        {{"erase", "--bank", "user", "--count", "0"},
         2,
         "karvello: erase --count 0 clears the whole bank, and without --epc of whichever tag "
         "answers first"},
        {{"write", "--bank", "user", "--from", dir + "/words.bin"},
         2,
         "karvello: write --from needs --epc: a file goes in several requests, and without a "
         "target each may reach another tag"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-p", p};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = RunTool(args);
        EXPECT_EQ(r.code, c.code) << Joined(args) << r.err;
        EXPECT_EQ(FirstLine(r.err).substr(0, c.err.size()), c.err) << r.err;
    }
    // Nothing reached the module: its firmware is the same.
    EXPECT_EQ(RunTool({"-p", p, "--json", "info"}).out, info_before);
    // With --yes (or a target) they go ahead.
    EXPECT_EQ(RunTool({"-p", p, "firmware", "update", "--yes", "--no-progress", image}).code, 0);
    EXPECT_NE(RunTool({"-p", p, "--json", "info"}).out, info_before);
    EXPECT_EQ(RunTool({"-p", p, "erase", "--bank", "user", "--count", "0", "--yes"}).code, 0);
    std::filesystem::remove_all(dir);
}

}  // namespace

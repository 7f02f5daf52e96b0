// The karvello tool as a user runs it: a process with arguments, standard output, standard error
// and an exit status, talking to the virtual module (in its own process, or `karvello sim`):
// inventories, the frequency plan, the sim server, firmware updates, failures and every family's
// subcommands on each channel. Help and command-line mistakes are test_cli_help.cpp's, decoding
// captures test_cli_decode.cpp's.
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

TEST(Cli, InventoryListsTheDefaultField) {
    const Result r = RunTool({"inventory"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(std::regex_match(
        r.err,
        std::regex("karvello: no --port given; using the virtual module on /dev/pts/[0-9]+\n")))
        << r.err;
    for (const char* epc : kEpcs)
        EXPECT_NE(r.out.find(std::string(epc) + "  3000  96-bit EPC, UMI 0, XI 0, NSI 0x000"),
                  std::string::npos)
            << r.out;
    EXPECT_NE(r.out.find("3 tags"), std::string::npos);

    const Result j = RunTool({"--json", "inventory"});
    ASSERT_EQ(j.code, 0) << j.err;
    const Json tags = Json::parse(j.out)["tags"];
    ASSERT_EQ(tags.size(), 3U) << j.out;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(tags[i]["epc"], kEpcs[i]);

    // A module whose records carry more than the EPC: its layout is found in the reply (or
    // given with --layout); a layout that does not fit the replies shows the bytes and fails
    // with what to give, never a wrong tag.
    const std::string dir = TempDir();
    WriteFile(dir + "/field.json",
              R"({"uhf": [{"epc": "E2801160600002054F5A1C01", "rssi": -48, "antenna": 2}],
                  "report": ["rssi", "antenna"]})");
    const std::vector<std::string> field = {"--sim-field", dir + "/field.json", "--json",
                                            "inventory"};
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, {"--layout", "count len pc epc rssi antenna"}}) {
        std::vector<std::string> args = field;
        args.insert(args.end(), extra.begin(), extra.end());
        const Result rich = RunTool(args);
        ASSERT_EQ(rich.code, 0) << rich.err;
        const Json tag = Json::parse(rich.out)["tags"][0];
        EXPECT_EQ(tag["epc"], kEpcs[0]);
        EXPECT_EQ(tag["rssi"], -48.0) << tag;
        EXPECT_EQ(tag["antenna"], 2) << tag;
    }
    std::vector<std::string> args = field;
    args.insert(args.end(), {"--layout", "count len pc epc"});
    const Result unfit = RunTool(args);
    EXPECT_EQ(unfit.code, 1) << unfit.err;
    const Json error = Json::parse(unfit.out);
    EXPECT_EQ(error["error"]["reason"], "layout") << unfit.out;
    EXPECT_EQ(error["data"].get<std::string>().substr(0, 6), "010E30") << unfit.out;
    EXPECT_FALSE(error.contains("tags")) << unfit.out;
    EXPECT_NE(unfit.err.find("--layout \"count len pc epc rssi antenna\""), std::string::npos)
        << unfit.err;

    // A loop finds it from its first reply, says so, and its table shows RSSI, antenna and the
    // read rate of each tag.
    args = field;
    args.insert(args.end(), {"--loop", "--count", "3"});
    const Result loop = RunTool(args);
    ASSERT_EQ(loop.code, 0) << loop.err;
    EXPECT_NE(loop.err.find("karvello: the replies read as --layout \"len pc epc rssi antenna\"\n"),
              std::string::npos)
        << loop.err;
    const std::string last = loop.out.substr(loop.out.rfind("{\"type\":\"summary\""));
    const Json seen = Json::parse(last)["seen"][0];
    EXPECT_EQ(seen["count"], 3);
    EXPECT_EQ(seen["rssi"], -48.0);
    EXPECT_EQ(seen["antenna"], 2);
    EXPECT_GT(seen["per_second"].get<double>(), 0.0);
    std::filesystem::remove_all(dir);
}

// The frequency plan by field name and as channels in MHz, read from the record as the
// module's fields give it (the factory plan: start 0x0386, 50 channels, spacing 5).
TEST(Cli, FrequencyPlanShowsItsFieldsAndChannels) {
    Result r = RunTool({"--json", "frequency", "get"});
    ASSERT_EQ(r.code, 0) << r.err;
    const Json j = Json::parse(r.out);
    EXPECT_EQ(j["frequency_plan"], "0001038600320501");
    EXPECT_EQ(j["plan"], Json::parse(R"({"mode": 0, "base": 1, "start": 902, "decimal": 0,
                                          "channels": 50, "spacing": 5, "hop": 1})"));
    const Json mhz = j["channels_mhz"];
    ASSERT_EQ(mhz.size(), 50U) << r.out;
    EXPECT_DOUBLE_EQ(mhz.front().get<double>(), 902.0);
    EXPECT_DOUBLE_EQ(mhz[1].get<double>(), 902.5);
    EXPECT_DOUBLE_EQ(mhz.back().get<double>(), 926.5);
    EXPECT_NE(j["channels_reading"].get<std::string>().find("as the module's fields read"),
              std::string::npos);

    // A plan set by its fields is shown back the same way, in the table a person reads.
    r = RunTool({"frequency", "set", "--mode", "1", "--base", "0", "--start", "0394", "--dec", "0",
                 "--channels", "4", "--spacing", "5", "--hop", "0"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* line :
         {"frequency plan: 01 00 03 94 00 04 05 00\n", "  start     916\n", "  channels  4\n",
          "  spacing   5\n", "as the module's fields read", "\n  916.0  916.5  917.0  917.5\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_EQ(r.out.find("918.0"), std::string::npos) << r.out;
}

TEST(Cli, InventoryLoopCountsReadsAndStopsOnCtrlC) {
    // Not a terminal: one line per read, with the tag's count so far, then the summary.
    const Result r = RunTool({"inventory", "--loop", "--count", "5"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string reads = std::string(kEpcs[0]) + "  3000  1\n" + kEpcs[1] + "  3000  1\n" +
                              kEpcs[2] + "  3000  1\n" + kEpcs[0] + "  3000  2\n" + kEpcs[1] +
                              "  3000  2\n";
    EXPECT_EQ(r.out.substr(0, reads.size()), reads);
    const std::string summary = "3 seen, 5 reads in 5 replies, ";
    EXPECT_EQ(r.out.substr(reads.size(), summary.size()), summary) << r.out;

    // Many tags per reply, as a JSON stream: a line per read as it arrives in the tag layer's
    // form (type, monotonic t, EPC, PC) with the time, the tag's count so far, the reply's status
    // and data field; the summary last.
    const Result m = RunTool({"--json", "inventory", "--loop", "--mode", "0x03", "--count", "2"});
    ASSERT_EQ(m.code, 0) << m.err;
    std::vector<Json> lines;
    std::istringstream text(m.out);
    for (std::string line; std::getline(text, line);) lines.push_back(Json::parse(line));
    ASSERT_EQ(lines.size(), 7U) << m.out;
    const std::string field = "030E" + std::string("3000") + kEpcs[0] + "0E" + "3000" + kEpcs[1] +
                              "0E" + "3000" + kEpcs[2];
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_TRUE(
            std::regex_match(lines[i]["time"].get<std::string>(),
                             std::regex("20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}Z")))
            << lines[i];
        EXPECT_EQ(lines[i]["type"], "read");
        EXPECT_TRUE(lines[i]["t"].is_number_integer()) << lines[i];
        EXPECT_EQ(lines[i]["epc"], kEpcs[i % 3]);
        EXPECT_EQ(lines[i]["pc"], "3000");
        EXPECT_EQ(lines[i]["count"], i / 3 + 1);
        EXPECT_EQ(lines[i]["status"], 0);
        EXPECT_EQ(lines[i]["data"], field);
    }
    EXPECT_EQ(lines[6]["type"], "summary");
    EXPECT_EQ(lines[6]["reads"], 6);
    Json last_seen = lines[6]["seen"][2];
    EXPECT_GT(last_seen["per_second"].get<double>(), 0.0) << last_seen;  // a rate, not timed
    last_seen.erase("per_second");
    EXPECT_EQ(last_seen, Json({{"epc", kEpcs[2]}, {"pc", "3000"}, {"count", 2}}));

    // Ctrl-C ends the loop: the loop is stopped, the summary printed, exit 130 as for any
    // interrupted command.
    Process p({"inventory", "--loop"});
    ASSERT_TRUE(
        p.WaitFor([&] { return p.out.find('\n') != std::string::npos; }, std::chrono::seconds(10)));
    p.Signal(SIGINT);
    const Result s = p.Wait();
    EXPECT_EQ(s.code, 130) << s.err;
    EXPECT_NE(s.out.find("(stopped by signal)\n"), std::string::npos) << s.out;
    EXPECT_EQ(Errors(s.err), "karvello: inventory stopped by SIGINT\n");
}

// `karvello sim` and karvello-sim are one server with the same options.
TEST(Cli, SimServerKeepsWhatWasWrittenForTheNextRun) {
    const struct {
        const char* name;
        const char* program;
        std::vector<std::string> args;
    } servers[] = {
        {"karvello sim", KARVELLO_CLI, {"sim"}},
        {"karvello-sim", KARVELLO_SIM, {}},
    };
    for (const auto& server : servers) {
        SCOPED_TRACE(server.name);
        const std::string dir = TempDir();
        const std::string link = dir + "/reader";
        std::vector<std::string> args = server.args;
        args.insert(args.end(), {"--link", link});
        Process sim(args, Launch{.program = server.program});
        ASSERT_TRUE(sim.WaitFor([&] { return sim.out.find('\n') != std::string::npos; },
                                std::chrono::seconds(10)))
            << sim.err;
        const std::string device = sim.out.substr(0, sim.out.find('\n'));
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), device);

        Result w =
            RunTool({"-p", link, "write", "--bank", "user", "--ptr", "2", "--data", "CAFE F00D"});
        ASSERT_EQ(w.code, 0) << w.err;
        EXPECT_EQ(w.err, "");
        EXPECT_NE(w.out.find(std::string("tag:           ") + kEpcs[0]), std::string::npos)
            << w.out;
        Result r = RunTool(
            {"-p", device, "--json", "read", "--bank", "user", "--ptr", "0", "--count", "4"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(Json::parse(r.out)["data"], "00000000CAFEF00D");

        // The same through the tag's EPC, on another tag.
        w = RunTool({"-p", link, "write", "--bank", "user", "--data", "1234", "--epc", kEpcs[2]});
        ASSERT_EQ(w.code, 0) << w.err;
        r = RunTool({"-p", link, "read", "--bank", "user", "--count", "1", "--epc", kEpcs[2]});
        EXPECT_NE(r.out.find("data: 1234\n"), std::string::npos) << r.out;
        r = RunTool({"-p", link, "read", "--bank", "user", "--count", "1", "--epc", kEpcs[1]});
        EXPECT_NE(r.out.find("data: 0000\n"), std::string::npos) << r.out;

        sim.Signal(SIGTERM);
        const Result end = sim.Wait();
        EXPECT_EQ(end.code, 0) << end.err;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
        std::filesystem::remove_all(dir);
    }
}

TEST(Cli, FirmwareUpdateReportsProgress) {
    const std::string dir = TempDir();
    const std::string image = dir + "/image.bin";
    WriteFile(image, std::string(20000, '\xA5'));
    const Result r = RunTool({"--virtual", "firmware", "update", "--yes", image});
    ASSERT_EQ(r.code, 0) << r.err;
    // Standard error is not a terminal: a line per tenth of the image, the last one complete.
    std::istringstream lines(Errors(r.err));
    std::string line, last;
    int progress_lines = 0;
    const std::regex progress(
        "firmware: [0-9]+/40 packets, [0-9]+/20000 bytes, [0-9.]+ KiB/s, [0-9]+:[0-9]{2} left");
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, progress)) << line;
        ++progress_lines;
        last = line;
    }
    EXPECT_GE(progress_lines, 5);
    const std::string complete = "firmware: 40/40 packets, 20000/20000 bytes, ";
    EXPECT_EQ(last.substr(0, complete.size()), complete);
    EXPECT_NE(r.out.find("packets:     40\n"), std::string::npos) << r.out;
    std::filesystem::remove_all(dir);
}

TEST(Cli, FirmwareUpdateStopsCleanlyOnCtrlC) {
    const std::string dir = TempDir();
    const std::string image = dir + "/image.bin";
    WriteFile(image, std::string(300000, '\x11'));
    // Replies paced as on a 9600 bit/s line leave time to interrupt.
    Process p({"--virtual", "--sim-pacing", "9600", "firmware", "update", "--yes", image});
    ASSERT_TRUE(p.WaitFor([&] { return p.err.find("firmware: ") != std::string::npos; },
                          std::chrono::seconds(20)))
        << p.err;
    p.Signal(SIGINT);
    const Result r = p.Wait();
    EXPECT_EQ(r.code, 130);
    std::smatch m;
    const std::string err = Errors(r.err);
    ASSERT_TRUE(std::regex_search(
        err, m,
        std::regex(
            "\nkarvello: firmware update interrupted after ([0-9]+) of 586 packets \\(([0-9]+) of "
            "300000 bytes\\)[^\n]*\n$")))
        << err;
    const long sent = std::stol(m[1]);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 586);
    EXPECT_EQ(std::stol(m[2]), sent * 512);
    std::filesystem::remove_all(dir);
}

TEST(Cli, FailuresNameTheStatusByteOnOneLine) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string line;
    };
    const Case cases[] = {
        {{"read", "--bank", "user", "--ptr", "500", "--count", "2"},
         1,
         "karvello: read failed: module answered status 0x03"},
        {{"power", "set", "200"}, 1, "karvello: power set failed: module answered status 0x11"},
        {{"--sim-faults", "drop", "power", "get"},
         1,
         "karvello: power get failed: no reply within 1000 ms"},
        {{"--sim-faults", "bad-trailer", "inventory"},
         1,
         "karvello: inventory failed: reply failed its CRC"},
        {{"--sim-faults", "corrupt-header", "power", "get"},
         1,
         "karvello: power get failed: garbled reply (wrong speed or noise?)"},
        {{"--sim-faults", "noise,split:20", "power", "get"}, 0, ""},  // faults the link survives
        {{"--virtual", "--sim-faults", "wrong-code", "security", "random"},
         1,
         "karvello: security random failed: reply to another command"},
        {{"--sim-faults", "wrong-code", "power", "get"},
         1,
         "karvello: power get failed: reply to another command"},
        {{"--virtual", "--sim-faults", "drop", "factory-reset", "--yes"},
         1,
         "karvello: factory-reset (request) failed: no reply within 1000 ms"},
        {{"-s", "power", "get"},
         2,
         "karvello: --secure needs a key: --key and --iv, --key-file or --key-env"},
    };
    // Side by side: several wait out a time limit.
    std::vector<std::vector<std::string>> runs;
    for (const Case& c : cases) runs.push_back(c.args);
    std::vector<Result> results = RunTools(runs);
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(results[i].code, c.code) << c.line << "\n" << results[i].err;
        EXPECT_EQ(Errors(results[i].err), c.line.empty() ? "" : c.line + "\n");
    }

    // The reason in JSON, for programs.
    struct Reason {
        std::vector<std::string> args;
        std::string reason;
    };
    const Reason reasons[] = {
        {{"--sim-faults", "drop", "power", "get"}, "silent"},
        {{"--sim-faults", "bad-trailer", "power", "get"}, "bad_crc"},
        {{"--sim-faults", "corrupt-header", "power", "get"}, "garbled"},
        {{"--sim-faults", "wrong-code", "power", "get"}, "wrong_code"},
        {{"read", "--bank", "user", "--ptr", "500", "--count", "2"}, "status"},
    };
    runs.clear();
    for (const Reason& c : reasons) {
        runs.push_back(c.args);
        runs.back().insert(runs.back().begin(), "--json");
    }
    results = RunTools(runs);
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Result& r = results[i];
        EXPECT_EQ(r.code, 1) << Joined(runs[i]);
        const Json error = Json::parse(r.out)["error"];
        EXPECT_EQ(error["reason"], reasons[i].reason) << r.out;
        EXPECT_EQ("karvello: " + error["message"].get<std::string>() + "\n", Errors(r.err));
    }

    // With --json the failure is also a JSON object on standard output.
    const Result j = RunTool({"--json", "power", "set", "200"});
    EXPECT_EQ(j.code, 1);
    EXPECT_EQ(Json::parse(j.out), Json::parse(R"({"error": {"reason": "status", "status": 17,
                              "message": "power set failed: module answered status 0x11"},
                              "virtual": true})"));
}

TEST(Cli, UnopenablePortNamesPathAndReason) {
    const Result missing = RunTool({"-p", "/nonexistent/ttyS9", "power", "get"});
    EXPECT_EQ(missing.code, 3);
    EXPECT_EQ(missing.err.substr(0, missing.err.find('\n')),
              "karvello: cannot open /nonexistent/ttyS9: No such file or directory");

    // A terminal the user may not open: a pseudo-terminal with mode 0. Root may open anything,
    // so as root the tool runs as nobody, which needs to reach the tool in the build tree.
    if (geteuid() == 0) {
        for (std::filesystem::path at = std::filesystem::path(KARVELLO_CLI).parent_path();
             at != at.root_path(); at = at.parent_path()) {
            struct stat st {};
            if (stat(at.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) {
                GTEST_SKIP() << at << " is closed to other users: the tool cannot run as nobody";
            }
        }
    }
    const Terminal terminal;
    const std::string& node = terminal.path;
    chmod(node.c_str(), 0);
    Process p({"-p", node, "power", "get"}, {},
              geteuid() == 0 ? std::optional<uid_t>(65534) : std::nullopt);
    const Result denied = p.Wait();
    EXPECT_EQ(denied.code, 3);
    EXPECT_NE(denied.err.find("karvello: cannot open " + node + ": Permission denied\n"),
              std::string::npos)
        << denied.err;
    EXPECT_NE(denied.err.find("with mode c---------"), std::string::npos) << denied.err;
    EXPECT_NE(denied.err.find("dialout"), std::string::npos) << denied.err;
    EXPECT_NE(denied.err.find("SELinux"), std::string::npos) << denied.err;
}

// Every family's subcommands against the in-process module, on each channel.
TEST(Cli, SubcommandsWorkOnEveryChannel) {
    const std::string dir = TempDir();
    WriteFile(dir + "/key", kKeyFile);
    setenv("KARVELLO_TEST_KEY", (std::string(kKey) + " " + kIv).c_str(), 1);
    const std::vector<std::vector<std::string>> channels = {
        {"--virtual"},
        {"--virtual", "-a", "1234"},
        {"--virtual", "-s", "--key", kKey, "--iv", kIv},
        {"--virtual", "-s", "-a", "00FF", "--key-file", dir + "/key"},
        {"--virtual", "-s", "--key-env", "KARVELLO_TEST_KEY"},
    };
    struct Case {
        std::vector<std::string> args;
        std::string expect;  // in standard output
    };
    const std::vector<Case> cases = {
        {{"info"}, "KRV-M100"},
        {{"power", "set", "20"}, "power: 20"},
        {{"frequency", "set", "--record", "0100010205100200"}, "01 00 01 02 05 10 02 00"},
        {{"register", "set", "--addr", "0x10", "--value", "AB"}, "value:   AB"},
        {{"antenna", "2"}, "selected: 2"},
        {{"stop"}, "stopped: true"},
        {{"factory-reset", "--yes"}, "reset: true"},
        {{"inventory", "--loop", "--count", "4"}, "3 seen, 4 reads"},
        {{"select", "add", "--mask", "3008", "--action", "0"}, "mask: 30 08"},
        {{"lock", "--bank", "user", "--config", "lock"}, "config: 2"},
        {{"kill", "--epc", kEpcs[1]}, std::string("tag:    ") + kEpcs[1]},
        {{"erase", "--bank", "user", "--count", "2"}, "words erased: 2"},
        {{"multi-read", "--bank", "tid", "--count", "2"}, "3 tag(s)"},
        {{"super", "write", "--ptr", "4", "--data", "BEEF"}, "words written: 1"},
        {{"user-special", "--indicate", "1"}, "data: 0000"},
        {{"secure-param", "0102"}, "data:"},
        {{"hf", "inventory", "--loop", "--count", "2"}, "04A2B3C4D5E680  ISO 14443A  1"},
        {{"14443a", "write", "--block", "5", "--data", "01020304"}, "    5  01020304"},
        {{"14443a", "find"}, "SAK:  00"},
        {{"14443a", "counter"}, "counter: 0"},
        {{"14443a", "trans", "C0FFEE"}, "answer: C0 FF EE"},
        {{"15693", "read", "--block", "0", "--count", "2"}, "    1  00000000"},
        {{"15693", "write", "--block", "3", "--data", "AABBCCDD", "--uid", "E004015012345678"},
         "AABBCCDD"},
        {{"15693", "inventory"}, "UID:          E004015012345678"},
        {{"security", "random", "--option", "4"}, "data: "},
        {{"security", "key", "download", "--type", "1", "000102030405060708090A0B0C0D0E0F"},
         "loaded: true"},
        {{"test", "single", "2200", "--loop", "--count", "2"}, "status 0x00  00 01 22 00"},
        {{"test", "hop"}, "done: true"},
        {{"sleep"}, "asleep: true"},
    };
    // Each run has a virtual module of its own, so they can run side by side.
    std::vector<std::vector<std::string>> runs;
    std::vector<const Case*> of;
    for (const auto& channel : channels) {
        for (const Case& c : cases) {
            std::vector<std::string> args = channel;
            args.insert(args.end(), c.args.begin(), c.args.end());
            runs.push_back(std::move(args));
            of.push_back(&c);
        }
    }
    const std::vector<Result> results = RunTools(runs);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        std::string joined;
        for (const std::string& a : runs[i]) joined += a + " ";
        EXPECT_EQ(results[i].code, 0) << joined << "\n" << results[i].err;
        EXPECT_NE(results[i].out.find(of[i]->expect), std::string::npos) << joined << "\n"
                                                                         << results[i].out;
    }
    unsetenv("KARVELLO_TEST_KEY");
    std::filesystem::remove_all(dir);
}

}  // namespace

// What a field engineer works with beyond single commands: sessions of many commands on one port
// (-c, --script, shell), frame traces that decode reads, the machine's serial ports, whole banks
// and blocks to and from files, and decoded views of identifiers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tool_process.h"

namespace {

using namespace karvello::clitest;
using namespace std::chrono_literals;

const char* const kEpc = "E2801160600002054F5A1C01";  // the first tag of the default field

std::vector<Json> JsonLines(const std::string& out) {
    std::vector<Json> lines;
    std::istringstream text(out);
    for (std::string line; std::getline(text, line);) lines.push_back(Json::parse(line));
    return lines;
}

TEST(CliSessions, CommandsShareOnePortAndStopAtTheFirstFailure) {
    // The in-process module lives as long as the session: what one command writes, the next
    // reads.
    Result r = RunTool({"--virtual", "-c",
                        "write --bank user --data 'CA FE' --epc " + std::string(kEpc) +
                            "; read --bank user --count 1 --epc " + kEpc});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("data: CAFE\n"), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1)
        << r.err;  // one module, announced once

    // One JSON object per command.
    r = RunTool({"--json", "-c", "power get; antenna"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<Json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 2U) << r.out;
    EXPECT_EQ(lines[0]["power"], 30);
    EXPECT_TRUE(lines[1].contains("antenna"));

    // The first failure ends the run and says where.
    r = RunTool({"-c", "power get; power set 200; inventory"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(Errors(r.err),
              "karvello: power set failed: module answered status 0x11\n"
              "karvello: stopped at command 2 of 3: power set 200\n");
    EXPECT_EQ(r.out.find("tags"), std::string::npos) << r.out;

    // A script: comments, several commands a line, the line of the failure.
    const std::string dir = TempDir();
    WriteFile(dir + "/check.txt",
              "# morning check\npower get\nantenna; frequency get   # two on a line\n\n"
              "read --bank user --ptr 500 --count 2\ninventory\n");
    r = RunTool({"--script", dir + "/check.txt"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("karvello: stopped at command 4 of 5 (" + dir +
                         "/check.txt line 5): read --bank user --ptr 500 --count 2\n"),
              std::string::npos)
        << r.err;
    r = RunTool({"--script", "-"}, "power get\nantenna\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("antenna: "), std::string::npos) << r.out;

    // The port and the channel are the session's.
    struct Refused {
        std::vector<std::string> args;
        std::string err;
    };
    const Refused refused[] = {
        {{"-c", "power get; -p /dev/ttyS0 info"},
         "karvello: a session keeps the port and channel it was opened with\n"},
        {{"-c", "-c inventory"}, "karvello: -c and --script do not run inside a session\n"},
        {{"-c", "power get", "info"},
         "karvello: give either a subcommand or -c/--script, not both\n"},
        {{"-c", "read --data 'CA FE"}, "karvello: line 1: a ' quote is not closed\n"},
    };
    for (const Refused& c : refused) {
        r = RunTool(c.args);
        EXPECT_EQ(r.code, 2) << Joined(c.args);
        EXPECT_EQ(Errors(r.err).substr(0, c.err.size()), c.err) << Joined(c.args) << r.err;
    }
    std::filesystem::remove_all(dir);
}

TEST(CliSessions, ShellReadsCommandsFromStandardInput) {
    const Result r =
        RunTool({"shell"}, "power get\ninventroy\nhelp power\ninventory; exit\npower get\n");
    // A failed command does not end the shell; exit does. The shell's status is the first
    // failure's, so that a pipeline notices it.
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("karvello: 1 of 4 lines failed; the first was line 2\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("karvello: unknown command 'inventroy'; did you mean inventory?"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("Output power of the reader"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 tags"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("power: 30"), r.out.rfind("power: 30")) << r.out;  // none after exit
}

// Ctrl-C at the prompt cancels the line, not the shell; after a hang-up, reopen brings the port
// back.
TEST(CliSessions, ShellCancelsALineAndReopensAfterAHangUp) {
    const std::string dir = TempDir();
    const std::string link = dir + "/reader";
    std::optional<SimServer> sim(std::in_place, std::vector<std::string>{"--link", link});
    const Terminal pty;
    const int terminal = pty.OpenSide();
    ASSERT_GE(terminal, 0);
    // In a process group of its own, as a shell started from a terminal is: the line editor
    // passes a Ctrl-C on to its group.
    Process p({KARVELLO_CLI, "-p", link, "shell"}, Launch{.stdout_fd = terminal,
                                                          .stdin_fd = terminal,
                                                          .env = {"HOME=" + dir, "TERM=xterm"},
                                                          .program = "/usr/bin/setsid"});
    close(terminal);
    std::string screen;
    auto read_until = [&](const std::string& text) { return pty.ReadUntil(screen, text); };
    auto type = [&](const std::string& text) {
        ASSERT_EQ(write(pty.master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    ASSERT_TRUE(read_until("karvello> ")) << screen;
    std::this_thread::sleep_for(300ms);  // the line editor takes the terminal after its prompt
    type("kill --yes");
    ASSERT_TRUE(read_until("kill --yes")) << screen;
    std::this_thread::sleep_for(300ms);
    p.Signal(SIGINT);  // what the terminal sends for Ctrl-C
    ASSERT_TRUE(read_until("^C")) << screen << p.err;
    type("power get\n");
    ASSERT_TRUE(read_until("power: 30")) << screen << p.err;

    sim.reset();  // the reader goes away: the line hangs up
    type("power get\n");
    ASSERT_TRUE(p.WaitFor([&] { return p.err.find("type reopen") != std::string::npos; }, 10s))
        << p.err;
    sim.emplace(std::vector<std::string>{"--link", link});
    screen.clear();
    type("reopen\n");
    ASSERT_TRUE(p.WaitFor(
        [&] { return p.err.find("karvello: reopened " + link) != std::string::npos; }, 10s))
        << p.err;
    type("inventory\n");
    EXPECT_TRUE(read_until("3 tags")) << screen << p.err;  // the cancelled kill never ran
    type("exit\n");
    const Result r = p.Wait();
    EXPECT_EQ(r.code, 0) << r.err;
    std::filesystem::remove_all(dir);
}

// On a terminal the shell edits lines: Tab completes subcommands.
TEST(CliSessions, ShellCompletesOnATerminal) {
    const Terminal pty;
    const int master = pty.master;
    const int terminal = pty.OpenSide();
    ASSERT_GE(terminal, 0);
    const std::string home = TempDir();
    Process p(
        {"shell"},
        Launch{.stdout_fd = terminal, .stdin_fd = terminal, .env = {"HOME=" + home, "TERM=xterm"}});
    close(terminal);
    std::string screen;
    auto read_until = [&](const std::string& text) { return pty.ReadUntil(screen, text); };
    ASSERT_TRUE(read_until("karvello> ")) << screen;
    const std::string typed = "pow\tg\t\n";
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    EXPECT_TRUE(read_until("power: 30")) << screen;
    ASSERT_EQ(write(master, "exit\n", 5), 5);
    const Result r = p.Wait();
    EXPECT_EQ(r.code, 0) << r.err;
    // The history is kept for the next shell (the line editor writes blanks as \040).
    EXPECT_TRUE(
        std::regex_search(ReadFile(home + "/.karvello_history"), std::regex("power( |\\\\040)get")))
        << ReadFile(home + "/.karvello_history");
    std::filesystem::remove_all(home);
}

// --trace writes the library's frame log with the time on each line; decode explains it, on the
// secure channel with the key.
TEST(CliTrace, DecodeExplainsATrace) {
    const std::string dir = TempDir();
    const std::string trace = dir + "/field.log";
    Result r = RunTool({"--trace", trace, "-c", "power get; inventory"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string text = ReadFile(trace);
    EXPECT_EQ(text.rfind("# karvello trace of /dev/pts/", 0), 0U) << text;
    EXPECT_TRUE(std::regex_search(
        text, std::regex("\n[0-9]{2}-[0-9]{2} [0-9:]{8}\\.[0-9]{3} +[0-9]+ +[0-9]+ D "
                         "ModuleControl: send = 55\n")))
        << text;
    r = RunTool({"decode", trace});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("code 0x01 output power\n    request: mode 0x00 (get)"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("reply: status 0x00, data field 1 byte(s): 1E"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n4 frames\n"), std::string::npos) << r.out;
    // When each frame came, how long a reply took, and the tags an inventory reply names.
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\n#2 recv[^\n]*\n(    [^\n]*\n)*    at [0-9:]{8}\\.[0-9]{3}, [0-9]+ ms "
                          "after its request \\(#1\\)\n")))
        << r.out;
    for (const char* epc : {"E2801160600002054F5A1C01", "300833B2DDD9014000000001"}) {
        EXPECT_NE(r.out.find(std::string("    tag ") + epc + "  PC 3000\n"), std::string::npos)
            << r.out;
    }
    const Result j = RunTool({"--json", "decode", trace});
    ASSERT_EQ(j.code, 0) << j.err;
    const Json items = Json::parse(j.out)["items"];
    EXPECT_TRUE(items[1]["after_request_ms"].is_number_integer()) << items[1];
    EXPECT_EQ(items[3]["tags"].size(), 3U) << items[3];

    // The secure channel: the bytes as they went over the line, enciphered; the key deciphers.
    const std::string secure = dir + "/secure.log";
    r = RunTool({"-s", "--key", kKey, "--iv", kIv, "--trace", secure, "power", "get"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string secure_text = ReadFile(secure);
    EXPECT_NE(secure_text.find("ModuleControl: send = "), std::string::npos) << secure_text;
    EXPECT_NE(secure_text.find("\n# The secure channel's frames above are enciphered"),
              std::string::npos)
        << secure_text;
    EXPECT_NE(secure_text.find("#     request: mode 0x00 (get)"), std::string::npos) << secure_text;
    // Without the key, or with another, the frames cannot be deciphered: a failure that says so,
    // not "0 frames".
    r = RunTool({"decode", secure});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "karvello: decode: no frame found; the frames could not be deciphered without the "
              "key (2 piece(s) of bytes outside any frame)");
    r = RunTool({"decode", "--key", kIv, "--iv", kKey, secure});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("could not be deciphered with the key given"), std::string::npos) << r.err;
    r = RunTool({"decode", "--key", kKey, "--iv", kIv, secure});
    EXPECT_NE(r.out.find("request: mode 0x00 (get)\n    CRC-5 0x0E ok, CRC-16 D6 51 ok"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n2 frames\n"), std::string::npos) << r.out;

    r = RunTool({"--trace", dir + "/missing/t.log", "power", "get"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("karvello: cannot write the trace " + dir + "/missing/t.log"),
              std::string::npos)
        << r.err;
    std::filesystem::remove_all(dir);
}

TEST(CliPorts, ListsTheSerialPorts) {
    const Result j = RunTool({"--json", "ports"});
    ASSERT_EQ(j.code, 0) << j.err;
    const Json ports = Json::parse(j.out)["ports"];
    ASSERT_TRUE(ports.is_array()) << j.out;
    for (const Json& port : ports) {
        struct stat st {};
        const std::string path = port["port"];
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << path;
        EXPECT_TRUE(port["kind"] == "native" || port["kind"] == "usb" ||
                    port["kind"] == "bluetooth");
    }
    const Result t = RunTool({"ports"});
    ASSERT_EQ(t.code, 0) << t.err;
    const std::string count =
        std::to_string(ports.size()) + (ports.size() == 1 ? " port\n" : " ports\n");
    EXPECT_EQ(t.out.substr(t.out.size() - count.size()), count) << t.out;
}

TEST(CliFiles, WholeBanksAndBlocksToAndFromFiles) {
    const std::string dir = TempDir();
    // A tag with a user bank of 1200 words: a write of all of it takes several requests.
    WriteFile(dir + "/field.json",
              R"({"uhf": [{"epc": "E2000000000000000000AAAA", "user_words": 1200}],
                  "iso14443a": [{"uid": "04A2B3C4D5E680"}],
                  "iso15693": [{"uid": "E004015012345678"}]})");
    std::string user;
    for (int i = 0; i < 2400; ++i) user += static_cast<char>(i * 7);
    WriteFile(dir + "/user.bin", user);
    WriteFile(dir + "/blocks.bin", "ABCDEFGH");
    const std::string epc = "E2000000000000000000AAAA";
    Result r = RunTool({"--virtual", "--sim-field", dir + "/field.json", "-c",
                        "write --bank user --from " + dir + "/user.bin --epc " + epc +
                            "; read --bank user --epc " + epc + " --dump " + dir + "/back.bin" +
                            "; 14443a write --block 4 --from " + dir + "/blocks.bin" +
                            "; 14443a read --block 4 --count 2 --dump " + dir + "/card.bin" +
                            "; 15693 write --block 2 --from " + dir + "/blocks.bin" +
                            "; 15693 read --block 2 --count 2 --dump " + dir + "/tag.bin"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("words written: 1200\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("requests:      3\n"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(dir + "/back.bin"), user);
    EXPECT_EQ(ReadFile(dir + "/card.bin"), "ABCDEFGH");
    EXPECT_EQ(ReadFile(dir + "/tag.bin"), "ABCDEFGH");

    WriteFile(dir + "/odd.bin", "ABC");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const Case cases[] = {
        {{"--virtual", "write", "--bank", "user", "--from", dir + "/odd.bin", "--epc", epc},
         2,
         "karvello: " + dir + "/odd.bin holds 3 bytes; expected a whole number of 2-byte words"},
        {{"--virtual", "14443a", "write", "--block", "4", "--from", dir + "/odd.bin"},
         2,
         "karvello: " + dir + "/odd.bin holds 3 bytes; expected a whole number of 4-byte blocks"},
        {{"--virtual", "write", "--bank", "user", "--from", dir + "/missing.bin", "--epc", epc},
         3,
         "karvello: cannot read " + dir + "/missing.bin: No such file or directory"},
        {{"write", "--bank", "user"}, 2, "karvello: write needs --data or --from"},
        {{"decode", dir}, 3, "karvello: cannot read " + dir + ": it is a directory"},
        {{"--script", dir}, 3, "karvello: cannot read " + dir + ": it is a directory"},
        {{"--virtual", "write", "--bank", "user", "--from", dir, "--epc", epc},
         3,
         "karvello: cannot read " + dir + ": it is a directory"},
        {{"read", "--bank", "user", "--count", "1", "--dump", dir + "/no/such.bin"},
         3,
         "karvello: cannot write " + dir + "/no/such.bin: No such file or directory"},
    };
    for (const Case& c : cases) {
        r = RunTool(c.args);
        EXPECT_EQ(r.code, c.code) << Joined(c.args) << r.err;
        EXPECT_EQ(Errors(r.err).substr(0, c.err.size()), c.err) << Joined(c.args);
    }
    std::filesystem::remove_all(dir);
}

// The select rules of the virtual module and of a karvello sim can be listed, and an inventory
// that finds nothing says when rules are set.
TEST(CliSessions, SelectRulesAreListedAndAnEmptyInventoryNamesThem) {
    Result r = RunTool({"--virtual", "-c", "select add --mask FFFF; inventory; select list"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("0 tags\nnote: 1 select rule(s) set: they may exclude every tag"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("type 0  bank 1  ptr 32  len 16  mask FFFF  action 0\n1 rule\n"),
              std::string::npos)
        << r.out;
    SimServer sim;
    ASSERT_EQ(RunTool({"-p", sim.device(), "select", "add", "--mask", "3008"}).code, 0);
    r = RunTool({"-p", sim.device(), "--json", "select", "list"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Json::parse(r.out)["select_rules"][0]["mask"], "3008") << r.out;
    // A port that no karvello sim serves has no list to give.
    const Terminal reader;
    r = RunTool({"-p", reader.path, "select", "list"});
    EXPECT_EQ(r.code, 3) << r.err;
}

// --probe says on which ports a module answers, and why one does not.
TEST(CliPorts, ProbeSaysWhereAModuleAnswers) {
    SimServer sim;
    const Terminal silent;  // a line with nothing on the other end
    const Result r =
        RunTool({"--json", "ports", "--probe", sim.device(), silent.path, "/nonexistent/tty"});
    ASSERT_EQ(r.code, 0) << r.err;
    const Json probed = Json::parse(r.out)["probed"];
    ASSERT_EQ(probed.size(), 3U) << r.out;
    EXPECT_EQ(probed[0], Json::parse(R"({"port": ")" + sim.device() +
                                     R"(", "answers": true, "baud": 115200, "power": 30})"));
    EXPECT_EQ(probed[1]["answers"], false);
    EXPECT_EQ(probed[1]["why"], "silent");
    EXPECT_EQ(probed[2]["why"], "cannot open: No such file or directory");
    const Result t = RunTool({"ports", "--probe", silent.path});
    EXPECT_NE(t.out.find(silent.path +
                         "  no answer at 115200, 57600, 19200 or 9600 bit/s: check the module's "
                         "power, the wiring"),
              std::string::npos)
        << t.out;
}

// A tag at the edge of the field answers one time in a few: --retries tries again, and a dump
// that fails midway keeps what was read.
TEST(CliFiles, RetriesAndPartialDumps) {
    const std::string dir = TempDir();
    const std::string dump = dir + "/user.bin";
    // The whole user bank (32 words) is read in pieces: three refused as too long, one read, then
    // the next piece gets no reply.
    const std::vector<std::string> lost = {"--sim-faults", "late:0,late:0,late:0,late:0,drop"};
    std::vector<std::string> args = lost;
    args.insert(args.end(), {"read", "--bank", "user", "--dump", dump});
    Result r = RunTool(args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dump));
    EXPECT_EQ(ReadFile(dump + ".partial"), std::string(64, '\0'));
    EXPECT_NE(r.out.find("failed at word: 32\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("karvello: the 32 words read before word 32 are in " + dump +
                         ".partial; --retries N tries a failing request again\n"),
              std::string::npos)
        << r.err;
    // Tried again, the same read completes, and the partial file of the failed run goes.
    args.push_back("--retries");
    args.push_back("1");
    r = RunTool(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("karvello: try 2 of 2\n"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dump), std::string(64, '\0'));
    EXPECT_FALSE(std::filesystem::exists(dump + ".partial"));

    // Two lost replies: two retries get through, one does not; a write alike.
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {
        {{"read", "--bank", "user", "--count", "1", "--retries", "2"}, 0},
        {{"read", "--bank", "user", "--count", "1", "--retries", "1"}, 1},
        {{"--virtual", "write", "--bank", "user", "--data", "CAFE", "--retries", "2"}, 0},
        {{"--virtual", "write", "--bank", "user", "--data", "CAFE"}, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> a = {"--sim-faults", "drop,drop"};
        a.insert(a.end(), c.args.begin(), c.args.end());
        r = RunTool(a);
        EXPECT_EQ(r.code, c.code) << Joined(a) << r.err;
    }
    std::filesystem::remove_all(dir);
}

// What the standards say the bits of an identifier mean, beside the hex.
TEST(CliViews, IdentifiersAreExplained) {
    struct Case {
        std::vector<std::string> args;
        std::string text;  // in standard output
    };
    const Case cases[] = {
        {{"inventory"}, std::string(kEpc) + "  3000  96-bit EPC, UMI 0, XI 0, NSI 0x000\n"},
        // A PC word with UMI, XI and the ISO toggle: the low byte is an AFI.
        {{"--virtual", "-c",
          "write --bank epc --ptr 1 --data 3780 --epc " + std::string(kEpc) +
              "; read --bank epc --ptr 0 --count 2"},
         "PC bits: 96-bit EPC, UMI 1, XI 1, NSI 0x180 (ISO, AFI 0x80)\n"},
        {{"read", "--bank", "tid", "--count", "4"},
         "TID:  class E2 (EPCglobal), mask designer 0x001, model 0x105, XTID 1, security 0, file "
         "0\n"},
        {{"15693", "inventory"}, "manufacturer: 0x04 NXP Semiconductors\n"},
        // A GS1 identity is shown as its URI and element string, and a URI names the tag to
        // act on.
        {{"inventory"},
         "300833B2DDD9014000000001  3000  96-bit EPC, UMI 0, XI 0, NSI 0x000  "
         "urn:epc:id:sgtin:0867360217.005.1  (01)00867360217055(21)1\n"},
        {{"read", "--bank", "epc", "--ptr", "2", "--count", "6", "--epc",
          "urn:epc:tag:sgtin-96:0.0867360217.005.1"},
         "data: 3008 33B2 DDD9 0140 0000 0001\n"},
    };
    for (const Case& c : cases) {
        const Result r = RunTool(c.args);
        EXPECT_EQ(r.code, 0) << Joined(c.args) << r.err;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << Joined(c.args) << "\n" << r.out;
    }
    const Json tags = Json::parse(RunTool({"--json", "inventory"}).out)["tags"];
    EXPECT_EQ(tags[0]["pc_bits"],
              Json::parse(R"({"epc_words": 6, "umi": false, "xi": false, "toggle": false,
                              "nsi": 0})"));
    const Json tid = Json::parse(RunTool({"--json", "read", "--bank", "tid", "--count", "2"}).out);
    EXPECT_EQ(tid["data"], "E2801105");  // the hex stays
    EXPECT_EQ(tid["tid"]["mask_designer"], 1);
    EXPECT_EQ(tid["tid"]["model"], 0x105);

    // A URI that names no identity is refused before anything is sent, and says why.
    const Result bad = RunTool({"kill", "--epc", "urn:epc:id:sgtin:0867360217.5"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_NE(bad.err.find("has 2"), std::string::npos) << bad.err;
}

}  // namespace

// The karvello tool as a user runs it (support/process.h): the tool by default, a pseudo-terminal
// to run it on, runs of many at once, and `karvello sim` as a server.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace karvello::clitest {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

using test::Launch;
using test::Result;

// The key and initial vector of the secure tests, as the tool takes them, and as a key file.
inline constexpr const char* kKey = "00112233445566778899AABBCCDDEEFF";
inline constexpr const char* kIv = "0F0E0D0C0B0A09080706050403020100";
inline const std::string kKeyFile = std::string("key = ") + kKey + "\niv = " + kIv + "\n";

// The default field of the in-process module.
inline constexpr const char* kEpcs[] = {"E2801160600002054F5A1C01", "300833B2DDD9014000000001",
                                        "E20000172211014418902A5B"};

// One run of the tool (or of Launch::program), with pipes on its standard streams.
class Process : public test::Process {
public:
    explicit Process(const std::vector<std::string>& args, const std::string& input = {},
                     std::optional<uid_t> as_user = std::nullopt)
        : Process(args, Launch{.input = input, .as_user = as_user}) {}

    Process(const std::vector<std::string>& args, const Launch& launch)
        : test::Process(args, OfTheTool(launch)) {}

private:
    static Launch OfTheTool(Launch launch) {
        if (launch.program.empty()) launch.program = KARVELLO_CLI;
        return launch;
    }
};

// A pseudo-terminal: the test holds the master side; `path` is the terminal a tool runs on.
struct Terminal {
    int master = -1;
    std::string path;

    Terminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
            return;
        }
        path = ptsname(master);
    }
    ~Terminal() {
        if (master >= 0) close(master);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // The tool's side, opened (the caller closes it once the tool has it).
    int OpenSide() const { return open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); }

    // Appends what the tool wrote to the terminal within wait_ms to `screen`: the number of
    // bytes, 0 when nothing came in time, -1 once the tool's side is closed.
    ssize_t ReadInto(std::string& screen, int wait_ms) const {
        pollfd pfd{master, POLLIN, 0};
        if (poll(&pfd, 1, wait_ms) != 1) return 0;
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) return -1;
        screen.append(buf, static_cast<std::size_t>(n));
        return n;
    }

    // Reads into `screen` until it holds `text` (true), 10 s pass or the tool's side is closed.
    bool ReadUntil(std::string& screen, const std::string& text) const {
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (screen.find(text) == std::string::npos && Clock::now() < end) {
            if (ReadInto(screen, 100) < 0) break;
        }
        return screen.find(text) != std::string::npos;
    }
};

inline Result RunTool(const std::vector<std::string>& args, const std::string& input = {}) {
    Process p(args, input);
    return p.Wait();
}

inline Result RunTool(const std::vector<std::string>& args, const Launch& launch) {
    Process p(args, launch);
    return p.Wait();
}

// Runs the tool once for each argument list, a few at a time, and gives the results in the
// same order: for the tests that run it over every subcommand, where under the sanitizers each
// start costs a quarter of a second of CPU, and some runs wait out a time limit. Two runs a
// processor keep the processors busy through such waits; the oldest run is waited for first.
inline std::vector<Result> RunTools(const std::vector<std::vector<std::string>>& runs) {
    const std::size_t at_once = 2 * std::max(1U, std::thread::hardware_concurrency());
    std::vector<Result> results(runs.size());
    std::vector<std::unique_ptr<Process>> running(runs.size());
    std::size_t waited = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (i - waited == at_once) {
            results[waited] = running[waited]->Wait();
            running[waited++].reset();
        }
        running[i] = std::make_unique<Process>(runs[i]);
    }
    for (; waited < runs.size(); ++waited) results[waited] = running[waited]->Wait();
    return results;
}

// Standard error without the line that names the in-process virtual module.
inline std::string Errors(const std::string& err) {
    static const std::regex notice(
        "karvello: (no --port given; )?using the virtual module on /dev/pts/[0-9]+\n");
    return std::regex_replace(err, notice, "");
}

inline std::string TempDir() {
    return test::TempDir("cli");
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string Joined(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) s += a + " ";
    return s;
}

// `karvello sim` as a server for the runs of a test; stopped with SIGTERM at the end.
class SimServer {
public:
    explicit SimServer(std::vector<std::string> args = {}) : process_(Prepend(std::move(args))) {
        const auto line = process_.FirstLine();
        EXPECT_TRUE(line.has_value()) << process_.err;
        device_ = line.value_or("");
    }
    ~SimServer() {
        process_.Signal(SIGTERM);
        process_.Wait();
    }
    const std::string& device() const { return device_; }
    Process& process() { return process_; }
    // Waits until the server has written `text` on standard error.
    bool Logged(const std::string& text) {
        return process_.WaitFor([&] { return process_.err.find(text) != std::string::npos; },
                                std::chrono::seconds(10));
    }

private:
    static std::vector<std::string> Prepend(std::vector<std::string> args) {
        args.insert(args.begin(), "sim");
        return args;
    }
    Process process_;
    std::string device_;
};

}  // namespace karvello::clitest

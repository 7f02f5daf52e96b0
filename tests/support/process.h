// A program run as a user runs it, for the tests and benchmarks that start karvello, karvello-sim
// or a broker: arguments, an environment, standard input, standard output and standard error
// (in pipes, or in a log file), signals, and an exit status waited for within a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace karvello::test {

using Clock = std::chrono::steady_clock;

// What went wrong with a process the runner started: a pipe that could not be made, a program
// that did not start, one that did not end in time. The test support library makes each one a
// failure of the running test; a benchmark that uses the runner defines its own.
void ReportProcessProblem(const std::string& what);

struct Result {
    int code = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// How to start a program, beyond its arguments.
struct Launch {
    std::string input{};             // standard input
    std::optional<uid_t> as_user{};  // run under this user and group id (the tests run as root)
    std::optional<int> stdout_fd{};  // standard output on this descriptor instead of a pipe
    std::optional<int> stdin_fd{};   // standard input on this descriptor (input is ignored)
    std::vector<std::string> env{};  // "NAME=VALUE" to set, "NAME" to unset
    std::string program{};           // the program, when the arguments do not start with it
    std::filesystem::path log{};     // standard output and error into this file instead of pipes
    std::optional<int> stderr_fd{};  // standard error on this descriptor instead of a pipe
};

// One run of a program; killed (SIGKILL) if the caller leaves it running.
class Process {
public:
    // argv[0] is the program's path, unless launch.program names it.
    explicit Process(std::vector<std::string> argv, const Launch& launch = {});
    // Standard output and error into `log`.
    Process(std::vector<std::string> argv, const std::filesystem::path& log)
        : Process(std::move(argv), Launch{.log = log}) {}
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void Signal(int sig);
    // The reader of standard output goes away, as `| head` does.
    void CloseOutput();

    // Reads output until `done` holds or the time passes.
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // The first line of standard output, once it has come.
    std::optional<std::string> FirstLine(
        std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Reads all output and waits for the end; one that does not end within `limit` is reported
    // and killed.
    Result Wait(std::chrono::seconds limit = std::chrono::seconds(60));
    // Sends `sig`, then gives the exit status; -1 (not reported) when the process has not ended
    // within `limit`, which the caller's check then shows.
    int Terminate(int sig = SIGTERM, std::chrono::seconds limit = std::chrono::seconds(120));
    // The exit status, or -1 as Terminate.
    int Exit(std::chrono::seconds limit = std::chrono::seconds(120));

    std::string out;
    std::string err;

private:
    void Pump(int timeout_ms);
    std::optional<int> Reap(std::chrono::steady_clock::time_point until);

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    Result result_;
};

// Waits for a condition (bounded; the condition is what the test checks, never the time).
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// A fresh directory of its own under the temporary directory: karvello-<what>-XXXXXX.
std::filesystem::path TempDir(const std::string& what);

// A TCP port on 127.0.0.1 that was free a moment ago, for a process to listen on.
int FreePort();

}  // namespace karvello::test

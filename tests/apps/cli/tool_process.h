// The karvello tool as a user runs it: a process with arguments, an environment, standard
// output, standard error and an exit status.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace karvello::clitest {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

struct Result {
    int code = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// How to start the tool, beyond its arguments.
struct Launch {
    std::string input{};                // standard input
    std::optional<uid_t> as_user{};     // run under this user and group id (the tests run as root)
    std::optional<int> stdout_fd{};     // standard output on this descriptor instead of a pipe
    std::optional<int> stdin_fd{};      // standard input on this descriptor (input is ignored)
    std::vector<std::string> env{};     // "NAME=VALUE" to set, "NAME" to unset
    std::string program{KARVELLO_CLI};  // the tool, or karvello-sim
};

// One run of the tool, with pipes on its standard streams.
class Process {
public:
    explicit Process(const std::vector<std::string>& args, const std::string& input = {},
                     std::optional<uid_t> as_user = std::nullopt)
        : Process(args, Launch{input, as_user, std::nullopt, {}}) {}

    Process(const std::vector<std::string>& args, const Launch& launch) {
        int in[2], out_pipe[2], err_pipe[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
            pipe2(err_pipe, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        const int out_fd = launch.stdout_fd.value_or(out_pipe[1]);
        std::vector<std::string> all{launch.program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text = Environment(launch.env);
        std::vector<char*> envp;
        for (std::string& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        const int in_fd = launch.stdin_fd.value_or(in[0]);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in_fd, 0);
            dup2(out_fd, 1);
            dup2(err_pipe[1], 2);
            signal(SIGPIPE, SIG_DFL);
            if (launch.as_user &&
                (setgroups(0, nullptr) != 0 ||
                 setresgid(*launch.as_user, *launch.as_user, *launch.as_user) != 0 ||
                 setresuid(*launch.as_user, *launch.as_user, *launch.as_user) != 0)) {
                _exit(127);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        if (pid_ < 0) ADD_FAILURE() << "cannot start " << launch.program;
        close(in[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        if (!launch.input.empty() && write(in[1], launch.input.data(), launch.input.size()) !=
                                         static_cast<ssize_t>(launch.input.size())) {
            ADD_FAILURE() << "stdin";
        }
        close(in[1]);
        out_ = out_pipe[0];
        err_ = err_pipe[0];
        if (launch.stdout_fd) {
            close(out_);
            out_ = -1;
        }
    }

    ~Process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Reads output until `done` holds or the time passes.
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() >= end || (out_ < 0 && err_ < 0)) return false;
            Pump(50);
        }
        return true;
    }

    // The first line of standard output, once it has come.
    std::optional<std::string> FirstLine(
        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (!WaitFor([&] { return out.find('\n') != std::string::npos; }, limit)) {
            return std::nullopt;
        }
        return out.substr(0, out.find('\n'));
    }

    void Signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }
    pid_t pid() const { return pid_; }
    // The reader of standard output goes away, as `| head` does.
    void CloseOutput() {
        if (out_ >= 0) close(out_);
        out_ = -1;
    }

    Result Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        if (pid_ <= 0) return result_;  // waited for already
        const auto end = Clock::now() + limit;
        while ((out_ >= 0 || err_ >= 0) && Clock::now() < end) Pump(100);
        if (out_ >= 0 || err_ >= 0) {
            ADD_FAILURE() << "the tool did not end within " << limit.count() << " s";
            kill(pid_, SIGKILL);
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        Result r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = out;
        r.err = err;
        result_ = r;
        return r;
    }

    std::string out;
    std::string err;

private:
    static std::vector<std::string> Environment(const std::vector<std::string>& changes) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        for (const std::string& change : changes) {
            const std::string name = change.substr(0, change.find('='));
            std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
            if (change.find('=') != std::string::npos) env.push_back(change);
        }
        return env;
    }

    void Pump(int timeout_ms) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (poll(fds, 2, timeout_ms) <= 0) return;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? out_ : err_;
            if (fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
            } else {
                close(fd);
                fd = -1;
            }
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    Result result_;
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
    std::string dir = (std::filesystem::temp_directory_path() / "karvello-cli-XXXXXX").string();
    EXPECT_NE(mkdtemp(dir.data()), nullptr);
    return dir;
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

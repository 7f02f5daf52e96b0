// Helpers of the tests that run `karvello serve` (and its broker) as processes: a child process
// with its output in a file, bounded waits, a scratch directory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace karvello::test {

// Waits for a condition (bounded; the condition is what the test checks, never the time).
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

// A child process with its output in a file; SIGKILLed if the test forgets it.
class Child {
public:
    Child(std::vector<std::string> args, const std::filesystem::path& log) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Sends the signal (SIGTERM by default), then the exit status (128 + signal for a signal).
    // -1 when the process has not ended within `limit` (the destructor then kills it).
    int Terminate(int sig = SIGTERM, std::chrono::seconds limit = std::chrono::seconds(120)) {
        kill(pid_, sig);
        return Wait(limit);
    }
    // The exit status, as Terminate.
    int Wait(std::chrono::seconds limit = std::chrono::seconds(120)) {
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
};

inline std::filesystem::path TempDir(const std::string& what) {
    const std::filesystem::path d = std::filesystem::temp_directory_path() /
                                    ("karvello-" + what + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
}

}  // namespace karvello::test

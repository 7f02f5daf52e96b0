/*
 * Starts a child with fork and execve. Its standard streams go to pipes, to given descriptors or
 * to a log file, and its environment is this process's environment with changes applied. The
 * parent keeps the read ends of the output pipes in out_ and err_. Pump polls them, appends what
 * it reads to out and err, and closes each one at end of file. WaitFor, Wait and Reap call Pump
 * while they wait. Reap stores the exit status in result_ and sets pid_ to -1, so a later Wait,
 * Exit or the destructor neither waits again nor kills.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

extern char** environ;

namespace karvello::test {
namespace {

// This process's environment with the changes ("NAME=VALUE" sets, "NAME" unsets).
std::vector<std::string> Environment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& change : changes) {
        // With no '=', find gives npos and substr takes the whole change as the name.
        const std::string name = change.substr(0, change.find('='));
        // This is a prefix test on "NAME=". For example, unsetting "A" removes "A=1" but keeps
        // "AB=2".
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
        if (change.find('=') != std::string::npos) env.push_back(change);
    }
    return env;
}

// The pointers point into the strings' own buffers, so texts must outlive them and stay
// unmodified. The final null ends the list that execve expects.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& t : texts) pointers.push_back(t.data());
    pointers.push_back(nullptr);
    return pointers;
}

int StatusCode(int status) {
    // For example, exit(3) gives 3, and death by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

Process::Process(std::vector<std::string> argv, const Launch& launch) {
    if (!launch.program.empty()) argv.insert(argv.begin(), launch.program);
    int in[2], out_pipe[2], err_pipe[2];
    // Every pipe is close-on-exec, so the child keeps only what dup2 places on descriptors 0, 1
    // and 2.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
        pipe2(err_pipe, O_CLOEXEC) != 0) {
        ReportProcessProblem("no pipe for " + argv.at(0));
        return;
    }
    int log_fd = -1;
    if (!launch.log.empty()) {
        log_fd = open(launch.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (log_fd < 0) ReportProcessProblem("cannot write " + launch.log.string());
    }
    const int in_fd = launch.stdin_fd.value_or(in[0]);
    // A log file overrides stdout_fd and stderr_fd.
    const int out_fd = log_fd >= 0 ? log_fd : launch.stdout_fd.value_or(out_pipe[1]);
    const int err_fd = log_fd >= 0 ? log_fd : launch.stderr_fd.value_or(err_pipe[1]);
    // The argument and environment arrays are built before fork, so the child only duplicates
    // descriptors, changes ids and calls execve.
    std::vector<char*> args = Pointers(argv);
    std::vector<std::string> env_text = Environment(launch.env);
    std::vector<char*> envp = Pointers(env_text);

    pid_ = fork();
    if (pid_ == 0) {
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        // A signal the parent ignores would stay ignored across execve, so the child restores the
        // default for SIGPIPE.
        signal(SIGPIPE, SIG_DFL);
        // Groups are dropped first, then the group id, then the user id: once the user id is
        // dropped, the group ids can no longer be changed.
        if (launch.as_user && (setgroups(0, nullptr) != 0 ||
                               setresgid(*launch.as_user, *launch.as_user, *launch.as_user) != 0 ||
                               setresuid(*launch.as_user, *launch.as_user, *launch.as_user) != 0)) {
            _exit(127);
        }
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    if (pid_ < 0) ReportProcessProblem("cannot start " + argv[0]);
    if (log_fd >= 0) close(log_fd);
    // The parent closes its copies of the child's ends, so reading out_ and err_ reaches end of
    // file once the child has closed its own copies.
    close(in[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // The input is written in one call before any output is read. Closing in[1] then gives the
    // child end of file.
    if (!launch.input.empty() && write(in[1], launch.input.data(), launch.input.size()) !=
                                     static_cast<ssize_t>(launch.input.size())) {
        ReportProcessProblem("standard input of " + argv[0] + " not written whole");
    }
    close(in[1]);
    out_ = out_pipe[0];
    err_ = err_pipe[0];
    // When output goes elsewhere, the pipe has no writer, so its read end is dropped and Pump
    // never polls it.
    if (launch.stdout_fd || log_fd >= 0) CloseOutput();
    if (launch.stderr_fd || log_fd >= 0) {
        close(err_);
        err_ = -1;
    }
}

Process::~Process() {
    // Kills and reaps a child that is still running, so none is left behind.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

void Process::Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

void Process::CloseOutput() {
    if (out_ >= 0) close(out_);
    out_ = -1;
}

bool Process::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        // Gives up early once both streams are closed, because Pump can read nothing more.
        if (Clock::now() >= end || (out_ < 0 && err_ < 0)) return false;
        Pump(50);
    }
    return true;
}

std::optional<std::string> Process::FirstLine(std::chrono::milliseconds limit) {
    if (!WaitFor([&] { return out.find('\n') != std::string::npos; }, limit)) {
        return std::nullopt;
    }
    return out.substr(0, out.find('\n'));
}

Result Process::Wait(std::chrono::seconds limit) {
    // This also covers a failed fork, where the stored code stays -1.
    if (pid_ <= 0) return result_;  // waited for already
    const auto end = Clock::now() + limit;
    while ((out_ >= 0 || err_ >= 0) && Clock::now() < end) Pump(100);
    std::optional<int> code = Reap(end);
    if (!code) {
        ReportProcessProblem("the process did not end within " + std::to_string(limit.count()) +
                             " s");
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        code = StatusCode(status);
    }
    result_ = Result{*code, out, err};
    return result_;
}

int Process::Terminate(int sig, std::chrono::seconds limit) {
    Signal(sig);
    return Exit(limit);
}

int Process::Exit(std::chrono::seconds limit) {
    return Reap(Clock::now() + limit).value_or(-1);
}

// The exit status once the process has ended, before `until`; nothing when it has not.
std::optional<int> Process::Reap(Clock::time_point until) {
    if (pid_ <= 0) return result_.code;
    int status = 0;
    // While the child runs, waitpid returns 0, and Pump(20) keeps reading output while also
    // serving as the pause.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > until) return std::nullopt;
        Pump(20);
    }
    pid_ = -1;
    result_.code = StatusCode(status);
    return result_.code;
}

void Process::Pump(int timeout_ms) {
    // With nothing to read, Pump sleeps, so the loops that call it still wait timeout_ms each
    // round.
    if (out_ < 0 && err_ < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return;
    }
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0) return;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        int& fd = i == 0 ? out_ : err_;
        if (fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        // A return of 0 (end of file) or an error closes that stream.
        if (n > 0) {
            (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
        } else {
            close(fd);
            fd = -1;
        }
    }
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Checks once more after the limit, so a condition that became true during the last sleep
    // still counts.
    return cond();
}

std::filesystem::path TempDir(const std::string& what) {
    std::string dir =
        (std::filesystem::temp_directory_path() / ("karvello-" + what + "-XXXXXX")).string();
    // mkdtemp replaces the Xs in place in dir's buffer, so the returned path is the directory it
    // actually made.
    if (mkdtemp(dir.data()) == nullptr) ReportProcessProblem("cannot make " + dir);
    return dir;
}

// Binding port 0 lets the kernel pick a free port. Closing the socket frees it again, so another
// process may take it first.
int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        ReportProcessProblem("no free port on 127.0.0.1");
    }
    if (s >= 0) close(s);
    // If bind or getsockname failed, sin_port is still 0.
    return ntohs(a.sin_port);
}

}  // namespace karvello::test

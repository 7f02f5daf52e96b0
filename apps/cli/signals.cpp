#include "signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

namespace karvello::cli {

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t g_signal = 0;
// The port to cut off and the hung-up pipe put in its place; -1 when there is none.
volatile sig_atomic_t g_cut_fd = -1;
volatile sig_atomic_t g_hangup_fd = -1;
InterruptFlag* g_alive = nullptr;

extern "C" void OnEndingSignal(int sig) {
    const int saved = errno;
    g_signal = sig;
    if (g_cut_fd >= 0 && g_hangup_fd >= 0) dup2(g_hangup_fd, g_cut_fd);
    errno = saved;
}

// The read end of a pipe whose write end is closed: it polls as hung up and reads nothing.
int HungUpDescriptor() {
    static int fd = [] {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return -1;
        close(p[1]);
        return p[0];
    }();
    return fd;
}

}  // namespace

sigset_t EndingSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kEndingSignals) sigaddset(&set, sig);
    return set;
}

InterruptFlag::InterruptFlag(int port_fd) : port_fd_(port_fd) {
    g_signal = 0;
    if (port_fd_ >= 0) {
        backup_fd_ = fcntl(port_fd_, F_DUPFD_CLOEXEC, 0);
        g_hangup_fd = HungUpDescriptor();
        if (backup_fd_ >= 0) g_cut_fd = port_fd_;
    }
    struct sigaction sa {};
    sa.sa_handler = OnEndingSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a wait in progress returns early
    for (int i = 0; i < 3; ++i) sigaction(kEndingSignals[i], &sa, &old_[i]);
    g_alive = this;
}

InterruptFlag::~InterruptFlag() {
    g_alive = nullptr;
    for (int i = 0; i < 3; ++i) sigaction(kEndingSignals[i], &old_[i], nullptr);
    Reconnect();
    g_cut_fd = -1;
    if (backup_fd_ >= 0) close(backup_fd_);
}

void InterruptFlag::Reconnect() {
    if (backup_fd_ < 0) return;
    // No signal may cut the port again between the check and the repair.
    const sigset_t set = EndingSignals();
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    g_cut_fd = -1;
    dup2(backup_fd_, port_fd_);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void InterruptFlag::Clear() {
    Reconnect();
    g_signal = 0;
    if (backup_fd_ >= 0) g_cut_fd = port_fd_;
}

int InterruptSignal() {
    return g_signal;
}

void ReconnectPort() {
    if (g_alive != nullptr) g_alive->Reconnect();
}

std::string SignalName(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal " + std::to_string(sig);
    }
}

}  // namespace karvello::cli

/*
 * Two scope guards for SIGINT and SIGTERM. SignalsBlocked saves the thread's signal mask and
 * restores it on exit. InterruptFlag installs a handler that only records the signal number, which
 * raised and signal read, and puts the previous handlers back when it ends.
 */
#include "signals.h"

#include <pthread.h>

namespace karvello::cli {

namespace {

// The handler writes only this flag, holding the number of the last signal caught.
volatile sig_atomic_t g_signal = 0;

extern "C" void OnInterrupt(int sig) {
    g_signal = sig;
}

sigset_t InterruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

SignalsBlocked::SignalsBlocked() {
    const sigset_t set = InterruptSignals();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

SignalsBlocked::~SignalsBlocked() {
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

InterruptFlag::InterruptFlag() {
    // Cleared on each construction, so a signal from an earlier scope does not count.
    g_signal = 0;
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART, so a blocking call interrupted by the signal returns early.
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
}

InterruptFlag::~InterruptFlag() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
}

bool InterruptFlag::raised() const {
    return g_signal != 0;
}
int InterruptFlag::signal() const {
    return g_signal;
}

}  // namespace karvello::cli

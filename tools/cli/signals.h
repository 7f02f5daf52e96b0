// SIGINT and SIGTERM for the tool: kept away from the virtual module's threads, and turned into a
// flag while a loop or an update runs so that it can stop the module cleanly.
#pragma once

#include <signal.h>

namespace karvello::cli {

// Blocks SIGINT and SIGTERM in the calling thread while alive, so that threads started meanwhile
// (the virtual module's service thread) inherit the mask and never take them.
class SignalsBlocked {
public:
    SignalsBlocked();
    ~SignalsBlocked();
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

// While alive, SIGINT and SIGTERM set a flag instead of ending the process. The handler does
// not ask for restarted calls, so a wait in progress returns early (the library keeps its own
// time limit and simply waits on).
class InterruptFlag {
public:
    InterruptFlag();
    ~InterruptFlag();
    InterruptFlag(const InterruptFlag&) = delete;
    InterruptFlag& operator=(const InterruptFlag&) = delete;

    bool raised() const;
    int signal() const;  // the signal that raised it, 0 when none

private:
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
};

}  // namespace karvello::cli

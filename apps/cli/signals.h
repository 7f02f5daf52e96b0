// The signals that end a command (SIGINT, SIGTERM, SIGHUP): kept away from the virtual module's
// threads, and turned into a flag while a command runs so that it can stop the module cleanly.
#pragma once

#include <signal.h>

#include <string>

namespace karvello::cli {

// SIGINT, SIGTERM and SIGHUP: each ends a command (or the service) cleanly, the module stopped.
sigset_t EndingSignals();

// While alive, SIGINT, SIGTERM and SIGHUP set a flag instead of ending the process.
//
// A wait inside the library keeps its own time limit through signals (up to 8 s for a firmware
// packet). So that an interrupt is honoured at once, the signal also cuts the port off: the
// handler puts a hung-up pipe in place of the port's descriptor, the library sees a hang-up and
// returns, and Reconnect() puts the port back for the requests that end cleanly (the stop of a
// loop). Only one flag is alive at a time.
class InterruptFlag {
public:
    // port_fd: the descriptor to cut off on a signal; -1 for none.
    explicit InterruptFlag(int port_fd = -1);
    ~InterruptFlag();
    InterruptFlag(const InterruptFlag&) = delete;
    InterruptFlag& operator=(const InterruptFlag&) = delete;

    // Puts the port back after a signal cut it off; the flag stays raised.
    void Reconnect();
    // Forgets a signal that was handled (a shell goes on after an interrupted command).
    void Clear();

private:
    struct sigaction old_[3]{};
    int port_fd_ = -1;
    int backup_fd_ = -1;
};

// The signal that raised the flag, 0 when none (also without a flag alive).
int InterruptSignal();
// Reconnect() of the flag alive, if any.
void ReconnectPort();
// "SIGINT", "SIGTERM", "SIGHUP", else "signal N".
std::string SignalName(int sig);
inline bool Interrupted() {
    return InterruptSignal() != 0;
}

}  // namespace karvello::cli

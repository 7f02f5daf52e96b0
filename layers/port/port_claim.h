// Taking a serial port for one process alone, as serial terminal programs do: an advisory lock
// on the device (flock, which every cooperating program sees, root or not) and the terminal's
// exclusive mode (TIOCEXCL, which makes any further open() fail with EBUSY for everyone but
// root). The port's terminal settings are kept at the claim and put back at the release, so that
// a line is left as it was found. Used by the karvello tool and by karvello serve; not part of
// the library's exported API.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string>

namespace karvello::link {

struct PortClaim {
    int fd = -1;
    termios saved{};  // the settings the port had when it was claimed
    bool have_saved = false;
};

// Why a claim failed, for the caller's message.
struct ClaimRefusal {
    int error = 0;            // errno: EBUSY (another holder), or what open() or flock() said
    pid_t holder = 0;         // the holder's process id when known (from /proc/locks), else 0
    std::string holder_name;  // its command name when known
    pid_t session = 0;        // error ENOTTY..: the session whose controlling terminal it is
    bool controlling_terminal = false;  // the port is a login's (a session's) terminal
};

// Opens path (O_RDWR | O_NOCTTY | O_NONBLOCK), refuses it when it is some session's controlling
// terminal, takes it for this process alone and only then configures the line as UhfOpenPort
// does (8N1, raw, at speed_code's speed). Returns false, with *why filled and nothing left open,
// when the port cannot be had.
bool ClaimPort(const char* path, unsigned speed_code, PortClaim* claim, ClaimRefusal* why);

// Restores the saved settings, leaves the exclusive mode, drops the lock and closes the port.
void ReleasePort(PortClaim* claim) noexcept;

// The process holding an advisory lock on the file at path, by /proc/locks; 0 when none or not
// known.
pid_t LockHolder(const char* path);

// The session (its leader's process id) whose controlling terminal the terminal device at path
// is, by the processes' tty numbers in /proc; 0 when none.
pid_t ControllingSession(const char* path);

// The command name of a process ("" when not known).
std::string ProcessName(pid_t pid);

// "held by process 4242 (karvello)" / "held by another process": for messages.
std::string DescribeHolder(const ClaimRefusal& why);

}  // namespace karvello::link

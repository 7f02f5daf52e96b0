/*
 * Claims a serial device for one process and gives it back. ClaimPort refuses a device that is
 * some session's controlling terminal, then opens it, takes an exclusive non-blocking flock, sets
 * exclusive mode and its speed through SetupComPort. On refusal it fills ClaimRefusal with the
 * error and, where it can, the holding process and its name, found by scanning /proc/locks or each
 * /proc/<pid>/stat. ReleasePort undoes the claim: it restores the saved terminal settings, clears
 * exclusive mode, drops the lock and closes the descriptor.
 */
#include "port_claim.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Karvello_API2.h"

namespace karvello::link {

namespace {

// speed_code indexes this table: 0 is 9600 and 3 is 115200; any code from 4 up is refused with
// EINVAL.
constexpr int kSpeeds[] = {9600, 19200, 57600, 115200};

// A device number as the kernel writes it in a process's tty_nr (new_encode_dev).
unsigned long long TtyNumber(dev_t dev) {
    const unsigned long long maj = major(dev);
    const unsigned long long min = minor(dev);
    // Example: major 4, minor 64 gives 64 | (4 << 8) = 0x440. Minor bits above the low byte land
    // from bit 20 up.
    return (min & 0xFFU) | (maj << 8U) | ((min & ~0xFFULL) << 12U);
}

// Sets errno as well as why->error, so callers passing no ClaimRefusal still see the cause; it
// always returns false so callers can return it directly.
bool Refuse(ClaimRefusal* why, int error) {
    if (why != nullptr) why->error = error;
    errno = error;
    return false;
}

}  // namespace

pid_t LockHolder(const char* path) {
    struct stat st {};
    // Matching uses the device and inode of the path's own node; 0 means no holder was found.
    if (stat(path, &st) != 0) return 0;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        if (line.find("->") != std::string::npos) continue;  // a waiter, not a holder
        std::istringstream words(line);
        std::string word;
        long pid = 0;
        std::string previous;
        while (words >> word) {
            // The lock's file: "MAJOR:MINOR:INODE", the device numbers in hex.
            const std::size_t first = word.find(':');
            const std::size_t second = word.find(':', first + 1);
            if (first != std::string::npos && second != std::string::npos) {
                const unsigned long maj = std::strtoul(word.c_str(), nullptr, 16);
                const unsigned long min = std::strtoul(word.c_str() + first + 1, nullptr, 16);
                const unsigned long ino = std::strtoul(word.c_str() + second + 1, nullptr, 10);
                if (maj == major(st.st_dev) && min == minor(st.st_dev) && ino == st.st_ino) {
                    // The pid is the word just before the file field; only a positive pid counts,
                    // otherwise the scan moves on to later lines.
                    pid = std::strtol(previous.c_str(), nullptr, 10);
                    if (pid > 0) return static_cast<pid_t>(pid);
                }
                // Only the first MAJOR:MINOR:INODE word of a line is compared; the rest of the
                // line is skipped.
                break;
            }
            previous = word;
        }
    }
    return 0;
}

pid_t ControllingSession(const char* path) {
    struct stat st {};
    if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
    const unsigned long long tty = TtyNumber(st.st_rdev);
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    pid_t session = 0;
    while (const dirent* entry = readdir(proc)) {
        // Only numeric /proc entries are processes.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        if (!std::getline(in, text)) continue;
        // pid (comm) state ppid pgrp session tty_nr ...; comm may hold blanks and parentheses.
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 1));
        std::string state;
        long ppid = 0, pgrp = 0, sid = 0;
        unsigned long long tty_nr = 0;
        if (!(fields >> state >> ppid >> pgrp >> sid >> tty_nr)) continue;
        // A tty_nr of 0 means no controlling terminal; the first process on this device ends the
        // scan with its session id.
        if (tty_nr != 0 && tty_nr == tty && sid > 0) {
            session = static_cast<pid_t>(sid);
            break;
        }
    }
    closedir(proc);
    return session;
}

std::string ProcessName(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

std::string DescribeHolder(const ClaimRefusal& why) {
    if (why.holder <= 0) return "held by another process";
    std::string s = "held by process " + std::to_string(why.holder);
    if (!why.holder_name.empty()) s += " (" + why.holder_name + ")";
    return s;
}

bool ClaimPort(const char* path, unsigned speed_code, PortClaim* claim, ClaimRefusal* why) {
    if (speed_code >= sizeof kSpeeds / sizeof kSpeeds[0]) return Refuse(why, EINVAL);
    // A terminal that a login (a session) has as its controlling terminal is someone's screen:
    // frames written there land in that session, and raw mode would be left behind.
    if (const pid_t session = ControllingSession(path); session != 0) {
        if (why != nullptr) {
            why->controlling_terminal = true;
            why->session = session;
            why->holder = session;
            why->holder_name = ProcessName(session);
        }
        return Refuse(why, EBUSY);
    }
    // O_NOCTTY keeps the port from becoming this process's controlling terminal, and O_NONBLOCK
    // keeps open from waiting on modem lines.
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == EBUSY && why != nullptr) {
            why->holder = LockHolder(path);
            why->holder_name = why->holder > 0 ? ProcessName(why->holder) : "";
        }
        return Refuse(why, err);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // A lock held elsewhere is reported as EBUSY, the same error as a busy open.
        const int err = errno == EWOULDBLOCK ? EBUSY : errno;
        close(fd);
        if (why != nullptr) {
            why->holder = LockHolder(path);
            why->holder_name = why->holder > 0 ? ProcessName(why->holder) : "";
        }
        return Refuse(why, err);
    }
    claim->fd = fd;
    // ReleasePort restores settings and clears exclusive mode only when this read succeeded.
    claim->have_saved = tcgetattr(fd, &claim->saved) == 0;
    // Not a terminal at all (no settings to keep) is left for the first exchange to report.
    if (claim->have_saved) ioctl(fd, TIOCEXCL);
    SetupComPort(fd, kSpeeds[speed_code]);
    return true;
}

void ReleasePort(PortClaim* claim) noexcept {
    // fd -1 marks a port already released, so a second call does nothing.
    if (claim->fd < 0) return;
    if (claim->have_saved) {
        // Settings are restored while the lock is still held, before another claimant can open the
        // port.
        tcsetattr(claim->fd, TCSANOW, &claim->saved);
        ioctl(claim->fd, TIOCNXCL);
    }
    flock(claim->fd, LOCK_UN);
    close(claim->fd);
    claim->fd = -1;
}

}  // namespace karvello::link

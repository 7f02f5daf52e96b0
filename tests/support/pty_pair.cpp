/*
 * Opens a pseudo-terminal pair, makes the slave end raw and both ends non-blocking, and keeps the
 * slave's path. On any failure both descriptors are closed and set to -1, which ok() reports.
 */
#include "support/pty_pair.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <climits>

namespace karvello::test {

namespace {

// Adds O_NONBLOCK to the descriptor's current status flags; false when reading or setting them
// fails.
bool MakeNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

PtyPair::PtyPair() {
    char name[PATH_MAX] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        master = slave = -1;
        return;
    }
    // Raw from the pty's default settings, which keep the receiver enabled and a line speed.
    termios tio{};
    const bool raw = tcgetattr(slave, &tio) == 0;
    if (raw) cfmakeraw(&tio);
    if (!raw || tcsetattr(slave, TCSANOW, &tio) != 0 || !MakeNonBlocking(master) ||
        !MakeNonBlocking(slave)) {
        close(master);
        close(slave);
        master = slave = -1;
        return;
    }
    slave_path = name;
}

PtyPair::~PtyPair() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
}

}  // namespace karvello::test

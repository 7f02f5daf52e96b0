// Opening, configuring, draining and closing the tty, and writing plain frames. This is the
// only file that touches termios. Whatever drops the line's input, or begins or ends a port,
// drops what the library read of it and has not handed out (line_buffer.h) along with it.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "Karvello_API2.h"
#include "link/last_error.h"
#include "link/line_buffer.h"
#include "link/log.h"

namespace {

// Sleeps for ms milliseconds on the monotonic clock, resuming after signals.
void SleepMs(long ms) noexcept {
    timespec ts{ms / 1000, (ms % 1000) * 1'000'000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

constexpr int kSpeeds[] = {9600, 19200, 57600, 115200};

// perror() with errno kept as the failing call left it, for the caller to read.
void SerialError() noexcept {
    const int saved = errno;
    perror("serial error");
    errno = saved;
}

using karvello::WithReason;

}  // namespace

extern "C" {

KARVELLO_API int LinuxCreateFileDescriptor(int* fd, const char* path) noexcept {
    *fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (*fd == -1) return WithReason(0, KARVELLO_E_OPEN);
    karvello::DropBuffered(*fd);  // left by a port that had the descriptor before
    return WithReason(1, KARVELLO_OK);
}

KARVELLO_API int LinuxCloseFileDescriptor(int fd) noexcept {
    karvello::DropBuffered(fd);  // before the descriptor can go to another port
    return close(fd) == 0 ? WithReason(1, KARVELLO_OK) : WithReason(0, KARVELLO_E_ARGUMENT);
}

KARVELLO_API void SetupComPort(int fd, int speed) noexcept {
    termios tio{};
    int reason = KARVELLO_OK;
    int failed_errno = 0;
    if (ioctl(fd, TCGETS, &tio) != 0) {
        reason = KARVELLO_E_OPEN;
        failed_errno = errno;
        SerialError();
        tio = termios{};
    }
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    for (int i = 0; i < 17 && i < NCCS; ++i) tio.c_cc[i] = 0;  // VMIN = VTIME = 0: reads never wait
    speed_t constant = 0;
    switch (speed) {
        case 115200:
            constant = B115200;
            break;
        case 57600:
            constant = B57600;
            break;
        case 19200:
            constant = B19200;
            break;
        case 9600:
            constant = B9600;
            break;
        default:
            break;
    }
    if (constant != 0) tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CBAUD)) | constant;
    tio.c_cflag |= CS8;
    tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB);
    ioctl(fd, TCFLSH, TCIOFLUSH);
    karvello::DropBuffered(fd);
    if (ioctl(fd, TCSETS, &tio) != 0) {
        if (reason == KARVELLO_OK) failed_errno = errno;
        reason = KARVELLO_E_OPEN;
        SerialError();
    }
    // errno as the first failing call left it (the flush in between may have changed it).
    if (reason != KARVELLO_OK) errno = failed_errno;
    karvello::SetLastError(reason);
}

KARVELLO_API int UhfOpenPort(int* fd, const char* path, unsigned char flag) noexcept {
    // errno stays as open() set it, the reason is KARVELLO_E_OPEN.
    if (LinuxCreateFileDescriptor(fd, path) == 0) return 0;
    const unsigned code = flag & 0x3FU;
    if (code >= sizeof kSpeeds / sizeof kSpeeds[0]) {
        // An unconfigured line is no use to anyone: close it rather than hand it back.
        close(*fd);
        *fd = -1;
        errno = EINVAL;
        return WithReason(0, KARVELLO_E_ARGUMENT);
    }
    SetupComPort(*fd, kSpeeds[code]);  // its reason stays: KARVELLO_E_OPEN if it failed
    return 1;
}

KARVELLO_API int UhfClosePort(int fd) noexcept {
    LinuxCloseFileDescriptor(fd);  // its reason stays
    return 1;
}

KARVELLO_API void ClearBuffer(int fd) noexcept {
    SleepMs(50);
    karvello::DropBuffered(fd);
    unsigned char drain[1024];
    while (read(fd, drain, sizeof drain) > 0) {
    }
    // A terminal with nothing pending reads 0 bytes, like the end of input: ask the line itself
    // whether it has hung up.
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, 0);
    if (fd < 0 || (r > 0 && (p.revents & POLLNVAL) != 0)) {
        errno = EBADF;
        karvello::SetLastError(KARVELLO_E_ARGUMENT);
    } else if (r > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) {
        karvello::SetLastError(KARVELLO_E_HANGUP);
    } else {
        karvello::SetLastError(KARVELLO_OK);
    }
}

KARVELLO_API int UhfClearBuffer(int fd, unsigned char /*flag*/) noexcept {
    ClearBuffer(fd);
    return 1;
}

KARVELLO_API int SendCommand(int fd, const unsigned char* frame, int frameLen) noexcept {
    ioctl(fd, TCFLSH, TCIOFLUSH);  // drop stale input such as a late reply to an earlier request
    karvello::DropBuffered(fd);    // and what was read of it and not yet taken
    if (frameLen < 0) return WithReason(0, KARVELLO_E_ARGUMENT);
    const ssize_t written = write(fd, frame, static_cast<size_t>(frameLen));
    if (written != frameLen) return WithReason(0, KARVELLO_E_WRITE);  // errno as write() left it
    if (karvello::log::FrameLogEnabled()) {
        for (int i = 0; i < frameLen; ++i) karvello::log::Line("send = %2X", frame[i]);
    }
    return WithReason(1, KARVELLO_OK);
}

KARVELLO_API int KarvelloBytesWaiting(int fd) noexcept {
    int on_line = 0;
    if (ioctl(fd, FIONREAD, &on_line) != 0) return -1;
    const karvello::LineBuffer* held = karvello::BufferOf(fd);
    return on_line + (held != nullptr ? held->held() : 0);
}

}  // extern "C"

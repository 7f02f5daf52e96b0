// Opening, configuring, draining and closing the tty, and writing plain frames. This is the
// only file that touches termios.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "Karvello_API2.h"
#include "link/log.h"

namespace {

// Sleeps for ms milliseconds on the monotonic clock, resuming after signals.
void SleepMs(long ms) noexcept {
    timespec ts{ms / 1000, (ms % 1000) * 1'000'000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

constexpr int kSpeeds[] = {9600, 19200, 57600, 115200};

}  // namespace

extern "C" {

KARVELLO_API int LinuxCreateFileDescriptor(int* fd, const char* path) noexcept {
    *fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    return *fd == -1 ? 0 : 1;
}

KARVELLO_API int LinuxCloseFileDescriptor(int fd) noexcept { return close(fd) == 0 ? 1 : 0; }

KARVELLO_API void SetupComPort(int fd, int speed) noexcept {
    termios tio{};
    if (ioctl(fd, TCGETS, &tio) != 0) {
        perror("serial error");
        tio = termios{};
    }
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    for (int i = 0; i < 17 && i < NCCS; ++i) tio.c_cc[i] = 0;  // VMIN = VTIME = 0: reads never wait
    speed_t constant = 0;
    switch (speed) {
        case 115200: constant = B115200; break;
        case 57600: constant = B57600; break;
        case 19200: constant = B19200; break;
        case 9600: constant = B9600; break;
        default: break;
    }
    if (constant != 0) tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CBAUD)) | constant;
    tio.c_cflag |= CS8;
    tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB);
    ioctl(fd, TCFLSH, TCIOFLUSH);
    if (ioctl(fd, TCSETS, &tio) != 0) perror("serial error");
}

KARVELLO_API int UhfOpenPort(int* fd, const char* path, unsigned char flag) noexcept {
    if (LinuxCreateFileDescriptor(fd, path) == 0) return 0;  // errno stays as open() set it
    const unsigned code = flag & 0x3FU;
    if (code >= sizeof kSpeeds / sizeof kSpeeds[0]) {
        // An unconfigured line is no use to anyone: close it rather than hand it back.
        close(*fd);
        *fd = -1;
        errno = EINVAL;
        return 0;
    }
    SetupComPort(*fd, kSpeeds[code]);
    return 1;
}

KARVELLO_API int UhfClosePort(int fd) noexcept {
    LinuxCloseFileDescriptor(fd);
    return 1;
}

KARVELLO_API void ClearBuffer(int fd) noexcept {
    SleepMs(50);
    unsigned char drain[1024];
    while (read(fd, drain, sizeof drain) > 0) {
    }
}

KARVELLO_API int UhfClearBuffer(int fd, unsigned char /*flag*/) noexcept {
    ClearBuffer(fd);
    return 1;
}

KARVELLO_API int SendCommand(int fd, const unsigned char* frame, int frameLen) noexcept {
    ioctl(fd, TCFLSH, TCIOFLUSH);  // drop stale input such as a late reply to an earlier request
    if (frameLen < 0) return 0;
    const ssize_t written = write(fd, frame, static_cast<size_t>(frameLen));
    if (written != frameLen) return 0;
    if (karvello::log::FrameLogEnabled()) {
        for (int i = 0; i < frameLen; ++i) karvello::log::Line("send = %2X", frame[i]);
    }
    return 1;
}

}  // extern "C"

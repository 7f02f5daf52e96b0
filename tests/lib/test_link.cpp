// The serial port and the plain receiver over a real pseudo-terminal; the master end plays the
// module.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Karvello_API2.h"
#include "link/frame.h"
#include "support/log_capture.h"
#include "support/pty_pair.h"

namespace {

using Bytes = std::vector<unsigned char>;
using karvello::test::LogCapture;
using karvello::test::PtyPair;

const Bytes kPowerReply{0x55, 0x00, 0xE7, 0x01, 0x00, 0x1E, 0xD3, 0x72};

void Put(int fd, const Bytes& b) {
    ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
}

Bytes Drain(int fd) {
    Bytes out;
    unsigned char buf[2048];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) break;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

struct Received {
    int result;
    int len;
    Bytes frame;
};

Received Receive(int fd, unsigned timeout = 500) {
    Received r{0, -7, Bytes(FRAME_BUFFER_SIZE)};
    r.result = ReceiveCommand(fd, r.frame.data(), &r.len, timeout);
    return r;
}

TEST(Port, OpenConfiguresRaw115200FromLowSixBits) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    int fd = -5;
    ASSERT_EQ(UhfOpenPort(&fd, pty.slave_path.c_str(), 0x43), 1);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0U);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0U);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);

    // A speed outside the table configures raw 8N1 but keeps the line's speed.
    SetupComPort(fd, 12345);
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));

    EXPECT_EQ(UhfClosePort(fd), 1);
    EXPECT_EQ(UhfClosePort(fd), 1);  // already closed: still 1
    EXPECT_EQ(LinuxCloseFileDescriptor(fd), 0);
}

TEST(Port, FailuresLeaveNoDescriptorAndSayWhy) {
    int fd = 42;
    errno = 0;
    EXPECT_EQ(UhfOpenPort(&fd, "/nonexistent/ttyS9", 3), 0);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ENOENT);

    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    const int before = fcntl(pty.master, F_DUPFD, 0);  // the next free descriptor number
    close(before);
    fd = 42;
    EXPECT_EQ(UhfOpenPort(&fd, pty.slave_path.c_str(), 4), 0);  // speed code 4 is invalid
    EXPECT_EQ(fd, -1);
    const int after = fcntl(pty.master, F_DUPFD, 0);
    EXPECT_EQ(after, before) << "the descriptor opened for the invalid speed leaked";
    close(after);
}

TEST(Port, SendLogsEachByteAfterTheWriteAndClearBufferDrains) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    int fd = -1;
    ASSERT_EQ(UhfOpenPort(&fd, pty.slave_path.c_str(), 3), 1);
    const Bytes req{0x55, 0x00, 0xCE, 0x01, 0x00, 0xD6, 0x51};
    {
        LogCapture log;
        EXPECT_EQ(SendCommand(fd, req.data(), 7), 1);
        EXPECT_EQ(Drain(pty.master), req);
        EXPECT_EQ(log.Lines(),
                  (std::vector<std::string>{"send = 55", "send =  0", "send = CE", "send =  1",
                                            "send =  0", "send = D6", "send = 51"}));
        log.Clear();
        EXPECT_EQ(SendCommand(-1, req.data(), 7), 0);
        EXPECT_TRUE(log.Lines().empty());
    }
    Put(pty.master, Bytes(300, 0xAB));
    EXPECT_EQ(UhfClearBuffer(fd, 0), 1);
    unsigned char b = 0;
    EXPECT_LE(read(fd, &b, 1), 0);
    UhfClosePort(fd);
}

TEST(Receiver, WorkedExampleLogLines) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    LogCapture log;
    Put(pty.master, kPowerReply);
    const Received r = Receive(pty.slave);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.len, 8);
    EXPECT_EQ(Bytes(r.frame.begin(), r.frame.begin() + 8), kPowerReply);
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{"recv = 55", "recv =  0", "recv = E7", "recv =  1",
                                        "recv =  0", "recv = 1E", "recv = D3", "recv = 72",
                                        "CRC16 = D3", "CRC16 = 72", "return =  B"}));
}

TEST(Receiver, LineCases) {
    const Bytes bad_trailer{0x55, 0x00, 0xE7, 0x01, 0x00, 0x1E, 0xD3, 0x73};
    const unsigned char short_b2 =
        static_cast<unsigned char>(0x40 | karvello::HeaderCrc5(0x00, 0x40));
    struct Case {
        const char* name;
        Bytes line;
        int result;
        size_t left_unread;
    } cases[] = {
        {"noise before the head", Bytes{0x00, 0xFF, 0x13}, 1, 0},
        {"stray head and bad header", Bytes{0x55, 0x12, 0x34}, 1, 0},
        {"header announcing a 3-byte frame", Bytes{0x55, 0x00, short_b2}, 1, 0},
        {"bytes after the frame", Bytes{}, 1, 5},
    };
    for (const auto& c : cases) {
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        Bytes line = c.line;
        line.insert(line.end(), kPowerReply.begin(), kPowerReply.end());
        line.insert(line.end(), c.left_unread, 0x55);
        Put(pty.master, line);
        const Received r = Receive(pty.slave);
        EXPECT_EQ(r.result, c.result) << c.name;
        EXPECT_EQ(r.len, 8) << c.name;
        EXPECT_EQ(Drain(pty.slave).size(), c.left_unread) << c.name;
    }

    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    LogCapture log;
    Put(pty.master, bad_trailer);
    const Received r = Receive(pty.slave, 5000);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.len, -7) << "frameLen is set only on success";
    EXPECT_EQ(log.Lines().back(), "return =  2");
}

TEST(Receiver, ShortestFrameLeavesTheNextFrameOnTheLine) {
    // A reply without data is 7 bytes, exactly what the receiver asks for while hunting.
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    const Bytes shortest{0x55, 0x00, 0xCE, 0x01, 0x00, 0xD6, 0x51};
    Bytes line = shortest;
    line.insert(line.end(), kPowerReply.begin(), kPowerReply.end());
    Put(pty.master, line);
    Received r = Receive(pty.slave);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.len, 7);
    r = Receive(pty.slave);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(Bytes(r.frame.begin(), r.frame.begin() + r.len), kPowerReply);
}

TEST(Receiver, LargestFrameAndFrameSplitByGaps) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Bytes body(1018, 0x5A);
    Bytes frame(FRAME_BUFFER_SIZE);
    const int n =
        karvello::BuildFrame(frame.data(), nullptr, 0x22, {karvello::Bytes(body.data(), 1018)});
    ASSERT_EQ(n, 1024);
    frame.resize(1024);
    LogCapture log;
    std::thread writer([&] {
        // Three pieces with pauses in between, as a slow UART would deliver them.
        Put(pty.master, Bytes(frame.begin(), frame.begin() + 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Put(pty.master, Bytes(frame.begin() + 2, frame.begin() + 500));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Put(pty.master, Bytes(frame.begin() + 500, frame.end()));
    });
    const Received r = Receive(pty.slave, 2000);
    writer.join();
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.len, 1024);
    EXPECT_EQ(Bytes(r.frame.begin(), r.frame.begin() + 1024), frame);
    // An empty poll in the body state is logged once per wait, not once per spin.
    size_t gaps = 0;
    for (const auto& l : log.Lines()) gaps += l == "return =  3" ? 1 : 0;
    EXPECT_GE(gaps, 1U);
    EXPECT_LE(gaps, 10U);
}

// Bytes written as a line with a changing pace would deliver them: `count` bytes, the first
// after `first_gap_us`, each further one after `gap_us`.
struct Stretch {
    int count;
    int first_gap_us;
    int gap_us;
};

void Trickle(int fd, const Bytes& bytes, const std::vector<Stretch>& stretches) {
    size_t at = 0;
    for (const Stretch& p : stretches) {
        for (int i = 0; i < p.count && at < bytes.size(); ++i, ++at) {
            std::this_thread::sleep_for(
                std::chrono::microseconds(i == 0 ? p.first_gap_us : p.gap_us));
            Put(fd, Bytes{bytes[at]});
        }
    }
}

// A 25-byte reply carrying 18 data bytes, as an inventory loop's frames are.
Bytes LoopFrame() {
    Bytes data(18);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 37 + 1);
    Bytes frame(FRAME_BUFFER_SIZE);
    const int n =
        karvello::BuildFrame(frame.data(), nullptr, 0x22, {0x00, karvello::Bytes(data.data(), 18)});
    frame.resize(static_cast<size_t>(n));
    return frame;
}

TEST(Receiver, FramesFoundWaitingThenSilenceALateFrameAndAHangUp) {
    // A collector behind its module finds its frames waiting, and its receives then read before
    // they wait. Whatever the line does next must be handled as by a receive that waits first:
    // each frame taken whole with the next left on the line, a silent line waited out to the
    // limit (and a zero limit still reading once), a frame that comes later taken when it comes,
    // a hang-up ending the call at once.
    const Bytes frame = LoopFrame();
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    const auto waiting = [&](int count) {
        Bytes line;
        for (int i = 0; i < count; ++i) line.insert(line.end(), frame.begin(), frame.end());
        Put(pty.master, line);
        for (int i = 0; i < count; ++i) {
            const Received r = Receive(pty.slave, 0);
            ASSERT_EQ(r.result, 1) << "frame " << i;
            EXPECT_EQ(Bytes(r.frame.begin(), r.frame.begin() + r.len), frame) << "frame " << i;
        }
    };
    waiting(3);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Receive(pty.slave, 100).result, 0);
    EXPECT_EQ(KarvelloLastError(), KARVELLO_E_SILENT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

    waiting(2);
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Put(pty.master, frame);
    });
    const Received r = Receive(pty.slave, 2000);
    late.join();
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(Bytes(r.frame.begin(), r.frame.begin() + r.len), frame);

    waiting(2);
    const int fd = dup(pty.slave);
    close(pty.slave);
    close(pty.master);
    pty.master = pty.slave = -1;
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(Receive(fd, 60000).result, 0);
    EXPECT_EQ(KarvelloLastError(), KARVELLO_E_HANGUP);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    close(fd);
}

TEST(Receiver, FrameTricklingInAtAChangingPaceComesWhole) {
    // The receiver sleeps through the bytes it expects at the pace the first ones came; a line
    // that then slows down, stalls or speeds up must still give the whole frame.
    const Bytes frame = LoopFrame();
    const int rest = static_cast<int>(frame.size()) - 3;
    struct Case {
        const char* name;
        std::vector<Stretch> stretches;
    } cases[] = {
        {"byte by byte at 115200 bit/s", {{25, 0, 87}}},
        {"slower than the header's bytes", {{3, 0, 300}, {rest, 2000, 2000}}},
        {"a stall in the body, then the rest at once", {{5, 0, 300}, {rest - 2, 60000, 0}}},
        {"a slow head, then the rest at once", {{3, 0, 20000}, {rest, 0, 0}}},
        {"a slow head, then at 115200 bit/s", {{3, 0, 20000}, {rest, 87, 87}}},
    };
    for (const auto& c : cases) {
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        std::thread writer([&] { Trickle(pty.master, frame, c.stretches); });
        const Received r = Receive(pty.slave, 2000);
        writer.join();
        ASSERT_EQ(r.result, 1) << c.name;
        EXPECT_EQ(Bytes(r.frame.begin(), r.frame.begin() + r.len), frame) << c.name;
    }
}

TEST(Receiver, FrameSplitAtEveryPositionComesWhole) {
    // The first part trickles in (so that its pace is measured), the rest comes after a pause.
    const Bytes frame = LoopFrame();
    for (int split = 1; split < static_cast<int>(frame.size()); ++split) {
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        std::thread writer([&] {
            Trickle(pty.master, frame,
                    {{split, 0, 200}, {static_cast<int>(frame.size()) - split, 3000, 0}});
        });
        const Received r = Receive(pty.slave, 2000);
        writer.join();
        ASSERT_EQ(r.result, 1) << "split after byte " << split;
        EXPECT_EQ(Bytes(r.frame.begin(), r.frame.begin() + r.len), frame)
            << "split after byte " << split;
    }
}

TEST(Receiver, LimitHoldsWhenAFrameStallsMidway) {
    // The first bytes come slowly, so the receiver expects the rest late; it must still give up
    // at its limit rather than sleep past it: the rest, written well after the limit, is not
    // taken into the frame.
    const Bytes frame = LoopFrame();
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    std::thread writer([&] {
        Trickle(pty.master, frame,
                {{4, 0, 30000}, {static_cast<int>(frame.size()) - 4, 400000, 0}});
    });
    const Received r = Receive(pty.slave, 150);
    const int reason = KarvelloLastError();
    writer.join();
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(reason, KARVELLO_E_GARBLED);
}

TEST(Receiver, TimesOutOnSilenceAndOnAHeadAlone) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    LogCapture log;
    EXPECT_EQ(Receive(pty.slave, 0).result, 0);  // a zero limit still makes one attempt
    Put(pty.master, Bytes{0x55});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Receive(pty.slave, 100).result, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(log.Lines().back(), "return =  0");
}

TEST(Receiver, HangUpEndsTheWaitInsteadOfSpinning) {
    auto* pty = new PtyPair;
    ASSERT_TRUE(pty->ok());
    const int fd = dup(pty->slave);
    close(pty->slave);
    close(pty->master);
    pty->master = pty->slave = -1;
    delete pty;
    EXPECT_EQ(Receive(fd, 60000).result, 0);  // returns long before the limit
    close(fd);
}

}  // namespace

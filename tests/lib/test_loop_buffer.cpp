// A running loop's frames read in bulk: one read takes what the line holds, the calls hand the
// frames out one each from the port's buffer, and whatever follows them there (a stop's answer,
// a command's reply) goes to the next receive on the port before the line is read. On a
// pseudo-terminal whose module side the test writes by hand, so that what each read finds is
// known; then against the virtual module on every channel.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Karvello_API2.h"
#include "link/frame.h"
#include "secure/keystream.h"
#include "support/pty_pair.h"
#include "support/sim_port.h"

namespace karvello::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kInventory = 0x22;
constexpr std::uint8_t kStop = 0x06;
constexpr std::uint8_t kPower = 0x01;

Bytes Frame(std::uint8_t code, std::uint8_t status, const Bytes& data = {}) {
    std::uint8_t f[FRAME_BUFFER_SIZE];
    const int n = karvello::BuildFrame(
        f, nullptr, code, {status, karvello::Bytes(data.data(), static_cast<int>(data.size()))});
    return {f, f + n};
}

// A loop frame whose data names it: {0xE2, seq, 0x5A}.
Bytes LoopFrame(std::uint8_t seq) {
    return Frame(kInventory, 0x00, {0xE2, seq, 0x5A});
}

Bytes BadTrailer(Bytes frame) {
    frame.back() ^= 0xFF;
    return frame;
}

// Bytes the line holds for the port, not counting what the library has read of it.
int Pending(int fd) {
    int n = -1;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// What one UhfGetResultFromInventoryLoop call must give: its result and reason, and for a
// frame, the sequence number in its data.
struct Expect {
    int result;
    int reason;
    int seq = -1;
};

Expect Got(int seq) {
    return {1, KARVELLO_OK, seq};
}

// The line writes bytes (or hangs up), then the calls are made; `drained`: the first call's read
// took everything the line held, so the calls after it are served from the buffer. `later`: bytes
// the line writes while the first call waits.
struct Step {
    Step(Bytes l, std::vector<Expect> c, bool d = true, bool h = false, Bytes w = {})
        : line(std::move(l)), calls(std::move(c)), drained(d), hang_up(h), later(std::move(w)) {}

    Bytes line;
    std::vector<Expect> calls;
    bool drained;
    bool hang_up;
    Bytes later;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    bool plain_only = false;  // bytes that are not frames: the secure channel has no such line
};

std::vector<Case> Cases() {
    const Bytes f1 = LoopFrame(1);
    const Bytes f2 = LoopFrame(2);
    const Bytes f3 = LoopFrame(3);
    const Bytes stop = Frame(kStop, 0x00);
    const Expect bad_crc{0, KARVELLO_E_BAD_CRC};
    return {
        {"several frames in one read", {{Cat({f1, f2, f3}), {Got(1), Got(2), Got(3)}}}},
        {"a frame split in its body",
         {{Cat({f1, Head(f2, 8)}), {Got(1)}}, {Cat({Tail(f2, 8), f3}), {Got(2), Got(3)}}}},
        {"a frame split in its header",
         {{Cat({f1, Head(f2, 2)}), {Got(1)}}, {Cat({Tail(f2, 2), f3}), {Got(2), Got(3)}}}},
        {"a frame split after its head byte",
         {{Cat({f1, Head(f2, 1)}), {Got(1)}}, {Cat({Tail(f2, 1), f3}), {Got(2), Got(3)}}}},
        {"a frame split before its last byte",
         {{Cat({f1, Head(f2, f2.size() - 1)}), {Got(1)}},
          {Cat({Tail(f2, f2.size() - 1), f3}), {Got(2), Got(3)}}}},
        {"the rest of a frame coming during the call",
         {{Cat({f1, Head(f2, 8)}), {Got(1)}},
          {{}, {Got(2), Got(3)}, false, false, Cat({Tail(f2, 8), f3})}}},
        {"a corrupt frame among them",
         {{Cat({f1, BadTrailer(f2), f3}), {Got(1), bad_crc, Got(3)}}}},
        {"the stop's answer after the frames",
         {{Cat({f1, f2, stop}), {Got(1), Got(2), {0, KARVELLO_E_WRONG_CODE}}}}},
        {"a hang-up in the middle of a frame",
         {{Cat({f1, Head(f2, 6)}), {Got(1)}}, {{}, {{0, KARVELLO_E_HANGUP}}, true, true}}},
        {"garbage between frames",
         {{Cat({{0x00, 0x13, 0xFF}, f1, {0xAA, 0x54}, {0x55, 0x00, 0x00}, f2, {0x56}, f3}),
           {Got(1), Got(2), Got(3)}}},
         true},
        {"garbage split from its frame",
         {{Cat({f1, {0x01, 0x55, 0x00}}), {Got(1)}}, {Cat({{0x00, 0xFE}, f2}), {Got(2)}}},
         true},
    };
}

// Writes the line's side of a pseudo-terminal, enciphered as a module would on the secure
// channel.
class Line {
public:
    Line(int master, bool secure) : master_(master), secure_(secure) {
        if (secure_) {
            InitKey(kTestKey, kTestIv);
            karvello::Keystream(streams_.OutRefs()).Init(kTestKey, kTestIv);
        }
    }

    // Writes bytes and, when settle, waits until the port sees them all (fd: the port).
    void Write(int fd, Bytes bytes, bool settle = true) {
        if (bytes.empty()) return;
        if (secure_) {
            karvello::Keystream(streams_.OutRefs())
                .Apply(bytes.data(), bytes.data(), static_cast<int>(bytes.size()));
        }
        const int before = Pending(fd);
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        if (!settle) return;
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (Pending(fd) < before + static_cast<int>(bytes.size()) &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_GE(Pending(fd), before + static_cast<int>(bytes.size()));
    }

private:
    int master_;
    bool secure_;
    karvello::KeystreamPairStorage streams_;
};

// A port opened on a pseudo-terminal as a program opens its reader's.
struct PtyPort {
    PtyPort() {
        if (pty.ok()) UhfOpenPort(&fd, pty.slave_path.c_str(), 3);
    }
    ~PtyPort() {
        if (fd >= 0) UhfClosePort(fd);
    }
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;

    PtyPair pty;
    int fd = -1;
};

// One UhfGetResultFromInventoryLoop call: its result, reason, status and data.
struct Taken {
    int result;
    int reason;
    unsigned char status;
    Bytes data;
};

Taken TakeFrame(int fd, unsigned char flag) {
    unsigned char payload[FRAME_BUFFER_SIZE] = {};
    int length = 0;
    unsigned char status = 0x5A;
    const int result = UhfGetResultFromInventoryLoop(fd, payload, &length, &status, flag);
    const int reason = KarvelloLastError();
    return {result, reason, status, result == 1 ? Bytes(payload, payload + length) : Bytes{}};
}

Bytes LoopData(int seq) {
    return {0xE2, static_cast<std::uint8_t>(seq), 0x5A};
}

constexpr unsigned char kAddress[2] = {0x00, 0x01};

class LoopBuffer : public ::testing::TestWithParam<bool> {
protected:
    bool secure() const { return GetParam(); }
    unsigned char flag() const { return secure() ? FLAG_SECURE : 0; }

    void Collect(int fd, const Expect& e, const std::string& what) {
        SCOPED_TRACE(what);
        const Taken t = TakeFrame(fd, flag());
        EXPECT_EQ(t.result, e.result);
        EXPECT_EQ(t.reason, e.reason) << KarvelloErrorText(t.reason);
        if (e.seq < 0) return;
        EXPECT_EQ(t.status, 0x00);
        EXPECT_EQ(t.data, LoopData(e.seq));
    }
};

TEST_P(LoopBuffer, FramesAsTheLineDeliversThem) {
    for (const Case& c : Cases()) {
        if (c.plain_only && secure()) continue;
        SCOPED_TRACE(c.name);
        PtyPort port;
        ASSERT_TRUE(port.pty.ok() && port.fd >= 0);
        const int fd = port.fd;
        Line line(port.pty.master, secure());
        int call = 0;
        for (const Step& s : c.steps) {
            if (s.hang_up) {
                close(port.pty.master);
                port.pty.master = -1;
            }
            line.Write(fd, s.line);
            std::thread writer;
            if (!s.later.empty()) {
                writer = std::thread([&] {
                    std::this_thread::sleep_for(20ms);
                    line.Write(fd, s.later, false);
                });
            }
            for (std::size_t k = 0; k < s.calls.size(); ++k) {
                Collect(fd, s.calls[k], "call " + std::to_string(++call));
                if (k == 0 && writer.joinable()) writer.join();
                if (k == 0 && s.drained && !s.hang_up) {
                    EXPECT_EQ(Pending(fd), 0) << "one read takes what the line holds";
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, LoopBuffer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "secure" : "plain");
                         });

// The stop's answer, read with the last loop frames, is the stop's reply: the secure stop sends
// its request and takes the answer from the buffer, the keystream in step.
TEST(LoopBufferSecure, TheStopsAnswerReadWithTheFramesAnswersTheStop) {
    PtyPort port;
    ASSERT_TRUE(port.pty.ok() && port.fd >= 0);
    Line line(port.pty.master, true);
    line.Write(port.fd, Cat({LoopFrame(1), LoopFrame(2), Frame(kStop, 0x00)}));
    ASSERT_EQ(TakeFrame(port.fd, FLAG_SECURE).result, 1);
    ASSERT_EQ(Pending(port.fd), 0);
    EXPECT_EQ(TakeFrame(port.fd, FLAG_SECURE).data, LoopData(2));
    unsigned char status = 0x5A;
    EXPECT_EQ(UhfStopOperation(port.fd, kAddress, &status, FLAG_SECURE), 1);
    EXPECT_EQ(KarvelloLastError(), KARVELLO_OK) << KarvelloErrorText(KarvelloLastError());
    EXPECT_EQ(status, 0x00);
    // The module's side got the stop request.
    unsigned char request[64];
    EXPECT_EQ(read(port.pty.master, request, sizeof request), 6);
}

// Plain: a command flushes the line's input before its request goes out, and with it the loop
// frames read and not yet handed out: its reply is the one that comes after the request.
TEST(LoopBufferPlain, ACommandDropsTheFramesLeftFromTheLoop) {
    PtyPort port;
    ASSERT_TRUE(port.pty.ok() && port.fd >= 0);
    Line(port.pty.master, false).Write(port.fd, Cat({LoopFrame(1), LoopFrame(2), LoopFrame(3)}));
    ASSERT_EQ(TakeFrame(port.fd, 0).result, 1);
    ASSERT_EQ(Pending(port.fd), 0) << "frames 2 and 3 wait in the library's buffer";
    // What a program that waits in poll() asks before it waits: the two frames are there.
    EXPECT_EQ(KarvelloBytesWaiting(port.fd), static_cast<int>(2 * LoopFrame(2).size()));
    // The module answers the request once it has read it.
    std::thread module([&] {
        pollfd p{port.pty.master, POLLIN, 0};
        unsigned char request[64];
        if (poll(&p, 1, 2000) != 1 || read(port.pty.master, request, sizeof request) <= 0) return;
        const Bytes reply = Frame(kPower, 0x00, {0x1E});
        EXPECT_EQ(write(port.pty.master, reply.data(), reply.size()),
                  static_cast<ssize_t>(reply.size()));
    });
    unsigned char payload[FRAME_BUFFER_SIZE];
    int length = 0;
    unsigned char status = 0x5A;
    EXPECT_EQ(UhfGetPower(port.fd, kAddress, payload, &length, &status, 0), 1)
        << KarvelloErrorText(KarvelloLastError());
    module.join();
    EXPECT_EQ(Bytes(payload, payload + length), Bytes{0x1E});
    EXPECT_EQ(KarvelloBytesWaiting(port.fd), 0);
    EXPECT_EQ(KarvelloBytesWaiting(-1), -1);
}

// A port opened on the descriptor of one closed with frames still buffered starts empty.
TEST(LoopBufferPlain, AReopenedDescriptorStartsEmpty) {
    int first = -1;
    {
        PtyPort a;
        ASSERT_TRUE(a.pty.ok() && a.fd >= 0);
        first = a.fd;
        Line(a.pty.master, false).Write(a.fd, Cat({LoopFrame(1), LoopFrame(2)}));
        ASSERT_EQ(TakeFrame(a.fd, 0).result, 1);
    }
    PtyPort b;
    ASSERT_TRUE(b.pty.ok() && b.fd >= 0);
    if (b.fd != first) GTEST_SKIP() << "the second port got another descriptor";
    Line(b.pty.master, false).Write(b.fd, LoopFrame(7));
    EXPECT_EQ(TakeFrame(b.fd, 0).data, LoopData(7)) << "not frame 2 of the port closed before";
}

// The virtual module's loop back to back, on every channel: every frame collected in order and
// intact, then a command gets its own reply (on the secure channel: the keystreams are still in
// step after the frames that came several to a read).
class LoopBufferModule : public karvello::test::SimPort {};

TEST_P(LoopBufferModule, ABackToBackLoopThenACommand) {
    constexpr int kFrames = 300;
    module().SetPower(0x1E);
    module().SetCannedLoop(kInventory, {0x01, {}}, {0x00, {0xAB, 0xCD, 0xEF}}, kFrames, 0ms);
    ASSERT_EQ(UhfStartInventoryLoop(fd, address, 0x01, &status, flag()), 1);
    for (int i = 0; i < kFrames; ++i) {
        length = -1;
        ASSERT_EQ(UhfGetResultFromInventoryLoop(fd, payload, &length, &status, flag()), 1)
            << "frame " << i << ": " << KarvelloErrorText(KarvelloLastError());
        ASSERT_EQ(length, 3);
        ASSERT_EQ(Bytes(payload, payload + 3), (Bytes{0xAB, 0xCD, 0xEF})) << "frame " << i;
    }
    length = -1;
    EXPECT_EQ(UhfGetPower(fd, address, payload, &length, &status, flag()), 1)
        << KarvelloErrorText(KarvelloLastError());
    EXPECT_EQ(length, 1);
    EXPECT_EQ(payload[0], 0x1E);
}

KARVELLO_ALL_CHANNELS(LoopBufferModule);

}  // namespace
}  // namespace karvello::test

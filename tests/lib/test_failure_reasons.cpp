// Why a call failed: the thread's reason (KarvelloLastError) next to the result and the cells,
// which stay what they always were. The faults come from the virtual module, from bytes put on
// a pseudo-terminal, and from paths and descriptors that cannot be used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Karvello_API2.h"
#include "link/crc.h"
#include "support/pty_pair.h"
#include "support/sim_port.h"

namespace {

using karvello::sim::Fault;
using karvello::test::Bytes;
using karvello::test::PtyPair;
using namespace std::chrono_literals;

struct Outcome {
    int result;
    int reason;
};

// ---------------------------------------------------------------------------------------------
// The module's faults, seen by each family of functions

// How the line is set up for a row, beyond an injected fault.
enum class Setup {
    Fault,               // the row's fault (if any) on the next reply
    Refuse,              // the module answers with status 0x02
    HangUpWhileWaiting,  // the module takes the request and the line hangs up before the reply
    HungUp,              // the line hung up before the call
    RefusedLength,       // a length that cannot be framed
    NullAddress,         // FLAG_ADDRESS with a null address
    BadDescriptor,       // descriptor -1
};

// What a family's call returns and leaves. status: the status cell's value after the call, with
// the reply's payload and length copied; none: 0xFF with payload and length untouched. For the
// plain or secure send and receive, which have no cells, frameLen is set exactly on success.
struct Expect {
    int result;
    int reason;
    std::optional<std::uint8_t> status;
};

enum Family { kCommand, kSendReceive, kCollector, kFamilies };
const char* const kFamilyNames[] = {"command function", "send and receive", "loop collector"};

struct Row {
    const char* name;
    Setup setup;
    std::optional<Fault> fault;
    std::optional<Expect> expect[kFamilies];  // none: the family has no such call
};

constexpr std::uint8_t kPower = 0x1E;
const Bytes kLoopData{0xAB, 0xCD};
constexpr std::uint8_t kLoopCode = 0x23;  // the one-bank read, collected by its loop collector
constexpr std::uint8_t kRefused = 0x02;
constexpr unsigned kReceiveLimitMs = 500;

class FailureReasons : public karvello::test::SimPort {
protected:
    void SetUp() override {
        SimPort::SetUp();
        module().SetPower(kPower);
        module().SetCannedReply(kLoopCode, 0x00, kLoopData);
    }

    int Send(int port, const Bytes& request, int n) {
        return secure() ? SendCommandSafe(port, request.data(), n)
                        : SendCommand(port, request.data(), n);
    }

    // One family's call; the reason is read on the calling thread, right after the call.
    Outcome Call(Family family, const Row& row) {
        const int port = row.setup == Setup::BadDescriptor ? -1 : fd;
        const unsigned char* addr = row.setup == Setup::NullAddress ? nullptr : address;
        const bool refused_length = row.setup == Setup::RefusedLength;
        switch (family) {
            case kCommand: {
                int r = 0;
                if (refused_length) {
                    const unsigned char index[2] = {0x00, 0x01};
                    const std::vector<unsigned char> package(2000, 0x11);
                    r = UhfUpdateSendPack(port, addr, index, 2000, 0, package.data(), &status,
                                          flag());
                } else {
                    r = UhfGetPower(port, addr, payload, &length, &status, flag());
                }
                return {r, KarvelloLastError()};
            }
            case kSendReceive: {
                const Bytes request = Expected(0x01, {0x00});
                const int n = refused_length ? -1 : static_cast<int>(request.size());
                if (Send(port, request, n) == 0) return {0, KarvelloLastError()};
                // Long enough for the hang-up to come first when the row makes one.
                const unsigned limit =
                    row.setup == Setup::HangUpWhileWaiting ? 5000 : kReceiveLimitMs;
                const int r = secure() ? ReceiveCommandSafe(port, frame, &frame_len, limit)
                                       : ReceiveCommand(port, frame, &frame_len, limit);
                return {r, KarvelloLastError()};
            }
            case kCollector: {
                // A one-bank read request, whose reply the collector takes like a loop frame.
                const Bytes request = Expected(kLoopCode, {0x00, 0x01, 0x00, 0x02, 0x00, 0x04});
                Send(port, request, static_cast<int>(request.size()));
                const int r =
                    UhfGetResultFromOneBankReadLoop(port, payload, &length, &status, flag());
                return {r, KarvelloLastError()};
            }
            case kFamilies:
                break;
        }
        return {-1, -1};
    }

    // Runs the call on another thread and hangs the line up once the module has the request.
    Outcome CallAndHangUp(Family family, const Row& row) {
        module().InjectFault(Fault::Late(3000ms));  // the reply is still held at the hang-up
        module().ClearRequests();
        Outcome out{-1, -1};
        std::thread caller([&] { out = Call(family, row); });
        EXPECT_TRUE(module().WaitForRequests(1, 2000ms));
        module().HangUp();
        caller.join();
        return out;
    }

    void Reopen() {
        UhfClosePort(fd);
        ASSERT_EQ(UhfOpenPort(&fd, sim.device_path().c_str(), 3), 1);
    }

    // A fresh start for the next row: faults and canned replies back, keystreams in step again
    // (some faults leave them apart), nothing left on the line (a plain send flushes it anyway,
    // a secure one does not).
    void Restore() {
        module().ClearFaults();
        module().ClearCanned(0x01);
        module().SetCannedReply(kLoopCode, 0x00, kLoopData);
        if (!secure()) return;
        module().SetKey(karvello::test::kTestKey, karvello::test::kTestIv);
        UhfInitSafeKey(karvello::test::kTestKey, karvello::test::kTestIv);
        UhfClearBuffer(fd, 0);
    }

    void ResetCells() {
        status = 0x5A;
        length = -12345;
        frame_len = -7;
        std::memset(payload, 0xEE, sizeof payload);
    }

    // The cells after a call, against what the row expects of the family.
    void CheckCells(Family family, const Expect& e) {
        if (family == kSendReceive) {
            if (e.result == 1) {
                EXPECT_GT(frame_len, 0);
            } else {
                EXPECT_EQ(frame_len, -7) << "frameLen is set only on success";
            }
            return;
        }
        if (!e.status) {
            EXPECT_EQ(status, 0xFF);
            EXPECT_EQ(length, -12345);
            EXPECT_EQ(payload[0], 0xEE);
            return;
        }
        EXPECT_EQ(status, *e.status);
        if (family == kCommand) {
            EXPECT_EQ(length, 1);
            EXPECT_EQ(payload[0], kPower);
        } else {
            ASSERT_EQ(length, 2);
            EXPECT_EQ(Bytes(payload, payload + 2), kLoopData);
        }
    }

    unsigned char frame[FRAME_BUFFER_SIZE] = {};
    int frame_len = -7;
};

TEST_P(FailureReasons, EachFaultHasItsReasonAndTheCellsOfBefore) {
    constexpr int OK = KARVELLO_OK;
    const std::optional<Expect> none;
    const Expect ok{1, OK, 0x00};
    const Row rows[] = {
        {"clean reply", Setup::Fault, {}, {ok, ok, ok}},
        {"silence",
         Setup::Fault,
         Fault::Drop(),
         {Expect{0, KARVELLO_E_SILENT, {}}, Expect{0, KARVELLO_E_SILENT, {}},
          Expect{0, KARVELLO_E_SILENT, {}}}},
        // Garbage then the reply: the frame counts, not the garbage before it.
        {"noise before the reply", Setup::Fault, Fault::Noise(12), {ok, ok, ok}},
        {"bad header",
         Setup::Fault,
         Fault::CorruptHeader(),
         {Expect{0, KARVELLO_E_GARBLED, {}}, Expect{0, KARVELLO_E_GARBLED, {}},
          Expect{0, KARVELLO_E_GARBLED, {}}}},
        {"header too short for a status",
         Setup::Fault,
         Fault::ShortHeader(),
         {Expect{0, KARVELLO_E_GARBLED, {}}, Expect{0, KARVELLO_E_GARBLED, {}},
          Expect{0, KARVELLO_E_GARBLED, {}}}},
        {"bad trailer",
         Setup::Fault,
         Fault::BadTrailer(),
         {Expect{0, KARVELLO_E_BAD_CRC, {}}, Expect{0, KARVELLO_E_BAD_CRC, {}},
          Expect{0, KARVELLO_E_BAD_CRC, {}}}},
        // A valid frame: the receiver takes it; the echo check refuses it.
        {"another command code",
         Setup::Fault,
         Fault::WrongCode(),
         {Expect{0, KARVELLO_E_WRONG_CODE, {}}, ok, Expect{0, KARVELLO_E_WRONG_CODE, {}}}},
        {"module refuses",
         Setup::Refuse,
         {},
         {Expect{0, KARVELLO_E_STATUS, kRefused}, ok, Expect{0, KARVELLO_E_STATUS, kRefused}}},
        {"line hangs up while waiting",
         Setup::HangUpWhileWaiting,
         {},
         {Expect{0, KARVELLO_E_HANGUP, {}}, Expect{0, KARVELLO_E_HANGUP, {}},
          Expect{0, KARVELLO_E_HANGUP, {}}}},
        // The request cannot be written; a receive alone sees the hang-up.
        {"line hung up before the call",
         Setup::HungUp,
         {},
         {Expect{0, KARVELLO_E_WRITE, {}}, Expect{0, KARVELLO_E_WRITE, {}},
          Expect{0, KARVELLO_E_HANGUP, {}}}},
        {"refused length",
         Setup::RefusedLength,
         {},
         {Expect{0, KARVELLO_E_ARGUMENT, {}}, Expect{0, KARVELLO_E_ARGUMENT, {}}, none}},
        {"descriptor -1",
         Setup::BadDescriptor,
         {},
         {Expect{0, KARVELLO_E_WRITE, {}}, Expect{0, KARVELLO_E_WRITE, {}},
          Expect{0, KARVELLO_E_ARGUMENT, {}}}},
        {"FLAG_ADDRESS with a null address",
         Setup::NullAddress,
         {},
         {addressed() ? std::optional<Expect>(Expect{0, KARVELLO_E_ARGUMENT, {}})
                      : std::optional<Expect>(ok),
          none, none}},
    };
    for (const Row& row : rows) {
        for (int f = 0; f < kFamilies; ++f) {
            const auto family = static_cast<Family>(f);
            const auto& e = row.expect[f];
            if (!e) continue;
            SCOPED_TRACE(std::string(row.name) + ", " + kFamilyNames[f]);
            if (row.fault) module().InjectFault(*row.fault);
            if (row.setup == Setup::Refuse) {
                module().SetCannedReply(0x01, kRefused, {kPower});
                module().SetCannedReply(kLoopCode, kRefused, kLoopData);
            }
            if (row.setup == Setup::HungUp) module().HangUp();
            module().ClearRequests();
            ResetCells();
            const Outcome out = row.setup == Setup::HangUpWhileWaiting ? CallAndHangUp(family, row)
                                                                       : Call(family, row);
            EXPECT_EQ(out.result, e->result);
            EXPECT_EQ(out.reason, e->reason) << KarvelloErrorText(out.reason);
            CheckCells(family, *e);
            if (e->reason == KARVELLO_E_ARGUMENT && row.setup != Setup::BadDescriptor) {
                EXPECT_TRUE(module().Requests().empty()) << "refused, yet something was sent";
            }
            if (row.setup == Setup::HungUp || row.setup == Setup::HangUpWhileWaiting) Reopen();
            Restore();
        }
    }
}

// The reason spans both ends of the channel choice: plain without the address (the reply layout
// every plain caller sees) and secure with it (the Safe forms, the address layout and the null
// address refusal). Silent rows wait out each family's limit, so two channels rather than four.
INSTANTIATE_TEST_SUITE_P(Channels, FailureReasons,
                         ::testing::Values(karvello::test::kChannels[0],
                                           karvello::test::kChannels[3]),
                         [](const ::testing::TestParamInfo<karvello::test::Channel>& i) {
                             return std::string(i.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// The receivers on a line of their own: several faults in one wait, and descriptors that will
// never deliver a frame

const Bytes kPowerReply{0x55, 0x00, 0xE7, 0x01, 0x00, 0x1E, 0xD3, 0x72};

void Put(int fd, const Bytes& b) {
    ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A port that ends in end of input or a hang-up, or a descriptor that is not open.
enum class Port {
    Pty,             // a pseudo-terminal; the other end writes the row's bytes and stays open
    PtyHungUp,       // the same, the other end then closed
    RegularFile,     // a file holding the row's bytes
    PipeWriterGone,  // a pipe holding the row's bytes, its writing end closed
    Closed,          // a descriptor number that is not open
};

TEST(ReceiverReasons, LastFaultOfTheWait) {
    const Bytes noise{0x00, 0xFF, 0x13};
    const Bytes bad_header{0x55, 0x12, 0x34};
    const unsigned char short_b2 =
        static_cast<unsigned char>(0x40 | karvello::HeaderCrc5(0x00, 0x40));
    const Bytes short_header{0x55, 0x00, short_b2};
    Bytes bad_trailer = kPowerReply;
    bad_trailer.back() ^= 0x01;
    const Bytes cut_short(kPowerReply.begin(), kPowerReply.begin() + 5);
    struct Case {
        const char* name;
        Port port;
        Bytes line;
        int result;
        int reason;
        bool secure_too;  // the outcome does not depend on the bytes' meaning
    } cases[] = {
        {"nothing", Port::Pty, {}, 0, KARVELLO_E_SILENT, true},
        {"noise only", Port::Pty, noise, 0, KARVELLO_E_GARBLED, true},
        {"bad header", Port::Pty, bad_header, 0, KARVELLO_E_GARBLED, false},
        {"header too short for a status", Port::Pty, short_header, 0, KARVELLO_E_GARBLED, false},
        {"frame cut short", Port::Pty, cut_short, 0, KARVELLO_E_GARBLED, false},
        {"noise, then a bad trailer", Port::Pty, Join({noise, bad_trailer}), 0, KARVELLO_E_BAD_CRC,
         false},
        {"noise and a bad header, then a frame", Port::Pty, Join({noise, bad_header, kPowerReply}),
         1, KARVELLO_OK, false},
        {"noise, then the line hangs up", Port::PtyHungUp, noise, 0, KARVELLO_E_HANGUP, true},
        {"empty regular file", Port::RegularFile, {}, 0, KARVELLO_E_HANGUP, true},
        {"regular file with half a frame", Port::RegularFile, cut_short, 0, KARVELLO_E_HANGUP,
         true},
        {"regular file holding a frame", Port::RegularFile, kPowerReply, 1, KARVELLO_OK, false},
        {"pipe whose writer has gone", Port::PipeWriterGone, noise, 0, KARVELLO_E_HANGUP, true},
        {"descriptor not open", Port::Closed, {}, 0, KARVELLO_E_ARGUMENT, true},
    };
    const std::string dir = ::testing::TempDir();
    for (const Case& row : cases) {
        for (const bool secure : {false, true}) {
            if (secure && !row.secure_too) continue;
            SCOPED_TRACE(std::string(row.name) + (secure ? ", secure" : ", plain"));
            PtyPair pty;
            ASSERT_TRUE(pty.ok());
            int fd = pty.slave;
            int own = -1;  // a descriptor this row opened
            switch (row.port) {
                case Port::Pty:
                case Port::PtyHungUp:
                    if (!row.line.empty()) Put(pty.master, row.line);
                    if (row.port == Port::PtyHungUp) {
                        close(pty.master);
                        pty.master = -1;
                    }
                    break;
                case Port::RegularFile: {
                    const std::string path = dir + "/karvello-reasons-line";
                    own = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
                    ASSERT_GE(own, 0);
                    if (!row.line.empty()) Put(own, row.line);
                    lseek(own, 0, SEEK_SET);
                    unlink(path.c_str());
                    fd = own;
                    break;
                }
                case Port::PipeWriterGone: {
                    int p[2];
                    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
                    Put(p[1], row.line);
                    close(p[1]);
                    own = fd = p[0];
                    break;
                }
                case Port::Closed:
                    fd = dup(pty.slave);
                    close(fd);
                    break;
            }
            // The limit is far beyond the line's time: only a wait that ends for the row's own
            // reason gives that reason.
            unsigned char frame[FRAME_BUFFER_SIZE];
            int len = -7;
            const unsigned limit = row.reason == KARVELLO_E_HANGUP ? 20000 : 300;
            const int result = secure ? ReceiveCommandSafe(fd, frame, &len, limit)
                                      : ReceiveCommand(fd, frame, &len, limit);
            EXPECT_EQ(result, row.result);
            EXPECT_EQ(KarvelloLastError(), row.reason) << KarvelloErrorText(KarvelloLastError());
            if (row.result == 0) {
                EXPECT_EQ(len, -7);
            }
            if (own >= 0) close(own);
        }
    }
}

TEST(ReceiverReasons, ClearBufferSaysWhenTheLineIsGone) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Put(pty.master, Bytes(40, 0xAB));
    EXPECT_EQ(UhfClearBuffer(pty.slave, 0), 1);
    EXPECT_EQ(KarvelloLastError(), KARVELLO_OK);
    close(pty.master);
    pty.master = -1;
    EXPECT_EQ(UhfClearBuffer(pty.slave, 0), 1);
    EXPECT_EQ(KarvelloLastError(), KARVELLO_E_HANGUP);
    EXPECT_EQ(UhfClearBuffer(-1, 0), 1);
    EXPECT_EQ(KarvelloLastError(), KARVELLO_E_ARGUMENT);
}

// ---------------------------------------------------------------------------------------------
// Opening the port

struct OpenOutcome {
    int result;
    int fd;
    int err;
    int reason;
};

OpenOutcome Open(const std::string& path, unsigned char flag) {
    OpenOutcome o{};
    o.fd = 42;
    errno = 0;
    o.result = UhfOpenPort(&o.fd, path.c_str(), flag);
    o.err = errno;
    o.reason = KarvelloLastError();
    return o;
}

// UhfOpenPort in a child process that runs as nobody when this one is root (root opens any
// node), so that the node's mode is what refuses it.
OpenOutcome OpenAsUser(const std::string& path) {
    int p[2];
    if (pipe(p) != 0) return {-1, -1, errno, -1};
    const pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        OpenOutcome o{-1, -1, 0, -1};
        if (geteuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0)) o = Open(path, 3);
        const ssize_t n = write(p[1], &o, sizeof o);
        _exit(n == static_cast<ssize_t>(sizeof o) ? 0 : 1);
    }
    close(p[1]);
    OpenOutcome o{-1, -1, 0, -1};
    if (read(p[0], &o, sizeof o) != static_cast<ssize_t>(sizeof o)) o = {-1, -1, 0, -1};
    close(p[0]);
    int ignored = 0;
    waitpid(child, &ignored, 0);
    return o;
}

TEST(OpenReasons, EachWayToFailNamesItsCause) {
    const std::string dir = ::testing::TempDir() + "/karvello-open-reasons";
    std::filesystem::create_directories(dir);
    chmod(dir.c_str(), 0755);
    const std::string node = dir + "/ttyS9";  // mode 0: only root may open it
    close(open(node.c_str(), O_CREAT | O_WRONLY, 0600));
    chmod(node.c_str(), 0);
    const std::string file = dir + "/plain-file";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    PtyPair pty;
    ASSERT_TRUE(pty.ok());

    struct Case {
        const char* name;
        std::function<OpenOutcome()> open;
        int result;
        bool fd_open;
        int err;  // 0: not checked
        int reason;
    } cases[] = {
        {"a terminal", [&] { return Open(pty.slave_path, 3); }, 1, true, 0, KARVELLO_OK},
        {"missing path", [&] { return Open(dir + "/ttyS10", 3); }, 0, false, ENOENT,
         KARVELLO_E_OPEN},
        {"node without permission", [&] { return OpenAsUser(node); }, 0, false, EACCES,
         KARVELLO_E_OPEN},
        {"a directory", [&] { return Open(dir, 3); }, 0, false, EISDIR, KARVELLO_E_OPEN},
        {"speed code 4", [&] { return Open(pty.slave_path, 4); }, 0, false, EINVAL,
         KARVELLO_E_ARGUMENT},
        // Opened, but the line settings do not apply: still 1, and the reason says so.
        {"not a terminal", [&] { return Open(file, 3); }, 1, true, ENOTTY, KARVELLO_E_OPEN},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const OpenOutcome o = row.open();
        EXPECT_EQ(o.result, row.result);
        EXPECT_EQ(o.fd >= 0, row.fd_open) << o.fd;
        if (!row.fd_open) {
            EXPECT_EQ(o.fd, -1);
        }
        if (row.err != 0) {
            EXPECT_EQ(o.err, row.err) << std::strerror(o.err);
        }
        EXPECT_EQ(o.reason, row.reason) << KarvelloErrorText(o.reason);
        if (o.fd >= 0) {
            EXPECT_EQ(UhfClosePort(o.fd), 1);
            EXPECT_EQ(KarvelloLastError(), KARVELLO_OK);
            EXPECT_EQ(UhfClosePort(o.fd), 1);  // closed already: still 1, and the reason says so
            EXPECT_EQ(KarvelloLastError(), KARVELLO_E_ARGUMENT);
        }
    }
    std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// The reason itself

TEST(Reason, BelongsToTheCallingThreadAndEveryCallSetsIt) {
    unsigned char status = 0;
    unsigned char payload[FRAME_BUFFER_SIZE];
    int length = 0;
    ASSERT_EQ(UhfGetPower(-1, nullptr, payload, &length, &status, 0), 0);
    ASSERT_EQ(KarvelloLastError(), KARVELLO_E_WRITE);
    int other_before = -1;
    int other_after = -1;
    std::thread([&] {
        other_before = KarvelloLastError();
        UhfGetPower(-1, nullptr, payload, &length, &status, FLAG_ADDRESS);
        other_after = KarvelloLastError();
    }).join();
    EXPECT_EQ(other_before, KARVELLO_OK) << "a new thread starts without a failure";
    EXPECT_EQ(other_after, KARVELLO_E_ARGUMENT);
    EXPECT_EQ(KarvelloLastError(), KARVELLO_E_WRITE) << "another thread's failure showed here";

    // A function that cannot fail still says that the last call succeeded.
    unsigned char crc[2];
    CRC16(payload, 4, crc);
    EXPECT_EQ(KarvelloLastError(), KARVELLO_OK);
}

TEST(Reason, EveryCodeHasItsOwnLine) {
    std::set<std::string> lines;
    for (int code = KARVELLO_OK; code <= KARVELLO_E_OPEN; ++code) {
        const char* text = KarvelloErrorText(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_GT(std::strlen(text), 10U) << code;
        EXPECT_EQ(std::strchr(text, '\n'), nullptr) << code;
        lines.insert(text);
    }
    EXPECT_EQ(lines.size(), 10U) << "two codes share a text";
    for (const int unknown : {-1, 10, 1000}) {
        ASSERT_NE(KarvelloErrorText(unknown), nullptr);
        EXPECT_EQ(lines.count(KarvelloErrorText(unknown)), 0U);
    }
}

}  // namespace

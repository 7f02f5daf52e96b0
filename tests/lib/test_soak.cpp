// Fault-injection soak: thousands of mixed commands (plain and secure, with and without the
// reader address, loops started, collected and stopped) against the virtual module while the
// line misbehaves at random, on the module's side (every fault kind it knows: noise, stray and
// corrupt headers, bad trailers, replies in pieces, late or missing replies, another code,
// interleaved loop frames, short headers, replies without a status byte) and on the host's side
// (a full line that takes no byte, a short write, a hang-up of the pseudo-terminal while idle
// and while a reply is awaited).
//
// For every call the result, status, length and payload must be what the transaction rules give
// for the reply the host actually got (computed here from the fault the module logged for that
// request), and the call after a fault, once the line is recovered as an application would, must
// succeed. Recovery: a plain frame left on the line is drained (UhfClearBuffer: the next call may
// be a secure one, whose send does not flush); a secure frame left on
// the line is taken with ReceiveCommandSafe, which keeps the keystreams in step; faults that put
// the keystreams out of step are shown to do so once per kind and channel (a secure call then
// fails), and are mended by loading a fresh key on both sides (UhfInitSafeKey and the module's
// SetKey). No descriptor may leak across the run (LeakSanitizer watches memory in the asan run).
//
// Time: the commands' limits are fixed (1000 or 2000 ms), so every fault that makes the host
// wait them out is drawn only while a budget lasts, on a 1000 ms command. The default run takes
// well under a minute; KARVELLO_SOAK_CALLS sets the number of calls (the budget grows with it)
// and KARVELLO_SOAK_SEED the random seed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Karvello_API2.h"
#include "link/frame.h"
#include "protocol/names.h"
#include "support/request_table.h"
#include "support/sim_port.h"

namespace {

using namespace std::chrono_literals;
using karvello::sim::Fault;
using karvello::sim::FaultKind;
using Bytes = std::vector<std::uint8_t>;

int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n - 3;  // ".", ".." and the directory's own descriptor
}

long EnvOr(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

// ---------------------------------------------------------------------------------------------
// The commands of the mix, described as the transaction sees them.

enum class CopyRule { None, WholeField, FirstByte };

using karvello::test::Io;

struct Command {
    const char* name;
    std::uint8_t code;
    CopyRule copy;
    bool status_first;  // status and copy stored before the echo check
    int limit_ms;
    bool deterministic;  // the same data field every time (the random is not)
    std::function<int(const Io&)> call;
};

const unsigned char kPtr[2] = {0x00, 0x02};
const unsigned char kCnt6[2] = {0x00, 0x06};

std::vector<Command> Commands(std::uint8_t* next_power) {
    return {
        {"UhfGetPower", 0x01, CopyRule::FirstByte, false, 1000, true,
         [](const Io& io) {
             return UhfGetPower(io.fd, io.address, io.payload, io.length, io.status, io.flag);
         }},
        {"UhfSetPower", 0x01, CopyRule::None, false, 1000, true,
         [next_power](const Io& io) {
             *next_power = static_cast<std::uint8_t>(5 + (*next_power + 7) % 29);
             return UhfSetPower(io.fd, io.address, *next_power, io.status, io.flag);
         }},
        {"UhfGetRlmInfo", 0x03, CopyRule::WholeField, false, 1000, true,
         [](const Io& io) {
             return UhfGetRlmInfo(io.fd, io.address, io.payload, io.length, io.status, io.flag);
         }},
        {"UhfInventorySingleTagOnce", 0x22, CopyRule::WholeField, false, 2000, true,
         [](const Io& io) {
             return UhfInventorySingleTagOnce(io.fd, io.address, io.payload, io.length, io.status,
                                              io.flag);
         }},
        {"UhfReadOnceWithoutEpc", 0x24, CopyRule::WholeField, false, 2000, true,
         [](const Io& io) {
             return UhfReadOnceWithoutEpc(io.fd, io.address, 0x01, kPtr, kCnt6, io.payload,
                                          io.length, io.status, io.flag);
         }},
        {"UhfDeleteSelect", 0x21, CopyRule::None, true, 2000, true,
         [](const Io& io) { return UhfDeleteSelect(io.fd, io.address, 0xFF, io.status, io.flag); }},
        {"UhfGetRandom", 0x10, CopyRule::WholeField, true, 2000, false,
         [](const Io& io) {
             return UhfGetRandom(io.fd, io.address, 8, io.payload, io.length, io.status, io.flag);
         }},
    };
}

// What a call hands back.
struct Outcome {
    int result = 0;
    std::uint8_t status = 0xFF;
    int length = 0;
    Bytes payload;  // the bytes the copy rule wrote (compared when the command is deterministic)
    bool copied = false;
};

// The transaction rules applied to the frame the host took (none: no valid reply).
Outcome Take(const Command& c, bool addressed, const std::optional<Bytes>& frame) {
    Outcome o;
    if (!frame) return o;
    const int a = addressed ? 2 : 0;
    const Bytes& f = *frame;
    auto at = [&](int i) -> std::uint8_t {
        return i < static_cast<int>(f.size()) ? f[static_cast<std::size_t>(i)] : 0;
    };
    const bool echo = at(3 + a) == c.code;
    if (!echo && !c.status_first) return o;
    o.status = at(4 + a);
    switch (c.copy) {
        case CopyRule::None:
            break;
        case CopyRule::WholeField:
            o.copied = true;
            o.length = static_cast<int>(f.size()) - 7 - a;
            if (o.length > 0) o.payload.assign(f.begin() + 5 + a, f.begin() + 5 + a + o.length);
            break;
        case CopyRule::FirstByte:
            o.copied = true;
            o.length = 1;
            o.payload = {at(5 + a)};
            break;
    }
    o.result = echo && o.status == 0 ? 1 : 0;
    return o;
}

Bytes Frame(const unsigned char* address, std::uint8_t code, std::optional<std::uint8_t> status,
            const Bytes& data) {
    Bytes out(FRAME_BUFFER_SIZE);
    const int n = status
                      ? karvello::BuildFrame(
                            out.data(), address, code,
                            {*status, karvello::Bytes(data.data(), static_cast<int>(data.size()))})
                      : karvello::BuildFrame(out.data(), address, code, {});
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// ---------------------------------------------------------------------------------------------
// The faults of the soak: the module's kinds plus the host's own.

enum class HostFault { None, LineFull, ShortWrite, HangUpIdle, HangUpWaiting };

const char* HostFaultName(HostFault h) {
    static constexpr std::array<const char*, 5> kNames{"none", "line-full", "short-write",
                                                       "hang-up-idle", "hang-up-waiting"};
    return karvello::protocol::NameOf<HostFault::HangUpWaiting>(h, kNames, "?");
}

struct Draw {
    std::optional<Fault> module;
    HostFault host = HostFault::None;
    bool late_beyond = false;  // a Late fault past the command's limit
};

class Soak : public karvello::test::SimLink {
protected:
    void SetUp() override {
        SimLink::SetUp();
        if (HasFatalFailure()) return;
        sim.uhf().Place(karvello::sim::Tag::Make(
            {0xE2, 0x00, 0x34, 0x12, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
        sim.uhf().SetLoopPeriod(2ms);
    }

    Io MakeIo(int port, unsigned char f) { return {port, address, payload, &length, &status, f}; }

    void ResetOutputs() {
        status = 0x5A;
        length = -12345;
        std::fill(std::begin(payload), std::end(payload), 0xC3);
    }

    Outcome Observed(const Command& c, int result) const {
        Outcome o;
        o.result = result;
        o.status = status;
        o.copied = length != -12345;
        o.length = o.copied ? length : 0;
        if (c.copy == CopyRule::FirstByte && o.copied) o.payload = {payload[0]};
        if (c.copy == CopyRule::WholeField && o.copied && length > 0) {
            o.payload.assign(payload, payload + length);
        }
        return o;
    }

    // Waits until the module has written at least n frames in all.
    void WaitFramesSent(std::uint64_t n) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (module().stats().frames_sent < n && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_GE(module().stats().frames_sent, n) << "the module did not write its reply";
    }

    // Waits until the module has written everything it will (no frame for 20 ms).
    void Quiesce() {
        std::uint64_t sent = module().stats().frames_sent;
        for (int i = 0; i < 250; ++i) {
            std::this_thread::sleep_for(20ms);
            const std::uint64_t now = module().stats().frames_sent;
            if (now == sent) return;
            sent = now;
        }
    }

    void Rekey() {
        ++rekeys;
        std::array<std::uint8_t, 16> key{};
        std::array<std::uint8_t, 16> iv{};
        for (int i = 0; i < 16; ++i) {
            key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(rekeys * 31 + i);
            iv[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(rekeys * 17 - i);
        }
        module().SetKey(key, iv);
        UhfInitSafeKey(key.data(), iv.data());
    }

    // Bytes straight onto the line, past the library: EAGAIN while the line is full is waited
    // out (the module is reading again by then).
    void WriteRaw(const Bytes& bytes) {
        std::size_t done = 0;
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (done < bytes.size() && std::chrono::steady_clock::now() < until) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        ASSERT_EQ(done, bytes.size());
    }

    // The line after a host-side fault or a lost secure frame: 1024 zero bytes complete
    // whatever partial request the module may hold (whose trailer then fails) and are dropped
    // as noise; a plain request answered proves the module has read everything before it; a
    // fresh key on both sides puts the keystreams in step again.
    void Resync(bool rekey) {
        ASSERT_NO_FATAL_FAILURE(WriteRaw(Bytes(1024, 0x00)));
        // The plain power query, written past the library too: the line may still be filling
        // up with the zeros, which a single write of the library would not wait for.
        tcflush(fd, TCIFLUSH);
        ASSERT_NO_FATAL_FAILURE(WriteRaw(Frame(nullptr, 0x01, 0x00, {})));
        unsigned char reply[FRAME_BUFFER_SIZE];
        int n = 0;
        bool answered = false;
        for (int k = 0; k < 4 && !answered; ++k) {  // an answer to a lost request may come first
            ASSERT_EQ(ReceiveCommand(fd, reply, &n, 2000), 1) << "plain request after a resync";
            answered = reply[3] == 0x01 && (reply[1] & 0x80) == 0;
        }
        ASSERT_TRUE(answered);
        ++resyncs;
        if (rekey) Rekey();
    }

    // Shown once per fault and channel: after a fault that loses keystream bytes, the next
    // secure call fails.
    void ShowOutOfStep(const std::string& what, unsigned char f) {
        if (!shown.insert(what + (f & 0x40 ? "/address" : "")).second) return;
        ResetOutputs();
        EXPECT_EQ(UhfGetPower(fd, address, payload, &length, &status, f), 0) << what;
        EXPECT_EQ(status, 0xFF) << what;
        ++probes;
    }

    void Reopen() {
        UhfClosePort(fd);
        fd = -1;
        ASSERT_EQ(UhfOpenPort(&fd, sim.device_path().c_str(), 3), 1) << sim.device_path();
    }

    // Fills the line until it takes no more: the module stops reading first, then zero bytes go
    // in until the line has refused every write for 30 ms (the kernel moves bytes between its
    // buffers for a moment after they are written).
    void FillLine() {
        module().Stop();
        const Bytes junk(256, 0x00);
        auto refused_since = std::chrono::steady_clock::time_point::max();
        for (;;) {
            const ssize_t n = write(
                fd, junk.data(), refused_since == decltype(refused_since)::max() ? junk.size() : 1);
            const auto now = std::chrono::steady_clock::now();
            if (n > 0) {
                refused_since = decltype(refused_since)::max();
                continue;
            }
            if (refused_since == decltype(refused_since)::max()) refused_since = now;
            if (now - refused_since > 30ms) break;
            std::this_thread::sleep_for(1ms);
        }
    }

    int rekeys = 0;
    int resyncs = 0;
    int probes = 0;
    std::set<std::string> shown;
};

TEST_F(Soak, MixedCommandsUnderRandomFaults) {
    const long calls = EnvOr("KARVELLO_SOAK_CALLS", 2500);
    const auto seed = static_cast<std::uint32_t>(EnvOr("KARVELLO_SOAK_SEED", 9));
    long wait_budget = std::max(10L, calls / 300);  // faults that wait out a time limit
    std::mt19937 rng(seed);
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };

    std::uint8_t next_power = 0x1E;
    const std::vector<Command> commands = Commands(&next_power);
    const int fds_before = OpenDescriptors();

    // Clean answers, learnt once per command: status and data field (deterministic ones).
    std::map<std::string, Outcome> clean;
    for (const Command& c : commands) {
        ResetOutputs();
        ASSERT_EQ(c.call(MakeIo(fd, 0x00)), 1) << c.name;
        clean[c.name] = Observed(c, 1);
    }

    std::map<std::string, long> counts;
    long made = 0;
    long loops = 0;
    long loop_frames = 0;
    long secure_stop_drains = 0;
    bool after_fault = false;
    std::string previous = "nothing";
    std::vector<int> unseen(karvello::sim::kFaultKinds + 4);
    for (std::size_t k = 0; k < unseen.size(); ++k) unseen[k] = static_cast<int>(k);
    std::shuffle(unseen.begin(), unseen.end(), rng);
    static constexpr unsigned char kFlags[4] = {0x00, 0x40, 0x80, 0xC0};

    for (long i = 0; i < calls; ++i) {
        const unsigned char f = kFlags[pick(4)];
        const bool secure = (f & 0x80) != 0;
        const bool addressed = (f & 0x40) != 0;

        // A loop now and then, between faults' recoveries: start, collect, stop.
        if (!after_fault && chance(0.03)) {
            ++loops;
            ResetOutputs();
            ASSERT_EQ(UhfStartInventoryLoop(fd, address, 0x01, &status, f), 1)
                << "loop start " << i;
            ASSERT_EQ(status, 0x01);
            const int frames = 2 + pick(5);
            for (int k = 0; k < frames; ++k) {
                ResetOutputs();
                ASSERT_EQ(UhfGetResultFromInventoryLoop(fd, payload, &length, &status, f), 1)
                    << "loop frame " << k << " of loop " << loops;
                ASSERT_EQ(status, 0x00);
                ASSERT_EQ(length, clean["UhfInventorySingleTagOnce"].length);
                ++loop_frames;
            }
            module().ClearRequests();
            const int stopped = UhfStopOperation(fd, address, &status, f);
            if (!secure) {
                // Sent twice; the stop takes its answers off the line. The next call may be
                // secure, which does not flush: wait for quiet and drop anything later still.
                ASSERT_EQ(stopped, 1);
                ASSERT_EQ(status, 0xFF);
                ASSERT_TRUE(module().WaitForRequests(2, 2s));
                Quiesce();
                UhfClearBuffer(fd, 0);
            } else if (stopped == 0) {
                // The stop took a loop frame that was on its way: take the frames in step until
                // the stop's own answer.
                ++secure_stop_drains;
                bool found = false;
                for (int k = 0; k < 200 && !found; ++k) {
                    unsigned char frame[FRAME_BUFFER_SIZE];
                    int n = 0;
                    ASSERT_EQ(ReceiveCommandSafe(fd, frame, &n, 500), 1) << "draining loop frames";
                    found = frame[3 + (addressed ? 2 : 0)] == 0x06;
                }
                ASSERT_TRUE(found);
            }
            ASSERT_FALSE(module().loop_running());
            previous = "a loop on flag " + std::to_string(f);
            continue;
        }

        // The fault of this call: none right after a fault (that call must succeed).
        Draw d;
        if (!after_fault && chance(0.35)) {
            // Every kind once first, in random order; then the host's own faults, which are
            // slower to recover from, one time in seven.
            int kind = 0;
            if (!unseen.empty()) {
                kind = unseen.back();
                unseen.pop_back();
            } else {
                kind = chance(1.0 / 7) ? karvello::sim::kFaultKinds + pick(4)
                                       : pick(karvello::sim::kFaultKinds);
            }
            if (kind < karvello::sim::kFaultKinds) {
                switch (static_cast<FaultKind>(kind)) {
                    case FaultKind::Noise:
                        d.module = Fault::Noise(1 + pick(24));
                        break;
                    case FaultKind::Split:
                        d.module =
                            Fault::Split(std::chrono::milliseconds(1 + pick(15)), 2 + pick(3));
                        break;
                    case FaultKind::Late:
                        d.late_beyond = wait_budget > 0 && chance(0.25);
                        d.module = Fault::Late(
                            d.late_beyond ? 1200ms : std::chrono::milliseconds(5 + pick(60)));
                        break;
                    default:
                        d.module = Fault{static_cast<FaultKind>(kind), 0, {}, {}};
                        break;
                }
            } else {
                d.host = static_cast<HostFault>(1 + kind - karvello::sim::kFaultKinds);
            }
        }
        const FaultKind mk = d.module ? d.module->kind : FaultKind::Noise;
        const bool waits = d.module && (mk == FaultKind::Drop || mk == FaultKind::CorruptHeader ||
                                        mk == FaultKind::ShortHeader || d.late_beyond ||
                                        (mk == FaultKind::NoStatus && !addressed));
        if (waits) {
            if (wait_budget <= 0) {
                d = Draw{};  // the budget for time-outs is spent: a clean call instead
            } else {
                --wait_budget;
            }
        }
        // Faults that wait out the limit run on a 1000 ms command (the first three).
        const int choice = waits ? pick(3) : pick(static_cast<int>(commands.size()));
        const Command& c = commands[static_cast<std::size_t>(choice)];
        SCOPED_TRACE(testing::Message()
                     << "call " << i << " " << c.name << " flag 0x" << std::hex << int(f)
                     << std::dec << " fault "
                     << (d.module ? karvello::sim::FaultName(mk) : HostFaultName(d.host)));

        module().ClearRequests();
        const std::uint64_t sent_before = module().stats().frames_sent;
        ResetOutputs();
        int result = -1;
        int port = fd;
        int file = -1;
        rlimit old_limit{};
        std::thread hanger;
        switch (d.host) {
            case HostFault::None:
                if (d.module) module().InjectFault(*d.module);
                break;
            case HostFault::LineFull:
                FillLine();
                break;
            case HostFault::ShortWrite: {
                // A descriptor that takes only part of the frame: a file three bytes short of
                // the process's file size limit.
                char name[] = "/tmp/karvello-soak-XXXXXX";
                file = mkstemp(name);
                ASSERT_GE(file, 0);
                unlink(name);
                ASSERT_EQ(lseek(file, 4093, SEEK_SET), 4093);
                signal(SIGXFSZ, SIG_IGN);
                getrlimit(RLIMIT_FSIZE, &old_limit);
                rlimit small = old_limit;
                small.rlim_cur = 4096;
                ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
                port = file;
                break;
            }
            case HostFault::HangUpIdle:
                sim.module().HangUp();
                break;
            case HostFault::HangUpWaiting:
                module().InjectFault(Fault::Drop());
                hanger = std::thread([this] {
                    module().WaitForRequests(1, 3s);
                    std::this_thread::sleep_for(5ms);
                    sim.module().HangUp();
                });
                break;
        }

        result = c.call(MakeIo(port, f));
        ++made;

        if (d.host == HostFault::ShortWrite) {
            setrlimit(RLIMIT_FSIZE, &old_limit);
            EXPECT_EQ(lseek(file, 0, SEEK_END), 4096) << "the write was cut short";
            close(file);
            signal(SIGXFSZ, SIG_DFL);
        }
        if (hanger.joinable()) hanger.join();
        if (d.host == HostFault::LineFull) module().Start();

        // The reply the host got, from the fault the module says it applied.
        std::optional<Bytes> taken;
        const unsigned char* addr = addressed ? address : nullptr;
        if (d.host == HostFault::None) {
            const auto requests = module().Requests();
            ASSERT_EQ(requests.size(), 1U);
            const auto& logged = requests[0].fault;
            ASSERT_EQ(logged.has_value(), d.module.has_value());
            if (logged) {
                ASSERT_EQ(logged->kind, mk);
                ++counts[karvello::sim::FaultName(mk)];
            }
            const Outcome& cl = clean[c.name];
            // The clean reply's data field: the power as the module has it now.
            Bytes data = cl.payload;
            if (c.copy == CopyRule::None) data.clear();
            if (std::string(c.name) == "UhfGetPower") data = {module().power()};
            if (!c.deterministic) data = Bytes(static_cast<std::size_t>(cl.length), 0);
            const Bytes reply = Frame(addr, c.code, cl.status, data);
            if (!logged) {
                taken = reply;
            } else {
                switch (logged->kind) {
                    case FaultKind::Noise:
                    case FaultKind::StrayHeader:
                    case FaultKind::Split:
                        taken = reply;
                        break;
                    case FaultKind::Late:
                        if (!d.late_beyond) taken = reply;
                        break;
                    case FaultKind::WrongCode:
                        taken = Frame(addr, *logged->code, cl.status, data);
                        break;
                    case FaultKind::Interleave:
                        taken = Frame(addr, *logged->code, 0x00, {});
                        break;
                    case FaultKind::NoStatus:
                        if (addressed) taken = Frame(addr, c.code, std::nullopt, {});
                        break;
                    default:
                        break;  // corrupt header, bad trailer, drop, short header: nothing taken
                }
            }
        } else {
            ++counts[HostFaultName(d.host)];
        }
        const Outcome want = Take(c, addressed, taken);
        const Outcome got = Observed(c, result);
        EXPECT_EQ(got.result, want.result);
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.copied, want.copied);
        if (want.copied) {
            EXPECT_EQ(got.length, want.length);
            if (c.deterministic) {
                EXPECT_EQ(got.payload, want.payload);
            }
        }
        if (!want.copied) {
            EXPECT_TRUE(std::all_of(std::begin(payload), std::end(payload), [](unsigned char b) {
                return b == 0xC3;
            })) << "payload touched";
        }
        if (HasFailure()) {
            ADD_FAILURE() << "stopping the soak at call " << i << "; before it: " << previous;
            return;
        }
        previous = std::string(c.name) + " flag " + std::to_string(f) + " fault " +
                   (d.module ? karvello::sim::FaultName(mk) : HostFaultName(d.host)) +
                   (d.late_beyond ? " (beyond the limit)" : "");

        // Recovery, as an application would do it.
        after_fault = d.module.has_value() || d.host != HostFault::None;
        if (d.host == HostFault::None) {
            int frames = 1;
            if (d.module && mk == FaultKind::Drop) frames = 0;
            if (d.module && mk == FaultKind::Interleave) frames = 2;
            ASSERT_NO_FATAL_FAILURE(
                WaitFramesSent(sent_before + static_cast<std::uint64_t>(frames)));
            const bool leftover = d.module && (mk == FaultKind::Interleave || d.late_beyond);
            const bool out_of_step = d.module && (mk == FaultKind::CorruptHeader ||
                                                  (mk == FaultKind::NoStatus && !addressed));
            if (!secure && leftover) {
                // A plain send would flush it, but a secure one does not: drain it now.
                UhfClearBuffer(fd, 0);
            } else if (secure && leftover) {
                // The reply is still on the line, enciphered in step: take it.
                unsigned char frame[FRAME_BUFFER_SIZE];
                int n = 0;
                ASSERT_EQ(ReceiveCommandSafe(fd, frame, &n, 1000), 1) << "leftover reply";
                EXPECT_EQ(frame[3 + (addressed ? 2 : 0)], c.code);
            } else if (secure && out_of_step) {
                ShowOutOfStep(karvello::sim::FaultName(mk), f);
                ASSERT_NO_FATAL_FAILURE(Resync(true));
            }
        } else {
            if (d.host == HostFault::HangUpIdle || d.host == HostFault::HangUpWaiting) {
                ASSERT_NO_FATAL_FAILURE(Reopen());
            }
            // A hang-up while waiting loses nothing of either keystream (the request arrived,
            // no reply was sent); the others leave the host's outbound stream ahead.
            const bool out_of_step = secure && d.host != HostFault::HangUpWaiting;
            if (out_of_step) ShowOutOfStep(HostFaultName(d.host), f);
            ASSERT_NO_FATAL_FAILURE(Resync(out_of_step));
        }
        module().ClearFaults();
    }

    EXPECT_EQ(OpenDescriptors(), fds_before) << "descriptors leaked";
    long faults = 0;
    std::string per_kind;
    for (const auto& [k, n] : counts) {
        faults += n;
        per_kind += " " + k + "=" + std::to_string(n);
    }
    std::printf(
        "soak: seed %u, %ld calls (plus %ld loops with %ld frames collected, %ld secure stops "
        "drained), %ld faults:%s; %d resyncs, %d re-keyed, %d out-of-step probes\n",
        seed, made, loops, loop_frames, secure_stop_drains, faults, per_kind.c_str(), resyncs,
        rekeys, probes);
    RecordProperty("calls", static_cast<int>(made));
    RecordProperty("faults", static_cast<int>(faults));
}

}  // namespace

// The virtual reader module seen from the host's side of the line: raw descriptors on its
// pseudo-terminal, requests built with the frame codec, replies taken apart with the receiver's
// state machine (and the host's own keystreams on the secure channel).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/assembler.h"
#include "link/frame.h"
#include "secure/keystream.h"
#include "sim/virtual_module.h"

namespace karvello::sim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Ms = std::chrono::duration<double, std::milli>;

const std::uint8_t kAddr[2] = {0x12, 0x34};
const std::uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                               0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const std::uint8_t kIv[16] = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                              0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};

Bytes Frame(std::uint8_t code, const Bytes& body, const std::uint8_t* address = nullptr) {
    std::uint8_t buf[karvello::kFrameBufferSize];
    const int n = karvello::BuildFrame(
        buf, address, code, {karvello::Bytes(body.data(), static_cast<int>(body.size()))});
    return {buf, buf + n};
}

// The host's end of the line, plain or secure (its own keystream pair, like the library's).
class Host {
public:
    explicit Host(const std::string& path, bool secure = false) : secure_(secure) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios tio{};
        if (fd_ >= 0 && tcgetattr(fd_, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(fd_, TCSANOW, &tio);
        }
        Rekey(kKey);
    }
    ~Host() {
        if (fd_ >= 0) close(fd_);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool ok() const { return fd_ >= 0; }
    void Rekey(const std::uint8_t* key) {
        Keystream(ks_.InRefs()).Init(key, kIv);
        Keystream(ks_.OutRefs()).Init(key, kIv);
    }

    // Writes a plain frame, enciphered first on the secure channel.
    void Send(Bytes frame) {
        if (secure_) {
            Keystream(ks_.OutRefs())
                .Apply(frame.data(), frame.data(), static_cast<int>(frame.size()));
        }
        ASSERT_EQ(write(fd_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    }

    // Everything that arrives until the line has been quiet for `quiet` after the first byte,
    // or until `total` has passed; times are counted from `since`.
    struct Capture {
        Bytes all;
        std::vector<double> chunk_ms;
        double first_ms = -1;
        double last_ms = -1;
    };
    Capture Collect(std::chrono::steady_clock::time_point since, Ms total = 600ms,
                    Ms quiet = 60ms) const {
        Capture c;
        const auto end = since + std::chrono::duration_cast<std::chrono::nanoseconds>(total);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            auto limit = end;
            if (!c.all.empty()) {
                limit = std::min(end, since + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  Ms(c.last_ms) + quiet));
            }
            if (now >= limit) break;
            pollfd p{fd_, POLLIN, 0};
            const int wait = static_cast<int>(Ms(limit - now).count()) + 1;
            if (poll(&p, 1, wait) <= 0) continue;
            std::uint8_t buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) continue;
            const double at = Ms(std::chrono::steady_clock::now() - since).count();
            if (c.all.empty()) c.first_ms = at;
            c.last_ms = at;
            c.chunk_ms.push_back(at);
            c.all.insert(c.all.end(), buf, buf + n);
        }
        return c;
    }

    // What the host's receiver makes of the bytes: the frames it takes, the frames it rejects
    // at the trailer and the headers it gives up (on the secure channel this consumes the
    // host's inbound keystream exactly as its receiver would).
    struct Seen {
        std::vector<Bytes> frames;
        int trailer_bad = 0;
        int header_bad = 0;
    };
    Seen Parse(const Bytes& raw) {
        Seen s;
        std::uint8_t buf[karvello::kFrameBufferSize];
        karvello::FrameAssembler fa(buf);
        karvello::ClearStream clear;
        Keystream in(ks_.InRefs());
        for (const std::uint8_t b : raw) {
            const auto step = secure_ ? fa.Feed(b, in) : fa.Feed(b, clear);
            using Step = karvello::FrameAssembler::Step;
            if (step == Step::HeaderBad) ++s.header_bad;
            if (step == Step::TrailerBad) ++s.trailer_bad;
            if (step == Step::Complete) s.frames.emplace_back(buf, buf + fa.size());
            if (step == Step::Complete || step == Step::TrailerBad)
                fa = karvello::FrameAssembler(buf);
        }
        return s;
    }

    // One request and the frames that come back.
    Seen Exchange(const Bytes& request, Ms total = 600ms) {
        const auto t0 = std::chrono::steady_clock::now();
        Send(request);
        return Parse(Collect(t0, total).all);
    }

    // Reads frames one at a time (for loops, whose frames keep coming).
    std::optional<Bytes> NextFrame(Ms timeout = 1000ms) {
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
        Keystream in(ks_.InRefs());
        karvello::ClearStream clear;
        for (;;) {
            std::uint8_t b = 0;
            if (read(fd_, &b, 1) == 1) {
                const auto step = secure_ ? stream_.Feed(b, in) : stream_.Feed(b, clear);
                using Step = karvello::FrameAssembler::Step;
                if (step == Step::Complete || step == Step::TrailerBad) {
                    Bytes f(stream_buf_, stream_buf_ + stream_.size());
                    stream_ = karvello::FrameAssembler(stream_buf_);
                    if (step == Step::Complete) return f;
                }
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= end) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            poll(&p, 1, static_cast<int>(Ms(end - now).count()) + 1);
        }
    }

private:
    int fd_ = -1;
    bool secure_;
    KeystreamPairStorage ks_;
    std::uint8_t stream_buf_[karvello::kFrameBufferSize]{};
    karvello::FrameAssembler stream_{stream_buf_};
};

using Seen = Host::Seen;

TEST(VirtualModule, PowerGetAndSetPlainAndWithAddress) {
    VirtualModule m;
    m.Start();
    {
        // The host may close and reopen the device: the module keeps the line alive.
        Host first(m.device_path());
        ASSERT_TRUE(first.ok());
    }
    Host h(m.device_path());
    ASSERT_TRUE(h.ok());

    Seen s = h.Exchange({0x55, 0x00, 0xCE, 0x01, 0x00, 0xD6, 0x51});
    ASSERT_EQ(s.frames.size(), 1U);
    EXPECT_EQ(s.frames[0], (Bytes{0x55, 0x00, 0xE7, 0x01, 0x00, 0x1E, 0xD3, 0x72}));

    s = h.Exchange(Frame(0x01, {0x01, 0x14}));
    ASSERT_EQ(s.frames.size(), 1U);
    EXPECT_EQ(s.frames[0], Frame(0x01, {0x00}));  // status 0, empty data field
    EXPECT_EQ(m.power(), 0x14);

    // A power outside the range is refused and the one set stays; the range's ends are taken.
    for (const std::uint8_t p : {std::uint8_t{VirtualModule::kMinPower - 1},
                                 std::uint8_t{VirtualModule::kMaxPower + 1}, std::uint8_t{0xFF}}) {
        s = h.Exchange(Frame(0x01, {0x01, p}));
        ASSERT_EQ(s.frames.size(), 1U);
        EXPECT_EQ(s.frames[0], Frame(0x01, {karvello::sim::kStatusOutOfRange})) << int{p};
        EXPECT_EQ(m.power(), 0x14);
    }
    for (const std::uint8_t p :
         {VirtualModule::kMaxPower, VirtualModule::kMinPower, std::uint8_t{0x14}}) {
        s = h.Exchange(Frame(0x01, {0x01, p}));
        ASSERT_EQ(s.frames.size(), 1U);
        EXPECT_EQ(s.frames[0], Frame(0x01, {0x00}));
        EXPECT_EQ(m.power(), p);
    }

    // With the address the reply carries the flag and the same two address bytes.
    const Bytes addressed_get{0x55, 0x81, 0x0D, 0x12, 0x34, 0x01, 0x00, 0xF1, 0x60};
    s = h.Exchange(addressed_get);
    ASSERT_EQ(s.frames.size(), 1U);
    EXPECT_EQ(s.frames[0], Frame(0x01, {0x00, 0x14}, kAddr));
    EXPECT_EQ(s.frames[0][1] & 0x80, 0x80);
    EXPECT_EQ(s.frames[0][3], 0x12);
    EXPECT_EQ(s.frames[0][4], 0x34);

    // A module with an address of its own ignores requests addressed to another reader.
    m.SetAddress(std::array<std::uint8_t, 2>{0x12, 0x34});
    const std::uint8_t other[2] = {0x56, 0x78};
    struct {
        const std::uint8_t* address;
        bool answered;
    } const cases[] = {{kAddr, true}, {other, false}, {nullptr, true}};
    for (const auto& c : cases) {
        s = h.Exchange(Frame(0x01, {0x00}, c.address), 300ms);
        EXPECT_EQ(s.frames.size(), c.answered ? 1U : 0U) << (c.address ? c.address[0] : 0);
    }
    EXPECT_EQ(m.stats().requests_received, 12U);  // the ignored request was still received
}

TEST(VirtualModule, SecureExchangesStayInStepWithPlainOnesBetween) {
    VirtualModule m;
    m.SetKey(kKey, kIv);
    m.Start();
    Host sec(m.device_path(), true);
    Host plain(m.device_path());
    ASSERT_TRUE(sec.ok());

    // Enough exchanges to cross keystream blocks in both directions.
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t* address = (i % 2) != 0 ? kAddr : nullptr;
        const Bytes request = Frame(0x01, {0x00}, address);
        const auto t0 = std::chrono::steady_clock::now();
        sec.Send(request);
        const Bytes raw = sec.Collect(t0).all;
        const Bytes expected = Frame(0x01, {0x00, 0x1E}, address);
        EXPECT_NE(raw, expected) << "the reply went out in clear";
        const Seen s = sec.Parse(raw);
        ASSERT_EQ(s.frames.size(), 1U) << "exchange " << i;
        EXPECT_EQ(s.frames[0], expected);

        const auto last = m.LastRequest();
        ASSERT_TRUE(last.has_value());
        EXPECT_TRUE(last->secure);
        EXPECT_EQ(last->frame, request);  // recorded deciphered

        // Plain traffic in between consumes no keystream on either side.
        const Seen p = plain.Exchange(Frame(0x01, {0x00}));
        ASSERT_EQ(p.frames.size(), 1U);
        EXPECT_EQ(p.frames[0], Frame(0x01, {0x00, 0x1E}));
        EXPECT_FALSE(m.LastRequest()->secure);
    }
}

TEST(VirtualModule, DispatchesByFrontEndWithCannedRepliesFirst) {
    VirtualModule m;
    m.On(0x22, [](const Request&) { return Outcome::Answer(0x0A); });
    m.On(FrontEnd::Iso15693, 0x22, [](const Request& r) {
        EXPECT_EQ(r.front_end, FrontEnd::Iso15693);
        return Outcome::Answer(0x15, r.params);
    });
    m.Start();
    Host h(m.device_path());

    using Step = std::function<void()>;
    struct Case {
        const char* what;
        Step before;
        std::uint8_t code;
        Bytes params;
        Bytes reply_body;  // status, then data
    } const cases[] = {
        {"unknown code", [] {}, 0x7E, {}, {karvello::sim::kStatusUnknownCommand}},
        {"power with bad parameters", [] {}, 0x01, {0x07}, {karvello::sim::kStatusBadParameters}},
        {"any front end", [] {}, 0x22, {0x01}, {0x0A}},
        {"front end's own", [&] { m.SetFrontEnd(FrontEnd::Iso15693); }, 0x22, {0x01}, {0x15, 0x01}},
        {"canned over handler",
         [&] {
             m.SetCannedReply(0x22, 0x02, {9, 8});
         },
         0x22,
         {},
         {0x02, 9, 8}},
        {"canned cleared", [&] { m.ClearCanned(0x22); }, 0x22, {0x03}, {0x15, 0x03}},
    };
    for (const Case& c : cases) {
        c.before();
        const Seen s = h.Exchange(Frame(c.code, c.params));
        ASSERT_EQ(s.frames.size(), 1U) << c.what;
        EXPECT_EQ(s.frames[0], Frame(c.code, c.reply_body)) << c.what;
    }
}

TEST(VirtualModule, LoopStreamsInTheStartingModeUntilStopOrCount) {
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "secure, with address" : "plain");
        VirtualModule m;
        m.SetKey(kKey, kIv);
        m.SetCannedLoop(0x22, Reply{1, {}}, Reply{0, {0xAA, 0xBB}});
        m.SetCannedLoop(0x23, Reply{1, {}}, Reply{0, {0x07}}, 5);
        m.Start();
        Host h(m.device_path(), secure);
        const std::uint8_t* address = secure ? kAddr : nullptr;

        h.Send(Frame(0x22, {0x01}, address));
        auto f = h.NextFrame();
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(*f, Frame(0x22, {0x01}, address));  // the start, status 1
        for (int i = 0; i < 50; ++i) {
            f = h.NextFrame();
            ASSERT_TRUE(f.has_value()) << i;
            ASSERT_EQ(*f, Frame(0x22, {0x00, 0xAA, 0xBB}, address)) << i;
        }
        // Frames already on the line come first, then the stop's reply, then silence.
        h.Send(Frame(0x06, {}, address));
        int drained = 0;
        while ((f = h.NextFrame()) && *f != Frame(0x06, {0x00}, address)) {
            ASSERT_EQ(*f, Frame(0x22, {0x00, 0xAA, 0xBB}, address));
            ++drained;
        }
        ASSERT_TRUE(f.has_value()) << "no reply to the stop after " << drained << " loop frames";
        EXPECT_FALSE(h.NextFrame(150ms).has_value());
        EXPECT_FALSE(m.loop_running());

        // A loop with a frame count ends by itself.
        const auto before = m.stats().loop_frames_sent;
        h.Send(Frame(0x23, {0x01}, address));
        EXPECT_EQ(h.NextFrame(), Frame(0x23, {0x01}, address));
        for (int i = 0; i < 5; ++i) EXPECT_EQ(h.NextFrame(), Frame(0x23, {0x00, 0x07}, address));
        EXPECT_FALSE(h.NextFrame(150ms).has_value());
        EXPECT_EQ(m.stats().loop_frames_sent - before, 5U);
    }
}

// Each fault as the host's receiver meets it, on both channels. On the secure channel the
// next exchange shows whether both sides still agree on the keystreams.
TEST(VirtualModule, FaultsReachTheHostAsDocumented) {
    using Capture = Host::Capture;
    const Bytes reply = Frame(0x01, {0x00, 0x1E});
    const auto only_reply = [&](const Capture&, const Seen& s) {
        ASSERT_EQ(s.frames.size(), 1U);
        EXPECT_EQ(s.frames[0], reply);
        EXPECT_EQ(s.trailer_bad, 0);
    };
    const auto nothing_taken = [](const Capture&, const Seen& s) {
        EXPECT_TRUE(s.frames.empty());
        EXPECT_EQ(s.trailer_bad, 0);
    };
    struct Case {
        Fault fault;
        bool keeps_step;  // on the secure channel
        std::function<void(const Capture&, const Seen&)> check;
    } const cases[] = {
        {Fault::Noise(5), true,
         [&](const Capture& c, const Seen& s) {
             only_reply(c, s);
             EXPECT_EQ(c.all.size(), reply.size() + 5);
             EXPECT_EQ(s.header_bad, 0);
         }},
        {Fault::StrayHeader(), true,
         [&](const Capture& c, const Seen& s) {
             only_reply(c, s);
             EXPECT_EQ(c.all.size(), reply.size() + 3);
             EXPECT_EQ(s.header_bad, 1);
         }},
        {Fault::CorruptHeader(), false,
         [&](const Capture& c, const Seen& s) {
             nothing_taken(c, s);
             EXPECT_GE(s.header_bad, 1);
             EXPECT_EQ(c.all.size(), reply.size());
         }},
        {Fault::BadTrailer(), true,
         [&](const Capture&, const Seen& s) {
             EXPECT_TRUE(s.frames.empty());
             EXPECT_EQ(s.trailer_bad, 1);
         }},
        {Fault::Split(30ms), true,
         [&](const Capture& c, const Seen& s) {
             only_reply(c, s);
             EXPECT_GE(c.chunk_ms.size(), 3U);
             // Two 30 ms pauses: the last chunk comes 60 ms after the request at the soonest,
             // however late a read takes the first one.
             EXPECT_GE(c.last_ms, 60.0);
         }},
        {Fault::Late(150ms), true,
         [&](const Capture& c, const Seen& s) {
             only_reply(c, s);
             EXPECT_GE(c.first_ms, 150.0);
         }},
        {Fault::Drop(), true, [&](const Capture& c, const Seen&) { EXPECT_TRUE(c.all.empty()); }},
        {Fault::WrongCode(), true,
         [&](const Capture&, const Seen& s) {
             ASSERT_EQ(s.frames.size(), 1U);
             EXPECT_EQ(s.frames[0], Frame(0x81, {0x00, 0x1E}));
         }},
        {Fault::Interleave(), true,
         [&](const Capture&, const Seen& s) {
             ASSERT_EQ(s.frames.size(), 2U);
             EXPECT_EQ(s.frames[0], Frame(0x22, {0x00}));  // no loop runs: an inventory frame
             EXPECT_EQ(s.frames[1], reply);
         }},
        {Fault::ShortHeader(), true,
         [&](const Capture& c, const Seen& s) {
             nothing_taken(c, s);
             EXPECT_EQ(s.header_bad, 1);
             EXPECT_EQ(c.all.size(), 3U);
         }},
        {Fault::NoStatus(), false,
         [&](const Capture& c, const Seen& s) {
             nothing_taken(c, s);
             EXPECT_GE(s.header_bad, 1);
             EXPECT_EQ(c.all.size(), 6U);
         }},
    };
    static_assert(std::size(cases) == karvello::sim::kFaultKinds);

    for (const bool secure : {false, true}) {
        VirtualModule m;
        m.SetKey(kKey, kIv);
        m.Start();
        Host h(m.device_path(), secure);
        std::uint8_t key[16];
        std::copy(std::begin(kKey), std::end(kKey), key);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(secure ? "secure " : "plain ") +
                         karvello::sim::FaultName(c.fault.kind));
            m.InjectFault(c.fault);
            const auto t0 = std::chrono::steady_clock::now();
            h.Send(Frame(0x01, {0x00}));
            const Capture cap = h.Collect(t0, c.fault.kind == FaultKind::Drop ? 300ms : 600ms);
            c.check(cap, h.Parse(cap.all));
            ASSERT_TRUE(m.LastRequest()->fault.has_value());
            EXPECT_EQ(m.LastRequest()->fault->kind, c.fault.kind);

            const bool in_step = !secure || c.keeps_step;
            EXPECT_EQ(h.Exchange(Frame(0x01, {0x00})).frames.size(), in_step ? 1U : 0U);
            if (!in_step) {
                // Both sides restart their streams, as UhfInitSafeKey and SetKey do.
                ++key[0];
                m.SetKey(key, kIv);
                h.Rekey(key);
                EXPECT_EQ(h.Exchange(Frame(0x01, {0x00})).frames.size(), 1U);
            }
        }
        EXPECT_EQ(m.stats().faults_applied, std::size(cases));
    }
}

TEST(VirtualModule, RecordsRequestsWithTheirArrivalTimes) {
    VirtualModule m;
    m.Start();
    Host h(m.device_path());
    // A plain stop as the host sends it: twice, 50 ms apart.
    const Bytes stop = Frame(0x06, {});
    h.Send(stop);
    std::this_thread::sleep_for(50ms);
    h.Send(stop);
    h.Send(Frame(0x24, {0x01, 0x02, 0x03}, kAddr));
    ASSERT_TRUE(m.WaitForRequests(3, 2s));

    const std::vector<Request> log = m.Requests();
    ASSERT_EQ(log.size(), 3U);
    EXPECT_EQ(log[0].frame, stop);
    EXPECT_EQ(log[1].frame, stop);
    EXPECT_EQ(log[0].code, 0x06);
    EXPECT_TRUE(log[0].params.empty());
    EXPECT_GE(Ms(log[1].received - log[0].received).count(), 40.0);
    EXPECT_TRUE(log[2].addressed);
    EXPECT_FALSE(log[2].secure);
    EXPECT_EQ(log[2].address, (std::array<std::uint8_t, 2>{0x12, 0x34}));
    EXPECT_EQ(log[2].code, 0x24);
    EXPECT_EQ(log[2].params, (Bytes{0x01, 0x02, 0x03}));

    m.ClearRequests();
    EXPECT_TRUE(m.Requests().empty());
    EXPECT_FALSE(m.WaitForRequests(1, 50ms));
}

TEST(VirtualModule, PacingSpreadsAReplyOverItsLineTime) {
    VirtualModule m;
    m.SetCannedReply(0x7F, 0x00, Bytes(100, 0xA5));
    m.SetPacing(9600);  // about 1.04 ms a byte
    m.Start();
    Host h(m.device_path());
    const auto t0 = std::chrono::steady_clock::now();
    h.Send(Frame(0x7F, {}));
    const Host::Capture c = h.Collect(t0, 2000ms, 60ms);
    ASSERT_EQ(h.Parse(c.all).frames.size(), 1U);
    // 107 bytes: the last one 106 byte times (110 ms) after the first at the soonest, which
    // goes after the request.
    EXPECT_GE(c.last_ms, 100.0);
    EXPECT_GE(c.chunk_ms.size(), 10U);
}

}  // namespace
}  // namespace karvello::sim

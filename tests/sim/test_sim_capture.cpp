// The virtual module's wire behaviour, pinned: a fixed script of requests (literal codes and
// parameter bytes, on all four channels, with noise and broken frames between them) goes to a
// running module over its pseudo-terminal, and every reply it writes is compared with the
// recording in golden/sim_replies.txt. A change to the module's request handling, dispatch or
// models that alters a single reply byte shows up here.
//
// After a deliberate change of the module's answers, write a new recording with
//   KARVELLO_WRITE_GOLDEN=1 ./test_sim_capture
// and review its diff.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "link/frame.h"
#include "secure/keystream.h"
#include "sim/standard_module.h"
#include "support/sim_port.h"

namespace {

using karvello::test::Bytes;
using karvello::test::Cat;
using namespace std::chrono_literals;
namespace sim = karvello::sim;

constexpr unsigned char kPlain = 0x00;
constexpr unsigned char kAddressed = 0x40;
constexpr unsigned char kSecure = 0x80;
constexpr unsigned char kSecureAddressed = 0xC0;
constexpr std::uint8_t kAddress[2] = {0x00, 0x01};

enum class Expect {
    Reply,    // one reply frame
    Random,   // one reply frame whose data field is random: recorded as its size only
    Silence,  // nothing within a short wait
    Loop,     // the reply, two loop frames, then a plain stop; frames up to its reply are skipped
              // (how many is a matter of timing: nothing after a loop may depend on it)
};

struct Step {
    unsigned char flag;
    std::uint8_t code;
    Bytes params;
    Expect expect = Expect::Reply;
    Bytes raw_before = {};  // written as they are (never enciphered) before the request
    bool to_15693 = false;  // switch the module to the ISO 15693 front end first
};

const Bytes kEpc1{0xE2, 0x80, 0x11, 0x60, 0x60, 0x00, 0x02, 0x05, 0x4F, 0x5A, 0x1C, 0x01};
const Bytes kEpc3{0xE2, 0x00, 0x00, 0x17, 0x22, 0x11, 0x01, 0x44, 0x18, 0x90, 0x2A, 0x5B};
const Bytes kUid15693{0xE0, 0x04, 0x01, 0x50, 0x12, 0x34, 0x56, 0x78};

// A head byte and a header announcing last index `last`, its CRC-5 off by `crc_off`.
Bytes Header(int last, int crc_off) {
    const auto b1 = static_cast<std::uint8_t>(last >> 3);
    const auto b2 = static_cast<std::uint8_t>((last & 7) << 5);
    return {karvello::kFrameHead, b1,
            static_cast<std::uint8_t>(b2 | ((karvello::HeaderCrc5(b1, b2) + crc_off) & 0x1F))};
}

// A complete power-get request whose CRC-16 is wrong.
Bytes BadTrailer() {
    Bytes f(karvello::kFrameBufferSize);
    f.resize(static_cast<std::size_t>(karvello::BuildFrame(f.data(), nullptr, 0x01, {0x00})));
    f.back() ^= 0xFF;
    return f;
}

// The reader, UHF and HF commands once each (most on the plain channel), then the channel
// variants and the line faults.
std::vector<Step> Script() {
    const Bytes zeros16(16, 0x00);
    const Bytes zeros32(32, 0x00);
    const Bytes key{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                    0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
    const Bytes pwd{0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<Step> s = {
        // Reader
        {kPlain, 0x00, {}},
        {kPlain, 0x01, {0x00}},
        {kPlain, 0x01, {0x01, 0x14}},
        {kPlain, 0x01, {0x00}},
        {kPlain, 0x01, {0x01, 0x02}},
        {kPlain, 0x01, {0x05}},
        {kPlain, 0x02, {0x00}},
        {kPlain, 0x02, {0x01, 0x00, 0x01, 0x03, 0x90, 0x00, 0x10, 0x05, 0x00}},
        {kPlain, 0x02, {0x00}},
        {kPlain, 0x03, {}},
        {kPlain, 0x04, {0x00, 0x00, 0x00, 0x00, 0x08}},
        {kPlain, 0x04, {0x01, 0x00, 0x02, 0x00, 0x02, 0xAA, 0xBB}},
        {kPlain, 0x04, {0x00, 0x00, 0x00, 0x00, 0x08}},
        {kPlain, 0x04, {0x02}},
        {kPlain, 0x04, {0x03}},
        {kPlain, 0x04, {0x00, 0x00, 0x40, 0x00, 0x01}},
        {kPlain, 0x04, {0x00, 0x00, 0x00, 0x00, 0x00}},
        {kPlain, 0x07, {0x00}, Expect::Random},
        {kPlain, 0x07, {0x01, 0x00, 0x00, 0x00, 0x00}},
        {kPlain, 0x07, {0x01, 0x00, 0x00, 0x00, 0x00}},
        {kPlain, 0x08, {0x00}},
        {kPlain, 0x08, {0x01, 0x01}},
        {kPlain, 0x08, {0x01, 0x09}},
        {kPlain, 0x80, {0x01}},
        {kPlain, 0x80, {0x07}},
        {kPlain, 0x09, {0x00}, Expect::Random},
        {kPlain, 0x09, {0x01, 0x00, 0x00, 0x00, 0x00}},
        {kPlain, 0x09, {0x04}},
        {kPlain, 0x10, {0x08}, Expect::Random},
        {kPlain, 0x10, {0x00}},
        {kPlain, 0x11, {0x00}, Expect::Random},
        {kPlain, 0x11, Cat({{0x01}, zeros16})},
        {kPlain, 0x11, Cat({{0x01}, zeros16})},
        {kPlain, 0x12, {0x01}, Expect::Random},
        {kPlain, 0x13, zeros32},
        {kPlain, 0x14, {0x00}},
        {kPlain, 0x12, {0x02}},
        {kPlain, 0x15, {0x01}, Expect::Random},
        {kPlain, 0x16, Cat({{0x01}, zeros32})},
        {kPlain, 0x17, {0x00}},
        {kPlain, 0x18, Cat({{0x01}, key, {0x10}})},
        {kPlain, 0x18, Cat({{0x01}, key, {0x11}})},
        {kPlain, 0x19, {0x01}},
        {kPlain, 0x19, {0x02}},
        {kPlain, 0x81, {0x00, 0x01, 0x02}},
        {kPlain, 0x81, {0x02, 0x01, 0x02}, Expect::Loop},
        {kPlain, 0x82, {}},
        {kPlain, 0x83, {0x00, 0x01}},
        {kPlain, 0x83, {0x02, 0x02}, Expect::Loop},
        {kPlain, 0x83, {0x00, 0x07}},
        {kPlain, 0x84, {0x01, 0x00, 0x10, 0x00, 0x20}},
        {kPlain, 0x85, {}},
        {kPlain, 0x06, {}},
        {kPlain, 0x7F, {}},
        {kPlain, 0x05, {}},
        {kPlain, 0x00, {}, Expect::Silence},
        {kPlain, 0x00, {}},

        // UHF
        {kPlain, 0x22, {0x00}},
        {kPlain, 0x22, {0x02}},
        {kPlain, 0x22, {0x03}, Expect::Loop},
        {kPlain, 0x20, {0x01, 0x01, 0x04, 0x00, 0x00, 0x20, 0x08, 0x30, 0x00, 0x00}},
        {kPlain, 0x22, {0x02}},
        {kPlain, 0x21, {0xFF}},
        {kPlain, 0x22, {0x02}},
        {kPlain, 0x20, {0x01, 0x09, 0x04, 0x00, 0x00, 0x20, 0x08, 0x30, 0x00, 0x00}},
        {kPlain, 0x24, {0x00, 0x01, 0x00, 0x02, 0x00, 0x06}},
        {kPlain, 0x24, {0x00, 0x02, 0x00, 0x00, 0x00, 0x00}},
        {kPlain, 0x24, Cat({{0x01, 0x03, 0x00, 0x00, 0x00, 0x02}, kEpc3})},
        {kPlain, 0x24, {0x02, 0x01, 0x00, 0x02, 0x00, 0x02}, Expect::Loop},
        {kPlain, 0x24, {0x00, 0x03, 0x04, 0x00, 0x00, 0x02}},
        {kPlain, 0x25, {0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44}},
        {kPlain, 0x24, {0x00, 0x03, 0x00, 0x00, 0x00, 0x02}},
        {kPlain, 0x25, {0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x11, 0x22}},
        {kPlain, 0x26, {0x00, 0x03, 0x00, 0x00, 0x00, 0x01}},
        {kPlain, 0x24, {0x00, 0x03, 0x00, 0x00, 0x00, 0x02}},
        {kPlain, 0x27, {0x00, 0x03, 0x02}},
        {kPlain, 0x25, {0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x55, 0x66}},
        {kPlain, 0x27, {0x00, 0x03, 0x00}},
        {kPlain, 0x27, {0x00, 0x03, 0x09}},
        {kPlain, 0x23, {0x00, 0x01, 0x00, 0x02, 0x00, 0x06}},
        {kPlain, 0x23, {0x01, 0x01, 0x00, 0x02, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x02}},
        {kPlain, 0x23, {0x02, 0x02, 0x00, 0x00, 0x00, 0x02}, Expect::Loop},
        {kPlain, 0x61, {0x00, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB, 0xCC, 0xDD}},
        {kPlain, 0x62, {0x00, 0x00, 0x00, 0x00, 0x03}},
        {kPlain, 0x62, {0x02, 0x00, 0x00, 0x00, 0x01}, Expect::Loop},
        {kPlain, 0x70, {0x00, 0x70, 0x71, 0x72}},
        {kPlain, 0x70, {0x02, 0x70}, Expect::Loop},
        {kPlain, 0x71, {0x00, 0x00, 0x02}},
        {kPlain, 0x28, Cat({{0x01}, kEpc3})},
        {kPlain, 0x28, {0x00}},
        {kPlain, 0x22, {0x02}},
        {kPlain, 0x28, {0x04}},

        // HF: the ISO 14443A commands move the front end; the HF inventory picks it by what it
        // finds.
        {kPlain, 0x91, {0x00}},
        {kPlain, 0x22, {0x00}},
        {kPlain, 0x22, {0x01}, Expect::Loop},
        {kPlain, 0x23, {0x00}},
        {kPlain, 0x30, Cat({{0x00}, pwd, {0x04}})},
        {kPlain, 0x31, Cat({{0x00}, pwd, {0x04, 0x02}})},
        {kPlain, 0x32, Cat({{0x00}, pwd, {0x04, 0x01, 0x02, 0x03, 0x04}})},
        {kPlain, 0x30, Cat({{0x00}, pwd, {0x04}})},
        {kPlain, 0x33, Cat({{0x00}, pwd})},
        {kPlain, 0x30, Cat({{0x01}, pwd, {0x04}}), Expect::Loop},
        {kPlain, 0x30, Cat({{0x00}, pwd, {0xF0}})},
        {kPlain, 0x35, Cat({{0x00}, pwd})},
        {kPlain, 0x34, Cat({{0x00}, pwd})},
        {kPlain, 0x36, {0x00, 0x02, 0x00, 0x30, 0x04}},
        {kPlain, 0x36, {0x00, 0x05, 0x00, 0x30}},
        {kPlain, 0x90, {0x01}},
        {kPlain, 0x91, {0x01}, Expect::Loop},
        {kPlain, 0x20, {0x00}},
        {kPlain, 0x20, {0x00}, Expect::Reply, {}, true},
        {kPlain, 0x21, Cat({{0x00, 0x22, 0x02}, kUid15693})},
        {kPlain, 0x22, Cat({{0x00, 0x22, 0x20}, kUid15693, {0x01}})},
        {kPlain, 0x22, {0x00, 0x20, 0x20, 0x01}},
        {kPlain, 0x23, Cat({{0x00, 0x22, 0x23}, kUid15693, {0x01, 0x02}})},
        {kPlain, 0x24, Cat({{0x00, 0x22, 0x21}, kUid15693, {0x01, 0x0A, 0x0B, 0x0C, 0x0D}})},
        {kPlain, 0x22, Cat({{0x00, 0x22, 0x20}, kUid15693, {0x01}})},
        {kPlain, 0x25, Cat({{0x00, 0x22, 0x22}, kUid15693, {0x01}})},
        {kPlain, 0x24, Cat({{0x00, 0x22, 0x21}, kUid15693, {0x01, 0x0A, 0x0B, 0x0C, 0x0D}})},
        {kPlain, 0x20, {0x01}, Expect::Loop},
        {kPlain, 0x26, {0x00}},
        {kPlain, 0x30, Cat({{0x00}, pwd, {0x04}})},
        {kPlain, 0x91, {0x00}},

        // Channels: the reader address, the secure channel, both; a bare six-byte request.
        {kAddressed, 0x00, {}},
        {kAddressed, 0x01, {0x00}},
        {kAddressed, 0x04, {0x00, 0x00, 0x00, 0x00, 0x04}},
        {kSecure, 0x00, {}},
        {kSecure, 0x01, {0x00}},
        {kSecure, 0x10, {0x04}, Expect::Random},
        {kSecure, 0x03, {}},
        {kSecureAddressed, 0x01, {0x00}},
        {kSecureAddressed, 0x08, {0x00}},
        {kSecure, 0x82, {}},
        {kPlain, 0x01, {0x00}},
        {kSecure, 0x06, {}},

        // Line faults: noise, a header that fails its check, a frame with a wrong trailer, a
        // header announcing a frame too short for a code; each followed by a good request.
        {kPlain, 0x01, {0x00}, Expect::Reply, {0x13, 0x37, 0x00, 0xFF}},
        {kPlain, 0x01, {0x00}, Expect::Reply, Header(7, 1)},
        {kPlain, 0x03, {}, Expect::Reply, BadTrailer()},
        {kPlain, 0x01, {0x00}, Expect::Reply, Header(2, 0)},
        {kPlain, 0x01, {0x00}, Expect::Reply, Header(4, 0)},
        {kSecure, 0x01, {0x00}, Expect::Reply, {0x13, 0x37}},
        {kAddressed, 0x01, {0x00}, Expect::Silence, {0x55}},
        {kPlain, 0x00, {}},
    };
    return s;
}

std::string Hex(const Bytes& b) {
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", b[i]);
        s += buf;
    }
    return s;
}

// The host's side of the line, independent of the library's receivers: frames are written and
// read byte by byte with the test's own keystreams.
class Host {
public:
    explicit Host(const std::string& path) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        tcgetattr(fd_, &tio);
        cfmakeraw(&tio);
        tcsetattr(fd_, TCSANOW, &tio);
        karvello::Keystream(streams_.OutRefs())
            .Init(karvello::test::kTestKey, karvello::test::kTestIv);
        karvello::Keystream(streams_.InRefs())
            .Init(karvello::test::kTestKey, karvello::test::kTestIv);
    }
    ~Host() { close(fd_); }
    bool ok() const { return fd_ >= 0; }

    void Write(Bytes bytes, bool secure) {
        if (secure) {
            karvello::Keystream(streams_.OutRefs())
                .Apply(bytes.data(), bytes.data(), static_cast<int>(bytes.size()));
        }
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // One frame, deciphered on the secure channel; empty when none starts within `wait`.
    Bytes ReadFrame(bool secure, std::chrono::milliseconds wait) {
        Bytes f = Read(3, secure, wait);
        if (f.size() < 3) return f;
        const int size = karvello::LastIndex(f[1], f[2]) + 1;
        const Bytes rest = Read(static_cast<std::size_t>(size - 3), secure, 2000ms);
        f.insert(f.end(), rest.begin(), rest.end());
        return f;
    }

private:
    Bytes Read(std::size_t n, bool secure, std::chrono::milliseconds wait) {
        Bytes out;
        const auto until = std::chrono::steady_clock::now() + wait;
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            std::uint8_t b = 0;
            if (read(fd_, &b, 1) != 1) continue;
            if (secure)
                b = static_cast<std::uint8_t>(b ^ karvello::Keystream(streams_.InRefs()).Take());
            out.push_back(b);
        }
        return out;
    }

    int fd_ = -1;
    karvello::KeystreamPairStorage streams_;
};

void PlaceField(sim::StandardModule& m) {
    for (const Bytes& epc :
         {kEpc1, Bytes{0x30, 0x08, 0x33, 0xB2, 0xDD, 0xD9, 0x01, 0x40, 0x00, 0x00, 0x00, 0x01},
          kEpc3}) {
        m.uhf().Place(sim::Tag::Make(epc));
    }
    m.hf().Place(sim::Card14443A::Make({0x04, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0x80}));
    sim::Card14443A classic = sim::Card14443A::Make({0x1A, 0x2B, 0x3C, 0x4D});
    classic.atqa = {0x04, 0x00};
    classic.sak = 0x08;
    m.hf().Place(std::move(classic));
    m.hf().Place(sim::Tag15693::Make({0xE0, 0x04, 0x01, 0x50, 0x12, 0x34, 0x56, 0x78}));
}

// The recording of one run of the script: a "> " line per request, a "< " line per frame read.
std::string Capture() {
    sim::StandardModule m;
    PlaceField(m);
    m.module().SetKey(karvello::test::kTestKey, karvello::test::kTestIv);
    m.Start();
    Host host(m.device_path());
    EXPECT_TRUE(host.ok());
    std::ostringstream out;
    const char* const kChannel[] = {"plain", "address", "secure", "secure+address"};
    for (const Step& st : Script()) {
        const bool secure = (st.flag & kSecure) != 0;
        if (st.to_15693) {
            m.module().SetFrontEnd(sim::FrontEnd::Iso15693);
            out << "front end ISO 15693\n";
        }
        if (!st.raw_before.empty()) {
            out << "raw " << Hex(st.raw_before) << "\n";
            host.Write(st.raw_before, false);
        }
        Bytes frame(karvello::kFrameBufferSize);
        const int n = karvello::BuildFrame(
            frame.data(), (st.flag & kAddressed) != 0 ? kAddress : nullptr, st.code,
            {karvello::Piece(st.params.data(), static_cast<int>(st.params.size()))});
        frame.resize(static_cast<std::size_t>(n));
        out << "> " << kChannel[st.flag >> 6] << " " << Hex(frame) << "\n";
        host.Write(frame, secure);
        if (st.expect == Expect::Silence) {
            const Bytes r = host.ReadFrame(secure, 300ms);
            out << "< " << (r.empty() ? "(silence)" : Hex(r)) << "\n";
            continue;
        }
        const Bytes reply = host.ReadFrame(secure, 2000ms);
        if (st.expect == Expect::Random && reply.size() >= 7) {
            const std::size_t head = (st.flag & kAddressed) != 0 ? 7 : 5;  // through the status
            out << "< " << Hex(Bytes(reply.begin(), reply.begin() + static_cast<long>(head)))
                << " + " << reply.size() - head - 2 << " random byte(s) + CRC\n";
        } else {
            out << "< " << Hex(reply) << "\n";
        }
        if (st.expect != Expect::Loop) continue;
        for (int i = 0; i < 2; ++i) out << "< loop " << Hex(host.ReadFrame(secure, 2000ms)) << "\n";
        // Stop on the loop's channel; frames still on their way are skipped up to its reply.
        Bytes stop(karvello::kFrameBufferSize);
        const int sn = karvello::BuildFrame(
            stop.data(), (st.flag & kAddressed) != 0 ? kAddress : nullptr, 0x06, {});
        stop.resize(static_cast<std::size_t>(sn));
        host.Write(stop, secure);
        const std::size_t code_at = (st.flag & kAddressed) != 0 ? 5 : 3;
        for (int i = 0; i < 200; ++i) {
            const Bytes r = host.ReadFrame(secure, 2000ms);
            if (r.size() <= code_at || r[code_at] == 0x06) {
                out << "< stop " << Hex(r) << "\n";
                break;
            }
        }
    }
    m.Stop();
    return out.str();
}

TEST(SimCapture, RepliesMatchTheRecording) {
    const std::string path = std::string(KARVELLO_SOURCE_DIR) + "/tests/sim/golden/sim_replies.txt";
    const std::string got = Capture();
    if (std::getenv("KARVELLO_WRITE_GOLDEN") != nullptr) {
        std::ofstream(path) << got;
        GTEST_SKIP() << "recording written to " << path;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << "no recording at " << path;
    std::stringstream want;
    want << in.rdbuf();
    // Compared line by line, so that a difference names the request it belongs to.
    std::istringstream g(got);
    std::istringstream w(want.str());
    std::string gl;
    std::string wl;
    std::string request;
    int line = 0;
    while (true) {
        const bool more_g = static_cast<bool>(std::getline(g, gl));
        const bool more_w = static_cast<bool>(std::getline(w, wl));
        ++line;
        if (!more_g && !more_w) break;
        if (more_w && wl.rfind("> ", 0) == 0) request = wl;
        ASSERT_EQ(more_g ? gl : "(end)", more_w ? wl : "(end)")
            << "line " << line << ", after request " << request;
    }
}

}  // namespace

// Loop collection: the virtual module runs an inventory loop, and UhfGetResultFromInventoryLoop
// collects its frames one call each. Every frame carries a sequence number and bytes derived
// from it, so that a lost, repeated or corrupted frame is seen.
//
//   - one port, frames back to back as fast as the pseudo-terminal takes them (plain, secure),
//     against a raw reader that drains the same stream with large reads;
//   - one port paced as a 115200 bit/s line would deliver it, byte by byte: the collecting
//     thread's CPU against the 5% goal and against a naive poll/read reader of the same stream,
//     and its frame rate against the line's; the same in whole frames, against a raw reader;
//   - the receiver with and without its sleep through the bytes that are due, back to back;
//   - the loop's frames read in bulk (what the line holds, one frame handed out a call) against
//     one frame a call with reads that end at the frame, back to back, both channels;
//   - the time from a frame's last byte written to its collection, byte by byte at 115200
//     bit/s, against a naive reader;
//   - many ports (16, 64), each with its own virtual module and loop and one collecting thread:
//     total frames per second and the collecting threads' CPU.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Karvello_API2.h"
#include "bench_support.h"
#include "link/frame.h"
#include "link/receive_loop.h"
#include "secure/keystream.h"
#include "sim/virtual_module.h"

// The receiver compiled into this program (for the variant with its sleep turned off) leaves
// its reasons and its hint here; the library keeps its own.
namespace karvello {
constinit thread_local int t_reason = 0;
constinit thread_local bool t_frames_waiting = false;
}  // namespace karvello

namespace {

using namespace karvello::bench;
using karvello::sim::Loop;
using karvello::sim::Outcome;
using karvello::sim::Reply;
using karvello::sim::Request;
using karvello::sim::VirtualModule;

constexpr std::uint8_t kInventory = 0x22;
constexpr std::uint8_t kLoopMode = 0x02;
constexpr unsigned char kAddress[2] = {0x00, 0x01};
constexpr std::uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                   0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
constexpr std::uint8_t kIv[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                  0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

// Data field of a loop frame: PC (2), EPC (12), sequence number (4, most significant first).
constexpr int kDataBytes = 18;
constexpr int kFrameBytes = 7 + kDataBytes;
constexpr double kLineBitsPerSecond = 115200.0;
constexpr double kLineFramesPerSecond = kLineBitsPerSecond / 10.0 / kFrameBytes;

Figures g_figures;

void FillData(std::uint32_t seq, std::uint8_t* d) {
    d[0] = 0x30;
    d[1] = 0x00;
    for (int i = 0; i < 12; ++i)
        d[2 + i] = static_cast<std::uint8_t>(seq * 7 + static_cast<unsigned>(i) * 13);
    d[14] = static_cast<std::uint8_t>(seq >> 24);
    d[15] = static_cast<std::uint8_t>(seq >> 16);
    d[16] = static_cast<std::uint8_t>(seq >> 8);
    d[17] = static_cast<std::uint8_t>(seq);
}

// A virtual module whose inventory loop start (status 1) streams `count` numbered frames,
// one per `period` (0 = back to back).
class LoopModule {
public:
    LoopModule(std::uint64_t count, std::chrono::nanoseconds period, unsigned pacing_bps) {
        vm_.SetKey(kKey, kIv);
        vm_.SetPacing(pacing_bps);
        // The generator is copied for each frame: the sequence lives outside it.
        auto seq = seq_;
        vm_.On(kInventory, [count, period, seq](const Request&) {
            Outcome o = Outcome::Answer(0x01);
            o.loop = Loop{kInventory, period, count, [seq]() -> std::optional<Reply> {
                              Reply r;
                              r.data.resize(kDataBytes);
                              FillData(seq->fetch_add(1), r.data.data());
                              return r;
                          }};
            return o;
        });
        vm_.Start();
    }
    const std::string& path() const { return vm_.device_path(); }
    VirtualModule& vm() { return vm_; }

private:
    VirtualModule vm_;
    std::shared_ptr<std::atomic<std::uint32_t>> seq_ =
        std::make_shared<std::atomic<std::uint32_t>>(0);
};

struct Collected {
    std::uint64_t frames = 0;   // collected and correct
    std::uint64_t lost = 0;     // sequence numbers skipped
    std::uint64_t corrupt = 0;  // wrong length, status or bytes
    std::uint64_t failed = 0;   // calls that returned 0
    std::int64_t wall_ns = 0;
    std::int64_t cpu_ns = 0;  // the collecting thread's

    // Sums the counts and times of another run into these.
    void Add(const Collected& c) {
        frames += c.frames;
        lost += c.lost;
        corrupt += c.corrupt;
        failed += c.failed;
        wall_ns += c.wall_ns;
        cpu_ns += c.cpu_ns;
    }
};

// Takes one loop frame: UhfGetResultFromInventoryLoop's signature.
using Collector = int (*)(int fd, unsigned char* payload, int* length, unsigned char* status,
                          unsigned char flag);

// The inbound keystream's round keys, kept apart from the library's own (same results).
karvello::RoundKeyCache g_in_cache;

// A loop collector's receiving half with one frame a call and reads that end at the frame (no
// port buffer): the library's collector before its reads went bulk. The receiver's sleep through
// the bytes that are due on (Paced = true, the library's) or off (the receiver as it was before
// that): the same code either way but for that choice. Secure: deciphered with the library's
// inbound keystream, in the exported globals.
template <bool Paced, bool Secure = false>
int CollectDirect(int fd, unsigned char* payload, int* length, unsigned char* status,
                  unsigned char /*flag*/) {
    unsigned char reply[FRAME_BUFFER_SIZE];
    int size = 0;
    *status = 0xFF;
    int got = 0;
    if constexpr (Secure) {
        karvello::Keystream in({KeyIn_Root, RkIn, KeyIn, &indexIn, Value_Init, &g_in_cache});
        got = karvello::ReceiveFrame(fd, reply, &size, 1000, in, {.log = false, .paced = Paced});
    } else {
        karvello::ClearStream clear;
        got = karvello::ReceiveFrame(fd, reply, &size, 1000, clear, {.log = false, .paced = Paced});
    }
    if (got != 1 || reply[3] != kInventory) return 0;
    *status = reply[4];
    *length = size - 7;
    if (*length > 0) std::memcpy(payload, reply + 5, static_cast<std::size_t>(*length));
    return *status == 0x00 ? 1 : 0;
}

// Opens the port, starts the loop and collects `count` frames (or until `until` passes, or a
// call fails twice in a row).
Collected Collect(const std::string& path, std::uint64_t count, unsigned char flag,
                  std::optional<std::chrono::steady_clock::time_point> until = {},
                  Collector collect = UhfGetResultFromInventoryLoop) {
    Collected c;
    int fd = -1;
    if (UhfOpenPort(&fd, path.c_str(), 3) != 1) {
        c.failed = 1;
        return c;
    }
    unsigned char status = 0;
    unsigned char payload[FRAME_BUFFER_SIZE];
    std::uint8_t expect[kDataBytes];
    int len = 0;
    // Each module starts its keystreams afresh; so do ours (secure traffic is one port at a time:
    // the keystreams are process-wide).
    if ((flag & FLAG_SECURE) != 0) UhfInitSafeKey(kKey, kIv);
    if (UhfStartInventoryLoop(fd, kAddress, kLoopMode, &status, flag) != 1) {
        c.failed = 1;
        UhfClosePort(fd);
        return c;
    }
    const Stopwatch sw;
    std::uint32_t next = 0;
    int failed_in_row = 0;
    while (c.frames + c.corrupt < count) {
        if (until && (c.frames & 63) == 0 && std::chrono::steady_clock::now() >= *until) break;
        if (collect(fd, payload, &len, &status, flag) != 1) {
            ++c.failed;
            if (++failed_in_row == 2) break;
            continue;
        }
        failed_in_row = 0;
        if (len != kDataBytes || status != 0x00) {
            ++c.corrupt;
            continue;
        }
        const std::uint32_t seq = (std::uint32_t{payload[14]} << 24) |
                                  (std::uint32_t{payload[15]} << 16) |
                                  (std::uint32_t{payload[16]} << 8) | payload[17];
        FillData(seq, expect);
        if (std::memcmp(expect, payload, kDataBytes) != 0) {
            ++c.corrupt;
            continue;
        }
        if (seq != next) c.lost += seq > next ? seq - next : 1;
        next = seq + 1;
        ++c.frames;
    }
    c.wall_ns = sw.wall_ns();
    c.cpu_ns = sw.cpu_ns();
    if (until) UhfStopOperation(fd, kAddress, &status, flag);  // plain: two stop frames 50 ms apart
    UhfClosePort(fd);
    return c;
}

std::string Describe(const Collected& c) {
    char buf[160];
    std::snprintf(
        buf, sizeof buf, "%llu frames, %llu lost, %llu corrupt, %llu failed calls",
        static_cast<unsigned long long>(c.frames), static_cast<unsigned long long>(c.lost),
        static_cast<unsigned long long>(c.corrupt), static_cast<unsigned long long>(c.failed));
    return buf;
}

bool Clean(const Collected& c, std::uint64_t count) {
    return c.frames == count && c.lost == 0 && c.corrupt == 0 && c.failed == 0;
}

struct RawDrain {
    double frames_per_second = NAN;
    double cpu_share = NAN;  // the reading thread's CPU / wall time
    std::int64_t cpu_ns = 0;
    std::int64_t wall_ns = 0;

    // Sums the time of another run into this one.
    void Add(const RawDrain& d) {
        cpu_ns += d.cpu_ns;
        wall_ns += d.wall_ns;
    }
    double Share() const { return static_cast<double>(cpu_ns) / static_cast<double>(wall_ns); }
};

// A raw reader that drains the loop's byte stream with large poll/read calls and no checks:
// the most the pseudo-terminal and the module deliver, at the least CPU a reader can spend.
// The library starts the loop (and takes its reply); frames are then counted by bytes.
RawDrain DrainRaw(std::uint64_t count, unsigned pacing_bps,
                  std::chrono::nanoseconds period = std::chrono::nanoseconds(0)) {
    LoopModule m(count, period, pacing_bps);
    int fd = -1;
    if (UhfOpenPort(&fd, m.path().c_str(), 3) != 1) return {};
    unsigned char status = 0;
    std::vector<std::uint8_t> buf(65536);
    const std::uint64_t want = count * kFrameBytes;
    std::uint64_t got = 0;
    if (UhfStartInventoryLoop(fd, kAddress, kLoopMode, &status, 0) != 1) {
        UhfClosePort(fd);
        return {};
    }
    const Stopwatch sw;
    while (got < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) break;
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n > 0) got += static_cast<std::uint64_t>(n);
    }
    const double wall = static_cast<double>(sw.wall_ns());
    RawDrain r;
    r.cpu_ns = sw.cpu_ns();
    r.wall_ns = sw.wall_ns();
    r.frames_per_second = static_cast<double>(got / kFrameBytes) / (wall / 1e9);
    r.cpu_share = static_cast<double>(r.cpu_ns) / wall;
    UhfClosePort(fd);
    return r;
}

std::string PerFrame(std::int64_t cpu_ns, std::uint64_t frames) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.1f us CPU a frame",
                  static_cast<double>(cpu_ns) / 1e3 /
                      static_cast<double>(std::max<std::uint64_t>(frames, 1)));
    return buf;
}

double Share(const Collected& c) {
    return static_cast<double>(c.cpu_ns) / static_cast<double>(c.wall_ns);
}

double FramesPerSecond(const Collected& c) {
    return static_cast<double>(c.frames) / (static_cast<double>(c.wall_ns) / 1e9);
}

// ---------------------------------------------------------------------------------------------
// From a frame's last byte to its collection

// A line paced as a 115200 bit/s UART delivers it: a thread writes `count` numbered loop frames
// to the master of a pseudo-terminal, one byte at each byte's due time (absolute deadlines), and
// notes when each frame's last byte is handed to the pseudo-terminal.
class PacedLine {
public:
    PacedLine(int master, std::uint64_t count)
        : master_(master), last_byte_ns_(count), thread_([this] { Run(); }) {}
    ~PacedLine() { Join(); }
    PacedLine(const PacedLine&) = delete;
    PacedLine& operator=(const PacedLine&) = delete;

    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    // The time each frame's last byte was written; complete once Join() has returned.
    const std::vector<std::int64_t>& last_byte_ns() const { return last_byte_ns_; }

private:
    void Run() {
        const auto byte_ns = static_cast<std::int64_t>(1e9 * 10 / kLineBitsPerSecond);
        std::int64_t due = WallNs() + 20'000'000;  // the reader is waiting by then
        std::uint8_t data[kDataBytes];
        std::uint8_t frame[FRAME_BUFFER_SIZE];
        for (std::size_t i = 0; i < last_byte_ns_.size(); ++i) {
            FillData(static_cast<std::uint32_t>(i), data);
            const int n = karvello::BuildFrame(frame, nullptr, kInventory,
                                               {0x00, karvello::Bytes(data, kDataBytes)});
            for (int b = 0; b < n; ++b, due += byte_ns) {
                const timespec ts{static_cast<time_t>(due / 1'000'000'000),
                                  static_cast<long>(due % 1'000'000'000)};
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
                }
                if (b == n - 1) last_byte_ns_[i] = WallNs();
                if (write(master_, frame + b, 1) != 1) return;
            }
        }
    }

    int master_;
    std::vector<std::int64_t> last_byte_ns_;
    std::thread thread_;
};

struct Latency {
    double p50_us = NAN;
    double p99_us = NAN;
    double cpu_share = NAN;
    std::uint64_t frames = 0;             // collected whole, in order
    std::vector<std::int64_t> samples{};  // each frame's, in nanoseconds

    // Adds another round's frames; the CPU share becomes the frames' weighted mean.
    void Add(const Latency& l) {
        const double before = static_cast<double>(frames);
        frames += l.frames;
        cpu_share = frames == 0 ? NAN
                                : ((std::isnan(cpu_share) ? 0 : cpu_share) * before +
                                   l.cpu_share * static_cast<double>(l.frames)) /
                                      static_cast<double>(frames);
        samples.insert(samples.end(), l.samples.begin(), l.samples.end());
        std::vector<std::int64_t> all = samples;
        p50_us = Percentile(all, 50) / 1e3;
        p99_us = Percentile(all, 99) / 1e3;
    }
};

// Latencies of the frames collected, once the line's thread has written them all.
Latency LatencyOf(PacedLine& line, const std::vector<std::int64_t>& got, std::uint64_t frames,
                  double cpu_share) {
    line.Join();
    Latency l;
    l.cpu_share = cpu_share;
    l.frames = frames;
    for (std::size_t i = 0; i < frames; ++i) l.samples.push_back(got[i] - line.last_byte_ns()[i]);
    std::vector<std::int64_t> d = l.samples;
    l.p50_us = Percentile(d, 50) / 1e3;
    l.p99_us = Percentile(d, 99) / 1e3;
    return l;
}

// The library's receiver (ReceiveCommand) collects the paced frames, one call each.
Latency LatencyOurs(std::uint64_t count) {
    RawPty pty;
    int fd = -1;
    if (UhfOpenPort(&fd, pty.path().c_str(), 3) != 1) throw std::runtime_error("open pty");
    std::vector<std::int64_t> got(count);
    std::uint64_t frames = 0;
    PacedLine line(pty.master(), count);
    const Stopwatch sw;
    unsigned char frame[FRAME_BUFFER_SIZE];
    std::uint8_t expect[kDataBytes];
    int len = 0;
    while (frames < count && ReceiveCommand(fd, frame, &len, 1000) == 1) {
        got[frames] = WallNs();
        FillData(static_cast<std::uint32_t>(frames), expect);
        if (len != kFrameBytes || std::memcmp(frame + 5, expect, kDataBytes) != 0) break;
        ++frames;
    }
    const double cpu = static_cast<double>(sw.cpu_ns()) / static_cast<double>(sw.wall_ns());
    UhfClosePort(fd);
    return LatencyOf(line, got, frames, cpu);
}

// A naive reader: poll, then read whatever is there, and count a frame as collected when its
// last byte has been read (it knows the frames' size and checks nothing).
Latency LatencyNaive(std::uint64_t count) {
    RawPty pty;
    const int fd = RawPty::OpenRaw(pty.path());
    if (fd < 0) throw std::runtime_error("open pty");
    std::vector<std::int64_t> got(count);
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
    std::vector<std::uint8_t> buf(65536);
    PacedLine line(pty.master(), count);
    const Stopwatch sw;
    while (frames < count) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) break;
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) continue;
        bytes += static_cast<std::uint64_t>(n);
        const std::int64_t now = WallNs();
        while (frames < count && (frames + 1) * kFrameBytes <= bytes) got[frames++] = now;
    }
    const double cpu = static_cast<double>(sw.cpu_ns()) / static_cast<double>(sw.wall_ns());
    close(fd);
    return LatencyOf(line, got, frames, cpu);
}

// ---------------------------------------------------------------------------------------------
// One port

// Which parts of the run to do: all of them, or the one that --only=NAME names.
struct Parts {
    std::string only;
    bool Run(std::string_view part) const { return only.empty() || only == part; }
};

void RunOnePort(bool smoke, const Parts& parts) {
    std::printf("\none port, loop frames of %d bytes\n", kFrameBytes);
    const std::uint64_t fast = smoke ? 200 : 100000;
    const std::uint64_t paced = smoke ? 10 : 5000;

    // As fast as the pseudo-terminal allows: the raw reader and the collector on both channels
    // in turns, round after round, the order rotating.
    if (parts.Run("fast")) {
        const int rounds = smoke ? 1 : 5;
        const std::uint64_t per_round = fast / static_cast<std::uint64_t>(rounds);
        RawDrain raw;
        Collected collected[2];
        std::vector<double> raw_fps;
        std::vector<double> fps_r[2];
        for (int r = 0; r < rounds; ++r) {
            for (int k = 0; k < 3; ++k) {
                const int which = (k + r) % 3;  // 0 raw, 1 plain, 2 secure
                if (which == 0) {
                    const RawDrain d = DrainRaw(per_round, 0);
                    raw.Add(d);
                    raw_fps.push_back(d.frames_per_second);
                    continue;
                }
                LoopModule m(per_round, {}, 0);
                const Collected c = Collect(m.path(), per_round, which == 2 ? 0x80 : 0x00);
                collected[which - 1].Add(c);
                fps_r[which - 1].push_back(FramesPerSecond(c));
            }
        }
        const std::uint64_t total = per_round * static_cast<std::uint64_t>(rounds);
        const double raw_total_fps =
            static_cast<double>(total) / (static_cast<double>(raw.wall_ns) / 1e9);
        for (int k = 0; k < 2; ++k) {
            const Collected& c = collected[k];
            const char* channel = k != 0 ? "secure" : "plain";
            const double fps = FramesPerSecond(c);
            const std::string id = std::string("loop.fast.") + channel;
            const std::string what =
                "loop, " + std::to_string(total) + " frames back to back, " + channel;
            g_figures.Add(
                {id + ".fps", what + ": frames/s", fps, "frames/s",
                 "raw reader draining the same stream", raw_total_fps, fps / raw_total_fps,
                 "every frame", Clean(c, total) ? 1 : 0, Describe(c)},
                RoundSpread(fps_r[k], raw_fps));
            g_figures.Add({id + ".cpu", what + ": collector CPU", Share(c) * 100, "% core", "", NAN,
                           NAN, "", -1, PerFrame(c.cpu_ns, c.frames)});
        }
    }

    // The receiver with its sleep through due bytes against the receiver without it, back to
    // back, in turns; the median round of each.
    if (parts.Run("receiver")) {
        const int rounds = smoke ? 2 : 8;
        const std::uint64_t n = smoke ? 200 : 25000;
        std::vector<double> with;
        std::vector<double> without;
        bool clean = true;
        for (int r = 0; r < rounds; ++r) {
            for (const bool second : {false, true}) {
                const bool paced_receiver = second == (r % 2 == 0);  // each goes first in turn
                LoopModule m(n, {}, 0);
                const Collected c =
                    Collect(m.path(), n, 0x00, {},
                            paced_receiver ? CollectDirect<true> : CollectDirect<false>);
                clean = clean && Clean(c, n);
                (paced_receiver ? with : without).push_back(FramesPerSecond(c));
            }
        }
        const Spread spread = RoundSpread(with, without);
        std::sort(with.begin(), with.end());
        std::sort(without.begin(), without.end());
        const double a = with[with.size() / 2];
        const double b = without[without.size() / 2];
        g_figures.Add({"loop.receiver.fast",
                       "loop, " + std::to_string(n) +
                           " frames back to back, plain: frames/s of the receiver as it is",
                       a, "frames/s", "the receiver without its sleep through due bytes", b, a / b,
                       ">= 0.95x", a / b >= 0.95 && clean ? 1 : 0,
                       "median of " + std::to_string(rounds) + " rounds each, in turns" +
                           (clean ? "; every frame collected" : "; FRAMES MISSED")},
                      spread);
    }

    // The library's collector, which reads what the line holds and hands out one frame a call,
    // against one frame a call with reads that end at the frame (the collector before), back to
    // back, in turns, each going first in every other round; both channels.
    if (parts.Run("bulk")) {
        const int rounds = smoke ? 2 : 8;
        const std::uint64_t n = smoke ? 200 : 20000;
        for (const bool secure : {false, true}) {
            const unsigned char flag = secure ? FLAG_SECURE : 0x00;
            const Collector per_frame = secure ? CollectDirect<true, true> : CollectDirect<true>;
            // Each collector's runs summed, and each round's frames/s and CPU a frame.
            struct Side {
                Collected sum;
                std::vector<double> fps;
                std::vector<double> cpu;
            };
            Side sides[2];  // the library's collector, then the one before it
            for (int r = 0; r < rounds; ++r) {
                for (const bool second : {false, true}) {
                    const bool ours = second == (r % 2 == 0);
                    LoopModule m(n, {}, 0);
                    const Collected c = Collect(m.path(), n, flag, {},
                                                ours ? UhfGetResultFromInventoryLoop : per_frame);
                    Side& side = sides[ours ? 0 : 1];
                    side.sum.Add(c);
                    side.fps.push_back(FramesPerSecond(c));
                    side.cpu.push_back(static_cast<double>(c.cpu_ns) /
                                       static_cast<double>(std::max<std::uint64_t>(c.frames, 1)));
                }
            }
            const Collected& bulk = sides[0].sum;
            const Collected& before = sides[1].sum;
            const std::uint64_t total = n * static_cast<std::uint64_t>(rounds);
            const char* channel = secure ? "secure" : "plain";
            const std::string id = std::string("loop.bulk.") + channel;
            const std::string what = "loop, " + std::to_string(total) + " frames back to back, " +
                                     channel + ", read in bulk";
            const double fps = FramesPerSecond(bulk);
            const double fps0 = FramesPerSecond(before);
            g_figures.Add(
                {id + ".fps", what + ": frames/s", fps, "frames/s",
                 "one frame a call, reads ending at the frame", fps0, fps / fps0, ">= 1x",
                 fps >= fps0 && Clean(bulk, total) ? 1 : 0,
                 Describe(bulk) + "; " + std::to_string(rounds) + " rounds each, in turns"},
                RoundSpread(sides[0].fps, sides[1].fps));
            const double cpu = static_cast<double>(bulk.cpu_ns) / static_cast<double>(total);
            const double cpu0 = static_cast<double>(before.cpu_ns) / static_cast<double>(total);
            g_figures.Add(
                {id + ".cpu", what + ": collector CPU a frame", cpu / 1e3, "us",
                 "one frame a call, reads ending at the frame (us)", cpu0 / 1e3, cpu / cpu0,
                 "<= 1x", cpu <= cpu0 ? 1 : 0, "the collecting thread's CPU / frames"},
                RoundSpread(sides[0].cpu, sides[1].cpu));
        }
    }

    // Paced as the line would deliver it, byte by byte at 115200 bit/s; then in whole frames at
    // the line's frame rate, the way a UART driver that hands over its FIFO or DMA buffer in
    // chunks delivers them. Each reader gets a fresh module and stream per round and the readers
    // take turns, round after round, so that the machine's load weighs on all of them alike:
    // short rounds (about a second each), the order within each pair alternating, since a
    // shared machine's load changes within seconds and a reader's CPU a frame with it.
    if (parts.Run("paced")) {
        const int rounds = smoke ? 1 : 10;
        const std::uint64_t per_round = paced / static_cast<std::uint64_t>(rounds);
        const auto frame_period =
            std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / kLineFramesPerSecond));
        RawDrain naive;
        RawDrain raw_frames;
        Collected bytewise[2];
        Collected whole;
        // Each round's CPU shares, for the spread of the ratios over the rounds.
        std::vector<double> naive_r;
        std::vector<double> bytewise_r[2];
        std::vector<double> raw_frames_r;
        std::vector<double> whole_r;
        for (int r = 0; r < rounds; ++r) {
            const RawDrain d = DrainRaw(per_round, 115200);
            naive.Add(d);
            naive_r.push_back(d.Share());
            for (int k = 0; k < 2; ++k) {
                LoopModule m(per_round, {}, 115200);
                const Collected c = Collect(m.path(), per_round, k != 0 ? 0x80 : 0x00);
                bytewise[k].Add(c);
                bytewise_r[k].push_back(Share(c));
            }
            for (int k = 0; k < 2; ++k) {
                if ((k == 0) == (r % 2 == 0)) {
                    const RawDrain f = DrainRaw(per_round, 0, frame_period);
                    raw_frames.Add(f);
                    raw_frames_r.push_back(f.Share());
                } else {
                    LoopModule m(per_round, frame_period, 0);
                    const Collected c = Collect(m.path(), per_round, 0x00);
                    whole.Add(c);
                    whole_r.push_back(Share(c));
                }
            }
        }
        const std::uint64_t total = per_round * static_cast<std::uint64_t>(rounds);
        g_figures.Add({"loop.paced.raw.cpu",
                       "naive poll/read reader at 115200 bit/s, byte by byte: CPU",
                       naive.Share() * 100, "% core", "", NAN, NAN, "", -1,
                       "wakes for every byte: the cost of one wake-up per byte on this machine"});
        for (int k = 0; k < 2; ++k) {
            const Collected& c = bytewise[k];
            const char* channel = k != 0 ? "secure" : "plain";
            const double cpu = Share(c);
            const double ratio = cpu / naive.Share();
            const std::string id = std::string("loop.paced.") + channel;
            const std::string what = "loop at 115200 bit/s byte by byte, " + std::to_string(total) +
                                     " frames, " + channel;
            g_figures.Add({id + ".cpu", what + ": collector CPU", cpu * 100, "% core", "", NAN, NAN,
                           "< 5%", cpu < 0.05 ? 1 : 0, PerFrame(c.cpu_ns, c.frames)});
            g_figures.Add(
                {id + ".ratio", what + ": collector CPU against the naive reader", cpu * 100,
                 "% core", "naive poll/read reader, same stream (% core)", naive.Share() * 100,
                 ratio, "<= 0.3x", ratio <= 0.3 ? 1 : 0, "ratio: ours / the naive reader's"},
                RoundSpread(bytewise_r[k], naive_r));
            g_figures.Add({id + ".fps", what + ": frames/s", FramesPerSecond(c), "frames/s",
                           "line rate (10 bits a byte)", kLineFramesPerSecond,
                           FramesPerSecond(c) / kLineFramesPerSecond, "every frame",
                           Clean(c, total) ? 1 : 0, Describe(c)});
        }
        {
            const double cpu = Share(whole);
            const double ratio = cpu / raw_frames.Share();
            const std::string what =
                "loop at 115200 bit/s in whole frames, " + std::to_string(total) + " frames, plain";
            g_figures.Add({"loop.frames.plain.cpu", what + ": collector CPU", cpu * 100, "% core",
                           "", NAN, NAN, "< 5%", cpu < 0.05 ? 1 : 0,
                           PerFrame(whole.cpu_ns, whole.frames) + "; " + Describe(whole)});
            g_figures.Add(
                {"loop.frames.plain.ratio", what + ": collector CPU against a raw reader",
                 cpu * 100, "% core", "raw poll/read reader, same stream (% core)",
                 raw_frames.Share() * 100, ratio, "<= 1.2x", ratio <= 1.2 ? 1 : 0,
                 "ratio: ours / the raw reader's; ours " + PerFrame(whole.cpu_ns, whole.frames) +
                     ", the raw reader's " + PerFrame(raw_frames.cpu_ns, total) + "; " +
                     std::to_string(rounds) + " rounds each, in turns"},
                RoundSpread(whole_r, raw_frames_r));
        }
    }

    // From a frame's last byte to its collection, byte by byte at 115200 bit/s: the two readers
    // in turns, round after round, the order alternating.
    if (parts.Run("latency")) {
        const int rounds = smoke ? 2 : 8;
        const std::uint64_t per_round = smoke ? 10 : 300;
        const std::uint64_t n = per_round * static_cast<std::uint64_t>(rounds);
        Latency naive_latency;
        Latency ours;
        std::vector<double> naive_p50;
        std::vector<double> naive_p99;
        std::vector<double> ours_p50;
        std::vector<double> ours_p99;
        for (int r = 0; r < rounds; ++r) {
            for (const bool second : {false, true}) {
                if (second == (r % 2 == 0)) {
                    const Latency l = LatencyOurs(per_round);
                    ours.Add(l);
                    ours_p50.push_back(l.p50_us);
                    ours_p99.push_back(l.p99_us);
                } else {
                    const Latency l = LatencyNaive(per_round);
                    naive_latency.Add(l);
                    naive_p50.push_back(l.p50_us);
                    naive_p99.push_back(l.p99_us);
                }
            }
        }
        const std::string what = "last byte written to frame collected, 115200 bit/s byte by byte";
        char note[200];
        std::snprintf(note, sizeof note,
                      "%llu of %llu frames in %d rounds, in turns; CPU %.1f%% core, naive reader "
                      "%.1f%%",
                      static_cast<unsigned long long>(ours.frames),
                      static_cast<unsigned long long>(n), rounds, ours.cpu_share * 100,
                      naive_latency.cpu_share * 100);
        g_figures.Add(
            {"loop.latency.p50", "ReceiveCommand, " + what + ", median", ours.p50_us, "us",
             "naive poll/read reader (us)", naive_latency.p50_us,
             ours.p50_us / naive_latency.p50_us, "<= 100 us", ours.p50_us <= 100 ? 1 : 0, note},
            RoundSpread(ours_p50, naive_p50));
        g_figures.Add(
            {"loop.latency.p99", "ReceiveCommand, " + what + ", p99", ours.p99_us, "us",
             "naive poll/read reader (us)", naive_latency.p99_us,
             ours.p99_us / naive_latency.p99_us, "<= 500 us", ours.p99_us <= 500 ? 1 : 0, ""},
            RoundSpread(ours_p99, naive_p99));
    }
}

// Many ports at once, one collecting thread each, for `seconds`.
void RunManyPorts(bool smoke) {
    const double seconds = smoke ? 0.2 : 5.0;
    const auto line_period =
        std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / kLineFramesPerSecond));
    for (const int ports : {16, 64}) {
        for (const bool at_line_rate : {true, false}) {
            if (smoke && ports == 64) continue;
            std::vector<std::unique_ptr<LoopModule>> modules;
            for (int i = 0; i < ports; ++i) {
                modules.push_back(std::make_unique<LoopModule>(
                    0, at_line_rate ? line_period : std::chrono::nanoseconds(0), 0));
            }
            std::vector<Collected> results(static_cast<std::size_t>(ports));
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::milliseconds(static_cast<int>(seconds * 1000));
            const std::int64_t process_cpu0 = ProcessCpuNs();
            const Stopwatch sw;
            std::vector<std::thread> threads;
            for (int i = 0; i < ports; ++i) {
                threads.emplace_back([&, i] {
                    results[static_cast<std::size_t>(i)] =
                        Collect(modules[static_cast<std::size_t>(i)]->path(), UINT64_MAX, 0, until);
                });
            }
            for (auto& t : threads) t.join();
            const double wall = static_cast<double>(sw.wall_ns()) / 1e9;
            const double process_cpu = static_cast<double>(ProcessCpuNs() - process_cpu0) / 1e9;
            Collected total;
            std::int64_t collect_wall = 0;
            for (const Collected& c : results) {
                total.Add(c);  // its wall time is the sum; the collection's is the longest
                collect_wall = std::max(collect_wall, c.wall_ns);
            }
            const double collect_seconds = static_cast<double>(collect_wall) / 1e9;
            const double fps = static_cast<double>(total.frames) / collect_seconds;
            const double cpu_share = static_cast<double>(total.cpu_ns) / 1e9 / collect_seconds;
            const std::string mode = at_line_rate ? "line rate" : "back to back";
            const std::string id =
                "many." + std::to_string(ports) + (at_line_rate ? ".line" : ".fast");
            const std::string what = std::to_string(ports) + " ports, " + mode;
            if (at_line_rate) {
                const double expected = kLineFramesPerSecond * ports;
                g_figures.Add({id + ".fps", what + ": frames/s, all ports", fps, "frames/s",
                               "line rate x ports", expected, fps / expected, "", -1,
                               Describe(total)});
            } else {
                g_figures.Add({id + ".fps", what + ": frames/s, all ports", fps, "frames/s", "",
                               NAN, NAN, "", -1, Describe(total)});
            }
            g_figures.Add(
                {id + ".cpu", what + ": collectors' CPU", cpu_share * 100, "% core", "", NAN, NAN,
                 "", -1,
                 "sum of the collecting threads' CPU / wall time; " +
                     PerFrame(total.cpu_ns, total.frames) + "; whole process, modules included: " +
                     std::to_string(static_cast<int>(process_cpu / wall * 100)) + "% core"});
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = ParseOptions(argc, argv);
    // --only=fast|receiver|bulk|paced|latency|many runs that part alone (to look at one figure).
    Parts parts;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a.starts_with("--only=")) parts.only = std::string(a.substr(7));
    }
    try {
        RunOnePort(opt.smoke, parts);
        if (parts.Run("many")) RunManyPorts(opt.smoke);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_loop: %s\n", e.what());
        return 1;
    }
    return g_figures.Write(opt.figures, "bench_loop") ? 0 : 1;
}

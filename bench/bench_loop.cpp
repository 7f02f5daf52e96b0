// Loop collection: the virtual module runs an inventory loop, and UhfGetResultFromInventoryLoop
// collects its frames one call each. Every frame carries a sequence number and bytes derived
// from it, so that a lost, repeated or corrupted frame is seen.
//
//   - one port, frames back to back as fast as the pseudo-terminal takes them (plain, secure),
//     against a raw reader that drains the same stream with large reads;
//   - one port paced as a 115200 bit/s line would deliver it, byte by byte: the collecting
//     thread's CPU against the 5% goal, and its frame rate against the line's;
//   - many ports (16, 64), each with its own virtual module and loop and one collecting thread:
//     total frames per second and the collecting threads' CPU.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Karvello_API2.h"
#include "bench_support.h"
#include "sim/virtual_module.h"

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
};

// Opens the port, starts the loop and collects `count` frames (or until `until` passes, or a
// call fails twice in a row).
Collected Collect(const std::string& path, std::uint64_t count, unsigned char flag,
                  std::optional<std::chrono::steady_clock::time_point> until = {}) {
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
        if (UhfGetResultFromInventoryLoop(fd, payload, &len, &status, flag) != 1) {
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
};

// A raw reader that drains the loop's byte stream with large poll/read calls and no checks:
// the most the pseudo-terminal and the module deliver, at the least CPU a reader can spend.
// The library starts the loop (and takes its reply); frames are then counted by bytes.
RawDrain DrainRaw(std::uint64_t count, unsigned pacing_bps) {
    LoopModule m(count, {}, pacing_bps);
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
    r.frames_per_second = static_cast<double>(got / kFrameBytes) / (wall / 1e9);
    r.cpu_share = static_cast<double>(sw.cpu_ns()) / wall;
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

void RunOnePort(bool smoke) {
    std::printf("\none port, loop frames of %d bytes\n", kFrameBytes);
    const std::uint64_t fast = smoke ? 200 : 100000;
    const std::uint64_t paced = smoke ? 10 : 5000;

    // As fast as the pseudo-terminal allows.
    const RawDrain raw_fast = DrainRaw(fast, 0);
    for (const unsigned char flag : {0x00, 0x80}) {
        const char* channel = flag != 0 ? "secure" : "plain";
        LoopModule m(fast, {}, 0);
        const Collected c = Collect(m.path(), fast, flag);
        const double fps = static_cast<double>(c.frames) / (static_cast<double>(c.wall_ns) / 1e9);
        const double cpu = static_cast<double>(c.cpu_ns) / static_cast<double>(c.wall_ns);
        const std::string id = std::string("loop.fast.") + channel;
        const std::string what =
            "loop, " + std::to_string(fast) + " frames back to back, " + channel;
        g_figures.Add({id + ".fps", what + ": frames/s", fps, "frames/s",
                       "raw reader draining the same stream", raw_fast.frames_per_second,
                       fps / raw_fast.frames_per_second, "every frame", Clean(c, fast) ? 1 : 0,
                       Describe(c)});
        g_figures.Add({id + ".cpu", what + ": collector CPU", cpu * 100, "% core", "", NAN, NAN, "",
                       -1, PerFrame(c.cpu_ns, c.frames)});
    }

    // Paced as the line would deliver it, byte by byte at 115200 bit/s.
    const RawDrain raw_paced = DrainRaw(paced, 115200);
    g_figures.Add({"loop.paced.raw.cpu", "raw poll/read reader at 115200 bit/s, byte by byte: CPU",
                   raw_paced.cpu_share * 100, "% core", "", NAN, NAN, "", -1,
                   "the floor that one wake-up per byte sets on this machine"});
    for (const unsigned char flag : {0x00, 0x80}) {
        const char* channel = flag != 0 ? "secure" : "plain";
        LoopModule m(paced, {}, 115200);
        const Collected c = Collect(m.path(), paced, flag);
        const double fps = static_cast<double>(c.frames) / (static_cast<double>(c.wall_ns) / 1e9);
        const double cpu = static_cast<double>(c.cpu_ns) / static_cast<double>(c.wall_ns);
        const std::string id = std::string("loop.paced.") + channel;
        const std::string what =
            "loop at 115200 bit/s byte by byte, " + std::to_string(paced) + " frames, " + channel;
        g_figures.Add({id + ".cpu", what + ": collector CPU", cpu * 100, "% core",
                       "raw poll/read reader, same stream (% core)", raw_paced.cpu_share * 100,
                       cpu / raw_paced.cpu_share, "< 5%", cpu < 0.05 ? 1 : 0,
                       PerFrame(c.cpu_ns, c.frames) + "; ratio: ours / raw reader's"});
        g_figures.Add({id + ".fps", what + ": frames/s", fps, "frames/s",
                       "line rate (10 bits a byte)", kLineFramesPerSecond,
                       fps / kLineFramesPerSecond, "every frame", Clean(c, paced) ? 1 : 0,
                       Describe(c)});
    }

    // Whole frames at the line's frame rate: the way a UART driver that hands over its FIFO or
    // DMA buffer in chunks delivers them.
    {
        const auto period =
            std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / kLineFramesPerSecond));
        LoopModule m(paced, period, 0);
        const Collected c = Collect(m.path(), paced, 0x00);
        const double cpu = static_cast<double>(c.cpu_ns) / static_cast<double>(c.wall_ns);
        g_figures.Add({"loop.frames.plain.cpu",
                       "loop at 115200 bit/s in whole frames, " + std::to_string(paced) +
                           " frames, plain: collector CPU",
                       cpu * 100, "% core", "", NAN, NAN, "< 5%", cpu < 0.05 ? 1 : 0,
                       PerFrame(c.cpu_ns, c.frames) + "; " + Describe(c)});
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
                total.frames += c.frames;
                total.lost += c.lost;
                total.corrupt += c.corrupt;
                total.failed += c.failed;
                total.cpu_ns += c.cpu_ns;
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
    try {
        RunOnePort(opt.smoke);
        RunManyPorts(opt.smoke);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_loop: %s\n", e.what());
        return 1;
    }
    return g_figures.Write(opt.figures, "bench_loop") ? 0 : 1;
}

// The link's figures, each against a baseline measured in the same run:
//   - CRC-16 throughput: the exported CRC16 against a bit-at-a-time reference;
//   - waiting: thread CPU time of calls that wait out their limit for a reply that never comes,
//     against their wall time;
//   - round trip of UhfGetPower over a pseudo-terminal, median and p99, against a raw
//     write/poll/read of the same 7 bytes answered by an instant responder; the library is also
//     run against that instant responder, and the raw client against the virtual module, so
//     that the library's share and the responder's share of any gap are told apart;
//   - round trip against frame size, plain and secure, next to the line's own time at
//     115200 bit/s (--plot=PATH writes the data for the plot).
#include <benchmark/benchmark.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Karvello_API2.h"
#include "bench_reporter.h"
#include "bench_support.h"
#include "sim/virtual_module.h"

namespace {

using namespace karvello::bench;
using karvello::sim::Fault;
using karvello::sim::VirtualModule;

// The virtual module (SetKey) and the library (UhfInitSafeKey) are both given this key and IV in
// each section that makes secure calls, so the two ends share one key.
constexpr std::uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                   0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
constexpr std::uint8_t kIv[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                  0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

// The power query and its reply (power 0x1E), as they stand on the line.
constexpr std::uint8_t kPowerRequest[7] = {0x55, 0x00, 0xCE, 0x01, 0x00, 0xD6, 0x51};
// The instant responder is built with the request's size and these 8 bytes. The raw and by-hand
// clients read exactly 8 bytes into an 8-byte buffer, so a reply of another length counts as a
// failure.
constexpr std::uint8_t kPowerReply[8] = {0x55, 0x00, 0xE7, 0x01, 0x00, 0x1E, 0xD3, 0x72};

// The address argument of every library call here; ByHandRoundTrip and the raw client send
// kPowerRequest as it stands instead.
constexpr unsigned char kAddress[2] = {0x00, 0x01};
// Used only for the sweep's line time, which counts 10 bits on the line per frame byte.
constexpr double kLineBitsPerSecond = 115200.0;

// Collects every figure of all four sections; main writes it once at the end, and the exit status
// depends on that write.
Figures g_figures;

// ---------------------------------------------------------------------------------------------
// CRC-16

// The checksum exactly as defined, one bit at a time: the baseline.
std::uint16_t Crc16Bitwise(const std::uint8_t* data, std::size_t len) {
    // The register starts at all ones and the result is complemented at the end, so an empty input
    // (len 0) skips both loops and returns 0x0000.
    std::uint16_t reg = 0xFFFF;
    for (std::size_t i = 0; i < len; ++i) {
        // Bits are taken most significant first. The feedback is the data bit XOR the register's
        // top bit, and the polynomial 0x1021 is XORed in after the shift only when that feedback
        // is set.
        for (int bit = 7; bit >= 0; --bit) {
            const bool feedback = (((data[i] >> bit) & 1U) != 0) != ((reg & 0x8000U) != 0);
            reg = static_cast<std::uint16_t>(reg << 1);
            if (feedback) reg = static_cast<std::uint16_t>(reg ^ 0x1021U);
        }
    }
    return static_cast<std::uint16_t>(~reg);
}

std::vector<std::uint8_t> RandomBytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    // A fixed nonzero seed for a xorshift generator (shifts 13, 17, 5). A zero state would stay
    // zero, and the fixed seed gives both CRC benchmarks the same bytes on every run.
    std::uint32_t x = 2463534242U;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Only the low byte of each state is kept.
        b = static_cast<std::uint8_t>(x);
    }
    return v;
}

void CrcTable(benchmark::State& state) {
    const auto data = RandomBytes(static_cast<std::size_t>(state.range(0)));
    unsigned char out[2];
    for (auto _ : state) {
        CRC16(data.data(), static_cast<int>(data.size()), out);
        benchmark::DoNotOptimize(out);
    }
    // Lets the framework report throughput as iterations times the input length in bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void CrcBitwise(benchmark::State& state) {
    const auto data = RandomBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Crc16Bitwise(data.data(), data.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void RunCrc(int argc, char** argv, bool smoke) {
    // argv is copied so that a smoke run can append its short minimum time. min_time must outlive
    // Initialize, because args holds a pointer into it.
    std::vector<char*> args(argv, argv + argc);
    std::string min_time = "--benchmark_min_time=0.001";
    if (smoke) args.push_back(min_time.data());
    int n = static_cast<int>(args.size());
    const int repetitions = smoke ? 1 : 5;
    // Each benchmark is registered for a 7-byte input, the size of the power request frame, and a
    // 1024-byte input. The framework names each run with a "/len" suffix, which the lookups below
    // rebuild.
    for (const int len : {7, 1024}) {
        benchmark::RegisterBenchmark("crc16/table", CrcTable)->Arg(len)->Repetitions(repetitions);
        benchmark::RegisterBenchmark("crc16/bitwise", CrcBitwise)
            ->Arg(len)
            ->Repetitions(repetitions);
    }
    benchmark::Initialize(&n, args.data());
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const int len : {7, 1024}) {
        const std::string suffix = "/" + std::to_string(len);
        // Cpu gives seconds per iteration, so len over it is bytes per second. For example, 1024
        // bytes in 2 us gives 512e6 B/s, reported as 512 MB/s.
        const double ours = len / reporter.Cpu("crc16/table" + suffix);
        const double bitwise = len / reporter.Cpu("crc16/bitwise" + suffix);
        // There is no goal here, so the verdict field is -1. The ratio above 1 is how many times
        // faster the exported CRC16 is.
        g_figures.Add({"crc16." + std::to_string(len),
                       "CRC16 over " + std::to_string(len) + " bytes", ours / 1e6, "MB/s",
                       "bit at a time", bitwise / 1e6, ours / bitwise, "", -1,
                       "ratio: our throughput / bit-at-a-time throughput"});
    }
}

// ---------------------------------------------------------------------------------------------
// Waiting for a reply that never comes

void Waiting(const char* id, const std::string& what, const std::function<void()>& call) {
    const Stopwatch sw;
    call();
    const double wall = static_cast<double>(sw.wall_ns());
    const double cpu = static_cast<double>(sw.cpu_ns());
    // The goal is met when the thread spent under 1% of the wall time on the CPU. For example, 5
    // ms of CPU over a 2000 ms wait gives 0.0025, which passes.
    const double share = cpu / wall;
    g_figures.Add({id, what, cpu / 1e6, "ms CPU", "wall time (ms)", wall / 1e6, share, "< 1%",
                   share < 0.01 ? 1 : 0, "ratio: thread CPU time / wall time"});
}

void RunWaiting(bool smoke) {
    std::printf("\nwaiting for a reply that never comes (thread CPU against wall time)\n");
    // Smoke runs wait 20 and 40 ms instead of 1000 and 2000. The ids keep the full-run numbers,
    // and only the descriptions carry the actual limit.
    const unsigned short_limit = smoke ? 20 : 1000;
    const unsigned long_limit = smoke ? 40 : 2000;
    unsigned char frame[FRAME_BUFFER_SIZE];
    int len = 0;
    {
        // A silent line: nobody at the other end ever writes.
        RawPty pty;
        int fd = -1;
        // Every failure to open throws, and main catches it, prints the message and exits with 1;
        // the sections after it are not run.
        if (UhfOpenPort(&fd, pty.path().c_str(), 3) != 1)
            throw std::runtime_error("open silent pty");
        Waiting("wait.receive.1000",
                "ReceiveCommand, silent line, " + std::to_string(short_limit) + " ms",
                [&] { ReceiveCommand(fd, frame, &len, short_limit); });
        Waiting("wait.receive.2000",
                "ReceiveCommand, silent line, " + std::to_string(long_limit) + " ms",
                [&] { ReceiveCommand(fd, frame, &len, long_limit); });
        Waiting("wait.receive_safe.2000",
                "ReceiveCommandSafe, silent line, " + std::to_string(long_limit) + " ms",
                [&] { ReceiveCommandSafe(fd, frame, &len, long_limit); });
        // This call is skipped in smoke runs. It gets no time limit argument, so its wait is
        // whatever the library uses.
        if (!smoke) {
            unsigned char status = 0;
            Waiting("wait.loop_result.2000",
                    "UhfGetResultFromInventoryLoop, no loop running, 2000 ms",
                    [&] { UhfGetResultFromInventoryLoop(fd, frame, &len, &status, 0); });
        }
        UhfClosePort(fd);
    }
    // Full runs only: the module has to start and receive the request before it drops the reply.
    if (!smoke) {
        // The module takes the request and drops its reply.
        VirtualModule vm;
        vm.Start();
        int fd = -1;
        if (UhfOpenPort(&fd, vm.device_path().c_str(), 3) != 1) throw std::runtime_error("open vm");
        unsigned char payload[FRAME_BUFFER_SIZE];
        unsigned char status = 0;
        // The fault is injected before the call, so the very first power request goes unanswered
        // and UhfGetPower waits out its limit.
        vm.InjectFault(Fault::Drop());
        Waiting("wait.getpower.1000", "UhfGetPower, module drops the reply, 1000 ms",
                [&] { UhfGetPower(fd, kAddress, payload, &len, &status, 0); });
        UhfClosePort(fd);
    }
}

// ---------------------------------------------------------------------------------------------
// Round trips

// Ours against a baseline measured in the same interleaved blocks: the ratio of the medians (or
// of the 99th percentiles) of all calls, and its range over the blocks.
void AddRatio(const std::string& id, const std::string& what, const Variant& ours,
              const std::string& baseline, const Variant& theirs, bool p99, const char* goal,
              double limit, const std::string& note) {
    // The p99 flag picks percentiles for both sides, so a p50 is never compared against a p99.
    const double a = p99 ? ours.timing.p99_us : ours.timing.p50_us;
    const double b = p99 ? theirs.timing.p99_us : theirs.timing.p50_us;
    const double ratio = a / b;
    // A verdict is given only when a limit is set: 1 when the ratio is at or under it, 0 above it,
    // and -1 for limit 0. For example, 150 us against 100 us is 1.5, which passes a 1.5 limit,
    // while 151 us fails it. The spread uses the per-block values of the same percentile.
    g_figures.Add({id, what, a, "us", baseline, b, ratio, goal,
                   limit > 0 ? (ratio <= limit ? 1 : 0) : -1, note},
                  p99 ? RoundSpread(ours.block_p99_us, theirs.block_p99_us)
                      : RoundSpread(ours.block_p50_us, theirs.block_p50_us));
}

// The library's plain exchange made by hand, system call for system call: the flush of both
// queues, the write, a wait with a time limit, the shortest reply frame, the rest.
bool ByHandRoundTrip(int fd, const std::uint8_t* req, std::size_t req_size, std::uint8_t* reply,
                     std::size_t reply_size) {
    // Both queues are dropped first, so bytes left over from the previous variant on this
    // descriptor cannot be read as this reply.
    ioctl(fd, TCFLSH, TCIOFLUSH);
    if (write(fd, req, req_size) != static_cast<ssize_t>(req_size)) return false;
    const timespec limit{1, 0};
    pollfd p{fd, POLLIN, 0};
    // A one-second limit. A timeout, an error or any result other than one ready descriptor
    // returns false.
    if (ppoll(&p, 1, &limit, nullptr) != 1) return false;
    constexpr std::size_t kShortest = 7;
    // reply_size must be at least 7. The reply is read as 7 bytes and then the rest, which is 1
    // byte for the 8-byte power reply, and a short read at either step counts as a failure.
    return read(fd, reply, kShortest) == static_cast<ssize_t>(kShortest) &&
           read(fd, reply + kShortest, reply_size - kShortest) ==
               static_cast<ssize_t>(reply_size - kShortest);
}

void RunRoundTrips(bool smoke) {
    std::printf("\nround trips of the power query over a pseudo-terminal\n");
    unsigned char payload[FRAME_BUFFER_SIZE];
    unsigned char frame[FRAME_BUFFER_SIZE];
    unsigned char status = 0;
    int len = 0;
    std::uint8_t reply[8];

    // The instant responder on one pseudo-terminal, the virtual module on another; the host
    // opens each once, with UhfOpenPort, and the raw client uses the same descriptor.
    RawPty pty;
    // Answers on the master side, while the client side is opened through UhfOpenPort like any
    // port.
    InstantResponder responder(pty.master(), sizeof kPowerRequest,
                               std::vector<std::uint8_t>(kPowerReply, kPowerReply + 8));
    VirtualModule vm;
    // The module and the library get the same key before the first secure call, which the last
    // variant makes.
    vm.SetKey(kKey, kIv);
    vm.Start();
    UhfInitSafeKey(kKey, kIv);
    int instant = -1;
    int module = -1;
    if (UhfOpenPort(&instant, pty.path().c_str(), 3) != 1 ||
        UhfOpenPort(&module, vm.device_path().c_str(), 3) != 1) {
        throw std::runtime_error("cannot open the pseudo-terminals");
    }

    // The order of these pushes fixes the indices read further down (v[0] to v[6]), so a new
    // variant must go at the end or those lines must change with it.
    std::vector<Variant> v;
    v.push_back({"raw write/poll/read <-> instant responder", [&] {
                     return RawRoundTrip(instant, kPowerRequest, sizeof kPowerRequest, reply, 8);
                 }});
    v.push_back({"UhfGetPower <-> instant responder",
                 [&] { return UhfGetPower(instant, kAddress, payload, &len, &status, 0) == 1; }});
    v.push_back({"its system calls by hand <-> instant responder", [&] {
                     return ByHandRoundTrip(instant, kPowerRequest, sizeof kPowerRequest, reply, 8);
                 }});
    // The request frame is sent as it stands, and the reply is received with a 1000 ms limit; this
    // skips UhfGetPower's own framing.
    v.push_back({"SendCommand + ReceiveCommand <-> instant responder", [&] {
                     return SendCommand(instant, kPowerRequest, sizeof kPowerRequest) == 1 &&
                            ReceiveCommand(instant, frame, &len, 1000) == 1;
                 }});
    v.push_back({"raw write/poll/read <-> virtual module", [&] {
                     return RawRoundTrip(module, kPowerRequest, sizeof kPowerRequest, reply, 8);
                 }});
    v.push_back({"UhfGetPower <-> virtual module",
                 [&] { return UhfGetPower(module, kAddress, payload, &len, &status, 0) == 1; }});
    v.push_back({"UhfGetPower secure <-> virtual module", [&] {
                     return UhfGetPower(module, kAddress, payload, &len, &status, FLAG_SECURE) == 1;
                 }});
    // Full runs make 20000 calls in 40 blocks, and smoke runs make 20 calls in 1 block.
    MeasureInterleaved(v, smoke ? 20 : 20000, smoke ? 1 : 40);
    UhfClosePort(instant);
    UhfClosePort(module);
    // The price of one system call here: a read that finds the line empty.
    {
        constexpr int kReads = 20000;
        const std::int64_t cpu0 = ThreadCpuNs();
        for (int i = 0; i < kReads; ++i) benchmark::DoNotOptimize(read(instant, frame, 3));
        // Nanoseconds of thread CPU are turned into microseconds per read. For example, 10 ms of
        // CPU over 20000 reads gives 0.5 us.
        const double us = static_cast<double>(ThreadCpuNs() - cpu0) / 1e3 / kReads;
        // There is no baseline, so the baseline and ratio are NAN and there is no verdict.
        g_figures.Add({"rt.syscall", "one system call (a read of an empty line), CPU", us, "us", "",
                       NAN, NAN, "", -1, "what each extra system call adds to a round trip here"});
    }
    const Variant& raw_instant = v[0];
    const Variant& lib_instant = v[1];
    const Variant& hand_instant = v[2];
    const Variant& link_instant = v[3];
    const Variant& raw_vm = v[4];
    const Variant& lib_vm = v[5];
    const Variant& lib_vm_secure = v[6];

    const char* vs_raw = "raw write/poll/read, instant responder";
    const char* vs_raw_vm = "raw write/poll/read, virtual module";
    const char* vs_hand = "the same system calls by hand, instant responder";
    // The pairs below separate the shares of the gap. The library with the module against the raw
    // client with the instant responder holds both shares. The raw client against both responders
    // isolates the module's share. The library against the same system calls by hand isolates the
    // library's own code.
    AddRatio("rt.vm.p50", "UhfGetPower via virtual module, median", lib_vm, vs_raw, raw_instant,
             false, "<= 1.5x", 1.5, "the library and the module against the bare line");
    AddRatio("rt.vm.p99", "UhfGetPower via virtual module, p99", lib_vm, vs_raw, raw_instant, true,
             "<= 1.3x", 1.3, "");
    AddRatio("rt.rawvm.p50", "raw write/poll/read via virtual module, median", raw_vm, vs_raw,
             raw_instant, false, "", 0, "the virtual module's own share of the gap");
    AddRatio("rt.rawvm.p99", "raw write/poll/read via virtual module, p99", raw_vm, vs_raw,
             raw_instant, true, "", 0, "");
    AddRatio("rt.hand.p50", "UhfGetPower via instant responder, median", lib_instant, vs_hand,
             hand_instant, false, "<= 1.3x", 1.3,
             "same responder and system calls: what the library's own code adds");
    AddRatio("rt.hand.p99", "UhfGetPower via instant responder, p99", lib_instant, vs_hand,
             hand_instant, true, "", 0, "");
    AddRatio("rt.instant.p50", "UhfGetPower via instant responder, median", lib_instant, vs_raw,
             raw_instant, false, "<= 1.5x", 1.5,
             "same responder for both: the library's own share, its system calls included");
    AddRatio("rt.instant.p99", "UhfGetPower via instant responder, p99", lib_instant, vs_raw,
             raw_instant, true, "<= 1.3x", 1.3, "");
    // The by-hand calls against the raw client: the same responder, so the difference is only the
    // extra system calls.
    AddRatio("rt.handraw.p50", "the library's system calls by hand, instant responder, median",
             hand_instant, vs_raw, raw_instant, false, "", 0,
             "what the flush, the wait with a time limit and the second read cost");
    AddRatio("rt.link.p50", "SendCommand + ReceiveCommand via instant responder, median",
             link_instant, vs_raw, raw_instant, false, "<= 1.5x", 1.5, "");
    AddRatio("rt.vm_vs_rawvm.p50", "UhfGetPower via virtual module, median", lib_vm, vs_raw_vm,
             raw_vm, false, "<= 1.5x", 1.5, "same responder for both: the library's own share");
    AddRatio("rt.vm_vs_rawvm.p99", "UhfGetPower via virtual module, p99", lib_vm, vs_raw_vm, raw_vm,
             true, "<= 1.3x", 1.3, "");
    // Both sides use the same module and call, so the ratio is what FLAG_SECURE alone adds.
    AddRatio("rt.secure.p50", "UhfGetPower secure via virtual module, median", lib_vm_secure,
             "UhfGetPower plain via virtual module", lib_vm, false, "", 0,
             "cost of the secure channel");
    // A plain ratio of the callers' thread CPU per call, with no goal.
    g_figures.Add({"rt.cpu", "UhfGetPower caller CPU per call (instant responder)",
                   lib_instant.timing.cpu_us, "us", "raw client CPU per call",
                   raw_instant.timing.cpu_us, lib_instant.timing.cpu_us / raw_instant.timing.cpu_us,
                   "", -1, "thread CPU time of the calling thread"});
}

// ---------------------------------------------------------------------------------------------
// Round trip against frame size, plain and secure, next to the line's time at 115200 bit/s.

void RunSweep(bool smoke, const std::string& plot_path) {
    std::printf("\nround trip against frame size (request and reply of the same size)\n");
    const int n = smoke ? 5 : 2000;
    VirtualModule vm;
    vm.SetKey(kKey, kIv);
    vm.Start();
    UhfInitSafeKey(kKey, kIv);
    int fd = -1;
    if (UhfOpenPort(&fd, vm.device_path().c_str(), 3) != 1) throw std::runtime_error("open vm");
    // The plot file is opened only with --plot. If fopen fails, plot stays null and the data is
    // silently not written.
    std::FILE* plot = plot_path.empty() ? nullptr : std::fopen(plot_path.c_str(), "w");
    if (plot != nullptr) std::fprintf(plot, "# frame_bytes plain_p50_us secure_p50_us line_us\n");
    const unsigned char pack_index[2] = {0x00, 0x01};
    std::vector<unsigned char> package(1024, 0xA5);
    unsigned char status = 0;
    // The 1024-byte package buffer covers the largest request, whose package is 1024 - 10 = 1014
    // bytes.
    for (const int size : {10, 16, 32, 64, 128, 256, 512, 1024}) {
        // Firmware packet: 10 frame bytes around the package; the reply carries size - 7 data
        // bytes, so that both frames have `size` bytes.
        vm.SetCannedReply(0x09, 0x00,
                          std::vector<std::uint8_t>(static_cast<std::size_t>(size - 7), 0x3C));
        auto call = [&](unsigned char flag) {
            // The package length is size - 10. At size 10 the request carries an empty package and
            // the reply 3 data bytes; at size 1024 the package is 1014 bytes and the reply 1017.
            return UhfUpdateSendPack(fd, kAddress, pack_index, size - 10, 0, package.data(),
                                     &status, flag) == 1;
        };
        std::vector<Variant> v;
        v.push_back({"plain", [&] { return call(0); }});
        v.push_back({"secure", [&] { return call(FLAG_SECURE); }});
        MeasureInterleaved(v, n, smoke ? 1 : 10);
        const Timing& plain = v[0].timing;
        const Timing& secure = v[1].timing;
        // Both frames cross the line, at 10 bits a byte. At size 10 this is 2*10*10/115200 s,
        // about 1736.1 us; at size 1024 it is about 177777.8 us.
        const double line_us = 2.0 * size * 10.0 / kLineBitsPerSecond * 1e6;
        std::printf("  %5d bytes  plain p50 %8.1f us  secure p50 %8.1f us  line %9.1f us%s\n", size,
                    plain.p50_us, secure.p50_us, line_us,
                    plain.failures + secure.failures != 0 ? "  (FAILURES)" : "");
        if (plot != nullptr) {
            std::fprintf(plot, "%d %.2f %.2f %.1f\n", size, plain.p50_us, secure.p50_us, line_us);
        }
        // Only the smallest and largest sizes become figures; the others are only printed and
        // plotted.
        if (size == 1024 || size == 10) {
            g_figures.Add({"sweep." + std::to_string(size) + ".plain",
                           "round trip, " + std::to_string(size) + "-byte frames, plain, median",
                           plain.p50_us, "us", "line time at 115200 bit/s", line_us,
                           plain.p50_us / line_us, "", -1, "both frames of this size"});
            g_figures.Add({"sweep." + std::to_string(size) + ".secure",
                           "round trip, " + std::to_string(size) + "-byte frames, secure, median",
                           secure.p50_us, "us", "line time at 115200 bit/s", line_us,
                           secure.p50_us / line_us, "", -1, "both frames of this size"});
        }
    }
    if (plot != nullptr) std::fclose(plot);
    UhfClosePort(fd);
}

}  // namespace

int main(int argc, char** argv) {
    Options opt = ParseOptions(argc, argv);
    std::string plot;
    int out = 1;
    // --plot=PATH is taken out and the other arguments are packed in place, starting after
    // argv[0], so only those reach the benchmark framework in RunCrc. ParseOptions has already
    // seen the full list.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--plot=", 0) == 0) {
            // 7 is the length of "--plot=", so the rest is the path.
            plot = a.substr(7);
        } else {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    // The sections run in this order and share g_figures. A throw from any of them skips the rest
    // and the figures file.
    try {
        RunCrc(argc, argv, opt.smoke);
        RunWaiting(opt.smoke);
        RunRoundTrips(opt.smoke);
        RunSweep(opt.smoke, plot);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_link: %s\n", e.what());
        return 1;
    }
    // The framework is shut down only here, after RunCrc's single Initialize and run, and only
    // when no section threw.
    benchmark::Shutdown();
    return g_figures.Write(opt.figures, "bench_link") ? 0 : 1;
}

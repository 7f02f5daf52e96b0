// The tag tracker's throughput and memory against a plain hash-map count of the same reads:
//   tracker:  TagTracker::Add of reads of 10,000 distinct tags (12-byte EPCs, with RSSI and
//             antenna), in a random order, time taken once per 100 reads as a reply's reads
//             share it; against ++std::unordered_map<std::string, std::uint64_t>[EPC] of the
//             same reads (all tags known to both before timing);
//   chain:    the same reads as inventory data fields of 8 tags, split by the layout and
//             tracked, against the same map fed from the same fields by hand;
//   memory:   heap bytes per tracked tag against the map's, counted by an allocator.
// Ratios are ours over the map's: above 1.0 means faster (throughput) or larger (memory).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench_reporter.h"
#include "bench_support.h"
#include "karvello/read.h"
#include "karvello/tags.h"

namespace {

using namespace karvello::bench;
using karvello::Event;
using karvello::Read;
using karvello::TagTracker;
using karvello::TimePoint;

// kReads must be a multiple of both kPerReply and kPerField, because TrackerReads and the field
// builder in Work step through the reads in whole blocks with no bound check. For example, 200,000
// reads make 2,000 replies of 100 and 25,000 fields of 8.
constexpr int kTags = 10000;
constexpr int kReads = 200000;
constexpr int kPerReply = 100;
constexpr int kPerField = 8;

// Collects every figure: the two throughput pairs and the two memory figures. main writes them all
// out at the end.
Figures g_figures;

struct Workload {
    std::vector<std::array<std::uint8_t, 12>> epcs;
    std::vector<Read> reads;
    std::vector<std::vector<std::uint8_t>> fields;  // count len pc epc rssi antenna
};

// The workload is built once, on the first call, and every benchmark shares it. The generator has
// a fixed seed, so every run sees the same reads in the same order.
const Workload& Work() {
    static const Workload work = [] {
        Workload w;
        w.epcs.resize(kTags);
        for (int i = 0; i < kTags; ++i) {
            // Only the last three bytes vary, and they hold the tag index big-endian. That keeps
            // the 10,000 EPCs distinct, which holds as long as kTags stays below 2^24.
            w.epcs[i] = {0x30,
                         0x74,
                         0x25,
                         0x7B,
                         0xF7,
                         0x19,
                         0x4E,
                         0x40,
                         0x00,
                         static_cast<std::uint8_t>(i >> 16),
                         static_cast<std::uint8_t>(i >> 8),
                         static_cast<std::uint8_t>(i)};
        }
        std::mt19937 rng(15);
        std::uniform_int_distribution<int> pick(0, kTags - 1);
        for (int i = 0; i < kReads; ++i) {
            const int t = pick(rng);
            Read r;
            r.epc = w.epcs[static_cast<std::size_t>(t)];
            r.pc = 0x3000;
            // RSSI runs through -40 to -79 and antenna through 1 to 4. Every RSSI value fits a
            // signed byte when the data fields are built.
            r.rssi = -40.0F - static_cast<float>(i % 40);
            r.antenna = static_cast<std::uint8_t>(1 + i % 4);
            w.reads.push_back(r);
        }
        for (int i = 0; i < kReads; i += kPerField) {
            // The braces make a one-element vector holding the count byte 8, not eight zero bytes.
            std::vector<std::uint8_t> field{kPerField};
            for (int k = i; k < i + kPerField; ++k) {
                const Read& r = w.reads[static_cast<std::size_t>(k)];
                // Each tag's record is 17 bytes: a length byte of 14 (the 2-byte PC plus the
                // 12-byte EPC), the PC 0x3000 big-endian, the EPC, then RSSI and antenna. A field
                // is therefore 1 + 8 × 17 = 137 bytes.
                field.insert(field.end(), {14, 0x30, 0x00});
                field.insert(field.end(), r.epc.begin(), r.epc.end());
                field.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(*r.rssi)));
                field.push_back(*r.antenna);
            }
            w.fields.push_back(std::move(field));
        }
        return w;
    }();
    return work;
}

// A tracker that knows every tag, and its clock.
struct Tracked {
    TimePoint now{};
    std::size_t events = 0;
    // The clock lambda captures this, so a Tracked must stay where it was built and must not be
    // copied or moved.
    TagTracker tracker{{.absence = std::chrono::hours(1)}, [this] { return now; }};
    Tracked() {
        // Every read is added once before any timing starts, so the timed passes only meet tags
        // the tracker already knows.
        for (const Read& r : Work().reads) tracker.Add(r, now, [this](const Event&) { ++events; });
    }
};

// Prefills the map with the same reads, keyed by the 12 raw EPC bytes, so both sides start out
// knowing every tag.
std::unordered_map<std::string, std::uint64_t> KnownMap() {
    std::unordered_map<std::string, std::uint64_t> counts;
    for (const Read& r : Work().reads) {
        ++counts[std::string(reinterpret_cast<const char*>(r.epc.data()), r.epc.size())];
    }
    return counts;
}

void TrackerReads(benchmark::State& state) {
    Tracked t;
    const auto& reads = Work().reads;
    const auto sink = [&](const Event&) { ++t.events; };
    for (auto _ : state) {
        for (std::size_t i = 0; i < reads.size(); i += kPerReply) {
            // Each reply of 100 reads shares one timestamp, 1 ms after the last. The time keeps
            // growing across iterations because t persists.
            t.now += std::chrono::milliseconds(1);
            for (std::size_t k = i; k < i + kPerReply; ++k) t.tracker.Add(reads[k], t.now, sink);
        }
        // One Poll per pass, after all 2,000 replies, so its cost is spread over the whole pass.
        t.tracker.Poll(t.now, sink);
    }
    benchmark::DoNotOptimize(t.events);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kReads);
}

void MapReads(benchmark::State& state) {
    auto counts = KnownMap();
    const auto& reads = Work().reads;
    for (auto _ : state) {
        for (const Read& r : reads) {
            ++counts[std::string(reinterpret_cast<const char*>(r.epc.data()), r.epc.size())];
        }
    }
    benchmark::DoNotOptimize(counts.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kReads);
}

void ChainReads(benchmark::State& state) {
    Tracked t;
    // The result is dereferenced without a check, so this layout text must parse.
    const karvello::Layout layout = *karvello::Layout::Parse("count len pc epc rssi antenna");
    const auto sink = [&](const Event&) { ++t.events; };
    for (auto _ : state) {
        for (const auto& field : Work().fields) {
            // Each 8-tag field arrives 80 µs after the previous one.
            t.now += std::chrono::microseconds(80);
            layout.Split(field, [&](const Read& r) { t.tracker.Add(r, t.now, sink); });
        }
        t.tracker.Poll(t.now, sink);
    }
    benchmark::DoNotOptimize(t.events);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kReads);
}

// The map fed from the same data fields, walked by hand (count, then u, PC, EPC, 2 bytes).
void ChainMap(benchmark::State& state) {
    auto counts = KnownMap();
    for (auto _ : state) {
        for (const auto& field : Work().fields) {
            // Skips the count byte. In the first record u = 14, the EPC is bytes 4..15 (12 = u -
            // 2), and at then moves from 1 to 18.
            std::size_t at = 1;
            for (int k = 0; k < field[0]; ++k) {
                const std::size_t u = field[at];
                ++counts[std::string(reinterpret_cast<const char*>(&field[at + 3]), u - 2)];
                at += 1 + u + 2;
            }
        }
    }
    benchmark::DoNotOptimize(counts.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kReads);
}

// Bytes the map's allocator holds.
std::size_t g_map_bytes = 0;
// Every instance, whatever its rebound type, adds to the one global counter. Node and bucket
// allocations are therefore summed into g_map_bytes.
template <class T>
struct CountingAllocator {
    using value_type = T;
    CountingAllocator() = default;
    template <class U>
    CountingAllocator(const CountingAllocator<U>&) {}  // NOLINT(google-explicit-constructor)
    T* allocate(std::size_t n) {
        g_map_bytes += n * sizeof(T);
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) {
        g_map_bytes -= n * sizeof(T);
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const CountingAllocator<U>&) const {
        return true;
    }
};

void MemoryFigure() {
    // t grows its storage through the reads with no Reserve. reserved is presized to kTags before
    // the same reads, and the two are compared below.
    Tracked t;
    TagTracker reserved({}, [] { return TimePoint{}; });
    reserved.Reserve(kTags);
    for (const Read& r : Work().reads) reserved.Add(r, TimePoint{}, [](const Event&) {});
    {
        using Map =
            std::unordered_map<std::string, std::uint64_t, std::hash<std::string>, std::equal_to<>,
                               CountingAllocator<std::pair<const std::string, std::uint64_t>>>;
        // Only this map uses CountingAllocator, so g_map_bytes counts just its heap bytes. The map
        // is freed when the block ends, after its figures are taken.
        Map counts;
        for (const Read& r : Work().reads) {
            ++counts[std::string(reinterpret_cast<const char*>(r.epc.data()), r.epc.size())];
        }
        // Our per-tag figure divides by kTags, while the map's divides by the number of keys it
        // actually holds.
        const double ours = static_cast<double>(t.tracker.MemoryBytes()) / kTags;
        const double map = static_cast<double>(g_map_bytes) / static_cast<double>(counts.size());
        g_figures.Add({"tags.memory", "heap bytes per tracked tag (10,000 tags, 12-byte EPCs)",
                       ours, "bytes", "std::unordered_map<std::string, uint64_t> count (bytes)",
                       map, ours / map, "", -1,
                       "state, index and key bytes as grown by the reads, no Reserve(); the map "
                       "holds a count only"});
        const double exact = static_cast<double>(reserved.MemoryBytes()) / kTags;
        g_figures.Add({"tags.memory.reserved", "the same after TagTracker::Reserve(10,000)", exact,
                       "bytes", "std::unordered_map<std::string, uint64_t> count (bytes)", map,
                       exact / map, "", -1, "no growth slack"});
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = ParseOptions(argc, argv);
    std::vector<char*> args(argv, argv + argc);
    // The string must live until Initialize has read the flag, because args holds a pointer into
    // it.
    std::string min_time = "--benchmark_min_time=0.001";
    if (opt.smoke) args.push_back(min_time.data());
    int n = static_cast<int>(args.size());
    const int repetitions = opt.smoke ? 1 : 5;
    // Builds the workload before registration, so no benchmark pays for it inside its timing.
    Work();
    // Ours and the map alternate, repeated; the medians are compared.
    const std::pair<const char*, void (*)(benchmark::State&)> benches[] = {
        {"reads/tracker", TrackerReads},
        {"reads/map", MapReads},
        {"chain/tracker", ChainReads},
        {"chain/map", ChainMap},
    };
    for (const auto& [name, bench] : benches) {
        benchmark::RegisterBenchmark(name, bench)
            ->Repetitions(repetitions)
            ->Unit(benchmark::kMillisecond);
    }
    // n already counts the smoke flag that was appended. Initialize takes the benchmark flags out
    // of args.
    benchmark::Initialize(&n, args.data());
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\n");

    const struct {
        const char* id;
        const char* ours;
        const char* theirs;
        const char* what;
        const char* goal;
    } pairs[] = {
        {"tags.reads", "reads/tracker", "reads/map",
         "TagTracker::Add, 10,000 distinct tags, one core", ">= 2 M reads/s"},
        {"tags.chain", "chain/tracker", "chain/map",
         "Layout::Split + TagTracker::Add of 8-tag data fields", ""},
    };
    for (const auto& p : pairs) {
        // Throughput is kReads divided by the reporter's CPU time for one pass, then by 1e6. In
        // the ratio ours / theirs the time unit cancels out.
        const double ours = kReads / reporter.Cpu(p.ours) / 1e6;
        const double theirs = kReads / reporter.Cpu(p.theirs) / 1e6;
        // An empty goal gives -1, meaning no verdict. Otherwise the verdict is 1 only when ours is
        // at least 2.0 M reads/s, a threshold fixed here for every pair that has a goal.
        const bool has_goal = p.goal[0] != '\0';
        g_figures.Add({p.id, p.what, ours, "M reads/s",
                       "std::unordered_map<std::string, uint64_t> count (M reads/s)", theirs,
                       ours / theirs, p.goal, has_goal ? (ours >= 2.0 ? 1 : 0) : -1,
                       "ratio: ours / the map's reads per second; CPU time, median of 5"});
    }
    // Runs after the benchmarks, so building its trackers and map is not timed.
    MemoryFigure();
    // The process exits with 1 when the figures cannot be written.
    return g_figures.Write(opt.figures, "bench_tags") ? 0 : 1;
}

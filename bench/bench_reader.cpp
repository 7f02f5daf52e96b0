// The C++ layer (layers/include/karvello/reader.h) against the C functions it calls, in the same
// run and on the same descriptor, so that the ratio is the layer's own cost:
//
//   - the power query's round trip, Reader::GetPower against UhfGetPower, with the instant
//     responder (the least a module can do, so that the host's share shows most) and with the
//     virtual module; the variants interleaved call by call in blocks;
//   - loop collection, the virtual module's inventory loop running back to back: one reply per
//     call through InventoryStream::NextReply against UhfGetResultFromInventoryLoop; its reads
//     through InventoryStream::Next against the C function and Layout::Split; its tag events
//     through InventoryStream::NextEvents against the C function, Layout::Split and a
//     TagTracker fed by hand. The variants take turns on the one running loop.
//
// Medians of the wall time per call, and the calling thread's CPU time per call.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "Karvello_API2.h"
#include "bench_support.h"
#include "karvello/reader.h"
#include "sim/standard_module.h"

namespace {

using namespace karvello::bench;
using karvello::Event;
using karvello::Layout;
using karvello::Read;
using karvello::Reader;
using karvello::TagTracker;
using namespace std::chrono_literals;
namespace sim = karvello::sim;

// The power query and its reply (power 0x1E), as they stand on the line.
constexpr std::uint8_t kPowerRequest[7] = {0x55, 0x00, 0xCE, 0x01, 0x00, 0xD6, 0x51};
constexpr std::uint8_t kPowerReply[8] = {0x55, 0x00, 0xE7, 0x01, 0x00, 0x1E, 0xD3, 0x72};

// The layer may cost this much more than the C call at most, within the machine's noise.
constexpr double kGoal = 1.05;

Figures g_figures;

void AddRatio(const std::string& id, const std::string& what, double ours, const char* unit,
              const std::string& baseline, double theirs, bool goal, const std::string& note) {
    const double ratio = ours / theirs;
    g_figures.Add({id, what, ours, unit, baseline, theirs, ratio, goal ? "<= 1.05x" : "",
                   goal ? (ratio <= kGoal ? 1 : 0) : -1, note});
}

// Both ratios of a pair of variants measured together: median wall time and caller CPU. The
// median has a goal where it is one time: a loop's replies come in two (one already waiting,
// or one to wait for), and its median falls on either.
void AddPair(const std::string& id, const std::string& what, const Variant& layer, const Variant& c,
             const std::string& baseline, bool median_goal) {
    AddRatio(id + ".p50", what + ", median", layer.timing.p50_us, "us", baseline + ", median",
             c.timing.p50_us, median_goal,
             median_goal ? "the same descriptor and module for both, interleaved"
                         : "two modes: a reply already waiting, or one to wait for");
    AddRatio(id + ".cpu", what + ", caller CPU per call", layer.timing.cpu_us, "us",
             baseline + ", caller CPU per call", c.timing.cpu_us, true,
             "thread CPU time of the calling thread");
}

void Check(const std::vector<Variant>& variants) {
    for (const Variant& v : variants) {
        if (v.timing.failures != 0) {
            throw std::runtime_error(std::string(v.name) + ": " +
                                     std::to_string(v.timing.failures) + " calls failed");
        }
    }
}

void RunRoundTrips(bool smoke) {
    std::printf("\nround trips of the power query\n");
    RawPty pty;
    InstantResponder responder(pty.master(), sizeof kPowerRequest,
                               std::vector<std::uint8_t>(kPowerReply, kPowerReply + 8));
    sim::VirtualModule vm;
    vm.Start();
    Reader instant = Reader::Open(pty.path()).value();
    Reader module = Reader::Open(vm.device_path()).value();
    const unsigned char address[2] = {0x00, 0x01};
    unsigned char payload[FRAME_BUFFER_SIZE];
    unsigned char status = 0;
    int len = 0;

    // One responder per measurement: the first calls after a switch to the other responder's
    // line cost more, and would weigh on whichever variant comes first after it.
    std::vector<Variant> fast;
    fast.push_back(
        {"Reader::GetPower <-> instant responder", [&] { return instant.GetPower().ok(); }});
    fast.push_back({"UhfGetPower <-> instant responder", [&] {
                        return UhfGetPower(instant.fd(), address, payload, &len, &status, 0) == 1;
                    }});
    MeasureInterleaved(fast, smoke ? 20 : 20000, smoke ? 1 : 100);
    Check(fast);
    std::vector<Variant> full;
    full.push_back({"UhfGetPower <-> virtual module", [&] {
                        return UhfGetPower(module.fd(), address, payload, &len, &status, 0) == 1;
                    }});
    full.push_back({"Reader::GetPower <-> virtual module", [&] { return module.GetPower().ok(); }});
    MeasureInterleaved(full, smoke ? 20 : 20000, smoke ? 1 : 100);
    Check(full);
    AddPair("layer.rt.instant", "Reader::GetPower via instant responder", fast[0], fast[1],
            "UhfGetPower, instant responder", true);
    AddPair("layer.rt.vm", "Reader::GetPower via virtual module", full[1], full[0],
            "UhfGetPower, virtual module", true);
}

void RunLoop(bool smoke) {
    std::printf("\nloop collection, the virtual module's inventory loop back to back\n");
    sim::StandardModule m;
    m.uhf().SetLoopPeriod(0ms);
    m.uhf().Place(
        sim::Tag::Make({0x30, 0x74, 0x25, 0x7B, 0xF7, 0x19, 0x4E, 0x40, 0x00, 0x00, 0x1A, 0x85}));
    m.uhf().Place(
        sim::Tag::Make({0xE2, 0x80, 0x11, 0x60, 0x60, 0x00, 0x02, 0x05, 0x4F, 0x5A, 0x1C, 0x01}));
    m.Start();
    Reader reader = Reader::Open(m.device_path()).value();
    auto stream = reader.StartInventory({.tracker = {.absence = 60s}}).value();

    // What the C side does by hand: the same layout and an equal tracker.
    const Layout layout = stream.layout();
    TagTracker tracker(stream.tracker().options());
    const int fd = reader.fd();
    unsigned char payload[FRAME_BUFFER_SIZE];
    unsigned char status = 0;
    int len = 0;
    std::uint64_t reads = 0;
    std::uint64_t events = 0;
    const auto on_read = [&](const Read&) { ++reads; };
    const auto on_event = [&](const Event&) { ++events; };
    const auto collect = [&] {
        return UhfGetResultFromInventoryLoop(fd, payload, &len, &status, 0) == 1;
    };
    const auto field = [&] { return karvello::ByteView(payload, static_cast<std::size_t>(len)); };

    std::vector<Variant> v;
    v.push_back({"InventoryStream::NextReply", [&] { return stream.NextReply().ok(); }});
    v.push_back({"UhfGetResultFromInventoryLoop", collect});
    v.push_back({"InventoryStream::Next (reads)", [&] { return stream.Next(on_read).ok(); }});
    v.push_back({"UhfGetResultFromInventoryLoop + Layout::Split", [&] {
                     if (!collect()) return false;
                     layout.Split(field(), on_read);
                     return true;
                 }});
    v.push_back({"InventoryStream::NextEvents", [&] { return stream.NextEvents(on_event).ok(); }});
    v.push_back({"UhfGetResultFromInventoryLoop + Split + TagTracker", [&] {
                     if (!collect()) return false;
                     layout.Split(field(), [&](const Read& r) { tracker.Add(r, on_event); });
                     tracker.Poll(on_event);
                     return true;
                 }});
    // Blocks of 100 calls: whether a reply is already waiting changes from moment to moment
    // with the module's pace, and short blocks spread that evenly over the variants.
    MeasureInterleaved(v, smoke ? 20 : 20000, smoke ? 1 : 200);
    Check(v);
    if (!stream.Stop()) throw std::runtime_error("the loop did not stop");
    AddPair("layer.loop.reply", "InventoryStream::NextReply, a reply", v[0], v[1],
            "UhfGetResultFromInventoryLoop", false);
    AddPair("layer.loop.reads", "InventoryStream::Next, a reply's reads", v[2], v[3],
            "the C function and Layout::Split", false);
    AddPair("layer.loop.events", "InventoryStream::NextEvents, a reply's events", v[4], v[5],
            "the C function, Layout::Split and TagTracker", false);
    std::printf("  (%llu reads, %llu events)\n", static_cast<unsigned long long>(reads),
                static_cast<unsigned long long>(events));
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = ParseOptions(argc, argv);
    try {
        RunRoundTrips(opt.smoke);
        RunLoop(opt.smoke);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_reader: %s\n", e.what());
        return 1;
    }
    return g_figures.Write(opt.figures, "bench_reader") ? 0 : 1;
}

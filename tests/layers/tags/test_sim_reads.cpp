// The whole chain against the virtual module, through the C API: inventory replies, split by
// the module's documented layout, into reads and tag events. Reporting off leaves the replies
// exactly as before; reporting on adds each tag's RSSI and antenna after its EPC.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Karvello_API2.h"
#include "karvello/read.h"
#include "karvello/tags.h"
#include "sim/uhf_field.h"
#include "support/field_epcs.h"
#include "support/hex_bytes.h"
#include "support/process.h"
#include "support/sim_port.h"

namespace karvello::test {
namespace {

using namespace std::chrono_literals;

struct Seen {
    std::string epc;
    float rssi;
    int antenna;
    bool operator==(const Seen&) const = default;
};

class SimReads : public karvello::test::SimLink {
protected:
    void SetUp() override {
        SimLink::SetUp();
        const struct {
            const std::string& epc;
            std::int8_t rssi;
            std::uint8_t antenna;
        } tags[] = {{kEpcA, -45, 1}, {kEpcB, -70, 2}, {kEpcC, -61, 4}};
        for (const auto& t : tags) {
            sim::Tag tag = sim::Tag::Make(Unhex(t.epc));
            tag.rssi = t.rssi;
            tag.antenna = t.antenna;
            sim.uhf().Place(std::move(tag));
        }
        sim.uhf().SetLoopPeriod(2ms);
    }

    std::vector<std::uint8_t> Data() const {
        return length > 0 ? std::vector<std::uint8_t>(payload, payload + length)
                          : std::vector<std::uint8_t>{};
    }

    static std::vector<Seen> Split(const char* layout, const std::vector<std::uint8_t>& field) {
        std::vector<Seen> out;
        Layout::Parse(layout)->Split(field, [&](const Read& r) {
            EXPECT_FALSE(r.raw()) << r.problem << ": " << Hex(field);
            out.push_back({Hex(r.epc), r.rssi.value_or(0.0F), r.antenna.value_or(0)});
        });
        return out;
    }

    void StopAndDrain() {
        UhfStopOperation(fd, address, &status, 0);
        for (int i = 0; i < 1000; ++i) {
            if (UhfGetResultFromInventoryLoop(fd, payload, &length, &status, 0) == 0 &&
                status == 0xFF) {
                return;
            }
        }
        ADD_FAILURE() << "the loop did not stop";
    }
};

TEST_F(SimReads, ReportingOffLeavesTheRepliesAsTheyWere) {
    ASSERT_EQ(UhfInventoryMultiTagsOnce(fd, address, payload, &length, &status, 0), 1);
    EXPECT_EQ(Hex(Data()),
              "03"
              "0E3000" +
                  kEpcA + "0E3000" + kEpcB + "0E3000" + kEpcC);
    EXPECT_EQ(Split("count len pc epc", Data()),
              (std::vector<Seen>{{kEpcA, 0, 0}, {kEpcB, 0, 0}, {kEpcC, 0, 0}}));
    ASSERT_EQ(UhfInventorySingleTagOnce(fd, address, payload, &length, &status, 0), 1);
    EXPECT_EQ(Hex(Data()), "0E3000" + kEpcA);
}

TEST_F(SimReads, ReportingOnAddsRssiAndAntennaAfterTheEpc) {
    sim.uhf().SetReport(true, true);
    ASSERT_EQ(UhfInventoryMultiTagsOnce(fd, address, payload, &length, &status, 0), 1);
    EXPECT_EQ(Split("count len pc epc rssi antenna", Data()),
              (std::vector<Seen>{{kEpcA, -45, 1}, {kEpcB, -70, 2}, {kEpcC, -61, 4}}));
    ASSERT_EQ(UhfInventorySingleTagOnce(fd, address, payload, &length, &status, 0), 1);
    EXPECT_EQ(Split("len pc epc rssi antenna", Data()), (std::vector<Seen>{{kEpcA, -45, 1}}));

    sim.uhf().SetReport(false, true);
    ASSERT_EQ(UhfInventorySingleTagOnce(fd, address, payload, &length, &status, 0), 1);
    EXPECT_EQ(Split("len pc epc antenna", Data()), (std::vector<Seen>{{kEpcA, 0, 1}}));
    // The layout without the reported bytes does not misread them: the field is kept raw.
    std::vector<Read> reads;
    Layout::Parse("len pc epc")->Split(Data(), [&](const Read& r) { reads.push_back(r); });
    ASSERT_EQ(reads.size(), 1U);
    EXPECT_TRUE(reads[0].raw());
}

// A running inventory loop (many tags a frame) into the tracker, on the test's clock: every
// tag arrives once with its count, RSSI and antenna; a tag taken out of the field departs.
TEST_F(SimReads, AnInventoryLoopBecomesTagEvents) {
    sim.uhf().SetReport(true, true);
    TimePoint now{};
    TagTracker tracker({.absence = 500ms}, [&] { return now; });
    const Layout layout = *Layout::Parse("count len pc epc rssi antenna");
    std::vector<std::string> events;
    const auto record = [&](const Event& e) {
        events.push_back(std::string(karvello::EventName(e.kind)) + " " + Hex(e.tag.epc));
    };
    // One frame, 100 ms later on the test's clock; true when it named B.
    const auto collect = [&] {
        EXPECT_EQ(UhfGetResultFromInventoryLoop(fd, payload, &length, &status, 0), 1)
            << "status " << int{status};
        now += 100ms;
        bool b_read = false;
        layout.Split(Data(), [&](const Read& r) {
            b_read = b_read || Hex(r.epc) == kEpcB;
            tracker.Add(r, record);
        });
        tracker.Poll(record);
        return b_read;
    };
    ASSERT_EQ(UhfStartInventoryLoop(fd, address, 0x03, &status, 0), 1);
    for (int i = 0; i < 10; ++i) collect();
    EXPECT_EQ(events,
              (std::vector<std::string>{"arrive " + kEpcA, "arrive " + kEpcB, "arrive " + kEpcC}));
    const auto b = tracker.Find(Unhex(kEpcB));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->reads, 10U);
    EXPECT_EQ(b->rssi_peak, -70.0F);
    EXPECT_EQ(b->antenna, 2);

    events.clear();
    ASSERT_TRUE(sim.uhf().Remove(Unhex(kEpcB)));
    // Frames the module made before the removal may still be on the line: go on until ten
    // frames in a row lack B (its absence is five frames of the test's clock).
    int without_b = 0;
    for (int i = 0; i < 5000 && without_b < 10 && !HasFailure(); ++i) {
        without_b = collect() ? 0 : without_b + 1;
    }
    StopAndDrain();
    ASSERT_EQ(without_b, 10);
    EXPECT_EQ(events, (std::vector<std::string>{"depart " + kEpcB}));
    EXPECT_EQ(tracker.size(), 2U);
    EXPECT_GE(tracker.Find(Unhex(kEpcA))->reads, 20U);
}

#ifdef KARVELLO_CLI
// A field file's "report" and per-tag "rssi" and "antenna", through the command-line tool's
// virtual module: the reply's data field (shown as hex, since the tool is told to read records
// without them) splits by the documented layout.
TEST(SimFieldFile, ReportsWhatTheFileAsksFor) {
    // A cross-built tool needs the kernel to hand it to an emulator, which containers lack.
    const int started = karvello::test::Process({KARVELLO_CLI, "--help"}).Wait().code;
    if (started == 126 || started == 127) {
        GTEST_SKIP() << KARVELLO_CLI << " cannot be started on this machine";
    }
    const std::string path = testing::TempDir() + "karvello_report_field.json";
    const auto run = [&](const std::string& body) {
        std::ofstream(path) << body;
        const karvello::test::Result r =
            karvello::test::Process({KARVELLO_CLI, "--sim-field", path, "--json", "inventory",
                                     "--layout", "count len pc epc"})
                .Wait();
        return r.out + r.err;
    };
    const std::string out =
        run(R"({"uhf": [{"epc": ")" + kEpcA + R"(", "rssi": -52, "antenna": 3}, {"epc": ")" +
            kEpcB + R"("}], "report": ["rssi", "antenna"]})");
    const std::size_t at = out.find("\"data\":\"");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string hex = out.substr(at + 8, out.find('"', at + 8) - at - 8);
    std::vector<Seen> seen;
    Layout::Parse("count len pc epc rssi antenna")->Split(Unhex(hex), [&](const Read& r) {
        seen.push_back({Hex(r.epc), r.rssi.value_or(0.0F), r.antenna.value_or(0)});
    });
    EXPECT_EQ(seen, (std::vector<Seen>{{kEpcA, -52, 3}, {kEpcB, -60, 1}})) << hex;

    EXPECT_NE(run(R"({"report": ["rssi", "tid"]})")
                  .find(R"(report: expected "rssi" or "antenna", not "tid")"),
              std::string::npos);
    EXPECT_NE(run(R"({"uhf": [{"epc": "AABB", "rssi": 128}]})")
                  .find("uhf[0].rssi: expected a whole number of dBm"),
              std::string::npos);
}
#endif

}  // namespace
}  // namespace karvello::test

// The tag tracker on a clock the test moves: arrivals, departures (found by Poll and by a late
// read), summaries, once-per-window reports, the two keys, RSSI and antenna, raw reads, and a
// long random run checked against a plain model of the same rules.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "karvello/tags.h"
#include "support/hex_bytes.h"

namespace karvello::test {
namespace {

using namespace std::chrono_literals;

// A test's clock, its events as text ("arrive@100 AABB reads=1"), and reads made from hex.
class Tracking : public ::testing::Test {
protected:
    // The clock lambda captures this and reads now on every call, so a tracker built here must not
    // outlive the fixture.
    TagTracker Make(TrackerOptions o) {
        return TagTracker(o, [this] { return now; });
    }
    long Ms(TimePoint t) const {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
    }
    // Events are recorded as "kind@ms EPC[/TID] reads=N". The time comes from e.at, not from now,
    // so a departure found late still shows its due time.
    void Record(const Event& e) {
        std::string s = std::string(karvello::EventName(e.kind)) + "@" + std::to_string(Ms(e.at)) +
                        " " + Hex(e.tag.epc);
        if (!e.tag.tid.empty()) s += "/" + Hex(e.tag.tid);
        s += " reads=" + std::to_string(e.tag.reads);
        events.push_back(s);
    }
    // A read of this EPC (and TID) at the current time.
    bool Add(TagTracker& t, const std::string& epc, const std::string& tid = "") {
        // A Read only views its bytes, so each buffer is kept in bytes while Add runs; the long
        // run clears bytes after every step, so the tracker must keep its own copy of a key.
        bytes.push_back(Unhex(epc));
        Read r;
        r.epc = bytes.back();
        if (!tid.empty()) {
            bytes.push_back(Unhex(tid));
            r.tid = bytes.back();
        }
        // Add returns false for a raw read and true for one it tracks.
        return t.Add(r, [this](const Event& e) { Record(e); });
    }
    void Poll(TagTracker& t) {
        t.Poll([this](const Event& e) { Record(e); });
    }
    // Take returns the recorded events and clears them, so each check sees only the events since
    // the last call.
    std::vector<std::string> Take() { return std::exchange(events, {}); }

    TimePoint start = TimePoint(123456789ms);
    TimePoint now = start;
    std::vector<std::string> events;
    std::vector<std::vector<std::uint8_t>> bytes;
};

using Events = std::vector<std::string>;

TEST_F(Tracking, ArrivesOnceDepartsAfterTheAbsenceAndArrivesAgain) {
    TagTracker t = Make({.absence = 1000ms});
    Add(t, "AA01");
    now += 400ms;
    Add(t, "AA01");
    Add(t, "BB02");
    EXPECT_EQ(Take(), (Events{"arrive@0 AA01 reads=1", "arrive@400 BB02 reads=1"}));
    now += 999ms;  // AA01 last read at 400: due at 1400, now 1399
    Poll(t);
    EXPECT_TRUE(Take().empty());
    now += 1ms;
    Poll(t);
    // Both tags were last read at 400 ms, so both are due at 400 + 1000 = 1400 ms and depart then,
    // and the tracker is left empty.
    EXPECT_EQ(Take(), (Events{"depart@1400 AA01 reads=2", "depart@1400 BB02 reads=1"}));
    EXPECT_EQ(t.size(), 0U);
    now += 5000ms;
    Add(t, "AA01");
    // A tag that comes back after departing is new again: it arrives with reads=1.
    EXPECT_EQ(Take(), (Events{"arrive@6400 AA01 reads=1"}));
}

TEST_F(Tracking, AReadAfterTheAbsenceDepartsFirstWithoutAPoll) {
    TagTracker t = Make({.absence = 1000ms});
    Add(t, "AA01");
    now += 2500ms;
    Add(t, "AA01");
    // The late read first emits the departure at its due time, 0 + 1000 ms, and only then the new
    // arrival at 2500 ms.
    EXPECT_EQ(Take(), (Events{"arrive@0 AA01 reads=1", "depart@1000 AA01 reads=1",
                              "arrive@2500 AA01 reads=1"}));
}

TEST_F(Tracking, ZeroAbsenceNeverDeparts) {
    TagTracker t = Make({.absence = 0ms});
    Add(t, "AA01");
    now += 24h;
    Poll(t);
    Add(t, "AA01");
    EXPECT_EQ(Take(), (Events{"arrive@0 AA01 reads=1"}));
    // With zero absence, a tag is never departed, not even after a day, and its read count keeps
    // growing.
    EXPECT_EQ(t.Find(Unhex("AA01"))->reads, 2U);
}

TEST_F(Tracking, SummariesOncePerIntervalForEveryPresentTag) {
    TagTracker t = Make({.absence = 10s, .summary_every = 1000ms});
    Add(t, "AA01");
    now += 100ms;
    Add(t, "BB02");
    Take();
    now += 800ms;
    Poll(t);
    EXPECT_TRUE(Take().empty());
    now += 100ms;  // 1000: the first summary
    Poll(t);
    // A second Poll at the same time adds nothing: there is one summary per tag per interval.
    Poll(t);
    EXPECT_EQ(Take(), (Events{"summary@1000 AA01 reads=1", "summary@1000 BB02 reads=1"}));
    now += 3500ms;  // missed intervals give one summary, not a burst
    Add(t, "BB02");
    Poll(t);
    now += 499ms;
    Poll(t);
    now += 1ms;
    Poll(t);
    // Missed times from 2000 to 4000 collapse into one summary at 4500; the next is still due at
    // 5000, not at 5500, and AA01 gets a summary though it was not read.
    EXPECT_EQ(Take(), (Events{"summary@4500 AA01 reads=1", "summary@4500 BB02 reads=2",
                              "summary@5000 AA01 reads=1", "summary@5000 BB02 reads=2"}));
}

TEST_F(Tracking, ReportsEachTagOncePerWindow) {
    TagTracker t = Make({.absence = 10s, .report_window = 500ms});
    for (int i = 0; i < 12; ++i) {  // a read every 100 ms: windows 0, 1 and 2
        Add(t, "AA01");
        if (i % 4 == 0) Add(t, "BB02");
        now += 100ms;
    }
    // BB02 is read at 0, 400 and 800 ms; the read at 400 is in the same 500 ms window as its
    // report at 0, and the read at 800 starts the next window, giving report@800 with reads=3.
    EXPECT_EQ(Take(),
              (Events{"arrive@0 AA01 reads=1", "report@0 AA01 reads=1", "arrive@0 BB02 reads=1",
                      "report@0 BB02 reads=1", "report@500 AA01 reads=6", "report@800 BB02 reads=3",
                      "report@1000 AA01 reads=11"}));
}

TEST_F(Tracking, KeyedByEpcOrByEpcAndTid) {
    TagTracker by_epc = Make({});
    TagTracker by_both = Make({.key = TagKey::EpcAndTid});
    for (TagTracker* t : {&by_epc, &by_both}) {
        Add(*t, "AA01", "E2801105");
        Add(*t, "AA01", "E2801106");
        Add(*t, "AA01", "E2801105");
    }
    EXPECT_EQ(by_epc.size(), 1U);
    EXPECT_EQ(by_epc.Find(Unhex("AA01"))->reads, 3U);
    // Keyed by EPC alone, reads with different TIDs merge into one tag, and its view carries no
    // TID.
    EXPECT_TRUE(by_epc.Find(Unhex("AA01"))->tid.empty());
    EXPECT_EQ(by_both.size(), 2U);
    EXPECT_EQ(by_both.Find(Unhex("AA01"), Unhex("E2801105"))->reads, 2U);
    EXPECT_EQ(by_both.Find(Unhex("AA01"), Unhex("E2801106"))->reads, 1U);
    // Under EpcAndTid, a lookup by EPC alone finds nothing.
    EXPECT_FALSE(by_both.Find(Unhex("AA01")));
}

TEST_F(Tracking, KeepsLastAndPeakRssiAndTheLastAntenna) {
    TagTracker t = Make({});
    const auto epc = Unhex("AA01");
    auto read = [&](std::optional<float> rssi, std::optional<std::uint8_t> antenna) {
        Read r;
        r.epc = epc;
        r.rssi = rssi;
        r.antenna = antenna;
        t.Add(r, [](const Event&) {});
        return *t.Find(epc);
    };
    TagView v = read(std::nullopt, std::nullopt);
    EXPECT_FALSE(v.rssi);
    EXPECT_FALSE(v.rssi_peak);
    EXPECT_FALSE(v.antenna);
    v = read(-70.5F, 2);
    EXPECT_EQ(v.rssi, -70.5F);
    EXPECT_EQ(v.rssi_peak, -70.5F);
    v = read(-55.0F, std::nullopt);  // a read without an antenna keeps the last one
    EXPECT_EQ(v.rssi, -55.0F);
    EXPECT_EQ(v.rssi_peak, -55.0F);
    EXPECT_EQ(v.antenna, 2);
    v = read(-80.0F, 1);
    EXPECT_EQ(v.rssi, -80.0F);
    // The peak is the highest value seen, so -80 after -55 leaves the peak at -55; a read without
    // RSSI or an antenna keeps the last known values.
    EXPECT_EQ(v.rssi_peak, -55.0F);
    EXPECT_EQ(v.antenna, 1);
    v = read(std::nullopt, std::nullopt);
    EXPECT_EQ(v.rssi, -80.0F);
    EXPECT_EQ(v.reads, 5U);
}

TEST_F(Tracking, RawReadsAreCountedNotTracked) {
    TagTracker t = Make({});
    const auto field = Unhex("3000AA");
    Read raw;
    raw.record = field;
    raw.problem = "the field ends inside the EPC the PC word announces";
    // A raw read is only counted in raw_reads; it emits no event and adds no tag.
    EXPECT_FALSE(t.Add(raw, [this](const Event& e) { Record(e); }));
    EXPECT_TRUE(Add(t, "AA01"));
    EXPECT_EQ(t.raw_reads(), 1U);
    EXPECT_EQ(t.size(), 1U);
    EXPECT_EQ(Take(), (Events{"arrive@0 AA01 reads=1"}));
}

TEST_F(Tracking, TimeThatRunsBackwardsCountsAsTheLatest) {
    TagTracker t = Make({.absence = 1000ms});
    now += 500ms;
    Add(t, "AA01");
    now -= 400ms;
    Add(t, "BB02");
    const TagView b = *t.Find(Unhex("BB02"));
    // BB02's read at 100 ms comes after one at 500 ms, so it is taken as 500; both tags then
    // depart at 500 + 1000 = 1500 ms.
    EXPECT_EQ(Ms(b.first_seen), 500);
    now = start + 1500ms;
    Poll(t);
    EXPECT_EQ(Take(), (Events{"arrive@500 AA01 reads=1", "arrive@500 BB02 reads=1",
                              "depart@1500 AA01 reads=1", "depart@1500 BB02 reads=1"}));
}

TEST_F(Tracking, DepartAllEndsTheStream) {
    TagTracker t = Make({});
    Add(t, "AA01");
    Add(t, "BB02");
    Take();
    now += 10ms;
    // DepartAll uses the time it is given for every departure and empties the tracker.
    t.DepartAll(now, [this](const Event& e) { Record(e); });
    EXPECT_EQ(Take(), (Events{"depart@10 AA01 reads=1", "depart@10 BB02 reads=1"}));
    EXPECT_EQ(t.size(), 0U);
}

// Thousands of tags of several key lengths arriving, departing and coming back in a random
// order, checked after every step against a map that follows the same rules: this is what
// exercises the index's growth and deletions.
TEST_F(Tracking, LongRandomRunAgreesWithAPlainModel) {
    struct Known {
        long first;
        long last;
        std::uint64_t reads;
    };
    std::map<std::string, Known> model;
    // The short absence makes keys depart often, and the periodic Polls and late reads make both
    // paths remove entries.
    TagTracker t = Make({.absence = 50ms, .summary_every = 0ms});
    std::mt19937 rng(15);
    std::uniform_int_distribution<int> pick(0, 2999);
    std::uniform_int_distribution<int> step(0, 3);
    std::vector<std::string> epcs;
    for (int i = 0; i < 3000; ++i) {  // 1 to 13 bytes
        // The product spreads the bits of i over the key bytes, and key i gets 1 + i % 13 bytes.
        // Two keys with the same hex would be one tag in both the model and the tracker.
        const std::uint32_t v = static_cast<std::uint32_t>(i) * 2654435761U;
        std::vector<std::uint8_t> key;
        for (int b = 0; b < 1 + i % 13; ++b) {
            key.push_back(
                static_cast<std::uint8_t>((v >> (8 * (b % 4))) ^ static_cast<unsigned>(b)));
        }
        epcs.push_back(Hex(key));
    }
    std::size_t departures = 0;
    for (int i = 0; i < 60000; ++i) {
        // The clock moves 1 ms on a quarter of the steps, so many reads share a millisecond and
        // fall exactly on due times.
        now += std::chrono::milliseconds(step(rng) == 0 ? 1 : 0);
        const long ms = Ms(now);
        // The first half of the run picks from all 3000 keys, the second half only from the first
        // 300, so those keys keep returning after they have departed.
        const std::string& epc =
            epcs[static_cast<std::size_t>(pick(rng) % (i < 30000 ? 3000 : 300))];
        auto it = model.find(epc);
        // The model applies the same rule as a late read: a key last read at least 50 ms ago
        // departs before the new read counts, so its first time and count start again.
        if (it != model.end() && it->second.last + 50 <= ms) {
            model.erase(it);
            ++departures;
            it = model.end();
        }
        if (it == model.end()) it = model.emplace(epc, Known{ms, ms, 0}).first;
        it->second.last = ms;
        ++it->second.reads;
        Add(t, epc);
        // Every 97th step, a Poll and the model's sweep remove every key whose absence has run
        // out.
        if (i % 97 == 0) {
            Poll(t);
            std::erase_if(model, [&](const auto& kv) {
                const bool gone = kv.second.last + 50 <= ms;
                departures += gone ? 1 : 0;
                return gone;
            });
        }
        bytes.clear();
        ASSERT_EQ(t.size(), model.size()) << "step " << i;
        // Every 1000th step, each key in the model is also checked for reads, first time and last
        // time, not just for the tracker's size.
        if (i % 1000 == 0) {
            for (const auto& [key, k] : model) {
                const auto v = t.Find(Unhex(key));
                ASSERT_TRUE(v) << key;
                ASSERT_EQ(v->reads, k.reads) << key;
                ASSERT_EQ(Ms(v->first_seen), k.first) << key;
                ASSERT_EQ(Ms(v->last_seen), k.last) << key;
            }
        }
    }
    std::size_t departed = 0;
    for (const std::string& e : events) departed += e.starts_with("depart") ? 1 : 0;
    // Every departure the model made must appear as one depart event.
    EXPECT_EQ(departed, departures);
    EXPECT_GT(departures, 1000U);  // the run did exercise deletions
}

}  // namespace
}  // namespace karvello::test

// Proof that the read path of the tag layer allocates nothing once its tags are known:
// splitting data fields, the tracker's reads, polls and events (a departed tag coming back
// included), and writing JSON lines into a string that has grown. Counted with the counting
// allocator of the no-heap tests (tests/support/counting_allocator.h).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "karvello/json.h"
#include "karvello/read.h"
#include "karvello/tags.h"
#include "support/counting_allocator.h"
#include "support/hex_bytes.h"

namespace karvello::test {
namespace {

using namespace std::chrono_literals;

constexpr int kTags = 1000;

// Inventory data fields of the virtual module's reporting layout, 8 tags each.
std::vector<std::vector<std::uint8_t>> Fields() {
    std::vector<std::vector<std::uint8_t>> fields;
    for (int f = 0; f < kTags / 8; ++f) {
        std::vector<std::uint8_t> field{8};
        for (int t = 0; t < 8; ++t) {
            const int n = f * 8 + t;
            field.insert(
                field.end(),
                {14, 0x30, 0x00, 0x30, 0x74, 0x25, 0x7B, 0xF7, 0x19, 0x4E, 0x40, 0x00,
                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0x2A,
                 static_cast<std::uint8_t>(0xC0 + t % 16), static_cast<std::uint8_t>(1 + t % 4)});
        }
        fields.push_back(std::move(field));
    }
    return fields;
}

TEST(TagsNoHeap, TheCountingAllocatorSeesHeapUse) {
    EXPECT_EQ(HeapCallsDuring([] { std::vector<int> v(100); }), 2U);
}

TEST(TagsNoHeap, ReadsOfKnownTagsAllocateNothing) {
    const auto fields = Fields();
    const Layout layout = *Layout::Parse("count len pc epc rssi antenna");
    TimePoint now{};
    TagTracker tracker({.absence = 1s, .summary_every = 500ms, .report_window = 100ms},
                       [&] { return now; });
    std::size_t events = 0;
    const auto count = [&](const Event&) { ++events; };
    const auto feed = [&] {
        for (const auto& field : fields) {
            layout.Split(field, [&](const Read& r) { tracker.Add(r, count); });
        }
        tracker.Poll(count);
    };
    feed();  // every tag arrives: this may allocate
    ASSERT_EQ(tracker.size(), static_cast<std::size_t>(kTags));

    std::size_t reads = 0;
    EXPECT_EQ(HeapCallsDuring([&] {
                  for (int round = 0; round < 20; ++round) {
                      now += 50ms;  // reports every other round, summaries every 10th
                      feed();
                      reads += kTags;
                  }
              }),
              0U);
    EXPECT_GT(events, static_cast<std::size_t>(2 * kTags));  // reports and summaries were made

    // All depart, then all come back: the freed records and their key bytes are reused.
    now += 2s;
    EXPECT_EQ(HeapCallsDuring([&] {
                  tracker.Poll(count);
                  feed();
              }),
              0U);
    EXPECT_EQ(tracker.size(), static_cast<std::size_t>(kTags));
}

TEST(TagsNoHeap, JsonLinesIntoAGrownStringAllocateNothing) {
    const auto field = karvello::test::Unhex("3000 3074257BF7194E4000001A85 C5 02 E2801105 0102");
    const Layout layout = *Layout::Parse("pc epc rssi antenna tid:4 extra");
    TimePoint now{};
    TagTracker tracker({}, [&] { return now; });
    std::string line;
    line.reserve(512);
    const karvello::JsonOptions o{tracker.origin(), false};
    const auto write = [&] {
        layout.Split(field, [&](const Read& r) {
            line.clear();
            karvello::AppendJson(line, r, now, o);
            tracker.Add(r, [&](const Event& e) {
                line.clear();
                karvello::AppendJson(line, e, o);
            });
        });
    };
    write();
    now += 3s;
    EXPECT_EQ(HeapCallsDuring([&] {
                  write();  // depart, arrive, and the read line
                  tracker.DepartAll(now, [&](const Event& e) {
                      line.clear();
                      karvello::AppendJson(line, e, o);
                  });
              }),
              0U);
    EXPECT_NE(line.find("\"type\":\"depart\""), std::string::npos) << line;
}

}  // namespace
}  // namespace karvello::test

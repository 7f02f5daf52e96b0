// Tags out of reads: a tracker that keeps per-tag state and says when tags arrive and depart.
//
// Each tag (keyed by its EPC, or by EPC and TID) has: when it was first and last read in its
// current presence, how often, its last and peak RSSI and its last antenna when the reads carry
// them. Events:
//   arrive   the first read of a tag, or its first read after it departed
//   depart   a tag not read for `absence`; the event's time is its last read plus `absence`
//   summary  every `summary_every`, one per present tag
//   report   with `report_window` set: a tag's first read in each window (windows are counted
//            from the tracker's origin), so that each tag is reported once per window
// A departed tag's state is dropped; a later read makes it arrive again with a fresh count.
//
// Time is the monotonic clock's, from the clock the tracker was given (steady_clock by
// default), or passed with each call. Once a tag is known, a read costs no heap allocation.
// Not thread-safe: one thread feeds a tracker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "karvello/function_ref.h"
#include "karvello/read.h"

namespace karvello {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

enum class TagKey : std::uint8_t { Epc, EpcAndTid };

struct TrackerOptions {
    TagKey key = TagKey::Epc;
    // A tag not read for this long departs; zero: tags never depart.
    std::chrono::milliseconds absence{2000};
    // Zero: no summaries.
    std::chrono::milliseconds summary_every{0};
    // Zero: no report events.
    std::chrono::milliseconds report_window{0};
};

// A tracked tag. Its spans are valid until the tracker is next called.
struct TagView {
    ByteView epc;
    ByteView tid;          // empty unless keyed by EPC and TID
    std::uint16_t pc = 0;  // of the last read
    TimePoint first_seen;
    TimePoint last_seen;
    std::uint64_t reads = 0;
    std::optional<float> rssi;            // of the last read that had one
    std::optional<float> rssi_peak;       // the highest since arrival
    std::optional<std::uint8_t> antenna;  // of the last read that had one
};

enum class EventKind : std::uint8_t { Arrive, Depart, Summary, Report };
// "arrive", "depart", "summary", "report".
const char* EventName(EventKind k);

struct Event {
    EventKind kind;
    TimePoint at;
    TagView tag;
};

using EventSink = FunctionRef<void(const Event&)>;

class TagTracker {
public:
    using ClockFn = std::function<TimePoint()>;

    explicit TagTracker(TrackerOptions options = {}, ClockFn clock = &Clock::now);
    TagTracker(const TagTracker&) = delete;
    TagTracker& operator=(const TagTracker&) = delete;
    TagTracker(TagTracker&&) noexcept;
    TagTracker& operator=(TagTracker&&) noexcept;
    ~TagTracker();

    // Takes one read. Raw reads carry no EPC: they are counted (raw_reads()) and otherwise
    // left alone. Returns true when the read was a tag's. A tag whose absence ran out before
    // this read departs first (depart, then arrive).
    bool Add(const Read& read, EventSink sink);
    bool Add(const Read& read, TimePoint now, EventSink sink);

    // Gives the departures and summaries that are due. Call it regularly (after each collected
    // reply, or every few hundred milliseconds when no reply comes).
    void Poll(EventSink sink);
    void Poll(TimePoint now, EventSink sink);

    // Every present tag departs now (the end of a stream).
    void DepartAll(TimePoint now, EventSink sink);

    std::optional<TagView> Find(ByteView epc, ByteView tid = {}) const;
    void ForEach(FunctionRef<void(const TagView&)> f) const;
    std::size_t size() const;
    std::uint64_t raw_reads() const;
    // Heap bytes the tracker holds for its tags (state, index and key bytes).
    std::size_t MemoryBytes() const;
    // Room for this many tags without growing.
    void Reserve(std::size_t tags);
    // The time windows and summaries are counted from: the tracker's creation.
    TimePoint origin() const;
    const TrackerOptions& options() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace karvello

// The tag tracker's state: a vector of per-tag records, an open-addressing index over their
// keys (linear probing, backward-shift deletion), one byte vector holding the key bytes, and a
// list through the present tags in the order of their last read, so that departures are found
// at its head without looking at the other tags.
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "karvello/tags.h"
#include "protocol/names.h"

namespace karvello {
namespace {

// Marks the end of the presence list and of the free list, and an index not yet found.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Spreads the bits so that both the low bits Mask picks a slot with and the high 32 bits kept in
// Slot::hash depend on the whole key.
std::uint64_t Mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    return h ^ (h >> 33);
}

// Folds 8 bytes at a time in host byte order, then packs the last 0 to 7 bytes low byte first.
// Mixing in the size keeps {1, 0} and {1}, whose tails are both 1, apart.
std::uint64_t HashBytes(std::uint64_t h, ByteView b) {
    std::size_t i = 0;
    for (; i + 8 <= b.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, b.data() + i, 8);
        h = (h ^ w) * 0x9E3779B97F4A7C15ULL;
        h ^= h >> 29;
    }
    std::uint64_t tail = 0;
    for (std::size_t k = 0; i < b.size(); ++i, ++k) tail |= std::uint64_t{b[i]} << (8 * k);
    return (h ^ tail ^ b.size()) * 0x9E3779B97F4A7C15ULL;
}

}  // namespace

const char* EventName(EventKind k) {
    static constexpr std::array<const char*, 4> kNames{"arrive", "depart", "summary", "report"};
    return protocol::NameOf<EventKind::Report>(k, kNames, "report");
}

// Records are reused through the free list and never moved, so the indices held in slots and in
// the list links stay valid until a record is removed.
struct TagTracker::Impl {
    // 56 bytes a tag.
    struct State {
        std::int64_t first = 0;  // clock ticks (nanoseconds of steady_clock)
        std::int64_t last = 0;
        std::uint64_t reads = 0;
        float rssi = NAN;  // NaN: no read carried one
        float peak = NAN;
        std::uint32_t key_at = 0;    // the key's bytes in keys: EPC, then TID
        std::uint32_t window = 0;    // the last window reported, plus one; 0: none yet
        std::uint32_t prev = kNone;  // presence list (live), or the next free record (dead)
        std::uint32_t next = kNone;
        std::uint16_t pc = 0;
        std::uint8_t epc_len = 0;
        std::uint8_t tid_len = 0;
        std::uint8_t key_room = 0;  // bytes at key_at this record may use
        std::uint8_t antenna = 0;
        bool has_antenna = false;
    };
    struct Slot {
        std::uint32_t state = 0;  // index + 1; 0: empty
        // Probe compares key bytes only when this matches, which spares most memcmp calls.
        std::uint32_t hash = 0;   // the key hash's high half
    };

    TrackerOptions options;
    ClockFn clock;
    TimePoint origin;
    // Starts at the minimum so that the first time given is accepted as it is.
    std::int64_t latest = std::numeric_limits<std::int64_t>::min();
    // Absolute ticks at which Poll next emits summaries.
    std::int64_t next_summary = 0;

    std::vector<State> states;
    std::vector<Slot> slots;  // a power of two long
    std::vector<std::uint8_t> keys;
    // Bytes in keys that no record uses any more; Insert adds a record's old room when it moves
    // the key elsewhere.
    std::size_t key_garbage = 0;
    std::uint32_t free_head = kNone;
    std::uint32_t head = kNone;  // least recently read present tag
    std::uint32_t tail = kNone;
    // Present tags: records in use, as opposed to those on the free list.
    std::size_t live = 0;
    // Reads that were not tracked: raw reads and those whose keys are too long.
    std::uint64_t raw = 0;

    // The first summary is due one period after origin; with summary_every at 0 Poll never emits
    // one. Sixteen slots, a power of two, to start with.
    Impl(TrackerOptions o, ClockFn c) : options(o), clock(std::move(c)) {
        origin = clock();
        const auto every = std::chrono::nanoseconds(options.summary_every).count();
        next_summary = origin.time_since_epoch().count() + every;
        slots.resize(16);
    }

    static TimePoint At(std::int64_t ticks) { return TimePoint(TimePoint::duration(ticks)); }
    std::int64_t Absence() const { return std::chrono::nanoseconds(options.absence).count(); }

    // Times that run backwards are taken as the latest time seen.
    std::int64_t Now(TimePoint t) {
        // For example, after a read at 5 s, a read stamped 4 s counts as 5 s. last never
        // decreases, which keeps the presence list ordered by last read.
        latest = std::max(latest, t.time_since_epoch().count());
        return latest;
    }

    ByteView EpcOf(const State& s) const { return {keys.data() + s.key_at, s.epc_len}; }
    ByteView TidOf(const State& s) const { return {keys.data() + s.key_at + s.epc_len, s.tid_len}; }

    // epc and tid point into keys, so they are valid only until a later Insert grows keys or
    // CompactKeys replaces it.
    TagView View(const State& s) const {
        TagView v;
        v.epc = EpcOf(s);
        v.tid = TidOf(s);
        v.first_seen = At(s.first);
        v.last_seen = At(s.last);
        v.pc = s.pc;
        v.reads = s.reads;
        if (!std::isnan(s.rssi)) v.rssi = s.rssi;
        if (!std::isnan(s.peak)) v.rssi_peak = s.peak;
        if (s.has_antenna) v.antenna = s.antenna;
        return v;
    }

    void Emit(EventSink sink, EventKind kind, std::int64_t at, const State& s) const {
        sink(Event{kind, At(at), View(s)});
    }

    // EPC then TID from one fixed seed, so Rehash and Remove get the same value back from a
    // record's stored bytes.
    static std::uint64_t Hash(ByteView epc, ByteView tid) {
        return Mix(HashBytes(HashBytes(0x2545F4914F6CDD1DULL, epc), tid));
    }

    // slots is a power of two long, so & Mask() wraps an index around.
    std::size_t Mask() const { return slots.size() - 1; }

    // Lengths are compared first; an empty part matches without reading keys.
    bool Same(const State& s, ByteView epc, ByteView tid) const {
        return s.epc_len == epc.size() && s.tid_len == tid.size() &&
               (epc.empty() || std::memcmp(keys.data() + s.key_at, epc.data(), epc.size()) == 0) &&
               (tid.empty() ||
                std::memcmp(keys.data() + s.key_at + s.epc_len, tid.data(), tid.size()) == 0);
    }

    // The slot holding the key, or the empty slot where it would go.
    std::size_t Probe(std::uint64_t h, ByteView epc, ByteView tid) const {
        // The loop ends because Add and Reserve keep at most three quarters of the slots full, so
        // an empty slot always exists.
        const auto high = static_cast<std::uint32_t>(h >> 32);
        for (std::size_t i = h & Mask();; i = (i + 1) & Mask()) {
            const Slot& slot = slots[i];
            if (slot.state == 0) return i;
            if (slot.hash == high && Same(states[slot.state - 1], epc, tid)) return i;
        }
    }

    // Only the high half of each hash is stored, so the full hash is rebuilt from the key bytes;
    // the keys are distinct, so no comparison is needed while placing them.
    void Rehash(std::size_t capacity) {
        std::vector<Slot> old = std::move(slots);
        slots.assign(capacity, Slot{});
        for (const Slot& s : old) {
            if (s.state == 0) continue;
            const State& st = states[s.state - 1];
            const std::uint64_t h = Hash(EpcOf(st), TidOf(st));
            std::size_t i = h & Mask();
            while (slots[i].state != 0) i = (i + 1) & Mask();
            slots[i] = s;
        }
    }

    // For 100 tags, the slots grow 16, 32, 64, 128, 256: 400 is more than 384 but not more than
    // 768.
    void Reserve(std::size_t n) {
        states.reserve(n);
        keys.reserve(n * 12);
        std::size_t capacity = slots.size();
        while (n * 4 > capacity * 3) capacity *= 2;
        if (capacity != slots.size()) Rehash(capacity);
    }

    // Each conditional picks either head or tail, or the neighbour's link, as the field to update.
    void Unlink(std::uint32_t i) {
        State& s = states[i];
        (s.prev == kNone ? head : states[s.prev].next) = s.next;
        (s.next == kNone ? tail : states[s.next].prev) = s.prev;
        s.prev = s.next = kNone;
    }

    void Append(std::uint32_t i) {
        State& s = states[i];
        s.prev = tail;
        s.next = kNone;
        (tail == kNone ? head : states[tail].next) = i;
        tail = i;
    }

    // Reuses a freed record if there is one, otherwise grows states. Keys that fit the record's
    // old room are written in place; otherwise the room moves to the end of keys and the old bytes
    // become garbage. A new record has no room yet, so its key is always appended. Add keeps each
    // key within 255 bytes, so need fits key_room.
    std::uint32_t Insert(std::size_t slot, std::uint64_t h, ByteView epc, ByteView tid) {
        std::uint32_t i;
        if (free_head != kNone) {
            i = free_head;
            free_head = states[i].next;
        } else {
            i = static_cast<std::uint32_t>(states.size());
            states.emplace_back();
        }
        State& s = states[i];
        const std::size_t need = epc.size() + tid.size();
        if (need > s.key_room) {
            key_garbage += s.key_room;
            s.key_at = static_cast<std::uint32_t>(keys.size());
            s.key_room = static_cast<std::uint8_t>(need);
            keys.resize(keys.size() + need);
        }
        if (!epc.empty()) std::memcpy(keys.data() + s.key_at, epc.data(), epc.size());
        if (!tid.empty()) std::memcpy(keys.data() + s.key_at + epc.size(), tid.data(), tid.size());
        s.epc_len = static_cast<std::uint8_t>(epc.size());
        s.tid_len = static_cast<std::uint8_t>(tid.size());
        s.reads = 0;
        s.window = 0;
        s.rssi = s.peak = NAN;
        s.has_antenna = false;
        slots[slot] = Slot{i + 1, static_cast<std::uint32_t>(h >> 32)};
        ++live;
        Append(i);
        return i;
    }

    // The record's key is in the table, so Probe finds its slot, not an empty one.
    void Remove(std::uint32_t i) {
        const State& s = states[i];
        std::size_t hole = Probe(Hash(EpcOf(s), TidOf(s)), EpcOf(s), TidOf(s));
        // Backward-shift deletion: move later entries of the run into the hole when their home
        // slot does not lie between the hole and them.
        for (std::size_t j = (hole + 1) & Mask(); slots[j].state != 0; j = (j + 1) & Mask()) {
            const State& o = states[slots[j].state - 1];
            const std::size_t home = Hash(EpcOf(o), TidOf(o)) & Mask();
            // An entry stays where it is when its home slot lies in (hole, j], counted around the
            // end: with 16 slots, hole 14 and j 1, home 15 stays, since Probe starting at 15 would
            // never reach slot 14.
            const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
            if (stays) continue;
            slots[hole] = slots[j];
            hole = j;
        }
        // The last hole left by the shifts becomes empty.
        slots[hole] = Slot{};
        Unlink(i);
        // Freed records are chained through next; they keep key_at and key_room for reuse.
        states[i].next = free_head;
        free_head = i;
        --live;
    }

    // Drops key bytes that no record uses once they are most of the vector.
    void CompactKeys() {
        // Runs only when at least 4096 bytes are garbage and they make up at least half of keys.
        if (key_garbage < 4096 || key_garbage * 2 < keys.size()) return;
        std::vector<std::uint8_t> packed;
        packed.reserve(keys.size() - key_garbage);
        // Copies each record's whole room, freed records included, so that Insert can still reuse
        // it.
        for (State& s : states) {
            const std::size_t at = packed.size();
            packed.insert(packed.end(), keys.begin() + s.key_at,
                          keys.begin() + s.key_at + s.key_room);
            s.key_at = static_cast<std::uint32_t>(at);
        }
        keys = std::move(packed);
        key_garbage = 0;
    }

    // Returns false, and counts the read in raw, when the read is not tracked.
    bool Add(const Read& read, TimePoint when, EventSink sink) {
        if (read.raw()) {
            ++raw;
            return false;
        }
        const std::int64_t now = Now(when);
        const ByteView epc = read.epc;
        // Under TagKey::Epc the TID is ignored, so one EPC seen with different TIDs counts as one
        // tag.
        const ByteView tid = options.key == TagKey::EpcAndTid ? read.tid : ByteView{};
        // epc_len, tid_len and key_room are single bytes, so EPC and TID together must fit in 255.
        if (epc.size() > 255 || tid.size() > 255 - epc.size()) {
            ++raw;  // a layout never yields these; a hand-made read might
            return false;
        }
        const std::uint64_t h = Hash(epc, tid);
        std::size_t slot = Probe(h, epc, tid);
        std::uint32_t i = slots[slot].state == 0 ? kNone : slots[slot].state - 1;
        const std::int64_t absence = Absence();
        // A tag absent for too long departs before this read brings it back, if Poll has not
        // already removed it. With absence 2 s, last read at 10 s and this read at 13 s, Depart is
        // stamped 12 s and Arrive 13 s.
        if (i != kNone && absence > 0 && states[i].last + absence <= now) {
            Emit(sink, EventKind::Depart, states[i].last + absence, states[i]);
            Remove(i);
            // Remove may have moved entries between slots, so the empty slot is found again.
            slot = Probe(h, epc, tid);
            i = kNone;
        }
        const bool arrived = i == kNone;
        if (arrived) {
            // Keeps the load at or below three quarters: with 16 slots, the 13th tag (52 > 48)
            // doubles the table to 32.
            if ((live + 1) * 4 > slots.size() * 3) {
                Rehash(slots.size() * 2);
                slot = Probe(h, epc, tid);
            }
            i = Insert(slot, h, epc, tid);
            states[i].first = now;
        } else if (i != tail) {
            Unlink(i);
            Append(i);
        }
        State& s = states[i];
        s.last = now;
        s.pc = read.pc;
        ++s.reads;
        if (read.rssi) {
            s.rssi = *read.rssi;
            if (std::isnan(s.peak) || s.rssi > s.peak) s.peak = s.rssi;
        }
        if (read.antenna) {
            s.antenna = *read.antenna;
            s.has_antenna = true;
        }
        // Emitted after the record is filled, so Arrive carries the first read's RSSI and antenna.
        if (arrived) Emit(sink, EventKind::Arrive, now, s);
        const auto window_ns = std::chrono::nanoseconds(options.report_window).count();
        if (window_ns > 0) {
            // Windows are counted from origin, plus one so that 0 means none yet. With 1 s
            // windows, a read 2.5 s after origin is in window 3; each tag's first read in a window
            // emits one Report, and times before origin count as window 1.
            const std::int64_t since = now - origin.time_since_epoch().count();
            const auto w = static_cast<std::uint32_t>(since < 0 ? 0 : since / window_ns) + 1;
            if (s.window != w) {
                s.window = w;
                Emit(sink, EventKind::Report, now, s);
            }
        }
        return true;
    }

    void Poll(TimePoint when, EventSink sink) {
        const std::int64_t now = Now(when);
        const std::int64_t absence = Absence();
        if (absence > 0) {
            // The head is the least recently read tag, so the first tag not yet absent ends the
            // search.
            while (head != kNone && states[head].last + absence <= now) {
                const std::uint32_t i = head;
                Emit(sink, EventKind::Depart, states[i].last + absence, states[i]);
                Remove(i);
            }
        }
        const auto every = std::chrono::nanoseconds(options.summary_every).count();
        if (every > 0 && now >= next_summary) {
            // From the least to the most recently read present tag.
            for (std::uint32_t i = head; i != kNone; i = states[i].next) {
                Emit(sink, EventKind::Summary, now, states[i]);
            }
            const std::int64_t o = origin.time_since_epoch().count();
            // The next period boundary after now: with 10 s periods and now 37 s after origin it
            // is 40 s, and periods that were skipped are not made up.
            next_summary = o + ((now - o) / every + 1) * every;
        }
        CompactKeys();
    }

    void DepartAll(TimePoint when, EventSink sink) {
        const std::int64_t now = Now(when);
        // Every present tag departs at now, not at last read plus absence.
        while (head != kNone) {
            const std::uint32_t i = head;
            Emit(sink, EventKind::Depart, now, states[i]);
            Remove(i);
        }
        CompactKeys();
    }
};

TagTracker::TagTracker(TrackerOptions options, ClockFn clock)
    : impl_(std::make_unique<Impl>(options, std::move(clock))) {}
TagTracker::TagTracker(TagTracker&&) noexcept = default;
TagTracker& TagTracker::operator=(TagTracker&&) noexcept = default;
TagTracker::~TagTracker() = default;

bool TagTracker::Add(const Read& read, EventSink sink) {
    return impl_->Add(read, impl_->clock(), sink);
}
bool TagTracker::Add(const Read& read, TimePoint now, EventSink sink) {
    return impl_->Add(read, now, sink);
}
void TagTracker::Poll(EventSink sink) {
    impl_->Poll(impl_->clock(), sink);
}
void TagTracker::Poll(TimePoint now, EventSink sink) {
    impl_->Poll(now, sink);
}
void TagTracker::DepartAll(TimePoint now, EventSink sink) {
    impl_->DepartAll(now, sink);
}

// Ignores tid under TagKey::Epc, in the same way as Add.
std::optional<TagView> TagTracker::Find(ByteView epc, ByteView tid) const {
    if (impl_->options.key == TagKey::Epc) tid = {};
    const std::size_t slot = impl_->Probe(Impl::Hash(epc, tid), epc, tid);
    const std::uint32_t s = impl_->slots[slot].state;
    if (s == 0) return std::nullopt;
    return impl_->View(impl_->states[s - 1]);
}

void TagTracker::ForEach(FunctionRef<void(const TagView&)> f) const {
    for (std::uint32_t i = impl_->head; i != kNone; i = impl_->states[i].next) {
        f(impl_->View(impl_->states[i]));
    }
}

std::size_t TagTracker::size() const {
    return impl_->live;
}
std::uint64_t TagTracker::raw_reads() const {
    return impl_->raw;
}
// Counts capacities, not sizes, and leaves out the Impl object itself.
std::size_t TagTracker::MemoryBytes() const {
    return impl_->states.capacity() * sizeof(Impl::State) +
           impl_->slots.capacity() * sizeof(Impl::Slot) + impl_->keys.capacity();
}
void TagTracker::Reserve(std::size_t tags) {
    impl_->Reserve(tags);
}
TimePoint TagTracker::origin() const {
    return impl_->origin;
}
const TrackerOptions& TagTracker::options() const {
    return impl_->options;
}

}  // namespace karvello

/*
 * Turns the data fields of tag-read replies into JSON events passed to a sink. Each record emits a
 * "read" event. A per-EPC table, compared against the absence window in the options, decides when
 * to emit "arrive" and "depart". Feed parses one field, Poll expires tags that have not been seen
 * for the window, DepartAll empties the table, and Table reports it. All times are milliseconds
 * since the engine was created.
 */
#include "serve/engine.h"

#include <map>
#include <stdexcept>

namespace karvello::serve {

namespace {

std::string Hex(std::span<const std::uint8_t> b) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (const std::uint8_t c : b) {
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
    }
    return s;
}

}  // namespace

struct TagEngine::Impl {
    struct Tag {
        SteadyClock::time_point first;
        SteadyClock::time_point last;
        std::uint64_t reads = 0;
    };
    EngineOptions options;
    SteadyClock::time_point origin = SteadyClock::now();
    // The table is keyed by the EPC as an uppercase hex string, and the map visits entries in that
    // order in Poll, DepartAll and Table.
    std::map<std::string, Tag> tags;

    long long Ms(SteadyClock::time_point t) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - origin).count();
    }
    std::string EventJson(const char* type, SteadyClock::time_point at, const std::string& epc,
                          const Tag& t) const {
        return std::string("{\"type\":\"") + type + "\",\"t\":" + std::to_string(Ms(at)) +
               ",\"epc\":\"" + epc + "\",\"first\":" + std::to_string(Ms(t.first)) +
               ",\"last\":" + std::to_string(Ms(t.last)) + ",\"reads\":" + std::to_string(t.reads) +
               "}";
    }
};

TagEngine::TagEngine(const EngineOptions& options) : impl_(std::make_unique<Impl>()) {
    if (!options.layout.empty()) throw std::invalid_argument("layouts are not supported yet");
    impl_->options = options;
}

TagEngine::~TagEngine() = default;

std::size_t TagEngine::Feed(std::span<const std::uint8_t> field, SteadyClock::time_point now,
                            const Sink& sink) {
    Impl& m = *impl_;
    std::size_t reads = 0;
    // record = u, PC(2), EPC(u - 2); many: N, then N records.
    auto record = [&](std::size_t& pos) -> bool {
        if (pos >= field.size()) return false;
        const std::size_t u = field[pos];
        // A record needs at least the 2 PC bytes after its length byte and must fit inside the
        // field. A short or truncated record ends parsing.
        if (u < 2 || pos + 1 + u > field.size()) return false;
        const auto pc = field.subspan(pos + 1, 2);
        const std::string epc = Hex(field.subspan(pos + 3, u - 2));
        pos += 1 + u;
        ++reads;
        sink("read", "{\"type\":\"read\",\"t\":" + std::to_string(m.Ms(now)) + ",\"epc\":\"" + epc +
                         "\",\"pc\":\"" + Hex(pc) + "\"}");
        auto [it, fresh] = m.tags.try_emplace(epc);
        Impl::Tag& t = it->second;
        // A tag seen again after the window has passed is treated as having left. Its depart goes
        // out first, stamped at last plus absence, and then the entry restarts as an arrival. For
        // example, with absence 2000 ms, last 1000 and now 3500, the depart is at 3000 and the
        // arrive at 3500.
        if (!fresh && now - t.last >= m.options.absence) {
            sink("depart", m.EventJson("depart", t.last + m.options.absence, epc, t));
            t = {};
            fresh = true;
        }
        if (fresh) t.first = now;
        t.last = now;
        ++t.reads;
        if (fresh) sink("arrive", m.EventJson("arrive", now, epc, t));
        return true;
    };
    std::size_t pos = 0;
    // If the first byte equals the count of the bytes after it, the field is a single record, for
    // example 0x0E followed by 14 bytes. Otherwise the first byte counts the records that follow.
    const bool single = !field.empty() && field[0] + 1U == field.size();
    if (single) {
        record(pos);
    } else if (!field.empty()) {
        pos = 1;
        // Parsing stops at the count or at the first record that fails to parse. Records already
        // parsed have emitted their events and stay counted.
        for (std::size_t i = 0; i < field[0] && record(pos); ++i) {
        }
    }
    return reads;
}

void TagEngine::Poll(SteadyClock::time_point now, const Sink& sink) {
    Impl& m = *impl_;
    for (auto it = m.tags.begin(); it != m.tags.end();) {
        // Expired entries are erased, so a later read of the same EPC arrives fresh.
        if (now - it->second.last >= m.options.absence) {
            sink("depart",
                 m.EventJson("depart", it->second.last + m.options.absence, it->first, it->second));
            it = m.tags.erase(it);
        } else {
            ++it;
        }
    }
}

void TagEngine::DepartAll(SteadyClock::time_point now, const Sink& sink) {
    Impl& m = *impl_;
    // Here the departures are stamped with now rather than with last plus absence.
    for (const auto& [epc, t] : m.tags) sink("depart", m.EventJson("depart", now, epc, t));
    m.tags.clear();
}

nlohmann::json TagEngine::Table() const {
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& [epc, t] : impl_->tags) {
        rows.push_back({{"epc", epc},
                        {"reads", t.reads},
                        {"first", impl_->Ms(t.first)},
                        {"last", impl_->Ms(t.last)}});
    }
    return rows;
}

std::string TagEngine::layout() const {
    return "len pc epc";
}

}  // namespace karvello::serve

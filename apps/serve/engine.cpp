#include "serve/engine.h"

#include <optional>
#include <stdexcept>

#include "karvello/epc.h"
#include "karvello/json.h"
#include "karvello/read.h"
#include "karvello/tags.h"

namespace karvello::serve {

namespace {

Layout LayoutOf(const std::string& text) {
    if (text.empty()) return Layout::Default();
    std::string error;
    std::optional<Layout> l = Layout::Parse(text, &error);
    if (!l) throw std::invalid_argument("layout \"" + text + "\": " + error);
    return *l;
}

TrackerOptions TrackerOf(const EngineOptions& o) {
    TrackerOptions t;
    t.absence = o.absence;
    t.summary_every = o.summary_every;
    t.report_window = o.report_window;
    t.key = o.epc_and_tid ? TagKey::EpcAndTid : TagKey::Epc;
    return t;
}

}  // namespace

// The tag layer's layout, tracker and JSON form; reads are written without the GS1 URI (it
// allocates), tag events with it.
struct TagEngine::Impl {
    explicit Impl(const EngineOptions& o) : layout(LayoutOf(o.layout)), tracker(TrackerOf(o)) {
        reads.origin = tracker.origin();
        events.origin = tracker.origin();
        events.uri = true;
    }
    Layout layout;
    TagTracker tracker;
    JsonOptions reads;
    JsonOptions events;
    std::string read_line;
    std::string event_line;

    void Emit(const Event& e, const Sink& sink) {
        event_line.clear();
        AppendJson(event_line, e, events);
        sink(EventName(e.kind), event_line);
    }
    long long Ms(TimePoint t) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - tracker.origin()).count();
    }
};

TagEngine::TagEngine(const EngineOptions& options) : impl_(std::make_unique<Impl>(options)) {}

TagEngine::~TagEngine() = default;

std::size_t TagEngine::Feed(std::span<const std::uint8_t> field, SteadyClock::time_point now,
                            const Sink& sink) {
    Impl& m = *impl_;
    return m.layout.Split(field, [&](const Read& r) {
        m.read_line.clear();
        AppendJson(m.read_line, r, now, m.reads);
        sink("read", m.read_line);
        m.tracker.Add(r, now, [&](const Event& e) { m.Emit(e, sink); });
    });
}

void TagEngine::Poll(SteadyClock::time_point now, const Sink& sink) {
    impl_->tracker.Poll(now, [&](const Event& e) { impl_->Emit(e, sink); });
}

void TagEngine::DepartAll(SteadyClock::time_point now, const Sink& sink) {
    impl_->tracker.DepartAll(now, [&](const Event& e) { impl_->Emit(e, sink); });
}

nlohmann::json TagEngine::Table() const {
    nlohmann::json rows = nlohmann::json::array();
    impl_->tracker.ForEach([&](const TagView& t) {
        nlohmann::json row = {{"epc", epc::Hex(t.epc)},
                              {"reads", t.reads},
                              {"first", impl_->Ms(t.first_seen)},
                              {"last", impl_->Ms(t.last_seen)}};
        if (!t.tid.empty()) row["tid"] = epc::Hex(t.tid);
        if (t.rssi) {
            row["rssi"] = *t.rssi;
            row["rssi_peak"] = *t.rssi_peak;
        }
        if (t.antenna) row["antenna"] = *t.antenna;
        if ((t.pc & 0x0100) == 0) {
            const epc::Decoded d = epc::Decode(t.epc);
            if (d.identity) {
                row["uri"] = d.identity->IdUri();
                if (auto gtin = d.identity->Gtin14()) row["gtin"] = *gtin;
                if (auto es = d.identity->ElementString()) row["element_string"] = *es;
            }
        }
        rows.push_back(std::move(row));
    });
    return rows;
}

std::string TagEngine::layout() const {
    return impl_->layout.ToString();
}

}  // namespace karvello::serve

/*
 * Turns the service's options into the tag layer's layout and tracker options, and renders reads,
 * tag events and present-tag rows as JSON. ReadJson and EventJson share one reused string, so each
 * returned reference holds only until the next call to either. SetOrigin gives both JSON option
 * sets the same origin.
 */
#include "serve/engine.h"

#include <optional>
#include <stdexcept>

#include "karvello/epc.h"

namespace karvello::serve {

namespace {

// An empty text picks the default layout. A parse failure becomes std::invalid_argument quoting
// the text and the parser's error, and that is how the constructor reports a bad layout.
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

TagEngine::TagEngine(const EngineOptions& options)
    : layout_(LayoutOf(options.layout)), tracker_(TrackerOf(options)) {
    // Event lines are asked for the URI; reads_ stays as constructed.
    events_.uri = true;
}

void TagEngine::SetOrigin(TimePoint origin) {
    reads_.origin = origin;
    events_.origin = origin;
}

const std::string& TagEngine::ReadJson(const Read& read, TimePoint at) {
    line_.clear();
    AppendJson(line_, read, at, reads_);
    return line_;
}

const std::string& TagEngine::EventJson(const Event& event) {
    line_.clear();
    AppendJson(line_, event, events_);
    return line_;
}

nlohmann::json TagEngine::Row(const TagView& t) const {
    const auto ms = [&](TimePoint p) {
        // Milliseconds since the events' origin, so rows share the event lines' time base; a time
        // before the origin gives a negative count.
        return std::chrono::duration_cast<std::chrono::milliseconds>(p - events_.origin).count();
    };
    nlohmann::json row = {{"epc", epc::Hex(t.epc)},
                          {"reads", t.reads},
                          {"first", ms(t.first_seen)},
                          {"last", ms(t.last_seen)}};
    if (!t.tid.empty()) row["tid"] = epc::Hex(t.tid);
    if (t.rssi) {
        row["rssi"] = *t.rssi;
        row["rssi_peak"] = *t.rssi_peak;
    }
    if (t.antenna) row["antenna"] = *t.antenna;
    // Identity fields are added only when PC bit 0x0100 is clear and the EPC decodes to an
    // identity; otherwise the row carries the hex EPC alone.
    if ((t.pc & 0x0100) == 0) {
        const epc::Decoded d = epc::Decode(t.epc);
        if (d.identity) {
            row["uri"] = d.identity->IdUri();
            if (auto gtin = d.identity->Gtin14()) row["gtin"] = *gtin;
            if (auto es = d.identity->ElementString()) row["element_string"] = *es;
        }
    }
    return row;
}

}  // namespace karvello::serve

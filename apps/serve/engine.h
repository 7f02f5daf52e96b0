// What the service makes of a reader's inventory, through the tag layer
// (layers/include/karvello/): the layout that splits replies into reads, the tag tracker's
// options, and reads, tag events and the table of the tags present, each in the one JSON form
// of docs/events.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "karvello/json.h"
#include "karvello/read.h"
#include "karvello/tags.h"

namespace karvello::serve {

using SteadyClock = std::chrono::steady_clock;

struct EngineOptions {
    std::string layout;  // the inventory data field's layout (docs/epc.md); empty: the default
    std::chrono::milliseconds absence{2000};     // a tag not read for this long departs
    std::chrono::milliseconds summary_every{0};  // a summary of each present tag; 0: none
    std::chrono::milliseconds report_window{0};  // each tag reported once a window; 0: none
    bool epc_and_tid = false;                    // tags keyed by EPC and TID, not EPC alone
};

class TagEngine {
public:
    // Throws std::invalid_argument for a layout it cannot read.
    explicit TagEngine(const EngineOptions& options);

    const Layout& layout() const { return layout_; }
    const TrackerOptions& tracker() const { return tracker_; }
    // The tracker's origin: times in the JSON are milliseconds since it.
    void SetOrigin(TimePoint origin);

    // One JSON object, no newline, valid until the next call. Reads are written without the
    // GS1 URI (it allocates), tag events with it.
    const std::string& ReadJson(const Read& read, TimePoint at);
    const std::string& EventJson(const Event& event);
    // A present tag: {epc, uri?, reads, first, last, rssi?, antenna?}.
    nlohmann::json Row(const TagView& tag) const;

private:
    Layout layout_;
    TrackerOptions tracker_;
    JsonOptions reads_;
    JsonOptions events_;
    std::string line_;
};

}  // namespace karvello::serve

// What the service makes of a reader's inventory replies, through the tag layer
// (layers/include/karvello/): the replies split into reads by the reader's layout, the tag
// tracker's events, each in the one JSON form of docs/events.md; and the table of the tags present.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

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
    // type: "read", "arrive", "depart", ...; json: one JSON object, no newline.
    using Sink = std::function<void(std::string_view type, const std::string& json)>;

    // Throws std::invalid_argument for a layout it cannot read.
    explicit TagEngine(const EngineOptions& options);
    ~TagEngine();
    TagEngine(const TagEngine&) = delete;
    TagEngine& operator=(const TagEngine&) = delete;

    // One inventory data field, collected at `now`: its reads and the events they cause.
    // Returns the number of reads.
    std::size_t Feed(std::span<const std::uint8_t> field, SteadyClock::time_point now,
                     const Sink& sink);
    // Departures that are due.
    void Poll(SteadyClock::time_point now, const Sink& sink);
    // Every present tag departs (inventory stopped, reader gone).
    void DepartAll(SteadyClock::time_point now, const Sink& sink);
    // The tags present: [{epc, uri?, reads, first, last, rssi?, antenna?}, ...].
    nlohmann::json Table() const;
    // The layout in use, as text.
    std::string layout() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace karvello::serve

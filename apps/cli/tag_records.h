// The live table of the tags and cards a loop has seen, and words as a person reads them. The
// UHF records in replies are read by the tag layer (layers/include/karvello/tag.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hex.h"
#include "output.h"

namespace karvello::cli {

// Words as groups of 4 hex digits: "0000 1A2B".
std::string WordsHex(const ByteString& b);

// Identifiers seen during a loop, with their read counts, shown as a table that is redrawn in
// place on a terminal and written as plain lines (one per read) otherwise. A redrawn table is
// clipped to the terminal's height (it could not be redrawn in place otherwise, and each draw
// would flood the scrollback); the final one is whole.
class SightingTable {
public:
    // columns: the heading of the identifier column and of an optional detail column.
    SightingTable(std::string id_heading, std::string detail_heading, bool live, bool json);

    // A read of id; rssi (dBm) and antenna when the reply reports them (the last ones are shown).
    void Seen(const std::string& id, const std::string& detail,
              std::optional<float> rssi = std::nullopt, std::optional<int> antenna = std::nullopt);
    void Tick(bool final);
    // The JSON value of the table: [{"<id key>": ..., "<detail key>": ..., "count": n,
    // "per_second": reads a second, "rssi": dBm, "antenna": port}, ...] (the last two when
    // reported).
    Json ToJson(const std::string& id_key, const std::string& detail_key) const;
    // The table: identifier, detail, RSSI and antenna (when reported), read count and reads a
    // second since the loop started; with max_lines > 0 at most that many lines, the last one
    // "+N more" when rows are left out.
    std::string Text(int max_lines = 0) const;
    std::size_t size() const { return rows_.size(); }
    long count(const std::string& id) const {
        const auto it = rows_.find(id);
        return it == rows_.end() ? 0 : it->second.count;
    }
    long reads() const { return reads_; }

private:
    struct Row {
        std::string detail;
        long count = 0;
        std::optional<float> rssi;
        std::optional<int> antenna;
    };
    double Rate(const Row& row) const;
    std::string id_heading_;
    std::string detail_heading_;
    bool live_;
    bool json_;
    std::vector<std::string> order_;
    std::map<std::string, Row> rows_;
    long reads_ = 0;
    int drawn_lines_ = 0;
    bool rssi_ = false;     // some row has an RSSI
    bool antenna_ = false;  // some row has an antenna
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace karvello::cli

/*
 * Keeps one row per identifier read during a loop, in the order it was first seen, and renders the
 * rows three ways: a plain line per read as Seen is called, a table that Tick redraws in place on
 * a terminal, or a JSON array from ToJson. Seen updates rows_, order_ and the rssi_/antenna_ flags
 * that decide which columns Text draws; Tick and ToJson only read them. Rates are reads per second
 * since the table was built.
 */
#include "tag_records.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <span>

namespace karvello::cli {

// Splits the bytes into pairs, each written as one 4-digit group, and an odd last byte stays
// alone: five bytes give two 4-digit groups and one 2-digit group. Empty input gives "(none)".
std::string WordsHex(const ByteString& b) {
    std::string s;
    for (std::size_t i = 0; i < b.size(); i += 2) {
        if (i > 0) s += ' ';
        s += ToHex(b.data() + i, std::min<std::size_t>(2, b.size() - i), "");
    }
    return s.empty() ? "(none)" : s;
}

// live_ is off under JSON, so a JSON run neither redraws a table nor prints plain lines, since
// Seen prints only when both are off.
SightingTable::SightingTable(std::string id_heading, std::string detail_heading, bool live,
                             bool json)
    : id_heading_(std::move(id_heading)),
      detail_heading_(std::move(detail_heading)),
      live_(live && !json),
      json_(json) {}

void SightingTable::Seen(const std::string& id, const std::string& detail,
                         std::optional<float> rssi, std::optional<int> antenna) {
    // reads_ counts every call, while rows_ counts distinct ids and order_ keeps their first-seen
    // order for display. A read without RSSI or antenna keeps the row's earlier values.
    ++reads_;
    auto [it, inserted] = rows_.try_emplace(id);
    if (inserted) order_.push_back(id);
    it->second.detail = detail;
    ++it->second.count;
    if (rssi) it->second.rssi = rssi;
    if (antenna) it->second.antenna = antenna;
    // Once any read reports an RSSI or an antenna, that column stays on for every row.
    rssi_ = rssi_ || rssi.has_value();
    antenna_ = antenna_ || antenna.has_value();
    if (!live_ && !json_) {
        std::cout << id;
        if (!detail_heading_.empty()) std::cout << "  " << detail;
        std::cout << "  " << it->second.count << '\n' << std::flush;  // for a reader on a pipe
    }
}

std::string SightingTable::Text(int max_lines) const {
    // Each width is the widest of the heading and the values, so pad never gets a string longer
    // than its width.
    std::size_t w = id_heading_.size();
    std::size_t dw = detail_heading_.size();
    for (const auto& [id, row] : rows_) {
        w = std::max(w, id.size());
        dw = std::max(dw, row.detail.size());
    }
    auto pad = [](const std::string& s, std::size_t n) {
        return s + std::string(n - s.size(), ' ');
    };
    std::string t = pad(id_heading_, w);
    if (!detail_heading_.empty()) t += "  " + pad(detail_heading_, dw);
    if (rssi_) t += "    RSSI";
    if (antenna_) t += "  ANT";
    t += "  COUNT  READS/S\n";
    // The heading, the rows that fit and the "+N more" line.
    std::size_t shown = order_.size();
    // With max_lines 5 and 10 rows, 11 > 5, so 3 rows are shown: the heading, 3 rows and "+7 more"
    // make 5 lines. A table that fits is shown whole.
    if (max_lines > 0 && order_.size() + 1 > static_cast<std::size_t>(max_lines)) {
        shown = static_cast<std::size_t>(std::max(0, max_lines - 2));
    }
    for (const std::string& id : std::span(order_).first(shown)) {
        const Row& row = rows_.at(id);
        t += pad(id, w);
        // Appended piece by piece: GCC 12 at -O3 reports a false overlap (-Wrestrict) for a
        // literal plus a temporary string.
        if (!detail_heading_.empty()) t.append("  ").append(pad(row.detail, dw));
        // cells holds the numeric columns on the right, and used tracks how far earlier snprintf
        // calls wrote, so each call appends after them.
        char cells[64] = "";
        int used = 0;
        if (rssi_) {
            // A row with no RSSI gets blanks of the same width, so the columns stay aligned.
            used += row.rssi ? std::snprintf(cells, sizeof cells, "  %6.1f",
                                             static_cast<double>(*row.rssi))
                             : std::snprintf(cells, sizeof cells, "  %6s", "");
        }
        if (antenna_) {
            const std::string a = row.antenna ? std::to_string(*row.antenna) : "";
            used += std::snprintf(cells + used, sizeof cells - static_cast<std::size_t>(used),
                                  "  %3s", a.c_str());
        }
        std::snprintf(cells + used, sizeof cells - static_cast<std::size_t>(used), "  %5ld  %7.1f",
                      row.count, Rate(row));
        t.append(cells).append("\n");
    }
    if (shown < order_.size()) {
        t.append("+").append(std::to_string(order_.size() - shown)).append(" more\n");
    }
    return t;
}

void SightingTable::Tick(bool final) {
    if (!live_) return;
    // Back to the top of the table drawn last time, clear below, draw again.
    if (drawn_lines_ > 0) std::cout << "\x1b[" << drawn_lines_ << "A\x1b[J";
    // The cursor can go back up at most to the top of the screen: a table drawn for redrawing
    // leaves the last line of the terminal free.
    winsize ws{};
    // When there is no terminal size (not a tty, or the ioctl fails), 24 rows are assumed. At most
    // rows-1 lines are drawn, so the cursor can still get back to the table's top.
    const int rows = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 ? ws.ws_row : 24;
    const std::string t = Text(final ? 0 : std::max(2, rows - 1));
    std::cout << t;
    drawn_lines_ = 0;
    // The count of newlines drawn tells the next Tick how many lines to move up.
    for (char c : t) drawn_lines_ += c == '\n';
    // After the final draw the table stays on screen, and a later Tick draws below it, not over
    // it.
    if (final) drawn_lines_ = 0;
    std::cout.flush();
}

double SightingTable::Rate(const Row& row) const {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Reads per second since construction: 30 reads after 12 s give 2.5, and zero elapsed time
    // gives 0.
    return seconds > 0 ? static_cast<double>(row.count) / seconds : 0.0;
}

Json SightingTable::ToJson(const std::string& id_key, const std::string& detail_key) const {
    Json rows = Json::array();
    for (const std::string& id : order_) {
        const Row& row = rows_.at(id);
        Json r = {{id_key, id}};
        if (!detail_key.empty()) r[detail_key] = row.detail;
        r["count"] = row.count;
        // Rounded to one decimal: 2.46 becomes 24.6, which rounds to 25, giving 2.5.
        r["per_second"] = std::round(Rate(row) * 10) / 10;
        if (row.rssi) r["rssi"] = *row.rssi;
        if (row.antenna) r["antenna"] = *row.antenna;
        rows.push_back(std::move(r));
    }
    return rows;
}

}  // namespace karvello::cli

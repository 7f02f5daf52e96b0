// A tag that owns its bytes, made from a read or a tracked tag, and the readers of the tag
// records that some replies carry around other data.
//
// Read (read.h) and TagView (tags.h) are views into a reply or into a tracker; a Tag is what to
// keep once the reply buffer or the tracker has moved on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "karvello/epc.h"
#include "karvello/read.h"
#include "karvello/tags.h"

namespace karvello {

struct Tag {
    std::vector<std::uint8_t> epc;  // the EPC (or ISO UII) the PC announces
    std::vector<std::uint8_t> tid;  // when the layout has a tid field
    std::uint16_t pc = 0;
    std::optional<float> rssi;  // dBm
    std::optional<std::uint8_t> antenna;
    // A raw read: the bytes that did not fit the layout and why; epc is empty then.
    std::vector<std::uint8_t> raw;
    const char* problem = nullptr;

    bool is_raw() const { return problem != nullptr; }
    // The EPC as upper-case hex ("3074257BF7194E4000001A85").
    std::string EpcHex() const { return epc::Hex(epc); }
    // The EPC as a GS1 identity, when it is one (epc.h).
    epc::Decoded Decode() const { return epc::Decode(epc); }

    static Tag From(const Read& r) {
        Tag t = Common(r);
        if (r.raw()) {
            t.raw.assign(r.record.begin(), r.record.end());
            t.problem = r.problem;
        }
        return t;
    }
    static Tag From(const TagView& v) { return Common(v); }

private:
    // What a read and a tracked tag both have.
    template <class View>
    static Tag Common(const View& v) {
        Tag t;
        t.epc.assign(v.epc.begin(), v.epc.end());
        t.tid.assign(v.tid.begin(), v.tid.end());
        t.pc = v.pc;
        t.rssi = v.rssi;
        t.antenna = v.antenna;
        return t;
    }
};

// The tags a data field names through a layout, in order; a field that does not fit the
// layout gives one raw Tag holding the whole field.
inline std::vector<Tag> SplitTags(ByteView field, const Layout& layout) {
    std::vector<Tag> tags;
    layout.Split(field, [&](const Read& r) { tags.push_back(Tag::From(r)); });
    return tags;
}

// A tag record at the start of a field, in the form the virtual module puts in the replies of
// write, erase, lock, kill, user-special and multi-tag bank reads: a length byte u, then the PC
// word and the EPC (u bytes together). The tag and the bytes after its record; nothing when the
// field does not start with such a record (its PC must announce the EPC's length).
inline std::optional<std::pair<Tag, ByteView>> LeadingRecord(ByteView field) {
    static const Layout record = *Layout::Parse("len pc epc");
    if (field.empty() || field.size() < 1U + field[0]) return std::nullopt;
    const ByteView bytes = field.first(1U + field[0]);
    std::optional<Tag> tag;
    record.Split(bytes, [&](const Read& r) {
        if (!r.raw()) tag = Tag::From(r);
    });
    if (!tag) return std::nullopt;
    return std::pair{std::move(*tag), field.subspan(bytes.size())};
}

// The first of the known inventory record forms (a record per tag, with or without RSSI and
// antenna, after a tag count when `many`) that reads a data field whole; nothing when none does.
inline const Layout* DetectInventoryLayout(ByteView field, bool many) {
    static const std::vector<Layout> kCandidates[2] = {
        {*Layout::Parse("len pc epc"), *Layout::Parse("len pc epc rssi"),
         *Layout::Parse("len pc epc rssi antenna"), *Layout::Parse("len pc epc rssi16"),
         *Layout::Parse("len pc epc rssi16 antenna")},
        {*Layout::Parse("count len pc epc"), *Layout::Parse("count len pc epc rssi"),
         *Layout::Parse("count len pc epc rssi antenna"), *Layout::Parse("count len pc epc rssi16"),
         *Layout::Parse("count len pc epc rssi16 antenna")}};
    for (const Layout& layout : kCandidates[many ? 1 : 0]) {
        bool fits = !field.empty();
        layout.Split(field, [&](const Read& r) { fits = fits && !r.raw(); });
        if (fits) return &layout;
    }
    return nullptr;
}

// The target rule of requests that name their tag by EPC (read, write, erase, lock, kill).
// The module takes the identifier bytes as either a tag's EPC or its PC + EPC and acts on the
// first tag that fits, so an EPC that is also another tag's PC + EPC can act on that tag.
//
// Before the request: the tag of `field` (an inventory's tags) whose PC + EPC is `asked` while
// its EPC is not; the request is unsafe to send while that tag is in the field. Nothing when
// no tag can be mistaken for the one asked for.
inline std::optional<Tag> MistakableTarget(const std::vector<Tag>& field, ByteView asked) {
    if (asked.empty()) return std::nullopt;
    for (const Tag& t : field) {
        if (t.is_raw() || asked.size() != t.epc.size() + 2) continue;
        const bool pc_matches = asked[0] == (t.pc >> 8) && asked[1] == (t.pc & 0xFF);
        if (pc_matches && std::equal(t.epc.begin(), t.epc.end(), asked.begin() + 2)) return t;
    }
    return std::nullopt;
}

// After the request: the tag a reply names (a reply that is one tag record, see LeadingRecord)
// when it is not the tag asked for. Nothing when it is, when nothing was asked for, or when the
// reply names no tag.
inline std::optional<Tag> OtherTagActedOn(ByteView reply, ByteView asked) {
    if (asked.empty()) return std::nullopt;
    auto record = LeadingRecord(reply);
    if (!record || !record->second.empty()) return std::nullopt;
    if (std::equal(asked.begin(), asked.end(), record->first.epc.begin(), record->first.epc.end()))
        return std::nullopt;
    return std::move(record->first);
}

// One tag of a multi-tag bank read: its identity and the bytes read from one or two banks.
struct BankRead {
    Tag tag;
    std::vector<std::uint8_t> first;
    std::vector<std::uint8_t> second;  // the two-bank form only
};

// A multi-tag bank read's data field as the virtual module writes it: a tag count N, then per
// tag its record (see LeadingRecord), a 2-byte byte count (most significant first) and that
// many bytes of the first bank, and in the two-bank form the same for the second bank. Nothing
// when the field does not have exactly that form.
inline std::optional<std::vector<BankRead>> ParseBankReads(ByteView field, bool two) {
    if (field.empty()) return std::nullopt;
    std::vector<BankRead> reads;
    ByteView rest = field.subspan(1);
    auto stretch = [&](std::vector<std::uint8_t>& out) {
        if (rest.size() < 2) return false;
        const std::size_t n = static_cast<std::size_t>(rest[0] << 8 | rest[1]);
        if (rest.size() < 2 + n) return false;
        out.assign(rest.begin() + 2, rest.begin() + static_cast<std::ptrdiff_t>(2 + n));
        rest = rest.subspan(2 + n);
        return true;
    };
    for (std::size_t i = 0; i < field[0]; ++i) {
        auto record = LeadingRecord(rest);
        if (!record) return std::nullopt;
        BankRead r{std::move(record->first), {}, {}};
        rest = record->second;
        if (!stretch(r.first) || (two && !stretch(r.second))) return std::nullopt;
        reads.push_back(std::move(r));
    }
    if (!rest.empty()) return std::nullopt;
    return reads;
}

}  // namespace karvello

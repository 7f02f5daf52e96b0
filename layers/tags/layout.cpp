/*
 * Turns a text such as "pc epc rssi antenna" into a fixed list of fields, checks that the list
 * gives each record a clear extent, and uses it to cut a reader's data field into Read records.
 * Parse splits the text on spaces, commas and tabs and checks each word and size against kNames;
 * ToString writes a layout back in that same syntax. Record reads one record, field by field in
 * layout order, and moves a position that is shared across calls. Split runs Record over the whole
 * field once to check it, then runs it again to hand out the reads.
 */
#include <charconv>

#include "karvello/epc.h"
#include "karvello/read.h"

namespace karvello {
namespace {

using Field = Layout::Field;

// One accepted field word: its spelling, the field it selects, and whether it must carry a ":N"
// size.
struct Name {
    std::string_view text;
    Field field;
    bool sized;  // takes ":N"
};

// Parse finds words here and uses an entry's index into its seen array; ToString uses the same
// table to spell fields back, so each Field appears once here.
constexpr Name kNames[] = {
    {"count", Field::Count, false},     {"len", Field::Len, false},
    {"pc", Field::Pc, false},           {"epc", Field::Epc, false},
    {"rssi", Field::Rssi, false},       {"rssi16", Field::Rssi16, false},
    {"antenna", Field::Antenna, false}, {"tid", Field::Tid, true},
    {"skip", Field::Skip, true},        {"extra", Field::Extra, false},
};
// Parse refuses sizes of 0 and above this, so the later cast of a size to std::uint8_t never
// truncates.
constexpr std::size_t kMaxSized = 64;

// Record reads XPC_W2 only when the PC announces an XPC_W1 and that word has this bit set.
constexpr std::uint16_t kXpcXeb = 0x8000;  // XPC_W1: an XPC_W2 word follows

// Big-endian: bytes 0x12 0x34 at at give 0x1234; the caller has already checked that two bytes
// remain.
std::uint16_t Word(ByteView b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// Sets *error only when the caller passed one; Parse ignores the result and returns nullopt
// itself.
bool Fail(std::string* error, std::string what) {
    if (error != nullptr) *error = std::move(what);
    return false;
}

}  // namespace

// PC word, the EPC whose length the PC gives, then any remaining bytes as extra; this layout meets
// every rule Parse enforces.
Layout Layout::Default() {
    Layout l;
    l.items_[0] = {Field::Pc, 0};
    l.items_[1] = {Field::Epc, 0};
    l.items_[2] = {Field::Extra, 0};
    l.count_ = 3;
    return l;
}

bool Layout::Has(Field f) const {
    for (const Item& i : items()) {
        if (i.field == f) return true;
    }
    return false;
}

std::optional<Layout> Layout::Parse(std::string_view text, std::string* error) {
    Layout l;
    bool seen[std::size(kNames)] = {};
    std::size_t pos = 0;
    while (true) {
        // Separators may lead, trail or repeat, so " pc,,epc " parses like "pc epc"; an empty text
        // adds no items and fails the pc-and-epc rule below.
        pos = text.find_first_not_of(" ,\t", pos);
        if (pos == std::string_view::npos) break;
        // find_first_of returns npos for the last token; the min clamps it to the text's end.
        const std::size_t end = std::min(text.find_first_of(" ,\t", pos), text.size());
        const std::string_view token = text.substr(pos, end - pos);
        pos = end;
        // The part before ':': "tid:12" gives "tid", and a token without ':' gives the whole
        // token.
        const std::string_view word = token.substr(0, token.find(':'));
        const Name* name = nullptr;
        for (const Name& n : kNames) {
            if (n.text == word) name = &n;
        }
        // Appended, not "\"" + std::string(token): GCC 12 at -O3 warns falsely (-Wrestrict) there.
        const std::string quoted = std::string("\"").append(token).append("\"");
        if (name == nullptr) {
            Fail(error, "unknown field " + quoted +
                            " (fields: count len pc epc rssi rssi16 antenna tid:N skip:N extra)");
            return std::nullopt;
        }
        Item item{name->field, 0};
        if (name->sized) {
            unsigned n = 0;
            // "tid:12" gives "12"; "tid" and "tid:" give nothing, which is refused below.
            const std::string_view digits =
                token.size() > word.size() ? token.substr(word.size() + 1) : std::string_view{};
            const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            // Refuses trailing characters ("tid:12x"), a sign (from_chars reads none for an
            // unsigned type), overflow, 0 and anything above 64.
            if (digits.empty() || ec != std::errc{} || p != digits.data() + digits.size() ||
                n == 0 || n > kMaxSized) {
                Fail(error, quoted + ": give its size in bytes, 1 to 64, e.g. " +
                                std::string(word) + ":12");
                return std::nullopt;
            }
            item.size = static_cast<std::uint8_t>(n);
        } else if (token.size() != word.size()) {
            Fail(error, quoted + ": this field has no size");
            return std::nullopt;
        }
        const auto index = static_cast<std::size_t>(name - kNames);
        // Skip may appear several times to pass over several gaps; any other field may appear only
        // once.
        if (seen[index] && item.field != Field::Skip) {
            Fail(error, quoted + " appears twice");
            return std::nullopt;
        }
        seen[index] = true;
        // Checked before the store, so count_ never goes past items_.
        if (l.count_ == kMaxItems) {
            Fail(error, "more than 16 fields");
            return std::nullopt;
        }
        l.items_[l.count_++] = item;
    }

    // The rules that make a record's extent unambiguous.
    const auto items = l.items();
    // kMaxItems means "absent", because no item index reaches it.
    std::size_t pc_at = kMaxItems;
    std::size_t len_at = kMaxItems;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Field f = items[i].field;
        if (f == Field::Pc) pc_at = i;
        if (f == Field::Len) len_at = i;
        if (f == Field::Count && i != 0) {
            Fail(error, "\"count\" can only be the first field");
            return std::nullopt;
        }
        if (f == Field::Extra && i + 1 != items.size()) {
            Fail(error, "\"extra\" can only be the last field");
            return std::nullopt;
        }
    }
    if (pc_at == kMaxItems || !l.Has(Field::Epc)) {
        Fail(error, "a layout needs \"pc\" and \"epc\"");
        return std::nullopt;
    }
    // Record works out the EPC's length from the PC it has just read, so the EPC must come next;
    // the size test comes first so that items[pc_at + 1] is never read past the end.
    if (pc_at + 1 == items.size() || items[pc_at + 1].field != Field::Epc) {
        Fail(error, "\"epc\" must come right after \"pc\"");
        return std::nullopt;
    }
    // Record compares the length byte when it reaches the EPC, so a len placed after pc would
    // never be compared.
    if (len_at != kMaxItems && len_at > pc_at) {
        Fail(error,
             "\"len\" counts the bytes up to the end of the EPC: it must come before \"pc\"");
        return std::nullopt;
    }
    // Counted records sit back to back, and extra would swallow every record after the first.
    if (l.counted() && l.Has(Field::Extra)) {
        Fail(error, "\"extra\" takes the rest of the field, so it cannot follow \"count\"");
        return std::nullopt;
    }
    return l;
}

// Gives the syntax Parse accepts, one space between fields: Default gives "pc epc extra", and a
// 12-byte tid gives "tid:12".
std::string Layout::ToString() const {
    std::string s;
    for (const Item& i : items()) {
        for (const Name& n : kNames) {
            if (n.field != i.field) continue;
            if (!s.empty()) s += ' ';
            s += n.text;
            if (n.sized) s.append(":").append(std::to_string(i.size));
        }
    }
    return s;
}

// Returns a problem text with pos unchanged, or nullptr with pos past the record. epc, tid, extra
// and record are subspans of field, and fields that are absent are left as out had them, so
// callers pass a fresh Read.
const char* Layout::Record(ByteView field, std::size_t& pos, Read& out) const {
    const std::size_t start = pos;
    std::size_t p = pos;
    std::size_t len_value = 0;
    std::size_t len_from = 0;
    bool has_len = false;
    // Never underflows: each step checks the bytes left before it moves p.
    const auto left = [&] { return field.size() - p; };
    for (const Item& item : items()) {
        switch (item.field) {
            // Split has already taken the count byte at the field's start.
            case Field::Count:
                break;  // read by Split
            case Field::Len:
                if (left() < 1) return "the field ends before the length byte";
                // If the PC announces 6 EPC words and no XPC, the length byte must be 14: the PC's
                // 2 bytes plus the EPC's 12, counted from the byte after it.
                len_value = field[p++];
                len_from = p;
                has_len = true;
                break;
            case Field::Pc: {
                if (left() < 2) return "the field ends inside the PC word";
                out.pc = Word(field, p);
                p += 2;
                if (epc::DecodePc(out.pc).xi) {
                    if (left() < 2) return "the field ends inside the XPC_W1 word the PC announces";
                    out.xpc_w1 = Word(field, p);
                    p += 2;
                    if ((*out.xpc_w1 & kXpcXeb) != 0) {
                        if (left() < 2) return "the field ends inside the XPC_W2 word";
                        out.xpc_w2 = Word(field, p);
                        p += 2;
                    }
                }
                break;
            }
            case Field::Epc: {
                // Parse puts Epc right after Pc, so out.pc is this record's PC; 6 words give 12
                // bytes.
                const auto n = static_cast<std::size_t>(2 * epc::DecodePc(out.pc).epc_words);
                if (left() < n) return "the field ends inside the EPC the PC word announces";
                out.epc = field.subspan(p, n);
                p += n;
                if (has_len && p - len_from != len_value) {
                    return "the length byte disagrees with the PC word's length";
                }
                break;
            }
            case Field::Rssi:
                if (left() < 1) return "the field ends before the RSSI byte";
                // A signed byte: 0xC3 gives -61.0.
                out.rssi = static_cast<float>(static_cast<std::int8_t>(field[p++]));
                break;
            case Field::Rssi16:
                if (left() < 2) return "the field ends inside the RSSI";
                // Signed tenths: 0xFD9A is -614, which gives -61.4.
                out.rssi = static_cast<float>(static_cast<std::int16_t>(Word(field, p))) / 10.0F;
                p += 2;
                break;
            case Field::Antenna:
                if (left() < 1) return "the field ends before the antenna byte";
                out.antenna = field[p++];
                break;
            case Field::Tid:
            case Field::Skip:
                // Both fields consume item.size bytes; only Tid keeps them, as a view.
                if (left() < item.size) return "the field ends inside a fixed-size field";
                if (item.field == Field::Tid) out.tid = field.subspan(p, item.size);
                p += item.size;
                break;
            case Field::Extra:
                // Takes every remaining byte, which may be none; Parse makes this the last field.
                out.extra = field.subspan(p);
                p = field.size();
                break;
        }
    }
    out.record = field.subspan(start, p - start);
    pos = p;
    return nullptr;
}

// Returns how many reads reached sink: the count byte's value for a counted layout, otherwise 1. A
// failing field gives exactly one raw read.
std::size_t Layout::Split(ByteView field, ReadSink sink) const {
    // The whole field is checked before the first read is handed out, so that a field that
    // fails late is not half delivered.
    const char* problem = nullptr;
    // Without a count byte the field holds exactly one record.
    std::size_t records = 1;
    std::size_t first = 0;
    if (field.empty()) {
        problem = "the data field is empty";
    } else if (counted()) {
        // A count of 3 means three records after byte 0; a count of 0 with nothing after it
        // passes, delivers no reads and returns 0.
        records = field[0];
        first = 1;
    }
    std::size_t pos = first;
    for (std::size_t i = 0; problem == nullptr && i < records; ++i) {
        Read scratch;
        problem = Record(field, pos, scratch);
    }
    // Leftover bytes are an error; a layout that ends in extra always reaches the end.
    if (problem == nullptr && pos != field.size()) {
        problem = counted() ? "bytes left over after the records the count byte announces"
                            : "bytes left over after the record";
    }
    if (problem != nullptr) {
        // The raw read carries the whole field, whatever its count says.
        Read raw;
        raw.record = field;
        raw.problem = problem;
        sink(raw);
        return 1;
    }
    pos = first;
    for (std::size_t i = 0; i < records; ++i) {
        Read read;
        // The same layout on the same bytes passed the check above, so this call cannot fail and
        // its result is ignored.
        Record(field, pos, read);
        sink(read);
    }
    return records;
}

}  // namespace karvello

/*
 * Builds a table of LLRP message and parameter types from a compiled-in text definition, then
 * decodes and encodes LLRP messages as trees of Nodes checked against that table. Table::Get
 * parses the rows once and resolves the parameter names each row refers to; Node::Of and every
 * decode or encode step look types up there. Decode checks the 10-byte header, then a Decoder
 * reads fields and nested parameters recursively, checks their order and count against the row's
 * refs, and on failure leaves a status, text, field index and parameter-type path in a
 * DecodeError. Encode writes the same layout, leaving each length as zero until its contents are
 * written and then patching it. StatusOf turns a DecodeError into an LLRPStatus tree of nested
 * ParameterError and FieldError nodes.
 */
#include "llrp/codec.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace karvello::llrp {

namespace {

// The raw rows of the type table, parsed by Table's constructor on the first call to Table::Get.
constexpr std::string_view kTableText =
#include "llrp/types.def"
    ;

// A parameter of this type is skipped whole when decoding, without a table entry.
constexpr std::uint16_t kCustom = 1023;
// Message and parameter types are 10 bits wide on the wire (two bits of the first header byte plus
// the second), so 0..1023 fit and the index vectors get 1024 slots.
constexpr std::size_t kMaxType = 1024;

// Strips spaces and tabs at both ends and a trailing carriage return, so rows with CRLF line ends
// parse the same.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Keeps empty parts and trims each one: "a, ,b" gives three parts with an empty middle, and an
// empty input gives one empty part, which is why callers test for empty before splitting a field
// or ref list.
std::vector<std::string_view> Split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    while (true) {
        const std::size_t at = s.find(sep);
        parts.push_back(Trim(s.substr(0, at)));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// The whole string must be decimal digits: "", "12x" or a value too large for unsigned throws,
// naming the row.
unsigned Number(std::string_view s, std::string_view row) {
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size())
        throw std::logic_error("types.def: bad number \"" + std::string(s) +
                               "\" in: " + std::string(row));
    return v;
}

// Maps a kind's spelling in the table to its Kind and its byte size; bit kinds are not listed
// here.
struct KindName {
    std::string_view name;
    Kind kind;
    std::size_t size;  // fixed size in bytes, 0: variable
};
constexpr KindName kKinds[] = {
    {"u8", Kind::U8, 1},       {"s8", Kind::S8, 1},       {"u16", Kind::U16, 2},
    {"s16", Kind::S16, 2},     {"u32", Kind::U32, 4},     {"s32", Kind::S32, 4},
    {"u64", Kind::U64, 8},     {"u96", Kind::U96, 12},    {"u1v", Kind::U1v, 0},
    {"u8v", Kind::U8v, 0},     {"u16v", Kind::U16v, 0},   {"u32v", Kind::U32v, 0},
    {"utf8v", Kind::Utf8v, 0}, {"bytes", Kind::Bytes, 0},
};

// 0 for counted and raw-byte kinds and for bit kinds, which are not in kKinds; callers test
// IsBitField first.
std::size_t FixedSize(Kind k) {
    for (const KindName& n : kKinds)
        if (n.kind == k) return n.size;
    return 0;
}

// Width of one item of a counted array; the default of 1 is not used by the item loops, which only
// reach this for U8v, U16v and U32v.
std::size_t ItemSize(Kind k) {
    switch (k) {
        case Kind::U8v:
            return 1;
        case Kind::U16v:
            return 2;
        case Kind::U32v:
            return 4;
        default:
            return 1;
    }
}

// Bit fields are packed most significant bit first and have no byte size of their own.
bool IsBitField(Kind k) {
    return k == Kind::Bits || k == Kind::Reserved;
}

// Accepts three forms: "-N" for N reserved bits with no name, "name kind" for a listed kind, and
// "name uK" with K from 1 to 7 for a K-bit field; "x u8" matches the byte kind u8 first, not the
// bit form.
FieldDef ParseField(std::string_view text, std::string_view row) {
    FieldDef f;
    if (text.starts_with('-')) {
        f.kind = Kind::Reserved;
        f.bits = static_cast<std::uint8_t>(Number(text.substr(1), row));
        return f;
    }
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos)
        throw std::logic_error("types.def: field without a kind in: " + std::string(row));
    f.name = std::string(text.substr(0, space));
    const std::string_view kind = Trim(text.substr(space + 1));
    for (const KindName& n : kKinds) {
        if (n.name == kind) {
            f.kind = n.kind;
            return f;
        }
    }
    // Only a single digit is read, so a named bit field is 1 to 7 bits wide.
    if (kind.size() == 2 && kind[0] == 'u' && kind[1] >= '1' && kind[1] <= '7') {
        f.kind = Kind::Bits;
        f.bits = static_cast<std::uint8_t>(kind[1] - '0');
        return f;
    }
    throw std::logic_error("types.def: unknown kind \"" + std::string(kind) +
                           "\" in: " + std::string(row));
}

}  // namespace

// Linear search; -1 when absent, and the first match if a row repeats a name.
int TypeDef::Field(std::string_view field_name) const {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == field_name) return static_cast<int>(i);
    return -1;
}

Table::Table() : messages_(kMaxType, -1), parameters_(kMaxType, -1) {
    // Pass 1: the rows; pass 2: the parameter names they refer to, now that all are known.
    std::vector<std::vector<std::vector<std::string_view>>> refs;
    // One suffix character per ref, ' ' when the ref has none.
    std::vector<std::vector<char>> repeats;
    for (std::string_view line : Split(kTableText, '\n')) {
        // Blank lines and lines starting with // are skipped.
        if (line.empty() || line.starts_with("//")) continue;
        // A row is "M|P TYPE Name | fields | refs", with fields and refs comma-separated.
        const std::vector<std::string_view> parts = Split(line, '|');
        if (parts.size() != 3)
            throw std::logic_error("types.def: expected 3 parts in: " + std::string(line));
        // Runs of spaces give empty words, which are dropped before counting.
        const std::vector<std::string_view> head = Split(parts[0], ' ');
        std::vector<std::string_view> words;
        for (std::string_view w : head)
            if (!w.empty()) words.push_back(w);
        if (words.size() != 3 || (words[0] != "M" && words[0] != "P"))
            throw std::logic_error("types.def: expected M|P TYPE Name in: " + std::string(line));
        TypeDef t;
        t.message = words[0] == "M";
        t.type = static_cast<std::uint16_t>(Number(words[1], line));
        t.name = std::string(words[2]);
        if (t.type >= kMaxType) throw std::logic_error("types.def: type out of range: " + t.name);
        // An empty field part means a type with no fields.
        if (!parts[1].empty())
            for (std::string_view f : Split(parts[1], ',')) t.fields.push_back(ParseField(f, line));
        std::vector<std::vector<std::string_view>> row_refs;
        std::vector<char> row_repeats;
        if (!parts[2].empty()) {
            // Each ref is a list of alternatives split on '/', with an optional ?, * or + suffix:
            // "A/B*" gives names A and B and repeat '*'.
            for (std::string_view r : Split(parts[2], ',')) {
                char rep = ' ';
                if (!r.empty() && (r.back() == '?' || r.back() == '*' || r.back() == '+')) {
                    rep = r.back();
                    r.remove_suffix(1);
                }
                row_refs.push_back(Split(r, '/'));
                row_repeats.push_back(rep);
            }
        }
        // Bit fields must fill whole bytes before a byte field and at the end.
        unsigned bits = 0;
        // Byte size of the fixed fields, with bits counting pending bit-field bits: u3 then u5
        // then u16 gives 8 bits, flushed as 1 byte, then 2, so fixed is 3.
        std::size_t fixed = 0;
        bool variable = false;
        for (const FieldDef& f : t.fields) {
            if (IsBitField(f.kind)) {
                bits += f.bits;
                continue;
            }
            if (bits % 8 != 0)
                throw std::logic_error("types.def: bit fields not byte-aligned in " + t.name);
            fixed += bits / 8;
            bits = 0;
            // Counted and raw-byte kinds have size 0, which marks the type as variable.
            if (FixedSize(f.kind) == 0) variable = true;
            fixed += FixedSize(f.kind);
        }
        if (bits % 8 != 0)
            throw std::logic_error("types.def: bit fields not byte-aligned in " + t.name);
        fixed += bits / 8;
        // A parameter below 128 is TV: its one header byte holds a 7-bit type and no length, so
        // its size has to come from the table, and it may not hold variable fields or
        // sub-parameters.
        t.tv = !t.message && t.type < 128;
        if (t.tv) {
            if (variable || !row_refs.empty())
                throw std::logic_error("types.def: TV parameter of variable size: " + t.name);
            t.tv_size = fixed;
        }
        // Messages and parameters are indexed apart, so one number can be both a message type and
        // a parameter type.
        std::vector<int>& index = t.message ? messages_ : parameters_;
        // A repeated type number is rejected, but a repeated name is not; Named returns the first
        // row with it.
        if (index[t.type] != -1) throw std::logic_error("types.def: type twice: " + t.name);
        // The slot holds the position in types_; refs and repeats are pushed in step so index i
        // matches in all three.
        index[t.type] = static_cast<int>(types_.size());
        types_.push_back(std::move(t));
        refs.push_back(std::move(row_refs));
        repeats.push_back(std::move(row_repeats));
    }
    // Pass 2: every ref name has to name a parameter row somewhere in the table, earlier or later.
    for (std::size_t i = 0; i < types_.size(); ++i) {
        for (std::size_t r = 0; r < refs[i].size(); ++r) {
            RefDef ref;
            for (std::string_view name : refs[i][r]) {
                const TypeDef* p = Named(name);
                if (p == nullptr || p->message)
                    throw std::logic_error("types.def: " + types_[i].name +
                                           " holds an unknown parameter " + std::string(name));
                ref.types.push_back(p->type);
            }
            const char rep = repeats[i][r];
            // No suffix means exactly one, ? zero or one, * any number, + at least one.
            ref.min = (rep == '?' || rep == '*') ? 0 : 1;
            ref.many = rep == '*' || rep == '+';
            types_[i].refs.push_back(std::move(ref));
        }
    }
}

// Built on first call; a malformed table throws from that call, and concurrent first calls build
// it once, as the language guarantees for function-local statics.
const Table& Table::Get() {
    static const Table table;
    return table;
}

// nullptr for a number outside 0..1023 or one with no message row; Parameter below works the same.
const TypeDef* Table::Message(std::uint16_t type) const {
    if (type >= kMaxType || messages_[type] < 0) return nullptr;
    return &types_[static_cast<std::size_t>(messages_[type])];
}

const TypeDef* Table::Parameter(std::uint16_t type) const {
    if (type >= kMaxType || parameters_[type] < 0) return nullptr;
    return &types_[static_cast<std::size_t>(parameters_[type])];
}

// Searches messages and parameters alike, so a name resolves to whichever row comes first.
const TypeDef* Table::Named(std::string_view name) const {
    for (const TypeDef& t : types_)
        if (t.name == name) return &t;
    return nullptr;
}

// ---- Nodes ----

Node Node::Of(std::string_view name) {
    // Throws for an unknown name; fields get one default Value per field of the row.
    Node n;
    n.def = Table::Get().Named(name);
    if (n.def == nullptr)
        throw std::invalid_argument("no LLRP message or parameter " + std::string(name));
    n.fields.resize(n.def->fields.size());
    return n;
}

// Throws when the row has no field of that name.
Value& Node::field(std::string_view name) {
    const int i = def->Field(name);
    if (i < 0) throw std::invalid_argument(def->name + " has no field " + std::string(name));
    return fields[static_cast<std::size_t>(i)];
}

const Value& Node::field(std::string_view name) const {
    // Reuses the non-const lookup, which only reads the node.
    return const_cast<Node*>(this)->field(name);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
}

// No range check here: Encode rejects a value too wide for the field's kind.
Node& Node::set(std::string_view name, std::uint64_t n) {
    field(name).n = n;
    return *this;
}

// For a U1v field the bit count becomes whole bytes, 3 bytes giving 24 bits; any other count has
// to be set with set(name, n) afterwards.
Node& Node::set(std::string_view name, std::vector<std::uint8_t> bytes) {
    Value& v = field(name);
    if (def->fields[static_cast<std::size_t>(def->Field(name))].kind == Kind::U1v)
        v.n = bytes.size() * 8;
    v.bytes = std::move(bytes);
    return *this;
}

Node& Node::set_items(std::string_view name, std::vector<std::uint32_t> items) {
    field(name).items = std::move(items);
    return *this;
}

// Stores the text's bytes as they are; nothing checks them as UTF-8.
Node& Node::set_text(std::string_view name, std::string_view text) {
    field(name).bytes.assign(text.begin(), text.end());
    return *this;
}

std::string Node::text(std::string_view name) const {
    const Value& v = field(name);
    return {v.bytes.begin(), v.bytes.end()};
}

// Children are encoded in the order they are added; only decoding checks their order against the
// table.
Node& Node::add(Node child) {
    children.push_back(std::move(child));
    return *this;
}

// The first child with that name, or nullptr.
const Node* Node::find(std::string_view name) const {
    for (const Node& c : children)
        if (c.def->name == name) return &c;
    return nullptr;
}

Node* Node::find(std::string_view name) {
    for (Node& c : children)
        if (c.def->name == name) return &c;
    return nullptr;
}

// Every child with that name, in the order they appear.
std::vector<const Node*> Node::all(std::string_view name) const {
    std::vector<const Node*> out;
    for (const Node& c : children)
        if (c.def->name == name) out.push_back(&c);
    return out;
}

// ---- Decoding ----

Header ReadHeader(std::span<const std::uint8_t> b) {
    // Reads 10 bytes, so the caller checks the size first. First byte 0x04 and second 0x3D give
    // version (0x04 >> 2) & 7 = 1 and type 0 << 8 | 0x3D = 61; length and id are big-endian 32-bit
    // values.
    Header h;
    h.version = static_cast<std::uint8_t>((b[0] >> 2) & 0x07);
    h.type = static_cast<std::uint16_t>(((b[0] & 0x03) << 8) | b[1]);
    h.length = (std::uint32_t{b[2]} << 24) | (std::uint32_t{b[3]} << 16) |
               (std::uint32_t{b[4]} << 8) | b[5];
    h.id = (std::uint32_t{b[6]} << 24) | (std::uint32_t{b[7]} << 16) | (std::uint32_t{b[8]} << 8) |
           b[9];
    return h;
}

namespace {

// Text for error messages: the parameter's name, or its number when the table has no row for it.
std::string Name(std::uint16_t type) {
    const TypeDef* d = Table::Get().Parameter(type);
    return d != nullptr ? d->name : "parameter type " + std::to_string(type);
}

// Reads one message body recursively; path_ holds the types of the parameters entered so far,
// outermost first, and is copied into the error when reading fails.
class Decoder {
public:
    Decoder(std::span<const std::uint8_t> bytes, DecodeError& error) : b_(bytes), error_(error) {}

    // The fields and parameters of `node` (its def set) in b_[pos, end).
    bool Body(Node& node, std::size_t pos, std::size_t end, int depth) {
        // Each node gets one Value per field of its row before its fields are read.
        node.fields.resize(node.def->fields.size());
        if (!Fields(node, pos, end)) return false;
        // Whatever follows the fields inside the range is a run of parameters.
        while (pos < end) {
            const std::uint8_t first = b_[pos];
            Node child;
            std::size_t length = 0;
            // A set high bit marks a TV parameter, with its type in the low 7 bits.
            if ((first & 0x80) != 0) {
                const auto type = static_cast<std::uint16_t>(first & 0x7f);
                child.def = Table::Get().Parameter(type);
                if (child.def == nullptr || !child.def->tv) {
                    // A TV parameter's length is known only from its type: nothing after an
                    // unknown one can be read.
                    return Fail(kUnknownParameter, type,
                                "unknown TV parameter type " + std::to_string(type) + " in " +
                                    node.def->name);
                }
                // One header byte plus the fixed field bytes from the table.
                length = 1 + child.def->tv_size;
                if (pos + length > end)
                    return Fail(kParameterError, type,
                                child.def->name + " runs past the end of " + node.def->name);
                // Pushed before the depth check so the error path ends at the parameter that goes
                // too deep.
                path_.push_back(type);
                if (depth + 1 > kMaxDepth) return Fail(kOverflowParameter, "nested too deep");
                std::size_t p = pos + 1;
                if (!Body(child, p, pos + length, depth + 1)) return false;
                // Popped only after success; on failure path_ keeps the chain that Fail copied.
                path_.pop_back();
            } else {
                // A TLV header is 4 bytes: 01 2C 00 0C gives type (0x01 & 3) << 8 | 0x2C = 300 and
                // length 12, which counts the header, so 8 bytes of body.
                if (pos + 4 > end)
                    return Fail(kParameterError, 0,
                                std::to_string(end - pos) + " stray byte(s) at the end of " +
                                    node.def->name);
                const auto type = static_cast<std::uint16_t>(((first & 0x03) << 8) | b_[pos + 1]);
                length = (std::size_t{b_[pos + 2]} << 8) | b_[pos + 3];
                // A length under 4 would not cover its own header, and a length of 0 would never
                // move pos forward.
                if (length < 4 || pos + length > end) {
                    return Fail(kParameterError, type,
                                Name(type) + " says it is " + std::to_string(length) +
                                    " bytes long, but " + std::to_string(end - pos) +
                                    " remain in " + node.def->name);
                }
                if (type == kCustom) {  // a vendor's extension: skipped whole
                    pos += length;
                    continue;
                }
                child.def = Table::Get().Parameter(type);
                // A number that the table gives to a TV parameter is not accepted in TLV form.
                if (child.def == nullptr || child.def->tv)
                    return Fail(
                        kUnknownParameter, type,
                        "unknown parameter type " + std::to_string(type) + " in " + node.def->name);
                path_.push_back(type);
                if (depth + 1 > kMaxDepth) return Fail(kOverflowParameter, "nested too deep");
                if (!Body(child, pos + 4, pos + length, depth + 1)) return false;
                path_.pop_back();
            }
            // Children keep their order on the wire; Order checks it once all are read.
            node.children.push_back(std::move(child));
            pos += length;
        }
        return Order(node);
    }

    // Always returns false so callers can return its result; the path copied is the one at the
    // moment of failure.
    bool Fail(std::uint16_t status, std::string text) {
        error_.status = status;
        error_.path = path_;
        error_.text = std::move(text);
        return false;
    }
    // Type 0 means there is no type to add; otherwise the path ends at the offending parameter.
    bool Fail(std::uint16_t status, std::uint16_t type, std::string text) {
        if (type != 0) path_.push_back(type);
        return Fail(status, std::move(text));
    }

private:
    // Reads the fields from pos, leaving pos after them.
    bool Fields(Node& node, std::size_t& pos, std::size_t end) {
        // Bits go most significant first: u3 then u5 over 0xA5 (10100101) read 101 = 5 and 00101 =
        // 5.
        unsigned bit = 0;  // bits of b_[pos] already taken
        for (std::size_t i = 0; i < node.def->fields.size(); ++i) {
            const FieldDef& f = node.def->fields[i];
            Value& v = node.fields[i];
            if (IsBitField(f.kind)) {
                if (pos >= end) return Short(node, i);
                std::uint64_t n = 0;
                for (unsigned k = 0; k < f.bits; ++k) {
                    n = (n << 1) | ((b_[pos] >> (7 - bit)) & 1u);
                    if (++bit == 8) {
                        bit = 0;
                        ++pos;
                        // Checked only when more bits of this field remain; a field that ends
                        // exactly at the range end is fine, and the next field checks for itself.
                        if (k + 1 < f.bits && pos >= end) return Short(node, i);
                    }
                }
                // Reserved bits are read and dropped.
                if (f.kind == Kind::Bits) v.n = n;
                continue;
            }
            if (const std::size_t size = FixedSize(f.kind); size != 0) {
                if (end - pos < size) return Short(node, i);
                // A 96-bit value does not fit in n, so its 12 bytes are kept as they are.
                if (f.kind == Kind::U96) {
                    v.bytes.assign(b_.begin() + static_cast<std::ptrdiff_t>(pos),
                                   b_.begin() + static_cast<std::ptrdiff_t>(pos + size));
                } else {
                    std::uint64_t n = 0;
                    for (std::size_t k = 0; k < size; ++k) n = (n << 8) | b_[pos + k];
                    // Signed kinds are sign-extended into n: S16 bytes FF FE give 0xFFFE, then -2,
                    // stored as 0xFFFFFFFFFFFFFFFE, the form the encoder's range check expects.
                    if (f.kind == Kind::S8)
                        n = static_cast<std::uint64_t>(std::int64_t{static_cast<std::int8_t>(n)});
                    if (f.kind == Kind::S16)
                        n = static_cast<std::uint64_t>(std::int64_t{static_cast<std::int16_t>(n)});
                    if (f.kind == Kind::S32)
                        n = static_cast<std::uint64_t>(std::int64_t{static_cast<std::int32_t>(n)});
                    v.n = n;
                }
                pos += size;
                continue;
            }
            // A raw-byte field takes everything up to the end of the node, so nothing after it is
            // read.
            if (f.kind == Kind::Bytes) {
                v.bytes.assign(b_.begin() + static_cast<std::ptrdiff_t>(pos),
                               b_.begin() + static_cast<std::ptrdiff_t>(end));
                pos = end;
                continue;
            }
            // Counted fields start with a 16-bit big-endian count.
            if (end - pos < 2) return Short(node, i);
            const std::size_t count = (std::size_t{b_[pos]} << 8) | b_[pos + 1];
            pos += 2;
            std::size_t size = count;
            // A U1v count is in bits, so 13 bits take 2 bytes; a Utf8v count is in bytes.
            if (f.kind == Kind::U1v) size = (count + 7) / 8;
            // With a 16-bit count the size is at most 65535 * 4, so the product cannot overflow.
            if (f.kind == Kind::U8v || f.kind == Kind::U16v || f.kind == Kind::U32v)
                size = count * ItemSize(f.kind);
            if (end - pos < size) return Short(node, i);
            const auto from = b_.begin() + static_cast<std::ptrdiff_t>(pos);
            if (f.kind == Kind::U1v || f.kind == Kind::Utf8v) {
                v.bytes.assign(from, from + static_cast<std::ptrdiff_t>(size));
                // A U1v field keeps its bit count in n beside the bytes.
                if (f.kind == Kind::U1v) v.n = count;
            } else {
                const std::size_t item = ItemSize(f.kind);
                v.items.resize(count);
                for (std::size_t k = 0; k < count; ++k) {
                    std::uint32_t n = 0;
                    for (std::size_t j = 0; j < item; ++j) n = (n << 8) | b_[pos + k * item + j];
                    v.items[k] = n;
                }
            }
            pos += size;
        }
        return true;
    }

    // Records which field ran short before failing.
    bool Short(const Node& node, std::size_t field) {
        error_.field = static_cast<int>(field);
        return Fail(kFieldError, node.def->name + "." + node.def->fields[field].name +
                                     " runs past the end of " + node.def->name);
    }

    // The parameters in the order and number the table allows.
    bool Order(const Node& node) {
        // One cursor r walks the refs in order and count is how many children matched refs[r]:
        // with refs A, B*, C? the children A B B C match A once, B twice and C once.
        const std::vector<RefDef>& refs = node.def->refs;
        std::size_t r = 0;
        std::size_t count = 0;
        auto fits = [&](const RefDef& ref, std::uint16_t t) {
            return std::find(ref.types.begin(), ref.types.end(), t) != ref.types.end();
        };
        for (const Node& c : node.children) {
            while (r < refs.size() && !fits(refs[r], c.type())) {
                if (count < refs[r].min) return Missing(node, refs[r]);
                ++r;
                count = 0;
            }
            // No later ref fits: if an earlier one does, the child came too late or too often;
            // otherwise it has no place in this node.
            if (r == refs.size()) {
                const bool earlier = std::any_of(
                    refs.begin(), refs.end(), [&](const RefDef& x) { return fits(x, c.type()); });
                return Fail(
                    earlier ? kDuplicateParameter : kUnexpectedParameter, c.type(),
                    c.def->name +
                        (earlier ? " repeated or out of order in " : " does not belong in ") +
                        node.def->name);
            }
            if (++count > 1 && !refs[r].many)
                return Fail(kDuplicateParameter, c.type(),
                            c.def->name + " more than once in " + node.def->name);
        }
        // Refs never reached must allow zero; the current one is checked with its own count.
        for (; r < refs.size(); ++r, count = 0)
            if (count < refs[r].min) return Missing(node, refs[r]);
        return true;
    }

    // Lists every alternative of the ref; the path names the first.
    bool Missing(const Node& node, const RefDef& ref) {
        std::string names;
        for (std::uint16_t t : ref.types) names += (names.empty() ? "" : " or ") + Name(t);
        return Fail(kMissingParameter, ref.types.front(), node.def->name + " lacks " + names);
    }

    std::span<const std::uint8_t> b_;
    DecodeError& error_;
    std::vector<std::uint16_t> path_;
};

}  // namespace

// Both outputs are reset first; on failure out keeps the version, id and whatever body was read
// before the error.
bool Decode(std::span<const std::uint8_t> bytes, Message& out, DecodeError& error) {
    error = DecodeError{};
    out = Message{};
    if (bytes.size() < kHeaderSize) {
        error.status = kParameterError;
        error.text = "a message is at least 10 bytes long";
        return false;
    }
    const Header h = ReadHeader(bytes);
    out.version = h.version;
    out.id = h.id;
    // The length must match exactly, so the caller passes one whole message and no more.
    if (h.length != bytes.size()) {
        error.status = kParameterError;
        error.text = "the header says " + std::to_string(h.length) + " bytes, the message has " +
                     std::to_string(bytes.size());
        return false;
    }
    // Only version 1 is read.
    if (h.version != 1) {
        error.status = kUnsupportedVersion;
        error.text = "LLRP version " + std::to_string(h.version) + " is not supported (1: 1.0.1)";
        return false;
    }
    out.body.def = Table::Get().Message(h.type);
    if (out.body.def == nullptr) {
        error.status = kUnsupportedMessage;
        error.text = "unknown message type " + std::to_string(h.type);
        return false;
    }
    // path_ starts empty, so an error in the message's own fields has an empty path.
    Decoder d(bytes, error);
    return d.Body(out.body, kHeaderSize, bytes.size(), 0);
}

// ---- Encoding ----

namespace {

// Writes the low `size` bytes big-endian; higher bits are dropped, so callers check the range
// first.
void Put(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t size) {
    for (std::size_t k = size; k-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

// Overwrites a placeholder written earlier with the same big-endian layout.
void Patch(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v, std::size_t size) {
    for (std::size_t k = 0; k < size; ++k)
        out[at + k] = static_cast<std::uint8_t>(v >> (8 * (size - 1 - k)));
}

[[noreturn]] void Bad(const Node& n, const FieldDef& f, const std::string& why) {
    throw std::invalid_argument("LLRP " + n.def->name + "." + f.name + ": " + why);
}

// v holds a sign-extended value; the range is [-2^(bits-1), 2^(bits-1)), so for 8 bits -128..127,
// and 0xFF given unextended as 255 fails.
void CheckSigned(const Node& n, const FieldDef& f, std::uint64_t v, int bits) {
    const auto s = static_cast<std::int64_t>(v);
    const std::int64_t lo = -(std::int64_t{1} << (bits - 1));
    if (s < lo || s >= -lo) Bad(n, f, "out of range");
}

// Counts are 16 bits on the wire.
void Count(std::vector<std::uint8_t>& out, const Node& n, const FieldDef& f, std::size_t count) {
    if (count > 0xffff) Bad(n, f, "more than 65535 items");
    Put(out, count, 2);
}

// Mirrors the decoder's Fields; acc gathers bits most significant first and a byte is pushed every
// 8, and the table's alignment check leaves no partial byte.
void Fields(const Node& n, std::vector<std::uint8_t>& out) {
    if (n.fields.size() != n.def->fields.size())
        throw std::invalid_argument("LLRP " + n.def->name + ": wrong number of fields");
    unsigned acc = 0;
    unsigned bits = 0;
    for (std::size_t i = 0; i < n.fields.size(); ++i) {
        const FieldDef& f = n.def->fields[i];
        const Value& v = n.fields[i];
        switch (f.kind) {
            case Kind::Bits:
            case Kind::Reserved: {
                const std::uint64_t x = f.kind == Kind::Bits ? v.n : 0;
                // 9 in a 3-bit field gives 9 >> 3 = 1 and is rejected.
                if (x >> f.bits != 0) Bad(n, f, "wider than " + std::to_string(f.bits) + " bits");
                for (unsigned k = f.bits; k-- > 0;) {
                    acc = (acc << 1) | static_cast<unsigned>((x >> k) & 1);
                    if (++bits == 8) {
                        out.push_back(static_cast<std::uint8_t>(acc));
                        acc = 0;
                        bits = 0;
                    }
                }
                break;
            }
            case Kind::U8:
            case Kind::U16:
            case Kind::U32:
                // 70000 in a u16 gives 70000 >> 16 = 1 and is rejected.
                if (v.n >> (8 * FixedSize(f.kind)) != 0) Bad(n, f, "out of range");
                Put(out, v.n, FixedSize(f.kind));
                break;
            case Kind::S8:
            case Kind::S16:
            case Kind::S32:
                CheckSigned(n, f, v.n, static_cast<int>(8 * FixedSize(f.kind)));
                Put(out, v.n, FixedSize(f.kind));
                break;
            case Kind::U64:
                Put(out, v.n, 8);
                break;
            case Kind::U96:
                if (v.bytes.size() != 12) Bad(n, f, "must be 12 bytes");
                out.insert(out.end(), v.bytes.begin(), v.bytes.end());
                break;
            case Kind::U1v:
                // The bit count must fit 16 bits and need exactly the bytes given: 13 bits with 2
                // bytes.
                if (v.n > 0xffff || v.bytes.size() != (v.n + 7) / 8)
                    Bad(n, f, "bit count and bytes disagree");
                Put(out, v.n, 2);
                out.insert(out.end(), v.bytes.begin(), v.bytes.end());
                break;
            case Kind::Utf8v:
                Count(out, n, f, v.bytes.size());
                out.insert(out.end(), v.bytes.begin(), v.bytes.end());
                break;
            case Kind::Bytes:
                out.insert(out.end(), v.bytes.begin(), v.bytes.end());
                break;
            case Kind::U8v:
            case Kind::U16v:
            case Kind::U32v: {
                Count(out, n, f, v.items.size());
                const std::size_t item = ItemSize(f.kind);
                for (std::uint32_t x : v.items) {
                    // Items of a U32v always fit, so only narrower items are checked.
                    if (item < 4 && x >> (8 * item) != 0) Bad(n, f, "item out of range");
                    Put(out, x, item);
                }
                break;
            }
        }
    }
}

// A TV parameter is one byte, 0x80 | type, then its fields with no length; a TLV gets a 4-byte
// header whose length counts itself.
void Parameter(const Node& n, std::vector<std::uint8_t>& out) {
    if (n.def == nullptr || n.def->message)
        throw std::invalid_argument("LLRP: a message where a parameter belongs");
    if (n.def->tv) {
        out.push_back(static_cast<std::uint8_t>(0x80 | n.def->type));
        Fields(n, out);
        return;
    }
    // The length is written as 0 here and patched once the fields and children are in.
    const std::size_t at = out.size();
    Put(out, n.def->type, 2);
    Put(out, 0, 2);
    Fields(n, out);
    for (const Node& c : n.children) Parameter(c, out);
    const std::size_t length = out.size() - at;
    if (length > 0xffff) throw std::invalid_argument("LLRP " + n.def->name + ": over 65535 bytes");
    Patch(out, at + 2, length, 2);
}

}  // namespace

// Appends to out without clearing it; the first byte holds the version in bits 2..4 and the type's
// top two bits, so version 1 and type 61 give 0x04 0x3D.
void Encode(const Message& m, std::vector<std::uint8_t>& out) {
    if (m.body.def == nullptr || !m.body.def->message)
        throw std::invalid_argument("LLRP: the body of a message must be a message type");
    const std::size_t at = out.size();
    out.push_back(static_cast<std::uint8_t>(((m.version & 0x07) << 2) | (m.body.def->type >> 8)));
    out.push_back(static_cast<std::uint8_t>(m.body.def->type & 0xff));
    Put(out, 0, 4);
    Put(out, m.id, 4);
    Fields(m.body, out);
    for (const Node& c : m.body.children) Parameter(c, out);
    // The 4-byte length after the type counts the whole message, header included.
    Patch(out, at + 2, out.size() - at, 4);
}

std::vector<std::uint8_t> Encode(const Message& m) {
    std::vector<std::uint8_t> out;
    Encode(m, out);
    return out;
}

// Throws if the table has no LLRPStatus row or it lacks these fields.
Node StatusOf(std::uint16_t code, std::string_view description) {
    Node s = Node::Of("LLRPStatus");
    s.set("StatusCode", code);
    s.set_text("ErrorDescription", description);
    return s;
}

// An empty path puts the error at message level. With a path of one, the status carries e.status;
// deeper, the status and every outer ParameterError carry kParameterError and only the innermost
// carries e.status, mapped through ParameterLevel.
Node StatusOf(const DecodeError& e) {
    const bool in_message = e.path.empty();
    Node status = StatusOf(e.path.size() <= 1 ? e.status : kParameterError, e.text);
    Node* inner = &status;
    // Nested no deeper than a decoder reads (the path of a message nested too deep is longer).
    const std::size_t levels = std::min<std::size_t>(e.path.size(), kMaxDepth - 1);
    for (std::size_t i = 0; i < levels; ++i) {
        const bool last = i + 1 == e.path.size();
        Node p = Node::Of("ParameterError");
        p.set("ParameterType", e.path[i]);
        p.set("ErrorCode", ParameterLevel(last ? e.status : kParameterError));
        inner->add(std::move(p));
        inner = &inner->children.back();
    }
    // The field error goes in the innermost holder, with the message-level code when there is no
    // path.
    if (e.field >= 0) {
        Node f = Node::Of("FieldError");
        f.set("FieldNum", static_cast<std::uint64_t>(e.field));
        f.set("ErrorCode", in_message ? e.status : ParameterLevel(e.status));
        // A FieldError comes before a ParameterError in both holders.
        inner->children.insert(inner->children.begin(), std::move(f));
    }
    return status;
}

}  // namespace karvello::llrp

// The GS1 EPC binary encodings, driven by one table per scheme: the header, the bit budget,
// the partition table and how each part is written.
#include "karvello/epc.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "epc/bits.h"

namespace karvello::epc {
namespace {

// How a part of an identity is held in its bits.
enum class Kind : std::uint8_t {
    Digits,   // a number written with exactly `digits` decimal digits, leading zeros kept
    Integer,  // a number below 2^bits, written without leading zeros
    String,   // up to `digits` 7-bit characters, zero bits after the last one
    Numeric,  // a digit string of up to `digits` digits kept as the number "1" + digits
};

enum class Target : std::uint8_t { CompanyPrefix, Reference, Serial };

struct Part {
    Target target;
    Kind kind;
    int bits;
    int digits;
};

// Company prefix and the part after it, per partition value 0..6.
struct Row {
    // Widths in bits and in decimal digits. In every row of a table, cp_bits + ref_bits is the
    // same, so a scheme's total length does not depend on the partition. In kSgtinTable, for
    // example, each row sums to 44 bits.
    int cp_bits;
    int cp_digits;
    int ref_bits;
    int ref_digits;
};
using Table = std::array<Row, 7>;

// clang-format off
constexpr Table kSgtinTable{{{40, 12, 4, 1}, {37, 11, 7, 2}, {34, 10, 10, 3}, {30, 9, 14, 4},
                             {27, 8, 17, 5}, {24, 7, 20, 6}, {20, 6, 24, 7}}};
// Here the reference column holds the extension digit followed by the serial reference, as Sscc18
// and FromElementString split it.
constexpr Table kSsccTable{{{40, 12, 18, 5}, {37, 11, 21, 6}, {34, 10, 24, 7}, {30, 9, 28, 8},
                            {27, 8, 31, 9}, {24, 7, 34, 10}, {20, 6, 38, 11}}};
// SGLN and SGCN share it.
constexpr Table kSglnTable{{{40, 12, 1, 0}, {37, 11, 4, 1}, {34, 10, 7, 2}, {30, 9, 11, 3},
                            {27, 8, 14, 4}, {24, 7, 17, 5}, {20, 6, 21, 6}}};
constexpr Table kGraiTable{{{40, 12, 4, 0}, {37, 11, 7, 1}, {34, 10, 10, 2}, {30, 9, 14, 3},
                            {27, 8, 17, 4}, {24, 7, 20, 5}, {20, 6, 24, 6}}};
// GIAI-96 holds the asset reference as an Integer, so only the bit column counts here. PartsOf
// copies the digit column, but Integer parts never read it.
constexpr Table kGiai96Table{{{40, 12, 42, 13}, {37, 11, 45, 14}, {34, 10, 48, 15},
                              {30, 9, 52, 16}, {27, 8, 55, 17}, {24, 7, 58, 18},
                              {20, 6, 62, 19}}};
// The reference column is the asset reference: its bits, and the most characters it holds.
constexpr Table kGiai202Table{{{40, 12, 148, 18}, {37, 11, 151, 19}, {34, 10, 154, 20},
                               {30, 9, 158, 21}, {27, 8, 161, 22}, {24, 7, 164, 23},
                               {20, 6, 168, 24}}};
// clang-format on

struct Spec {
    // kSpecs must stay in the order of Scheme's values, because SpecOf indexes the array by the
    // enum's number.
    Scheme scheme;
    // The first byte of the encoding. Decode picks the Spec by matching it.
    std::uint8_t header;
    std::string_view name;  // tag URI
    std::string_view id;    // pure-identity URI
    // The full length in bits. Header (8), filter and partition (3 + 3 when there is a table),
    // row, serial and reserved bits add up to it. For example, SGTIN-96 is 8 + 6 + 44 + 38 = 96.
    int bits;
    const Table* table;  // nullptr: no filter, no partition (GID-96)
    Kind ref_kind;       // how the table's second column is held
    Target ref_target;   // where it goes (GIAI: the serial)
    Kind serial_kind;    // the part after the table's columns, if serial_bits > 0
    int serial_bits;
    int serial_digits;  // String / Numeric: most characters
    int reserved_bits;  // zero bits that end the encoding (SSCC-96)
};

// Each entry fixes a scheme's layout. Entries that share an id (sgtin-96 and sgtin-198, for
// instance) are the alternatives ParseUri tries for one pure-identity URI, shortest first.
constexpr Spec kSpecs[] = {
    {Scheme::Sgtin96, 0x30, "sgtin-96", "sgtin", 96, &kSgtinTable, Kind::Digits, Target::Reference,
     Kind::Integer, 38, 0, 0},
    {Scheme::Sgtin198, 0x36, "sgtin-198", "sgtin", 198, &kSgtinTable, Kind::Digits,
     Target::Reference, Kind::String, 140, 20, 0},
    {Scheme::Sscc96, 0x31, "sscc-96", "sscc", 96, &kSsccTable, Kind::Digits, Target::Reference,
     Kind::Integer, 0, 0, 24},
    {Scheme::Sgln96, 0x32, "sgln-96", "sgln", 96, &kSglnTable, Kind::Digits, Target::Reference,
     Kind::Integer, 41, 0, 0},
    {Scheme::Sgln195, 0x39, "sgln-195", "sgln", 195, &kSglnTable, Kind::Digits, Target::Reference,
     Kind::String, 140, 20, 0},
    {Scheme::Grai96, 0x33, "grai-96", "grai", 96, &kGraiTable, Kind::Digits, Target::Reference,
     Kind::Integer, 38, 0, 0},
    {Scheme::Grai170, 0x37, "grai-170", "grai", 170, &kGraiTable, Kind::Digits, Target::Reference,
     Kind::String, 112, 16, 0},
    {Scheme::Giai96, 0x34, "giai-96", "giai", 96, &kGiai96Table, Kind::Integer, Target::Serial,
     Kind::Integer, 0, 0, 0},
    {Scheme::Giai202, 0x38, "giai-202", "giai", 202, &kGiai202Table, Kind::String, Target::Serial,
     Kind::Integer, 0, 0, 0},
    {Scheme::Gid96, 0x35, "gid-96", "gid", 96, nullptr, Kind::Integer, Target::Reference,
     Kind::Integer, 36, 0, 0},
    {Scheme::Sgcn96, 0x3F, "sgcn-96", "sgcn", 96, &kSglnTable, Kind::Digits, Target::Reference,
     Kind::Numeric, 41, 12, 0},
};

// No bounds check: s must be one of the Scheme values listed in kSpecs.
const Spec& SpecOf(Scheme s) {
    return kSpecs[static_cast<std::size_t>(s)];
}

// The parts after the header (and filter and partition), in bit order.
int PartsOf(const Spec& s, int partition, std::array<Part, 3>& parts) {
    // GID-96 has no filter or partition, so its three Integer parts have fixed widths: 28 + 24 +
    // 36 bits after the 8-bit header make 96.
    if (s.table == nullptr) {  // GID-96: manager number, object class, serial
        parts = {{{Target::CompanyPrefix, Kind::Integer, 28, 0},
                  {Target::Reference, Kind::Integer, 24, 0},
                  {Target::Serial, Kind::Integer, 36, 0}}};
        return 3;
    }
    // partition must be 0..6. Decode rejects 7 before calling here, and Encode derives the value
    // from a row's index.
    const Row& r = (*s.table)[static_cast<std::size_t>(partition)];
    parts[0] = {Target::CompanyPrefix, Kind::Digits, r.cp_bits, r.cp_digits};
    parts[1] = {s.ref_target, s.ref_kind, r.ref_bits, r.ref_digits};
    // Schemes with no part after the table's columns (SSCC-96, GIAI-96, GIAI-202) have only two
    // parts. Callers loop over the returned count, not the array size.
    if (s.serial_bits == 0) return 2;
    parts[2] = {Target::Serial, s.serial_kind, s.serial_bits, s.serial_digits};
    return 3;
}

// Maps a part's target to the Identity string that Decode fills and Encode reads. Serial, and any
// value not listed, resolves to id.serial.
std::string& Field(Identity& id, Target t) {
    switch (t) {
        case Target::CompanyPrefix:
            return id.company_prefix;
        case Target::Reference:
            return id.reference;
        case Target::Serial:
            break;
    }
    return id.serial;
}

const std::string& Field(const Identity& id, Target t) {
    // The non-const overload only selects a member, and the reference is handed back as const, so
    // nothing is written through it.
    return Field(const_cast<Identity&>(id), t);
}

// GS1's AI encodable character set 82: the characters a string part may hold.
bool Encodable(char c) {
    // Together with the digits and both letter cases, these punctuation characters are every
    // character EncodePart and DecodePart accept in a String part.
    constexpr std::string_view kOthers = "!\"%&'()*+,-./:;<=>?_";
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           kOthers.find(c) != std::string_view::npos;
}

// The characters a URI writes as %XX.
bool Escaped(char c) {
    // Each of these is also Encodable. UriEscape writes them as %XX so that a serial holding them
    // still fits in a URI.
    return std::string_view("\"%&/<>?").find(c) != std::string_view::npos;
}

// 10^0 through 10^19, all representable in uint64_t. DecodePart and EncodePart index it by a digit
// count, which stays at most 12 in the tables and specs here.
constexpr std::uint64_t kPow10[] = {1ULL,
                                    10ULL,
                                    100ULL,
                                    1000ULL,
                                    10000ULL,
                                    100000ULL,
                                    1000000ULL,
                                    10000000ULL,
                                    100000000ULL,
                                    1000000000ULL,
                                    10000000000ULL,
                                    100000000000ULL,
                                    1000000000000ULL,
                                    10000000000000ULL,
                                    100000000000000ULL,
                                    1000000000000000ULL,
                                    10000000000000000ULL,
                                    100000000000000000ULL,
                                    1000000000000000000ULL,
                                    10000000000000000000ULL};

// std::to_chars writes at most 20 digits for a uint64_t, so 24 chars always suffice. width only
// pads with leading zeros: Decimal(42, 5) is "00042", while Decimal(123456, 3) stays "123456".
std::string Decimal(std::uint64_t v, int width = 0) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    std::string s(buf, end);
    if (static_cast<int>(s.size()) < width)
        s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
    return s;
}

bool AllDigits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Rejects empty text, trailing non-digits and values that overflow uint64_t, all as nullopt. For
// the unsigned type, std::from_chars also refuses a sign.
std::optional<std::uint64_t> Number(std::string_view s) {
    std::uint64_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Only used to build problem messages in Decode and Encode, naming the part in the scheme's own
// terms.
std::string_view PartName(const Spec& s, Target t) {
    switch (t) {
        case Target::CompanyPrefix:
            return s.table == nullptr ? "general manager number" : "company prefix";
        case Target::Reference:
            switch (s.scheme) {
                case Scheme::Sgtin96:
                case Scheme::Sgtin198:
                    return "indicator and item reference";
                case Scheme::Sscc96:
                    return "extension and serial reference";
                case Scheme::Sgln96:
                case Scheme::Sgln195:
                    return "location reference";
                case Scheme::Grai96:
                case Scheme::Grai170:
                    return "asset type";
                case Scheme::Gid96:
                    return "object class";
                default:
                    return "coupon reference";
            }
        case Target::Serial:
            break;
    }
    switch (s.scheme) {
        case Scheme::Sgln96:
        case Scheme::Sgln195:
            return "extension";
        case Scheme::Giai96:
        case Scheme::Giai202:
            return "individual asset reference";
        default:
            return "serial";
    }
}

// Reads one part; nullptr or why the bits are not a valid value of it.
const char* DecodePart(BitReader& in, const Part& p, std::string& out) {
    // Decodes into out. out arrives empty from a fresh Identity, and String parts append to it
    // character by character.
    switch (p.kind) {
        case Kind::Digits: {
            const std::uint64_t v = in.Take(p.bits);
            // The bits may hold more than the digit count allows. For example, 4 bits for 1 digit
            // can hold 15, which is >= 10 and is rejected. A 0-digit part must be all zero and
            // decodes to "".
            if (v >= kPow10[p.digits]) return "has a value too large for its digits";
            out = p.digits == 0 ? std::string() : Decimal(v, p.digits);
            return nullptr;
        }
        case Kind::Integer:
            out = Decimal(in.Take(p.bits));
            return nullptr;
        case Kind::Numeric: {
            const std::string s = Decimal(in.Take(p.bits));
            // A Numeric part stores "1" followed by its digits. Raw 10042 gives "10042", so the
            // digits are "0042". Raw 1 (no digits), a value not starting with 1, or more than
            // digits + 1 characters fails.
            if (s.size() < 2 || s[0] != '1' || static_cast<int>(s.size()) > p.digits + 1) {
                return "is not a numeric string (a 1 followed by its digits)";
            }
            out = s.substr(1);
            return nullptr;
        }
        case Kind::String: {
            int used = 0;
            bool ended = false;
            // Reads the full character budget even after the terminating zero, so every later
            // 7-bit group is checked to be zero too.
            for (int i = 0; i < p.digits; ++i) {
                const auto c = static_cast<char>(in.Take(7));
                used += 7;
                if (c == 0) {
                    ended = true;
                } else if (ended) {
                    return "has characters after its end";
                } else if (!Encodable(c)) {
                    return "holds a character outside GS1's encodable set";
                } else {
                    out += c;
                }
            }
            // Bits left after the character slots must be zero. For GIAI-202 at partition 0 that
            // is 148 − 18·7 = 22 bits. The 140-bit SGTIN-198 serial has none.
            if (!in.Zero(static_cast<std::size_t>(p.bits - used))) {
                return "has bits set after its characters";
            }
            // An all-zero String part counts as invalid, matching EncodePart's refusal of empty
            // text.
            if (out.empty()) return "is empty";
            return nullptr;
        }
    }
    return nullptr;
}

// Checks a part's text against its kind and writes it; nullptr or why not.
const char* EncodePart(BitWriter& out, const Part& p, std::string_view text) {
    switch (p.kind) {
        case Kind::Digits: {
            // The text must have exactly the width the partition row gives. With a 7-digit company
            // prefix in SGTIN, the indicator and item reference must be 6 digits.
            if (static_cast<int>(text.size()) != p.digits || !AllDigits(text)) {
                return "needs exactly the digits the company prefix's length leaves";
            }
            // A 0-digit part has empty text, which Number would reject, so its bits are written as
            // zero directly.
            out.Put(p.digits == 0 ? 0 : *Number(text), p.bits);
            return nullptr;
        }
        case Kind::Integer: {
            const auto v = Number(text);
            if (!v || !AllDigits(text)) return "is not a number";
            // Rejects leading zeros so that decoding (which never pads Integers) gives back the
            // same text. "0" itself is allowed.
            if (text.size() > 1 && text[0] == '0') return "is a number without leading zeros";
            // Shifting a 64-bit value by 64 is undefined in C++, so the range check is skipped
            // when the part is 64 bits wide.
            if (p.bits < 64 && *v >> p.bits != 0) return "is too large for its bits";
            out.Put(*v, p.bits);
            return nullptr;
        }
        case Kind::Numeric: {
            if (text.empty() || static_cast<int>(text.size()) > p.digits || !AllDigits(text)) {
                return "needs 1 to 12 digits";
            }
            // Prepends the marker 1 by adding 10^length. "0042" becomes 10000 + 42 = 10042, which
            // DecodePart turns back into "0042".
            const std::uint64_t v = kPow10[text.size()] + *Number(text);
            if (v >> p.bits != 0) return "is too large for its bits";
            out.Put(v, p.bits);
            return nullptr;
        }
        case Kind::String: {
            if (text.empty()) return "is empty";
            if (static_cast<int>(text.size()) > p.digits) return "has too many characters";
            if (!std::all_of(text.begin(), text.end(), Encodable)) {
                return "holds a character outside GS1's encodable set";
            }
            // Characters go out as 7-bit codes in order. Zero padding then fills the part, so a
            // shorter string is terminated by a zero group, as DecodePart expects.
            for (const char c : text) out.Put(static_cast<std::uint8_t>(c), 7);
            out.Put(0, p.bits - 7 * static_cast<int>(text.size()));
            return nullptr;
        }
    }
    return nullptr;
}

// Only the Escaped characters change, into '%' and two uppercase hex digits: '/' becomes "%2F".
// Everything else is copied as is.
std::string UriEscape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : s) {
        if (Escaped(c)) {
            out += '%';
            out += kHex[static_cast<unsigned char>(c) >> 4];
            out += kHex[static_cast<unsigned char>(c) & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> UriUnescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        unsigned v = 0;
        // Needs two characters after the '%'. "%4" at the end of the string is rejected.
        if (i + 2 >= s.size()) return std::nullopt;
        // Parses exactly the two characters after '%' as hex. Both must be hex digits (either
        // case), or the parse stops short and the text is rejected.
        const auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
        if (ec != std::errc{} || p != s.data() + i + 3) return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
    }
    return out;
}

// Returns false so callers can write return Fail(...). problem may be null, in which case the
// reason is dropped.
bool Fail(std::string* problem, std::string why) {
    if (problem != nullptr) *problem = std::move(why);
    return false;
}

// Always returns at least one element. "" gives one empty part and "a..b" gives "a", "", "b".
// ParseUri relies on parts[0] existing.
std::vector<std::string_view> SplitDots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    while (true) {
        const std::size_t dot = s.find('.', from);
        parts.push_back(s.substr(from, dot == std::string_view::npos ? dot : dot - from));
        if (dot == std::string_view::npos) return parts;
        from = dot + 1;
    }
}

// The schemes whose pure-identity URI has this name, shortest first.
std::vector<const Spec*> SpecsNamed(std::string_view id) {
    std::vector<const Spec*> out;
    for (const Spec& s : kSpecs) {
        if (s.id == id) out.push_back(&s);
    }
    // Ascending by length, so ParseUri tries the 96-bit scheme of a name before a longer one.
    std::sort(out.begin(), out.end(),
              [](const Spec* a, const Spec* b) { return a->bits < b->bits; });
    return out;
}

// The URI's parts in the order of the identity: company prefix, reference (when the scheme
// has one), serial (when it has one).
bool FromParts(const Spec& s, std::span<const std::string_view> parts, Identity& id,
               std::string* problem) {
    // GIAI puts its only part after the company prefix in the serial, so it has no reference.
    // GID-96 (no table) has both.
    const bool has_ref = s.table == nullptr || s.ref_target == Target::Reference;
    const bool has_serial =
        s.table == nullptr || s.serial_bits > 0 || s.ref_target == Target::Serial;
    // SGTIN, SGLN, GRAI, SGCN and GID want 3 parts; SSCC and GIAI want 2.
    const std::size_t want = 1 + (has_ref ? 1 : 0) + (has_serial ? 1 : 0);
    // A string part may hold dots itself: it takes the rest of the URI.
    std::string joined;
    // True when the last part is a String: the serial of SGTIN-198, SGLN-195 and GRAI-170, or the
    // GIAI-202 asset reference.
    const bool string_last =
        (s.serial_bits > 0 ? s.serial_kind : s.ref_kind) == Kind::String && s.table != nullptr;
    if (string_last && parts.size() > want) {
        // Rejoins everything from the last expected part onward. For sgtin-198,
        // "0614141.812345.AB.C" gives 4 parts, and the serial becomes "AB.C".
        for (std::size_t i = want - 1; i < parts.size(); ++i) {
            if (i >= want) joined += '.';
            joined += parts[i];
        }
        parts = parts.first(want);
    }
    if (parts.size() != want) {
        return Fail(problem, std::string(s.id) + " URIs have " + std::to_string(want) +
                                 " parts separated by dots, this one has " +
                                 std::to_string(parts.size()));
    }
    id.scheme = s.scheme;
    id.company_prefix = std::string(parts[0]);
    if (has_ref) id.reference = std::string(parts[1]);
    if (has_serial) {
        // Only the last part is %-unescaped. The company prefix and reference are copied as
        // written, and Encode later checks them as digits.
        const auto serial = UriUnescape(joined.empty() ? parts.back() : joined);
        if (!serial) return Fail(problem, "a %-escape in the last part is not two hex digits");
        id.serial = *serial;
    }
    return true;
}

}  // namespace

std::string_view SchemeName(Scheme s) {
    return SpecOf(s).name;
}

int SchemeBits(Scheme s) {
    return SpecOf(s).bits;
}

// Names every header in the table, including schemes that Decode does not decode. Any other value
// is "unassigned".
std::string_view HeaderName(std::uint8_t header) {
    struct Named {
        std::uint8_t header;
        std::string_view name;
    };
    static constexpr Named kHeaders[] = {
        {0x00, "unprogrammed"}, {0x2C, "GDTI-96"},  {0x2D, "GSRN-96"},  {0x2E, "GSRNP-96"},
        {0x2F, "USDOD-96"},     {0x30, "SGTIN-96"}, {0x31, "SSCC-96"},  {0x32, "SGLN-96"},
        {0x33, "GRAI-96"},      {0x34, "GIAI-96"},  {0x35, "GID-96"},   {0x36, "SGTIN-198"},
        {0x37, "GRAI-170"},     {0x38, "GIAI-202"}, {0x39, "SGLN-195"}, {0x3A, "GDTI-113"},
        {0x3B, "ADI-var"},      {0x3C, "CPI-96"},   {0x3D, "CPI-var"},  {0x3E, "GDTI-174"},
        {0x3F, "SGCN-96"},      {0x40, "ITIP-110"}, {0x41, "ITIP-212"},
    };
    for (const Named& n : kHeaders) {
        if (n.header == header) return n.name;
    }
    return "unassigned";
}

// Two uppercase hex digits per byte, most significant nibble first. An empty view gives "".
std::string Hex(ByteView bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(2 * bytes.size());
    for (const std::uint8_t b : bytes) {
        s += kHex[b >> 4];
        s += kHex[b & 0xF];
    }
    return s;
}

// GS1 mod-10: weights 3 and 1 alternate from the rightmost digit. "12" gives 2·3 + 1·1 = 7, so the
// check digit is 3. Any non-digit returns '?', which never matches a real check digit.
char CheckDigit(std::string_view digits) {
    int sum = 0;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const char c = digits[digits.size() - 1 - i];
        if (c < '0' || c > '9') return '?';
        sum += (c - '0') * (i % 2 == 0 ? 3 : 1);
    }
    return static_cast<char>('0' + (10 - sum % 10) % 10);
}

// Writes only the parts FromParts expects for the scheme, and escapes only the serial, so ParseUri
// can read its own output back.
std::string Identity::IdUri() const {
    const Spec& s = SpecOf(scheme);
    std::string uri = "urn:epc:id:" + std::string(s.id) + ":" + company_prefix;
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about "." + string.
    if (s.table == nullptr || s.ref_target == Target::Reference) uri.append(".").append(reference);
    if (s.table == nullptr || s.serial_bits > 0 || s.ref_target == Target::Serial) {
        uri.append(".").append(UriEscape(serial));
    }
    return uri;
}

std::string Identity::TagUri() const {
    const Spec& s = SpecOf(scheme);
    std::string id = IdUri();
    // Searching from index 11 skips "urn:epc:id:" and finds the colon after the scheme name.
    // "urn:epc:id:sgtin:0614141..." leaves "0614141...".
    id.erase(0, id.find(':', 11) + 1);  // after "urn:epc:id:<name>:"
    std::string uri = "urn:epc:tag:" + std::string(s.name) + ":";
    // Only partitioned schemes carry a filter in the tag URI. GID-96 has none.
    if (s.table != nullptr) uri += Decimal(filter) + ".";
    return uri + id;
}

std::optional<std::string> Identity::Gtin14() const {
    if ((scheme != Scheme::Sgtin96 && scheme != Scheme::Sgtin198) || reference.empty()) {
        return std::nullopt;
    }
    // Moves the indicator digit in front of the company prefix. Prefix "0614141" with reference
    // "812345" gives "8" + "0614141" + "12345", 13 digits before the check digit.
    std::string gtin = reference.substr(0, 1) + company_prefix + reference.substr(1);
    if (gtin.size() != 13 || !AllDigits(gtin)) return std::nullopt;
    return gtin + CheckDigit(gtin);
}

// A 13-digit GS1 key (GLN, GRAI, GCN) from the company prefix and the reference after it.
std::optional<std::string> Key13(const Identity& id) {
    // The prefix and reference must total 12 digits, as every row of kSglnTable and kGraiTable
    // gives.
    std::string key = id.company_prefix + id.reference;
    if (key.size() != 12 || !AllDigits(key)) return std::nullopt;
    return key + CheckDigit(key);
}

std::optional<std::string> Identity::Sscc18() const {
    if (scheme != Scheme::Sscc96 || reference.empty()) return std::nullopt;
    // The extension digit comes first, then the company prefix and the rest of the serial
    // reference, 17 digits before the check digit.
    std::string sscc = reference.substr(0, 1) + company_prefix + reference.substr(1);
    if (sscc.size() != 17 || !AllDigits(sscc)) return std::nullopt;
    return sscc + CheckDigit(sscc);
}

std::optional<std::string> Identity::ElementString() const {
    switch (scheme) {
        case Scheme::Sgtin96:
        case Scheme::Sgtin198:
            if (auto gtin = Gtin14()) return "(01)" + *gtin + "(21)" + serial;
            return std::nullopt;
        case Scheme::Sscc96:
            if (auto sscc = Sscc18()) return "(00)" + *sscc;
            return std::nullopt;
        case Scheme::Sgln96:
        case Scheme::Sgln195:
            if (auto gln = Key13(*this)) {
                // An SGLN serial of "0" means no extension, so (254) is left out.
                // FromElementString maps a missing (254) back to "0".
                return "(414)" + *gln + (serial == "0" ? std::string() : "(254)" + serial);
            }
            return std::nullopt;
        case Scheme::Grai96:
        case Scheme::Grai170:
            // The (8003) value is a leading 0, then the 13-digit GRAI, then the serial with
            // nothing between them.
            if (auto grai = Key13(*this)) return "(8003)0" + *grai + serial;
            return std::nullopt;
        case Scheme::Giai96:
        case Scheme::Giai202:
            // No check digit is involved: the asset reference follows the prefix directly.
            return "(8004)" + company_prefix + serial;
        case Scheme::Sgcn96:
            if (auto gcn = Key13(*this)) return "(255)" + *gcn + serial;
            return std::nullopt;
        case Scheme::Gid96:
            return std::nullopt;
    }
    return std::nullopt;
}

namespace {

// The leading `n` digits of `s` as a GS1 key whose last digit is its check digit; nothing (and
// the reason) otherwise.
std::optional<std::string_view> CheckedKey(std::string_view s, std::size_t n, const char* name,
                                           std::string* problem) {
    // substr clips to the available length, so a too-short input fails the size test rather than
    // throwing.
    const std::string_view key = s.substr(0, n);
    if (key.size() != n || !AllDigits(key)) {
        Fail(problem, std::string("a ") + name + " has " + std::to_string(n) + " digits, not \"" +
                          std::string(s) + "\"");
        return std::nullopt;
    }
    // The view is into s, so it stays valid only while the caller's string does.
    const char check = CheckDigit(key.substr(0, n - 1));
    if (check != key.back()) {
        Fail(problem, std::string("the check digit of the ") + name + " " + std::string(key) +
                          " is " + check + ", not " + key.back() + ": check the number");
        return std::nullopt;
    }
    return key;
}

// After a fixed-length key: nothing, or "(ai)" and the value to its end.
std::optional<std::string_view> Optional(std::string_view rest, std::string_view ai,
                                         std::string* problem) {
    // An empty rest is a present but empty value, not a failure. Callers test ->empty() to tell
    // the two apart.
    if (rest.empty()) return std::string_view();
    if (!rest.starts_with(ai)) {
        Fail(problem, "after the key comes " + std::string(ai) + " or nothing, not \"" +
                          std::string(rest) + "\"");
        return std::nullopt;
    }
    return rest.substr(ai.size());
}

}  // namespace

std::optional<Identity> FromElementString(std::string_view es, int cp, std::uint8_t filter,
                                          std::string* problem) {
    // The element string does not mark where the company prefix ends, so the caller's length
    // decides how the key is split.
    if (cp < 6 || cp > 12) {
        Fail(problem,
             "the company prefix has 6 to 12 digits: give its length (the GS1 key does "
             "not tell it; the company's GS1 allocation does)");
        return std::nullopt;
    }
    if (filter > 7) {
        Fail(problem, "the filter value is 0 to 7");
        return std::nullopt;
    }
    const std::size_t close = es.find(')');
    if (!es.starts_with('(') || close == std::string_view::npos) {
        Fail(problem,
             "an element string starts with its application identifier in parentheses: "
             "(01), (00), (414), (8003), (8004) or (255)");
        return std::nullopt;
    }
    const std::string_view ai = es.substr(1, close - 1);
    const std::string_view data = es.substr(close + 1);
    const auto n = static_cast<std::size_t>(cp);
    std::string id;        // the pure-identity URI's type
    std::string parts[3];  // its parts, the last one escaped as a URI writes it
    int count = 0;
    // With cp = 7, "(01)80614141123458(21)6789" gives prefix "0614141", reference "8" + "12345"
    // and serial "6789". The final check digit 8 is dropped.
    if (ai == "01") {  // GTIN-14 (21) serial
        const auto gtin = CheckedKey(data, 14, "GTIN-14", problem);
        if (!gtin) return std::nullopt;
        const auto serial = Optional(data.substr(14), "(21)", problem);
        if (!serial) return std::nullopt;
        if (serial->empty()) {
            Fail(problem, "an SGTIN needs the serial: (01)" + std::string(*gtin) + "(21)SERIAL");
            return std::nullopt;
        }
        id = "sgtin";
        parts[0] = std::string(gtin->substr(1, n));
        // The reference is the indicator plus the 12 − n digits after the prefix, stopping before
        // the check digit at index 13.
        parts[1] = std::string(gtin->substr(0, 1)) + std::string(gtin->substr(1 + n, 12 - n));
        parts[2] = UriEscape(*serial);
        count = 3;
    } else if (ai == "00") {  // SSCC-18
        const auto sscc = CheckedKey(data, 18, "SSCC", problem);
        if (!sscc) return std::nullopt;
        // Unlike the other keys, (00) has no optional part, so anything after the 18 digits is
        // refused.
        if (data.size() != 18) {
            Fail(problem, "(00) holds the 18-digit SSCC and nothing after it");
            return std::nullopt;
        }
        id = "sscc";
        parts[0] = std::string(sscc->substr(1, n));
        // The extension digit plus the 16 − n digits after the prefix; index 17 is the check
        // digit.
        parts[1] = std::string(sscc->substr(0, 1)) + std::string(sscc->substr(1 + n, 16 - n));
        count = 2;
    } else if (ai == "414") {  // GLN (254) extension
        const auto gln = CheckedKey(data, 13, "GLN", problem);
        if (!gln) return std::nullopt;
        const auto extension = Optional(data.substr(13), "(254)", problem);
        if (!extension) return std::nullopt;
        id = "sgln";
        parts[0] = std::string(gln->substr(0, n));
        parts[1] = std::string(gln->substr(n, 12 - n));
        // A missing (254) becomes the extension "0", the value ElementString treats as none.
        parts[2] = extension->empty() ? "0" : UriEscape(*extension);
        count = 3;
    } else if (ai == "8003" || ai == "255") {  // "0" GRAI serial; GCN serial
        const bool grai = ai == "8003";
        if (grai && !data.starts_with('0')) {
            Fail(problem, "(8003) starts with a 0, then the 13-digit GRAI and the serial");
            return std::nullopt;
        }
        const std::string_view body = grai ? data.substr(1) : data;
        const auto key = CheckedKey(body, 13, grai ? "GRAI" : "GCN", problem);
        if (!key) return std::nullopt;
        // GRAI and GCN EPCs always carry a serial, so a bare key is refused here, before the URI
        // is built.
        if (body.size() == 13) {
            Fail(problem, std::string("an EPC needs the serial after the ") +
                              (grai ? "GRAI" : "GCN") + " " + std::string(*key));
            return std::nullopt;
        }
        id = grai ? "grai" : "sgcn";
        parts[0] = std::string(key->substr(0, n));
        parts[1] = std::string(key->substr(n, 12 - n));
        parts[2] = UriEscape(body.substr(13));
        count = 3;
    } else if (ai == "8004") {  // GIAI: company prefix and asset reference
        // The company prefix is checked only as n digits. It has no check digit, and the rest is
        // the asset reference, escaped like any last part.
        if (data.size() <= n || !AllDigits(data.substr(0, n))) {
            Fail(problem, "(8004) holds the " + std::to_string(n) +
                              "-digit company prefix and then the asset reference");
            return std::nullopt;
        }
        id = "giai";
        parts[0] = std::string(data.substr(0, n));
        parts[1] = UriEscape(data.substr(n));
        count = 2;
    } else {
        Fail(problem, "(" + std::string(ai) +
                          ") is no key of an EPC scheme: (01), (00), (414), (8003), (8004) or "
                          "(255)");
        return std::nullopt;
    }
    // Builds a pure-identity URI and lets ParseUri pick the shortest scheme that encodes it. For
    // "6789", SGTIN-96 wins. A non-numeric serial moves on to SGTIN-198.
    std::string uri = "urn:epc:id:" + id + ":" + parts[0];
    for (int i = 1; i < count; ++i) uri.append(".").append(parts[i]);
    std::optional<Identity> identity = ParseUri(uri, problem);
    // Pure-identity URIs carry no filter, so the caller's value is set after parsing.
    if (identity) identity->filter = filter;
    return identity;
}

std::optional<Identity> FromGtin(std::string_view gtin, std::string_view serial, int cp,
                                 std::uint8_t filter, std::string* problem) {
    if (gtin.size() != 8 && gtin.size() != 12 && gtin.size() != 13 && gtin.size() != 14) {
        Fail(problem, "a GTIN has 8, 12, 13 or 14 digits, not \"" + std::string(gtin) + "\"");
        return std::nullopt;
    }
    // Shorter GTINs are left-padded with zeros to 14 digits: "12345670" becomes "00000012345670".
    const std::string gtin14 = std::string(14 - gtin.size(), '0') + std::string(gtin);
    return FromElementString("(01)" + gtin14 + "(21)" + std::string(serial), cp, filter, problem);
}

Decoded Decode(ByteView epc) {
    Decoded d;
    // hex is filled first, so every Decoded, even a failed one, shows the raw bytes.
    d.hex = Hex(epc);
    if (epc.empty()) {
        d.header_name = "none";
        d.problem = "the EPC is empty";
        return d;
    }
    d.header = epc[0];
    d.header_name = HeaderName(d.header);
    const Spec* spec = nullptr;
    for (const Spec& s : kSpecs) {
        // Headers in kSpecs are distinct, so at most one entry matches.
        if (s.header == d.header) spec = &s;
    }
    if (spec == nullptr) {
        d.problem = "header " + Hex(epc.first(1)) + " (" + std::string(d.header_name) +
                    ") is not one of the decoded schemes";
        return d;
    }
    BitReader in(epc);
    const std::string name(d.header_name);
    // The EPC may be longer than the scheme, as long as the extra bits are zero (RestZero below).
    // A 128-bit EPC holding SGTIN-96 decodes if its last 32 bits are clear.
    if (static_cast<int>(in.left()) < spec->bits) {
        d.problem = name + " needs " + std::to_string(spec->bits) + " bits, the EPC has " +
                    std::to_string(in.left());
        return d;
    }
    // Skips the header byte already read from epc[0].
    in.Take(8);
    Identity id;
    id.scheme = spec->scheme;
    int partition = 0;
    if (spec->table != nullptr) {
        id.filter = static_cast<std::uint8_t>(in.Take(3));
        partition = static_cast<int>(in.Take(3));
        // Partition 7 has no row in any table, and PartsOf would index past it.
        if (partition > 6) {
            d.problem = name + " with partition value 7, which is not assigned";
            return d;
        }
    }
    std::array<Part, 3> parts{};
    const int n = PartsOf(*spec, partition, parts);
    for (int i = 0; i < n; ++i) {
        // Each part decodes straight into its Identity field. On failure the message names the
        // part through PartName.
        std::string& out = Field(id, parts[static_cast<std::size_t>(i)].target);
        if (const char* why = DecodePart(in, parts[static_cast<std::size_t>(i)], out)) {
            d.problem = name + ": the " +
                        std::string(PartName(*spec, parts[static_cast<std::size_t>(i)].target)) +
                        " " + why;
            return d;
        }
    }
    // SSCC-96 ends with 24 reserved bits, which must be zero. For other schemes reserved_bits is
    // 0.
    if (!in.Zero(static_cast<std::size_t>(spec->reserved_bits))) {
        d.problem = name + ": its reserved bits are not zero";
        return d;
    }
    if (!in.RestZero()) {
        d.problem = name + ": bits after the encoding are not zero";
        return d;
    }
    d.identity = std::move(id);
    return d;
}

std::optional<std::vector<std::uint8_t>> Encode(const Identity& id, std::string* problem) {
    const Spec& s = SpecOf(id.scheme);
    BitWriter out;
    // Filter and partition follow only for schemes with a table. GID-96 goes straight to its three
    // fixed parts.
    out.Put(s.header, 8);
    int partition = 0;
    if (s.table != nullptr) {
        if (id.filter > 7) {
            Fail(problem, "the filter value is 0 to 7");
            return std::nullopt;
        }
        // The row is found by the company prefix's digit count. A 7-digit prefix matches the row
        // at index 5, which becomes the partition value.
        const auto row = std::find_if(s.table->begin(), s.table->end(), [&](const Row& r) {
            return static_cast<std::size_t>(r.cp_digits) == id.company_prefix.size();
        });
        // No row matches a length outside 6..12. A right-length prefix with non-digits is refused
        // here too, before EncodePart sees it.
        if (row == s.table->end() || !AllDigits(id.company_prefix)) {
            Fail(problem, "the company prefix has 6 to 12 digits, this one is \"" +
                              id.company_prefix + "\"");
            return std::nullopt;
        }
        partition = static_cast<int>(row - s.table->begin());
        out.Put(id.filter, 3);
        out.Put(static_cast<std::uint64_t>(partition), 3);
    }
    std::array<Part, 3> parts{};
    const int n = PartsOf(s, partition, parts);
    for (int i = 0; i < n; ++i) {
        const Part& p = parts[static_cast<std::size_t>(i)];
        const std::string& text = Field(id, p.target);
        if (const char* why = EncodePart(out, p, text)) {
            Fail(problem, std::string(s.name) + ": the " + std::string(PartName(s, p.target)) +
                              " \"" + text + "\" " + why);
            return std::nullopt;
        }
    }
    // The parts that this scheme does not have must be empty, or the identity says more than
    // its encoding keeps.
    if (s.table != nullptr && s.ref_target == Target::Serial && !id.reference.empty()) {
        Fail(problem, std::string(s.name) + " has no reference part");
        return std::nullopt;
    }
    if (s.table != nullptr && s.serial_bits == 0 && s.ref_target != Target::Serial &&
        !id.serial.empty()) {
        Fail(problem, std::string(s.name) + " has no serial part");
        return std::nullopt;
    }
    // Writes SSCC-96's zero tail. A zero count writes nothing.
    out.Put(0, s.reserved_bits);
    // The writer is moved from, so Words may hand over its storage as the returned bytes.
    return std::move(out).Words();
}

std::optional<Identity> ParseUri(std::string_view uri, std::string* problem) {
    constexpr std::string_view kId = "urn:epc:id:";
    constexpr std::string_view kTag = "urn:epc:tag:";
    // A tag URI names the exact scheme and carries a filter. A pure-identity URI names only the
    // identity type, so the scheme is chosen below.
    const bool tag = uri.starts_with(kTag);
    if (!tag && !uri.starts_with(kId)) {
        Fail(problem, "an EPC URI starts with urn:epc:id: or urn:epc:tag:");
        return std::nullopt;
    }
    uri.remove_prefix(tag ? kTag.size() : kId.size());
    const std::size_t colon = uri.find(':');
    if (colon == std::string_view::npos) {
        Fail(problem, "the scheme name is not followed by ':'");
        return std::nullopt;
    }
    const std::string_view name = uri.substr(0, colon);
    // Dots inside a String part are rejoined later by FromParts.
    std::vector<std::string_view> parts = SplitDots(uri.substr(colon + 1));

    if (tag) {
        const auto spec = std::find_if(std::begin(kSpecs), std::end(kSpecs),
                                       [&](const Spec& s) { return s.name == name; });
        if (spec == std::end(kSpecs)) {
            Fail(problem,
                 std::string("\"").append(name).append("\" is not a tag URI scheme decoded here"));
            return std::nullopt;
        }
        Identity id;
        if (spec->table != nullptr) {
            // The filter must be a single digit 0..7. "07" is refused even though its value fits.
            const auto f = Number(parts[0]);
            if (!f || *f > 7 || parts[0].size() != 1) {
                Fail(problem, "the filter value (the first part of a tag URI) is 0 to 7");
                return std::nullopt;
            }
            id.filter = static_cast<std::uint8_t>(*f);
            // Drops the filter so that FromParts sees the same parts as in a pure-identity URI.
            parts.erase(parts.begin());
        }
        if (!FromParts(*spec, parts, id, problem)) return std::nullopt;
        // Encoding validates every part against its bit layout. The bytes are discarded, and only
        // the identity is returned.
        if (!Encode(id, problem)) return std::nullopt;
        return id;
    }

    const std::vector<const Spec*> specs = SpecsNamed(name);
    if (specs.empty()) {
        Fail(problem, "\"" + std::string(name) + "\" is not an identity type encoded here");
        return std::nullopt;
    }
    std::string why;
    // Takes the first candidate that both splits and encodes. why keeps the reason from the last,
    // longest candidate tried.
    for (const Spec* s : specs) {
        Identity id;
        if (FromParts(*s, parts, id, &why) && Encode(id, &why)) return id;
    }
    Fail(problem, why);
    return std::nullopt;
}

}  // namespace karvello::epc

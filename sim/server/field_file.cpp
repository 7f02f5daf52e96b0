/*
 * Reads a JSON field description (UHF tags, ISO 14443A cards, ISO 15693 tags, reader settings and
 * the report layout) into a StandardModule. It also parses the --faults list and builds a complete
 * module from a ModuleSetup. Each value passes through a checker that throws FieldError with a
 * path such as "uhf[2].locks.user", and PlaceField rethrows these and any json exception as Error
 * prefixed with the source name. PlaceFieldText and LoadField parse text or a file before handing
 * it to PlaceField. One fault table drives both ApplyFaults and the FaultHelp text.
 */
#include "sim/field_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

#include "protocol/text.h"

namespace karvello::sim {

namespace {

using nlohmann::json;

// A field file that does not fit the format: "<file>: <where>: <what>".
struct FieldError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Accepts only a JSON string of hex whose byte count lies in [min, max]. A 3-byte value against
// 4..4 gives "3 byte(s), expected 4", and against 4..10 gives "expected 4..10".
ByteString Bytes(const json& v, const std::string& where, std::size_t min, std::size_t max) {
    if (!v.is_string()) throw FieldError(where + ": expected a hex string");
    const auto bytes = HexBytes(v.get_ref<const std::string&>());
    if (!bytes) throw FieldError(where + ": not hex bytes");
    if (bytes->size() < min || bytes->size() > max) {
        throw FieldError(where + ": " + std::to_string(bytes->size()) + " byte(s), expected " +
                         std::to_string(min) + (max != min ? ".." + std::to_string(max) : ""));
    }
    return *bytes;
}

// The four bytes are read big-endian: "01020304" gives 0x01020304.
std::uint32_t Word32(const json& v, const std::string& where) {
    const ByteString b = Bytes(v, where, 4, 4);
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// Only an unsigned JSON integer passes, so negative numbers, fractions and strings are refused;
// max itself is allowed.
std::uint64_t Count(const json& v, const std::string& where, std::uint64_t max) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
        throw FieldError(where + ": expected a whole number 0.." + std::to_string(max));
    }
    return v.get<std::uint64_t>();
}

// Refuses keys outside known, so a misspelt key is reported rather than ignored. Presence of any
// key is not required here; callers check the keys they need.
void CheckKeys(const json& obj, const std::string& where,
               std::initializer_list<const char*> known) {
    if (!obj.is_object()) throw FieldError(where + ": expected an object");
    for (const auto& [key, value] : obj.items()) {
        bool found = false;
        for (const char* k : known) found = found || key == k;
        if (!found)
            throw FieldError(std::string(where).append(": unknown key \"").append(key) + "\"");
    }
}

// An absent key places nothing. Each element gets a label such as "iso14443a[3]" for its messages.
template <typename Fn>
void EachOf(const json& root, const char* key, Fn fn) {
    if (!root.contains(key)) return;
    const json& list = root.at(key);
    if (!list.is_array()) throw FieldError(std::string(key) + ": expected an array");
    for (std::size_t i = 0; i < list.size(); ++i) {
        fn(list[i], std::string(key) + "[" + std::to_string(i) + "]");
    }
}

// Takes either a count of zero-filled blocks, 0..256, or an array of 4-byte hex blocks. For
// example 2 gives two zero blocks, and ["00112233"] gives one block with those bytes.
std::vector<HfBlock> Blocks(const json& v, const std::string& where) {
    if (v.is_number_unsigned()) {
        return std::vector<HfBlock>(Count(v, where, 256), HfBlock{});
    }
    if (!v.is_array()) throw FieldError(where + ": expected a block count or an array of blocks");
    std::vector<HfBlock> blocks;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const ByteString b = Bytes(v[i], where + "[" + std::to_string(i) + "]", 4, 4);
        blocks.push_back({b[0], b[1], b[2], b[3]});
    }
    return blocks;
}

// A value that is not a string, or not one of the four names, throws.
LockState LockStateNamed(const json& v, const std::string& where) {
    static const std::pair<const char*, LockState> kNames[] = {
        {"unlocked", LockState::Unlocked},
        {"perma-unlocked", LockState::PermaUnlocked},
        {"locked", LockState::Locked},
        {"perma-locked", LockState::PermaLocked},
    };
    if (v.is_string()) {
        for (const auto& [name, state] : kNames) {
            if (v.get<std::string>() == name) return state;
        }
    }
    throw FieldError(where + ": expected unlocked, perma-unlocked, locked or perma-locked");
}

// "epc" is required, 0..62 bytes. When absent, tid falls back to the fixed bytes below, user_words
// to 32 and the passwords to the constants below. A given "user" then replaces the user bank made
// from user_words, so its bytes set the bank's contents and must be whole 16-bit words.
void PlaceUhfTag(UhfField& field, const json& t, const std::string& where) {
    CheckKeys(t, where,
              {"epc", "tid", "user", "user_words", "kill_password", "access_password", "locks",
               "rssi", "antenna"});
    if (!t.contains("epc")) throw FieldError(where + ": \"epc\" is required");
    const ByteString epc = Bytes(t["epc"], where + ".epc", 0, 62);
    const ByteString tid = t.contains("tid")
                               ? Bytes(t["tid"], where + ".tid", 0, 64)
                               : ByteString{0xE2, 0x80, 0x11, 0x05, 0x20, 0x00, 0x00, 0x01};
    const std::size_t user_words =
        t.contains("user_words") ? Count(t["user_words"], where + ".user_words", 4096) : 32;
    const std::uint32_t kill = t.contains("kill_password")
                                   ? Word32(t["kill_password"], where + ".kill_password")
                                   : 0x4B494C4C;
    const std::uint32_t access = t.contains("access_password")
                                     ? Word32(t["access_password"], where + ".access_password")
                                     : 0;
    Tag tag = Tag::Make(epc, tid, user_words, kill, access);
    if (t.contains("user")) {
        ByteString user = Bytes(t["user"], where + ".user", 0, 8192);
        if (user.size() % 2 != 0)
            throw FieldError(where + ".user: whole words (an even byte count)");
        tag.bank(Bank::User) = std::move(user);
    }
    if (t.contains("rssi")) {
        const json& v = t["rssi"];
        // The range check keeps the narrowing cast to int8_t exact.
        if (!v.is_number_integer() || v.get<long long>() < -128 || v.get<long long>() > 127)
            throw FieldError(where + ".rssi: expected a whole number of dBm, -128..127");
        tag.rssi = static_cast<std::int8_t>(v.get<long long>());
    }
    if (t.contains("antenna"))
        tag.antenna = static_cast<std::uint8_t>(Count(t["antenna"], where + ".antenna", 255));
    if (t.contains("locks")) {
        static const char* const kBankNames[] = {"reserved", "epc", "tid", "user"};
        const json& locks = t["locks"];
        CheckKeys(locks, where + ".locks", {"reserved", "epc", "tid", "user"});
        // Index b follows the order of kBankNames; banks not named keep the locks Tag::Make gave
        // them.
        for (int b = 0; b < kBanks; ++b) {
            if (locks.contains(kBankNames[b])) {
                tag.locks[static_cast<std::size_t>(b)] =
                    LockStateNamed(locks[kBankNames[b]], where + ".locks." + kBankNames[b]);
            }
        }
    }
    field.Place(std::move(tag));
}

// Bytes allows 4..10, and the next check narrows this to 4, 7 or 10, so a 5-byte uid passes the
// first check and fails the second. The other keys override what Card14443A::Make set, and counter
// is limited to 24 bits (0..0xFFFFFF).
void PlaceCard(HfField& field, const json& c, const std::string& where) {
    CheckKeys(c, where, {"uid", "atqa", "sak", "blocks", "password", "protect_from", "counter"});
    if (!c.contains("uid")) throw FieldError(where + ": \"uid\" is required");
    const ByteString uid = Bytes(c["uid"], where + ".uid", 4, 10);
    if (uid.size() != 4 && uid.size() != 7 && uid.size() != 10) {
        throw FieldError(where + ".uid: 4, 7 or 10 bytes");
    }
    Card14443A card = Card14443A::Make(uid);
    if (c.contains("blocks")) card.blocks = Blocks(c["blocks"], where + ".blocks");
    if (c.contains("atqa")) {
        const ByteString a = Bytes(c["atqa"], where + ".atqa", 2, 2);
        card.atqa = {a[0], a[1]};
    }
    if (c.contains("sak")) card.sak = Bytes(c["sak"], where + ".sak", 1, 1)[0];
    if (c.contains("password")) {
        const ByteString p = Bytes(c["password"], where + ".password", 4, 4);
        card.password = {p[0], p[1], p[2], p[3]};
    }
    if (c.contains("protect_from")) {
        card.protect_from = Count(c["protect_from"], where + ".protect_from", 255);
    }
    if (c.contains("counter")) {
        card.counter =
            static_cast<std::uint32_t>(Count(c["counter"], where + ".counter", 0xFFFFFF));
    }
    field.Place(std::move(card));
}

// The uid must be exactly 8 bytes. Giving "blocks" also resets locked to one false entry per
// block.
void PlaceVicinityTag(HfField& field, const json& t, const std::string& where) {
    CheckKeys(t, where, {"uid", "blocks", "locked"});
    if (!t.contains("uid")) throw FieldError(where + ": \"uid\" is required");
    const ByteString uid = Bytes(t["uid"], where + ".uid", 8, 8);
    Uid15693 u{};
    std::copy(uid.begin(), uid.end(), u.begin());
    Tag15693 tag = Tag15693::Make(u);
    if (t.contains("blocks")) {
        tag.blocks = Blocks(t["blocks"], where + ".blocks");
        tag.locked.assign(tag.blocks.size(), false);
    }
    if (t.contains("locked")) {
        const json& locked = t["locked"];
        if (!locked.is_array())
            throw FieldError(where + ".locked: expected an array of block numbers");
        // This check is needed because with no blocks, size() - 1 would wrap to the largest size_t
        // and accept any index.
        if (tag.blocks.empty() && !locked.empty())
            throw FieldError(where + ".locked: the tag has no blocks to lock");
        for (const json& b : locked) {
            // Indices run 0..blocks-1, so with 4 blocks [0, 3] is accepted and 4 is refused; a
            // repeated index just sets the same flag again.
            tag.locked[Count(b, where + ".locked", tag.blocks.size() - 1)] = true;
        }
    }
    field.Place(std::move(tag));
}

// "power" is 0..255. "antennas" first disconnects every port 1..kAntennaPorts and then connects
// the ones listed, so the list is the complete set and an empty array leaves none connected.
void ConfigureReader(StandardModule& m, const json& r) {
    CheckKeys(r, "reader", {"power", "antennas"});
    if (r.contains("power"))
        m.module().SetPower(static_cast<std::uint8_t>(Count(r["power"], "reader.power", 255)));
    if (r.contains("antennas")) {
        const json& ports = r["antennas"];
        if (!ports.is_array()) throw FieldError("reader.antennas: expected an array of ports");
        for (int p = 1; p <= ReaderModel::kAntennaPorts; ++p) m.reader().ConnectAntenna(p, false);
        for (const json& p : ports) {
            m.reader().ConnectAntenna(
                static_cast<int>(Count(p, "reader.antennas", ReaderModel::kAntennaPorts)), true);
        }
    }
}

// "report": what inventory records carry after the EPC, e.g. ["rssi", "antenna"].
void ConfigureReport(UhfField& field, const json& r) {
    bool rssi = false;
    bool antenna = false;
    if (!r.is_array()) throw FieldError("report: expected an array of \"rssi\", \"antenna\"");
    for (const json& item : r) {
        if (item == "rssi") {
            rssi = true;
        } else if (item == "antenna") {
            antenna = true;
        } else {
            throw FieldError("report: expected \"rssi\" or \"antenna\", not " + item.dump());
        }
    }
    field.SetReport(rssi, antenna);
}

// The fault kinds a list names, with their argument: one row each for the parser and the help.
struct FaultRow {
    const char* name;
    FaultKind kind;
    const char* arg;  // the argument's name in the help; nullptr: the kind takes none
};
constexpr FaultRow kFaultRows[] = {
    {"drop", FaultKind::Drop, nullptr},
    {"noise", FaultKind::Noise, "BYTES"},
    {"stray-header", FaultKind::StrayHeader, nullptr},
    {"corrupt-header", FaultKind::CorruptHeader, nullptr},
    {"bad-trailer", FaultKind::BadTrailer, nullptr},
    {"split", FaultKind::Split, "GAP_MS"},
    {"late", FaultKind::Late, "MS"},
    {"wrong-code", FaultKind::WrongCode, "CODE"},
    {"interleave", FaultKind::Interleave, "CODE"},
    {"short-header", FaultKind::ShortHeader, nullptr},
    {"no-status", FaultKind::NoStatus, nullptr},
};
// Checks only that the counts match; the order of rows is what the help text shows.
static_assert(std::size(kFaultRows) == kFaultKinds, "a fault kind without its row");

const FaultRow* FaultNamed(std::string_view name) {
    for (const FaultRow& row : kFaultRows) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

// One fault of the list: its kind and, where it takes one, its argument or the default.
Fault MakeFault(FaultKind kind, std::optional<long long> arg) {
    // Assigned rather than built with ?: -- GCC at -O2 takes the conditional's empty optional
    // for an uninitialised one (-Wmaybe-uninitialized).
    std::optional<std::uint8_t> code;
    if (arg) code = static_cast<std::uint8_t>(*arg);
    switch (kind) {
        case FaultKind::Noise:
            return Fault::Noise(static_cast<int>(arg.value_or(8)));
        case FaultKind::Split:
            return Fault::Split(std::chrono::milliseconds(arg.value_or(5)));
        case FaultKind::Late:
            return Fault::Late(std::chrono::milliseconds(arg.value_or(1500)));
        case FaultKind::WrongCode:
            return Fault::WrongCode(code);
        case FaultKind::Interleave:
            return Fault::Interleave(code);
        default:
            return Fault{kind, 0, {}, {}};
    }
}

}  // namespace

std::optional<ByteString> HexBytes(std::string_view text) {
    return protocol::ParseHexBytes<ByteString>(text);
}

// Uppercase, two digits per byte, no separators: {0x0A, 0xFF} gives "0AFF".
std::string Hex(const std::uint8_t* data, std::size_t n) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += kDigits[data[i] >> 4];
        s += kDigits[data[i] & 0x0F];
    }
    return s;
}

// The text is built once, on the first call. The list of kinds wraps before 90 columns, and
// continuation lines are indented 15 spaces so they line up under the descriptions.
const std::string& FaultHelp() {
    static const std::string help = [] {
        std::string text =
            "Faults (--faults LIST, comma-separated):\n"
            "  P             a random fault on each reply with probability P, e.g. 0.05\n"
            "  seed=N        seed of the random faults (a run repeats)\n";
        constexpr std::size_t kWidth = 90;
        std::string line = "  KIND[:ARG]    one fault on the next reply, in list order. KIND:";
        for (std::size_t i = 0; i < std::size(kFaultRows); ++i) {
            const FaultRow& row = kFaultRows[i];
            std::string word = std::string(row.name) +
                               (row.arg ? "[:" + std::string(row.arg) + "]" : "") +
                               (i + 1 < std::size(kFaultRows) ? "," : "");
            if (line.size() + 1 + word.size() > kWidth) {
                text += line + "\n";
                line = std::string(15, ' ');
            }
            line += " " + word;
        }
        return text + line + "\n";
    }();
    return help;
}

// The built-in field: three UHF tags made with default settings, a 14443A card with a 7-byte uid,
// a 4-byte-uid card with its own atqa and sak, and one 15693 tag.
void PlaceDefaultField(StandardModule& m) {
    for (const ByteString& epc :
         {ByteString{0xE2, 0x80, 0x11, 0x60, 0x60, 0x00, 0x02, 0x05, 0x4F, 0x5A, 0x1C, 0x01},
          ByteString{0x30, 0x08, 0x33, 0xB2, 0xDD, 0xD9, 0x01, 0x40, 0x00, 0x00, 0x00, 0x01},
          ByteString{0xE2, 0x00, 0x00, 0x17, 0x22, 0x11, 0x01, 0x44, 0x18, 0x90, 0x2A, 0x5B}}) {
        m.uhf().Place(Tag::Make(epc));
    }
    m.hf().Place(Card14443A::Make({0x04, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0x80}));
    Card14443A classic = Card14443A::Make({0x1A, 0x2B, 0x3C, 0x4D});
    classic.atqa = {0x04, 0x00};
    classic.sak = 0x08;
    m.hf().Place(std::move(classic));
    m.hf().Place(Tag15693::Make({0xE0, 0x04, 0x01, 0x50, 0x12, 0x34, 0x56, 0x78}));
}

// The report setting is applied first, then UHF tags, cards, vicinity tags, and the reader last. A
// failure partway throws after the earlier entries were placed, and nothing is undone.
void PlaceField(StandardModule& m, const nlohmann::json& root, const std::string& source) {
    try {
        CheckKeys(root, "top level", {"uhf", "iso14443a", "iso15693", "reader", "report"});
        if (root.contains("report")) ConfigureReport(m.uhf(), root["report"]);
        EachOf(root, "uhf",
               [&](const json& t, const std::string& w) { PlaceUhfTag(m.uhf(), t, w); });
        EachOf(root, "iso14443a",
               [&](const json& c, const std::string& w) { PlaceCard(m.hf(), c, w); });
        EachOf(root, "iso15693",
               [&](const json& t, const std::string& w) { PlaceVicinityTag(m.hf(), t, w); });
        if (root.contains("reader")) ConfigureReader(m, root["reader"]);
    } catch (const json::exception& e) {
        throw Error(Cause::Setup, source + ": " + e.what());
    } catch (const FieldError& e) {
        throw Error(Cause::Setup, source + ": " + e.what());
    }
}

void PlaceFieldText(StandardModule& m, const std::string& text, const std::string& path) {
    json root;
    try {
        // Comments are allowed in field files. A syntax error is reported with the path, before
        // any of the field is placed.
        root = json::parse(text, nullptr, true, /*ignore_comments=*/true);
    } catch (const json::exception& e) {
        throw Error(Cause::Setup, path + ": " + e.what());
    }
    PlaceField(m, root, path);
}

void LoadField(StandardModule& m, const std::string& path) {
    // errno is cleared so that the message describes this open attempt.
    errno = 0;
    std::ifstream in(path);
    if (!in) throw Error(Cause::Setup, "cannot read " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    PlaceFieldText(m, text.str(), path);
}

// Items are separated by commas, and empty items are skipped. "seed=N" sets the random seed, a
// bare number is the probability of a random fault, and anything else is KIND[:ARG], injected in
// list order. The random settings apply only if a probability was given, so a seed on its own
// changes nothing. For example "late:200,0.05,seed=7" queues one late reply of 200 ms and turns on
// random faults.
void ApplyFaults(VirtualModule& module, const std::string& list) {
    RandomFaults random;
    bool random_given = false;
    std::istringstream items(list);
    std::string item;
    while (std::getline(items, item, ',')) {
        if (item.empty()) continue;
        auto bad = [&](const std::string& why) {
            return Error(Cause::Usage, std::string("fault \"").append(item).append("\": ") + why);
        };
        if (item.rfind("seed=", 0) == 0) {
            const auto v = protocol::ParseNumber(std::string_view(item).substr(5));
            if (!v || *v > 0xFFFFFFFFLL) throw bad("the seed is a number");
            random.seed = static_cast<std::uint32_t>(*v);
            continue;
        }
        // Text made only of digits and dots counts as a probability. The end-pointer check refuses
        // forms like "1.2.3", and the range refuses "0" and anything above 1.
        if (item.find_first_not_of("0123456789.") == std::string::npos) {
            char* end = nullptr;
            const double p = std::strtod(item.c_str(), &end);
            if (*end != '\0' || p <= 0.0 || p > 1.0)
                throw bad("a probability is above 0, at most 1");
            random.probability = p;
            random_given = true;
            continue;
        }
        const std::size_t colon = item.find(':');
        // Without a colon, substr(0, npos) takes the whole item as the kind.
        const FaultRow* row = FaultNamed(std::string_view(item).substr(0, colon));
        if (row == nullptr) throw bad("unknown kind");
        std::optional<long long> arg;
        if (colon != std::string::npos) {
            if (row->arg == nullptr) throw bad("this kind takes no argument");
            arg = protocol::ParseNumber(std::string_view(item).substr(colon + 1));
            if (!arg) throw bad("the argument is a number");
        }
        module.InjectFault(MakeFault(row->kind, arg));
    }
    if (random_given) module.SetRandomFaults(random);
}

void LoadKeys(StandardModule& m, const Keys& keys) {
    m.module().SetKey(keys.key, keys.iv);
}

// The field comes first (the given file or the built-in one). Then the report setting, keys,
// address, faults, pacing and front end are applied to the module.
std::unique_ptr<StandardModule> MakeModule(const ModuleSetup& setup) {
    auto m = std::make_unique<StandardModule>();
    if (setup.field.empty()) {
        PlaceDefaultField(*m);
    } else {
        LoadField(*m, setup.field);
    }
    if (setup.report_rssi_and_antenna) m->uhf().SetReport(true, true);
    if (setup.keys) LoadKeys(*m, *setup.keys);
    if (setup.address) m->module().SetAddress(setup.address);
    if (!setup.faults.empty()) ApplyFaults(m->module(), setup.faults);
    m->module().SetPacing(setup.pacing);
    m->module().SetFrontEnd(setup.front_end);
    return m;
}

}  // namespace karvello::sim

/*
 * Builds the virtual module's world from a JSON field file: UHF tags, ISO 14443A cards and ISO
 * 15693 tags placed in its fields, the reader's power and antennas, and what inventory records
 * report. Each parser takes a path such as "uhf[2].epc" and throws a FieldError that names it;
 * PlaceField turns these, and JSON library errors, into Failure(kExitSetup) prefixed with the
 * file. The same code also parses the --faults list into injected and random faults, sets the
 * module's key and address, and places a fixed default field.
 */
#include "virtual_reader.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "options.h"
#include "output.h"
#include "sim/standard_module.h"

namespace karvello::cli {

namespace {

using nlohmann::json;
using sim::ByteString;

// A field file that does not fit the format: "<file>: <where>: <what>".
struct FieldError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Both bounds are inclusive. "0102" checked against 4..10 gives "2 byte(s), expected 4..10", and
// when min equals max the message reads just "expected 4".
ByteString Bytes(const json& v, const std::string& where, std::size_t min, std::size_t max) {
    if (!v.is_string()) throw FieldError(where + ": expected a hex string");
    const auto bytes = ParseHex(v.get<std::string>());
    if (!bytes) throw FieldError(where + ": not hex bytes");
    if (bytes->size() < min || bytes->size() > max) {
        throw FieldError(where + ": " + std::to_string(bytes->size()) + " byte(s), expected " +
                         std::to_string(min) + (max != min ? ".." + std::to_string(max) : ""));
    }
    return *bytes;
}

std::uint32_t Word32(const json& v, const std::string& where) {
    const ByteString b = Bytes(v, where, 4, 4);
    // Big-endian: "01020304" gives 0x01020304.
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

std::uint64_t Count(const json& v, const std::string& where, std::uint64_t max) {
    // nlohmann::json stores non-negative integer literals as unsigned, so negative numbers,
    // fractions and strings all fail this test.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
        throw FieldError(where + ": expected a whole number 0.." + std::to_string(max));
    }
    return v.get<std::uint64_t>();
}

void CheckKeys(const json& obj, const std::string& where,
               std::initializer_list<const char*> known) {
    // Any key outside known is an error, so a misspelt key fails instead of being ignored.
    if (!obj.is_object()) throw FieldError(where + ": expected an object");
    for (const auto& [key, value] : obj.items()) {
        bool found = false;
        for (const char* k : known) found = found || key == k;
        if (!found) throw FieldError(where + ": unknown key \"" + key + "\"");
    }
}

template <typename Fn>
void EachOf(const json& root, const char* key, Fn fn) {
    // An absent list places nothing. Each element gets a path such as "uhf[0]" for its errors.
    if (!root.contains(key)) return;
    const json& list = root.at(key);
    if (!list.is_array()) throw FieldError(std::string(key) + ": expected an array");
    for (std::size_t i = 0; i < list.size(); ++i) {
        fn(list[i], std::string(key) + "[" + std::to_string(i) + "]");
    }
}

std::vector<sim::HfBlock> Blocks(const json& v, const std::string& where) {
    // A number gives that many zeroed blocks, from 0 to 256. An array gives one block per 4-byte
    // hex string.
    if (v.is_number_unsigned()) {
        return std::vector<sim::HfBlock>(Count(v, where, 256), sim::HfBlock{});
    }
    if (!v.is_array()) throw FieldError(where + ": expected a block count or an array of blocks");
    std::vector<sim::HfBlock> blocks;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const ByteString b = Bytes(v[i], where + "[" + std::to_string(i) + "]", 4, 4);
        blocks.push_back({b[0], b[1], b[2], b[3]});
    }
    return blocks;
}

sim::LockState LockStateNamed(const json& v, const std::string& where) {
    static const std::pair<const char*, sim::LockState> kNames[] = {
        {"unlocked", sim::LockState::Unlocked},
        {"perma-unlocked", sim::LockState::PermaUnlocked},
        {"locked", sim::LockState::Locked},
        {"perma-locked", sim::LockState::PermaLocked},
    };
    // A value that is not a string ends in the error below, like an unknown name.
    if (v.is_string()) {
        for (const auto& [name, state] : kNames) {
            if (v.get<std::string>() == name) return state;
        }
    }
    throw FieldError(where + ": expected unlocked, perma-unlocked, locked or perma-locked");
}

void PlaceUhfTag(sim::UhfField& field, const json& t, const std::string& where) {
    CheckKeys(t, where,
              {"epc", "tid", "user", "user_words", "kill_password", "access_password", "locks",
               "rssi", "antenna"});
    if (!t.contains("epc")) throw FieldError(where + ": \"epc\" is required");
    // The EPC may be empty or up to 62 bytes long. The other keys below fall back to fixed
    // defaults when absent.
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
    sim::Tag tag = sim::Tag::Make(epc, tid, user_words, kill, access);
    // A "user" value replaces the user bank that Tag::Make built, and it must hold whole 16-bit
    // words, so 3 bytes are refused.
    if (t.contains("user")) {
        ByteString user = Bytes(t["user"], where + ".user", 0, 8192);
        if (user.size() % 2 != 0)
            throw FieldError(where + ".user: whole words (an even byte count)");
        tag.bank(sim::Bank::User) = std::move(user);
    }
    if (t.contains("rssi")) {
        const json& v = t["rssi"];
        // The signed range is checked here because Count takes only unsigned values; -60 is kept
        // as is in an int8.
        if (!v.is_number_integer() || v.get<long long>() < -128 || v.get<long long>() > 127)
            throw FieldError(where + ".rssi: expected a whole number of dBm, -128..127");
        tag.rssi = static_cast<std::int8_t>(v.get<long long>());
    }
    if (t.contains("antenna"))
        tag.antenna = static_cast<std::uint8_t>(Count(t["antenna"], where + ".antenna", 255));
    if (t.contains("locks")) {
        // The names are in bank order, so index b of tag.locks matches kBanks[b]. Banks left out
        // keep the state Tag::Make gave them.
        static const char* const kBanks[] = {"reserved", "epc", "tid", "user"};
        const json& locks = t["locks"];
        CheckKeys(locks, where + ".locks", {"reserved", "epc", "tid", "user"});
        for (int b = 0; b < sim::kBanks; ++b) {
            if (locks.contains(kBanks[b])) {
                tag.locks[static_cast<std::size_t>(b)] =
                    LockStateNamed(locks[kBanks[b]], where + ".locks." + kBanks[b]);
            }
        }
    }
    field.Place(std::move(tag));
}

void PlaceCard(sim::HfField& field, const json& c, const std::string& where) {
    CheckKeys(c, where, {"uid", "atqa", "sak", "blocks", "password", "protect_from", "counter"});
    if (!c.contains("uid")) throw FieldError(where + ": \"uid\" is required");
    const ByteString uid = Bytes(c["uid"], where + ".uid", 4, 10);
    // Bytes accepts any length from 4 to 10, and this check narrows it to 4, 7 or 10 bytes, so a
    // 5-byte UID fails.
    if (uid.size() != 4 && uid.size() != 7 && uid.size() != 10) {
        throw FieldError(where + ".uid: 4, 7 or 10 bytes");
    }
    sim::Card14443A card = sim::Card14443A::Make(uid);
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
        // Limited to 0xFFFFFF, the largest value that fits in three bytes.
        card.counter =
            static_cast<std::uint32_t>(Count(c["counter"], where + ".counter", 0xFFFFFF));
    }
    field.Place(std::move(card));
}

void PlaceVicinityTag(sim::HfField& field, const json& t, const std::string& where) {
    CheckKeys(t, where, {"uid", "blocks", "locked"});
    if (!t.contains("uid")) throw FieldError(where + ": \"uid\" is required");
    const ByteString uid = Bytes(t["uid"], where + ".uid", 8, 8);
    sim::Uid15693 u{};
    // Bytes has checked that there are exactly 8 bytes, so the copy fills u.
    std::copy(uid.begin(), uid.end(), u.begin());
    sim::Tag15693 tag = sim::Tag15693::Make(u);
    if (t.contains("blocks")) {
        tag.blocks = Blocks(t["blocks"], where + ".blocks");
        // Giving blocks resets the lock flags to one false per block, so "locked" below indexes a
        // vector of the same size.
        tag.locked.assign(tag.blocks.size(), false);
    }
    if (t.contains("locked")) {
        const json& locked = t["locked"];
        if (!locked.is_array())
            throw FieldError(where + ".locked: expected an array of block numbers");
        // The order of "locked" and "blocks" in the file makes no difference, because blocks are
        // read first.
        if (tag.blocks.empty() && !locked.empty())
            throw FieldError(where + ".locked: the tag has no blocks to lock");
        for (const json& b : locked) {
            // Each entry is a block number from 0 to blocks-1, so with 8 blocks, 8 is refused. A
            // repeated number sets the same flag again.
            tag.locked[Count(b, where + ".locked", tag.blocks.size() - 1)] = true;
        }
    }
    field.Place(std::move(tag));
}

void ConfigureReader(sim::StandardModule& m, const json& r) {
    CheckKeys(r, "reader", {"power", "antennas"});
    if (r.contains("power"))
        m.module().SetPower(static_cast<std::uint8_t>(Count(r["power"], "reader.power", 255)));
    if (r.contains("antennas")) {
        const json& ports = r["antennas"];
        if (!ports.is_array()) throw FieldError("reader.antennas: expected an array of ports");
        // Every port is disconnected first, so the list is the whole set of connected ports: [2]
        // leaves only port 2 connected and [] leaves none.
        for (int p = 1; p <= sim::ReaderModel::kAntennaPorts; ++p)
            m.reader().ConnectAntenna(p, false);
        for (const json& p : ports) {
            m.reader().ConnectAntenna(
                static_cast<int>(Count(p, "reader.antennas", sim::ReaderModel::kAntennaPorts)),
                true);
        }
    }
}

// "report": what inventory records carry after the EPC, e.g. ["rssi", "antenna"].
void ConfigureReport(sim::UhfField& field, const json& r) {
    // Both are off unless listed, so an empty array turns both off.
    bool rssi = false;
    bool antenna = false;
    if (!r.is_array()) throw FieldError("report: expected an array of \"rssi\", \"antenna\"");
    for (const json& item : r) {
        if (item == "rssi") {
            rssi = true;
        } else if (item == "antenna") {
            antenna = true;
        } else {
            // dump shows the item as JSON: strings with quotes, numbers bare.
            throw FieldError("report: expected \"rssi\" or \"antenna\", not " + item.dump());
        }
    }
    field.SetReport(rssi, antenna);
}

// Matches whole names only, and nullopt tells ApplyFaults that the kind is unknown.
std::optional<sim::FaultKind> FaultNamed(std::string_view name) {
    static const std::pair<const char*, sim::FaultKind> kNames[] = {
        {"noise", sim::FaultKind::Noise},
        {"stray-header", sim::FaultKind::StrayHeader},
        {"corrupt-header", sim::FaultKind::CorruptHeader},
        {"bad-trailer", sim::FaultKind::BadTrailer},
        {"split", sim::FaultKind::Split},
        {"late", sim::FaultKind::Late},
        {"drop", sim::FaultKind::Drop},
        {"wrong-code", sim::FaultKind::WrongCode},
        {"interleave", sim::FaultKind::Interleave},
        {"short-header", sim::FaultKind::ShortHeader},
        {"no-status", sim::FaultKind::NoStatus},
    };
    for (const auto& [n, kind] : kNames) {
        if (name == n) return kind;
    }
    return std::nullopt;
}

}  // namespace

const char* const kFaultHelp =
    "Faults (--faults LIST, comma-separated):\n"
    "  P             a random fault on each reply with probability P, e.g. 0.05\n"
    "  seed=N        seed of the random faults (a run repeats)\n"
    "  KIND[:ARG]    one fault on the next reply, in list order. KIND: drop, noise[:BYTES],\n"
    "                stray-header, corrupt-header, bad-trailer, split[:GAP_MS], late[:MS],\n"
    "                wrong-code[:CODE], interleave[:CODE], short-header, no-status\n";

// Places three UHF tags, two ISO 14443A cards (a 7-byte UID with Make's settings, and a 4-byte UID
// with its ATQA and SAK set) and one ISO 15693 tag.
void PlaceDefaultField(sim::StandardModule& m) {
    for (const char* epc :
         {"E2801160600002054F5A1C01", "300833B2DDD9014000000001", "E20000172211014418902A5B"}) {
        m.uhf().Place(sim::Tag::Make(*ParseHex(epc)));
    }
    sim::Card14443A ultralight = sim::Card14443A::Make(*ParseHex("04A2B3C4D5E680"));
    m.hf().Place(std::move(ultralight));
    sim::Card14443A classic = sim::Card14443A::Make(*ParseHex("1A2B3C4D"));
    classic.atqa = {0x04, 0x00};
    classic.sak = 0x08;
    m.hf().Place(std::move(classic));
    m.hf().Place(sim::Tag15693::Make({0xE0, 0x04, 0x01, 0x50, 0x12, 0x34, 0x56, 0x78}));
}

void PlaceField(sim::StandardModule& m, const nlohmann::json& root, const std::string& source) {
    try {
        // "report" is applied before any tag is placed. UHF tags, cards and vicinity tags follow
        // in that order, and the reader comes last.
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
        throw Failure(kExitSetup, source + ": " + e.what());
    } catch (const FieldError& e) {
        throw Failure(kExitSetup, source + ": " + e.what());
    }
}

void PlaceFieldText(sim::StandardModule& m, const std::string& text, const std::string& path) {
    json root;
    try {
        // Comments are allowed in field files. The null callback keeps every value, and syntax
        // errors throw.
        root = json::parse(text, nullptr, true, /*ignore_comments=*/true);
    } catch (const json::exception& e) {
        throw Failure(kExitSetup, path + ": " + e.what());
    }
    PlaceField(m, root, path);
}

void LoadField(sim::StandardModule& m, const std::string& path) {
    // Cleared so that a stale errno from earlier work is not reported when opening fails.
    errno = 0;
    std::ifstream in(path);
    if (!in) throw Failure(kExitSetup, "cannot read " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    PlaceFieldText(m, text.str(), path);
}

void ApplyFaults(sim::VirtualModule& module, const std::string& list) {
    sim::RandomFaults random;
    bool random_given = false;
    std::istringstream items(list);
    std::string item;
    while (std::getline(items, item, ',')) {
        // Empty items are skipped, so "drop,,late" and a trailing comma are accepted.
        if (item.empty()) continue;
        auto bad = [&](const std::string& why) {
            // Mistakes in the list are usage errors (kExitUsage), unlike field file errors, which
            // are setup errors.
            return Failure(kExitUsage, "fault \"" + item + "\": " + why);
        };
        if (item.rfind("seed=", 0) == 0) {
            // The seed must fit in 32 bits, that is, at most 4294967295.
            const auto v = ParseNumber(item.substr(5));
            if (!v || *v > 0xFFFFFFFFLL) throw bad("the seed is a number");
            random.seed = static_cast<std::uint32_t>(*v);
            continue;
        }
        // An item made only of digits and dots is a probability. strtod must consume all of it, so
        // "0.1.2" fails, and "0" fails the range check.
        if (item.find_first_not_of("0123456789.") == std::string::npos) {
            char* end = nullptr;
            const double p = std::strtod(item.c_str(), &end);
            if (*end != '\0' || p <= 0.0 || p > 1.0)
                throw bad("a probability is above 0, at most 1");
            random.probability = p;
            random_given = true;
            continue;
        }
        // Otherwise the item is KIND or KIND:ARG. Without a colon, substr(0, npos) takes the whole
        // item as the name.
        const std::size_t colon = item.find(':');
        const std::string name = item.substr(0, colon);
        const auto kind = FaultNamed(name);
        if (!kind) throw bad("unknown kind");
        std::optional<long long> arg;
        if (colon != std::string::npos) {
            arg = ParseNumber(item.substr(colon + 1));
            if (!arg) throw bad("the argument is a number");
        }
        sim::Fault f;
        switch (*kind) {
            case sim::FaultKind::Noise:
                // Defaults when no argument is given: 8 bytes of noise, a 5 ms split gap and a
                // 1500 ms delay.
                f = sim::Fault::Noise(static_cast<int>(arg.value_or(8)));
                break;
            case sim::FaultKind::Split:
                f = sim::Fault::Split(std::chrono::milliseconds(arg.value_or(5)));
                break;
            case sim::FaultKind::Late:
                f = sim::Fault::Late(std::chrono::milliseconds(arg.value_or(1500)));
                break;
            case sim::FaultKind::WrongCode:
                // The code argument is cast to a byte; when there is none, nullopt is passed.
                f = sim::Fault::WrongCode(
                    arg ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*arg))
                        : std::nullopt);
                break;
            case sim::FaultKind::Interleave:
                f = sim::Fault::Interleave(
                    arg ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*arg))
                        : std::nullopt);
                break;
            default:
                // Kinds not handled above take no argument, so "drop:3" is refused.
                if (arg) throw bad("this kind takes no argument");
                f.kind = *kind;
                break;
        }
        // Named faults are queued in list order, one per reply.
        module.InjectFault(f);
    }
    // A seed alone changes nothing: random faults are set only when the list contains a
    // probability.
    if (random_given) module.SetRandomFaults(random);
}

void ConfigureModule(sim::StandardModule& m, const std::optional<Keys>& keys,
                     const std::string& address_hex) {
    if (keys) {
        // The key and the IV are each viewed as a fixed 16-byte span.
        m.module().SetKey(std::span<const std::uint8_t, 16>(keys->key),
                          std::span<const std::uint8_t, 16>(keys->iv));
    }
    if (!address_hex.empty()) {
        const ByteString a = HexValue(address_hex);
        // The first two bytes of the hex value form the address.
        m.module().SetAddress(std::array<std::uint8_t, 2>{a[0], a[1]});
    }
}

}  // namespace karvello::cli

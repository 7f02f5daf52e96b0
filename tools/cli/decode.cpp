/*
 * Decodes captured serial traffic of the module protocol into frames with their fields.
 * ParseCapture turns text into chunks of bytes and receiver timeouts; the text may be log lines
 * keyed send, recv and return, or hex lines with an optional direction word. Decode feeds each
 * chunk to one Extractor per direction. An Extractor hunts for the head byte, checks the
 * three-byte header's CRC-5 and length, and cuts out frames, deciphering with an SM4
 * output-feedback keystream when keys are given. Decode then guesses any missing directions, and
 * Analyze splits each frame into address, code, status or parameters and both CRCs. ReadParameters
 * matches the request parameters against the layouts of Commands, and Describe renders one item as
 * text.
 */
#include "decode.h"

#include <cctype>
#include <cstring>
#include <map>
#include <utility>

#include "Karvello_API2.h"

namespace karvello::cli::decode {

namespace {

// ------------------------------------------------------------------------------------------
// What each command code means, and how its request parameters are laid out.
//
// A layout lists the parameter bytes after the command code, space separated:
//   name        one byte
//   name:N      N bytes
//   name:*      all remaining bytes (possibly none)
//   name:*K     all remaining bytes but the last K
//   name:2*f    2 x the big-endian value of the earlier field f (words of data)
// A layout applies to the listed mode byte values (none listed: any), and fits a request when
// its fields cover the parameters exactly.
// ------------------------------------------------------------------------------------------

struct Layout {
    // An empty modes list lets the layout apply to any mode byte, or to none.
    std::vector<std::uint8_t> modes;
    std::string fields;
};

// Several meanings can share a code, as the UHF and HF commands do at 0x20 to 0x25. Each meaning
// is tried on its own and can yield its own reading.
struct Meaning {
    const char* name;
    bool has_mode;                                            // first parameter is a mode byte
    std::vector<std::pair<std::uint8_t, const char*>> modes;  // names of mode values
    const char* other_modes;                                  // name of any other value
    std::vector<Layout> layouts;
};

using Table = std::map<std::uint8_t, std::vector<Meaning>>;

// The table is built once, on the first call, as a function-local static, and is shared by
// reference afterwards.
const Table& Commands() {
    static const std::vector<std::pair<std::uint8_t, const char*>> kGetSet = {{0x00, "get"},
                                                                              {0x01, "set"}};
    static const std::vector<std::pair<std::uint8_t, const char*>> kOnceLoop = {
        {0x00, "once"}, {0x02, "loop start"}};
    static const std::vector<std::pair<std::uint8_t, const char*>> kHfOnceLoop = {
        {0x00, "once"}, {0x01, "loop start"}};
    static const std::vector<std::pair<std::uint8_t, const char*>> kEpcForms = {
        {0x00, "once"},
        {0x01, "once with EPC"},
        {0x02, "loop start"},
        {0x03, "loop start with EPC"}};
    // For the EPC forms, modes 0x00 and 0x02 carry no EPC and 0x01 and 0x03 do. At 0x23 the same
    // split separates one bank from two banks.
    static const std::vector<std::uint8_t> kWithout = {0x00, 0x02};
    static const std::vector<std::uint8_t> kWith = {0x01, 0x03};
    // ISO 15693 requests carry the tag request after the mode byte: flags, ISO command, the
    // UID in the addressed forms, then the operation's parameters.
    auto iso15693 = [](const char* name, const char* params) {
        // The addressed layout, with uid:8, comes first. The first layout that fits wins, so a
        // request long enough for a UID is read as addressed.
        return Meaning{name,
                       true,
                       kHfOnceLoop,
                       nullptr,
                       {{{}, std::string("mode flags iso_command uid:8") + params},
                        {{}, std::string("mode flags iso_command") + params}}};
    };
    static const Table table = [&] {
        Table t;
        t[0x00] = {{"online request", false, {}, nullptr, {{{}, ""}}}};
        t[0x01] = {
            {"output power", true, kGetSet, nullptr, {{{0x00}, "mode"}, {{0x01}, "mode power"}}}};
        t[0x02] = {{"frequency plan",
                    true,
                    kGetSet,
                    nullptr,
                    {{{0x00}, "mode"},
                     {{0x01}, "mode freMode freBase freStr:2 freDec freCh freSpc freHop"}}}};
        t[0x03] = {{"RLM information", false, {}, nullptr, {{{}, ""}}}};
        t[0x04] = {{"registers",
                    true,
                    {{0x00, "get"}, {0x01, "set"}, {0x02, "save"}, {0x03, "reset"}},
                    nullptr,
                    {{{0x00}, "mode addrReg:2 lenReg:2"},
                     {{0x01}, "mode addrReg:2 lenReg:2 valReg:*"},
                     {{0x02, 0x03}, "mode"}}}};
        t[0x05] = {{"enter sleep mode", false, {}, nullptr, {{{}, ""}}}};
        t[0x06] = {{"stop operation", false, {}, nullptr, {{{}, ""}}}};
        t[0x07] = {{"factory reset",
                    true,
                    {{0x00, "request"}, {0x01, "confirm"}},
                    nullptr,
                    {{{0x00}, "mode"}, {{0x01}, "mode answer:4"}}}};
        t[0x08] = {{"antenna",
                    true,
                    {{0x00, "check"}, {0x01, "set"}},
                    nullptr,
                    {{{0x00}, "mode"}, {{0x01}, "mode ant"}}}};
        t[0x09] = {{"firmware update",
                    true,
                    {{0x00, "request"},
                     {0x01, "check"},
                     {0x02, "size"},
                     {0x03, "packet"},
                     {0x04, "finish"}},
                    nullptr,
                    {{{0x00, 0x04}, "mode"},
                     {{0x01}, "mode rn:4"},
                     {{0x02}, "mode filesize:4"},
                     {{0x03}, "mode packIndex:2 lastpack package:*"}}}};
        t[0x10] = {{"get random", false, {}, nullptr, {{{}, "option"}}}};
        t[0x11] = {{"certificate",
                    true,
                    {{0x00, "apply"}, {0x01, "download"}},
                    nullptr,
                    {{{0x00}, "mode"}, {{0x01}, "mode sign:*"}}}};
        t[0x12] = {{"authenticate request", false, {}, nullptr, {{{}, "alg"}}}};
        t[0x13] = {{"authenticate token1", false, {}, nullptr, {{{}, "token1:*"}}}};
        t[0x14] = {{"authenticate finish", false, {}, nullptr, {{{}, "authRes"}}}};
        t[0x15] = {{"identify request", false, {}, nullptr, {{{}, "option"}}}};
        t[0x16] = {{"identify token1", false, {}, nullptr, {{{}, "option token1:*"}}}};
        t[0x17] = {{"identify finish", false, {}, nullptr, {{{}, "identifyRes"}}}};
        t[0x18] = {{"key download", false, {}, nullptr, {{{}, "type key:*1 check"}}}};
        t[0x19] = {{"key save", false, {}, nullptr, {{{}, "type"}}}};
        // The same code names two requests here. The UHF one has no mode byte, while the ISO 15693
        // one names only mode 0x00 and calls any other value "loop start".
        t[0x20] = {
            {"UHF add select",
             false,
             {},
             nullptr,
             {{{}, "selType bank target_res action ptr:2 len mask:*2 truncat_match flagAB"}}},
            {"ISO 15693 inventory", true, {{0x00, "once"}}, "loop start", {{{}, "mode"}}}};
        t[0x21] = {{"UHF delete select", false, {}, nullptr, {{{}, "selType"}}},
                   {"ISO 15693 stay quiet",
                    true,
                    kHfOnceLoop,
                    nullptr,
                    {{{}, "mode flags iso_command uid:8"}}}};
        // other_modes names any mode byte missing from the list. For example, mode 0x01 here reads
        // as "loop start".
        t[0x22] = {{"UHF inventory",
                    true,
                    {{0x00, "one tag"}, {0x02, "many tags"}},
                    "loop start",
                    {{{}, "mode"}}},
                   {"ISO 14443A inventory", true, kHfOnceLoop, nullptr, {{{}, "mode"}}},
                   iso15693("ISO 15693 read one block", " block")};
        t[0x23] = {{"UHF multi-tag bank read",
                    true,
                    {{0x00, "one bank"},
                     {0x01, "two banks"},
                     {0x02, "one bank, loop start"},
                     {0x03, "two banks, loop start"}},
                    nullptr,
                    {{kWithout, "mode bank ptr:2 cnt:2"},
                     {kWith, "mode bank1 ptr1:2 cnt1:2 bank2 ptr2:2 cnt2:2"}}},
                   {"ISO 14443A find tag", true, kHfOnceLoop, nullptr, {{{}, "mode"}}},
                   iso15693("ISO 15693 read several blocks", " block cnt")};
        t[0x24] = {{"UHF read",
                    true,
                    kEpcForms,
                    nullptr,
                    {{kWithout, "mode bank ptr:2 cnt:2"}, {kWith, "mode bank ptr:2 cnt:2 uii:*"}}},
                   iso15693("ISO 15693 write one block", " block data:4")};
        t[0x25] = {{"UHF write",
                    true,
                    kEpcForms,
                    nullptr,
                    {{kWithout, "mode bank ptr:2 cnt:2 data:2*cnt"},
                     {kWith, "mode bank ptr:2 cnt:2 data:2*cnt uii:*"}}},
                   iso15693("ISO 15693 lock one block", " block")};
        t[0x26] = {{"UHF erase",
                    true,
                    kEpcForms,
                    nullptr,
                    {{kWithout, "mode bank ptr:2 cnt:2"}, {kWith, "mode bank ptr:2 cnt:2 uii:*"}}}};
        t[0x27] = {{"UHF lock",
                    true,
                    kEpcForms,
                    nullptr,
                    {{kWithout, "mode bank config"}, {kWith, "mode bank config uii:*"}}}};
        t[0x28] = {
            {"UHF kill", true, kEpcForms, nullptr, {{kWithout, "mode"}, {kWith, "mode uii:*"}}}};
        t[0x30] = {{"ISO 14443A read one block",
                    true,
                    kHfOnceLoop,
                    nullptr,
                    {{{}, "mode password:4 block"}}}};
        t[0x31] = {{"ISO 14443A read several blocks",
                    true,
                    kHfOnceLoop,
                    nullptr,
                    {{{}, "mode password:4 block cnt"}}}};
        t[0x32] = {{"ISO 14443A write one block",
                    true,
                    kHfOnceLoop,
                    nullptr,
                    {{{}, "mode password:4 block data:4"}}}};
        t[0x33] = {
            {"ISO 14443A read counter", true, kHfOnceLoop, nullptr, {{{}, "mode password:4"}}}};
        t[0x34] = {
            {"ISO 14443A enable privacy", true, kHfOnceLoop, nullptr, {{{}, "mode password:4"}}}};
        t[0x35] = {{"ISO 14443A login", true, kHfOnceLoop, nullptr, {{{}, "mode password:4"}}}};
        t[0x36] = {{"ISO 14443A transparent exchange",
                    true,
                    kHfOnceLoop,
                    nullptr,
                    {{{}, "mode dataLen option data:*"}}}};
        t[0x61] = {
            {"UHF super write", true, kOnceLoop, nullptr, {{{}, "mode ptr:2 cnt:2 data:2*cnt"}}}};
        t[0x62] = {{"UHF super read", true, kOnceLoop, nullptr, {{{}, "mode ptr:2 cnt:2"}}}};
        t[0x70] = {{"UHF write secure parameter", true, kOnceLoop, nullptr, {{{}, "mode para:*"}}}};
        t[0x71] = {
            {"UHF read user special", true, kOnceLoop, nullptr, {{{}, "mode user indicate"}}}};
        t[0x80] = {{"UHF amplifier", false, {}, nullptr, {{{}, "amp"}}}};
        t[0x81] = {{"single-command test", true, kOnceLoop, nullptr, {{{}, "mode cmd:*"}}}};
        t[0x82] = {{"user-defined test", false, {}, nullptr, {{{}, ""}}}};
        t[0x83] = {{"Gb test", true, kOnceLoop, nullptr, {{{}, "mode gbMode"}}}};
        t[0x84] = {
            {"frequency-point test", false, {}, nullptr, {{{}, "dotMode dotValA:2 dotValB:2"}}}};
        t[0x85] = {{"hopping test", false, {}, nullptr, {{{}, ""}}}};
        t[0x90] = {{"HF amplifier", false, {}, nullptr, {{{}, "amp"}}}};
        t[0x91] = {{"HF inventory", true, {{0x00, "once"}}, "loop start", {{{}, "mode"}}}};
        return t;
    }();
    return table;
}

// Splits params by a layout; nothing when it does not fit exactly.
std::optional<std::vector<Field>> ApplyLayout(std::string_view layout, const ByteString& params) {
    // Each token consumes bytes from pos, and the params fit only if the tokens use them up
    // exactly. Trace "mode bank ptr:2 cnt:2 data:2*cnt" on 00 03 00 02 00 01 AA BB: mode is 00,
    // bank is 03, ptr is 0002, cnt is 0001, data is 2*1 = 2 bytes AA BB, and pos ends at 8, which
    // equals the size.
    std::vector<Field> fields;
    std::size_t pos = 0;
    std::string_view rest = layout;
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        std::string_view token = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        // Empty tokens are skipped. An empty layout therefore produces no fields and fits only
        // empty params.
        if (token.empty()) continue;
        const std::size_t colon = token.find(':');
        std::string name(token.substr(0, colon));
        std::size_t n = 1;
        if (colon != std::string_view::npos) {
            const std::string_view size = token.substr(colon + 1);
            // "*K" leaves K bytes for the fields after it. With 10 params and pos 7, "mask:*2"
            // takes 10-7-2 = 1 byte and leaves two bytes for truncat_match and flagAB.
            if (size[0] == '*') {
                const std::size_t keep =
                    size.size() > 1 ? std::stoul(std::string(size.substr(1))) : 0;
                if (params.size() < pos + keep) return std::nullopt;
                n = params.size() - pos - keep;
            } else if (size.substr(0, 2) == "2*") {
                // The count comes from the last earlier field with that name, read big-endian over
                // all its bytes. For example, cnt 00 03 makes data 6 bytes long.
                const std::string ref(size.substr(2));
                const Field* f = nullptr;
                for (const Field& earlier : fields) {
                    if (earlier.name == ref) f = &earlier;
                }
                if (f == nullptr) return std::nullopt;
                std::size_t value = 0;
                for (std::uint8_t b : f->bytes) value = value << 8 | b;
                n = 2 * value;
            } else {
                n = std::stoul(std::string(size));
            }
        }
        // A field that would run past the end of params makes the layout fail to fit.
        if (params.size() < pos + n) return std::nullopt;
        fields.push_back(
            {std::move(name), ByteString(params.begin() + static_cast<long>(pos),
                                         params.begin() + static_cast<long>(pos + n))});
        pos += n;
    }
    // Leftover bytes also make the layout fail to fit.
    if (pos != params.size()) return std::nullopt;
    return fields;
}

// Gives at most one reading per meaning of the code: the first layout that fits, or none. An
// unknown code gives no readings.
std::vector<Reading> ReadParameters(std::uint8_t code, const ByteString& params) {
    std::vector<Reading> readings;
    const auto it = Commands().find(code);
    if (it == Commands().end()) return readings;
    for (const Meaning& m : it->second) {
        // When params are empty, mode_present is false. Layouts restricted to listed modes are
        // then skipped, and the remaining ones fit only if they consume no bytes.
        const bool mode_present = m.has_mode && !params.empty();
        for (const Layout& layout : m.layouts) {
            // A layout restricted to listed modes is tried only if the first parameter byte is one
            // of them.
            if (!layout.modes.empty()) {
                bool listed = false;
                for (std::uint8_t v : layout.modes)
                    listed = listed || (mode_present && params[0] == v);
                if (!listed) continue;
            }
            auto fields = ApplyLayout(layout.fields, params);
            if (!fields) continue;
            Reading r;
            r.meaning = m.name;
            // The mode is reported on its own. Its name comes from the listed values, or else from
            // other_modes.
            if (mode_present) {
                r.mode = params[0];
                for (const auto& [value, name] : m.modes) {
                    if (value == params[0]) r.mode_name = name;
                }
                if (r.mode_name.empty() && m.other_modes != nullptr) r.mode_name = m.other_modes;
                // This relies on the layout's first field being the mode byte, so it is removed
                // from the fields once it is reported as the mode.
                fields->erase(fields->begin());  // the mode byte itself
            }
            r.fields = std::move(*fields);
            readings.push_back(std::move(r));
            break;
        }
    }
    return readings;
}

// ------------------------------------------------------------------------------------------
// Capture text
// ------------------------------------------------------------------------------------------

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Returns a view into s with the leading and trailing whitespace removed. Nothing is copied.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// "<key> = <hex>" anywhere in a log line; the value's hex digits (1 or 2), or nothing.
std::optional<std::uint8_t> LogValue(std::string_view line, std::string_view key) {
    // Each occurrence of key is tried in turn. A match must start a word, be followed by optional
    // spaces, "=", optional spaces, then one or two hex digits ending at a space or the end of the
    // line. "send = 5a" gives 0x5A, while "resend = 5a", "send = 5a3" and "send = 5ax" all give
    // nothing.
    std::size_t at = 0;
    while ((at = line.find(key, at)) != std::string_view::npos) {
        // The search always moves past this occurrence, so a rejected match cannot repeat forever.
        const bool word_start = at == 0 || !std::isalnum(static_cast<unsigned char>(line[at - 1]));
        std::size_t p = at + key.size();
        at += key.size();
        if (!word_start) continue;
        while (p < line.size() && line[p] == ' ') ++p;
        if (p >= line.size() || line[p] != '=') continue;
        ++p;
        while (p < line.size() && line[p] == ' ') ++p;
        const std::size_t start = p;
        while (p < line.size() && std::isxdigit(static_cast<unsigned char>(line[p]))) ++p;
        if (p == start || p - start > 2) continue;
        if (p < line.size() && !std::isspace(static_cast<unsigned char>(line[p]))) continue;
        return static_cast<std::uint8_t>(
            std::stoul(std::string(line.substr(start, p - start)), nullptr, 16));
    }
    return std::nullopt;
}

// A direction word or arrow at the start of a hex line; the rest of the line after it.
std::pair<Direction, std::string_view> LeadingDirection(std::string_view line) {
    // The arrows "->" and "<-" come before ">" and "<". Otherwise "->" would match ">" and leave
    // "-" behind.
    static const std::pair<const char*, Direction> kWords[] = {
        {"send", Direction::Send}, {"tx", Direction::Send}, {"out", Direction::Send},
        {"recv", Direction::Recv}, {"rx", Direction::Recv}, {"in", Direction::Recv},
        {"->", Direction::Send},   {"<-", Direction::Recv}, {">", Direction::Send},
        {"<", Direction::Recv},
    };
    // Only the first eight characters are lowercased. That covers the longest word, so "RX:" and
    // "rx:" match alike.
    const std::string lower = Lower(line.substr(0, 8));
    for (const auto& [word, dir] : kWords) {
        const std::size_t n = std::strlen(word);
        if (lower.compare(0, n, word) != 0) continue;
        const bool arrow = !std::isalpha(static_cast<unsigned char>(word[0]));
        // A word must be followed by a character that is not a letter or digit. A bare word with
        // nothing after it is not taken either. Arrows need no separator, so "->5a" counts as
        // send.
        if (!arrow && (line.size() == n || std::isalnum(static_cast<unsigned char>(line[n])))) {
            continue;  // "receive", "input": not a direction word
        }
        std::string_view rest = line.substr(n);
        // One ":" or "=" after the word is dropped, so "rx: 5a" and "rx=5a" both leave "5a".
        if (!rest.empty() && (rest[0] == ':' || rest[0] == '=')) rest.remove_prefix(1);
        return {dir, Trim(rest)};
    }
    // If no word matches, the whole line is returned unchanged as hex of unknown direction.
    return {Direction::Unknown, line};
}

// ------------------------------------------------------------------------------------------
// Frames out of byte streams
// ------------------------------------------------------------------------------------------

// An SM4 output-feedback keystream as the host's streams make it: B1 = E(K, IV),
// Bn+1 = E(K, Bn), one byte per frame byte.
class Keystream {
  public:
    // The constructor already produces B1, and index_ starts at 0, so the first byte taken is
    // B1[0].
    explicit Keystream(const Keys& k) : key_(k.key) {
        UhfEncrypt(key_.data(), k.iv.data(), block_.data());
    }
    // Returns the next keystream byte without using it up. Moving on to the next block happens
    // here, only when a byte is actually needed.
    std::uint8_t Peek() {
        if (index_ == 16) {
            // The current block is copied first, so UhfEncrypt reads from and writes to separate
            // buffers.
            const std::array<std::uint8_t, 16> input = block_;
            UhfEncrypt(key_.data(), input.data(), block_.data());
            index_ = 0;
        }
        return block_[index_];
    }
    std::uint8_t Take() {
        const std::uint8_t b = Peek();
        ++index_;
        return b;
    }

  private:
    std::array<std::uint8_t, 16> key_;
    std::array<std::uint8_t, 16> block_{};
    int index_ = 0;
};

std::uint8_t HeaderCrc(const std::uint8_t* b) {
    return static_cast<std::uint8_t>(CRC5(b, 19));
}

// Cuts frames out of one direction's byte stream by moving from Hunting to Header to Body. Bytes
// found between frames gather into one Skipped item, which is emitted when the next frame starts
// or at Finish. Items are appended to out in the order they complete.
class Extractor {
  public:
    // secure_receiver: decipher as the host's secure receiver does (recv direction); else a
    // keystream deciphers every byte before it is looked at (send direction).
    Extractor(Direction dir, std::optional<Keys> keys, bool secure_receiver)
        : dir_(dir), secure_receiver_(secure_receiver && keys) {
        if (keys) stream_.emplace(*keys);
        // A reply holds a status byte; a request may be a bare code (6 bytes).
        min_last_ = dir == Direction::Recv ? 6 : 5;
    }

    // On the send path, every byte takes a keystream byte before the state machine sees it, noise
    // included. The secure receiver takes keystream bytes only as its state allows.
    void Feed(std::uint8_t raw, int line, std::vector<Item>& out) {
        if (secure_receiver_) {
            SecureByte(raw, line, out);
        } else {
            Byte(stream_ ? static_cast<std::uint8_t>(raw ^ stream_->Take()) : raw, line, out);
        }
    }

    // The plain receiver gave up: what it had of a frame is lost.
    void Timeout(std::vector<Item>& out) {
        // Timeout empties frame_ but not lines_; the next Start resets lines_.
        if (!frame_.empty()) Emit(Item::Kind::Truncated, frame_, frame_line_, out);
        frame_.clear();
        state_ = State::Hunting;
    }

    // Pending skipped bytes are flushed before the partial frame, which keeps the items in stream
    // order.
    void Finish(std::vector<Item>& out) {
        FlushSkipped(out);
        Timeout(out);
    }

  private:
    enum class State : std::uint8_t { Hunting, Header, Body };

    // The plain receiver, used for the send direction, for capture without keys, and for recv when
    // keys are absent.
    void Byte(std::uint8_t b, int line, std::vector<Item>& out) {
        switch (state_) {
            case State::Hunting:
                if (b == FRAME_HEAD) {
                    Start(b, line, out);
                } else {
                    Skip(b, line);
                }
                return;
            case State::Header:
                frame_.push_back(b);
                lines_.push_back(line);
                // The header is checked only once all three of its bytes are present.
                if (frame_.size() < 3) return;
                if (HeaderOk()) {
                    state_ = State::Body;
                    CompleteIfDone(out);
                    return;
                }
                // Not a header after all: the head byte was noise, and the two bytes after it
                // may start the real frame (a log line stream keeps only what the receiver kept).
                {
                    // For example, take head X head …, where head X head fails the check. The
                    // first head goes to skipped, and X and head are fed again, so the second head
                    // starts a frame. At most two bytes are fed again, which never fills another
                    // header, so the recursion goes only one level deep.
                    const ByteString again(frame_.begin() + 1, frame_.end());
                    const std::vector<int> again_lines(lines_.begin() + 1, lines_.end());
                    Skip(frame_[0], frame_line_);
                    frame_.clear();
                    lines_.clear();
                    state_ = State::Hunting;
                    for (std::size_t i = 0; i < again.size(); ++i)
                        Byte(again[i], again_lines[i], out);
                }
                return;
            case State::Body:
                frame_.push_back(b);
                CompleteIfDone(out);
                return;
        }
    }

    // The host's secure receiver: a received byte that does not decipher to the head byte while
    // hunting takes no keystream; head, header and body bytes take one each; a header that fails
    // its check is given up with its three bytes.
    void SecureByte(std::uint8_t raw, int line, std::vector<Item>& out) {
        switch (state_) {
            case State::Hunting:
                // Peek tests whether the byte would decipher to the head byte without spending
                // keystream on noise.
                if ((raw ^ stream_->Peek()) == FRAME_HEAD) {
                    stream_->Take();
                    Start(FRAME_HEAD, line, out);
                } else {
                    Skip(raw, line);
                }
                return;
            case State::Header:
                frame_.push_back(static_cast<std::uint8_t>(raw ^ stream_->Take()));
                if (frame_.size() < 3) return;
                if (HeaderOk()) {
                    state_ = State::Body;
                    CompleteIfDone(out);
                } else {
                    // The three header bytes have already used their keystream, so the stream
                    // stays advanced by three, and those bytes are not scanned again.
                    for (std::uint8_t b : frame_) Skip(b, frame_line_);
                    frame_.clear();
                    state_ = State::Hunting;
                }
                return;
            case State::Body:
                frame_.push_back(static_cast<std::uint8_t>(raw ^ stream_->Take()));
                CompleteIfDone(out);
                return;
        }
    }

    // Skipped bytes are flushed first, so they come out as their own item ahead of the frame.
    void Start(std::uint8_t head, int line, std::vector<Item>& out) {
        FlushSkipped(out);
        frame_.assign(1, head);
        lines_.assign(1, line);
        frame_line_ = line;
        state_ = State::Header;
    }

    // The header packs a 10-bit index of the frame's last byte and a 5-bit CRC. For example, b1 =
    // 0x00 and b2 = 0xA0 give last = 0xA0 >> 5 = 5, which is a 6-byte frame with CRC field 0. A
    // send frame passes with last 5, but a recv frame needs at least 6.
    bool HeaderOk() const {
        const int last = ((frame_[1] & 0x7F) << 3) | (frame_[2] >> 5);
        return (frame_[2] & 0x1F) == HeaderCrc(frame_.data()) && last >= min_last_;
    }

    // This runs right after the header as well. The frame is emitted as soon as it holds last + 1
    // bytes.
    void CompleteIfDone(std::vector<Item>& out) {
        const std::size_t last =
            static_cast<std::size_t>(((frame_[1] & 0x7F) << 3) | (frame_[2] >> 5));
        if (frame_.size() < last + 1) return;
        Emit(Item::Kind::Frame, frame_, frame_line_, out);
        frame_.clear();
        lines_.clear();
        state_ = State::Hunting;
    }

    // The item's line is the line of its first skipped byte.
    void Skip(std::uint8_t b, int line) {
        if (skipped_.empty()) skipped_line_ = line;
        skipped_.push_back(b);
    }

    void FlushSkipped(std::vector<Item>& out) {
        if (skipped_.empty()) return;
        Emit(Item::Kind::Skipped, skipped_, skipped_line_, out);
        skipped_.clear();
    }

    void Emit(Item::Kind kind, const ByteString& bytes, int line, std::vector<Item>& out) const {
        Item item;
        item.kind = kind;
        item.direction = dir_;
        item.bytes = bytes;
        item.line = line;
        out.push_back(std::move(item));
    }

    Direction dir_;
    bool secure_receiver_;
    std::optional<Keystream> stream_;
    int min_last_;
    State state_ = State::Hunting;
    ByteString frame_;
    std::vector<int> lines_;
    int frame_line_ = 0;
    ByteString skipped_;
    int skipped_line_ = 0;
};

// Frame layout: byte 0 is the head; bit 7 of byte 1 is the address flag; the 10-bit last index and
// the CRC-5 fill bytes 1 and 2; an optional two-byte address follows, then the code, the body, and
// a big-endian CRC-16 in the last two bytes, computed over all bytes before it. For example, a
// 6-byte unaddressed request has last 5, its code at byte 3, an empty body, and a CRC-16 over
// bytes 0 to 3. Analyze relies on the frame length being last + 1, as Extractor guarantees.
void Analyze(Item& item) {
    const ByteString& b = item.bytes;
    item.addressed = (b[1] & 0x80) != 0;
    item.last_index = ((b[1] & 0x7F) << 3) | (b[2] >> 5);
    item.crc5 = b[2] & 0x1F;
    item.crc5_expected = HeaderCrc(b.data());
    const int a = item.addressed ? 2 : 0;
    const int last = item.last_index;
    unsigned char crc[2] = {};
    // The count last - 1 covers bytes 0 through last - 2, which is everything ahead of the two CRC
    // bytes.
    CRC16(b.data(), last - 1, crc);
    item.crc16 = static_cast<std::uint16_t>(b[static_cast<std::size_t>(last - 1)] << 8 |
                                            b[static_cast<std::size_t>(last)]);
    item.crc16_expected = static_cast<std::uint16_t>(crc[0] << 8 | crc[1]);
    // On this early return the code, names, status, data and params keep their defaults.
    if (3 + a > last - 2) return;  // no room for a code (an addressed header of L 5)
    if (item.addressed) item.address = {b[3], b[4]};
    item.code = b[static_cast<std::size_t>(3 + a)];
    item.names = CommandNames(item.code);
    const auto body_begin = b.begin() + 4 + a;
    const auto body_end = b.begin() + last - 1;
    // A reply's first body byte is the status and the rest is data. A reply with an empty body
    // keeps the defaults.
    if (item.reply) {
        if (body_begin < body_end) {
            item.status = *body_begin;
            item.data.assign(body_begin + 1, body_end);
        }
    } else {
        // A request's whole body is its parameters, which ReadParameters then tries to read by the
        // code's layouts.
        item.params.assign(body_begin, body_end);
        item.readings = ReadParameters(item.code, item.params);
    }
}

}  // namespace

const char* DirectionName(Direction d) {
    switch (d) {
        case Direction::Send:
            return "send";
        case Direction::Recv:
            return "recv";
        case Direction::Unknown:
            break;
    }
    return "?";
}

// The names follow the table order, one per meaning. 0x22 gives three names, and an unknown code
// gives none.
std::vector<std::string> CommandNames(std::uint8_t code) {
    std::vector<std::string> names;
    const auto it = Commands().find(code);
    if (it != Commands().end()) {
        for (const Meaning& m : it->second) names.emplace_back(m.name);
    }
    return names;
}

// Lines are numbered from 1, and blank and "#" lines are counted too, so the numbers match the
// input text.
Capture ParseCapture(std::string_view text) {
    Capture capture;
    int number = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++number;
        line = Trim(line);
        // Log keys are tried before hex. "send =" and "recv =" lines each give a one-byte chunk,
        // "return = 0" marks a receiver timeout, and any other return value is dropped without
        // being listed as ignored.
        if (line.empty() || line[0] == '#') continue;

        auto add = [&](Direction dir, ByteString bytes) {
            capture.chunks.push_back({Chunk::Kind::Bytes, dir, std::move(bytes), number});
        };
        if (auto v = LogValue(line, "send")) {
            add(Direction::Send, {*v});
            continue;
        }
        if (auto v = LogValue(line, "recv")) {
            add(Direction::Recv, {*v});
            continue;
        }
        if (auto v = LogValue(line, "return")) {
            if (*v == 0)
                capture.chunks.push_back(
                    {Chunk::Kind::ReceiverTimeout, Direction::Recv, {}, number});
            continue;
        }
        // Log lines that report a CRC16 are dropped. They count neither as bytes nor as ignored
        // lines.
        if (LogValue(line, "CRC16")) continue;
        const auto [dir, rest] = LeadingDirection(line);
        if (auto bytes = ParseHex(rest); bytes && !bytes->empty()) {
            add(dir, std::move(*bytes));
            continue;
        }
        // Only lines that nothing could read are listed as ignored.
        capture.ignored_lines.push_back(number);
    }
    return capture;
}

// Items follow the order of the chunks, because all three extractors append to the same list as
// they complete frames.
Result Decode(const Capture& capture, const Options& options) {
    Result result;
    result.ignored_lines = capture.ignored_lines;
    auto direction_of = [&](const Chunk& c) {
        return c.direction == Direction::Unknown ? options.assume : c.direction;
    };
    // Each direction has its own keystream. A byte of unknown direction would leave the keystream
    // out of step, so Decode stops early with only the error and the ignored lines.
    if (options.keys) {
        for (const Chunk& c : capture.chunks) {
            if (c.kind == Chunk::Kind::Bytes && direction_of(c) == Direction::Unknown) {
                result.error = "deciphering needs the direction of every byte (line " +
                               std::to_string(c.line) +
                               "): mark hex lines with send:/recv:, or give the direction";
                return result;
            }
        }
    }
    // The send extractor deciphers every byte; recv deciphers as the secure receiver does; unknown
    // never deciphers.
    Extractor send(Direction::Send, options.keys, false);
    Extractor recv(Direction::Recv, options.keys, true);
    Extractor unknown(Direction::Unknown, std::nullopt, false);
    auto extractor = [&](Direction d) -> Extractor& {
        return d == Direction::Send ? send : d == Direction::Recv ? recv : unknown;
    };
    for (const Chunk& c : capture.chunks) {
        // A receiver timeout affects only the recv extractor.
        if (c.kind == Chunk::Kind::ReceiverTimeout) {
            recv.Timeout(result.items);
            continue;
        }
        Extractor& x = extractor(direction_of(c));
        for (std::uint8_t b : c.bytes) x.Feed(b, c.line, result.items);
    }
    // Any trailing pieces come out in the order send, recv, unknown, after all the fed items.
    send.Finish(result.items);
    recv.Finish(result.items);
    unknown.Finish(result.items);

    // Directions, then each frame's reading.
    std::optional<std::uint8_t> previous_code;
    ByteString last_request;
    for (Item& item : result.items) {
        if (item.kind != Item::Kind::Frame) continue;
        // The code is read here, before Analyze, to guess the direction. It is 0 when the frame is
        // too short to hold one.
        const int a = (item.bytes[1] & 0x80) != 0 ? 2 : 0;
        const std::uint8_t code = item.bytes.size() > static_cast<std::size_t>(3 + a)
                                      ? item.bytes[static_cast<std::size_t>(3 + a)]
                                      : 0;
        if (item.direction == Direction::Unknown) {
            item.direction_guessed = true;
            // A frame is guessed to be a reply when it follows a frame with the same code, differs
            // from the last request, and has room for a status (head, two header bytes, code,
            // status and the CRC-16 make 7, plus 2 if addressed). A request written twice stays a
            // request because it equals last_request.
            const bool reply = previous_code == code && item.bytes != last_request &&
                               item.bytes.size() >= static_cast<std::size_t>(7 + a);
            item.direction = reply ? Direction::Recv : Direction::Send;
        }
        item.reply = item.direction == Direction::Recv;
        if (!item.reply) last_request = item.bytes;
        // previous_code follows every frame, including those whose direction was known, so a
        // marked request still sets up the guess for an unmarked reply.
        previous_code = code;
        Analyze(item);
    }
    return result;
}

std::string Describe(const Item& item, int number) {
    std::string s = "#" + std::to_string(number) + " " + DirectionName(item.direction);
    if (item.direction_guessed) s += "?";
    s += " (line " + std::to_string(item.line) + ")";
    switch (item.kind) {
        case Item::Kind::Skipped:
            s += ": " + std::to_string(item.bytes.size()) +
                 " byte(s) outside any frame: " + ToHex(item.bytes) + "\n";
            return s;
        case Item::Kind::Truncated:
            s += ": incomplete frame, " + std::to_string(item.bytes.size()) +
                 " byte(s): " + ToHex(item.bytes) + "\n";
            return s;
        case Item::Kind::Frame:
            break;
    }
    s += "  " + ToHex(item.bytes) + "\n";
    const std::string indent = "    ";
    s += indent + "length " + std::to_string(item.last_index + 1);
    if (item.addressed) s += ", address " + ToHex(item.address.data(), 2);
    s += ", code " + Hex2(item.code);
    if (item.names.empty()) {
        s += " (unknown command)";
    } else {
        s += " ";
        for (std::size_t i = 0; i < item.names.size(); ++i) {
            s += (i == 0 ? "" : " | ") + item.names[i];
        }
    }
    s += "\n";
    if (item.reply) {
        // The body runs from 4 + a up to last - 1. It is non-empty, and so holds a status, only
        // when last - 1 > 4 + a. An unaddressed reply with last 6 has one.
        if (item.last_index - 1 > 4 + (item.addressed ? 2 : 0)) {
            s += indent + "reply: status " + Hex2(item.status) + ", data field " +
                 std::to_string(item.data.size()) + " byte(s)";
            if (!item.data.empty()) s += ": " + ToHex(item.data);
            s += "\n";
        } else {
            s += indent + "reply without a status byte\n";
        }
    } else if (item.readings.empty()) {
        s += indent + "request: parameters " +
             (item.params.empty() ? std::string("none") : ToHex(item.params)) + "\n";
    } else {
        for (const Reading& r : item.readings) {
            s += indent + "request";
            if (item.readings.size() > 1) s += " as " + r.meaning;
            s += ":";
            std::string sep = " ";
            // The mode is printed only for meanings that had a mode byte present.
            if (r.mode) {
                s += sep + "mode " + Hex2(*r.mode);
                if (!r.mode_name.empty()) s += " (" + r.mode_name + ")";
                sep = ", ";
            }
            // A one-byte field is printed as two hex digits. An empty one, such as "data:*" with
            // nothing left, prints "(none)".
            for (const Field& f : r.fields) {
                s += sep + f.name + " " +
                     (f.bytes.size() == 1 ? Hex2(f.bytes[0])
                      : f.bytes.empty()   ? std::string("(none)")
                                          : ToHex(f.bytes));
                sep = ", ";
            }
            if (!r.mode && r.fields.empty()) s += " no parameters";
            s += "\n";
        }
    }
    // Both checks are shown as ok, or BAD with the expected value.
    s += indent + "CRC-5 " + Hex2(item.crc5) +
         (item.crc5 == item.crc5_expected ? " ok"
                                          : " BAD (expected " + Hex2(item.crc5_expected) + ")");
    const std::uint8_t got[2] = {static_cast<std::uint8_t>(item.crc16 >> 8),
                                 static_cast<std::uint8_t>(item.crc16)};
    const std::uint8_t want[2] = {static_cast<std::uint8_t>(item.crc16_expected >> 8),
                                  static_cast<std::uint8_t>(item.crc16_expected)};
    s += ", CRC-16 " + ToHex(got, 2) +
         (item.crc16_ok() ? " ok" : " BAD (expected " + ToHex(want, 2) + ")") + "\n";
    return s;
}

}  // namespace karvello::cli::decode

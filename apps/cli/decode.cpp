/*
 * Decodes text captures of the serial link into annotated frames, in three steps called in order:
 * ParseCapture reads the lines into byte chunks with their direction, Decode runs each direction's
 * bytes through its own Extractor and then reads each frame, and Describe renders one item as
 * text. An Extractor wraps the frame assembler and, when keys are given, deciphers sent bytes with
 * a plain keystream and received ones as the host's secure receiver does. Bytes outside any frame
 * and frames cut short by a receiver timeout become items of their own, so nothing in the capture
 * is dropped. Request parameters are split into named fields by layouts built once from the
 * command table.
 */
#include "decode.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <map>
#include <span>
#include <utility>

#include "link/assembler.h"
#include "link/crc.h"
#include "link/frame.h"
#include "protocol/commands.h"
#include "protocol/layout.h"
#include "protocol/names.h"
#include "secure/keystream.h"

namespace karvello::cli::decode {

namespace {

// ------------------------------------------------------------------------------------------
// What each command code means, and how its request parameters are laid out: read from the
// command table (lib/protocol/protocol/commands.def; protocol/layout.h reads its layouts).
// A layout applies to the listed mode byte values (none listed: any), and fits a request when
// its fields cover the parameters exactly.
// ------------------------------------------------------------------------------------------

struct Layout {
    // Mode byte values this layout applies to; empty means any value.
    std::vector<std::uint8_t> modes;
    std::string fields;
};

struct Meaning {
    const char* name;
    bool has_mode;                                            // first parameter is a mode byte
    std::vector<std::pair<std::uint8_t, const char*>> modes;  // names of mode values
    // Null when no function of the operation sends the caller's mode byte.
    const char* other_modes;                                  // name of any other value
    std::vector<Layout> layouts;
};

using Table = std::map<std::uint8_t, std::vector<Meaning>>;

// One meaning per operation of the command table. Its functions name the mode values and bring
// the layouts; functions with the same layout share one, for all their mode values, or for any
// value when one of them sends the caller's mode byte or the operation reads any mode byte.
Meaning MeaningOf(const protocol::Operation& op) {
    // Names and layouts start empty and are filled from the operation's functions; has_mode is
    // false only for an operation declared without a mode byte.
    Meaning m{op.name, op.modes != protocol::Modes::NoModeByte, {}, nullptr, {}};
    // Kept parallel to m.layouts: entry i set means layout i must accept any mode byte.
    std::vector<bool> any_mode;
    for (const protocol::Function& f : protocol::kFunctions) {
        // Only functions of this operation count, and those of the Result form are skipped, so
        // they add neither mode names nor layouts.
        if (f.op != op.id || f.form == protocol::Form::Result) continue;
        if (f.mode == protocol::kCallerMode) m.other_modes = f.mode_name;
        // A mode value is named once; the first function that names it keeps the name.
        const bool named = std::any_of(m.modes.begin(), m.modes.end(),
                                       [&](const auto& v) { return v.first == f.mode; });
        if (f.has_mode_byte() && !named) m.modes.emplace_back(f.mode_byte(), f.mode_name);
        // Looks for a layout with the same field string; a new one is appended with its any-mode
        // flag unset.
        std::size_t i = 0;
        while (i < m.layouts.size() && m.layouts[i].fields != f.layout) ++i;
        if (i == m.layouts.size()) {
            m.layouts.push_back({{}, f.layout});
            any_mode.push_back(false);
        }
        // One function with no mode byte, or an operation that reads any mode byte, opens the
        // layout to every mode value.
        if (!f.has_mode_byte() || op.modes == protocol::Modes::AnyMode) {
            any_mode[i] = true;
        } else {
            m.layouts[i].modes.push_back(f.mode_byte());
        }
    }
    // Done after the loop because a layout may have listed specific values before a later function
    // opened it; clearing the list is what means "any".
    for (std::size_t i = 0; i < m.layouts.size(); ++i) {
        if (any_mode[i]) m.layouts[i].modes.clear();
    }
    return m;
}

// Built once, on the first call. One code can have several operations, so each code maps to their
// meanings in the order of protocol::kOperations.
const Table& Commands() {
    static const Table table = [] {
        Table t;
        for (const protocol::Operation& op : protocol::kOperations) {
            t[op.code].push_back(MeaningOf(op));
        }
        return t;
    }();
    return table;
}

// Splits params by a layout; nothing when it does not fit exactly.
std::optional<std::vector<Field>> ApplyLayout(std::string_view layout, const ByteString& params) {
    // SplitByLayout returns the field count, or a negative number when the layout does not cover
    // the parameters exactly.
    protocol::LayoutField split[protocol::kMaxLayoutFields];
    const int n = protocol::SplitByLayout(layout, params, split);
    if (n < 0) return std::nullopt;
    std::vector<Field> fields;
    for (const protocol::LayoutField& f : std::span(split, static_cast<std::size_t>(n))) {
        // Each field is copied out of params by its offset (at) and size.
        const auto from = params.begin() + static_cast<long>(f.at);
        fields.push_back({std::string(f.name), ByteString(from, from + static_cast<long>(f.size))});
    }
    return fields;
}

// Gives at most one reading per meaning of the code: the first of its layouts whose mode list
// admits params[0] and which fits exactly. An unknown code, or a code where nothing fits, gives an
// empty list.
std::vector<Reading> ReadParameters(std::uint8_t code, const ByteString& params) {
    std::vector<Reading> readings;
    const auto it = Commands().find(code);
    if (it == Commands().end()) return readings;
    for (const Meaning& m : it->second) {
        // With no parameters there is no mode byte, so every layout that lists mode values is
        // skipped below.
        const bool mode_present = m.has_mode && !params.empty();
        for (const Layout& layout : m.layouts) {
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
            // An exact match among the named mode values wins; otherwise the caller-mode name, if
            // any, is used. The layout's first field is the mode byte, which is reported as r.mode
            // rather than as a field.
            if (mode_present) {
                r.mode = params[0];
                for (const auto& [value, name] : m.modes) {
                    if (value == params[0]) r.mode_name = name;
                }
                if (r.mode_name.empty() && m.other_modes != nullptr) r.mode_name = m.other_modes;
                fields->erase(fields->begin());  // the mode byte itself
            }
            r.fields = std::move(*fields);
            readings.push_back(std::move(r));
            // Later layouts of the same meaning are not tried once one fits.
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
    // The cast keeps std::tolower away from negative char values, which it is not defined for.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// "<key> = <hex>" anywhere in a log line; the value's hex digits (1 or 2), or nothing.
std::optional<std::uint8_t> LogValue(std::string_view line, std::string_view key) {
    // Example: "… send = 5a" gives 0x5A. "resend = 5a" is passed over because the key must start a
    // word; "send = 5a3" (three digits) and "send = 5a," (a digit run not followed by space or the
    // end) are rejected. The search then goes on after that occurrence of the key.
    std::size_t at = 0;
    while ((at = line.find(key, at)) != std::string_view::npos) {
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
        // One or two hex digits only, so the std::stoul below cannot overflow a byte.
        if (p == start || p - start > 2) continue;
        if (p < line.size() && !std::isspace(static_cast<unsigned char>(line[p]))) continue;
        return static_cast<std::uint8_t>(
            std::stoul(std::string(line.substr(start, p - start)), nullptr, 16));
    }
    return std::nullopt;
}

// A direction word or arrow at the start of a hex line; the rest of the line after it.
std::pair<Direction, std::string_view> LeadingDirection(std::string_view line) {
    // Order matters: "->" and "<-" are tried before ">" and "<", so an arrow is taken whole.
    static const std::pair<const char*, Direction> kWords[] = {
        {"send", Direction::Send}, {"tx", Direction::Send}, {"out", Direction::Send},
        {"recv", Direction::Recv}, {"rx", Direction::Recv}, {"in", Direction::Recv},
        {"->", Direction::Send},   {"<-", Direction::Recv}, {">", Direction::Send},
        {"<", Direction::Recv},
    };
    // Eight characters are more than the longest word, so only that much is lowercased.
    const std::string lower = Lower(line.substr(0, 8));
    for (const auto& [word, dir] : kWords) {
        const std::size_t n = std::strlen(word);
        if (lower.compare(0, n, word) != 0) continue;
        const bool arrow = !std::isalpha(static_cast<unsigned char>(word[0]));
        // Words must be followed by a non-alphanumeric character or the end; arrows need not, so
        // "->01 02" reads as send with "01 02".
        if (!arrow && (line.size() == n || std::isalnum(static_cast<unsigned char>(line[n])))) {
            continue;  // "receive", "input": not a direction word
        }
        // One ':' or '=' after the word is dropped: "tx: 01 02" and "send 01 02" both leave "01
        // 02".
        std::string_view rest = line.substr(n);
        if (!rest.empty() && (rest[0] == ':' || rest[0] == '=')) rest.remove_prefix(1);
        return {dir, Trim(rest)};
    }
    // No direction found: the whole line is left to be read as hex.
    return {Direction::Unknown, line};
}

// ------------------------------------------------------------------------------------------
// Frames out of byte streams
// ------------------------------------------------------------------------------------------

// Frames out of one direction's bytes, with the receivers' frame assembler: replies from the
// seventh byte on, requests (and bytes of unknown direction) from the sixth.
class Extractor {
public:
    // secure_receiver: decipher as the host's secure receiver does (recv direction); else a
    // keystream deciphers every byte before it is looked at (send direction).
    Extractor(Direction dir, std::optional<Keys> keys, bool secure_receiver)
        : dir_(dir),
          secure_receiver_(secure_receiver && keys),
          min_frame_(dir == Direction::Recv ? kMinReplyFrame : kMinRequestFrame),
          fa_(frame_, min_frame_) {
        // The incoming keystream is set up once from the key and IV; each Feed builds a Keystream
        // over streams_, whose state carries on from byte to byte.
        if (keys) {
            keyed_ = true;
            Keystream(streams_.InRefs()).Init(keys->key.data(), keys->iv.data());
        }
    }

    // In the secure-receiver path the assembler gets the raw byte and the keystream and does the
    // deciphering itself. In the other path each byte is XORed with the keystream first, when
    // keyed, including bytes that turn out to lie outside any frame, and the assembler sees clear
    // bytes.
    void Feed(std::uint8_t raw, int line, std::vector<Item>& out) {
        if (secure_receiver_) {
            Keystream in(streams_.InRefs());
            Step(fa_.Feed(raw, in), raw, line, out);
        } else {
            const std::uint8_t b =
                keyed_ ? static_cast<std::uint8_t>(raw ^ Keystream(streams_.InRefs()).Take()) : raw;
            ClearStream clear;
            Step(fa_.Feed(b, clear), b, line, out);
        }
    }

    // The plain receiver gave up: what it had of a frame is lost.
    void Timeout(std::vector<Item>& out) {
        // Hunting means no frame was begun, so there is nothing to report as cut short.
        if (fa_.state() != FrameAssembler::State::Hunting) {
            Emit(Item::Kind::Truncated, ByteString(frame_, frame_ + fa_.index()), frame_line_, out);
        }
        Restart();
    }

    // Skipped bytes go out before any unfinished frame, keeping the items in stream order.
    void Finish(std::vector<Item>& out) {
        FlushSkipped(out);
        Timeout(out);
    }

private:
    using Steps = FrameAssembler::Step;

    // Skipped bytes gather until a frame head starts; they are emitted then so that they come
    // before the frame. The header lines are remembered in case the header fails and Rescan feeds
    // its bytes again.
    void Step(Steps step, std::uint8_t b, int line, std::vector<Item>& out) {
        switch (step) {
            case Steps::Dropped:
                Skip(b, line);
                return;
            case Steps::Head:
                FlushSkipped(out);
                frame_line_ = line;
                header_lines_[0] = line;
                return;
            case Steps::HeaderByte:
                header_lines_[1] = line;
                return;
            case Steps::HeaderOk:
            case Steps::BodyByte:
                return;
            case Steps::HeaderBad:
                Rescan(line, out);
                return;
            case Steps::Complete:
            // A frame whose trailer check fails is still emitted as a frame, so that Describe can
            // show its CRC-16 against the expected value.
            case Steps::TrailerBad:
                Emit(Item::Kind::Frame, ByteString(frame_, frame_ + fa_.size()), frame_line_, out);
                Restart();
                return;
        }
    }

    // A header that fails its check. The host's secure receiver gives up its three bytes.
    // Otherwise the head byte was noise, and the two bytes after it may start the real frame (a
    // log line stream keeps only what the receiver kept): they are looked at again.
    void Rescan(int line, std::vector<Item>& out) {
        if (secure_receiver_) {
            // All three bytes are attributed to the line where the frame began.
            for (int i = 0; i < 3; ++i) Skip(frame_[i], frame_line_);
            return;
        }
        // Copied first because feeding them again lets the assembler write into frame_ over them.
        // The third byte is the one just fed, hence the current line.
        const std::uint8_t again[2] = {frame_[1], frame_[2]};
        const int again_lines[2] = {header_lines_[1], line};
        // Recording the head byte as skipped first means that if one of the two bytes starts a new
        // frame, FlushSkipped emits it before that frame. A byte fed again can fail a header once
        // more and rescan in turn.
        Skip(frame_[0], frame_line_);
        for (int i = 0; i < 2; ++i) {
            ClearStream clear;
            Step(fa_.Feed(again[i], clear), again[i], again_lines[i], out);
        }
    }

    // A fresh assembler over the same buffer; the line numbers are kept until the next head sets
    // them.
    void Restart() { fa_ = FrameAssembler(frame_, min_frame_); }

    void Skip(std::uint8_t b, int line) {
        // A run of skipped bytes carries the line of its first byte.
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
    bool keyed_ = false;
    int min_frame_;
    KeystreamPairStorage streams_;
    std::uint8_t frame_[kFrameBufferSize] = {};
    // Declared after frame_ and min_frame_ because members are initialized in declaration order,
    // and the constructor builds fa_ from both.
    FrameAssembler fa_;
    int frame_line_ = 0;
    int header_lines_[2] = {};
    ByteString skipped_;
    int skipped_line_ = 0;
};

// Reads the header and trailer. Example: b[1] = 0x01, b[2] = 0x3C gives not addressed, last_index
// (1 << 3) | 1 = 9 (a 10-byte frame) and a CRC-5 field of 0x1C. The CRC-16 is computed over bytes
// 0 to 7 and compared with the big-endian value in bytes 8 and 9. Address, when present, is bytes
// 3 and 4; the code follows it, and the body runs from the byte after the code up to the CRC-16.
// item.reply must be set before the call.
void Analyze(Item& item) {
    const ByteString& b = item.bytes;
    item.addressed = (b[1] & 0x80) != 0;
    item.last_index = ((b[1] & 0x7F) << 3) | (b[2] >> 5);
    item.crc5 = b[2] & 0x1F;
    item.crc5_expected = HeaderCrc5(b[1], b[2]);
    const int a = item.addressed ? 2 : 0;
    const int last = item.last_index;
    const std::uint16_t crc = Crc16(b.data(), static_cast<std::size_t>(last - 1));
    item.crc16 = static_cast<std::uint16_t>(b[static_cast<std::size_t>(last - 1)] << 8 |
                                            b[static_cast<std::size_t>(last)]);
    item.crc16_expected = crc;
    if (3 + a > last - 2) return;  // no room for a code (an addressed header of L 5)
    if (item.addressed) item.address = {b[3], b[4]};
    item.code = b[static_cast<std::size_t>(a) + 3];
    item.names = CommandNames(item.code);
    const auto body_begin = b.begin() + 4 + a;
    const auto body_end = b.begin() + last - 1;
    // A reply's body is its status byte and then the data field; an empty body leaves both unset.
    if (item.reply) {
        if (body_begin < body_end) {
            item.status = *body_begin;
            item.data.assign(body_begin + 1, body_end);
        }
    } else {
        item.params.assign(body_begin, body_end);
        item.readings = ReadParameters(item.code, item.params);
    }
}

}  // namespace

// Names indexed by the direction; any value past Recv gives "?".
const char* DirectionName(Direction d) {
    static constexpr std::array<const char*, 3> kNames{"?", "send", "recv"};
    return protocol::NameOf<Direction::Recv>(d, kNames, "?");
}

// One name per meaning of the code, in table order; empty for an unknown code, which Describe
// reports as an unknown command.
std::vector<std::string> CommandNames(std::uint8_t code) {
    std::vector<std::string> names;
    const auto it = Commands().find(code);
    if (it != Commands().end()) {
        for (const Meaning& m : it->second) names.emplace_back(m.name);
    }
    return names;
}

// Lines are counted from 1, blank and '#' lines included, so item line numbers match the text. The
// checks run in order: log lines "send = xx" and "recv = xx" give one byte each; "return = 0"
// marks a receiver timeout and any other return value is passed over; a line with a CRC16 value is
// passed over; anything else is read as hex after an optional direction. Lines that fit none of
// these are listed as ignored.
Capture ParseCapture(std::string_view text) {
    Capture capture;
    int number = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++number;
        line = Trim(line);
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
        if (LogValue(line, "CRC16")) continue;
        const auto [dir, rest] = LeadingDirection(line);
        if (auto bytes = ParseHex(rest); bytes && !bytes->empty()) {
            add(dir, std::move(*bytes));
            continue;
        }
        capture.ignored_lines.push_back(number);
    }
    return capture;
}

Result Decode(const Capture& capture, const Options& options) {
    Result result;
    result.ignored_lines = capture.ignored_lines;
    // A chunk with no direction of its own takes options.assume, which may itself be Unknown.
    auto direction_of = [&](const Chunk& c) {
        return c.direction == Direction::Unknown ? options.assume : c.direction;
    };
    // Deciphering depends on which stream a byte belongs to, so one byte of unknown direction
    // stops the whole decode with an error naming its line, and no items are returned.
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
    Extractor send(Direction::Send, options.keys, false);
    Extractor recv(Direction::Recv, options.keys, true);
    // Bytes of unknown direction are never deciphered and are framed with the request minimum.
    Extractor unknown(Direction::Unknown, std::nullopt, false);
    auto extractor = [&](Direction d) -> Extractor& {
        return d == Direction::Send ? send : d == Direction::Recv ? recv : unknown;
    };
    for (const Chunk& c : capture.chunks) {
        if (c.kind == Chunk::Kind::ReceiverTimeout) {
            // A receiver timeout only affects the receiving side.
            recv.Timeout(result.items);
            continue;
        }
        Extractor& x = extractor(direction_of(c));
        // All three extractors append to one list, so items keep the order in which their bytes
        // appeared.
        for (std::uint8_t b : c.bytes) x.Feed(b, c.line, result.items);
    }
    send.Finish(result.items);
    recv.Finish(result.items);
    unknown.Finish(result.items);

    // Directions, then each frame's reading.
    std::optional<std::uint8_t> previous_code;
    ByteString last_request;
    for (Item& item : result.items) {
        if (item.kind != Item::Kind::Frame) continue;
        const int a = (item.bytes[1] & 0x80) != 0 ? 2 : 0;
        const std::uint8_t code = item.bytes.size() > static_cast<std::size_t>(a) + 3
                                      ? item.bytes[static_cast<std::size_t>(a) + 3]
                                      : 0;
        // Guess for a frame of unknown direction: a reply when it has the same code as the frame
        // before, is not a repeat of the last request and is long enough for a reply (header,
        // code, status, CRC-16: a + 7 bytes). Example: a request with code 0x22 followed by a
        // longer, different frame with code 0x22 reads as recv; the same request sent twice reads
        // as two sends.
        if (item.direction == Direction::Unknown) {
            item.direction_guessed = true;
            const bool reply = previous_code == code && item.bytes != last_request &&
                               item.bytes.size() >= static_cast<std::size_t>(a) + 7;
            item.direction = reply ? Direction::Recv : Direction::Send;
        }
        item.reply = item.direction == Direction::Recv;
        // Every frame read as a request becomes the one later frames are compared with.
        if (!item.reply) last_request = item.bytes;
        previous_code = code;
        // Runs after the direction is settled, since Analyze splits the body differently for
        // replies and requests.
        Analyze(item);
    }
    return result;
}

std::string Describe(const Item& item, int number) {
    // A "?" after the direction marks one that Decode guessed.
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
        // The body between the code and the CRC-16 holds at least one byte exactly when this
        // holds, the same test Analyze uses before reading a status.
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
            // The meaning is named only when the code has several readings to tell apart.
            if (item.readings.size() > 1) s += " as " + r.meaning;
            s += ":";
            std::string sep = " ";
            if (r.mode) {
                s += sep + "mode " + Hex2(*r.mode);
                if (!r.mode_name.empty()) s += " (" + r.mode_name + ")";
                sep = ", ";
            }
            for (const Field& f : r.fields) {
                // A one-byte field shows as a single hex byte, an empty one as "(none)", a longer
                // one as its hex string.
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
    s += indent + "CRC-5 " + Hex2(item.crc5) +
         (item.crc5 == item.crc5_expected ? " ok"
                                          : " BAD (expected " + Hex2(item.crc5_expected) + ")");
    // Both CRC-16 values are split into big-endian bytes, the order in which the frame carries
    // them.
    const std::uint8_t got[2] = {static_cast<std::uint8_t>(item.crc16 >> 8),
                                 static_cast<std::uint8_t>(item.crc16)};
    const std::uint8_t want[2] = {static_cast<std::uint8_t>(item.crc16_expected >> 8),
                                  static_cast<std::uint8_t>(item.crc16_expected)};
    s += ", CRC-16 " + ToHex(got, 2) +
         (item.crc16_ok() ? " ok" : " BAD (expected " + ToHex(want, 2) + ")") + "\n";
    return s;
}

}  // namespace karvello::cli::decode

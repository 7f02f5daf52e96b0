#include "karvello/json.h"

#include <charconv>
#include <cmath>

#include "karvello/epc.h"

namespace karvello {
namespace {

// Set in the PC word when the EPC field holds an ISO UII, which is no GS1 identity.
constexpr std::uint16_t kPcToggle = 0x0100;

void Key(std::string& out, const char* key) {
    out += ",\"";
    out += key;
    out += "\":";
}

void Integer(std::string& out, long long v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Shortest text that reads back as the same float: -61, -61.5.
void Number(std::string& out, float v) {
    char buf[32];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void HexString(std::string& out, ByteView b) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '"';
    for (const std::uint8_t c : b) {
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    out += '"';
}

void Word(std::string& out, std::uint16_t w) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
    HexString(out, b);
}

// The problem texts are ours and hold no character that JSON escapes.
void Text(std::string& out, std::string_view s) {
    out += '"';
    out += s;
    out += '"';
}

void Millis(std::string& out, const char* key, TimePoint t, const JsonOptions& o) {
    Key(out, key);
    Integer(out, std::chrono::duration_cast<std::chrono::milliseconds>(t - o.origin).count());
}

void Start(std::string& out, const char* type, TimePoint t, const JsonOptions& o) {
    out += "{\"type\":\"";
    out += type;
    out += '"';
    Millis(out, "t", t, o);
}

// Any text, escaped as JSON needs: a GS1 serial may hold '"' (and nothing else JSON escapes,
// but the rest is escaped all the same).
void Escaped(std::string& out, std::string_view s) {
    out += '"';
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[(c >> 4) & 0xF];
            out += kHex[c & 0xF];
        } else {
            out += c;
        }
    }
    out += '"';
}

// The GS1 identity: its pure-identity URI, GTIN-14 (SGTIN) and element string.
void Uri(std::string& out, ByteView epc, const JsonOptions& o) {
    if (!o.uri) return;
    const epc::Decoded d = epc::Decode(epc);
    if (!d.identity) return;
    Key(out, "uri");
    Text(out, d.identity->IdUri());  // escaped URI characters only
    if (const auto gtin = d.identity->Gtin14()) {
        Key(out, "gtin");
        Text(out, *gtin);  // digits
    }
    if (const auto es = d.identity->ElementString()) {
        Key(out, "element_string");
        Escaped(out, *es);
    }
}

}  // namespace

void AppendJson(std::string& out, const Read& r, TimePoint at, const JsonOptions& o) {
    Start(out, "read", at, o);
    if (r.raw()) {
        Key(out, "raw");
        HexString(out, r.record);
        Key(out, "problem");
        Text(out, r.problem);
        out += '}';
        return;
    }
    Key(out, "epc");
    HexString(out, r.epc);
    Key(out, "pc");
    Word(out, r.pc);
    if (r.xpc_w1) {
        // XPC_W1, and XPC_W2 when the tag sent it, as one string.
        const std::uint16_t w1 = *r.xpc_w1;
        const std::uint16_t w2 = r.xpc_w2.value_or(0);
        const std::uint8_t b[4] = {
            static_cast<std::uint8_t>(w1 >> 8), static_cast<std::uint8_t>(w1),
            static_cast<std::uint8_t>(w2 >> 8), static_cast<std::uint8_t>(w2)};
        Key(out, "xpc");
        HexString(out, ByteView(b, r.xpc_w2 ? 4 : 2));
    }
    if (!r.tid.empty()) {
        Key(out, "tid");
        HexString(out, r.tid);
    }
    if (r.rssi) {
        Key(out, "rssi");
        Number(out, *r.rssi);
    }
    if (r.antenna) {
        Key(out, "antenna");
        Integer(out, *r.antenna);
    }
    if (!r.extra.empty()) {
        Key(out, "extra");
        HexString(out, r.extra);
    }
    if ((r.pc & kPcToggle) == 0) Uri(out, r.epc, o);
    out += '}';
}

void AppendJson(std::string& out, const Event& e, const JsonOptions& o) {
    const TagView& t = e.tag;
    Start(out, EventName(e.kind), e.at, o);
    Key(out, "epc");
    HexString(out, t.epc);
    if (!t.tid.empty()) {
        Key(out, "tid");
        HexString(out, t.tid);
    }
    Millis(out, "first", t.first_seen, o);
    Millis(out, "last", t.last_seen, o);
    Key(out, "reads");
    Integer(out, static_cast<long long>(t.reads));
    if (t.rssi) {
        Key(out, "rssi");
        Number(out, *t.rssi);
        Key(out, "rssi_peak");
        Number(out, *t.rssi_peak);
    }
    if (t.antenna) {
        Key(out, "antenna");
        Integer(out, *t.antenna);
    }
    if ((t.pc & kPcToggle) == 0) Uri(out, t.epc, o);
    out += '}';
}

}  // namespace karvello

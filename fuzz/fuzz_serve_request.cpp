// karvello serve's request handling, in memory: bytes as one connection to the service's
// HTTP server (the head's parser and its limits, the Host, Origin, content type and token
// checks, routing, paths, query strings, JSON bodies), through the same code a socket would
// reach, with one virtual reader whose field records what it is given and whose worker is not
// running (so a request that gets as far as the module is answered 503 after its parameters
// were taken).
//
// Half the inputs are raw requests. The others are a method, a path with its query and a body,
// sent with the right length and, as the first byte asks, the token (its scheme in either
// case), a foreign Host, another site's Origin, a text/plain body. What must hold:
//   - no answer 500: every failure is one the handlers name (an exception of another kind,
//     a JSON type error or a number that does not convert, would be answered 500);
//   - a JSON answer parses, and an error answer carries a reason and a message;
//   - a target the parser must refuse is answered 400 (414 beyond its limit); else the checks
//     answer in their order: a foreign Host 403, no token 401, another site's change 403, a
//     body over the limit 413, a body that is not JSON 415; with the token never 401;
//   - the bodies of read, write and placing a tag are taken exactly when a reference written
//     from the parameter rules takes them, and a placed tag has the EPC the reference reads.
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reference.h"
#include "serve/service.h"

namespace {

using karvello::fuzz::Check;
using karvello::serve::Bytes;
using nlohmann::json;

constexpr const char* kToken = "fuzz-token-3b1f";

// A virtual module's field as the service sees it: it keeps the EPCs it was given.
class RecordingField : public karvello::serve::PortSource {
public:
    std::string Path() override { return "/nonexistent/virtual"; }
    bool is_virtual() const override { return true; }
    bool PlaceTag(const Bytes& epc) override {
        placed.push_back(epc);
        return true;
    }
    bool RemoveTag(const Bytes& epc) override { return !epc.empty() && epc[0] == 0xE2; }
    std::vector<Bytes> placed;
};

struct Fixture {
    std::shared_ptr<RecordingField> field = std::make_shared<RecordingField>();
    std::unique_ptr<karvello::serve::Service> service;

    Fixture() {
        karvello::serve::ServiceOptions o;
        o.token = kToken;
        o.allow_writes = true;
        karvello::serve::ReaderConfig r;
        r.name = "r1";
        r.port = "virtual";
        r.source = field;
        o.readers.push_back(std::move(r));
        service = std::make_unique<karvello::serve::Service>(std::move(o));
    }
};

// ---- The parameter rules, written again -----------------------------------------------------

std::optional<Bytes> RefHex(const json& body, const char* key, bool required) {
    if (!body.contains(key)) return required ? std::nullopt : std::optional<Bytes>(Bytes{});
    if (!body[key].is_string()) return std::nullopt;
    std::string digits;
    for (char c : body[key].get<std::string>()) {
        if (c != ' ' && c != ':') digits += c;
    }
    if (digits.size() % 2 != 0) return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int hi = nibble(digits[i]);
        const int lo = nibble(digits[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

bool RefNumber(const json& body, const char* key, bool required) {
    if (!body.contains(key)) return !required;
    return body[key].is_number_unsigned() && body[key].get<std::uint64_t>() <= 0xFFFF;
}

bool RefBank(const json& body) {
    if (!body.contains("bank")) return false;
    const json& v = body["bank"];
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        return s == "reserved" || s == "epc" || s == "tid" || s == "user";
    }
    return v.is_number_unsigned() && v.get<std::uint64_t>() < 4;
}

std::optional<json> RefBody(const std::string& body) {
    if (body.empty()) return json::object();
    const json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// Whether the rules take this body for the operation at `op` (read, write, sim/tags); for a
// tag, the EPC it places.
bool RefTakes(std::string_view op, const std::string& text, Bytes& epc_out) {
    const std::optional<json> body = RefBody(text);
    if (!body) return false;
    if (op == "read") {
        return RefBank(*body) && RefNumber(*body, "pointer", false) &&
               RefNumber(*body, "count", true) && RefHex(*body, "epc", false);
    }
    if (op == "write") {
        const auto data = RefHex(*body, "data", true);
        return RefBank(*body) && RefNumber(*body, "pointer", false) && data && !data->empty() &&
               data->size() % 2 == 0 && RefHex(*body, "epc", false);
    }
    const auto epc = RefHex(*body, "epc", true);
    if (!epc || epc->empty() || epc->size() % 2 != 0 || epc->size() > 62) return false;
    epc_out = *epc;
    return true;
}

// Whether the server's parser takes this request target: visible ASCII, a '%' always before
// two hex digits.
bool RefTarget(std::string_view target) {
    for (std::size_t i = 0; i < target.size(); ++i) {
        const char c = target[i];
        if (c <= 0x20 || c >= 0x7F) return false;
        if (c == '%' &&
            (i + 2 >= target.size() || !std::isxdigit(static_cast<unsigned char>(target[i + 1])) ||
             !std::isxdigit(static_cast<unsigned char>(target[i + 2]))))
            return false;
    }
    return true;
}

constexpr std::size_t kUriLimit = 4096;
constexpr std::size_t kBodyLimit = 16384;

// ---- The answer --------------------------------------------------------------------------

// Views into the server's output.
struct Answer {
    int status = 0;
    std::string_view content_type;
    bool encoded = false;
    std::string_view body;
};

// Whether `text` is `lower` (lower case) in any case.
bool SameLower(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() &&
           std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// Where `lower` (a header line's start in lower case, "\r\nname: ") is in `head`, whatever
// the case of the name there; npos when it is not.
std::size_t FindHeader(std::string_view head, std::string_view lower) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
         at = head.find("\r\n", at + 2)) {
        if (SameLower(head.substr(at, lower.size()), lower)) return at;
    }
    return std::string_view::npos;
}

std::optional<Answer> ReadAnswer(std::string_view out) {
    if (!out.starts_with("HTTP/1.1 ") || out.size() < 12) return std::nullopt;
    Answer a;
    const char* digits = out.data() + 9;
    Check(std::from_chars(digits, digits + 3, a.status).ptr == digits + 3,
          "an answer without a three-digit status");
    const std::size_t end = out.find("\r\n\r\n");
    Check(end != std::string_view::npos, "an answer without the end of its header");
    const std::string_view head = out.substr(0, end + 2);
    const std::size_t ct = FindHeader(head, "\r\ncontent-type: ");
    if (ct != std::string_view::npos)
        a.content_type = head.substr(ct + 16, head.find("\r\n", ct + 2) - ct - 16);
    a.encoded = FindHeader(head, "\r\ncontent-encoding: ") != std::string_view::npos ||
                FindHeader(head, "\r\ntransfer-encoding: ") != std::string_view::npos;
    a.body = out.substr(end + 4);
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture* fixture = new Fixture;
    // A structured request is laid out in a buffer kept between inputs (no allocation once it
    // is large enough): the harness's own allocations cost about as much as the server's.
    static std::string& request = *new std::string;
    if (size < 1) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    const bool structured = (data[0] & 0x80) != 0;
    bool with_token = false;
    bool foreign_host = false;
    bool cross_site = false;
    bool text_plain = false;
    std::string_view method;
    std::string_view target;
    std::string_view body;
    std::size_t line_size = 0;  // of "METHOD /path?query" at the start of the request
    request.clear();
    if (structured) {
        // FLAGS, then "path?query" up to the first newline, then the body. FLAGS: the method
        // (bits 0-1), the token (2), a foreign Host (3), another site's Origin (4), a text/plain
        // body (5), the scheme "bearer" in lower case (6).
        static const char* const kMethods[] = {"GET", "POST", "DELETE", "PUT"};
        method = kMethods[data[0] & 3];
        with_token = (data[0] & 0x04) != 0;
        foreign_host = (data[0] & 0x08) != 0;
        cross_site = (data[0] & 0x10) != 0;
        text_plain = (data[0] & 0x20) != 0;
        const std::size_t nl = rest.find('\n');
        target = rest.substr(0, nl);
        body = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
        for (char c : target) {
            // The request line ends at a space or a line end: the path may hold neither.
            if (c == ' ' || c == '\r' || c == '\n' || c == '\0') return 0;
        }
        request.append(method).append(" ");
        if (target.empty() || target[0] != '/') request.append("/");
        request.append(target);
        line_size = request.size();
        request.append(" HTTP/1.1\r\nHost: ")
            .append(foreign_host ? "rebind.example:8787" : "localhost:8787")
            .append("\r\n");
        if (with_token)
            request
                .append((data[0] & 0x40) != 0 ? "Authorization: bearer " : "Authorization: Bearer ")
                .append(kToken)
                .append("\r\n");
        if (cross_site) request.append("Origin: http://other.example\r\n");
        char length[24];
        const auto digits = std::to_chars(length, length + sizeof length, body.size());
        request
            .append(text_plain ? "Content-Type: text/plain\r\n"
                               : "Content-Type: application/json\r\n")
            .append("Content-Length: ")
            .append(length, digits.ptr)
            .append("\r\n\r\n")
            .append(body);
    }

    fixture->field->placed.clear();
    static std::string& out = *new std::string;
    out = fixture->service->Exchange(structured ? std::string_view(request) : rest);
    const std::optional<Answer> answer = ReadAnswer(out);
    if (!answer) {
        Check(!structured && rest.empty(), "a request without an answer");
        return 0;
    }
    Check(answer->status != 500, "a request answered 500 (an unexpected failure)");
    std::string reason;
    if (SameLower(answer->content_type, "application/json") && !answer->encoded) {
        // Parsed from a std::string, as the service parses its request bodies: the same parser
        // code then, and no coverage of the harness's own counted as the service's.
        static std::string& text = *new std::string;
        text.assign(answer->body);
        const json j = json::parse(text, nullptr, false);
        Check(!j.is_discarded(), "a JSON answer that does not parse");
        if (answer->status >= 400) {
            Check(j.is_object() && j.contains("error") && j["error"].is_object() &&
                      j["error"].contains("reason") && j["error"]["reason"].is_string() &&
                      j["error"].contains("message") && j["error"]["message"].is_string(),
                  "an error answer without a reason and a message");
            reason = j["error"]["reason"].get<std::string>();
        }
    } else {
        Check(answer->status < 400, "an error answer without the JSON error body");
    }
    if (!structured) return 0;

    // The head's parser, then the checks in their order.
    const std::string_view sent_target =
        std::string_view(request).substr(method.size() + 1, line_size - method.size() - 1);
    if (!RefTarget(sent_target) || sent_target.size() > kUriLimit) {
        Check(answer->status == (sent_target.size() > kUriLimit ? 414 : 400),
              "a target the parser must refuse is not refused");
        return 0;
    }
    const bool query_token = target.find("access_token=") != std::string_view::npos;
    int gate = 0;
    if (foreign_host) {
        gate = 403;
    } else if (!with_token) {
        // A token in the query may be the right one or not: only no token at all is sure.
        if (query_token) return 0;
        gate = 401;
    } else if (cross_site && method != "GET") {
        gate = 403;
    } else if (body.size() > kBodyLimit) {
        gate = 413;
    } else if (text_plain && !body.empty()) {
        gate = 415;
    }
    if (gate != 0) {
        Check(answer->status == gate, "a check did not answer as its order says");
        if (gate == 403)
            Check(reason == (foreign_host ? "host_not_allowed" : "cross_site"),
                  "a refusal of the wrong reason");
        return 0;
    }
    if (with_token) Check(answer->status != 401, "a request with the token refused");
    if (!with_token) return 0;

    // The operations that take a body, on the one reader, as the rules would take them.
    static const std::pair<const char*, const char*> kOps[] = {
        {"POST /api/readers/r1/read", "read"},
        {"POST /api/readers/r1/write", "write"},
        {"POST /api/readers/r1/sim/tags", "sim/tags"},
    };
    for (const auto& [line, op] : kOps) {
        if (std::string_view(request).substr(0, line_size) != line) continue;
        Bytes epc;
        const bool takes = RefTakes(op, std::string(body), epc);
        const int taken_status = std::string_view(op) == "sim/tags" ? 201 : 503;
        Check(takes == (answer->status == taken_status),
              takes ? "a body by the rules is refused" : "a body against the rules is taken");
        if (taken_status == 201) {
            Check(fixture->field->placed.size() == (takes ? 1U : 0U) &&
                      (!takes || fixture->field->placed[0] == epc),
                  "a placed tag with another EPC than the body's");
        }
    }
    return 0;
}

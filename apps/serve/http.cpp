/*
 * Serves HTTP/1.1, plain or over TLS, from one epoll loop thread and a pool of worker threads. The
 * loop accepts connections and reads and parses each request head. It applies the host, token,
 * cross-site and body checks, reads the body, and queues a Job under mu. A worker runs
 * Router::Dispatch, queues a Done and writes the eventfd to wake the loop. The loop matches each
 * Done to its connection by fd and id, writes it, and then reads the next head, drains and closes,
 * or keeps the connection as an event stream fed by its subscriber. Exchange runs the same
 * parsing, checks and routing over a byte string, without sockets or threads.
 */
#include "serve/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "serve/errors.h"

namespace karvello::serve {

bool IsLoopback(const std::string& host) {
    if (host == "localhost") return true;
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
    return false;
}

// Kept out of the unnamed namespace: the server's connections hold them.
struct HttpRefusal {
    int status;
    // A pointer, not a copy: every refusal built here passes a string literal.
    const char* reason;
    std::string message;
};

// What a request's head says about the rest of the exchange.
struct RequestHead {
    std::size_t size = 0;  // bytes of the head, its empty line included
    // The Content-Length value, 0 without one; SIZE_MAX when the number overflows, which Check
    // then refuses as too large.
    std::size_t body = 0;
    // Cleared for HTTP/1.0 and for a "close" token in Connection; nothing sets it back.
    bool keep_alive = true;
    // Set only by "Expect: 100-continue", in any case; the last Expect header decides.
    bool expect_continue = false;
};

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- Text ----------------------------------------------------------------------------------

char Lower(char c) {
    // ASCII only: other bytes, UTF-8 included, pass unchanged, and the locale plays no part.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = Lower(c);
    return out;
}

bool SameCase(std::string_view a, std::string_view b) {
    // The sizes are compared first, so std::equal never reads past b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

// Strips only spaces and tabs, the whitespace HTTP allows around header values.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX decoding (and '+' as a space in a query); false for a '%' without two hex digits.
bool Decode(std::string_view in, bool plus_is_space, std::string& out) {
    // Example: "%41b+c" gives "Ab c" when plus_is_space is set, and "Ab+c" for a path.
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%') {
            // Both digits must be inside the input: for "%4" at the end, i + 2 equals the size and
            // decoding fails.
            if (i + 2 >= in.size()) return false;
            const int hi = HexDigit(in[i + 1]);
            const int lo = HexDigit(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out += static_cast<char>(hi << 4 | lo);
            i += 2;
        } else if (plus_is_space && in[i] == '+') {
            out += ' ';
        } else {
            out += in[i];
        }
    }
    return true;
}

bool IsTokenChar(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    // strchr would also find the string's terminating NUL for c == '\0', hence the extra test.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// An unknown code gets the generic phrase "Status"; the status line still carries its number.
const char* ReasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 411:
            return "Length Required";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Content";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Status";
    }
}

// Every answer carries these: the page loads nothing from elsewhere and is never framed, a
// browser does not guess content types, and no address goes out in a Referer.
constexpr std::string_view kSecurityHeaders =
    "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n";

std::string Serialize(const HttpResponse& r, bool keep_alive) {
    std::string out;
    out.reserve(256 + r.body.size());
    out.append("HTTP/1.1 ").append(std::to_string(r.status)).append(" ");
    out.append(ReasonPhrase(r.status)).append("\r\n");
    // An empty content type leaves the header out, as for a 204 answer.
    if (!r.content_type.empty()) out.append("Content-Type: ").append(r.content_type).append("\r\n");
    for (const auto& [name, value] : r.headers)
        out.append(name).append(": ").append(value).append("\r\n");
    out.append(kSecurityHeaders);
    // A stream answer has no Content-Length and always closes, whatever keep_alive says. Its head
    // ends with the first event-stream lines, a 2000 ms reconnect delay and a comment, so the
    // client gets bytes at once.
    if (r.stream) {
        out.append("Connection: close\r\n\r\nretry: 2000\n: connected\n\n");
        return out;
    }
    out.append("Content-Length: ").append(std::to_string(r.body.size())).append("\r\n");
    // The client learns here whether the connection stays open; Answer's close_after follows the
    // same flag.
    out.append(keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n");
    out.append(r.body);
    return out;
}

// ---- The head ------------------------------------------------------------------------------

enum class Parsed { More, Done, Refused };

// Parses the head at the start of `in` into `req`. `scanned`: how much of `in` an earlier call
// saw without finding the head's end (so that a head sent a byte at a time is scanned once).
Parsed ParseHead(std::string_view in, std::size_t& scanned, const HttpLimits& limits,
                 HttpRequest& req, RequestHead& head, std::optional<HttpRefusal>& refusal) {
    // Records the refusal for the caller and returns Refused, so each failure path is a single
    // return.
    auto refuse = [&](int status, const char* reason, std::string message) {
        refusal = HttpRefusal{status, reason, std::move(message)};
        return Parsed::Refused;
    };
    // The search restarts 3 bytes before the earlier end because the terminator may straddle it.
    // With scanned 10 and a buffer that ended in "\r\n\r", the match starts at 7, inside the new
    // search.
    const std::size_t from = scanned > 3 ? scanned - 3 : 0;
    const std::size_t end = in.find("\r\n\r\n", from);
    if (end == std::string_view::npos) {
        scanned = in.size();
        // Without one line end, a buffer this long can only hold a request line whose target is
        // too long. With uri 2048, 2081 bytes and no CRLF give 414 before the head limit is
        // reached.
        if (in.find("\r\n") == std::string_view::npos && in.size() > limits.uri + 32)
            return refuse(
                414, "uri_too_long",
                "the request target is longer than " + std::to_string(limits.uri) + " bytes");
        if (in.size() > limits.head)
            return refuse(
                431, "headers_too_large",
                "the request head is larger than " + std::to_string(limits.head) + " bytes");
        return Parsed::More;
    }
    // Reset for the next request on the same connection, whose bytes may already follow this head.
    scanned = 0;
    head = RequestHead{};
    // The size counts the blank line's CRLF; Advance later takes the body from here.
    head.size = end + 4;
    if (head.size > limits.head)
        return refuse(431, "headers_too_large",
                      "the request head is larger than " + std::to_string(limits.head) + " bytes");

    // The request line: METHOD SP target SP HTTP/1.x
    const std::string_view text = in.substr(0, end + 2);
    const std::size_t line_end = text.find("\r\n");
    const std::string_view line = text.substr(0, line_end);
    const std::size_t sp1 = line.find(' ');
    // sp2 stays npos when there is no first space, so one test below covers both.
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp1 == 0)
        return refuse(400, "bad_request", "the request line is not METHOD TARGET HTTP/1.1");
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    // At most 16 bytes of capitals: "get" or "M-SEARCH" is refused here, before any route is
    // consulted.
    if (method.size() > 16 ||
        !std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        return refuse(400, "bad_request", "the request method is not a word in capitals");
    if (target.size() > limits.uri)
        return refuse(414, "uri_too_long",
                      "the request target is longer than " + std::to_string(limits.uri) + " bytes");
    // The target must start with '/' and hold only printable ASCII without spaces, so the absolute
    // form and "*" are refused.
    if (target.empty() || target[0] != '/' ||
        !std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7F; }))
        return refuse(400, "bad_request", "the request target is not a path (/...)");
    if (version == "HTTP/1.0") {
        head.keep_alive = false;
    } else if (version != "HTTP/1.1") {
        return refuse(400, "bad_request", "only HTTP/1.1 (and 1.0) is spoken here");
    }
    req.method.assign(method);
    req.target.assign(target);
    // The path is decoded without the '+' rule; only the query turns '+' into a space.
    const std::size_t q = target.find('?');
    if (!Decode(target.substr(0, q), false, req.path))
        return refuse(400, "bad_request", "the path holds a % without two hex digits");
    req.query.clear();
    if (q != std::string_view::npos) {
        std::string_view rest = target.substr(q + 1);
        while (!rest.empty()) {
            const std::size_t amp = rest.find('&');
            const std::string_view pair = rest.substr(0, amp);
            rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
            // Empty pairs such as those in "a&&b" or a trailing '&' are skipped.
            if (pair.empty()) continue;
            const std::size_t eq = pair.find('=');
            std::string k, v;
            // A key without '=' gets an empty value: "?a=1&b" yields (a,"1") and (b,""). Repeated
            // keys are all kept in order.
            if (!Decode(pair.substr(0, eq), true, k) ||
                !Decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true, v))
                return refuse(400, "bad_request", "the query holds a % without two hex digits");
            req.query.emplace_back(std::move(k), std::move(v));
        }
    }

    // The header lines.
    req.headers.clear();
    // The first header line begins after the request line's CRLF.
    std::size_t at = line_end + 2;
    bool host = false, length = false;
    while (at < text.size()) {
        const std::size_t next = text.find("\r\n", at);
        const std::string_view h = text.substr(at, next - at);
        at = next + 2;
        // The count is checked before each line is added, so the line after the limit is refused.
        if (req.headers.size() >= limits.headers)
            return refuse(431, "headers_too_large",
                          "more than " + std::to_string(limits.headers) + " header lines");
        const std::size_t colon = h.find(':');
        // The name must be non-empty token characters up to the colon; "Host : x" fails because a
        // space is not a token character.
        if (colon == std::string_view::npos || colon == 0 ||
            !std::all_of(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(colon), IsTokenChar))
            return refuse(400, "bad_request", "a header line is not NAME: VALUE");
        const std::string_view value = Trim(h.substr(colon + 1));
        // A tab is the only control character allowed; DEL and bytes below 0x20 are refused.
        if (std::any_of(value.begin(), value.end(), [](char c) {
                return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F;
            }))
            return refuse(400, "bad_request", "a header value holds a control character");
        // Names are stored in lower case, which is why Header() is always called with lower-case
        // names.
        std::string name = LowerCase(h.substr(0, colon));
        if (name == "host") {
            if (host) return refuse(400, "bad_request", "more than one Host header");
            host = true;
        } else if (name == "content-length") {
            std::size_t n = 0;
            // from_chars for an unsigned type takes neither '+' nor '-', so "-1" and "+5" stop at
            // the first byte and are refused as not a number.
            const auto r = std::from_chars(value.data(), value.data() + value.size(), n);
            if (value.empty() || r.ptr != value.data() + value.size() ||
                r.ec == std::errc::invalid_argument)
                return refuse(400, "bad_request", "Content-Length is not a number");
            // On overflow from_chars still consumes every digit, so the end test above passes and
            // the value is pinned to SIZE_MAX.
            if (r.ec == std::errc::result_out_of_range) n = SIZE_MAX;
            // Repeated Content-Length headers are accepted only when they agree.
            if (length && n != head.body)
                return refuse(400, "bad_request", "two Content-Length headers that differ");
            length = true;
            head.body = n;
        } else if (name == "transfer-encoding") {
            // Any Transfer-Encoding, chunked or not, is refused: only Content-Length bodies are
            // read.
            return refuse(411, "length_required",
                          "send the request body with Content-Length (no Transfer-Encoding)");
        } else if (name == "connection") {
            // The value is a comma list: "keep-alive, Close" clears keep_alive. A keep-alive token
            // does not turn an HTTP/1.0 connection back on.
            for (std::string_view rest = value; !rest.empty();) {
                const std::size_t comma = rest.find(',');
                if (SameCase(Trim(rest.substr(0, comma)), "close")) head.keep_alive = false;
                rest =
                    comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        } else if (name == "expect") {
            head.expect_continue = SameCase(value, "100-continue");
        }
        req.headers.emplace_back(std::move(name), std::string(value));
    }
    // Host is required only for HTTP/1.1; a 1.0 request without it passes, and Check then skips
    // the host test.
    if (!host && version == "HTTP/1.1")
        return refuse(400, "bad_request", "an HTTP/1.1 request needs a Host header");
    return Parsed::Done;
}

// ---- Who may ask ---------------------------------------------------------------------------

// The host of "host[:port]" or "[v6][:port]", in lower case, and the port (0: none given).
bool SplitAuthority(std::string_view a, std::string& host, int& port) {
    port = 0;
    std::string_view h = a;
    std::string_view p;
    // A bracketed IPv6 host: "[::1]:8080" gives host "::1" and port 8080; anything but ':' after
    // ']' fails.
    if (!a.empty() && a[0] == '[') {
        const std::size_t close = a.find(']');
        if (close == std::string_view::npos) return false;
        h = a.substr(1, close - 1);
        const std::string_view rest = a.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            p = rest.substr(1);
        }
    } else if (const std::size_t colon = a.rfind(':'); colon != std::string_view::npos) {
        h = a.substr(0, colon);
        p = a.substr(colon + 1);
        // A bare IPv6 address such as "::1" still holds a colon after the split and is refused; it
        // must be bracketed.
        if (h.find(':') != std::string_view::npos) return false;
    }
    if (!p.empty()) {
        const auto r = std::from_chars(p.data(), p.data() + p.size(), port);
        // The port must be 1 to 65535 and only digits. "host:" leaves an empty port, which reads
        // as 0, none given.
        if (r.ptr != p.data() + p.size() || port <= 0 || port > 65535) return false;
    }
    if (h.empty()) return false;
    host = LowerCase(h);
    if (host.back() == '.') host.pop_back();  // "localhost." is localhost
    return !host.empty();
}

bool IsStateChanging(const std::string& method) {
    // Every method except these three counts as changing, unknown ones included, so they get the
    // cross-site checks.
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// The checks on a request's head, before any body is read.
std::optional<HttpRefusal> Check(const HttpRequest& req, const RequestHead& head,
                                 const HttpGate& gate, const HttpLimits& limits,
                                 const std::string& local_address, bool tls) {
    // Host: a browser sends the name it resolved, so a foreign name here is a page of another
    // site that had its name point at this address (DNS rebinding).
    if (const std::string* h = req.Header("host")) {
        std::string name;
        int port = 0;
        if (!SplitAuthority(*h, name, port))
            return HttpRefusal{400, "bad_request", "the Host header is not HOST[:PORT]"};
        // Allowed are loopback names, any "<name>.localhost" (the size test needs at least one
        // character before the suffix), the listen host, the address this connection arrived on,
        // and each --allowed-host.
        bool ok = IsLoopback(name) || (name.size() > 10 && name.ends_with(".localhost")) ||
                  SameCase(name, gate.listen_host) || name == local_address;
        for (const std::string& a : gate.allowed_hosts) ok = ok || SameCase(name, a);
        if (!ok) {
            return HttpRefusal{403, "host_not_allowed",
                               "Host " + name +
                                   " is not an address of this service: if clients reach it by "
                                   "that name, start karvello serve with --allowed-host " +
                                   name};
        }
    }
    // An empty token turns the token check off.
    if (!gate.token.empty()) {
        bool ok = false;
        if (const std::string* auth = req.Header("authorization")) {
            // The scheme is case-insensitive; one or more spaces before the token.
            if (auth->size() > 7 && SameCase(std::string_view(*auth).substr(0, 6), "bearer") &&
                (*auth)[6] == ' ') {
                const std::string_view t = Trim(std::string_view(*auth).substr(7));
                // Lengths are compared first, and CRYPTO_memcmp then compares the bytes in time
                // that does not depend on where they differ.
                ok = t.size() == gate.token.size() &&
                     CRYPTO_memcmp(t.data(), gate.token.data(), t.size()) == 0;
            }
        }
        // An access_token in the query also passes; any matching one of repeated keys is enough.
        for (const auto& [k, v] : req.query) {
            if (k == "access_token" && v.size() == gate.token.size() &&
                CRYPTO_memcmp(v.data(), gate.token.data(), v.size()) == 0)
                ok = true;
        }
        if (!ok) {
            return HttpRefusal{401, "unauthorized",
                               "this service needs its token: send \"Authorization: Bearer "
                               "<token>\" (or ?access_token= for the page)"};
        }
    }
    if (IsStateChanging(req.method)) {
        // A page of another site may send a request (a form, a no-cors fetch) without reading
        // the answer: a change it asks for is refused. Clients without Origin (curl) pass.
        if (const std::string* site = req.Header("sec-fetch-site")) {
            // Only "same-origin" and "none" (a typed address or bookmark) pass; "same-site" and
            // "cross-site" are refused.
            if (*site != "same-origin" && *site != "none")
                return HttpRefusal{
                    403, "cross_site",
                    "a page of another site (" + *site + ") may not change anything here"};
        }
        if (const std::string* origin = req.Header("origin")) {
            const std::string_view o = *origin;
            const std::size_t sep = o.find("://");
            std::string oh, hh;
            int op = 0, hp = 0;
            // An Origin without "://" (such as "null"), or a request without Host, is never the
            // same origin.
            bool same = sep != std::string_view::npos && req.Header("host") &&
                        SplitAuthority(o.substr(sep + 3), oh, op) &&
                        SplitAuthority(*req.Header("host"), hh, hp);
            if (same) {
                const std::string_view scheme = o.substr(0, sep);
                if (op == 0) op = SameCase(scheme, "https") ? 443 : 80;
                if (hp == 0) hp = tls ? 443 : 80;
                same = oh == hh && op == hp && SameCase(scheme, tls ? "https" : "http");
            }
            if (!same)
                return HttpRefusal{
                    403, "cross_site",
                    "a page of another origin (" + *origin + ") may not change anything here"};
        }
    }
    // The size comes from Content-Length, so an oversized body is refused before any of it is
    // read.
    if (head.body > limits.body) {
        return HttpRefusal{413, "too_large",
                           "the request body is larger than " + std::to_string(limits.body) +
                               " bytes (the API's bodies are small JSON objects)"};
    }
    if (head.body > 0) {
        // The media type is checked only when Content-Type is sent; a body without one passes.
        if (const std::string* type = req.Header("content-type")) {
            // Parameters after ';' are ignored, so "application/json; charset=utf-8" passes.
            const std::string_view media = Trim(std::string_view(*type).substr(0, type->find(';')));
            if (!SameCase(media, "application/json"))
                return HttpRefusal{415, "unsupported_media_type",
                                   "request bodies are JSON: send Content-Type: application/json"};
        }
    }
    return std::nullopt;
}

HttpResponse FromRefusal(const HttpRefusal& r) {
    HttpResponse res = ErrorResponse(r.status, r.reason, r.message);
    // A 401 names the Bearer scheme, as the token check expects.
    if (r.status == 401) res.headers.emplace_back("WWW-Authenticate", "Bearer");
    return res;
}

std::string StreamChunk(const std::vector<MessagePtr>& batch) {
    std::string out;
    for (const MessagePtr& m : batch) {
        // Each message becomes one "data:" event, ended by a blank line.
        out += "data: ";
        out += m->json;
        out += "\n\n";
    }
    return out;
}

}  // namespace

// ---- Requests, answers, routes -------------------------------------------------------------

const std::string* HttpRequest::Header(std::string_view lower) const {
    for (const auto& [k, v] : headers) {
        // An exact match on the stored lower-case name; the first of repeated headers wins.
        if (k == lower) return &v;
    }
    return nullptr;
}

bool HttpRequest::HasParam(std::string_view name) const {
    // Param gives "" both for a missing key and an empty value; this tells them apart.
    return std::any_of(query.begin(), query.end(), [&](const auto& p) { return p.first == name; });
}

std::string HttpRequest::Param(std::string_view name) const {
    for (const auto& [k, v] : query) {
        if (k == name) return v;
    }
    return {};
}

HttpResponse ErrorResponse(int status, const std::string& reason, const std::string& message,
                           std::optional<int> module_status) {
    HttpResponse r;
    r.status = status;
    r.content_type = "application/json";
    nlohmann::json body = {
        {"error", {{"reason", reason}, {"status", nullptr}, {"message", message}}}};
    // "status" is null unless the module answered with a status byte.
    if (module_status) body["error"]["status"] = *module_status;
    // Text from the request (a path, a header) may be any bytes: what is not UTF-8 goes out as
    // U+FFFD.
    r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return r;
}

void Router::Add(std::string method, const std::string& pattern, HttpHandler handler) {
    // The pattern is compiled once here, and std::regex throws on a pattern it cannot compile.
    routes_.push_back({std::move(method), std::regex(pattern), std::move(handler)});
}

// Routes are tried in the order added; the first whose pattern matches the whole path and whose
// method matches wins.
HttpResponse Router::Dispatch(HttpRequest& req) const {
    std::string allow;
    std::smatch m;
    for (const Route& r : routes_) {
        if (!std::regex_match(req.path, m, r.pattern)) continue;
        if (r.method != req.method) {
            // Methods of routes that match the path but not the method are collected for the Allow
            // header, each listed once.
            if (allow.find(r.method) == std::string::npos)
                allow += (allow.empty() ? "" : ", ") + r.method;
            continue;
        }
        // Captures are copied into the request so the handler can read path parts.
        req.matches.assign(m.begin(), m.end());
        HttpResponse res;
        try {
            r.handler(req, res);
        } catch (const ApiError& e) {
            // An ApiError keeps its status, reason and module status; any other std::exception
            // becomes a 500 "internal".
            res = ErrorResponse(e.http, e.reason, e.what(), e.status);
        } catch (const std::exception& e) {
            res = ErrorResponse(500, "internal", e.what());
        }
        return res;
    }
    if (allow.empty()) {
        return ErrorResponse(404, "not_found", "no such endpoint: " + req.method + " " + req.path);
    }
    // OPTIONS is always allowed on a known path. With GET and POST routes on /x, DELETE /x gets
    // 405 with "Allow: GET, POST, OPTIONS", and OPTIONS /x gets 204.
    allow += ", OPTIONS";
    if (req.method == "OPTIONS") {
        HttpResponse res;
        res.status = 204;
        res.headers.emplace_back("Allow", allow);
        return res;
    }
    HttpResponse res = ErrorResponse(405, "method_not_allowed",
                                     req.path + " takes " + allow + ", not " + req.method);
    res.headers.emplace_back("Allow", allow);
    return res;
}

// ---- The server ----------------------------------------------------------------------------

struct HttpServer::Impl {
    HttpServerOptions options;
    Router router;
    // The listening socket, the epoll set and the eventfd are closed by the destructor.
    int listen_fd = -1;
    int epoll_fd = -1;
    int wake_fd = -1;
    SSL_CTX* tls = nullptr;
    std::thread loop;
    std::vector<std::thread> workers;
    // Read by the loop and the workers; Stop sets it under mu.
    std::atomic<bool> stopping{false};

    // A connection moves Handshake (TLS only), Head, Body, Working, Writing, then back to Head, or
    // to Stream or Draining until it is closed.
    enum class Phase { Handshake, Head, Body, Working, Writing, Stream, Draining };
    struct Conn {
        int fd = -1;
        // Tells a reused fd number from the connection a worker's answer was for.
        std::uint64_t id = 0;
        SSL* ssl = nullptr;
        Phase phase = Phase::Head;
        // The address this connection arrived on, in text, matched against the Host header.
        std::string local;
        std::string in;
        std::size_t scanned = 0;
        HttpRequest req;
        RequestHead head;
        std::string out;
        // How much of out has been written; Flush resets both when all is written.
        std::size_t out_at = 0;
        bool close_after = false;
        // Set when TLS must write before it can go on, so Interest asks for EPOLLOUT.
        bool ssl_wants_write = false;
        // The epoll interest last set, so Interest skips calls that would change nothing.
        std::uint32_t mask = 0;
        Clock::time_point deadline{};
        // True while the connection has an entry in timers, which SetDeadline must erase.
        bool timed = false;
        std::shared_ptr<EventStream> stream;
        // Time of the last write, used to space the stream's keep-alive comments.
        Clock::time_point last_write{};
        // Bytes read and dropped in Stream or Draining; Draining closes after 1 MiB.
        std::size_t drained = 0;
    };
    std::unordered_map<int, std::unique_ptr<Conn>> conns;
    // Ordered by deadline, then fd, so begin() is always the next to expire.
    std::set<std::pair<Clock::time_point, int>> timers;
    std::uint64_t next_id = 1;
    // The most connections held at once, set by Bind from the limit and the open-file limit.
    std::size_t cap = 0;

    struct Job {
        int fd;
        std::uint64_t id;
        HttpRequest req;
        bool keep_alive;
    };
    struct Done {
        int fd;
        std::uint64_t id;
        HttpResponse res;
        bool keep_alive;
    };
    // mu guards jobs and done; cv wakes workers for new jobs and for stopping.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Job> jobs;
    std::deque<Done> done;

    Impl(HttpServerOptions o, Router r) : options(std::move(o)), router(std::move(r)) {}

    ~Impl() {
        if (tls) SSL_CTX_free(tls);
        for (int fd : {listen_fd, epoll_fd, wake_fd}) {
            if (fd >= 0) close(fd);
        }
    }

    // TLS is on when a certificate path is given; Bind then builds the context.
    bool tls_on() const { return !options.tls_cert.empty(); }

    void Wake() const {
        const std::uint64_t one = 1;
        // Adds 1 to the eventfd counter so epoll_wait returns; a failed write is ignored.
        [[maybe_unused]] const ssize_t n = write(wake_fd, &one, sizeof one);
    }

    // ---- Timers and interest -----------------------------------------------------------

    void SetDeadline(Conn& c, std::optional<Clock::time_point> when) {
        // The old entry must be erased with the exact pair it was inserted under, so deadline
        // changes only here.
        if (c.timed) timers.erase({c.deadline, c.fd});
        c.timed = when.has_value();
        if (when) {
            c.deadline = *when;
            timers.insert({c.deadline, c.fd});
        }
    }

    void Interest(Conn& c) {
        std::uint32_t want = 0;
        // Working and Writing do not read: pipelined bytes wait in the socket until the answer is
        // out.
        const bool reading = c.phase == Phase::Handshake || c.phase == Phase::Head ||
                             c.phase == Phase::Body || c.phase == Phase::Stream ||
                             c.phase == Phase::Draining;
        if (reading) want |= EPOLLIN;
        // EPOLLOUT is asked for only while output is pending or TLS needs to write, to avoid
        // constant wakeups.
        if (c.out_at < c.out.size() || c.ssl_wants_write) want |= EPOLLOUT;
        if (want == c.mask) return;
        epoll_event ev{};
        ev.events = want;
        ev.data.fd = c.fd;
        epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev);
        c.mask = want;
    }

    void Close(Conn& c) {
        SetDeadline(c, std::nullopt);
        if (c.stream) {
            // The subscriber gets -1 in place of the loop's eventfd, then the stream's closed
            // callback runs once.
            c.stream->subscriber->WakeOn(-1);
            if (c.stream->closed) c.stream->closed();
            c.stream.reset();
        }
        if (c.ssl) SSL_free(c.ssl);
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
        const int fd = c.fd;
        close(fd);
        // From here c is destroyed; callers that go on must look the fd up in conns again.
        conns.erase(fd);  // c is gone from here on
    }

    // ---- Bytes in and out --------------------------------------------------------------

    // Reads into `buf` (or, `out`, writes from it). >0: bytes; 0: the peer closed; -1:
    // nothing now; -2: failed.
    ssize_t Transfer(Conn& c, char* buf, std::size_t n, bool out) {
        if (c.ssl == nullptr) {
            for (;;) {
                // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of
                // SIGPIPE.
                const ssize_t r = out ? send(c.fd, buf, n, MSG_NOSIGNAL) : recv(c.fd, buf, n, 0);
                if (r >= 0) return r;
                if (errno == EINTR) continue;
                return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : -2;
            }
        }
        ERR_clear_error();
        // SSL_read and SSL_write take an int length, so larger requests are clamped.
        const int size = static_cast<int>(std::min<std::size_t>(n, INT32_MAX));
        const int r = out ? SSL_write(c.ssl, buf, size) : SSL_read(c.ssl, buf, size);
        if (r > 0) return r;
        switch (SSL_get_error(c.ssl, r)) {
            case SSL_ERROR_WANT_READ:
                return -1;
            case SSL_ERROR_WANT_WRITE:
                // Only a read waiting on a write sets the flag; a write's EPOLLOUT interest
                // already follows the pending output.
                c.ssl_wants_write = !out;
                return -1;
            case SSL_ERROR_ZERO_RETURN:
                // A close_notify ends a read as a normal close (0) but fails a write.
                return out ? -2 : 0;
            default:
                return -2;
        }
    }

    // Writes what is pending; false when the connection failed (and is closed).
    bool Flush(Conn& c) {
        c.ssl_wants_write = false;
        while (c.out_at < c.out.size()) {
            const ssize_t r = Transfer(c, c.out.data() + c.out_at, c.out.size() - c.out_at, true);
            // -1 leaves the rest in out until EPOLLOUT; other negatives close the connection.
            if (r == -1) break;
            if (r < 0) {
                Close(c);
                return false;
            }
            c.out_at += static_cast<std::size_t>(r);
            c.last_write = Clock::now();
        }
        if (c.out_at == c.out.size()) {
            // A connection that waits keeps no large buffer (a page's script was 50 KiB).
            if (c.out.capacity() > 16384) {
                std::string().swap(c.out);
            } else {
                c.out.clear();
            }
            c.out_at = 0;
        }
        return true;
    }

    // ---- The phases --------------------------------------------------------------------

    void ToHead(Conn& c) {
        c.phase = Phase::Head;
        c.scanned = 0;
        // Each request's head gets a fresh head_time from now, and scanning starts over.
        SetDeadline(c, Clock::now() + options.limits.head_time);
    }

    // Queues an answer; the connection waits for the next head once it is written, or closes.
    void Answer(Conn& c, const HttpResponse& res, bool keep_alive) {
        // Appended, not assigned: out may still hold a 100 Continue that was not fully written.
        c.out += Serialize(res, keep_alive);
        c.close_after = !keep_alive;
        c.phase = Phase::Writing;
        SetDeadline(c, Clock::now() + options.limits.write_time);
        const int fd = c.fd;
        // Flush closes and frees the connection on failure, so c is not touched after false.
        if (!Flush(c)) return;
        AfterWrite(*conns.at(fd));
    }

    void AfterWrite(Conn& c) {
        // While output remains, the connection waits for EPOLLOUT.
        if (c.phase != Phase::Writing || c.out_at < c.out.size()) {
            Interest(c);
            return;
        }
        if (c.close_after) {
            // Closing with unread bytes would reset the connection and could lose the answer:
            // the write side ends, and what the client still sends is read and dropped for a
            // moment.
            if (c.ssl) SSL_shutdown(c.ssl);
            shutdown(c.fd, SHUT_WR);
            c.phase = Phase::Draining;
            c.drained = 0;
            // Draining lasts at most one second, then Expire closes it.
            SetDeadline(c, Clock::now() + 1s);
            Interest(c);
            return;
        }
        ToHead(c);
        Interest(c);
        // Readable also runs Advance on bytes already in c.in, so a request that arrived behind
        // this one is handled without new input.
        Readable(c);  // a pipelined request, or one TLS has taken in already
    }

    // A refused request always closes the connection afterwards; its remaining bytes cannot be
    // trusted to frame the next request.
    void Refuse(Conn& c, const HttpRefusal& r) { Answer(c, FromRefusal(r), false); }

    // Moves the connection on with the bytes it holds.
    void Advance(Conn& c) {
        if (c.phase == Phase::Head) {
            std::optional<HttpRefusal> refusal;
            switch (ParseHead(c.in, c.scanned, options.limits, c.req, c.head, refusal)) {
                case Parsed::More:
                    return;
                case Parsed::Refused:
                    Refuse(c, *refusal);
                    return;
                case Parsed::Done:
                    break;
            }
            // The checks run on the head alone, before any body is read or a worker is involved.
            if (auto r = Check(c.req, c.head, options.gate, options.limits, c.local, tls_on())) {
                Refuse(c, *r);
                return;
            }
            c.phase = Phase::Body;
            SetDeadline(c, Clock::now() + options.limits.body_time);
            // 100 Continue is sent only when a body is expected and not yet all here.
            if (c.head.expect_continue && c.head.body > 0 &&
                c.in.size() < c.head.size + c.head.body) {
                c.out += "HTTP/1.1 100 Continue\r\n\r\n";
                const int fd = c.fd;
                if (!Flush(c)) return;
                Interest(*conns.at(fd));
            }
        }
        // Nothing goes to a worker until the whole body is buffered.
        if (c.phase != Phase::Body || c.in.size() < c.head.size + c.head.body) return;
        c.req.body.assign(c.in, c.head.size, c.head.body);
        // Bytes past the body stay in c.in as the start of the next request.
        c.in.erase(0, c.head.size + c.head.body);
        {
            std::lock_guard lk(mu);
            // A full queue refuses with 503 and closes rather than buffer more work.
            if (jobs.size() >= options.limits.queue) {
                Refuse(c, {503, "busy", "the service has too many requests waiting: try again"});
                return;
            }
            // The job carries fd and id so TakeDone can detect a connection replaced in the
            // meantime.
            jobs.push_back({c.fd, c.id, std::move(c.req), c.head.keep_alive});
        }
        cv.notify_one();
        c.req = HttpRequest{};
        if (c.in.empty()) std::string().swap(c.in);
        c.phase = Phase::Working;
        // No deadline while a worker runs; a client leaving shows as EPOLLHUP in Event.
        SetDeadline(c, std::nullopt);
        Interest(c);
    }

    void Readable(Conn& c) {
        const int fd = c.fd;
        if (c.phase == Phase::Handshake) {
            ERR_clear_error();
            const int r = SSL_do_handshake(c.ssl);
            if (r != 1) {
                const int e = SSL_get_error(c.ssl, r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                    c.ssl_wants_write = e == SSL_ERROR_WANT_WRITE;
                    Interest(c);
                } else {
                    Close(c);
                }
                return;
            }
            c.ssl_wants_write = false;
            c.phase = Phase::Head;  // the head's deadline runs on from the connection's start
        }
        // Caps buffered input at the largest allowed request plus 4 KiB; when full, reading stops
        // until Advance consumes it.
        const std::size_t most = options.limits.head + options.limits.body + 4096;
        char buf[16384];
        for (;;) {
            // In Stream and Draining, what the client sends is read and thrown away.
            const bool discard = c.phase == Phase::Stream || c.phase == Phase::Draining;
            const bool taking = c.phase == Phase::Head || c.phase == Phase::Body;
            if (!discard && !taking) break;
            if (taking && c.in.size() >= most) break;
            const std::size_t room =
                discard ? sizeof buf : std::min(sizeof buf, most - c.in.size());
            const ssize_t r = Transfer(c, buf, room, false);
            if (r == -1) break;
            if (r <= 0) {
                // A client that ends its side after its request still gets the answer.
                if (c.phase == Phase::Body && r == 0 && c.in.size() >= c.head.size + c.head.body)
                    break;
                Close(c);
                return;
            }
            if (discard) {
                c.drained += static_cast<std::size_t>(r);
                // A client that keeps sending after the answer is closed once it passes 1 MiB.
                if (c.phase == Phase::Draining && c.drained > 1 << 20) {
                    Close(c);
                    return;
                }
                continue;
            }
            c.in.append(buf, static_cast<std::size_t>(r));
            // Advance runs after each chunk, so a request is queued as soon as it is complete.
            if (c.phase == Phase::Head || c.phase == Phase::Body) Advance(c);
            // Advance may have closed the connection, which leaves c dangling.
            if (conns.find(fd) == conns.end()) return;
        }
        if (conns.find(fd) == conns.end()) return;
        // Handles bytes buffered before this call when the socket had nothing new.
        if (c.phase == Phase::Head || c.phase == Phase::Body) Advance(c);
        if (conns.find(fd) != conns.end()) Interest(c);
    }

    void Event(int fd, std::uint32_t events) {
        auto it = conns.find(fd);
        if (it == conns.end()) return;
        Conn& c = *it->second;
        // A client gone while a worker has its request: the worker's answer finds no one.
        if ((events & EPOLLERR) || ((events & EPOLLHUP) && c.phase == Phase::Working)) {
            Close(c);
            return;
        }
        if (events & EPOLLOUT) {
            if (!Flush(c)) return;
            // A handshake that waited for the socket to be writable resumes through Readable.
            if (c.phase == Phase::Handshake) {
                Readable(c);
                return;
            }
            AfterWrite(c);
            if (conns.find(fd) == conns.end()) return;
        }
        if (events & (EPOLLIN | EPOLLHUP)) Readable(c);
    }

    // ---- Accepting ---------------------------------------------------------------------

    // Closes the connection that has waited longest for its head, to make room for a new one.
    bool Evict() {
        // Deadline order stands in for age; connections in Body, Writing, Working and Stream are
        // never evicted.
        for (const auto& [when, fd] : timers) {
            Conn& c = *conns.at(fd);
            if (c.phase == Phase::Head || c.phase == Phase::Handshake ||
                c.phase == Phase::Draining) {
                Close(c);
                return true;
            }
        }
        return false;
    }

    void Accept() {
        // At most 256 accepts per wakeup, so a burst of connections does not starve the others.
        for (int round = 0; round < 256; ++round) {
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            const int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Out of file descriptors: one waiting connection is closed and the accept
                // retried.
                if ((errno == EMFILE || errno == ENFILE) && Evict()) continue;
                return;
            }
            // At the cap, a waiting connection is evicted; if none can be, the new one is closed
            // at once.
            if (conns.size() >= cap && !Evict()) {
                close(fd);
                continue;
            }
            auto c = std::make_unique<Conn>();
            c->fd = fd;
            c->id = next_id++;
            const int one = 1;
            // TCP_NODELAY sends small answers without waiting for more data.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            sockaddr_storage local{};
            socklen_t llen = sizeof local;
            char text[INET6_ADDRSTRLEN] = {};
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0) {
                if (local.ss_family == AF_INET) {
                    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text,
                              sizeof text);
                } else {
                    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, text,
                              sizeof text);
                }
            }
            c->local = text;
            if (c->local.starts_with("::ffff:") && c->local.find('.') != std::string::npos)
                c->local.erase(0, 7);
            if (tls) {
                c->ssl = SSL_new(tls);
                SSL_set_fd(c->ssl, fd);
                SSL_set_accept_state(c->ssl);
                c->phase = Phase::Handshake;
            }
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
            c->mask = EPOLLIN;
            Conn& ref = *c;
            conns[fd] = std::move(c);
            // The head deadline starts at accept, so it also bounds the TLS handshake.
            SetDeadline(ref, Clock::now() + options.limits.head_time);
        }
    }

    // ---- Answers from the workers, and event streams -----------------------------------

    void TakeDone() {
        std::deque<Done> ready;
        {
            std::lock_guard lk(mu);
            // The queue is swapped out under the lock; answers are written without holding it.
            ready.swap(done);
        }
        for (Done& d : ready) {
            auto it = conns.find(d.fd);
            // The fd was closed, or closed and reused by a new connection: the answer is dropped
            // and its stream told it closed.
            if (it == conns.end() || it->second->id != d.id) {
                if (d.res.stream && d.res.stream->closed) d.res.stream->closed();
                continue;
            }
            Conn& c = *it->second;
            if (d.res.stream) {
                c.stream = d.res.stream;
                c.phase = Phase::Stream;
                SetDeadline(c, std::nullopt);
                // Serialize writes the stream head and first event-stream lines; events follow
                // from Streams.
                c.out += Serialize(d.res, false);
                // From here a publish to the subscriber wakes the loop through the eventfd.
                c.stream->subscriber->WakeOn(wake_fd);
                const int fd = c.fd;
                if (Flush(c)) Interest(*conns.at(fd));
                continue;
            }
            Answer(c, d.res, d.keep_alive);
        }
    }

    // Writes what the streams' subscribers hold. True when one holds more than was taken: a
    // publish wakes the loop only for a queue that was empty.
    bool Streams() {
        bool more = false;
        const auto now = Clock::now();
        std::vector<int> fds;
        // The fds are collected first because Close erases from conns while the loop below runs.
        for (const auto& [fd, c] : conns) {
            if (c->phase == Phase::Stream) fds.push_back(fd);
        }
        std::vector<MessagePtr> batch;
        for (int fd : fds) {
            Conn& c = *conns.at(fd);
            // A client that does not take what was written gets nothing more until it does:
            // its subscriber's queue drops the oldest meanwhile.
            if (c.out.size() - c.out_at > std::size_t{256} * 1024) continue;
            batch.clear();
            // Takes at most 512 messages; false means the subscriber is closed.
            const bool open = c.stream->subscriber->TakeNow(batch, 512);
            more = more || c.stream->subscriber->queued() > 0;
            if (!batch.empty()) {
                c.out += StreamChunk(batch);
            } else if (!open) {
                // A closed subscriber ends the connection only once its pending output is written.
                if (c.out_at == c.out.size()) Close(c);
                continue;
            } else if (now - c.last_write >= 1s && c.out_at == c.out.size()) {
                c.out += ": keep-alive\n\n";
            } else {
                continue;
            }
            if (Flush(c)) Interest(c);
        }
        return more;
    }

    void Expire() {
        const auto now = Clock::now();
        // Every deadline that has passed is handled in this one call.
        while (!timers.empty() && timers.begin()->first <= now) {
            Conn& c = *conns.at(timers.begin()->second);
            SetDeadline(c, std::nullopt);
            // A request that had begun, with part of a head or a body, gets a 408; idle
            // connections are closed silently.
            const bool started =
                (c.phase == Phase::Head && !c.in.empty()) || c.phase == Phase::Body;
            if (started) {
                Refuse(c,
                       {408, "timeout",
                        "the request did not arrive in time: send its head within " +
                            std::to_string(options.limits.head_time.count()) +
                            " ms of the connection, and its body within " +
                            std::to_string(options.limits.body_time.count()) + " ms of the head"});
            } else {
                Close(c);  // idle, a handshake, a draining or unread answer: nothing to say
            }
        }
    }

    void Loop() {
        epoll_event events[256];
        bool more = false;
        while (!stopping.load()) {
            // Streams with messages left make the wait 0. Otherwise the wait is at most a second
            // or until the next deadline, rounded up by 1 ms: 350 ms left waits 351.
            int wait = more ? 0 : 1000;
            if (!timers.empty()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    timers.begin()->first - Clock::now());
                wait = std::min(wait,
                                static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1000)));
            }
            // On EINTR n is -1, no events are handled, and the round continues.
            const int n = epoll_wait(epoll_fd, events, 256, wait);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == listen_fd) {
                    Accept();
                } else if (fd == wake_fd) {
                    std::uint64_t v = 0;
                    // Reading resets the eventfd counter so it stops reporting readable.
                    [[maybe_unused]] const ssize_t r = read(wake_fd, &v, sizeof v);
                } else {
                    Event(fd, events[i].events);
                }
            }
            // Each round takes finished answers, feeds streams, then expires deadlines, whether or
            // not events came.
            TakeDone();
            more = Streams();
            Expire();
        }
        while (!conns.empty()) Close(*conns.begin()->second);
    }

    void Work() {
        for (;;) {
            Job job;
            {
                std::unique_lock lk(mu);
                cv.wait(lk, [&] { return stopping.load() || !jobs.empty(); });
                // Jobs still queued are run even after stopping; a worker returns only once the
                // queue is empty.
                if (jobs.empty()) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            HttpResponse res = router.Dispatch(job.req);
            {
                std::lock_guard lk(mu);
                done.push_back({job.fd, job.id, std::move(res), job.keep_alive});
            }
            // Each finished answer wakes the loop, which may be waiting up to a second.
            Wake();
        }
    }
};

HttpServer::HttpServer(HttpServerOptions options, Router router)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(router))) {}

HttpServer::~HttpServer() {
    Stop();
}

void HttpServer::Bind() {
    Impl& s = *impl_;
    const HttpServerOptions& o = s.options;
    if (!o.tls_cert.empty()) {
        s.tls = SSL_CTX_new(TLS_server_method());
        // TLS versions below 1.2 are refused.
        SSL_CTX_set_min_proto_version(s.tls, TLS1_2_VERSION);
        // Flush may retry a write after out has grown and moved, so partial writes and a moving
        // buffer must be allowed.
        SSL_CTX_set_mode(s.tls, SSL_MODE_ENABLE_PARTIAL_WRITE |
                                    SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
        if (SSL_CTX_use_certificate_chain_file(s.tls, o.tls_cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(s.tls, o.tls_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(s.tls) != 1) {
            throw std::runtime_error("cannot use the certificate " + o.tls_cert + " with the key " +
                                     o.tls_key +
                                     ": check that both are PEM files that belong together");
        }
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(o.port);
    const auto fail = [&] {
        return std::runtime_error("cannot listen on " + o.host + ":" + port +
                                  " (in use, or not an address of this machine): choose another "
                                  "with --listen HOST:PORT");
    };
    if (getaddrinfo(o.host.c_str(), port.c_str(), &hints, &found) != 0) throw fail();
    // The first address that both binds and listens is kept; the rest are not tried.
    for (addrinfo* a = found; a != nullptr && s.listen_fd < 0; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) {
            s.listen_fd = fd;
        } else {
            close(fd);
        }
    }
    freeaddrinfo(found);
    if (s.listen_fd < 0) throw fail();
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    // Reads the port actually bound, so port 0 reports the one the system chose.
    getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);

    // Room for the connection cap in the process's open files, the readers' own beside it.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // 256 descriptors are kept beside the connection cap for the process's other files.
    const rlim_t want = o.limits.connections + 256;
    if (files.rlim_cur < want) {
        files.rlim_cur = std::min(want, files.rlim_max);
        setrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_NOFILE, &files);
    }
    // Example: with 1024 open files and a limit of 2000 connections, the cap is 768; a limit of
    // 256 or less gives 16.
    s.cap = std::min<std::size_t>(o.limits.connections,
                                  files.rlim_cur > 256 ? files.rlim_cur - 256 : 16);
}

void HttpServer::Start() {
    Impl& s = *impl_;
    // Start uses the socket Bind opened, so Bind must come first.
    s.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    s.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    for (int fd : {s.listen_fd, s.wake_fd}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    }
    for (std::size_t i = 0; i < s.options.limits.workers; ++i)
        s.workers.emplace_back([&s] { s.Work(); });
    // The threads capture s by reference; Stop joins them before Impl is destroyed.
    s.loop = std::thread([&s] { s.Loop(); });
}

void HttpServer::Stop() {
    Impl& s = *impl_;
    {
        // Under the workers' lock: a worker between its check and its wait still sees it.
        std::lock_guard lk(s.mu);
        // Only the first call stops; later ones, including the destructor's, return at once.
        if (s.stopping.exchange(true)) return;
    }
    s.cv.notify_all();
    if (s.wake_fd >= 0) s.Wake();
    // Workers are joined first, so no Done arrives after the loop has ended.
    for (std::thread& t : s.workers) t.join();
    if (s.loop.joinable()) s.loop.join();
    // Streams whose answers the loop did not take any more.
    for (Impl::Done& d : s.done) {
        // Answers queued after the loop's last TakeDone are dropped, and their streams told they
        // closed.
        if (d.res.stream && d.res.stream->closed) d.res.stream->closed();
    }
    s.done.clear();
}

std::string HttpServer::Exchange(std::string_view input, const std::string& local_address) {
    Impl& s = *impl_;
    std::string out;
    std::string_view in = input;
    std::size_t scanned = 0;
    // At most 16 requests; the rest of the input is ignored.
    for (int requests = 0; requests < 16 && !in.empty(); ++requests) {
        HttpRequest req;
        RequestHead head;
        std::optional<HttpRefusal> refusal;
        const Parsed p = ParseHead(in, scanned, s.options.limits, req, head, refusal);
        if (p == Parsed::Done)
            refusal = Check(req, head, s.options.gate, s.options.limits, local_address, false);
        // Input that ends inside a head or a body gets the 408 a connection would get at its
        // deadline.
        if (p == Parsed::More || (!refusal && in.size() - head.size < head.body)) {
            // The bytes end before the request does: the deadline's answer.
            refusal = HttpRefusal{408, "timeout", "the request did not arrive in time"};
        }
        if (refusal) {
            out += Serialize(FromRefusal(*refusal), false);
            break;
        }
        req.body.assign(in.substr(head.size, head.body));
        // Bytes after this request are the next one's.
        in.remove_prefix(head.size + head.body);
        HttpResponse res = s.router.Dispatch(req);
        out += Serialize(res, head.keep_alive);
        if (res.stream) {
            // A stream is answered with its head only and closed at once, since no loop feeds it.
            if (res.stream->closed) res.stream->closed();
            break;
        }
        if (!head.keep_alive) break;
    }
    return out;
}

}  // namespace karvello::serve

/*
 * Serves the readers over HTTP, or HTTPS when a certificate is given, with cpp-httplib: a JSON API
 * for reader details, inventory, tag memory reads and writes and a virtual module's field, a
 * server-sent event stream fed from the Hub, and Prometheus-style metrics. The constructor checks
 * the options and turns each reader configuration into a Reader. Start builds the server, installs
 * the routes, binds, starts the MQTT publisher and then the readers, and listens on a thread of
 * its own. Handlers that need the module run a lambda through Reader::Call and turn a failed
 * command into an ApiError, which the exception handler writes as a JSON error body. Stop runs
 * once and tears down readers, MQTT, the hub and then the server.
 */
#include "serve/service.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <openssl/crypto.h>

#include <map>
#include <sstream>

#include "Karvello_API2.h"
#include "serve/errors.h"
#include "serve/web_assets.h"

namespace karvello::serve {

namespace {

using namespace std::chrono_literals;

// Two bytes, high first: 0x1234 gives {0x12, 0x34}. Bits above 16 are lost, so callers cap values
// at 0xFFFF through Number.
std::array<unsigned char, 2> BigEndian16(unsigned v) {
    return {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

// The output cells of one library call.
struct Cells {
    unsigned char payload[FRAME_BUFFER_SIZE];
    int length = 0;
    // 0xFF is the "no status" mark that CommandFailed tests, so a call that fails before the
    // module answers is reported with the link's reason instead.
    unsigned char status = 0xFF;
};

// ---- Requests and replies ------------------------------------------------------------------

// Text from the request (a path, a reader's name) may be any bytes: what is not UTF-8 goes out
// as U+FFFD. A strict dump would throw, and from the error handlers nothing catches it.
void Reply(httplib::Response& res, const Json& body, int status = 200) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void ReplyError(httplib::Response& res, const ApiError& e) {
    Json err = {{"reason", e.reason}, {"message", e.what()}};
    // The key is always present; it is null when the error carries no module status byte.
    err["status"] = e.status ? Json(*e.status) : Json(nullptr);
    Reply(res, {{"error", err}}, e.http);
}

Json Body(const httplib::Request& req) {
    // An empty body counts as {}, so endpoints whose fields all have defaults accept a request
    // with no body.
    if (req.body.empty()) return Json::object();
    try {
        Json j = Json::parse(req.body);
        if (!j.is_object())
            throw ApiError(400, "bad_request", "the request body is not a JSON object");
        return j;
    } catch (const Json::exception& e) {
        throw ApiError(400, "bad_request",
                       std::string("the request body is not JSON: ") + e.what());
    }
}

// Spaces and colons are dropped before pairing, so "e2 00:1a" gives E2 00 1A. A non-string value,
// an odd digit count or a non-hex digit gives 400. An absent optional key, and also "", give empty
// Bytes, which callers read as "no EPC" or check themselves.
Bytes HexField(const Json& body, const char* key, bool required) {
    if (!body.contains(key)) {
        if (required)
            throw ApiError(400, "bad_request", std::string("\"") + key + "\" is required");
        return {};
    }
    const Json& v = body[key];
    std::string digits;
    if (v.is_string()) {
        for (char c : v.get<std::string>()) {
            if (c != ' ' && c != ':') digits += c;
        }
    }
    Bytes out;
    bool ok = v.is_string() && digits.size() % 2 == 0;
    for (std::size_t i = 0; ok && i < digits.size(); i += 2) {
        // Both digits are checked before stoi, so stoi only ever sees two hex digits and cannot
        // throw.
        const int hi = std::isxdigit(static_cast<unsigned char>(digits[i]));
        const int lo = std::isxdigit(static_cast<unsigned char>(digits[i + 1]));
        if (!hi || !lo) {
            ok = false;
            break;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    if (!ok) throw ApiError(400, "bad_request", std::string("\"") + key + "\" must be hex bytes");
    return out;
}

// Only non-negative JSON integers pass is_number_unsigned, so -1 and 1.5 are refused. The range
// test runs on the 64-bit value before narrowing: with max 0xFFFF, 65536 gives 400 rather than
// wrapping.
unsigned Number(const Json& body, const char* key, unsigned max, std::optional<unsigned> dflt) {
    if (!body.contains(key)) {
        if (dflt) return *dflt;
        throw ApiError(400, "bad_request", std::string("\"") + key + "\" is required");
    }
    const Json& v = body[key];
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
        throw ApiError(
            400, "bad_request",
            std::string("\"") + key + "\" must be a whole number 0.." + std::to_string(max));
    }
    return v.get<unsigned>();
}

// The bank is accepted by name or by index, in the order of kNames: "tid" gives 2, and 3 gives 3.
// Names are case-sensitive, and anything else gives 400.
std::uint8_t Bank(const Json& body) {
    if (!body.contains("bank")) throw ApiError(400, "bad_request", "\"bank\" is required");
    const Json& v = body["bank"];
    static const char* const kNames[] = {"reserved", "epc", "tid", "user"};
    if (v.is_string()) {
        for (std::uint8_t i = 0; i < 4; ++i) {
            if (v.get<std::string>() == kNames[i]) return i;
        }
    }
    if (v.is_number_unsigned() && v.get<unsigned>() < 4)
        return static_cast<std::uint8_t>(v.get<unsigned>());
    throw ApiError(400, "bad_request", "\"bank\" is one of reserved, epc, tid, user (or 0..3)");
}

// Uppercase digits with no separators: {0xE2, 0x0A} gives "E20A". n of 0 or less gives "".
std::string Hex(const unsigned char* b, int n) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += kHex[b[i] >> 4];
        s += kHex[b[i] & 0xF];
    }
    return s;
}

// A command that did not succeed, as the client sees it: the module's refusal (its status
// byte), or the link's reason when no valid reply came.
[[noreturn]] void CommandFailed(const std::string& what, unsigned char status) {
    // Any real status becomes a 422 that carries the byte. For example, status 0x0B on a read
    // gives "read failed: module status 0x0B".
    if (status != 0xFF) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%02X", status);
        throw ApiError(422, "status", what + " failed: module status " + buf, status);
    }
    const std::string reason = LastReason();
    // A "silent" reader maps to 504 and any other reason to 502. The reason string also becomes
    // the error's reason field.
    throw ApiError(reason == "silent" ? 504 : 502, reason,
                   what + " failed: no valid reply from the reader (" + reason + ")");
}

// Escapes a value for use inside a quoted metrics label: a"b\c becomes a\"b\\c, and a newline
// becomes \n.
std::string Escape(const std::string& label) {
    std::string out;
    for (char c : label) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

bool SameToken(const std::string& given, const std::string& token) {
    // Lengths are compared first. The bytes are then compared with CRYPTO_memcmp, whose time does
    // not depend on where the first difference lies.
    return given.size() == token.size() &&
           CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace

// Accepts the name "localhost", any 127.x.x.x address or ::1. Other host names are not resolved,
// and a bracketed "[::1]" fails inet_pton, so both count as not loopback.
bool IsLoopback(const std::string& host) {
    if (host == "localhost") return true;
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
    return false;
}

// ---- The HTTP side -------------------------------------------------------------------------

struct Service::Http {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    // Open event streams. Handler threads change it and Metrics reads it, hence the atomic.
    std::atomic<int> stream_clients{0};
};

Service::Service(ServiceOptions options) : options_(std::move(options)) {
    if (options_.readers.empty()) throw std::invalid_argument("no reader to serve");
    // Any host that is not loopback requires a token; without one the constructor refuses to build
    // the service.
    if (!IsLoopback(options_.host) && options_.token.empty()) {
        throw std::invalid_argument(
            "listening on " + options_.host +
            " (not loopback) needs a token: give --token-file FILE (clients then send "
            "\"Authorization: Bearer <token>\")");
    }
    if (options_.tls_cert.empty() != options_.tls_key.empty()) {
        throw std::invalid_argument("--tls-cert and --tls-key go together");
    }
    std::map<std::string, int> names;
    int secure = 0;
    for (const ReaderConfig& r : options_.readers) {
        // The map counts each name, so the second reader with a name throws.
        if (++names[r.name] > 1) throw std::invalid_argument("two readers are named " + r.name);
        // Counts readers configured with keys; the second one throws.
        if (r.keys && ++secure > 1) {
            throw std::invalid_argument(
                "reader " + r.name +
                ": only one reader per process can use the secure channel (its keystreams are "
                "process-wide); serve the other secure readers from another karvello serve "
                "process");
        }
    }
    // Moves each configuration into its Reader. The moved-from entries are then cleared, so
    // options_.readers stays empty after construction.
    for (ReaderConfig& r : options_.readers) {
        readers_.push_back(std::make_unique<Reader>(std::move(r), hub_, options_.timing));
    }
    options_.readers.clear();
}

Service::~Service() {
    Stop();
}

// Linear search by exact name; nullptr when no reader matches.
Reader* Service::Find(const std::string& id) {
    for (auto& r : readers_) {
        if (r->name() == id) return r.get();
    }
    return nullptr;
}

std::string Service::url() const {
    const bool tls = !options_.tls_cert.empty();
    const bool v6 = options_.host.find(':') != std::string::npos;
    return std::string(tls ? "https://" : "http://") + (v6 ? "[" : "") + options_.host +
           (v6 ? "]" : "") + ":" + std::to_string(bound_port_);
}

void Service::Start() {
    http_ = std::make_unique<Http>();
    if (!options_.tls_cert.empty()) {
        auto tls = std::make_unique<httplib::SSLServer>(options_.tls_cert.c_str(),
                                                        options_.tls_key.c_str());
        // An SSLServer that cannot load its certificate and key reports it through is_valid, not
        // by throwing; the check turns that into an exception.
        if (!tls->is_valid()) {
            throw std::runtime_error("cannot use the certificate " + options_.tls_cert +
                                     " with the key " + options_.tls_key +
                                     ": check that both are PEM files that belong together");
        }
        http_->server = std::move(tls);
    } else {
        http_->server = std::make_unique<httplib::Server>();
    }
    httplib::Server& svr = *http_->server;
    // Routes go in before binding, so no request can arrive at a server with no handlers.
    Install(svr);

    if (options_.port == 0) {
        // Port 0 lets the system choose the port, and bind_to_any_port returns the chosen one.
        bound_port_ = svr.bind_to_any_port(options_.host);
    } else {
        // bind_to_port returns only success or failure, so the requested port is recorded, or -1
        // on failure.
        bound_port_ = svr.bind_to_port(options_.host, options_.port) ? options_.port : -1;
    }
    if (bound_port_ <= 0) {
        throw std::runtime_error("cannot listen on " + options_.host + ":" +
                                 std::to_string(options_.port) +
                                 " (in use, or not an address of this machine): choose another "
                                 "with --listen HOST:PORT");
    }

    if (options_.mqtt) {
        // Before the readers start, so that the broker gets their first messages too.
        std::vector<std::string> names;
        for (auto& r : readers_) names.push_back(r->name());
        mqtt_ = std::make_unique<MqttPublisher>(hub_, *options_.mqtt, names);
    }
    for (auto& r : readers_) r->Start();
    // Start returns once bound; listening runs on this thread until Stop calls stop().
    http_->thread = std::thread([this] { http_->server->listen_after_bind(); });
}

void Service::Install(httplib::Server& svr) {
    // Creates the shared state when Install runs on a server that Start did not build.
    if (!http_) http_ = std::make_unique<Http>();
    // Each open event stream holds a worker thread for as long as it lasts, so the pool has room
    // for the maximum number of streams plus 8 threads for the other requests.
    const std::size_t threads = static_cast<std::size_t>(options_.max_stream_clients) + 8;
    svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    svr.set_keep_alive_max_count(100);
    // The event stream writes each batch at once: Nagle's algorithm would hold a batch back
    // until the client acknowledged the one before, which a delayed ACK makes 40 ms.
    svr.set_tcp_nodelay(true);

    // Every endpoint needs the token when one is set: the header, or access_token in the query
    // (the page's event stream cannot set a header).
    svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // With no token configured, every request goes on to routing.
        if (options_.token.empty()) return httplib::Server::HandlerResponse::Unhandled;
        const std::string auth = req.get_header_value("Authorization");
        const std::string bearer = "Bearer ";
        // rfind(bearer, 0) == 0 is a prefix test on the header value.
        const bool header_ok =
            auth.rfind(bearer, 0) == 0 && SameToken(auth.substr(bearer.size()), options_.token);
        const bool query_ok = req.has_param("access_token") &&
                              SameToken(req.get_param_value("access_token"), options_.token);
        // Unhandled lets routing continue. Handled ends the request with the 401 already written.
        if (header_ok || query_ok) return httplib::Server::HandlerResponse::Unhandled;
        res.set_header("WWW-Authenticate", "Bearer");
        ReplyError(res, ApiError(401, "unauthorized",
                                 "this service needs its token: send \"Authorization: Bearer "
                                 "<token>\" (or ?access_token= for the page)"));
        return httplib::Server::HandlerResponse::Handled;
    });
    svr.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            // An ApiError keeps its own HTTP code; any other exception becomes a 500.
            try {
                std::rethrow_exception(ep);
            } catch (const ApiError& e) {
                ReplyError(res, e);
            } catch (const std::exception& e) {
                ReplyError(res, ApiError(500, "internal", e.what()));
            } catch (...) {
                ReplyError(res, ApiError(500, "internal", "unexpected failure"));
            }
        });
    svr.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        // Only replaces an empty 404 body, so the JSON 404s that handlers throw themselves come
        // through unchanged.
        if (res.status == 404 && res.body.empty()) {
            ReplyError(res, ApiError(404, "not_found",
                                     "no such endpoint: " + req.method + " " + req.path));
        }
    });

    auto reader = [this](const httplib::Request& req) -> Reader& {
        // matches[1] is the first regex group of the route, the reader's name; an unknown name
        // gives 404.
        Reader* r = Find(req.matches[1]);
        if (r == nullptr) {
            throw ApiError(404, "not_found", "no reader named " + std::string(req.matches[1]));
        }
        return *r;
    };
    auto writes = [this](const std::string& what) {
        // Write endpoints throw 403 unless the service was started with writes allowed.
        if (!options_.allow_writes) {
            throw ApiError(403, "writes_disabled",
                           what +
                               " is off: start karvello serve with --allow-writes to allow "
                               "tag writes");
        }
    };

    for (const WebAsset& a : WebAssets()) {
        svr.Get(std::string(a.path), [a](const httplib::Request&, httplib::Response& res) {
            res.set_content(a.body.data(), a.body.size(), std::string(a.type).c_str());
            // Assets are sent with no-cache, so browsers revalidate each time.
            res.set_header("Cache-Control", "no-cache");
        });
    }

    svr.Get("/api/readers", [this](const httplib::Request&, httplib::Response& res) {
        Json all = Json::array();
        for (auto& r : readers_) all.push_back(r->Describe());
        Reply(res, all);
    });
    svr.Get(R"(/api/readers/([^/]+))",
            [reader](const httplib::Request& req, httplib::Response& res) {
                Reply(res, reader(req).Describe());
            });
    svr.Get(R"(/api/readers/([^/]+)/info)", [reader](const httplib::Request& req,
                                                     httplib::Response& res) {
        Reader& r = reader(req);
        // The three commands run inside one Call with the reader's Port; the first that fails
        // throws out of the lambda through CommandFailed.
        Json info = r.Call([](const Reader::Port& p) -> Json {
            Cells c;
            Json j;
            if (UhfOnlineRequest(p.fd, p.address, c.payload, &c.length, &c.status, p.flag) != 1)
                CommandFailed("online request", c.status);
            j["online"] = Hex(c.payload, c.length);
            if (UhfGetPower(p.fd, p.address, c.payload, &c.length, &c.status, p.flag) != 1)
                CommandFailed("power get", c.status);
            // Power is taken as the first payload byte alone.
            j["power"] = c.payload[0];
            if (UhfGetFrequency(p.fd, p.address, c.payload, &c.length, &c.status, p.flag) != 1)
                CommandFailed("frequency get", c.status);
            j["frequency"] = Hex(c.payload, c.length);
            return j;
        });
        // The module's answers go under "module" in the reader's usual description.
        Json out = r.Describe();
        out["module"] = info;
        Reply(res, out);
    });
    svr.Post(R"(/api/readers/([^/]+)/inventory/(start|stop))",
             [reader](const httplib::Request& req, httplib::Response& res) {
                 Reply(res, reader(req).SetInventory(req.matches[2] == "start"));
             });
    svr.Get(R"(/api/readers/([^/]+)/tags)",
            [reader](const httplib::Request& req, httplib::Response& res) {
                Reply(res, reader(req).Tags());
            });
    svr.Post(R"(/api/readers/([^/]+)/read)", [reader](const httplib::Request& req,
                                                      httplib::Response& res) {
        Reader& r = reader(req);
        const Json body = Body(req);
        const std::uint8_t bank = Bank(body);
        // The pointer defaults to 0; count has no default and is required.
        const unsigned pointer = Number(body, "pointer", 0xFFFF, 0);
        const unsigned count = Number(body, "count", 0xFFFF, std::nullopt);
        const Bytes epc = HexField(body, "epc", false);
        // The size check runs before any command is sent, so a request that cannot fit never
        // reaches the port.
        r.CheckTagRequestFits(0, epc.size());
        // Captures by value, so the lambda holds its own copies of the bank, pointer, count and
        // EPC.
        Json out = r.Call([=](const Reader::Port& p) -> Json {
            const auto ptr = BigEndian16(pointer);
            const auto cnt = BigEndian16(count);
            Cells c;
            // An empty epc selects the command without an EPC; otherwise the EPC bytes and their
            // length go with the command.
            const int ok =
                epc.empty() ? UhfReadOnceWithoutEpc(p.fd, p.address, bank, ptr.data(), cnt.data(),
                                                    c.payload, &c.length, &c.status, p.flag)
                            : UhfReadOnceWithEpc(p.fd, p.address, bank, ptr.data(), cnt.data(),
                                                 epc.data(), static_cast<int>(epc.size()),
                                                 c.payload, &c.length, &c.status, p.flag);
            if (ok != 1) CommandFailed("read", c.status);
            return Json{{"data", Hex(c.payload, c.length)}};
        });
        Reply(res, out);
    });
    svr.Post(R"(/api/readers/([^/]+)/write)", [reader, writes](const httplib::Request& req,
                                                               httplib::Response& res) {
        Reader& r = reader(req);
        // The reader lookup comes first, so an unknown reader gets 404 even while writes are off.
        writes("writing tag memory");
        const Json body = Body(req);
        const std::uint8_t bank = Bank(body);
        const unsigned pointer = Number(body, "pointer", 0xFFFF, 0);
        const Bytes data = HexField(body, "data", true);
        const Bytes epc = HexField(body, "epc", false);
        if (data.empty() || data.size() % 2 != 0) {
            throw ApiError(400, "bad_request",
                           "\"data\" is whole 16-bit words (an even, non-zero byte count)");
        }
        // Count is in 16-bit words: 6 data bytes give a count of 3.
        const unsigned count = static_cast<unsigned>(data.size() / 2);
        r.CheckTagRequestFits(data.size(), epc.size());
        Json out = r.Call([=](const Reader::Port& p) -> Json {
            const auto ptr = BigEndian16(pointer);
            const auto cnt = BigEndian16(count);
            Cells c;
            const int ok =
                epc.empty()
                    ? UhfWriteOnceWithoutEpc(p.fd, p.address, bank, ptr.data(), cnt.data(),
                                             data.data(), c.payload, &c.length, &c.status, p.flag)
                    : UhfWriteOnceWithEpc(p.fd, p.address, bank, ptr.data(), cnt.data(),
                                          data.data(), epc.data(), static_cast<int>(epc.size()),
                                          c.payload, &c.length, &c.status, p.flag);
            if (ok != 1) CommandFailed("write", c.status);
            // "tag" is the payload the module returned, in hex.
            return Json{{"written", count}, {"tag", Hex(c.payload, c.length)}};
        });
        Reply(res, out);
    });

    // The virtual module's field, for demonstrations and tests.
    auto simulated = [reader](const httplib::Request& req) -> Reader& {
        Reader& r = reader(req);
        // Only a virtual source can have its field changed; real readers get 409.
        if (!r.source().is_virtual()) {
            throw ApiError(409, "not_virtual",
                           "reader " + r.name() +
                               " is a real reader: only a virtual module's "
                               "field can be changed");
        }
        return r;
    };
    svr.Post(R"(/api/readers/([^/]+)/sim/tags)",
             [simulated](const httplib::Request& req, httplib::Response& res) {
                 Reader& r = simulated(req);
                 const Bytes epc = HexField(Body(req), "epc", true);
                 // 62 bytes is the cap of 31 words. Empty or odd byte counts are refused.
                 if (epc.empty() || epc.size() % 2 != 0 || epc.size() > 62) {
                     throw ApiError(400, "bad_request", "\"epc\" is 1..31 whole words");
                 }
                 r.source().PlaceTag(epc);
                 // Answers 201, since a tag was added to the field.
                 Reply(res, {{"placed", Hex(epc.data(), static_cast<int>(epc.size()))}}, 201);
             });
    svr.Delete(R"(/api/readers/([^/]+)/sim/tags/([0-9A-Fa-f]+))",
               [simulated](const httplib::Request& req, httplib::Response& res) {
                   Reader& r = simulated(req);
                   // The hex from the path goes through HexField, so an odd digit count gives 400
                   // just as a body field would.
                   const Bytes epc = HexField(Json{{"epc", req.matches[2]}}, "epc", true);
                   if (!r.source().RemoveTag(epc)) {
                       throw ApiError(404, "not_found", "no tag with that EPC in the field");
                   }
                   Reply(res, {{"removed", Hex(epc.data(), static_cast<int>(epc.size()))}});
               });
    svr.Post(R"(/api/readers/([^/]+)/sim/hangup)",
             [simulated](const httplib::Request& req, httplib::Response& res) {
                 Reader& r = simulated(req);
                 r.source().HangUp();
                 Reply(res, {{"hung_up", r.name()}});
             });

    svr.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
        // An empty filter subscribes to every reader; a named reader must exist.
        const std::string filter = req.get_param_value("reader");
        if (!filter.empty() && Find(filter) == nullptr) {
            throw ApiError(404, "not_found", "no reader named " + filter);
        }
        // The counter is raised first and lowered again on refusal, so it never stays above the
        // limit. With a limit of 4 and 4 streams open, fetch_add returns 4 and the request is
        // refused.
        if (http_->stream_clients.fetch_add(1) >= options_.max_stream_clients) {
            http_->stream_clients.fetch_sub(1);
            throw ApiError(503, "too_many_clients",
                           "at most " + std::to_string(options_.max_stream_clients) +
                               " event streams at a time");
        }
        // Each stream gets its own hub subscription with a queue bounded by client_queue.
        auto sub = hub_.Subscribe(filter, options_.client_queue);
        res.set_header("Cache-Control", "no-cache");
        // Asks a proxy such as nginx not to buffer the stream.
        res.set_header("X-Accel-Buffering", "no");
        // Shared so that the flag set on the first call is still seen on later calls of the
        // provider.
        auto first = std::make_shared<bool>(true);
        res.set_chunked_content_provider(
            "text/event-stream",
            [sub, first](std::size_t, httplib::DataSink& sink) {
                if (*first) {
                    *first = false;
                    // The first call only sends the greeting; retry tells the browser to reconnect
                    // after 2000 ms.
                    const std::string hello = "retry: 2000\n: connected\n\n";
                    return sink.write(hello.data(), hello.size());
                }
                std::vector<MessagePtr> batch;
                // A few milliseconds of lingering turn a burst into one write.
                const bool open = sub->Take(batch, 1000ms, 4ms);
                // A closed subscription, as after CloseAll, ends the stream cleanly.
                if (!open) {
                    sink.done();
                    return false;
                }
                std::string out;
                if (batch.empty()) {
                    out = ": keep-alive\n\n";
                } else {
                    for (const MessagePtr& m : batch) {
                        out += "data: ";
                        out += m->json;
                        out += "\n\n";
                    }
                }
                // A failed write returns false, which ends the stream.
                return sink.write(out.data(), out.size());
            },
            [this, sub](bool) {
                // Runs however the stream ends, so the subscription and the client count are
                // released exactly once.
                hub_.Unsubscribe(sub);
                http_->stream_clients.fetch_sub(1);
            });
    });

    svr.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(Metrics(), "text/plain; version=0.0.4");
    });
}

void Service::Stop() {
    // Does nothing before Start or on a second call, which lets the destructor call it safely
    // after an explicit Stop.
    if (stopped_ || !http_) return;
    stopped_ = true;
    // Readers first: their loops end and the last state and departures go out on MQTT.
    for (auto& r : readers_) r->Stop();
    if (mqtt_) mqtt_->Stop();
    // Closing the hub wakes every stream waiting in Take, so they end before the server stops.
    hub_.CloseAll();
    if (http_->server) http_->server->stop();
    // stop() ends listen_after_bind, which lets the thread be joined.
    if (http_->thread.joinable()) http_->thread.join();
}

std::string Service::Metrics() const {
    std::ostringstream m;
    auto head = [&](const char* name, const char* type, const char* help) {
        m << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
    };
    std::vector<std::pair<std::string, Reader::Counters>> all;
    // Names are escaped once and paired with a snapshot of each reader's counters.
    for (const auto& r : readers_) all.emplace_back(Escape(r->name()), r->counters());

    head("karvello_reads_total", "counter", "Tag reads collected from the reader.");
    for (const auto& [n, c] : all)
        m << "karvello_reads_total{reader=\"" << n << "\"} " << c.reads << '\n';
    head("karvello_replies_total", "counter", "Inventory loop replies collected.");
    for (const auto& [n, c] : all)
        m << "karvello_replies_total{reader=\"" << n << "\"} " << c.replies << '\n';
    head("karvello_events_total", "counter", "Tag events by type.");
    for (const auto& [n, c] : all) {
        // arrive and depart are always written, as 0 when absent; other event types appear only
        // once counted.
        for (const char* t : {"arrive", "depart"}) {
            const auto it = c.events.find(t);
            m << "karvello_events_total{reader=\"" << n << "\",type=\"" << t << "\"} "
              << (it == c.events.end() ? 0 : it->second) << '\n';
        }
        for (const auto& [t, v] : c.events) {
            if (t != "arrive" && t != "depart")
                m << "karvello_events_total{reader=\"" << n << "\",type=\"" << Escape(t) << "\"} "
                  << v << '\n';
        }
    }
    head("karvello_failures_total", "counter", "Failed exchanges with the reader, by reason.");
    for (const auto& [n, c] : all) {
        for (const auto& [reason, v] : c.failures)
            m << "karvello_failures_total{reader=\"" << n << "\",reason=\"" << Escape(reason)
              << "\"} " << v << '\n';
    }
    head("karvello_reopens_total", "counter", "Times the reader's port was opened again.");
    for (const auto& [n, c] : all)
        m << "karvello_reopens_total{reader=\"" << n << "\"} " << c.reopens << '\n';
    // One line per state, with 1 on the current state and 0 on the others.
    head("karvello_reader_state", "gauge", "1 for the reader's current state.");
    for (const auto& r : readers_) {
        const ReaderState s = r->state();
        for (ReaderState each :
             {ReaderState::Offline, ReaderState::Online, ReaderState::Inventory}) {
            m << "karvello_reader_state{reader=\"" << Escape(r->name()) << "\",state=\""
              << StateName(each) << "\"} " << (s == each ? 1 : 0) << '\n';
        }
    }
    std::uint64_t mqtt_dropped = 0;
    if (mqtt_) {
        const MqttPublisher::Stats s = mqtt_->stats();
        mqtt_dropped = s.dropped;
        head("karvello_mqtt_published_total", "counter", "Messages handed to the MQTT client.");
        m << "karvello_mqtt_published_total " << s.published << '\n';
        head("karvello_mqtt_acknowledged_total", "counter", "Messages the broker acknowledged.");
        m << "karvello_mqtt_acknowledged_total " << s.acknowledged << '\n';
        head("karvello_mqtt_connected", "gauge", "MQTT connections up (one per reader).");
        m << "karvello_mqtt_connected " << s.connected << '\n';
    }
    head("karvello_queue_dropped_total", "counter",
         "Messages dropped from full subscriber queues (oldest first), by consumer.");
    // The stream figure is the hub's total minus the MQTT drops: a hub total of 10 with 3 dropped
    // by MQTT gives 7 for streams.
    m << "karvello_queue_dropped_total{consumer=\"stream\"} " << hub_.dropped() - mqtt_dropped
      << '\n';
    m << "karvello_queue_dropped_total{consumer=\"mqtt\"} " << mqtt_dropped << '\n';
    head("karvello_stream_clients", "gauge", "Event-stream clients connected.");
    // Before Start there is no Http state, so the count reads 0.
    m << "karvello_stream_clients " << (http_ ? http_->stream_clients.load() : 0) << '\n';
    return m.str();
}

}  // namespace karvello::serve

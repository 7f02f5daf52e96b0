/*
 * Serves the readers over HTTP. The constructor checks the options, builds one Reader per
 * configured reader on a shared Hub, and builds the routes. Start binds, starts MQTT if
 * configured, then the readers, then the HTTP server. Routes parse and check a request's JSON on
 * the HTTP thread and hand any module work to the reader's worker through Reader::Call, so every
 * failure reaches the client as an ApiError with a status code. Events go out through the hub to
 * event-stream clients and MQTT, and Metrics renders the counters as Prometheus text; Stop shuts
 * down readers, MQTT, hub and HTTP in that order.
 */
#include "serve/service.h"

#include <map>
#include <sstream>

#include "Karvello_API2.h"
#include "karvello/tag.h"
#include "serve/errors.h"
#include "serve/web_assets.h"

namespace karvello::serve {

namespace {

using namespace std::chrono_literals;

// ---- Requests and replies ------------------------------------------------------------------

// Text from the request (a path, a reader's name) may be any bytes: what is not UTF-8 goes out
// as U+FFFD. A strict dump would throw.
void Reply(HttpResponse& res, const Json& body, int status = 200) {
    res.status = status;
    res.content_type = "application/json";
    // -1 means no indentation.
    res.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json Body(const HttpRequest& req) {
    // An empty body counts as an empty object, so the optional fields take their defaults.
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

// Spaces and colons are separators, so "30 00:a1" is the bytes 30 00 A1. An odd digit count, a
// non-hex digit or a value that is not a string is a 400; an empty string gives no bytes, like an
// absent optional key.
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
        const int hi = std::isxdigit(static_cast<unsigned char>(digits[i]));
        const int lo = std::isxdigit(static_cast<unsigned char>(digits[i + 1]));
        if (!hi || !lo) {
            ok = false;
            break;
        }
        // Both digits were just checked as hex, so stoi cannot fail here.
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    if (!ok) throw ApiError(400, "bad_request", std::string("\"") + key + "\" must be hex bytes");
    return out;
}

unsigned Number(const Json& body, const char* key, unsigned max, std::optional<unsigned> dflt) {
    if (!body.contains(key)) {
        if (dflt) return *dflt;
        throw ApiError(400, "bad_request", std::string("\"") + key + "\" is required");
    }
    const Json& v = body[key];
    // Only non-negative integers pass: -1, 2.0 and "5" are refused, and so is a count of 70000
    // against a max of 0xFFFF.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
        throw ApiError(
            400, "bad_request",
            std::string("\"") + key + "\" must be a whole number 0.." + std::to_string(max));
    }
    return v.get<unsigned>();
}

std::uint8_t Bank(const Json& body) {
    if (!body.contains("bank")) throw ApiError(400, "bad_request", "\"bank\" is required");
    const Json& v = body["bank"];
    // Each name's index is its bank number.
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

// A command that did not succeed, as the client sees it: the module's refusal (its status
// byte), or the link's reason when no valid reply came.
[[noreturn]] void CommandFailed(const std::string& what, const Failure& f) {
    // The module answered with a status: 422 with the byte in hex (for example 0x0B) and the byte
    // attached to the error.
    if (f.status != kNoReply) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%02X", f.status);
        throw ApiError(422, "status", what + " failed: module status " + buf, f.status);
    }
    const std::string reason = FailureWord(f);
    // "silent" means no reply in time, hence 504; any other link reason is 502.
    throw ApiError(reason == "silent" ? 504 : 502, reason,
                   what + " failed: no valid reply from the reader (" + reason + ")");
}

// The value of a command's result, or the failure as the client sees it.
template <class T>
T Must(Result<T> r, const std::string& what) {
    if (!r) CommandFailed(what, r.error());
    return std::move(*r);
}

// The target rule of a request that names its tag by "epc" (karvello/tag.h), as the karvello
// tool applies it: refused before it is sent when another tag in the field has that EPC as its
// PC + EPC (the module could act on it instead)...
void RequireUnmistakableTarget(karvello::Reader& reader, const std::string& what,
                               const Bytes& epc) {
    // An empty EPC means the request names its tag some other way, so there is nothing to confuse.
    // The check costs one extra inventory round, and it lets the request go ahead when that round
    // fails or its layout is not recognised.
    if (epc.empty()) return;
    // An empty field, or a module that does not answer: the request itself says.
    const Result<DataField> inventory = reader.Call<&UhfInventoryMultiTagsOnce>();
    if (!inventory) return;
    const ByteView field = inventory->bytes();
    const Layout* layout = DetectInventoryLayout(field, true);
    if (layout == nullptr) return;
    const auto t = MistakableTarget(SplitTags(field, *layout), epc);
    if (!t) return;
    throw ApiError(409, "ambiguous_target",
                   what + " refused: \"epc\" " + epc::Hex(epc) + " is also the PC + EPC of tag " +
                       t->EpcHex() +
                       ", and the module may act on that tag instead; nothing was sent to a tag. "
                       "Give \"epc\" as inventory reports it; take tag " +
                       t->EpcHex() +
                       " out of the field, or name the tag with a select rule and send the "
                       "request without \"epc\"");
}

// ... and a failure when the reply names a tag other than the one asked for.
void RequireTargetActedOn(const std::string& what, ByteView reply, const Bytes& epc) {
    // Runs after the command succeeded, so on a 409 the write has already been done, to the tag
    // the reply names.
    const auto t = OtherTagActedOn(reply, epc);
    if (!t) return;
    throw ApiError(409, "other_tag",
                   what + " acted on tag " + t->EpcHex() + ", not on the tag asked for (\"epc\" " +
                       epc::Hex(epc) +
                       "): the module matched \"epc\" against that tag's PC + EPC; check "
                       "that tag, and name the tag with a select rule instead of \"epc\"");
}

// Escapes backslash, double quote and newline for a Prometheus label value: a"b becomes a\"b.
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

}  // namespace

// ---- The HTTP side -------------------------------------------------------------------------

Service::Service(ServiceOptions options) : options_(std::move(options)) {
    if (options_.readers.empty()) throw std::invalid_argument("no reader to serve");
    // Anything other than loopback needs a bearer token.
    if (!IsLoopback(options_.host) && options_.token.empty()) {
        throw std::invalid_argument(
            "listening on " + options_.host +
            " (not loopback) needs a token: give --token-file FILE (clients then send "
            "\"Authorization: Bearer <token>\")");
    }
    // A certificate and a key are given together or not at all.
    if (options_.tls_cert.empty() != options_.tls_key.empty()) {
        throw std::invalid_argument("--tls-cert and --tls-key go together");
    }
    std::map<std::string, int> names;
    int secure = 0;
    for (const ReaderConfig& r : options_.readers) {
        // Names must be unique, because routes and the event filter find a reader by its name and
        // Find returns the first match.
        if (++names[r.name] > 1) throw std::invalid_argument("two readers are named " + r.name);
        if (r.keys && ++secure > 1) {
            throw std::invalid_argument(
                "reader " + r.name +
                ": only one reader per process can use the secure channel (its keystreams are "
                "process-wide); serve the other secure readers from another karvello serve "
                "process");
        }
    }
    for (ReaderConfig& r : options_.readers) {
        // Each Reader lives on the heap, so its address stays fixed for its worker thread and for
        // the routes' references. The configs are moved out, which is why the emptied list is then
        // cleared.
        readers_.push_back(std::make_unique<Reader>(std::move(r), hub_, options_.timing));
    }
    options_.readers.clear();

    HttpServerOptions h;
    h.host = options_.host;
    h.port = options_.port;
    h.tls_cert = options_.tls_cert;
    h.tls_key = options_.tls_key;
    h.limits = options_.limits;
    h.gate.token = options_.token;
    h.gate.listen_host = options_.host;
    h.gate.allowed_hosts = options_.allowed_hosts;
    // Routes captures this and reads readers_, which is complete by now.
    http_ = std::make_unique<HttpServer>(std::move(h), Routes());
}

Service::~Service() {
    Stop();
}

// A linear search by name; names are unique by the constructor's check.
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
    // Binding first means a port that cannot be had throws before any thread starts, and
    // bound_port_ is known.
    http_->Bind();
    bound_port_ = http_->port();
    if (options_.mqtt) {
        // Before the readers start, so that the broker gets their first messages too.
        std::vector<std::string> names;
        for (auto& r : readers_) names.push_back(r->name());
        mqtt_ = std::make_unique<MqttPublisher>(hub_, *options_.mqtt, names);
    }
    // The HTTP server starts last, so no request finds a reader whose thread is not yet running.
    for (auto& r : readers_) r->Start();
    http_->Start();
}

std::string Service::Exchange(std::string_view input) {
    return http_->Exchange(input);
}

Router Service::Routes() {
    Router svr;
    // matches[1] is the name captured by ([^/]+), so a reader name never contains a slash; an
    // unknown name is a 404.
    auto reader = [this](const HttpRequest& req) -> Reader& {
        Reader* r = Find(req.matches[1]);
        if (r == nullptr) {
            throw ApiError(404, "not_found", "no reader named " + std::string(req.matches[1]));
        }
        return *r;
    };
    auto writes = [this](const std::string& what) {
        if (!options_.allow_writes) {
            throw ApiError(403, "writes_disabled",
                           what +
                               " is off: start karvello serve with --allow-writes to allow "
                               "tag writes");
        }
    };

    for (const WebAsset& a : WebAssets()) {
        // The asset is captured by value, so each route owns its path, type and body.
        svr.Get(std::string(a.path), [a](HttpRequest&, HttpResponse& res) {
            res.content_type = a.type;
            res.body = a.body;
            res.headers.emplace_back("Cache-Control", "no-cache");
        });
    }

    svr.Get("/api/readers", [this](HttpRequest&, HttpResponse& res) {
        Json all = Json::array();
        for (auto& r : readers_) all.push_back(r->Describe());
        Reply(res, all);
    });
    svr.Get(R"(/api/readers/([^/]+))",
            [reader](HttpRequest& req, HttpResponse& res) { Reply(res, reader(req).Describe()); });
    svr.Get(R"(/api/readers/([^/]+)/info)", [reader](HttpRequest& req, HttpResponse& res) {
        Reader& r = reader(req);
        // The three module calls run in one job, back to back with the loop paused; the first that
        // fails throws through Must, and Call rethrows it here.
        Json info = r.Call([](const Reader::Port& p) -> Json {
            Json j;
            j["online"] = epc::Hex(Must(p.reader->OnlineRequest(), "online request"));
            j["power"] = Must(p.reader->GetPower(), "power get");
            j["frequency"] = epc::Hex(Must(p.reader->GetFrequency(), "frequency get"));
            return j;
        });
        // Describe is taken after the job, so the state reported includes anything the job
        // changed.
        Json out = r.Describe();
        out["module"] = info;
        Reply(res, out);
    });
    svr.Post(R"(/api/readers/([^/]+)/inventory/(start|stop))",
             [reader](HttpRequest& req, HttpResponse& res) {
                 // matches[2] is "start" or "stop", the only two the route's pattern takes.
                 Reply(res, reader(req).SetInventory(req.matches[2] == "start"));
             });
    svr.Get(R"(/api/readers/([^/]+)/tags)",
            [reader](HttpRequest& req, HttpResponse& res) { Reply(res, reader(req).Tags()); });
    svr.Post(R"(/api/readers/([^/]+)/read)", [reader](HttpRequest& req, HttpResponse& res) {
        Reader& r = reader(req);
        const Json body = Body(req);
        const std::uint8_t bank = Bank(body);
        // pointer defaults to 0, while count is required; both are 16-bit word values.
        const unsigned pointer = Number(body, "pointer", 0xFFFF, 0);
        const unsigned count = Number(body, "count", 0xFFFF, std::nullopt);
        const Bytes epc = HexField(body, "epc", false);
        // A read carries no data, only the optional EPC; an EPC too long for a frame is refused
        // here on the HTTP thread without asking the module.
        r.CheckTagRequestFits(0, epc.size());
        // [=] copies bank, pointer, count and epc into the job, since Call requires the job to own
        // what it uses.
        Json out = r.Call([=](const Reader::Port& p) -> Json {
            RequireUnmistakableTarget(*p.reader, "read", epc);
            const DataField data =
                Must(p.reader->ReadMemory(static_cast<karvello::Bank>(bank),
                                          static_cast<std::uint16_t>(pointer),
                                          static_cast<std::uint16_t>(count), epc),
                     "read");
            return Json{{"data", epc::Hex(data)}};
        });
        Reply(res, out);
    });
    svr.Post(
        R"(/api/readers/([^/]+)/write)", [reader, writes](HttpRequest& req, HttpResponse& res) {
            Reader& r = reader(req);
            // Checked after the reader lookup, so an unknown reader gives 404 before writes are
            // refused with 403.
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
            // Whole words: 6 bytes of data give a count of 3.
            const unsigned count = static_cast<unsigned>(data.size() / 2);
            r.CheckTagRequestFits(data.size(), epc.size());
            Json out = r.Call([=](const Reader::Port& p) -> Json {
                RequireUnmistakableTarget(*p.reader, "write", epc);
                const DataField tag =
                    Must(p.reader->WriteMemory(static_cast<karvello::Bank>(bank),
                                               static_cast<std::uint16_t>(pointer), data, epc),
                         "write");
                // A successful reply can still name another tag, when the module matched "epc"
                // against that tag's PC + EPC.
                RequireTargetActedOn("write", tag, epc);
                return Json{{"written", count}, {"tag", epc::Hex(tag)}};
            });
            Reply(res, out);
        });

    // The virtual module's field, for demonstrations and tests.
    auto simulated = [reader](const HttpRequest& req) -> Reader& {
        Reader& r = reader(req);
        if (!r.source().is_virtual()) {
            throw ApiError(409, "not_virtual",
                           "reader " + r.name() +
                               " is a real reader: only a virtual module's "
                               "field can be changed");
        }
        return r;
    };
    svr.Post(R"(/api/readers/([^/]+)/sim/tags)", [simulated](HttpRequest& req, HttpResponse& res) {
        Reader& r = simulated(req);
        const Bytes epc = HexField(Body(req), "epc", true);
        // 2 to 62 bytes, even: 1 to 31 words.
        if (epc.empty() || epc.size() % 2 != 0 || epc.size() > 62) {
            throw ApiError(400, "bad_request", "\"epc\" is 1..31 whole words");
        }
        r.source().PlaceTag(epc);
        Reply(res, {{"placed", epc::Hex(epc)}}, 201);
    });
    svr.Delete(R"(/api/readers/([^/]+)/sim/tags/([0-9A-Fa-f]+))",
               [simulated](HttpRequest& req, HttpResponse& res) {
                   Reader& r = simulated(req);
                   // The path's hex digits are wrapped in a JSON object so that HexField applies
                   // the same rules; an odd digit count is a 400.
                   const Bytes epc = HexField(Json{{"epc", req.matches[2]}}, "epc", true);
                   if (!r.source().RemoveTag(epc)) {
                       throw ApiError(404, "not_found", "no tag with that EPC in the field");
                   }
                   Reply(res, {{"removed", epc::Hex(epc)}});
               });
    svr.Post(R"(/api/readers/([^/]+)/sim/hangup)",
             [simulated](HttpRequest& req, HttpResponse& res) {
                 Reader& r = simulated(req);
                 r.source().HangUp();
                 Reply(res, {{"hung_up", r.name()}});
             });

    svr.Get("/api/events", [this](HttpRequest& req, HttpResponse& res) {
        // An empty filter subscribes to every reader.
        const std::string filter = req.Param("reader");
        if (!filter.empty() && Find(filter) == nullptr) {
            throw ApiError(404, "not_found", "no reader named " + filter);
        }
        // The slot is taken first and given back if it was over the limit, so two clients racing
        // for the last slot cannot both get it: with a limit of 4, a fifth client sees 4, is
        // refused and releases its slot.
        if (stream_clients_.fetch_add(1) >= options_.max_stream_clients) {
            stream_clients_.fetch_sub(1);
            throw ApiError(503, "too_many_clients",
                           "at most " + std::to_string(options_.max_stream_clients) +
                               " event streams at a time");
        }
        // The closing callback unsubscribes and frees the slot when the stream ends, which keeps
        // stream_clients_ equal to the streams open.
        auto sub = hub_.Subscribe(filter, options_.client_queue);
        res.content_type = "text/event-stream";
        res.headers.emplace_back("Cache-Control", "no-cache");
        // Asks a buffering reverse proxy to pass each event on as it comes.
        res.headers.emplace_back("X-Accel-Buffering", "no");
        res.stream = std::make_shared<EventStream>(EventStream{sub, [this, sub] {
                                                                   hub_.Unsubscribe(sub);
                                                                   stream_clients_.fetch_sub(1);
                                                               }});
    });

    svr.Get("/metrics", [this](HttpRequest&, HttpResponse& res) {
        res.content_type = "text/plain; version=0.0.4";
        res.body = Metrics();
    });
    return svr;
}

void Service::Stop() {
    // Called from the destructor too; the flag makes a second call do nothing.
    if (stopped_) return;
    stopped_ = true;
    // Readers first: their loops end and the last state and departures go out on MQTT.
    for (auto& r : readers_) r->Stop();
    // MQTT after the readers, so their final states and departures are still published.
    if (mqtt_) mqtt_->Stop();
    // Closing the hub ends the open event streams before the HTTP server stops.
    hub_.CloseAll();
    http_->Stop();
}

std::string Service::Metrics() const {
    std::ostringstream m;
    auto head = [&](const char* name, const char* type, const char* help) {
        m << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
    };
    std::vector<std::pair<std::string, Reader::Counters>> all;
    // Each reader's counters are copied once, with its name escaped once, so all families print
    // from the same snapshot.
    for (const auto& r : readers_) all.emplace_back(Escape(r->name()), r->counters());

    head("karvello_reads_total", "counter", "Tag reads collected from the reader.");
    for (const auto& [n, c] : all)
        m << "karvello_reads_total{reader=\"" << n << "\"} " << c.reads << '\n';
    head("karvello_replies_total", "counter", "Inventory loop replies collected.");
    for (const auto& [n, c] : all)
        m << "karvello_replies_total{reader=\"" << n << "\"} " << c.replies << '\n';
    head("karvello_events_total", "counter", "Tag events by type.");
    for (const auto& [n, c] : all) {
        // arrive and depart are always printed, as 0 until seen, so those series exist from the
        // start; other event types appear once counted.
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
    head("karvello_reader_state", "gauge", "1 for the reader's current state.");
    // One line per state and reader, 1 for the current state and 0 for the others.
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
    // The hub's drop count covers both consumers; the stream figure is what is left after
    // subtracting MQTT's, which is 0 when MQTT is off.
    m << "karvello_queue_dropped_total{consumer=\"stream\"} " << hub_.dropped() - mqtt_dropped
      << '\n';
    m << "karvello_queue_dropped_total{consumer=\"mqtt\"} " << mqtt_dropped << '\n';
    head("karvello_stream_clients", "gauge", "Event-stream clients connected.");
    m << "karvello_stream_clients " << stream_clients_.load() << '\n';
    // Each extra source's text is appended as it comes.
    for (const auto& more : more_metrics_) m << more();
    return m.str();
}

}  // namespace karvello::serve

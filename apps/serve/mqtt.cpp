#include "serve/mqtt.h"

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace karvello::serve {

namespace {

using namespace std::chrono_literals;

struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
    ~LibraryInit() { mosquitto_lib_cleanup(); }
};

void InitLibrary() {
    static LibraryInit once;
}

// The URL as messages show it: what stands before an '@' (a user and password) hidden.
std::string Shown(const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t at = url.rfind('@');
    if (scheme == std::string::npos || at == std::string::npos || at < scheme) return url;
    return url.substr(0, scheme + 3) + "***" + url.substr(at);
}

}  // namespace

MqttOptions ParseMqttUrl(const std::string& given) {
    MqttOptions o;
    // Every message below quotes the URL without what may be a password.
    const std::string url = Shown(given);
    std::string rest;
    if (given.rfind("mqtt://", 0) == 0) {
        rest = given.substr(7);
    } else if (given.rfind("mqtts://", 0) == 0) {
        rest = given.substr(8);
        o.tls = true;
        o.port = 8883;
    } else {
        throw std::invalid_argument("--mqtt " + url +
                                    ": expected mqtt://HOST:PORT/PREFIX (or mqtts:// for TLS)");
    }
    const std::size_t slash = rest.find('/');
    std::string hostport = rest.substr(0, slash);
    if (rest.find('@') != std::string::npos) {
        throw std::invalid_argument(
            "--mqtt " + url +
            ": a user name or password does not go in the URL (ps shows the command line): use "
            "--mqtt-user, and --mqtt-password-file or KARVELLO_MQTT_PASSWORD");
    }
    o.prefix = slash == std::string::npos ? "" : rest.substr(slash + 1);
    while (!o.prefix.empty() && o.prefix.back() == '/') o.prefix.pop_back();
    if (o.prefix.empty()) o.prefix = "karvello";
    if (o.prefix.find_first_of("+#") != std::string::npos) {
        throw std::invalid_argument("--mqtt " + url + ": the topic prefix may not hold + or #");
    }
    // HOST, HOST:PORT, [IPV6] or [IPV6]:PORT; anything else after the host is a mistake.
    std::string after;
    if (!hostport.empty() && hostport.front() == '[') {
        const std::size_t close = hostport.find(']');
        if (close == std::string::npos)
            throw std::invalid_argument("--mqtt " + url + ": unclosed [");
        o.host = hostport.substr(1, close - 1);
        after = hostport.substr(close + 1);
    } else {
        const std::size_t colon = hostport.find(':');
        o.host = hostport.substr(0, colon);
        if (colon != std::string::npos) after = hostport.substr(colon);
    }
    if (o.host.find_first_of("[]") != std::string::npos)
        throw std::invalid_argument("--mqtt " + url + ": [ and ] only around an IPv6 address");
    if (o.host.empty()) throw std::invalid_argument("--mqtt " + url + ": no host");
    if (!after.empty()) {
        const std::string port = after.substr(1);
        long value = 0;
        bool digits = after[0] == ':' && !port.empty();
        for (char c : port) {
            digits = digits && c >= '0' && c <= '9';
            if (digits) value = std::min(value * 10 + (c - '0'), 65536L);
        }
        if (!digits || value < 1 || value > 65535) {
            throw std::invalid_argument(
                "--mqtt " + url +
                ": after the host comes :PORT, a number 1..65535 (an IPv6 address goes in "
                "brackets: mqtt://[::1]:1883/PREFIX)");
        }
        o.port = static_cast<int>(value);
    }
    return o;
}

// One reader's connection. Only the driver thread touches `mosq` (and, once it has ended, the
// thread that stops the publisher); the counters are read by the metrics.
struct MqttPublisher::Link {
    Hub& hub;
    MqttOptions options;
    std::string reader;
    std::string events_topic;
    std::string status_topic;
    std::shared_ptr<Subscriber> sub;
    mosquitto* mosq = nullptr;
    std::atomic<bool> connected{false};  // CONNACK seen, connection up
    bool up = false;                     // a socket is open (connecting or connected)
    std::chrono::steady_clock::time_point next_attempt{};
    std::chrono::milliseconds backoff{250};
    std::atomic<std::uint64_t> published{0};
    std::atomic<std::uint64_t> acknowledged{0};
    std::string state = "offline";  // the last state word, published again on each connection
    std::chrono::steady_clock::time_point connecting_since{};
    std::string refused;        // the broker's refusal of the last login, if any
    std::string library_error;  // the library's last error message
    std::string reported;       // the condition last reported
    bool vague = false;         // Why() had no more than "the TLS handshake failed"
    int vague_failures = 0;     // such failures in a row
    std::function<void(const std::string&)> log;
    std::vector<MessagePtr> batch;
    std::string payload;

    Link(Hub& h, const MqttOptions& o, const std::string& name)
        : hub(h),
          options(o),
          reader(name),
          events_topic(o.prefix + "/" + name + "/events"),
          status_topic(o.prefix + "/" + name + "/status"),
          log(o.log ? o.log : [](const std::string& line) {
              std::cerr << "karvello: " << line << std::endl;
          }) {
        // Subscribe before the reader starts publishing, so that nothing is missed.
        sub = hub.Subscribe(name, o.queue);
        const std::string id =
            o.client_id.empty() ? "karvello-" + o.prefix + "-" + name : o.client_id + "-" + name;
        mosq = mosquitto_new(id.c_str(), /*clean_session=*/false, this);
        if (mosq == nullptr) throw std::runtime_error("MQTT: cannot create a client");
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_max_inflight_messages_set(mosq, 1000);
        if (!o.username.empty() &&
            mosquitto_username_pw_set(mosq, o.username.c_str(),
                                      o.password.empty() ? nullptr : o.password.c_str()) !=
                MOSQ_ERR_SUCCESS) {
            throw std::runtime_error("MQTT: the user name or password cannot be used");
        }
        if (o.tls) {
            const int rc =
                mosquitto_tls_set(mosq, o.ca_file.empty() ? nullptr : o.ca_file.c_str(),
                                  o.ca_file.empty() ? "/etc/ssl/certs" : nullptr,
                                  o.cert_file.empty() ? nullptr : o.cert_file.c_str(),
                                  o.key_file.empty() ? nullptr : o.key_file.c_str(), nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                throw std::runtime_error(std::string("MQTT TLS: ") + mosquitto_strerror(rc) +
                                         " (check --mqtt-cafile, --mqtt-cert, --mqtt-key)");
            }
        }
        const char will[] = "offline";
        mosquitto_will_set(mosq, status_topic.c_str(), sizeof will - 1, will, 1, true);
        mosquitto_connect_callback_set(mosq, [](mosquitto* m, void* self, int rc) {
            auto* link = static_cast<Link*>(self);
            if (rc != 0) {
                link->refused = mosquitto_connack_string(rc);
                return;
            }
            // The state word again, for whoever subscribed meanwhile: a message like any other.
            if (mosquitto_publish(m, nullptr, link->status_topic.c_str(),
                                  static_cast<int>(link->state.size()), link->state.data(), 1,
                                  true) == MOSQ_ERR_SUCCESS)
                ++link->published;
            link->connected = true;
            link->backoff = 250ms;
        });
        mosquitto_disconnect_callback_set(
            mosq, [](mosquitto*, void* self, int) { static_cast<Link*>(self)->connected = false; });
        mosquitto_publish_callback_set(
            mosq, [](mosquitto*, void* self, int) { ++static_cast<Link*>(self)->acknowledged; });
        // The library's own words for a failure (OpenSSL's above all), kept for the report.
        mosquitto_log_callback_set(mosq, [](mosquitto*, void* self, int level, const char* text) {
            if ((level & MOSQ_LOG_ERR) != 0) static_cast<Link*>(self)->library_error = text;
        });
    }

    ~Link() { mosquitto_destroy(mosq); }

    // A connection attempt when one is due. It does not block (but for resolving a host name):
    // Advance() takes it on, a step a tick, up to the broker's CONNACK.
    void Connect(std::chrono::steady_clock::time_point now) {
        if (up || now < next_attempt) return;
        refused.clear();
        library_error.clear();
        errno = 0;
        const int rc =
            mosquitto_connect_async(mosq, options.host.c_str(), options.port, options.keepalive_s);
        if (rc != MOSQ_ERR_SUCCESS) {
            Retry(now, Why(rc, errno));
            return;
        }
        up = true;
        connecting_since = now;
    }

    // A connection being made: what the socket is ready for, without waiting, takes the TCP
    // connect, the TLS handshake and the login a step further (the library's own loop would do
    // it with select(), which fails on a descriptor past 1023); a broker silent for longer than
    // the limit is given up.
    void Advance(std::chrono::steady_clock::time_point now) {
        if (!up || connected) return;
        errno = 0;
        int rc = MOSQ_ERR_SUCCESS;
        pollfd p{mosquitto_socket(mosq), POLLIN, 0};
        if (p.fd < 0) {
            rc = MOSQ_ERR_NO_CONN;
        } else {
            if (mosquitto_want_write(mosq)) p.events |= POLLOUT;
            if (poll(&p, 1, 0) > 0) {
                if ((p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0)
                    rc = mosquitto_loop_write(mosq, 1);
                if (rc == MOSQ_ERR_SUCCESS && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0)
                    rc = mosquitto_loop_read(mosq, 1);
            }
        }
        if (connected) {
            Report("connected to " + Broker());
            return;
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            Fail(now, Why(rc, errno));
        } else if (now - connecting_since > options.connect_limit) {
            // The socket is left to the next attempt (which closes it); no more SYNs meanwhile.
            if (p.fd >= 0) shutdown(p.fd, SHUT_RDWR);
            Fail(now, "no answer within " + std::to_string(options.connect_limit.count() / 1000) +
                          " s (a firewall that drops the packets, a wrong port, or a broker that "
                          "does not speak " +
                          (options.tls ? "TLS" : "plain MQTT") + " there?)");
        }
    }

    // The connection failed (the library has closed the socket, without a DISCONNECT, so that
    // the broker publishes the last will): a new attempt after the backoff.
    void Lost(std::chrono::steady_clock::time_point now) {
        if (!up) return;
        const bool was = connected;
        Fail(now, was ? "the connection was lost" +
                            (library_error.empty() ? std::string() : " (" + library_error + ")")
                      : Why(MOSQ_ERR_CONN_LOST, 0));
    }

    void Fail(std::chrono::steady_clock::time_point now, const std::string& why) {
        up = false;
        connected = false;
        Retry(now, why);
    }

    void Retry(std::chrono::steady_clock::time_point now, const std::string& why) {
        // A handshake that failed without saying why is not reported at once: the next attempts
        // usually name the reason (a certificate's), and one reason is one line. When OpenSSL
        // already said that the certificate check failed, a later attempt will say which check
        // (on a loaded machine the verdict is sometimes gone before it can be read): wait longer.
        vague_failures = vague ? vague_failures + 1 : 0;
        const bool certificate =
            library_error.find("certificate verify failed") != std::string::npos;
        if (vague_failures == 0 || vague_failures > (certificate ? 6 : 2))
            Report("cannot publish to " + Broker() + ": " + why + "; trying again");
        next_attempt = now + backoff;
        backoff = std::min(backoff * 2, std::chrono::milliseconds(8000));
    }

    // One line per change of the connection's condition: a broker that keeps refusing is not
    // reported on every attempt.
    void Report(const std::string& what) {
        if (what == reported) return;
        // The first connection is the expected case: only a recovery is worth a line.
        const bool first = reported.empty() && what.rfind("connected", 0) == 0;
        reported = what;
        if (!first) log("MQTT, reader " + reader + ": " + what);
    }

    std::string Broker() const {
        const bool v6 = options.host.find(':') != std::string::npos;
        return (v6 ? "[" + options.host + "]" : options.host) + ":" + std::to_string(options.port);
    }

    // Why an attempt failed, with what to do about it.
    std::string Why(int rc, int err) {
        vague = false;
        if (!refused.empty()) {
            return "the broker refused the login (" + refused +
                   "): check --mqtt-user and the password (--mqtt-password-file or "
                   "KARVELLO_MQTT_PASSWORD)";
        }
        // A TLS failure shows as MOSQ_ERR_TLS, or as a read that failed (the handshake goes on
        // in the reads), with OpenSSL's words in the library's log.
        if (options.tls &&
            (rc == MOSQ_ERR_TLS || library_error.find("OpenSSL") != std::string::npos)) {
            auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq));
            const long verify = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
            if (verify == X509_V_ERR_UNSPECIFIED) {
                // What the library's own check of the host name leaves behind.
                return "the broker's certificate does not name " + options.host +
                       ": name the broker in --mqtt as its certificate does";
            }
            if (verify != X509_V_OK) {
                return std::string("the broker's certificate is not trusted (") +
                       X509_verify_cert_error_string(verify) +
                       "): give the CA that signed it with --mqtt-cafile";
            }
            vague = true;
            return "the TLS handshake failed" +
                   (library_error.empty() ? std::string() : " (" + library_error + ")") +
                   ": check that the broker speaks TLS on this port, and --mqtt-cert/--mqtt-key";
        }
        if (rc == MOSQ_ERR_ERRNO && err != 0) return std::strerror(err);
        if (rc == MOSQ_ERR_EAI) return "cannot resolve the host name";
        return mosquitto_strerror(rc);
    }

    // Hands the messages queued since the last tick to the library (at most `max`): up to
    // options.batch of them in one MQTT message, one JSON object a line.
    void Publish(std::size_t max) {
        if (!connected) return;
        batch.clear();
        sub->TakeNow(batch, max);
        const std::size_t per = std::max<std::size_t>(options.batch, 1);
        for (std::size_t from = 0; from < batch.size();) {
            const std::size_t to = std::min(batch.size(), from + per);
            if (!Send(from, to)) {
                // Not handed over (the connection just dropped): back to the queue, in order.
                for (std::size_t k = batch.size(); k-- > from;) sub->Offer(batch[k]);
                break;
            }
            from = to;
        }
        batch.clear();
    }

    // batch[from, to) as one message on the events topic; a state change also goes to the
    // retained status topic, before the message that carries it.
    bool Send(std::size_t from, std::size_t to) {
        payload.clear();
        for (std::size_t i = from; i < to; ++i) {
            const Message& m = *batch[i];
            if (m.type == "status" && !PublishState(m)) return false;
            if (i != from) payload += '\n';
            payload += m.json;
        }
        const int rc =
            mosquitto_publish(mosq, nullptr, events_topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 1, false);
        if (rc != MOSQ_ERR_SUCCESS) return false;
        ++published;
        return true;
    }

    bool PublishState(const Message& m) {
        // {"type":"status","state":"online",...}: the word goes to the retained topic.
        const std::string key = "\"state\":\"";
        const std::size_t at = m.json.find(key);
        if (at == std::string::npos) return true;
        const std::size_t from = at + key.size();
        state = m.json.substr(from, m.json.find('"', from) - from);
        if (mosquitto_publish(mosq, nullptr, status_topic.c_str(), static_cast<int>(state.size()),
                              state.data(), 1, true) != MOSQ_ERR_SUCCESS)
            return false;
        ++published;
        return true;
    }

    // Writes what the library holds for the socket; false when the connection failed.
    bool Write() {
        if (!connected || !mosquitto_want_write(mosq)) return true;
        return mosquitto_loop_write(mosq, 1) == MOSQ_ERR_SUCCESS;
    }
};

MqttPublisher::MqttPublisher(Hub& hub, const MqttOptions& options,
                             const std::vector<std::string>& readers)
    : tick_(std::max(options.tick, std::chrono::milliseconds(1))) {
    InitLibrary();
    for (const std::string& r : readers) links_.push_back(std::make_unique<Link>(hub, options, r));
    thread_ = std::thread([this] { Run(); });
}

MqttPublisher::~MqttPublisher() {
    Stop();
}

void MqttPublisher::ReadSockets(int wait_ms) {
    std::vector<pollfd> fds;
    std::vector<Link*> of;
    for (auto& l : links_) {
        if (!l->connected) continue;  // a connection being made is Advance()'s
        const int s = mosquitto_socket(l->mosq);
        if (s < 0) continue;
        fds.push_back({s, POLLIN, 0});
        of.push_back(l.get());
    }
    if (fds.empty()) return;
    if (poll(fds.data(), fds.size(), wait_ms) <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (mosquitto_loop_read(of[i]->mosq, 1) != MOSQ_ERR_SUCCESS) of[i]->Lost(now);
    }
}

// The tick: acknowledgements and CONNACKs in, each reader's new messages out, keep-alives,
// reconnections. The thread sleeps between ticks; nothing else wakes it.
void MqttPublisher::Run() {
    constexpr std::size_t kPerTick = 4096;  // messages a link hands over in one tick
    auto next = std::chrono::steady_clock::now();
    while (!stopping_) {
        auto now = std::chrono::steady_clock::now();
        for (auto& l : links_) {
            l->Connect(now);
            l->Advance(now);
        }
        ReadSockets(0);
        now = std::chrono::steady_clock::now();
        for (auto& l : links_) {
            l->Publish(kPerTick);
            if (!l->connected) continue;
            if (!l->Write()) l->Lost(now);
            if (l->up) mosquitto_loop_misc(l->mosq);
            if (l->up && mosquitto_socket(l->mosq) < 0) l->Lost(now);  // keep-alive expired
        }
        next += tick_;
        now = std::chrono::steady_clock::now();
        if (next < now) next = now;
        std::this_thread::sleep_until(next);
    }
}

void MqttPublisher::Stop() {
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    // Whatever the readers said last (they have stopped by now) goes out, then "offline" as a
    // clean goodbye on each status topic (the will is only for connections that break).
    for (auto& l : links_) {
        if (!l->connected) continue;
        l->Publish(static_cast<std::size_t>(-1));
        const char off[] = "offline";
        if (mosquitto_publish(l->mosq, nullptr, l->status_topic.c_str(), sizeof off - 1, off, 1,
                              true) == MOSQ_ERR_SUCCESS)
            ++l->published;
        if (!l->Write()) l->Lost(std::chrono::steady_clock::now());
    }
    // Let the acknowledgements come back before disconnecting (bounded).
    const auto until = std::chrono::steady_clock::now() + 1s;
    auto waiting = [&] {
        for (auto& l : links_) {
            if (l->connected && l->acknowledged < l->published) return true;
        }
        return false;
    };
    while (waiting() && std::chrono::steady_clock::now() < until) {
        ReadSockets(25);
        for (auto& l : links_) {
            if (!l->Write()) l->Lost(std::chrono::steady_clock::now());
        }
    }
    for (auto& l : links_) {
        if (l->up) {
            mosquitto_disconnect(l->mosq);
            l->Write();
            l->up = false;
            l->connected = false;
        }
        l->hub.Unsubscribe(l->sub);
    }
}

MqttPublisher::Stats MqttPublisher::stats() const {
    Stats s;
    for (const auto& l : links_) {
        s.published += l->published;
        s.acknowledged += l->acknowledged;
        s.dropped += l->sub->dropped();
        s.connected += l->connected ? 1 : 0;
        ++s.links;
    }
    return s;
}

}  // namespace karvello::serve

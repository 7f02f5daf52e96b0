#include "serve/mqtt.h"

#include <mosquitto.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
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

}  // namespace

MqttOptions ParseMqttUrl(const std::string& url) {
    MqttOptions o;
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        o.tls = true;
        o.port = 8883;
    } else {
        throw std::invalid_argument("--mqtt " + url +
                                    ": expected mqtt://HOST:PORT/PREFIX (or mqtts:// for TLS)");
    }
    const std::size_t slash = rest.find('/');
    std::string hostport = rest.substr(0, slash);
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
    std::vector<MessagePtr> batch;
    std::string payload;

    Link(Hub& h, const MqttOptions& o, const std::string& name)
        : hub(h),
          options(o),
          reader(name),
          events_topic(o.prefix + "/" + name + "/events"),
          status_topic(o.prefix + "/" + name + "/status") {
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
            if (rc != 0) return;
            mosquitto_publish(m, nullptr, link->status_topic.c_str(),
                              static_cast<int>(link->state.size()), link->state.data(), 1, true);
            link->connected = true;
            link->backoff = 250ms;
        });
        mosquitto_disconnect_callback_set(
            mosq, [](mosquitto*, void* self, int) { static_cast<Link*>(self)->connected = false; });
        mosquitto_publish_callback_set(
            mosq, [](mosquitto*, void* self, int) { ++static_cast<Link*>(self)->acknowledged; });
    }

    ~Link() { mosquitto_destroy(mosq); }

    // A connection attempt when one is due. The connect itself blocks (a refused or local
    // broker answers at once); CONNACK comes with a later read.
    void Connect(std::chrono::steady_clock::time_point now) {
        if (up || now < next_attempt) return;
        if (mosquitto_connect(mosq, options.host.c_str(), options.port, options.keepalive_s) ==
            MOSQ_ERR_SUCCESS) {
            up = true;
            return;
        }
        next_attempt = now + backoff;
        backoff = std::min(backoff * 2, std::chrono::milliseconds(8000));
    }

    // The connection failed (the library has closed the socket, without a DISCONNECT, so that
    // the broker publishes the last will): a new attempt after the backoff.
    void Lost(std::chrono::steady_clock::time_point now) {
        if (!up) return;
        up = false;
        connected = false;
        next_attempt = now + backoff;
        backoff = std::min(backoff * 2, std::chrono::milliseconds(8000));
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
        if (!up || !mosquitto_want_write(mosq)) return true;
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
        if (!l->up) continue;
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
        for (auto& l : links_) l->Connect(now);
        ReadSockets(0);
        now = std::chrono::steady_clock::now();
        for (auto& l : links_) {
            l->Publish(kPerTick);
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

#include "serve/mqtt.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <mutex>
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

// One reader's connection: it takes the reader's messages from its hub queue while connected
// and hands them to libmosquitto at QoS 1. While the broker is away (also before it was ever
// there) the messages wait in the hub queue.
struct MqttPublisher::Link {
    Hub& hub;
    MqttOptions options;
    std::string reader;
    std::string events_topic;
    std::string status_topic;
    std::shared_ptr<Subscriber> sub;
    mosquitto* mosq = nullptr;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> connected{false};
    bool looping = false;  // the library's network thread runs
    std::atomic<std::uint64_t> published{0};
    std::atomic<std::uint64_t> acknowledged{0};
    std::mutex mu;
    std::string state = "offline";  // the last state word, published again on each connection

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
        mosquitto_reconnect_delay_set(mosq, 1, 8, true);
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
            std::string word;
            {
                std::lock_guard lk(link->mu);
                word = link->state;
            }
            mosquitto_publish(m, nullptr, link->status_topic.c_str(), static_cast<int>(word.size()),
                              word.data(), 1, true);
            link->connected = true;
        });
        mosquitto_disconnect_callback_set(
            mosq, [](mosquitto*, void* self, int) { static_cast<Link*>(self)->connected = false; });
        mosquitto_publish_callback_set(
            mosq, [](mosquitto*, void* self, int) { ++static_cast<Link*>(self)->acknowledged; });
        thread = std::thread([this] { Run(); });
    }

    ~Link() {
        Stop();
        mosquitto_destroy(mosq);
    }

    // The first connection is made here, again and again until the broker is there; after it
    // the library's network thread keeps the connection up.
    void Connect() {
        auto backoff = 250ms;
        while (!stopping) {
            if (mosquitto_connect(mosq, options.host.c_str(), options.port, options.keepalive_s) ==
                MOSQ_ERR_SUCCESS) {
                mosquitto_loop_start(mosq);
                looping = true;
                return;
            }
            const auto until = std::chrono::steady_clock::now() + backoff;
            while (!stopping && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(50ms);
            }
            backoff = std::min(backoff * 2, std::chrono::milliseconds(8000));
        }
    }

    void Run() {
        Connect();
        std::vector<MessagePtr> batch;
        while (!stopping) {
            if (!connected) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            batch.clear();
            // Lingering gathers a reader's messages of a few frame times into one wake-up of
            // this thread (and of the library's network thread, which writes them together).
            sub->Take(batch, 200ms, 10ms);
            for (std::size_t i = 0; i < batch.size(); ++i) {
                if (!Send(*batch[i])) {
                    // Not handed over (the connection just dropped): back to the queue, in order.
                    for (std::size_t k = batch.size(); k-- > i;) sub->Offer(batch[k]);
                    break;
                }
            }
        }
    }

    bool Send(const Message& m) {
        if (m.type == "status") {
            // {"type":"status","state":"online",...}: the word goes to the retained topic.
            const std::string key = "\"state\":\"";
            const std::size_t at = m.json.find(key);
            if (at != std::string::npos) {
                const std::size_t from = at + key.size();
                const std::string word = m.json.substr(from, m.json.find('"', from) - from);
                {
                    std::lock_guard lk(mu);
                    state = word;
                }
                if (mosquitto_publish(mosq, nullptr, status_topic.c_str(),
                                      static_cast<int>(word.size()), word.data(), 1,
                                      true) != MOSQ_ERR_SUCCESS)
                    return false;
                ++published;
            }
        }
        const int rc = mosquitto_publish(mosq, nullptr, events_topic.c_str(),
                                         static_cast<int>(m.json.size()), m.json.data(), 1, false);
        if (rc != MOSQ_ERR_SUCCESS) return false;
        ++published;
        return true;
    }

    void Stop() {
        if (stopping.exchange(true)) return;
        if (thread.joinable()) thread.join();
        // Whatever the reader said last (it has stopped by now) goes out, then "offline" as a
        // clean goodbye (the will is only for connections that break).
        std::vector<MessagePtr> rest;
        sub->Take(rest, 0ms);
        if (connected) {
            for (const MessagePtr& m : rest) Send(*m);
            const char off[] = "offline";
            mosquitto_publish(mosq, nullptr, status_topic.c_str(), sizeof off - 1, off, 1, true);
            // Let the acknowledgements come back before disconnecting (bounded).
            for (int i = 0; i < 40 && acknowledged < published + 1; ++i) {
                std::this_thread::sleep_for(25ms);
            }
        }
        if (looping) {
            mosquitto_disconnect(mosq);
            mosquitto_loop_stop(mosq, false);
        }
        hub.Unsubscribe(sub);
    }
};

MqttPublisher::MqttPublisher(Hub& hub, const MqttOptions& options,
                             const std::vector<std::string>& readers) {
    InitLibrary();
    for (const std::string& r : readers) links_.push_back(std::make_unique<Link>(hub, options, r));
}

MqttPublisher::~MqttPublisher() {
    Stop();
}

void MqttPublisher::Stop() {
    for (auto& l : links_) l->Stop();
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

// karvello serve: readers as a service. One process serves one or more readers over HTTP:
// a JSON API, an event stream (Server-Sent Events), Prometheus metrics and a live web page;
// optionally it publishes the same events to an MQTT broker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serve/hub.h"
#include "serve/mqtt.h"
#include "serve/reader.h"

namespace httplib {
class Server;
}

namespace karvello::serve {

struct ServiceOptions {
    std::string host = "127.0.0.1";
    int port = 8787;  // 0: any free port
    // Bearer token every request must carry; required for any address but loopback.
    std::string token;
    bool allow_writes = false;
    std::string tls_cert;  // both set: HTTPS
    std::string tls_key;
    std::vector<ReaderConfig> readers;
    std::size_t client_queue = 8192;  // messages queued per event-stream client
    int max_stream_clients = 32;
    std::optional<MqttOptions> mqtt;
    Timing timing;
};

class Service {
public:
    // Checks the options; throws std::invalid_argument with a message that says what to do.
    explicit Service(ServiceOptions options);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Starts the readers, binds the address and serves on a thread of its own. Throws
    // std::runtime_error when the address cannot be bound.
    void Start();
    // Stops serving, ends every reader's loop and closes the ports. Idempotent.
    void Stop();
    // Puts the API's endpoints, the page and the token check on a server. Start does it on the
    // server it binds; a caller may drive them on a server of its own, requests in memory.
    void Install(httplib::Server& server);

    int port() const { return bound_port_; }
    std::string url() const;
    Reader* Find(const std::string& id);
    Hub& hub() { return hub_; }
    // The Prometheus text of /metrics.
    std::string Metrics() const;
    // Lines that /metrics adds at its end (the LLRP endpoints'); before Start.
    void AddMetrics(std::function<std::string()> more) { more_metrics_.push_back(std::move(more)); }

private:
    struct Http;
    ServiceOptions options_;
    Hub hub_;
    std::vector<std::unique_ptr<Reader>> readers_;
    std::unique_ptr<MqttPublisher> mqtt_;
    std::unique_ptr<Http> http_;
    int bound_port_ = 0;
    bool stopped_ = false;
    std::vector<std::function<std::string()>> more_metrics_;
};

// Whether a listening address is on the loopback interface.
bool IsLoopback(const std::string& host);

}  // namespace karvello::serve

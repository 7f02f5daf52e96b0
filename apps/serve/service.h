// karvello serve: readers as a service. One process serves one or more readers over HTTP:
// a JSON API, an event stream (Server-Sent Events), Prometheus metrics and a live web page;
// optionally it publishes the same events to an MQTT broker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/http.h"
#include "serve/hub.h"
#include "serve/mqtt.h"
#include "serve/reader.h"

namespace karvello::serve {

struct ServiceOptions {
    std::string host = "127.0.0.1";
    int port = 8787;  // 0: any free port
    // Bearer token every request must carry; required for any address but loopback.
    std::string token;
    bool allow_writes = false;
    std::string tls_cert;  // both set: HTTPS
    std::string tls_key;
    // Names clients may reach the service by, beside loopback names and its own addresses
    // (a request with another Host is refused).
    std::vector<std::string> allowed_hosts;
    HttpLimits limits;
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
    // One connection's bytes in memory, answered as the server answers them on a socket
    // (limits, Host, Origin and token checks, the endpoints); Start is not needed.
    std::string Exchange(std::string_view input);

    int port() const { return bound_port_; }
    std::string url() const;
    Reader* Find(const std::string& id);
    Hub& hub() { return hub_; }
    // The Prometheus text of /metrics.
    std::string Metrics() const;
    // Lines that /metrics adds at its end (the LLRP endpoints'); before Start.
    void AddMetrics(std::function<std::string()> more) { more_metrics_.push_back(std::move(more)); }

private:
    Router Routes();

    ServiceOptions options_;
    Hub hub_;
    std::vector<std::unique_ptr<Reader>> readers_;
    std::unique_ptr<MqttPublisher> mqtt_;
    std::unique_ptr<HttpServer> http_;
    std::atomic<int> stream_clients_{0};
    int bound_port_ = 0;
    bool stopped_ = false;
    std::vector<std::function<std::string()>> more_metrics_;
};

}  // namespace karvello::serve

// karvello serve --llrp: each reader of the service reachable as an LLRP 1.0.1 reader (TCP, one
// client at a time per endpoint). Each endpoint has a thread that drives it with poll(): its
// listening socket, its client connection, its reader's events from the hub and the timers of
// its ROSpecs; a module call that waits holds up that endpoint alone. Messages are read and written
// with the codec of apps/serve/llrp; their size and the buffers are bounded, and what goes wrong is
// counted in /metrics.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace karvello::serve {

class Service;

struct LlrpEndpointConfig {
    std::string reader;  // the service's reader name
    std::string host = "127.0.0.1";
    int port = 5084;  // 0: any free port
};

// "HOST:PORT" (the reader `default_reader`) or "NAME=HOST:PORT", as --llrp takes it; HOST may be
// [IPv6]. Throws std::invalid_argument saying what is expected.
LlrpEndpointConfig ParseLlrpEndpoint(const std::string& spec, const std::string& default_reader);

struct LlrpOptions {
    std::vector<LlrpEndpointConfig> endpoints;
    // An address other than loopback carries the reader's control unauthenticated: only with
    // this set.
    bool insecure = false;
    // Both set: LLRP over TLS on every endpoint (PEM files); then any address is allowed.
    std::string tls_cert;
    std::string tls_key;
    bool allow_writes = false;
    std::size_t max_message = std::size_t{64} * 1024;  // a larger message is refused and skipped
    std::size_t max_output =
        std::size_t{4} * 1024 * 1024;  // queued for a client; reports beyond are dropped
    // A message begun but not completed within this long: the client is cut off.
    std::chrono::milliseconds partial_timeout{10000};
};

class LlrpServer {
public:
    // Checks the options against the service's readers; throws std::invalid_argument with a
    // message that says what to do.
    LlrpServer(LlrpOptions options, Service& service);
    ~LlrpServer();
    LlrpServer(const LlrpServer&) = delete;
    LlrpServer& operator=(const LlrpServer&) = delete;

    // Binds every endpoint and starts the thread; throws std::runtime_error when an address
    // cannot be bound.
    void Start();
    // Closes every connection and ends the thread. Idempotent.
    void Stop();
    // The port endpoint i listens on (after Start), and "NAME on HOST:PORT".
    int port(std::size_t i) const;
    std::string where(std::size_t i) const;
    std::size_t size() const;
    // The endpoints' lines of /metrics.
    std::string Metrics() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace karvello::serve

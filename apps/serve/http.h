// The service's HTTP/1.1 server: one event loop thread owns every connection while it sends
// its request (TLS handshake, head, body) and while an answer or an event stream is written
// out; a small pool of workers runs the handlers. A connection costs a bounded buffer and a
// bounded time before it is authorised: the whole head must arrive within a deadline, heads,
// URIs and bodies have limits, and the Host, Origin and token checks run on the head, before
// any body is read. Event streams are written by the loop, so they hold no worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serve/hub.h"

namespace karvello::serve {

struct HttpLimits {
    std::size_t uri = 4096;                       // request target: 414 beyond
    std::size_t head = 16384;                     // request line and headers together: 431 beyond
    std::size_t headers = 100;                    // header lines: 431 beyond
    std::size_t body = 16384;                     // request body: 413 beyond
    std::chrono::milliseconds head_time{5000};    // a connection's whole head (or idle wait)
    std::chrono::milliseconds body_time{10000};   // the body after the head
    std::chrono::milliseconds write_time{10000};  // an answer written out
    std::size_t connections = 1024;               // at the cap, the longest-waiting head is closed
    std::size_t workers = 16;
    std::size_t queue = 256;  // requests waiting for a worker: 503 beyond
};

struct HttpRequest {
    std::string method;
    std::string target;                                        // as sent
    std::string path;                                          // percent-decoded
    std::vector<std::pair<std::string, std::string>> query;    // decoded
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    std::vector<std::string> matches;  // the route's groups; [0] is the whole path

    // The value of the header `lower` (a lower-case name), or nullptr.
    const std::string* Header(std::string_view lower) const;
    bool HasParam(std::string_view name) const;
    std::string Param(std::string_view name) const;  // empty when not there
};

// An event stream: the loop writes each message the subscriber takes as one `data:` line and
// calls `closed` once the client has gone or the subscriber was closed.
struct EventStream {
    std::shared_ptr<Subscriber> subscriber;
    std::function<void()> closed;
};

struct HttpResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<EventStream> stream;  // set: the connection becomes an event stream
};

// The service's own error form: {"error": {"reason", "status": null, "message"}}.
// `module_status`: the module's status byte when it answered with one.
HttpResponse ErrorResponse(int status, const std::string& reason, const std::string& message,
                           std::optional<int> module_status = std::nullopt);

// Whether a host (a name or an address) is on the loopback interface.
bool IsLoopback(const std::string& host);

using HttpHandler = std::function<void(HttpRequest&, HttpResponse&)>;

class Router {
public:
    // `pattern` is a regular expression over the whole decoded path.
    void Add(std::string method, const std::string& pattern, HttpHandler handler);
    void Get(const std::string& pattern, HttpHandler h) { Add("GET", pattern, std::move(h)); }
    void Post(const std::string& pattern, HttpHandler h) { Add("POST", pattern, std::move(h)); }
    void Delete(const std::string& pattern, HttpHandler h) { Add("DELETE", pattern, std::move(h)); }
    // Runs the handler of the request's method and path: 404 for a path no route has, 405 (with
    // Allow) for a method it does not take, OPTIONS answered with Allow. A handler's ApiError
    // becomes its error answer, any other exception a 500.
    HttpResponse Dispatch(HttpRequest& req) const;

private:
    struct Route {
        std::string method;
        std::regex pattern;
        HttpHandler handler;
    };
    std::vector<Route> routes_;
};

// Who may talk to the service, checked on every request's head.
struct HttpGate {
    std::string token;                       // empty: none needed
    std::string listen_host;                 // as given to --listen
    std::vector<std::string> allowed_hosts;  // --allowed-host, beside loopback names
};

struct HttpServerOptions {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free one
    std::string tls_cert;
    std::string tls_key;
    HttpLimits limits;
    HttpGate gate;
    std::size_t stream_queue = 8192;
};

class HttpServer {
public:
    HttpServer(HttpServerOptions options, Router router);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds the address (throws std::runtime_error with what to do when it cannot) and loads
    // the certificate; then Start serves on threads of their own.
    void Bind();
    void Start();
    void Stop();  // idempotent
    int port() const { return port_; }

    // One connection's bytes in memory, answered as on a socket from `local_address`: every
    // request in them in turn (an event stream answers its head and ends the exchange), until
    // the bytes end or an answer closes the connection. For fuzzing and tests.
    std::string Exchange(std::string_view input, const std::string& local_address = "127.0.0.1");

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace karvello::serve

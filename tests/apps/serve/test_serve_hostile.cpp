// karvello serve against hostile clients: the service as a process, real sockets on loopback.
// Bodies and heads that would take memory before the token is checked, connections that idle
// or send their head a byte at a time, requests of other sites and of names that are not the
// service's, and the answers the HTTP layer gives of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace karvello {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kToken = "hostile-test-token-5e1d";

int Connect(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    if (s >= 0) close(s);
    return -1;
}

bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

struct Answer {
    int status = 0;  // 0: none came
    std::string head;
    std::string body;
    bool closed = false;  // the service closed the connection
    std::string Header(const std::string& name) const {
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t at = lower.find("\r\n" + name + ": ");
        if (at == std::string::npos) return {};
        const std::size_t from = at + name.size() + 4;
        return head.substr(from, head.find("\r\n", from) - from);
    }
    nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Reads one answer (its head and Content-Length body) within `limit`. `rest`: the bytes read
// past the answers before (pipelined answers), and afterwards past this one.
Answer ReadAnswer(int fd, std::chrono::milliseconds limit = 10s, std::string* rest = nullptr) {
    Answer a;
    std::string in;
    if (rest != nullptr) in.swap(*rest);
    const auto until = std::chrono::steady_clock::now() + limit;
    std::size_t want = std::string::npos;
    while (std::chrono::steady_clock::now() < until) {
        if (want == std::string::npos) {
            const std::size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                a.head = in.substr(0, end + 2);
                a.status = std::atoi(a.head.c_str() + 9);
                const std::string length = a.Header("content-length");
                want = end + 4 + (length.empty() ? 0 : std::stoul(length));
            }
        }
        if (want != std::string::npos && in.size() >= want) break;
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) break;
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            a.closed = true;
            break;
        }
        in.append(buf, static_cast<std::size_t>(n));
    }
    if (want != std::string::npos && in.size() >= want) {
        a.body = in.substr(a.head.size() + 2, want - a.head.size() - 2);
        if (rest != nullptr) *rest = in.substr(want);
    }
    return a;
}

Answer Ask(int port, const std::string& request) {
    const int fd = Connect(port);
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    SendAll(fd, request);
    Answer a = ReadAnswer(fd);
    close(fd);
    return a;
}

std::string Request(const std::string& line, const std::string& headers = "",
                    const std::string& host = "127.0.0.1") {
    return line + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "\r\n";
}
std::string Auth() {
    return std::string("Authorization: Bearer ") + kToken + "\r\n";
}

// The process's peak resident size so far (VmHWM), in KiB.
long PeakKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The service with a token, one virtual reader and a name clients may use besides loopback.
class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::TempDir("hostile");
        const fs::path token = dir_ / "token";
        std::ofstream(token) << kToken << "\n";
        chmod(token.c_str(), 0600);
        serve_ = std::make_unique<test::Process>(
            std::vector<std::string>{KARVELLO_CLI, "serve", "--listen", "127.0.0.1:0",
                                     "--token-file", token.string(), "--allowed-host",
                                     "reader.example"},
            dir_ / "serve.log");
        ASSERT_TRUE(serve_->started());
        ASSERT_TRUE(test::Eventually([&] {
            std::ifstream log(dir_ / "serve.log");
            for (std::string line; std::getline(log, line);) {
                if (line.rfind("http://127.0.0.1:", 0) == 0) {
                    port_ = std::stoi(line.substr(17));
                    return true;
                }
            }
            return false;
        })) << "karvello serve did not say where it listens";
    }
    void TearDown() override {
        if (serve_) {
            EXPECT_EQ(serve_->Terminate(), 0);
        }
        fs::remove_all(dir_);
    }

    fs::path dir_;
    std::unique_ptr<test::Process> serve_;
    int port_ = 0;
};

// What the HTTP layer answers by itself, and what it lets through: each answer carries the
// security headers, and an error the JSON error body.
TEST_F(Hostile, HeadsAreCheckedBeforeAnyHandler) {
    const std::string many_headers = [] {
        std::string h;
        for (int i = 0; i < 2000; ++i) h += "X-Filler-" + std::to_string(i) + ": x\r\n";
        return h;
    }();
    const std::string json = "Content-Type: application/json\r\n";
    struct Case {
        const char* what;
        std::string request;
        int status;
        const char* reason;  // of an error answer
    };
    const Case cases[] = {
        {"no token", Request("GET /api/readers"), 401, "unauthorized"},
        {"the token", Request("GET /api/readers", Auth()), 200, nullptr},
        {"the scheme in any case",
         Request("GET /api/readers", std::string("Authorization: bEaReR ") + kToken + "\r\n"), 200,
         nullptr},
        {"the token in the query", Request(std::string("GET /api/readers?access_token=") + kToken),
         200, nullptr},
        {"a foreign Host (DNS rebinding)",
         Request("GET /api/readers/virtual/tags", Auth(), "rebind.attacker.example"), 403,
         "host_not_allowed"},
        {"a foreign Host with a port",
         Request("GET /api/events", Auth(), "rebind.attacker.example:8787"), 403,
         "host_not_allowed"},
        {"an --allowed-host", Request("GET /api/readers", Auth(), "reader.example:8787"), 200,
         nullptr},
        {"localhost", Request("GET /api/readers", Auth(), "localhost"), 200, nullptr},
        {"no Host", "GET /api/readers HTTP/1.1\r\n" + Auth() + "\r\n", 400, "bad_request"},
        {"another site's change, text/plain",
         Request("POST /api/readers/virtual/inventory/stop",
                 Auth() + "Origin: http://evil.example\r\nContent-Type: text/plain\r\n"
                          "Content-Length: 2\r\n") +
             "{}",
         403, "cross_site"},
        {"another site's change, by Sec-Fetch-Site",
         Request("POST /api/readers/virtual/inventory/stop",
                 Auth() + "Sec-Fetch-Site: cross-site\r\n"),
         403, "cross_site"},
        {"another port of the same host",
         Request("POST /api/readers/virtual/inventory/stop",
                 Auth() + "Origin: http://127.0.0.1:3000\r\n"),
         403, "cross_site"},
        {"another site may read what it cannot see (no CORS header)",
         Request("GET /api/readers", Auth() + "Origin: http://evil.example\r\n"), 200, nullptr},
        {"a body that is not JSON",
         Request("POST /api/readers/virtual/sim/tags",
                 Auth() + "Content-Type: text/plain\r\nContent-Length: 2\r\n") +
             "{}",
         415, "unsupported_media_type"},
        {"POST without a body or Content-Length (curl -X POST)",
         Request("POST /api/readers/virtual/inventory/start", Auth()), 200, nullptr},
        {"POST with no Content-Type",
         Request("POST /api/readers/virtual/inventory/start", Auth() + "Content-Length: 0\r\n"),
         200, nullptr},
        {"a body over the limit, authorised",
         Request("POST /api/readers/virtual/read", Auth() + json + "Content-Length: 65537\r\n"),
         413, "too_large"},
        {"a chunked body",
         Request("POST /api/readers/virtual/read",
                 Auth() + json + "Transfer-Encoding: chunked\r\n"),
         411, "length_required"},
        {"2000 headers", Request("GET /api/readers", Auth() + many_headers), 431,
         "headers_too_large"},
        {"a huge URI", Request("GET /api/" + std::string(100000, 'a'), Auth()), 414,
         "uri_too_long"},
        {"a request line that is not one", "GARBAGE\r\nHost: 127.0.0.1\r\n\r\n", 400,
         "bad_request"},
        {"OPTIONS", Request("OPTIONS /api/readers/virtual/inventory/start", Auth()), 204, nullptr},
        {"a method the path does not take", Request("DELETE /api/readers", Auth()), 405,
         "method_not_allowed"},
        {"the favicon", Request("GET /favicon.ico", Auth()), 200, nullptr},
        {"the page", Request("GET /", Auth()), 200, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer a = Ask(port_, c.request);
        ASSERT_EQ(a.status, c.status) << a.head << a.body;
        EXPECT_EQ(a.Header("content-security-policy"),
                  "default-src 'self'; frame-ancestors 'none'");
        EXPECT_EQ(a.Header("x-content-type-options"), "nosniff");
        EXPECT_EQ(a.Header("referrer-policy"), "no-referrer");
        if (c.reason != nullptr) {
            const auto j = a.Json();
            ASSERT_TRUE(j.is_object()) << a.body;
            EXPECT_EQ(j["error"]["reason"], c.reason);
            EXPECT_TRUE(j["error"]["status"].is_null());
            EXPECT_FALSE(j["error"]["message"].get<std::string>().empty());
            EXPECT_EQ(a.Header("content-type"), "application/json");
        }
    }
    const Answer options =
        Ask(port_, Request("OPTIONS /api/readers/virtual/inventory/start", Auth()));
    EXPECT_EQ(options.Header("allow"), "POST, OPTIONS");
    EXPECT_EQ(Ask(port_, Request("GET /favicon.ico", Auth()))
                  .Header("content-type")
                  .rfind("image/svg+xml", 0),
              0u);
}

// Many clients at once, each on a kept-alive connection, and requests sent back to back on one
// connection before any answer: every request is answered, in order, on its own connection.
TEST_F(Hostile, ConcurrentAndPipelinedRequestsAreAnsweredInOrder) {
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    std::string three;
    for (const char* path : {"/api/readers", "/nothing", "/api/readers/virtual"})
        three += Request(std::string("GET ") + path, Auth());
    ASSERT_TRUE(SendAll(fd, three));
    std::string rest;
    for (const int status : {200, 404, 200}) {
        const Answer a = ReadAnswer(fd, 10s, &rest);
        EXPECT_EQ(a.status, status) << a.head;
    }
    close(fd);

    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int c = 0; c < 48; ++c) {
        clients.emplace_back([&, c] {
            const int s = Connect(port_);
            if (s < 0) return;
            for (int i = 0; i < 20; ++i) {
                const std::string path = (i + c) % 2 ? "/api/readers" : "/metrics";
                if (!SendAll(s, Request("GET " + path, Auth()))) break;
                const Answer a = ReadAnswer(s);
                if (a.status != 200 || a.closed) break;
                ++answered;
            }
            close(s);
        });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(answered.load(), 48 * 20);
}

// A client announcing a gigabyte without the token is answered before its body is read: the
// connection is refused after a few MiB at most, and the service stays small.
TEST_F(Hostile, HugeBodiesAreRefusedBeforeTheyAreRead) {
    const std::string chunk(64 * 1024, 'x');
    const long before = PeakKiB(serve_->pid());
    for (const bool token : {false, true}) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            SCOPED_TRACE(token ? "with the token" : "without the token");
            const int fd = Connect(port_);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(
                SendAll(fd, Request("POST /api/readers/virtual/read",
                                    (token ? Auth() : "") + "Content-Type: application/json\r\n"
                                                            "Content-Length: 1073741824\r\n")));
            // Send until the service stops taking it; 16 MiB is enough to tell.
            std::size_t sent = 0;
            while (sent < (16u << 20)) {
                pollfd p{fd, POLLOUT, 0};
                if (poll(&p, 1, 2000) <= 0 || (p.revents & (POLLERR | POLLHUP))) break;
                const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            EXPECT_LT(sent, 16u << 20) << "the service read on";
            const Answer a = ReadAnswer(fd, 5s);
            // The answer may be lost when the service drops the connection under the client's
            // writes; when it came, it is the refusal.
            if (a.status != 0) {
                EXPECT_EQ(a.status, token ? 413 : 401) << a.body;
            }
            close(fd);
        }
    }
    const long peak = PeakKiB(serve_->pid());
    std::cout << "peak resident size after 8 attempts at 1 GiB bodies: " << peak / 1024
              << " MiB (before: " << before / 1024 << " MiB)\n";
    EXPECT_GT(before, 0);
    EXPECT_LT(peak - before, 16 * 1024) << "the attempts took memory";
#ifndef __SANITIZE_ADDRESS__  // whose shadow memory alone is more
    EXPECT_LT(peak, 64 * 1024);
#endif
}

// 1,000 idle connections and 100 that send their head a byte a second: an authorised request on
// a new connection is still answered at once, the slow heads are cut when their deadline passes
// (whatever their pace), and event streams hold no request worker.
TEST_F(Hostile, IdleAndSlowConnectionsDoNotLockOthersOut) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 1400) {
        files.rlim_cur = std::min<rlim_t>(1400, files.rlim_max);
        setrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_NOFILE, &files);
    }
    ASSERT_GE(files.rlim_cur, 1400u) << "this test needs 1,400 open files (ulimit -n)";

    std::vector<int> idle, slow, streams;
    for (int i = 0; i < 1000; ++i) {
        const int fd = Connect(port_);
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    for (int i = 0; i < 100; ++i) {
        const int fd = Connect(port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, "GET /api/readers HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
        slow.push_back(fd);
    }
    // Every event stream the service allows, open and taking events.
    for (int i = 0; i < 32; ++i) {
        const int fd = Connect(port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, Request(std::string("GET /api/events?access_token=") + kToken)));
        const Answer a = ReadAnswer(fd, 5s);
        ASSERT_EQ(a.status, 200) << "stream " << i;
        streams.push_back(fd);
    }

    const auto start = std::chrono::steady_clock::now();
    const Answer a = Ask(port_, Request("GET /api/readers", Auth()));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::cout << "an authorised request beside 1,000 idle, 100 slow-header connections and 32 "
                 "streams: "
              << took.count() << " ms\n";
    EXPECT_EQ(a.status, 200);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(Ask(port_, Request("GET /api/events", Auth())).status, 503);  // the 33rd stream

    // The slow heads go on a byte a second; each is cut (408, or closed) by its deadline.
    std::vector<bool> cut(slow.size(), false);
    const auto until = std::chrono::steady_clock::now() + 15s;
    std::size_t open = slow.size();
    while (open > 0 && std::chrono::steady_clock::now() < until) {
        for (std::size_t i = 0; i < slow.size(); ++i) {
            if (cut[i]) continue;
            pollfd p{slow[i], POLLIN, 0};
            if (poll(&p, 1, 0) > 0 || send(slow[i], "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                cut[i] = true;
                --open;
            }
        }
        std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(open, 0u) << "slow heads still open after 15 s";
    const Answer timed_out = ReadAnswer(slow[0], 1s);
    if (timed_out.status != 0) {
        EXPECT_EQ(timed_out.status, 408);
        EXPECT_EQ(timed_out.Json()["error"]["reason"], "timeout");
    }
    for (const auto* list : {&idle, &slow, &streams}) {
        for (int fd : *list) close(fd);
    }
}

}  // namespace
}  // namespace karvello

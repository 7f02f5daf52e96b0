// karvello serve under load: 16 virtual readers streaming their inventory loops into one
// `karvello serve` process, read by one event-stream client and one MQTT subscriber. Figures:
// reads lost (none may be), the service's CPU as a share of one core, the latency from a
// frame's collection to its arrival at the event-stream client, and reads per second delivered
// when the readers go back to back.
//
// The virtual modules run in this process, the service in its own (so that its CPU is its own),
// the broker is a mosquitto started here on a free loopback port.
//
// The same service (with a token) under hostile clients, before the readers stream: its resident
// size after bodies of a gigabyte announced without the token, and an authorised request's
// latency on a new connection, on the idle service and beside a crowd of idle and slow-header
// connections, in alternating rounds.
//
// Then a second service on the same 16 modules, each reader also an LLRP reader (--llrp) with an
// LLRP client of its own (our codec, one ROSpec, the factory report trigger: a report per read),
// beside one event-stream client: reads lost on the way to the LLRP clients, the service's CPU,
// and each read's latency from its collection to its RO_ACCESS_REPORT at the LLRP client against
// the same read's latency to the event-stream client.
#include <arpa/inet.h>
#include <httplib.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <thread>

#include "bench_support.h"
#include "llrp/codec.h"
#include "serve_load.h"
#include "sim/standard_module.h"
#include "support/llrp_peer.h"
#include "support/process.h"

// The process runner's problems end nowhere but in the benchmark's standard error.
void karvello::test::ReportProcessProblem(const std::string& what) {
    std::fprintf(stderr, "bench_serve: %s\n", what.c_str());
}

namespace {

using namespace std::chrono_literals;
using namespace karvello::bench;
using karvello::test::FreePort;
using karvello::test::Launch;
using karvello::test::Process;
namespace fs = std::filesystem;

constexpr int kReaders = 16;
// One inventory frame of a 96-bit EPC (one tag per frame) is 23 bytes: 2.0 ms at 115200 bit/s
// (10 bits a byte). The modules write each frame whole, one per frame time, as a UART driver
// hands the host a frame's bytes in a few chunks rather than one by one.
constexpr auto kLinePeriod = 2ms;
constexpr const char* kToken = "bench-serve-token-7c2a";

double UnixMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// utime + stime of a process, in seconds.
double ProcessCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(f);
        if (i == 15) break;
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The event-stream client: counts reads and keeps their latencies while `sampling` is set.
struct StreamClient {
    std::atomic<std::uint64_t> reads{0};
    std::atomic<bool> sampling{false};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<std::int64_t> latency_us;
    std::thread thread;

    explicit StreamClient(int port) {
        thread = std::thread([this, port] {
            httplib::Client c("127.0.0.1", port);
            c.set_bearer_token_auth(kToken);
            c.set_read_timeout(2, 0);
            std::string buffer;
            while (!stop) {
                c.Get("/api/events", [&](const char* data, std::size_t n) {
                    buffer.append(data, n);
                    const double now = UnixMs();
                    std::size_t pos = 0;
                    for (std::size_t end; (end = buffer.find("\n\n", pos)) != std::string::npos;
                         pos = end + 2) {
                        if (buffer.compare(pos, 6, "data: ") == 0 &&
                            buffer.compare(pos + 6, 14, R"({"type":"read")") == 0) {
                            ++reads;
                            if (sampling) {
                                const std::size_t ts = buffer.find("\"ts\":", pos);
                                const double at = std::strtod(buffer.c_str() + ts + 5, nullptr);
                                std::lock_guard lk(mu);
                                latency_us.push_back(static_cast<std::int64_t>((now - at) * 1000));
                            }
                        }
                    }
                    buffer.erase(0, pos);
                    return !stop;
                });
            }
        });
    }
    ~StreamClient() {
        stop = true;
        thread.join();
    }
};

// The MQTT subscriber: counts reads.
struct MqttClient {
    mosquitto* mosq = nullptr;
    std::atomic<std::uint64_t> reads{0};
    std::atomic<bool> subscribed{false};

    explicit MqttClient(int port) {
        mosq = mosquitto_new("karvello-bench-sub", true, this);
        mosquitto_connect_callback_set(mosq, [](mosquitto* m, void*, int rc) {
            if (rc == 0) mosquitto_subscribe(m, nullptr, "bench/+/events", 1);
        });
        mosquitto_subscribe_callback_set(mosq, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<MqttClient*>(self)->subscribed = true;
        });
        mosquitto_message_callback_set(
            mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
                // One JSON object a line: the reads of a tick come in one message.
                const std::string_view p(static_cast<const char*>(m->payload),
                                         static_cast<std::size_t>(m->payloadlen));
                std::uint64_t n = 0;
                for (std::size_t at = 0; at < p.size();) {
                    if (p.compare(at, 14, R"({"type":"read")") == 0) ++n;
                    const std::size_t nl = p.find('\n', at);
                    at = nl == std::string_view::npos ? p.size() : nl + 1;
                }
                static_cast<MqttClient*>(self)->reads += n;
            });
        mosquitto_connect(mosq, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq);
    }
    ~MqttClient() {
        mosquitto_disconnect(mosq);
        mosquitto_loop_stop(mosq, false);
        mosquitto_destroy(mosq);
    }
};

template <typename F>
bool WaitFor(F cond, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Until every reader of the service is online (20 s at the most).
void AwaitOnline(httplib::Client& api) {
    WaitFor(
        [&] {
            auto res = api.Get("/api/readers");
            if (!res) return false;
            for (const auto& r : nlohmann::json::parse(res->body))
                if (r["state"] != "online") return false;
            return true;
        },
        20s);
}

// The sum of one counter of /metrics over its labels (the readers).
std::uint64_t MetricSum(httplib::Client& api, const std::string& counter) {
    auto res = api.Get("/metrics");
    std::uint64_t sum = 0;
    std::istringstream lines(res ? res->body : "");
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(counter + "{", 0) == 0) sum += std::stoull(line.substr(line.rfind(' ') + 1));
    }
    return sum;
}

std::uint64_t CollectedReads(httplib::Client& api) {
    return MetricSum(api, "karvello_reads_total");
}

std::uint64_t Dropped(httplib::Client& api) {
    return MetricSum(api, "karvello_queue_dropped_total");
}

void Inventory(httplib::Client& api, bool on) {
    for (int i = 0; i < kReaders; ++i) {
        char path[64];
        std::snprintf(path, sizeof path, "/api/readers/r%02d/inventory/%s", i + 1,
                      on ? "start" : "stop");
        api.Post(path, "", "application/json");
    }
}

struct Phase {
    double seconds = 0;
    double cpu_share = 0;  // of one core
    std::uint64_t collected = 0;
    std::uint64_t stream = 0;
    std::uint64_t mqtt = 0;
    std::uint64_t dropped = 0;
    double delivered_per_s = 0;
};

Phase Run(httplib::Client& api, pid_t serve, StreamClient& sse, MqttClient* mq, double seconds) {
    Phase p;
    const std::uint64_t c0 = CollectedReads(api);
    const std::uint64_t s0 = sse.reads;
    const std::uint64_t m0 = mq ? mq->reads.load() : 0;
    Inventory(api, true);
    std::this_thread::sleep_for(500ms);  // every loop running
    const double cpu0 = ProcessCpuSeconds(serve);
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t sse0 = sse.reads;
    sse.sampling = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    sse.sampling = false;
    p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    p.cpu_share = (ProcessCpuSeconds(serve) - cpu0) / p.seconds;
    p.delivered_per_s = static_cast<double>(sse.reads - sse0) / p.seconds;
    Inventory(api, false);
    p.collected = CollectedReads(api) - c0;
    // Until both clients have every read, or nothing more arrives for a second: what a full
    // queue dropped (back to back, by design) never will.
    std::uint64_t seen = 0;
    auto changed = std::chrono::steady_clock::now();
    WaitFor(
        [&] {
            const std::uint64_t stream = sse.reads - s0;
            const std::uint64_t mqtt = mq ? mq->reads - m0 : p.collected;
            if (stream >= p.collected && mqtt >= p.collected) return true;
            const auto now = std::chrono::steady_clock::now();
            if (stream + mqtt != seen) {
                seen = stream + mqtt;
                changed = now;
            }
            return now - changed > 1s;
        },
        20s);
    p.stream = sse.reads - s0;
    p.mqtt = mq ? mq->reads - m0 : 0;
    p.dropped = Dropped(api);
    return p;
}

// The hostile clients' sizes: the full run's, or tiny ones for --smoke.
struct HostileSizes {
    int rounds;                        // each an idle phase, then a loaded one
    int requests;                      // timed in each phase
    std::chrono::milliseconds gap;     // between two timed requests
    std::chrono::milliseconds settle;  // from opening the crowd to the first timed request
    int idle;
    int slow;
    int body_attempts;
    std::size_t body_most;  // body bytes sent per attempt at the most
};

constexpr HostileSizes kFullSizes{5, 150, 40ms, 1000ms, 1000, 100, 100, std::size_t{16} << 20};
constexpr HostileSizes kSmokeSizes{2, 5, 20ms, 200ms, 100, 10, 5, std::size_t{16} << 20};

struct Bodies {
    Resident start;
    Resident after;
    int refused = 0;   // answered 401
    int answered = 0;  // answered at all (the rest: closed before the answer arrived)
    std::size_t most = 0;
    std::size_t total = 0;
};

// The attempts at gigabyte bodies without the token, four at a time.
Bodies HugeBodies(int port, pid_t serve, const HostileSizes& z) {
    Bodies b;
    b.start = ResidentSize(serve);
    std::mutex mu;
    std::atomic<int> next{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&] {
            while (next++ < z.body_attempts) {
                const BodyAttempt a = HugeBodyWithoutToken(port, z.body_most);
                std::lock_guard lk(mu);
                b.refused += a.status == 401 ? 1 : 0;
                b.answered += a.status != 0 ? 1 : 0;
                b.most = std::max(b.most, a.sent);
                b.total += a.sent;
            }
        });
    }
    for (std::thread& t : senders) t.join();
    b.after = ResidentSize(serve);
    return b;
}

// One condition's requests across the rounds: all samples, and each round's median and maximum.
struct Condition {
    std::vector<std::int64_t> ns;
    std::vector<double> round_p50_ms;
    std::vector<double> round_max_ms;
    int failed = 0;  // no 200 within the limit
};

void TimeRequests(int port, const HostileSizes& z, Condition& c,
                  const std::function<void()>& each) {
    const std::string request = std::string("GET /api/readers HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                                "Authorization: Bearer " + kToken + "\r\n\r\n";
    std::vector<std::int64_t> round;
    for (int i = 0; i < z.requests; ++i) {
        each();
        const Timed t = TimedRequest(port, request, 5s);
        if (t.status != 200) ++c.failed;
        round.push_back(t.ns);
        c.ns.push_back(t.ns);
        std::this_thread::sleep_for(z.gap);
    }
    c.round_p50_ms.push_back(karvello::bench::Percentile(round, 50) / 1e6);
    c.round_max_ms.push_back(karvello::bench::Percentile(round, 100) / 1e6);
}

struct Crowded {
    Condition idle;
    Condition loaded;
    double open_mean = 0;  // crowd connections open (this side's view) at the timed requests
    int open_least = INT_MAX;
    std::uint64_t reopened = 0;
    double crowd_seconds = 0;  // the crowd's time open, all rounds
};

// Idle and loaded phases in turn, so that whatever else the machine does weighs on both alike.
Crowded LatencyUnderCrowd(int port, const HostileSizes& z) {
    Crowded r;
    double open_sum = 0;
    for (int round = 0; round < z.rounds; ++round) {
        TimeRequests(port, z, r.idle, [] {});
        const auto opened = std::chrono::steady_clock::now();
        IdleAndSlowCrowd crowd(port, z.idle, z.slow);
        std::this_thread::sleep_for(z.settle);
        TimeRequests(port, z, r.loaded, [&] {
            open_sum += crowd.open();
            r.open_least = std::min(r.open_least, crowd.open());
        });
        r.reopened += crowd.reopened();
        r.crowd_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
        // The crowd closes here; the service closes its side as soon as it reads that.
        std::this_thread::sleep_for(300ms);
    }
    r.open_mean = open_sum / static_cast<double>(r.loaded.ns.size());
    return r;
}

std::string Range(const std::vector<double>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.3g to %.3g ms", *lo, *hi);
    return text;
}

void AddHostileFigures(Figures& figures, const HostileSizes& z, Crowded& c, const Bodies& b,
                       const Resident& end) {
    char load[128];
    std::snprintf(load, sizeof load,
                  "authorised request on a new connection beside %d idle + %d slow-header "
                  "connections",
                  z.idle, z.slow);
    const std::string what = load;
    const double idle_p50 = karvello::bench::Percentile(c.idle.ns, 50) / 1e6;
    const double idle_p99 = karvello::bench::Percentile(c.idle.ns, 99) / 1e6;
    const double idle_max = karvello::bench::Percentile(c.idle.ns, 100) / 1e6;
    const double p50 = karvello::bench::Percentile(c.loaded.ns, 50) / 1e6;
    const double p99 = karvello::bench::Percentile(c.loaded.ns, 99) / 1e6;
    const double max = karvello::bench::Percentile(c.loaded.ns, 100) / 1e6;
    char note[512];
    std::snprintf(note, sizeof note,
                  "%d rounds of %d requests each way; round medians %s loaded, %s idle", z.rounds,
                  z.requests, Range(c.loaded.round_p50_ms).c_str(),
                  Range(c.idle.round_p50_ms).c_str());
    figures.Add({"hostile.latency.p50", what + ", median", p50, "ms",
                 "the same on the idle service (ms)", idle_p50, p50 / idle_p50, "", -1, note});
    figures.Add({"hostile.latency.p99", what + ", 99th percentile", p99, "ms",
                 "the same on the idle service (ms)", idle_p99, p99 / idle_p99, "", -1,
                 std::to_string(c.loaded.ns.size()) + " requests each way"});
    std::snprintf(
        note, sizeof note,
        "round maxima %s loaded, %s idle; %d loaded and %d idle requests not answered "
        "200 within 5 s; crowd connections open at each request: %.0f on average, %d "
        "at the least (this side's view); closed by the service and opened again: %.0f a second",
        Range(c.loaded.round_max_ms).c_str(), Range(c.idle.round_max_ms).c_str(), c.loaded.failed,
        c.idle.failed, c.open_mean, c.open_least,
        static_cast<double>(c.reopened) / c.crowd_seconds);
    figures.Add({"hostile.latency.max", what + ", maximum", max, "ms",
                 "the same on the idle service (ms)", idle_max, max / idle_max, "< 1 s",
                 max < 1000 && c.loaded.failed == 0 ? 1 : 0, note});

    std::snprintf(note, sizeof note,
                  "%d answered 401, %d closed before the answer arrived; at most %.0f KiB of a "
                  "body sent per attempt (socket buffers included), %.1f MiB in all",
                  b.refused, z.body_attempts - b.answered, static_cast<double>(b.most) / 1024,
                  static_cast<double>(b.total) / (1 << 20));
    char attempts[96];
    std::snprintf(attempts, sizeof attempts, " after %d attempts at 1 GiB bodies without a token",
                  z.body_attempts);
    figures.Add({"hostile.memory.rss", std::string("service resident size (VmRSS)") + attempts,
                 b.after.rss_mib, "MiB", "VmRSS at start (MiB)", b.start.rss_mib,
                 b.after.rss_mib / b.start.rss_mib, "< 64 MiB", b.after.rss_mib < 64 ? 1 : 0,
                 note});
    std::snprintf(note, sizeof note,
                  "VmHWM at the end of the run, after the latency rounds and the 16 readers' "
                  "phases: %.1f MiB",
                  end.hwm_mib);
    figures.Add({"hostile.memory.hwm", std::string("service peak resident size (VmHWM)") + attempts,
                 b.after.hwm_mib, "MiB", "VmHWM at start (MiB)", b.start.hwm_mib,
                 b.after.hwm_mib / b.start.hwm_mib, "< 64 MiB", b.after.hwm_mib < 64 ? 1 : 0,
                 note});
}

// ---- LLRP --------------------------------------------------------------------------------------

// An LLRP client of one endpoint on our codec, its messages read by a thread of its own: counts
// the answers, and the reads of the RO_ACCESS_REPORTs with, while `sampling` is set, each read's
// latency from its collection (FirstSeenTimestampUTC: with a report per read, the read's own
// collection time) to the report's arrival.
class LlrpClient {
public:
    explicit LlrpClient(int port) : fd_(karvello::testing::ConnectLlrp(port)) {
        connected_ = fd_ >= 0;
        thread_ = std::thread([this] { Run(); });
    }
    ~LlrpClient() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    LlrpClient(const LlrpClient&) = delete;
    LlrpClient& operator=(const LlrpClient&) = delete;

    // A factory reset and one ROSpec (ID 1), added and enabled: started by START_ROSPEC, run until
    // STOP_ROSPEC; the factory report trigger sends a report per read.
    void Setup() {
        for (karvello::llrp::Node& n : karvello::testing::PlainROSpec(1)) Send(std::move(n));
    }
    void Start() { Send(karvello::llrp::Node::Of("START_ROSPEC").set("ROSpecID", 1)); }
    void Stop() { Send(karvello::llrp::Node::Of("STOP_ROSPEC").set("ROSpecID", 1)); }

    bool connected() const { return connected_; }
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> answered{0};  // responses with status M_Success
    std::atomic<std::uint64_t> refused{0};   // responses with another status, ERROR_MESSAGEs
    std::atomic<bool> sampling{false};
    std::mutex mu;
    std::vector<std::int64_t> latency_us;

private:
    void Send(karvello::llrp::Node body) {
        karvello::testing::SendLlrp(fd_, next_id_++, std::move(body));
    }

    void Run() {
        karvello::testing::ReceiveMessages(
            fd_, [] { return static_cast<std::int64_t>(UnixMs() * 1000); },
            [this](std::span<const std::uint8_t> bytes, std::int64_t now_us) {
                Handle(bytes, now_us);
            });
    }

    void Handle(std::span<const std::uint8_t> bytes, std::int64_t now_us) {
        karvello::llrp::Message m;
        karvello::llrp::DecodeError e;
        if (!karvello::llrp::Decode(bytes, m, e)) {
            ++refused;
            return;
        }
        if (const auto* status = m.body.find("LLRPStatus")) {
            ++(status->num("StatusCode") == karvello::llrp::kSuccess ? answered : refused);
            return;
        }
        if (m.body.name() != "RO_ACCESS_REPORT") return;
        std::uint64_t count = 0;
        std::vector<std::int64_t> late;
        for (const karvello::llrp::Node* t : m.body.all("TagReportData")) {
            const karvello::llrp::Node* seen = t->find("TagSeenCount");
            count += seen != nullptr ? seen->num("TagCount") : 1;
            if (const karvello::llrp::Node* first = t->find("FirstSeenTimestampUTC"))
                late.push_back(now_us - static_cast<std::int64_t>(first->num("Microseconds")));
        }
        reads += count;
        if (sampling) {
            std::lock_guard lk(mu);
            latency_us.insert(latency_us.end(), late.begin(), late.end());
        }
    }

    int fd_ = -1;
    bool connected_ = false;
    std::uint32_t next_id_ = 1;
    std::thread thread_;
};

// Waits until every client has had `n` answers of success; false when one was refused or the
// limit passed.
bool Answered(std::vector<std::unique_ptr<LlrpClient>>& clients, std::uint64_t n) {
    return WaitFor(
        [&] {
            for (auto& c : clients)
                if (c->answered < n) return false;
            return true;
        },
        10s);
}

// The second service: the same modules, each reader an LLRP endpoint with its client, and one
// event-stream client beside them. Adds the llrp.* figures.
void LlrpFigures(Figures& figures,
                 std::vector<std::unique_ptr<karvello::sim::StandardModule>>& modules,
                 const std::string& program, const fs::path& token, double seconds) {
    std::vector<std::string> args = {program,       "serve",        "--listen",
                                     "127.0.0.1:0", "--token-file", token.string()};
    std::vector<int> ports;
    for (int i = 0; i < kReaders; ++i) {
        char spec[96];
        std::snprintf(spec, sizeof spec, "r%02d=%s", i + 1, modules[i]->device_path().c_str());
        ports.push_back(FreePort());
        char llrp[64];
        std::snprintf(llrp, sizeof llrp, "r%02d=127.0.0.1:%d", i + 1, ports.back());
        args.insert(args.end(), {"--reader", spec, "--llrp", llrp});
        modules[i]->uhf().SetLoopPeriod(kLinePeriod);
    }
    Process serve(args, Launch{.stderr_fd = 2});
    const std::string url = serve.FirstLine(60s).value_or("");
    serve.CloseOutput();
    if (url.empty()) {
        std::fprintf(stderr, "bench_serve: the LLRP service did not start\n");
        return;
    }
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    httplib::Client api("127.0.0.1", port);
    api.set_bearer_token_auth(kToken);
    AwaitOnline(api);
    StreamClient sse(port);
    std::vector<std::unique_ptr<LlrpClient>> clients;
    for (const int p : ports) clients.push_back(std::make_unique<LlrpClient>(p));
    for (auto& c : clients) c->Setup();
    // The connection's event is no answer; the reset, the add and the enable are.
    bool ok = Answered(clients, 3);
    std::this_thread::sleep_for(300ms);  // the stream client connected

    const std::uint64_t c0 = CollectedReads(api);
    const std::uint64_t s0 = sse.reads;
    for (auto& c : clients) c->Start();
    ok = Answered(clients, 4) && ok;
    std::this_thread::sleep_for(500ms);  // every loop running
    const double cpu0 = ProcessCpuSeconds(serve.pid());
    const auto t0 = std::chrono::steady_clock::now();
    sse.sampling = true;
    for (auto& c : clients) c->sampling = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    sse.sampling = false;
    for (auto& c : clients) c->sampling = false;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = (ProcessCpuSeconds(serve.pid()) - cpu0) / wall;
    // The fields empty out: the loops go on but read nothing, and every read collected has its
    // report on the way. The ROSpecs stop once nothing more arrives.
    for (auto& m : modules) m->uhf().Clear();
    std::this_thread::sleep_for(300ms);
    const std::uint64_t collected = CollectedReads(api) - c0;
    const auto llrp_reads = [&] {
        std::uint64_t sum = 0;
        for (auto& c : clients) sum += c->reads;
        return sum;
    };
    std::uint64_t seen = 0;
    auto changed = std::chrono::steady_clock::now();
    WaitFor(
        [&] {
            const std::uint64_t got = llrp_reads();
            if (got >= collected) return true;
            const auto now = std::chrono::steady_clock::now();
            if (got != seen) {
                seen = got;
                changed = now;
            }
            return now - changed > 1s;
        },
        20s);
    const std::uint64_t delivered = llrp_reads();
    const std::uint64_t stream = sse.reads - s0;
    for (auto& c : clients) c->Stop();
    ok = Answered(clients, 5) && ok;
    std::uint64_t refused = 0;
    for (auto& c : clients) refused += c->refused + (c->connected() ? 0 : 1);

    std::vector<std::int64_t> ours;
    for (auto& c : clients) {
        std::lock_guard lk(c->mu);
        ours.insert(ours.end(), c->latency_us.begin(), c->latency_us.end());
    }
    std::vector<std::int64_t> base;
    {
        std::lock_guard lk(sse.mu);
        base.swap(sse.latency_us);
    }
    const double n_ours = static_cast<double>(ours.size());
    const double n_base = static_cast<double>(base.size());
    const double p50 = karvello::bench::Percentile(ours, 50) / 1000.0;
    const double p99 = karvello::bench::Percentile(ours, 99) / 1000.0;
    const double b50 = karvello::bench::Percentile(base, 50) / 1000.0;
    const double b99 = karvello::bench::Percentile(base, 99) / 1000.0;
    char note[320];
    std::snprintf(note, sizeof note,
                  "%.0f reads timed at the LLRP clients, %.0f at the event stream (the same "
                  "reads, at the same time)",
                  n_ours, n_base);
    figures.Add({"llrp.latency.p50",
                 "tag read to RO_ACCESS_REPORT at the LLRP client (N = 1), median", p50, "ms",
                 "the same reads to the event-stream client (ms)", b50, p50 / b50, "", -1, note});
    figures.Add({"llrp.latency.p99",
                 "tag read to RO_ACCESS_REPORT at the LLRP client (N = 1), 99th percentile", p99,
                 "ms", "the same reads to the event-stream client (ms)", b99, p99 / b99, "< 20 ms",
                 p99 < 20 ? 1 : 0,
                 "16 readers at line rate; from the read's collection (its FirstSeenTimestampUTC) "
                 "to the report's arrival"});
    const std::uint64_t lost = collected - std::min(collected, delivered);
    std::snprintf(
        note, sizeof note,
        "%llu reads collected, %llu in the LLRP clients' reports, %llu on the event "
        "stream; %llu LLRP requests refused or clients not connected",
        static_cast<unsigned long long>(collected), static_cast<unsigned long long>(delivered),
        static_cast<unsigned long long>(stream), static_cast<unsigned long long>(refused));
    figures.Add({"llrp.line.lost", "16 readers at line rate, each with its LLRP client: reads lost",
                 static_cast<double>(lost), "reads", "", NAN, NAN, "0 lost",
                 lost == 0 && ok && refused == 0 ? 1 : 0, note});
    figures.Add({"llrp.line.cpu", "16 readers at line rate, each with its LLRP client: service CPU",
                 cpu * 100, "% of a core", "", NAN, NAN, "< 12%", cpu < 0.12 ? 1 : 0,
                 "utime + stime of the service process, its event-stream client included"});
    clients.clear();
    serve.Terminate();
}

// The first service: 16 readers (their arguments in `args`) with an event-stream client and an
// MQTT subscriber through a mosquitto broker when there is one; then the hostile clients. Adds
// the serve.* and hostile.* figures.
void ServiceFigures(Figures& figures,
                    std::vector<std::unique_ptr<karvello::sim::StandardModule>>& modules,
                    std::vector<std::string> args, const fs::path& dir, const HostileSizes& sizes,
                    double seconds) {
    std::unique_ptr<Process> broker;
    int broker_port = 0;
    if (fs::exists("/usr/sbin/mosquitto")) {
        broker_port = FreePort();
        std::ofstream(dir / "mosquitto.conf")
            << "listener " << broker_port << " 127.0.0.1\nallow_anonymous true\n"
            << "max_queued_messages 1000000\nmax_inflight_messages 0\nlog_dest none\n";
        const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        broker =
            std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c",
                                                               (dir / "mosquitto.conf").string()},
                                      Launch{.stdout_fd = quiet, .stderr_fd = 2});
        close(quiet);
        std::this_thread::sleep_for(300ms);
        args.insert(args.end(),
                    {"--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker_port) + "/bench"});
    }

    Process serve(args, Launch{.stderr_fd = 2});
    const std::string url = serve.FirstLine(60s).value_or("");
    serve.CloseOutput();
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    httplib::Client api("127.0.0.1", port);
    api.set_bearer_token_auth(kToken);
    std::unique_ptr<MqttClient> mq;
    if (broker) {
        mq = std::make_unique<MqttClient>(broker_port);
        WaitFor([&] { return mq->subscribed.load(); }, 10s);
    }
    auto sse_owner = std::make_unique<StreamClient>(port);
    StreamClient& sse = *sse_owner;
    AwaitOnline(api);
    std::this_thread::sleep_for(300ms);  // the stream client connected

    const Bodies bodies = HugeBodies(port, serve.pid(), sizes);
    Crowded crowded = LatencyUnderCrowd(port, sizes);

    const Phase line = Run(api, serve.pid(), sse, mq.get(), seconds);
    std::vector<std::int64_t> lat;
    {
        std::lock_guard lk(sse.mu);
        lat.swap(sse.latency_us);
    }
    const double p50 = karvello::bench::Percentile(lat, 50) / 1000.0;
    const double p99 = karvello::bench::Percentile(lat, 99) / 1000.0;
    const std::uint64_t lost_sse = line.collected - std::min(line.collected, line.stream);
    const std::uint64_t lost_mqtt = mq ? line.collected - std::min(line.collected, line.mqtt) : 0;
    char note[256];
    std::snprintf(note, sizeof note,
                  "%llu reads collected in %.1f s; event stream %llu, MQTT %s; queue drops %llu",
                  static_cast<unsigned long long>(line.collected), line.seconds,
                  static_cast<unsigned long long>(line.stream),
                  mq ? std::to_string(line.mqtt).c_str() : "not run (no mosquitto)",
                  static_cast<unsigned long long>(line.dropped));
    figures.Add({"serve.line.lost", "16 readers at line rate: reads lost (event stream + MQTT)",
                 static_cast<double>(lost_sse + lost_mqtt), "reads", "", NAN, NAN, "0 lost",
                 lost_sse + lost_mqtt == 0 ? 1 : 0, note});
    figures.Add({"serve.line.cpu", "16 readers at line rate: service CPU", line.cpu_share * 100,
                 "% of a core", "", NAN, NAN, "< 10%", line.cpu_share < 0.10 ? 1 : 0,
                 std::to_string(
                     static_cast<long long>(static_cast<double>(line.collected) / line.seconds)) +
                     " reads/s; utime + stime of the service process"});
    figures.Add({"serve.line.latency.p50", "collection to event-stream client, median", p50, "ms",
                 "", NAN, NAN, "", -1, std::to_string(lat.size()) + " reads timed"});
    figures.Add({"serve.line.latency.p99", "collection to event-stream client, 99th percentile",
                 p99, "ms", "", NAN, NAN, "< 20 ms", p99 < 20 ? 1 : 0,
                 "the frame's collection time is in each read (ts)"});

    for (auto& m : modules) m->uhf().SetLoopPeriod(0ms);
    const Phase fast = Run(api, serve.pid(), sse, mq.get(), seconds);
    std::snprintf(note, sizeof note,
                  "%llu collected, %llu on the event stream, MQTT %s; queue drops %llu; CPU "
                  "%.0f%% of a core",
                  static_cast<unsigned long long>(fast.collected),
                  static_cast<unsigned long long>(fast.stream),
                  mq ? std::to_string(fast.mqtt).c_str() : "not run",
                  static_cast<unsigned long long>(fast.dropped - line.dropped),
                  fast.cpu_share * 100);
    const double collected_per_s = static_cast<double>(fast.collected) / fast.seconds;
    figures.Add({"serve.fast.rate",
                 "16 readers back to back: reads/s delivered to the event stream",
                 fast.delivered_per_s, "reads/s", "reads/s collected", collected_per_s,
                 fast.delivered_per_s / collected_per_s, "", -1, note});

    AddHostileFigures(figures, sizes, crowded, bodies, ResidentSize(serve.pid()));

    sse_owner.reset();
    serve.Terminate();
    mq.reset();
    if (broker) broker->Terminate();
}

}  // namespace

int main(int argc, char** argv) {
    const karvello::bench::Options opt = karvello::bench::ParseOptions(argc, argv);
    const double seconds = opt.smoke ? 1.0 : 10.0;
    const HostileSizes& sizes = opt.smoke ? kSmokeSizes : kFullSizes;
    // --llrp-only: the LLRP service's figures alone; --program=PATH: the karvello program to
    // measure instead of the one built with this benchmark (to compare two builds in turns).
    bool llrp_only = false;
    std::string program = KARVELLO_CLI;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--llrp-only") {
            llrp_only = true;
        } else if (a.starts_with("--program=")) {
            program = std::string(a.substr(10));
        } else {
            std::fprintf(stderr,
                         "bench_serve: unknown option %s (--smoke, --figures=PATH, --llrp-only, "
                         "--program=PATH)\n",
                         argv[i]);
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    // The crowd's connections beside the readers' terminals and the clients.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    const auto want_files = static_cast<rlim_t>(sizes.idle + sizes.slow + 512);
    if (files.rlim_cur < want_files) {
        files.rlim_cur = std::min(want_files, files.rlim_max);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    mosquitto_lib_init();

    std::vector<std::unique_ptr<karvello::sim::StandardModule>> modules;
    std::vector<std::string> args = {program, "serve", "--listen", "127.0.0.1:0"};
    for (int i = 0; i < kReaders; ++i) {
        auto m = std::make_unique<karvello::sim::StandardModule>();
        for (const char* epc :
             {"E2801160600002054F5A1C01", "300833B2DDD9014000000001", "E20000172211014418902A5B"}) {
            std::vector<std::uint8_t> b;
            for (int k = 0; k < 24; k += 2)
                b.push_back(
                    static_cast<std::uint8_t>(std::stoi(std::string(epc + k, 2), nullptr, 16)));
            m->uhf().Place(karvello::sim::Tag::Make(b));
        }
        m->uhf().SetLoopPeriod(kLinePeriod);
        m->Start();
        char spec[96];
        std::snprintf(spec, sizeof spec, "r%02d=%s", i + 1, m->device_path().c_str());
        args.insert(args.end(), {"--reader", spec});
        modules.push_back(std::move(m));
    }

    const fs::path dir =
        fs::temp_directory_path() / ("karvello-bench-serve-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path token = dir / "token";
    std::ofstream(token) << kToken << "\n";
    chmod(token.c_str(), 0600);
    args.insert(args.end(), {"--token-file", token.string()});
    Figures figures;
    if (!llrp_only) ServiceFigures(figures, modules, std::move(args), dir, sizes, seconds);
    LlrpFigures(figures, modules, program, token, seconds);
    fs::remove_all(dir);
    mosquitto_lib_cleanup();
    return figures.Write(opt.figures, "bench_serve") ? 0 : 1;
}

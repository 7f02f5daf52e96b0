// karvello serve as processes: SIGTERM ends every loop, and a fleet of two services publishes
// through a real mosquitto broker on loopback to one subscriber, without loss while the broker
// is not there yet and across a restart of it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "serve/hub.h"
#include "serve/mqtt.h"
#include "sim/standard_module.h"
#include "support/process.h"

namespace karvello {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Child = test::Process;
using test::Eventually;
using test::FreePort;
using test::TempDir;

bool Accepts(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Each of the signals that end a service (SIGHUP: the terminal or SSH session that ran it went
// away) ends the loop on the module, leaves the line quiet and exits with status 0.
TEST(ServeProcess, StopSignalsEndTheLoopAndExitCleanly) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        karvello::sim::StandardModule module;
        module.uhf().Place(
            karvello::sim::Tag::Make({0x30, 0x08, 0x33, 0xB2, 0xDD, 0xD9, 0x01, 0x40}));
        module.Start();
        const fs::path dir = TempDir("signal");
        Child serve({KARVELLO_CLI, "serve", "--listen", "127.0.0.1:0", "--inventory", "--reader",
                     "dock=" + module.device_path()},
                    dir / "serve.log");
        ASSERT_TRUE(serve.started());
        ASSERT_TRUE(Eventually([&] { return module.module().stats().loop_frames_sent > 20; }));
        EXPECT_EQ(serve.Terminate(sig), 0);
        EXPECT_FALSE(module.module().loop_running());
        EXPECT_EQ(module.module().LastRequest()->code, 0x06);
        const std::uint64_t sent = module.module().stats().frames_sent;
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(module.module().stats().frames_sent, sent) << "the line is not quiet";
        module.Stop();
        fs::remove_all(dir);
    }
}

// ---- MQTT ----------------------------------------------------------------------------------

class Broker {
public:
    // `settings`: more lines for mosquitto.conf (a password file, a certificate).
    explicit Broker(const fs::path& dir, const std::string& settings = "allow_anonymous true\n")
        : dir_(dir), port_(FreePort()) {
        std::ofstream conf(dir / "mosquitto.conf");
        conf << "listener " << port_ << " 127.0.0.1\n"
             << settings << "persistence true\n"
             << "persistence_location " << (dir / "").string() << "\n"
             << "max_queued_messages 1000000\n"
             // Run as whoever runs the test (started as root, mosquitto would otherwise switch to
             // its own user, which cannot write its store into the test's directory).
             << "user " << getpwuid(geteuid())->pw_name << "\n";
    }
    void Start() {
        child_ =
            std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c",
                                                             (dir_ / "mosquitto.conf").string()},
                                    dir_ / ("broker-" + std::to_string(++runs_) + ".log"));
        ASSERT_TRUE(Eventually([&] { return Accepts(port_); }, 10s)) << "mosquitto did not start";
    }
    // A clean stop: the broker writes its sessions and queued messages to its store.
    void Stop() { EXPECT_EQ(child_->Terminate(), 0); }
    int port() const { return port_; }

private:
    fs::path dir_;
    int port_;
    int runs_ = 0;
    std::unique_ptr<Child> child_;
};

// One MQTT client that collects what it receives, by topic.
class Subscriber {
public:
    Subscriber(const std::string& id, int port, const std::string& topic, bool clean)
        : topic_(topic) {
        mosq_ = mosquitto_new(id.c_str(), clean, this);
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_reconnect_delay_set(mosq_, 1, 2, false);
        mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(self)->topic_.c_str(), 1);
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<Subscriber*>(self)->subscribed_ = true;
        });
        mosquitto_message_callback_set(
            mosq_, [](mosquitto*, void* self, const mosquitto_message* msg) {
                auto* s = static_cast<Subscriber*>(self);
                std::lock_guard lk(s->mu_);
                s->messages_[msg->topic].emplace_back(static_cast<const char*>(msg->payload),
                                                      static_cast<std::size_t>(msg->payloadlen));
            });
        mosquitto_connect(mosq_, "127.0.0.1", port, 10);
        mosquitto_loop_start(mosq_);
    }
    ~Subscriber() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    bool subscribed() const { return subscribed_; }
    std::map<std::string, std::vector<std::string>> messages() {
        std::lock_guard lk(mu_);
        return messages_;
    }

private:
    std::string topic_;
    std::atomic<bool> subscribed_{false};
    mosquitto* mosq_ = nullptr;
    std::mutex mu_;
    std::map<std::string, std::vector<std::string>> messages_;
};

struct Received {
    std::set<std::uint64_t> seqs;
    std::uint64_t last = 0;  // the seq of the "stopped" state, the service's last message
};

std::map<std::string, Received> ByTopic(Subscriber& sub) {
    std::map<std::string, Received> out;
    for (const auto& [topic, payloads] : sub.messages()) {
        Received& r = out[topic];
        // A message carries one JSON object a line, of one reader, in order.
        for (const std::string& p : payloads) {
            std::istringstream lines(p);
            std::uint64_t prev = 0;
            for (std::string line; std::getline(lines, line);) {
                const auto j = nlohmann::json::parse(line);
                const auto seq = j["seq"].get<std::uint64_t>();
                EXPECT_TRUE(prev == 0 || seq == prev + 1) << topic << ": " << p;
                prev = seq;
                r.seqs.insert(seq);
                if (j["type"] == "status" && j.value("reason", "") == "stopped") r.last = seq;
            }
        }
    }
    return out;
}

TEST(ServeProcess, FleetPublishesToOneBrokerWithoutLossWhileItIsAway) {
    mosquitto_lib_init();
    const fs::path dir = TempDir("mqtt");
    Broker broker(dir);
    broker.Start();
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/fleet/";
    const std::vector<std::string> hosts = {"north", "south"};
    const std::vector<std::string> topics = {"fleet/north/virtual/events",
                                             "fleet/south/virtual/events"};
    {
        // A persistent session: the broker keeps the subscriber's messages while it is away too.
        Subscriber sub("karvello-test-fleet", broker.port(), "fleet/+/+/events", /*clean=*/false);
        ASSERT_TRUE(Eventually([&] { return sub.subscribed(); }));
        // The services start while the broker is away: they keep trying, and keep their reads.
        broker.Stop();
        std::vector<std::unique_ptr<Child>> serves;
        for (const std::string& h : hosts) {
            serves.push_back(std::make_unique<Child>(
                std::vector<std::string>{KARVELLO_CLI, "serve", "--listen", "127.0.0.1:0",
                                         "--inventory", "--mqtt", url + h},
                dir / (h + ".log")));
        }
        std::this_thread::sleep_for(1s);
        broker.Start();
        auto count = [&](std::size_t at_least) {
            const auto got = ByTopic(sub);
            for (const std::string& t : topics) {
                if (!got.count(t) || got.at(t).seqs.size() < at_least) return false;
            }
            return true;
        };
        ASSERT_TRUE(Eventually([&] { return count(100); })) << "no messages from both services";

        // The broker goes away while both services read on, and comes back.
        broker.Stop();
        std::this_thread::sleep_for(1500ms);
        broker.Start();
        const std::size_t before = ByTopic(sub)[topics[0]].seqs.size();
        ASSERT_TRUE(Eventually([&] { return count(before + 300); }))
            << "no messages after the restart";

        for (auto& s : serves) EXPECT_EQ(s->Terminate(), 0);
        // Every message of each service, from the first to its last ("stopped"), arrived.
        const bool complete = Eventually([&] {
            const auto got = ByTopic(sub);
            for (const std::string& t : topics) {
                if (!got.count(t)) return false;
                const Received& r = got.at(t);
                if (r.last == 0 || r.seqs.size() != r.last || *r.seqs.rbegin() != r.last)
                    return false;
            }
            return true;
        });
        const auto got = ByTopic(sub);
        for (const std::string& t : topics) {
            ASSERT_TRUE(got.count(t)) << t;
            const Received& r = got.at(t);
            EXPECT_NE(r.last, 0u) << t << ": the final state did not arrive";
            EXPECT_EQ(r.seqs.size(), r.last) << t << ": messages lost";
            EXPECT_EQ(*r.seqs.begin(), 1u) << t;
        }
        EXPECT_TRUE(complete);
    }
    // The retained state of each reader says it is offline.
    Subscriber late("karvello-test-status", broker.port(), "fleet/+/+/status", /*clean=*/true);
    ASSERT_TRUE(Eventually([&] { return late.messages().size() == 2; }, 10s));
    for (const auto& [topic, payloads] : late.messages())
        EXPECT_EQ(payloads.back(), "offline") << topic;
    broker.Stop();
    mosquitto_lib_cleanup();
    fs::remove_all(dir);
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A broker address that never answers, on loopback: a listening socket whose one place in its
// accept queue is taken, so that the kernel drops every further SYN (a blocking TCP connect then
// waits two minutes); or one that completes the TCP handshake and never says a word (the TLS
// handshake then waits for an answer that does not come).
class SilentBroker {
public:
    explicit SilentBroker(bool drop_syns) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, drop_syns ? 0 : 16);
        socklen_t n = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        if (drop_syns) {
            filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
    }
    ~SilentBroker() {
        if (filler_ >= 0) close(filler_);
        close(listener_);
    }
    SilentBroker(const SilentBroker&) = delete;
    SilentBroker& operator=(const SilentBroker&) = delete;
    int port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    int port_ = 0;
};

// A broker that does not answer delays neither the service nor its stop: the attempt is given
// up and reported, and SIGTERM during the next one ends the service at once.
TEST(ServeProcess, StopsAtOnceWhateverTheBrokerDoes) {
    struct Case {
        const char* what;
        bool drop_syns;
        const char* scheme;
    };
    for (const Case& c : {Case{"SYNs dropped", true, "mqtt"},
                          Case{"silent after the TCP handshake", false, "mqtts"}}) {
        SCOPED_TRACE(c.what);
        SilentBroker broker(c.drop_syns);
        const fs::path dir = TempDir("silent");
        const fs::path log = dir / "serve.log";
        Child serve(
            {KARVELLO_CLI, "serve", "--listen", "127.0.0.1:0", "--inventory", "--mqtt",
             std::string(c.scheme) + "://127.0.0.1:" + std::to_string(broker.port()) + "/site"},
            log);
        ASSERT_TRUE(serve.started());
        ASSERT_TRUE(Eventually(
            [&] { return ReadFile(log).find("no answer within") != std::string::npos; }, 30s))
            << ReadFile(log);
        EXPECT_EQ(serve.Terminate(SIGTERM, 10s), 0) << "no clean stop within 10 s\n"
                                                    << ReadFile(log);
        fs::remove_all(dir);
    }
}

// What the publisher reports, collected.
class Reports {
public:
    void Add(const std::string& line) {
        std::lock_guard lk(mu_);
        lines_.push_back(line);
    }
    std::vector<std::string> lines() {
        std::lock_guard lk(mu_);
        return lines_;
    }
    bool Has(const std::string& text) {
        for (const std::string& l : lines()) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

std::string Certificate(const fs::path& dir, const std::string& name, const std::string& san) {
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + name +
                            " -addext subjectAltName=" + san + " -keyout " +
                            (dir / (name + ".key")).string() + " -out " +
                            (dir / (name + ".pem")).string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return "certfile " + (dir / (name + ".pem")).string() + "\nkeyfile " +
           (dir / (name + ".key")).string() + "\nallow_anonymous true\n";
}

// Each way a connection fails is reported once, with its reason and what to do (and never the
// password), however often the publisher tries again; a recovery is reported too.
TEST(MqttPublisherTest, ReportsEachFailureOnceWithItsReason) {
    mosquitto_lib_init();
    const fs::path dir = TempDir("mqtt-failures");
    const std::string password = "not-the-password-7731";
    ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + (dir / "passwords").string() +
                           " karvello right-password >/dev/null 2>&1")
                              .c_str()),
              0);
    const std::string with_passwords =
        "allow_anonymous false\npassword_file " + (dir / "passwords").string() + "\n";
    struct Case {
        const char* what;
        std::string settings;  // the broker's
        bool running;          // the broker is there from the start
        bool tls;
        std::string ca_file;
        const char* reason;
    };
    const Case cases[] = {
        {"wrong password", with_passwords, true, false, "", "refused the login"},
        {"untrusted CA", Certificate(dir, "broker", "IP:127.0.0.1"), true, true, "", "not trusted"},
        {"certificate for another host", Certificate(dir, "elsewhere", "DNS:elsewhere.example"),
         true, true, (dir / "elsewhere.pem").string(), "does not name 127.0.0.1"},
        {"no broker yet", "allow_anonymous true\n", false, false, "", "Connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path bdir = dir / std::to_string(&c - cases);
        fs::create_directories(bdir);
        Broker broker(bdir, c.settings);
        if (c.running) broker.Start();
        karvello::serve::MqttOptions o;
        o.host = "127.0.0.1";
        o.port = broker.port();
        o.prefix = "site";
        o.tls = c.tls;
        o.ca_file = c.ca_file;
        o.username = "karvello";
        o.password = password;
        Reports reports;
        o.log = [&](const std::string& line) { reports.Add(line); };
        karvello::serve::Hub hub;
        karvello::serve::MqttPublisher publisher(hub, o, {"dock"});
        ASSERT_TRUE(Eventually([&] { return reports.Has(c.reason); }, 20s))
            << (reports.lines().empty() ? "nothing reported" : reports.lines().back());
        // Several more attempts (the backoff starts at 250 ms), no more lines.
        std::this_thread::sleep_for(1500ms);
        const auto lines = reports.lines();
        EXPECT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
        EXPECT_NE(lines[0].find("dock"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find(password), std::string::npos) << lines[0];
        if (!c.running) {
            // The broker comes: the recovery is reported, and the state word the connection
            // publishes first is counted like every message.
            broker.Start();
            EXPECT_TRUE(Eventually([&] { return reports.Has("connected to"); }, 20s));
            EXPECT_TRUE(Eventually([&] {
                const auto st = publisher.stats();
                return st.connected == 1 && st.published >= 1 && st.acknowledged == st.published;
            })) << publisher.stats().published
                << " published, " << publisher.stats().acknowledged << " acknowledged";
        }
        publisher.Stop();
        broker.Stop();
    }
    mosquitto_lib_cleanup();
    fs::remove_all(dir);
}

// A TCP relay on loopback to a broker. Cut() ends the first connection it relays and takes no
// new one from then on: the one place of its accept queue is taken, so the kernel drops every
// further SYN (a blocking TCP connect then waits two minutes).
class Relay {
public:
    explicit Relay(int broker_port) : broker_port_(broker_port) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(0);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 0);
        socklen_t n = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~Relay() {
        stopping_ = true;
        thread_.join();
        for (int fd : fds_) close(fd);
        close(listener_);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    int port() const { return port_; }
    void Cut() { cut_ = true; }

private:
    static sockaddr_in Loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    // One thread: accepts, and copies what one side of a relayed pair sends to the other.
    void Run() {
        std::map<int, int> peer;
        int first = -1;
        bool closed = false;
        while (!stopping_) {
            if (cut_ && !closed) {
                closed = true;
                const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const sockaddr_in a = Loopback(port_);
                connect(filler, reinterpret_cast<const sockaddr*>(&a), sizeof a);
                fds_.push_back(filler);
                if (first >= 0) {
                    shutdown(first, SHUT_RDWR);
                    shutdown(peer[first], SHUT_RDWR);
                }
            }
            std::vector<pollfd> p = {{listener_, static_cast<short>(closed ? 0 : POLLIN), 0}};
            for (const auto& each : peer) p.push_back({each.first, POLLIN, 0});
            if (poll(p.data(), p.size(), 20) <= 0) continue;
            if (p[0].revents & POLLIN) {
                const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                const int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const sockaddr_in b = Loopback(broker_port_);
                connect(up, reinterpret_cast<const sockaddr*>(&b), sizeof b);
                fds_.push_back(client);
                fds_.push_back(up);
                peer[client] = up;
                peer[up] = client;
                if (first < 0) first = client;
            }
            for (std::size_t i = 1; i < p.size(); ++i) {
                if (p[i].revents == 0 || !peer.count(p[i].fd)) continue;
                char buf[16384];
                const ssize_t n = read(p[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    const int other = peer[p[i].fd];
                    shutdown(other, SHUT_RDWR);
                    peer.erase(other);
                    peer.erase(p[i].fd);
                    continue;
                }
                [[maybe_unused]] const ssize_t w =
                    write(peer[p[i].fd], buf, static_cast<std::size_t>(n));
            }
        }
    }

    int broker_port_;
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fds_;
    std::atomic<bool> cut_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// While one reader's connection is being made again to a broker address that does not answer
// it, the other reader's messages go on reaching the broker.
TEST(MqttPublisherTest, OneConnectionBeingMadeHoldsUpNoOther) {
    mosquitto_lib_init();
    const fs::path dir = TempDir("mqtt-held");
    Broker broker(dir);
    broker.Start();
    Relay relay(broker.port());
    karvello::serve::MqttOptions o;
    o.host = "127.0.0.1";
    o.port = relay.port();
    o.prefix = "site";
    o.connect_limit = 60s;  // the attempt that gets no answer stays under way throughout
    o.log = [](const std::string&) {};
    karvello::serve::Hub hub;
    karvello::serve::MqttPublisher publisher(hub, o, {"a", "b"});
    // Both readers publish all along.
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        for (std::uint64_t seq = 1; feeding; ++seq) {
            for (const char* reader : {"a", "b"}) {
                auto m = std::make_shared<karvello::serve::Message>();
                m->reader = reader;
                m->type = "read";
                m->seq = seq;
                m->json = "{\"type\":\"read\",\"seq\":" + std::to_string(seq) + "}";
                hub.Publish(m);
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    ASSERT_TRUE(Eventually([&] { return publisher.stats().connected == 2; }));
    relay.Cut();
    ASSERT_TRUE(Eventually([&] { return publisher.stats().connected == 1; }));
    const std::uint64_t before = publisher.stats().acknowledged;
    EXPECT_TRUE(Eventually([&] { return publisher.stats().acknowledged >= before + 20; }))
        << publisher.stats().acknowledged - before << " acknowledged since the cut";
    EXPECT_EQ(publisher.stats().connected, 1);
    feeding = false;
    feeder.join();
    publisher.Stop();
    broker.Stop();
    mosquitto_lib_cleanup();
    fs::remove_all(dir);
}

// A service with many clients has descriptors past 1023, where select() cannot go: a connection
// made on one of them connects all the same.
TEST(MqttPublisherTest, ConnectsOnADescriptorPast1023) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 1200) GTEST_SKIP() << "fewer than 1200 descriptors allowed";
    mosquitto_lib_init();
    const fs::path dir = TempDir("mqtt-descriptors");
    Broker broker(dir);
    broker.Start();
    std::vector<int> held;  // the low descriptors, taken
    while (held.empty() || held.back() < 1100)
        held.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    {
        karvello::serve::MqttOptions o;
        o.host = "127.0.0.1";
        o.port = broker.port();
        o.prefix = "site";
        karvello::serve::Hub hub;
        karvello::serve::MqttPublisher publisher(hub, o, {"dock"});
        EXPECT_TRUE(Eventually([&] { return publisher.stats().connected == 1; }));
        publisher.Stop();
    }
    for (int fd : held) close(fd);
    broker.Stop();
    mosquitto_lib_cleanup();
    fs::remove_all(dir);
}

// Usage mistakes end with status 2 and say what to do, and a secret given by mistake is never
// quoted back (a secure channel's key given to the service's --key, which tells tags apart; a
// password inside the MQTT URL).
TEST(ServeProcess, RefusesUsageMistakesWithoutQuotingSecrets) {
    const fs::path dir = TempDir("usage");
    const std::string key = "0011223344556677C0FFEE8899AABBCC";
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"serve", "--key", key}, "--key-file"},
        {{"--key", key.substr(0, 30), "serve"}, "32 hex digits"},
        {{"serve", "--mqtt", "mqtt://karvello:" + key + "@broker/site"}, "--mqtt-password-file"},
        {{"--trace", (dir / "frames.txt").string(), "serve"}, "--trace"},
        {{"serve", "--reader", "dock\xFF=virtual"}, "UTF-8"},
        {{"serve", "--reader", "dock\xC0\xAF=virtual"}, "UTF-8"},      // an overlong '/'
        {{"serve", "--reader", "dock\xED\xA0\x80=virtual"}, "UTF-8"},  // a surrogate
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {KARVELLO_CLI};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        Child karvello(args, dir / "out.log");
        ASSERT_TRUE(karvello.started());
        EXPECT_EQ(karvello.Exit(30s), 2);
        const std::string out = ReadFile(dir / "out.log");
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(out.find("C0FFEE"), std::string::npos) << out;
    }
    EXPECT_FALSE(fs::exists(dir / "frames.txt"));
    fs::remove_all(dir);
}

// A key file that other users can read is used, with a warning that names it (and not the key).
TEST(ServeProcess, WarnsOfAKeyFileOthersCanRead) {
    const fs::path dir = TempDir("key-file");
    const fs::path keys = dir / "keys";
    std::ofstream(keys) << "key = 0011223344556677C0FFEE8899AABBCC\n"
                        << "iv = 102132435465768798A9BACBDCEDFE0F\n";
    fs::permissions(keys, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    Child serve({KARVELLO_CLI, "serve", "--listen", "127.0.0.1:0", "--key-file", keys.string(),
                 "--reader", "dock=virtual,secure"},
                dir / "serve.log");
    ASSERT_TRUE(serve.started());
    ASSERT_TRUE(Eventually([&] {
        return ReadFile(dir / "serve.log").find("serving") != std::string::npos;
    })) << ReadFile(dir / "serve.log");
    EXPECT_EQ(serve.Terminate(), 0);
    const std::string log = ReadFile(dir / "serve.log");
    EXPECT_NE(log.find(keys.string() + " can be read by other users"), std::string::npos) << log;
    EXPECT_EQ(log.find("C0FFEE"), std::string::npos) << log;
    fs::remove_all(dir);
}

}  // namespace
}  // namespace karvello

// The LLRP endpoints of a service in this process, two readers on virtual modules, each endpoint
// with a client on real loopback sockets (our codec).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "llrp/codec.h"
#include "serve/llrp_endpoint.h"
#include "serve/service.h"
#include "serve/virtual_module_port.h"
#include "sim/standard_module.h"
#include "support/llrp_peer.h"

namespace karvello::serve {
namespace {

using namespace std::chrono_literals;
using llrp::Node;
using Clock = std::chrono::steady_clock;

std::unique_ptr<sim::StandardModule> Module() {
    auto m = std::make_unique<sim::StandardModule>();
    m->uhf().Place(sim::Tag::Make({0x30, 0x08, 0x33, 0xB2, 0xDD, 0xD9, 0x01, 0x40, 0, 0, 0, 1}));
    return m;
}

std::uint64_t UtcMicros() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// A client of one endpoint: sends requests, and keeps when each message arrived, with the
// collection times of the reads its reports carry.
class Client {
public:
    struct Arrival {
        std::string name;
        Clock::time_point at;
        std::vector<std::uint64_t> first_seen;  // RO_ACCESS_REPORT: each read's, UTC us
    };

    explicit Client(int port) : fd_(testing::ConnectLlrp(port)) {
        EXPECT_GE(fd_, 0);
        thread_ = std::thread([this] { Run(); });
    }
    ~Client() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }

    void Send(Node body) { ASSERT_TRUE(testing::SendLlrp(fd_, next_id_++, std::move(body))); }
    // A factory reset and ROSpec 1, enabled.
    void Prepare() {
        for (Node& n : testing::PlainROSpec(1)) Send(std::move(n));
    }

    std::vector<Arrival> arrivals() {
        std::lock_guard lk(mu_);
        return arrivals_;
    }
    bool Has(const std::string& name) {
        for (const Arrival& a : arrivals())
            if (a.name == name) return true;
        return false;
    }

private:
    void Run() {
        std::vector<std::uint8_t> in;
        std::uint8_t buf[16384];
        for (;;) {
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return;
            const Clock::time_point now = Clock::now();
            in.insert(in.end(), buf, buf + n);
            testing::TakeMessages(in, [&](std::span<const std::uint8_t> bytes) {
                llrp::Message m;
                llrp::DecodeError e;
                Arrival a{"undecodable", now, {}};
                if (llrp::Decode(bytes, m, e)) {
                    a.name = m.body.name();
                    for (const Node* t : m.body.all("TagReportData"))
                        if (const Node* f = t->find("FirstSeenTimestampUTC"))
                            a.first_seen.push_back(f->num("Microseconds"));
                }
                std::lock_guard lk(mu_);
                arrivals_.push_back(std::move(a));
            });
        }
    }

    int fd_ = -1;
    std::uint32_t next_id_ = 1;
    std::mutex mu_;
    std::vector<Arrival> arrivals_;
    std::thread thread_;
};

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

// A module call of one endpoint (here its reader's inventory start, answered late by the
// module) holds up that endpoint alone: the other endpoint's reports of reads collected
// meanwhile arrive before the slow one's answer.
TEST(LlrpEndpoint, ModuleCallOfOneEndpointHoldsUpNoOther) {
    ServiceOptions o;
    o.port = 0;
    std::vector<std::shared_ptr<VirtualModulePort>> ports;
    for (const char* name : {"a", "b"}) {
        ports.push_back(std::make_shared<VirtualModulePort>(Module()));
        ReaderConfig r;
        r.name = name;
        r.port = "virtual";
        r.source = ports.back();
        o.readers.push_back(std::move(r));
    }
    Service service(std::move(o));
    service.Start();
    LlrpOptions lo;
    lo.endpoints = {{"a", "127.0.0.1", 0}, {"b", "127.0.0.1", 0}};
    LlrpServer llrp(lo, service);
    llrp.Start();
    {
        Client a(llrp.port(0));
        Client b(llrp.port(1));
        a.Prepare();
        b.Prepare();
        ASSERT_TRUE(Eventually([&] { return a.Has("ENABLE_ROSPEC_RESPONSE"); }));
        b.Send(Node::Of("START_ROSPEC").set("ROSpecID", 1));
        ASSERT_TRUE(Eventually([&] { return b.Has("RO_ACCESS_REPORT"); }));

        // Reader a's module answers its next requests 700 ms late (within their limits).
        for (int i = 0; i < 3; ++i)
            ports[0]->module().module().InjectFault(sim::Fault::Late(700ms));
        const std::uint64_t sent_us = UtcMicros();
        a.Send(Node::Of("START_ROSPEC").set("ROSpecID", 1));
        ASSERT_TRUE(Eventually([&] { return a.Has("START_ROSPEC_RESPONSE"); }, 20s));
        Clock::time_point answered{};
        for (const Client::Arrival& x : a.arrivals())
            if (x.name == "START_ROSPEC_RESPONSE") answered = x.at;
        // Reads of b collected well after a's request went out (100 ms, for the clocks'
        // granularity) reported at b well before a's answer (100 ms, for the threads' scheduling).
        int meanwhile = 0;
        for (const Client::Arrival& x : b.arrivals()) {
            for (const std::uint64_t first : x.first_seen)
                if (first > sent_us + 100'000 && x.at + 100ms < answered) ++meanwhile;
        }
        EXPECT_GT(meanwhile, 0) << "reader b's reports waited for reader a's module";
    }
    llrp.Stop();
    service.Stop();
}

}  // namespace
}  // namespace karvello::serve

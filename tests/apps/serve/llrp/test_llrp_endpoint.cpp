// The LLRP endpoints of a service in this process, two readers on virtual modules, each endpoint
// with a client on real loopback sockets (our codec).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <tuple>

#include "llrp/codec.h"
#include "serve/llrp_endpoint.h"
#include "serve/service.h"
#include "serve/virtual_module_port.h"
#include "sim/standard_module.h"
#include "support/llrp_peer.h"
#include "support/process.h"

namespace karvello::serve {
namespace {

using test::Eventually;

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
        std::vector<std::uint8_t> bytes;        // as it came
        llrp::Message message;                  // decoded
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
        testing::ReceiveMessages(
            fd_, [] { return Clock::now(); },
            [this](std::span<const std::uint8_t> bytes, Clock::time_point now) {
                llrp::Message m;
                llrp::DecodeError e;
                Arrival a{"undecodable", now, {}, {bytes.begin(), bytes.end()}, {}};
                if (llrp::Decode(bytes, m, e)) {
                    a.name = m.body.name();
                    for (const Node* t : m.body.all("TagReportData"))
                        if (const Node* f = t->find("FirstSeenTimestampUTC"))
                            a.first_seen.push_back(f->num("Microseconds"));
                    a.message = std::move(m);
                }
                std::lock_guard lk(mu_);
                arrivals_.push_back(std::move(a));
            });
    }

    int fd_ = -1;
    std::uint32_t next_id_ = 1;
    std::mutex mu_;
    std::vector<Arrival> arrivals_;
    std::thread thread_;
};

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

// Reports are written without the codec's message tree: for each content selector they are
// still exactly the bytes the codec writes for what they decode to, and hold what the selector
// asks for, for a 96-bit EPC (EPC_96) and another length (EPCData).
TEST(LlrpEndpoint, ReportsAreTheCodecsBytesForEverySelector) {
    struct Case {
        const char* what;
        std::vector<const char*> enabled;
        int pc_selectors;  // C1G2EPCMemorySelectors with EnablePCBits
    };
    const std::vector<Case> cases = {
        {"nothing but the EPC", {}, 0},
        {"the factory's",
         {"EnableROSpecID", "EnableAntennaID", "EnablePeakRSSI", "EnableFirstSeenTimestamp",
          "EnableLastSeenTimestamp", "EnableTagSeenCount", "EnableAccessSpecID"},
         0},
        {"everything, the PC bits twice",
         {"EnableROSpecID", "EnableSpecIndex", "EnableInventoryParameterSpecID", "EnableAntennaID",
          "EnablePeakRSSI", "EnableFirstSeenTimestamp", "EnableLastSeenTimestamp",
          "EnableTagSeenCount", "EnableAccessSpecID"},
         2},
    };
    auto module = std::make_unique<sim::StandardModule>();
    module->uhf().Place(
        sim::Tag::Make({0x30, 0x08, 0x33, 0xB2, 0xDD, 0xD9, 0x01, 0x40, 0, 0, 0, 1}));
    module->uhf().Place(sim::Tag::Make({0xE2, 0x80, 0x11, 0x60, 0x20, 0x00, 0x11, 0x22}));
    module->uhf().SetReport(true, true);
    ServiceOptions o;
    o.port = 0;
    ReaderConfig r;
    r.engine.layout = "len pc epc rssi antenna";
    r.name = "a";
    r.port = "virtual";
    r.source = std::make_shared<VirtualModulePort>(std::move(module));
    o.readers.push_back(std::move(r));
    Service service(std::move(o));
    service.Start();
    LlrpOptions lo;
    lo.endpoints = {{"a", "127.0.0.1", 0}};
    LlrpServer llrp(lo, service);
    llrp.Start();
    Client a(llrp.port(0));
    a.Prepare();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = a.arrivals().size();
        Node selector = Node::Of("TagReportContentSelector");
        for (const char* flag : c.enabled) selector.set(flag, 1);
        for (int i = 0; i < c.pc_selectors; ++i)
            selector.add(Node::Of("C1G2EPCMemorySelector").set("EnablePCBits", 1));
        Node spec = Node::Of("ROReportSpec").set("ROReportTrigger", 2).set("N", 1);
        spec.add(std::move(selector));
        a.Send(Node::Of("SET_READER_CONFIG").add(std::move(spec)));
        a.Send(Node::Of("START_ROSPEC").set("ROSpecID", 1));
        const auto reports = [&] {
            std::vector<Client::Arrival> all = a.arrivals();
            std::vector<Client::Arrival> out;
            for (std::size_t i = before; i < all.size(); ++i)
                if (all[i].name == "RO_ACCESS_REPORT") out.push_back(std::move(all[i]));
            return out;
        };
        // Both tags reported: one with each kind of EPC.
        ASSERT_TRUE(Eventually([&] {
            bool epc96 = false;
            bool epc_data = false;
            for (const Client::Arrival& x : reports()) {
                for (const Node* t : x.message.body.all("TagReportData")) {
                    epc96 = epc96 || t->find("EPC_96") != nullptr;
                    epc_data = epc_data || t->find("EPCData") != nullptr;
                }
            }
            return epc96 && epc_data;
        }));
        a.Send(Node::Of("STOP_ROSPEC").set("ROSpecID", 1));
        ASSERT_TRUE(Eventually([&] {
            const std::vector<Client::Arrival> all = a.arrivals();
            return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(),
                               [](const auto& x) { return x.name == "STOP_ROSPEC_RESPONSE"; });
        }));
        for (const Client::Arrival& x : reports()) {
            EXPECT_EQ(llrp::Encode(x.message), x.bytes);
            for (const Node* t : x.message.body.all("TagReportData")) {
                for (const char* flag :
                     {"EnableROSpecID", "EnableSpecIndex", "EnableInventoryParameterSpecID",
                      "EnableAntennaID", "EnablePeakRSSI", "EnableFirstSeenTimestamp",
                      "EnableLastSeenTimestamp", "EnableTagSeenCount"}) {
                    const bool on = std::find_if(c.enabled.begin(), c.enabled.end(), [&](auto f) {
                                        return std::string_view(f) == flag;
                                    }) != c.enabled.end();
                    std::string param = std::string(flag).substr(6);  // "Enable..."
                    if (param == "FirstSeenTimestamp" || param == "LastSeenTimestamp")
                        param += "UTC";
                    EXPECT_EQ(t->find(param) != nullptr, on) << param;
                }
                // The PC bits: the EPC's length in words (bits 15..11).
                const std::size_t epc_bytes = t->find("EPC_96") != nullptr ? 12 : 8;
                EXPECT_EQ(static_cast<int>(t->all("C1G2_PC").size()), c.pc_selectors);
                for (const Node* pc : t->all("C1G2_PC"))
                    EXPECT_EQ(pc->num("PC_Bits") >> 11, epc_bytes / 2);
                if (const Node* e = t->find("EPCData")) {
                    EXPECT_EQ(e->field("EPC").n, 64u);
                }
                // The values this test's ROSpec (ID 1, one AISpec, InventoryParameterSpec 1) gives.
                for (const auto& [param, field, value] :
                     {std::tuple{"ROSpecID", "ROSpecID", 1},
                      {"SpecIndex", "SpecIndex", 1},
                      {"InventoryParameterSpecID", "InventoryParameterSpecID", 1},
                      {"AntennaID", "AntennaID", 1}}) {
                    if (const Node* n = t->find(param)) {
                        EXPECT_EQ(n->num(field), static_cast<std::uint64_t>(value)) << param;
                    }
                }
                if (const Node* n = t->find("TagSeenCount")) {
                    EXPECT_GE(n->num("TagCount"), 1u);
                }
            }
        }
    }
    llrp.Stop();
    service.Stop();
}

}  // namespace
}  // namespace karvello::serve

// The service in this process, over real HTTP on loopback, with virtual modules on
// pseudo-terminals as its readers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "link/assembler.h"
#include "link/frame.h"
#include "protocol/commands.h"
#include "serve/hub.h"
#include "serve/reader.h"
#include "serve/service.h"
#include "serve/virtual_module_port.h"
#include "sim/standard_module.h"
#include "support/hex_bytes.h"
#include "support/process.h"
#include "support/pty_pair.h"

namespace karvello::serve {
namespace {

using test::Eventually;

using namespace std::chrono_literals;

const char* const kEpcs[] = {"E2801160600002054F5A1C01", "300833B2DDD9014000000001"};

// A virtual module with the two tags, reporting RSSI and antenna: the first tag at -52 dBm on
// antenna 2, the second at -67 dBm on antenna 1.
std::unique_ptr<sim::StandardModule> Module() {
    auto m = std::make_unique<sim::StandardModule>();
    const std::pair<std::int8_t, std::uint8_t> readings[] = {{-52, 2}, {-67, 1}};
    for (int i = 0; i < 2; ++i) {
        sim::Tag tag = sim::Tag::Make(test::Unhex(kEpcs[i]));
        tag.rssi = readings[i].first;
        tag.antenna = readings[i].second;
        m->uhf().Place(std::move(tag));
    }
    m->uhf().SetReport(true, true);
    return m;
}
constexpr const char* kLayout = "len pc epc rssi antenna";

struct Served {
    std::string name;
    std::shared_ptr<VirtualModulePort> port;
};

class ServeTest : public ::testing::Test {
protected:
    // Readers named a, b, ...: each a virtual module with the two tags.
    void StartService(int readers, const std::function<void(ServiceOptions&)>& adjust = {}) {
        ServiceOptions o;
        o.port = 0;
        o.timing.backoff_first = 50ms;
        o.timing.backoff_max = 200ms;
        for (int i = 0; i < readers; ++i) {
            Served s{std::string(1, static_cast<char>('a' + i)),
                     std::make_shared<VirtualModulePort>(Module())};
            ReaderConfig r;
            r.name = s.name;
            r.port = "virtual";
            r.source = s.port;
            r.inventory = true;
            r.engine.absence = 400ms;
            r.engine.layout = kLayout;
            o.readers.push_back(std::move(r));
            served_.push_back(s);
        }
        if (adjust) adjust(o);
        service_ = std::make_unique<Service>(std::move(o));
        service_->Start();
        client_ = std::make_unique<httplib::Client>("127.0.0.1", service_->port());
    }
    void TearDown() override {
        if (service_) service_->Stop();
    }

    nlohmann::json Get(const std::string& path, int expect = 200) {
        auto res = client_->Get(path.c_str());
        EXPECT_TRUE(res) << path;
        if (!res) return {};
        EXPECT_EQ(res->status, expect) << path << ": " << res->body;
        return nlohmann::json::parse(res->body);
    }
    nlohmann::json Post(const std::string& path, const nlohmann::json& body, int expect = 200) {
        auto res = client_->Post(path.c_str(), body.dump(), "application/json");
        EXPECT_TRUE(res) << path;
        if (!res) return {};
        EXPECT_EQ(res->status, expect) << path << ": " << res->body;
        return nlohmann::json::parse(res->body);
    }
    std::string State(const std::string& reader) {
        return Get("/api/readers/" + reader)["state"].get<std::string>();
    }
    std::uint64_t Reads(const std::string& reader) {
        return service_->Find(reader)->counters().reads;
    }

    std::vector<Served> served_;
    std::unique_ptr<Service> service_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(ServeTest, ReadersTagsAndInfo) {
    StartService(1);
    ASSERT_TRUE(Eventually([&] { return Get("/api/readers/a/tags").size() == 2; }));
    const auto readers = Get("/api/readers");
    ASSERT_EQ(readers.size(), 1u);
    EXPECT_EQ(readers[0]["id"], "a");
    EXPECT_EQ(readers[0]["state"], "inventory");
    EXPECT_TRUE(readers[0]["reason"].is_null());
    // The tag engine's table: counts, the reads' RSSI and antenna, the GS1 identity.
    std::map<std::string, nlohmann::json> tags;
    for (const auto& t : Get("/api/readers/a/tags")) tags[t["epc"].get<std::string>()] = t;
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_GE(tags[kEpcs[0]]["reads"].get<int>(), 1);
    EXPECT_EQ(tags[kEpcs[0]]["rssi"], -52);
    EXPECT_EQ(tags[kEpcs[0]]["antenna"], 2);
    EXPECT_EQ(tags[kEpcs[1]]["rssi"], -67);
    EXPECT_EQ(tags[kEpcs[1]]["antenna"], 1);
    EXPECT_FALSE(tags[kEpcs[0]].contains("uri"));  // E2...: not a GS1 encoding
    EXPECT_EQ(tags[kEpcs[1]]["uri"].get<std::string>().rfind("urn:epc:id:sgtin:", 0), 0u)
        << tags[kEpcs[1]];
    EXPECT_EQ(readers[0]["layout"], kLayout);
    // A request in the middle of the inventory pauses the loop; the tags stay.
    const auto info = Get("/api/readers/a/info");
    EXPECT_EQ(info["module"]["power"], 0x1E);
    EXPECT_EQ(info["state"], "inventory");
    EXPECT_EQ(Get("/api/readers/a/tags").size(), 2u);
}

TEST_F(ServeTest, TagMemoryReadAndWrite) {
    StartService(1, [](ServiceOptions& o) { o.allow_writes = true; });
    Post("/api/readers/a/write",
         {{"bank", "user"}, {"pointer", 2}, {"data", "CAFE BEEF"}, {"epc", kEpcs[1]}});
    const auto back =
        Post("/api/readers/a/read", {{"bank", 3}, {"pointer", 2}, {"count", 2}, {"epc", kEpcs[1]}});
    EXPECT_EQ(back["data"], "CAFEBEEF");
    // Data and EPC that together do not fit in one frame.
    const auto err =
        Post("/api/readers/a/write",
             {{"bank", "user"}, {"data", std::string(2040, '0')}, {"epc", kEpcs[1]}}, 400)["error"];
    EXPECT_EQ(err["reason"], "bad_request");
    EXPECT_NE(err["message"].get<std::string>().find("one frame"), std::string::npos) << err;
    // The other tag's user bank is untouched.
    EXPECT_EQ(Post("/api/readers/a/read",
                   {{"bank", "user"}, {"pointer", 2}, {"count", 2}, {"epc", kEpcs[0]}})["data"],
              "00000000");
}

// The karvello tool's target rule: an "epc" that is also another tag's PC + EPC could make the
// module act on that tag, so a read or write naming it is refused before it reaches a tag.
TEST_F(ServeTest, EpcThatIsAlsoAnotherTagsPcAndEpcIsRefused) {
    StartService(1, [](ServiceOptions& o) { o.allow_writes = true; });
    // kEpcs[0] is a 96-bit tag with PC 3000; this 112-bit tag's EPC is that PC + EPC.
    const std::string longer = std::string("3000") + kEpcs[0];
    Post("/api/readers/a/sim/tags", {{"epc", longer}}, 201);
    struct Case {
        const char* endpoint;
        nlohmann::json body;
    };
    const Case cases[] = {
        {"write", {{"bank", "user"}, {"data", "CAFE"}, {"epc", longer}}},
        {"read", {{"bank", "user"}, {"count", 1}, {"epc", longer}}},
    };
    for (const Case& c : cases) {
        const auto err = Post(std::string("/api/readers/a/") + c.endpoint, c.body, 409)["error"];
        EXPECT_EQ(err["reason"], "ambiguous_target") << c.endpoint;
        const std::string message = err["message"].get<std::string>();
        EXPECT_NE(message.find(longer + " is also the PC + EPC of tag " + kEpcs[0]),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find("nothing was sent to a tag"), std::string::npos) << message;
    }
    // Neither tag was written; each EPC that no other tag can be taken for still names its tag.
    for (const char* epc : {kEpcs[0], kEpcs[1]}) {
        EXPECT_EQ(
            Post("/api/readers/a/read", {{"bank", "user"}, {"count", 1}, {"epc", epc}})["data"],
            "0000")
            << epc;
    }
    Post("/api/readers/a/write", {{"bank", "user"}, {"data", "BEEF"}, {"epc", kEpcs[0]}});
    EXPECT_EQ(
        Post("/api/readers/a/read", {{"bank", "user"}, {"count", 1}, {"epc", kEpcs[0]}})["data"],
        "BEEF");
}

// More writes at once than a slow module answers within the wait: each request either ran on
// the module and was answered 200, or was answered 504 and never reaches the module, not even
// later (its job would then work on the handler's freed locals: ASan's heap-use-after-free).
TEST_F(ServeTest, RequestGivenUpByItsCallerNeverRuns) {
    StartService(1, [](ServiceOptions& o) {
        o.allow_writes = true;
        o.timing.call_wait = 800ms;
        o.readers[0].inventory = false;
    });
    sim::VirtualModule& module = served_[0].port->module().module();
    module.SetPacing(600);  // a write's reply takes about a third of a second
    constexpr int kWrites = 8;
    std::vector<int> http(kWrites, 0);
    {
        std::vector<std::thread> clients;
        for (int i = 0; i < kWrites; ++i) {
            clients.emplace_back([&, i] {
                httplib::Client c("127.0.0.1", service_->port());
                c.set_read_timeout(30, 0);
                // The pointer tells the writes apart on the module.
                const nlohmann::json body = {
                    {"bank", "user"}, {"pointer", i}, {"data", "CAFE"}, {"epc", kEpcs[1]}};
                if (auto res = c.Post("/api/readers/a/write", body.dump(), "application/json"))
                    http[i] = res->status;
            });
        }
        for (std::thread& t : clients) t.join();
    }
    EXPECT_GT(std::count(http.begin(), http.end(), 504), 0) << "the module was not slow enough";
    EXPECT_GT(std::count(http.begin(), http.end(), 200), 0);
    // Requests run in order: once a later one is answered, every earlier one that was going to
    // run has run.
    ASSERT_TRUE(Eventually(
        [&] {
            auto res = client_->Get("/api/readers/a/info");
            return res && res->status == 200;
        },
        30s));
    const std::uint8_t write = protocol::Row(protocol::Fn::UhfWriteOnceWithEpc).command.code;
    std::multiset<int> ran;
    for (const sim::Request& r : module.Requests()) {
        if (r.code == write && r.params.size() > 3) ran.insert(r.params[2] << 8 | r.params[3]);
    }
    std::multiset<int> answered;
    for (int i = 0; i < kWrites; ++i) {
        if (http[i] == 200) answered.insert(i);
    }
    EXPECT_EQ(ran, answered) << "the module got " << ran.size() << " writes, " << answered.size()
                             << " were answered 200";
}

TEST_F(ServeTest, FailuresNameTheirReasonAndHttpStatus) {
    StartService(1);
    struct Case {
        const char* method;
        std::string path;
        std::string body;
        int http;
        const char* reason;
    };
    const Case cases[] = {
        {"GET", "/api/readers/zz", "", 404, "not_found"},
        {"GET", "/api/readers/zz/tags", "", 404, "not_found"},
        {"GET", "/api/nothing", "", 404, "not_found"},
        // Bytes that are not UTF-8 in the path, quoted back in the message.
        {"GET", "/api/nothing%85", "", 404, "not_found"},
        {"GET", "/api/readers/z%FF%FEz/tags", "", 404, "not_found"},
        {"GET", "/api/events?reader=zz", "", 404, "not_found"},
        {"POST", "/api/readers/a/read", "{not json", 400, "bad_request"},
        {"POST", "/api/readers/a/read", R"({"bank":"flash","count":1})", 400, "bad_request"},
        {"POST", "/api/readers/a/read", R"({"bank":"user"})", 400, "bad_request"},
        {"POST", "/api/readers/a/read", R"({"bank":"user","count":1,"epc":"XYZ"})", 400,
         "bad_request"},
        // An EPC longer than a request frame holds: the client's mistake, not the link's.
        {"POST", "/api/readers/a/read",
         R"({"bank":"user","count":1,"epc":")" + std::string(2200, 'A') + "\"}", 400,
         "bad_request"},
        // The module answers: no tag has that EPC.
        {"POST", "/api/readers/a/read", R"({"bank":"user","count":1,"epc":"0102"})", 422, "status"},
        {"POST", "/api/readers/a/write", R"({"bank":"user","data":"0102"})", 403,
         "writes_disabled"},
        {"DELETE", "/api/readers/a/sim/tags/0102", "", 404, "not_found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        auto res = std::string(c.method) == "GET" ? client_->Get(c.path.c_str())
                   : std::string(c.method) == "POST"
                       ? client_->Post(c.path.c_str(), c.body, "application/json")
                       : client_->Delete(c.path.c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.http);
        const auto err = nlohmann::json::parse(res->body).at("error");
        EXPECT_EQ(err["reason"], c.reason);
        EXPECT_FALSE(err["message"].get<std::string>().empty());
        ASSERT_TRUE(err.contains("status"));
        if (std::string(c.reason) == "status") {
            EXPECT_EQ(err["status"], 0x02);  // the virtual module's "no tag"
        } else {
            EXPECT_TRUE(err["status"].is_null());
        }
    }
}

TEST_F(ServeTest, UnansweredRequestCarriesTheLinksReason) {
    StartService(1);
    EXPECT_EQ(Post("/api/readers/a/inventory/stop", {})["state"], "online");
    sim::Fault drop;
    drop.kind = sim::FaultKind::Drop;
    served_[0].port->module().module().InjectFault(drop);
    const auto err = Get("/api/readers/a/info", 504)["error"];
    EXPECT_EQ(err["reason"], "silent");
    EXPECT_TRUE(err["status"].is_null());
    EXPECT_NE(err["message"].get<std::string>().find("online request"), std::string::npos) << err;
    // The next request is answered again.
    EXPECT_EQ(Get("/api/readers/a/info")["module"]["power"], 0x1E);
}

// Reads an event stream until `enough` says so; returns the messages.
std::vector<nlohmann::json> Stream(
    int port, const std::string& path,
    const std::function<bool(const std::vector<nlohmann::json>&)>& enough) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5, 0);
    std::vector<nlohmann::json> got;
    std::string buffer;
    c.Get(path.c_str(), [&](const char* data, std::size_t n) {
        buffer.append(data, n);
        for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
            const std::string event = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            if (event.rfind("data: ", 0) == 0)
                got.push_back(nlohmann::json::parse(event.substr(6)));
        }
        return !enough(got);
    });
    return got;
}

TEST_F(ServeTest, EventStreamCarriesReadsAndEventsOfTheChosenReader) {
    StartService(2);
    const auto got = Stream(service_->port(), "/api/events?reader=b", [](const auto& m) {
        int reads = 0;
        for (const auto& j : m) reads += j["type"] == "read";
        return reads >= 20;
    });
    std::uint64_t last_seq = 0;
    for (const auto& m : got) {
        EXPECT_EQ(m["reader"], "b");
        // One sequence per reader, without gaps: a consumer sees any loss.
        if (last_seq != 0) {
            EXPECT_EQ(m["seq"].get<std::uint64_t>(), last_seq + 1);
        }
        last_seq = m["seq"].get<std::uint64_t>();
        EXPECT_TRUE(m.contains("ts"));
        if (m["type"] == "read") {
            EXPECT_TRUE(m["epc"] == kEpcs[0] || m["epc"] == kEpcs[1]) << m;
            EXPECT_EQ(m["rssi"], m["epc"] == kEpcs[0] ? -52 : -67) << m;
        }
        if (m["type"] == "arrive" && m["epc"] == kEpcs[1]) {
            EXPECT_TRUE(m.contains("uri")) << m;
        }
    }
}

// A wide collection window and a fast loop: each wake-up of the worker takes the many frames
// the line gathered meanwhile. Every read of the run reaches the stream, in the line's order:
// the module reports its two tags by turns, so a frame lost or moved would show.
TEST_F(ServeTest, FramesGatheredInOneWakeUpAreAllDeliveredInOrder) {
    StartService(1, [this](ServiceOptions& o) {
        o.timing.collect_window = 60ms;
        o.readers[0].inventory = false;
        served_[0].port->module().uhf().SetLoopPeriod(1ms);
    });
    std::thread requests([port = service_->port()] {
        httplib::Client c("127.0.0.1", port);
        std::this_thread::sleep_for(200ms);  // the stream is connected
        auto start = c.Post("/api/readers/a/inventory/start", "", "application/json");
        EXPECT_TRUE(start && start->status == 200);
        std::this_thread::sleep_for(500ms);
        auto stop = c.Post("/api/readers/a/inventory/stop", "", "application/json");
        EXPECT_TRUE(stop && stop->status == 200);
    });
    bool started = false;
    std::size_t seen = 0;
    const auto got = Stream(service_->port(), "/api/events?reader=a", [&](const auto& m) {
        bool stopped = false;
        for (; seen < m.size(); ++seen) {
            if (m[seen]["type"] != "status") continue;
            started = started || m[seen]["state"] == "inventory";
            stopped = started && m[seen]["state"] == "online";
        }
        return stopped;
    });
    requests.join();
    ASSERT_TRUE(started);
    std::uint64_t reads = 0;
    std::string last_epc;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i]["type"] == "read") {
            ++reads;
            const std::string epc = got[i]["epc"];
            if (!last_epc.empty()) {
                EXPECT_NE(epc, last_epc) << "read " << reads << ": " << got[i];
            }
            last_epc = epc;
        }
        if (i == 0) continue;
        EXPECT_EQ(got[i]["seq"].get<std::uint64_t>(), got[i - 1]["seq"].get<std::uint64_t>() + 1)
            << got[i];
        EXPECT_GE(got[i]["ts"].get<double>(), got[i - 1]["ts"].get<double>()) << got[i];
    }
    EXPECT_GT(reads, 100u);
    EXPECT_EQ(reads, Reads("a"));
}

// Summaries and once-a-window reports, when asked for, come on the same stream as the reads.
TEST_F(ServeTest, SummariesAndReportsWhenAskedFor) {
    StartService(1, [](ServiceOptions& o) {
        o.readers[0].engine.summary_every = 100ms;
        o.readers[0].engine.report_window = 150ms;
    });
    const auto got = Stream(service_->port(), "/api/events", [](const auto& m) {
        std::set<std::string> seen;
        for (const auto& j : m) {
            if (j["type"] == "summary" || j["type"] == "report") {
                seen.insert(j["type"].template get<std::string>() +
                            j["epc"].template get<std::string>());
            }
        }
        return seen.size() == 4;
    });
    std::map<std::string, int> reports;
    for (const auto& m : got) {
        if (m["type"] == "report") ++reports[m["epc"].get<std::string>()];
        if (m["type"] == "summary") {
            EXPECT_GE(m["reads"].get<int>(), 1) << m;
        }
    }
    EXPECT_EQ(reports.size(), 2U);
}

TEST_F(ServeTest, RemovedTagDepartsAndInventoryStops) {
    StartService(1);
    ASSERT_TRUE(Eventually([&] { return Get("/api/readers/a/tags").size() == 2; }));
    client_->Delete((std::string("/api/readers/a/sim/tags/") + kEpcs[0]).c_str());
    ASSERT_TRUE(Eventually([&] { return Get("/api/readers/a/tags").size() == 1; }));
    EXPECT_EQ(Get("/api/readers/a/tags")[0]["epc"], kEpcs[1]);

    EXPECT_EQ(Post("/api/readers/a/inventory/stop", {})["state"], "online");
    EXPECT_TRUE(Get("/api/readers/a/tags").empty());
    EXPECT_FALSE(served_[0].port->module().module().loop_running());
    const auto reads = Reads("a");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Reads("a"), reads);
    EXPECT_EQ(Post("/api/readers/a/inventory/start", {})["state"], "inventory");
    EXPECT_TRUE(Eventually([&] { return Reads("a") > reads; }));
}

TEST_F(ServeTest, UnpluggedReaderGoesOfflineAndResumesWithoutTakingOthersDown) {
    StartService(2);
    ASSERT_TRUE(Eventually([&] { return Reads("a") > 0 && Reads("b") > 0; }));
    served_[0].port->HangUp();
    ASSERT_TRUE(Eventually([&] { return service_->Find("a")->counters().reopens >= 1; }));
    EXPECT_GE(service_->Find("a")->counters().failures["hangup"], 1u);
    // The inventory resumes by itself on the new line, and b never stopped.
    const auto a = Reads("a");
    const auto b = Reads("b");
    EXPECT_TRUE(Eventually([&] { return Reads("a") > a && Reads("b") > b; }));
    EXPECT_EQ(State("a"), "inventory");
}

TEST_F(ServeTest, MissingDeviceStaysOfflineWithItsReason) {
    StartService(1, [](ServiceOptions& o) {
        ReaderConfig r;
        r.name = "gone";
        r.port = "/dev/karvello-no-such-port";
        r.source = std::make_shared<DevicePort>(r.port);
        r.inventory = true;
        o.readers.push_back(std::move(r));
    });
    ASSERT_TRUE(Eventually([&] { return Get("/api/readers/gone")["reason"] == "open"; }));
    const auto r = Get("/api/readers/gone");
    EXPECT_EQ(r["state"], "offline");
    EXPECT_NE(r["message"].get<std::string>().find("No such file"), std::string::npos) << r;
    const auto err = Get("/api/readers/gone/info", 503)["error"];
    EXPECT_EQ(err["reason"], "offline");
    // The other reader is unaffected.
    EXPECT_TRUE(Eventually([&] { return Reads("a") > 0; }));
}

TEST_F(ServeTest, StopLeavesEveryLineQuiet) {
    StartService(2);
    ASSERT_TRUE(Eventually([&] { return Reads("a") > 0 && Reads("b") > 0; }));
    service_->Stop();
    for (const Served& s : served_) {
        EXPECT_FALSE(s.port->module().module().loop_running()) << s.name;
        EXPECT_EQ(s.port->module().module().LastRequest()->code, 0x06) << s.name;
    }
}

TEST_F(ServeTest, MetricsCountReadsEventsAndFailures) {
    StartService(1);
    ASSERT_TRUE(Eventually([&] { return Reads("a") >= 10; }));
    auto res = client_->Get("/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/plain", 0), 0u);
    std::map<std::string, double> values;
    std::istringstream lines(res->body);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.rfind(' ');
        ASSERT_NE(space, std::string::npos) << line;
        values[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    EXPECT_GE(values["karvello_reads_total{reader=\"a\"}"], 10);
    EXPECT_EQ(values["karvello_events_total{reader=\"a\",type=\"arrive\"}"], 2);
    EXPECT_EQ(values["karvello_reader_state{reader=\"a\",state=\"inventory\"}"], 1);
    EXPECT_TRUE(values.count("karvello_queue_dropped_total{consumer=\"stream\"}"));
}

TEST(HubTest, FullQueueDropsTheOldestAndCountsThem) {
    Hub hub;
    auto slow = hub.Subscribe("", 3);
    auto only_b = hub.Subscribe("b", 10);
    for (int i = 1; i <= 5; ++i) {
        auto m = std::make_shared<Message>();
        m->reader = i == 5 ? "b" : "a";
        m->seq = static_cast<std::uint64_t>(i);
        hub.Publish(m);
    }
    std::vector<MessagePtr> got;
    EXPECT_TRUE(slow->Take(got, 0ms));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]->seq, 3u);
    EXPECT_EQ(got[2]->seq, 5u);
    EXPECT_EQ(slow->dropped(), 2u);
    got.clear();
    only_b->Take(got, 0ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->seq, 5u);
    EXPECT_EQ(hub.dropped(), 2u);
    hub.Unsubscribe(slow);
    EXPECT_EQ(hub.dropped(), 2u);  // still counted once the client has gone
}

TEST(MqttUrlTest, TakesTheAddressFormsAndRefusesWhatTheyDoNotAllow) {
    struct Case {
        const char* url;
        const char* host;  // nullptr: refused
        int port;
        const char* prefix;
    };
    const Case cases[] = {
        {"mqtt://broker:1884/fleet/", "broker", 1884, "fleet"},
        {"mqtts://broker", "broker", 8883, "karvello"},
        {"mqtt://[::1]:1885/a/b", "::1", 1885, "a/b"},
        {"mqtt://[fe80::1]", "fe80::1", 1883, "karvello"},
        {"mqtt://h:00080/p", "h", 80, "p"},
        // Refused: an IPv6 address without brackets (it used to read as host ":" port 1), text
        // after the brackets, a colon without a port, and a port stoi would have taken.
        {"mqtt://::1", nullptr, 0, nullptr},
        {"mqtt://fe80::1:1883/p", nullptr, 0, nullptr},
        {"mqtt://[::1]junk/p", nullptr, 0, nullptr},
        {"mqtt://host:/p", nullptr, 0, nullptr},
        {"mqtt://host: 80/p", nullptr, 0, nullptr},
        {"mqtt://host:+80/p", nullptr, 0, nullptr},
        {"mqtt://host:65536", nullptr, 0, nullptr},
        {"mqtt://host:99999999999", nullptr, 0, nullptr},
        {"mqtt://ho]st", nullptr, 0, nullptr},
        {"mqtts://[fe8[fe8]", nullptr, 0, nullptr},
        {"mqtt://[::1", nullptr, 0, nullptr},
        {"mqtt:///p", nullptr, 0, nullptr},
        {"mqtt://h/a/#", nullptr, 0, nullptr},
        {"http://h", nullptr, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        if (c.host == nullptr) {
            EXPECT_THROW(ParseMqttUrl(c.url), std::invalid_argument);
            continue;
        }
        const MqttOptions o = ParseMqttUrl(c.url);
        EXPECT_EQ(o.host, c.host);
        EXPECT_EQ(o.port, c.port);
        EXPECT_EQ(o.prefix, c.prefix);
    }
    // A password in the URL is refused (ps shows the command line), and never quoted back, not
    // even where the URL is wrong otherwise too.
    for (const char* url :
         {"mqtt://karvello:hunter2-s3cret@broker/p", "mqtts://u:hunter2/s3cret@broker:1883/p",
          "mqtt://u:hunter2-s3cret@broker:99999/p", "http://u:hunter2-s3cret@h"}) {
        SCOPED_TRACE(url);
        try {
            ParseMqttUrl(url);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("***@"), std::string::npos) << e.what();
        }
    }
}

// ---- Security ------------------------------------------------------------------------------

TEST(ServeOptionsTest, RefusesWhatWouldBeUnsafe) {
    auto with_reader = [](ServiceOptions o, int secure_readers) {
        for (int i = 0; i < std::max(secure_readers, 1); ++i) {
            ReaderConfig r;
            r.name = "r" + std::to_string(i);
            r.source = std::make_shared<DevicePort>("/dev/null");
            if (i < secure_readers) r.keys = Keys{};
            o.readers.push_back(std::move(r));
        }
        return o;
    };
    struct Case {
        const char* what;
        std::function<void(ServiceOptions&)> set;
        int secure_readers;
        const char* message;
    };
    const Case cases[] = {
        {"any address without a token", [](ServiceOptions& o) { o.host = "0.0.0.0"; }, 0,
         "--token-file"},
        {"a LAN address without a token", [](ServiceOptions& o) { o.host = "192.0.2.7"; }, 0,
         "--token-file"},
        {"a certificate without its key", [](ServiceOptions& o) { o.tls_cert = "c.pem"; }, 0,
         "--tls-key"},
        {"two secure readers in one process", [](ServiceOptions&) {}, 2,
         "only one reader per process"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceOptions o;
        c.set(o);
        try {
            Service s(with_reader(std::move(o), c.secure_readers));
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    ServiceOptions loop;
    loop.host = "127.0.0.2";
    EXPECT_NO_THROW(Service s(with_reader(std::move(loop), 1)));
}

TEST_F(ServeTest, TokenIsRequiredOnEveryEndpoint) {
    StartService(1, [](ServiceOptions& o) { o.token = "s3cret-token"; });
    for (const char* path :
         {"/", "/api/readers", "/api/readers/a/tags", "/metrics", "/api/events"}) {
        SCOPED_TRACE(path);
        auto denied = client_->Get(path);
        ASSERT_TRUE(denied);
        EXPECT_EQ(denied->status, 401);
        EXPECT_EQ(nlohmann::json::parse(denied->body)["error"]["reason"], "unauthorized");
        auto wrong = client_->Get(path, {{"Authorization", "Bearer s3cret-tokeN"}});
        EXPECT_EQ(wrong->status, 401);
    }
    for (const char* path : {"/", "/api/readers", "/metrics"}) {
        auto ok = client_->Get(path, {{"Authorization", "Bearer s3cret-token"}});
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->status, 200) << path;
    }
    auto query = client_->Get("/api/readers?access_token=s3cret-token");
    EXPECT_EQ(query->status, 200);
}

TEST_F(ServeTest, ServesHttpsWithTheGivenCertificate) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("karvello-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string cert = (dir / "cert.pem").string();
    const std::string key = (dir / "key.pem").string();
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key +
        " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    StartService(1, [&](ServiceOptions& o) {
        o.tls_cert = cert;
        o.tls_key = key;
        o.limits.head_time = 1500ms;
    });
    EXPECT_EQ(service_->url().rfind("https://", 0), 0u);
    // A ClientHello sent a byte at a time: the handshake counts toward the head's deadline,
    // and the connection is cut by it, whatever the pace.
    const int slow = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(service_->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const unsigned char hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC, 0x03};
    std::size_t sent = 0;
    bool cut = false;
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         !cut && std::chrono::steady_clock::now() < until;) {
        pollfd p{slow, POLLIN, 0};
        cut = poll(&p, 1, 300) > 0 ||
              send(slow, hello + sent % sizeof hello, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0;
        ++sent;
    }
    close(slow);
    EXPECT_TRUE(cut) << "a handshake a byte at a time was never cut";
    httplib::SSLClient tls("127.0.0.1", service_->port());
    tls.set_ca_cert_path(cert.c_str());
    tls.enable_server_certificate_verification(true);
    auto res = tls.Get("/api/readers");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    // Plain HTTP gets no answer from the TLS port.
    EXPECT_FALSE(client_->Get("/api/readers"));
    std::filesystem::remove_all(dir);
}

TEST_F(ServeTest, OneSecureReaderServesThroughTheKeystreams) {
    Keys keys;
    for (std::size_t i = 0; i < 16; ++i) {
        keys.key[i] = static_cast<std::uint8_t>(0xA0 + i);
        keys.iv[i] = static_cast<std::uint8_t>(i);
    }
    auto module = Module();
    module->module().SetKey(keys.key, keys.iv);
    auto port = std::make_shared<VirtualModulePort>(std::move(module));
    StartService(1, [&](ServiceOptions& o) {
        ReaderConfig r;
        r.name = "safe";
        r.port = "virtual";
        r.source = port;
        r.keys = keys;
        r.inventory = true;
        r.engine.layout = kLayout;
        o.readers.push_back(std::move(r));
    });
    ASSERT_TRUE(Eventually([&] { return Get("/api/readers/safe/tags").size() == 2; }));
    EXPECT_EQ(Get("/api/readers/safe")["secure"], true);
    // A request pauses the secure loop and resumes it, keystreams in step.
    EXPECT_EQ(Get("/api/readers/safe/info")["module"]["power"], 0x1E);
    const auto reads = Reads("safe");
    EXPECT_TRUE(Eventually([&] { return Reads("safe") > reads; }));
}

}  // namespace
}  // namespace karvello::serve

namespace karvello::serve {
namespace {

using test::Cat;
using test::Head;
using test::Tail;

// The module's side of a pseudo-terminal, played by the test: it answers the reader's stop,
// opening probe and loop start, and the test writes the loop's bytes itself, in the pieces it
// chooses.
class ScriptedModule {
public:
    explicit ScriptedModule(int master) : master_(master) {
        thread_ = std::thread([this] { Answer(); });
    }
    ~ScriptedModule() {
        stop_ = true;
        thread_.join();
    }
    void Write(const Bytes& b) const {
        ASSERT_EQ(write(master_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }

private:
    void Answer() {
        std::uint8_t frame[kFrameBufferSize];
        FrameAssembler fa(frame, kMinRequestFrame);
        ClearStream clear;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            std::uint8_t in[256];
            const ssize_t n = read(master_, in, sizeof in);
            for (ssize_t i = 0; i < n; ++i) {
                const auto step = fa.Feed(in[i], clear);
                if (step == FrameAssembler::Step::TrailerBad)
                    fa = FrameAssembler(frame, kMinRequestFrame);
                if (step != FrameAssembler::Step::Complete) continue;
                const std::uint8_t code = frame[3];
                fa = FrameAssembler(frame, kMinRequestFrame);
                std::uint8_t out[kFrameBufferSize];
                int size = 0;
                if (code == protocol::Row(protocol::Fn::UhfStopOperation).command.code) {
                    size = BuildFrame(out, nullptr, code, {std::uint8_t{0x00}});
                } else if (code == protocol::Row(protocol::Fn::UhfGetPower).command.code) {
                    size = BuildFrame(out, nullptr, code, {std::uint8_t{0x00}, std::uint8_t{30}});
                } else if (code ==
                           protocol::Row(protocol::Fn::UhfStartInventoryLoop).command.code) {
                    size = BuildFrame(out, nullptr, code, {std::uint8_t{0x01}});
                }
                if (size > 0) {
                    EXPECT_EQ(write(master_, out, static_cast<std::size_t>(size)), size);
                }
            }
        }
    }

    int master_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An inventory loop frame of one tag ("len pc epc"), its EPC twelve bytes of `tag`.
Bytes LoopFrame(std::uint8_t tag) {
    std::uint8_t payload[16] = {0x00, 14, 0x30, 0x00};  // status, PC + EPC bytes, PC
    for (int i = 4; i < 15; ++i) payload[i] = 0x11;
    payload[15] = tag;
    std::uint8_t out[kFrameBufferSize];
    const int n =
        BuildFrame(out, nullptr, protocol::Row(protocol::Fn::UhfStartInventoryLoop).command.code,
                   {karvello::Bytes(payload, 16)});
    return Bytes(out, out + n);
}

std::string Epc(std::uint8_t tag) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", tag);
    return std::string(22, '1') + hex;
}

// The plain reader's loop frames, taken through the C++ layer's stream: each piece is on the
// line only once the reader has read the one before, so a frame cut between two pieces spans two
// reads. Every frame must come out whole and in order, and what is not a loop frame counted
// under the library's reason words (and nothing else: an empty line after a collection window is
// no hang-up). Noise before a frame is skipped by the library's receiver on its way to the
// frame: no failure of its own.
TEST(LoopFramesTest, FramesAcrossReadsAndNoiseBetweenThem) {
    const Bytes a = LoopFrame(0xA1), b = LoopFrame(0xB2), c = LoopFrame(0xC3);
    Bytes bad = LoopFrame(0xDD);
    bad.back() ^= 0xFF;
    std::uint8_t other[kFrameBufferSize];
    const int other_size =
        BuildFrame(other, nullptr, protocol::Row(protocol::Fn::UhfGetPower).command.code,
                   {std::uint8_t{0x00}, std::uint8_t{30}});
    const Bytes wrong(other, other + other_size);
    const Bytes noise = {0x00, 0x01, 0x02};
    struct Case {
        const char* name;
        std::vector<Bytes> pieces;
        std::vector<std::uint8_t> reads;  // the tags read, in order
        std::map<std::string, std::uint64_t> failures;
    };
    const Case cases[] = {
        {"many frames in one read", {Cat({a, b, c, a, b})}, {0xA1, 0xB2, 0xC3, 0xA1, 0xB2}, {}},
        {"a frame cut in its body",
         {Cat({a, Head(b, 9)}), Cat({Tail(b, 9), c})},
         {0xA1, 0xB2, 0xC3},
         {}},
        {"a frame cut in its header", {Head(a, 2), Cat({Tail(a, 2), b})}, {0xA1, 0xB2}, {}},
        {"a frame in three reads", {Head(a, 1), Head(Tail(a, 1), 10), Tail(a, 11)}, {0xA1}, {}},
        {"noise between frames", {Cat({a, noise}), Cat({noise, b})}, {0xA1, 0xB2}, {}},
        {"noise before the first frame", {Cat({noise, a, noise, b})}, {0xA1, 0xB2}, {}},
        {"a bad trailer between frames", {Cat({a, bad, c})}, {0xA1, 0xC3}, {{"bad_crc", 1}}},
        {"another command's frame", {Cat({a, wrong}), b}, {0xA1, 0xB2}, {{"wrong_code", 1}}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        test::PtyPair pty;
        ASSERT_TRUE(pty.ok());
        ScriptedModule module(pty.master);
        Hub hub;
        auto sub = hub.Subscribe("", 1000);
        ReaderConfig config;
        config.name = "r";
        config.port = pty.slave_path;
        config.source = std::make_shared<DevicePort>(pty.slave_path);
        config.inventory = true;
        config.engine.layout = "len pc epc";
        Timing timing;
        timing.loop_silence = 60s;
        Reader reader(config, hub, timing);
        reader.Start();
        ASSERT_TRUE(Eventually([&] { return reader.state() == ReaderState::Inventory; }));
        for (const Bytes& piece : tc.pieces) {
            module.Write(piece);
            // Read by the reader (the line's input queue is the same from either end's view).
            ASSERT_TRUE(Eventually([&] {
                int waiting = -1;
                return ioctl(pty.slave, FIONREAD, &waiting) == 0 && waiting == 0;
            }));
        }
        ASSERT_TRUE(Eventually([&] {
            const auto now = reader.counters();
            std::uint64_t failed = 0;
            for (const auto& [reason, n] : now.failures) failed += n;
            std::uint64_t want = 0;
            for (const auto& [reason, n] : tc.failures) want += n;
            return now.replies >= tc.reads.size() && failed >= want;
        }));
        reader.Stop();
        const auto counters = reader.counters();
        EXPECT_EQ(counters.replies, tc.reads.size());
        EXPECT_EQ(counters.failures, tc.failures);
        std::vector<MessagePtr> got;
        sub->TakeNow(got, 1000);
        std::vector<std::string> epcs;
        for (const MessagePtr& m : got) {
            // A frame the layout did not fit would be a raw read: its JSON then shows here.
            if (m->type == "read")
                epcs.push_back(nlohmann::json::parse(m->json).value("epc", m->json));
        }
        std::vector<std::string> want;
        for (std::uint8_t t : tc.reads) want.push_back(Epc(t));
        EXPECT_EQ(epcs, want);
    }
}

}  // namespace
}  // namespace karvello::serve

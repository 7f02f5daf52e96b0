// The C++ layer's Session against the virtual module on a pseudo-terminal: a reader's life from
// open to close, a loop an earlier run left going, the hang-up and the reconnect on the new line,
// a silent module, a port that is not there, and commands between two loop replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "karvello/session.h"
#include "sim/standard_module.h"
#include "support/field_epcs.h"
#include "support/hex_bytes.h"
#include "support/sim_port.h"

namespace {

using namespace karvello;        // NOLINT(google-build-using-namespace)
using namespace karvello::test;  // NOLINT(google-build-using-namespace)
using namespace std::chrono_literals;

const std::set<std::string> kArrivals = {"arrive " + kEpcA, "arrive " + kEpcB};
const std::set<std::string> kDepartures = {"depart " + kEpcA, "depart " + kEpcB};

// What the session told, in order, as words: "connect", "offline Line hangup", "inventory on",
// "arrive <EPC>", ...
struct Log : SessionListener {
    void OnConnect(Reader& reader) override {
        EXPECT_TRUE(reader.is_open());
        lines.push_back("connect");
    }
    void OnDisconnect(const Disconnect& d) override {
        static const char* const kStages[] = {"Open", "Check", "Start", "Line", "Closed"};
        lines.push_back(std::string("offline ") + kStages[static_cast<int>(d.stage)] + " " +
                        Word(d.failure.reason));
        retries.push_back(d.retry_in);
    }
    void OnInventory(bool running) override {
        lines.push_back(running ? "inventory on" : "inventory off");
    }
    void OnReply(TimePoint /*taken*/) override { ++replies; }
    void OnEvent(const Event& e) override {
        lines.push_back(std::string(EventName(e.kind)) + " " + Hex(e.tag.epc));
    }
    void OnFailure(const Failure& f) override { failures.push_back(f.reason); }

    static std::string Word(Reason r) {
        static const std::map<Reason, std::string> kWords = {{Reason::Hangup, "hangup"},
                                                             {Reason::Silent, "silent"},
                                                             {Reason::Open, "open"},
                                                             {Reason::Closed, "closed"}};
        const auto it = kWords.find(r);
        return it != kWords.end() ? it->second : "other";
    }
    std::size_t Count(const std::string& line) const {
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
    // The lines from `from` on that start with `prefix`.
    std::set<std::string> Set(const std::string& prefix, std::size_t from = 0) const {
        std::set<std::string> s;
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i].rfind(prefix, 0) == 0) s.insert(lines[i]);
        }
        return s;
    }
    std::size_t Find(const std::string& line, std::size_t from = 0) const {
        const auto it =
            std::find(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), line);
        return static_cast<std::size_t>(it - lines.begin());
    }

    std::vector<std::string> lines;
    std::vector<std::chrono::milliseconds> retries;
    std::vector<Reason> failures;
    std::size_t replies = 0;
};

class SessionTest : public ::testing::TestWithParam<Channel> {
protected:
    void SetUp() override {
        sim.module().SetKey(kTestKey, kTestIv);
        sim.uhf().SetLoopPeriod(2ms);
        for (const std::string& epc : {kEpcA, kEpcB}) sim.uhf().Place(sim::Tag::Make(Unhex(epc)));
        sim.Start();
        options.path = [this] {
            ++opens;
            return sim.device_path();
        };
        if ((GetParam().flag & FLAG_ADDRESS) != 0) options.reader.address = {{0x00, 0x01}};
        options.reader.secure = (GetParam().flag & FLAG_SECURE) != 0;
        options.reader.keys = SecureKeys{};
        std::copy(std::begin(kTestKey), std::end(kTestKey), options.reader.keys->key.begin());
        std::copy(std::begin(kTestIv), std::end(kTestIv), options.reader.keys->iv.begin());
        options.backoff_first = 20ms;
        options.backoff_max = 80ms;
        options.inventory.tracker.absence = 60s;  // tags depart only when the session says so
        options.run_inventory = true;
    }

    // Steps the session until `done` (bounded; the condition is what the test checks).
    bool StepUntil(Session& s, const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < until) s.Step(50ms);
        return done();
    }
    bool Arrived(std::size_t from = 0) const { return log.Set("arrive", from) == kArrivals; }

    sim::StandardModule sim;
    SessionOptions options;
    Log log;
    int opens = 0;
};

// Open, the check, the inventory and its arrivals; SetInventory(false) gives the departures and
// leaves the module's loop ended; Close after a new start does the same and takes it offline.
TEST_P(SessionTest, RunsTheInventoryAndEndsItWithTheDepartures) {
    Session s(options, log);
    ASSERT_TRUE(StepUntil(s, [&] { return Arrived(); }));
    EXPECT_EQ(log.lines[0], "connect");
    EXPECT_EQ(log.lines[1], "inventory on");
    EXPECT_EQ(s.state(), SessionState::Inventory);
    EXPECT_EQ(s.tag_count(), 2U);
    EXPECT_GT(log.replies, 0U);
    EXPECT_TRUE(log.failures.empty());

    ASSERT_TRUE(s.SetInventory(false));
    EXPECT_EQ(log.Set("depart"), kDepartures);
    EXPECT_EQ(log.lines.back(), "inventory off");
    EXPECT_FALSE(sim.module().loop_running());
    EXPECT_EQ(s.state(), SessionState::Online);
    EXPECT_EQ(s.tag_count(), 0U);

    const std::size_t mark = log.lines.size();
    ASSERT_TRUE(s.SetInventory(true));
    ASSERT_TRUE(StepUntil(s, [&] { return Arrived(mark); }));
    s.Close();
    EXPECT_EQ(log.Set("depart", mark), kDepartures);
    EXPECT_EQ(log.lines.back(), "offline Closed closed");
    EXPECT_FALSE(sim.module().loop_running());
    EXPECT_EQ(s.state(), SessionState::Offline);
    EXPECT_EQ(s.reader(), nullptr);
}

// A command between two loop replies: the loop pauses for it (no departures) and goes on.
TEST_P(SessionTest, CommandsRunBetweenLoopRepliesAndKeepTheTags) {
    Session s(options, log);
    ASSERT_TRUE(StepUntil(s, [&] { return Arrived(); }));
    const auto power = s.WithReader([](Reader& r) { return r.GetPower(); });
    ASSERT_TRUE(power) << power.error().Message();
    EXPECT_EQ(*power, 0x1E);
    EXPECT_TRUE(log.Set("depart").empty());
    EXPECT_EQ(s.tag_count(), 2U);
    const std::size_t replies = log.replies;
    ASSERT_TRUE(StepUntil(s, [&] { return log.replies > replies + 5; }));
    EXPECT_EQ(log.Count("inventory on"), 1U);
    // A command that throws still gets the loop going again.
    EXPECT_THROW(s.WithReader([](Reader&) -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
    ASSERT_TRUE(StepUntil(s, [&] { return log.replies > replies + 10; }));
    EXPECT_TRUE(sim.module().loop_running());
}

// Run() on a thread of its own ends, from any thread, with the departures and the line quiet.
TEST_P(SessionTest, RunEndsByItsStopToken) {
    Session s(options, log);
    std::jthread worker([&](const std::stop_token& stop) { s.Run(stop); });
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (s.tag_count() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    worker.request_stop();
    worker.join();
    EXPECT_EQ(log.Set("depart"), kDepartures);
    EXPECT_FALSE(sim.module().loop_running());
}

INSTANTIATE_TEST_SUITE_P(Channels, SessionTest, ::testing::ValuesIn(test::kChannels),
                         [](const ::testing::TestParamInfo<Channel>& i) {
                             return std::string(i.param.name);
                         });

// The plain channel's life across failures: the keystreams of a secure one would need the
// module's restarted at each reopening, which the module does not do by itself.
class SessionLife : public SessionTest {};

// The line hangs up: the tags depart, the session goes offline, asks for the port's path again
// (a new device) at once, and the inventory goes on there.
TEST_P(SessionLife, AHangUpDepartsTheTagsAndReconnectsOnTheNewLine) {
    Session s(options, log);
    ASSERT_TRUE(StepUntil(s, [&] { return Arrived(); }));
    sim.module().HangUp();
    ASSERT_TRUE(StepUntil(s, [&] { return log.Count("offline Line hangup") == 1; }));
    const std::size_t offline = log.Find("offline Line hangup");
    std::set<std::string> before;
    for (std::size_t i = 0; i < offline; ++i) {
        if (log.lines[i].rfind("depart", 0) == 0) before.insert(log.lines[i]);
    }
    EXPECT_EQ(before, kDepartures);
    EXPECT_EQ(log.retries.back(), 0ms);
    ASSERT_TRUE(StepUntil(s, [&] { return log.Count("connect") == 2 && Arrived(offline); }));
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(s.state(), SessionState::Inventory);
}

// A loop left running (by an earlier run that did not end it) would answer the check with its
// frames: the session ends it first.
TEST_P(SessionLife, ALoopAnEarlierRunLeftIsEndedBeforeTheCheck) {
    int fd = -1;
    ASSERT_EQ(UhfOpenPort(&fd, sim.device_path().c_str(), 3), 1);
    unsigned char status = 0xFF;
    ASSERT_EQ(UhfStartInventoryLoop(fd, nullptr, 0x01, &status, 0), 1);
    UhfClosePort(fd);  // without a stop: the module's loop goes on
    ASSERT_TRUE(sim.module().loop_running());
    options.run_inventory = false;
    Session s(options, log);
    s.Step();
    EXPECT_EQ(log.lines, std::vector<std::string>{"connect"});
    EXPECT_FALSE(sim.module().loop_running());
}

// A module that goes silent in a running loop: the loop is started again; unanswered, the
// session goes offline, and it connects again once the module is back.
TEST_P(SessionLife, ASilentModuleIsRestartedThenTakenOfflineUntilItAnswers) {
    options.loop_silence = 200ms;
    Session s(options, log);
    ASSERT_TRUE(StepUntil(s, [&] { return Arrived(); }));
    sim.Stop();
    ASSERT_TRUE(StepUntil(s, [&] { return log.Count("offline Start silent") == 1; }));
    EXPECT_NE(std::find(log.failures.begin(), log.failures.end(), Reason::Silent),
              log.failures.end());
    EXPECT_EQ(log.Set("depart"), kDepartures);
    sim.Start();
    ASSERT_TRUE(StepUntil(s, [&] { return log.Count("connect") == 2; }));
    ASSERT_TRUE(StepUntil(s, [&] { return s.state() == SessionState::Inventory; }));
}

// A port that is not there: each attempt fails with the open's reason, the waits between them
// doubling from the first to the last.
TEST_P(SessionLife, AMissingPortIsTriedAgainWithABackoffThatDoublesToItsLimit) {
    options.path = [] { return std::string("/dev/karvello-no-such-port"); };
    Session s(options, log);
    ASSERT_TRUE(StepUntil(s, [&] { return log.retries.size() >= 5; }));
    EXPECT_EQ(log.Count("offline Open open"), log.lines.size());
    const std::vector<std::chrono::milliseconds> want = {20ms, 40ms, 80ms, 80ms, 80ms};
    EXPECT_EQ(std::vector(log.retries.begin(), log.retries.begin() + 5), want);
    EXPECT_EQ(s.state(), SessionState::Offline);
    EXPECT_EQ(s.reader(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Plain, SessionLife, ::testing::Values(test::kChannels[0]),
                         [](const ::testing::TestParamInfo<Channel>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace

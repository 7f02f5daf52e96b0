// The transaction's rules, end to end through the public API and the virtual module, on the
// four channels (plain, address, secure, secure with address).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "Karvello_API2.h"
#include "support/sim_port.h"

namespace {

using karvello::sim::Fault;
using namespace std::chrono_literals;
using karvello::test::Bytes;

class Transaction : public karvello::test::SimPort {};

// Every way a reply can fail, and what the caller is left with. UhfGetPower copies the first
// data byte, so an untouched payload and length show that nothing was copied.
TEST_P(Transaction, FailureTable) {
    const bool desyncs_secure = secure();  // header faults leave the keystreams out of step
    struct Case {
        const char* name;
        Fault fault;
        int result;
        bool status_set;
        bool secure_ok;  // meaningful on the secure channel without restarting the streams
    } cases[] = {
        {"noise before the reply", Fault::Noise(12), 1, true, true},
        {"stray head and bad header first", Fault::StrayHeader(), 1, true, true},
        {"reply split by gaps", Fault::Split(20ms, 4), 1, true, true},
        {"late reply within the limit", Fault::Late(300ms), 1, true, true},
        {"bad trailer", Fault::BadTrailer(), 0, false, true},
        {"another command code", Fault::WrongCode(), 0, false, true},
        {"no reply", Fault::Drop(), 0, false, true},
        {"header announcing no status", Fault::ShortHeader(), 0, false, true},
        {"corrupt reply header", Fault::CorruptHeader(), 0, false, false},
    };
    for (const auto& c : cases) {
        if (desyncs_secure && !c.secure_ok) continue;
        module().SetPower(0x1E);
        module().InjectFault(c.fault);
        std::memset(payload, 0xEE, sizeof payload);
        length = -12345;
        status = 0x5A;
        EXPECT_EQ(UhfGetPower(fd, address, payload, &length, &status, flag()), c.result) << c.name;
        if (c.status_set) {
            EXPECT_EQ(status, 0x00) << c.name;
            EXPECT_EQ(length, 1) << c.name;
            EXPECT_EQ(payload[0], 0x1E) << c.name;
        } else {
            EXPECT_EQ(status, 0xFF) << c.name;
            EXPECT_EQ(length, -12345) << c.name;
            EXPECT_EQ(payload[0], 0xEE) << c.name;
        }
        // The next call after any of these faults succeeds.
        EXPECT_EQ(UhfGetPower(fd, address, payload, &length, &status, flag()), 1) << c.name;
        EXPECT_EQ(payload[0], 0x1E) << c.name;
    }
}

TEST_P(Transaction, CopyRulesAndStatuses) {
    // A non-success status still delivers the data field.
    module().SetCannedReply(0x03, 0x02, {0xA1, 0xA2, 0xA3});
    EXPECT_EQ(UhfGetRlmInfo(fd, address, payload, &length, &status, flag()), 0);
    EXPECT_EQ(status, 0x02);
    ASSERT_EQ(length, 3);
    EXPECT_EQ(Bytes(payload, payload + 3), (Bytes{0xA1, 0xA2, 0xA3}));

    // An empty data field: length 0, payload untouched, result by the status.
    module().SetCannedReply(0x03, 0x00, {});
    std::memset(payload, 0xEE, 4);
    EXPECT_EQ(UhfGetRlmInfo(fd, address, payload, &length, &status, flag()), 1);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(payload[0], 0xEE);

    // First data byte with an empty data field: the first trailer byte, length 1.
    module().SetCannedReply(0x01, 0x00, {});
    ASSERT_EQ(UhfGetPower(fd, address, payload, &length, &status, flag()), 1);
    EXPECT_EQ(length, 1);
    const Bytes reply = [&] {
        Bytes f(FRAME_BUFFER_SIZE);
        const int n = karvello::BuildFrame(f.data(), addressed() ? address : nullptr, 0x01, {0x00});
        f.resize(static_cast<size_t>(n));
        return f;
    }();
    EXPECT_EQ(payload[0], reply[reply.size() - 2]);
}

TEST_P(Transaction, RequestBytesOnTheWire) {
    module().SetPower(0x1E);
    ASSERT_EQ(UhfSetPower(fd, address, 0x1A, &status, flag()), 1);
    EXPECT_EQ(LastRequestFrame(), OnChannel({0x55, 0x00, 0xE7, 0x01, 0x01, 0x1A, 0xA0, 0xC7}));
    ASSERT_EQ(UhfGetPower(fd, address, payload, &length, &status, flag()), 1);
    EXPECT_EQ(payload[0], 0x1A);
    if (addressed()) {
        EXPECT_EQ(LastRequestFrame(),
                  (Bytes{0x55, 0x81, 0x0D, 0x00, 0x01, 0x01, 0x00, 0x29, 0xFA}));
    } else {
        EXPECT_EQ(LastRequestFrame(), (Bytes{0x55, 0x00, 0xCE, 0x01, 0x00, 0xD6, 0x51}));
    }
    // Bits 5..0 of the flag change nothing.
    ASSERT_EQ(UhfGetPower(fd, address, payload, &length, &status,
                          static_cast<unsigned char>(flag() | 0x3F)),
              1);
    EXPECT_EQ(LastRequestFrame(), OnChannel({0x55, 0x00, 0xCE, 0x01, 0x00, 0xD6, 0x51}));
}

TEST_P(Transaction, SendFailureLeavesEverythingUntouched) {
    EXPECT_EQ(UhfGetPower(-1, address, payload, &length, &status, flag()), 0);
    EXPECT_EQ(status, 0xFF);
    EXPECT_EQ(length, -12345);
}

TEST_P(Transaction, LoopCollectedUntilStop) {
    // Frames every 300 ms, so that the secure stop's reply comes before the next loop frame.
    module().SetCannedLoop(0x22, {0x01, {}}, {0x00, {0xAB, 0xCD}}, 0, 300ms);
    ASSERT_EQ(UhfStartInventoryLoop(fd, address, 0x01, &status, flag()), 1);
    EXPECT_EQ(status, 0x01);
    for (int i = 0; i < 2; ++i) {
        length = -1;
        ASSERT_EQ(UhfGetResultFromInventoryLoop(fd, payload, &length, &status, flag()), 1);
        ASSERT_EQ(length, 2);
        EXPECT_EQ(Bytes(payload, payload + 2), (Bytes{0xAB, 0xCD}));
    }
    const size_t before = module().Requests().size();
    const auto stop_called = std::chrono::steady_clock::now();
    ASSERT_EQ(UhfStopOperation(fd, address, &status, flag()), 1);
    ASSERT_TRUE(module().WaitForRequests(before + (secure() ? 1 : 2), 1000ms));
    EXPECT_FALSE(module().loop_running());
    if (secure()) {
        EXPECT_EQ(status, 0x00);
        return;
    }
    EXPECT_EQ(status, 0xFF);  // the plain stop leaves its status cell at 0xFF
    const auto log = module().Requests();
    ASSERT_GE(log.size(), 2U);
    const auto& a = log[log.size() - 2];
    const auto& b = log[log.size() - 1];
    EXPECT_EQ(a.code, 0x06);
    EXPECT_EQ(b.code, 0x06);
    EXPECT_EQ(a.frame, b.frame);
    EXPECT_EQ(a.frame, OnChannel({0x55, 0x00, 0xB5, 0x06, 0x33, 0x7F}));
    // The second frame goes 50 ms after the first: it cannot have come sooner than that after
    // the call began, however late the module took either (a lower bound a loaded machine
    // cannot break, where the gap between the module's two reads could shrink).
    EXPECT_GE(b.received - stop_called, 50ms) << "the two stop frames are 50 ms apart";
    // Nothing of the loop is collected after the stop.
    EXPECT_EQ(UhfGetResultFromInventoryLoop(fd, payload, &length, &status, flag()), 0);
    EXPECT_EQ(status, 0xFF);
}

KARVELLO_ALL_CHANNELS(Transaction);

}  // namespace

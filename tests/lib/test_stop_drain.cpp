// The plain stop takes the module's answers off the line, so that the command right after it
// gets its own reply: whatever the module's answer time, with or without a loop running, with
// or without the reader address.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Karvello_API2.h"
#include "support/sim_port.h"

namespace {

using karvello::sim::Fault;
using karvello::sim::Reply;
using karvello::test::Bytes;
using namespace std::chrono_literals;

constexpr std::uint8_t kPower = 0x1E;

class StopDrain : public karvello::test::SimLink {
protected:
    void SetUp() override {
        SimLink::SetUp();
        module().SetPower(kPower);
        // Inventory loop frames every 5 ms until stopped.
        module().SetCannedLoop(0x22, Reply{0x01, {}}, Reply{0x00, {0xAB, 0xCD}}, 0, 5ms);
    }
};

TEST_F(StopDrain, TheNextCommandGetsItsOwnReply) {
    struct Case {
        std::chrono::milliseconds answer;  // how long the module takes to answer each stop
        bool loop;
        unsigned char flag;
    };
    std::vector<Case> cases;
    // 70 ms: the first answer comes after the second frame has gone out.
    for (const auto answer : {1ms, 40ms, 70ms}) {
        for (const bool loop : {false, true}) {
            for (const unsigned char flag : {0x00, FLAG_ADDRESS}) {
                cases.push_back({answer, loop, flag});
            }
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE("answer after " + std::to_string(c.answer.count()) + " ms" +
                     (c.loop ? ", loop running" : ", no loop") +
                     (c.flag != 0 ? ", with the address" : ""));
        if (c.loop) {
            ASSERT_EQ(UhfStartInventoryLoop(fd, address, 0x01, &status, c.flag), 1);
            ASSERT_EQ(UhfGetResultFromInventoryLoop(fd, payload, &length, &status, c.flag), 1);
        }
        // Both stop frames are answered that late.
        module().InjectFault(Fault::Late(c.answer));
        module().InjectFault(Fault::Late(c.answer));
        module().ClearRequests();
        status = 0x5A;
        EXPECT_EQ(UhfStopOperation(fd, address, &status, c.flag), 1);
        EXPECT_EQ(status, 0xFF) << "the plain stop leaves the status cell as it set it";
        EXPECT_EQ(KarvelloLastError(), KARVELLO_OK);
        EXPECT_FALSE(module().loop_running());

        length = -1;
        EXPECT_EQ(UhfGetPower(fd, address, payload, &length, &status, c.flag), 1)
            << KarvelloErrorText(KarvelloLastError());
        EXPECT_EQ(length, 1);
        EXPECT_EQ(payload[0], kPower);
        const auto requests = module().Requests();
        ASSERT_EQ(requests.size(), 3U);
        EXPECT_EQ(requests[0].code, 0x06);
        EXPECT_EQ(requests[1].code, 0x06);
        EXPECT_EQ(requests[2].code, 0x01);
        module().ClearFaults();
    }
}

TEST_F(StopDrain, AModuleThatNeverAnswersCostsTheLimitOnly) {
    for (const bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "loop running" : "no loop");
        if (loop) {
            ASSERT_EQ(UhfStartInventoryLoop(fd, address, 0x01, &status, 0), 1);
        }
        module().InjectFault(Fault::Drop());
        module().InjectFault(Fault::Drop());
        // The call returns (the limit ends the drain) with the plain stop's result.
        EXPECT_EQ(UhfStopOperation(fd, address, &status, 0), 1);
        EXPECT_EQ(status, 0xFF);
        EXPECT_EQ(KarvelloLastError(), KARVELLO_OK);
        EXPECT_FALSE(module().loop_running());
        EXPECT_EQ(UhfGetPower(fd, address, payload, &length, &status, 0), 1);
        module().ClearFaults();
    }
}

TEST_F(StopDrain, RefusedOrUnwritableStopSaysWhy) {
    module().ClearRequests();
    // FLAG_ADDRESS without an address: nothing is sent.
    status = 0x5A;
    EXPECT_EQ(UhfStopOperation(fd, nullptr, &status, FLAG_ADDRESS), 0);
    EXPECT_EQ(status, 0xFF);
    EXPECT_EQ(KarvelloLastError(), KARVELLO_E_ARGUMENT);
    EXPECT_TRUE(module().Requests().empty());
    // The first write fails.
    EXPECT_EQ(UhfStopOperation(-1, address, &status, 0), 0);
    EXPECT_EQ(status, 0xFF);
    EXPECT_EQ(KarvelloLastError(), KARVELLO_E_WRITE);
}

}  // namespace

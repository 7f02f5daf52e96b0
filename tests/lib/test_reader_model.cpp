// The reader model behind the reader's own commands, on all four channels: what each command
// does (power, frequency, identity, the register file and its copies, factory reset, antenna and
// amplifier, sleep, stopping a test loop, radio tests). Their request bytes are
// test_reader_requests.cpp's.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "Karvello_API2.h"
#include "reader_arguments.h"
#include "support/request_table.h"

namespace {

using karvello::sim::ReaderModel;
using karvello::test::Bytes;
using namespace std::chrono_literals;
using namespace karvello::test::reader_args;

class Reader : public karvello::test::SimPort {
protected:
    ReaderModel& reader() { return sim.reader(); }

    // Ends a running loop. Plain: the stop goes out twice and takes its answers off the line.
    // Secure: the stop may take a loop frame still on the line instead of its own answer; the
    // rest are then received (not discarded) so that the keystreams stay in step.
    void StopLoop() {
        const int result = UhfStopOperation(fd, address, &status, flag());
        if (secure() && result == 0) ReceiveUpToStopAnswer();
    }

    void ReceiveUpToStopAnswer() {
        const int a = addressed() ? 2 : 0;
        unsigned char frame[FRAME_BUFFER_SIZE];
        int n = 0;
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(ReceiveCommandSafe(fd, frame, &n, 1000), 1) << "no answer to the stop";
            if (frame[3 + a] == 0x06) return;
        }
        FAIL() << "loop frames never ended";
    }
};

TEST_P(Reader, PowerAndFrequencyReadBackWhatWasSet) {
    ASSERT_EQ(UhfSetPower(fd, address, 0x1A, &status, flag()), 1);
    ASSERT_EQ(UhfGetPower(fd, address, payload, &length, &status, flag()), 1);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(payload[0], 0x1A);
    // Out of the module's range: refused, the power stays.
    EXPECT_EQ(UhfSetPower(fd, address, 0x40, &status, flag()), 0);
    EXPECT_EQ(status, karvello::sim::kReaderOutOfRange);
    EXPECT_EQ(module().power(), 0x1A);

    const unsigned char fre_str[2] = {0x03, 0x9C};
    ASSERT_EQ(
        UhfSetFrequency(fd, address, 0x02, 0x01, fre_str, 0x05, 0x10, 0x02, 0x01, &status, flag()),
        1);
    ASSERT_EQ(UhfGetFrequency(fd, address, payload, &length, &status, flag()), 1);
    const Bytes plan{0x02, 0x01, 0x03, 0x9C, 0x05, 0x10, 0x02, 0x01};
    EXPECT_EQ(Bytes(payload, payload + length), plan);
    EXPECT_EQ(reader().Frequency(), plan);
}

TEST_P(Reader, IdentityAndInformation) {
    ASSERT_EQ(UhfOnlineRequest(fd, address, payload, &length, &status, flag()), 1);
    EXPECT_EQ(Bytes(payload, payload + length),
              Bytes(ReaderModel::kSerial.begin(), ReaderModel::kSerial.end()));
    ASSERT_EQ(UhfGetRlmInfo(fd, address, payload, &length, &status, flag()), 1);
    EXPECT_EQ(Bytes(payload, payload + length), reader().RlmInfo());
    EXPECT_EQ(length, 16);
}

TEST_P(Reader, RegisterFileKeepsWorkingSavedAndFactoryCopies) {
    const Bytes factory = ReaderModel::FactoryRegisters();
    const auto read = [&] {
        EXPECT_EQ(UhfGetRegister(fd, address, kAddrReg, kLenReg, payload, &length, &status, flag()),
                  1);
        return Bytes(payload, payload + length);
    };
    const unsigned char other[2] = {0x56, 0x78};

    ASSERT_EQ(UhfSetRegister(fd, address, kAddrReg, kLenReg, kValReg, &status, flag()), 1);
    EXPECT_EQ(read(), (Bytes{0x12, 0x34}));
    // Not saved: a reset brings back the saved (here the factory) values.
    ASSERT_EQ(UhfResetRegister(fd, address, &status, flag()), 1);
    EXPECT_EQ(read(), Bytes(factory.begin() + 0x10, factory.begin() + 0x12));

    ASSERT_EQ(UhfSetRegister(fd, address, kAddrReg, kLenReg, kValReg, &status, flag()), 1);
    ASSERT_EQ(UhfSaveRegister(fd, address, &status, flag()), 1);
    ASSERT_EQ(UhfSetRegister(fd, address, kAddrReg, kLenReg, other, &status, flag()), 1);
    EXPECT_EQ(read(), (Bytes{0x56, 0x78}));
    ASSERT_EQ(UhfResetRegister(fd, address, &status, flag()), 1);
    EXPECT_EQ(read(), (Bytes{0x12, 0x34}));
    EXPECT_EQ(reader().SavedRegisters(), reader().Registers());

    // lenReg's first byte does not count: 01 02 writes two bytes.
    const unsigned char len_0102[2] = {0x01, 0x02};
    ASSERT_EQ(UhfSetRegister(fd, address, kAddrReg, len_0102, other, &status, flag()), 1);
    EXPECT_EQ(read(), (Bytes{0x56, 0x78}));

    // A read past the register file: an error status, the (empty) data field still copied.
    const unsigned char last[2] = {0x00, 0x3F};
    EXPECT_EQ(UhfGetRegister(fd, address, last, kLenReg, payload, &length, &status, flag()), 0);
    EXPECT_EQ(status, karvello::sim::kReaderUnknownRegister);
    EXPECT_EQ(length, 0);
}

TEST_P(Reader, FactoryResetAnswersAFreshRandom) {
    ASSERT_EQ(UhfSetPower(fd, address, 0x10, &status, flag()), 1);
    ASSERT_EQ(UhfSetRegister(fd, address, kAddrReg, kLenReg, kValReg, &status, flag()), 1);
    ASSERT_EQ(UhfSaveRegister(fd, address, &status, flag()), 1);

    // No random asked for yet.
    EXPECT_EQ(UhfFactoryReset(fd, address, kRn32, &status, flag()), 0);
    EXPECT_EQ(status, karvello::sim::kReaderOutOfSequence);

    const auto request = [&] {
        EXPECT_EQ(UhfRequstFactoryReset(fd, address, payload, &length, &status, flag()), 1);
        EXPECT_EQ(length, 4);
        return Bytes(payload, payload + 4);
    };
    const Bytes stale = request();
    const Bytes fresh = request();
    EXPECT_NE(stale, fresh);
    // The answer to an earlier random is refused, and uses up the current one.
    EXPECT_EQ(UhfFactoryReset(fd, address, stale.data(), &status, flag()), 0);
    EXPECT_EQ(status, karvello::sim::kReaderCheckFailed);
    EXPECT_EQ(UhfFactoryReset(fd, address, fresh.data(), &status, flag()), 0);
    EXPECT_EQ(status, karvello::sim::kReaderOutOfSequence);

    const Bytes rn = request();
    ASSERT_EQ(UhfFactoryReset(fd, address, rn.data(), &status, flag()), 1);
    EXPECT_EQ(reader().factory_resets(), 1);
    EXPECT_EQ(module().power(), ReaderModel::kFactoryPower);
    EXPECT_EQ(reader().SavedRegisters(), ReaderModel::FactoryRegisters());
    EXPECT_EQ(reader().Registers(), ReaderModel::FactoryRegisters());
}

TEST_P(Reader, AntennaAndAmplifier) {
    reader().ConnectAntenna(3, true);
    ASSERT_EQ(UhfAntCheck(fd, address, payload, &length, &status, flag()), 1);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(payload[0], 0x05);  // ports 1 and 3
    ASSERT_EQ(UhfAntSet(fd, address, 3, &status, flag()), 1);
    EXPECT_EQ(reader().antenna(), 3);
    EXPECT_EQ(UhfAntSet(fd, address, 5, &status, flag()), 0);
    EXPECT_EQ(status, karvello::sim::kReaderOutOfRange);
    EXPECT_EQ(reader().antenna(), 3);

    ASSERT_EQ(UhfAmplifier(fd, address, 0x01, &status, flag()), 1);
    EXPECT_EQ(reader().amplifier(), 0x01);
    EXPECT_EQ(UhfAmplifier(fd, address, 0x07, &status, flag()), 0);
    EXPECT_EQ(status, karvello::sim::kReaderOutOfRange);
}

// A sleeping module answers nothing; the frame that wakes it is lost, the next one is served.
// On the secure channel both sides have consumed the lost frame's keystream: still in step.
TEST_P(Reader, SleepLosesTheWakingFrame) {
    ASSERT_EQ(UhfEnterSleepMode(fd, address, &status, flag()), 1);
    EXPECT_TRUE(reader().asleep());
    EXPECT_EQ(UhfOnlineRequest(fd, address, payload, &length, &status, flag()), 0);
    EXPECT_EQ(status, 0xFF);
    EXPECT_FALSE(reader().asleep());
    EXPECT_EQ(UhfOnlineRequest(fd, address, payload, &length, &status, flag()), 1);
}

TEST_P(Reader, StopEndsATestLoop) {
    ASSERT_EQ(UhfStartGbTestLoop(fd, address, 0x02, &status, flag()), 1);
    EXPECT_EQ(status, 0x01);
    for (int run = 0; run < 3; ++run) {
        ASSERT_EQ(UhfGetResultFromGbTestLoop(fd, payload, &length, &status, flag()), 1);
        EXPECT_EQ(Bytes(payload, payload + length),
                  (Bytes{0x02, 0x00, static_cast<unsigned char>(run), 0x00}));
    }
    module().ClearRequests();
    status = 0x5A;
    const Bytes stop = Expected(0x06, {});
    if (!secure()) {
        // Two writes 50 ms apart, the answers taken off the line, status left at 0xFF.
        const auto stop_called = std::chrono::steady_clock::now();
        EXPECT_EQ(UhfStopOperation(fd, address, &status, flag()), 1);
        EXPECT_EQ(status, 0xFF);
        ASSERT_TRUE(module().WaitForRequests(2, 1000ms));
        const auto requests = module().Requests();
        ASSERT_EQ(requests.size(), 2U);
        EXPECT_EQ(requests[0].frame, stop);
        EXPECT_EQ(requests[1].frame, stop);
        // The second cannot come sooner than 50 ms after the call began, however late the
        // module reads either.
        EXPECT_GE(requests[1].received - stop_called, 50ms);
    } else {
        // One exchange: its answer, or a loop frame still on the line (result 0, status 0xFF).
        const int result = UhfStopOperation(fd, address, &status, flag());
        EXPECT_EQ(status, result == 1 ? 0x00 : 0xFF);
        if (result == 0) ReceiveUpToStopAnswer();
        ASSERT_EQ(module().Requests().size(), 1U);
        EXPECT_EQ(module().Requests()[0].frame, stop);
    }
    EXPECT_FALSE(module().loop_running());
    // Quiet line, keystreams in step: the next command gets its own answer.
    EXPECT_EQ(UhfOnlineRequest(fd, address, payload, &length, &status, flag()), 1);
}

TEST_P(Reader, RadioTests) {
    ASSERT_EQ(UhfSingleCmdTestOnce(fd, address, kCmd, 2, payload, &length, &status, flag()), 1);
    EXPECT_EQ(Bytes(payload, payload + length), (Bytes{0x00, 0x00, 0x22, 0x00}));
    ASSERT_EQ(UhfGbTestOnce(fd, address, 0x01, payload, &length, &status, flag()), 1);
    EXPECT_EQ(Bytes(payload, payload + length), (Bytes{0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(UhfGbTestOnce(fd, address, 0x09, payload, &length, &status, flag()), 0);
    EXPECT_EQ(status, karvello::sim::kReaderOutOfRange);
    ASSERT_EQ(UhfUserDefineTest(fd, address, payload, &length, &status, flag()), 1);
    EXPECT_EQ(Bytes(payload, payload + length), (Bytes{module().power(), 0x01, 0x00}));
    ASSERT_EQ(UhfFrequencyDotTest(fd, address, 0x01, kDotA, kDotB, &status, flag()), 1);
    ASSERT_TRUE(reader().last_dot_test().has_value());
    EXPECT_EQ(reader().last_dot_test()->b[1], 0x04);
    ASSERT_EQ(UhfHopTest(fd, address, &status, flag()), 1);
    EXPECT_EQ(reader().hop_tests(), 1);

    // The single-command loop streams its results until stopped.
    ASSERT_EQ(UhfStartSingleCmdTestLoop(fd, address, kCmd, 2, &status, flag()), 1);
    for (int run = 0; run < 3; ++run) {
        ASSERT_EQ(UhfGetResultFromSingleCmdTestLoop(fd, payload, &length, &status, flag()), 1);
        EXPECT_EQ(Bytes(payload, payload + length),
                  (Bytes{0x00, static_cast<unsigned char>(run), 0x22, 0x00}));
    }
    StopLoop();
    EXPECT_FALSE(module().loop_running());
    EXPECT_EQ(UhfHopTest(fd, address, &status, flag()), 1);
}

KARVELLO_ALL_CHANNELS(Reader);

}  // namespace

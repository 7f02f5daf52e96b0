// A port open on a running virtual module, for tests that go through the public API. SimPort
// is parameterised over the four channels, so that one test body runs plain, with the reader
// address, secure, and secure with the address:
//
//   class PowerTest : public karvello::test::SimPort {};
//   TEST_P(PowerTest, SetThenGet) { ... flag() ... }
//   KARVELLO_ALL_CHANNELS(PowerTest);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "Karvello_API2.h"
#include "link/frame.h"
#include "sim/standard_module.h"
#include "support/hex_bytes.h"

namespace karvello::test {

struct Channel {
    const char* name;
    unsigned char flag;
};

inline constexpr Channel kChannels[] = {
    {"plain", 0x00},
    {"address", 0x40},
    {"secure", 0x80},
    {"secure_address", 0xC0},
};

// The key and initial vector both sides load in secure tests.
inline constexpr std::uint8_t kTestKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                              0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
inline constexpr std::uint8_t kTestIv[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                             0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

// A started module and a port open on it at 115200 bit/s, keystreams restarted on both sides.
class SimLink : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The flag the test runs with (plain without address here; SimPort overrides it).
    virtual unsigned char flag() const { return 0x00; }
    bool secure() const { return (flag() & 0x80) != 0; }
    bool addressed() const { return (flag() & 0x40) != 0; }

    sim::VirtualModule& module() { return sim.module(); }
    // The whole request frame (deciphered) that the module received last; empty when none.
    Bytes LastRequestFrame();
    // The frame a request with this code and these parameters has on the test's channel.
    Bytes Expected(std::uint8_t code, const Bytes& params) const;
    // The same request laid out on the test's channel when the plain frame is given
    // (header, CRC-5 and CRC-16 recomputed with the address when the channel has one).
    Bytes OnChannel(const Bytes& plain_frame) const;
    // Checks a call the library refused before writing anything (the module's requests cleared
    // before it): it failed with status 0xFF and length untouched (-12345), and the next request
    // (`probe`, of code `probe_code`) succeeds as the first the module sees, so that on the
    // secure channel both keystreams are still in step.
    void ExpectRefusedUnsent(int result, const std::function<int()>& probe,
                             std::uint8_t probe_code);

    sim::StandardModule sim;
    int fd = -1;
    unsigned char address[2] = {0x00, 0x01};
    unsigned char status = 0x5A;
    unsigned char payload[FRAME_BUFFER_SIZE] = {};
    int length = -12345;
};

class SimPort : public SimLink, public ::testing::WithParamInterface<Channel> {
protected:
    unsigned char flag() const override { return GetParam().flag; }
};

}  // namespace karvello::test

#define KARVELLO_ALL_CHANNELS(Fixture)                                                          \
    INSTANTIATE_TEST_SUITE_P(Channels, Fixture, ::testing::ValuesIn(karvello::test::kChannels), \
                             [](const ::testing::TestParamInfo<karvello::test::Channel>& i) {   \
                                 return std::string(i.param.name);                              \
                             })

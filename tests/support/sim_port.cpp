/*
 * Starts the virtual module and opens the library's port on it, with the same key loaded on both
 * sides first, and rebuilds expected request frames with BuildFrame on the test's channel.
 */
#include "support/sim_port.h"

#include "Karvello_API2.h"

namespace karvello::test {

void SimLink::SetUp() {
    sim.module().SetKey(kTestKey, kTestIv);
    UhfInitSafeKey(kTestKey, kTestIv);
    sim.Start();
    ASSERT_EQ(UhfOpenPort(&fd, sim.device_path().c_str(), 3), 1) << sim.device_path();
}

void SimLink::TearDown() {
    if (fd >= 0) UhfClosePort(fd);
    sim.Stop();
}

Bytes SimLink::LastRequestFrame() {
    const auto last = sim.module().LastRequest();
    return last ? last->frame : Bytes{};
}

Bytes SimLink::Expected(std::uint8_t code, const Bytes& params) const {
    Bytes out(FRAME_BUFFER_SIZE);
    const int n = BuildFrame(out.data(), addressed() ? address : nullptr, code,
                             {Piece(params.data(), static_cast<int>(params.size()))});
    // A negative BuildFrame result leaves an empty frame, which no received frame equals.
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

Bytes SimLink::OnChannel(const Bytes& plain_frame) const {
    // Shorter frames are returned unchanged. Otherwise the code is byte 3 and the parameters lie
    // between the four-byte head and the two trailing bytes.
    if (plain_frame.size() < 6) return plain_frame;
    const Bytes params(plain_frame.begin() + 4, plain_frame.end() - 2);
    return Expected(plain_frame[3], params);
}

void SimLink::ExpectRefusedUnsent(int result, const std::function<int()>& probe,
                                  std::uint8_t probe_code) {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(status, 0xFF);
    EXPECT_EQ(length, -12345);
    EXPECT_EQ(probe(), 1);
    const auto requests = module().Requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].code, probe_code);
}

}  // namespace karvello::test

// Firmware updates through the virtual module on all four channels: a whole image of a few
// hundred kilobytes cut into packets, and an update that fails part-way and is started again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <vector>

#include "Karvello_API2.h"
#include "support/sim_port.h"

namespace {

using karvello::sim::ReaderModel;
using karvello::test::Bytes;

class FirmwareUpdate : public karvello::test::SimPort {
protected:
    // The largest packet that fits a frame on this channel.
    std::size_t MaxPacket() const { return addressed() ? 1012 : 1014; }

    static Bytes Image(std::size_t size, unsigned seed) {
        std::mt19937 rng(seed);
        Bytes image(size);
        for (auto& b : image) b = static_cast<std::uint8_t>(rng());
        return image;
    }

    // Request, check of the random handed out, and the image size (4 bytes, most significant
    // first).
    void Begin(std::size_t size) {
        ASSERT_EQ(UhfUpdateRequest(fd, address, payload, &length, &status, flag()), 1);
        ASSERT_EQ(length, 4);
        const Bytes rn(payload, payload + 4);
        ASSERT_EQ(UhfUpdateCheck(fd, address, rn.data(), &status, flag()), 1);
        const unsigned char filesize[4] = {
            static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
            static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
        ASSERT_EQ(UhfUpdateSendSize(fd, address, filesize, &status, flag()), 1);
    }

    // Packet `index` of the image (index most significant byte first); the result of the call.
    int Send(const Bytes& image, int index) {
        const std::size_t from = static_cast<std::size_t>(index) * MaxPacket();
        const std::size_t n = std::min(image.size() - from, MaxPacket());
        const unsigned char pack_index[2] = {static_cast<unsigned char>(index >> 8),
                                             static_cast<unsigned char>(index)};
        const unsigned char last = from + n == image.size() ? 0x01 : 0x00;
        return UhfUpdateSendPack(fd, address, pack_index, static_cast<int>(n), last,
                                 image.data() + from, &status, flag());
    }

    int Packets(const Bytes& image) const {
        return static_cast<int>((image.size() + MaxPacket() - 1) / MaxPacket());
    }

    void SendAll(const Bytes& image) {
        for (int i = 0; i < Packets(image); ++i) ASSERT_EQ(Send(image, i), 1) << "packet " << i;
    }

    ReaderModel& reader() { return sim.reader(); }
};

TEST_P(FirmwareUpdate, InstallsAnImageSentInPackets) {
    const Bytes image = Image(300 * 1024 + 123, 7);
    Begin(image.size());
    SendAll(image);
    EXPECT_EQ(reader().update_step(), ReaderModel::UpdateStep::Received);
    ASSERT_EQ(UhfUpdateFinish(fd, address, &status, flag()), 1);
    EXPECT_EQ(reader().InstalledImage(), image);
    EXPECT_EQ(reader().updates_installed(), 1);
    // The module reports its new firmware version.
    ASSERT_EQ(UhfGetRlmInfo(fd, address, payload, &length, &status, flag()), 1);
    EXPECT_EQ(payload[11], 1);
}

// Each error ends the update in the module: steps out of order, a wrong random, a skipped packet.
// A new request starts it again, and the second attempt installs the image.
TEST_P(FirmwareUpdate, FailsPartWayAndIsRestarted) {
    const Bytes image = Image(64 * 1024, 11);

    const unsigned char size[4] = {0x00, 0x01, 0x00, 0x00};
    EXPECT_EQ(UhfUpdateSendSize(fd, address, size, &status, flag()), 0);
    EXPECT_EQ(status, karvello::sim::kReaderOutOfSequence);

    ASSERT_EQ(UhfUpdateRequest(fd, address, payload, &length, &status, flag()), 1);
    unsigned char wrong[4] = {payload[0], payload[1], payload[2],
                              static_cast<unsigned char>(payload[3] ^ 0x01)};
    EXPECT_EQ(UhfUpdateCheck(fd, address, wrong, &status, flag()), 0);
    EXPECT_EQ(status, karvello::sim::kReaderCheckFailed);
    wrong[3] ^= 0x01;  // the right random, too late: the update has ended
    EXPECT_EQ(UhfUpdateCheck(fd, address, wrong, &status, flag()), 0);
    EXPECT_EQ(status, karvello::sim::kReaderOutOfSequence);

    Begin(image.size());
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Send(image, i), 1);
    EXPECT_EQ(Send(image, 11), 0);
    EXPECT_EQ(status, karvello::sim::kReaderWrongPacket);
    EXPECT_EQ(Send(image, 10), 0);
    EXPECT_EQ(status, karvello::sim::kReaderOutOfSequence);
    EXPECT_EQ(UhfUpdateFinish(fd, address, &status, flag()), 0);
    EXPECT_EQ(status, karvello::sim::kReaderOutOfSequence);
    EXPECT_TRUE(reader().InstalledImage().empty());

    Begin(image.size());
    SendAll(image);
    ASSERT_EQ(UhfUpdateFinish(fd, address, &status, flag()), 1);
    EXPECT_EQ(reader().InstalledImage(), image);
}

KARVELLO_ALL_CHANNELS(FirmwareUpdate);

}  // namespace

// The HF commands against the virtual module's HF field: ISO 14443A cards and ISO 15693 tags
// written and read back, passwords, privacy, locked blocks, quiet tags, the HF inventory's
// statuses and loops that stream until stopped, on every channel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "Karvello_API2.h"
#include "sim/hf_field.h"
#include "support/sim_port.h"

namespace karvello::test {
namespace {

using karvello::sim::Card14443A;
using karvello::sim::FrontEnd;
using karvello::sim::Tag15693;
using karvello::sim::Uid15693;
using namespace std::chrono_literals;

const Bytes kCardUid{0x04, 0x5A, 0x11, 0x22, 0x33, 0x44, 0x80};
constexpr unsigned char kDefaultPwd[4] = {0xFF, 0xFF, 0xFF, 0xFF};
constexpr unsigned char kPwd[4] = {0x12, 0x34, 0x56, 0x78};
constexpr unsigned char kWrongPwd[4] = {0x12, 0x34, 0x56, 0x79};
constexpr Uid15693 kUidA{0xE0, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0xA1};
constexpr Uid15693 kUidB{0xE0, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0xB2};
constexpr unsigned char kData[4] = {0xD1, 0xD2, 0xD3, 0xD4};

Bytes UidBytes(const Uid15693& uid) {
    return Bytes(uid.begin(), uid.end());
}
Bytes Entry(const Bytes& uid) {
    Bytes e(uid.size() + 1);
    e[0] = static_cast<std::uint8_t>(uid.size());
    std::copy(uid.begin(), uid.end(), e.begin() + 1);
    return e;
}

class HfModel : public karvello::test::SimPort {
protected:
    karvello::sim::HfField& hf() { return sim.hf(); }
    Bytes Payload() const { return Bytes(payload, payload + std::max(length, 0)); }

    // Tag A, of 8 blocks, alone in the field of the ISO 15693 front end.
    void PlaceTagA() {
        hf().Place(Tag15693::Make(kUidA, 8));
        module().SetFrontEnd(FrontEnd::Iso15693);
    }
    // One block written to or read from the tag with this UID, addressed by it.
    int WriteBlock(const Uid15693& uid, unsigned char block, const unsigned char* data) {
        return Hf15693WriteOneBlockOnceWithUID(fd, address, block, data, uid.data(), payload,
                                               &length, &status, flag());
    }
    int ReadBlock(const Uid15693& uid, unsigned char block) {
        return Hf15693ReadOneBlockOnceWithUID(fd, address, block, uid.data(), payload, &length,
                                              &status, flag());
    }

    // Stops the running loop and waits until the module has ended it. The plain stop takes the
    // frames still on their way off the line itself; on the secure channel each is received, up
    // to the stop's reply, so that the keystreams stay in step.
    void StopLoop() {
        const int stopped = UhfStopOperation(fd, address, &status, flag());
        if (secure() && stopped == 0) {
            unsigned char frame[FRAME_BUFFER_SIZE];
            int n = 0;
            const int code_at = addressed() ? 5 : 3;
            while (ReceiveCommandSafe(fd, frame, &n, 500) == 1 && frame[code_at] != 0x06) {
            }
        }
        for (int i = 0; i < 100 && module().loop_running(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(module().loop_running());
    }
};

TEST_P(HfModel, CardBlockWrittenThenReadBack) {
    hf().Place(Card14443A::Make(kCardUid, 16));
    EXPECT_EQ(
        Hf14443AWriteOnce(fd, address, kDefaultPwd, 4, kData, payload, &length, &status, flag()),
        1);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(hf().Cards()[0].blocks[4], (karvello::sim::HfBlock{0xD1, 0xD2, 0xD3, 0xD4}));

    EXPECT_EQ(
        Hf14443AReadOneBlockOnce(fd, address, kDefaultPwd, 4, payload, &length, &status, flag()),
        1);
    EXPECT_EQ(Payload(), Bytes(kData, kData + 4));
    EXPECT_EQ(Hf14443AReadMultiBlockOnce(fd, address, kDefaultPwd, 3, 2, payload, &length, &status,
                                         flag()),
              1);
    EXPECT_EQ(Payload(), (Bytes{0, 0, 0, 0, 0xD1, 0xD2, 0xD3, 0xD4}));
    // Past the end of the card: refused with the model's out-of-range status.
    EXPECT_EQ(
        Hf14443AReadOneBlockOnce(fd, address, kDefaultPwd, 16, payload, &length, &status, flag()),
        0);
    EXPECT_EQ(status, karvello::sim::kHfBlockOutOfRange);
    // The counter counts the two successful reads.
    EXPECT_EQ(Hf14443AReadCounterOnce(fd, address, kDefaultPwd, payload, &length, &status, flag()),
              1);
    EXPECT_EQ(Payload(), (Bytes{0x02, 0x00, 0x00}));
    // The transparent exchange reaches the card with its data in order; the card mirrors it.
    const unsigned char frame[3] = {0x30, 0x04, 0x99};
    EXPECT_EQ(Hf14443ATransOnce(fd, address, 0x01, 3, frame, payload, &length, &status, flag()), 1);
    EXPECT_EQ(Payload(), Bytes(frame, frame + 3));
}

TEST_P(HfModel, CardPasswordPrivacyAndLogin) {
    Card14443A card = Card14443A::Make(kCardUid, 16);
    card.password = {0x12, 0x34, 0x56, 0x78};
    card.protect_from = 8;
    hf().Place(card);
    module().SetFrontEnd(FrontEnd::Iso14443A);

    EXPECT_EQ(
        Hf14443AReadOneBlockOnce(fd, address, kWrongPwd, 7, payload, &length, &status, flag()),
        1);  // below the guarded blocks
    EXPECT_EQ(
        Hf14443AWriteOnce(fd, address, kWrongPwd, 8, kData, payload, &length, &status, flag()), 0);
    EXPECT_EQ(status, karvello::sim::kHfAuthFailed);
    EXPECT_EQ(Hf14443AWriteOnce(fd, address, kPwd, 8, kData, payload, &length, &status, flag()), 1);

    EXPECT_EQ(Hf14443AEnablePrivacyOnce(fd, address, kWrongPwd, payload, &length, &status, flag()),
              0);
    EXPECT_EQ(Hf14443AEnablePrivacyOnce(fd, address, kPwd, payload, &length, &status, flag()), 1);
    // In privacy mode the card hides its UID until a login.
    EXPECT_EQ(Hf14443AInventorySingleTagOnce(fd, address, payload, &length, &status, flag()), 1);
    EXPECT_EQ(Payload(), Entry(Bytes(kCardUid.size(), 0)));
    EXPECT_EQ(Hf14443ALoginOnce(fd, address, kPwd, payload, &length, &status, flag()), 1);
    EXPECT_EQ(Hf14443AFindTagOnce(fd, address, payload, &length, &status, flag()), 1);
    EXPECT_EQ(Payload(), (Bytes{0x44, 0x00, 0x00, 0x07, 0x04, 0x5A, 0x11, 0x22, 0x33, 0x44, 0x80}));
    // Logged in, the card takes any password.
    EXPECT_EQ(
        Hf14443AReadOneBlockOnce(fd, address, kWrongPwd, 8, payload, &length, &status, flag()), 1);
    EXPECT_EQ(Payload(), Bytes(kData, kData + 4));
}

TEST_P(HfModel, TagBlockWrittenThenReadBack) {
    PlaceTagA();

    EXPECT_EQ(WriteBlock(kUidA, 2, kData), 1);
    EXPECT_EQ(ReadBlock(kUidA, 2), 1);
    EXPECT_EQ(Payload(), Bytes(kData, kData + 4));

    const unsigned char other[4] = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(Hf15693WriteOneBlockOnceWithoutUID(fd, address, 3, other, payload, &length, &status,
                                                 flag()),
              1);
    // The non-addressed reads succeed on the module's status 1.
    EXPECT_EQ(Hf15693ReadOneBlockOnceWithoutUID(fd, address, 3, payload, &length, &status, flag()),
              1);
    EXPECT_EQ(status, 0x01);
    EXPECT_EQ(Payload(), Bytes(other, other + 4));
    // cnt 1 reads two blocks, as ISO 15693 counts them.
    EXPECT_EQ(
        Hf15693ReadMultiBlockOnceWithoutUID(fd, address, 2, 1, payload, &length, &status, flag()),
        1);
    EXPECT_EQ(Payload(), (Bytes{0xD1, 0xD2, 0xD3, 0xD4, 0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(Hf15693ReadMultiBlockOnceWithUID(fd, address, 2, 1, kUidA.data(), payload, &length,
                                               &status, flag()),
              1);
    EXPECT_EQ(length, 8);
    // An addressed request for a tag that is not there.
    EXPECT_EQ(ReadBlock(kUidB, 2), 0);
    EXPECT_EQ(status, karvello::sim::kHfNoTag);
}

TEST_P(HfModel, LockedTagBlockRefusesWrite) {
    PlaceTagA();
    ASSERT_EQ(WriteBlock(kUidA, 5, kData), 1);
    EXPECT_EQ(Hf15693LockOneBlockOnceWithUID(fd, address, 5, kUidA.data(), payload, &length,
                                             &status, flag()),
              1);

    const unsigned char zeros[4] = {};
    EXPECT_EQ(WriteBlock(kUidA, 5, zeros), 0);
    EXPECT_EQ(status, karvello::sim::kHfBlockLocked);
    EXPECT_EQ(Hf15693WriteOneBlockOnceWithoutUID(fd, address, 5, zeros, payload, &length, &status,
                                                 flag()),
              0);
    EXPECT_EQ(status, karvello::sim::kHfBlockLocked);
    EXPECT_EQ(Hf15693LockOneBlockOnceWithoutUID(fd, address, 5, payload, &length, &status, flag()),
              0);
    EXPECT_EQ(status, karvello::sim::kHfBlockLocked);
    EXPECT_EQ(ReadBlock(kUidA, 5), 1);
    EXPECT_EQ(Payload(), Bytes(kData, kData + 4));
    // The lock is the block's alone.
    EXPECT_EQ(WriteBlock(kUidA, 6, zeros), 1);
}

TEST_P(HfModel, QuietTagSkippedByInventory) {
    Tag15693 a = Tag15693::Make(kUidA, 4);
    a.blocks[0] = {0xAA, 0xAA, 0xAA, 0xAA};
    Tag15693 b = Tag15693::Make(kUidB, 4);
    b.blocks[0] = {0xBB, 0xBB, 0xBB, 0xBB};
    hf().Place(a);
    hf().Place(b);
    module().SetFrontEnd(FrontEnd::Iso15693);

    EXPECT_EQ(Hf15693InventorySingleTagOnce(fd, address, payload, &length, &status, flag()), 1);
    EXPECT_EQ(Payload(), UidBytes(kUidA));
    EXPECT_EQ(Hf15693StayQuietOnce(fd, address, kUidA.data(), &status, flag()), 1);
    EXPECT_TRUE(hf().FindTag(kUidA)->quiet);

    EXPECT_EQ(Hf15693InventorySingleTagOnce(fd, address, payload, &length, &status, flag()), 1);
    EXPECT_EQ(Payload(), UidBytes(kUidB));
    // Non-addressed requests skip it too; addressed ones still reach it.
    EXPECT_EQ(Hf15693ReadOneBlockOnceWithoutUID(fd, address, 0, payload, &length, &status, flag()),
              1);
    EXPECT_EQ(Payload(), (Bytes{0xBB, 0xBB, 0xBB, 0xBB}));
    EXPECT_EQ(ReadBlock(kUidA, 0), 1);
    EXPECT_EQ(Payload(), (Bytes{0xAA, 0xAA, 0xAA, 0xAA}));

    hf().WakeTags();
    EXPECT_EQ(Hf15693InventorySingleTagOnce(fd, address, payload, &length, &status, flag()), 1);
    EXPECT_EQ(Payload(), UidBytes(kUidA));
}

// The HF inventory reports cards with 0, tags with 5, both with 6 (all successes) and nothing
// with the model's no-tag status; it moves the front end to the protocol it found.
TEST_P(HfModel, HfInventoryStatuses) {
    const Bytes card_and_tag = [] {
        Bytes b = Entry(kCardUid);
        b.insert(b.end(), kUidA.begin(), kUidA.end());
        return b;
    }();
    const struct {
        const char* name;
        bool card, tag;
        std::uint8_t status;
        Bytes data;
        FrontEnd front_end;
    } cases[] = {
        {"nothing", false, false, karvello::sim::kHfNoTag, {}, FrontEnd::Iso14443A},
        {"card", true, false, 0x00, Entry(kCardUid), FrontEnd::Iso14443A},
        {"tag", false, true, 0x05, UidBytes(kUidA), FrontEnd::Iso15693},
        {"both", true, true, 0x06, card_and_tag, FrontEnd::Iso14443A},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hf().Clear();
        if (c.card) hf().Place(Card14443A::Make(kCardUid));
        if (c.tag) hf().Place(Tag15693::Make(kUidA));
        module().SetFrontEnd(FrontEnd::Uhf);
        EXPECT_EQ(UhfHfInventorySingleTagOnce(fd, address, payload, &length, &status, flag()),
                  c.status == karvello::sim::kHfNoTag ? 0 : 1);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(Payload(), c.data);
        EXPECT_EQ(module().front_end(), c.front_end);
    }
}

using Collect = int (*)(int, unsigned char*, int*, unsigned char*, unsigned char);

// Loops repeat their operation frame after frame until stopped: the 15693 inventory goes round
// the tags in turn; the non-addressed read of one block, whose start succeeds on status 0,
// yields the block on every frame.
TEST_P(HfModel, LoopsStreamUntilStopped) {
    Tag15693 a = Tag15693::Make(kUidA, 4);
    a.blocks[1] = {0x11, 0x22, 0x33, 0x44};
    hf().Place(a);
    hf().Place(Tag15693::Make(kUidB, 4));
    hf().SetLoopPeriod(5ms);
    module().SetFrontEnd(FrontEnd::Iso15693);

    ASSERT_EQ(Hf15693StartInventoryLoop(fd, address, 0x01, &status, flag()), 1);
    for (const Uid15693& uid : {kUidA, kUidB, kUidA}) {
        EXPECT_EQ(Hf15693GetResultFromInventoryLoop(fd, payload, &length, &status, flag()), 1);
        EXPECT_EQ(Payload(), UidBytes(uid));
    }
    StopLoop();

    ASSERT_EQ(Hf15693SartReadOneBlockLoopWithoutUID(fd, address, 1, &status, flag()), 1);
    EXPECT_EQ(status, 0x00);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Hf15693GetResultFromReadOneBlockLoop(fd, payload, &length, &status, flag()), 1);
        EXPECT_EQ(Payload(), (Bytes{0x11, 0x22, 0x33, 0x44}));
    }
    StopLoop();

    // The HF inventory loop: both kinds in the field, status 6 on every frame.
    hf().Place(Card14443A::Make(kCardUid));
    ASSERT_EQ(UhfHfStartInventoryLoop(fd, address, 0x01, &status, flag()), 1);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(UhfHfGetResultFromInventoryLoop(fd, payload, &length, &status, flag()), 1);
        EXPECT_EQ(status, 0x06);
    }
    StopLoop();
}

KARVELLO_ALL_CHANNELS(HfModel);

}  // namespace
}  // namespace karvello::test

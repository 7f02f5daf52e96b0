// The UHF tag commands against the virtual module's UHF field: select rules that filter,
// inventories, tag memory, lock states, kill, multi-tag reads, the module's own memory, and
// loops that stream until stopped. Status values and data layouts are the simulator's (see
// sim/include/sim/uhf_field.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "Karvello_API2.h"
#include "link/crc.h"
#include "sim/uhf_field.h"
#include "support/sim_port.h"

namespace {

using karvello::sim::Bank;
using karvello::sim::Tag;
using karvello::test::Bytes;
namespace sim = karvello::sim;
using namespace std::chrono_literals;

const Bytes kEpcA{0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAA};
const Bytes kEpcB{0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xBB};
const Bytes kEpcC{0xE2, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xCC};
const Bytes kTidC{0xE2, 0x00, 0x34, 0x12, 0x00, 0x00, 0x00, 0x02};

constexpr std::uint8_t kUser = static_cast<std::uint8_t>(Bank::User);
constexpr std::uint8_t kReserved = static_cast<std::uint8_t>(Bank::Reserved);

// The distinct values among seen are exactly want. Compared with == alone: ordering byte vectors
// (a std::set of them) makes GCC 12 at -O3 report a false memcmp overread.
bool SameValues(const std::vector<Bytes>& seen, const std::vector<Bytes>& want) {
    const auto in = [](const std::vector<Bytes>& v, const Bytes& b) {
        return std::find(v.begin(), v.end(), b) != v.end();
    };
    return std::all_of(seen.begin(), seen.end(), [&](const Bytes& b) { return in(want, b); }) &&
           std::all_of(want.begin(), want.end(), [&](const Bytes& b) { return in(seen, b); });
}

class UhfField : public karvello::test::SimPort {
protected:
    void SetUp() override {
        SimPort::SetUp();
        field().Place(Tag::Make(kEpcA));
        field().Place(Tag::Make(kEpcB));
        field().Place(Tag::Make(kEpcC, kTidC));
        field().SetLoopPeriod(5ms);
    }

    sim::UhfField& field() { return sim.uhf(); }
    Bytes Data() const { return length > 0 ? Bytes(payload, payload + length) : Bytes{}; }

    // The EPCs of a many-tags data field: N, then N records (u, PC, EPC).
    static std::vector<Bytes> Epcs(const Bytes& data) {
        std::vector<Bytes> out;
        std::size_t at = 1;
        for (int i = 0; !data.empty() && i < data[0] && at < data.size(); ++i) {
            const std::size_t u = data[at];
            out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at + 3),
                             data.begin() + static_cast<std::ptrdiff_t>(at + 1 + u));
            at += 1 + u;
        }
        return out;
    }

    // A one-record data field as a list of one.
    static Bytes AsList(const Bytes& record) {
        Bytes list{1};
        list.insert(list.end(), record.begin(), record.end());
        return list;
    }

    std::vector<Bytes> InventoryAll() {
        EXPECT_EQ(UhfInventoryMultiTagsOnce(fd, address, payload, &length, &status, flag()), 1);
        return Epcs(Data());
    }

    int ReadWithEpc(const Bytes& epc, std::uint8_t bank, std::uint16_t word, std::uint16_t count) {
        const unsigned char ptr[2] = {static_cast<unsigned char>(word >> 8),
                                      static_cast<unsigned char>(word)};
        const unsigned char cnt[2] = {static_cast<unsigned char>(count >> 8),
                                      static_cast<unsigned char>(count)};
        return UhfReadOnceWithEpc(fd, address, bank, ptr, cnt, epc.data(),
                                  static_cast<int>(epc.size()), payload, &length, &status, flag());
    }

    int WriteWithEpc(const Bytes& epc, std::uint8_t bank, std::uint16_t word, const Bytes& data) {
        const unsigned char ptr[2] = {static_cast<unsigned char>(word >> 8),
                                      static_cast<unsigned char>(word)};
        const unsigned char cnt[2] = {0x00, static_cast<unsigned char>(data.size() / 2)};
        return UhfWriteOnceWithEpc(fd, address, bank, ptr, cnt, data.data(), epc.data(),
                                   static_cast<int>(epc.size()), payload, &length, &status, flag());
    }

    int Lock(const Bytes& epc, std::uint8_t bank, std::uint8_t config) {
        return UhfLockOnceWithEpc(fd, address, bank, config, epc.data(),
                                  static_cast<int>(epc.size()), payload, &length, &status, flag());
    }

    // Ends a running loop and takes what it left on the line, so that the secure keystreams
    // stay in step: loop frames (taken by the loop's collector, whatever their status), then
    // the stop's own reply (another code: status 0xFF) or nothing.
    void StopAndDrain(int (*collect)(int, unsigned char*, int*, unsigned char*, unsigned char)) {
        UhfStopOperation(fd, address, &status, flag());
        for (int i = 0; i < 1000; ++i) {
            if (collect(fd, payload, &length, &status, flag()) == 0 && status == 0xFF) return;
        }
        ADD_FAILURE() << "the loop did not stop";
    }
};

TEST_P(UhfField, InventoryAnswersOneOrManyTags) {
    ASSERT_EQ(UhfInventorySingleTagOnce(fd, address, payload, &length, &status, flag()), 1);
    Bytes record{14, 0x30, 0x00};
    record.insert(record.end(), kEpcA.begin(), kEpcA.end());
    EXPECT_EQ(Data(), record);

    EXPECT_EQ(InventoryAll(), (std::vector<Bytes>{kEpcA, kEpcB, kEpcC}));

    field().Clear();
    EXPECT_EQ(UhfInventoryMultiTagsOnce(fd, address, payload, &length, &status, flag()), 0);
    EXPECT_EQ(status, sim::kStatusNoTag);
}

// Each case deletes every rule, adds its rules in order and takes a many-tags inventory.
TEST_P(UhfField, SelectRulesFilter) {
    struct Rule {
        std::uint8_t sel_type;
        std::uint8_t bank;
        std::uint8_t action;
        std::int32_t ptr;
        std::uint8_t len;
        Bytes mask;
    };
    const struct {
        const char* name;
        std::vector<Rule> rules;
        std::vector<Bytes> expected;
    } cases[] = {
        {"no rule", {}, {kEpcA, kEpcB, kEpcC}},
        {"EPC prefix", {{1, 1, 0, 0x20, 8, {0x30}}}, {kEpcA, kEpcB}},
        {"EPC prefix, ptr above 16 bits", {{1, 1, 0, 0x10020, 8, {0x30}}}, {kEpcA, kEpcB}},
        {"EPC prefix, others asserted", {{1, 1, 4, 0x20, 8, {0x30}}}, {kEpcC}},
        {"mask bits past the first byte", {{1, 1, 0, 0x20 + 88, 4, {0xB0}}}, {kEpcB}},
        {"TID", {{1, 2, 0, 0, 16, {0xE2, 0x80}}}, {kEpcA, kEpcB}},
        {"length 0 matches all", {{1, 3, 0, 0, 0, {}}}, {kEpcA, kEpcB, kEpcC}},
        {"past the end of the bank matches none", {{1, 2, 1, 0x70, 32, {0, 0, 0, 0}}}, {}},
        {"second rule narrows",
         {{1, 1, 0, 0x20, 8, {0x30}}, {2, 1, 5, 0x20 + 88, 8, {0xAA}}},
         {kEpcB}},
        {"same selType replaces",
         {{1, 1, 0, 0x20, 8, {0x30}}, {1, 1, 0, 0x20, 8, {0xE2}}},
         {kEpcC}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(UhfDeleteSelect(fd, address, 0xFF, &status, flag()), 1);
        for (const Rule& r : c.rules) {
            SELECT s{};
            s.bank = r.bank;
            s.target_res = 4;
            s.action = r.action;
            s.ptr = r.ptr;
            s.len = r.len;
            std::copy(r.mask.begin(), r.mask.end(), s.mask);
            ASSERT_EQ(UhfAddSelect(fd, address, s, r.sel_type, &status, flag()), 1);
        }
        if (c.expected.empty()) {
            EXPECT_EQ(UhfInventoryMultiTagsOnce(fd, address, payload, &length, &status, flag()), 0);
            EXPECT_EQ(status, sim::kStatusNoTag);
        } else {
            EXPECT_EQ(InventoryAll(), c.expected);
        }
    }
    // Deleting the last rule lets every tag take part again; an unknown bank is refused.
    ASSERT_EQ(UhfDeleteSelect(fd, address, 1, &status, flag()), 1);
    EXPECT_EQ(InventoryAll().size(), 3U);
    SELECT bad{};
    bad.bank = 4;
    EXPECT_EQ(UhfAddSelect(fd, address, bad, 1, &status, flag()), 0);
    EXPECT_EQ(status, sim::kStatusBadParameters);
}

TEST_P(UhfField, WriteThenReadBackUserBank) {
    const Bytes words{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    ASSERT_EQ(WriteWithEpc(kEpcB, kUser, 2, words), 1);

    ASSERT_EQ(ReadWithEpc(kEpcB, kUser, 0, 6), 1);
    EXPECT_EQ(Data(), (Bytes{0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0, 0}));
    EXPECT_EQ(field().Find(kEpcB)->bank(Bank::User)[4], 0x11);

    // The identifier may also be given with its PC word in front.
    Bytes uii{0x30, 0x00};
    uii.insert(uii.end(), kEpcB.begin(), kEpcB.end());
    ASSERT_EQ(ReadWithEpc(uii, kUser, 3, 1), 1);
    EXPECT_EQ(Data(), (Bytes{0x33, 0x44}));

    // Without an identifier the first tag answers: its user bank is untouched.
    const unsigned char ptr[2] = {0, 2}, cnt[2] = {0, 1};
    ASSERT_EQ(
        UhfReadOnceWithoutEpc(fd, address, kUser, ptr, cnt, payload, &length, &status, flag()), 1);
    EXPECT_EQ(Data(), (Bytes{0, 0}));

    // Erase leaves zero words.
    ASSERT_EQ(UhfEraseOnceWithEpc(fd, address, kUser, ptr, cnt, kEpcB.data(), 12, payload, &length,
                                  &status, flag()),
              1);
    ASSERT_EQ(ReadWithEpc(kEpcB, kUser, 2, 2), 1);
    EXPECT_EQ(Data(), (Bytes{0, 0, 0x33, 0x44}));
}

TEST_P(UhfField, MemoryErrors) {
    const struct {
        const char* name;
        Bytes epc;
        std::uint8_t bank;
        std::uint16_t word;
        std::uint16_t count;
        std::uint8_t status;
    } cases[] = {
        {"in range", kEpcA, kUser, 30, 2, 0x00},
        {"past the end of the user bank", kEpcA, kUser, 30, 3, sim::kStatusMemoryOverrun},
        {"start past the end", kEpcA, kUser, 33, 1, sim::kStatusMemoryOverrun},
        {"no such bank", kEpcA, 7, 0, 1, sim::kStatusMemoryOverrun},
        {"no such tag", {0x01, 0x02}, kUser, 0, 1, sim::kStatusNoTag},
        {"empty identifier", {}, kUser, 0, 1, sim::kStatusNoTag},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadWithEpc(c.epc, c.bank, c.word, c.count), c.status == 0 ? 1 : 0);
        EXPECT_EQ(status, c.status);
    }
}

TEST_P(UhfField, LockStates) {
    const Bytes word{0xAB, 0xCD};
    ASSERT_EQ(Lock(kEpcA, kUser, 2), 1);  // locked
    EXPECT_EQ(field().Find(kEpcA)->locks[kUser], sim::LockState::Locked);
    EXPECT_EQ(WriteWithEpc(kEpcA, kUser, 0, word), 0);
    EXPECT_EQ(status, sim::kStatusMemoryLocked);
    EXPECT_EQ(ReadWithEpc(kEpcA, kUser, 0, 1), 1);      // a locked user bank still reads
    EXPECT_EQ(WriteWithEpc(kEpcB, kUser, 0, word), 1);  // other tags are not affected

    ASSERT_EQ(Lock(kEpcA, kUser, 0), 1);  // unlocked
    EXPECT_EQ(WriteWithEpc(kEpcA, kUser, 0, word), 1);

    ASSERT_EQ(Lock(kEpcA, kUser, 3), 1);  // permanently locked: no way back
    EXPECT_EQ(Lock(kEpcA, kUser, 0), 0);
    EXPECT_EQ(status, sim::kStatusMemoryLocked);
    EXPECT_EQ(WriteWithEpc(kEpcA, kUser, 0, word), 0);

    // A locked reserved bank hides the passwords.
    ASSERT_EQ(ReadWithEpc(kEpcA, kReserved, 0, 2), 1);
    ASSERT_EQ(Lock(kEpcA, kReserved, 2), 1);
    EXPECT_EQ(ReadWithEpc(kEpcA, kReserved, 0, 2), 0);
    EXPECT_EQ(status, sim::kStatusMemoryLocked);

    EXPECT_EQ(Lock(kEpcA, kUser, 4), 0);  // no such configuration
    EXPECT_EQ(status, sim::kStatusBadParameters);
}

TEST_P(UhfField, KilledTagIsGoneFromTheNextInventory) {
    ASSERT_EQ(UhfKillOnceWithEpc(fd, address, kEpcB.data(), 12, payload, &length, &status, flag()),
              1);
    EXPECT_EQ(Epcs(AsList(Data())), std::vector<Bytes>{kEpcB});  // the killed tag's record
    EXPECT_TRUE(field().Find(kEpcB)->killed);
    EXPECT_EQ(InventoryAll(), (std::vector<Bytes>{kEpcA, kEpcC}));
    EXPECT_EQ(ReadWithEpc(kEpcB, kUser, 0, 1), 0);
    EXPECT_EQ(status, sim::kStatusNoTag);

    // A tag whose kill password is zero cannot be killed.
    field().Place(Tag::Make({0x0D}, {}, 4, 0));
    EXPECT_EQ(UhfKillOnceWithEpc(fd, address, Bytes{0x0D, 0x00}.data(), 2, payload, &length,
                                 &status, flag()),
              0);
    EXPECT_EQ(status, sim::kStatusKillRefused);
}

TEST_P(UhfField, MultiTagBankReads) {
    const unsigned char ptr[2] = {0, 0}, cnt[2] = {0, 2};
    ASSERT_EQ(UhfReadMultiTagsOneBankOnce(fd, address, static_cast<std::uint8_t>(Bank::Tid), ptr,
                                          cnt, payload, &length, &status, flag()),
              1);
    // N, then per tag: u, PC, EPC, d (2 bytes), d bytes.
    const Bytes one = Data();
    ASSERT_EQ(one.size(), 1U + 3 * (15 + 2 + 4));
    EXPECT_EQ(one[0], 3);
    EXPECT_EQ(Bytes(one.begin() + 16, one.begin() + 22),
              (Bytes{0x00, 0x04, 0xE2, 0x80, 0x11, 0x05}));
    EXPECT_EQ(Bytes(one.begin() + 2 * 21 + 16, one.end()),
              (Bytes{0x00, 0x04, 0xE2, 0x00, 0x34, 0x12}));

    // Two banks: the PC word of the EPC bank, then the first user word (written for tag C).
    ASSERT_EQ(WriteWithEpc(kEpcC, kUser, 0, {0x5A, 0xA5}), 1);
    const unsigned char ptr1[2] = {0, 1}, cnt1[2] = {0, 1};
    ASSERT_EQ(UhfReadMultiTagsTwoBankOnce(fd, address, 1, ptr1, cnt1, kUser, ptr, cnt1, payload,
                                          &length, &status, flag()),
              1);
    const Bytes two = Data();
    ASSERT_EQ(two.size(), 1U + 3 * (15 + 4 + 4));
    EXPECT_EQ(Bytes(two.end() - 8, two.end()),
              (Bytes{0x00, 0x02, 0x30, 0x00, 0x00, 0x02, 0x5A, 0xA5}));
}

TEST_P(UhfField, SuperMemoryWriteThenRead) {
    const unsigned char ptr[2] = {0x01, 0x02}, cnt4[2] = {0, 4}, cnt3[2] = {0, 3};
    const Bytes words{1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(
        UhfSuperWriteOnce(fd, address, ptr, cnt4, words.data(), payload, &length, &status, flag()),
        1);
    EXPECT_EQ(field().SuperMemory(0x0102, 4), words);
    ASSERT_EQ(UhfSuperReadOnce(fd, address, ptr, cnt3, payload, &length, &status, flag()), 1);
    EXPECT_EQ(Data(), (Bytes{1, 2, 3, 4, 5, 6}));

    const unsigned char last[2] = {0x0F, 0xFF}, cnt2[2] = {0, 2};
    EXPECT_EQ(UhfSuperReadOnce(fd, address, last, cnt2, payload, &length, &status, flag()), 0);
    EXPECT_EQ(status, sim::kStatusMemoryOverrun);
}

TEST_P(UhfField, SecureParameterAndUserSpecial) {
    const Bytes para{0x10, 0x20, 0x30};
    ASSERT_EQ(
        UhfWriteSecureParameterOnce(fd, address, para.data(), 3, payload, &length, &status, flag()),
        1);
    const std::uint16_t crc = karvello::Crc16(para.data(), para.size());
    EXPECT_EQ(Data(), (Bytes{static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)}));
    EXPECT_EQ(field().SecureParameters(), para);

    ASSERT_EQ(WriteWithEpc(kEpcA, kUser, 1, {0x12, 0x34}), 1);
    ASSERT_EQ(UhfReadUserSpecialOnce(fd, address, 1, 1, payload, &length, &status, flag()), 1);
    Bytes expected{14, 0x30, 0x00};
    expected.insert(expected.end(), kEpcA.begin(), kEpcA.end());
    expected.insert(expected.end(), {0x12, 0x34});
    EXPECT_EQ(Data(), expected);
}

// Loops answer every period until stopped; each frame acts on the next tag in turn. A frame of
// another code is refused by a collector without losing the loop.
TEST_P(UhfField, LoopsStreamUntilStopped) {
    ASSERT_EQ(UhfStartInventoryLoop(fd, address, 0x01, &status, flag()), 1);
    std::vector<Bytes> seen;
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(UhfGetResultFromInventoryLoop(fd, payload, &length, &status, flag()), 1);
        seen.push_back(Epcs(AsList(Data())).at(0));
    }
    EXPECT_TRUE(SameValues(seen, {kEpcA, kEpcB, kEpcC}));
    EXPECT_NE(seen[0], seen[1]);

    EXPECT_EQ(UhfGetResultFromReadLoop(fd, payload, &length, &status, flag()), 0);
    EXPECT_EQ(status, 0xFF);
    EXPECT_EQ(UhfGetResultFromInventoryLoop(fd, payload, &length, &status, flag()), 1);
    StopAndDrain(UhfGetResultFromInventoryLoop);

    // A read loop reads the user bank of each tag in turn.
    ASSERT_EQ(WriteWithEpc(kEpcC, kUser, 0, {0xC0, 0xC1}), 1);
    const unsigned char ptr[2] = {0, 0}, cnt[2] = {0, 1};
    ASSERT_EQ(UhfStartReadLoopWithoutEpc(fd, address, kUser, ptr, cnt, &status, flag()), 1);
    std::vector<Bytes> words;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(UhfGetResultFromReadLoop(fd, payload, &length, &status, flag()), 1);
        words.push_back(Data());
    }
    EXPECT_TRUE(SameValues(words, {{0, 0}, {0xC0, 0xC1}}));
    StopAndDrain(UhfGetResultFromReadLoop);

    // The line is quiet again and the next request is answered.
    EXPECT_EQ(UhfInventorySingleTagOnce(fd, address, payload, &length, &status, flag()), 1);
}

// A kill loop kills a tag per frame until none takes part any more.
TEST_P(UhfField, KillLoopEmptiesTheField) {
    ASSERT_EQ(UhfStartKillLoopWithoutEpc(fd, address, &status, flag()), 1);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(UhfGetResultFromKillLoop(fd, payload, &length, &status, flag()), 1);
    }
    EXPECT_EQ(UhfGetResultFromKillLoop(fd, payload, &length, &status, flag()), 0);
    EXPECT_EQ(status, sim::kStatusNoTag);
    StopAndDrain(UhfGetResultFromKillLoop);
    for (const Tag& t : field().Tags()) EXPECT_TRUE(t.killed);
}

KARVELLO_ALL_CHANNELS(UhfField);

}  // namespace

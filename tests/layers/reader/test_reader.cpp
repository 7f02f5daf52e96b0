// The C++ layer against the virtual module on a pseudo-terminal, on all four channels: what its
// typed methods put on the line, the failures they report, the tags of inventories, and
// inventory streams that end the module's loop when they end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "karvello/reader.h"

// A temporary result gives its value, not a reference into itself.
static_assert(!std::is_reference_v<decltype(*karvello::Result<std::vector<int>>{})>);
static_assert(!std::is_reference_v<decltype(karvello::Result<std::vector<int>>{}.value())>);
#include "sim/standard_module.h"
#include "support/field_epcs.h"
#include "support/hex_bytes.h"
#include "support/sim_port.h"

namespace karvello::test {
namespace {

using namespace std::chrono_literals;

class ReaderTest : public ::testing::TestWithParam<Channel> {
protected:
    void SetUp() override {
        sim.module().SetKey(kTestKey, kTestIv);
        sim.uhf().SetLoopPeriod(2ms);
        for (const std::string& epc : {kEpcA, kEpcB, kEpcC}) {
            sim.uhf().Place(sim::Tag::Make(Unhex(epc)));
        }
        sim.Start();
        auto opened = Reader::Open(sim.device_path(), Options());
        ASSERT_TRUE(opened) << opened.error().Message();
        reader = std::move(*opened);
    }

    ReaderOptions Options(std::optional<Layout> layout = {}) const {
        ReaderOptions o;
        if ((GetParam().flag & FLAG_ADDRESS) != 0) o.address = {{0x00, 0x01}};
        o.secure = (GetParam().flag & FLAG_SECURE) != 0;
        o.keys = karvello::SecureKeys{};
        std::copy(std::begin(kTestKey), std::end(kTestKey), o.keys->key.begin());
        std::copy(std::begin(kTestIv), std::end(kTestIv), o.keys->iv.begin());
        o.layout = std::move(layout);
        return o;
    }

    // Takes replies of a running stream until every EPC given has been read, at most 200;
    // whether they all were.
    static bool ReadsAll(karvello::InventoryStream& s, const std::set<std::string>& want) {
        std::set<std::string> seen;
        const auto all = [&] {
            return std::includes(seen.begin(), seen.end(), want.begin(), want.end());
        };
        for (int i = 0; i < 200 && !all(); ++i) {
            auto n = s.Next([&](const Read& r) {
                EXPECT_FALSE(r.raw()) << r.problem;
                seen.insert(Hex(r.epc));
            });
            EXPECT_TRUE(n) << n.error().Message();
        }
        return all();
    }

    // A new reader on the module; both sides restart their keystreams.
    void Reopen(std::optional<Layout> layout = {}) {
        sim.module().SetKey(kTestKey, kTestIv);
        auto opened = Reader::Open(sim.device_path(), Options(std::move(layout)));
        ASSERT_TRUE(opened) << opened.error().Message();
        reader = std::move(*opened);
    }

    std::size_t Requests() { return sim.module().Requests().size(); }

    sim::StandardModule sim;
    Reader reader;
};

// ---- What the typed methods send -------------------------------------------------------------

struct WireRow {
    const char* name;
    std::function<void(Reader&)> call;
    std::uint8_t code;
    Bytes params;
};

const Bytes kEpc = Unhex(kEpcA);
const Bytes kUid = Unhex("E004010012345678");

std::vector<WireRow> WireRows() {
    auto with_epc = [](Bytes head) {
        head.insert(head.end(), kEpc.begin(), kEpc.end());
        return head;
    };
    Bytes uid_read = {0x00, 0x22, 0x20};
    uid_read.insert(uid_read.end(), kUid.begin(), kUid.end());
    uid_read.push_back(0x05);
    return {
        {"GetPower", [](Reader& r) { (void)r.GetPower(); }, 0x01, {0x00}},
        {"SetPower", [](Reader& r) { (void)r.SetPower(27); }, 0x01, {0x01, 27}},
        {"GetRegisters",
         [](Reader& r) { (void)r.GetRegisters(0x0102, 0x0304); },
         0x04,
         {0x00, 0x01, 0x02, 0x03, 0x04}},
        {"SetRegisters",
         [](Reader& r) {
             (void)r.SetRegisters(0x0010, Bytes{0xAA, 0xBB});
         },
         0x04,
         {0x01, 0x00, 0x10, 0x00, 0x02, 0xAA, 0xBB}},
        {"SetFrequency",
         [](Reader& r) {
             (void)r.SetFrequency({1, 2, {3, 4}, 5, 6, 7, 8});
         },
         0x02,
         {0x01, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"AddSelect",
         [](Reader& r) {
             const Bytes mask{0x30, 0x74};
             (void)r.AddSelect({.type = 2,
                                .bank = Bank::Epc,
                                .pointer = 0x0120,
                                .mask = mask,
                                .bits = 12,
                                .target = 4,
                                .action = 1,
                                .truncate = 0,
                                .flag_ab = 1});
         },
         0x20,
         {0x02, 0x01, 0x04, 0x01, 0x01, 0x20, 12, 0x30, 0x74, 0x00, 0x01}},
        {"ReadMemory with EPC", [](Reader& r) { (void)r.ReadMemory(Bank::User, 0x0102, 3, kEpc); },
         0x24, with_epc({0x01, 0x03, 0x01, 0x02, 0x00, 0x03})},
        {"WriteMemory",
         [](Reader& r) {
             (void)r.WriteMemory(Bank::User, 4, Bytes{0x11, 0x22, 0x33, 0x44});
         },
         0x25,
         {0x00, 0x03, 0x00, 0x04, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44}},
        {"EraseMemory",
         [](Reader& r) { (void)r.EraseMemory(Bank::Tid, 1, 2); },
         0x26,
         {0x00, 0x02, 0x00, 0x01, 0x00, 0x02}},
        {"Lock with EPC", [](Reader& r) { (void)r.Lock(Bank::User, 2, kEpc); }, 0x27,
         with_epc({0x01, 0x03, 0x02})},
        {"Kill with EPC", [](Reader& r) { (void)r.Kill(kEpc); }, 0x28, with_epc({0x01})},
        {"ReadMultiTags, two banks",
         [](Reader& r) {
             (void)r.ReadMultiTags({Bank::Tid, 0, 4}, karvello::BankRange{Bank::User, 2, 1});
         },
         0x23,
         {0x01, 0x02, 0x00, 0x00, 0x00, 0x04, 0x03, 0x00, 0x02, 0x00, 0x01}},
        {"SuperWrite",
         [](Reader& r) {
             (void)r.SuperWrite(0x0010, Bytes{0xCA, 0xFE});
         },
         0x61,
         {0x00, 0x00, 0x10, 0x00, 0x01, 0xCA, 0xFE}},
        {"KeyDownload",
         [](Reader& r) {
             (void)r.KeyDownload(3, Bytes{0x0F, 0xF0, 0x01});
         },
         0x18,
         {0x03, 0x0F, 0xF0, 0x01, 0x0F ^ 0xF0 ^ 0x01}},
        {"UpdateSendPacket",
         [](Reader& r) {
             const std::array<std::uint8_t, 2> index{0x00, 0x07};
             (void)r.UpdateSendPacket(index, true, Bytes{0xDE, 0xAD});
         },
         0x09,
         {0x03, 0x00, 0x07, 0x01, 0xDE, 0xAD}},
        {"FrequencyDotTest",
         [](Reader& r) {
             const std::array<std::uint8_t, 2> a{1, 2};
             const std::array<std::uint8_t, 2> b{3, 4};
             (void)r.FrequencyDotTest(9, a, b);
         },
         0x84,
         {9, 1, 2, 3, 4}},
        {"Iso14443aWriteBlock",
         [](Reader& r) {
             const std::array<std::uint8_t, 4> data{5, 6, 7, 8};
             (void)r.Iso14443aWriteBlock({1, 2, 3, 4}, 9, data);
         },
         0x32,
         {0x00, 1, 2, 3, 4, 9, 5, 6, 7, 8}},
        {"Iso14443aTransparent",
         [](Reader& r) {
             (void)r.Iso14443aTransparent(0x5A, Bytes{0x30, 0x04});
         },
         0x36,
         {0x00, 0x02, 0x5A, 0x30, 0x04}},
        {"Iso15693ReadBlock with UID",
         [](Reader& r) {
             karvello::Uid uid;
             std::copy(kUid.begin(), kUid.end(), uid.begin());
             (void)r.Iso15693ReadBlock(5, uid);
         },
         0x22, uid_read},
        {"Call, a function without a method",
         [](Reader& r) { (void)r.Call<&UhfHopTest>(); },
         0x85,
         {}},
    };
}

TEST_P(ReaderTest, TypedMethodsSendTheirArgumentsInTheCommandsOrder) {
    for (const WireRow& row : WireRows()) {
        SCOPED_TRACE(row.name);
        sim.module().ClearRequests();
        row.call(reader);
        const auto last = sim.module().LastRequest();
        ASSERT_TRUE(last.has_value());
        EXPECT_EQ(last->code, row.code);
        EXPECT_EQ(Hex(last->params), Hex(row.params));
        EXPECT_EQ(last->secure, (GetParam().flag & FLAG_SECURE) != 0);
        EXPECT_EQ(last->addressed, (GetParam().flag & FLAG_ADDRESS) != 0);
    }
}

TEST_P(ReaderTest, ValuesComeBackTyped) {
    ASSERT_TRUE(reader.SetPower(27));
    const auto power = reader.GetPower();
    ASSERT_TRUE(power) << power.error().Message();
    EXPECT_EQ(*power, 27);
    EXPECT_EQ(sim.module().power(), 27);

    // A write answers the tag's record; the read gives the words back.
    const Bytes words{0x12, 0x34, 0x56, 0x78};
    const auto written = reader.WriteMemory(Bank::User, 2, words, Unhex(kEpcB));
    ASSERT_TRUE(written) << written.error().Message();
    const auto target = karvello::LeadingRecord(*written);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->first.EpcHex(), kEpcB);
    const auto read = reader.ReadMemory(Bank::User, 2, 2, Unhex(kEpcB));
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(Hex(*read), Hex(words));

    // The multi-tag bank read names every tag with its TID words.
    const auto multi = reader.ReadMultiTags({Bank::Tid, 0, 2});
    ASSERT_TRUE(multi) << multi.error().Message();
    const auto banks = karvello::ParseBankReads(*multi, false);
    ASSERT_TRUE(banks.has_value()) << Hex(*multi);
    ASSERT_EQ(banks->size(), 3U);
    EXPECT_EQ((*banks)[1].tag.EpcHex(), kEpcB);
    EXPECT_EQ(Hex((*banks)[1].first), "E2801105");
}

TEST_P(ReaderTest, InventoriesGiveTagsThroughTheRecordLayout) {
    const auto one = reader.InventoryOne();
    ASSERT_TRUE(one) << one.error().Message();
    ASSERT_EQ(one->size(), 1U);
    EXPECT_EQ((*one)[0].EpcHex(), kEpcA);
    EXPECT_EQ((*one)[0].pc, 0x3000);

    // Straight from the temporary result: the loop owns what it iterates (no dangling range).
    std::vector<std::string> epcs;
    for (const karvello::Tag& t : *reader.InventoryMany()) epcs.push_back(t.EpcHex());
    EXPECT_EQ(epcs, (std::vector<std::string>{kEpcA, kEpcB, kEpcC}));
    epcs.clear();
    for (const karvello::Tag& t : reader.InventoryMany().value()) epcs.push_back(t.EpcHex());
    EXPECT_EQ(epcs.size(), 3U);

    // With the module's reporting on, a layout that names its bytes reads them.
    sim.uhf().SetReport(true, true);
    Reopen(Layout::Parse("len pc epc rssi antenna"));
    const auto reported = reader.InventoryMany();
    ASSERT_TRUE(reported) << reported.error().Message();
    ASSERT_EQ(reported->size(), 3U);
    EXPECT_EQ((*reported)[2].rssi, -60.0F);
    EXPECT_EQ((*reported)[2].antenna, 1);

    // The default layout does not misread them: the records come back as raw reads.
    Reopen();
    const auto unread = reader.InventoryMany();
    ASSERT_TRUE(unread) << unread.error().Message();
    ASSERT_EQ(unread->size(), 1U);
    EXPECT_TRUE((*unread)[0].is_raw());
}

// A new EPC with the PC word's length bits to match, its other bits kept, read back: the tag
// then answers under it with the new length.
TEST_P(ReaderTest, WriteEpcSetsTheLengthBitsAndVerifies) {
    // A tag whose EPC bank holds up to 128 bits, with a 96-bit EPC.
    const Bytes first = Unhex("3074257BF7194E4000000001");
    sim::Tag roomy = sim::Tag::Make(first);
    roomy.bank(sim::Bank::Epc).resize(2 * (2 + 8), 0);
    sim.uhf().Place(std::move(roomy));

    const Bytes longer = Unhex("30340242201D8840009EFE0000000001");  // 128 bits
    const auto pc = reader.WriteEpc(longer, first);
    ASSERT_TRUE(pc) << pc.error().Message();
    EXPECT_EQ(*pc, 0x4000);
    std::set<std::string> epcs;
    for (const karvello::Tag& t : *reader.InventoryMany()) {
        epcs.insert(t.EpcHex());
        if (t.EpcHex() == Hex(longer)) {
            EXPECT_EQ(t.pc, 0x4000);
        }
    }
    EXPECT_EQ(epcs, (std::set<std::string>{kEpcA, kEpcB, kEpcC, Hex(longer)}));

    // The UMI bit the tag has stays; 64 bits: length 4 words.
    ASSERT_TRUE(reader.WriteMemory(Bank::Epc, 1, Unhex("4400"), longer));
    const Bytes shorter = Unhex("1122334455667788");
    const auto again = reader.WriteEpc(shorter, longer);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(*again, 0x2400);
    EXPECT_EQ(Hex(reader.ReadMemory(Bank::Epc, 1, 5, shorter).value()), "2400" + Hex(shorter));

    // Refused before anything is sent: no EPC, half a word, more than 31 words.
    const std::size_t before = Requests();
    for (const Bytes& bad : {Bytes{}, Unhex("112233"), Bytes(64, 0x11)}) {
        EXPECT_EQ(reader.WriteEpc(bad, shorter).error().reason, Reason::Argument) << Hex(bad);
    }
    EXPECT_EQ(Requests(), before);
    // A tag that is not there: the read of its PC word fails, nothing is written.
    EXPECT_FALSE(reader.WriteEpc(longer, Unhex("DEADBEEF")));
}

// ---- Failures -------------------------------------------------------------------------------

TEST_P(ReaderTest, FailuresCarryTheReasonAndTheStatusByte) {
    struct Row {
        const char* name;
        std::optional<sim::Fault> fault;
        Reason reason;
        std::uint8_t status;
    };
    const Row rows[] = {
        {"silence", sim::Fault::Drop(), Reason::Silent, 0xFF},
        {"corrupt trailer", sim::Fault::BadTrailer(), Reason::BadCrc, 0xFF},
        {"another command's reply", sim::Fault::WrongCode(), Reason::WrongCode, 0xFF},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sim.module().InjectFault(*row.fault);
        const auto power = reader.GetPower();
        ASSERT_FALSE(power);
        EXPECT_EQ(power.error().reason, row.reason) << power.error().Message();
        EXPECT_EQ(power.error().status, row.status);
        EXPECT_STREQ(power.error().call, "UhfGetPower");
    }

    // The module refuses: the status byte, and the data field it sent.
    const auto beyond = reader.ReadMemory(Bank::User, 200, 1);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().reason, Reason::Status);
    EXPECT_TRUE(beyond.error().answered());
    EXPECT_EQ(beyond.error().status, sim::kStatusMemoryOverrun);
    EXPECT_NE(beyond.error().Message().find("UhfReadOnceWithoutEpc"), std::string::npos);
    EXPECT_NE(beyond.error().Message().find("status 0x03"), std::string::npos);
    try {
        (void)beyond.value();
        ADD_FAILURE() << "value() of a failure returned";
    } catch (const karvello::Error& e) {
        EXPECT_EQ(e.failure().status, sim::kStatusMemoryOverrun);
        EXPECT_EQ(std::string(e.what()), beyond.error().Message());
    }

    // Refused here, nothing sent: half a word, a mask too short for its bits.
    const std::size_t before = Requests();
    EXPECT_EQ(reader.WriteMemory(Bank::User, 0, Bytes{0x01}).error().reason, Reason::Argument);
    const Bytes mask{0xFF};
    EXPECT_EQ(reader.AddSelect({.mask = mask, .bits = 9}).error().reason, Reason::Argument);
    EXPECT_EQ(Requests(), before);

    // The reader still works after all of them.
    EXPECT_TRUE(reader.GetPower());
}

TEST(ReaderOpen, AMissingPortNamesItsCause) {
    const auto r = Reader::Open("/nonexistent/ttyKARVELLO");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, Reason::Open);
    EXPECT_EQ(r.error().error_number, ENOENT);
    EXPECT_NE(r.error().Message().find("UhfOpenPort"), std::string::npos);
    EXPECT_NE(r.error().Message().find(std::strerror(ENOENT)), std::string::npos)
        << r.error().Message();
    EXPECT_NE(r.error().Message().find("check the device name"), std::string::npos);

    Reader closed;
    EXPECT_EQ(closed.GetPower().error().reason, Reason::Closed);
    EXPECT_EQ(closed.StartInventory().error().reason, Reason::Closed);
}

// Paths that open without complaint at the C API but are no reader: refused unopened, with
// what they are, and a regular file is left as it was.
TEST(ReaderOpen, RefusesWhatIsNoSerialPort) {
    const std::string dir = ::testing::TempDir() + "karvello_open_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string file = dir + "/file", fifo = dir + "/fifo";
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("contents\n", f);
    std::fclose(f);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        const char* words;
    } kCases[] = {
        {file, "it is a regular file, not a serial device"},
        {dir, "it is a directory"},
        {fifo, "it is a named pipe"},
        {"/dev/null", "it is a character device but not a serial port or terminal"},
    };
    for (const auto& c : kCases) {
        const auto r = Reader::Open(c.path, {.speed = karvello::Speed::Bps9600});
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().reason, Reason::NotSerial) << c.path;
        EXPECT_NE(r.error().Message().find(c.words), std::string::npos) << r.error().Message();
        EXPECT_NE(r.error().Message().find("it was not opened"), std::string::npos);
    }
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 9) << "the file was written to";
    unlink(fifo.c_str());
    unlink(file.c_str());
    rmdir(dir.c_str());
}

// Every reason reads as this layer's own words: none of the C API's cells, flags or "see errno".
TEST(ReaderFailure, TextsNameTheCauseInTheLayersWords) {
    for (int code = 0; code <= 103; ++code) {
        const char* text = Failure::ReasonText(static_cast<Reason>(code));
        if (code > KARVELLO_E_OPEN && code < 100) {
            EXPECT_STREQ(text, "unknown failure reason");
            continue;
        }
        for (const char* leak : {"status cell", "see errno", "FLAG_", "speed code", "CRC"}) {
            EXPECT_EQ(std::string(text).find(leak), std::string::npos) << code << ": " << text;
        }
    }
    const Failure write{Reason::Write, karvello::kNoReply, EPIPE, "UhfSetPower"};
    EXPECT_EQ(write.Message(), std::string("UhfSetPower: the request could not be written to the "
                                           "port: ") +
                                   std::strerror(EPIPE) + " (errno " + std::to_string(EPIPE) + ")");
    const Failure denied{Reason::Open, karvello::kNoReply, EACCES, "UhfOpenPort"};
    EXPECT_NE(denied.Message().find("dialout"), std::string::npos) << denied.Message();
}

// ---- Inventory streams ----------------------------------------------------------------------

TEST_P(ReaderTest, AStreamEndsTheModulesLoopWhenItGoesOutOfScope) {
    {
        auto stream = reader.StartInventory().value();
        EXPECT_TRUE(ReadsAll(stream, {kEpcA, kEpcB, kEpcC}));
        // Other commands wait for the loop to end: nothing is sent meanwhile.
        const std::size_t before = Requests();
        EXPECT_EQ(reader.GetPower().error().reason, Reason::Busy);
        EXPECT_EQ(reader.StartInventory().error().reason, Reason::Busy);
        EXPECT_EQ(Requests(), before);
    }
    // The loop has ended and its frames are off the line: the next command gets its own reply.
    const auto power = reader.GetPower();
    EXPECT_TRUE(power) << power.error().Message();
    // And a new loop starts.
    auto again = reader.StartInventory().value();
    EXPECT_TRUE(ReadsAll(again, {kEpcB}));
}

TEST_P(ReaderTest, StoppingABackToBackLoopLeavesTheLineClean) {
    sim.uhf().SetLoopPeriod(0ms);  // the line holds many frames when the stop goes out
    auto stream = reader.StartInventory().value();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(stream.NextReply());
    const auto stopped = stream.Stop();
    EXPECT_TRUE(stopped) << stopped.error().Message();
    EXPECT_FALSE(stream.running());
    EXPECT_EQ(stream.NextReply().error().reason, Reason::Stopped);
    const auto power = reader.GetPower();
    EXPECT_TRUE(power) << power.error().Message();
}

TEST_P(ReaderTest, ManyTagsAReplyAreSplitThroughTheCountedLayout) {
    auto stream = reader.StartInventory({.mode = 0x03}).value();
    std::vector<std::string> epcs;
    auto n = stream.Next([&](const Read& r) { epcs.push_back(Hex(r.epc)); });
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 3U);
    EXPECT_EQ(epcs, (std::vector<std::string>{kEpcA, kEpcB, kEpcC}));
    EXPECT_EQ(stream.layout().ToString(), "count len pc epc");
}

TEST_P(ReaderTest, EventsTellArrivalsAndDepartures) {
    TimePoint now{};
    auto stream =
        reader.StartInventory({.tracker = {.absence = 2s}, .clock = [&] { return now; }}).value();
    std::vector<std::string> events;
    auto take = [&](int replies) {
        for (int i = 0; i < replies; ++i) {
            auto n = stream.NextEvents([&](const Event& e) {
                events.push_back(std::string(EventName(e.kind)) + " " + Hex(e.tag.epc));
            });
            ASSERT_TRUE(n) << n.error().Message();
        }
    };
    for (int i = 0; i < 200 && events.size() < 3; ++i) take(1);
    EXPECT_EQ(std::set<std::string>(events.begin(), events.end()),
              (std::set<std::string>{"arrive " + kEpcA, "arrive " + kEpcB, "arrive " + kEpcC}));

    // B leaves the field. Once what was on its way is read, time runs on a quarter second a
    // reply: A and C, read every other reply, stay; B's absence runs out.
    events.clear();
    ASSERT_TRUE(sim.uhf().Remove(Unhex(kEpcB)));
    take(10);
    for (int i = 0; i < 12; ++i) {
        now += 250ms;
        take(1);
    }
    EXPECT_EQ(events, std::vector<std::string>{"depart " + kEpcB});

    // And comes back.
    events.clear();
    sim.uhf().Place(sim::Tag::Make(Unhex(kEpcB)));
    for (int i = 0; i < 200 && events.empty(); ++i) {
        now += 250ms;
        take(1);
    }
    EXPECT_EQ(events, std::vector<std::string>{"arrive " + kEpcB});
    EXPECT_EQ(stream.tracker().size(), 3U);
}

TEST_P(ReaderTest, ClosingTheReaderEndsItsStream) {
    auto stream = reader.StartInventory().value();
    ASSERT_TRUE(stream.NextReply());
    reader.Close();
    EXPECT_FALSE(stream.running());
    EXPECT_EQ(stream.NextReply().error().reason, Reason::Closed);

    // The loop was ended before the port closed: a new reader's first command works.
    Reopen();
    const auto power = reader.GetPower();
    EXPECT_TRUE(power) << power.error().Message();
}

TEST_P(ReaderTest, AStreamOutlivesAMoveOfItsReader) {
    auto stream = reader.StartInventory().value();
    Reader moved = std::move(reader);
    EXPECT_TRUE(ReadsAll(stream, {kEpcC}));
    EXPECT_EQ(moved.GetPower().error().reason, Reason::Busy);
    ASSERT_TRUE(stream.Stop());
    EXPECT_FALSE(stream.running());
    EXPECT_TRUE(moved.GetPower());
}

TEST_P(ReaderTest, AnyLoopRunsAsAStream) {
    const Bytes words{0xAB, 0xCD};
    ASSERT_TRUE(reader.WriteMemory(Bank::User, 0, words, Unhex(kEpcA)));
    const auto ptr = std::array<unsigned char, 2>{0x00, 0x00};
    const auto cnt = std::array<unsigned char, 2>{0x00, 0x01};
    auto loop = reader
                    .StartLoop<&UhfStartReadLoopWithEpc, &UhfGetResultFromReadLoop>(
                        static_cast<unsigned char>(Bank::User), ptr.data(), cnt.data(), kEpc.data(),
                        static_cast<int>(kEpc.size()))
                    .value();
    for (int i = 0; i < 3; ++i) {
        const auto reply = loop.Next();
        ASSERT_TRUE(reply) << reply.error().Message();
        EXPECT_EQ(Hex(*reply), "ABCD");
    }
    EXPECT_GE(loop.replies(), 3U);
}

// ---- Inventory on its own thread -------------------------------------------------------------

// What a listener was given, for the test's thread to wait on.
struct Recorder : karvello::InventoryListener {
    void OnRead(const Read& r) override {
        const std::lock_guard lock(mutex);
        if (stops > 0) late = true;
        ++reads;
        if (!r.raw()) read_epcs.insert(Hex(r.epc));
    }
    void OnEvent(const Event& e) override {
        {
            const std::lock_guard lock(mutex);
            if (stops > 0) late = true;
            events.push_back(std::string(EventName(e.kind)) + " " + Hex(e.tag.epc));
        }
        changed.notify_all();
    }
    void OnError(const Failure& f) override {
        const std::lock_guard lock(mutex);
        errors.push_back(f);
    }
    void OnStopped(const End& e) override {
        {
            const std::lock_guard lock(mutex);
            ++stops;
            end = e;
        }
        changed.notify_all();
    }
    // Waits (generously) until `n` events have come; whether they have.
    bool AwaitEvents(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return events.size() >= n; });
    }
    std::set<std::string> EventSet(std::size_t from = 0) {
        const std::lock_guard lock(mutex);
        return {events.begin() + static_cast<std::ptrdiff_t>(from), events.end()};
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::set<std::string> read_epcs;
    std::vector<Failure> errors;
    std::size_t reads = 0;
    int stops = 0;
    bool late = false;
    End end{};
};

const std::set<std::string> kArrivals = {"arrive " + kEpcA, "arrive " + kEpcB, "arrive " + kEpcC};
const std::set<std::string> kDepartures = {"depart " + kEpcA, "depart " + kEpcB, "depart " + kEpcC};

// Stopped from another thread, it stops the module's loop and ends with the departures of the
// tags still present, then OnStopped; while it runs the reader refuses commands.
TEST_P(ReaderTest, AnInventoryThreadStopsFromAnyThreadEndingWithTheDepartures) {
    Recorder r;
    auto inventory = reader.RunInventory(r, {.tracker = {.absence = 60s}}).value();
    ASSERT_TRUE(r.AwaitEvents(3));
    EXPECT_EQ(r.EventSet(), kArrivals);
    EXPECT_EQ(reader.GetPower().error().reason, Reason::Busy);
    EXPECT_TRUE(inventory.running());

    std::thread stopper([&] { inventory.Stop(); });
    stopper.join();
    EXPECT_FALSE(inventory.running());
    EXPECT_EQ(r.EventSet(3), kDepartures);
    EXPECT_EQ(r.stops, 1);
    EXPECT_EQ(r.end.how, karvello::InventoryListener::Ending::Stopped);
    EXPECT_FALSE(r.late) << "a call after OnStopped";
    EXPECT_GE(r.reads, 3U);
    EXPECT_EQ(r.read_epcs, (std::set<std::string>{kEpcA, kEpcB, kEpcC}));
    const auto power = reader.GetPower();
    EXPECT_TRUE(power) << power.error().Message();  // the loop is stopped, its frames drained
}

// The callback form, ended through its stop token by a thread that does not hold it; the
// reader's Close() ends one that still runs.
TEST_P(ReaderTest, AnInventoryThreadEndsByItsStopTokenOrTheReadersClose) {
    std::mutex m;
    std::vector<std::string> events;
    auto inventory = reader
                         .RunInventory(
                             [&](const Event& e) {
                                 const std::lock_guard lock(m);
                                 events.push_back(EventName(e.kind));
                             },
                             {.tracker = {.absence = 60s}})
                         .value();
    std::thread([source = inventory.stop_source()]() mutable { source.request_stop(); }).join();
    ASSERT_TRUE(inventory.WaitFor(20s));
    EXPECT_EQ(inventory.end().how, karvello::InventoryListener::Ending::Stopped);
    {
        const std::lock_guard lock(m);
        EXPECT_EQ(std::count(events.begin(), events.end(), "arrive"),
                  std::count(events.begin(), events.end(), "depart"));
    }
    ASSERT_TRUE(reader.GetPower());

    Recorder r;
    auto again = reader.RunInventory(r).value();
    ASSERT_TRUE(r.AwaitEvents(1));
    reader.Close();
    EXPECT_FALSE(again.running());
    EXPECT_EQ(r.stops, 1);
    Reopen();  // the loop was stopped before the port closed
    EXPECT_TRUE(reader.GetPower());
}

// A listener that throws ends its inventory: the exception comes back in OnStopped and end(),
// nothing escapes the thread (which would end the process), and the loop is stopped.
TEST_P(ReaderTest, AListenerThatThrowsEndsItsInventoryWithTheException) {
    struct Thrower : Recorder {
        void OnEvent(const Event& e) override {
            Recorder::OnEvent(e);
            if (e.kind == EventKind::Arrive) throw std::runtime_error("listener bug");
        }
    } r;
    auto inventory = reader.RunInventory(r).value();
    ASSERT_TRUE(inventory.WaitFor(20s));
    ASSERT_EQ(r.stops, 1);
    EXPECT_EQ(r.end.how, karvello::InventoryListener::Ending::Threw);
    ASSERT_TRUE(r.end.exception);
    try {
        std::rethrow_exception(r.end.exception);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "listener bug");
    }
    ASSERT_FALSE(r.events.empty());
    const std::string departure = "depart" + r.events[0].substr(std::string("arrive").size());
    EXPECT_EQ(r.EventSet(1), std::set<std::string>{departure})
        << "the tag that arrived departs at the end";
    EXPECT_TRUE(reader.GetPower());
}

// A line that hangs up ends the inventory at once, saying so.
TEST_P(ReaderTest, AnInventoryThreadEndsWhenTheLineHangsUp) {
    Recorder r;
    auto inventory = reader.RunInventory(r).value();
    ASSERT_TRUE(r.AwaitEvents(1));
    sim.module().HangUp();
    ASSERT_TRUE(inventory.WaitFor(20s));
    EXPECT_EQ(r.end.how, karvello::InventoryListener::Ending::Failed);
    EXPECT_EQ(r.end.failure.reason, Reason::Hangup) << r.end.failure.Message();
    EXPECT_TRUE(r.errors.empty()) << r.errors.front().Message();
}

INSTANTIATE_TEST_SUITE_P(Channels, ReaderTest, ::testing::ValuesIn(karvello::test::kChannels),
                         [](const ::testing::TestParamInfo<Channel>& i) {
                             return std::string(i.param.name);
                         });

// ---- Tag records --------------------------------------------------------------------------

TEST(TagRecords, OnlyWholeRecordsAreRead) {
    struct Row {
        const char* name;
        std::string field;
        bool two;
        bool read;
    };
    const Row rows[] = {
        {"one tag, one bank", "01 04 0800 AABB 0002 1122", false, true},
        {"one tag, two banks", "01 04 0800 AABB 0002 1122 0000", true, true},
        {"second bank missing", "01 04 0800 AABB 0002 1122", true, false},
        {"bank cut short", "01 04 0800 AABB 0004 1122", false, false},
        {"bytes left over", "01 04 0800 AABB 0002 1122 FF", false, false},
        {"length byte disagrees with the PC", "01 06 0800 AABBCCDD 0000", false, false},
        {"count promises a second tag", "02 04 0800 AABB 0000", false, false},
        {"empty", "", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto reads = karvello::ParseBankReads(Unhex(row.field), row.two);
        EXPECT_EQ(reads.has_value(), row.read);
        if (reads && row.read) {
            EXPECT_EQ((*reads)[0].tag.EpcHex(), "AABB");
            EXPECT_EQ(Hex((*reads)[0].first), "1122");
        }
    }
}

// A tag named by an EPC that is also another tag's PC + EPC: the one-word tag AABB (PC 0800)
// and the two-word tag 0800AABB (PC 1000) in one field.
TEST(TagRecords, TargetRuleFindsTheTagThatCanBeTakenForTheOneAsked) {
    const Bytes inventory = Unhex("02 04 0800 AABB 06 1000 0800AABB");
    const karvello::Layout* layout = karvello::DetectInventoryLayout(inventory, true);
    ASSERT_NE(layout, nullptr);
    const auto field = karvello::SplitTags(inventory, *layout);
    ASSERT_EQ(field.size(), 2U);
    struct Row {
        const char* asked;
        const char* mistakable;  // empty: none
    };
    const Row before[] = {
        {"0800AABB", "AABB"},  // the longer tag's EPC is the shorter one's PC + EPC
        {"AABB", ""},
        {"1000 0800AABB", "0800AABB"},  // no tag has this EPC; the module would take this one
        {"0800 AABBCC", ""},
        {"", ""},
    };
    for (const Row& row : before) {
        SCOPED_TRACE(row.asked);
        const auto t = karvello::MistakableTarget(field, Unhex(row.asked));
        EXPECT_EQ(t ? t->EpcHex() : "", row.mistakable);
    }
    // After the request: the reply's record names the tag acted on.
    const Row after[] = {
        {"0800AABB", "AABB"},  // reply names the one-word tag
        {"AABB", ""},
        {"", ""},
    };
    for (const Row& row : after) {
        SCOPED_TRACE(row.asked);
        const auto t = karvello::OtherTagActedOn(Unhex("04 0800 AABB"), Unhex(row.asked));
        EXPECT_EQ(t ? t->EpcHex() : "", row.mistakable);
    }
    // A reply that is not one tag record names no tag.
    EXPECT_FALSE(karvello::OtherTagActedOn(Unhex("04 0800 AABB 11"), Unhex("CCDD")));
    EXPECT_FALSE(karvello::OtherTagActedOn(Unhex("1122"), Unhex("CCDD")));
}

}  // namespace
}  // namespace karvello::test

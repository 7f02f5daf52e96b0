// Data-field layouts: what the texts mean, which ones are refused and why, and how data fields
// are split into reads, including every way a field can fail to fit (it must then come out as
// one raw read holding the whole field, never as a partial or shifted read).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "karvello/read.h"
#include "support/hex_bytes.h"

namespace {

using karvello::Layout;
using karvello::Read;
using karvello::test::Hex;
using karvello::test::Unhex;

// A read as one line of text, for comparing with a table.
std::string Describe(const Read& r) {
    // A raw read prints only its whole record and the problem; no other field is shown.
    if (r.raw()) return "raw " + Hex(r.record) + ": " + r.problem;
    // The PC is printed in decimal, so 0x3000 appears as 12288 and 0x1200 as 4608 in the table.
    std::string s = "pc " + std::to_string(r.pc) + " epc " + Hex(r.epc);
    if (r.xpc_w1) s += " xpc " + std::to_string(*r.xpc_w1);
    // XPC_W2 is printed only after "/", following XPC_W1, as in "xpc 32769/2".
    if (r.xpc_w2) s += "/" + std::to_string(*r.xpc_w2);
    if (!r.tid.empty()) s += " tid " + Hex(r.tid);
    if (r.rssi) {
        char text[24];
        // One decimal place lets RSSI values such as -61.3 be compared as text; 24 bytes is enough
        // room for the formatted value.
        std::snprintf(text, sizeof text, " rssi %.1f", static_cast<double>(*r.rssi));
        s += text;
    }
    if (r.antenna) s += " ant " + std::to_string(*r.antenna);
    if (!r.extra.empty()) s += " extra " + Hex(r.extra);
    return s;
}

// Besides formatting the reads, this checks that the count Split returns matches the number of
// callbacks.
std::vector<std::string> Split(const Layout& layout, const std::string& hex) {
    const std::vector<std::uint8_t> field = Unhex(hex);
    std::vector<std::string> out;
    const std::size_t n = layout.Split(field, [&](const Read& r) { out.push_back(Describe(r)); });
    EXPECT_EQ(n, out.size());
    return out;
}

TEST(LayoutText, ReadsAndWritesTheFields) {
    EXPECT_EQ(Layout::Default().ToString(), "pc epc extra");
    // The parser accepts leading spaces, commas and repeated spaces, and ToString writes one space
    // between fields; skip may appear more than once, unlike rssi.
    const auto l = Layout::Parse(" count, len pc epc rssi antenna tid:12 skip:2  skip:1");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->ToString(), "count len pc epc rssi antenna tid:12 skip:2 skip:1");
    EXPECT_TRUE(l->counted());
    EXPECT_TRUE(l->Has(Layout::Field::Rssi));
    EXPECT_FALSE(l->Has(Layout::Field::Extra));
    // Parsing the printed text again must give the same layout.
    const auto again = Layout::Parse(l->ToString());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ToString(), l->ToString());
}

TEST(LayoutText, RefusesWhatWouldMakeARecordAmbiguous) {
    struct Case {
        const char* text;
        const char* says;  // part of the message
    };
    const Case cases[] = {
        {"pc epc rsi", "unknown field \"rsi\""},
        {"epc pc", "right after \"pc\""},
        {"pc antenna epc", "right after \"pc\""},
        {"pc", "needs \"pc\" and \"epc\""},
        {"antenna rssi", "needs \"pc\" and \"epc\""},
        {"", "needs \"pc\" and \"epc\""},
        {"pc epc extra antenna", "\"extra\" can only be the last"},
        {"count pc epc extra", "cannot follow \"count\""},
        {"pc epc count", "\"count\" can only be the first"},
        {"pc epc len", "must come before \"pc\""},
        {"pc epc tid", "give its size"},
        {"pc epc tid:0", "give its size"},
        {"pc epc tid:65", "give its size"},
        {"pc epc tid:1x", "give its size"},
        {"pc epc antenna:1", "has no size"},
        {"pc epc rssi rssi", "appears twice"},
        {"pc epc skip:1 skip:1 skip:1 skip:1 skip:1 skip:1 skip:1 skip:1 skip:1 skip:1 skip:1 "
         "skip:1 skip:1 skip:1 skip:1",
         "more than 16"},
    };
    for (const Case& c : cases) {
        std::string error;
        // A refused text makes Parse return an empty result and fill error; only part of the
        // message is checked. The fifteen skips plus pc and epc make 17 fields.
        EXPECT_FALSE(Layout::Parse(c.text, &error)) << c.text;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.text << " -> " << error;
    }
}

// reads holds the expected Describe lines in order; an empty list means the field yields no read
// at all.
struct SplitCase {
    const char* layout;
    const char* field;
    std::vector<std::string> reads;
};

class LayoutSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LayoutSplit, GivesTheReadsOrOneRawRead) {
    const SplitCase& c = GetParam();
    const auto layout = Layout::Parse(c.layout);
    ASSERT_TRUE(layout) << c.layout;
    EXPECT_EQ(Split(*layout, c.field), c.reads) << c.layout << " / " << c.field;
}

// PC 0x3000: six words of EPC. PC 0x1000: two words. 0x3200: XPC_W1 follows.
const SplitCase kSplitCases[] = {
    // The default layout: whatever follows the EPC is extra.
    {"pc epc extra", "3000 300833B2DDD9014000000001", {"pc 12288 epc 300833B2DDD9014000000001"}},
    {"pc epc extra", "1000 AABBCCDD C5 02", {"pc 4096 epc AABBCCDD extra C502"}},
    {"pc epc extra", "0000", {"pc 0 epc "}},
    {"pc epc extra",
     "3000 3008",
     {"raw 30003008: the field ends inside the EPC the PC word announces"}},
    {"pc epc extra", "30", {"raw 30: the field ends inside the PC word"}},
    {"pc epc extra", "", {"raw : the data field is empty"}},
    // Named fields after the EPC.
    {"pc epc rssi antenna", "1000 AABBCCDD C5 02", {"pc 4096 epc AABBCCDD rssi -59.0 ant 2"}},
    {"pc epc rssi16 antenna", "1000 AABBCCDD FD9B 03", {"pc 4096 epc AABBCCDD rssi -61.3 ant 3"}},
    {"pc epc rssi antenna",
     "1000 AABBCCDD C5",
     {"raw 1000AABBCCDDC5: the field ends before the antenna byte"}},
    {"pc epc rssi antenna",
     "1000 AABBCCDD C5 02 00",
     {"raw 1000AABBCCDDC50200: bytes left over after the record"}},
    {"antenna pc epc tid:4 skip:2",
     "04 1000 AABBCCDD E2801105 FFFF",
     {"pc 4096 epc AABBCCDD tid E2801105 ant 4"}},
    {"pc epc tid:4",
     "1000 AABBCCDD E28011",
     {"raw 1000AABBCCDDE28011: the field ends inside a fixed-size field"}},
    // XPC words come between PC and EPC when the PC's XI bit says so.
    {"pc epc", "1200 8001 0002 AABBCCDD", {"pc 4608 epc AABBCCDD xpc 32769/2"}},
    {"pc epc", "1200 0001 AABBCCDD", {"pc 4608 epc AABBCCDD xpc 1"}},
    {"pc epc", "1200 80", {"raw 120080: the field ends inside the XPC_W1 word the PC announces"}},
    // A length byte in front, counting up to the end of the EPC.
    {"len pc epc", "06 1000 AABBCCDD", {"pc 4096 epc AABBCCDD"}},
    {"len pc epc",
     "08 1000 AABBCCDD 0102",
     {"raw 081000AABBCCDD0102: the length byte disagrees with the PC word's length"}},
    {"len antenna pc epc", "07 01 1000 AABBCCDD", {"pc 4096 epc AABBCCDD ant 1"}},
    {"len pc epc", "", {"raw : the data field is empty"}},
    // Counted records: all of them, or the whole field raw.
    {"count len pc epc",
     "02 06 1000 AABBCCDD 06 1000 11223344",
     {"pc 4096 epc AABBCCDD", "pc 4096 epc 11223344"}},
    {"count len pc epc", "00", {}},
    {"count len pc epc rssi antenna",
     "02 06 1000 AABBCCDD C5 01 06 1000 11223344 B0 02",
     {"pc 4096 epc AABBCCDD rssi -59.0 ant 1", "pc 4096 epc 11223344 rssi -80.0 ant 2"}},
    {"count len pc epc",
     "03 06 1000 AABBCCDD 06 1000 11223344",
     {"raw 03061000AABBCCDD06100011223344: the field ends before the length byte"}},
    {"count len pc epc",
     "01 06 1000 AABBCCDD 06 1000 11223344",
     {"raw 01061000AABBCCDD06100011223344: bytes left over after the records the count byte "
      "announces"}},
    {"count pc epc",
     "02 1000 AABBCCDD 2000 1122",
     {"raw 021000AABBCCDD20001122: the field ends inside the EPC the PC word announces"}},
};

// Each table row runs as its own parameterised case.
INSTANTIATE_TEST_SUITE_P(Fields, LayoutSplit, ::testing::ValuesIn(kSplitCases));

// Reads point into the caller's field rather than holding copies, so a Read kept after the field
// is destroyed would dangle.
TEST(LayoutSplit, ReadsViewTheCallersBuffer) {
    const std::vector<std::uint8_t> field = Unhex("02 06 1000 AABBCCDD 06 1000 11223344");
    std::vector<Read> reads;
    Layout::Parse("count len pc epc")->Split(field, [&](const Read& r) { reads.push_back(r); });
    ASSERT_EQ(reads.size(), 2U);
    // The second record starts at 1 (count) + 1 (len) + 2 (PC) + 4 (EPC) = 8, and its EPC starts
    // at 8 + 1 + 2 = 11.
    EXPECT_EQ(reads[1].epc.data(), field.data() + 11);
    EXPECT_EQ(reads[1].record.data(), field.data() + 8);
    // A record spans its length byte, PC and EPC, 1 + 2 + 4 = 7 bytes; the count byte belongs to
    // no record.
    EXPECT_EQ(reads[1].record.size(), 7U);
}

}  // namespace

// The command table's layouts as a reader of request bytes: how SplitByLayout cuts parameters
// into fields, and that the check every request-table case runs (RequestTable's
// LastRequestFrame) fails a request its row does not lay out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/layout.h"
#include "support/hex_bytes.h"
#include "support/request_table.h"

namespace {

using karvello::protocol::kMaxLayoutFields;
using karvello::protocol::LayoutField;
using karvello::protocol::SplitByLayout;
using karvello::test::Unhex;

// "name=HEX" for each field; "no fit" when the layout does not cover the bytes exactly.
std::string Split(std::string_view layout, const std::vector<std::uint8_t>& params) {
    LayoutField fields[kMaxLayoutFields];
    const int n = SplitByLayout(layout, params, fields);
    if (n < 0) return "no fit";
    std::string out;
    for (int i = 0; i < n; ++i) {
        const LayoutField& f = fields[i];
        out += (out.empty() ? "" : " ") + std::string(f.name) + "=" +
               karvello::test::Hex(std::span(params).subspan(f.at, f.size));
    }
    return out;
}

TEST(RequestLayouts, SplitParametersIntoFields) {
    const struct {
        const char* layout;
        const char* params;
        const char* fields;
    } cases[] = {
        {"", "", ""},
        {"", "01", "no fit"},  // a byte left over
        {"mode", "00", "mode=00"},
        {"mode", "", "no fit"},
        {"mode power", "0119", "mode=01 power=19"},
        {"mode addrReg:2 lenReg:2", "00 1234 0002", "mode=00 addrReg=1234 lenReg=0002"},
        {"mode addrReg:2 lenReg:2", "00 1234 00", "no fit"},
        {"mode valReg:*", "01", "mode=01 valReg="},
        {"mode valReg:*", "01 AABBCC", "mode=01 valReg=AABBCC"},
        {"head:*2 tail:2", "0102 0304", "head=0102 tail=0304"},
        {"head:*2 tail:2", "01", "no fit"},
        // Data words: twice the big-endian count.
        {"mode bank ptr:2 cnt:2 data:2*cnt", "00 03 0000 0002 11223344",
         "mode=00 bank=03 ptr=0000 cnt=0002 data=11223344"},
        {"mode bank ptr:2 cnt:2 data:2*cnt", "00 03 0000 0002 112233", "no fit"},
        {"mode bank ptr:2 cnt:2 data:2*cnt", "00 03 0000 0000",
         "mode=00 bank=03 ptr=0000 cnt=0000 data="},
        {"mode bank ptr:2 cnt:2 data:2*cnt uii:*", "01 03 0000 0001 AABB E1E2",
         "mode=01 bank=03 ptr=0000 cnt=0001 data=AABB uii=E1E2"},
        {"cnt:2 data:2*cnt", "0100", "no fit"},  // 512 bytes announced
        {"data:2*cnt cnt:2", "0000", "no fit"},  // the count must come first
        {"mode power:x", "0001", "no fit"},      // not the table's syntax
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Split(c.layout, Unhex(c.params)), c.fields) << c.layout << " / " << c.params;
    }
}

TEST(RequestLayouts, MoreFieldsThanTheCallerHoldsDoNotFit) {
    const std::vector<std::uint8_t> params{1, 2, 3};
    LayoutField two[2];
    EXPECT_EQ(SplitByLayout("a b c", params, two), -1);
    LayoutField three[3];
    EXPECT_EQ(SplitByLayout("a b c", params, three), 3);
}

// The table reads what its functions send, and not a request that another function's row or no
// row lays out: the read with the tag's identifier cut into its count, a mode byte no function
// of the code sends, a code no operation has.
TEST(RequestLayouts, TheTableReadsOnlyRequestsItsRowsLayOut) {
    const struct {
        std::uint8_t code;
        const char* params;
        bool read;
    } cases[] = {
        {0x01, "00", true},                       // UhfGetPower
        {0x01, "01 1E", true},                    // UhfSetPower
        {0x01, "01", false},                      // set without the power byte
        {0x24, "00 03 0102 0004", true},          // UhfReadOnceWithoutEpc
        {0x24, "00 03 0102 0004 E1E2E3", false},  // an identifier without mode bit 0
        {0x24, "01 03 0102 0004 E1E2E3", true},   // UhfReadOnceWithEpc
        {0x24, "01 03 0102 00", false},
        {0x25, "00 03 0102 0002 11223344", true},  // UhfWriteOnceWithoutEpc
        {0x25, "00 03 0102 0002 112233", false},   // a word cut short
        {0x01, "07", false},                       // no such mode
        {0xEE, "", false},                         // no such code
    };
    for (const auto& c : cases) {
        const std::string unread = karvello::test::UnreadByTheTable(c.code, Unhex(c.params));
        EXPECT_EQ(unread.empty(), c.read) << int{c.code} << " " << c.params << ": " << unread;
    }
}

}  // namespace

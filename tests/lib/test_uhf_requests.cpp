// The UHF tag commands as the module sees them: the request bytes of every function, which
// status each form accepts, what it copies, and requests too large for a frame. The module
// answers with canned replies here, so no loop is ever started by these tests; the tag model's
// behaviour is in test_uhf_field.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "Karvello_API2.h"
#include "support/request_table.h"

namespace karvello::test {
namespace {

using karvello::sim::Fault;
using karvello::sim::Reply;
using namespace std::chrono_literals;

// The three request kinds differ in how they treat the reply. Once forms succeed on status 0 and
// copy the data field. Start forms succeed on status 1 and copy nothing. Select forms succeed on
// 0, copy nothing, and keep the reply's status byte even when the echoed code is wrong.
enum class Kind { Once, Start, Select };

// One request function paired with the frame it must send: the code byte, the parameter bytes
// after it, and the kind that decides which status counts as success.
struct Case {
    const char* name;
    Kind kind;
    std::uint8_t code;
    Bytes params;  // expected parameter bytes after the code
    // A captureless lambda or template instance, so it fits a plain function pointer. It forwards
    // the fixture's shared outputs from Io and returns the function's own result.
    int (*call)(const Io&);
};

// Two-byte pointer and count arrays are passed high byte first and land in the frame in that
// order, e.g. kPtr gives 0x01, 0x02 after the bank byte.
constexpr unsigned char kPtr[2] = {0x01, 0x02};
constexpr unsigned char kCnt0[2] = {0x00, 0x00};
constexpr unsigned char kCnt1[2] = {0x00, 0x01};
constexpr unsigned char kCnt3[2] = {0x00, 0x03};
constexpr unsigned char kCnt4[2] = {0x00, 0x04};
// 256 words as a count: 0x01 high, 0x00 low. The write loop case using it expects 512 data bytes,
// two per word.
constexpr unsigned char kCnt256[2] = {0x01, 0x00};
// Passed with a uiiLen of 3 it is appended whole after the other parameters; with uiiLen 0 it is
// left out although the pointer is still given.
constexpr unsigned char kUii[3] = {0xE1, 0xE2, 0xE3};
// Secure parameter bytes; they appear in the loop frame right after the mode byte, with no length
// byte before them.
constexpr unsigned char kPara[3] = {0x70, 0x71, 0x72};
constexpr std::uint8_t kBank = 3;
constexpr std::uint8_t kConfig = 2;

// Byte-vector copies of kPtr and kUii, so Cat can splice them into the expected parameters.
const Bytes kPtrBytes{0x01, 0x02};
const Bytes kUiiBytes{0xE1, 0xE2, 0xE3};

// A select rule with a len-bit mask 0x80, 0x81, ... and the given pointer.
SELECT Rule(std::uint8_t len, std::int32_t ptr) {
    // All 32 mask bytes are filled, but only (len + 7) / 8 of them should reach the frame. Bytes
    // beyond that would show up as a length mismatch in FrameLayouts.
    SELECT s{};
    s.bank = 1;
    s.target_res = 4;
    s.action = 5;
    s.ptr = ptr;
    s.len = len;
    for (int i = 0; i < 32; ++i) s.mask[i] = static_cast<std::uint8_t>(0x80 + i);
    s.truncat_match = 0x0A;
    s.flagAB = 0x0B;
    return s;
}

// Builds the parameters AddSelect must send: the leading 0x07 (the number passed next to the
// rule), bank 1, target_res 4, action 5, the two pointer bytes, len, the mask bytes, then
// truncat_match and flagAB.
Bytes RuleBytes(std::uint8_t len, Bytes ptr) {
    Bytes mask;
    // Rounds len up to whole bytes: len 0 gives no mask bytes, len 1 and 8 give one (0x80), len 9
    // gives two (0x80, 0x81), len 255 gives 32.
    for (int i = 0; i < (len + 7) / 8; ++i) mask.push_back(static_cast<std::uint8_t>(0x80 + i));
    return Cat({{0x07, 1, 4, 5}, ptr, {len}, mask, {0x0A, 0x0B}});
}

// Template parameters carry len and ptr so that each add-select case is a separate plain function
// matching the call field, which a capturing lambda could not be.
template <std::uint8_t kLen, std::int32_t kRulePtr>
int AddSelect(const Io& io) {
    return UhfAddSelect(io.fd, io.address, Rule(kLen, kRulePtr), 0x07, io.status, io.flag);
}

// Built once, on the first call, as a function-local static, and shared by every test in the
// suite. StartCase returns references into it.
const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        // Select rules: (len + 7) / 8 mask bytes, ptr cut to its low 16 bits.
        {"add select len 0", Kind::Select, 0x20, RuleBytes(0, {0x12, 0x34}), AddSelect<0, 0x1234>},
        {"add select len 1", Kind::Select, 0x20, RuleBytes(1, {0x12, 0x34}), AddSelect<1, 0x1234>},
        {"add select len 8", Kind::Select, 0x20, RuleBytes(8, {0x12, 0x34}), AddSelect<8, 0x1234>},
        {"add select len 9", Kind::Select, 0x20, RuleBytes(9, {0x12, 0x34}), AddSelect<9, 0x1234>},
        {"add select len 255", Kind::Select, 0x20, RuleBytes(255, {0x12, 0x34}),
         AddSelect<255, 0x1234>},
        {"add select ptr above 16 bits", Kind::Select, 0x20, RuleBytes(8, {0x00, 0x05}),
         AddSelect<8, 0x00010005>},
        {"add select negative ptr", Kind::Select, 0x20, RuleBytes(8, {0xFF, 0xFE}),
         AddSelect<8, -2>},
        {"delete select", Kind::Select, 0x21, Bytes{0x07},
         [](const Io& io) { return UhfDeleteSelect(io.fd, io.address, 0x07, io.status, io.flag); }},

        {"inventory one tag", Kind::Once, 0x22, Bytes{0x00},
         [](const Io& io) {
             // Once forms take payload and length and report the reply's data field there; the
             // loop starts below take neither.
             return UhfInventorySingleTagOnce(io.fd, io.address, io.payload, io.length, io.status,
                                              io.flag);
         }},
        {"inventory many tags", Kind::Once, 0x22, Bytes{0x02},
         [](const Io& io) {
             return UhfInventoryMultiTagsOnce(io.fd, io.address, io.payload, io.length, io.status,
                                              io.flag);
         }},
        {"inventory loop", Kind::Start, 0x22, Bytes{0x03},
         [](const Io& io) {
             // The 0x03 passed here is the mode byte the frame carries.
             return UhfStartInventoryLoop(io.fd, io.address, 0x03, io.status, io.flag);
         }},

        // Read, write, erase: mode, bank, ptr, cnt, [data], [uii].
        {"read once", Kind::Once, 0x24, Cat({{0x00, kBank}, kPtrBytes, {0x00, 0x04}}),
         [](const Io& io) {
             // Read, write and erase share one mode byte: 0x00 once, 0x01 once with EPC, 0x02
             // loop, 0x03 loop with EPC. The bank, pointer and count follow it.
             return UhfReadOnceWithoutEpc(io.fd, io.address, kBank, kPtr, kCnt4, io.payload,
                                          io.length, io.status, io.flag);
         }},
        {"read once with epc", Kind::Once, 0x24,
         Cat({{0x01, kBank}, kPtrBytes, {0x00, 0x04}, kUiiBytes}),
         [](const Io& io) {
             return UhfReadOnceWithEpc(io.fd, io.address, kBank, kPtr, kCnt4, kUii, 3, io.payload,
                                       io.length, io.status, io.flag);
         }},
        {"read once with epc, uiiLen 0", Kind::Once, 0x24,
         Cat({{0x01, kBank}, kPtrBytes, {0x00, 0x04}}),
         [](const Io& io) {
             // uiiLen 0 still selects the with-EPC mode 0x01 but appends no UII bytes, so the
             // parameters are the same six as a plain read apart from the mode.
             return UhfReadOnceWithEpc(io.fd, io.address, kBank, kPtr, kCnt4, kUii, 0, io.payload,
                                       io.length, io.status, io.flag);
         }},
        {"read loop", Kind::Start, 0x24, Cat({{0x02, kBank}, kPtrBytes, {0x00, 0x03}}),
         [](const Io& io) {
             return UhfStartReadLoopWithoutEpc(io.fd, io.address, kBank, kPtr, kCnt3, io.status,
                                               io.flag);
         }},
        {"read loop with epc", Kind::Start, 0x24,
         Cat({{0x03, kBank}, kPtrBytes, {0x00, 0x03}, kUiiBytes}),
         [](const Io& io) {
             return UhfStartReadLoopWithEpc(io.fd, io.address, kBank, kPtr, kCnt3, kUii, 3,
                                            io.status, io.flag);
         }},
        {"write once, 0 words", Kind::Once, 0x25, Cat({{0x00, kBank}, kPtrBytes, {0x00, 0x00}}),
         [](const Io& io) {
             // A zero count sends no data bytes, even though a pattern buffer is passed.
             return UhfWriteOnceWithoutEpc(io.fd, io.address, kBank, kPtr, kCnt0, Pattern(),
                                           io.payload, io.length, io.status, io.flag);
         }},
        {"write once with epc, 4 words", Kind::Once, 0x25,
         Cat({{0x01, kBank}, kPtrBytes, {0x00, 0x04}, PatternBytes(8), kUiiBytes}),
         [](const Io& io) {
             // Data goes between the count and the UII: 4 words take 8 pattern bytes, then the 3
             // UII bytes.
             return UhfWriteOnceWithEpc(io.fd, io.address, kBank, kPtr, kCnt4, Pattern(), kUii, 3,
                                        io.payload, io.length, io.status, io.flag);
         }},
        {"write loop, 256 words", Kind::Start, 0x25,
         Cat({{0x02, kBank}, kPtrBytes, {0x01, 0x00}, PatternBytes(512)}),
         [](const Io& io) {
             // The longest data part among these cases: the count bytes 0x01, 0x00 followed by 512
             // pattern bytes.
             return UhfStartWriteLoopWithoutEpc(io.fd, io.address, kBank, kPtr, kCnt256, Pattern(),
                                                io.status, io.flag);
         }},
        {"write loop with epc, 4 words", Kind::Start, 0x25,
         Cat({{0x03, kBank}, kPtrBytes, {0x00, 0x04}, PatternBytes(8), kUiiBytes}),
         [](const Io& io) {
             return UhfStartWriteLoopWithEpc(io.fd, io.address, kBank, kPtr, kCnt4, Pattern(), kUii,
                                             3, io.status, io.flag);
         }},
        {"erase once", Kind::Once, 0x26, Cat({{0x00, kBank}, kPtrBytes, {0x00, 0x04}}),
         [](const Io& io) {
             return UhfEraseOnceWithoutEpc(io.fd, io.address, kBank, kPtr, kCnt4, io.payload,
                                           io.length, io.status, io.flag);
         }},
        {"erase once with epc", Kind::Once, 0x26,
         Cat({{0x01, kBank}, kPtrBytes, {0x00, 0x04}, kUiiBytes}),
         [](const Io& io) {
             return UhfEraseOnceWithEpc(io.fd, io.address, kBank, kPtr, kCnt4, kUii, 3, io.payload,
                                        io.length, io.status, io.flag);
         }},
        {"erase loop", Kind::Start, 0x26, Cat({{0x02, kBank}, kPtrBytes, {0x00, 0x04}}),
         [](const Io& io) {
             return UhfStartEraseLoopWithoutEpc(io.fd, io.address, kBank, kPtr, kCnt4, io.status,
                                                io.flag);
         }},
        {"erase loop with epc", Kind::Start, 0x26,
         Cat({{0x03, kBank}, kPtrBytes, {0x00, 0x04}, kUiiBytes}),
         [](const Io& io) {
             return UhfStartEraseLoopWithEpc(io.fd, io.address, kBank, kPtr, kCnt4, kUii, 3,
                                             io.status, io.flag);
         }},

        // Multi-tag bank reads.
        {"one bank once", Kind::Once, 0x23, Cat({{0x00, kBank}, kPtrBytes, {0x00, 0x04}}),
         [](const Io& io) {
             // Multi-tag reads share code 0x23 and its mode byte. One-bank sends mode, bank,
             // pointer and count; two-bank sends mode then two bank, pointer and count groups.
             return UhfReadMultiTagsOneBankOnce(io.fd, io.address, kBank, kPtr, kCnt4, io.payload,
                                                io.length, io.status, io.flag);
         }},
        {"one bank loop", Kind::Start, 0x23, Cat({{0x02, kBank}, kPtrBytes, {0x00, 0x04}}),
         [](const Io& io) {
             return UhfStartReadMultiTagsOneBankLoop(io.fd, io.address, kBank, kPtr, kCnt4,
                                                     io.status, io.flag);
         }},
        {"two banks once", Kind::Once, 0x23, Bytes{0x01, 0x01, 0x0A, 0x0B, 0x0C, 0x0D, 0x02, 0x1A, 0x1B, 0x1C, 0x1D},
         [](const Io& io) {
             // Distinct pointer and count bytes for each bank make a swapped or misplaced group
             // visible in the frame.
             const unsigned char p1[2] = {0x0A, 0x0B}, c1[2] = {0x0C, 0x0D};
             const unsigned char p2[2] = {0x1A, 0x1B}, c2[2] = {0x1C, 0x1D};
             return UhfReadMultiTagsTwoBankOnce(io.fd, io.address, 1, p1, c1, 2, p2, c2, io.payload,
                                                io.length, io.status, io.flag);
         }},
        {"two banks loop", Kind::Start, 0x23, Bytes{0x03, 0x01, 0x0A, 0x0B, 0x0C, 0x0D, 0x02, 0x1A, 0x1B, 0x1C, 0x1D},
         [](const Io& io) {
             const unsigned char p1[2] = {0x0A, 0x0B}, c1[2] = {0x0C, 0x0D};
             const unsigned char p2[2] = {0x1A, 0x1B}, c2[2] = {0x1C, 0x1D};
             return UhfStartReadMultiTagsTwoBankLoop(io.fd, io.address, 1, p1, c1, 2, p2, c2,
                                                     io.status, io.flag);
         }},

        // Lock and kill.
        {"lock once", Kind::Once, 0x27, Bytes{0x00, kBank, kConfig},
         [](const Io& io) {
             // Lock sends mode, bank and config, with the UII after them in the with-EPC forms.
             return UhfLockOnceWithoutEpc(io.fd, io.address, kBank, kConfig, io.payload, io.length,
                                          io.status, io.flag);
         }},
        {"lock once with epc", Kind::Once, 0x27, Cat({{0x01, kBank, kConfig}, kUiiBytes}),
         [](const Io& io) {
             return UhfLockOnceWithEpc(io.fd, io.address, kBank, kConfig, kUii, 3, io.payload,
                                       io.length, io.status, io.flag);
         }},
        {"lock loop", Kind::Start, 0x27, Bytes{0x02, kBank, kConfig},
         [](const Io& io) {
             return UhfStartLockLoopWithoutEpc(io.fd, io.address, kBank, kConfig, io.status,
                                               io.flag);
         }},
        // Takes payload and length and must leave both alone.
        {"lock loop with epc", Kind::Start, 0x27, Cat({{0x03, kBank, kConfig}, kUiiBytes}),
         [](const Io& io) {
             // Unlike the other loop starts it takes payload and length; the Start kind makes the
             // copy tests expect them unchanged.
             return UhfStartLockLoopWithEpc(io.fd, io.address, kBank, kConfig, kUii, 3, io.payload,
                                            io.length, io.status, io.flag);
         }},
        {"kill once", Kind::Once, 0x28, Bytes{0x00},
         [](const Io& io) {
             return UhfKillOnceWithoutEpc(io.fd, io.address, io.payload, io.length, io.status,
                                          io.flag);
         }},
        {"kill once with epc, uiiLen 0", Kind::Once, 0x28, Bytes{0x01},
         [](const Io& io) {
             // With uiiLen 0 only the mode byte 0x01 is sent.
             return UhfKillOnceWithEpc(io.fd, io.address, kUii, 0, io.payload, io.length, io.status,
                                       io.flag);
         }},
        {"kill loop", Kind::Start, 0x28, Bytes{0x02},
         [](const Io& io) {
             return UhfStartKillLoopWithoutEpc(io.fd, io.address, io.status, io.flag);
         }},
        {"kill loop with epc", Kind::Start, 0x28, Cat({{0x03}, kUiiBytes}),
         [](const Io& io) {
             return UhfStartKillLoopWithEpc(io.fd, io.address, kUii, 3, io.status, io.flag);
         }},

        // Secure parameter and user special.
        {"secure parameter, 0 bytes", Kind::Once, 0x70, Bytes{0x00},
         [](const Io& io) {
             // A zero paraLen leaves just the mode byte, with no length byte and no parameter
             // bytes.
             return UhfWriteSecureParameterOnce(io.fd, io.address, kPara, 0, io.payload, io.length,
                                                io.status, io.flag);
         }},
        {"secure parameter loop, 3 bytes", Kind::Start, 0x70, Bytes{0x02, 0x70, 0x71, 0x72},
         [](const Io& io) {
             return UhfStartWriteSecureParameterLoop(io.fd, io.address, kPara, 3, io.status,
                                                     io.flag);
         }},
        {"user special", Kind::Once, 0x71, Bytes{0x00, 0x07, 0x09},
         [](const Io& io) {
             // The two numbers 7 and 9 are sent as single bytes after the mode.
             return UhfReadUserSpecialOnce(io.fd, io.address, 7, 9, io.payload, io.length,
                                           io.status, io.flag);
         }},
        {"user special loop", Kind::Start, 0x71, Bytes{0x02, 0x07, 0x09},
         [](const Io& io) {
             return UhfStartReadUserSpecialLoop(io.fd, io.address, 7, 9, io.status, io.flag);
         }},

        // Super write and read: mode, ptr, cnt, [data].
        {"super write, 4 words", Kind::Once, 0x61,
         Cat({{0x00}, kPtrBytes, {0x00, 0x04}, PatternBytes(8)}),
         [](const Io& io) {
             // Super write and read have no bank byte: mode, pointer, count, then data for the
             // write.
             return UhfSuperWriteOnce(io.fd, io.address, kPtr, kCnt4, Pattern(), io.payload,
                                      io.length, io.status, io.flag);
         }},
        {"super write loop, 1 word", Kind::Start, 0x61,
         Cat({{0x02}, kPtrBytes, {0x00, 0x01}, PatternBytes(2)}),
         [](const Io& io) {
             // A one-word count sends exactly two pattern bytes.
             return UhfStartSuperWriteLoop(io.fd, io.address, kPtr, kCnt1, Pattern(), io.status,
                                           io.flag);
         }},
        {"super read", Kind::Once, 0x62, Cat({{0x00}, kPtrBytes, {0x00, 0x03}}),
         [](const Io& io) {
             return UhfSuperReadOnce(io.fd, io.address, kPtr, kCnt3, io.payload, io.length,
                                     io.status, io.flag);
         }},
        {"super read loop", Kind::Start, 0x62, Cat({{0x02}, kPtrBytes, {0x00, 0x03}}),
         [](const Io& io) {
             return UhfStartSuperReadLoop(io.fd, io.address, kPtr, kCnt3, io.status, io.flag);
         }},
    };
    return cases;
}

// The codes used by the cases above, one entry for each distinct code. They are handed to the
// RequestTable fixture through Codes().
constexpr std::uint8_t kUhfCodes[] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26,
                                      0x27, 0x28, 0x61, 0x62, 0x70, 0x71};

class UhfRequests : public karvello::test::RequestTable {
protected:
    // The array converts to a span of its 13 entries.
    std::span<const std::uint8_t> Codes() const override { return kUhfCodes; }
};

// Runs every case against a status-0 reply and compares the whole request frame. The result of
// each call is ignored here, because the status and copy rules are checked separately.
TEST_P(UhfRequests, FrameLayouts) {
    AnswerAll(0x00);
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        // Each call replaces the last request frame, so the comparison below sees only this case's
        // frame.
        c.call(io());
        const Bytes expected = Expected(c.code, c.params);
        EXPECT_EQ(LastRequestFrame(), expected);
        // Each frame is 6 fixed bytes, plus 2 on an addressed channel, plus the parameters. A
        // plain read once has 6 parameters, giving 12 bytes unaddressed or 14 addressed.
        EXPECT_EQ(expected.size(), 6 + (addressed() ? 2 : 0) + c.params.size());
    }
}

// Once forms succeed on 0, loop starts on 1, select rules on 0. Once forms copy the whole data
// field whatever the status; loop starts and select rules copy nothing.
TEST_P(UhfRequests, SuccessStatusesAndCopyRules) {
    // Three data bytes, so that a copy of the right length can be told from one that runs on into
    // the sentinel byte.
    const Bytes data{0xC1, 0xC2, 0xC3};
    // Status 2 is a failure for every kind, which covers the case where nothing succeeds.
    for (std::uint8_t answer : {0x00, 0x01, 0x02}) {
        AnswerAll(answer, data);
        for (const Case& c : Cases()) {
            SCOPED_TRACE(testing::Message() << c.name << ", status " << int{answer});
            // Puts the outputs back to their known starting values before each call. The payload
            // sentinel 0xEE checked below is one of them.
            ResetOutputs();
            // For status 1 the read loop start returns 1 while read once returns 0; for status 0
            // the reverse.
            const int expected = c.kind == Kind::Start ? answer == 1 : answer == 0;
            EXPECT_EQ(c.call(io()), expected);
            // The status output always receives the reply's status byte, whether the call
            // succeeded or not.
            EXPECT_EQ(status, answer);
            if (c.kind == Kind::Once) {
                EXPECT_EQ(length, 3);
                // Four bytes are compared so that the untouched 0xEE after the three copied ones
                // proves the copy stopped at length.
                EXPECT_EQ(Bytes(payload, payload + 4), (Bytes{0xC1, 0xC2, 0xC3, 0xEE}));
            } else {
                ExpectNothingCopied();
            }
        }
    }
}

// A reply echoing another code: the select rules keep its status byte, everything else leaves
// status at 0xFF and copies nothing.
TEST_P(UhfRequests, EchoMismatch) {
    // Status 0x05 is not 0xFF and not a success value, so a kept status byte can be told from an
    // unset one.
    AnswerAll(0x05, {0xC1});
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        ResetOutputs();
        // The fault is injected again before each case, so it applies to every call in the loop.
        module().InjectFault(Fault::WrongCode());
        EXPECT_EQ(c.call(io()), 0);
        // Only select rules pass the reply's status through; every other kind leaves the 0xFF
        // reset value.
        EXPECT_EQ(status, c.kind == Kind::Select ? 0x05 : 0xFF);
        ExpectNothingCopied();
    }
}

// An empty data field: length 0, payload untouched, success by the status.
TEST_P(UhfRequests, EmptyDataField) {
    // With no data given, the canned reply carries an empty data field.
    AnswerAll(0x00);
    ResetOutputs();
    EXPECT_EQ(UhfInventorySingleTagOnce(fd, address, payload, &length, &status, flag()), 1);
    EXPECT_EQ(length, 0);
    // Payload still holds the 0xEE sentinel: an empty field writes nothing.
    EXPECT_EQ(payload[0], 0xEE);
}

// Returns the first Start case with the given code. For 0x23 that is the one-bank loop, which
// comes before the two-bank loop in the table.
const Case& StartCase(std::uint8_t code) {
    for (const Case& c : Cases()) {
        if (c.kind == Kind::Start && c.code == code) return c;
    }
    // A missing code records a failure without stopping the test. The front case is returned only
    // so that a reference can be given back.
    ADD_FAILURE() << "no loop start for code " << int{code};
    return Cases().front();
}

using Collect = int (*)(int, unsigned char*, int*, unsigned char*, unsigned char);

// Every collector takes one frame of a loop carrying its code and copies its data field
// whatever its status.
TEST_P(UhfRequests, CollectorsTakeFramesOfTheirCode) {
    // Each collector is paired with the loop code whose frames it accepts. One bank and two banks
    // share 0x23.
    const struct {
        const char* name;
        std::uint8_t code;
        Collect collect;
    } collectors[] = {
        {"inventory", 0x22, UhfGetResultFromInventoryLoop},
        {"read", 0x24, UhfGetResultFromReadLoop},
        {"write", 0x25, UhfGetResultFromWriteLoop},
        {"erase", 0x26, UhfGetResultFromEraseLoop},
        {"one bank", 0x23, UhfGetResultFromOneBankReadLoop},
        {"two banks", 0x23, UhfGetResultFromTwoBankReadLoop},
        {"lock", 0x27, UhfGetResultFromLockLoop},
        {"kill", 0x28, UhfGetResultFromKillLoop},
        {"secure parameter", 0x70, UhfGetResultFromWriteSecureLoop},
        {"user special", 0x71, UhfGetResultFromReadUserSpecialLoop},
        {"super write", 0x61, UhfGetResultFromSuperWriteLoop},
        {"super read", 0x62, UhfGetResultFromSuperReadLoop},
    };
    for (const auto& c : collectors) {
        // Status 0 shows success; status 2 shows that the data is copied even on failure.
        for (std::uint8_t answer : {0x00, 0x02}) {
            SCOPED_TRACE(testing::Message() << c.name << ", status " << int{answer});
            // One loop frame, after which the loop ends by itself.
            module().SetCannedLoop(c.code, Reply{0x01, {}}, Reply{answer, {0xD1, 0xD2}}, 1);
            // Asserted because without a started loop the collector has no frame to take.
            ASSERT_EQ(StartCase(c.code).call(io()), 1);
            ResetOutputs();
            // The collector returns 1 only for status 0. The length and data checks after it hold
            // for both statuses.
            EXPECT_EQ(c.collect(fd, payload, &length, &status, flag()), answer == 0 ? 1 : 0);
            EXPECT_EQ(status, answer);
            EXPECT_EQ(length, 2);
            EXPECT_EQ(Bytes(payload, payload + 3), (Bytes{0xD1, 0xD2, 0xEE}));
            // Clearing the canned loop stops it from answering the next collector, which for the
            // two 0x23 entries uses the same code.
            module().ClearCanned(c.code);
        }
    }
}

// A frame of another loop is refused (status 0xFF, nothing copied) and consumed: the next
// frame of the right code is taken on every channel.
TEST_P(UhfRequests, CollectorRefusesAnotherCode) {
    // Two read loop frames: the first goes to the wrong collector and the second to the right one.
    module().SetCannedLoop(0x24, Reply{0x01, {}}, Reply{0x00, {0xD1, 0xD2}}, 2);
    ASSERT_EQ(StartCase(0x24).call(io()), 1);
    ResetOutputs();
    // A write loop collector given a 0x24 frame returns 0 and sets status 0xFF, with no copy.
    EXPECT_EQ(UhfGetResultFromWriteLoop(fd, payload, &length, &status, flag()), 0);
    EXPECT_EQ(status, 0xFF);
    ExpectNothingCopied();
    // The read collector now gets a frame and copies its two bytes.
    EXPECT_EQ(UhfGetResultFromReadLoop(fd, payload, &length, &status, flag()), 1);
    EXPECT_EQ(length, 2);
}

// The one-bank collector waits 1000 ms in clear and 2000 ms on the secure channel; the two-bank
// collector 2000 ms on both. A multi-tag reply 1500 ms late shows the difference.
TEST_P(UhfRequests, OneBankCollectorLimit) {
    AnswerAll(0x00, {0xD1});
    // A one-bank read-once request built by hand for bank kBank, pointer 0 and count 1. It is sent
    // raw so that only the collector's wait is measured.
    const Bytes request = Expected(0x23, {0x00, kBank, 0x00, 0x00, 0x00, 0x01});
    // Each send first arms a 1500 ms delay on the reply. The raw frame goes through
    // SendCommandSafe on the secure channel and SendCommand otherwise.
    const auto send_late_request = [&] {
        module().InjectFault(Fault::Late(1500ms));
        const int n = static_cast<int>(request.size());
        return secure() ? SendCommandSafe(fd, request.data(), n)
                        : SendCommand(fd, request.data(), n);
    };
    ASSERT_EQ(send_late_request(), 1);
    // 1500 ms is past the one-bank collector's 1000 ms wait in clear but within its 2000 ms on the
    // secure channel, so it returns 0 in clear and 1 on the secure channel.
    EXPECT_EQ(UhfGetResultFromOneBankReadLoop(fd, payload, &length, &status, flag()),
              secure() ? 1 : 0);
    if (!secure()) {
        // Given up before the frame came; it is still on the line for the next receive.
        EXPECT_EQ(status, 0xFF);
        // The late frame that the one-bank collector gave up on is taken here by the two-bank
        // collector, whose wait is longer.
        EXPECT_EQ(UhfGetResultFromTwoBankReadLoop(fd, payload, &length, &status, flag()), 1);
    }
    ASSERT_EQ(send_late_request(), 1);
    // The two-bank collector waits 2000 ms on both channels, so the second late reply is taken
    // everywhere.
    EXPECT_EQ(UhfGetResultFromTwoBankReadLoop(fd, payload, &length, &status, flag()), 1);
    // One byte, the single 0xD1 of the canned reply.
    EXPECT_EQ(length, 1);
}

// Requests that would not fit a 1024-byte frame, or with a negative length, are refused before
// anything is written: result 0, status 0xFF. The longest that fits goes out whole.
TEST_P(UhfRequests, OversizedRequestsAreRefused) {
    // Each entry gives the largest n that fits an unaddressed 1024-byte frame, plus a caller that
    // puts n into the field under test.
    const struct {
        const char* name;
        std::uint8_t code;
        int longest;        // without the reader address; 2 less with it
        bool words;         // n counts 16-bit words (2 bytes each, and 1 less with the address)
        std::size_t frame;  // size of the longest frame (an odd fixed part leaves 1023)
        int (*call)(const Io&, int n);
    } cases[] = {
        {"write once, words", 0x25, 506, true, 1024,
         [](const Io& io, int n) {
             const unsigned char cnt[2] = {static_cast<unsigned char>(n >> 8),
                                           static_cast<unsigned char>(n)};
             return UhfWriteOnceWithoutEpc(io.fd, io.address, kBank, kPtr, cnt, Pattern(),
                                           io.payload, io.length, io.status, io.flag);
         }},
        {"write loop with epc, 500 words and uiiLen", 0x25, 12, false, 1024,
         [](const Io& io, int n) {
             const unsigned char cnt[2] = {0x01, 0xF4};
             return UhfStartWriteLoopWithEpc(io.fd, io.address, kBank, kPtr, cnt, Pattern(),
                                             Pattern(), n, io.status, io.flag);
         }},
        {"read with epc, uiiLen", 0x24, 1012, false, 1024,
         [](const Io& io, int n) {
             // 6 + 6 + uiiLen = 1024 gives 1012. The lock case has only 3 parameter bytes before
             // the UII, giving 1015; kill and secure parameter have just the mode byte, giving
             // 1017.
             return UhfReadOnceWithEpc(io.fd, io.address, kBank, kPtr, kCnt1, Pattern(), n,
                                       io.payload, io.length, io.status, io.flag);
         }},
        {"erase loop with epc, uiiLen", 0x26, 1012, false, 1024,
         [](const Io& io, int n) {
             return UhfStartEraseLoopWithEpc(io.fd, io.address, kBank, kPtr, kCnt1, Pattern(), n,
                                             io.status, io.flag);
         }},
        {"lock loop with epc, uiiLen", 0x27, 1015, false, 1024,
         [](const Io& io, int n) {
             return UhfStartLockLoopWithEpc(io.fd, io.address, kBank, kConfig, Pattern(), n,
                                            io.payload, io.length, io.status, io.flag);
         }},
        {"kill with epc, uiiLen", 0x28, 1017, false, 1024,
         [](const Io& io, int n) {
             return UhfKillOnceWithEpc(io.fd, io.address, Pattern(), n, io.payload, io.length,
                                       io.status, io.flag);
         }},
        {"secure parameter, paraLen", 0x70, 1017, false, 1024,
         [](const Io& io, int n) {
             return UhfWriteSecureParameterOnce(io.fd, io.address, Pattern(), n, io.payload,
                                                io.length, io.status, io.flag);
         }},
        {"super write loop, words", 0x61, 506, true, 1023,
         [](const Io& io, int n) {
             const unsigned char cnt[2] = {static_cast<unsigned char>(n >> 8),
                                           static_cast<unsigned char>(n)};
             return UhfStartSuperWriteLoop(io.fd, io.address, kPtr, cnt, Pattern(), io.status,
                                           io.flag);
         }},
    };
    AnswerAll(0x00);
    for (const auto& c : cases) {
        // On an addressed channel the 2 extra frame bytes cost one word for word counts and two
        // for byte lengths.
        const int longest = c.longest - (addressed() ? (c.words ? 1 : 2) : 0);
        {
            SCOPED_TRACE(testing::Message() << c.name << " = " << longest);
            module().ClearRequests();
            c.call(io(), longest);
            // Waits up to 2000 ms for the request to reach the module; the frame is read only
            // after it has arrived.
            ASSERT_TRUE(module().WaitForRequests(1, 2000ms));
            const Bytes frame = LastRequestFrame();
            EXPECT_EQ(frame.size(), c.frame);
            // The code byte is the fourth byte of the frame, moved two places on when the reader
            // address is sent.
            EXPECT_EQ(frame[3 + (addressed() ? 2 : 0)], c.code);
        }
        // Words are two bytes: with the address one word less fits, and one word more does not.
        const int refused[] = {longest + 1, c.words ? 0xFFFF : -1};
        for (int n : refused) {
            SCOPED_TRACE(testing::Message() << c.name << " = " << n);
            ResetOutputs();
            module().ClearRequests();
            // The refused call's result is handed over with a follow-up delete-select request and
            // its code 0x21. The shared check uses them for the refusal the test's comment
            // describes: result 0, status 0xFF, nothing written.
            ExpectRefusedUnsent(
                c.call(io(), n),
                [&] { return UhfDeleteSelect(fd, address, 0x01, &status, flag()); }, 0x21);
        }
    }
}

// Runs every test once per channel in kChannels, naming each run after its channel. addressed()
// and secure() come from that parameter.
INSTANTIATE_TEST_SUITE_P(Channels, UhfRequests, ::testing::ValuesIn(karvello::test::kChannels),
                         [](const ::testing::TestParamInfo<karvello::test::Channel>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
}  // namespace karvello::test

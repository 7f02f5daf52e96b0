// The HF commands as the module sees them: the request bytes of every function, which statuses
// each accepts and what it copies. The module answers with canned replies here, so no loop is
// started and no card model is involved; the HF field's behaviour is in test_hf_field.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "Karvello_API2.h"
#include "link/crc.h"
#include "support/request_table.h"

namespace karvello::test {
namespace {

using karvello::sim::Reply;

using Statuses = std::vector<std::uint8_t>;

// One request function under test: its trace name, the frame code it must send, and the parameter
// bytes that follow the code. It also holds the statuses for which it returns 1, whether it copies
// the reply's data field into payload and length, and an adapter that calls it with the fixture's
// cells taken from an Io.
struct Row {
    const char* name;
    std::uint8_t code;
    Bytes params;  // expected parameter bytes after the code
    Statuses ok;   // the statuses for which the function returns 1
    bool copies;   // copies the whole data field
    // A plain function pointer, so each entry is either a non-capturing lambda or an instantiation
    // such as TransOnce<2>. Neither can hold per-row state; every argument comes from the
    // constants below or from the Io.
    int (*call)(const Io&);
};

// Accept sets. Most once functions succeed only on status 0 and most loop starts only on status 1.
// The HF inventory once succeeds on 0, 5 or 6.
const Statuses kOk0{0x00};
const Statuses kOk1{0x01};
const Statuses kFound{0x00, 0x05, 0x06};

// Fixed arguments with distinct byte values, so the byte-for-byte request check shows each
// argument in its own place. kUid is eight bytes and the password and block data are four.
constexpr unsigned char kPwd[4] = {0xA1, 0xA2, 0xA3, 0xA4};
constexpr unsigned char kData[4] = {0xD1, 0xD2, 0xD3, 0xD4};
constexpr unsigned char kUid[8] = {0xE0, 0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
constexpr std::uint8_t kBlock = 0x07;
constexpr std::uint8_t kCnt = 0x03;
constexpr std::uint8_t kOption = 0x5C;

// The same constants as Bytes, so Cat can splice them into the expected parameter sequences.
const Bytes kPwdBytes(kPwd, kPwd + 4);
const Bytes kDataBytes(kData, kData + 4);
const Bytes kUidBytes(kUid, kUid + 8);

// The data length is a template argument, so one body serves the 0, 2 and 255 byte rows and each
// instantiation fits Row::call. It sends the first kLen bytes of Pattern(), which must therefore
// hold at least 255 bytes.
template <unsigned char kLen>
int TransOnce(const Io& c) {
    return Hf14443ATransOnce(c.fd, c.address, kOption, kLen, Pattern(), c.payload, c.length,
                             c.status, c.flag);
}

// Wire order of a transparent exchange: mode, data length, option, then the data. For example,
// TransParams(0x00, 2) gives {0x00, 0x02, 0x5C, Pattern()[0], Pattern()[1]}.
Bytes TransParams(std::uint8_t mode, std::uint8_t n) {
    return Cat({{mode, n, kOption}, Bytes(Pattern(), Pattern() + n)});
}

// Every function that sends a request, with the parameter bytes it must send.
const std::vector<Row>& Rows() {
    // Built on the first call and shared by both tests that use it. LoopResults searches it by
    // code, so the order of rows with the same code decides which one it finds.
    static const std::vector<Row> rows = {
        // HF inventory: success on 0, 5 or 6; the loop start sends `mode` as given.
        {"hf inventory once",
         0x91,
         {0x00},
         kFound,
         true,
         [](const Io& c) {
             // The once inventory and the loop starts below share code 0x91. Only the mode byte
             // tells them apart, and the loop start passes its mode argument through unchanged.
             return UhfHfInventorySingleTagOnce(c.fd, c.address, c.payload, c.length, c.status,
                                                c.flag);
         }},
        {"hf inventory loop, mode 0x00",
         0x91,
         {0x00},
         kOk1,
         false,
         [](const Io& c) {
             // Two different modes, 0x00 and 0x37, show that the argument lands as the single
             // parameter byte rather than a fixed value.
             return UhfHfStartInventoryLoop(c.fd, c.address, 0x00, c.status, c.flag);
         }},
        {"hf inventory loop, mode 0x37",
         0x91,
         {0x37},
         kOk1,
         false,
         [](const Io& c) {
             return UhfHfStartInventoryLoop(c.fd, c.address, 0x37, c.status, c.flag);
         }},

        // ISO 14443A basic operations: mode, [password, block, cnt | data].
        {"14443A inventory once",
         0x22,
         {0x00},
         kOk0,
         true,
         [](const Io& c) {
             // Once and loop share code 0x22 and differ only in the mode byte: 0x00 for once, 0x01
             // for the loop. The loop start copies nothing and succeeds on status 1.
             return Hf14443AInventorySingleTagOnce(c.fd, c.address, c.payload, c.length, c.status,
                                                   c.flag);
         }},
        {"14443A inventory loop",
         0x22,
         {0x01},
         kOk1,
         false,
         [](const Io& c) { return Hf14443AStartInventoryLoop(c.fd, c.address, c.status, c.flag); }},
        {"14443A find tag once",
         0x23,
         {0x00},
         kOk0,
         true,
         [](const Io& c) {
             return Hf14443AFindTagOnce(c.fd, c.address, c.payload, c.length, c.status, c.flag);
         }},
        {"14443A find tag loop",
         0x23,
         {0x01},
         kOk1,
         false,
         [](const Io& c) { return Hf14443AStartFindTagLoop(c.fd, c.address, c.status, c.flag); }},
        {"14443A read block once", 0x30, Cat({{0x00}, kPwdBytes, {kBlock}}), kOk0, true,
         [](const Io& c) {
             // Mode, the four password bytes, then the block number. The multi-block form appends
             // kCnt after the block.
             return Hf14443AReadOneBlockOnce(c.fd, c.address, kPwd, kBlock, c.payload, c.length,
                                             c.status, c.flag);
         }},
        {"14443A read block loop", 0x30, Cat({{0x01}, kPwdBytes, {kBlock}}), kOk1, false,
         [](const Io& c) {
             return Hf14443AStartReadOneBlockLoop(c.fd, c.address, kPwd, kBlock, c.status, c.flag);
         }},
        {"14443A read blocks once", 0x31, Cat({{0x00}, kPwdBytes, {kBlock, kCnt}}), kOk0, true,
         [](const Io& c) {
             return Hf14443AReadMultiBlockOnce(c.fd, c.address, kPwd, kBlock, kCnt, c.payload,
                                               c.length, c.status, c.flag);
         }},
        {"14443A read blocks loop", 0x31, Cat({{0x01}, kPwdBytes, {kBlock, kCnt}}), kOk1, false,
         [](const Io& c) {
             return Hf14443AStartReadMultiBlockLoop(c.fd, c.address, kPwd, kBlock, kCnt, c.status,
                                                    c.flag);
         }},
        {"14443A write once", 0x32, Cat({{0x00}, kPwdBytes, {kBlock}, kDataBytes}), kOk0, true,
         [](const Io& c) {
             // Write appends the four data bytes after the block, so the expected parameters are 1
             // + 4 + 1 + 4 = 10 bytes.
             return Hf14443AWriteOnce(c.fd, c.address, kPwd, kBlock, kData, c.payload, c.length,
                                      c.status, c.flag);
         }},
        {"14443A write loop", 0x32, Cat({{0x01}, kPwdBytes, {kBlock}, kDataBytes}), kOk1, false,
         [](const Io& c) {
             return Hf14443AStartWriteLoop(c.fd, c.address, kPwd, kBlock, kData, c.status, c.flag);
         }},

        // Counter, privacy, login: mode, password; they differ only in the code.
        {"14443A read counter once", 0x33, Cat({{0x00}, kPwdBytes}), kOk0, true,
         [](const Io& c) {
             // Read counter, enable privacy and login send identical parameters, only the codes
             // 0x33, 0x34 and 0x35 differ, so a swapped code shows up only in the code byte.
             return Hf14443AReadCounterOnce(c.fd, c.address, kPwd, c.payload, c.length, c.status,
                                            c.flag);
         }},
        {"14443A read counter loop", 0x33, Cat({{0x01}, kPwdBytes}), kOk1, false,
         [](const Io& c) {
             return Hf14443AStartReadCounterLoop(c.fd, c.address, kPwd, c.status, c.flag);
         }},
        {"14443A enable privacy once", 0x34, Cat({{0x00}, kPwdBytes}), kOk0, true,
         [](const Io& c) {
             return Hf14443AEnablePrivacyOnce(c.fd, c.address, kPwd, c.payload, c.length, c.status,
                                              c.flag);
         }},
        {"14443A enable privacy loop", 0x34, Cat({{0x01}, kPwdBytes}), kOk1, false,
         [](const Io& c) {
             return Hf14443AStartEnablePrivacyLoop(c.fd, c.address, kPwd, c.status, c.flag);
         }},
        {"14443A login once", 0x35, Cat({{0x00}, kPwdBytes}), kOk0, true,
         [](const Io& c) {
             return Hf14443ALoginOnce(c.fd, c.address, kPwd, c.payload, c.length, c.status, c.flag);
         }},
        {"14443A login loop", 0x35, Cat({{0x01}, kPwdBytes}), kOk1, false,
         [](const Io& c) {
             return Hf14443AStartLoginLoop(c.fd, c.address, kPwd, c.status, c.flag);
         }},

        // Transparent exchange: dataLen goes before option on the wire.
        {"14443A trans once, 0 bytes", 0x36, TransParams(0x00, 0), kOk0, true, TransOnce<0>},
        {"14443A trans once, 2 bytes", 0x36, TransParams(0x00, 2), kOk0, true, TransOnce<2>},
        {"14443A trans once, 255 bytes", 0x36, TransParams(0x00, 255), kOk0, true, TransOnce<255>},
        {"14443A trans loop, 2 bytes", 0x36, TransParams(0x01, 2), kOk1, false,
         [](const Io& c) {
             // The loop start sends mode 0x01 with the same length-before-option order as the once
             // form, and returns without copying.
             return Hf14443AStartTransLoop(c.fd, c.address, kOption, 2, Pattern(), c.status,
                                           c.flag);
         }},
        {"14443A amplifier: no mode byte",
         0x90,
         {0x01},
         kOk0,
         false,
         [](const Io& c) { return Hf14443AAmplifier(c.fd, c.address, 0x01, c.status, c.flag); }},

        // ISO 15693: mode, request flags (0x22 with uid, 0x20 without), ISO command, [uid], ...
        {"15693 inventory once",
         0x20,
         {0x00},
         kOk0,
         true,
         [](const Io& c) {
             // Like the HF inventory, the loop start passes its mode through; the rows for 0x00
             // and 0x02 check that.
             return Hf15693InventorySingleTagOnce(c.fd, c.address, c.payload, c.length, c.status,
                                                  c.flag);
         }},
        {"15693 inventory loop, mode 0x00",
         0x20,
         {0x00},
         kOk1,
         false,
         [](const Io& c) {
             return Hf15693StartInventoryLoop(c.fd, c.address, 0x00, c.status, c.flag);
         }},
        {"15693 inventory loop, mode 0x02",
         0x20,
         {0x02},
         kOk1,
         false,
         [](const Io& c) {
             return Hf15693StartInventoryLoop(c.fd, c.address, 0x02, c.status, c.flag);
         }},
        {"15693 stay quiet once", 0x21, Cat({{0x00, 0x22, 0x02}, kUidBytes}), kOk0, false,
         [](const Io& c) { return Hf15693StayQuietOnce(c.fd, c.address, kUid, c.status, c.flag); }},
        {"15693 stay quiet loop", 0x21, Cat({{0x01, 0x22, 0x02}, kUidBytes}), kOk1, false,
         [](const Io& c) {
             // Stay quiet sends request flags 0x22 and ISO command 0x02 before the uid. Even the
             // once form copies nothing, so length and payload must stay untouched whatever the
             // status.
             return Hf15693SartStayQuietLoop(c.fd, c.address, kUid, c.status, c.flag);
         }},
        {"15693 read block once with uid", 0x22, Cat({{0x00, 0x22, 0x20}, kUidBytes, {kBlock}}),
         kOk0, true,
         [](const Io& c) {
             // With a uid the flags byte is 0x22 and the uid sits between the ISO command 0x20 and
             // the block. Without one the flags byte is 0x20 and the uid is left out.
             return Hf15693ReadOneBlockOnceWithUID(c.fd, c.address, kBlock, kUid, c.payload,
                                                   c.length, c.status, c.flag);
         }},
        {"15693 read block loop with uid", 0x22, Cat({{0x01, 0x22, 0x20}, kUidBytes, {kBlock}}),
         kOk1, false,
         [](const Io& c) {
             return Hf15693SartReadOneBlockLoopWithUID(c.fd, c.address, kBlock, kUid, c.status,
                                                       c.flag);
         }},
        {"15693 read block once without uid",
         0x22,
         {0x00, 0x20, 0x20, kBlock},
         kOk1,
         true,
         [](const Io& c) {
             // This once form succeeds on status 1 rather than 0, while its loop start below
             // succeeds on 0. Both are taken as listed in the row.
             return Hf15693ReadOneBlockOnceWithoutUID(c.fd, c.address, kBlock, c.payload, c.length,
                                                      c.status, c.flag);
         }},
        {"15693 read block loop without uid",
         0x22,
         {0x01, 0x20, 0x20, kBlock},
         kOk0,
         false,
         [](const Io& c) {
             // This loop start is listed with kOk0, so a status-0 reply counts as started.
             // LoopResultsByOperation relies on that when it starts this loop.
             return Hf15693SartReadOneBlockLoopWithoutUID(c.fd, c.address, kBlock, c.status,
                                                          c.flag);
         }},
        {"15693 read blocks once with uid", 0x23,
         Cat({{0x00, 0x22, 0x23}, kUidBytes, {kBlock, kCnt}}), kOk0, true,
         [](const Io& c) {
             // Multi-block with uid: mode, flags 0x22, command 0x23, the eight uid bytes, block,
             // then count. That makes 1 + 2 + 8 + 2 = 13 parameter bytes.
             return Hf15693ReadMultiBlockOnceWithUID(c.fd, c.address, kBlock, kCnt, kUid, c.payload,
                                                     c.length, c.status, c.flag);
         }},
        {"15693 read blocks loop with uid", 0x23,
         Cat({{0x01, 0x22, 0x23}, kUidBytes, {kBlock, kCnt}}), kOk1, false,
         [](const Io& c) {
             return Hf15693SartReadMultiBlockLoopWithUID(c.fd, c.address, kBlock, kCnt, kUid,
                                                         c.status, c.flag);
         }},
        {"15693 read blocks once without uid",
         0x23,
         {0x00, 0x20, 0x23, kBlock, kCnt},
         kOk1,
         true,
         [](const Io& c) {
             // The third listed exception: this without-uid once form also succeeds on status 1.
             return Hf15693ReadMultiBlockOnceWithoutUID(c.fd, c.address, kBlock, kCnt, c.payload,
                                                        c.length, c.status, c.flag);
         }},
        {"15693 read blocks loop without uid",
         0x23,
         {0x01, 0x20, 0x23, kBlock, kCnt},
         kOk1,
         false,
         [](const Io& c) {
             return Hf15693SartReadMultiBlockLoopWithoutUID(c.fd, c.address, kBlock, kCnt, c.status,
                                                            c.flag);
         }},
        {"15693 write block once with uid", 0x24,
         Cat({{0x00, 0x22, 0x21}, kUidBytes, {kBlock}, kDataBytes}), kOk0, true,
         [](const Io& c) {
             // Write with uid puts the data after the block: mode, flags, command 0x21, uid,
             // block, four data bytes.
             return Hf15693WriteOneBlockOnceWithUID(c.fd, c.address, kBlock, kData, kUid, c.payload,
                                                    c.length, c.status, c.flag);
         }},
        {"15693 write block loop with uid", 0x24,
         Cat({{0x01, 0x22, 0x21}, kUidBytes, {kBlock}, kDataBytes}), kOk1, false,
         [](const Io& c) {
             return Hf15693SartWriteOneBlockLoopWithUID(c.fd, c.address, kBlock, kData, kUid,
                                                        c.status, c.flag);
         }},
        {"15693 write block once without uid", 0x24, Cat({{0x00, 0x20, 0x21, kBlock}, kDataBytes}),
         kOk0, true,
         [](const Io& c) {
             // Without the uid the block directly follows command 0x21, and the data follows the
             // block.
             return Hf15693WriteOneBlockOnceWithoutUID(c.fd, c.address, kBlock, kData, c.payload,
                                                       c.length, c.status, c.flag);
         }},
        {"15693 write block loop without uid", 0x24, Cat({{0x01, 0x20, 0x21, kBlock}, kDataBytes}),
         kOk1, false,
         [](const Io& c) {
             return Hf15693SartWriteOneBlockLoopWithoutUID(c.fd, c.address, kBlock, kData, c.status,
                                                           c.flag);
         }},
        {"15693 lock block once with uid", 0x25, Cat({{0x00, 0x22, 0x22}, kUidBytes, {kBlock}}),
         kOk0, true,
         [](const Io& c) {
             // Lock uses ISO command 0x22 with the same layout as a one-block read.
             return Hf15693LockOneBlockOnceWithUID(c.fd, c.address, kBlock, kUid, c.payload,
                                                   c.length, c.status, c.flag);
         }},
        {"15693 lock block loop with uid", 0x25, Cat({{0x01, 0x22, 0x22}, kUidBytes, {kBlock}}),
         kOk1, false,
         [](const Io& c) {
             return Hf15693SartLockOneBlockLoopWithUID(c.fd, c.address, kBlock, kUid, c.status,
                                                       c.flag);
         }},
        {"15693 lock block once without uid",
         0x25,
         {0x00, 0x20, 0x22, kBlock},
         kOk0,
         true,
         [](const Io& c) {
             // The once form copies the data field whatever the status; success still requires
             // status 0.
             return Hf15693LockOneBlockOnceWithoutUID(c.fd, c.address, kBlock, c.payload, c.length,
                                                      c.status, c.flag);
         }},
        {"15693 lock block loop without uid",
         0x25,
         {0x01, 0x20, 0x22, kBlock},
         kOk1,
         false,
         [](const Io& c) {
             // The last row. Together with the others, it lets the request test check every listed
             // function under every answer status.
             return Hf15693SartLockOneBlockLoopWithoutUID(c.fd, c.address, kBlock, c.status,
                                                          c.flag);
         }},
    };
    // The reference stays valid for the program's lifetime, because the vector is a function-local
    // static.
    return rows;
}

using Collect = int (*)(int, unsigned char*, int*, unsigned char*, unsigned char);

// Adapts the stay quiet result function, which takes no payload or length, to the common Collect
// signature. Its payload and length cells are therefore never written, matching copies = false in
// its entry.
int CollectStayQuiet(int fd, unsigned char*, int*, unsigned char* status, unsigned char flag) {
    return Hf15693GetResultFromStayQuietLoop(fd, status, flag);
}

// Every loop result function: the code of the frames it takes, the statuses it accepts, whether
// it copies.
const struct {
    // One loop result function: trace name, the code of the loop frames it collects, its accept
    // set and whether it copies.
    const char* name;
    std::uint8_t code;
    // Refers to one of the namespace-scope sets defined above, which live as long as the program.
    const Statuses& ok;
    bool copies;
    Collect collect;
} kCollectors[] = {
    {"hf inventory", 0x91, kFound, true, UhfHfGetResultFromInventoryLoop},
    {"14443A inventory", 0x22, kOk0, true, Hf14443AGetResultFromInventoryLoop},
    {"14443A find tag", 0x23, kOk0, true, Hf14443AGetResultFromFindTagLoop},
    {"14443A read block", 0x30, kOk0, true, Hf14443AGetResultFromReadOneBlockLoop},
    {"14443A read blocks", 0x31, kOk0, true, Hf14443AGetResultFromReadMultiBlockLoop},
    {"14443A write", 0x32, kOk0, true, Hf14443AGetResultFromWriteLoop},
    {"14443A read counter", 0x33, kOk0, true, Hf14443AGetResultFromReadCounterLoop},
    {"14443A enable privacy", 0x34, kOk0, true, Hf14443AGetResultFromEnablePrivacyLoop},
    {"14443A login", 0x35, kOk0, true, Hf14443AGetResultFromLoginLoop},
    {"14443A trans", 0x36, kOk0, true, Hf14443AGetResultFromTransLoop},
    {"15693 inventory", 0x20, kOk0, true, Hf15693GetResultFromInventoryLoop},
    {"15693 stay quiet", 0x21, kOk0, false, CollectStayQuiet},
    {"15693 read block", 0x22, kOk0, true, Hf15693GetResultFromReadOneBlockLoop},
    {"15693 read blocks", 0x23, kOk0, true, Hf15693GetResultFromReadMultiBlockLoop},
    {"15693 write block", 0x24, kOk0, true, Hf15693GetResultFromWriteOneBlockLoop},
    {"15693 lock block", 0x25, kOk0, true, Hf15693GetResultFromLockOneBlockLoop},
};

// The codes this fixture reports through Codes(). They cover every Row code plus 0x90 for the
// amplifier.
constexpr std::uint8_t kHfCodes[] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x30, 0x31,
                                     0x32, 0x33, 0x34, 0x35, 0x36, 0x90, 0x91};

// True when s is in the accept set. A function is expected to return 1 exactly then.
bool Accepts(const Statuses& ok, std::uint8_t s) {
    return std::find(ok.begin(), ok.end(), s) != ok.end();
}

// Narrows the shared request-table fixture to the HF codes, which fixes which codes its canned
// answers apply to.
class HfRequests : public karvello::test::RequestTable {
protected:
    std::span<const std::uint8_t> Codes() const override { return kHfCodes; }
};

// Every request byte for byte, and each function's success statuses (among them the HF
// inventory's 0, 5 and 6 and the three ISO 15693 exceptions). The data field is copied whatever
// the status, and only by the functions that copy (not by the loop starts, stay quiet or the
// amplifier).
TEST_P(HfRequests, RequestsStatusesAndCopies) {
    // Each accept set is tested in both directions. 0 satisfies kOk0 and kFound, 1 satisfies kOk1,
    // 5 and 6 only kFound, and 2 none. With answer 2, every function must return 0.
    for (std::uint8_t answer : {0x00, 0x01, 0x02, 0x05, 0x06}) {
        AnswerAll(answer, {0xC1, 0xC2, 0xC3});
        for (const Row& r : Rows()) {
            SCOPED_TRACE(testing::Message() << r.name << ", status " << int{answer});
            // The return value alone must follow the accept set, since the status byte is written
            // either way.
            EXPECT_EQ(r.call(Fresh()), Accepts(r.ok, answer) ? 1 : 0);
            // The whole request frame is compared, so a wrong code, parameter order or CRC all
            // fail here.
            const Bytes expected = Expected(r.code, r.params);
            EXPECT_EQ(LastRequestFrame(), expected);
            // Without an address a frame is the head, two header bytes, the code and two CRC bytes
            // around the parameters, 6 bytes. The address adds 2. For example, the 14443A read
            // block has 6 parameter bytes and so a 12 or 14 byte frame.
            EXPECT_EQ(expected.size(), (addressed() ? 8 : 6) + r.params.size());
            EXPECT_EQ(status, answer);
            // 3 is the length of the canned data field; -12345 is what the cell must still read
            // when the function does not copy.
            EXPECT_EQ(length, r.copies ? 3 : -12345);
            // The fourth byte must stay 0xEE, so a copying function writes exactly the three data
            // bytes and nothing past them.
            EXPECT_EQ(Bytes(payload, payload + 4),
                      r.copies ? (Bytes{0xC1, 0xC2, 0xC3, 0xEE}) : Bytes(4, 0xEE));
        }
    }
}

// Each loop result function takes a frame of its operation's code, accepts its statuses and
// copies the data field (stay quiet excepted).
TEST_P(HfRequests, LoopResults) {
    // For each collector, a loop is set up under its code and one frame is collected under three
    // statuses.
    for (const auto& c : kCollectors) {
        // Takes the first row with the collector's code. For each collector here that is a once
        // row, listed before its loop row. Codes 0x22 and 0x23 serve both a 14443A and an ISO
        // 15693 operation, so for those the 14443A row comes first.
        const Row& start = *std::find_if(Rows().begin(), Rows().end(),
                                         [&](const Row& r) { return r.code == c.code; });
        // Status 0 is accepted by kOk0 and kFound, 5 only by kFound, and 1 by neither, so every
        // collector must refuse it.
        for (std::uint8_t answer : {0x00, 0x01, 0x05}) {
            SCOPED_TRACE(testing::Message() << c.name << ", status " << int{answer});
            // One loop frame, after which the loop ends by itself.
            module().SetCannedLoop(c.code, Reply{0x01, {}}, Reply{answer, {0xD1, 0xD2}}, 1);
            // The call's return is not checked; it only starts the canned exchange for the
            // collector to read.
            start.call(Fresh());
            // A separate Io taken after the start call, so the checks below concern the cells
            // handed to the collector.
            const Io cells = Fresh();
            // The collector reads only the descriptor, not the address, so it takes whatever frame
            // the loop produced.
            EXPECT_EQ(c.collect(cells.fd, cells.payload, cells.length, cells.status, cells.flag),
                      Accepts(c.ok, answer) ? 1 : 0);
            // The status is reported even when the function returns 0.
            EXPECT_EQ(status, answer);
            // 2 is the length of the canned loop data {0xD1, 0xD2}.
            EXPECT_EQ(length, c.copies ? 2 : -12345);
            // Only the first byte is checked: 0xD1 when copied, otherwise the untouched 0xEE.
            EXPECT_EQ(payload[0], c.copies ? 0xD1 : 0xEE);
            // Removes this code's canned loop, so the next status or collector starts without
            // frames left over.
            module().ClearCanned(c.code);
        }
    }
}

// The WithUID and the WithoutUID loop of an operation are collected by the same function; the
// result function of another operation refuses their frames (and consumes them).
TEST_P(HfRequests, LoopResultsByOperation) {
    // Two loop frames, so one is left for the right collector after the wrong one consumes the
    // first. The start reply's status 0x00 matches the kOk0 accept set of this without-uid loop
    // start.
    module().SetCannedLoop(0x22, Reply{0x00, {}}, Reply{0x00, {0xD1}}, 2);
    ASSERT_EQ(Hf15693SartReadOneBlockLoopWithoutUID(fd, address, kBlock, &status, flag()), 1);
    const Io cells = Fresh();
    // A 0x23 collector given a 0x22 frame must refuse it. It reports status 0xFF, leaves length
    // untouched and still removes the frame.
    EXPECT_EQ(Hf15693GetResultFromReadMultiBlockLoop(fd, cells.payload, cells.length, cells.status,
                                                     cells.flag),
              0);
    EXPECT_EQ(status, 0xFF);
    EXPECT_EQ(length, -12345);
    // The second canned frame, data {0xD1}, hence length 1.
    EXPECT_EQ(Hf15693GetResultFromReadOneBlockLoop(fd, payload, &length, &status, flag()), 1);
    EXPECT_EQ(length, 1);

    // The with-uid loop start succeeds on status 1, so the start reply is 0x01 here. One frame
    // with data {0xD2} follows.
    module().SetCannedLoop(0x22, Reply{0x01, {}}, Reply{0x00, {0xD2}}, 1);
    ASSERT_EQ(Hf15693SartReadOneBlockLoopWithUID(fd, address, kBlock, kUid, &status, flag()), 1);
    // The same ReadOneBlock collector takes the with-uid loop's frame. Payload 0xD2 shows it is
    // the new frame, not one left from the first loop.
    EXPECT_EQ(Hf15693GetResultFromReadOneBlockLoop(fd, payload, &length, &status, flag()), 1);
    EXPECT_EQ(payload[0], 0xD2);
}

// The parameterised tests run on every channel the macro covers, addressed and not, which is why
// the expectations branch on addressed().
KARVELLO_ALL_CHANNELS(HfRequests);

// The worked examples, byte for byte: frame size, header (last index with the address bit, and
// its CRC-5) and body, without and with the reader address.
struct Worked {
    // One request checked down to its header bits: its name, the call that sends it, and the frame
    // size and header bytes expected without and with the address. It also holds the body bytes
    // expected between the header (or address) and the CRC.
    const char* name;
    int (*call)(const Io&);
    std::size_t size;                    // without the address; 2 more with it
    // The header holds the frame's last index: frame[1] carries index >> 3 (plus 0x80 when
    // addressed) and the top three bits of frame[2] carry index & 7. Example: the 12-byte read has
    // index 11, giving 0x01 and 0x60.
    std::uint8_t header1, header2_high;  // without the address
    std::uint8_t header1_addressed, header2_high_addressed;
    Bytes body;  // code and parameters
};

// Its own fixture, so the worked examples get their own instantiation over the channels.
class HfWorkedExamples : public HfRequests {};

TEST_P(HfWorkedExamples, Frames) {
    // More examples: the addressed trans of 255 bytes is 266 bytes long with last index 265, so
    // frame[1] = 0x80 | 33 = 0xA1 and the high bits are 1 << 5 = 0x20.
    const Worked examples[] = {
        {"14443A read one block",
         [](const Io& c) {
             return Hf14443AReadOneBlockOnce(c.fd, c.address, kPwd, kBlock, c.payload, c.length,
                                             c.status, c.flag);
         },
         12, 0x01, 0x60, 0x81, 0xA0, Cat({{0x30, 0x00}, kPwdBytes, {kBlock}})},
        {"14443A trans, 2 bytes", TransOnce<2>, 11, 0x01, 0x40, 0x81, 0x80,
         Cat({{0x36, 0x00, 0x02, kOption}, Bytes(Pattern(), Pattern() + 2)})},
        {"14443A trans, 0 bytes",
         TransOnce<0>,
         9,
         0x01,
         0x00,
         0x81,
         0x40,
         {0x36, 0x00, 0x00, kOption}},
        // Last index 263 (265 with the address).
        {"14443A trans, 255 bytes", TransOnce<255>, 264, 0x20, 0xE0, 0xA1, 0x20,
         Cat({{0x36, 0x00, 0xFF, kOption}, Bytes(Pattern(), Pattern() + 255)})},
        {"15693 read one block with uid",
         [](const Io& c) {
             return Hf15693ReadOneBlockOnceWithUID(c.fd, c.address, kBlock, kUid, c.payload,
                                                   c.length, c.status, c.flag);
         },
         18, 0x02, 0x20, 0x82, 0x60, Cat({{0x22, 0x00, 0x22, 0x20}, kUidBytes, {kBlock}})},
    };
    // Every request gets a status-0 answer. Only the frames sent are checked, not the returns.
    AnswerAll(0x00);
    for (const Worked& w : examples) {
        SCOPED_TRACE(w.name);
        w.call(Fresh());
        const Bytes frame = LastRequestFrame();
        // The two address bytes sit between the header and the code, so everything after the
        // header moves by 2 when addressed.
        const std::size_t shift = addressed() ? 2 : 0;
        ASSERT_EQ(frame.size(), w.size + shift);
        EXPECT_EQ(frame[0], 0x55);
        EXPECT_EQ(frame[1], addressed() ? w.header1_addressed : w.header1);
        EXPECT_EQ(frame[2] & 0xE0, addressed() ? w.header2_high_addressed : w.header2_high);
        // The low five bits of the second header byte are the header's CRC-5 over both header
        // bytes.
        EXPECT_EQ(frame[2] & 0x1F, karvello::HeaderCrc5(frame[1], frame[2]));
        // The body starts after the head, the two header bytes and any address.
        const auto body = frame.begin() + 3 + static_cast<std::ptrdiff_t>(shift);
        EXPECT_EQ(Bytes(frame.begin() + 3, body),
                  addressed() ? Bytes(address, address + 2) : Bytes{});
        // The body ends before the two CRC bytes, so it is the code plus its parameters.
        EXPECT_EQ(Bytes(body, frame.end() - 2), w.body);
        // The CRC-16 covers every byte before the trailer, the head included, and is stored most
        // significant byte first.
        const std::uint16_t crc = karvello::Crc16(frame.data(), frame.size() - 2);
        EXPECT_EQ(frame[frame.size() - 2], crc >> 8);
        EXPECT_EQ(frame[frame.size() - 1], crc & 0xFF);
    }
}

// Runs the worked examples once per channel, covering both header variants.
KARVELLO_ALL_CHANNELS(HfWorkedExamples);

}  // namespace
}  // namespace karvello::test

// The reader's own commands (identity, power, frequency, registers, reader state, firmware
// update, security unit, radio tests) as the module sees them, on all four channels: the request
// bytes of every function, success statuses and copy rules, the time limits that differ, and
// requests too large for a frame. What the commands do is test_reader_model.cpp's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <thread>
#include <vector>

#include "Karvello_API2.h"
#include "reader_arguments.h"
#include "support/request_table.h"

namespace karvello::test {
namespace {

using karvello::sim::Fault;
using namespace std::chrono_literals;
using namespace karvello::test::reader_args;

// What a function copies from its reply, and when it succeeds.
enum class Kind {
    // Rows of this kind are checked in SuccessStatusesAndCopyRules for a length of 3 with the
    // three data bytes in payload followed by an untouched 0xEE. EmptyDataField checks them for a
    // length of 0 with payload[0] left at 0xEE.
    Whole,  // whole data field, success on 0
    // Only one byte is copied and length is set to 1, even when the reply has no data byte.
    // EmptyDataField then expects the first byte of the reply's trailing CRC-16.
    First,  // first data byte, success on 0
    // ExpectNothingCopied is applied to these rows, and the call succeeds only when the status is
    // 0.
    None,   // nothing copied, success on 0
    // Only the two loop starts in the table use this kind. A status of 0x00 fails for them, and
    // 0x01 succeeds.
    Start,  // nothing copied, success on 1
};

// One row of the request table. Every TEST_P that walks Cases() uses the fields it needs, and the
// name feeds SCOPED_TRACE so a failure points at its row.
struct Case {
    const char* name;
    Kind kind;
    // In EchoMismatch, a row set true expects status 0x00 and one copied byte even though the call
    // returns 0. A row set false expects status 0xFF and nothing copied.
    bool status_first;  // status and copy stored before the echo check
    // FrameLayouts passes this through OnChannel before comparing it with the last request frame,
    // so a single unaddressed form serves all four channels.
    Bytes plain;        // the request without the reader address
    // This is checked only on addressed channels and only when it is non-empty. An empty vector
    // leaves the row to the OnChannel comparison alone.
    Bytes addressed;    // the request with reader address 00 01, where it is written out
    // Io bundles fd, address, payload, length, status and flag, so every row can be called the
    // same way. The returned value is the function's own result.
    int (*call)(const Io&);
};

// A plain request frame, for the requests whose bytes are given as code and parameters.
Bytes Plain(std::uint8_t code, const Bytes& params) {
    // The buffer is sized FRAME_BUFFER_SIZE before building, and the null address makes BuildFrame
    // produce the unaddressed form.
    Bytes out(FRAME_BUFFER_SIZE);
    const int n =
        karvello::BuildFrame(out.data(), nullptr, code,
                             {karvello::Piece(params.data(), static_cast<int>(params.size()))});
    // A negative count from BuildFrame yields an empty vector instead of being cast to a huge
    // size_t. Otherwise the vector is trimmed to the frame's real length.
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

// This yields the xor of every byte as a one-byte vector. For example, {0x01, 0x02, 0x03} gives
// {0x00}, and an empty input also gives {0x00}.
Bytes XorOf(const Bytes& b) {
    std::uint8_t x = 0;
    for (std::uint8_t v : b) x ^= v;
    return {x};
}

// The function-local static builds the table, including its Plain and Cat calls, on first use
// only. Each test then walks the rows in this order, one call per row.
const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        // Identity, power, frequency.
        {"online request",
         Kind::Whole,
         false,
         {0x55, 0x00, 0xB5, 0x00, 0x53, 0xB9},
         {0x55, 0x80, 0xE1, 0x00, 0x01, 0x00, 0x21, 0xC5},
         [](const Io& io) {
             return UhfOnlineRequest(io.fd, io.address, io.payload, io.length, io.status, io.flag);
         }},
        {"get power",
         Kind::First,
         false,
         {0x55, 0x00, 0xCE, 0x01, 0x00, 0xD6, 0x51},
         {0x55, 0x81, 0x0D, 0x00, 0x01, 0x01, 0x00, 0x29, 0xFA},
         [](const Io& io) {
             return UhfGetPower(io.fd, io.address, io.payload, io.length, io.status, io.flag);
         }},
        {"set power",
         Kind::None,
         false,
         {0x55, 0x00, 0xE7, 0x01, 0x01, 0x1A, 0xA0, 0xC7},
         {},
         [](const Io& io) { return UhfSetPower(io.fd, io.address, 0x1A, io.status, io.flag); }},
        {"get frequency",
         Kind::Whole,
         false,
         Plain(0x02, {0x00}),
         {},
         [](const Io& io) {
             return UhfGetFrequency(io.fd, io.address, io.payload, io.length, io.status, io.flag);
         }},
        {"set frequency",
         Kind::None,
         false,
         {0x55, 0x01, 0xD4, 0x02, 0x01, 0x01, 0x00, 0x01, 0x02, 0x05, 0x10, 0x02, 0x00, 0xFB, 0x34},
         {},
         [](const Io& io) {
             // The parameters appear in the request in call order, after the leading 0x01 byte.
             return UhfSetFrequency(io.fd, io.address, 0x01, 0x00, kFreStr, 0x05, 0x10, 0x02, 0x00,
                                    io.status, io.flag);
         }},
        {"get rlm info",
         Kind::Whole,
         false,
         {0x55, 0x00, 0xB5, 0x03, 0x63, 0xDA},
         {},
         [](const Io& io) {
             return UhfGetRlmInfo(io.fd, io.address, io.payload, io.length, io.status, io.flag);
         }},

        // Registers and reader state.
        {"get register",
         Kind::Whole,
         false,
         {0x55, 0x01, 0x59, 0x04, 0x00, 0x00, 0x10, 0x00, 0x02, 0x7F, 0x6E},
         {0x55, 0x81, 0x80, 0x00, 0x01, 0x04, 0x00, 0x00, 0x10, 0x00, 0x02, 0x5A, 0x34},
         [](const Io& io) {
             // The request carries kAddrReg and then kLenReg, each as two bytes (00 10 and 00 02),
             // after the subcommand byte 0x00.
             return UhfGetRegister(io.fd, io.address, kAddrReg, kLenReg, io.payload, io.length,
                                   io.status, io.flag);
         }},
        {"set register",
         Kind::None,
         false,
         {0x55, 0x01, 0x86, 0x04, 0x01, 0x00, 0x10, 0x00, 0x02, 0x12, 0x34, 0xF7, 0x99},
         {},
         [](const Io& io) {
             return UhfSetRegister(io.fd, io.address, kAddrReg, kLenReg, kValReg, io.status,
                                   io.flag);
         }},
        // The value count is lenReg[1] alone: 5 bytes, not 0x105.
        {"set register, lenReg 01 05",
         Kind::None,
         false,
         Plain(0x04, Cat({{0x01, 0x00, 0x10, 0x01, 0x05}, PatternBytes(5)})),
         {},
         [](const Io& io) {
             // Only the second lenReg byte counts as the value count, so five Pattern() bytes
             // follow the five header bytes. A count of 0x105 would have been 261.
             return UhfSetRegister(io.fd, io.address, kAddrReg, kLenReg0105, Pattern(), io.status,
                                   io.flag);
         }},
        {"set register, lenReg 00 00",
         Kind::None,
         false,
         Plain(0x04, {0x01, 0x00, 0x10, 0x00, 0x00}),
         {},
         [](const Io& io) {
             // A count of 0 sends no value bytes, so the frame ends right after the two length
             // bytes even though Pattern() is passed.
             return UhfSetRegister(io.fd, io.address, kAddrReg, kLenReg0, Pattern(), io.status,
                                   io.flag);
         }},
        {"save register",
         Kind::None,
         false,
         {0x55, 0x00, 0xCE, 0x04, 0x02, 0x09, 0xE6},
         {},
         [](const Io& io) { return UhfSaveRegister(io.fd, io.address, io.status, io.flag); }},
        {"reset register",
         Kind::None,
         false,
         {0x55, 0x00, 0xCE, 0x04, 0x03, 0x19, 0xC7},
         {},
         [](const Io& io) { return UhfResetRegister(io.fd, io.address, io.status, io.flag); }},
        {"enter sleep mode",
         Kind::None,
         false,
         {0x55, 0x00, 0xB5, 0x05, 0x03, 0x1C},
         {},
         [](const Io& io) { return UhfEnterSleepMode(io.fd, io.address, io.status, io.flag); }},
        {"request factory reset",
         Kind::Whole,
         false,
         {0x55, 0x00, 0xCE, 0x07, 0x00, 0x7C, 0xF7},
         {},
         [](const Io& io) {
             return UhfRequstFactoryReset(io.fd, io.address, io.payload, io.length, io.status,
                                          io.flag);
         }},
        // Each RN32 byte rotated left by 3 and xored with 0x5A.
        {"factory reset",
         Kind::None,
         false,
         Plain(0x07, {0x01, 0x5A, 0x52, 0x5B, 0xA5}),
         {},
         [](const Io& io) {
             // kRn32 does not go out as given. The plain frame lists the bytes after the transform
             // described above, written out as constants rather than computed here.
             return UhfFactoryReset(io.fd, io.address, kRn32, io.status, io.flag);
         }},
        {"antenna check",
         Kind::First,
         false,
         {0x55, 0x00, 0xCE, 0x08, 0x00, 0x6C, 0xC9},
         {},
         [](const Io& io) {
             return UhfAntCheck(io.fd, io.address, io.payload, io.length, io.status, io.flag);
         }},
        {"antenna set",
         Kind::None,
         false,
         {0x55, 0x00, 0xE7, 0x08, 0x01, 0x02, 0xAD, 0x6F},
         {},
         [](const Io& io) { return UhfAntSet(io.fd, io.address, 0x02, io.status, io.flag); }},
        {"amplifier",
         Kind::None,
         false,
         {0x55, 0x00, 0xCE, 0x80, 0x01, 0xEE, 0xD9},
         {},
         [](const Io& io) { return UhfAmplifier(io.fd, io.address, 0x01, io.status, io.flag); }},

        // Firmware update.
        {"update request",
         Kind::Whole,
         false,
         {0x55, 0x00, 0xCE, 0x09, 0x00, 0x5F, 0xF8},
         {},
         [](const Io& io) {
             return UhfUpdateRequest(io.fd, io.address, io.payload, io.length, io.status, io.flag);
         }},
        {"update check",
         Kind::None,
         false,
         Plain(0x09, {0x01, 0x0A, 0x0B, 0x0C, 0x0D}),
         {},
         [](const Io& io) { return UhfUpdateCheck(io.fd, io.address, kRn, io.status, io.flag); }},
        {"update size",
         Kind::None,
         false,
         {0x55, 0x01, 0x59, 0x09, 0x02, 0x00, 0x01, 0x00, 0x00, 0x21, 0xBF},
         {},
         [](const Io& io) {
             return UhfUpdateSendSize(io.fd, io.address, kFileSize, io.status, io.flag);
         }},
        {"update packet",
         Kind::None,
         false,
         {0x55, 0x01, 0xAF, 0x09, 0x03, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x03, 0xE5},
         {0x55, 0x81, 0xFB, 0x00, 0x01, 0x09, 0x03, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x5D,
          0x2A},
         [](const Io& io) {
             // The count 4 is not sent itself. The frame holds the two kIndex0 bytes, the 0x00
             // argument, and then exactly four kPackage bytes.
             return UhfUpdateSendPack(io.fd, io.address, kIndex0, 4, 0x00, kPackage, io.status,
                                      io.flag);
         }},
        {"update packet, packLen 0",
         Kind::None,
         false,
         Plain(0x09, {0x03, 0x00, 0x07, 0x01}),
         {},
         [](const Io& io) {
             // With packLen 0 nothing from kPackage is sent. The frame ends with kIndex7's two
             // bytes (00 07) and the 0x01 argument.
             return UhfUpdateSendPack(io.fd, io.address, kIndex7, 0, 0x01, kPackage, io.status,
                                      io.flag);
         }},
        {"update finish",
         Kind::None,
         false,
         {0x55, 0x00, 0xCE, 0x09, 0x04, 0x1F, 0x7C},
         {},
         [](const Io& io) { return UhfUpdateFinish(io.fd, io.address, io.status, io.flag); }},

        // Security unit.
        {"get random",
         Kind::Whole,
         true,
         {0x55, 0x00, 0xCE, 0x10, 0x08, 0x67, 0x1B},
         {0x55, 0x81, 0x0D, 0x00, 0x01, 0x10, 0x08, 0x98, 0xB0},
         [](const Io& io) {
             // This is one of the two status_first rows, so a reply with a mismatched echo still
             // stores its status and data.
             return UhfGetRandom(io.fd, io.address, 0x08, io.payload, io.length, io.status,
                                 io.flag);
         }},
        {"certificate apply",
         Kind::Whole,
         true,
         {0x55, 0x00, 0xCE, 0x11, 0x00, 0xD5, 0x22},
         {},
         [](const Io& io) {
             return UhfCertificateApply(io.fd, io.address, io.payload, io.length, io.status,
                                        io.flag);
         }},
        {"certificate download, signLen 0",
         Kind::None,
         false,
         {0x55, 0x00, 0xCE, 0x11, 0x01, 0xC5, 0x03},
         {},
         [](const Io& io) {
             // With signLen 0 only the 0x01 subcommand goes out, and Pattern() is not read.
             return UhfCertificateDownload(io.fd, io.address, Pattern(), 0, io.status, io.flag);
         }},
        {"certificate download, signLen 5",
         Kind::None,
         false,
         Plain(0x11, Cat({{0x01}, PatternBytes(5)})),
         {},
         [](const Io& io) {
             return UhfCertificateDownload(io.fd, io.address, Pattern(), 5, io.status, io.flag);
         }},
        {"authenticate request",
         Kind::Whole,
         false,
         {0x55, 0x00, 0xCE, 0x12, 0x01, 0x90, 0x50},
         {},
         [](const Io& io) {
             return UhfAuthenticateRequest(io.fd, io.address, 0x01, io.payload, io.length,
                                           io.status, io.flag);
         }},
        {"authenticate token1",
         Kind::Whole,
         false,
         Plain(0x13, PatternBytes(32)),
         {},
         [](const Io& io) {
             // Unlike identify token1, no subcommand byte precedes the 32 token bytes in the
             // request.
             return UhfAuthenticateToken1(io.fd, io.address, Pattern(), 32, io.payload, io.length,
                                          io.status, io.flag);
         }},
        {"authenticate finish",
         Kind::None,
         false,
         {0x55, 0x00, 0xCE, 0x14, 0x00, 0x2A, 0xD7},
         {},
         [](const Io& io) {
             return UhfAuthenticateFinish(io.fd, io.address, 0x00, io.status, io.flag);
         }},
        {"identify request",
         Kind::Whole,
         false,
         {0x55, 0x00, 0xCE, 0x15, 0x01, 0x09, 0xC7},
         {},
         [](const Io& io) {
             return UhfIdentifyRequest(io.fd, io.address, 0x01, io.payload, io.length, io.status,
                                       io.flag);
         }},
        {"identify token1",
         Kind::Whole,
         false,
         Plain(0x16, Cat({{0x01}, PatternBytes(32)})),
         {},
         [](const Io& io) {
             // The 0x01 argument comes first, followed by the 32 Pattern() bytes.
             return UhfIdentifyToken1(io.fd, io.address, 0x01, Pattern(), 32, io.payload, io.length,
                                      io.status, io.flag);
         }},
        {"identify token1, token1Len 0",
         Kind::Whole,
         false,
         Plain(0x16, {0x01}),
         {},
         [](const Io& io) {
             return UhfIdentifyToken1(io.fd, io.address, 0x01, Pattern(), 0, io.payload, io.length,
                                      io.status, io.flag);
         }},
        {"identify finish",
         Kind::None,
         false,
         {0x55, 0x00, 0xCE, 0x17, 0x00, 0x7F, 0x84},
         {},
         [](const Io& io) {
             return UhfIdentifyFinish(io.fd, io.address, 0x00, io.status, io.flag);
         }},
        {"key download, keyLen 0",
         Kind::None,
         false,
         {0x55, 0x00, 0xE7, 0x18, 0x01, 0x00, 0xCE, 0x4E},
         {},
         [](const Io& io) {
             // With keyLen 0 the frame still ends with a check byte: 0x00, the xor of zero key
             // bytes, as XorOf of an empty vector also gives.
             return UhfKeyDownload(io.fd, io.address, 0x01, Pattern(), 0, io.status, io.flag);
         }},
        {"key download, keyLen 16",
         Kind::None,
         false,
         Plain(0x18, Cat({{0x02}, PatternBytes(16), XorOf(PatternBytes(16))})),
         {},
         [](const Io& io) {
             // The 16 key bytes are followed by their xor, which the row computes with XorOf
             // rather than writing it out.
             return UhfKeyDownload(io.fd, io.address, 0x02, Pattern(), 16, io.status, io.flag);
         }},
        {"key save",
         Kind::None,
         false,
         {0x55, 0x00, 0xCE, 0x19, 0x01, 0x4C, 0xAA},
         {},
         [](const Io& io) { return UhfKeySave(io.fd, io.address, 0x01, io.status, io.flag); }},

        // Radio tests.
        {"single command test",
         Kind::Whole,
         false,
         {0x55, 0x01, 0x0B, 0x81, 0x00, 0x22, 0x00, 0xFF, 0x56},
         {0x55, 0x81, 0x5F, 0x00, 0x01, 0x81, 0x00, 0x22, 0x00, 0x27, 0x13},
         [](const Io& io) {
             // cmdLen 2 sends a 0x00 byte followed by kCmd's two bytes (22 00).
             return UhfSingleCmdTestOnce(io.fd, io.address, kCmd, 2, io.payload, io.length,
                                         io.status, io.flag);
         }},
        {"single command test, cmdLen 0",
         Kind::Whole,
         false,
         Plain(0x81, {0x00}),
         {},
         [](const Io& io) {
             // With cmdLen 0 only the leading 0x00 byte goes out.
             return UhfSingleCmdTestOnce(io.fd, io.address, kCmd, 0, io.payload, io.length,
                                         io.status, io.flag);
         }},
        {"start single command loop",
         Kind::Start,
         false,
         {0x55, 0x01, 0x0B, 0x81, 0x02, 0x22, 0x00, 0x91, 0x36},
         {},
         [](const Io& io) {
             // This is the same layout as the single command test, except the leading byte is
             // 0x02, and success means status 1.
             return UhfStartSingleCmdTestLoop(io.fd, io.address, kCmd, 2, io.status, io.flag);
         }},
        {"user defined test",
         Kind::Whole,
         false,
         {0x55, 0x00, 0xB5, 0x82, 0xE2, 0x73},
         {},
         [](const Io& io) {
             return UhfUserDefineTest(io.fd, io.address, io.payload, io.length, io.status, io.flag);
         }},
        {"gb test",
         Kind::Whole,
         false,
         {0x55, 0x00, 0xE7, 0x83, 0x00, 0x01, 0x65, 0x96},
         {},
         [](const Io& io) {
             return UhfGbTestOnce(io.fd, io.address, 0x01, io.payload, io.length, io.status,
                                  io.flag);
         }},
        {"start gb loop",
         Kind::Start,
         false,
         {0x55, 0x00, 0xE7, 0x83, 0x02, 0x01, 0x03, 0xF4},
         {},
         [](const Io& io) {
             // The 0x02 byte that starts a loop comes before the 0x01 argument, where the single
             // gb test sends 0x00 first.
             return UhfStartGbTestLoop(io.fd, io.address, 0x01, io.status, io.flag);
         }},
        {"frequency dot test",
         Kind::None,
         false,
         {0x55, 0x01, 0x59, 0x84, 0x01, 0x01, 0x02, 0x03, 0x04, 0x6F, 0x3D},
         {},
         [](const Io& io) {
             return UhfFrequencyDotTest(io.fd, io.address, 0x01, kDotA, kDotB, io.status, io.flag);
         }},
        {"hop test",
         Kind::None,
         false,
         {0x55, 0x00, 0xB5, 0x85, 0x92, 0x94},
         {0x55, 0x80, 0xE1, 0x00, 0x01, 0x85, 0xE0, 0xE8},
         [](const Io& io) { return UhfHopTest(io.fd, io.address, io.status, io.flag); }},
    };
    return cases;
}

// These are the command codes the ReaderRequests fixture reports through Codes(). ReaderTimeLimits
// also gives each of them a canned status-0 reply.
constexpr std::uint8_t kReaderCodes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x07, 0x08, 0x09,
                                         0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
                                         0x19, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85};

// This fixture reuses RequestTable's channel setup and answering helpers, changing only the set of
// codes it serves.
class ReaderRequests : public karvello::test::RequestTable {
protected:
    std::span<const std::uint8_t> Codes() const override { return kReaderCodes; }
};

// The results are ignored here. Only the bytes each call leaves on the line are compared, row by
// row and in table order.
TEST_P(ReaderRequests, FrameLayouts) {
    // Every listed code is answered with status 0 and no data, so each call completes before the
    // next row writes.
    AnswerAll(0x00);
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        c.call(io());
        EXPECT_EQ(LastRequestFrame(), OnChannel(c.plain));
        // On addressed channels the handwritten addressed frame is checked as well, as a
        // cross-check on what OnChannel produces.
        if (addressed() && !c.addressed.empty()) {
            EXPECT_EQ(LastRequestFrame(), c.addressed);
        }
    }
}

// Loop starts succeed on 1, everything else on 0. Whole-field functions copy the data field and
// first-byte functions its first byte whatever the status; the others copy nothing.
TEST_P(ReaderRequests, SuccessStatusesAndCopyRules) {
    // ResetOutputs is expected to leave 0xEE past the copied bytes, so finding 0xEE right after C1
    // C2 C3 shows the copy stopped at length.
    const Bytes data{0xC1, 0xC2, 0xC3};
    for (std::uint8_t answer : {0x00, 0x01, 0x02}) {
        AnswerAll(answer, data);
        for (const Case& c : Cases()) {
            SCOPED_TRACE(testing::Message() << c.name << ", status " << int{answer});
            ResetOutputs();
            // The bool converts to 0 or 1. For example, status 0x01 gives 1 only for Start rows,
            // and status 0x02 gives 0 for every row.
            const int expected = c.kind == Kind::Start ? answer == 1 : answer == 0;
            EXPECT_EQ(c.call(io()), expected);
            // The status is stored whether or not the call counts it as success.
            EXPECT_EQ(status, answer);
            switch (c.kind) {
                case Kind::Whole:
                    EXPECT_EQ(length, 3);
                    // Four bytes are read so the sentinel after the three copied bytes is checked
                    // too.
                    EXPECT_EQ(Bytes(payload, payload + 4), (Bytes{0xC1, 0xC2, 0xC3, 0xEE}));
                    break;
                case Kind::First:
                    EXPECT_EQ(length, 1);
                    EXPECT_EQ(Bytes(payload, payload + 2), (Bytes{0xC1, 0xEE}));
                    break;
                case Kind::None:
                case Kind::Start:
                    ExpectNothingCopied();
                    break;
            }
        }
    }
}

// An empty data field: whole-field functions report 0 bytes and leave payload alone; first-byte
// functions still report 1 byte, the first byte of the reply's CRC-16.
TEST_P(ReaderRequests, EmptyDataField) {
    AnswerAll(0x00);
    for (const Case& c : Cases()) {
        if (c.kind != Kind::Whole && c.kind != Kind::First) continue;
        SCOPED_TRACE(c.name);
        ResetOutputs();
        EXPECT_EQ(c.call(io()), 1);
        if (c.kind == Kind::Whole) {
            EXPECT_EQ(length, 0);
            EXPECT_EQ(payload[0], 0xEE);
        } else {
            // Byte 3 of the unaddressed plain frame is the command code. In "get power" ({0x55,
            // 0x00, 0xCE, 0x01, ...}) it is 0x01.
            const std::uint8_t code = c.plain[3];
            Bytes reply(FRAME_BUFFER_SIZE);
            // This rebuilds the reply the module sends here, status 0x00 with no data, using the
            // channel's address form so the CRC matches.
            const int n = karvello::BuildFrame(reply.data(), addressed() ? address : nullptr, code,
                                               {karvello::Piece(std::uint8_t{0x00})});
            // A frame longer than 2 bytes is required before indexing n - 2.
            ASSERT_GT(n, 2);
            EXPECT_EQ(length, 1);
            // reply[n - 2] is the first of the two trailing CRC bytes. It is what a first-byte
            // function copies when the data field is empty.
            EXPECT_EQ(payload[0], reply[static_cast<std::size_t>(n) - 2]);
            EXPECT_EQ(payload[1], 0xEE);
        }
    }
}

// A reply echoing another code: the random and the certificate application keep its status
// and data; everything else leaves status at 0xFF and copies nothing.
TEST_P(ReaderRequests, EchoMismatch) {
    // A single data byte, 0xC1, makes it visible which rows store the data from a reply they
    // refuse.
    AnswerAll(0x00, {0xC1});
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        ResetOutputs();
        // The fault is injected again before each row's call, so each call meets its own
        // mismatched echo.
        module().InjectFault(Fault::WrongCode());
        EXPECT_EQ(c.call(io()), 0);
        if (c.status_first) {
            EXPECT_EQ(status, 0x00);
            EXPECT_EQ(length, 1);
            EXPECT_EQ(payload[0], 0xC1);
        } else {
            EXPECT_EQ(status, 0xFF);
            ExpectNothingCopied();
        }
    }
}

// Requests that would not fit a 1024-byte frame, or with a negative length, are refused before
// anything is written: result 0, status 0xFF. The longest that fits goes out whole.
TEST_P(ReaderRequests, OversizedRequestsAreRefused) {
    // longest is the parameter length that makes the unaddressed request exactly 1024 bytes for
    // that function.
    const struct {
        const char* name;
        int longest;  // without the reader address; 2 less with it
        int (*call)(const Io&, int n);
    } cases[] = {
        {"update packet", 1014,
         [](const Io& io, int n) {
             return UhfUpdateSendPack(io.fd, io.address, kIndex7, n, 0x00, Pattern(), io.status,
                                      io.flag);
         }},
        {"certificate download", 1017,
         [](const Io& io, int n) {
             return UhfCertificateDownload(io.fd, io.address, Pattern(), n, io.status, io.flag);
         }},
        {"authenticate token1", 1018,
         [](const Io& io, int n) {
             return UhfAuthenticateToken1(io.fd, io.address, Pattern(), n, io.payload, io.length,
                                          io.status, io.flag);
         }},
        {"identify token1", 1017,
         [](const Io& io, int n) {
             return UhfIdentifyToken1(io.fd, io.address, 0x01, Pattern(), n, io.payload, io.length,
                                      io.status, io.flag);
         }},
        {"key download", 1016,
         [](const Io& io, int n) {
             return UhfKeyDownload(io.fd, io.address, 0x01, Pattern(), n, io.status, io.flag);
         }},
        {"single command test", 1017,
         [](const Io& io, int n) {
             return UhfSingleCmdTestOnce(io.fd, io.address, Pattern(), n, io.payload, io.length,
                                         io.status, io.flag);
         }},
        {"start single command loop", 1017,
         [](const Io& io, int n) {
             return UhfStartSingleCmdTestLoop(io.fd, io.address, Pattern(), n, io.status, io.flag);
         }},
    };
    AnswerAll(0x00);
    for (const auto& c : cases) {
        // Addressed frames carry two more bytes, so the longest payload that still fits shrinks by
        // 2. For example, 1014 becomes 1012 for the update packet.
        const int longest = c.longest - (addressed() ? 2 : 0);
        {
            SCOPED_TRACE(testing::Message() << c.name << " = " << longest);
            module().ClearRequests();
            c.call(io(), longest);
            ASSERT_TRUE(module().WaitForRequests(1, 2000ms));
            // The longest allowed request must go out whole, at exactly 1024 bytes.
            EXPECT_EQ(LastRequestFrame().size(), 1024U);
        }
        // A length far beyond the caller's buffer must not be read either.
        for (int n : {longest + 1, -1, 1 << 20}) {
            SCOPED_TRACE(testing::Message() << c.name << " = " << n);
            ResetOutputs();
            module().ClearRequests();
            // The refused call's result is passed together with a hop test call and its code 0x85,
            // which the helper uses as the exchange that follows the refusal.
            ExpectRefusedUnsent(
                c.call(io(), n), [&] { return UhfHopTest(fd, address, &status, flag()); }, 0x85);
        }
    }
}

// The loop collectors take one frame of their own loop's code, copy its data field, and refuse
// (but consume) a frame of the other test loop.
TEST_P(ReaderRequests, TestLoopCollectors) {
    using Collect = int (*)(int, unsigned char*, int*, unsigned char*, unsigned char);
    // Each row names the loop's code, how to start it, its own collector, and the collector of the
    // other loop, which must refuse the loop's frames.
    const struct {
        const char* name;
        std::uint8_t code;
        int (*start)(const Io&);
        Collect collect;
        Collect other;
    } collectors[] = {
        {"single command", 0x81,
         [](const Io& io) {
             return UhfStartSingleCmdTestLoop(io.fd, io.address, kCmd, 2, io.status, io.flag);
         },
         UhfGetResultFromSingleCmdTestLoop, UhfGetResultFromGbTestLoop},
        {"gb", 0x83,
         [](const Io& io) {
             return UhfStartGbTestLoop(io.fd, io.address, 0x01, io.status, io.flag);
         },
         UhfGetResultFromGbTestLoop, UhfGetResultFromSingleCmdTestLoop},
    };
    for (const auto& c : collectors) {
        SCOPED_TRACE(c.name);
        // Two loop frames, after which the loop ends by itself.
        module().SetCannedLoop(c.code, {0x01, {}}, {0x00, {0xD1, 0xD2}}, 2);
        ASSERT_EQ(c.start(io()), 1);
        ResetOutputs();
        // The wrong collector takes the first loop frame off the line but refuses it. The status
        // becomes 0xFF, and length keeps ResetOutputs' -12345.
        EXPECT_EQ(c.other(fd, payload, &length, &status, flag()), 0);
        EXPECT_EQ(status, 0xFF);
        EXPECT_EQ(length, -12345);
        // The second loop frame is left for the right collector, which copies both data bytes and
        // stops before the 0xEE sentinel.
        EXPECT_EQ(c.collect(fd, payload, &length, &status, flag()), 1);
        EXPECT_EQ(status, 0x00);
        EXPECT_EQ(length, 2);
        EXPECT_EQ(Bytes(payload, payload + 3), (Bytes{0xD1, 0xD2, 0xEE}));
        // The canned loop for this code is cleared so it cannot answer the next row.
        module().ClearCanned(c.code);
    }
}

// This instantiates every ReaderRequests test once per channel.
KARVELLO_ALL_CHANNELS(ReaderRequests);

// The amplifier waits 2000 ms where the other reader-state commands wait 1000 ms, and the size
// and packet steps of an update 8000 ms where the others wait 2000 ms: a late reply in between
// is taken by the one and missed by the other. (Plain channel: a missed reply is flushed by the
// next send.)
class ReaderTimeLimits : public karvello::test::SimLink {};

// This test runs on one SimLink only. Each delay lies between two functions' limits, so the same
// delay is taken by one function and missed by the other.
TEST_F(ReaderTimeLimits, LateRepliesWithinEachFunctionsLimit) {
    const struct {
        const char* name;
        std::chrono::milliseconds delay;
        bool taken;
        int (*call)(const Io&);
    } cases[] = {
        {"amplifier", 1500ms, true,
         [](const Io& io) { return UhfAmplifier(io.fd, io.address, 0x01, io.status, io.flag); }},
        {"antenna set", 1500ms, false,
         [](const Io& io) { return UhfAntSet(io.fd, io.address, 0x01, io.status, io.flag); }},
        {"update size", 3000ms, true,
         [](const Io& io) {
             return UhfUpdateSendSize(io.fd, io.address, kFileSize, io.status, io.flag);
         }},
        {"update packet", 3000ms, true,
         [](const Io& io) {
             return UhfUpdateSendPack(io.fd, io.address, kIndex0, 4, 0x00, kPackage, io.status,
                                      io.flag);
         }},
        {"update check", 3000ms, false,
         [](const Io& io) { return UhfUpdateCheck(io.fd, io.address, kRn, io.status, io.flag); }},
    };
    // Every reader code gets a status-0 reply, and the injected Late fault only delays it.
    for (std::uint8_t code : kReaderCodes) module().SetCannedReply(code, 0x00);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        module().InjectFault(Fault::Late(c.delay));
        // The Io is built inline because this fixture is SimLink, not RequestTable.
        EXPECT_EQ(c.call({fd, address, payload, &length, &status, flag()}), c.taken ? 1 : 0);
        // A missed reply leaves status at 0xFF, and a reply that is taken stores its 0x00.
        EXPECT_EQ(status, c.taken ? 0x00 : 0xFF);
        if (!c.taken) {
            // The missed reply comes later than the next send's flush would: wait it out.
            std::this_thread::sleep_for(c.delay / 2);
            // The late reply is flushed so the next row's call does not read it as its own answer.
            UhfClearBuffer(fd, flag());
        }
    }
}

}  // namespace
}  // namespace karvello::test

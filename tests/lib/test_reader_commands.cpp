// The reader's own commands (identity, power, frequency, registers, reader state, firmware
// update, security unit, radio tests) as the module sees them, on all four channels: the request
// bytes of every function, success statuses and copy rules, the time limits that differ, and
// requests too large for a frame. Then the reader model behind them: what each command does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <thread>
#include <vector>

#include "Karvello_API2.h"
#include "support/request_table.h"

namespace {

using karvello::sim::Fault;
using karvello::sim::ReaderModel;
using karvello::test::Bytes;
using karvello::test::Cat;
using karvello::test::Io;
using karvello::test::Pattern;
using karvello::test::PatternBytes;
using namespace std::chrono_literals;

// What a function copies from its reply, and when it succeeds.
enum class Kind {
    // A row of this kind expects the reply's data field copied whole, its byte count in length,
    // and the byte after it left at 0xEE; the library reports success only on status 0.
    Whole,  // whole data field, success on 0
    // Only one byte is copied, whatever the field's size, and length is set to 1;
    // SuccessStatusesAndCopyRules checks that payload[1] keeps its 0xEE.
    First,  // first data byte, success on 0
    // Neither payload nor length is touched, so the tests expect length to stay -12345 and
    // payload[0] to stay 0xEE.
    None,   // nothing copied, success on 0
    // The loop starters: status 1 means the loop runs, so for them 0 counts as failure, and
    // nothing is copied.
    Start,  // nothing copied, success on 1
};

// One row per library call. FrameLayouts checks its request bytes, SuccessStatusesAndCopyRules and
// EmptyDataField check its kind, and EchoMismatch checks status_first. The table is shared by
// every ReaderRequests test.
struct Case {
    const char* name;
    Kind kind;
    // Only "get random" and "certificate apply" set this. With a wrong echoed code they still
    // report status 0x00, length 1 and the data byte, while the call itself returns 0.
    bool status_first;  // status and copy stored before the echo check
    // Compared through OnChannel, so the same bytes serve all channels. EmptyDataField reads the
    // command code from index 3 of this frame.
    Bytes plain;        // the request without the reader address
    // Empty in most rows: there only the plain form is checked, and only on addressed channels is
    // the addressed form compared as well.
    Bytes addressed;    // the request with reader address 00 01, where it is written out
    // Receives the fixture's Io bundle (fd, address, payload, length, status, flag) and returns
    // the library's result.
    int (*call)(const Io&);
};

// A plain request frame, for the requests whose bytes are given as code and parameters.
Bytes Plain(std::uint8_t code, const Bytes& params) {
    // Built into a full-size buffer with no reader address (nullptr) and then trimmed to the
    // frame's length. A negative length from BuildFrame leaves an empty vector, which no real
    // request equals.
    Bytes out(FRAME_BUFFER_SIZE);
    const int n =
        karvello::BuildFrame(out.data(), nullptr, code,
                             {karvello::Piece(params.data(), static_cast<int>(params.size()))});
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

// Single-byte xor of every byte, for example {0x01, 0x02, 0x04} gives {0x07}. The 16-byte key
// download row expects it after the key.
Bytes XorOf(const Bytes& b) {
    std::uint8_t x = 0;
    for (std::uint8_t v : b) x ^= v;
    return {x};
}

constexpr unsigned char kFreStr[2] = {0x01, 0x02};
constexpr unsigned char kAddrReg[2] = {0x00, 0x10};
constexpr unsigned char kLenReg[2] = {0x00, 0x02};
// Shows that only the second byte gives the value count: the request carries both bytes 01 05,
// then exactly five pattern bytes.
constexpr unsigned char kLenReg0105[2] = {0x01, 0x05};
constexpr unsigned char kLenReg0[2] = {0x00, 0x00};
constexpr unsigned char kValReg[2] = {0x12, 0x34};
// Per byte, rotated left by 3 then xored with 0x5A: 0x00→0x5A, 0x01→0x08→0x52, 0x20→0x01→0x5B,
// 0xFF→0xFF→0xA5, which is the factory reset row's expected data after its 0x01.
constexpr unsigned char kRn32[4] = {0x00, 0x01, 0x20, 0xFF};
constexpr unsigned char kRn[4] = {0x0A, 0x0B, 0x0C, 0x0D};
constexpr unsigned char kFileSize[4] = {0x00, 0x01, 0x00, 0x00};
constexpr unsigned char kIndex0[2] = {0x00, 0x00};
// The "packLen 0" row expects these two bytes right after the 0x03 step byte, followed only by the
// 0x01 argument.
constexpr unsigned char kIndex7[2] = {0x00, 0x07};
constexpr unsigned char kPackage[4] = {0xAA, 0xBB, 0xCC, 0xDD};
// Sent as a two-byte test command. RadioTests sees 0x22 0x00 echoed in the last two bytes of each
// single-command result.
constexpr unsigned char kCmd[2] = {0x22, 0x00};
constexpr unsigned char kDotA[2] = {0x01, 0x02};
constexpr unsigned char kDotB[2] = {0x03, 0x04};

// A function-local static, built on first use, so the Plain() frames are framed once and every
// test walks the same rows in the same order.
const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        // Identity, power, frequency.
        {"online request",
         Kind::Whole,
         false,
         {0x55, 0x00, 0xB5, 0x00, 0x53, 0xB9},
         {0x55, 0x80, 0xE1, 0x00, 0x01, 0x00, 0x21, 0xC5},
         [](const Io& io) {
             // Only the order of arguments is fixed by the table; whatever the call returns is
             // judged by the individual test.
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
             // Its request is the plain frame of code 0x02 with a single 0x00 parameter, built by
             // Plain rather than written out.
             return UhfGetFrequency(io.fd, io.address, io.payload, io.length, io.status, io.flag);
         }},
        {"set frequency",
         Kind::None,
         false,
         {0x55, 0x01, 0xD4, 0x02, 0x01, 0x01, 0x00, 0x01, 0x02, 0x05, 0x10, 0x02, 0x00, 0xFB, 0x34},
         {},
         [](const Io& io) {
             // The expected request carries these eight argument bytes (0x01, 0x00, both fre_str
             // bytes, 0x05, 0x10, 0x02, 0x00) in argument order after its leading 0x01.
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
             // Pattern() points at more bytes than are sent; the expected frame holds
             // PatternBytes(5), so exactly the first five are read.
             return UhfSetRegister(io.fd, io.address, kAddrReg, kLenReg0105, Pattern(), io.status,
                                   io.flag);
         }},
        {"set register, lenReg 00 00",
         Kind::None,
         false,
         Plain(0x04, {0x01, 0x00, 0x10, 0x00, 0x00}),
         {},
         [](const Io& io) {
             // With a count of 0 no value byte follows the five header bytes, and the pattern is
             // never read.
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
             // kRn32 goes out transformed, not as given; see the worked bytes at its definition.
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
             // Index 00 00, four data bytes and flag 0x00. The addressed row is the same request
             // with the two address bytes before its code.
             return UhfUpdateSendPack(io.fd, io.address, kIndex0, 4, 0x00, kPackage, io.status,
                                      io.flag);
         }},
        {"update packet, packLen 0",
         Kind::None,
         false,
         Plain(0x09, {0x03, 0x00, 0x07, 0x01}),
         {},
         [](const Io& io) {
             // With packLen 0 none of kPackage is sent: the request ends on the 0x01 flag right
             // after the index 00 07.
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
             // A status_first row: on a wrong echoed code it keeps status and data, unlike almost
             // every other row.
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
             // signLen 0: the request carries only the 0x01 step byte; compare the signLen 5 row,
             // which adds five pattern bytes.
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
             // The token goes out as its 32 bytes with no parameter before it, so this request's
             // frame is six bytes longer than its token.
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
             return UhfIdentifyToken1(io.fd, io.address, 0x01, Pattern(), 32, io.payload, io.length,
                                      io.status, io.flag);
         }},
        {"identify token1, token1Len 0",
         Kind::Whole,
         false,
         Plain(0x16, {0x01}),
         {},
         [](const Io& io) {
             // token1Len 0: the request holds only the 0x01 argument and the pattern pointer is
             // not read.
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
             return UhfKeyDownload(io.fd, io.address, 0x01, Pattern(), 0, io.status, io.flag);
         }},
        {"key download, keyLen 16",
         Kind::None,
         false,
         Plain(0x18, Cat({{0x02}, PatternBytes(16), XorOf(PatternBytes(16))})),
         {},
         [](const Io& io) {
             // With 16 key bytes the request also carries one xor check byte over the key. The
             // keyLen 0 row's hex frame has no key bytes.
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
             return UhfSingleCmdTestOnce(io.fd, io.address, kCmd, 2, io.payload, io.length,
                                         io.status, io.flag);
         }},
        {"single command test, cmdLen 0",
         Kind::Whole,
         false,
         Plain(0x81, {0x00}),
         {},
         [](const Io& io) {
             // cmdLen 0: only the 0x00 parameter is sent, and kCmd is ignored.
             return UhfSingleCmdTestOnce(io.fd, io.address, kCmd, 0, io.payload, io.length,
                                         io.status, io.flag);
         }},
        {"start single command loop",
         Kind::Start,
         false,
         {0x55, 0x01, 0x0B, 0x81, 0x02, 0x22, 0x00, 0x91, 0x36},
         {},
         [](const Io& io) {
             // Its request differs from the single test's by the 0x02 after the code, and it
             // succeeds only on status 1.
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

// Every command code the rows above use. ReaderRequests hands them to RequestTable through
// Codes(), and ReaderTimeLimits gives each one a canned 0x00 reply.
constexpr std::uint8_t kReaderCodes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x07, 0x08, 0x09,
                                         0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
                                         0x19, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85};

class ReaderRequests : public karvello::test::RequestTable {
protected:
    std::span<const std::uint8_t> Codes() const override { return kReaderCodes; }
};

// AnswerAll(0x00) first so that each row gets an answer. The call's result is ignored: only the
// bytes the module received are compared.
TEST_P(ReaderRequests, FrameLayouts) {
    AnswerAll(0x00);
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        c.call(io());
        EXPECT_EQ(LastRequestFrame(), OnChannel(c.plain));
        // The written-out addressed frame is a second check besides OnChannel, made only on
        // addressed channels and only for rows that give it.
        if (addressed() && !c.addressed.empty()) {
            EXPECT_EQ(LastRequestFrame(), c.addressed);
        }
    }
}

// Loop starts succeed on 1, everything else on 0. Whole-field functions copy the data field and
// first-byte functions its first byte whatever the status; the others copy nothing.
TEST_P(ReaderRequests, SuccessStatusesAndCopyRules) {
    // Three data bytes let a whole-field copy (3 bytes) be told apart from a first-byte copy (1
    // byte).
    const Bytes data{0xC1, 0xC2, 0xC3};
    // Status 0 is success for ordinary calls, 1 for loop starters, and 2 for neither, so each row
    // is checked once as success and twice as failure.
    for (std::uint8_t answer : {0x00, 0x01, 0x02}) {
        AnswerAll(answer, data);
        for (const Case& c : Cases()) {
            SCOPED_TRACE(testing::Message() << c.name << ", status " << int{answer});
            ResetOutputs();
            // For example answer 1: Start rows expect 1 and every other row expects 0. Answer 2:
            // every row expects 0.
            const int expected = c.kind == Kind::Start ? answer == 1 : answer == 0;
            EXPECT_EQ(c.call(io()), expected);
            // Status is stored whatever the result, success or not.
            EXPECT_EQ(status, answer);
            switch (c.kind) {
                case Kind::Whole:
                    EXPECT_EQ(length, 3);
                    // Four bytes are read so that the 0xEE after the three copied ones shows
                    // nothing past the field was written.
                    EXPECT_EQ(Bytes(payload, payload + 4), (Bytes{0xC1, 0xC2, 0xC3, 0xEE}));
                    break;
                case Kind::First:
                    EXPECT_EQ(length, 1);
                    EXPECT_EQ(Bytes(payload, payload + 2), (Bytes{0xC1, 0xEE}));
                    break;
                case Kind::None:
                case Kind::Start:
                    // -12345 is only what the test expects after ResetOutputs; seeing it means
                    // length was never written.
                    EXPECT_EQ(length, -12345);
                    EXPECT_EQ(payload[0], 0xEE);
                    break;
            }
        }
    }
}

// An empty data field: whole-field functions report 0 bytes and leave payload alone; first-byte
// functions still report 1 byte, the first byte of the reply's CRC-16.
TEST_P(ReaderRequests, EmptyDataField) {
    // With no data given, each reply carries only its status, so the data field is empty.
    AnswerAll(0x00);
    for (const Case& c : Cases()) {
        // Only copying rows are checked; None and Start rows copy nothing in any case.
        if (c.kind != Kind::Whole && c.kind != Kind::First) continue;
        SCOPED_TRACE(c.name);
        ResetOutputs();
        EXPECT_EQ(c.call(io()), 1);
        if (c.kind == Kind::Whole) {
            EXPECT_EQ(length, 0);
            EXPECT_EQ(payload[0], 0xEE);
        } else {
            // In a plain request the code sits at index 3, for example 0x01 in "get power" and
            // 0x08 in "antenna check".
            const std::uint8_t code = c.plain[3];
            Bytes reply(FRAME_BUFFER_SIZE);
            // Rebuilds the module's reply (status 0x00 alone, with the address on addressed
            // channels) only to learn which byte sits at n-2, the first CRC byte that a first-byte
            // call copies.
            const int n = karvello::BuildFrame(reply.data(), addressed() ? address : nullptr, code,
                                               {karvello::Piece(std::uint8_t{0x00})});
            // Keeps the reply[n - 2] index inside the built frame.
            ASSERT_GT(n, 2);
            EXPECT_EQ(length, 1);
            EXPECT_EQ(payload[0], reply[static_cast<std::size_t>(n) - 2]);
            EXPECT_EQ(payload[1], 0xEE);
        }
    }
}

// A reply echoing another code: the random and the certificate application keep its status
// and data; everything else leaves status at 0xFF and copies nothing.
TEST_P(ReaderRequests, EchoMismatch) {
    // One data byte, so that a status_first row's copy can be checked as length 1 and 0xC1.
    AnswerAll(0x00, {0xC1});
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        ResetOutputs();
        // Injected before each call, so that every row meets the wrong code in its own reply.
        module().InjectFault(Fault::WrongCode());
        // Each row fails, status_first rows included; they differ only in what they leave behind.
        EXPECT_EQ(c.call(io()), 0);
        if (c.status_first) {
            EXPECT_EQ(status, 0x00);
            EXPECT_EQ(length, 1);
            EXPECT_EQ(payload[0], 0xC1);
        } else {
            EXPECT_EQ(status, 0xFF);
            EXPECT_EQ(length, -12345);
            EXPECT_EQ(payload[0], 0xEE);
        }
    }
}

// Requests that would not fit a 1024-byte frame, or with a negative length, are refused before
// anything is written: result 0, status 0xFF. The longest that fits goes out whole.
TEST_P(ReaderRequests, OversizedRequestsAreRefused) {
    // Each longest value is 1024 minus the 6 bytes around an empty parameter list (authenticate
    // token1, whose request is its token alone, gives 1018) minus its fixed parameters: one byte
    // for certificate download, identify token1 and the single-command calls (1017), two for key
    // download (type plus xor byte, 1016), four for the update packet (1014).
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
        // Two address bytes take two from the room the data has, for example 1018 becomes 1016 for
        // authenticate token1 on an addressed channel.
        const int longest = c.longest - (addressed() ? 2 : 0);
        {
            SCOPED_TRACE(testing::Message() << c.name << " = " << longest);
            module().ClearRequests();
            // Its result is not checked: what matters is that a frame of exactly 1024 bytes
            // reaches the module.
            c.call(io(), longest);
            ASSERT_TRUE(module().WaitForRequests(1, 2000ms));
            EXPECT_EQ(LastRequestFrame().size(), 1024U);
        }
        // A length far beyond the caller's buffer must not be read either.
        for (int n : {longest + 1, -1, 1 << 20}) {
            SCOPED_TRACE(testing::Message() << c.name << " = " << n);
            ResetOutputs();
            module().ClearRequests();
            EXPECT_EQ(c.call(io(), n), 0);
            EXPECT_EQ(status, 0xFF);
            EXPECT_EQ(length, -12345);
            // Nothing was written: the next request is the first the module sees, and on the
            // secure channel the keystreams are still in step.
            EXPECT_EQ(UhfHopTest(fd, address, &status, flag()), 1);
            const auto requests = module().Requests();
            ASSERT_EQ(requests.size(), 1U);
            EXPECT_EQ(requests[0].code, 0x85);
        }
    }
}

// The loop collectors take one frame of their own loop's code, copy its data field, and refuse
// (but consume) a frame of the other test loop.
TEST_P(ReaderRequests, TestLoopCollectors) {
    using Collect = int (*)(int, unsigned char*, int*, unsigned char*, unsigned char);
    // Each collector is paired with the other loop's collector, to show that a frame of the wrong
    // code is refused but not left on the line.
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
        // The other collector takes the first of the two frames and refuses it, status 0xFF,
        // length untouched, so the next collect call can only succeed on the second frame.
        EXPECT_EQ(c.other(fd, payload, &length, &status, flag()), 0);
        EXPECT_EQ(status, 0xFF);
        EXPECT_EQ(length, -12345);
        EXPECT_EQ(c.collect(fd, payload, &length, &status, flag()), 1);
        EXPECT_EQ(status, 0x00);
        EXPECT_EQ(length, 2);
        // Two data bytes are copied and the third byte keeps its 0xEE.
        EXPECT_EQ(Bytes(payload, payload + 3), (Bytes{0xD1, 0xD2, 0xEE}));
        // Drops the canned loop, so that the next collector's row starts with only its own code's
        // loop.
        module().ClearCanned(c.code);
    }
}

// Instantiates every ReaderRequests test once per channel.
KARVELLO_ALL_CHANNELS(ReaderRequests);

// The amplifier waits 2000 ms where the other reader-state commands wait 1000 ms, and the size
// and packet steps of an update 8000 ms where the others wait 2000 ms: a late reply in between
// is taken by the one and missed by the other. (Plain channel: a missed reply is flushed by the
// next send.)
class ReaderTimeLimits : public karvello::test::SimLink {};

// Each delay lies between the two limits it tells apart: 1500 ms between 1000 and 2000, and 3000
// ms between 2000 and 8000.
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
    // Canned status-0 replies for every reader code, so that each call fails only by lateness.
    for (std::uint8_t code : kReaderCodes) module().SetCannedReply(code, 0x00);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        module().InjectFault(Fault::Late(c.delay));
        // The Io is built by hand from the fixture's fields.
        EXPECT_EQ(c.call({fd, address, payload, &length, &status, flag()}), c.taken ? 1 : 0);
        // A missed reply leaves status at 0xFF; a reply that is taken stores its 0x00.
        EXPECT_EQ(status, c.taken ? 0x00 : 0xFF);
        if (!c.taken) {
            // The missed reply comes later than the next send's flush would: wait it out.
            std::this_thread::sleep_for(c.delay / 2);
            UhfClearBuffer(fd, flag());
        }
    }
}

// ---- The reader model behind the commands ---------------------------------------------------

class Reader : public karvello::test::SimPort {
protected:
    ReaderModel& reader() { return sim.reader(); }

    // Ends a running loop. Plain: the stop goes out twice and takes its answers off the line.
    // Secure: the stop may take a loop frame still on the line instead of its own answer; the
    // rest are then received (not discarded) so that the keystreams stay in step.
    void StopLoop() {
        // A plain result of 0 is left as it is; only the secure channel has stream state to keep
        // in step.
        const int result = UhfStopOperation(fd, address, &status, flag());
        if (secure() && result == 0) ReceiveUpToStopAnswer();
    }

    // The code byte sits at index 3, or at 5 when the two address bytes come before it. Each frame
    // gets up to 1000 ms and at most 200 frames are read.
    void ReceiveUpToStopAnswer() {
        const int a = addressed() ? 2 : 0;
        unsigned char frame[FRAME_BUFFER_SIZE];
        int n = 0;
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(ReceiveCommandSafe(fd, frame, &n, 1000), 1) << "no answer to the stop";
            // 0x06 is the stop's code, as kStop in the loop buffer tests.
            if (frame[3 + a] == 0x06) return;
        }
        FAIL() << "loop frames never ended";
    }
};

TEST_P(Reader, PowerAndFrequencyReadBackWhatWasSet) {
    ASSERT_EQ(UhfSetPower(fd, address, 0x1A, &status, flag()), 1);
    ASSERT_EQ(UhfGetPower(fd, address, payload, &length, &status, flag()), 1);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(payload[0], 0x1A);
    // Out of the module's range: refused, the power stays.
    EXPECT_EQ(UhfSetPower(fd, address, 0x40, &status, flag()), 0);
    EXPECT_EQ(status, karvello::sim::kReaderOutOfRange);
    EXPECT_EQ(module().power(), 0x1A);

    const unsigned char fre_str[2] = {0x03, 0x9C};
    ASSERT_EQ(
        UhfSetFrequency(fd, address, 0x02, 0x01, fre_str, 0x05, 0x10, 0x02, 0x01, &status, flag()),
        1);
    ASSERT_EQ(UhfGetFrequency(fd, address, payload, &length, &status, flag()), 1);
    // The plan reads back in the order of UhfSetFrequency's arguments, with fre_str's two bytes
    // kept in third and fourth place.
    const Bytes plan{0x02, 0x01, 0x03, 0x9C, 0x05, 0x10, 0x02, 0x01};
    EXPECT_EQ(Bytes(payload, payload + length), plan);
    EXPECT_EQ(reader().Frequency(), plan);
}

TEST_P(Reader, IdentityAndInformation) {
    ASSERT_EQ(UhfOnlineRequest(fd, address, payload, &length, &status, flag()), 1);
    EXPECT_EQ(Bytes(payload, payload + length),
              Bytes(ReaderModel::kSerial.begin(), ReaderModel::kSerial.end()));
    ASSERT_EQ(UhfGetRlmInfo(fd, address, payload, &length, &status, flag()), 1);
    EXPECT_EQ(Bytes(payload, payload + length), reader().RlmInfo());
    // RlmInfo's size is also pinned here, so a changed model fails the test.
    EXPECT_EQ(length, 16);
}

TEST_P(Reader, RegisterFileKeepsWorkingSavedAndFactoryCopies) {
    const Bytes factory = ReaderModel::FactoryRegisters();
    // Reads two bytes from register 0x10; the EXPECT inside counts in the enclosing test.
    const auto read = [&] {
        EXPECT_EQ(UhfGetRegister(fd, address, kAddrReg, kLenReg, payload, &length, &status, flag()),
                  1);
        return Bytes(payload, payload + length);
    };
    const unsigned char other[2] = {0x56, 0x78};

    ASSERT_EQ(UhfSetRegister(fd, address, kAddrReg, kLenReg, kValReg, &status, flag()), 1);
    EXPECT_EQ(read(), (Bytes{0x12, 0x34}));
    // Not saved: a reset brings back the saved (here the factory) values.
    ASSERT_EQ(UhfResetRegister(fd, address, &status, flag()), 1);
    // kAddrReg 00 10 with two bytes, so the factory bytes at indices 0x10 and 0x11.
    EXPECT_EQ(read(), Bytes(factory.begin() + 0x10, factory.begin() + 0x12));

    ASSERT_EQ(UhfSetRegister(fd, address, kAddrReg, kLenReg, kValReg, &status, flag()), 1);
    ASSERT_EQ(UhfSaveRegister(fd, address, &status, flag()), 1);
    ASSERT_EQ(UhfSetRegister(fd, address, kAddrReg, kLenReg, other, &status, flag()), 1);
    EXPECT_EQ(read(), (Bytes{0x56, 0x78}));
    ASSERT_EQ(UhfResetRegister(fd, address, &status, flag()), 1);
    EXPECT_EQ(read(), (Bytes{0x12, 0x34}));
    // After the reset from the saved copy, the working and saved copies agree.
    EXPECT_EQ(reader().SavedRegisters(), reader().Registers());

    // lenReg's first byte does not count: 01 02 writes two bytes.
    const unsigned char len_0102[2] = {0x01, 0x02};
    // Writes the same two bytes a 00 02 count would: 0x56 0x78 reads back.
    ASSERT_EQ(UhfSetRegister(fd, address, kAddrReg, len_0102, other, &status, flag()), 1);
    EXPECT_EQ(read(), (Bytes{0x56, 0x78}));

    // A read past the register file: an error status, the (empty) data field still copied.
    const unsigned char last[2] = {0x00, 0x3F};
    // Register 0x3F plus two bytes runs off the end, so status is an error while the empty field
    // is still copied.
    EXPECT_EQ(UhfGetRegister(fd, address, last, kLenReg, payload, &length, &status, flag()), 0);
    EXPECT_EQ(status, karvello::sim::kReaderUnknownRegister);
    EXPECT_EQ(length, 0);
}

TEST_P(Reader, FactoryResetAnswersAFreshRandom) {
    ASSERT_EQ(UhfSetPower(fd, address, 0x10, &status, flag()), 1);
    ASSERT_EQ(UhfSetRegister(fd, address, kAddrReg, kLenReg, kValReg, &status, flag()), 1);
    ASSERT_EQ(UhfSaveRegister(fd, address, &status, flag()), 1);

    // No random asked for yet.
    EXPECT_EQ(UhfFactoryReset(fd, address, kRn32, &status, flag()), 0);
    // Without a preceding request there is no random to answer: out of sequence, not a failed
    // check.
    EXPECT_EQ(status, karvello::sim::kReaderOutOfSequence);

    const auto request = [&] {
        EXPECT_EQ(UhfRequstFactoryReset(fd, address, payload, &length, &status, flag()), 1);
        EXPECT_EQ(length, 4);
        return Bytes(payload, payload + 4);
    };
    const Bytes stale = request();
    const Bytes fresh = request();
    // Each request draws a new random, so the first one is out of date at once.
    EXPECT_NE(stale, fresh);
    // The answer to an earlier random is refused, and uses up the current one.
    EXPECT_EQ(UhfFactoryReset(fd, address, stale.data(), &status, flag()), 0);
    EXPECT_EQ(status, karvello::sim::kReaderCheckFailed);
    EXPECT_EQ(UhfFactoryReset(fd, address, fresh.data(), &status, flag()), 0);
    // The stale attempt used up the current random, so even the right answer is out of sequence
    // until a new request.
    EXPECT_EQ(status, karvello::sim::kReaderOutOfSequence);

    const Bytes rn = request();
    ASSERT_EQ(UhfFactoryReset(fd, address, rn.data(), &status, flag()), 1);
    EXPECT_EQ(reader().factory_resets(), 1);
    // A factory reset restores power and both register copies, overriding the 0x10 and the saved
    // register set earlier.
    EXPECT_EQ(module().power(), ReaderModel::kFactoryPower);
    EXPECT_EQ(reader().SavedRegisters(), ReaderModel::FactoryRegisters());
    EXPECT_EQ(reader().Registers(), ReaderModel::FactoryRegisters());
}

TEST_P(Reader, AntennaAndAmplifier) {
    reader().ConnectAntenna(3, true);
    ASSERT_EQ(UhfAntCheck(fd, address, payload, &length, &status, flag()), 1);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(payload[0], 0x05);  // ports 1 and 3
    ASSERT_EQ(UhfAntSet(fd, address, 3, &status, flag()), 1);
    EXPECT_EQ(reader().antenna(), 3);
    // Port 5 is out of range; the antenna stays on 3.
    EXPECT_EQ(UhfAntSet(fd, address, 5, &status, flag()), 0);
    EXPECT_EQ(status, karvello::sim::kReaderOutOfRange);
    EXPECT_EQ(reader().antenna(), 3);

    ASSERT_EQ(UhfAmplifier(fd, address, 0x01, &status, flag()), 1);
    EXPECT_EQ(reader().amplifier(), 0x01);
    // 0x07 is refused while 0x01 above was accepted, and the amplifier setting is left as it was.
    EXPECT_EQ(UhfAmplifier(fd, address, 0x07, &status, flag()), 0);
    EXPECT_EQ(status, karvello::sim::kReaderOutOfRange);
}

// A sleeping module answers nothing; the frame that wakes it is lost, the next one is served.
// On the secure channel both sides have consumed the lost frame's keystream: still in step.
TEST_P(Reader, SleepLosesTheWakingFrame) {
    ASSERT_EQ(UhfEnterSleepMode(fd, address, &status, flag()), 1);
    EXPECT_TRUE(reader().asleep());
    // The request that wakes the module gets no reply, so it fails with status 0xFF.
    EXPECT_EQ(UhfOnlineRequest(fd, address, payload, &length, &status, flag()), 0);
    EXPECT_EQ(status, 0xFF);
    EXPECT_FALSE(reader().asleep());
    // The module is awake now and answers the next request.
    EXPECT_EQ(UhfOnlineRequest(fd, address, payload, &length, &status, flag()), 1);
}

TEST_P(Reader, StopEndsATestLoop) {
    ASSERT_EQ(UhfStartGbTestLoop(fd, address, 0x02, &status, flag()), 1);
    // 0x01 is the loop starter's success status.
    EXPECT_EQ(status, 0x01);
    for (int run = 0; run < 3; ++run) {
        ASSERT_EQ(UhfGetResultFromGbTestLoop(fd, payload, &length, &status, flag()), 1);
        EXPECT_EQ(Bytes(payload, payload + length),
                  (Bytes{0x02, 0x00, static_cast<unsigned char>(run), 0x00}));
    }
    module().ClearRequests();
    // Set beforehand, so that the 0xFF the plain stop leaves is known to be its own.
    status = 0x5A;
    const Bytes stop = Expected(0x06, {});
    if (!secure()) {
        // Two writes 50 ms apart, the answers taken off the line, status left at 0xFF.
        const auto stop_called = std::chrono::steady_clock::now();
        EXPECT_EQ(UhfStopOperation(fd, address, &status, flag()), 1);
        EXPECT_EQ(status, 0xFF);
        ASSERT_TRUE(module().WaitForRequests(2, 1000ms));
        const auto requests = module().Requests();
        ASSERT_EQ(requests.size(), 2U);
        EXPECT_EQ(requests[0].frame, stop);
        EXPECT_EQ(requests[1].frame, stop);
        // The second cannot come sooner than 50 ms after the call began, however late the
        // module reads either.
        EXPECT_GE(requests[1].received - stop_called, 50ms);
    } else {
        // One exchange: its answer, or a loop frame still on the line (result 0, status 0xFF).
        const int result = UhfStopOperation(fd, address, &status, flag());
        // Either outcome is allowed; what matters is that after it no loop frame is left unread.
        EXPECT_EQ(status, result == 1 ? 0x00 : 0xFF);
        if (result == 0) ReceiveUpToStopAnswer();
        // The secure stop sends one request, where the plain one sends two.
        ASSERT_EQ(module().Requests().size(), 1U);
        EXPECT_EQ(module().Requests()[0].frame, stop);
    }
    // Checked on both channels after the stop.
    EXPECT_FALSE(module().loop_running());
    // Quiet line, keystreams in step: the next command gets its own answer.
    EXPECT_EQ(UhfOnlineRequest(fd, address, payload, &length, &status, flag()), 1);
}

TEST_P(Reader, RadioTests) {
    ASSERT_EQ(UhfSingleCmdTestOnce(fd, address, kCmd, 2, payload, &length, &status, flag()), 1);
    EXPECT_EQ(Bytes(payload, payload + length), (Bytes{0x00, 0x00, 0x22, 0x00}));
    ASSERT_EQ(UhfGbTestOnce(fd, address, 0x01, payload, &length, &status, flag()), 1);
    EXPECT_EQ(Bytes(payload, payload + length), (Bytes{0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(UhfGbTestOnce(fd, address, 0x09, payload, &length, &status, flag()), 0);
    EXPECT_EQ(status, karvello::sim::kReaderOutOfRange);
    ASSERT_EQ(UhfUserDefineTest(fd, address, payload, &length, &status, flag()), 1);
    // The first byte echoes the module's current power.
    EXPECT_EQ(Bytes(payload, payload + length), (Bytes{module().power(), 0x01, 0x00}));
    ASSERT_EQ(UhfFrequencyDotTest(fd, address, 0x01, kDotA, kDotB, &status, flag()), 1);
    ASSERT_TRUE(reader().last_dot_test().has_value());
    // b[1] is the second byte of kDotB.
    EXPECT_EQ(reader().last_dot_test()->b[1], 0x04);
    ASSERT_EQ(UhfHopTest(fd, address, &status, flag()), 1);
    // One hop test so far, counted by the model.
    EXPECT_EQ(reader().hop_tests(), 1);

    // The single-command loop streams its results until stopped.
    ASSERT_EQ(UhfStartSingleCmdTestLoop(fd, address, kCmd, 2, &status, flag()), 1);
    for (int run = 0; run < 3; ++run) {
        ASSERT_EQ(UhfGetResultFromSingleCmdTestLoop(fd, payload, &length, &status, flag()), 1);
        EXPECT_EQ(Bytes(payload, payload + length),
                  (Bytes{0x00, static_cast<unsigned char>(run), 0x22, 0x00}));
    }
    // Takes the loop's remaining frames as needed, so that the next command meets a quiet line.
    StopLoop();
    EXPECT_FALSE(module().loop_running());
    // Succeeds only if the stop left nothing unread on the line and, on the secure channel, the
    // keystreams still agree.
    EXPECT_EQ(UhfHopTest(fd, address, &status, flag()), 1);
}

// Runs every Reader test on each channel.
KARVELLO_ALL_CHANNELS(Reader);

}  // namespace

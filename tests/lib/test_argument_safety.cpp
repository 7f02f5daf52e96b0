// Every command whose request grows with a caller-given length: the longest request that fits a
// 1024-byte frame goes out whole, and one byte (or word) more, a negative length or an absurd
// one is refused before anything is written (result 0, status 0xFF, outputs untouched, nothing
// on the line, keystreams still in step). One table over all of them, on all four channels.
//
// Bounded by their types and so absent here: UhfSetRegister (lenReg[1] <= 255 bytes),
// UhfAddSelect ((len + 7) / 8 <= 32 mask bytes), Hf14443ATransOnce / Hf14443AStartTransLoop
// (dataLen is one byte), and the HF block commands (fixed sizes). A guard below keeps the table
// complete: every function of the public header with an int length, or with a word count and
// data words, must have a row.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Karvello_API2.h"
#include "support/request_table.h"
#include "support/sim_port.h"

namespace {

using karvello::test::Bytes;

using karvello::test::Io;  // what a row's call needs, with n, the row's variable length

// A source large enough for any length a row may read (the refused lengths are never read).
const unsigned char* Source() {
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> b(2048);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 13 + 1);
        return b;
    }();
    return bytes.data();
}

const unsigned char kPtr[2] = {0x00, 0x02};
const unsigned char kCnt4[2] = {0x00, 0x04};  // four words
const unsigned char kIndex[2] = {0x00, 0x07};

// Word count n as the two count bytes, most significant first.
struct Count {
    unsigned char b[2];
    explicit Count(int n) : b{static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)} {}
};

enum class Unit { Byte, Word };

struct Row {
    const char* function;
    std::uint8_t code;
    Unit unit;
    int longest;          // without the reader address
    int longest_address;  // with it
    int (*call)(const Io&, int n);
};

#define ROW_BYTES(fn, code, longest, body)                                                    \
    {                                                                                         \
#fn, code, Unit::Byte, longest, longest - 2, [](const Io& io, int n) { return body; } \
    }

const Row kRows[] = {
    // Firmware update packet: 10 + packLen bytes.
    ROW_BYTES(UhfUpdateSendPack, 0x09, 1014,
              UhfUpdateSendPack(io.fd, io.address, kIndex, n, 0x00, Source(), io.status, io.flag)),
    // Security unit.
    ROW_BYTES(UhfCertificateDownload, 0x11, 1017,
              UhfCertificateDownload(io.fd, io.address, Source(), n, io.status, io.flag)),
    ROW_BYTES(UhfAuthenticateToken1, 0x13, 1018,
              UhfAuthenticateToken1(io.fd, io.address, Source(), n, io.payload, io.length,
                                    io.status, io.flag)),
    ROW_BYTES(UhfIdentifyToken1, 0x16, 1017,
              UhfIdentifyToken1(io.fd, io.address, 0x01, Source(), n, io.payload, io.length,
                                io.status, io.flag)),
    ROW_BYTES(UhfKeyDownload, 0x18, 1016,
              UhfKeyDownload(io.fd, io.address, 0x01, Source(), n, io.status, io.flag)),
    // Radio tests.
    ROW_BYTES(UhfSingleCmdTestOnce, 0x81, 1017,
              UhfSingleCmdTestOnce(io.fd, io.address, Source(), n, io.payload, io.length,
                                   io.status, io.flag)),
    ROW_BYTES(UhfStartSingleCmdTestLoop, 0x81, 1017,
              UhfStartSingleCmdTestLoop(io.fd, io.address, Source(), n, io.status, io.flag)),
    // UHF memory operations naming their tag: 12 + uiiLen bytes (+ 2 x count for a write).
    ROW_BYTES(UhfReadOnceWithEpc, 0x24, 1012,
              UhfReadOnceWithEpc(io.fd, io.address, 0x03, kPtr, kCnt4, Source(), n, io.payload,
                                 io.length, io.status, io.flag)),
    ROW_BYTES(UhfStartReadLoopWithEpc, 0x24, 1012,
              UhfStartReadLoopWithEpc(io.fd, io.address, 0x03, kPtr, kCnt4, Source(), n,
                                      io.status, io.flag)),
    ROW_BYTES(UhfEraseOnceWithEpc, 0x26, 1012,
              UhfEraseOnceWithEpc(io.fd, io.address, 0x03, kPtr, kCnt4, Source(), n, io.payload,
                                  io.length, io.status, io.flag)),
    ROW_BYTES(UhfStartEraseLoopWithEpc, 0x26, 1012,
              UhfStartEraseLoopWithEpc(io.fd, io.address, 0x03, kPtr, kCnt4, Source(), n,
                                       io.status, io.flag)),
    // A write with four data words leaves 1012 - 8 bytes for the identifier.
    ROW_BYTES(UhfWriteOnceWithEpc, 0x25, 1004,
              UhfWriteOnceWithEpc(io.fd, io.address, 0x03, kPtr, kCnt4, Source(), Source(), n,
                                  io.payload, io.length, io.status, io.flag)),
    ROW_BYTES(UhfStartWriteLoopWithEpc, 0x25, 1004,
              UhfStartWriteLoopWithEpc(io.fd, io.address, 0x03, kPtr, kCnt4, Source(), Source(),
                                       n, io.status, io.flag)),
    // Lock: 9 + uiiLen; kill: 7 + uiiLen.
    ROW_BYTES(UhfLockOnceWithEpc, 0x27, 1015,
              UhfLockOnceWithEpc(io.fd, io.address, 0x03, 0x02, Source(), n, io.payload,
                                 io.length, io.status, io.flag)),
    ROW_BYTES(UhfStartLockLoopWithEpc, 0x27, 1015,
              UhfStartLockLoopWithEpc(io.fd, io.address, 0x03, 0x02, Source(), n, io.payload,
                                      io.length, io.status, io.flag)),
    ROW_BYTES(UhfKillOnceWithEpc, 0x28, 1017,
              UhfKillOnceWithEpc(io.fd, io.address, Source(), n, io.payload, io.length,
                                 io.status, io.flag)),
    ROW_BYTES(UhfStartKillLoopWithEpc, 0x28, 1017,
              UhfStartKillLoopWithEpc(io.fd, io.address, Source(), n, io.status, io.flag)),
    // Secure parameter: 7 + paraLen.
    ROW_BYTES(UhfWriteSecureParameterOnce, 0x70, 1017,
              UhfWriteSecureParameterOnce(io.fd, io.address, Source(), n, io.payload, io.length,
                                          io.status, io.flag)),
    ROW_BYTES(UhfStartWriteSecureParameterLoop, 0x70, 1017,
              UhfStartWriteSecureParameterLoop(io.fd, io.address, Source(), n, io.status,
                                               io.flag)),
    // Writes whose data words come from the count: 12 + 2 x count, 11 + 2 x count for the super
    // write; with the address one word less fits. The WithEpc writes carry a 2-byte identifier.
    {"UhfWriteOnceWithoutEpc", 0x25, Unit::Word, 506, 505,
     [](const Io& io, int n) {
         return UhfWriteOnceWithoutEpc(io.fd, io.address, 0x03, kPtr, Count(n).b, Source(),
                                       io.payload, io.length, io.status, io.flag);
     }},
    {"UhfStartWriteLoopWithoutEpc", 0x25, Unit::Word, 506, 505,
     [](const Io& io, int n) {
         return UhfStartWriteLoopWithoutEpc(io.fd, io.address, 0x03, kPtr, Count(n).b, Source(),
                                            io.status, io.flag);
     }},
    {"UhfWriteOnceWithEpc (words)", 0x25, Unit::Word, 505, 504,
     [](const Io& io, int n) {
         return UhfWriteOnceWithEpc(io.fd, io.address, 0x03, kPtr, Count(n).b, Source(), Source(),
                                    2, io.payload, io.length, io.status, io.flag);
     }},
    {"UhfStartWriteLoopWithEpc (words)", 0x25, Unit::Word, 505, 504,
     [](const Io& io, int n) {
         return UhfStartWriteLoopWithEpc(io.fd, io.address, 0x03, kPtr, Count(n).b, Source(),
                                         Source(), 2, io.status, io.flag);
     }},
    {"UhfSuperWriteOnce", 0x61, Unit::Word, 506, 505,
     [](const Io& io, int n) {
         return UhfSuperWriteOnce(io.fd, io.address, kPtr, Count(n).b, Source(), io.payload,
                                  io.length, io.status, io.flag);
     }},
    {"UhfStartSuperWriteLoop", 0x61, Unit::Word, 506, 505,
     [](const Io& io, int n) {
         return UhfStartSuperWriteLoop(io.fd, io.address, kPtr, Count(n).b, Source(), io.status,
                                       io.flag);
     }},
};

#undef ROW_BYTES

class ArgumentSafety : public karvello::test::SimPort {
protected:
    void SetUp() override {
        SimPort::SetUp();
        // A quick fixed answer to every code of the table, whatever the model makes of the
        // parameters: the test is about what goes out, not about the reply.
        for (const Row& r : kRows) module().SetCannedReply(r.code, 0x00);
    }
    Io io() { return {fd, address, payload, &length, &status, flag()}; }
    void ResetOutputs() {
        status = 0x5A;
        length = -12345;
        std::fill(std::begin(payload), std::end(payload), 0xC3);
    }
    bool PayloadUntouched() const {
        return std::all_of(std::begin(payload), std::end(payload),
                           [](unsigned char b) { return b == 0xC3; });
    }
};

TEST_P(ArgumentSafety, LongestFitsAndLongerIsRefusedBeforeWriting) {
    const int shift = addressed() ? 2 : 0;
    for (const Row& r : kRows) {
        const int longest = addressed() ? r.longest_address : r.longest;
        {
            SCOPED_TRACE(testing::Message() << r.function << " n = " << longest);
            module().ClearRequests();
            r.call(io(), longest);
            ASSERT_TRUE(module().WaitForRequests(1, std::chrono::milliseconds(3000)));
            const Bytes frame = LastRequestFrame();
            // The longest request fills the frame to the last byte, or to the last but one where
            // the fixed part is odd and the unit is a two-byte word.
            EXPECT_LE(frame.size(), 1024U);
            EXPECT_GT(frame.size(), r.unit == Unit::Word ? 1022U : 1023U);
            ASSERT_GT(frame.size(), static_cast<std::size_t>(3 + shift));
            EXPECT_EQ(frame[static_cast<std::size_t>(3 + shift)], r.code);
        }
        std::vector<int> refused = {longest + 1, r.unit == Unit::Word ? 0xFFFF : -1};
        if (r.unit == Unit::Byte) refused.insert(refused.end(), {INT_MIN, 1 << 20, INT_MAX});
        for (int n : refused) {
            SCOPED_TRACE(testing::Message() << r.function << " n = " << n);
            ResetOutputs();
            module().ClearRequests();
            const int result = r.call(io(), n);
            EXPECT_TRUE(PayloadUntouched());
            ExpectRefusedUnsent(
                result, [&] { return UhfHopTest(fd, address, &status, flag()); }, 0x85);
        }
    }
}

KARVELLO_ALL_CHANNELS(ArgumentSafety);

// The table names every function of the public header whose request grows with a caller-given
// length: an int ...Len argument, or a word count with the data words to write.
TEST(ArgumentSafetyTable, CoversEveryVariableLengthFunction) {
    const std::filesystem::path path =
        std::filesystem::path(KARVELLO_SOURCE_DIR) / "lib" / "include" / "Karvello_API2.h";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::stringstream text;
    text << in.rdbuf();
    std::string header = std::regex_replace(text.str(), std::regex(R"(/\*[\s\S]*?\*/)"), " ");
    const std::regex decl(R"(KARVELLO_API\s+int\s+(\w+)\s*\(([^)]*)\))");
    const std::regex int_length(R"(\bint\s+\w*[Ll]en\b)");
    const std::regex words(R"(\bcnt\b[\s\S]*\bdata\b)");
    // Link-level helpers take a frame or a buffer length, not a request parameter.
    const std::set<std::string> link = {"SendCommand", "SendCommandSafe", "CRC16", "XOR"};
    std::set<std::string> covered;
    for (const Row& r : kRows) {
        const std::string f = r.function;
        covered.insert(f.substr(0, f.find(' ')));
    }
    std::vector<std::string> missing;
    for (auto it = std::sregex_iterator(header.begin(), header.end(), decl);
         it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        const std::string params = (*it)[2];
        if (link.count(name) != 0) continue;
        if (!std::regex_search(params, int_length) && !std::regex_search(params, words)) continue;
        if (covered.count(name) == 0) missing.push_back(name);
    }
    EXPECT_TRUE(missing.empty()) << "no row for: " << testing::PrintToString(missing);
}

}  // namespace

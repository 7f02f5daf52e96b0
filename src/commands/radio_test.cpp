// The module's radio tests: single-command test (once or as a loop), user-defined test, Gb test
// (once or as a loop), frequency-point test and hopping test. Parameters and results are the
// module's; the library passes them through.
#include "Karvello_API2.h"
#include "link/transaction.h"

namespace {
using namespace karvello;

// The once, loop-start and loop-result rows of the single-command test all use this code. The mode
// byte at the head of the request (kOnce or kLoop) tells the first two apart. The result row is
// collected with no request bytes of its own.
constexpr std::uint8_t kSingleCmdCode = 0x81;
constexpr std::uint8_t kGbCode = 0x83;

// Each once and result row sets Copy::WholeField and is called with payload and length outputs.
// Each loop-start row instead sets .ok = kStatus1 and is called with status alone. When one of
// these outputs changes, the row and its call site must change together.
constexpr Command kSingleCmdTestOnce{
    .code = kSingleCmdCode, .timeout_ms = 2000, .copy = Copy::WholeField};
constexpr Command kStartSingleCmdTestLoop{
    .code = kSingleCmdCode, .timeout_ms = 2000, .ok = kStatus1};
constexpr Command kSingleCmdTestLoopResult{
    .code = kSingleCmdCode, .timeout_ms = 2000, .copy = Copy::WholeField};
// The user-defined test is called with an empty piece list, so no parameter follows the code, yet
// the whole reply field is copied back.
constexpr Command kUserDefineTest{.code = 0x82, .timeout_ms = 2000, .copy = Copy::WholeField};
constexpr Command kGbTestOnce{.code = kGbCode, .timeout_ms = 2000, .copy = Copy::WholeField};
constexpr Command kStartGbTestLoop{.code = kGbCode, .timeout_ms = 2000, .ok = kStatus1};
constexpr Command kGbTestLoopResult{.code = kGbCode, .timeout_ms = 2000, .copy = Copy::WholeField};
// Neither test sets a copy mode, and their calls take no payload buffer, so status is all that
// reaches the caller.
constexpr Command kFrequencyDotTest{.code = 0x84, .timeout_ms = 2000};
constexpr Command kHopTest{.code = 0x85, .timeout_ms = 2000};

// Mode byte of the tests that run once or as a loop.
constexpr std::uint8_t kOnce = 0x00;
// The single-command and Gb loop starts both lead their request with this byte.
constexpr std::uint8_t kLoop = 0x02;

}  // namespace

extern "C" {

// The request is kOnce followed by cmdLen bytes of cmd. The reply field is stored in payload, and
// length is set from it.
KARVELLO_API int UhfSingleCmdTestOnce(int fd, const unsigned char* address,
                                      const unsigned char* cmd, int cmdLen, unsigned char* payload,
                                      int* length, unsigned char* status,
                                      unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kSingleCmdTestOnce, {kOnce, Bytes(cmd, cmdLen)},
                    {status, payload, length});
}

// Results are read later by UhfGetResultFromSingleCmdTestLoop, which is given neither an address
// nor request bytes. It relies on this start having been sent on the same fd.
KARVELLO_API int UhfStartSingleCmdTestLoop(int fd, const unsigned char* address,
                                           const unsigned char* cmd, int cmdLen,
                                           unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kStartSingleCmdTestLoop, {kLoop, Bytes(cmd, cmdLen)},
                    {status});
}

KARVELLO_API int UhfGetResultFromSingleCmdTestLoop(int fd, unsigned char* payload, int* length,
                                                   unsigned char* status,
                                                   unsigned char flag) noexcept {
    return CollectLoopResult(fd, flag, kSingleCmdTestLoopResult, {status, payload, length});
}

KARVELLO_API int UhfUserDefineTest(int fd, const unsigned char* address, unsigned char* payload,
                                   int* length, unsigned char* status,
                                   unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kUserDefineTest, {}, {status, payload, length});
}

// gbMode is the one byte after the mode byte. For example, gbMode 0x05 gives the parameter bytes
// 00 05 here and 02 05 in UhfStartGbTestLoop.
KARVELLO_API int UhfGbTestOnce(int fd, const unsigned char* address, unsigned char gbMode,
                               unsigned char* payload, int* length, unsigned char* status,
                               unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kGbTestOnce, {kOnce, gbMode}, {status, payload, length});
}

KARVELLO_API int UhfStartGbTestLoop(int fd, const unsigned char* address, unsigned char gbMode,
                                    unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kStartGbTestLoop, {kLoop, gbMode}, {status});
}

// Uses the Gb result row and is given no address, so a Gb loop must already be running on this fd.
KARVELLO_API int UhfGetResultFromGbTestLoop(int fd, unsigned char* payload, int* length,
                                            unsigned char* status, unsigned char flag) noexcept {
    return CollectLoopResult(fd, flag, kGbTestLoopResult, {status, payload, length});
}

// dotValA and dotValB are each read as exactly two bytes, so each must point at two readable
// bytes. The parameters are dotMode, then A, then B: five bytes in all.
KARVELLO_API int UhfFrequencyDotTest(int fd, const unsigned char* address, unsigned char dotMode,
                                     const unsigned char* dotValA, const unsigned char* dotValB,
                                     unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kFrequencyDotTest,
                    {dotMode, Bytes(dotValA, 2), Bytes(dotValB, 2)}, {status});
}

// No parameter bytes are sent, and only the status byte is returned.
KARVELLO_API int UhfHopTest(int fd, const unsigned char* address, unsigned char* status,
                            unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kHopTest, {}, {status});
}

}  // extern "C"

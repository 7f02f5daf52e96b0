// Proof that a transaction allocates nothing on the heap. This executable replaces malloc,
// calloc, realloc, free, the aligned allocators and every form of operator new and delete with
// versions that count the calls made by the calling thread while counting is on, and forward to
// the C library (support/counting_allocator.h). Each case below runs one or more library calls
// against the virtual module with counting on, and expects no allocation and no free on the
// caller's thread (the module's own service thread allocates freely and is not counted).
#include <android/log.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <vector>

#include "Karvello_API2.h"
#include "support/counting_allocator.h"
#include "support/sim_port.h"

namespace {

using karvello::test::HeapCallsDuring;

// A logger that drops every line: the frame lines are formatted and handed over, nothing kept.
void DropLine(const __android_logger_data*, const char*) {}

using karvello::sim::Fault;
using karvello::sim::Reply;
using namespace std::chrono_literals;

class NoHeap : public karvello::test::SimPort {};

TEST_P(NoHeap, TheCountingAllocatorSeesHeapUse) {
    // Guards the proof itself: if the replacements were not in effect, or missed allocations
    // made inside a shared library, every case would pass.
    EXPECT_EQ(HeapCallsDuring([] { std::vector<int> v(100); }), 2U);  // operator new, delete
    EXPECT_EQ(HeapCallsDuring([] { std::free(strdup("made by the C library")); }), 2U);
}

TEST_P(NoHeap, TransactionsAllocateNothingOnTheCallersThread) {
    const std::vector<std::uint8_t> loop_data(18, 0x3C);
    module().SetCannedReply(0x03, 0x00, std::vector<std::uint8_t>(1000, 0xA5));
    module().SetCannedLoop(0x22, Reply{0x01, {}}, Reply{0x00, loop_data}, 5);
    const unsigned char pack_index[2] = {0x00, 0x01};
    std::vector<unsigned char> package(2000, 0x11);
    const unsigned char f = flag();

    struct Case {
        const char* name;
        std::optional<Fault> fault;
        std::function<int()> call;
        int result;
    };
    const std::vector<Case> cases = {
        {"power query (first data byte)",
         {},
         [&] { return UhfGetPower(fd, address, payload, &length, &status, f); },
         1},
        {"1000-byte data field copied",
         {},
         [&] { return UhfGetRlmInfo(fd, address, payload, &length, &status, f); },
         1},
        {"reply split by gaps", Fault::Split(5ms, 4),
         [&] { return UhfGetPower(fd, address, payload, &length, &status, f); }, 1},
        {"bad trailer", Fault::BadTrailer(),
         [&] { return UhfGetPower(fd, address, payload, &length, &status, f); }, 0},
        {"another command code", Fault::WrongCode(),
         [&] { return UhfGetPower(fd, address, payload, &length, &status, f); }, 0},
        {"no reply: waits out the 1000 ms limit", Fault::Drop(),
         [&] { return UhfGetPower(fd, address, payload, &length, &status, f); }, 0},
        {"loop start and five loop frames",
         {},
         [&] {
             int ok = UhfStartInventoryLoop(fd, address, 0x02, &status, f);
             for (int i = 0; i < 5; ++i) {
                 ok &= UhfGetResultFromInventoryLoop(fd, payload, &length, &status, f);
             }
             return ok;
         },
         1},
        {"request too large to frame",
         {},
         [&] {
             return UhfUpdateSendPack(fd, address, pack_index, 2000, 0, package.data(), &status, f);
         },
         0},
        {"negative length",
         {},
         [&] {
             return UhfUpdateSendPack(fd, address, pack_index, -1, 0, package.data(), &status, f);
         },
         0},
        {"stop", {}, [&] { return UhfStopOperation(fd, address, &status, f); }, 1},
    };
    for (const Case& c : cases) {
        if (c.fault) module().InjectFault(*c.fault);
        int result = -1;
        EXPECT_EQ(HeapCallsDuring([&] { result = c.call(); }), 0U) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
    }
}

TEST_P(NoHeap, FrameLoggingAllocatesNothing) {
    // With the debug switch on, every byte is formatted into a log line and handed to the logger.
    __android_log_set_logger(DropLine);
    __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
    int result = -1;
    const std::size_t calls = HeapCallsDuring(
        [&] { result = UhfGetPower(fd, address, payload, &length, &status, flag()); });
    __android_log_set_minimum_priority(ANDROID_LOG_DEFAULT);
    __android_log_set_logger(__android_log_stderr_logger);
    EXPECT_EQ(calls, 0U);
    EXPECT_EQ(result, 1);
}

KARVELLO_ALL_CHANNELS(NoHeap);

}  // namespace

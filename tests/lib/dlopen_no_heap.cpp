// The library as the JVM loads it, with dlopen() into a process that was not linked against it:
// recording a failure reason on a thread, the first time too, allocates nothing. A thread_local
// of a dlopen'ed library in the default TLS model gets its storage from malloc() on each
// thread's first access; this executable is not linked against the library for that reason, and
// replaces the allocator to count (support/counting_allocator.h).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <thread>

#include "Karvello_API2.h"
#include "support/counting_allocator.h"

namespace {

using karvello::test::HeapCallsDuring;

struct Probe {
    std::size_t heap_calls = 1000;
    int reason = -1;
};

TEST(DlopenNoHeap, FirstFailureReasonOnEachThreadAllocatesNothing) {
    void* lib = dlopen(KARVELLO_API_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const auto get_power = reinterpret_cast<decltype(&UhfGetPower)>(dlsym(lib, "UhfGetPower"));
    const auto last_error =
        reinterpret_cast<decltype(&KarvelloLastError)>(dlsym(lib, "KarvelloLastError"));
    ASSERT_NE(get_power, nullptr);
    ASSERT_NE(last_error, nullptr);

    // A command that fails at its write stores KARVELLO_E_WRITE; the caller reads it back.
    const auto probe = [&] {
        Probe p;
        unsigned char payload[FRAME_BUFFER_SIZE];
        unsigned char status = 0;
        int length = 0;
        p.heap_calls = HeapCallsDuring([&] {
            get_power(-1, nullptr, payload, &length, &status, 0);
            p.reason = last_error();
        });
        return p;
    };
    // The thread that was there before the library, then one started after it.
    const Probe first = probe();
    Probe later;
    std::thread([&] { later = probe(); }).join();
    for (const Probe& p : {first, later}) {
        EXPECT_EQ(p.heap_calls, 0U);
        EXPECT_EQ(p.reason, KARVELLO_E_WRITE);
    }
    // Not unloaded: the thread's storage of the library's variables outlives this test.
}

}  // namespace

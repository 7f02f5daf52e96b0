// Proof that a transaction allocates nothing on the heap. This executable replaces malloc,
// calloc, realloc, free, the aligned allocators and every form of operator new and delete with
// versions that count the calls made by the calling thread while counting is on, and forward to
// the C library. Each case below runs one or more library calls against the virtual module with
// counting on, and expects no allocation and no free on the caller's thread (the module's own
// service thread allocates freely and is not counted).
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
#include "support/sim_port.h"

// ---------------------------------------------------------------------------------------------
// The counting allocator

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);
}

namespace {

// initial-exec: reaching the counters must not itself allocate (dynamic TLS would).
[[gnu::tls_model("initial-exec")]] thread_local bool t_counting = false;
[[gnu::tls_model("initial-exec")]] thread_local std::size_t t_heap_calls = 0;

inline void Note() noexcept {
    if (t_counting) ++t_heap_calls;
}

void* NewOrThrow(std::size_t size, std::size_t alignment = 0) {
    Note();
    void* p = alignment != 0 ? __libc_memalign(alignment, size == 0 ? 1 : size)
                             : __libc_malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void Delete(void* p) noexcept {
    if (p == nullptr) return;
    Note();
    __libc_free(p);
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) {
    Note();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    Note();
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
    Note();
    return __libc_realloc(p, size);
}
void free(void* p) {
    if (p != nullptr) Note();
    __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t size) {
    Note();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    Note();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    Note();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
}

void* operator new(std::size_t n) { return NewOrThrow(n); }
void* operator new[](std::size_t n) { return NewOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    Note();
    return __libc_malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    Note();
    return __libc_malloc(n == 0 ? 1 : n);
}
void* operator new(std::size_t n, std::align_val_t a) { return NewOrThrow(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) {
    return NewOrThrow(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { Delete(p); }
void operator delete[](void* p) noexcept { Delete(p); }
void operator delete(void* p, std::size_t) noexcept { Delete(p); }
void operator delete[](void* p, std::size_t) noexcept { Delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { Delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Delete(p); }

namespace {

// Heap calls made by this thread while fn runs.
std::size_t HeapCallsDuring(const std::function<void()>& fn) {
    t_heap_calls = 0;
    t_counting = true;
    fn();
    t_counting = false;
    return t_heap_calls;
}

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
        {"power query (first data byte)", {},
         [&] { return UhfGetPower(fd, address, payload, &length, &status, f); }, 1},
        {"1000-byte data field copied", {},
         [&] { return UhfGetRlmInfo(fd, address, payload, &length, &status, f); }, 1},
        {"reply split by gaps", Fault::Split(5ms, 4),
         [&] { return UhfGetPower(fd, address, payload, &length, &status, f); }, 1},
        {"bad trailer", Fault::BadTrailer(),
         [&] { return UhfGetPower(fd, address, payload, &length, &status, f); }, 0},
        {"another command code", Fault::WrongCode(),
         [&] { return UhfGetPower(fd, address, payload, &length, &status, f); }, 0},
        {"no reply: waits out the 1000 ms limit", Fault::Drop(),
         [&] { return UhfGetPower(fd, address, payload, &length, &status, f); }, 0},
        {"loop start and five loop frames", {},
         [&] {
             int ok = UhfStartInventoryLoop(fd, address, 0x02, &status, f);
             for (int i = 0; i < 5; ++i) {
                 ok &= UhfGetResultFromInventoryLoop(fd, payload, &length, &status, f);
             }
             return ok;
         },
         1},
        {"request too large to frame", {},
         [&] {
             return UhfUpdateSendPack(fd, address, pack_index, 2000, 0, package.data(), &status, f);
         },
         0},
        {"negative length", {},
         [&] { return UhfUpdateSendPack(fd, address, pack_index, -1, 0, package.data(), &status, f); },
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

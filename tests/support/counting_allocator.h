// The counting allocator of the no-heap tests. It replaces malloc, calloc, realloc, free, the
// aligned allocators and every form of operator new and delete with versions that count the
// calls made by the calling thread while counting is on, and forward to the C library.
// Include it in exactly one source file of a test program: it defines the replacements.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>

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

void* operator new(std::size_t n) {
    return NewOrThrow(n);
}
void* operator new[](std::size_t n) {
    return NewOrThrow(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    Note();
    return __libc_malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    Note();
    return __libc_malloc(n == 0 ? 1 : n);
}
void* operator new(std::size_t n, std::align_val_t a) {
    return NewOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return NewOrThrow(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
    Delete(p);
}
void operator delete[](void* p) noexcept {
    Delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
    Delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    Delete(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    Delete(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    Delete(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    Delete(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    Delete(p);
}

namespace karvello::test {

// Heap calls made by this thread while fn runs.
inline std::size_t HeapCallsDuring(const std::function<void()>& fn) {
    t_heap_calls = 0;
    t_counting = true;
    fn();
    t_counting = false;
    return t_heap_calls;
}

}  // namespace karvello::test

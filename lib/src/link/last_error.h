// The calling thread's failure reason behind KarvelloLastError(): one int per thread, stored by
// every exported function (KARVELLO_OK on success), read back by the caller. Beside it, the
// receivers' per-thread hint on whether frames are found waiting.
//
// Storage. The library is loaded with dlopen() (by the JVM, or by libKarvello), and a
// thread_local in a dlopen'ed library is, by default, reached through __tls_get_addr, which
// allocates the thread's block of the library's variables with malloc() on the thread's first
// access. The initial-exec model places the variable in the static TLS area that glibc reserves
// for this when the library is loaded: every access is one load or store at a fixed offset from
// the thread pointer, with no call, no allocation and no lock, on every thread, also the first
// time. Bionic refuses to dlopen a library that uses initial-exec TLS, and its thread_local
// needs API level 29, so on Android the reason lives in a pthread key slot instead (bionic keeps
// those slots in the thread's own fixed-size area; setting one never allocates).
#pragma once

#include "Karvello_API2.h"

#if defined(__ANDROID__)
#include <pthread.h>

#include <cstdint>
#endif

namespace karvello {

#if defined(__ANDROID__)

// Created when the library is loaded (see last_error.cpp).
extern pthread_key_t g_reason_key;

inline int LastError() noexcept {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(pthread_getspecific(g_reason_key)));
}

inline void SetLastError(int reason) noexcept {
    if (LastError() != reason) {
        pthread_setspecific(g_reason_key,
                            reinterpret_cast<void*>(static_cast<std::intptr_t>(reason)));
    }
}

// The receivers' hint for the order of their first system calls (FramesWaiting, described with
// the other platforms' version) stays off here: every receive waits first.
inline bool FramesWaiting() noexcept {
    return false;
}
inline void SetFramesWaiting(bool) noexcept {}

#else

// constinit: no dynamic initialisation, so other translation units reach the variable directly
// rather than through a TLS wrapper function.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local int t_reason;

inline int LastError() noexcept {
    return t_reason;
}
inline void SetLastError(int reason) noexcept {
    t_reason = reason;
}

// Whether the calling thread's last receive outside a request found its first bytes already
// waiting (a loop collector that lags behind its module, a file of frames): its next such receive
// then reads before it waits, which saves the wait's system call while that stays so. Only a hint
// for the order of two system calls: no result depends on it.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local bool t_frames_waiting;
inline bool FramesWaiting() noexcept {
    return t_frames_waiting;
}
inline void SetFramesWaiting(bool waiting) noexcept {
    t_frames_waiting = waiting;
}

#endif

// Sets reason and returns result: `return WithReason(0, KARVELLO_E_WRITE);`.
inline int WithReason(int result, int reason) noexcept {
    SetLastError(reason);
    return result;
}

}  // namespace karvello

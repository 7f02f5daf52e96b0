/*
 * Keeps each thread's failure reason, in a pthread key slot on Android and in initial-exec
 * thread_locals elsewhere, and turns reason codes into text and short names. Exported functions
 * store the reason through SetLastError and WithReason; KarvelloLastError reads it back on the
 * same thread.
 */
#include "link/last_error.h"

namespace karvello {

#if defined(__ANDROID__)

pthread_key_t g_reason_key;

namespace {
// Before any exported function can run: creating the key later would need a lock.
[[gnu::constructor]] void CreateReasonKey() {
    // No destructor: the slot holds an int cast to a pointer, so there is nothing to free when a
    // thread ends.
    pthread_key_create(&g_reason_key, nullptr);
}
}  // namespace

#else

// Constant-initialised, so every thread starts at KARVELLO_OK before its first call.
[[gnu::tls_model("initial-exec")]] constinit thread_local int t_reason = KARVELLO_OK;
// Starts false, so a thread's first receive waits before it reads.
[[gnu::tls_model("initial-exec")]] constinit thread_local bool t_frames_waiting = false;

#endif

}  // namespace karvello

extern "C" {

// Only the calling thread's reason: calls made on other threads never change it.
KARVELLO_API int KarvelloLastError(void) noexcept {
    return karvello::LastError();
}

// Returns string literals, which are never freed and stay valid; any code not listed falls to the
// default.
KARVELLO_API const char* KarvelloErrorText(int code) noexcept {
    switch (code) {
        case KARVELLO_OK:
            return "the last call succeeded";
        case KARVELLO_E_SILENT:
            return "no reply: not one byte arrived within the time limit (module off, unplugged "
                   "or busy, or the wrong port)";
        case KARVELLO_E_GARBLED:
            return "garbled reply: bytes arrived but no valid frame (noise, or a wrong line "
                   "speed)";
        case KARVELLO_E_BAD_CRC:
            return "corrupt reply: a whole frame arrived and failed its CRC-16 (noise on the "
                   "line)";
        case KARVELLO_E_WRONG_CODE:
            return "the reply answered another command (a loop still running, or a late reply "
                   "to an earlier call)";
        case KARVELLO_E_STATUS:
            return "the module refused the command (its status byte is in the status cell)";
        case KARVELLO_E_HANGUP:
            return "the line hung up or reached end of input (device unplugged or closed, or "
                   "not a serial port)";
        case KARVELLO_E_WRITE:
            return "the request could not be written to the port (see errno)";
        case KARVELLO_E_ARGUMENT:
            return "refused before sending: an argument is out of range (frame too long, "
                   "negative length, null address with FLAG_ADDRESS, speed code above 3, or a "
                   "descriptor that is not open)";
        case KARVELLO_E_OPEN:
            return "the port could not be opened or configured (see errno)";
        default:
            return "unknown failure reason";
    }
}

KARVELLO_API const char* KarvelloErrorName(int code) noexcept {
    // Indexed by the reason codes, which run from KARVELLO_OK to KARVELLO_E_OPEN without a gap.
    static constexpr const char* kNames[] = {"ok",         "silent", "garbled", "bad_crc",
                                             "wrong_code", "status", "hangup",  "write",
                                             "argument",   "open"};
    // Ties the table's length to the highest code, so a new code without a name fails to compile.
    static_assert(sizeof kNames / sizeof kNames[0] == KARVELLO_E_OPEN + 1);
    // Codes outside the range, such as -1 or KARVELLO_E_OPEN + 1, are never used as an index and
    // give "unknown".
    return code >= KARVELLO_OK && code <= KARVELLO_E_OPEN ? kNames[code] : "unknown";
}

}  // extern "C"

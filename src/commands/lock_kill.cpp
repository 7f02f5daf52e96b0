// Locking a memory bank of a UHF tag, and killing a tag.
#include "Karvello_API2.h"
#include "commands/uhf_forms.h"

namespace {
using namespace karvello;

// Each TagForms value supplies once and loop forms with and without an identifier, plus one result
// command; lock uses code 0x27 and kill uses 0x28.
constexpr TagForms kLock = FormsOf(0x27);
constexpr TagForms kKill = FormsOf(0x28);

// mode, bank, config, then the identifier of a WithEpc form
int LockRequest(int fd, const unsigned char* address, unsigned char flag, const Form& form,
                unsigned char bank, unsigned char config, Piece uii, const Out& out) noexcept {
    // The uii piece is appended last, so a kNoBytes identifier ends the body after config: the
    // body is 3 bytes without an identifier and 3 + uiiLen bytes with one, for example 15 bytes
    // for a 12-byte identifier.
    return Exchange(fd, address, flag, form.row, {form.mode, bank, config, uii}, out);
}

// mode, then the identifier of a WithEpc form
int KillRequest(int fd, const unsigned char* address, unsigned char flag, const Form& form,
                Piece uii, const Out& out) noexcept {
    // The body is the form's mode byte followed by uii; without an identifier it is that single
    // byte.
    return Exchange(fd, address, flag, form.row, {form.mode, uii}, out);
}

}  // namespace

extern "C" {

// uii must point to at least uiiLen bytes; the mode byte comes from the chosen form, not from the
// caller.
KARVELLO_API int UhfLockOnceWithEpc(int fd, const unsigned char* address, unsigned char bank,
                                    unsigned char config, const unsigned char* uii, int uiiLen,
                                    unsigned char* payload, int* length, unsigned char* status,
                                    unsigned char flag) noexcept {
    return LockRequest(fd, address, flag, kLock.onceWithEpc, bank, config, Bytes(uii, uiiLen),
                       {status, payload, length});
}

// payload and length are part of the signature only: a loop start copies nothing.
KARVELLO_API int UhfStartLockLoopWithEpc(int fd, const unsigned char* address, unsigned char bank,
                                         unsigned char config, const unsigned char* uii, int uiiLen,
                                         unsigned char* /*payload*/, int* /*length*/,
                                         unsigned char* status, unsigned char flag) noexcept {
    return LockRequest(fd, address, flag, kLock.loopWithEpc, bank, config, Bytes(uii, uiiLen),
                       {status});
}

// This is the single lock collector in this file and serves both lock loop starts; it takes no
// address and fills status, payload and length.
KARVELLO_API int UhfGetResultFromLockLoop(int fd, unsigned char* payload, int* length,
                                          unsigned char* status, unsigned char flag) noexcept {
    return CollectLoopResult(fd, flag, kLock.result, {status, payload, length});
}

// The request is 3 bytes: the form's mode, bank and config.
KARVELLO_API int UhfLockOnceWithoutEpc(int fd, const unsigned char* address, unsigned char bank,
                                       unsigned char config, unsigned char* payload, int* length,
                                       unsigned char* status, unsigned char flag) noexcept {
    return LockRequest(fd, address, flag, kLock.once, bank, config, kNoBytes,
                       {status, payload, length});
}

// Fills status only; replies are read with UhfGetResultFromLockLoop.
KARVELLO_API int UhfStartLockLoopWithoutEpc(int fd, const unsigned char* address,
                                            unsigned char bank, unsigned char config,
                                            unsigned char* status, unsigned char flag) noexcept {
    return LockRequest(fd, address, flag, kLock.loop, bank, config, kNoBytes, {status});
}

// The body is the once-with-identifier mode byte plus uiiLen bytes of uii, for example 13 bytes
// for a 12-byte identifier.
KARVELLO_API int UhfKillOnceWithEpc(int fd, const unsigned char* address, const unsigned char* uii,
                                    int uiiLen, unsigned char* payload, int* length,
                                    unsigned char* status, unsigned char flag) noexcept {
    return KillRequest(fd, address, flag, kKill.onceWithEpc, Bytes(uii, uiiLen),
                       {status, payload, length});
}

KARVELLO_API int UhfStartKillLoopWithEpc(int fd, const unsigned char* address,
                                         const unsigned char* uii, int uiiLen,
                                         unsigned char* status, unsigned char flag) noexcept {
    return KillRequest(fd, address, flag, kKill.loopWithEpc, Bytes(uii, uiiLen), {status});
}

// kKill has one result command, so this collector serves both kill loop starts; no address is
// sent.
KARVELLO_API int UhfGetResultFromKillLoop(int fd, unsigned char* payload, int* length,
                                          unsigned char* status, unsigned char flag) noexcept {
    return CollectLoopResult(fd, flag, kKill.result, {status, payload, length});
}

// The body is one byte holding only the form's mode.
KARVELLO_API int UhfKillOnceWithoutEpc(int fd, const unsigned char* address, unsigned char* payload,
                                       int* length, unsigned char* status,
                                       unsigned char flag) noexcept {
    return KillRequest(fd, address, flag, kKill.once, kNoBytes, {status, payload, length});
}

// Fills status only; a loop started here is read with UhfGetResultFromKillLoop.
KARVELLO_API int UhfStartKillLoopWithoutEpc(int fd, const unsigned char* address,
                                            unsigned char* status, unsigned char flag) noexcept {
    return KillRequest(fd, address, flag, kKill.loop, kNoBytes, {status});
}

}  // extern "C"

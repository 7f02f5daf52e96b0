// Locking a memory bank of a UHF tag, and killing a tag.
#include "Karvello_API2.h"
#include "commands/call.h"

namespace {
using namespace karvello;

// mode, bank, config, then the identifier of a WithEpc form
template <Fn F>
int LockRequest(int fd, const unsigned char* address, unsigned char flag, unsigned char bank,
                unsigned char config, Piece uii, const Out& out) noexcept {
    // Every lock form goes through this template, so the parameter order (bank, config,
    // identifier) is fixed in one place. The forms differ only in the command and in what stands
    // in the identifier slot.
    return Call<F>(fd, address, flag, out, bank, config, uii);
}

}  // namespace

extern "C" {

// Exactly uiiLen bytes are taken from uii, with no length check of the library's own. The
// identifier is sent after bank and config, and the reply's data field goes to payload and
// *length.
KARVELLO_API int UhfLockOnceWithEpc(int fd, const unsigned char* address, unsigned char bank,
                                    unsigned char config, const unsigned char* uii, int uiiLen,
                                    unsigned char* payload, int* length, unsigned char* status,
                                    unsigned char flag) noexcept {
    return LockRequest<Fn::UhfLockOnceWithEpc>(fd, address, flag, bank, config, Bytes(uii, uiiLen),
                                               {status, payload, length});
}

// payload and length are part of the signature only: a loop start copies nothing.
KARVELLO_API int UhfStartLockLoopWithEpc(int fd, const unsigned char* address, unsigned char bank,
                                         unsigned char config, const unsigned char* uii, int uiiLen,
                                         unsigned char* /*payload*/, int* /*length*/,
                                         unsigned char* status, unsigned char flag) noexcept {
    // This uses the same bank, config and uiiLen-byte identifier as the Once form. Only the Out
    // holding status is passed on.
    return LockRequest<Fn::UhfStartLockLoopWithEpc>(fd, address, flag, bank, config,
                                                    Bytes(uii, uiiLen), {status});
}

// kNoBytes takes the identifier's place, so the request carries only bank and config. The reply
// data still comes back through payload and *length.
KARVELLO_API int UhfLockOnceWithoutEpc(int fd, const unsigned char* address, unsigned char bank,
                                       unsigned char config, unsigned char* payload, int* length,
                                       unsigned char* status, unsigned char flag) noexcept {
    return LockRequest<Fn::UhfLockOnceWithoutEpc>(fd, address, flag, bank, config, kNoBytes,
                                                  {status, payload, length});
}

// This is the loop form without an identifier: only bank and config are sent, and only status is
// reported.
KARVELLO_API int UhfStartLockLoopWithoutEpc(int fd, const unsigned char* address,
                                            unsigned char bank, unsigned char config,
                                            unsigned char* status, unsigned char flag) noexcept {
    return LockRequest<Fn::UhfStartLockLoopWithoutEpc>(fd, address, flag, bank, config, kNoBytes,
                                                       {status});
}

// The identifier is the kill request's only parameter, taken as uiiLen bytes from uii. The reply's
// data field is copied into payload and *length.
KARVELLO_API int UhfKillOnceWithEpc(int fd, const unsigned char* address, const unsigned char* uii,
                                    int uiiLen, unsigned char* payload, int* length,
                                    unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfKillOnceWithEpc>(fd, address, flag, {status, payload, length},
                                        Bytes(uii, uiiLen));
}

// This starts the kill loop for the given identifier, uiiLen bytes long, and reports only status.
KARVELLO_API int UhfStartKillLoopWithEpc(int fd, const unsigned char* address,
                                         const unsigned char* uii, int uiiLen,
                                         unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfStartKillLoopWithEpc>(fd, address, flag, {status}, Bytes(uii, uiiLen));
}

// This kill form sends no parameters at all. Reply data still comes back through payload and
// *length.
KARVELLO_API int UhfKillOnceWithoutEpc(int fd, const unsigned char* address, unsigned char* payload,
                                       int* length, unsigned char* status,
                                       unsigned char flag) noexcept {
    return Call<Fn::UhfKillOnceWithoutEpc>(fd, address, flag, {status, payload, length});
}

// This parameterless kill loop start returns only the status byte.
KARVELLO_API int UhfStartKillLoopWithoutEpc(int fd, const unsigned char* address,
                                            unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfStartKillLoopWithoutEpc>(fd, address, flag, {status});
}

}  // extern "C"

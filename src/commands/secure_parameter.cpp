// The secure-parameter block and the user-special read of the UHF front end. Every parameter
// byte goes to the module unchanged; their meaning is the module's.
#include "Karvello_API2.h"
#include "commands/uhf_forms.h"

namespace {
using namespace karvello;

// FormsOf turns one code into once, loop-start and loop-result rows, each with its mode byte. The
// six calls below pick the row they need from these two sets.
constexpr TagForms kSecureParameter = FormsOf(0x70);
constexpr TagForms kUserSpecial = FormsOf(0x71);

}  // namespace

extern "C" {

// The request is the once mode byte followed by paraLen bytes of para, unchanged. The reply field
// is returned through payload and length.
KARVELLO_API int UhfWriteSecureParameterOnce(int fd, const unsigned char* address,
                                             const unsigned char* para, int paraLen,
                                             unsigned char* payload, int* length,
                                             unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kSecureParameter.once.row,
                    {kSecureParameter.once.mode, Bytes(para, paraLen)}, {status, payload, length});
}

// The same parameter bytes are sent under the loop-start mode, and only status comes back. Results
// are gathered by UhfGetResultFromWriteSecureLoop.
KARVELLO_API int UhfStartWriteSecureParameterLoop(int fd, const unsigned char* address,
                                                  const unsigned char* para, int paraLen,
                                                  unsigned char* status,
                                                  unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kSecureParameter.loop.row,
                    {kSecureParameter.loop.mode, Bytes(para, paraLen)}, {status});
}

// Reads with the secure-parameter result row and takes no address. It depends on a loop already
// started on this fd.
KARVELLO_API int UhfGetResultFromWriteSecureLoop(int fd, unsigned char* payload, int* length,
                                                 unsigned char* status,
                                                 unsigned char flag) noexcept {
    return CollectLoopResult(fd, flag, kSecureParameter.result, {status, payload, length});
}

// Three parameter bytes are sent: the once mode, user, then indicate, in that order.
KARVELLO_API int UhfReadUserSpecialOnce(int fd, const unsigned char* address, unsigned char user,
                                        unsigned char indicate, unsigned char* payload, int* length,
                                        unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kUserSpecial.once.row,
                    {kUserSpecial.once.mode, user, indicate}, {status, payload, length});
}

// The same user and indicate bytes are sent behind the loop-start mode. Only status is returned to
// the caller.
KARVELLO_API int UhfStartReadUserSpecialLoop(int fd, const unsigned char* address,
                                             unsigned char user, unsigned char indicate,
                                             unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kUserSpecial.loop.row,
                    {kUserSpecial.loop.mode, user, indicate}, {status});
}

// Shares nothing with the secure-parameter loop: it collects with the user-special result row.
KARVELLO_API int UhfGetResultFromReadUserSpecialLoop(int fd, unsigned char* payload, int* length,
                                                     unsigned char* status,
                                                     unsigned char flag) noexcept {
    return CollectLoopResult(fd, flag, kUserSpecial.result, {status, payload, length});
}

}  // extern "C"

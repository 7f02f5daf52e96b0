// Super write and super read: words from a start address, with neither bank nor tag identifier.
#include "Karvello_API2.h"
#include "commands/uhf_forms.h"

namespace {
using namespace karvello;

// Each code yields once, loop and result forms through FormsOf. Unlike the bank commands, no bank
// byte and no identifier piece are added.
constexpr TagForms kSuperWrite = FormsOf(0x61);
constexpr TagForms kSuperRead = FormsOf(0x62);

// mode, ptr[0..1], cnt[0..1], then the data words of a write
int SuperRequest(int fd, const unsigned char* address, unsigned char flag, const Form& form,
                 const unsigned char* ptr, const unsigned char* cnt, Piece words,
                 const Out& out) noexcept {
    // This is the common request body for all four sends. ptr and cnt are taken as two bytes each,
    // in the caller's byte order. The words piece comes last and is kNoBytes for reads.
    return Exchange(fd, address, flag, form.row, {form.mode, Bytes(ptr, 2), Bytes(cnt, 2), words},
                    out);
}

}  // namespace

extern "C" {

KARVELLO_API int UhfSuperWriteOnce(int fd, const unsigned char* address, const unsigned char* ptr,
                                   const unsigned char* cnt, const unsigned char* data,
                                   unsigned char* payload, int* length, unsigned char* status,
                                   unsigned char flag) noexcept {
    // The data length is WordBytes(cnt), so data must hold that many bytes. cnt itself goes out
    // unchanged.
    return SuperRequest(fd, address, flag, kSuperWrite.once, ptr, cnt, Bytes(data, WordBytes(cnt)),
                        {status, payload, length});
}

KARVELLO_API int UhfStartSuperWriteLoop(int fd, const unsigned char* address,
                                        const unsigned char* ptr, const unsigned char* cnt,
                                        const unsigned char* data, unsigned char* status,
                                        unsigned char flag) noexcept {
    // Sends the same words under the loop-start form, returning only status. Results come from
    // UhfGetResultFromSuperWriteLoop on this fd.
    return SuperRequest(fd, address, flag, kSuperWrite.loop, ptr, cnt, Bytes(data, WordBytes(cnt)),
                        {status});
}

KARVELLO_API int UhfGetResultFromSuperWriteLoop(int fd, unsigned char* payload, int* length,
                                                unsigned char* status,
                                                unsigned char flag) noexcept {
    return CollectLoopResult(fd, flag, kSuperWrite.result, {status, payload, length});
}

KARVELLO_API int UhfSuperReadOnce(int fd, const unsigned char* address, const unsigned char* ptr,
                                  const unsigned char* cnt, unsigned char* payload, int* length,
                                  unsigned char* status, unsigned char flag) noexcept {
    // A read sends only mode, ptr and cnt. The reply field lands in payload, and length is set
    // from it.
    return SuperRequest(fd, address, flag, kSuperRead.once, ptr, cnt, kNoBytes,
                        {status, payload, length});
}

KARVELLO_API int UhfStartSuperReadLoop(int fd, const unsigned char* address,
                                       const unsigned char* ptr, const unsigned char* cnt,
                                       unsigned char* status, unsigned char flag) noexcept {
    return SuperRequest(fd, address, flag, kSuperRead.loop, ptr, cnt, kNoBytes, {status});
}

KARVELLO_API int UhfGetResultFromSuperReadLoop(int fd, unsigned char* payload, int* length,
                                               unsigned char* status, unsigned char flag) noexcept {
    // Collects with the super-read result row and is given no address.
    return CollectLoopResult(fd, flag, kSuperRead.result, {status, payload, length});
}

}  // extern "C"

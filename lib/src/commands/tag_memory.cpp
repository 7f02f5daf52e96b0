// Read, write and erase of 16-bit words in one memory bank of a UHF tag.
#include "Karvello_API2.h"
#include "commands/call.h"

namespace {
using namespace karvello;

// The request of the operations on one bank of a tag: mode, bank, ptr[0], ptr[1], cnt[0],
// cnt[1], then the data words of a write and the identifier of a WithEpc form.
template <Fn F>
int BankRequest(int fd, const unsigned char* address, unsigned char flag, unsigned char bank,
                const unsigned char* ptr, const unsigned char* cnt, Piece words, Piece uii,
                const Out& out) noexcept {
    // bank is one byte, and ptr and cnt are two bytes each as given, followed by words and then
    // uii. An absent part is passed as kNoBytes, so a read without an identifier ends after cnt,
    // and a WithEpc write carries the data first and the identifier after it.
    return Call<F>(fd, address, flag, out, bank, Bytes(ptr, 2), Bytes(cnt, 2), words, uii);
}

}  // namespace

extern "C" {

// If ptr, cnt and the uiiLen bytes of uii do not fit a frame, nothing is sent: status stays 0xFF
// and the call returns 0, leaving KARVELLO_E_ARGUMENT for KarvelloLastError(). The call returns 1
// only on a success status under the echoed code.
KARVELLO_API int UhfReadOnceWithEpc(int fd, const unsigned char* address, unsigned char bank,
                                    const unsigned char* ptr, const unsigned char* cnt,
                                    const unsigned char* uii, int uiiLen, unsigned char* payload,
                                    int* length, unsigned char* status,
                                    unsigned char flag) noexcept {
    return BankRequest<Fn::UhfReadOnceWithEpc>(fd, address, flag, bank, ptr, cnt, kNoBytes,
                                               Bytes(uii, uiiLen), {status, payload, length});
}

// Sends the same request as UhfReadOnceWithEpc but takes back only the status; the loop's frames
// come in later through CollectLoopResult, one frame per call.
KARVELLO_API int UhfStartReadLoopWithEpc(int fd, const unsigned char* address, unsigned char bank,
                                         const unsigned char* ptr, const unsigned char* cnt,
                                         const unsigned char* uii, int uiiLen,
                                         unsigned char* status, unsigned char flag) noexcept {
    return BankRequest<Fn::UhfStartReadLoopWithEpc>(fd, address, flag, bank, ptr, cnt, kNoBytes,
                                                    Bytes(uii, uiiLen), {status});
}

// The WithoutEpc forms send no identifier at all, so the request stops after ptr and cnt.
KARVELLO_API int UhfReadOnceWithoutEpc(int fd, const unsigned char* address, unsigned char bank,
                                       const unsigned char* ptr, const unsigned char* cnt,
                                       unsigned char* payload, int* length, unsigned char* status,
                                       unsigned char flag) noexcept {
    return BankRequest<Fn::UhfReadOnceWithoutEpc>(fd, address, flag, bank, ptr, cnt, kNoBytes,
                                                  kNoBytes, {status, payload, length});
}

// Loop form of UhfReadOnceWithoutEpc: only the module's status answers this call.
KARVELLO_API int UhfStartReadLoopWithoutEpc(int fd, const unsigned char* address,
                                            unsigned char bank, const unsigned char* ptr,
                                            const unsigned char* cnt, unsigned char* status,
                                            unsigned char flag) noexcept {
    return BankRequest<Fn::UhfStartReadLoopWithoutEpc>(fd, address, flag, bank, ptr, cnt, kNoBytes,
                                                       kNoBytes, {status});
}

// data supplies two bytes per word of cnt, read big-endian (cnt {0x00, 0x02} takes 4 bytes), and
// is placed ahead of uii in the request, so the identifier fills the rest of the parameters.
KARVELLO_API int UhfWriteOnceWithEpc(int fd, const unsigned char* address, unsigned char bank,
                                     const unsigned char* ptr, const unsigned char* cnt,
                                     const unsigned char* data, const unsigned char* uii,
                                     int uiiLen, unsigned char* payload, int* length,
                                     unsigned char* status, unsigned char flag) noexcept {
    return BankRequest<Fn::UhfWriteOnceWithEpc>(fd, address, flag, bank, ptr, cnt,
                                                Bytes(data, WordBytes(cnt)), Bytes(uii, uiiLen),
                                                {status, payload, length});
}

// Uses the same layout as UhfWriteOnceWithEpc; data and an identifier that together are too long
// for a frame are refused before sending, as in the one-shot form.
KARVELLO_API int UhfStartWriteLoopWithEpc(int fd, const unsigned char* address, unsigned char bank,
                                          const unsigned char* ptr, const unsigned char* cnt,
                                          const unsigned char* data, const unsigned char* uii,
                                          int uiiLen, unsigned char* status,
                                          unsigned char flag) noexcept {
    return BankRequest<Fn::UhfStartWriteLoopWithEpc>(fd, address, flag, bank, ptr, cnt,
                                                     Bytes(data, WordBytes(cnt)),
                                                     Bytes(uii, uiiLen), {status});
}

// Writes the data words with no identifier after them; payload and length receive the reply's
// data, as in the read forms.
KARVELLO_API int UhfWriteOnceWithoutEpc(int fd, const unsigned char* address, unsigned char bank,
                                        const unsigned char* ptr, const unsigned char* cnt,
                                        const unsigned char* data, unsigned char* payload,
                                        int* length, unsigned char* status,
                                        unsigned char flag) noexcept {
    return BankRequest<Fn::UhfWriteOnceWithoutEpc>(fd, address, flag, bank, ptr, cnt,
                                                   Bytes(data, WordBytes(cnt)), kNoBytes,
                                                   {status, payload, length});
}

// Loop write without an identifier: the request is that of UhfWriteOnceWithoutEpc, and the reply
// gives only the status.
KARVELLO_API int UhfStartWriteLoopWithoutEpc(int fd, const unsigned char* address,
                                             unsigned char bank, const unsigned char* ptr,
                                             const unsigned char* cnt, const unsigned char* data,
                                             unsigned char* status, unsigned char flag) noexcept {
    return BankRequest<Fn::UhfStartWriteLoopWithoutEpc>(
        fd, address, flag, bank, ptr, cnt, Bytes(data, WordBytes(cnt)), kNoBytes, {status});
}

// Erase sends no data words: ptr and cnt alone give the range, with the identifier after them as
// in the read form.
KARVELLO_API int UhfEraseOnceWithEpc(int fd, const unsigned char* address, unsigned char bank,
                                     const unsigned char* ptr, const unsigned char* cnt,
                                     const unsigned char* uii, int uiiLen, unsigned char* payload,
                                     int* length, unsigned char* status,
                                     unsigned char flag) noexcept {
    return BankRequest<Fn::UhfEraseOnceWithEpc>(fd, address, flag, bank, ptr, cnt, kNoBytes,
                                                Bytes(uii, uiiLen), {status, payload, length});
}

// Loop form of UhfEraseOnceWithEpc; its later frames are read through CollectLoopResult.
KARVELLO_API int UhfStartEraseLoopWithEpc(int fd, const unsigned char* address, unsigned char bank,
                                          const unsigned char* ptr, const unsigned char* cnt,
                                          const unsigned char* uii, int uiiLen,
                                          unsigned char* status, unsigned char flag) noexcept {
    return BankRequest<Fn::UhfStartEraseLoopWithEpc>(fd, address, flag, bank, ptr, cnt, kNoBytes,
                                                     Bytes(uii, uiiLen), {status});
}

// Builds the same request as UhfReadOnceWithoutEpc, bank, ptr and cnt only, under the erase
// command's code.
KARVELLO_API int UhfEraseOnceWithoutEpc(int fd, const unsigned char* address, unsigned char bank,
                                        const unsigned char* ptr, const unsigned char* cnt,
                                        unsigned char* payload, int* length, unsigned char* status,
                                        unsigned char flag) noexcept {
    return BankRequest<Fn::UhfEraseOnceWithoutEpc>(fd, address, flag, bank, ptr, cnt, kNoBytes,
                                                   kNoBytes, {status, payload, length});
}

// Starts the erase loop without an identifier. A reply that echoes another code fails with
// KARVELLO_E_WRONG_CODE, a failure status fails with KARVELLO_E_STATUS, and in both cases the call
// returns 0.
KARVELLO_API int UhfStartEraseLoopWithoutEpc(int fd, const unsigned char* address,
                                             unsigned char bank, const unsigned char* ptr,
                                             const unsigned char* cnt, unsigned char* status,
                                             unsigned char flag) noexcept {
    return BankRequest<Fn::UhfStartEraseLoopWithoutEpc>(fd, address, flag, bank, ptr, cnt, kNoBytes,
                                                        kNoBytes, {status});
}

}  // extern "C"

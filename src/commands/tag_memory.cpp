// Read, write and erase of 16-bit words in one memory bank of a UHF tag.
#include "Karvello_API2.h"
#include "commands/uhf_forms.h"

namespace {
using namespace karvello;

// Each code yields once and loop forms, with and without a tag identifier, plus one result row.
// Read, write and erase each draw all five from their own set.
constexpr TagForms kRead = FormsOf(0x24);
constexpr TagForms kWrite = FormsOf(0x25);
constexpr TagForms kErase = FormsOf(0x26);

}  // namespace

extern "C" {

KARVELLO_API int UhfReadOnceWithEpc(int fd, const unsigned char* address, unsigned char bank,
                                    const unsigned char* ptr, const unsigned char* cnt,
                                    const unsigned char* uii, int uiiLen, unsigned char* payload,
                                    int* length, unsigned char* status,
                                    unsigned char flag) noexcept {
    // The BankRequest arguments are bank, ptr, cnt, then a data piece, then an identifier piece. A
    // read passes kNoBytes as data and uiiLen bytes of uii as the identifier.
    return BankRequest(fd, address, flag, kRead.onceWithEpc, bank, ptr, cnt, kNoBytes,
                       Bytes(uii, uiiLen), {status, payload, length});
}

KARVELLO_API int UhfStartReadLoopWithEpc(int fd, const unsigned char* address, unsigned char bank,
                                         const unsigned char* ptr, const unsigned char* cnt,
                                         const unsigned char* uii, int uiiLen,
                                         unsigned char* status, unsigned char flag) noexcept {
    // These are the same pieces under the loop-start form with identifier. Only status is
    // returned.
    return BankRequest(fd, address, flag, kRead.loopWithEpc, bank, ptr, cnt, kNoBytes,
                       Bytes(uii, uiiLen), {status});
}

KARVELLO_API int UhfGetResultFromReadLoop(int fd, unsigned char* payload, int* length,
                                          unsigned char* status, unsigned char flag) noexcept {
    // One result call serves both read loops, since the with- and without-identifier forms share
    // kRead.result.
    return CollectLoopResult(fd, flag, kRead.result, {status, payload, length});
}

KARVELLO_API int UhfReadOnceWithoutEpc(int fd, const unsigned char* address, unsigned char bank,
                                       const unsigned char* ptr, const unsigned char* cnt,
                                       unsigned char* payload, int* length, unsigned char* status,
                                       unsigned char flag) noexcept {
    // Without an identifier, both trailing pieces are kNoBytes, leaving only bank, ptr and cnt.
    return BankRequest(fd, address, flag, kRead.once, bank, ptr, cnt, kNoBytes, kNoBytes,
                       {status, payload, length});
}

KARVELLO_API int UhfStartReadLoopWithoutEpc(int fd, const unsigned char* address,
                                            unsigned char bank, const unsigned char* ptr,
                                            const unsigned char* cnt, unsigned char* status,
                                            unsigned char flag) noexcept {
    // The loop start without identifier returns status only, and its results also come from
    // UhfGetResultFromReadLoop.
    return BankRequest(fd, address, flag, kRead.loop, bank, ptr, cnt, kNoBytes, kNoBytes, {status});
}

KARVELLO_API int UhfWriteOnceWithEpc(int fd, const unsigned char* address, unsigned char bank,
                                     const unsigned char* ptr, const unsigned char* cnt,
                                     const unsigned char* data, const unsigned char* uii,
                                     int uiiLen, unsigned char* payload, int* length,
                                     unsigned char* status, unsigned char flag) noexcept {
    // The data length is WordBytes(cnt), so data must hold that many bytes. The identifier piece
    // follows it.
    return BankRequest(fd, address, flag, kWrite.onceWithEpc, bank, ptr, cnt,
                       Bytes(data, WordBytes(cnt)), Bytes(uii, uiiLen), {status, payload, length});
}

KARVELLO_API int UhfStartWriteLoopWithEpc(int fd, const unsigned char* address, unsigned char bank,
                                          const unsigned char* ptr, const unsigned char* cnt,
                                          const unsigned char* data, const unsigned char* uii,
                                          int uiiLen, unsigned char* status,
                                          unsigned char flag) noexcept {
    // Sends the same data and identifier under the loop-start form. Only status comes back.
    return BankRequest(fd, address, flag, kWrite.loopWithEpc, bank, ptr, cnt,
                       Bytes(data, WordBytes(cnt)), Bytes(uii, uiiLen), {status});
}

KARVELLO_API int UhfGetResultFromWriteLoop(int fd, unsigned char* payload, int* length,
                                           unsigned char* status, unsigned char flag) noexcept {
    // Both write loops, with and without identifier, collect here through kWrite.result.
    return CollectLoopResult(fd, flag, kWrite.result, {status, payload, length});
}

KARVELLO_API int UhfWriteOnceWithoutEpc(int fd, const unsigned char* address, unsigned char bank,
                                        const unsigned char* ptr, const unsigned char* cnt,
                                        const unsigned char* data, unsigned char* payload,
                                        int* length, unsigned char* status,
                                        unsigned char flag) noexcept {
    // The identifier piece is kNoBytes, so the data words are the last bytes passed.
    return BankRequest(fd, address, flag, kWrite.once, bank, ptr, cnt, Bytes(data, WordBytes(cnt)),
                       kNoBytes, {status, payload, length});
}

KARVELLO_API int UhfStartWriteLoopWithoutEpc(int fd, const unsigned char* address,
                                             unsigned char bank, const unsigned char* ptr,
                                             const unsigned char* cnt, const unsigned char* data,
                                             unsigned char* status, unsigned char flag) noexcept {
    // The loop start without identifier carries the same WordBytes(cnt) data bytes.
    return BankRequest(fd, address, flag, kWrite.loop, bank, ptr, cnt, Bytes(data, WordBytes(cnt)),
                       kNoBytes, {status});
}

KARVELLO_API int UhfEraseOnceWithEpc(int fd, const unsigned char* address, unsigned char bank,
                                     const unsigned char* ptr, const unsigned char* cnt,
                                     const unsigned char* uii, int uiiLen, unsigned char* payload,
                                     int* length, unsigned char* status,
                                     unsigned char flag) noexcept {
    // An erase passes kNoBytes as data, sending only the range and the identifier.
    return BankRequest(fd, address, flag, kErase.onceWithEpc, bank, ptr, cnt, kNoBytes,
                       Bytes(uii, uiiLen), {status, payload, length});
}

KARVELLO_API int UhfStartEraseLoopWithEpc(int fd, const unsigned char* address, unsigned char bank,
                                          const unsigned char* ptr, const unsigned char* cnt,
                                          const unsigned char* uii, int uiiLen,
                                          unsigned char* status, unsigned char flag) noexcept {
    // Erase loop start with identifier, returning only status to the caller.
    return BankRequest(fd, address, flag, kErase.loopWithEpc, bank, ptr, cnt, kNoBytes,
                       Bytes(uii, uiiLen), {status});
}

KARVELLO_API int UhfGetResultFromEraseLoop(int fd, unsigned char* payload, int* length,
                                           unsigned char* status, unsigned char flag) noexcept {
    // Both erase loops, with and without identifier, share kErase.result and so collect here.
    return CollectLoopResult(fd, flag, kErase.result, {status, payload, length});
}

KARVELLO_API int UhfEraseOnceWithoutEpc(int fd, const unsigned char* address, unsigned char bank,
                                        const unsigned char* ptr, const unsigned char* cnt,
                                        unsigned char* payload, int* length, unsigned char* status,
                                        unsigned char flag) noexcept {
    // With neither data nor identifier, the request is the range alone.
    return BankRequest(fd, address, flag, kErase.once, bank, ptr, cnt, kNoBytes, kNoBytes,
                       {status, payload, length});
}

KARVELLO_API int UhfStartEraseLoopWithoutEpc(int fd, const unsigned char* address,
                                             unsigned char bank, const unsigned char* ptr,
                                             const unsigned char* cnt, unsigned char* status,
                                             unsigned char flag) noexcept {
    // The last loop start has no data and no identifier. Its results are read through
    // UhfGetResultFromEraseLoop.
    return BankRequest(fd, address, flag, kErase.loop, bank, ptr, cnt, kNoBytes, kNoBytes,
                       {status});
}

}  // extern "C"

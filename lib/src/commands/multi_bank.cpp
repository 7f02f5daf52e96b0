// Reads of one or two memory banks of many tags in one operation.
#include "Karvello_API2.h"
#include "commands/call.h"

namespace {
using namespace karvello;

// mode, bank, ptr[0..1], cnt[0..1]
template <Fn F>
int OneBankRequest(int fd, const unsigned char* address, unsigned char flag, unsigned char bank,
                   const unsigned char* ptr, const unsigned char* cnt, const Out& out) noexcept {
    // ptr and cnt are each read as two bytes and sent as stored, index 0 first, with no byte-order
    // conversion. The caller must therefore lay out each 16-bit value in the order the module
    // expects.
    return Call<F>(fd, address, flag, out, bank, Bytes(ptr, 2), Bytes(cnt, 2));
}

// mode, bank1, ptr1[0..1], cnt1[0..1], bank2, ptr2[0..1], cnt2[0..1]
template <Fn F>
int TwoBankRequest(int fd, const unsigned char* address, unsigned char flag, unsigned char bank1,
                   const unsigned char* ptr1, const unsigned char* cnt1, unsigned char bank2,
                   const unsigned char* ptr2, const unsigned char* cnt2, const Out& out) noexcept {
    // This sends two bank groups back to back, each shaped as in OneBankRequest: one bank byte,
    // two ptr bytes and two cnt bytes. That is 1 + 2 + 2 = 5 bytes per bank, and 10 parameter
    // bytes in all.
    return Call<F>(fd, address, flag, out, bank1, Bytes(ptr1, 2), Bytes(cnt1, 2), bank2,
                   Bytes(ptr2, 2), Bytes(cnt2, 2));
}

}  // namespace

extern "C" {

// bank, ptr and cnt describe the single bank to read. The data the module returns for all tags is
// copied into one payload, with its size in *length.
KARVELLO_API int UhfReadMultiTagsOneBankOnce(int fd, const unsigned char* address,
                                             unsigned char bank, const unsigned char* ptr,
                                             const unsigned char* cnt, unsigned char* payload,
                                             int* length, unsigned char* status,
                                             unsigned char flag) noexcept {
    return OneBankRequest<Fn::UhfReadMultiTagsOneBankOnce>(fd, address, flag, bank, ptr, cnt,
                                                           {status, payload, length});
}

// This is the loop form of the one-bank read, with the same five parameter bytes. It reports only
// status, and tag data arrives as loop frames.
KARVELLO_API int UhfStartReadMultiTagsOneBankLoop(int fd, const unsigned char* address,
                                                  unsigned char bank, const unsigned char* ptr,
                                                  const unsigned char* cnt, unsigned char* status,
                                                  unsigned char flag) noexcept {
    return OneBankRequest<Fn::UhfStartReadMultiTagsOneBankLoop>(fd, address, flag, bank, ptr, cnt,
                                                                {status});
}

// This takes two bank descriptions in the order bank1, ptr1, cnt1, bank2, ptr2, cnt2. The combined
// reply data goes to payload and *length.
KARVELLO_API int UhfReadMultiTagsTwoBankOnce(int fd, const unsigned char* address,
                                             unsigned char bank1, const unsigned char* ptr1,
                                             const unsigned char* cnt1, unsigned char bank2,
                                             const unsigned char* ptr2, const unsigned char* cnt2,
                                             unsigned char* payload, int* length,
                                             unsigned char* status, unsigned char flag) noexcept {
    return TwoBankRequest<Fn::UhfReadMultiTagsTwoBankOnce>(
        fd, address, flag, bank1, ptr1, cnt1, bank2, ptr2, cnt2, {status, payload, length});
}

// This is the loop form of the two-bank read. Its ten parameter bytes match the Once form, and
// only status comes back.
KARVELLO_API int UhfStartReadMultiTagsTwoBankLoop(int fd, const unsigned char* address,
                                                  unsigned char bank1, const unsigned char* ptr1,
                                                  const unsigned char* cnt1, unsigned char bank2,
                                                  const unsigned char* ptr2,
                                                  const unsigned char* cnt2, unsigned char* status,
                                                  unsigned char flag) noexcept {
    return TwoBankRequest<Fn::UhfStartReadMultiTagsTwoBankLoop>(fd, address, flag, bank1, ptr1,
                                                                cnt1, bank2, ptr2, cnt2, {status});
}

}  // extern "C"

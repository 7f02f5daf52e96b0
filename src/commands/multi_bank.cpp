// Reads of one or two memory banks of many tags in one operation.
#include "Karvello_API2.h"
#include "commands/uhf_forms.h"

namespace {
using namespace karvello;

// In this family bit 0 of the mode byte asks for two banks; no request names a tag.
constexpr std::uint8_t kMultiBankCode = 0x23;
// Combined with the loop-start mode by bitwise OR, so the two-bank loop form sets both
// kLoopStart's bits and bit 0, while the two-bank once form carries bit 0 alone.
constexpr std::uint8_t kTwoBanks = 0x01;
// The one-bank forms leave bit 0 clear, which asks the module to read a single bank.
constexpr Form kOneBankOnce = TagForm(kMultiBankCode, kOnce);
constexpr Form kOneBankLoop = TagForm(kMultiBankCode, kLoopStart);
constexpr Form kTwoBankOnce = TagForm(kMultiBankCode, kTwoBanks);
constexpr Form kTwoBankLoop = TagForm(kMultiBankCode, kLoopStart | kTwoBanks);

// Both loops answer with the same code, so either collector takes either loop's frames. The
// one-bank collector gives up after 1000 ms in clear and waits 2000 ms on the secure channel.
constexpr Command kOneBankResultPlain{
    .code = kMultiBankCode, .timeout_ms = 1000, .copy = Copy::WholeField};
// Both LoopResult commands use kMultiBankCode, so this secure collector and kTwoBankResult are
// built the same way and differ only in where they are used.
constexpr Command kOneBankResultSecure = LoopResult(kMultiBankCode);
// Used whatever flag holds; only the one-bank collector switches on the secure channel.
constexpr Command kTwoBankResult = LoopResult(kMultiBankCode);

// mode, bank1, ptr1[0..1], cnt1[0..1], bank2, ptr2[0..1], cnt2[0..1]
int TwoBankRequest(int fd, const unsigned char* address, unsigned char flag, const Form& form,
                   unsigned char bank1, const unsigned char* ptr1, const unsigned char* cnt1,
                   unsigned char bank2, const unsigned char* ptr2, const unsigned char* cnt2,
                   const Out& out) noexcept {
    // The body is 11 bytes in all: 1 mode, 1 bank1, 2 ptr1, 2 cnt1, 1 bank2, 2 ptr2 and 2 cnt2, so
    // each pointer must reach 2 bytes.
    return Exchange(
        fd, address, flag, form.row,
        {form.mode, bank1, Bytes(ptr1, 2), Bytes(cnt1, 2), bank2, Bytes(ptr2, 2), Bytes(cnt2, 2)},
        out);
}

}  // namespace

extern "C" {

KARVELLO_API int UhfReadMultiTagsOneBankOnce(int fd, const unsigned char* address,
                                             unsigned char bank, const unsigned char* ptr,
                                             const unsigned char* cnt, unsigned char* payload,
                                             int* length, unsigned char* status,
                                             unsigned char flag) noexcept {
    // Both trailing pieces are kNoBytes, in line with no request in this family naming a tag;
    // payload receives the whole reply field.
    return BankRequest(fd, address, flag, kOneBankOnce, bank, ptr, cnt, kNoBytes, kNoBytes,
                       {status, payload, length});
}

// Same arguments as the Once form but with the loop-start mode; only status is filled.
KARVELLO_API int UhfStartReadMultiTagsOneBankLoop(int fd, const unsigned char* address,
                                                  unsigned char bank, const unsigned char* ptr,
                                                  const unsigned char* cnt, unsigned char* status,
                                                  unsigned char flag) noexcept {
    return BankRequest(fd, address, flag, kOneBankLoop, bank, ptr, cnt, kNoBytes, kNoBytes,
                       {status});
}

KARVELLO_API int UhfGetResultFromOneBankReadLoop(int fd, unsigned char* payload, int* length,
                                                 unsigned char* status,
                                                 unsigned char flag) noexcept {
    // The collector is chosen per call from flag, so the same loop is read with the 1000 ms or the
    // 2000 ms wait depending on the flag passed to each call.
    return CollectLoopResult(fd, flag, IsSecure(flag) ? kOneBankResultSecure : kOneBankResultPlain,
                             {status, payload, length});
}

// The body follows TwoBankRequest's 11-byte layout with mode kTwoBanks, and payload gets the whole
// reply field.
KARVELLO_API int UhfReadMultiTagsTwoBankOnce(int fd, const unsigned char* address,
                                             unsigned char bank1, const unsigned char* ptr1,
                                             const unsigned char* cnt1, unsigned char bank2,
                                             const unsigned char* ptr2, const unsigned char* cnt2,
                                             unsigned char* payload, int* length,
                                             unsigned char* status, unsigned char flag) noexcept {
    return TwoBankRequest(fd, address, flag, kTwoBankOnce, bank1, ptr1, cnt1, bank2, ptr2, cnt2,
                          {status, payload, length});
}

// The mode is kLoopStart | kTwoBanks; only status is filled, and replies come from
// UhfGetResultFromTwoBankReadLoop.
KARVELLO_API int UhfStartReadMultiTagsTwoBankLoop(int fd, const unsigned char* address,
                                                  unsigned char bank1, const unsigned char* ptr1,
                                                  const unsigned char* cnt1, unsigned char bank2,
                                                  const unsigned char* ptr2,
                                                  const unsigned char* cnt2, unsigned char* status,
                                                  unsigned char flag) noexcept {
    return TwoBankRequest(fd, address, flag, kTwoBankLoop, bank1, ptr1, cnt1, bank2, ptr2, cnt2,
                          {status});
}

KARVELLO_API int UhfGetResultFromTwoBankReadLoop(int fd, unsigned char* payload, int* length,
                                                 unsigned char* status,
                                                 unsigned char flag) noexcept {
    // Takes no address, so fd alone ties it to the running loop.
    return CollectLoopResult(fd, flag, kTwoBankResult, {status, payload, length});
}

}  // extern "C"

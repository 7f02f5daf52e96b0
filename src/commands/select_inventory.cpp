// Select rules and inventories of the UHF front end.
#include "Karvello_API2.h"
#include "commands/uhf_forms.h"

namespace {
using namespace karvello;

// Select rules store the status byte before the echo check, so a reply with another code still
// reports its status.
constexpr Command kAddSelect{
    .code = 0x20, .timeout_ms = kTagTimeoutMs, .order = Order::StatusFirst};
constexpr Command kDeleteSelect{
    .code = 0x21, .timeout_ms = kTagTimeoutMs, .order = Order::StatusFirst};

// The single inventories ask for one tag (mode 0x00) or for many (0x02); the loop start sends
// the caller's mode byte.
constexpr std::uint8_t kInventoryCode = 0x22;
constexpr std::uint8_t kOneTag = 0x00;
constexpr std::uint8_t kManyTags = 0x02;
constexpr Command kInventoryOnce = TagForm(kInventoryCode, kOnce).row;
constexpr Command kInventoryLoop = TagForm(kInventoryCode, kLoopStart).row;
constexpr Command kInventoryResult = LoopResult(kInventoryCode);

// Mask bytes that carry len bits.
constexpr int MaskBytes(std::uint8_t len) noexcept {
    return (len + 7) / 8;
}
static_assert(MaskBytes(0) == 0 && MaskBytes(1) == 1 && MaskBytes(8) == 1 && MaskBytes(9) == 2);
static_assert(MaskBytes(255) == sizeof(SELECT{}.mask));

}  // namespace

extern "C" {

KARVELLO_API int UhfAddSelect(int fd, const unsigned char* address, SELECT select,
                              unsigned char selType, unsigned char* status,
                              unsigned char flag) noexcept {
    // Only the low 16 bits of ptr go on the line.
    return Exchange(
        fd, address, flag, kAddSelect,
        {selType, select.bank, select.target_res, select.action,
         static_cast<std::uint8_t>(select.ptr >> 8), static_cast<std::uint8_t>(select.ptr),
         select.len, Bytes(select.mask, MaskBytes(select.len)), select.truncat_match,
         select.flagAB},
        {status});
}

KARVELLO_API int UhfDeleteSelect(int fd, const unsigned char* address, unsigned char selType,
                                 unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kDeleteSelect, {selType}, {status});
}

KARVELLO_API int UhfInventorySingleTagOnce(int fd, const unsigned char* address,
                                           unsigned char* payload, int* length,
                                           unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kInventoryOnce, {kOneTag}, {status, payload, length});
}

KARVELLO_API int UhfInventoryMultiTagsOnce(int fd, const unsigned char* address,
                                           unsigned char* payload, int* length,
                                           unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kInventoryOnce, {kManyTags}, {status, payload, length});
}

KARVELLO_API int UhfStartInventoryLoop(int fd, const unsigned char* address, unsigned char mode,
                                       unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kInventoryLoop, {mode}, {status});
}

KARVELLO_API int UhfGetResultFromInventoryLoop(int fd, unsigned char* payload, int* length,
                                               unsigned char* status, unsigned char flag) noexcept {
    return CollectLoopResult(fd, flag, kInventoryResult, {status, payload, length});
}

}  // extern "C"

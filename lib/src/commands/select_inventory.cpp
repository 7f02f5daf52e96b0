// Select rules and inventories of the UHF front end.
#include "Karvello_API2.h"
#include "commands/call.h"

namespace {
using namespace karvello;

// Mask bytes that carry len bits.
constexpr int MaskBytes(std::uint8_t len) noexcept {
    // Rounds up to whole bytes: 12 bits give (12 + 7) / 8 = 2 bytes, 16 bits also give 2, and 0
    // bits give no mask byte at all.
    return (len + 7) / 8;
}
static_assert(MaskBytes(0) == 0 && MaskBytes(1) == 1 && MaskBytes(8) == 1 && MaskBytes(9) == 2);
// 255 bits is the most a byte len can hold and needs 32 bytes, exactly the size of SELECT's mask,
// so Bytes never reads past the record whatever len holds.
static_assert(MaskBytes(255) == sizeof(SELECT{}.mask));

}  // namespace

extern "C" {

// The fields go in this order: selType, bank, target_res, action, ptr high byte then low byte
// (0x0120 goes as 0x01, 0x20), len, only the mask bytes that len needs, truncat_match, flagAB.
KARVELLO_API int UhfAddSelect(int fd, const unsigned char* address, SELECT select,
                              unsigned char selType, unsigned char* status,
                              unsigned char flag) noexcept {
    // Only the low 16 bits of ptr go on the line.
    return Call<Fn::UhfAddSelect>(
        fd, address, flag, {status}, selType, select.bank, select.target_res, select.action,
        static_cast<std::uint8_t>(select.ptr >> 8), static_cast<std::uint8_t>(select.ptr),
        select.len, Bytes(select.mask, MaskBytes(select.len)), select.truncat_match, select.flagAB);
}

KARVELLO_API int UhfDeleteSelect(int fd, const unsigned char* address, unsigned char selType,
                                 unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfDeleteSelect>(fd, address, flag, {status}, selType);
}

// As with every command function here, status is set to 0xFF first and keeps that value when no
// reply comes; the reply's data lands in payload, with its count in length.
KARVELLO_API int UhfInventorySingleTagOnce(int fd, const unsigned char* address,
                                           unsigned char* payload, int* length,
                                           unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfInventorySingleTagOnce>(fd, address, flag, {status, payload, length});
}

KARVELLO_API int UhfInventoryMultiTagsOnce(int fd, const unsigned char* address,
                                           unsigned char* payload, int* length,
                                           unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfInventoryMultiTagsOnce>(fd, address, flag, {status, payload, length});
}

// Only the module's status answers this call; the loop's frames are read later, one per call,
// through CollectLoopResult.
KARVELLO_API int UhfStartInventoryLoop(int fd, const unsigned char* address, unsigned char mode,
                                       unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfStartInventoryLoop>(fd, address, flag, {status}, mode);
}

}  // extern "C"

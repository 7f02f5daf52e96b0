// ISO 15693 operations: inventory, stay quiet, read one block, read several blocks, write one
// block, lock one block.
//
// After the mode byte every request but the inventory carries an ISO 15693 request for the tag,
// in the standard's order, without the tag-side CRC (part of the radio exchange, which the
// module performs):
//
//   mode | request flags | ISO command | UID (8, addressed forms only) | block, count or data
//
// The request flags byte is 0x22 in the forms that name the tag by its UID (and in stay quiet)
// and 0x20 in the forms without UID. 0x20 is what the module expects there, although in ISO
// terms the "not addressed, high data rate" value would be 0x02.
#include "Karvello_API2.h"
#include "commands/call.h"

namespace {
using namespace karvello;

constexpr std::uint8_t kWithUid = 0x22;     // request flags: addressed
constexpr std::uint8_t kWithoutUid = 0x20;  // request flags: not addressed
constexpr int kUidLen = 8;

// ISO 15693 command bytes.
constexpr std::uint8_t kIsoStayQuiet = 0x02;
constexpr std::uint8_t kIsoReadSingle = 0x20;
constexpr std::uint8_t kIsoWriteSingle = 0x21;
constexpr std::uint8_t kIsoLock = 0x22;
constexpr std::uint8_t kIsoReadMultiple = 0x23;

}  // namespace

extern "C" {

KARVELLO_API int Hf15693InventorySingleTagOnce(int fd, const unsigned char* address,
                                               unsigned char* payload, int* length,
                                               unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::Hf15693InventorySingleTagOnce>(fd, address, flag, {status, payload, length});
}

KARVELLO_API int Hf15693StartInventoryLoop(int fd, const unsigned char* address, unsigned char mode,
                                           unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::Hf15693StartInventoryLoop>(fd, address, flag, {status}, mode);
}

KARVELLO_API int Hf15693GetResultFromInventoryLoop(int fd, unsigned char* payload, int* length,
                                                   unsigned char* status,
                                                   unsigned char flag) noexcept {
    return Collect<Fn::Hf15693GetResultFromInventoryLoop>(fd, flag, {status, payload, length});
}

KARVELLO_API int Hf15693StayQuietOnce(int fd, const unsigned char* address,
                                      const unsigned char* uid, unsigned char* status,
                                      unsigned char flag) noexcept {
    return Call<Fn::Hf15693StayQuietOnce>(fd, address, flag, {status}, kWithUid, kIsoStayQuiet,
                                          Bytes(uid, kUidLen));
}

KARVELLO_API int Hf15693SartStayQuietLoop(int fd, const unsigned char* address,
                                          const unsigned char* uid, unsigned char* status,
                                          unsigned char flag) noexcept {
    return Call<Fn::Hf15693SartStayQuietLoop>(fd, address, flag, {status}, kWithUid, kIsoStayQuiet,
                                              Bytes(uid, kUidLen));
}

KARVELLO_API int Hf15693GetResultFromStayQuietLoop(int fd, unsigned char* status,
                                                   unsigned char flag) noexcept {
    return Collect<Fn::Hf15693GetResultFromStayQuietLoop>(fd, flag, {status});
}

KARVELLO_API int Hf15693ReadOneBlockOnceWithUID(int fd, const unsigned char* address,
                                                unsigned char block, const unsigned char* uid,
                                                unsigned char* payload, int* length,
                                                unsigned char* status,
                                                unsigned char flag) noexcept {
    return Call<Fn::Hf15693ReadOneBlockOnceWithUID>(fd, address, flag, {status, payload, length},
                                                    kWithUid, kIsoReadSingle, Bytes(uid, kUidLen),
                                                    block);
}

KARVELLO_API int Hf15693SartReadOneBlockLoopWithUID(int fd, const unsigned char* address,
                                                    unsigned char block, const unsigned char* uid,
                                                    unsigned char* status,
                                                    unsigned char flag) noexcept {
    return Call<Fn::Hf15693SartReadOneBlockLoopWithUID>(fd, address, flag, {status}, kWithUid,
                                                        kIsoReadSingle, Bytes(uid, kUidLen), block);
}

KARVELLO_API int Hf15693ReadOneBlockOnceWithoutUID(int fd, const unsigned char* address,
                                                   unsigned char block, unsigned char* payload,
                                                   int* length, unsigned char* status,
                                                   unsigned char flag) noexcept {
    return Call<Fn::Hf15693ReadOneBlockOnceWithoutUID>(fd, address, flag, {status, payload, length},
                                                       kWithoutUid, kIsoReadSingle, block);
}

KARVELLO_API int Hf15693SartReadOneBlockLoopWithoutUID(int fd, const unsigned char* address,
                                                       unsigned char block, unsigned char* status,
                                                       unsigned char flag) noexcept {
    return Call<Fn::Hf15693SartReadOneBlockLoopWithoutUID>(fd, address, flag, {status}, kWithoutUid,
                                                           kIsoReadSingle, block);
}

KARVELLO_API int Hf15693GetResultFromReadOneBlockLoop(int fd, unsigned char* payload, int* length,
                                                      unsigned char* status,
                                                      unsigned char flag) noexcept {
    return Collect<Fn::Hf15693GetResultFromReadOneBlockLoop>(fd, flag, {status, payload, length});
}

KARVELLO_API int Hf15693ReadMultiBlockOnceWithUID(int fd, const unsigned char* address,
                                                  unsigned char block, unsigned char cnt,
                                                  const unsigned char* uid, unsigned char* payload,
                                                  int* length, unsigned char* status,
                                                  unsigned char flag) noexcept {
    return Call<Fn::Hf15693ReadMultiBlockOnceWithUID>(fd, address, flag, {status, payload, length},
                                                      kWithUid, kIsoReadMultiple,
                                                      Bytes(uid, kUidLen), block, cnt);
}

KARVELLO_API int Hf15693SartReadMultiBlockLoopWithUID(int fd, const unsigned char* address,
                                                      unsigned char block, unsigned char cnt,
                                                      const unsigned char* uid,
                                                      unsigned char* status,
                                                      unsigned char flag) noexcept {
    return Call<Fn::Hf15693SartReadMultiBlockLoopWithUID>(
        fd, address, flag, {status}, kWithUid, kIsoReadMultiple, Bytes(uid, kUidLen), block, cnt);
}

KARVELLO_API int Hf15693ReadMultiBlockOnceWithoutUID(int fd, const unsigned char* address,
                                                     unsigned char block, unsigned char cnt,
                                                     unsigned char* payload, int* length,
                                                     unsigned char* status,
                                                     unsigned char flag) noexcept {
    return Call<Fn::Hf15693ReadMultiBlockOnceWithoutUID>(
        fd, address, flag, {status, payload, length}, kWithoutUid, kIsoReadMultiple, block, cnt);
}

KARVELLO_API int Hf15693SartReadMultiBlockLoopWithoutUID(int fd, const unsigned char* address,
                                                         unsigned char block, unsigned char cnt,
                                                         unsigned char* status,
                                                         unsigned char flag) noexcept {
    return Call<Fn::Hf15693SartReadMultiBlockLoopWithoutUID>(
        fd, address, flag, {status}, kWithoutUid, kIsoReadMultiple, block, cnt);
}

KARVELLO_API int Hf15693GetResultFromReadMultiBlockLoop(int fd, unsigned char* payload, int* length,
                                                        unsigned char* status,
                                                        unsigned char flag) noexcept {
    return Collect<Fn::Hf15693GetResultFromReadMultiBlockLoop>(fd, flag, {status, payload, length});
}

KARVELLO_API int Hf15693WriteOneBlockOnceWithUID(int fd, const unsigned char* address,
                                                 unsigned char block, const unsigned char* data,
                                                 const unsigned char* uid, unsigned char* payload,
                                                 int* length, unsigned char* status,
                                                 unsigned char flag) noexcept {
    return Call<Fn::Hf15693WriteOneBlockOnceWithUID>(fd, address, flag, {status, payload, length},
                                                     kWithUid, kIsoWriteSingle, Bytes(uid, kUidLen),
                                                     block, Bytes(data, kBlockLen));
}

KARVELLO_API int Hf15693SartWriteOneBlockLoopWithUID(int fd, const unsigned char* address,
                                                     unsigned char block, const unsigned char* data,
                                                     const unsigned char* uid,
                                                     unsigned char* status,
                                                     unsigned char flag) noexcept {
    return Call<Fn::Hf15693SartWriteOneBlockLoopWithUID>(fd, address, flag, {status}, kWithUid,
                                                         kIsoWriteSingle, Bytes(uid, kUidLen),
                                                         block, Bytes(data, kBlockLen));
}

KARVELLO_API int Hf15693WriteOneBlockOnceWithoutUID(int fd, const unsigned char* address,
                                                    unsigned char block, const unsigned char* data,
                                                    unsigned char* payload, int* length,
                                                    unsigned char* status,
                                                    unsigned char flag) noexcept {
    return Call<Fn::Hf15693WriteOneBlockOnceWithoutUID>(
        fd, address, flag, {status, payload, length}, kWithoutUid, kIsoWriteSingle, block,
        Bytes(data, kBlockLen));
}

KARVELLO_API int Hf15693SartWriteOneBlockLoopWithoutUID(int fd, const unsigned char* address,
                                                        unsigned char block,
                                                        const unsigned char* data,
                                                        unsigned char* status,
                                                        unsigned char flag) noexcept {
    return Call<Fn::Hf15693SartWriteOneBlockLoopWithoutUID>(
        fd, address, flag, {status}, kWithoutUid, kIsoWriteSingle, block, Bytes(data, kBlockLen));
}

KARVELLO_API int Hf15693GetResultFromWriteOneBlockLoop(int fd, unsigned char* payload, int* length,
                                                       unsigned char* status,
                                                       unsigned char flag) noexcept {
    return Collect<Fn::Hf15693GetResultFromWriteOneBlockLoop>(fd, flag, {status, payload, length});
}

KARVELLO_API int Hf15693LockOneBlockOnceWithUID(int fd, const unsigned char* address,
                                                unsigned char block, const unsigned char* uid,
                                                unsigned char* payload, int* length,
                                                unsigned char* status,
                                                unsigned char flag) noexcept {
    return Call<Fn::Hf15693LockOneBlockOnceWithUID>(fd, address, flag, {status, payload, length},
                                                    kWithUid, kIsoLock, Bytes(uid, kUidLen), block);
}

KARVELLO_API int Hf15693SartLockOneBlockLoopWithUID(int fd, const unsigned char* address,
                                                    unsigned char block, const unsigned char* uid,
                                                    unsigned char* status,
                                                    unsigned char flag) noexcept {
    return Call<Fn::Hf15693SartLockOneBlockLoopWithUID>(fd, address, flag, {status}, kWithUid,
                                                        kIsoLock, Bytes(uid, kUidLen), block);
}

KARVELLO_API int Hf15693LockOneBlockOnceWithoutUID(int fd, const unsigned char* address,
                                                   unsigned char block, unsigned char* payload,
                                                   int* length, unsigned char* status,
                                                   unsigned char flag) noexcept {
    return Call<Fn::Hf15693LockOneBlockOnceWithoutUID>(fd, address, flag, {status, payload, length},
                                                       kWithoutUid, kIsoLock, block);
}

KARVELLO_API int Hf15693SartLockOneBlockLoopWithoutUID(int fd, const unsigned char* address,
                                                       unsigned char block, unsigned char* status,
                                                       unsigned char flag) noexcept {
    return Call<Fn::Hf15693SartLockOneBlockLoopWithoutUID>(fd, address, flag, {status}, kWithoutUid,
                                                           kIsoLock, block);
}

KARVELLO_API int Hf15693GetResultFromLockOneBlockLoop(int fd, unsigned char* payload, int* length,
                                                      unsigned char* status,
                                                      unsigned char flag) noexcept {
    return Collect<Fn::Hf15693GetResultFromLockOneBlockLoop>(fd, flag, {status, payload, length});
}

}  // extern "C"

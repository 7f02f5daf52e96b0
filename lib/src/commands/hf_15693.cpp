// ISO 15693 operations: inventory, stay quiet, read one block, read several blocks, write one
// block, lock one block.
//
// After the mode byte every request but the inventory carries an ISO 15693 request for the tag:
// request flags, ISO command, the UID in the addressed forms, then block, count or data
// (protocol/iso15693.h).
#include "Karvello_API2.h"
#include "commands/call.h"
#include "protocol/iso15693.h"

namespace {
using namespace karvello;
using namespace karvello::protocol::iso15693;
}  // namespace

extern "C" {

// The inventory carries no ISO 15693 request of its own. Call gets no parameters, so the frame
// holds only the row's mode byte when the row has one, and otherwise no parameter bytes at all.
// The reply's data goes to payload and *length by the row's copy rule.
KARVELLO_API int Hf15693InventorySingleTagOnce(int fd, const unsigned char* address,
                                               unsigned char* payload, int* length,
                                               unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::Hf15693InventorySingleTagOnce>(fd, address, flag, {status, payload, length});
}

// The caller's mode is the only parameter and is sent unchecked. As with every Sart... and
// Start... function here, only the status cell is handed back. Frames of the running loop are
// taken afterwards by the matching loop result function, which sends nothing.
KARVELLO_API int Hf15693StartInventoryLoop(int fd, const unsigned char* address, unsigned char mode,
                                           unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::Hf15693StartInventoryLoop>(fd, address, flag, {status}, mode);
}

// Stay quiet exists here only in the addressed form, so uid must hold kUidLength readable bytes.
// Only a status is handed back; no payload or length cell is given.
KARVELLO_API int Hf15693StayQuietOnce(int fd, const unsigned char* address,
                                      const unsigned char* uid, unsigned char* status,
                                      unsigned char flag) noexcept {
    return Call<Fn::Hf15693StayQuietOnce>(fd, address, flag, {status}, kFlagsAddressed, kStayQuiet,
                                          Bytes(uid, kUidLength));
}

// The loop form builds the same three parameters as StayQuietOnce. Only the row differs, and so do
// the command code, time limit and success statuses it brings.
KARVELLO_API int Hf15693SartStayQuietLoop(int fd, const unsigned char* address,
                                          const unsigned char* uid, unsigned char* status,
                                          unsigned char flag) noexcept {
    return Call<Fn::Hf15693SartStayQuietLoop>(fd, address, flag, {status}, kFlagsAddressed,
                                              kStayQuiet, Bytes(uid, kUidLength));
}

// In the UID forms the UID precedes the block number on the wire: flags, command, kUidLength UID
// bytes, block. This is the reverse of the argument order, where block comes before uid.
KARVELLO_API int Hf15693ReadOneBlockOnceWithUID(int fd, const unsigned char* address,
                                                unsigned char block, const unsigned char* uid,
                                                unsigned char* payload, int* length,
                                                unsigned char* status,
                                                unsigned char flag) noexcept {
    return Call<Fn::Hf15693ReadOneBlockOnceWithUID>(fd, address, flag, {status, payload, length},
                                                    kFlagsAddressed, kReadSingleBlock,
                                                    Bytes(uid, kUidLength), block);
}

// This sends the same parameters as ReadOneBlockOnceWithUID under the loop row, with status as the
// only cell handed back.
KARVELLO_API int Hf15693SartReadOneBlockLoopWithUID(int fd, const unsigned char* address,
                                                    unsigned char block, const unsigned char* uid,
                                                    unsigned char* status,
                                                    unsigned char flag) noexcept {
    return Call<Fn::Hf15693SartReadOneBlockLoopWithUID>(fd, address, flag, {status},
                                                        kFlagsAddressed, kReadSingleBlock,
                                                        Bytes(uid, kUidLength), block);
}

// Without a UID the request has no UID bytes at all, not a zeroed UID. kFlagsUnaddressed and the
// command are followed straight by the block number, so the parameters are kUidLength bytes
// shorter than in the UID form.
KARVELLO_API int Hf15693ReadOneBlockOnceWithoutUID(int fd, const unsigned char* address,
                                                   unsigned char block, unsigned char* payload,
                                                   int* length, unsigned char* status,
                                                   unsigned char flag) noexcept {
    return Call<Fn::Hf15693ReadOneBlockOnceWithoutUID>(fd, address, flag, {status, payload, length},
                                                       kFlagsUnaddressed, kReadSingleBlock, block);
}

// This is the unaddressed single-block read under the loop row: flags, command, block, with only
// the status returned.
KARVELLO_API int Hf15693SartReadOneBlockLoopWithoutUID(int fd, const unsigned char* address,
                                                       unsigned char block, unsigned char* status,
                                                       unsigned char flag) noexcept {
    return Call<Fn::Hf15693SartReadOneBlockLoopWithoutUID>(
        fd, address, flag, {status}, kFlagsUnaddressed, kReadSingleBlock, block);
}

// block is the first block and cnt follows it. Both go out as given, with no range check here, so
// the value of cnt must already be what the tag expects.
KARVELLO_API int Hf15693ReadMultiBlockOnceWithUID(int fd, const unsigned char* address,
                                                  unsigned char block, unsigned char cnt,
                                                  const unsigned char* uid, unsigned char* payload,
                                                  int* length, unsigned char* status,
                                                  unsigned char flag) noexcept {
    return Call<Fn::Hf15693ReadMultiBlockOnceWithUID>(fd, address, flag, {status, payload, length},
                                                      kFlagsAddressed, kReadMultipleBlocks,
                                                      Bytes(uid, kUidLength), block, cnt);
}

// The UID again sits between the command and the block number, while block and cnt keep their
// argument order at the end.
KARVELLO_API int Hf15693SartReadMultiBlockLoopWithUID(int fd, const unsigned char* address,
                                                      unsigned char block, unsigned char cnt,
                                                      const unsigned char* uid,
                                                      unsigned char* status,
                                                      unsigned char flag) noexcept {
    return Call<Fn::Hf15693SartReadMultiBlockLoopWithUID>(fd, address, flag, {status},
                                                          kFlagsAddressed, kReadMultipleBlocks,
                                                          Bytes(uid, kUidLength), block, cnt);
}

// This is the same read as ReadMultiBlockOnceWithUID minus the UID: flags, command, block, cnt.
KARVELLO_API int Hf15693ReadMultiBlockOnceWithoutUID(int fd, const unsigned char* address,
                                                     unsigned char block, unsigned char cnt,
                                                     unsigned char* payload, int* length,
                                                     unsigned char* status,
                                                     unsigned char flag) noexcept {
    return Call<Fn::Hf15693ReadMultiBlockOnceWithoutUID>(
        fd, address, flag, {status, payload, length}, kFlagsUnaddressed, kReadMultipleBlocks, block,
        cnt);
}

KARVELLO_API int Hf15693SartReadMultiBlockLoopWithoutUID(int fd, const unsigned char* address,
                                                         unsigned char block, unsigned char cnt,
                                                         unsigned char* status,
                                                         unsigned char flag) noexcept {
    return Call<Fn::Hf15693SartReadMultiBlockLoopWithoutUID>(
        fd, address, flag, {status}, kFlagsUnaddressed, kReadMultipleBlocks, block, cnt);
}

// The arguments put data before uid, but the wire carries the UID, then the block, then the data.
// data is read for exactly kBlockLen = 4 bytes, the block length that call.h fixes for HF writes
// of both protocols.
KARVELLO_API int Hf15693WriteOneBlockOnceWithUID(int fd, const unsigned char* address,
                                                 unsigned char block, const unsigned char* data,
                                                 const unsigned char* uid, unsigned char* payload,
                                                 int* length, unsigned char* status,
                                                 unsigned char flag) noexcept {
    return Call<Fn::Hf15693WriteOneBlockOnceWithUID>(
        fd, address, flag, {status, payload, length}, kFlagsAddressed, kWriteSingleBlock,
        Bytes(uid, kUidLength), block, Bytes(data, kBlockLen));
}

// This has the same parameter order as WriteOneBlockOnceWithUID: flags, command, UID, block, 4
// data bytes. Only the status is handed back.
KARVELLO_API int Hf15693SartWriteOneBlockLoopWithUID(int fd, const unsigned char* address,
                                                     unsigned char block, const unsigned char* data,
                                                     const unsigned char* uid,
                                                     unsigned char* status,
                                                     unsigned char flag) noexcept {
    return Call<Fn::Hf15693SartWriteOneBlockLoopWithUID>(
        fd, address, flag, {status}, kFlagsAddressed, kWriteSingleBlock, Bytes(uid, kUidLength),
        block, Bytes(data, kBlockLen));
}

// The unaddressed write is flags, command, block, then the four data bytes. Dropping the UID
// shortens the request by kUidLength bytes and changes nothing else.
KARVELLO_API int Hf15693WriteOneBlockOnceWithoutUID(int fd, const unsigned char* address,
                                                    unsigned char block, const unsigned char* data,
                                                    unsigned char* payload, int* length,
                                                    unsigned char* status,
                                                    unsigned char flag) noexcept {
    return Call<Fn::Hf15693WriteOneBlockOnceWithoutUID>(
        fd, address, flag, {status, payload, length}, kFlagsUnaddressed, kWriteSingleBlock, block,
        Bytes(data, kBlockLen));
}

KARVELLO_API int Hf15693SartWriteOneBlockLoopWithoutUID(int fd, const unsigned char* address,
                                                        unsigned char block,
                                                        const unsigned char* data,
                                                        unsigned char* status,
                                                        unsigned char flag) noexcept {
    return Call<Fn::Hf15693SartWriteOneBlockLoopWithoutUID>(fd, address, flag, {status},
                                                            kFlagsUnaddressed, kWriteSingleBlock,
                                                            block, Bytes(data, kBlockLen));
}

// Locking sends no data, only the block number after the UID. The Once form still hands over
// payload and length, so any reply data is copied by the row's rule.
KARVELLO_API int Hf15693LockOneBlockOnceWithUID(int fd, const unsigned char* address,
                                                unsigned char block, const unsigned char* uid,
                                                unsigned char* payload, int* length,
                                                unsigned char* status,
                                                unsigned char flag) noexcept {
    return Call<Fn::Hf15693LockOneBlockOnceWithUID>(fd, address, flag, {status, payload, length},
                                                    kFlagsAddressed, kLockBlock,
                                                    Bytes(uid, kUidLength), block);
}

// The loop lock repeats the addressed parameters of LockOneBlockOnceWithUID, with status as the
// only output.
KARVELLO_API int Hf15693SartLockOneBlockLoopWithUID(int fd, const unsigned char* address,
                                                    unsigned char block, const unsigned char* uid,
                                                    unsigned char* status,
                                                    unsigned char flag) noexcept {
    return Call<Fn::Hf15693SartLockOneBlockLoopWithUID>(
        fd, address, flag, {status}, kFlagsAddressed, kLockBlock, Bytes(uid, kUidLength), block);
}

// The unaddressed lock is the shortest block request here: flags, command and block number.
KARVELLO_API int Hf15693LockOneBlockOnceWithoutUID(int fd, const unsigned char* address,
                                                   unsigned char block, unsigned char* payload,
                                                   int* length, unsigned char* status,
                                                   unsigned char flag) noexcept {
    return Call<Fn::Hf15693LockOneBlockOnceWithoutUID>(fd, address, flag, {status, payload, length},
                                                       kFlagsUnaddressed, kLockBlock, block);
}

// This last loop form sends flags, command and block under its own row. As with every loop start,
// its frames are collected afterwards.
KARVELLO_API int Hf15693SartLockOneBlockLoopWithoutUID(int fd, const unsigned char* address,
                                                       unsigned char block, unsigned char* status,
                                                       unsigned char flag) noexcept {
    return Call<Fn::Hf15693SartLockOneBlockLoopWithoutUID>(fd, address, flag, {status},
                                                           kFlagsUnaddressed, kLockBlock, block);
}

}  // extern "C"

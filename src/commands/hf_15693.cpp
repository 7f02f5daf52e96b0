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
#include "commands/hf_operation.h"

namespace {
using namespace karvello;
using namespace karvello::hf;

// kWithUid has the same value as kIsoLock, and kWithoutUid the same as kIsoReadSingle. A byte's
// meaning therefore comes only from its position in the body, never from its value.
constexpr std::uint8_t kWithUid = 0x22;     // request flags: addressed
constexpr std::uint8_t kWithoutUid = 0x20;  // request flags: not addressed
// Every Bytes(uid, kUidLen) reads exactly eight bytes from uid, so the caller's buffer must hold
// at least that many.
constexpr int kUidLen = 8;

// ISO 15693 command bytes.
constexpr std::uint8_t kIsoStayQuiet = 0x02;
// These are the bytes placed after the request flags. They are separate from the module codes
// given to MakeOperation; for example, reading one block uses module code 0x22 but ISO byte 0x20.
constexpr std::uint8_t kIsoReadSingle = 0x20;
// Used by both write forms; it is followed by the block number and kBlockLen data bytes.
constexpr std::uint8_t kIsoWriteSingle = 0x21;
// Used by both lock forms; it is followed only by the block number.
constexpr std::uint8_t kIsoLock = 0x22;
// Used by both multi-block read forms; it is followed by the block number and a count.
constexpr std::uint8_t kIsoReadMultiple = 0x23;

// The inventory keeps the default copy setting, so its once and result forms return a payload.
constexpr Operation kInventory = MakeOperation({.code = 0x20});
// Copy::None matches the stay quiet functions below, which pass only a status pointer and never a
// payload.
constexpr Operation kStayQuiet = MakeOperation({.code = 0x21, .copy = Copy::None});
// The addressed read operation. Its result command also serves the loop started by the
// non-addressed form.
constexpr Operation kReadOneBlock = MakeOperation({.code = 0x22});
// The addressed multi-block read operation. Its result command is shared with the non-addressed
// loop.
constexpr Operation kReadMultiBlock = MakeOperation({.code = 0x23});
// Used by both the addressed and the non-addressed write forms, so both get the same status
// settings.
constexpr Operation kWriteOneBlock = MakeOperation({.code = 0x24});
// Used by both lock forms, as with writing.
constexpr Operation kLockOneBlock = MakeOperation({.code = 0x25});

// The non-addressed reads succeed on other statuses than their addressed forms; their loops
// share the addressed form's result function.
constexpr Operation kReadOneBlockWithoutUid =
    MakeOperation({.code = 0x22, .once = kStatus1, .start = kStatus0});
// Unlike the single-block variant, both the once and the start commands here take kStatus1. Only
// `.once` and `.start` of these two operations are used below.
constexpr Operation kReadMultiBlockWithoutUid =
    MakeOperation({.code = 0x23, .once = kStatus1, .start = kStatus1});

}  // namespace

extern "C" {

// The body is just kOnce, with no ISO request, because no tag is named.
KARVELLO_API int Hf15693InventorySingleTagOnce(int fd, const unsigned char* address,
                                               unsigned char* payload, int* length,
                                               unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kInventory.once, {kOnce}, {status, payload, length});
}

// The mode byte comes from the caller instead of the fixed kLoop that every other Start function
// uses.
KARVELLO_API int Hf15693StartInventoryLoop(int fd, const unsigned char* address, unsigned char mode,
                                           unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kInventory.start, {mode}, {status});
}

// Collects inventory loop data with kInventory.result.
KARVELLO_API int Hf15693GetResultFromInventoryLoop(int fd, unsigned char* payload, int* length,
                                                   unsigned char* status,
                                                   unsigned char flag) noexcept {
    return CollectLoopResult(fd, flag, kInventory.result, {status, payload, length});
}

// Stay quiet is always addressed. The body is 11 bytes: kOnce, 0x22, 0x02 and the 8 UID bytes.
KARVELLO_API int Hf15693StayQuietOnce(int fd, const unsigned char* address,
                                      const unsigned char* uid, unsigned char* status,
                                      unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kStayQuiet.once,
                    {kOnce, kWithUid, kIsoStayQuiet, Bytes(uid, kUidLen)}, {status});
}

// Same 11-byte body as the once form, with kLoop as the mode.
KARVELLO_API int Hf15693SartStayQuietLoop(int fd, const unsigned char* address,
                                          const unsigned char* uid, unsigned char* status,
                                          unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kStayQuiet.start,
                    {kLoop, kWithUid, kIsoStayQuiet, Bytes(uid, kUidLen)}, {status});
}

// Only status is returned, in line with kStayQuiet's Copy::None.
KARVELLO_API int Hf15693GetResultFromStayQuietLoop(int fd, unsigned char* status,
                                                   unsigned char flag) noexcept {
    return CollectLoopResult(fd, flag, kStayQuiet.result, {status});
}

// The body is 12 bytes: mode, 0x22, 0x20, 8 UID bytes and block.
KARVELLO_API int Hf15693ReadOneBlockOnceWithUID(int fd, const unsigned char* address,
                                                unsigned char block, const unsigned char* uid,
                                                unsigned char* payload, int* length,
                                                unsigned char* status,
                                                unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kReadOneBlock.once,
                    {kOnce, kWithUid, kIsoReadSingle, Bytes(uid, kUidLen), block},
                    {status, payload, length});
}

// Same 12-byte body with kLoop; the data comes back through Hf15693GetResultFromReadOneBlockLoop.
KARVELLO_API int Hf15693SartReadOneBlockLoopWithUID(int fd, const unsigned char* address,
                                                    unsigned char block, const unsigned char* uid,
                                                    unsigned char* status,
                                                    unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kReadOneBlock.start,
                    {kLoop, kWithUid, kIsoReadSingle, Bytes(uid, kUidLen), block}, {status});
}

// The body is 4 bytes: kOnce, 0x20, 0x20 and block. It uses the non-addressed operation so that
// its own status settings apply.
KARVELLO_API int Hf15693ReadOneBlockOnceWithoutUID(int fd, const unsigned char* address,
                                                   unsigned char block, unsigned char* payload,
                                                   int* length, unsigned char* status,
                                                   unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kReadOneBlockWithoutUid.once,
                    {kOnce, kWithoutUid, kIsoReadSingle, block}, {status, payload, length});
}

// Starts the loop with kReadOneBlockWithoutUid.start (kStatus0), but the loop is collected with
// the addressed operation's result command.
KARVELLO_API int Hf15693SartReadOneBlockLoopWithoutUID(int fd, const unsigned char* address,
                                                       unsigned char block, unsigned char* status,
                                                       unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kReadOneBlockWithoutUid.start,
                    {kLoop, kWithoutUid, kIsoReadSingle, block}, {status});
}

// This one result function serves both the addressed and the non-addressed single-block loops.
KARVELLO_API int Hf15693GetResultFromReadOneBlockLoop(int fd, unsigned char* payload, int* length,
                                                      unsigned char* status,
                                                      unsigned char flag) noexcept {
    return CollectLoopResult(fd, flag, kReadOneBlock.result, {status, payload, length});
}

// The body is 13 bytes: mode, 0x22, 0x23, 8 UID bytes, block and cnt. cnt is passed through
// unchanged.
KARVELLO_API int Hf15693ReadMultiBlockOnceWithUID(int fd, const unsigned char* address,
                                                  unsigned char block, unsigned char cnt,
                                                  const unsigned char* uid, unsigned char* payload,
                                                  int* length, unsigned char* status,
                                                  unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kReadMultiBlock.once,
                    {kOnce, kWithUid, kIsoReadMultiple, Bytes(uid, kUidLen), block, cnt},
                    {status, payload, length});
}

// Same 13-byte body with kLoop as the mode.
KARVELLO_API int Hf15693SartReadMultiBlockLoopWithUID(int fd, const unsigned char* address,
                                                      unsigned char block, unsigned char cnt,
                                                      const unsigned char* uid,
                                                      unsigned char* status,
                                                      unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kReadMultiBlock.start,
                    {kLoop, kWithUid, kIsoReadMultiple, Bytes(uid, kUidLen), block, cnt}, {status});
}

// The body is 5 bytes: kOnce, 0x20, 0x23, block and cnt.
KARVELLO_API int Hf15693ReadMultiBlockOnceWithoutUID(int fd, const unsigned char* address,
                                                     unsigned char block, unsigned char cnt,
                                                     unsigned char* payload, int* length,
                                                     unsigned char* status,
                                                     unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kReadMultiBlockWithoutUid.once,
                    {kOnce, kWithoutUid, kIsoReadMultiple, block, cnt}, {status, payload, length});
}

// Starts with the non-addressed operation's start command; its data is collected through
// kReadMultiBlock.result.
KARVELLO_API int Hf15693SartReadMultiBlockLoopWithoutUID(int fd, const unsigned char* address,
                                                         unsigned char block, unsigned char cnt,
                                                         unsigned char* status,
                                                         unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kReadMultiBlockWithoutUid.start,
                    {kLoop, kWithoutUid, kIsoReadMultiple, block, cnt}, {status});
}

// Collects for both multi-block loop variants.
KARVELLO_API int Hf15693GetResultFromReadMultiBlockLoop(int fd, unsigned char* payload, int* length,
                                                        unsigned char* status,
                                                        unsigned char flag) noexcept {
    return CollectLoopResult(fd, flag, kReadMultiBlock.result, {status, payload, length});
}

// The body is 12 + kBlockLen bytes. data must hold kBlockLen bytes, and it follows block, matching
// the ISO order of UID, block, data.
KARVELLO_API int Hf15693WriteOneBlockOnceWithUID(int fd, const unsigned char* address,
                                                 unsigned char block, const unsigned char* data,
                                                 const unsigned char* uid, unsigned char* payload,
                                                 int* length, unsigned char* status,
                                                 unsigned char flag) noexcept {
    return Exchange(
        fd, address, flag, kWriteOneBlock.once,
        {kOnce, kWithUid, kIsoWriteSingle, Bytes(uid, kUidLen), block, Bytes(data, kBlockLen)},
        {status, payload, length});
}

// Same body as the once form with kLoop, and only a status is returned.
KARVELLO_API int Hf15693SartWriteOneBlockLoopWithUID(int fd, const unsigned char* address,
                                                     unsigned char block, const unsigned char* data,
                                                     const unsigned char* uid,
                                                     unsigned char* status,
                                                     unsigned char flag) noexcept {
    return Exchange(
        fd, address, flag, kWriteOneBlock.start,
        {kLoop, kWithUid, kIsoWriteSingle, Bytes(uid, kUidLen), block, Bytes(data, kBlockLen)},
        {status});
}

// This form uses kWriteOneBlock.once, the same command as the addressed form, unlike the
// non-addressed reads. The body is 4 + kBlockLen bytes.
KARVELLO_API int Hf15693WriteOneBlockOnceWithoutUID(int fd, const unsigned char* address,
                                                    unsigned char block, const unsigned char* data,
                                                    unsigned char* payload, int* length,
                                                    unsigned char* status,
                                                    unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kWriteOneBlock.once,
                    {kOnce, kWithoutUid, kIsoWriteSingle, block, Bytes(data, kBlockLen)},
                    {status, payload, length});
}

// The non-addressed write loop also starts with the addressed operation's command.
KARVELLO_API int Hf15693SartWriteOneBlockLoopWithoutUID(int fd, const unsigned char* address,
                                                        unsigned char block,
                                                        const unsigned char* data,
                                                        unsigned char* status,
                                                        unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kWriteOneBlock.start,
                    {kLoop, kWithoutUid, kIsoWriteSingle, block, Bytes(data, kBlockLen)}, {status});
}

// Collects for both write loop variants.
KARVELLO_API int Hf15693GetResultFromWriteOneBlockLoop(int fd, unsigned char* payload, int* length,
                                                       unsigned char* status,
                                                       unsigned char flag) noexcept {
    return CollectLoopResult(fd, flag, kWriteOneBlock.result, {status, payload, length});
}

// The body is 12 bytes: mode, 0x22, 0x22, 8 UID bytes and block; no data is sent.
KARVELLO_API int Hf15693LockOneBlockOnceWithUID(int fd, const unsigned char* address,
                                                unsigned char block, const unsigned char* uid,
                                                unsigned char* payload, int* length,
                                                unsigned char* status,
                                                unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kLockOneBlock.once,
                    {kOnce, kWithUid, kIsoLock, Bytes(uid, kUidLen), block},
                    {status, payload, length});
}

// Same 12-byte body with kLoop as the mode.
KARVELLO_API int Hf15693SartLockOneBlockLoopWithUID(int fd, const unsigned char* address,
                                                    unsigned char block, const unsigned char* uid,
                                                    unsigned char* status,
                                                    unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kLockOneBlock.start,
                    {kLoop, kWithUid, kIsoLock, Bytes(uid, kUidLen), block}, {status});
}

// The body is 4 bytes: kOnce, 0x20, 0x22 and block. It uses the same kLockOneBlock command as the
// addressed form.
KARVELLO_API int Hf15693LockOneBlockOnceWithoutUID(int fd, const unsigned char* address,
                                                   unsigned char block, unsigned char* payload,
                                                   int* length, unsigned char* status,
                                                   unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kLockOneBlock.once, {kOnce, kWithoutUid, kIsoLock, block},
                    {status, payload, length});
}

// Starts the non-addressed lock loop with kLockOneBlock.start.
KARVELLO_API int Hf15693SartLockOneBlockLoopWithoutUID(int fd, const unsigned char* address,
                                                       unsigned char block, unsigned char* status,
                                                       unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kLockOneBlock.start, {kLoop, kWithoutUid, kIsoLock, block},
                    {status});
}

// Collects for both lock loop variants with kLockOneBlock.result.
KARVELLO_API int Hf15693GetResultFromLockOneBlockLoop(int fd, unsigned char* payload, int* length,
                                                      unsigned char* status,
                                                      unsigned char flag) noexcept {
    return CollectLoopResult(fd, flag, kLockOneBlock.result, {status, payload, length});
}

}  // extern "C"

// HF inventory and the basic ISO 14443A operations: inventory, find tag, read one block, read
// several blocks, write one block.
#include "Karvello_API2.h"
#include "commands/hf_operation.h"

namespace {
using namespace karvello;
using namespace karvello::hf;

// The HF inventory reports a found card with status 0, 5 or 6.
constexpr Statuses kHfFound{3, {0x00, 0x05, 0x06}};

// The HF inventory is the only operation in this file that overrides success statuses: Once and
// the loop result accept 0, 5 or 6 through kHfFound, while the loop start keeps the default start
// set from OperationSpec.
constexpr Operation kHfInventory =
    MakeOperation({.code = 0x91, .once = kHfFound, .result = kHfFound});
// These five ISO 14443A operations take every OperationSpec default: Once and result accept the
// kStatus0 set, the loop start accepts kStatus1, and Once and result copy the whole data field.
constexpr Operation kInventory = MakeOperation({.code = 0x22});
constexpr Operation kFindTag = MakeOperation({.code = 0x23});
constexpr Operation kReadOneBlock = MakeOperation({.code = 0x30});
constexpr Operation kReadMultiBlock = MakeOperation({.code = 0x31});
constexpr Operation kWrite = MakeOperation({.code = 0x32});

}  // namespace

extern "C" {

// The request body is the single byte kOnce; status, payload and length are all filled from the
// reply.
KARVELLO_API int UhfHfInventorySingleTagOnce(int fd, const unsigned char* address,
                                             unsigned char* payload, int* length,
                                             unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kHfInventory.once, {kOnce}, {status, payload, length});
}

// Unlike the 14443A loop starts, which hard-code kLoop, this sends the caller's mode byte
// unchanged as the whole body, so the caller chooses how the module runs the loop; only status is
// filled.
KARVELLO_API int UhfHfStartInventoryLoop(int fd, const unsigned char* address, unsigned char mode,
                                         unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kHfInventory.start, {mode}, {status});
}

// Takes no address and sends no request; it reads one reply of a loop begun with
// UhfHfStartInventoryLoop on the same fd, accepting statuses 0, 5 or 6.
KARVELLO_API int UhfHfGetResultFromInventoryLoop(int fd, unsigned char* payload, int* length,
                                                 unsigned char* status,
                                                 unsigned char flag) noexcept {
    return CollectLoopResult(fd, flag, kHfInventory.result, {status, payload, length});
}

// The body is the single mode byte kOnce, and the reply's whole data field goes to payload with
// its size in length.
KARVELLO_API int Hf14443AInventorySingleTagOnce(int fd, const unsigned char* address,
                                                unsigned char* payload, int* length,
                                                unsigned char* status,
                                                unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kInventory.once, {kOnce}, {status, payload, length});
}

// Replies of the loop are then taken one call at a time with Hf14443AGetResultFromInventoryLoop on
// the same fd.
KARVELLO_API int Hf14443AStartInventoryLoop(int fd, const unsigned char* address,
                                            unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kInventory.start, {kLoop}, {status});
}

KARVELLO_API int Hf14443AGetResultFromInventoryLoop(int fd, unsigned char* payload, int* length,
                                                    unsigned char* status,
                                                    unsigned char flag) noexcept {
    return CollectLoopResult(fd, flag, kInventory.result, {status, payload, length});
}

// Same request shape as Hf14443AInventorySingleTagOnce, a lone kOnce byte, but under command code
// 0x23 instead of 0x22.
KARVELLO_API int Hf14443AFindTagOnce(int fd, const unsigned char* address, unsigned char* payload,
                                     int* length, unsigned char* status,
                                     unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kFindTag.once, {kOnce}, {status, payload, length});
}

KARVELLO_API int Hf14443AStartFindTagLoop(int fd, const unsigned char* address,
                                          unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kFindTag.start, {kLoop}, {status});
}

// Accepts only the kStatus0 set, and frames are matched by kFindTag.result, which shares code 0x23
// with the find-tag request.
KARVELLO_API int Hf14443AGetResultFromFindTagLoop(int fd, unsigned char* payload, int* length,
                                                  unsigned char* status,
                                                  unsigned char flag) noexcept {
    return CollectLoopResult(fd, flag, kFindTag.result, {status, payload, length});
}

// The body is 6 bytes: kOnce, kPasswordLen (4) bytes taken from password, then the block number,
// so password must point to at least 4 bytes.
KARVELLO_API int Hf14443AReadOneBlockOnce(int fd, const unsigned char* address,
                                          const unsigned char* password, unsigned char block,
                                          unsigned char* payload, int* length,
                                          unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kReadOneBlock.once,
                    {kOnce, Bytes(password, kPasswordLen), block}, {status, payload, length});
}

// Same 6-byte body as the Once form with kLoop in place of kOnce; block 4, for example, gives 01,
// the four password bytes, then 04.
KARVELLO_API int Hf14443AStartReadOneBlockLoop(int fd, const unsigned char* address,
                                               const unsigned char* password, unsigned char block,
                                               unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kReadOneBlock.start,
                    {kLoop, Bytes(password, kPasswordLen), block}, {status});
}

KARVELLO_API int Hf14443AGetResultFromReadOneBlockLoop(int fd, unsigned char* payload, int* length,
                                                       unsigned char* status,
                                                       unsigned char flag) noexcept {
    return CollectLoopResult(fd, flag, kReadOneBlock.result, {status, payload, length});
}

// The body is 7 bytes: kOnce, 4 password bytes, the first block, then cnt; the reply's data field
// is copied whole to payload.
KARVELLO_API int Hf14443AReadMultiBlockOnce(int fd, const unsigned char* address,
                                            const unsigned char* password, unsigned char block,
                                            unsigned char cnt, unsigned char* payload, int* length,
                                            unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kReadMultiBlock.once,
                    {kOnce, Bytes(password, kPasswordLen), block, cnt}, {status, payload, length});
}

// Identical layout to the Once form with kLoop as the mode byte; results are taken later with
// Hf14443AGetResultFromReadMultiBlockLoop.
KARVELLO_API int Hf14443AStartReadMultiBlockLoop(int fd, const unsigned char* address,
                                                 const unsigned char* password, unsigned char block,
                                                 unsigned char cnt, unsigned char* status,
                                                 unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kReadMultiBlock.start,
                    {kLoop, Bytes(password, kPasswordLen), block, cnt}, {status});
}

KARVELLO_API int Hf14443AGetResultFromReadMultiBlockLoop(int fd, unsigned char* payload,
                                                         int* length, unsigned char* status,
                                                         unsigned char flag) noexcept {
    return CollectLoopResult(fd, flag, kReadMultiBlock.result, {status, payload, length});
}

// The body is 11 bytes: kOnce, 4 password bytes, block, then exactly kBlockLen (4) bytes from
// data, so data must hold at least 4 bytes and only the first 4 are sent.
KARVELLO_API int Hf14443AWriteOnce(int fd, const unsigned char* address,
                                   const unsigned char* password, unsigned char block,
                                   const unsigned char* data, unsigned char* payload, int* length,
                                   unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kWrite.once,
                    {kOnce, Bytes(password, kPasswordLen), block, Bytes(data, kBlockLen)},
                    {status, payload, length});
}

// Same 11-byte body with kLoop as the mode byte; there is no payload parameter because the loop
// start fills only status.
KARVELLO_API int Hf14443AStartWriteLoop(int fd, const unsigned char* address,
                                        const unsigned char* password, unsigned char block,
                                        const unsigned char* data, unsigned char* status,
                                        unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kWrite.start,
                    {kLoop, Bytes(password, kPasswordLen), block, Bytes(data, kBlockLen)},
                    {status});
}

KARVELLO_API int Hf14443AGetResultFromWriteLoop(int fd, unsigned char* payload, int* length,
                                                unsigned char* status,
                                                unsigned char flag) noexcept {
    return CollectLoopResult(fd, flag, kWrite.result, {status, payload, length});
}

}  // extern "C"

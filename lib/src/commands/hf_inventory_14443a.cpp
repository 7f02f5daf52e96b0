// HF inventory and the basic ISO 14443A operations: inventory, find tag, read one block, read
// several blocks, write one block.
#include "Karvello_API2.h"
#include "commands/call.h"

using namespace karvello;

extern "C" {

// Sends the command with no parameters of its own. The module's status byte goes to *status, and
// the reply's data field is copied into payload with its size in *length, so payload must have
// room for whatever the inventory answers.
KARVELLO_API int UhfHfInventorySingleTagOnce(int fd, const unsigned char* address,
                                             unsigned char* payload, int* length,
                                             unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfHfInventorySingleTagOnce>(fd, address, flag, {status, payload, length});
}

// The one parameter is mode, sent as a single byte. The Out carries only status because starting a
// loop copies no data. The loop's frames are collected afterwards, one at a time, by the
// GetResultFrom...Loop functions.
KARVELLO_API int UhfHfStartInventoryLoop(int fd, const unsigned char* address, unsigned char mode,
                                         unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfHfStartInventoryLoop>(fd, address, flag, {status}, mode);
}

// This is the ISO 14443A counterpart of the UHF/HF single inventory. It also sends no parameters
// and copies the reply's data field into payload and *length.
KARVELLO_API int Hf14443AInventorySingleTagOnce(int fd, const unsigned char* address,
                                                unsigned char* payload, int* length,
                                                unsigned char* status,
                                                unsigned char flag) noexcept {
    return Call<Fn::Hf14443AInventorySingleTagOnce>(fd, address, flag, {status, payload, length});
}

// This starts the 14443A inventory loop and reports only the status byte. Tags found by the loop
// come later as loop frames, not through this call.
KARVELLO_API int Hf14443AStartInventoryLoop(int fd, const unsigned char* address,
                                            unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::Hf14443AStartInventoryLoop>(fd, address, flag, {status});
}

// This looks for a tag once with no parameters. Whatever the reply's data field holds is copied
// into payload, with its size in *length.
KARVELLO_API int Hf14443AFindTagOnce(int fd, const unsigned char* address, unsigned char* payload,
                                     int* length, unsigned char* status,
                                     unsigned char flag) noexcept {
    return Call<Fn::Hf14443AFindTagOnce>(fd, address, flag, {status, payload, length});
}

// This is the loop form of the find-tag command. Only the status byte comes back here, and each
// later find arrives as a loop frame.
KARVELLO_API int Hf14443AStartFindTagLoop(int fd, const unsigned char* address,
                                          unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::Hf14443AStartFindTagLoop>(fd, address, flag, {status});
}

// Exactly kPasswordLen bytes are read from password, whatever the tag, so the pointer must cover
// that many. The one-byte block follows the password in the request. The block's data comes back
// through payload and *length.
KARVELLO_API int Hf14443AReadOneBlockOnce(int fd, const unsigned char* address,
                                          const unsigned char* password, unsigned char block,
                                          unsigned char* payload, int* length,
                                          unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::Hf14443AReadOneBlockOnce>(fd, address, flag, {status, payload, length},
                                              Bytes(password, kPasswordLen), block);
}

// The parameter bytes are built the same way as in the Once form: password, then block. Only the
// status of starting the loop is reported.
KARVELLO_API int Hf14443AStartReadOneBlockLoop(int fd, const unsigned char* address,
                                               const unsigned char* password, unsigned char block,
                                               unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::Hf14443AStartReadOneBlockLoop>(fd, address, flag, {status},
                                                   Bytes(password, kPasswordLen), block);
}

// The request carries password, block and then cnt, each of the last two as a single byte. Their
// meaning is the module's. All of the returned data lands in one payload, so it must fit what the
// module sends for cnt blocks.
KARVELLO_API int Hf14443AReadMultiBlockOnce(int fd, const unsigned char* address,
                                            const unsigned char* password, unsigned char block,
                                            unsigned char cnt, unsigned char* payload, int* length,
                                            unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::Hf14443AReadMultiBlockOnce>(fd, address, flag, {status, payload, length},
                                                Bytes(password, kPasswordLen), block, cnt);
}

// This is the loop form of the multi-block read, with the same parameter bytes as the Once form.
// It reports only status.
KARVELLO_API int Hf14443AStartReadMultiBlockLoop(int fd, const unsigned char* address,
                                                 const unsigned char* password, unsigned char block,
                                                 unsigned char cnt, unsigned char* status,
                                                 unsigned char flag) noexcept {
    return Call<Fn::Hf14443AStartReadMultiBlockLoop>(fd, address, flag, {status},
                                                     Bytes(password, kPasswordLen), block, cnt);
}

// Both buffers are read at fixed sizes: kPasswordLen bytes from password and kBlockLen bytes from
// data. The order is password, block, data. The module's reply data is copied into payload and
// *length.
KARVELLO_API int Hf14443AWriteOnce(int fd, const unsigned char* address,
                                   const unsigned char* password, unsigned char block,
                                   const unsigned char* data, unsigned char* payload, int* length,
                                   unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::Hf14443AWriteOnce>(fd, address, flag, {status, payload, length},
                                       Bytes(password, kPasswordLen), block,
                                       Bytes(data, kBlockLen));
}

// This is the loop form of the block write, with the same three parameters in the same order. Only
// the status of starting the loop is returned.
KARVELLO_API int Hf14443AStartWriteLoop(int fd, const unsigned char* address,
                                        const unsigned char* password, unsigned char block,
                                        const unsigned char* data, unsigned char* status,
                                        unsigned char flag) noexcept {
    return Call<Fn::Hf14443AStartWriteLoop>(
        fd, address, flag, {status}, Bytes(password, kPasswordLen), block, Bytes(data, kBlockLen));
}

}  // extern "C"

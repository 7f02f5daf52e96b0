// Super write and super read: words from a start address, with neither bank nor tag identifier.
#include "Karvello_API2.h"
#include "commands/call.h"

namespace {
using namespace karvello;

// mode, ptr[0..1], cnt[0..1], then the data words of a write
template <Fn F>
int SuperRequest(int fd, const unsigned char* address, unsigned char flag, const unsigned char* ptr,
                 const unsigned char* cnt, Piece words, const Out& out) noexcept {
    // ptr and cnt are each taken as exactly two bytes and sent as given; with words empty, a read
    // carries nothing after them.
    return Call<F>(fd, address, flag, out, Bytes(ptr, 2), Bytes(cnt, 2), words);
}

}  // namespace

extern "C" {

// data must hold two bytes per word of the big-endian count in cnt, which is what the JNI Words
// kind requires: cnt {0x00, 0x03} needs 6 bytes of data.
KARVELLO_API int UhfSuperWriteOnce(int fd, const unsigned char* address, const unsigned char* ptr,
                                   const unsigned char* cnt, const unsigned char* data,
                                   unsigned char* payload, int* length, unsigned char* status,
                                   unsigned char flag) noexcept {
    return SuperRequest<Fn::UhfSuperWriteOnce>(
        fd, address, flag, ptr, cnt, Bytes(data, WordBytes(cnt)), {status, payload, length});
}

// Sends the same request as the one-shot write, but only the status comes back here; the loop's
// frames are collected afterwards through CollectLoopResult.
KARVELLO_API int UhfStartSuperWriteLoop(int fd, const unsigned char* address,
                                        const unsigned char* ptr, const unsigned char* cnt,
                                        const unsigned char* data, unsigned char* status,
                                        unsigned char flag) noexcept {
    return SuperRequest<Fn::UhfStartSuperWriteLoop>(fd, address, flag, ptr, cnt,
                                                    Bytes(data, WordBytes(cnt)), {status});
}

// No data words follow cnt; the reply's data comes back in payload, with its count in length.
KARVELLO_API int UhfSuperReadOnce(int fd, const unsigned char* address, const unsigned char* ptr,
                                  const unsigned char* cnt, unsigned char* payload, int* length,
                                  unsigned char* status, unsigned char flag) noexcept {
    return SuperRequest<Fn::UhfSuperReadOnce>(fd, address, flag, ptr, cnt, kNoBytes,
                                              {status, payload, length});
}

// Starts the read loop with the same request as UhfSuperReadOnce and takes back only the status.
KARVELLO_API int UhfStartSuperReadLoop(int fd, const unsigned char* address,
                                       const unsigned char* ptr, const unsigned char* cnt,
                                       unsigned char* status, unsigned char flag) noexcept {
    return SuperRequest<Fn::UhfStartSuperReadLoop>(fd, address, flag, ptr, cnt, kNoBytes, {status});
}

}  // extern "C"

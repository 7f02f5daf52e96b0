// Firmware update: one command code, a mode byte per step (request, check, size, packet, finish).
// The caller cuts the image into packets; the module learns a packet's length from the frame's
// header length, so packLen itself is not sent.
#include "Karvello_API2.h"
#include "commands/call.h"

using namespace karvello;

extern "C" {

KARVELLO_API int UhfUpdateRequest(int fd, const unsigned char* address, unsigned char* payload,
                                  int* length, unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfUpdateRequest>(fd, address, flag, {status, payload, length});
}

KARVELLO_API int UhfUpdateCheck(int fd, const unsigned char* address, const unsigned char* rn,
                                unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfUpdateCheck>(fd, address, flag, {status}, Bytes(rn, 4));
}

KARVELLO_API int UhfUpdateSendSize(int fd, const unsigned char* address,
                                   const unsigned char* filesize, unsigned char* status,
                                   unsigned char flag) noexcept {
    return Call<Fn::UhfUpdateSendSize>(fd, address, flag, {status}, Bytes(filesize, 4));
}

KARVELLO_API int UhfUpdateSendPack(int fd, const unsigned char* address,
                                   const unsigned char* packIndex, int packLen,
                                   unsigned char lastpack, const unsigned char* package,
                                   unsigned char* status, unsigned char flag) noexcept {
    return Call<Fn::UhfUpdateSendPack>(fd, address, flag, {status}, Bytes(packIndex, 2), lastpack,
                                       Bytes(package, packLen));
}

KARVELLO_API int UhfUpdateFinish(int fd, const unsigned char* address, unsigned char* status,
                                 unsigned char flag) noexcept {
    return Call<Fn::UhfUpdateFinish>(fd, address, flag, {status});
}

}  // extern "C"

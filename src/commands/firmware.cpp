// Firmware update: one command code, a mode byte per step (request, check, size, packet, finish).
// The caller cuts the image into packets; the module learns a packet's length from the frame's
// header length, so packLen itself is not sent.
#include "Karvello_API2.h"
#include "link/transaction.h"

namespace {
using namespace karvello;

constexpr std::uint8_t kUpdateCode = 0x09;
constexpr Command kUpdateRequest{.code = kUpdateCode, .timeout_ms = 2000, .copy = Copy::WholeField};
constexpr Command kUpdateCheck{.code = kUpdateCode, .timeout_ms = 2000};
// The module may erase flash before answering the size and write it before answering a packet.
constexpr Command kUpdateSendSize{.code = kUpdateCode, .timeout_ms = 8000};
constexpr Command kUpdateSendPack{.code = kUpdateCode, .timeout_ms = 8000};
constexpr Command kUpdateFinish{.code = kUpdateCode, .timeout_ms = 2000};

}  // namespace

extern "C" {

KARVELLO_API int UhfUpdateRequest(int fd, const unsigned char* address, unsigned char* payload,
                                  int* length, unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kUpdateRequest, {0x00}, {status, payload, length});
}

KARVELLO_API int UhfUpdateCheck(int fd, const unsigned char* address, const unsigned char* rn,
                                unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kUpdateCheck, {0x01, Bytes(rn, 4)}, {status});
}

KARVELLO_API int UhfUpdateSendSize(int fd, const unsigned char* address,
                                   const unsigned char* filesize, unsigned char* status,
                                   unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kUpdateSendSize, {0x02, Bytes(filesize, 4)}, {status});
}

KARVELLO_API int UhfUpdateSendPack(int fd, const unsigned char* address,
                                   const unsigned char* packIndex, int packLen,
                                   unsigned char lastpack, const unsigned char* package,
                                   unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kUpdateSendPack,
                    {0x03, Bytes(packIndex, 2), lastpack, Bytes(package, packLen)}, {status});
}

KARVELLO_API int UhfUpdateFinish(int fd, const unsigned char* address, unsigned char* status,
                                 unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kUpdateFinish, {0x04}, {status});
}

}  // extern "C"

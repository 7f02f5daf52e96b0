/*
 * Receives a plain, unciphered frame through the shared receive loop, starting with bytes already
 * held in the port's buffer, and exports that as ReceiveCommand.
 */
#include "Karvello_API2.h"
#include "link/line_buffer.h"
#include "link/log.h"
#include "link/receive_loop.h"
#include "link/receivers.h"

namespace karvello {

int ReceivePlain(int fd, unsigned char* frame, int* frameLen, unsigned int timeout,
                 bool after_request, bool bulk) noexcept {
    ClearStream clear;
    const bool log = log::FrameLogEnabled();
    // Bulk reading is turned off while the frame log is on, since its lines need the reads that
    // end at the frame.
    return ReceiveFrame(
        fd, frame, frameLen, timeout, clear,
        {.log = log, .after_request = after_request, .buffer = BufferOf(fd), .bulk = bulk && !log});
}

}  // namespace karvello

extern "C" KARVELLO_API int ReceiveCommand(int fd, unsigned char* frame, int* frameLen,
                                           unsigned int timeout) noexcept {
    // No request has just gone out, so reading starts at once, not in bulk.
    return karvello::ReceivePlain(fd, frame, frameLen, timeout, false);
}

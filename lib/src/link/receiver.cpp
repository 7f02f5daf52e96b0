#include "Karvello_API2.h"
#include "link/log.h"
#include "link/receive_loop.h"
#include "link/receivers.h"

namespace karvello {

int ReceivePlain(int fd, unsigned char* frame, int* frameLen, unsigned int timeout,
                 bool after_request) noexcept {
    ClearStream clear;
    return ReceiveFrame(fd, frame, frameLen, timeout, clear,
                        {.log = log::FrameLogEnabled(), .after_request = after_request});
}

}  // namespace karvello

extern "C" KARVELLO_API int ReceiveCommand(int fd, unsigned char* frame, int* frameLen,
                                           unsigned int timeout) noexcept {
    return karvello::ReceivePlain(fd, frame, frameLen, timeout, false);
}

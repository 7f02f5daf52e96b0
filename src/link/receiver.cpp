/*
 * The plain receiver runs the shared frame loop with a pass-through stream. It writes frame lines
 * only while the frame log is enabled.
 */
#include "Karvello_API2.h"
#include "link/log.h"
#include "link/receive_loop.h"

extern "C" KARVELLO_API int ReceiveCommand(int fd, unsigned char* frame, int* frameLen,
                                           unsigned int timeout) noexcept {
    karvello::ClearStream clear;
    return karvello::ReceiveFrame(fd, frame, frameLen, timeout, clear,
                                  {karvello::log::FrameLogEnabled()});
}

// The plain and the secure receiver behind ReceiveCommand and ReceiveCommandSafe, for the
// transaction. Both take what the port's buffer holds first. after_request and bulk as
// ReceiveOptions has them: a request has just gone out, so the reply is waited for before the
// first read; a loop's frame is read in bulk (unless a log is on, whose lines need the reads that
// end at the frame).
#pragma once

namespace karvello {

int ReceivePlain(int fd, unsigned char* frame, int* frameLen, unsigned int timeout,
                 bool after_request, bool bulk = false) noexcept;
int ReceiveSecure(int fd, unsigned char* frame, int* frameLen, unsigned int timeout,
                  bool after_request, bool bulk = false) noexcept;

}  // namespace karvello

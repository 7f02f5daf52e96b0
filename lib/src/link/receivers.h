// The plain and the secure receiver behind ReceiveCommand and ReceiveCommandSafe, for the
// transaction: after_request as ReceiveOptions has it (a request has just gone out, so the reply
// is waited for before the first read).
#pragma once

namespace karvello {

int ReceivePlain(int fd, unsigned char* frame, int* frameLen, unsigned int timeout,
                 bool after_request) noexcept;
int ReceiveSecure(int fd, unsigned char* frame, int* frameLen, unsigned int timeout,
                  bool after_request) noexcept;

}  // namespace karvello

#include "exchange/transaction.h"

#include "Karvello_API2.h"
#include "exchange/reply.h"
#include "link/last_error.h"
#include "link/receivers.h"

namespace karvello {

int BuildRequest(unsigned char* frame, const unsigned char* address, unsigned char flag,
                 std::uint8_t code, const Piece* params, int count) noexcept {
    const bool addressed = (flag & kFlagAddress) != 0;
    // Sent without the address, the request would reach every module on the line, and the
    // reply would then be read with the addressed layout.
    if (addressed && address == nullptr) return -1;
    return BuildFrame(frame, addressed ? address : nullptr, code, params, count);
}

int SendFrame(int fd, unsigned char flag, const unsigned char* frame, int n) noexcept {
    return IsSecure(flag) ? SendCommandSafe(fd, frame, n) : SendCommand(fd, frame, n);
}

int TakeReply(int fd, unsigned char flag, const Command& cmd, const Out& out, bool after_request,
              bool bulk) noexcept {
    // Zeroed so that a first-data-byte copy from a reply read with the wrong layout copies a
    // defined byte.
    unsigned char reply[kFrameBufferSize] = {};
    int size = 0;
    // The receivers leave the reason: KARVELLO_OK with a frame, else why there was none.
    const int ok = IsSecure(flag)
                       ? ReceiveSecure(fd, reply, &size, cmd.timeout_ms, after_request, bulk)
                       : ReceivePlain(fd, reply, &size, cmd.timeout_ms, after_request, bulk);
    if (ok == 0) return 0;
    switch (DecodeReply(reply, size, flag, cmd, out)) {
        case Verdict::Ok:
            return 1;
        case Verdict::WrongCode:
            return WithReason(0, KARVELLO_E_WRONG_CODE);
        case Verdict::Status:
            break;
    }
    return WithReason(0, KARVELLO_E_STATUS);
}

int Exchange(int fd, const unsigned char* address, unsigned char flag, const Command& cmd,
             const Piece* params, int count, const Out& out) noexcept {
    unsigned char request[kFrameBufferSize];
    const int n = BuildRequest(request, address, flag, cmd.code, params, count);
    *out.status = 0xFF;
    // Would not fit a frame, or has no address to carry: nothing goes on the line.
    if (n < 0) return WithReason(0, KARVELLO_E_ARGUMENT);
    if (SendFrame(fd, flag, request, n) == 0) return 0;  // the sender left the reason
    return TakeReply(fd, flag, cmd, out, true, false);
}

int CollectLoopResult(int fd, unsigned char flag, const Command& cmd, const Out& out) noexcept {
    *out.status = 0xFF;
    // A loop's frames come back to back: read what the line holds, hand out one frame a call.
    return TakeReply(fd, flag, cmd, out, false, true);
}

bool DiscardUntilEcho(int fd, unsigned char flag, std::uint8_t code,
                      const Deadline& deadline) noexcept {
    const int at = 3 + AddressShift(flag);
    unsigned char frame[kFrameBufferSize];
    for (;;) {
        const std::int64_t left_ns = deadline.LeftNs();
        if (left_ns < 0) return false;
        // Rounded up, so that the last fraction of a millisecond is waited for too.
        const auto left_ms = static_cast<unsigned int>((left_ns + 999'999) / 1'000'000);
        int size = 0;
        if (ReceiveCommand(fd, frame, &size, left_ms) == 1) {
            if (frame[at] == code) return true;
            continue;  // a frame of the loop, or another late reply
        }
        // A corrupt frame ends its receive at once and may be followed by the echo; a hang-up,
        // an unusable descriptor or the end of the limit end the drain.
        if (LastError() != KARVELLO_E_BAD_CRC) return false;
    }
}

}  // namespace karvello

#include "exchange/transaction.h"

#include <cstring>

#include "Karvello_API2.h"

namespace karvello {

int BuildRequest(unsigned char* frame, const unsigned char* address, unsigned char flag,
                 std::uint8_t code, const Piece* params, int count) noexcept {
    return BuildFrame(frame, (flag & kFlagAddress) != 0 ? address : nullptr, code, params, count);
}

int SendFrame(int fd, unsigned char flag, const unsigned char* frame, int n) noexcept {
    return IsSecure(flag) ? SendCommandSafe(fd, frame, n) : SendCommand(fd, frame, n);
}

int TakeReply(int fd, unsigned char flag, const Command& cmd, const Out& out) noexcept {
    // Zeroed so that a first-data-byte copy from a reply read with the wrong layout copies a
    // defined byte.
    unsigned char reply[kFrameBufferSize] = {};
    int size = 0;
    const int ok = IsSecure(flag) ? ReceiveCommandSafe(fd, reply, &size, cmd.timeout_ms)
                                  : ReceiveCommand(fd, reply, &size, cmd.timeout_ms);
    if (ok == 0) return 0;
    const int shift = AddressShift(flag);
    const bool echo = reply[3 + shift] == cmd.code;
    if (!echo && cmd.order == Order::EchoFirst) return 0;

    const std::uint8_t status = reply[4 + shift];
    *out.status = status;
    switch (cmd.copy) {
        case Copy::None:
            break;
        case Copy::WholeField: {
            // A reply read with the wrong layout can make this negative; it is reported as is.
            const int field = size - kMinReplyFrame - shift;
            *out.length = field;
            if (field > 0) std::memcpy(out.payload, reply + 5 + shift, static_cast<size_t>(field));
            break;
        }
        case Copy::FirstByte:
            out.payload[0] = reply[5 + shift];
            *out.length = 1;
            break;
    }
    return echo && cmd.ok.Contains(status) ? 1 : 0;
}

int Exchange(int fd, const unsigned char* address, unsigned char flag, const Command& cmd,
             const Piece* params, int count, const Out& out) noexcept {
    unsigned char request[kFrameBufferSize];
    const int n = BuildRequest(request, address, flag, cmd.code, params, count);
    *out.status = 0xFF;
    if (n < 0) return 0;  // would not fit a frame: nothing goes on the line
    if (SendFrame(fd, flag, request, n) == 0) return 0;
    return TakeReply(fd, flag, cmd, out);
}

int CollectLoopResult(int fd, unsigned char flag, const Command& cmd, const Out& out) noexcept {
    *out.status = 0xFF;
    return TakeReply(fd, flag, cmd, out);
}

}  // namespace karvello

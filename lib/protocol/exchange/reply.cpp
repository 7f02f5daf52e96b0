/*
 * Reads the echoed code and the status byte at offsets 3 and 4, two bytes later when the flag
 * carries the address bit, stores the status and copy as the command's rows say, then rules on the
 * echo and the status.
 */
#include "exchange/reply.h"

#include <cstring>

namespace karvello {

Verdict DecodeReply(const std::uint8_t* reply, int size, unsigned char flag, const Command& cmd,
                    const Out& out) noexcept {
    const int shift = AddressShift(flag);
    const bool echo = reply[3 + shift] == cmd.code;
    // StatusFirst commands fall through here, so an echo mismatch is reported only after the
    // status and copy are stored.
    if (!echo && cmd.order == Order::EchoFirst) return Verdict::WrongCode;

    const std::uint8_t status = reply[4 + shift];
    *out.status = status;
    switch (cmd.copy) {
        case Copy::None:
            break;
        case Copy::WholeField: {
            // A reply read with the wrong layout can make this negative; it is reported as is.
            const int field = size - kMinReplyFrame - shift;
            *out.length = field;
            // Example: with no address, a frame of kMinReplyFrame + 2 bytes gives a field of 2,
            // copied from offset 5.
            if (field > 0) std::memcpy(out.payload, reply + 5 + shift, static_cast<size_t>(field));
            break;
        }
        case Copy::FirstByte:
            out.payload[0] = reply[5 + shift];
            *out.length = 1;
            break;
    }
    if (!echo) return Verdict::WrongCode;
    return cmd.ok.Contains(status) ? Verdict::Ok : Verdict::Status;
}

}  // namespace karvello

#include "link/frame.h"

#include <cstring>

namespace karvello {

int BuildFrame(std::uint8_t* out, const std::uint8_t* address, std::uint8_t code,
               const Piece* pieces, int count) noexcept {
    const int shift = address != nullptr ? 2 : 0;
    int total = 6 + shift;  // head, 2 header bytes, code, 2 trailer bytes
    for (int i = 0; i < count; ++i) {
        // Compared with the room left rather than added first: a sum of caller lengths could
        // overflow (long is as narrow as int on 32-bit ARM).
        if (pieces[i].len < 0 || pieces[i].len > kMaxFrame - total) return -1;
        total += pieces[i].len;
    }
    const int n = total;
    const int last = n - 1;
    out[0] = kFrameHead;
    out[1] = static_cast<std::uint8_t>((address != nullptr ? 0x80 : 0x00) | ((last >> 3) & 0x7F));
    out[2] = static_cast<std::uint8_t>((last & 7) << 5);
    out[2] = static_cast<std::uint8_t>(out[2] | HeaderCrc5(out[1], out[2]));
    int at = 3;
    if (address != nullptr) {
        out[at++] = address[0];
        out[at++] = address[1];
    }
    out[at++] = code;
    for (int i = 0; i < count; ++i) {
        const Piece& p = pieces[i];
        if (p.data == nullptr && p.len == 1) {
            out[at++] = p.value;
        } else if (p.len > 0) {
            // A run of len > 1 bytes always points at the caller's buffer, which the API requires.
            std::memcpy(out + at, p.data,  // NOLINT(clang-analyzer-core.NonNullParamChecker)
                        static_cast<std::size_t>(p.len));
            at += p.len;
        }
    }
    const std::uint16_t crc = Crc16(out, static_cast<std::size_t>(at));
    out[at++] = static_cast<std::uint8_t>(crc >> 8);
    out[at++] = static_cast<std::uint8_t>(crc & 0xFF);
    return at;
}

bool FrameValid(const std::uint8_t* buf, int n) noexcept {
    if (n < kMinReplyFrame || n > kMaxFrame || buf[0] != kFrameHead) return false;
    if (!HeaderAcceptable(buf[1], buf[2]) || LastIndex(buf[1], buf[2]) + 1 != n) return false;
    const std::uint16_t crc = Crc16(buf, static_cast<std::size_t>(n - 2));
    return buf[n - 2] == (crc >> 8) && buf[n - 1] == (crc & 0xFF);
}

}  // namespace karvello

// Frame layout shared by requests and replies, in both directions and on both channels:
//
//   index  0      1               2                 3,4 (A=2)   3+A    4+A ..  L-2   L-1  L
//        +------+---------------+-----------------+-----------+------+-------------+----------+
//        | 0x55 |a| L bits 9..3 |L 2..0| CRC-5    | address   | code | params or   | CRC-16   |
//        |      | | (7 bits)    |(3)   | (5 bits) | (optional)|      | status+data | hi  lo   |
//        +------+---------------+-----------------+-----------+------+-------------+----------+
//
// L is the index of the last byte (frame size L + 1, at most 1024). The CRC-5 covers the first
// 19 bits, the CRC-16 every byte before the trailer. A is 2 when the address flag (a) is set.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "link/crc.h"

namespace karvello {

inline constexpr int kMaxFrame = 1024;         // L at most 1023
inline constexpr int kFrameBufferSize = 1025;  // every frame buffer of the system
inline constexpr int kMinReplyFrame = 7;       // head, header, code, status, trailer
inline constexpr int kMinRequestFrame = 6;     // head, header, code, trailer
inline constexpr std::uint8_t kFrameHead = 0x55;
inline constexpr std::uint8_t kFlagSecure = 0x80;
inline constexpr std::uint8_t kFlagAddress = 0x40;

// One run of body bytes: a single byte held by value, or len bytes at data.
struct Piece {
    const std::uint8_t* data;
    int len;
    std::uint8_t value;

    constexpr Piece(std::uint8_t v) noexcept : data(nullptr), len(1), value(v) {}  // NOLINT
    constexpr Piece(const std::uint8_t* p, int n) noexcept : data(p), len(n), value(0) {}
};

// A run of n caller bytes (n may be negative, which makes the frame unbuildable).
inline Piece Bytes(const unsigned char* p, int n) noexcept {
    return {p, n};
}

constexpr int LastIndex(std::uint8_t b1, std::uint8_t b2) noexcept {
    return ((b1 & 0x7F) << 3) | (b2 >> 5);
}

// A header a receiver accepts: its CRC-5 matches and the frame is at least min_frame bytes long
// (a reply must hold a command code and a status byte, a request a command code). Shorter
// headers are treated as noise.
constexpr bool HeaderAcceptable(std::uint8_t b1, std::uint8_t b2,
                                int min_frame = kMinReplyFrame) noexcept {
    return (b2 & 0x1F) == HeaderCrc5(b1, b2) && LastIndex(b1, b2) >= min_frame - 1;
}

// Writes head, header (with the address flag when address is not null), the address, code and
// the pieces, then the CRC-16, into out (kFrameBufferSize bytes). Returns the frame size, or -1
// when a piece has a negative length or the frame would exceed kMaxFrame bytes; nothing of out
// is promised then.
int BuildFrame(std::uint8_t* out, const std::uint8_t* address, std::uint8_t code,
               const Piece* pieces, int count) noexcept;

inline int BuildFrame(std::uint8_t* out, const std::uint8_t* address, std::uint8_t code,
                      std::initializer_list<Piece> pieces) noexcept {
    return BuildFrame(out, address, code, pieces.begin(), static_cast<int>(pieces.size()));
}

// Verifies a complete frame in buf of size n: head, acceptable header, L + 1 == n, trailer.
bool FrameValid(const std::uint8_t* buf, int n) noexcept;

}  // namespace karvello

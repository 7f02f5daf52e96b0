// A command's row as the exchange reads it: its code, its time limit, the status bytes it succeeds
// on, what it copies from its reply and in which order it checks the echo and stores the status.
// Shared by the library's transaction, the reply layout (exchange/reply.h) and the command
// table (protocol/commands.h); no I/O.
#pragma once

#include <cstdint>

#include "link/frame.h"

namespace karvello {

// What a command copies from its reply into the caller's payload and length.
enum class Copy : std::uint8_t {
    None,        // payload and length untouched
    WholeField,  // length = data-field size (may be 0 or negative); copy it when positive
    FirstByte,   // payload[0] = byte after the status byte, length = 1, whatever the size
};

// Where the status byte is stored relative to the echo check.
enum class Order : std::uint8_t {
    EchoFirst,    // an echo mismatch leaves status 0xFF and copies nothing
    StatusFirst,  // status and copy are stored before the echo check
};

// The status bytes for which a command succeeds (at most three values).
struct Statuses {
    std::uint8_t count;
    std::uint8_t values[3];

    constexpr bool Contains(std::uint8_t s) const noexcept {
        for (int i = 0; i < count; ++i) {
            if (values[i] == s) return true;
        }
        return false;
    }
};

inline constexpr Statuses kStatus0{1, {0x00, 0, 0}};
inline constexpr Statuses kStatus1{1, {0x01, 0, 0}};

struct Command {
    std::uint8_t code;
    std::uint16_t timeout_ms;
    Statuses ok = kStatus0;
    Copy copy = Copy::None;
    Order order = Order::EchoFirst;
};

// The caller's output cells. payload and length are only used by a copy rule.
struct Out {
    unsigned char* status;
    unsigned char* payload = nullptr;
    int* length = nullptr;
};

inline constexpr bool IsSecure(unsigned char flag) noexcept {
    return (flag & kFlagSecure) != 0;
}
inline constexpr int AddressShift(unsigned char flag) noexcept {
    return (flag & kFlagAddress) != 0 ? 2 : 0;
}

}  // namespace karvello

// The reply layout: where a reply frame carries the code it echoes, its status byte and its data
// field, and what a command takes from it. It sits in the core (no I/O, no failure reason of the
// calling thread), so that the library's transaction and a collector that assembles a loop's
// frames itself read a reply alike.
#pragma once

#include <cstdint>

#include "exchange/command.h"

namespace karvello {

enum class Verdict : std::uint8_t {
    Ok,         // the echo matches and the status is a success status
    WrongCode,  // the frame echoes another code
    Status,     // the status byte is not a success status (it is stored)
};

// Applies cmd's echo check, status order and copy rule to a whole reply frame of `size` bytes at
// `reply`, read with the layout that flag's FLAG_ADDRESS gives it. The buffer is
// kFrameBufferSize bytes: a reply read with the wrong layout may look past its end. Stores the
// status (and copies the data) as the command's rows say; *out.status is left alone when the
// echo check comes first and fails.
Verdict DecodeReply(const std::uint8_t* reply, int size, unsigned char flag, const Command& cmd,
                    const Out& out) noexcept;

}  // namespace karvello

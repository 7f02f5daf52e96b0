// The one request/reply transaction under every command function, driven by a description of
// the command. A command function is then a row (its Command) and a call naming its parameter
// bytes:
//
//   constexpr Command kGetPower{.code = 0x01, .timeout_ms = 1000, .copy = Copy::FirstByte};
//   return Exchange(fd, address, flag, kGetPower, {0x00}, {status, payload, length});
//
// Exchange: build the request (refusing one that would not fit a frame, or FLAG_ADDRESS without
// an address), status = 0xFF, send (SendCommandSafe with FLAG_SECURE, else SendCommand), receive
// under the time limit, check the echoed code, store the status byte, apply the copy rule,
// succeed on a success status. CollectLoopResult is the receiving half, for GetResultFrom...Loop
// functions. Each step that fails leaves its reason for KarvelloLastError(): ARGUMENT, the
// sender's, the receiver's, WRONG_CODE, STATUS; a success leaves KARVELLO_OK.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "exchange/command.h"
#include "link/clock.h"
#include "link/frame.h"

namespace karvello {

int Exchange(int fd, const unsigned char* address, unsigned char flag, const Command& cmd,
             const Piece* params, int count, const Out& out) noexcept;

inline int Exchange(int fd, const unsigned char* address, unsigned char flag, const Command& cmd,
                    std::initializer_list<Piece> params, const Out& out) noexcept {
    return Exchange(fd, address, flag, cmd, params.begin(), static_cast<int>(params.size()), out);
}

// Receives one frame of a running loop whose frames carry cmd.code, reading the line in bulk:
// the frames after it wait in the port's buffer for the next calls.
int CollectLoopResult(int fd, unsigned char flag, const Command& cmd, const Out& out) noexcept;

// Builds the request frame into frame (kFrameBufferSize bytes) as Exchange would; returns its
// size, or -1 when it cannot be framed.
int BuildRequest(unsigned char* frame, const unsigned char* address, unsigned char flag,
                 std::uint8_t code, const Piece* params, int count) noexcept;

// Sends a built frame on the channel that flag selects.
int SendFrame(int fd, unsigned char flag, const unsigned char* frame, int n) noexcept;

// Receives one reply and applies the command's echo check, status and copy rules.
// after_request: the request has just been sent; bulk: read what the line holds, keeping what
// follows the frame in the port's buffer (see ReceiveOptions).
int TakeReply(int fd, unsigned char flag, const Command& cmd, const Out& out, bool after_request,
              bool bulk) noexcept;

// Receives and discards plain frames until one echoes code (at the position that flag's
// FLAG_ADDRESS gives it) or the deadline passes; true when one did. Ends early, false, when the
// line hangs up or the descriptor is not open. Leaves the last receive's reason.
bool DiscardUntilEcho(int fd, unsigned char flag, std::uint8_t code,
                      const Deadline& deadline) noexcept;

}  // namespace karvello

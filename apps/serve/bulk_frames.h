// The frames of a running loop on the plain channel, read in bulk. The library's receiver never
// reads past the end of a frame, so that a command's reply leaves the next one on the line; for
// a loop that streams frames back to back that costs a wait and two reads a frame. Here one
// read() takes whatever the line holds into a buffer allocated once, the frames are assembled
// from it with the receivers' state machine, and the bytes of a frame still arriving stay in
// the assembler until the next read brings the rest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/assembler.h"
#include "link/frame.h"

namespace karvello::serve {

class BulkFrames {
public:
    enum class Read : std::uint8_t {
        Some,     // bytes were read
        Nothing,  // the line held nothing (or there was no room)
        HungUp,   // end of input, or a read error (what a hung-up terminal gives)
    };
    enum class Event : std::uint8_t {
        Frame,    // a complete frame with a matching trailer: frame(), size()
        BadCrc,   // a complete frame whose trailer does not match
        Garbage,  // bytes that begin no frame (noise, a rejected header) after a frame, or at
                  // the start: one event for each run of them
    };

    explicit BulkFrames(std::size_t capacity = 8192);
    BulkFrames(const BulkFrames&) = delete;
    BulkFrames& operator=(const BulkFrames&) = delete;

    // One read() of what fd holds into the room the buffer has (the bytes not yet taken by
    // Next() are kept). `polled`: poll() has just said fd is readable, so a read of nothing is
    // the end of input; otherwise it is an empty line (a terminal with VMIN = VTIME = 0 reads
    // nothing rather than failing with EAGAIN).
    Read Fill(int fd, bool polled);
    // Takes the next event out of the bytes read; false when they are all taken (a frame whose
    // bytes have not all come stays in the assembler).
    bool Next(Event& event);
    // Drops everything: the bytes read and not taken, the frame under way.
    void Clear();

    // The frame of the last Event::Frame, size() bytes, in a buffer of kFrameBufferSize bytes;
    // valid until the next Next().
    const std::uint8_t* frame() const { return frame_.data(); }
    int size() const { return size_; }
    // Bytes read and not yet taken by Next().
    bool backlog() const { return begin_ < end_; }
    // The last Fill() filled the room it had: the line may hold more.
    bool filled() const { return filled_; }

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;  // the next byte Next() takes
    std::size_t end_ = 0;    // one past the last byte read
    bool filled_ = false;
    bool in_garbage_ = false;  // the bytes since the last frame's end began no frame
    std::array<std::uint8_t, kFrameBufferSize> frame_{};
    FrameAssembler assembler_{frame_.data()};
    ClearStream clear_;
    int size_ = 0;
};

}  // namespace karvello::serve

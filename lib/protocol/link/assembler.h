// The receiver's state machine, fed one byte at a time and free of I/O, so that the plain and
// the secure receiver share it and it can be tested and fuzzed with byte vectors.
//
//   Hunting --0x55--> Header --2 bytes, CRC-5 ok, L + 1 >= min--> Body --byte L--> Done
//      ^                 |                                                  (trailer checked)
//      +--CRC-5 bad------+
//
// min is the shortest frame accepted: kMinReplyFrame for the host's receivers, kMinRequestFrame
// for the virtual module's request assemblers and for requests in a capture.
//
// A keystream policy deciphers each byte: Peek() looks at the next keystream byte without
// taking it (a byte dropped while hunting consumes none), Take() takes it.
#pragma once

#include <cstdint>
#include <cstring>

#include "link/crc.h"
#include "link/frame.h"

namespace karvello {

// The plain channel: bytes pass unchanged.
struct ClearStream {
    static constexpr std::uint8_t Peek() noexcept { return 0; }
    static constexpr std::uint8_t Take() noexcept { return 0; }
    // in and out may be one buffer (bytes read into the frame itself stay where they are).
    static void Apply(const std::uint8_t* in, std::uint8_t* out, int n) noexcept {
        if (in != out) std::memcpy(out, in, static_cast<std::size_t>(n));
    }
};

class FrameAssembler {
public:
    enum class State : std::uint8_t { Hunting, Header, Body, Done };
    enum class Step : std::uint8_t {
        Dropped,     // hunting, byte was not a head byte
        Head,        // head byte stored
        HeaderByte,  // header byte 1 stored
        HeaderOk,    // header byte 2 stored, header accepted
        HeaderBad,   // header byte 2 stored, header rejected: hunting again
        BodyByte,    // body byte stored, more to come
        Complete,    // last byte stored, trailer matches
        TrailerBad,  // last byte stored, trailer does not match
    };

    explicit FrameAssembler(std::uint8_t* frame, int min_frame = kMinReplyFrame) noexcept
        : frame_(frame), min_frame_(min_frame) {}

    template <class Stream>
    Step Feed(std::uint8_t raw, Stream& ks) noexcept {
        switch (state_) {
            case State::Hunting: {
                if (static_cast<std::uint8_t>(raw ^ ks.Peek()) != kFrameHead) return Step::Dropped;
                ks.Take();
                frame_[0] = kFrameHead;
                index_ = 1;
                state_ = State::Header;
                return Step::Head;
            }
            case State::Header: {
                frame_[index_] = static_cast<std::uint8_t>(raw ^ ks.Take());
                if (++index_ < 3) return Step::HeaderByte;
                if (!HeaderAcceptable(frame_[1], frame_[2], min_frame_)) {
                    index_ = 0;
                    state_ = State::Hunting;
                    return Step::HeaderBad;
                }
                last_ = LastIndex(frame_[1], frame_[2]);
                state_ = State::Body;
                return Step::HeaderOk;
            }
            case State::Body: {
                frame_[index_] = static_cast<std::uint8_t>(raw ^ ks.Take());
                if (index_++ < last_) return Step::BodyByte;
                return CheckTrailer();
            }
            case State::Done:
                break;
        }
        return Step::Dropped;
    }

    // In the body state: stores a run of body bytes, deciphered as one run (which takes the
    // same keystream bytes as feeding them one by one). Bytes beyond the frame's last one are
    // not taken; returns how many were. raw may be where they go (frame() + index()).
    template <class Stream>
    int FeedBody(const std::uint8_t* raw, int n, Stream& ks, Step& step) noexcept {
        const int take = n < last_ + 1 - index_ ? n : last_ + 1 - index_;
        ks.Apply(raw, frame_ + index_, take);
        index_ += take;
        step = index_ <= last_ ? Step::BodyByte : CheckTrailer();
        return take;
    }

    // How many bytes the next read may ask for without reading past the end of a frame. Until
    // the header is checked, the shortest acceptable frame: any frame that completes starts at
    // or after the first byte of such a read (a rejected header's bytes are not looked at
    // again) and is at least that long, so the read ends inside it; a reply without data, the
    // most common kind, then comes in one read. With the header's first byte in, up to the
    // shortest frame that byte allows, but not past the end of a shortest frame right after
    // the header (where hunting resumes should the header be rejected). After the header,
    // exactly what it announces.
    int Wanted() const noexcept {
        switch (state_) {
            case State::Hunting:
                return min_frame_;
            case State::Header:
                if (index_ < 2) return min_frame_ - index_;
                return (ShortestSize() < 3 + min_frame_ ? ShortestSize() : 3 + min_frame_) - index_;
            case State::Body:
                return last_ + 1 - index_;
            case State::Done:
                return 0;
        }
        return 0;
    }

    // How many more bytes are certainly on their way if the frame under way is one that is
    // accepted: after the header, what it announces; with the header's first byte in, the rest
    // of the shortest frame that byte allows (it holds bits 9..3 of the last index); else 0.
    int Due() const noexcept {
        if (state_ == State::Body) return last_ + 1 - index_;
        if (state_ == State::Header && index_ >= 2) return ShortestSize() - index_;
        return 0;
    }

    State state() const noexcept { return state_; }
    int size() const noexcept { return last_ + 1; }
    int index() const noexcept { return index_; }
    std::uint16_t computed_crc() const noexcept { return crc_; }
    const std::uint8_t* frame() const noexcept { return frame_; }

private:
    // With the header's first byte in: the size of the shortest frame it can begin.
    int ShortestSize() const noexcept {
        const int size = ((frame_[1] & 0x7F) << 3) + 1;
        return size > min_frame_ ? size : min_frame_;
    }

    // The last byte is stored: the frame is done, its trailer right or wrong.
    Step CheckTrailer() noexcept {
        state_ = State::Done;
        crc_ = Crc16(frame_, static_cast<std::size_t>(last_ - 1));
        const bool match = frame_[last_ - 1] == (crc_ >> 8) && frame_[last_] == (crc_ & 0xFF);
        return match ? Step::Complete : Step::TrailerBad;
    }

    std::uint8_t* frame_;
    int min_frame_;
    State state_ = State::Hunting;
    int index_ = 0;
    int last_ = 0;
    std::uint16_t crc_ = 0;
};

}  // namespace karvello

#include "serve/bulk_frames.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace karvello::serve {

BulkFrames::BulkFrames(std::size_t capacity) : buffer_(capacity) {}

BulkFrames::Read BulkFrames::Fill(int fd, bool polled) {
    if (begin_ > 0) {
        // What a batch left untaken moves to the front, so the read gets all the room.
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    const std::size_t room = buffer_.size() - end_;
    filled_ = room == 0;
    if (room == 0) return Read::Nothing;
    const ssize_t got = read(fd, buffer_.data() + end_, room);
    if (got > 0) {
        end_ += static_cast<std::size_t>(got);
        filled_ = static_cast<std::size_t>(got) == room;
        return Read::Some;
    }
    // Nothing at all from a descriptor that polled readable is the end of input (a file, a
    // pipe whose writer has gone); a hung-up terminal fails the read with EIO.
    if (got == 0) return polled ? Read::HungUp : Read::Nothing;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Read::Nothing : Read::HungUp;
}

bool BulkFrames::Next(Event& event) {
    using Step = FrameAssembler::Step;
    using State = FrameAssembler::State;
    while (begin_ < end_) {
        if (assembler_.state() == State::Hunting) {
            // Everything before the next head byte begins no frame.
            const std::uint8_t* at = buffer_.data() + begin_;
            const void* head = std::memchr(at, kFrameHead, end_ - begin_);
            const std::size_t skip =
                head != nullptr
                    ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(head) - at)
                    : end_ - begin_;
            if (skip > 0) {
                begin_ += skip;
                if (!in_garbage_) {
                    in_garbage_ = true;
                    event = Event::Garbage;
                    return true;
                }
                continue;
            }
        }
        Step step;
        if (assembler_.state() == State::Body) {
            begin_ += static_cast<std::size_t>(assembler_.FeedBody(
                buffer_.data() + begin_, static_cast<int>(end_ - begin_), clear_, step));
        } else {
            step = assembler_.Feed(buffer_[begin_++], clear_);
        }
        switch (step) {
            case Step::HeaderBad:
                if (!in_garbage_) {
                    in_garbage_ = true;
                    event = Event::Garbage;
                    return true;
                }
                break;
            case Step::Complete:
            case Step::TrailerBad:
                size_ = assembler_.size();
                assembler_ = FrameAssembler(frame_.data());
                in_garbage_ = false;
                event = step == Step::Complete ? Event::Frame : Event::BadCrc;
                return true;
            default:
                break;
        }
    }
    begin_ = end_ = 0;
    return false;
}

void BulkFrames::Clear() {
    begin_ = end_ = 0;
    filled_ = false;
    in_garbage_ = false;
    assembler_ = FrameAssembler(frame_.data());
    size_ = 0;
}

}  // namespace karvello::serve

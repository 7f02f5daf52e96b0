// The I/O half of the receivers: waits in ppoll() on the descriptor for the time that is left
// and reads at most what the assembler still needs, so that bytes after the frame stay on the
// line. The plain receiver logs its frame lines; the secure one logs the bytes as they came off
// the line (enciphered), when the frame log is on. Both leave the
// reason of their result for KarvelloLastError(): OK, SILENT (no byte at all), GARBLED (bytes,
// but no complete frame), BAD_CRC, HANGUP (hang-up or end of input) or ARGUMENT (a descriptor
// that is not open).
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "link/assembler.h"
#include "link/clock.h"
#include "link/last_error.h"
#include "link/log.h"

namespace karvello {

struct ReceiveOptions {
    bool log;  // write the "recv", "CRC16" and "return" lines
    // Write a "recv" line for every byte read, as it came off the line, and "return = 0" when
    // no frame was taken (the secure receiver: the bytes are enciphered).
    bool log_wire = false;
};

enum class Wait : std::uint8_t {
    Readable,  // bytes are waiting
    HungUp,    // the line is hung up; what is still buffered can be read
    Invalid,   // the descriptor is not open
    Over,      // the limit passed, or poll() failed
};

// Waits until fd is readable or the deadline passes. A signal does not restart the limit.
inline Wait WaitReadable(int fd, const Deadline& deadline) noexcept {
    for (;;) {
        const std::int64_t left = deadline.LeftNs();
        if (left < 0) return Wait::Over;
        timespec ts{static_cast<time_t>(left / 1'000'000'000),
                    static_cast<long>(left % 1'000'000'000)};
        pollfd p{fd, POLLIN, 0};
        const int r = ppoll(&p, 1, &ts, nullptr);
        if (r > 0) {
            if ((p.revents & POLLNVAL) != 0) return Wait::Invalid;
            if ((p.revents & (POLLHUP | POLLERR)) != 0) return Wait::HungUp;
            return (p.revents & POLLIN) != 0 ? Wait::Readable : Wait::Over;
        }
        if (r < 0 && errno != EINTR) return Wait::Over;
    }
}

// A descriptor that is not open: nothing to wait for.
inline int Refuse(ReceiveOptions opt) noexcept {
    if (opt.log || opt.log_wire) log::Line("return = %2X", 0);
    errno = EBADF;
    return WithReason(0, KARVELLO_E_ARGUMENT);
}

template <class Stream>
int ReceiveFrame(int fd, std::uint8_t* frame, int* frameLen, unsigned int timeout, Stream& ks,
                 ReceiveOptions opt) noexcept {
    // A negative descriptor would make ppoll() sleep out the whole limit.
    if (fd < 0) return Refuse(opt);
    using Step = FrameAssembler::Step;
    const Deadline deadline(timeout);
    FrameAssembler fa(frame);
    std::uint8_t chunk[kFrameBufferSize];
    bool hung_up = false;
    bool arrived = false;  // at least one byte was read
    // Wait before reading when a read would most likely find nothing: at the start (a reply is
    // not there the moment its request has gone out, and a collector that keeps up with a loop
    // waits for each frame) and after a read that got less than it asked for (the line is
    // empty). That saves a system call per wait; bytes that are already there end the wait at
    // once. The first read happens whatever the wait says, so a limit of 0 still reads once.
    bool wait = true;
    bool first = true;
    for (;;) {
        bool readable = false;
        if (wait && !hung_up) {
            const Wait w = WaitReadable(fd, deadline);
            if (w == Wait::Invalid) return Refuse(opt);
            hung_up = w == Wait::HungUp;
            readable = w == Wait::Readable;
            if (w == Wait::Over && !first) break;
        }
        first = false;
        const int wanted = fa.Wanted();
        const ssize_t got = read(fd, chunk, static_cast<size_t>(wanted));
        if (got > 0) {
            arrived = true;
            if (opt.log_wire) {
                for (ssize_t i = 0; i < got; ++i) log::Line("recv = %2X", chunk[i]);
            }
            for (int i = 0; i < got;) {
                Step step;
                if (!opt.log && fa.state() == FrameAssembler::State::Body) {
                    // Without log lines to write, body bytes go in as one run.
                    i += fa.FeedBody(chunk + i, static_cast<int>(got) - i, ks, step);
                } else {
                    step = fa.Feed(chunk[i++], ks);
                }
                if (!opt.log) {
                    if (step == Step::Complete) break;
                    if (step == Step::TrailerBad) return WithReason(0, KARVELLO_E_BAD_CRC);
                    continue;
                }
                switch (step) {
                    case Step::Head:
                    case Step::BodyByte:
                        log::Line("recv = %2X", frame[fa.index() - 1]);
                        break;
                    case Step::HeaderOk:
                        log::Line("recv = %2X", frame[1]);
                        log::Line("recv = %2X", frame[2]);
                        break;
                    case Step::Complete:
                    case Step::TrailerBad:
                        log::Line("recv = %2X", frame[fa.index() - 1]);
                        log::Line("CRC16 = %2X", fa.computed_crc() >> 8);
                        log::Line("CRC16 = %2X", fa.computed_crc() & 0xFFU);
                        log::Line("return = %2X", step == Step::Complete ? 0x0B : 0x02);
                        if (step == Step::TrailerBad) return WithReason(0, KARVELLO_E_BAD_CRC);
                        break;
                    default:
                        break;
                }
            }
            if (fa.state() == FrameAssembler::State::Done) {
                *frameLen = fa.size();
                return WithReason(1, KARVELLO_OK);
            }
            // The limit is tested after every step: a frame still arriving when it passes is
            // given up.
            if (deadline.Passed()) break;
            wait = got < wanted;
            if (wait && opt.log && fa.state() == FrameAssembler::State::Body) {
                log::Line("return = %2X", 3);
            }
            continue;
        }
        // Nothing to read (or a read error, treated the same way). A hung-up line that has
        // nothing left will never deliver the frame: waiting out the limit would only spin on
        // the hang-up. So would a read that finds nothing right after poll() said readable: the
        // end of input of a regular file or of a pipe whose writer has gone (a terminal with
        // nothing to deliver does not poll readable). Otherwise sleep until bytes arrive or the
        // limit passes.
        if (got == 0 && readable) hung_up = true;
        if (hung_up) break;
        if (opt.log && fa.state() == FrameAssembler::State::Body) log::Line("return = %2X", 3);
        wait = true;
    }
    if (opt.log || opt.log_wire) log::Line("return = %2X", 0);
    // What was seen last: a hang-up ends the wait; bytes that made no frame came before the
    // limit passed.
    return WithReason(0, hung_up   ? KARVELLO_E_HANGUP
                         : arrived ? KARVELLO_E_GARBLED
                                   : KARVELLO_E_SILENT);
}

}  // namespace karvello

// The I/O half of the receivers: takes the bytes the port's buffer holds first (see
// line_buffer.h), then waits in ppoll() on the descriptor for the time that is left and reads
// at most what the assembler still needs, so that bytes after the frame stay on the line; or,
// collecting a loop, whatever the line holds, so that bytes after the frame stay in the buffer.
// Once a frame's header has said how many bytes are still due and they trickle in (a UART
// delivering byte by byte), it sleeps for the time they need at the rate they have been arriving
// and then reads them together, instead of waking for every byte. The plain receiver logs its frame
// lines; the secure one logs the bytes as they came off the line (enciphered), when the frame log
// is on. Both leave the reason of their result for KarvelloLastError(): OK, SILENT (no byte at
// all), GARBLED (bytes, but no complete frame), BAD_CRC, HANGUP (hang-up or end of input) or
// ARGUMENT (a descriptor that is not open).
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "link/assembler.h"
#include "link/clock.h"
#include "link/last_error.h"
#include "link/line_buffer.h"
#include "link/log.h"

namespace karvello {

struct ReceiveOptions {
    bool log;  // write the "recv", "CRC16" and "return" lines
    // Sleep through the bytes of a frame that are due rather than wake for each of them.
    bool paced = true;
    // Write a "recv" line for every byte read, as it came off the line, and "return = 0" when
    // no frame was taken (the secure receiver: the bytes are enciphered).
    bool log_wire = false;
    // A request has just gone out: its reply cannot be there yet, so the receive waits before it
    // reads, and leaves the thread's hint (FramesWaiting) as it is. Otherwise the hint says
    // whether to read first.
    bool after_request = false;
    // The port's buffer: the bytes it holds are taken before the line is read. nullptr: the port
    // has none.
    LineBuffer* buffer = nullptr;
    // Read in bulk into buffer (which must be given): each read takes what the line holds, and
    // the bytes after the frame stay in the buffer for the next receive. A loop's frames then
    // come several to a read, and a frame already in the buffer costs no system call. The log
    // lines are written for the reads that end at the frame: not with log or log_wire.
    bool bulk = false;
};

enum class Fed : std::uint8_t { More, Complete, BadCrc };

// Feeds the n bytes at in to the assembler up to the end of a frame, writing the frame log's
// lines for them when opt.log; *used: how many it took. in may be where the bytes go in the
// frame (frame + fa.index(), for a body read into the frame itself).
template <class Stream>
Fed FeedBytes(FrameAssembler& fa, const std::uint8_t* in, int n, Stream& ks,
              const ReceiveOptions& opt, const std::uint8_t* frame, int* used) noexcept {
    using Step = FrameAssembler::Step;
    int i = 0;
    Fed fed = Fed::More;
    while (i < n && fed == Fed::More) {
        Step step;
        if (!opt.log && fa.state() == FrameAssembler::State::Body) {
            // Without log lines to write, body bytes go in as one run.
            i += fa.FeedBody(in + i, n - i, ks, step);
        } else {
            step = fa.Feed(in[i++], ks);
        }
        if (step == Step::Complete) fed = Fed::Complete;
        if (step == Step::TrailerBad) fed = Fed::BadCrc;
        if (!opt.log) continue;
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
                break;
            default:
                break;
        }
    }
    *used = i;
    return fed;
}

enum class Wait : std::uint8_t {
    Readable,  // bytes are waiting
    HungUp,    // the line is hung up; what is still buffered can be read
    Invalid,   // the descriptor is not open
    Over,      // the limit passed, or poll() failed
    Slept,     // a sleep for bytes that were due ran its course; they may be there or not
};

// Waits until fd is readable or the deadline passes. A signal does not restart the limit.
// known_now: the monotonic time if the caller has just taken it, else -1. *started, when
// given, is when the (last) ppoll() began.
inline Wait WaitReadable(int fd, const Deadline& deadline, std::int64_t known_now = -1,
                         std::int64_t* started = nullptr) noexcept {
    for (;;) {
        const std::int64_t now = known_now >= 0 ? known_now : MonotonicNs();
        known_now = -1;
        const std::int64_t left = deadline.EndNs() - now;
        if (left < 0) return Wait::Over;
        if (started != nullptr) *started = now;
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

// The longest single sleep for bytes that are due. A line that paused mid-frame (or a wake-up
// that came late, which makes the pace look slower than it is) and then sped up costs at most
// this much delay; a frame that needs longer is read in several sleeps, each aimed anew.
inline constexpr std::int64_t kMaxPacedSleepNs = 4'000'000;
// The shortest sleep for bytes that are due. Bytes due sooner than this are waited for as they
// come: where they come fast (a pseudo-terminal, a USB adapter, a module writing in bursts) that
// is at once.
inline constexpr std::int64_t kMinPacedSleepNs = 100'000;
// How late a timed wait ends at most: the system's timer slack for an ordinary thread.
inline constexpr std::int64_t kTimerSlackNs = 50'000;
// A first wait that ended within this time of the call's start found its bytes already there.
inline constexpr std::int64_t kFoundWaitingNs = 5'000;

// The rate at which the bytes of the frame being received arrive, taken from the reads
// themselves: from a read of bytes that had just come (a wait of more than kFreshNs went
// before it: it slept until they came) to the latest read, the bytes read since. Bytes found
// waiting say nothing about when they came, so a run never starts with them. Nothing is assumed
// about the line's nominal speed: a pseudo-terminal or a USB adapter delivers faster than the speed
// it is set to, and a module may pace its bytes more slowly.
class LinePace {
public:
    static constexpr std::int64_t kFreshNs = 10'000;

    // A read that did not complete the frame got n bytes at now; the wait before it, if any,
    // began at waited_from (else -1). after_sleep: the bytes were slept through rather than
    // waited for. The line went on delivering while they waited, so the newest of them came
    // anywhere up to a byte's time before the read, half of one on average, however late the
    // sleep ended; that, not the read, is where the next bytes are counted from. (Taking the
    // read's time instead puts every later byte as late as the sleep's wake-up was.)
    void Read(int n, std::int64_t now, std::int64_t waited_from, bool after_sleep) noexcept {
        if (start_ns_ < 0) {
            if (waited_from < 0 || now - waited_from <= kFreshNs) return;
            start_ns_ = now;
            count_ = 0;
            last_ns_ = now;
            return;
        }
        count_ += n;
        last_ns_ = after_sleep ? now - (now - start_ns_) / (2 * count_) : now;
    }
    // A read that got all it asked for, with another one to follow at once.
    void Count(int n) noexcept {
        if (start_ns_ >= 0) count_ += n;
    }
    // The line went quiet when bytes were due: what was measured no longer predicts the rest.
    void Restart() noexcept { start_ns_ = -1; }
    // How long to sleep for `due` more bytes: until the time returned, or -1 to wait for them as
    // they come (nothing measured yet, which is so before the frame's first bytes, or too little
    // to sleep for). Measured over fewer than kSteadyBytes, the pace is only a guess: each reading
    // carries its wake-up's own delay, tens of microseconds against 87 for a byte at 115200
    // bit/s, which over a frame's bytes adds up to milliseconds either way. The sleep then goes
    // through half of what the guess predicts, and the bytes that come meanwhile measure the pace
    // again, over a span long enough that the same delay hardly counts. With that, the sleep is
    // aimed at the last byte, half the timer slack early: a timed wait ends up to the slack late,
    // and a byte reaches the reader a little after the module sent it, so the wake-up comes about
    // as the byte does (a byte still missing then is waited for as it comes, and wakes the
    // receiver the moment it arrives).
    std::int64_t DueAt(int due) const noexcept {
        if (start_ns_ < 0 || count_ == 0) return -1;
        const std::int64_t need = (last_ns_ - start_ns_) * due / count_;
        const std::int64_t sleep = count_ < kSteadyBytes ? need / 2 : need - kTimerSlackNs / 2;
        if (sleep < kMinPacedSleepNs) return -1;
        return last_ns_ + (sleep < kMaxPacedSleepNs ? sleep : kMaxPacedSleepNs);
    }

    // Bytes over which the pace counts as measured.
    static constexpr std::int64_t kSteadyBytes = 8;

private:
    std::int64_t start_ns_ = -1;
    std::int64_t last_ns_ = 0;
    std::int64_t count_ = 0;
};

// Sleeps until until_ns or the deadline, whichever is first, without waking for bytes that
// arrive meanwhile. Only a hang-up, an error or a descriptor that is not open end it early.
inline Wait SleepUntil(int fd, const Deadline& deadline, std::int64_t until_ns) noexcept {
    const std::int64_t end = until_ns < deadline.EndNs() ? until_ns : deadline.EndNs();
    for (;;) {
        const std::int64_t left = end - MonotonicNs();
        if (left <= 0) return Wait::Slept;
        timespec ts{static_cast<time_t>(left / 1'000'000'000),
                    static_cast<long>(left % 1'000'000'000)};
        pollfd p{fd, 0, 0};  // no event asked for: readable bytes do not end the sleep
        const int r = ppoll(&p, 1, &ts, nullptr);
        if (r > 0) return (p.revents & POLLNVAL) != 0 ? Wait::Invalid : Wait::HungUp;
        if (r == 0 || errno != EINTR) return Wait::Slept;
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
    FrameAssembler fa(frame);
    LineBuffer* const buffer = opt.buffer;
    const bool bulk = opt.bulk && buffer != nullptr;
    bool arrived = false;  // at least one byte was read
    if (buffer != nullptr && buffer->held() > 0) {
        // Bytes read earlier come first: a whole frame among them costs no system call at all.
        int used = 0;
        const Fed fed = FeedBytes(fa, buffer->data(), buffer->held(), ks, opt, frame, &used);
        if (opt.log_wire) {
            for (int i = 0; i < used; ++i) log::Line("recv = %2X", buffer->data()[i]);
        }
        buffer->Take(used);
        arrived = true;
        if (fed == Fed::BadCrc) return WithReason(0, KARVELLO_E_BAD_CRC);
        if (fed == Fed::Complete) {
            *frameLen = fa.size();
            return WithReason(1, KARVELLO_OK);
        }
    }
    const Deadline deadline(timeout);
    std::uint8_t chunk[kFrameBufferSize];
    // The time, while nothing has happened since it was taken (a system call makes it stale).
    std::int64_t known_now = deadline.StartNs();
    bool hung_up = false;
    // Wait before reading when a read would most likely find nothing: at the start (a reply is
    // not there the moment its request has gone out, and a collector that keeps up with a loop
    // waits for each frame) and after a read that got less than it asked for (the line is
    // empty). That saves a system call per wait; bytes that are already there end the wait at
    // once. Where this thread's last receive outside a request found its bytes waiting (a
    // collector behind its module), this one reads first instead, and waits only when that read
    // finds nothing. The first read happens whatever the wait says, so a limit of 0 still reads
    // once.
    const bool hinted = !opt.after_request;
    bool wait = !(hinted && FramesWaiting());
    bool first = true;
    LinePace pace;
    bool after_sleep = false;  // the last wait was a sleep through due bytes
    for (;;) {
        bool readable = false;
        bool slept = false;
        std::int64_t waited_from = -1;
        if (wait && !hung_up) {
            // Once the header's first byte is in, bytes are known to be due (all that the
            // header announces once it is checked; before, the rest of the shortest frame that
            // byte allows); once their rate is known too, sleep as LinePace::DueAt says (never
            // past the limit) and read what came at once. Byte by byte, that saves the wake-ups
            // for all but a few of a frame's bytes. A sleep that ends at the limit is still
            // followed by a read: bytes that came before it count.
            const std::int64_t due_at = opt.paced ? pace.DueAt(fa.Due()) : -1;
            const Wait w = due_at >= 0 ? SleepUntil(fd, deadline, due_at)
                                       : WaitReadable(fd, deadline, known_now, &waited_from);
            if (w == Wait::Invalid) return Refuse(opt);
            hung_up = w == Wait::HungUp;
            readable = w == Wait::Readable;
            slept = w == Wait::Slept;
            after_sleep = slept;
            if (w == Wait::Over && !first) break;
            // The first wait of the call: did it find the bytes there already?
            if (first && hinted && readable) {
                SetFramesWaiting(MonotonicNs() - deadline.StartNs() < kFoundWaitingNs);
            }
        }
        first = false;
        known_now = -1;
        // In bulk, what the line holds (the buffer is empty: a read follows the taking of all
        // it held); else what the assembler still needs.
        const int wanted = bulk ? LineBuffer::room_size() : fa.Wanted();
        // Without log lines to write, the rest of a frame whose header is in is read into the
        // frame itself and deciphered there as one run.
        std::uint8_t* const into = bulk ? buffer->room()
                                   : !opt.log && fa.state() == FrameAssembler::State::Body
                                       ? frame + fa.index()
                                       : chunk;
        const ssize_t got = read(fd, into, static_cast<size_t>(wanted));
        if (got > 0) {
            arrived = true;
            if (opt.log_wire) {
                // As read, before a body read into the frame is deciphered there.
                for (ssize_t i = 0; i < got; ++i) log::Line("recv = %2X", into[i]);
            }
            int used = 0;
            const Fed fed = FeedBytes(fa, into, static_cast<int>(got), ks, opt, frame, &used);
            if (bulk) {
                // What follows the frame stays for the next receive.
                buffer->Filled(static_cast<int>(got));
                buffer->Take(used);
            }
            if (fed == Fed::BadCrc) return WithReason(0, KARVELLO_E_BAD_CRC);
            if (fed == Fed::Complete) {
                *frameLen = fa.size();
                return WithReason(1, KARVELLO_OK);
            }
            wait = got < wanted;
            if (!wait && fa.state() == FrameAssembler::State::Body) {
                // The header is in and the read got all it asked for: the next read, at once,
                // completes the frame or comes short (and the limit is tested then).
                if (opt.paced) pace.Count(static_cast<int>(got));
                continue;
            }
            // The limit is tested after every other step: a frame still arriving when it
            // passes is given up, and so is a flood of bytes that makes no frame.
            const std::int64_t now = MonotonicNs();
            if (now > deadline.EndNs()) break;
            if (opt.paced) pace.Read(static_cast<int>(got), now, waited_from, after_sleep);
            if (wait && opt.log && fa.state() == FrameAssembler::State::Body) {
                log::Line("return = %2X", 3);
            }
            continue;
        }
        // A read before any wait found nothing: the next receive waits first again.
        if (!readable && !slept && hinted && FramesWaiting()) SetFramesWaiting(false);
        // Nothing to read (or a read error, treated the same way). A hung-up line that has
        // nothing left will never deliver the frame: waiting out the limit would only spin on
        // the hang-up. So would a read that finds nothing right after poll() said readable: the
        // end of input of a regular file or of a pipe whose writer has gone (a terminal with
        // nothing to deliver does not poll readable). Otherwise sleep until bytes arrive or the
        // limit passes.
        if (got == 0 && readable) hung_up = true;
        if (hung_up) break;
        // Slept for bytes that did not come: the line stalled, and waiting for its next byte
        // measures it afresh.
        if (slept) pace.Restart();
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

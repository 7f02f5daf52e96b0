// The body shared by the two receiver targets: the bytes of one input are received frame after
// frame by the driver's state machine (a fresh FrameAssembler per reception, as each call of
// the receivers starts one; body bytes fed one by one or in runs of any length, as reads bring
// them) and by the reference receiver, and the two must agree on every
// frame, on where each reception ends, and on how much keystream it took.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "link/assembler.h"
#include "link/frame.h"
#include "reference.h"

namespace karvello::fuzz {

// Counts the keystream bytes a reception takes.
template <class Inner>
struct Counting {
    Inner& inner;
    std::size_t taken = 0;
    std::uint8_t Peek() { return inner.Peek(); }
    std::uint8_t Take() {
        ++taken;
        return inner.Take();
    }
    void Apply(const std::uint8_t* in, std::uint8_t* out, int n) {
        taken += static_cast<std::size_t>(n);
        inner.Apply(in, out, n);
    }
};

template <class Stream, class Ref>
void ReceiveAll(const std::uint8_t* data, std::size_t size, Stream& stream, Ref& ref,
                std::size_t k) {
    using Step = FrameAssembler::Step;
    Counting<Stream> ks{stream};
    std::size_t pos = 0;
    // Exactly a frame buffer, on the heap, so that AddressSanitizer sees any store past it.
    const std::unique_ptr<std::uint8_t[]> frame(new std::uint8_t[kFrameBufferSize]);
    for (;;) {
        const RefResult want = RefReceive(data, size, pos, ref, k);
        FrameAssembler fa(frame.get());
        const std::size_t taken_before = ks.taken;
        Step last = Step::Dropped;
        std::size_t i = pos;
        while (i < size) {
            const int wanted = fa.Wanted();
            Check(wanted >= 1 && wanted <= kMaxFrame,
                  "Wanted() within 1..1024 before a frame ends");
            Check(fa.index() >= 0 && fa.index() < kFrameBufferSize, "index inside the buffer");
            if (fa.state() == FrameAssembler::State::Body && data[i] % 3 != 0) {
                // A run of body bytes at once, as the receivers store what one read brought;
                // its length comes from the data, and may reach past the frame's end.
                const int n = static_cast<int>(std::min<std::size_t>(size - i, 1 + data[i] % 97));
                const int took = fa.FeedBody(data + i, n, ks, last);
                Check(took >= 1 && took <= n, "FeedBody takes 1..n bytes");
                Check(took == n || last == Step::Complete || last == Step::TrailerBad,
                      "FeedBody stops short only at the frame's end");
                i += static_cast<std::size_t>(took);
            } else {
                last = fa.Feed(data[i++], ks);
            }
            if (last == Step::Complete || last == Step::TrailerBad) break;
        }
        const bool ended = last == Step::Complete || last == Step::TrailerBad;
        if (!ended) {
            Check(want.kind == RefResult::Incomplete, "a frame the reference found was missed");
            Check(k + (ks.taken - taken_before) == want.keystream,
                  "keystream taken by an unfinished reception");
            return;
        }
        Check(fa.Wanted() == 0 && fa.state() == FrameAssembler::State::Done,
              "done after the trailer");
        Check(want.kind == (last == Step::Complete ? RefResult::Frame : RefResult::BadTrailer),
              "verdict differs from the reference");
        Check(i == want.next, "reception ended at another byte");
        Check(k + (ks.taken - taken_before) == want.keystream, "keystream taken by a reception");
        Check(static_cast<std::size_t>(fa.size()) == want.frame.size(), "frame size");
        Check(std::memcmp(frame.get(), want.frame.data(), want.frame.size()) == 0, "frame bytes");
        Check(fa.size() >= kMinReplyFrame && fa.size() <= kMaxFrame, "frame size within 7..1024");
        Check(FrameValid(frame.get(), fa.size()) == (last == Step::Complete),
              "FrameValid agrees with the trailer check");
        pos = i;
        k = want.keystream;
    }
}

}  // namespace karvello::fuzz

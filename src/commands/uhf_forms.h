// The forms shared by the UHF tag operations. One command code serves an operation in up to four
// forms, told apart by the mode byte that follows the code:
//
//   bit 0  the request names the target tag by its identifier (WithEpc); in the multi-tag bank
//          reads the same bit asks for two banks instead of one
//   bit 1  the module repeats the operation until stopped (Start...Loop) instead of once
//
// A Once request hands back the whole data field and succeeds on status 0; a loop start hands
// back nothing and succeeds on status 1; each later loop frame is collected like a Once reply.
// Every UHF tag request waits 2000 ms for its reply.
#pragma once

#include <cstdint>

#include "link/transaction.h"

namespace karvello {

inline constexpr std::uint8_t kOnce = 0x00;
inline constexpr std::uint8_t kWithEpc = 0x01;
inline constexpr std::uint8_t kLoopStart = 0x02;
inline constexpr std::uint16_t kTagTimeoutMs = 2000;

// One form of an operation: how its reply is taken, and the mode byte that selects it.
struct Form {
    Command row;
    std::uint8_t mode;
};

constexpr Form TagForm(std::uint8_t code, std::uint8_t mode) noexcept {
    if ((mode & kLoopStart) != 0) {
        return {{.code = code, .timeout_ms = kTagTimeoutMs, .ok = kStatus1}, mode};
    }
    return {{.code = code, .timeout_ms = kTagTimeoutMs, .copy = Copy::WholeField}, mode};
}

// Collects one frame of a running loop whose frames carry code.
constexpr Command LoopResult(std::uint8_t code) noexcept {
    return {.code = code, .timeout_ms = kTagTimeoutMs, .copy = Copy::WholeField};
}

// The four forms of an operation that may name its tag, and its loop collector.
struct TagForms {
    Form once;
    Form onceWithEpc;
    Form loop;
    Form loopWithEpc;
    Command result;
};

constexpr TagForms FormsOf(std::uint8_t code) noexcept {
    return {TagForm(code, kOnce), TagForm(code, kOnce | kWithEpc), TagForm(code, kLoopStart),
            TagForm(code, kLoopStart | kWithEpc), LoopResult(code)};
}

static_assert(FormsOf(0x24).loopWithEpc.mode == 0x03 && FormsOf(0x24).onceWithEpc.mode == 0x01);
static_assert(FormsOf(0x24).loop.row.ok.Contains(1) && !FormsOf(0x24).loop.row.ok.Contains(0));
static_assert(FormsOf(0x24).once.row.copy == Copy::WholeField &&
              FormsOf(0x24).loop.row.copy == Copy::None);

// Bytes of data that a 2-byte word count (most significant byte first) stands for.
inline int WordBytes(const unsigned char* cnt) noexcept {
    return 2 * (cnt[0] * 256 + cnt[1]);
}

// An absent run of parameter bytes (no data words, no identifier).
inline constexpr Piece kNoBytes{nullptr, 0};

// The request of the operations on one bank of a tag (read, write, erase, multi-tag one-bank
// read): mode, bank, ptr[0], ptr[1], cnt[0], cnt[1], then the data words of a write and the
// identifier of a WithEpc form.
inline int BankRequest(int fd, const unsigned char* address, unsigned char flag, const Form& form,
                       unsigned char bank, const unsigned char* ptr, const unsigned char* cnt,
                       Piece words, Piece uii, const Out& out) noexcept {
    return Exchange(fd, address, flag, form.row,
                    {form.mode, bank, Bytes(ptr, 2), Bytes(cnt, 2), words, uii}, out);
}

}  // namespace karvello

// HF operations: one command code served by three functions. The Once function sends the
// request with mode byte 0x00 and copies the reply's data field; the loop start sends the same
// request with mode byte 0x01, which makes the module repeat the operation until it is stopped,
// and copies nothing; the loop result function sends nothing and takes one of the repeated
// replies. All of them wait up to 2000 ms.
#pragma once

#include <cstdint>

#include "link/transaction.h"

namespace karvello::hf {

inline constexpr std::uint16_t kTimeoutMs = 2000;
inline constexpr std::uint8_t kOnce = 0x00;  // mode byte: run the operation once
inline constexpr std::uint8_t kLoop = 0x01;  // mode byte: repeat it until stopped
inline constexpr int kPasswordLen = 4;       // ISO 14443A card password
inline constexpr int kBlockLen = 4;          // data of one block write, both protocols

struct Operation {
    Command once;
    Command start;
    Command result;
};

// What sets one operation apart: its code, the success statuses of its three functions (0 for
// Once and result, 1 for the loop start unless the operation says otherwise) and what Once and
// result copy.
struct OperationSpec {
    std::uint8_t code;
    Statuses once = kStatus0;
    Statuses start = kStatus1;
    Statuses result = kStatus0;
    Copy copy = Copy::WholeField;
};

constexpr Operation MakeOperation(const OperationSpec& s) {
    return {{.code = s.code, .timeout_ms = kTimeoutMs, .ok = s.once, .copy = s.copy},
            {.code = s.code, .timeout_ms = kTimeoutMs, .ok = s.start},
            {.code = s.code, .timeout_ms = kTimeoutMs, .ok = s.result, .copy = s.copy}};
}

}  // namespace karvello::hf

// A command function is its row in the command table and a call naming its parameter bytes:
//
//   KARVELLO_API int UhfSetPower(int fd, const unsigned char* address, unsigned char power,
//                                unsigned char* status, unsigned char flag) noexcept {
//       return Call<Fn::UhfSetPower>(fd, address, flag, {status}, power);
//   }
//
// Call sends the row's mode byte (when the row has a fixed one) before the parameters and runs
// the transaction with the row's code, time limit, success statuses and copy rule. Collect is
// the loop result form: it sends nothing and takes one frame of a running loop. The
// GetResultFrom...Loop functions are all alike and are defined from their rows, in
// loop_results.cpp.
#pragma once

#include <cstdint>

#include "exchange/transaction.h"
#include "protocol/commands.h"

namespace karvello {

using protocol::Fn;
using protocol::Row;

template <Fn F, class... P>
int Call(int fd, const unsigned char* address, unsigned char flag, const Out& out,
         P... params) noexcept {
    constexpr const protocol::Function& f = Row(F);
    static_assert(f.form != protocol::Form::Result, "a loop result sends no request");
    if constexpr (f.has_mode_byte()) {
        const Piece pieces[] = {Piece(f.mode_byte()), Piece(params)...};
        return Exchange(fd, address, flag, f.command, pieces, static_cast<int>(1 + sizeof...(P)),
                        out);
    } else if constexpr (sizeof...(P) == 0) {
        return Exchange(fd, address, flag, f.command, nullptr, 0, out);
    } else {
        const Piece pieces[] = {Piece(params)...};
        return Exchange(fd, address, flag, f.command, pieces, static_cast<int>(sizeof...(P)), out);
    }
}

template <Fn F>
int Collect(int fd, unsigned char flag, const Out& out) noexcept {
    static_assert(Row(F).form == protocol::Form::Result, "only a loop result takes loop frames");
    return CollectLoopResult(fd, flag, Row(F).command, out);
}

// Bytes of data that a 2-byte word count (most significant byte first) stands for.
inline int WordBytes(const unsigned char* cnt) noexcept {
    return 2 * (cnt[0] * 256 + cnt[1]);
}

// An absent run of parameter bytes (no data words, no identifier).
inline constexpr Piece kNoBytes{nullptr, 0};

inline constexpr int kPasswordLen = 4;  // ISO 14443A card password
inline constexpr int kBlockLen = 4;     // data of one HF block write, both protocols

}  // namespace karvello

// The command table of commands.def as C++: an enumerator and a row for every operation (a
// meaning of a command code) and for every exported command function.
//
//   Row(Fn::UhfReadOnceWithEpc).command   the transaction's description: code, time limit,
//                                         success statuses, copy rule, status order
//   Row(Fn::UhfReadOnceWithEpc).mode      0x01, the mode byte it sends first
//   Of(Op::UhfRead).name                  "UHF read"
//
// No I/O and nothing to link: the library, the virtual module, the decoder and the tool all read
// the same rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "exchange/command.h"

namespace karvello::protocol {

enum class FrontEnd : std::uint8_t { Reader, Uhf, Hf, Iso14443A, Iso15693 };

// Whether the module serves a code on every front end or only on the operation's own.
enum class Served : std::uint8_t { AnyFe, OwnFe };

// How a request's first parameter is read: no mode byte; a mode byte whose values each function
// names; a mode byte of any value.
enum class Modes : std::uint8_t { NoModeByte, Listed, AnyMode };

// The forms of a function, one vocabulary for UHF, HF and the radio tests.
enum class Form : std::uint8_t {
    Call,    // a single request and reply
    Once,    // the operation run once
    Start,   // the module repeats the operation until stopped
    Result,  // no request: takes one frame of a running loop
};

inline constexpr int kNoMode = -2;      // the request has no mode byte (or there is no request)
inline constexpr int kCallerMode = -1;  // the caller's mode byte goes first

enum class Op : std::uint8_t {
#define KARVELLO_OPERATION(id, code, front_end, served, modes, name) id,
#include "protocol/commands.def"
};

enum class Fn : std::uint8_t {
#define KARVELLO_FUNCTION(fn, op, form, mode, mode_name, layout, limit, ok, copy, order) fn,
#include "protocol/commands.def"
};

struct Operation {
    Op id;
    std::uint8_t code;
    FrontEnd front_end;
    Served served;
    Modes modes;
    const char* name;
    const char* id_name;  // the enumerator's name ("UhfRead"), as help texts refer to it
};

// The one-byte fields first, so that a row has no padding between them and the pointers.
struct Function {
    Fn id;
    Op op;
    Form form;
    int mode;               // 0..255, kCallerMode or kNoMode
    const char* name;       // the exported C function
    const char* mode_name;  // the decoder's name for that mode value
    const char* layout;     // the parameters after the code (the decoder's layout syntax)
    Command command;

    constexpr bool has_mode_byte() const { return mode >= 0; }
    constexpr std::uint8_t mode_byte() const { return static_cast<std::uint8_t>(mode); }
};

namespace table {
// The words the rows of commands.def are written in.
using enum FrontEnd;
using enum Served;
using enum Modes;
using enum Form;
inline constexpr int NoMode = kNoMode;
inline constexpr int Caller = kCallerMode;
inline constexpr Statuses S0 = kStatus0;
inline constexpr Statuses S1 = kStatus1;
inline constexpr Statuses Found{3, {0x00, 0x05, 0x06}};
inline constexpr Copy None = Copy::None;
inline constexpr Copy Whole = Copy::WholeField;
inline constexpr Copy First = Copy::FirstByte;
inline constexpr Order Echo = Order::EchoFirst;
inline constexpr Order StatusFirst = Order::StatusFirst;

inline constexpr Operation kOperations[] = {
#define KARVELLO_OPERATION(id, code, front_end, served, modes, name) \
    {Op::id, code, front_end, served, modes, name, #id},
#include "protocol/commands.def"
};

constexpr std::uint8_t CodeOf(Op op) {
    return kOperations[static_cast<std::size_t>(op)].code;
}

inline constexpr Function kFunctions[] = {
#define KARVELLO_FUNCTION(fn, op, form, mode, mode_name, layout, limit, ok, copy, order) \
    {Fn::fn, Op::op,    form,   mode,                                                    \
     #fn,    mode_name, layout, Command{CodeOf(Op::op), limit, ok, copy, order}},
#include "protocol/commands.def"
};
}  // namespace table

inline constexpr const auto& kOperations = table::kOperations;
inline constexpr const auto& kFunctions = table::kFunctions;

constexpr const Operation& Of(Op op) {
    return kOperations[static_cast<std::size_t>(op)];
}
constexpr const Function& Row(Fn fn) {
    return kFunctions[static_cast<std::size_t>(fn)];
}
constexpr std::uint8_t Code(Op op) {
    return Of(op).code;
}
constexpr std::uint8_t Code(Fn fn) {
    return Of(Row(fn).op).code;
}

// The rows are in enumerator order, so that Of() and Row() index them.
constexpr bool InOrder() {
    for (std::size_t i = 0; i < std::size(kOperations); ++i) {
        if (static_cast<std::size_t>(kOperations[i].id) != i) return false;
    }
    for (std::size_t i = 0; i < std::size(kFunctions); ++i) {
        if (static_cast<std::size_t>(kFunctions[i].id) != i) return false;
    }
    return true;
}
static_assert(InOrder());

// The vocabulary of the forms, checked on every row: a loop start copies nothing, a loop result
// and a Once function sends what their operation's mode byte rule says, and a loop result sends
// no request at all.
constexpr bool FormsAgree() {
    for (const Function& f : kFunctions) {
        const Operation& op = Of(f.op);
        if (f.form == Form::Start && f.command.copy != Copy::None) return false;
        if (f.form == Form::Result && (f.mode != kNoMode || f.layout[0] != '\0')) return false;
        if (f.form != Form::Result && (op.modes == Modes::NoModeByte) != (f.mode == kNoMode)) {
            return false;
        }
    }
    return true;
}
static_assert(FormsAgree());

}  // namespace karvello::protocol

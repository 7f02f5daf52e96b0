// The command table's functions, each by address: a row whose function the public header does
// not declare fails to compile here, and one that no source defines fails to link (the library
// links with --no-undefined). The other direction, a function without its row, fails to compile
// in the function itself, which takes its row by name.
#include "Karvello_API2.h"
#include "protocol/commands.h"

namespace {

using AnyFunction = void (*)();

[[gnu::used]] const AnyFunction kEveryCommandFunction[] = {
#define KARVELLO_FUNCTION(fn, op, form, mode, mode_name, layout, limit, ok, copy, order) \
    reinterpret_cast<AnyFunction>(&::fn),
#include "protocol/commands.def"
};

}  // namespace

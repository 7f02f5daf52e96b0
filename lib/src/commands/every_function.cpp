// The command table's functions, each by address: a row whose function the public header does
// not declare fails to compile here, and one that no source defines fails to link (the library
// links with --no-undefined). The other direction, a function without its row, fails to compile
// in the function itself, which takes its row by name.
#include "Karvello_API2.h"
#include "link/frame.h"
#include "protocol/commands.h"

// The public header's frame constants are the protocol's, which the library builds and reads
// frames with: a caller who sizes a buffer or sets a flag by the header gets what the wire has.
static_assert(FRAME_HEAD == karvello::kFrameHead);
static_assert(FRAME_BUFFER_SIZE == karvello::kFrameBufferSize);
static_assert(FLAG_SECURE == karvello::kFlagSecure);
static_assert(FLAG_ADDRESS == karvello::kFlagAddress);

namespace {

using AnyFunction = void (*)();

[[gnu::used]] const AnyFunction kEveryCommandFunction[] = {
#define KARVELLO_FUNCTION(fn, op, form, mode, mode_name, layout, limit, ok, copy, order) \
    reinterpret_cast<AnyFunction>(&::fn),
#include "protocol/commands.def"
};

}  // namespace

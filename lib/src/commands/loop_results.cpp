// The GetResultFrom...Loop functions, one for each Result row of the command table. They all
// send nothing and take one frame of a running loop (Collect); their rows say which code the
// frames carry, how long to wait and what the reply hands back. The copy rule fixes the
// signature: Whole hands back the data field (payload, length), None only the status.
#include "Karvello_API2.h"
#include "commands/call.h"

namespace {
using namespace karvello;

template <Fn F>
int LoopResult(int fd, unsigned char flag, const Out& out) noexcept {
    if constexpr (F == Fn::UhfGetResultFromOneBankReadLoop) {
        // On the secure channel the one-bank collector waits as long as the two-bank one.
        if (IsSecure(flag)) return Collect<Fn::UhfGetResultFromTwoBankReadLoop>(fd, flag, out);
    }
    return Collect<F>(fd, flag, out);
}

}  // namespace

// A row of another form defines nothing here; a Result row defines its function by copy rule.
#define KARVELLO_FUNCTION(fn, op, form, mode, mode_name, layout, limit, ok, copy, order) \
    KARVELLO_LOOP_RESULT_##form(fn, copy)
#define KARVELLO_LOOP_RESULT_Call(fn, copy)
#define KARVELLO_LOOP_RESULT_Once(fn, copy)
#define KARVELLO_LOOP_RESULT_Start(fn, copy)
#define KARVELLO_LOOP_RESULT_Result(fn, copy) KARVELLO_LOOP_RESULT_COPY_##copy(fn)
#define KARVELLO_LOOP_RESULT_COPY_Whole(fn)                                                 \
    KARVELLO_API int fn(int fd, unsigned char* payload, int* length, unsigned char* status, \
                        unsigned char flag) noexcept {                                      \
        return LoopResult<Fn::fn>(fd, flag, {status, payload, length});                     \
    }
#define KARVELLO_LOOP_RESULT_COPY_None(fn)                                            \
    KARVELLO_API int fn(int fd, unsigned char* status, unsigned char flag) noexcept { \
        return LoopResult<Fn::fn>(fd, flag, {status});                                \
    }

extern "C" {
#include "protocol/commands.def"
}  // extern "C"

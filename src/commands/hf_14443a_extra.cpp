// ISO 14443A read counter, enable privacy, login and transparent exchange; the HF amplifier.
#include "Karvello_API2.h"
#include "commands/hf_operation.h"

namespace {
using namespace karvello;
using namespace karvello::hf;

// MakeOperation is given only a code here, so every other setting takes its default; each exported
// function below uses the resulting `.once`, `.start` or `.result` command, and all three share
// code 0x33.
constexpr Operation kReadCounter = MakeOperation({.code = 0x33});
// Built the same way as the read counter operation, with code 0x34.
constexpr Operation kEnablePrivacy = MakeOperation({.code = 0x34});
// Built the same way, with code 0x35.
constexpr Operation kLogin = MakeOperation({.code = 0x35});
// Built the same way, with code 0x36; its three commands are used by the transparent exchange
// functions through Trans.
constexpr Operation kTrans = MakeOperation({.code = 0x36});
// The amplifier is a single Command rather than an Operation, so it has no loop or result form and
// reuses the `hf` timeout.
constexpr Command kAmplifier{.code = 0x90, .timeout_ms = kTimeoutMs};

// Transparent exchange: the module hands data to the card. On the wire dataLen precedes option,
// the reverse of the argument order; the frame is dataLen + 9 bytes (+ 2 with the address).
int Trans(int fd, const unsigned char* address, unsigned char flag, const Command& cmd,
          unsigned char mode, unsigned char option, unsigned char dataLen,
          const unsigned char* data, const Out& out) noexcept {
    // The request body is mode, dataLen, option, then exactly dataLen bytes read from data. For
    // example, dataLen 3 gives a six-byte body: mode, 3, option, d0, d1, d2. Because dataLen is an
    // unsigned char, at most 255 data bytes can be sent.
    return Exchange(fd, address, flag, cmd, {mode, dataLen, option, Bytes(data, dataLen)}, out);
}

}  // namespace

extern "C" {

// Sends kOnce followed by kPasswordLen bytes read from password, and routes the reply's status,
// payload and length to the caller's pointers.
KARVELLO_API int Hf14443AReadCounterOnce(int fd, const unsigned char* address,
                                         const unsigned char* password, unsigned char* payload,
                                         int* length, unsigned char* status,
                                         unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kReadCounter.once, {kOnce, Bytes(password, kPasswordLen)},
                    {status, payload, length});
}

// Sends kLoop in the mode position and asks only for status; the data from the loop is fetched
// afterwards with Hf14443AGetResultFromReadCounterLoop.
KARVELLO_API int Hf14443AStartReadCounterLoop(int fd, const unsigned char* address,
                                              const unsigned char* password, unsigned char* status,
                                              unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kReadCounter.start, {kLoop, Bytes(password, kPasswordLen)},
                    {status});
}

// Takes no address and sends no body; CollectLoopResult receives only fd, flag and the operation's
// result command. It pairs with a preceding Start call.
KARVELLO_API int Hf14443AGetResultFromReadCounterLoop(int fd, unsigned char* payload, int* length,
                                                      unsigned char* status,
                                                      unsigned char flag) noexcept {
    return CollectLoopResult(fd, flag, kReadCounter.result, {status, payload, length});
}

// Same shape as the read counter once form, but with the enable privacy commands (code 0x34).
KARVELLO_API int Hf14443AEnablePrivacyOnce(int fd, const unsigned char* address,
                                           const unsigned char* password, unsigned char* payload,
                                           int* length, unsigned char* status,
                                           unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kEnablePrivacy.once, {kOnce, Bytes(password, kPasswordLen)},
                    {status, payload, length});
}

// Starts the enable privacy loop; results come back through the matching GetResult function below.
KARVELLO_API int Hf14443AStartEnablePrivacyLoop(int fd, const unsigned char* address,
                                                const unsigned char* password,
                                                unsigned char* status,
                                                unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kEnablePrivacy.start, {kLoop, Bytes(password, kPasswordLen)},
                    {status});
}

// Collects from the enable privacy loop using that operation's result command.
KARVELLO_API int Hf14443AGetResultFromEnablePrivacyLoop(int fd, unsigned char* payload, int* length,
                                                        unsigned char* status,
                                                        unsigned char flag) noexcept {
    return CollectLoopResult(fd, flag, kEnablePrivacy.result, {status, payload, length});
}

// Same body as the other password forms: kOnce, then kPasswordLen password bytes.
KARVELLO_API int Hf14443ALoginOnce(int fd, const unsigned char* address,
                                   const unsigned char* password, unsigned char* payload,
                                   int* length, unsigned char* status,
                                   unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kLogin.once, {kOnce, Bytes(password, kPasswordLen)},
                    {status, payload, length});
}

// Starts the login loop, which reports only a status.
KARVELLO_API int Hf14443AStartLoginLoop(int fd, const unsigned char* address,
                                        const unsigned char* password, unsigned char* status,
                                        unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kLogin.start, {kLoop, Bytes(password, kPasswordLen)},
                    {status});
}

// Collects login loop data with kLogin.result.
KARVELLO_API int Hf14443AGetResultFromLoginLoop(int fd, unsigned char* payload, int* length,
                                                unsigned char* status,
                                                unsigned char flag) noexcept {
    return CollectLoopResult(fd, flag, kLogin.result, {status, payload, length});
}

// Passes kOnce as the mode and the full output set, so the card's answer reaches payload and
// length.
KARVELLO_API int Hf14443ATransOnce(int fd, const unsigned char* address, unsigned char option,
                                   unsigned char dataLen, const unsigned char* data,
                                   unsigned char* payload, int* length, unsigned char* status,
                                   unsigned char flag) noexcept {
    return Trans(fd, address, flag, kTrans.once, kOnce, option, dataLen, data,
                 {status, payload, length});
}

// Passes kLoop as the mode and wants only a status; the data is read later by
// Hf14443AGetResultFromTransLoop.
KARVELLO_API int Hf14443AStartTransLoop(int fd, const unsigned char* address, unsigned char option,
                                        unsigned char dataLen, const unsigned char* data,
                                        unsigned char* status, unsigned char flag) noexcept {
    return Trans(fd, address, flag, kTrans.start, kLoop, option, dataLen, data, {status});
}

// Collects transparent exchange loop data with kTrans.result.
KARVELLO_API int Hf14443AGetResultFromTransLoop(int fd, unsigned char* payload, int* length,
                                                unsigned char* status,
                                                unsigned char flag) noexcept {
    return CollectLoopResult(fd, flag, kTrans.result, {status, payload, length});
}

// The body is the single amp byte with no mode byte in front, unlike every other request in this
// file.
KARVELLO_API int Hf14443AAmplifier(int fd, const unsigned char* address, unsigned char amp,
                                   unsigned char* status, unsigned char flag) noexcept {
    return Exchange(fd, address, flag, kAmplifier, {amp}, {status});
}

}  // extern "C"

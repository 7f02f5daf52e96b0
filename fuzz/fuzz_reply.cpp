// The whole receiving half of a transaction, through a descriptor: the input's line bytes go
// into a pipe whose writing end is then closed, and the driver takes one reply from it with
// ReceiveCommand or ReceiveCommandSafe (the I/O loop: waits, reads of exactly what the frame
// still needs, the hang-up at the end of the bytes) and applies a command's echo check, status
// and copy rule to it. The outcome must be what the transaction rules give for the first
// reception that the reference receiver finds in the same bytes.
//
// Input: flags, code, success status, keystream offset, then the line.
//   flags bit 7 secure, bit 6 reader address, bit 5 frame log on, bit 2 status before echo,
//   bits 1..0 copy rule (0 none, 1 whole data field, 2 first data byte, 3 whole data field).
#include <android/log.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Karvello_API2.h"
#include "exchange/transaction.h"
#include "reference.h"
#include "secure/keystream.h"

namespace {

using namespace karvello;
using fuzz::Check;

void DiscardLine(const __android_logger_data*, const char*) {}

Keystream InboundGlobals() {
    return Keystream({KeyIn_Root, RkIn, KeyIn, &indexIn, Value_Init, nullptr});
}

constexpr int kSentinelLength = -12345;
constexpr std::uint8_t kSentinelByte = 0xA7;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __android_log_set_logger(DiscardLine);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4 || size > 60000) return 0;  // a pipe holds 64 KiB
    const std::uint8_t flags = data[0];
    const unsigned char flag = flags & 0xC0;
    const bool secure = IsSecure(flag);
    const int shift = AddressShift(flag);
    static constexpr Copy kCopies[4] = {Copy::None, Copy::WholeField, Copy::FirstByte,
                                        Copy::WholeField};
    const Command cmd{.code = data[1],
                      .timeout_ms = 1000,
                      .ok = Statuses{1, {data[2], 0, 0}},
                      .copy = kCopies[flags & 3],
                      .order = (flags & 4) != 0 ? Order::StatusFirst : Order::EchoFirst};
    const std::size_t skip = data[3] % 32;
    const std::uint8_t* line = data + 4;
    const std::size_t n = size - 4;

    __android_log_set_minimum_priority((flags & 0x20) != 0 ? ANDROID_LOG_DEBUG : ANDROID_LOG_INFO);
    InitKey(fuzz::kKey, fuzz::kIv);
    Keystream in = InboundGlobals();
    for (std::size_t i = 0; i < skip; ++i) in.Take();

    int fds[2];
    Check(pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0, "pipe2");
    if (n != 0) Check(write(fds[1], line, n) == static_cast<ssize_t>(n), "pipe write");
    close(fds[1]);

    // The largest data field a reply can carry into payload, exactly: AddressSanitizer reports
    // a copy one byte longer.
    const std::size_t room = shift != 0 ? 1015 : 1017;
    const std::unique_ptr<unsigned char[]> payload(new unsigned char[room]);
    std::memset(payload.get(), kSentinelByte, room);
    int length = kSentinelLength;
    unsigned char status = 0x5A;
    const int result = CollectLoopResult(fds[0], flag, cmd, {&status, payload.get(), &length});
    // Closed as a program closes a port: what the collection read past its frame is dropped
    // with the descriptor, which the next input's pipe may get again.
    UhfClosePort(fds[0]);

    // The same bytes through the reference.
    fuzz::RefClear clear;
    fuzz::RefKeystream ks(fuzz::kKey, fuzz::kIv);
    const fuzz::RefResult want =
        secure ? fuzz::RefReceive(line, n, 0, ks, skip) : fuzz::RefReceive(line, n, 0, clear, 0);
    if (secure) {
        Check(InboundGlobals().Peek() == ks.At(want.keystream),
              "inbound keystream position after the reception");
    }
    auto untouched = [&] {
        for (std::size_t i = 0; i < room; ++i) {
            if (payload[i] != kSentinelByte) return false;
        }
        return length == kSentinelLength;
    };
    if (want.kind != fuzz::RefResult::Frame) {
        Check(result == 0 && status == 0xFF && untouched(), "no valid reply: 0, 0xFF, untouched");
        return 0;
    }
    const std::vector<std::uint8_t>& f = want.frame;
    const bool echo = f[static_cast<std::size_t>(3 + shift)] == cmd.code;
    if (!echo && cmd.order == Order::EchoFirst) {
        Check(result == 0 && status == 0xFF && untouched(), "echo mismatch: 0, 0xFF, untouched");
        return 0;
    }
    // A reply read with the address layout may be shorter than that layout: the bytes past
    // its end read as the zeroed reply buffer.
    auto at = [&](int i) {
        return static_cast<std::size_t>(i) < f.size() ? f[static_cast<std::size_t>(i)] : 0;
    };
    const std::uint8_t st = at(4 + shift);
    Check(status == st, "status byte");
    const int field = static_cast<int>(f.size()) - 7 - shift;
    switch (cmd.copy) {
        case Copy::None:
            Check(untouched(), "copy rule none touched payload or length");
            break;
        case Copy::WholeField:
            Check(length == field, "length of the data field");
            for (int i = 0; i < (field > 0 ? field : 0); ++i) {
                Check(payload[static_cast<std::size_t>(i)] ==
                          f[static_cast<std::size_t>(5 + shift + i)],
                      "data field bytes");
            }
            for (std::size_t i = field > 0 ? static_cast<std::size_t>(field) : 0; i < room; ++i) {
                Check(payload[i] == kSentinelByte, "bytes past the data field");
            }
            break;
        case Copy::FirstByte:
            Check(length == 1 && payload[0] == at(5 + shift), "first data byte");
            break;
    }
    Check(result == ((echo && st == cmd.ok.values[0]) ? 1 : 0), "result");
    return 0;
}

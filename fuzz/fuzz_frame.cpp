// The frame codec. Two properties per input:
//  1. FrameValid on the raw bytes agrees with a reference check of the layout (head, CRC-5,
//     a length that matches the buffer, room for code and status, the CRC-16 trailer).
//  2. BuildFrame of a request made from the input (address or not, a code, parameter runs of
//     any length, sometimes one of negative length) is refused exactly when the frame would
//     not fit, and otherwise lays out head, header, address, code, parameters and trailer as
//     the reference does, passes FrameValid, and is received back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "link/assembler.h"
#include "link/frame.h"
#include "reference.h"

namespace {

using namespace karvello;
using fuzz::Check;

bool RefValid(const std::uint8_t* p, std::size_t n) {
    if (n < 7 || n > 1024 || p[0] != 0x55) return false;
    const int last = ((p[1] & 0x7F) << 3) | (p[2] >> 5);
    if ((p[2] & 0x1F) != fuzz::RefCrc5(p[1], static_cast<std::uint8_t>(p[2] & 0xE0))) return false;
    if (static_cast<std::size_t>(last) + 1 != n) return false;
    const std::uint16_t crc = fuzz::RefCrc16(p, n - 2);
    return p[n - 2] == (crc >> 8) && p[n - 1] == (crc & 0xFF);
}

void CheckRaw(const std::uint8_t* data, std::size_t size) {
    const std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(copy.get(), data, size);
    const int n = size > 2048 ? 2048 : static_cast<int>(size);
    Check(FrameValid(copy.get(), n) == RefValid(copy.get(), static_cast<std::size_t>(n)),
          "FrameValid differs from the reference");
}

void CheckBuild(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return;
    const bool addressed = (data[0] & 1) != 0;
    const bool negative = (data[0] & 2) != 0;
    const std::uint8_t address[2] = {data[1], data[2]};
    const std::uint8_t code = data[3];
    const std::uint8_t* params = data + 4;
    const int total = static_cast<int>(size - 4);
    // Up to three runs cut where the input says, plus a single-byte piece.
    const int cut1 = total == 0 ? 0 : data[0] % (total + 1);
    const int cut2 = total == 0 ? 0 : (cut1 + data[3]) % (total + 1);
    const int a = cut1 < cut2 ? cut1 : cut2;
    const int b = cut1 < cut2 ? cut2 : cut1;
    std::vector<Piece> pieces = {Bytes(params, a), Piece(0xA5), Bytes(params + a, b - a),
                                 Bytes(params + b, total - b)};
    if (negative) pieces.push_back(Bytes(params, -1 - data[1]));

    std::vector<std::uint8_t> want = {0x55, 0, 0};
    if (addressed) want.insert(want.end(), address, address + 2);
    want.push_back(code);
    want.insert(want.end(), params, params + a);
    want.push_back(0xA5);
    want.insert(want.end(), params + a, params + total);
    const std::size_t n_want = want.size() + 2;

    const std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[kFrameBufferSize]);
    const int n = BuildFrame(out.get(), addressed ? address : nullptr, code, pieces.data(),
                             static_cast<int>(pieces.size()));
    if (negative || n_want > 1024) {
        Check(n == -1, "a frame that cannot be built was not refused");
        return;
    }
    Check(n == static_cast<int>(n_want), "frame size");
    const int last = n - 1;
    want[1] = static_cast<std::uint8_t>((addressed ? 0x80 : 0) | ((last >> 3) & 0x7F));
    want[2] = static_cast<std::uint8_t>((last & 7) << 5);
    want[2] |= fuzz::RefCrc5(want[1], want[2]);
    const std::uint16_t crc = fuzz::RefCrc16(want.data(), want.size());
    want.push_back(static_cast<std::uint8_t>(crc >> 8));
    want.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    Check(std::memcmp(out.get(), want.data(), want.size()) == 0, "frame bytes differ");
    Check(FrameValid(out.get(), n) == (n >= kMinReplyFrame), "a built frame is not valid");
    if (n < kMinReplyFrame) return;  // a six-byte request has no room for a reply's status

    const std::unique_ptr<std::uint8_t[]> back(new std::uint8_t[kFrameBufferSize]);
    FrameAssembler fa(back.get());
    ClearStream clear;
    FrameAssembler::Step step = FrameAssembler::Step::Dropped;
    for (int i = 0; i < n; ++i) step = fa.Feed(out[i], clear);
    Check(step == FrameAssembler::Step::Complete && fa.size() == n &&
              std::memcmp(back.get(), out.get(), static_cast<std::size_t>(n)) == 0,
          "a built frame is not received back unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckRaw(data, size);
    CheckBuild(data, size);
    return 0;
}

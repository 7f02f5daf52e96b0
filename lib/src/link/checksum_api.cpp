// The exported checksum helpers, thin wrappers over the shared implementations. They cannot
// fail: each leaves KARVELLO_OK as the thread's reason.
#include "Karvello_API2.h"
#include "link/crc.h"
#include "link/last_error.h"

extern "C" {

KARVELLO_API int CRC16(const unsigned char* data, int len, unsigned char* crc) noexcept {
    // A len of zero or below gives 0 without reading data.
    const std::uint16_t v = len > 0 ? karvello::Crc16(data, static_cast<std::size_t>(len)) : 0;
    // The high byte goes first: 0x1234 leaves crc[0] = 0x12 and crc[1] = 0x34.
    crc[0] = static_cast<unsigned char>(v >> 8);
    crc[1] = static_cast<unsigned char>(v & 0xFF);
    return karvello::WithReason(v, KARVELLO_OK);
}

// Any nonzero bit counts as 1.
KARVELLO_API int CRC5_1Bit(unsigned char crc, unsigned char bit) noexcept {
    return karvello::WithReason(karvello::Crc5Step(crc, bit != 0), KARVELLO_OK);
}

// Position 0 is the most significant bit: value 0x80 at position 0 gives 1, at position 7 gives 0.
KARVELLO_API int GetBit(unsigned char value, int position) noexcept {
    karvello::SetLastError(KARVELLO_OK);
    if (position < 0 || position > 7) return -1;
    return (value >> (7 - position)) & 1;
}

KARVELLO_API int CRC5(const unsigned char* data, int bitCount) noexcept {
    karvello::SetLastError(KARVELLO_OK);
    // A bitCount of zero or below returns 0x09 without calling Crc5 or reading data.
    return bitCount > 0 ? karvello::Crc5(data, bitCount) : 0x09;
}

KARVELLO_API int XOR(const unsigned char* data, int len) noexcept {
    int x = 0;
    // A len of zero or below leaves x at 0.
    for (int i = 0; i < len; ++i) x ^= data[i];
    return karvello::WithReason(x, KARVELLO_OK);
}

}  // extern "C"

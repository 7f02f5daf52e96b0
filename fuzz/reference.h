// Reference pieces for the fuzz targets: a receiver written as directly as the byte rules read,
// over a whole buffer and with bit-at-a-time checksums, and an SM4 output-feedback keystream
// computed block by block from the cipher alone. The targets compare the driver's incremental
// state machine and keystream against them, so that a disagreement is a finding even when
// nothing crashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "secure/sm4.h"

namespace karvello::fuzz {

// The key and initial vector the secure targets and their seeds use.
inline constexpr std::uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                          0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
inline constexpr std::uint8_t kIv[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                         0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

// Aborts with a message that names the broken property; libFuzzer keeps the input. On stderr,
// which is not buffered: abort() would lose what waits in stdout's buffer when it is a file.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}
inline void Check(bool ok, const char* what) {
    if (!ok) Fail(what);
}

inline std::uint16_t RefCrc16(const std::uint8_t* p, std::size_t n) {
    std::uint16_t reg = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool feedback = (((p[i] >> bit) & 1U) != 0) != ((reg & 0x8000U) != 0);
            reg = static_cast<std::uint16_t>(reg << 1);
            if (feedback) reg ^= 0x1021;
        }
    }
    return static_cast<std::uint16_t>(~reg);
}

inline std::uint8_t RefCrc5(std::uint8_t b1, std::uint8_t b2) {
    const std::uint8_t bytes[3] = {0x55, b1, b2};
    std::uint8_t reg = 0x09;
    for (int i = 0; i < 19; ++i) {
        const bool bit = ((bytes[i / 8] >> (7 - i % 8)) & 1U) != 0;
        const bool feedback = ((reg & 0x10U) != 0) != bit;
        reg = static_cast<std::uint8_t>((reg << 1) & 0x1E);
        if (feedback) reg ^= 0x09;
    }
    return reg;
}

// Keystream bytes 0, 1, 2, ... of SM4-OFB under key and iv, made on demand.
class RefKeystream {
public:
    RefKeystream(const std::uint8_t* key, const std::uint8_t* iv) {
        sm4::ExpandKey(rk_, key);
        for (int i = 0; i < 16; ++i) block_[i] = iv[i];
    }
    std::uint8_t At(std::size_t i) {
        while (bytes_.size() <= i) {
            sm4::CryptBlock(rk_, block_, block_);
            bytes_.insert(bytes_.end(), block_, block_ + 16);
        }
        return bytes_[i];
    }

private:
    std::uint32_t rk_[32]{};
    std::uint8_t block_[16]{};
    std::vector<std::uint8_t> bytes_;
};

// The all-zero stream of the plain channel.
struct RefClear {
    static std::uint8_t At(std::size_t) { return 0; }
};

// One reception over in[pos..n): hunting for a byte that deciphers to 0x55 (a dropped byte
// takes no keystream), two header bytes, the header check (CRC-5 and room for a code and a
// status byte, else hunting again after the header), then the body up to L and the trailer.
struct RefResult {
    enum Kind { Frame, BadTrailer, Incomplete } kind = Incomplete;
    std::vector<std::uint8_t> frame;  // deciphered; Frame and BadTrailer
    std::size_t next = 0;             // position after the last byte taken
    std::size_t keystream = 0;        // keystream bytes taken so far (running total)
};

template <class Ks>
RefResult RefReceive(const std::uint8_t* in, std::size_t n, std::size_t pos, Ks& ks,
                     std::size_t k) {
    RefResult r;
    while (pos < n) {
        if (static_cast<std::uint8_t>(in[pos] ^ ks.At(k)) != 0x55) {
            ++pos;
            continue;
        }
        ++pos;
        ++k;
        if (n - pos < 2) {
            k += n - pos;  // the header byte that did come is taken
            break;
        }
        const std::uint8_t b1 = static_cast<std::uint8_t>(in[pos] ^ ks.At(k));
        const std::uint8_t b2 = static_cast<std::uint8_t>(in[pos + 1] ^ ks.At(k + 1));
        pos += 2;
        k += 2;
        const int last = ((b1 & 0x7F) << 3) | (b2 >> 5);
        if ((b2 & 0x1F) != RefCrc5(b1, static_cast<std::uint8_t>(b2 & 0xE0)) || last < 6) continue;
        const std::size_t body = static_cast<std::size_t>(last) - 2;
        if (n - pos < body) {
            k += n - pos;  // every body byte that came is taken
            break;
        }
        r.frame = {0x55, b1, b2};
        for (std::size_t i = 0; i < body; ++i) {
            r.frame.push_back(static_cast<std::uint8_t>(in[pos + i] ^ ks.At(k + i)));
        }
        pos += body;
        k += body;
        const std::uint16_t crc = RefCrc16(r.frame.data(), r.frame.size() - 2);
        r.kind = (r.frame[r.frame.size() - 2] == (crc >> 8) && r.frame.back() == (crc & 0xFF))
                     ? RefResult::Frame
                     : RefResult::BadTrailer;
        r.next = pos;
        r.keystream = k;
        return r;
    }
    r.kind = RefResult::Incomplete;
    r.next = n;
    r.keystream = k;
    return r;
}

}  // namespace karvello::fuzz

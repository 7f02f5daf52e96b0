// Big-endian bit fields over bytes, most significant bit first, as EPC and TID banks hold them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace karvello::epc {

class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t left() const { return 8 * bytes_.size() - pos_; }
    // The next n bits (n <= 64) as a number; the caller checks left() first.
    std::uint64_t Take(int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i, ++pos_) {
            v = v << 1 | ((bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1U);
        }
        return v;
    }
    // Takes the next n bits (any number the caller checked with left()); true when all are zero.
    bool Zero(std::size_t n) {
        bool zero = true;
        for (; n > 0; --n) zero = Take(1) == 0 && zero;
        return zero;
    }
    // True when every bit not yet taken is zero.
    bool RestZero() { return Zero(left()); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

class BitWriter {
public:
    // The low n bits of v, most significant first; bits above the 64th are zero.
    void Put(std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i, ++bits_) {
            if (bits_ % 8 == 0) bytes_.push_back(0);
            const std::uint64_t bit = i < 64 ? (v >> i) & 1U : 0U;
            bytes_.back() |= static_cast<std::uint8_t>(bit << (7 - bits_ % 8));
        }
    }
    // Zero bits up to a whole number of 16-bit words.
    std::vector<std::uint8_t> Words() && {
        while (bits_ % 16 != 0) Put(0, 1);
        return std::move(bytes_);
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t bits_ = 0;
};

}  // namespace karvello::epc

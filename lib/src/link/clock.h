// One deadline per call on the monotonic clock, in nanoseconds (64-bit: no wrap, no effect of
// wall-clock changes).
#pragma once

#include <cstdint>
#include <ctime>

namespace karvello {

inline std::int64_t MonotonicNs() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

class Deadline {
public:
    explicit Deadline(unsigned int timeout_ms) noexcept
        : start_(MonotonicNs()), end_(start_ + static_cast<std::int64_t>(timeout_ms) * 1'000'000) {}
    // Nanoseconds left; negative once the limit has passed.
    std::int64_t LeftNs() const noexcept { return end_ - MonotonicNs(); }
    bool Passed() const noexcept { return LeftNs() < 0; }
    // The monotonic time at which the limit passes, and at which it was set.
    std::int64_t EndNs() const noexcept { return end_; }
    std::int64_t StartNs() const noexcept { return start_; }

private:
    std::int64_t start_;
    std::int64_t end_;
};

}  // namespace karvello

// What the library has read of a port's line and not yet handed out. A loop's result functions
// read whatever the line holds in one read() (see ReceiveOptions::bulk), so the bytes after the
// frame they hand out stay here: the next frame of the loop, or whatever came after the loop
// (the answer to a stop, a late reply). Every receive on the port takes these bytes before it
// reads the line, in the order they came, so that what a receive sees is what it would have
// read from the line itself.
//
// Storage: one buffer per descriptor, in a static table indexed by the descriptor (no
// allocation, no lock: a port is used by one thread at a time). A descriptor closed on one
// thread may be opened again on another, whose open clears the buffer: the two ends are relaxed
// atomics so that the thread that had the port before and the one that has it now never race
// on them (on x86 and arm64 a relaxed load or store is a plain one). Descriptors beyond the table
// have no buffer, and their receives never read past a frame's end. Whatever drops the line's
// own input (a flush, a drain) or ends the port (open, close) drops the port's bytes here too.
#pragma once

#include <atomic>
#include <cstdint>

namespace karvello {

class LineBuffer {
public:
    // Room for a read: a loop's frames back to back, several of the longest.
    static constexpr int kCapacity = 4096;

    int held() const noexcept { return End() - Begin(); }
    const std::uint8_t* data() const noexcept { return bytes_ + Begin(); }
    // Takes n of the bytes held off the front.
    void Take(int n) noexcept {
        const int begin = Begin() + n;
        if (begin == End()) {
            Clear();
        } else {
            begin_.store(static_cast<std::uint16_t>(begin), std::memory_order_relaxed);
        }
    }
    // Where a read may put bytes, and how many: the buffer must be empty (every read happens
    // once what it held has been taken).
    std::uint8_t* room() noexcept { return bytes_; }
    static constexpr int room_size() noexcept { return kCapacity; }
    // n bytes were read into room().
    void Filled(int n) noexcept {
        begin_.store(0, std::memory_order_relaxed);
        end_.store(static_cast<std::uint16_t>(n), std::memory_order_relaxed);
    }
    void Clear() noexcept {
        begin_.store(0, std::memory_order_relaxed);
        end_.store(0, std::memory_order_relaxed);
    }

private:
    int Begin() const noexcept { return begin_.load(std::memory_order_relaxed); }
    int End() const noexcept { return end_.load(std::memory_order_relaxed); }

    std::atomic<std::uint16_t> begin_{0};
    std::atomic<std::uint16_t> end_{0};
    std::uint8_t bytes_[kCapacity] = {};
};

// Descriptors 0 .. kBufferedPorts - 1 have a buffer.
inline constexpr int kBufferedPorts = 1024;

// fd's buffer, or nullptr when it has none.
LineBuffer* BufferOf(int fd) noexcept;

// Drops what fd's buffer holds (nothing when it has none).
void DropBuffered(int fd) noexcept;

}  // namespace karvello

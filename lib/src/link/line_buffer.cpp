#include "link/line_buffer.h"

namespace karvello {

namespace {

// Zero-filled at load time: every buffer starts empty, and a port's memory is touched only once
// the port is read in bulk.
constinit LineBuffer g_buffers[kBufferedPorts];

}  // namespace

LineBuffer* BufferOf(int fd) noexcept {
    return fd >= 0 && fd < kBufferedPorts ? &g_buffers[fd] : nullptr;
}

void DropBuffered(int fd) noexcept {
    if (LineBuffer* b = BufferOf(fd)) b->Clear();
}

}  // namespace karvello

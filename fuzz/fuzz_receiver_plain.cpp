// The plain receiver's state machine fed an arbitrary line: noise, stray and corrupt headers,
// short headers, frames cut off, frames of any announced length.
#include <cstddef>
#include <cstdint>

#include "assembler_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    karvello::ClearStream clear;
    karvello::fuzz::RefClear ref;
    karvello::fuzz::ReceiveAll(data, size, clear, ref, 0);
    return 0;
}

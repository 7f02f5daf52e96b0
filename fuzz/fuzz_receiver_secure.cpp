// The secure receiver's state machine: the same bytes deciphered with the inbound keystream.
// The first input byte sets how many keystream bytes were taken before this reception (0..31),
// so that receptions start anywhere in a block, including at index 16 where a peek has to make
// the next block. The rest is the line, enciphered by whoever sent it.
#include <cstddef>
#include <cstdint>

#include "assembler_target.h"
#include "secure/keystream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace karvello;
    if (size < 1) return 0;
    const std::size_t skip = data[0] % 32;
    KeystreamPairStorage storage;
    Keystream in(storage.InRefs());
    in.Init(fuzz::kKey, fuzz::kIv);
    for (std::size_t i = 0; i < skip; ++i) in.Take();
    fuzz::RefKeystream ref(fuzz::kKey, fuzz::kIv);
    fuzz::ReceiveAll(data + 1, size - 1, in, ref, skip);
    return 0;
}

// The capture decoder of `karvello decode`: any text, with or without the secure channel's key,
// with each way of reading bytes that carry no direction. Every item is also described, since
// that walks each field of a decoded frame again. The decoder may allocate and throw (it is
// tool code); it must not read or write outside its data, and it must account for every byte.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "decode.h"
#include "reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace decode = karvello::cli::decode;
    if (size < 1) return 0;
    decode::Options options;
    if ((data[0] & 1) != 0) {
        decode::Keys keys;
        for (int i = 0; i < 16; ++i) {
            keys.key[static_cast<std::size_t>(i)] = karvello::fuzz::kKey[i];
            keys.iv[static_cast<std::size_t>(i)] = karvello::fuzz::kIv[i];
        }
        options.keys = keys;
    }
    static constexpr decode::Direction kAssume[4] = {
        decode::Direction::Unknown, decode::Direction::Send, decode::Direction::Recv,
        decode::Direction::Unknown};
    options.assume = kAssume[(data[0] >> 1) & 3];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    const decode::Capture capture = decode::ParseCapture(text);
    std::size_t in = 0;
    for (const decode::Chunk& c : capture.chunks) in += c.bytes.size();
    const decode::Result result = decode::Decode(capture, options);
    if (!result.error.empty()) return 0;
    std::size_t out = 0;
    int number = 0;
    for (const decode::Item& item : result.items) {
        out += item.bytes.size();
        karvello::fuzz::Check(!decode::Describe(item, ++number).empty(), "an item without text");
    }
    // Every byte of the capture ends up in exactly one item (frame, skipped or truncated).
    karvello::fuzz::Check(out == in, "decoded items do not account for every captured byte");
    return 0;
}

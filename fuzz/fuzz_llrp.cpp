// The LLRP decoder (karvello serve --llrp): any bytes as a message, once as they come and once
// with the header's length made true so that the body is explored. It never crashes; what it
// decodes encodes without complaint and decodes back to the same tree; what it refuses has a
// status code of the standard, a description, and an LLRPStatus answer that encodes and reads
// back.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "llrp/codec.h"
#include "reference.h"

namespace {

using karvello::fuzz::Check;
namespace llrp = karvello::llrp;

bool KnownStatus(std::uint16_t s) {
    return s >= llrp::kParameterError && s <= llrp::kUnsupportedParameter;
}

void One(const std::vector<std::uint8_t>& bytes) {
    llrp::Message m;
    llrp::DecodeError e;
    if (llrp::Decode(bytes, m, e)) {
        const std::vector<std::uint8_t> again = llrp::Encode(m);
        llrp::Message back;
        Check(llrp::Decode(again, back, e), "a decoded message encodes to one that decodes");
        Check(back == m, "decode(encode(decoded)) is the decoded message");
        return;
    }
    Check(KnownStatus(e.status), "a refusal has a message-level status code");
    Check(!e.text.empty(), "a refusal says why");
    llrp::Message answer;
    answer.body = llrp::Node::Of("ERROR_MESSAGE");
    answer.body.add(llrp::StatusOf(e));
    llrp::Message back;
    llrp::DecodeError none;
    Check(llrp::Decode(llrp::Encode(answer), back, none), "the ERROR_MESSAGE reads back");
    Check(back == answer, "the ERROR_MESSAGE reads back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    One(bytes);
    if (size >= llrp::kHeaderSize) {
        bytes[2] = static_cast<std::uint8_t>(size >> 24);
        bytes[3] = static_cast<std::uint8_t>(size >> 16);
        bytes[4] = static_cast<std::uint8_t>(size >> 8);
        bytes[5] = static_cast<std::uint8_t>(size);
        One(bytes);
    }
    return 0;
}

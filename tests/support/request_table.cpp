#include "support/request_table.h"

#include <cstring>
#include <vector>

namespace karvello::test {

const unsigned char* Pattern() {
    static const auto bytes = [] {
        std::vector<unsigned char> b(1100);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 7 + 1);
        return b;
    }();
    return bytes.data();
}

Bytes PatternBytes(std::size_t n) {
    return Bytes(Pattern(), Pattern() + n);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

void RequestTable::AnswerAll(std::uint8_t status_byte, const Bytes& data) {
    for (std::uint8_t code : Codes()) module().SetCannedReply(code, status_byte, data);
}

void RequestTable::ResetOutputs() {
    std::memset(payload, 0xEE, sizeof payload);
    length = -12345;
    status = 0x5A;
}

}  // namespace karvello::test

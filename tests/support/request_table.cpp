/*
 * Support for the request-table fixtures: a shared 1100-byte pattern, a check that some function
 * of the command table can read a request's parameters, and the fixture's canned replies and
 * output markers. LastRequestFrame runs that check before returning the frame, so every comparison
 * of a request also checks that the table reads it.
 */
#include "support/request_table.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "protocol/commands.h"
#include "protocol/layout.h"

namespace karvello::test {

const unsigned char* Pattern() {
    // Built once on the first call, so later calls return the same storage and pointers into it
    // stay valid. Values wrap to a byte: byte 2 is 15, byte 40 is 281 kept as 25.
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

std::string UnreadByTheTable(std::uint8_t code, const Bytes& params) {
    std::string tried;
    for (const protocol::Function& f : protocol::kFunctions) {
        const protocol::Operation& op = protocol::Of(f.op);
        if (op.code != code || f.form == protocol::Form::Result) continue;
        const bool listed_mode = op.modes == protocol::Modes::Listed && f.has_mode_byte();
        // When the operation lists modes, a function counts only if its mode byte is the first
        // parameter, so an empty request matches none of them.
        if (listed_mode && (params.empty() || params[0] != f.mode_byte())) continue;
        protocol::LayoutField fields[protocol::kMaxLayoutFields];
        // A non-negative split means this layout covers the parameters, so the request is read and
        // nothing is reported.
        if (protocol::SplitByLayout(f.layout, params, fields) >= 0) return {};
        tried += std::string(tried.empty() ? "" : ", ") + f.name + " \"" + f.layout + "\"";
    }
    char head[48];
    std::snprintf(head, sizeof head, "request 0x%02X with %zu parameter bytes", code,
                  params.size());
    return std::string(head) + (tried.empty() ? ": no function of the table sends it"
                                              : ": none of these layouts reads it: " + tried);
}

Bytes RequestTable::LastRequestFrame() {
    const auto last = module().LastRequest();
    if (last) {
        const std::string unread = UnreadByTheTable(last->code, last->params);
        EXPECT_EQ(unread, "");
    }
    return SimLink::LastRequestFrame();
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

// What the request-table tests share: the arguments of one library call, a fixture whose module
// answers every code of a command family with a canned reply (so that nothing loops, sleeps or
// changes state) and whose output cells are marked before each call, and a recognisable byte
// pattern for variable-length arguments.
//
//   class UhfRequests : public karvello::test::RequestTable {
//       std::span<const std::uint8_t> Codes() const override { return kUhfCodes; }
//   };
//   TEST_P(UhfRequests, ...) { AnswerAll(0x00); EXPECT_EQ(c.call(Fresh()), 1); ... }
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "support/sim_port.h"

namespace karvello::test {

// The shared arguments of one call.
struct Io {
    int fd;
    const unsigned char* address;
    unsigned char* payload;
    int* length;
    unsigned char* status;
    unsigned char flag;
};

// 1100 bytes of a recognisable pattern (byte i is i * 7 + 1): data words, identifiers,
// parameter blocks.
const unsigned char* Pattern();
Bytes PatternBytes(std::size_t n);

// Whether the command table reads a request: a function of an operation with this code (on any
// front end: the canned replies of the request tables answer a code whatever the module's front
// end), whose mode byte (when its operation lists them) is the first parameter, has a layout that
// covers the parameters exactly. Empty when one does; else the layouts tried, for the failure
// message.
std::string UnreadByTheTable(std::uint8_t code, const Bytes& params);

class RequestTable : public SimPort {
protected:
    // The codes of the family under test.
    virtual std::span<const std::uint8_t> Codes() const = 0;

    // Canned answers for every code of the family.
    void AnswerAll(std::uint8_t status_byte, const Bytes& data = {});

    // The markers the output cells hold before a call: payload 0xEE..., length -12345,
    // status 0x5A.
    void ResetOutputs();
    // Checks that a call copied nothing: length and payload still hold their markers.
    void ExpectNothingCopied() const {
        EXPECT_EQ(length, -12345);
        EXPECT_EQ(payload[0], 0xEE);
    }
    Io io() { return {fd, address, payload, &length, &status, flag()}; }
    // The call's arguments, its output cells marked first.
    Io Fresh() {
        ResetOutputs();
        return io();
    }
    // The whole request frame the module received last, as SimLink's, after checking that the
    // command table reads its parameters (UnreadByTheTable): every case of a request table
    // compares its request through this, so a function that sends other bytes than its row
    // lays out fails there, whatever the case expects.
    Bytes LastRequestFrame();
};

}  // namespace karvello::test

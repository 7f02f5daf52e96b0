// The ISO 15693 request that the module's 15693 commands carry after their mode byte, in the
// standard's order and without the tag-side CRC (the radio exchange is the module's):
//
//   mode | request flags | ISO command | UID (8, addressed forms only) | block, count or data
//
// The library builds these requests and the virtual module reads them, from the same bytes.
#pragma once

#include <cstdint>

namespace karvello::protocol::iso15693 {

// The request flags byte: 0x22 in the forms that name the tag by its UID (and in stay quiet),
// 0x20 in the forms without UID. 0x20 is what the module expects there, although in ISO terms
// the "not addressed, high data rate" value would be 0x02.
enum RequestFlags : std::uint8_t { kFlagsUnaddressed = 0x20, kFlagsAddressed = 0x22 };

// The ISO command byte after the flags.
enum Command : std::uint8_t {
    kStayQuiet = 0x02,
    kReadSingleBlock = 0x20,
    kWriteSingleBlock = 0x21,
    kLockBlock = 0x22,
    kReadMultipleBlocks = 0x23,
};

// The tag's UID, in the addressed forms: 8 bytes after the command byte.
inline constexpr int kUidLength = 8;

}  // namespace karvello::protocol::iso15693

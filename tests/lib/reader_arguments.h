// The argument values the tests of the reader's own commands pass (test_reader_requests.cpp
// checks the bytes they make, test_reader_model.cpp what the module does with them).
#pragma once

namespace karvello::test::reader_args {

inline constexpr unsigned char kFreStr[2] = {0x01, 0x02};
inline constexpr unsigned char kAddrReg[2] = {0x00, 0x10};
inline constexpr unsigned char kLenReg[2] = {0x00, 0x02};
inline constexpr unsigned char kLenReg0105[2] = {0x01, 0x05};
inline constexpr unsigned char kLenReg0[2] = {0x00, 0x00};
inline constexpr unsigned char kValReg[2] = {0x12, 0x34};
inline constexpr unsigned char kRn32[4] = {0x00, 0x01, 0x20, 0xFF};
inline constexpr unsigned char kRn[4] = {0x0A, 0x0B, 0x0C, 0x0D};
inline constexpr unsigned char kFileSize[4] = {0x00, 0x01, 0x00, 0x00};
inline constexpr unsigned char kIndex0[2] = {0x00, 0x00};
inline constexpr unsigned char kIndex7[2] = {0x00, 0x07};
inline constexpr unsigned char kPackage[4] = {0xAA, 0xBB, 0xCC, 0xDD};
inline constexpr unsigned char kCmd[2] = {0x22, 0x00};
inline constexpr unsigned char kDotA[2] = {0x01, 0x02};
inline constexpr unsigned char kDotB[2] = {0x03, 0x04};

}  // namespace karvello::test::reader_args

// The EPCs of the tags the tests place in the virtual module's UHF field: two SGTIN-96 EPCs
// (A and C) and one of no decoded scheme (B), as hex.
#pragma once

#include <string>

namespace karvello::test {

inline const std::string kEpcA = "3074257BF7194E4000001A85";
inline const std::string kEpcB = "E2801160600002054F5A1C01";
inline const std::string kEpcC = "300833B2DDD9014000000001";

}  // namespace karvello::test

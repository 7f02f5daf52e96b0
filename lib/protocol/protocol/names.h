// The words for an enumeration's values, kept in one table per enumeration: the names logs,
// captures, reports and metrics print for kinds, states and directions. No allocation.
#pragma once

#include <array>
#include <cstddef>

namespace karvello::protocol {

// The word for `value` of an enumeration whose values count up from zero to `Last`: names[i] is
// the word for the value i, and the table must have exactly one word for each value up to Last.
// A value past Last (a number cast to the type) gets `other`.
template <auto Last, std::size_t N>
constexpr const char* NameOf(decltype(Last) value, const std::array<const char*, N>& names,
                             const char* other) {
    static_assert(N == static_cast<std::size_t>(Last) + 1, "one word for each value up to Last");
    const auto i = static_cast<std::size_t>(value);
    return i < N ? names[i] : other;
}

}  // namespace karvello::protocol

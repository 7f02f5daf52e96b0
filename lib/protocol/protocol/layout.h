// Reading a request's parameter bytes by its row's layout (commands.def):
//
//   name        one byte
//   name:N      N bytes
//   name:*      all remaining bytes (possibly none)
//   name:*K     all remaining bytes but the last K
//   name:2*f    2 x the big-endian value of the earlier field f (words of data)
//
//   LayoutField fields[kMaxLayoutFields];
//   const int n = SplitByLayout(Row(Fn::UhfReadOnceWithEpc).layout, params, fields);
//
// No allocation: the capture decoder reads requests with it, and the tests hold every function's
// request to its row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace karvello::protocol {

// One field of a request: its name in the layout and where its bytes are in the parameters.
struct LayoutField {
    std::string_view name;
    std::size_t at = 0;
    std::size_t size = 0;
};

// More fields than any row of the table has.
inline constexpr std::size_t kMaxLayoutFields = 16;

namespace layout_detail {
constexpr bool Number(std::string_view digits, std::size_t* value) noexcept {
    if (digits.empty()) return false;
    std::size_t v = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::size_t>(c - '0');
    }
    *value = v;
    return true;
}
}  // namespace layout_detail

// Splits params into the layout's fields, in order, into out. Returns the number of fields, or -1
// when the fields do not cover the parameters exactly (too few bytes, bytes left over), a field
// refers to no earlier field, the layout is not in the syntax above, or out is too small.
constexpr int SplitByLayout(std::string_view layout, std::span<const std::uint8_t> params,
                            std::span<LayoutField> out) noexcept {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (!layout.empty()) {
        const std::size_t space = layout.find(' ');
        const std::string_view token = layout.substr(0, space);
        layout = space == std::string_view::npos ? std::string_view() : layout.substr(space + 1);
        if (token.empty()) continue;
        if (count == out.size()) return -1;
        const std::size_t colon = token.find(':');
        const std::string_view size =
            colon == std::string_view::npos ? "1" : token.substr(colon + 1);
        const std::size_t left = params.size() - pos;
        std::size_t n = 0;
        if (size.starts_with('*')) {
            std::size_t keep = 0;
            if (size.size() > 1 && !layout_detail::Number(size.substr(1), &keep)) return -1;
            if (left < keep) return -1;
            n = left - keep;
        } else if (size.starts_with("2*")) {
            const LayoutField* words = nullptr;
            for (std::size_t i = 0; i < count; ++i) {
                if (out[i].name == size.substr(2)) words = &out[i];
            }
            if (words == nullptr || words->size > 2) return -1;  // a word count
            for (std::size_t i = 0; i < words->size; ++i) n = n << 8 | params[words->at + i];
            n *= 2;
        } else if (!layout_detail::Number(size, &n)) {
            return -1;
        }
        if (left < n) return -1;
        out[count++] = {token.substr(0, colon), pos, n};
        pos += n;
    }
    return pos == params.size() ? static_cast<int>(count) : -1;
}

}  // namespace karvello::protocol

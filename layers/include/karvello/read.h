// Reads: the tags an inventory reply's data field names, parsed through a layout.
//
// The layout of the data field is the module's. A Layout describes it as a short text of field
// names, in the order the bytes come:
//
//   count      one byte N, then N records of the rest of the layout (first field only)
//   len        one byte: how many bytes follow it up to the end of the EPC; must agree with
//              the PC word's length
//   pc         the EPC Gen2 PC word, big-endian; when its XI bit (0x0200) is set, the XPC_W1
//              word follows, and XPC_W2 after that when XPC_W1's XEB bit (0x8000) is set
//   epc        the EPC (or, with the PC's toggle bit set, the ISO UII): as many 16-bit words as
//              the PC's length bits (15..11) say; always right after pc
//   rssi       one byte, signed, in dBm
//   rssi16     two bytes, big-endian, signed, in tenths of a dBm
//   antenna    one byte, the antenna port
//   tid:N      N bytes (1..64) of the tag's TID
//   skip:N     N bytes (1..64) that are not used
//   extra      whatever follows, kept as raw bytes (last field only, not with count)
//
// Fields are separated by spaces or commas; pc and epc are required. The default layout is
// "pc epc extra". A data field that does not fit the layout exactly (too short, bytes left over,
// a length byte that disagrees with the PC) is never dropped and never partly read: it gives one
// raw read that carries the whole field and the reason.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "karvello/function_ref.h"

namespace karvello {

using ByteView = std::span<const std::uint8_t>;

// One read. A view: its byte spans point into the data field it was split from and are valid
// as long as that buffer is.
struct Read {
    ByteView record;  // the bytes this read was parsed from; the whole data field for a raw read
    ByteView epc;     // the EPC (or ISO UII) the PC announces; empty for a raw read
    ByteView tid;     // when the layout has a tid field
    ByteView extra;   // when the layout has an extra field
    std::uint16_t pc = 0;
    std::optional<std::uint16_t> xpc_w1;
    std::optional<std::uint16_t> xpc_w2;
    std::optional<float> rssi;  // dBm
    std::optional<std::uint8_t> antenna;
    // Why the data field did not fit the layout; nullptr for a parsed read.
    const char* problem = nullptr;

    bool raw() const { return problem != nullptr; }
    // The PC's toggle bit: the EPC field holds an ISO UII with the AFI in the PC's low byte.
    bool iso_uii() const { return (pc & 0x0100) != 0; }
};

using ReadSink = FunctionRef<void(const Read&)>;

class Layout {
public:
    enum class Field : std::uint8_t {
        Count,
        Len,
        Pc,
        Epc,
        Rssi,
        Rssi16,
        Antenna,
        Tid,
        Skip,
        Extra
    };
    struct Item {
        Field field;
        std::uint8_t size;  // tid and skip: their byte count
    };
    static constexpr std::size_t kMaxItems = 16;

    // "pc epc extra".
    static Layout Default();
    // Reads a layout text. On a mistake returns nothing and, with `error`, says which field and
    // what is wrong with it.
    static std::optional<Layout> Parse(std::string_view text, std::string* error = nullptr);

    // The layout as text, in the form Parse reads.
    std::string ToString() const;
    std::span<const Item> items() const { return {items_.data(), count_}; }
    bool counted() const { return count_ > 0 && items_[0].field == Field::Count; }
    bool Has(Field f) const;

    // Splits a data field into its reads and hands each to `sink`, in order; returns how many.
    // A field that does not fit gives exactly one raw read; so does an empty field, which holds
    // no PC word. A counted field whose count byte is 0 gives none.
    std::size_t Split(ByteView field, ReadSink sink) const;

private:
    Layout() = default;
    // Parses the record at `pos`; on success moves pos past it. nullptr or why not.
    const char* Record(ByteView field, std::size_t& pos, Read& out) const;

    std::array<Item, kMaxItems> items_{};
    std::size_t count_ = 0;
};

}  // namespace karvello

// LLRP 1.0.1 binary encoding: messages (header: version, type, length, message ID) holding
// fields and TLV/TV parameters. The types, their fields and the parameters each holds are the
// table in types.def; one decoder and one encoder read it. A decoded message is a tree of
// Nodes: a node is a message or a parameter, its field values in table order and its
// parameters in wire order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace karvello::llrp {

enum class Kind : std::uint8_t {
    Bits,      // u1..u7, packed from the most significant bit
    Reserved,  // reserved bits: written as 0, ignored when read
    U8,
    S8,
    U16,
    S16,
    U32,
    S32,
    U64,
    U96,  // 12 bytes
    U1v,  // bit count (u16), then the bits padded to whole bytes
    U8v,  // item count (u16), then the items
    U16v,
    U32v,
    Utf8v,  // byte count (u16), then UTF-8
    Bytes,  // the rest of the parameter
};

struct FieldDef {
    std::string name;
    Kind kind = Kind::U8;
    std::uint8_t bits = 0;  // Bits and Reserved: how many
};

// Where a type's parameters may appear: one of `types`, at least `min` and at most `max` times.
struct RefDef {
    std::vector<std::uint16_t> types;
    std::uint8_t min = 1;
    bool many = false;
};

struct TypeDef {
    bool message = false;
    std::uint16_t type = 0;
    std::string name;
    std::vector<FieldDef> fields;
    std::vector<RefDef> refs;
    // TV parameters (type < 128) have no length on the wire: their fields' fixed size.
    bool tv = false;
    std::size_t tv_size = 0;
    int Field(std::string_view field_name) const;  // index, or -1
};

// The table of types.def, read once.
class Table {
public:
    static const Table& Get();
    const TypeDef* Message(std::uint16_t type) const;
    const TypeDef* Parameter(std::uint16_t type) const;
    // A message or parameter by name (messages are upper case, parameters not).
    const TypeDef* Named(std::string_view name) const;
    const std::vector<TypeDef>& types() const { return types_; }

private:
    Table();
    std::vector<TypeDef> types_;
    std::vector<int> messages_;    // type number -> index in types_, or -1
    std::vector<int> parameters_;  // likewise
};

// The value of one field. Integers (also signed ones, sign-extended, and bit fields) in `n`;
// U96, Utf8v and Bytes in `bytes`; U1v: `n` is the bit count, `bytes` the bits; U8v, U16v and
// U32v in `items`.
struct Value {
    std::uint64_t n = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> items;
    bool operator==(const Value&) const = default;
};

struct Node {
    const TypeDef* def = nullptr;
    std::vector<Value> fields;  // one per field of def (reserved bits included, always 0)
    std::vector<Node> children;

    // A message or parameter of this name with every field 0 (throws std::invalid_argument for
    // an unknown name).
    static Node Of(std::string_view name);
    std::uint16_t type() const { return def->type; }
    std::string_view name() const { return def->name; }

    // Field access by name; throws std::invalid_argument for a name the type does not have.
    Value& field(std::string_view name);
    const Value& field(std::string_view name) const;
    std::uint64_t num(std::string_view name) const { return field(name).n; }
    Node& set(std::string_view name, std::uint64_t n);
    Node& set(std::string_view name, std::vector<std::uint8_t> bytes);
    Node& set_items(std::string_view name, std::vector<std::uint32_t> items);
    Node& set_text(std::string_view name, std::string_view text);
    std::string text(std::string_view name) const;
    // Appends a parameter and returns this node (for chaining).
    Node& add(Node child);

    // The first parameter of this name, or nullptr; every one of this name.
    const Node* find(std::string_view name) const;
    Node* find(std::string_view name);
    std::vector<const Node*> all(std::string_view name) const;

    bool operator==(const Node& o) const {
        return def == o.def && fields == o.fields && children == o.children;
    }
};

struct Message {
    std::uint8_t version = 1;
    std::uint32_t id = 0;
    Node body;  // its def is a message type
    bool operator==(const Message&) const = default;
};

constexpr std::size_t kHeaderSize = 10;

// LLRPStatus codes.
constexpr std::uint16_t kSuccess = 0;
constexpr std::uint16_t kParameterError =
    100;  // message-level codes; the parameter-level ones are 100 more
constexpr std::uint16_t kFieldError = 101;
constexpr std::uint16_t kUnexpectedParameter = 102;
constexpr std::uint16_t kMissingParameter = 103;
constexpr std::uint16_t kDuplicateParameter = 104;
constexpr std::uint16_t kOverflowParameter = 105;
constexpr std::uint16_t kOverflowField = 106;
constexpr std::uint16_t kUnknownParameter = 107;
constexpr std::uint16_t kUnknownField = 108;
constexpr std::uint16_t kUnsupportedMessage = 109;
constexpr std::uint16_t kUnsupportedVersion = 110;
constexpr std::uint16_t kUnsupportedParameter = 111;
constexpr std::uint16_t kInvalid = 300;
constexpr std::uint16_t kOutOfRange = 301;
constexpr std::uint16_t kDeviceError = 401;
// The parameter-level code (P_...) of a message-level one (M_...).
constexpr std::uint16_t ParameterLevel(std::uint16_t m) {
    return static_cast<std::uint16_t>(m + 100);
}

// Why a message could not be decoded, in the terms of the LLRPStatus it is answered with:
// `status` the message-level code (M_...), `path` the parameter types from the message down to
// the one at fault (empty: the message itself), `field` the field at fault (-1: none), `text`
// one line for a person.
struct DecodeError {
    std::uint16_t status = kSuccess;
    std::vector<std::uint16_t> path;
    int field = -1;
    std::string text;
};

struct Header {
    std::uint8_t version = 0;
    std::uint16_t type = 0;
    std::uint32_t length = 0;
    std::uint32_t id = 0;
};
// Reads a header from at least kHeaderSize bytes.
Header ReadHeader(std::span<const std::uint8_t> bytes);

// Decodes one whole message (header included, `bytes.size()` its length). Nesting deeper than
// kMaxDepth parameters is refused. Custom parameters (1023) are skipped with their length.
constexpr int kMaxDepth = 12;
bool Decode(std::span<const std::uint8_t> bytes, Message& out, DecodeError& error);

// Appends the message's bytes to `out`. Throws std::invalid_argument for a tree the table does
// not allow (a value too long for its length field, a bit field too wide, a missing field).
void Encode(const Message& m, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> Encode(const Message& m);

// The LLRPStatus parameter for a decode error (ParameterError/FieldError nested as `path` says).
Node StatusOf(const DecodeError& e);
// An LLRPStatus with a code and a description.
Node StatusOf(std::uint16_t code, std::string_view description);

}  // namespace karvello::llrp

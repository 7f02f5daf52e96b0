// GS1 identities in EPC binary encodings, and what a tag's TID says about its chip.
//
// Decoded and encoded: SGTIN-96, SGTIN-198, SSCC-96, SGLN-96, SGLN-195, GRAI-96, GRAI-170,
// GIAI-96, GIAI-202, GID-96 and SGCN-96, with their partition tables, the pure-identity URI
// (urn:epc:id:sgtin:0614141.812345.6789), the tag URI with the filter value
// (urn:epc:tag:sgtin-96:3.0614141.812345.6789), the GTIN-14 of an SGTIN, the SSCC-18 of an
// SSCC and the GS1 element string of every scheme that has one, which also reads back into an
// identity for a write. Any other EPC is given as hex with its header byte named. See
// docs/epc.md.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace karvello::epc {

using ByteView = std::span<const std::uint8_t>;

enum class Scheme : std::uint8_t {
    Sgtin96,
    Sgtin198,
    Sscc96,
    Sgln96,
    Sgln195,
    Grai96,
    Grai170,
    Giai96,
    Giai202,
    Gid96,
    Sgcn96,
};

// "sgtin-96", as in the tag URI.
std::string_view SchemeName(Scheme s);
// Bits the encoding occupies (96, 198, ...); the EPC is that many bits padded to whole words.
int SchemeBits(Scheme s);

// A GS1 identity with the parts of its pure-identity URI, as decimal digits or characters.
struct Identity {
    Scheme scheme = Scheme::Sgtin96;
    std::uint8_t filter = 0;     // 0..7; not part of GID-96
    std::string company_prefix;  // GS1 company prefix; GID: the general manager number
    // SGTIN: indicator digit and item reference; SSCC: extension digit and serial reference;
    // SGLN: location reference; GRAI: asset type; SGCN: coupon reference; GID: object class;
    // GIAI: empty.
    std::string reference;
    // SGTIN, GRAI, GID, SGCN: serial; SGLN: extension; GIAI: individual asset reference;
    // SSCC: empty. Plain characters (URIs escape some of them).
    std::string serial;

    std::string IdUri() const;   // urn:epc:id:sgtin:0614141.812345.6789
    std::string TagUri() const;  // urn:epc:tag:sgtin-96:3.0614141.812345.6789
    // The GTIN-14 of an SGTIN, check digit included; nothing for other schemes.
    std::optional<std::string> Gtin14() const;
    // The SSCC-18 of an SSCC, check digit included; nothing for other schemes.
    std::optional<std::string> Sscc18() const;
    // The GS1 element string a barcode of the same item carries, with the application
    // identifiers in parentheses: "(01)80614141123458(21)6789" (SGTIN), "(00)..." (SSCC),
    // "(414)GLN[(254)extension]" (SGLN; no (254) for the extension "0"), "(8003)0GRAI serial"
    // (GRAI), "(8004)..." (GIAI), "(255)GCN serial" (SGCN). Nothing for GID, which has none.
    std::optional<std::string> ElementString() const;

    bool operator==(const Identity&) const = default;
};

struct Decoded {
    std::optional<Identity> identity;  // when the EPC is one of the schemes above
    std::uint8_t header = 0;           // the first byte (0 for an empty EPC)
    std::string_view header_name;      // "SGTIN-96", "GSRN-96", "unprogrammed", "unassigned" ...
    std::string problem;               // why there is no identity
    std::string hex;                   // the EPC as upper-case hex
};

// Decodes an EPC (the bytes after the PC word).
Decoded Decode(ByteView epc);
// What the EPC header byte stands for in the Tag Data Standard's list.
std::string_view HeaderName(std::uint8_t header);

// The binary encoding of an identity, padded with zero bits to whole 16-bit words. Nothing
// when a part does not fit the scheme; `problem` then says which and why.
std::optional<std::vector<std::uint8_t>> Encode(const Identity& id, std::string* problem = nullptr);

// Reads a pure-identity URI or a tag URI. A pure-identity URI gets filter 0 and the 96-bit
// scheme when its parts fit it, else the longer one (SGTIN-198, SGLN-195, GRAI-170, GIAI-202).
std::optional<Identity> ParseUri(std::string_view uri, std::string* problem = nullptr);

// The identity of a GS1 element string (as ElementString() writes it: "(01)80614141123458(21)6789",
// "(00)106141410000000017", "(414)0614141123452(254)5678", "(8003)00614141123452" + serial,
// "(8004)0614141" + asset reference, "(255)0614141123452" + serial), split at the company
// prefix's length (6 to 12 digits; the key does not tell it), with the filter value, in the
// 96-bit scheme when its parts fit it and the longer one beyond. Check digits must be right.
// Nothing when it is no such string or does not fit; `problem` then says why.
std::optional<Identity> FromElementString(std::string_view element_string,
                                          int company_prefix_digits, std::uint8_t filter = 0,
                                          std::string* problem = nullptr);
// The same for an SGTIN from a GTIN (GTIN-8, -12, -13 or -14, check digit included) and a serial.
std::optional<Identity> FromGtin(std::string_view gtin, std::string_view serial,
                                 int company_prefix_digits, std::uint8_t filter = 0,
                                 std::string* problem = nullptr);

// The check digit of a GS1 key given without it (GTIN-13 digits of a GTIN-14, ...). '?' when a
// character is not a digit.
char CheckDigit(std::string_view digits);

// What the PC word in front of an EPC says: the EPC's length in words (bits 15..11), UMI (10),
// XI (9: an XPC_W1 word follows) and the numbering system identifier (8..0: the toggle bit 8,
// then an AFI when it is set, else attribute bits).
struct PcWord {
    int epc_words = 0;
    bool umi = false;
    bool xi = false;
    bool toggle = false;
    std::uint16_t nsi = 0;  // bits 8..0

    // The application family identifier of an ISO numbering system (toggle set).
    std::optional<std::uint8_t> afi() const {
        return toggle ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(nsi & 0xFFU))
                      : std::nullopt;
    }
};
constexpr PcWord DecodePc(std::uint16_t pc) {
    PcWord w;
    w.epc_words = pc >> 11U;
    w.umi = (pc & 0x0400U) != 0;
    w.xi = (pc & 0x0200U) != 0;
    w.toggle = (pc & 0x0100U) != 0;
    w.nsi = static_cast<std::uint16_t>(pc & 0x01FFU);
    return w;
}

// What the first words of a TID bank say.
struct Tid {
    std::uint8_t allocation_class = 0;  // 0xE0, 0xE2, 0xE3 ...
    std::string_view class_name;        // "GS1 (EPCglobal)", "ISO/IEC 7816-6" ...
    // 0xE2 class: the flags of the first word, the mask designer and the model number.
    bool extended = false;                // XTID: an extended TID header follows in word 2
    bool security = false;                // S: the tag supports security commands
    bool file = false;                    // F: the tag supports file commands
    std::uint16_t mask_designer = 0;      // 9 bits
    std::string_view mask_designer_name;  // empty when the designer is not in the list
    std::uint16_t model = 0;              // 12 bits
    // With XTID and the header present: the XTID header word and the serial number it
    // announces, when the TID holds it.
    std::optional<std::uint16_t> xtid_header;
    std::vector<std::uint8_t> serial;
    // 0xE0 / 0xE3 class: the ISO/IEC 7816-6 manufacturer code; the serial is the rest.
    std::uint8_t manufacturer = 0;
};

// Nothing when the TID holds less than its first two words (less than its first two bytes, for
// a class other than GS1's, whose manufacturer code is the second byte).
std::optional<Tid> DecodeTid(ByteView tid, std::string* problem = nullptr);
// The name of a mask designer in GS1's list; empty when it is not in it.
std::string_view MaskDesignerName(std::uint16_t id);
// The name of an IC manufacturer in the ISO/IEC 7816-6 register (the common ones), whose codes
// the ISO/IEC 7816-6 TID classes and ISO 15693 UIDs carry; empty when it is not in the list.
std::string_view ManufacturerName(std::uint8_t code);

std::string Hex(ByteView bytes);

}  // namespace karvello::epc

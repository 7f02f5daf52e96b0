// EPC binary encodings and TIDs: GS1's published examples, identities of every scheme through
// encode, decode and both URIs, what is refused and how it is named, and TID fields.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "hex_bytes.h"
#include "karvello/epc.h"

namespace karvello::epc {
// Failures show identities as their tag URIs.
void PrintTo(const Identity& id, std::ostream* os) {
    *os << id.TagUri();
}
}  // namespace karvello::epc

namespace {

using karvello::test::Hex;
using karvello::test::Unhex;
namespace epc = karvello::epc;
using epc::Scheme;

// Returns the encoding's hex. On a refusal the failure is recorded and the reason is returned
// instead, so the caller's string comparison also fails and shows why.
std::string EncodeHex(const epc::Identity& id) {
    std::string why;
    const auto bytes = epc::Encode(id, &why);
    EXPECT_TRUE(bytes) << id.TagUri() << ": " << why;
    return bytes ? Hex(*bytes) : why;
}

// On a refusal the failure and its reason are recorded, and a default Identity is returned so that
// the test goes on and fails on its comparisons.
epc::Identity FromUri(const std::string& uri) {
    std::string why;
    const auto id = epc::ParseUri(uri, &why);
    EXPECT_TRUE(id) << uri << ": " << why;
    return id.value_or(epc::Identity{});
}

// The Tag Data Standard's worked example: GTIN 80614141123458, serial 6789, filter 3.
TEST(EpcPublished, Sgtin96BothWays) {
    // From tag URI to bits, then from the same bits back to both URIs, the 14-digit GTIN and the
    // header's name.
    const auto id = FromUri("urn:epc:tag:sgtin-96:3.0614141.812345.6789");
    EXPECT_EQ(EncodeHex(id), "3074257BF7194E4000001A85");
    // Decoding starts from the published hex rather than from EncodeHex's result, so a wrong
    // encoder cannot hide a wrong decoder.
    const epc::Decoded d = epc::Decode(Unhex("3074257BF7194E4000001A85"));
    ASSERT_TRUE(d.identity) << d.problem;
    EXPECT_EQ(d.identity->IdUri(), "urn:epc:id:sgtin:0614141.812345.6789");
    EXPECT_EQ(d.identity->TagUri(), "urn:epc:tag:sgtin-96:3.0614141.812345.6789");
    EXPECT_EQ(d.identity->Gtin14(), "80614141123458");
    EXPECT_EQ(d.header_name, "SGTIN-96");
}

// The standard's SGTIN-198 example: serial "32a/b", whose '/' the URI escapes.
TEST(EpcPublished, Sgtin198WithAnEscapedSerial) {
    const auto id = FromUri("urn:epc:tag:sgtin-198:3.0614141.812345.32a%2Fb");
    EXPECT_EQ(id.serial, "32a/b");
    const std::string hex = EncodeHex(id);
    // 24 hex digits of encoding and 28 zeros make 52 digits, 208 bits: 198 rounded up to whole
    // 16-bit words.
    EXPECT_EQ(hex, "3674257BF7194E59B2C2BF10" + std::string(28, '0'));  // 198 bits, 13 words
    // Decoding the padded form shows that the zero padding is accepted and that the '/' is escaped
    // again in the identity URI.
    const epc::Decoded d = epc::Decode(Unhex(hex));
    ASSERT_TRUE(d.identity) << d.problem;
    EXPECT_EQ(d.identity->IdUri(), "urn:epc:id:sgtin:0614141.812345.32a%2Fb");
}

// GS1 element strings and their check digits: (01) 80614141123458 and (00) 106141412345678908.
TEST(EpcPublished, CheckDigits) {
    // CheckDigit takes the digits without their check digit and returns that digit as a character.
    EXPECT_EQ(epc::CheckDigit("8061414112345"), '8');
    EXPECT_EQ(epc::CheckDigit("10614141234567890"), '8');
    EXPECT_EQ(epc::CheckDigit("061414112345"), '2');  // GTIN-13 0614141123452 (UPC-A)
    // Input that is not all digits gives '?'.
    EXPECT_EQ(epc::CheckDigit("12a"), '?');
}

// The pure-identity URIs the standard uses as examples, one per type: each reads, encodes
// to its 96-bit scheme, and decodes back to the same URI.
TEST(EpcPublished, IdentityUrisRoundTrip) {
    const struct {
        const char* uri;
        Scheme scheme;
    } cases[] = {
        {"urn:epc:id:sgtin:0614141.112345.400", Scheme::Sgtin96},
        {"urn:epc:id:sscc:0614141.1234567890", Scheme::Sscc96},
        {"urn:epc:id:sgln:0614141.12345.400", Scheme::Sgln96},
        {"urn:epc:id:grai:0614141.12345.400", Scheme::Grai96},
        {"urn:epc:id:giai:0614141.12345400", Scheme::Giai96},
        {"urn:epc:id:gid:95100000.12345.400", Scheme::Gid96},
        {"urn:epc:id:sgcn:4012345.67890.04711", Scheme::Sgcn96},
    };
    // Each URI must choose its 96-bit scheme and come back unchanged, compared as text, after
    // encode and decode.
    for (const auto& c : cases) {
        const epc::Identity id = FromUri(c.uri);
        EXPECT_EQ(id.scheme, c.scheme) << c.uri;
        // The hex from EncodeHex is turned back into bytes and decoded, so the URI is compared
        // through its bit form.
        const epc::Decoded d = epc::Decode(Unhex(EncodeHex(id)));
        ASSERT_TRUE(d.identity) << c.uri << ": " << d.problem;
        EXPECT_EQ(d.identity->IdUri(), c.uri);
    }
}

// One identity per scheme, partitions at both ends of the tables, string parts with every
// kind of character: encode, decode, and both URIs read back to the same identity.
TEST(EpcRoundTrip, EverySchemeThroughBitsAndUris) {
    // Builds an identity field by field without parsing, so each scheme is chosen directly rather
    // than picked from the parts.
    const auto make = [](Scheme s, int filter, std::string cp, std::string ref,
                         std::string serial) {
        epc::Identity id;
        id.scheme = s;
        id.filter = static_cast<std::uint8_t>(filter);
        id.company_prefix = std::move(cp);
        id.reference = std::move(ref);
        id.serial = std::move(serial);
        return id;
    };
    // Serial 274877906943 for SGTIN-96, serial 2199023255551 for SGLN-96 and manager 268435455 for
    // GID-96 are the largest values the 96-bit forms take, as the scheme-choice and refusal cases
    // below show.
    const epc::Identity ids[] = {
        make(Scheme::Sgtin96, 1, "012345678901", "7", "274877906943"),
        make(Scheme::Sgtin96, 0, "061414", "0123456", "0"),
        make(Scheme::Sgtin198, 7, "4012345", "012345", "!\"%&'()*+,-./:;<=>?_"),
        make(Scheme::Sgtin198, 2, "4012345", "012345", "zZ09"),
        make(Scheme::Sscc96, 2, "012345678901", "00001", ""),
        make(Scheme::Sscc96, 0, "061414", "12345678901", ""),
        make(Scheme::Sgln96, 3, "012345678901", "", "2199023255551"),
        make(Scheme::Sgln195, 3, "061414", "123456", "a/b?c"),
        make(Scheme::Grai96, 0, "012345678901", "", "42"),
        make(Scheme::Grai170, 4, "0614141", "12345", "ABC-123&x"),
        make(Scheme::Giai96, 0, "061414", "", "4611686018427387903"),
        make(Scheme::Giai202, 5, "012345678901", "", "123456789012345678"),
        make(Scheme::Giai202, 6, "061414", "", "ABCDEFGHIJKLMNOPQRSTUVWX"),
        make(Scheme::Gid96, 0, "268435455", "16777215", "68719476735"),
        make(Scheme::Sgcn96, 1, "061414", "123456", "000000000000"),
        make(Scheme::Sgcn96, 1, "4012345", "67890", "9"),
    };
    // Four checks per identity: the encoding's size, decoding back, the tag URI read back, and the
    // identity URI read back with the filter cleared.
    for (const epc::Identity& id : ids) {
        const std::string hex = EncodeHex(id);
        // Hex length times four must be the scheme's bits rounded up to a 16-bit word: 96 stays
        // 96, which is 24 digits; 198 gives (198 + 15) / 16 * 16 = 208, which is 52 digits.
        EXPECT_EQ(hex.size() * 4, (epc::SchemeBits(id.scheme) + 15) / 16 * 16U) << hex;
        const epc::Decoded d = epc::Decode(Unhex(hex));
        ASSERT_TRUE(d.identity) << id.TagUri() << ": " << d.problem;
        // Decoding must give back every field, the filter included, compared as identities rather
        // than as text.
        EXPECT_EQ(*d.identity, id) << d.identity->TagUri() << " vs " << id.TagUri();
        EXPECT_EQ(FromUri(id.TagUri()), id) << id.TagUri();
        // The identity URI carries no filter, so reading it back is compared with a copy whose
        // filter is 0.
        epc::Identity unfiltered = id;
        unfiltered.filter = 0;
        EXPECT_EQ(FromUri(id.IdUri()), unfiltered) << id.IdUri();
    }
}

// A pure-identity URI takes the 96-bit scheme while its parts fit, the longer one beyond.
TEST(EpcUri, PicksTheSchemeThePartsFit) {
    const struct {
        const char* uri;
        Scheme scheme;
    } cases[] = {
        {"urn:epc:id:sgtin:0614141.812345.274877906943", Scheme::Sgtin96},
        {"urn:epc:id:sgtin:0614141.812345.274877906944", Scheme::Sgtin198},
        {"urn:epc:id:sgtin:0614141.812345.06789", Scheme::Sgtin198},  // a leading zero
        {"urn:epc:id:sgtin:0614141.812345.A1", Scheme::Sgtin198},
        {"urn:epc:id:sgln:0614141.12345.2199023255552", Scheme::Sgln195},
        {"urn:epc:id:grai:0614141.12345.x", Scheme::Grai170},
        {"urn:epc:id:giai:0614141.99999999999999999999", Scheme::Giai202},
    };
    // Only the chosen scheme is checked. The SGTIN and SGLN pairs just below and above the 96-bit
    // limit show where the longer scheme takes over.
    for (const auto& c : cases) EXPECT_EQ(FromUri(c.uri).scheme, c.scheme) << c.uri;
}

TEST(EpcUri, RefusalsSayWhy) {
    const struct {
        const char* uri;
        const char* says;
    } cases[] = {
        {"urn:epc:id:sgtin:0614141.812345", "have 3 parts"},
        {"urn:epc:id:sgtin:0614141.81234.6789", "exactly the digits"},
        {"urn:epc:id:sgtin:06141.8123456789.1", "6 to 12 digits"},
        {"urn:epc:id:sgtin:0614141.812345.123456789012345678901", "too many characters"},
        {"urn:epc:id:sgtin:0614141.812345.a~b", "outside GS1's encodable set"},
        {"urn:epc:id:sgtin:0614141.812345.a%2", "two hex digits"},
        {"urn:epc:id:sscc:0614141.1234567890.1", "have 2 parts"},
        {"urn:epc:id:gsrn:0614141.1234567890", "not an identity type"},
        {"urn:epc:id:gid:95100000.12345.0400", "without leading zeros"},
        {"urn:epc:id:gid:268435456.1.1", "too large"},
        {"urn:epc:id:sgcn:4012345.67890.1234567890123", "1 to 12 digits"},
        {"urn:epc:tag:sgtin-96:8.0614141.812345.6789", "filter value"},
        {"urn:epc:tag:sgtin-96:3.0614141.812345.06789", "without leading zeros"},
        {"urn:epc:tag:gdti-96:3.0614141.12345.400", "not a tag URI scheme"},
        {"urn:epc:raw:96.x3074257BF7194E4000001A85", "starts with urn:epc:id:"},
        {"urn:epc:id:sgtin", "not followed by ':'"},
    };
    // Each URI must be refused, and its reason must contain the case's phrase; the rest of the
    // wording is free.
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(epc::ParseUri(c.uri, &why)) << c.uri;
        EXPECT_NE(why.find(c.says), std::string::npos) << c.uri << " -> " << why;
    }
}

// EPCs that are not decoded keep their hex and name their header.
TEST(EpcDecode, OtherEpcsAreNamedNotGuessed) {
    const struct {
        const char* hex;
        const char* header;
        const char* says;
    } cases[] = {
        {"E2801160600002054F5A1C01", "unassigned", "not one of the decoded schemes"},
        {"2D74257BF7194E4000001A85", "GSRN-96", "not one of the decoded schemes"},
        {"000000000000000000000000", "unprogrammed", "not one of the decoded schemes"},
        {"", "none", "empty"},
        {"3074257BF7194E40", "SGTIN-96", "needs 96 bits, the EPC has 64"},
        {"307C257BF7194E4000001A85", "SGTIN-96", "partition value 7"},
        {"3074257BF7194E4000001A850001", "SGTIN-96", "bits after the encoding are not zero"},
        {"3178E61C883950F59A000001", "SSCC-96", "reserved bits"},
        // Partition 6 (six-digit prefix) whose 20 bits hold 1048575: more than six digits.
        {"301BFFFFC00000000000002A", "SGTIN-96", "too large for its digits"},
        {"3F1400000000000000000000", "SGCN-96", "numeric string"},
        // The serial field holds 1: the marker digit with no serial digits after it.
        {"3F1408000000000000000001", "SGCN-96", "numeric string"},
        {"3674257BF7194E59B2C2BF100000000000000000000000000001", "SGTIN-198", "not zero"},
        {"3674257BF7194E40000000000000000000000000000000000000", "SGTIN-198", "is empty"},
    };
    // A refused EPC still reports its header name and keeps its input as hex, the empty one
    // included, and its problem names why.
    for (const auto& c : cases) {
        const epc::Decoded d = epc::Decode(Unhex(c.hex));
        EXPECT_FALSE(d.identity) << c.hex;
        EXPECT_EQ(d.header_name, c.header) << c.hex;
        EXPECT_EQ(d.hex, c.hex);
        EXPECT_NE(d.problem.find(c.says), std::string::npos) << c.hex << " -> " << d.problem;
    }
}

TEST(Tid, FieldsOfTheFirstWordsAndTheExtendedHeader) {
    const struct {
        const char* hex;
        std::uint8_t cls;
        bool extended;
        std::uint16_t designer;
        const char* designer_name;
        std::uint16_t model;
        const char* serial;
    } cases[] = {
        {"E2801105 2000 0001", 0xE2, true, 0x001, "Impinj", 0x105, ""},
        {"E2003412 0000 0002", 0xE2, false, 0x003, "Alien Technology", 0x412, ""},
        {"E2806894", 0xE2, true, 0x006, "NXP Semiconductors", 0x894, ""},
        // XTID header with serialisation 1: a 48-bit serial number follows.
        {"E2C06F92 0001 0102030405 06", 0xE2, true, 0x006, "NXP Semiconductors", 0xF92,
         "010203040506"},
        {"E201F123", 0xE2, false, 0x01F, "Chipus Microelectronics", 0x123, ""},
        {"E21FF000", 0xE2, false, 0x1FF, "", 0x000, ""},
        {"E0040123 45678901", 0xE0, false, 0, "", 0, "0123456789 01"},
    };
    // The serial is compared through Hex on both sides, so decoded bytes match the expected serial
    // when their bytes agree, an empty string meaning no serial.
    for (const auto& c : cases) {
        std::string why;
        const auto t = epc::DecodeTid(Unhex(c.hex), &why);
        ASSERT_TRUE(t) << c.hex << ": " << why;
        EXPECT_EQ(t->allocation_class, c.cls) << c.hex;
        EXPECT_EQ(t->extended, c.extended) << c.hex;
        EXPECT_EQ(t->mask_designer, c.designer) << c.hex;
        EXPECT_EQ(t->mask_designer_name, c.designer_name) << c.hex;
        EXPECT_EQ(t->model, c.model) << c.hex;
        EXPECT_EQ(Hex(t->serial), Hex(Unhex(c.serial))) << c.hex;
    }
    // Called without the reason pointer. The ISO class reports its class name and its manufacturer
    // byte.
    const auto iso = epc::DecodeTid(Unhex("E0040123 45678901"));
    EXPECT_EQ(iso->class_name, "ISO/IEC 7816-6");
    EXPECT_EQ(iso->manufacturer, 0x04);
    std::string why;
    // Two bytes are too short, and the reason asks for two words.
    EXPECT_FALSE(epc::DecodeTid(Unhex("E280"), &why));
    EXPECT_NE(why.find("two words"), std::string::npos) << why;
}

}  // namespace

// EPC binary encodings and TIDs: GS1's published examples, identities of every scheme through
// encode, decode and both URIs, what is refused and how it is named, and TID fields.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "karvello/epc.h"
#include "support/hex_bytes.h"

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

// On failure the reason text is returned in place of hex, so the caller's comparison fails as well
// and its message shows why the encoding was refused.
std::string EncodeHex(const epc::Identity& id) {
    std::string why;
    const auto bytes = epc::Encode(id, &why);
    EXPECT_TRUE(bytes) << id.TagUri() << ": " << why;
    return bytes ? Hex(*bytes) : why;
}

// A URI that does not parse yields a default Identity, so the test goes on after the nonfatal
// expectation has recorded the failure.
epc::Identity FromUri(const std::string& uri) {
    std::string why;
    const auto id = epc::ParseUri(uri, &why);
    EXPECT_TRUE(id) << uri << ": " << why;
    return id.value_or(epc::Identity{});
}

// The Tag Data Standard's worked example: GTIN 80614141123458, serial 6789, filter 3.
TEST(EpcPublished, Sgtin96BothWays) {
    const auto id = FromUri("urn:epc:tag:sgtin-96:3.0614141.812345.6789");
    EXPECT_EQ(EncodeHex(id), "3074257BF7194E4000001A85");
    const epc::Decoded d = epc::Decode(Unhex("3074257BF7194E4000001A85"));
    ASSERT_TRUE(d.identity) << d.problem;
    EXPECT_EQ(d.identity->IdUri(), "urn:epc:id:sgtin:0614141.812345.6789");
    EXPECT_EQ(d.identity->TagUri(), "urn:epc:tag:sgtin-96:3.0614141.812345.6789");
    // The reference's first digit moves to the front as the indicator, and the check digit is
    // appended: "8" + "0614141" + "12345" + '8' gives 80614141123458.
    EXPECT_EQ(d.identity->Gtin14(), "80614141123458");
    EXPECT_EQ(d.header_name, "SGTIN-96");
}

// The standard's SGTIN-198 example: serial "32a/b", whose '/' the URI escapes.
TEST(EpcPublished, Sgtin198WithAnEscapedSerial) {
    const auto id = FromUri("urn:epc:tag:sgtin-198:3.0614141.812345.32a%2Fb");
    EXPECT_EQ(id.serial, "32a/b");
    const std::string hex = EncodeHex(id);
    // 198 bits round up to 13 16-bit words, which is 208 bits or 52 hex digits. The 24 significant
    // digits are followed by 28 zeros of padding.
    EXPECT_EQ(hex, "3674257BF7194E59B2C2BF10" + std::string(28, '0'));  // 198 bits, 13 words
    const epc::Decoded d = epc::Decode(Unhex(hex));
    ASSERT_TRUE(d.identity) << d.problem;
    EXPECT_EQ(d.identity->IdUri(), "urn:epc:id:sgtin:0614141.812345.32a%2Fb");
}

// GS1 element strings and their check digits: (01) 80614141123458 and (00) 106141412345678908.
TEST(EpcPublished, CheckDigits) {
    // The expected digits follow GS1's mod-10 rule, weighting 3,1,3,… from the right. For
    // 8061414112345 the weighted sum is 102, and 10 − 2 gives '8'.
    EXPECT_EQ(epc::CheckDigit("8061414112345"), '8');
    EXPECT_EQ(epc::CheckDigit("10614141234567890"), '8');
    EXPECT_EQ(epc::CheckDigit("061414112345"), '2');  // GTIN-13 0614141123452 (UPC-A)
    // Any non-digit makes the result '?' rather than a digit.
    EXPECT_EQ(epc::CheckDigit("12a"), '?');
}

// The standard's examples as GS1 element strings, one per scheme that has one: the key with
// its check digit, and back from the element string (with the company prefix's length and the
// filter) to the same identity and bits.
TEST(EpcPublished, ElementStringsBothWays) {
    const struct {
        const char* uri;
        const char* element_string;
        // cp is the company prefix's length, which the element string cannot show, so it must
        // travel alongside it. The last row has a 12-digit prefix and therefore an empty
        // reference, written ".." in the URI.
        int cp;
    } kRows[] = {
        {"urn:epc:tag:sgtin-96:3.0614141.812345.6789", "(01)80614141123458(21)6789", 7},
        {"urn:epc:tag:sgtin-198:3.0614141.812345.32a%2Fb", "(01)80614141123458(21)32a/b", 7},
        {"urn:epc:tag:sscc-96:5.0614141.1234567890", "(00)106141412345678908", 7},
        {"urn:epc:tag:sgln-96:3.0614141.12345.400", "(414)0614141123452(254)400", 7},
        {"urn:epc:tag:sgln-96:1.0614141.12345.0", "(414)0614141123452", 7},
        {"urn:epc:tag:grai-96:3.0614141.12345.400", "(8003)00614141123452400", 7},
        {"urn:epc:tag:giai-96:3.0614141.12345400", "(8004)061414112345400", 7},
        {"urn:epc:tag:sgcn-96:3.4012345.67890.04711", "(255)401234567890104711", 7},
        {"urn:epc:tag:sgln-96:0.061414112345..0", "(414)0614141123452", 12},
    };
    // The element string carries neither the prefix length nor the filter. Both are passed back
    // in, so the rebuilt identity must reproduce the exact tag URI and bits.
    for (const auto& row : kRows) {
        const epc::Identity id = FromUri(row.uri);
        EXPECT_EQ(id.ElementString(), row.element_string) << row.uri;
        std::string why;
        const auto back = epc::FromElementString(row.element_string, row.cp, id.filter, &why);
        ASSERT_TRUE(back) << row.element_string << ": " << why;
        EXPECT_EQ(back->TagUri(), row.uri);
        EXPECT_EQ(EncodeHex(*back), EncodeHex(id));
    }
    // The extension digit '1' goes first and check digit 8 goes last: "1" + "0614141" +
    // "234567890" + "8". The two accessors answer only for their own key type.
    EXPECT_EQ(FromUri("urn:epc:id:sscc:0614141.1234567890").Sscc18(), "106141412345678908");
    EXPECT_EQ(FromUri("urn:epc:id:sscc:0614141.1234567890").Gtin14(), std::nullopt);
    EXPECT_EQ(FromUri("urn:epc:id:sgtin:0614141.812345.6789").Sscc18(), std::nullopt);
    // GID has no GS1 key, so it has no element string.
    EXPECT_EQ(FromUri("urn:epc:id:gid:952056.2718.1414").ElementString(), std::nullopt);

    // What a write starts from: a GTIN (8 to 14 digits), a serial, the prefix length, a filter.
    std::string why;
    const auto sgtin = epc::FromGtin("80614141123458", "6789", 7, 3, &why);
    ASSERT_TRUE(sgtin) << why;
    EXPECT_EQ(EncodeHex(*sgtin), "3074257BF7194E4000001A85");
    // The 12-digit GTIN is widened with leading zeros to 00614141123452. That gives indicator 0
    // and reference "012345". The serial "06789" keeps its leading zero, which forces SGTIN-198.
    const auto upc = epc::FromGtin("614141123452", "06789", 7, 1, &why);  // UPC-A, serial "06789"
    ASSERT_TRUE(upc) << why;
    EXPECT_EQ(upc->TagUri(), "urn:epc:tag:sgtin-198:1.0614141.012345.06789");
}

// What does not make an identity, and the words that say why.
TEST(EpcElementString, RefusalsSayWhy) {
    const struct {
        const char* element_string;
        int cp;
        // A refusal passes when `why` contains this text anywhere, not when it equals it.
        const char* why;
    } kRows[] = {
        {"(01)80614141123457(21)6789", 7,
         "the check digit of the GTIN-14 80614141123457 is 8, not 7"},
        {"(01)8061414112345(21)6789", 7, "a GTIN-14 has 14 digits"},
        {"(01)80614141123458", 7, "an SGTIN needs the serial: (01)80614141123458(21)SERIAL"},
        {"(01)80614141123458(10)ABC", 7, "after the key comes (21) or nothing"},
        {"(01)80614141123458(21)6789", 5, "the company prefix has 6 to 12 digits"},
        {"(00)106141412345678908(21)1", 7, "(00) holds the 18-digit SSCC and nothing after it"},
        {"(8003)10614141123452400", 7, "(8003) starts with a 0"},
        {"(8003)00614141123452", 7, "an EPC needs the serial after the GRAI 0614141123452"},
        {"(8004)061414", 7, "(8004) holds the 7-digit company prefix and then the asset reference"},
        {"(17)261231", 7, "(17) is no key of an EPC scheme"},
        {"0180614141123458", 7, "an element string starts with its application identifier"},
        {"(01)80614141123458(21)"
         "ABCDEFGHIJKLMNOPQRSTU",
         7, "serial"},
    };
    // Every row uses filter 0, so only the element string and cp decide each refusal. The
    // 21-character serial in the last row is one over the 20 the SGTIN-198 serial takes.
    for (const auto& row : kRows) {
        std::string why;
        EXPECT_FALSE(epc::FromElementString(row.element_string, row.cp, 0, &why))
            << row.element_string;
        EXPECT_NE(why.find(row.why), std::string::npos) << row.element_string << ": " << why;
    }
    std::string why;
    // Filter 8 is refused even though the element string itself is valid.
    EXPECT_FALSE(epc::FromElementString("(01)80614141123458(21)6789", 7, 8, &why));
    EXPECT_EQ(why, "the filter value is 0 to 7");
    // A 13-digit GTIN is widened to 08061414112345. Its check digit by the mod-10 rule is 7, since
    // the weighted sum is 53, so the trailing 5 is refused.
    EXPECT_FALSE(epc::FromGtin("8061414112345", "1", 7, 0, &why));
    EXPECT_NE(why.find("the check digit of the GTIN-14 08061414112345 is 7, not 5"),
              std::string::npos)
        << why;
    EXPECT_FALSE(epc::FromGtin("80614", "1", 7, 0, &why));
    // `why` is reused from the earlier calls, so this exact match also requires each refusal to
    // replace the previous reason rather than append to it.
    EXPECT_EQ(why, "a GTIN has 8, 12, 13 or 14 digits, not \"80614\"");
}

// The pure-identity URIs the standard uses as examples, one per type: each reads, encodes
// to its 96-bit scheme, and decodes back to the same URI.
TEST(EpcPublished, IdentityUrisRoundTrip) {
    const struct {
        const char* uri;
        // Each URI is expected to choose the 96-bit scheme, because every part fits in it.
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
    for (const auto& c : cases) {
        const epc::Identity id = FromUri(c.uri);
        EXPECT_EQ(id.scheme, c.scheme) << c.uri;
        // The hex goes through Unhex back into Decode, so the test covers encode and decode
        // together rather than the URI printer alone.
        const epc::Decoded d = epc::Decode(Unhex(EncodeHex(id)));
        ASSERT_TRUE(d.identity) << c.uri << ": " << d.problem;
        EXPECT_EQ(d.identity->IdUri(), c.uri);
    }
}

// One identity per scheme, partitions at both ends of the tables, string parts with every
// kind of character: encode, decode, and both URIs read back to the same identity.
TEST(EpcRoundTrip, EverySchemeThroughBitsAndUris) {
    // Fields are set directly, without parsing, so Encode receives exactly these strings.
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
    // The numeric parts sit at the ends of their fields. 274877906943 is 2^38−1, 2199023255551 is
    // 2^41−1 and 4611686018427387903 is 2^62−1. The GID parts are 2^28−1, 2^24−1 and 2^36−1.
    // Prefixes of 12 and 6 digits cover both ends of the partition tables.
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
    for (const epc::Identity& id : ids) {
        const std::string hex = EncodeHex(id);
        // Encoded bits are padded to whole 16-bit words. For SGTIN-198, (198 + 15) / 16 × 16 gives
        // 208 bits, which is 52 hex digits. For 96 bits nothing is added.
        EXPECT_EQ(hex.size() * 4, (epc::SchemeBits(id.scheme) + 15) / 16 * 16U) << hex;
        const epc::Decoded d = epc::Decode(Unhex(hex));
        ASSERT_TRUE(d.identity) << id.TagUri() << ": " << d.problem;
        // Equality covers the filter and every string part, so leading zeros and punctuation must
        // survive the bits unchanged.
        EXPECT_EQ(*d.identity, id) << d.identity->TagUri() << " vs " << id.TagUri();
        EXPECT_EQ(FromUri(id.TagUri()), id) << id.TagUri();
        epc::Identity unfiltered = id;
        unfiltered.filter = 0;
        // A pure-identity URI carries no filter, so reading it back gives the same identity with
        // filter 0.
        EXPECT_EQ(FromUri(id.IdUri()), unfiltered) << id.IdUri();
    }
}

// A pure-identity URI takes the 96-bit scheme while its parts fit, the longer one beyond.
TEST(EpcUri, PicksTheSchemeThePartsFit) {
    const struct {
        const char* uri;
        // Each pair of rows sits on either side of a limit. 274877906943 fits SGTIN-96 and one
        // more does not, and 2199023255552 is one past SGLN-96's 41-bit serial.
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
    // Only the chosen scheme is checked here. Round trips of these schemes are covered elsewhere.
    for (const auto& c : cases) EXPECT_EQ(FromUri(c.uri).scheme, c.scheme) << c.uri;
}

TEST(EpcUri, RefusalsSayWhy) {
    const struct {
        const char* uri;
        // As with element strings, only a substring of the reason must match.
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
        // Even when no identity comes out, Decode is expected to report the header's name and the
        // input as hex.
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
    // d.hex must equal the input exactly, so Decode keeps uppercase hex. Empty input gives the
    // header name "none" rather than an error without a name.
    for (const auto& c : cases) {
        const epc::Decoded d = epc::Decode(Unhex(c.hex));
        EXPECT_FALSE(d.identity) << c.hex;
        EXPECT_EQ(d.header_name, c.header) << c.hex;
        EXPECT_EQ(d.hex, c.hex);
        EXPECT_NE(d.problem.find(c.says), std::string::npos) << c.hex << " -> " << d.problem;
    }
}

TEST(Pc, FieldsOfTheWord) {
    const struct {
        std::uint16_t pc;
        int epc_words;
        bool umi, xi, toggle;
        // Expected values follow from the word. The top five bits give the EPC length in words:
        // 0x3000 >> 11 is 6, 0x40FF >> 11 is 8 and 0xFFFF >> 11 is 31. Bits 0x0400, 0x0200 and
        // 0x0100 are umi, xi and toggle, and the low nine bits are nsi.
        std::uint16_t nsi;
    } cases[] = {
        {0x3000, 6, false, false, false, 0x000},  // a 96-bit EPC, nothing else
        {0x3400, 6, true, false, false, 0x000},   // user memory
        {0x3200, 6, false, true, false, 0x000},   // an XPC_W1 word follows
        {0x31A2, 6, false, false, true, 0x1A2},   // ISO numbering: the AFI is 0xA2
        {0x40FF, 8, false, false, false, 0x0FF},  // attribute bits
        {0xFFFF, 31, true, true, true, 0x1FF},   {0x0000, 0, false, false, false, 0x000},
    };
    for (const auto& c : cases) {
        const epc::PcWord w = epc::DecodePc(c.pc);
        EXPECT_EQ(w.epc_words, c.epc_words) << std::hex << c.pc;
        EXPECT_EQ(w.umi, c.umi) << std::hex << c.pc;
        EXPECT_EQ(w.xi, c.xi) << std::hex << c.pc;
        EXPECT_EQ(w.toggle, c.toggle) << std::hex << c.pc;
        EXPECT_EQ(w.nsi, c.nsi) << std::hex << c.pc;
        // An AFI exists only when the toggle bit is set, and it is the low byte of nsi. For
        // example, 0x1A2 & 0xFF is 0xA2.
        EXPECT_EQ(w.afi().has_value(), c.toggle) << std::hex << c.pc;
        if (w.afi()) {
            EXPECT_EQ(*w.afi(), c.nsi & 0xFF) << std::hex << c.pc;
        }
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
        // After the class byte, one flag bit, two further bits, nine designer bits and twelve
        // model bits follow. 0x801105 gives extended, designer 0x001 and model 0x105. 0x1FF000
        // gives designer 0x1FF, which has no name, so the name is empty.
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
    // Spaces in the hex only group the words for reading. The extra words after an E2 header
    // without serialisation give no serial.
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
    // `why` is optional here. In this class the second byte is the manufacturer and the six bytes
    // after the first word form the serial.
    const auto iso = epc::DecodeTid(Unhex("E0040123 45678901"));
    EXPECT_EQ(iso->class_name, "ISO/IEC 7816-6");
    EXPECT_EQ(iso->manufacturer, 0x04);
    // One word names the manufacturer of a class that is not GS1's.
    const auto iso_word = epc::DecodeTid(Unhex("E004"));
    // A class-E0 TID is accepted with just one word, because the manufacturer sits in that word.
    ASSERT_TRUE(iso_word);
    EXPECT_EQ(iso_word->manufacturer, 0x04);
    EXPECT_EQ(epc::ManufacturerName(iso_word->manufacturer), "NXP Semiconductors");
    EXPECT_TRUE(iso_word->serial.empty());
    std::string why;
    // One byte is refused. A single word is refused for class E2, which needs two, and `why` from
    // that second call must say so.
    EXPECT_FALSE(epc::DecodeTid(Unhex("E0"), &why));
    EXPECT_FALSE(epc::DecodeTid(Unhex("E280"), &why));
    EXPECT_NE(why.find("two words"), std::string::npos) << why;
}

}  // namespace

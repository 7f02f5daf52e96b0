// Our EPC coder against an independent one (the npm package epc-tds, run with Node.js as a
// black box): a few thousand identities of every scheme, generated at random over all
// partitions, filters and part sizes, are encoded here and decoded there (both URIs must
// match), and their tag URIs are encoded there and must give our bits.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "karvello/epc.h"
#include "support/hex_bytes.h"
#include "support/node_oracle.h"

namespace {

namespace epc = karvello::epc;
using epc::Scheme;

constexpr int kPerScheme = 400;

// Digits of company prefix and reference together, per scheme (0: the reference is not digits).
int KeyDigits(Scheme s) {
    switch (s) {
        case Scheme::Sgtin96:
        case Scheme::Sgtin198:
            return 13;
        case Scheme::Sscc96:
            return 17;
        case Scheme::Giai96:
        case Scheme::Giai202:
        case Scheme::Gid96:
            return 0;
        default:
            return 12;
    }
}

class Generator {
public:
    explicit Generator(std::uint32_t seed) : rng_(seed) {}

    int Between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    std::string Digits(int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += static_cast<char>('0' + Between(0, 9));
        return s;
    }
    // A number below 2^bits, its size spread over all bit lengths.
    std::string Number(int bits) {
        const int len = Between(1, bits);
        std::uint64_t v = std::uniform_int_distribution<std::uint64_t>(0, ~0ULL)(rng_);
        v &= len == 64 ? ~0ULL : (1ULL << len) - 1;
        return std::to_string(v);
    }
    // Characters of GS1's encodable set; with `plain`, none that a URI escapes nor '.' and
    // ':', which the oracle's URI reader splits on.
    std::string Text(int most, bool plain) {
        const std::string_view set =
            plain ? "!'()*+,-0123456789;=ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz"
                  : "!\"%&'()*+,-./0123456789:;<=>?ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstu"
                    "vwxyz";
        std::string s;
        const int n = Between(1, most);
        for (int i = 0; i < n; ++i) {
            s += set[static_cast<std::size_t>(Between(0, static_cast<int>(set.size()) - 1))];
        }
        return s;
    }

    epc::Identity Make(Scheme s, bool plain) {
        epc::Identity id;
        id.scheme = s;
        id.filter = static_cast<std::uint8_t>(Between(0, 7));
        const int partition = Between(0, 6);
        const int cp = 12 - partition;
        id.company_prefix = Digits(cp);
        if (KeyDigits(s) > 0) id.reference = Digits(KeyDigits(s) - cp);
        static constexpr int kGiai96Bits[] = {42, 45, 48, 52, 55, 58, 62};
        switch (s) {
            case Scheme::Sgtin96:
            case Scheme::Grai96:
                id.serial = Number(38);
                break;
            case Scheme::Sgln96:
                id.serial = Number(41);
                break;
            case Scheme::Sgtin198:
            case Scheme::Sgln195:
                id.serial = Text(20, plain);
                break;
            case Scheme::Grai170:
                id.serial = Text(16, plain);
                break;
            case Scheme::Giai96:
                id.serial = Number(kGiai96Bits[partition]);
                break;
            case Scheme::Giai202:
                id.serial = Text(30 - cp, plain);
                break;
            case Scheme::Gid96:
                id.filter = 0;
                id.company_prefix = Number(28);
                id.reference = Number(24);
                id.serial = Number(36);
                break;
            case Scheme::Sgcn96:
                id.serial = Digits(Between(1, 12));
                break;
            case Scheme::Sscc96:
                break;
        }
        return id;
    }

private:
    std::mt19937_64 rng_;
};

std::vector<std::string> AskOracle(const std::vector<std::string>& questions) {
    const std::string in = testing::TempDir() + "karvello_epc_questions.txt";
    {
        std::ofstream out(in);
        for (const std::string& q : questions) out << q << '\n';
    }
    const auto run = karvello::test::RunNode("epc_oracle.js", {}, in);
    EXPECT_EQ(run.status, 0) << run.output.substr(0, 2000);
    std::vector<std::string> answers;
    std::istringstream lines(run.output);
    for (std::string l; std::getline(lines, l);) answers.push_back(l);
    return answers;
}

// The oracle writes URIs without the %-escapes of URI syntax: compare with ours unescaped.
std::string Unescaped(const std::string& uri) {
    std::string out;
    for (std::size_t i = 0; i < uri.size(); ++i) {
        if (uri[i] == '%' && i + 2 < uri.size()) {
            out += static_cast<char>(std::stoi(uri.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += uri[i];
        }
    }
    return out;
}

bool ZeroDigitReference(const epc::Identity& id) {
    return id.reference.empty() && KeyDigits(id.scheme) == 12 && id.company_prefix.size() == 12;
}

// Tag URIs the oracle does not encode as the standard says: it cannot read the empty
// reference (".."), and it drops the leading zeros of an SGCN serial, which the numeric-string
// encoding keeps (its own decoder gives them back).
bool OracleEncodes(const epc::Identity& id) {
    return !ZeroDigitReference(id) && !(id.scheme == Scheme::Sgcn96 && id.serial.starts_with('0'));
}

TEST(EpcCrossCheck, GeneratedIdentitiesAgreeBothWays) {
    KARVELLO_REQUIRE_NODE_ORACLE();
    const Scheme schemes[] = {Scheme::Sgtin96, Scheme::Sgtin198, Scheme::Sscc96,  Scheme::Sgln96,
                              Scheme::Sgln195, Scheme::Grai96,   Scheme::Grai170, Scheme::Giai96,
                              Scheme::Giai202, Scheme::Gid96,    Scheme::Sgcn96};
    Generator gen(20250915);
    struct Case {
        epc::Identity id;
        std::string hex;
        std::size_t decode_at;
        std::size_t encode_at;  // npos: not asked
    };
    std::vector<Case> cases;
    std::vector<std::string> questions;
    for (const Scheme s : schemes) {
        for (int i = 0; i < kPerScheme; ++i) {
            const bool plain = i % 2 == 0;
            epc::Identity id = gen.Make(s, plain);
            std::string why;
            const auto bits = epc::Encode(id, &why);
            ASSERT_TRUE(bits) << id.TagUri() << ": " << why;
            Case c{id, karvello::test::Hex(*bits), questions.size(), std::string::npos};
            questions.push_back("decode " + c.hex);
            if (plain && OracleEncodes(id)) {
                c.encode_at = questions.size();
                questions.push_back("encode " + id.TagUri());
            }
            cases.push_back(std::move(c));
        }
    }
    const std::vector<std::string> answers = AskOracle(questions);
    ASSERT_EQ(answers.size(), questions.size());

    int decoded_alike = 0;
    int encoded = 0;
    int encoded_alike = 0;
    int shown = 0;
    for (const Case& c : cases) {
        const std::string& decoded = answers[c.decode_at];
        // A reference of no digits (a 12-digit company prefix) is the empty string in the
        // standard's URIs; the oracle writes "0" there. Compare with that spelling.
        epc::Identity spelled = c.id;
        if (ZeroDigitReference(c.id)) spelled.reference = "0";
        const bool same_uris =
            decoded == "ok " + Unescaped(spelled.TagUri()) + " " + Unescaped(spelled.IdUri());
        decoded_alike += same_uris ? 1 : 0;
        // The oracle writes the bits the scheme uses, we pad to whole words: its bits must
        // start ours and ours be zero beyond them.
        bool same_bits = true;
        std::string theirs = "(not asked)";
        if (c.encode_at != std::string::npos) {
            ++encoded;
            theirs = answers[c.encode_at];
            std::string hex = theirs.starts_with("ok ") ? theirs.substr(3) : std::string();
            for (char& ch : hex)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            same_bits = !hex.empty() && c.hex.starts_with(hex) &&
                        c.hex.find_first_not_of('0', hex.size()) == std::string::npos;
            encoded_alike += same_bits ? 1 : 0;
        }
        if ((!same_uris || !same_bits) && shown++ < 10) {
            ADD_FAILURE() << "ours:  " << c.hex << " " << c.id.TagUri() << " " << c.id.IdUri()
                          << "\ntheirs decoding ours: " << decoded
                          << "\ntheirs encoding our tag URI: " << theirs;
        }
    }
    const int n = static_cast<int>(cases.size());
    std::printf(
        "epc-tds cross-check: %d EPCs decoded there, %d alike; %d tag URIs encoded "
        "there, %d alike\n",
        n, decoded_alike, encoded, encoded_alike);
    EXPECT_EQ(decoded_alike, n);
    EXPECT_EQ(encoded_alike, encoded);
}

// The GS1 key with its serial as the oracle's toBarcode() writes it, from our element string:
// the element string less its application identifiers, the leading one and the one after a
// key of `fixed` digits (a serial may hold parentheses itself).
std::string KeyOf(const std::string& element_string, std::size_t fixed) {
    std::string key = element_string.substr(element_string.find(')') + 1);
    if (fixed > 0 && key.size() > fixed && key[fixed] == '(') {
        key.erase(fixed, key.find(')', fixed) + 1 - fixed);
    }
    return key;
}

// GS1 keys: our element string of each generated identity against the oracle's key (it has no
// element strings), and the element string read back into the same identity.
TEST(EpcCrossCheck, Gs1KeysAgreeAndElementStringsReadBack) {
    KARVELLO_REQUIRE_NODE_ORACLE();
    const Scheme schemes[] = {Scheme::Sgtin96, Scheme::Sgtin198, Scheme::Sscc96, Scheme::Sgln96,
                              Scheme::Grai96,  Scheme::Grai170,  Scheme::Giai96, Scheme::Sgcn96};
    Generator gen(20261214);
    std::vector<epc::Identity> ids;
    std::vector<std::string> questions;
    for (const Scheme s : schemes) {
        for (int i = 0; i < kPerScheme / 4; ++i) {
            epc::Identity id = gen.Make(s, true);
            const auto bits = epc::Encode(id);
            ASSERT_TRUE(bits) << id.TagUri();
            ids.push_back(id);
            questions.push_back("barcode " + karvello::test::Hex(*bits));
        }
    }
    const std::vector<std::string> answers = AskOracle(questions);
    ASSERT_EQ(answers.size(), questions.size());
    int alike = 0;
    int shown = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const epc::Identity& id = ids[i];
        const auto es = id.ElementString();
        ASSERT_TRUE(es) << id.IdUri();
        // The oracle writes a GTIN and a GLN without the serial and the extension, a GRAI
        // without the (8003) "0".
        const bool sgtin = id.scheme == Scheme::Sgtin96 || id.scheme == Scheme::Sgtin198;
        std::string ours = KeyOf(*es, sgtin ? 14 : id.scheme == Scheme::Sgln96 ? 13 : 0);
        if (sgtin) {
            EXPECT_EQ(ours.substr(0, 14), id.Gtin14().value_or("?"));
            ours = ours.substr(0, 14);
        }
        if (id.scheme == Scheme::Sscc96) {
            EXPECT_EQ(ours, id.Sscc18().value_or("?"));
        }
        if (id.scheme == Scheme::Sgln96) ours = ours.substr(0, 13);
        if (id.scheme == Scheme::Grai96 || id.scheme == Scheme::Grai170) ours.erase(0, 1);
        // It drops an SGCN serial's leading zeros (see OracleEncodes).
        const bool comparable =
            !ZeroDigitReference(id) && !(id.scheme == Scheme::Sgcn96 && id.serial.starts_with('0'));
        const bool same = !comparable || answers[i] == "ok " + ours;
        alike += same ? 1 : 0;
        std::string why;
        const auto back = epc::FromElementString(*es, static_cast<int>(id.company_prefix.size()),
                                                 id.filter, &why);
        const bool reads_back = back && back->IdUri() == id.IdUri() && back->filter == id.filter;
        if ((!same || !reads_back) && shown++ < 10) {
            ADD_FAILURE() << id.IdUri() << " " << *es << "\ntheirs: " << answers[i]
                          << "\nread back: " << (back ? back->TagUri() : why);
        }
    }
    std::printf("epc-tds cross-check: %zu GS1 keys, %d alike\n", ids.size(), alike);
    EXPECT_EQ(alike, static_cast<int>(ids.size()));
}

}  // namespace

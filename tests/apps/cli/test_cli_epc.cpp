// `karvello epc`: GS1 keys to the EPC to write and EPCs to their GS1 forms, as a user runs it,
// with the Tag Data Standard's examples, and the refusals that name what to fix.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tool_process.h"

namespace {

using karvello::clitest::RunTool;
using Json = nlohmann::json;

// Each row is encoded with --json, and its epc, pc and element string are compared. The EPC is
// then decoded back, so encode and decode must agree on every field for all five GS1 key kinds.
TEST(CliEpc, EncodesGs1KeysToTheEpcToWrite) {
    // A row holds only its own key, serial and filter; the fixed prefix is added in the loop. pc
    // is the PC word expected as four hex digits.
    const struct {
        std::vector<std::string> args;
        const char* epc;
        const char* pc;
        const char* element_string;
    } kRows[] = {
        {{"--gtin", "80614141123458", "--serial", "6789", "--filter", "3"},
         "3074257BF7194E4000001A85",
         "3000",
         "(01)80614141123458(21)6789"},
        {{"--element-string", "(01)80614141123458(21)32a/b", "--filter", "3"},
         "3674257BF7194E59B2C2BF100000000000000000000000000000",
         "6800",
         "(01)80614141123458(21)32a/b"},
        {{"--sscc", "106141412345678908", "--filter", "2"},
         "3154257BF4499602D2000000",
         "3000",
         "(00)106141412345678908"},
        {{"--grai", "0614141123452", "--serial", "400"},
         "3314257BF40C0E4000000190",
         "3000",
         "(8003)00614141123452400"},
        {{"--giai", "061414112345400"},
         "3414257BF400000000BC6038",
         "3000",
         "(8004)061414112345400"},
    };
    for (const auto& row : kRows) {
        // --json is given before the subcommand, as a global option. --company-prefix-length 7
        // goes to every row, including the SSCC, GRAI and GIAI rows.
        std::vector<std::string> args = {"--json", "epc", "encode", "--company-prefix-length", "7"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const auto r = RunTool(args);
        ASSERT_EQ(r.code, 0) << r.err;
        const Json j = Json::parse(r.out);
        EXPECT_EQ(j["epc"], row.epc) << r.out;
        EXPECT_EQ(j["pc"], row.pc);
        EXPECT_EQ(j["element_string"], row.element_string);
        // And back: decoding the EPC gives the same forms.
        const auto back = RunTool({"--json", "epc", "decode", row.epc});
        ASSERT_EQ(back.code, 0) << back.err;
        // The whole JSON objects are compared, so decode may neither add nor drop a field that
        // encode printed, and every value must match.
        EXPECT_EQ(Json::parse(back.out), j);
    }
    // Without --json, decode prints labelled text lines. The search includes the padding after
    // each label and the newline, so the column layout is part of what is checked.
    const auto text = RunTool({"epc", "decode", "3074257BF7194E4000001A85"});
    EXPECT_NE(text.out.find("GTIN-14:        80614141123458\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("element string: (01)80614141123458(21)6789\n"), std::string::npos);
}

// A new EPC for a tag of the virtual module: the PC word follows its length, the tag answers
// under it; without a target it is refused unless --yes, and half a word is refused.
TEST(CliEpc, WriteSetsThePcLengthAndReadsBack) {
    // With -c, the semicolon-separated commands run in one process. The tag written first is
    // therefore still in the virtual module's field when inventory runs. The second write names
    // its tag by EPC URN rather than by hex.
    const auto r = RunTool({"-c",
                            "epc write 1122334455667788 --epc 300833B2DDD9014000000001; "
                            "epc write urn:epc:id:sgtin:0614141.812345.6789 --epc "
                            "E20000172211014418902A5B; inventory"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("PC word:   2000\n"), std::string::npos) << r.out;
    // The inventory line pads the shorter EPC to the width of a 96-bit one, then shows its PC word
    // and a size note.
    EXPECT_NE(r.out.find("1122334455667788          2000  64-bit EPC"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3014257BF7194E4000001A85  3000  96-bit EPC, UMI 0, XI 0, NSI 0x000  "
                         "urn:epc:id:sgtin:0614141.812345.6789  (01)80614141123458(21)6789"),
              std::string::npos)
        << r.out;

    const auto untargeted = RunTool({"epc", "write", "1122334455667788"});
    // Exit 2 is a command-line refusal, also used for the half-word EPC below. A missing tag gives
    // 1 instead, because that failure comes from the module.
    EXPECT_EQ(untargeted.code, 2);
    EXPECT_NE(untargeted.err.find("give --epc EPC to name the one to act on, or --yes"),
              std::string::npos)
        << untargeted.err;
    // "112233" is three bytes, which is not a whole number of 16-bit words, so it is refused
    // before any tag is touched.
    const auto odd = RunTool({"epc", "write", "112233", "--epc", "300833B2DDD9014000000001"});
    EXPECT_EQ(odd.code, 2);
    EXPECT_NE(odd.err.find("an EPC is whole words"), std::string::npos) << odd.err;
    const auto absent = RunTool({"epc", "write", "1122334455667788", "--epc", "DEADBEEF"});
    EXPECT_EQ(absent.code, 1) << "no such tag: the read of its PC word fails";
}

TEST(CliEpc, RefusalsNameWhatToFix) {
    const struct {
        std::vector<std::string> args;
        const char* words;
    } kRows[] = {
        {{"encode", "--gtin", "80614141123457", "--serial", "1", "--company-prefix-length", "7"},
         "the check digit of the GTIN-14 80614141123457 is 8, not 7"},
        {{"encode", "--gtin", "80614141123458", "--company-prefix-length", "7"},
         "an EPC carries the serial too: give --serial"},
        {{"encode", "--gtin", "80614141123458", "--serial", "1"}, "--company-prefix-length"},
        {{"encode", "--sscc", "106141412345678908", "--gtin", "80614141123458",
          "--company-prefix-length", "7"},
         "give one GS1 key"},
        {{"encode", "--sscc", "106141412345678908", "--serial", "1", "--company-prefix-length",
          "7"},
         "--serial goes with --gtin or --grai"},
        {{"encode", "--gtin", "80614141123458", "--serial", "1", "--company-prefix-length", "7",
          "--filter", "8"},
         "--filter"},
        {{"decode", "zz"}, "hex"},
    };
    // Every row is a usage refusal with exit 2. Only the phrase in words must appear on standard
    // error, so the message may say more. r.out is shown on failure to expose anything printed
    // where only an error belonged.
    for (const auto& row : kRows) {
        std::vector<std::string> args = {"epc"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const auto r = RunTool(args);
        EXPECT_EQ(r.code, 2) << r.out;
        EXPECT_NE(r.err.find(row.words), std::string::npos) << r.err;
    }
    // An EPC that is no GS1 identity says so, and why.
    const auto e2 = RunTool({"epc", "decode", "E2801160600002054F5A1C01"});
    // A header outside the decoded schemes is not a failure. The tool exits 0 and gives the reason
    // on standard output.
    EXPECT_EQ(e2.code, 0);
    EXPECT_NE(e2.out.find("header E2 (unassigned) is not one of the decoded schemes"),
              std::string::npos)
        << e2.out;
}

}  // namespace

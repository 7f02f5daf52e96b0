// The field file of `karvello sim --field`, read from text: what it places, and what it refuses
// with the file and the element that is wrong.
#include <gtest/gtest.h>

#include <string>

#include "output.h"
#include "sim/standard_module.h"
#include "virtual_reader.h"

namespace karvello::cli {
namespace {

TEST(FieldFileTest, RefusesWhatTheFormatDoesNotAllow) {
    struct Case {
        const char* text;
        const char* refusal;  // nullptr: placed
    };
    const Case cases[] = {
        {R"(// comments are allowed
            {"iso15693": [{"uid": "E004015012345678", "blocks": 2, "locked": [1]}]})",
         nullptr},
        {R"({"uhf": [{"epc": "3008", "user": "0011", "rssi": -128}]})", nullptr},
        // A lock on a block the tag does not have: with no blocks at all this used to set a
        // flag past the end of the lock list.
        {R"({"iso15693": [{"uid": "E004015012345678", "blocks": 0, "locked": [0]}]})",
         "iso15693[0].locked: the tag has no blocks"},
        {R"({"iso15693": [{"uid": "E004015012345678", "blocks": [], "locked": [0]}]})",
         "iso15693[0].locked: the tag has no blocks"},
        {R"({"iso15693": [{"uid": "E004015012345678", "blocks": 2, "locked": [2]}]})",
         "iso15693[0].locked: expected a whole number 0..1"},
        {R"({"uhf": [{"epc": "3008", "user": "001"}]})", "uhf[0].user: not hex bytes"},
        {R"({"uhf": [{"epc": "3008", "rssi": 128}]})", "uhf[0].rssi"},
        {R"({"iso14443a": [{"uid": "0102030405"}]})", "iso14443a[0].uid: 4, 7 or 10 bytes"},
        {R"({"uhf": [{"epc": "3008", "colour": "red"}]})", "uhf[0]: unknown key \"colour\""},
        {R"({"uhf": {"epc": "3008"}})", "uhf: expected an array"},
        {R"([1, 2])", "top level: expected an object"},
        {R"({"uhf": [)", "parse error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sim::StandardModule m;
        if (c.refusal == nullptr) {
            EXPECT_NO_THROW(PlaceFieldText(m, c.text, "f.json"));
            continue;
        }
        try {
            PlaceFieldText(m, c.text, "f.json");
            ADD_FAILURE() << "placed";
        } catch (const Failure& f) {
            EXPECT_EQ(std::string(f.what()).rfind("f.json: ", 0), 0U) << f.what();
            EXPECT_NE(std::string(f.what()).find(c.refusal), std::string::npos) << f.what();
        }
    }
}

}  // namespace
}  // namespace karvello::cli

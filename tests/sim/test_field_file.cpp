// The field file of `karvello sim --field`, read from text: what it places, and what it refuses
// with the file and the element that is wrong; a field cleared to place another. The fault list
// of --faults and the module set up from all of them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Karvello_API2.h"
#include "sim/field_file.h"
#include "support/sim_port.h"

namespace karvello::sim {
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
        } catch (const Error& f) {
            EXPECT_EQ(f.cause, Cause::Setup);
            EXPECT_EQ(std::string(f.what()).rfind("f.json: ", 0), 0U) << f.what();
            EXPECT_NE(std::string(f.what()).find(c.refusal), std::string::npos) << f.what();
        }
    }
}

class ClearedField : public test::SimLink {
protected:
    // The data field of an inventory of many tags, taken once.
    test::Bytes Inventory() {
        EXPECT_EQ(UhfInventoryMultiTagsOnce(fd, address, payload, &length, &status, flag()), 1);
        return length > 0 ? test::Bytes(payload, payload + length) : test::Bytes{};
    }
};

// Everything a field file sets is put back as a new module has it, so that the next field
// placed is all the module has, and inventories report as they would there.
TEST_F(ClearedField, LeavesTheModuleAsANewOne) {
    PlaceFieldText(sim, R"({"report": ["rssi", "antenna"],
                            "uhf": [{"epc": "300833B2DDD9014000000001", "rssi": -40}],
                            "iso14443a": [{"uid": "1A2B3C4D"}],
                            "iso15693": [{"uid": "E004015012345678"}],
                            "reader": {"power": 7, "antennas": [2, 3]}})",
                   "f.json");
    const test::Bytes record = sim.uhf().Tags().at(0).Record();
    ASSERT_EQ(Inventory().size(), 1 + record.size() + 2);  // RSSI and antenna reported

    sim.ClearField();
    EXPECT_TRUE(sim.uhf().Tags().empty());
    EXPECT_TRUE(sim.hf().Cards().empty());
    EXPECT_TRUE(sim.hf().Tags().empty());
    sim::StandardModule fresh;
    ASSERT_EQ(UhfGetPower(fd, address, payload, &length, &status, flag()), 1);
    EXPECT_EQ(payload[0], fresh.module().power());
    ASSERT_EQ(UhfAntCheck(fd, address, payload, &length, &status, flag()), 1);
    EXPECT_EQ(payload[0], 0x01);  // port 1 only, as on a new module

    PlaceFieldText(sim, R"({"uhf": [{"epc": "300833B2DDD9014000000001"}]})", "f.json");
    test::Bytes want{1};
    want.insert(want.end(), record.begin(), record.end());
    EXPECT_EQ(Inventory(), want);
    EXPECT_EQ(sim.hf().Cards().size() + sim.hf().Tags().size(), 0U);
}

// The kinds that the help of --faults names, as "name" or "name[:ARG]".
std::vector<std::string> KindsInHelp() {
    const std::string& help = FaultHelp();
    std::istringstream words(help.substr(help.find("KIND:") + 5));
    std::vector<std::string> kinds;
    std::string word;
    while (words >> word) {
        if (word.back() == ',') word.pop_back();
        kinds.push_back(word);
    }
    return kinds;
}

// The help and the parser read one table: every kind the help names is taken, with an argument
// where the help shows one and refused one where it does not.
TEST(FaultList, TakesEveryKindTheHelpNames) {
    const std::vector<std::string> kinds = KindsInHelp();
    EXPECT_EQ(kinds.size(), static_cast<std::size_t>(kFaultKinds));
    VirtualModule m;
    for (const std::string& kind : kinds) {
        SCOPED_TRACE(kind);
        const std::size_t bracket = kind.find("[:");
        const std::string name = kind.substr(0, bracket);
        EXPECT_NO_THROW(ApplyFaults(m, name));
        if (bracket != std::string::npos) {
            EXPECT_NO_THROW(ApplyFaults(m, name + ":3"));
        } else {
            EXPECT_THROW(ApplyFaults(m, name + ":3"), Error);
        }
    }
}

TEST(FaultList, RefusesWhatItCannotRead) {
    const struct {
        const char* list;
        const char* refusal;
    } cases[] = {
        {"drop,bogus", "fault \"bogus\": unknown kind"},
        {"late:soon", "fault \"late:soon\": the argument is a number"},
        {"drop:2", "fault \"drop:2\": this kind takes no argument"},
        {"seed=x", "the seed is a number"},
        {"1.5", "a probability is above 0, at most 1"},
        {"0", "a probability is above 0, at most 1"},
    };
    VirtualModule m;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        try {
            ApplyFaults(m, c.list);
            ADD_FAILURE() << "taken";
        } catch (const Error& e) {
            EXPECT_EQ(e.cause, Cause::Usage);
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
    }
}

// One setup for the tool, the server and the service: what it was given, and a refusal of the
// same cause as its part's.
TEST(ModuleSetup, MakesTheModuleItDescribes) {
    ModuleSetup setup;
    setup.front_end = FrontEnd::Iso15693;
    const auto m = MakeModule(setup);
    EXPECT_EQ(m->module().front_end(), FrontEnd::Iso15693);
    EXPECT_EQ(m->uhf().Tags().size(), 3U);  // the default field
    EXPECT_EQ(m->hf().Cards().size(), 2U);
    EXPECT_EQ(m->hf().Tags().size(), 1U);

    const struct {
        const char* field;
        const char* faults;
        Cause cause;
    } refused[] = {
        {"/nonexistent/field.json", "", Cause::Setup},
        {"", "drop,nothing", Cause::Usage},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.field + std::string(" ") + r.faults);
        setup.field = r.field;
        setup.faults = r.faults;
        try {
            MakeModule(setup);
            ADD_FAILURE() << "made";
        } catch (const Error& e) {
            EXPECT_EQ(e.cause, r.cause) << e.what();
        }
    }
}

}  // namespace
}  // namespace karvello::sim

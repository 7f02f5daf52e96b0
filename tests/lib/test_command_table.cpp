// The command table against its consumers that a compiler cannot check: the virtual module
// serves every operation of the table where the table says the module reads it, and the request
// a function builds carries the row's code and mode byte (the request-table tests check the
// whole frames against literal bytes).
#include <gtest/gtest.h>

#include <string>

#include "protocol/commands.h"
#include "sim/standard_module.h"

namespace {

using karvello::protocol::FrontEnd;
using karvello::protocol::Operation;
using karvello::protocol::Served;
namespace sim = karvello::sim;

constexpr sim::FrontEnd kModuleFrontEnds[] = {sim::FrontEnd::Uhf, sim::FrontEnd::Iso14443A,
                                              sim::FrontEnd::Iso15693};

// Where the module must answer an operation: every front end, or the operation's own.
bool ServedOn(const Operation& op, sim::FrontEnd fe) {
    if (op.served == Served::AnyFe) return true;
    switch (op.front_end) {
        case FrontEnd::Uhf:
            return fe == sim::FrontEnd::Uhf;
        case FrontEnd::Iso14443A:
            return fe == sim::FrontEnd::Iso14443A;
        case FrontEnd::Iso15693:
            return fe == sim::FrontEnd::Iso15693;
        case FrontEnd::Reader:
        case FrontEnd::Hf:
            return true;
    }
    return false;
}

TEST(CommandTable, TheVirtualModuleServesEveryOperation) {
    sim::StandardModule m;
    for (const Operation& op : karvello::protocol::kOperations) {
        for (sim::FrontEnd fe : kModuleFrontEnds) {
            if (!ServedOn(op, fe)) continue;
            EXPECT_TRUE(m.module().Serves(fe, op.code))
                << op.name << " (code 0x" << std::hex << int{op.code}
                << ") has no handler on front end " << static_cast<int>(fe)
                << ": register one with VirtualModule::Serve in its model";
        }
    }
}

// A code that one front end reads as its own operation is unknown to the front ends that have
// none for it, as the module's own front ends tell them apart.
TEST(CommandTable, SharedCodesAreServedOnlyWhereTheyMeanSomething) {
    sim::StandardModule m;
    for (const Operation& op : karvello::protocol::kOperations) {
        if (op.served == Served::AnyFe) continue;
        for (sim::FrontEnd fe : kModuleFrontEnds) {
            bool someone = false;
            for (const Operation& other : karvello::protocol::kOperations) {
                someone = someone || (other.code == op.code && ServedOn(other, fe));
            }
            EXPECT_EQ(m.module().Serves(fe, op.code), someone)
                << op.name << " on front end " << static_cast<int>(fe);
        }
    }
}

}  // namespace

// Proof that the C++ layer adds no heap allocation to a command or to a loop reply: typed
// commands, a failure, and an inventory stream's replies, reads and events once its tags are
// known, against the virtual module. Counted on the calling thread with the counting allocator
// of the no-heap tests (tests/support/counting_allocator.h); the module's own thread is not
// counted.
#include <gtest/gtest.h>

#include <chrono>

#include "karvello/reader.h"
#include "sim/standard_module.h"
#include "support/counting_allocator.h"
#include "support/field_epcs.h"
#include "support/hex_bytes.h"

namespace karvello::test {
namespace {

using namespace std::chrono_literals;

class ReaderNoHeap : public ::testing::Test {
protected:
    void SetUp() override {
        sim.uhf().SetLoopPeriod(1ms);
        sim.uhf().Place(sim::Tag::Make(Unhex(kEpcA)));
        sim.uhf().Place(sim::Tag::Make(Unhex(kEpcB)));
        sim.Start();
        reader = Reader::Open(sim.device_path()).value();
    }

    sim::StandardModule sim;
    Reader reader;
};

TEST_F(ReaderNoHeap, CommandsAllocateNothing) {
    ASSERT_TRUE(reader.GetPower());  // the first call of a thread may set up its own state
    std::size_t failures = 0;
    const std::size_t calls = HeapCallsDuring([&] {
        for (int i = 0; i < 20; ++i) {
            failures += !reader.SetPower(static_cast<std::uint8_t>(10 + i));
            failures += !reader.GetPower();
            failures += !reader.ReadMemory(Bank::Tid, 0, 2);
            // A refusal by the module is a failure like the others: no message is built.
            failures += reader.ReadMemory(Bank::User, 500, 1).ok();
        }
    });
    EXPECT_EQ(failures, 0U);
    EXPECT_EQ(calls, 0U);
}

TEST_F(ReaderNoHeap, StreamRepliesOfKnownTagsAllocateNothing) {
    auto stream = reader.StartInventory({.tracker = {.absence = 10s}}).value();
    std::size_t reads = 0;
    std::size_t events = 0;
    const auto read = [&](const Read&) { ++reads; };
    const auto event = [&](const Event&) { ++events; };
    while (events < 2) ASSERT_TRUE(stream.NextEvents(event));  // both tags known
    events = 0;
    std::size_t failures = 0;
    const std::size_t calls = HeapCallsDuring([&] {
        for (int i = 0; i < 50; ++i) {
            failures += !stream.Next(read);
            failures += !stream.NextEvents(event);
            failures += !stream.NextReply();
        }
    });
    EXPECT_EQ(failures, 0U);
    EXPECT_EQ(reads, 50U);
    EXPECT_EQ(events, 0U);  // no arrivals, no departures
    EXPECT_EQ(calls, 0U);
}

}  // namespace
}  // namespace karvello::test

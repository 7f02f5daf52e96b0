// The module's radio tests (codes 0x81..0x85); the two loop forms print each reply as it comes.
#include <cstdio>
#include <iostream>
#include <memory>

#include "commands.h"
#include "options.h"

namespace karvello::cli {

namespace {

// Every radio test: the table gives them one limit.
constexpr int kTestTimeout = CodesLimit(protocol::Op::SingleCmdTest, protocol::Op::HopTest);
// Compile-time guard: the limit shared by SingleCmdTest through HopTest must be positive.
static_assert(kTestTimeout > 0);

// Runs a test loop: one line per reply on standard output as it arrives (a JSON object per
// line with --json), then the summary.
void RunReplyLoop(Run& run, const LoopOptions& limits, LoopCalls calls) {
    // The output mode is read once, before the loop, and is captured by reference in on_reply.
    const bool json = run.report.json_mode();
    // Each reply is printed as soon as RunLoop delivers it. The bool argument is not used here.
    calls.on_reply = [&](bool, const Cells& c) {
        if (json) {
            EmitLine({{"time", UtcNow()}, {"status", c.status}, {"data", ToHex(c.data(), "")}});
        } else {
            // Flushing after each line makes replies appear at once, even when standard output is
            // a pipe.
            std::cout << "status " << Hex2(c.status) << "  "
                      << (c.length > 0 ? ToHex(c.data()) : "(no data)") << '\n'
                      << std::flush;
        }
    };
    const LoopOutcome out = RunLoop(run, limits, calls);
    // When the loop ended for the reason "output", CheckOutput is called before the summary is
    // added.
    if (out.stopped_by == "output") CheckOutput();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", out.seconds);
    // The summary rounds the seconds to one decimal: 12 replies in 3.04 s reads "12 replies in 3.0
    // s (stopped by …)".
    run.report.AddBlock("replies", out.replies,
                        std::to_string(out.replies) + " replies in " + seconds + " s (stopped by " +
                            out.stopped_by + ")");
    run.report.AddJson("seconds", out.seconds);
    run.report.AddJson("stopped_by", out.stopped_by);
    // A loop failure is rethrown only after the summary is recorded, so the count and stop reason
    // are still in the report.
    if (out.failure) throw *out.failure;
}

// Each test command gets its own instance. cmd is used by single, mode by gb and dot, a and b by
// dot, and loop by single and gb.
struct TestOptions {
    std::string cmd;
    int mode = 0;
    std::string a;
    std::string b;
    LoopOptions loop;
};

}  // namespace

void AddTestCommands(CLI::App& app, Context& ctx) {
    CLI::App* test =
        Group(app, "test", "The module's radio tests (codes {SingleCmdTest}..{HopTest})");

    auto s = std::make_shared<TestOptions>();
    CLI::App* single = DeviceCommand(
        *test, "single",
        "Single-command test ({SingleCmdTest}): the module transmits CMD once, or in a loop", ctx,
        [s](Run& run) {
            const ByteString cmd = HexValue(s->cmd);
            // Without the loop option, one call sends CMD and its data is reported. The loop path
            // below is skipped.
            if (!s->loop.loop) {
                const Cells c = Send(run, UhfSingleCmdTestOnce, cmd, kTestTimeout);
                run.report.AddHex("data", "data", c.data());
                return;
            }
            LoopCalls calls;
            // cmd is captured by value, so the pointer passed to the start call refers to the
            // lambda's own copy for as long as RunLoop holds it.
            calls.start = [cmd](Run& r, unsigned char* status) {
                return UhfStartSingleCmdTestLoop(r.fd(), r.address(), cmd.data(),
                                                 static_cast<int>(cmd.size()), status, r.flag());
            };
            // The loop's replies are collected through the result call that matches the start
            // call.
            calls.collect = CollectWith(UhfGetResultFromSingleCmdTestLoop);
            RunReplyLoop(run, s->loop, calls);
        });
    single->add_option("CMD", s->cmd, "the command bytes to transmit")
        ->required()
        ->check(HexBytes(0, 1015));
    s->loop.Add(*single, "the test");

    DeviceCommand(*test, "user", "User-defined test ({UserDefineTest})", ctx, [](Run& run) {
        const Cells c = Fetch(run, UhfUserDefineTest, kTestTimeout);
        run.report.AddHex("data", "data", c.data());
    });

    auto g = std::make_shared<TestOptions>();
    CLI::App* gb = DeviceCommand(
        *test, "gb", "Gb test ({GbTest} GBMODE), once or in a loop", ctx, [g](Run& run) {
            // The mode byte is narrowed once and shared by the single call and the loop start.
            const auto mode = static_cast<unsigned char>(g->mode);
            if (!g->loop.loop) {
                Cells c;
                run.Check(UhfGbTestOnce(run.fd(), run.address(), mode, c.payload.data(), &c.length,
                                        &c.status, run.flag()),
                          c.status, kTestTimeout);
                run.report.AddHex("data", "data", c.data());
                return;
            }
            LoopCalls calls;
            calls.start = [mode](Run& r, unsigned char* status) {
                return UhfStartGbTestLoop(r.fd(), r.address(), mode, status, r.flag());
            };
            calls.collect = CollectWith(UhfGetResultFromGbTestLoop);
            RunReplyLoop(run, g->loop, calls);
        });
    gb->add_option("--mode", g->mode, "the Gb test variant (gbMode)")
        ->transform(Byte())
        ->default_val(0);
    g->loop.Add(*gb, "the test");

    auto d = std::make_shared<TestOptions>();
    CLI::App* dot =
        DeviceCommand(*test, "dot", "Frequency-point test ({FrequencyDotTest} DOTMODE A(2) B(2))",
                      ctx, [d](Run& run) {
                          // --a and --b have passed HexBytes(2), so each call argument points to
                          // exactly two bytes. No length goes with them.
                          const ByteString a = HexValue(d->a);
                          const ByteString b = HexValue(d->b);
                          unsigned char status = 0xFF;
                          run.Check(UhfFrequencyDotTest(run.fd(), run.address(),
                                                        static_cast<unsigned char>(d->mode),
                                                        a.data(), b.data(), &status, run.flag()),
                                    status, kTestTimeout);
                          run.report.Add("done", true);
                      });
    dot->add_option("--mode", d->mode, "dotMode byte")->transform(Byte())->default_val(0);
    dot->add_option("--a", d->a, "dotValA, 2 bytes")->required()->check(HexBytes(2));
    dot->add_option("--b", d->b, "dotValB, 2 bytes")->required()->check(HexBytes(2));

    DeviceCommand(*test, "hop", "Hopping test ({HopTest})", ctx, [](Run& run) {
        unsigned char status = 0xFF;
        // The hop test takes no arguments and reports only that its status passed run.Check.
        run.Check(UhfHopTest(run.fd(), run.address(), &status, run.flag()), status, kTestTimeout);
        run.report.Add("done", true);
    });
}

}  // namespace karvello::cli

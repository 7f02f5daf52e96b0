/*
 * Provides the shared machinery behind the device subcommands. DeviceCommand wraps a body in a
 * CLI11 callback that opens a Session, creates a Report, builds a Run named by the subcommand's
 * path, runs the body and prints the report. RunLoop drives a module loop: it starts the loop
 * through LoopCalls::start, collects replies until a signal, a count, a duration or silence ends
 * it, then calls StopLoop before rethrowing any failure it recorded. RunSightingLoop plugs a
 * SightingTable into RunLoop's reply and tick hooks and adds the summary figures to the report.
 * Run::Check and Run::CheckStatusFirst turn a call's ok flag and status byte into a Failure.
 */
#include "commands.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "signals.h"
#include "sim/standard_module.h"
#include "tag_records.h"

namespace karvello::cli {

namespace {

// Walks up the parents, leaving out the root app's own name, and prepends each name. A subcommand
// "read" under the group "tag" gives "tag read", and the root app alone gives "".
std::string CommandPath(const CLI::App* app) {
    std::string path;
    for (; app != nullptr && app->get_parent() != nullptr; app = app->get_parent()) {
        path = path.empty() ? app->get_name() : app->get_name() + " " + path;
    }
    return path;
}

// Ends a loop. The plain stop writes its frame twice and takes what the module still sends off
// the line, up to the answer to the stop. The secure stop is an exchange:
// when a loop reply arrives before the stop's answer, the replies still on their way are taken
// through the keystream (so that both sides stay in step) until the stop's answer, which no
// collector accepts, or silence.
void StopLoop(Run& run, const LoopCalls& calls) {
    // 0xFF is the status that stands for silence. RunLoop treats collect == 0 with status 0xFF as
    // no reply, and the drain below uses the same test.
    unsigned char status = 0xFF;
    const int ok = UhfStopOperation(run.fd(), run.address(), &status, run.flag());
    if ((run.flag() & FLAG_SECURE) != 0) {
        // In secure mode the exchange is over when the stop call succeeded or any status byte came
        // back.
        if (ok == 1 || status != 0xFF) return;
        // Each collect here is only spent to advance the keystream, and its reply is dropped. The
        // bound of 256 ends the drain if the module never falls silent.
        for (int i = 0; i < 256; ++i) {
            Cells c;
            if (calls.collect(run, c) == 0 && c.status == 0xFF) return;
        }
        return;
    }
    // In plain mode a failed write of the stop frame is only warned about. It does not throw, so
    // the loop's outcome is still reported.
    if (ok != 1)
        std::cerr << "karvello: " << run.what << ": the stop request could not be written\n";
}

}  // namespace

// The label is what alone, or what with the step in parentheses. For example, what "tag read" and
// step "loop start" give "tag read (loop start)".
void Run::Check(int ok, const unsigned char& status, int timeout_ms,
                const std::string& step) const {
    cli::Check(ok, status, step.empty() ? what : what + " (" + step + ")", timeout_ms);
}

void Run::CheckStatusFirst(int ok, const unsigned char& status, int timeout_ms) const {
    // ok != 1 together with status 0x00 is taken to mean a reply for another command code. This
    // case is reported with its own message, and status 0 is attached, before the generic Check
    // runs.
    if (ok != 1 && status == 0x00) {
        throw Failure(kExitFailed, what + " failed: the reply carried another command code", {},
                      status);
    }
    Check(ok, status, timeout_ms);
}

// require_subcommand(1) makes CLI11 reject a group that is called with no subcommand or with more
// than one.
CLI::App* Group(CLI::App& parent, const std::string& name, const std::string& description) {
    CLI::App* g = parent.add_subcommand(name, description);
    g->require_subcommand(1);
    return g;
}

// ctx is captured by reference, so the Context must outlive the parse that runs the callback. If
// front_end is given, it is applied only when the Session runs the in-process module.
CLI::App* DeviceCommand(CLI::App& parent, const std::string& name, const std::string& description,
                        Context& ctx, Body body, std::optional<sim::FrontEnd> front_end) {
    CLI::App* sub = parent.add_subcommand(name, description);
    sub->callback([&ctx, body = std::move(body), front_end, sub] {
        Session session(ctx.global);
        // A real module reads the shared codes 0x20..0x25 by the front end it works with; the
        // in-process module is put on the one this subcommand is about.
        if (front_end && session.module() != nullptr) {
            session.module()->module().SetFrontEnd(*front_end);
        }
        Report report(ctx.global.json);
        Run run{session, report, CommandPath(sub)};
        // If body throws, report.Print is skipped and the exception leaves the callback, so
        // nothing partial is printed.
        body(run);
        report.Print();
    });
    return sub;
}

// --count and --duration are accepted only together with --loop, and only as positive numbers.
void LoopOptions::Add(CLI::App& app, const std::string& what) {
    CLI::Option* l = app.add_flag("-l,--loop", loop,
                                  "run " + what +
                                      " as a module loop, collecting its replies until "
                                      "--count, --duration or Ctrl-C; then stop the loop");
    app.add_option("-n,--count", count, "with --loop: stop after this many replies")
        ->check(CLI::PositiveNumber)
        ->needs(l);
    app.add_option("-d,--duration", duration, "with --loop: stop after this many seconds")
        ->check(CLI::PositiveNumber)
        ->needs(l);
}

// Starts the loop, collects until a stop condition, stops the loop, then either throws the
// recorded failure or returns the counts.
LoopOutcome RunLoop(Run& run, const LoopOptions& limits, const LoopCalls& calls) {
    using Clock = std::chrono::steady_clock;
    // The flag is checked before each collect, and again after a silent collect, to tell a Ctrl-C
    // apart from a module that stopped answering.
    const InterruptFlag interrupt;
    unsigned char status = 0xFF;
    // If the start fails, this throws at once, and no stop frame is sent because no loop is
    // running.
    run.Check(calls.start(run, &status), status, calls.start_timeout_ms, "loop start");

    const auto t0 = Clock::now();
    auto next_tick = t0;
    LoopOutcome out;
    std::optional<Failure> failure;
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    for (;;) {
        if (interrupt.raised()) {
            out.stopped_by = "signal";
            break;
        }
        // A limit of zero or less is never applied, so with neither limit set only a signal or
        // silence ends the loop.
        if (limits.count > 0 && out.replies >= limits.count) {
            out.stopped_by = "count";
            break;
        }
        if (limits.duration > 0 && elapsed() >= limits.duration) {
            out.stopped_by = "duration";
            break;
        }
        Cells c;
        const int ok = calls.collect(run, c);
        // On silence the failure is only recorded, not thrown, so StopLoop and the final tick
        // still run. The throw follows after them.
        if (ok == 0 && c.status == 0xFF) {
            if (interrupt.raised()) {
                out.stopped_by = "signal";
            } else {
                failure.emplace(kExitFailed, run.what + " failed: " +
                                                 StatusText(0xFF, calls.collect_timeout_ms) +
                                                 " from the running loop");
            }
            break;
        }
        // Every reply except silence is counted, including replies with ok != 1. on_reply receives
        // that difference as its first argument.
        ++out.replies;
        calls.on_reply(ok == 1, c);
        // Because next_tick starts at t0, the first reply ticks at once. After that, ticks come at
        // most every 100 ms, and only when replies arrive.
        if (calls.on_tick && Clock::now() >= next_tick) {
            calls.on_tick(false);
            next_tick = Clock::now() + std::chrono::milliseconds(100);
        }
    }
    // The duration is measured before the stop exchange, so it covers only the collecting.
    out.seconds = elapsed();
    StopLoop(run, calls);
    // on_tick(true) marks the last tick and comes after the stop, so a live display can draw its
    // final state.
    if (calls.on_tick) calls.on_tick(true);
    if (failure) throw *failure;
    return out;
}

// calls is taken by value, so installing the hooks below leaves the caller's LoopCalls untouched.
void RunSightingLoop(Run& run, const LoopOptions& limits, LoopCalls calls,
                     const std::string& id_heading, const std::string& detail_heading,
                     std::function<Sightings(bool ok, const Cells&)> read) {
    SightingTable table(id_heading, detail_heading, StdoutIsTty(), run.report.json_mode());
    // The hooks capture table and read by reference. This holds because RunLoop returns before
    // either goes out of scope.
    calls.on_reply = [&](bool ok, const Cells& c) {
        for (const auto& [id, detail] : read(ok, c)) table.Seen(id, detail);
    };
    calls.on_tick = [&](bool final) { table.Tick(final); };
    const LoopOutcome out = RunLoop(run, limits, calls);

    // The headings are lowercased to serve as JSON keys, so "EPC" becomes "epc".
    auto lower = [](std::string s) {
        for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    char seconds[32];
    // The time is shown with one decimal, so 2.347 s is printed as "2.3".
    std::snprintf(seconds, sizeof seconds, "%.1f", out.seconds);
    // The summary reads like "3 seen, 17 reads in 12 replies, 2.3 s (stopped by count)". The same
    // figures are also added as separate JSON values.
    run.report.AddBlock("seen", table.ToJson(lower(id_heading), lower(detail_heading)),
                        std::to_string(table.size()) + " seen, " + std::to_string(table.reads()) +
                            " reads in " + std::to_string(out.replies) + " replies, " + seconds +
                            " s (stopped by " + out.stopped_by + ")");
    run.report.AddJson("reads", table.reads());
    run.report.AddJson("replies", out.replies);
    run.report.AddJson("seconds", out.seconds);
    run.report.AddJson("stopped_by", out.stopped_by);
}

// isatty returns 1 only for a terminal. Its 0 covers both a non-terminal and an error.
bool StdoutIsTty() {
    return isatty(STDOUT_FILENO) == 1;
}

}  // namespace karvello::cli

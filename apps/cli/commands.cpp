/*
 * Builds the subcommands that talk to a module and runs their bodies. DeviceCommand wraps each
 * body with session setup, interrupt handling, failure hints and report printing. Fetch, Send and
 * RequestAndConfirm turn library calls into Cells, or into a thrown Failure, through Run::Check.
 * RunLoop starts a module loop, collects replies until a signal, count, duration, failure or lost
 * output, then reconnects and stops it; RunSightingLoop feeds those replies to a SightingTable and
 * adds a summary. MarkChanging must walk the built command tree before parsing so that
 * DeviceCommand can demand a chosen module for commands that change a tag or the module; the
 * remaining helpers write dumps and read input files.
 */
#include "commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>

#include "options.h"
#include "signals.h"
#include "sim/standard_module.h"
#include "tag_records.h"

namespace karvello::cli {

// Walks up the parents and puts each name in front, stopping before the root, which has no parent,
// so the program's own name is left out; e.g. "block" under "write" under the root gives "write
// block". A null app gives an empty string.
std::string CommandPath(const CLI::App* app) {
    std::string path;
    for (; app != nullptr && app->get_parent() != nullptr; app = app->get_parent()) {
        path = path.empty() ? app->get_name() : app->get_name() + " " + path;
    }
    return path;
}

namespace {

// Ends a loop. The plain stop writes its frame twice and takes what the module still sends off
// the line, up to the answer to the stop, so that the line is quiet afterwards. The secure stop
// is an exchange: when a loop reply arrives before the stop's answer, the replies still on their
// way are taken through the keystream (so that both sides stay in step) until the stop's answer,
// which no collector accepts, or silence.
void StopLoop(Run& run, const LoopCalls& calls) {
    // 0xFF is the status that means no usable answer arrived. In secure mode, a status other than
    // 0xFF means the stop's own answer was read, so nothing is left to drain.
    unsigned char status = 0xFF;
    const int ok = UhfStopOperation(run.fd(), run.address(), &status, run.flag());
    if ((run.flag() & FLAG_SECURE) != 0) {
        if (ok == 1 || status != 0xFF) return;
        // At most 256 replies are drained, so a module that keeps sending cannot hold the command
        // forever.
        for (int i = 0; i < 256; ++i) {
            Cells c;
            if (calls.collect(run, c) == 0 && c.status == 0xFF) return;
        }
        return;
    }
    // The plain stop only warns and does not throw, because the loop's outcome is already settled
    // by then.
    if (ok != 1)
        std::cerr << "karvello: " << run.what << ": the stop request could not be written\n";
}

// What to do about a failure that has a likely cause outside the command: a module on another
// front end, or a secure channel out of step.
void AddHints(Failure& f, const Session& session, std::optional<sim::FrontEnd> front_end) {
    if (session.module() != nullptr) return;  // the in-process module is set up for each command
    // Hints about the front end are given only when the subcommand names one and the module
    // rejected the code as a bad parameter or an unknown command.
    if (front_end && f.reason == "status" && f.status &&
        (*f.status == sim::kStatusBadParameters || *f.status == sim::kStatusUnknownCommand)) {
        f.hints.push_back(
            "the module may be working with another front end: it reads the codes 0x20..0x25 as "
            "UHF, ISO 14443A or ISO 15693 commands by the one it is on (an ISO 14443A command or "
            "hf inventory moves it to HF)");
        f.hints.push_back(std::string("a karvello sim is switched from any terminal: karvello -p "
                                      "PORT sim front-end ") +
                          sim::FrontEndName(*front_end));
    }
    if ((session.flag() & FLAG_SECURE) != 0 &&
        (f.reason == "silent" || f.reason == "garbled" || f.reason == "bad_crc")) {
        f.hints.push_back(
            "each karvello run starts the secure channel's keystreams afresh from the key; the "
            "module must restart its own at the same point (karvello sim: kill -USR1 its "
            "process), else nothing it sends or gets deciphers");
        f.hints.push_back(
            "to run several commands on one secure channel: karvello -s ... -c \"power get; "
            "inventory\", --script FILE, or karvello -s ... shell");
    }
}

// The exit code comes from the signal, the message names it, there are no hints, and the reason is
// "interrupted".
Failure Interruption(const std::string& what) {
    const int sig = InterruptSignal();
    return Failure(ExitForSignal(sig), what + " stopped by " + SignalName(sig), {}, std::nullopt,
                   "interrupted");
}

}  // namespace

void Run::Check(int ok, const unsigned char& status, int timeout_ms,
                const std::string& step) const {
    // The step goes in parentheses after the command path; e.g. "14443a read" with step "request"
    // becomes "14443a read (request)".
    cli::Check(ok, status, step.empty() ? what : what + " (" + step + ")", timeout_ms);
}

CLI::App* Group(CLI::App& parent, const std::string& name, const std::string& description) {
    CLI::App* g = parent.add_subcommand(name, description);
    // A group does nothing by itself; CLI11 makes its user name exactly one subcommand.
    g->require_subcommand(1);
    return g;
}

Cells Fetch(Run& run, FetchCall fetch, int timeout_ms, const std::string& step) {
    Cells c;
    // Check throws on a failed call, so the Cells that are returned always come from a call that
    // succeeded.
    run.Check(fetch(run.fd(), run.address(), c.payload.data(), &c.length, &c.status, run.flag()),
              c.status, timeout_ms, step);
    return c;
}

Cells Send(Run& run, SendCall send, const ByteString& bytes, int timeout_ms) {
    Cells c;
    run.Check(send(run.fd(), run.address(), bytes.data(), static_cast<int>(bytes.size()),
                   c.payload.data(), &c.length, &c.status, run.flag()),
              c.status, timeout_ms);
    return c;
}

CLI::Option* AddSendCommand(CLI::App& parent, const std::string& name,
                            const std::string& description, Context& ctx, SendCall send,
                            int timeout_ms, const std::string& answer, const std::string& arg,
                            const std::string& arg_help, std::optional<sim::FrontEnd> front_end) {
    // The hex text lives in a shared_ptr so that the option's storage outlives this function;
    // CLI11 fills it during parsing, and the callback parses it with HexValue only when the
    // command runs.
    auto bytes = std::make_shared<std::string>();
    return DeviceCommand(
               parent, name, description, ctx,
               [bytes, send, timeout_ms, answer](Run& run) {
                   const Cells c = Send(run, send, HexValue(*bytes), timeout_ms);
                   run.report.AddHex(answer, answer, c.data());
               },
               front_end)
        ->add_option(arg, *bytes, arg_help)
        ->required();
}

// Adapts a result call, which takes no address, to the collect form used by LoopCalls. The raw ok
// is returned without Check, so RunLoop can read a 0 with status 0xFF as the end of replies.
std::function<int(Run&, Cells&)> CollectWith(ResultCall result) {
    return [result](Run& r, Cells& c) {
        return result(r.fd(), c.payload.data(), &c.length, &c.status, r.flag());
    };
}

ByteString RequestAndConfirm(Run& run, FetchCall request, RandomConfirm confirm, int timeout_ms,
                             const std::string& confirm_step) {
    const Cells c = Fetch(run, request, timeout_ms, "request");
    // The confirm call sends the module's random back to it; fewer than four bytes cannot be
    // confirmed. A 6-byte reply keeps its first four bytes, while a 3-byte one throws.
    if (c.length < 4) {
        throw Failure(kExitFailed, run.what + " failed: the module's random is " +
                                       std::to_string(c.length) + " byte(s), not 4");
    }
    unsigned char status = 0xFF;
    run.Check(confirm(run.fd(), run.address(), c.payload.data(), &status, run.flag()), status,
              timeout_ms, confirm_step);
    return ByteString(c.payload.begin(), c.payload.begin() + 4);
}

void AddAmplifierCommand(CLI::App& parent, const std::string& description, Context& ctx,
                         AmplifierCall set, int timeout_ms) {
    // As with the send commands, the option's value sits in a shared int that the callback reads
    // after parsing.
    auto amp = std::make_shared<int>(0);
    DeviceCommand(parent, "amplifier", description, ctx,
                  [amp, set, timeout_ms](Run& run) {
                      unsigned char status = 0xFF;
                      run.Check(set(run.fd(), run.address(), static_cast<unsigned char>(*amp),
                                    &status, run.flag()),
                                status, timeout_ms);
                      run.report.Add("amplifier", *amp);
                  })
        ->add_option("AMP", *amp, "amplifier byte (on = 1, off = 0)")
        ->required()
        ->transform(
            CLI::Transformer(std::map<std::string, std::string>{{"on", "1"}, {"off", "0"}}) |
            Byte());
}

CLI::App* DeviceCommand(CLI::App& parent, const std::string& name, const std::string& description,
                        Context& ctx, Body body, std::optional<sim::FrontEnd> front_end) {
    CLI::App* sub = parent.add_subcommand(name, description);
    // ctx is captured by reference and must outlive parsing and the callbacks. ctx.changing stays
    // empty unless MarkChanging ran.
    sub->callback([&ctx, body = std::move(body), front_end, sub] {
        if (ctx.changing.count(sub) != 0) {
            RequireChosenModule(ctx.session != nullptr ? ctx.session_global : ctx.global,
                                CommandPath(sub));
        }
        // Outside a shell session, each command builds its own Session from the global options,
        // and it ends with this callback.
        std::optional<Session> own;
        Session& session = ctx.session != nullptr ? *ctx.session : own.emplace(ctx.global);
        // A real module reads the shared codes 0x20..0x25 by the front end it works with; the
        // in-process module is put on the one this subcommand is about.
        if (front_end && session.module() != nullptr) {
            session.module()->module().SetFrontEnd(*front_end);
        }
        Report report(ctx.global.json);
        Run run{session, report, CommandPath(sub)};
        std::optional<Failure> failure;
        {
            // The interrupt flag is scoped so that signal handling covers only the body and the
            // trace check, and not the hints or printing.
            const InterruptFlag interrupt(session.fd());
            try {
                body(run);
                session.CheckTrace();
            } catch (const Failure& f) {
                failure = f;
            }
            // A wait cut short by a signal fails like a silent module; say what happened instead.
            if (Interrupted() && (!failure || failure->exit_code < 128)) {
                failure = Interruption(run.what);
            }
        }
        if (failure) AddHints(*failure, session, front_end);
        // No result of the virtual module may pass for a reader's.
        if (session.is_virtual() && (report.json_mode() || !report.empty())) {
            report.AddBlock("virtual", true,
                            "(virtual module in this process: no reader was used; -p PORT for "
                            "a reader)");
        }
        if (!failure) {
            report.Print();
            CheckOutput();
            return;
        }
        // What was collected before the failure is shown with it.
        if (report.json_mode() || !report.empty()) report.Print(&*failure);
        // The partial report is printed before the rethrow, so the caller only has to deal with
        // the exit.
        throw *failure;
    });
    return sub;
}

void MarkChanging(CLI::App& app, Context& ctx) {
    // Whole groups, or single subcommands, by their words.
    static const char* const kChanging[] = {
        "write",        "erase",         "lock",           "kill",           "super write",
        "secure-param", "factory-reset", "register save",  "register reset", "firmware",
        "security",     "14443a write",  "14443a privacy", "15693 write",    "15693 lock"};
    // Recurses through every level. A path matches a word when it equals it or starts with it and
    // a space, so "14443a write block" matches "14443a write", while a "writer" would not match
    // "write".
    for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        const std::string path = CommandPath(sub);
        for (const char* c : kChanging) {
            const std::string name = c;
            if (path == name || path.rfind(name + " ", 0) == 0) ctx.changing.insert(sub);
        }
        MarkChanging(*sub, ctx);
    }
}

void RequireTargetOrYes(CLI::App& cmd, const std::string& what, std::function<bool()> targeted,
                        std::function<bool()> needs_guard, const bool& yes,
                        const std::string& consequence, const std::string& target_option) {
    // The check runs once parsing is complete and before any callback. yes is held by reference,
    // so the final parsed value of --yes is read.
    cmd.parse_complete_callback([what, targeted = std::move(targeted),
                                 needs_guard = std::move(needs_guard), &yes, consequence,
                                 target_option] {
        // The guard is asked only when neither --yes nor a target was given.
        if (yes || targeted() || !needs_guard()) return;
        throw Failure(kExitUsage, what + " " + consequence,
                      {"give " + target_option +
                       " to name the one to act on, or --yes to go "
                       "ahead"});
    });
}

void LoopOptions::Add(CLI::App& app, const std::string& what) {
    CLI::Option* l = app.add_flag("-l,--loop", loop,
                                  "run " + what +
                                      " as a module loop, collecting its replies until "
                                      "--count, --duration or Ctrl-C; then stop the loop");
    // --count and --duration are refused unless --loop is also given.
    app.add_option("-n,--count", count, "with --loop: stop after this many replies")
        ->transform(Number(1, 1'000'000'000))
        ->needs(l);
    app.add_option("-d,--duration", duration, "with --loop: stop after this many seconds")
        ->check(Seconds())
        ->needs(l);
}

LoopOutcome RunLoop(Run& run, const LoopOptions& limits, const LoopCalls& calls) {
    using Clock = std::chrono::steady_clock;
    unsigned char status = 0xFF;
    // A loop that fails to start throws here, before any reply is collected or any stop is sent.
    run.Check(calls.start(run, &status), status, calls.start_timeout_ms, "loop start");

    const auto t0 = Clock::now();
    auto next_tick = t0;
    LoopOutcome out;
    bool hung_up = false;
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    for (;;) {
        if (Interrupted()) {
            out.stopped_by = "signal";
            break;
        }
        // A count or duration of 0 means no limit from that option.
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
        // A failed collect looks the same as silence when a signal cuts the wait short, so the
        // signal is checked again before this is called a failure.
        if (ok == 0 && c.status == 0xFF) {
            if (Interrupted()) {
                out.stopped_by = "signal";
                break;
            }
            // After a hang-up no stop is sent, since the module is no longer there to answer.
            hung_up = KarvelloLastError() == KARVELLO_E_HANGUP;
            out.stopped_by = hung_up ? "hang-up" : "failure";
            out.failure =
                LibraryFailure(0xFF, run.what + " (running loop)", calls.collect_timeout_ms);
            break;
        }
        // Replies are counted even when ok is not 1, as long as a status came back; on_reply gets
        // that as its bool.
        ++out.replies;
        calls.on_reply(ok == 1, c);
        // A broken stdout, such as a closed pipe, ends the loop instead of collecting replies
        // nobody reads.
        if (!std::cout.good()) {
            out.stopped_by = "output";
            break;
        }
        // Progress is redrawn at most every 100 ms, however fast the replies come.
        if (calls.on_tick && Clock::now() >= next_tick) {
            calls.on_tick(false);
            next_tick = Clock::now() + std::chrono::milliseconds(100);
        }
    }
    out.seconds = elapsed();
    // The port is reconnected before the stop is written.
    ReconnectPort();
    if (!hung_up) StopLoop(run, calls);
    // The final tick is skipped when stdout is broken.
    if (calls.on_tick && std::cout.good()) calls.on_tick(true);
    return out;
}

void RunSightingLoop(Run& run, const LoopOptions& limits, LoopCalls calls,
                     const std::string& id_heading, const std::string& detail_heading,
                     std::function<Sightings(bool ok, const Cells&)> read) {
    const bool json = run.report.json_mode();
    auto lower = [](std::string s) {
        for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    SightingTable table(id_heading, detail_heading, StdoutIsTty(), json);
    // The callbacks capture the table and flags by reference; this is only valid because RunLoop
    // returns before they go out of scope.
    calls.on_reply = [&](bool ok, const Cells& c) {
        for (const Sighting& s : read(ok, c)) {
            table.Seen(s.id, s.detail, s.rssi, s.antenna);
            if (!json) continue;
            // With --json each read is a line as it arrives; the summary comes last.
            Json tail = {{"time", UtcNow()},
                         {"count", table.count(s.id)},
                         {"status", c.status},
                         {"data", ToHex(c.data(), "")}};
            if (!s.read_json.empty()) {
                // The read's own form, then the stream's members.
                std::cout << s.read_json << ',' << tail.dump().substr(1) << '\n' << std::flush;
                continue;
            }
            // JSON keys are the lower-cased headings; e.g. a heading "EPC" gives the key "epc".
            Json line = {{lower(id_heading), s.id}};
            if (!detail_heading.empty()) line[lower(detail_heading)] = s.detail;
            line.update(tail);
            EmitLine(line);
        }
    };
    calls.on_tick = [&](bool final) { table.Tick(final); };
    const LoopOutcome out = RunLoop(run, limits, calls);
    if (out.stopped_by == "output") CheckOutput();

    char seconds[32];
    // The time is given to one decimal place; e.g. 12.345 s shows as "12.3".
    std::snprintf(seconds, sizeof seconds, "%.1f", out.seconds);
    run.report.AddJson("type", "summary");  // beside the "read" lines of the stream
    run.report.AddBlock("seen", table.ToJson(lower(id_heading), lower(detail_heading)),
                        std::to_string(table.size()) + " seen, " + std::to_string(table.reads()) +
                            " reads in " + std::to_string(out.replies) + " replies, " + seconds +
                            " s (stopped by " + out.stopped_by + ")");
    run.report.AddJson("reads", table.reads());
    run.report.AddJson("replies", out.replies);
    run.report.AddJson("seconds", out.seconds);
    run.report.AddJson("stopped_by", out.stopped_by);
    // The loop's failure is thrown only after the summary is added, so DeviceCommand prints it
    // with the failure.
    if (out.failure) throw *out.failure;
}

void WriteDump(Report& report, const std::string& path, const ByteString& bytes) {
    // errno is cleared so that strerror reports what went wrong with this file. trunc replaces an
    // existing file, and the stream is tested after close so that a failed close also counts.
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw Failure(kExitSetup, "cannot write " + path + ": " + std::strerror(errno));
    report.Add("dump", "written to", path, path + " (" + std::to_string(bytes.size()) + " bytes)");
}

std::ifstream OpenInput(const std::string& path) {
    struct stat st {};
    // A directory gets its own message and hint before any attempt to open it.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        throw Failure(kExitSetup, "cannot read " + path + ": it is a directory",
                      {"give a file in it"});
    }
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure(kExitSetup, "cannot read " + path + ": " + std::strerror(errno));
    return in;
}

ByteString ReadFrom(const std::string& path, std::size_t unit) {
    std::ifstream in = OpenInput(path);
    ByteString bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Empty input is refused as well as a size that is not a whole number of units; e.g. 10 bytes
    // with a unit of 4 fails. The message says "words" for a unit of 2 and "blocks" for any other.
    if (bytes.empty() || bytes.size() % unit != 0) {
        throw Failure(kExitUsage, path + " holds " + std::to_string(bytes.size()) +
                                      " bytes; expected a whole number of " + std::to_string(unit) +
                                      "-byte " + (unit == 2 ? "words" : "blocks"));
    }
    return bytes;
}

bool StdoutIsTty() {
    // isatty returns 1 only when stdout is a terminal.
    return isatty(STDOUT_FILENO) == 1;
}

}  // namespace karvello::cli

// The subcommands of `karvello`, one registration function per command family, and what they
// share: opening the session, checking each library call, printing the report, running loops.
#pragma once

#include <CLI/CLI.hpp>
#include <array>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Karvello_API2.h"
#include "karvello/read.h"
#include "karvello/tag.h"
#include "output.h"
#include "protocol/commands.h"
#include "session.h"
#include "sim/virtual_module.h"

namespace karvello::cli {

struct Context {
    GlobalOptions global;
    // The session that a -c, --script or shell run keeps open for all its commands; null when
    // each command opens its own. session_global: the options it was opened with.
    Session* session = nullptr;
    GlobalOptions session_global;
    std::string commands;  // -c: commands to run on one session
    std::string script;    // --script: a file of them ("-": standard input)
    // Subcommands that only the karvello program has (serve), added after the common ones.
    std::vector<void (*)(CLI::App&, Context&)> extra_commands;
    // The subcommands of the parser in use that change a tag or the module (see Changing).
    std::set<const CLI::App*> changing;
};

// The status with which the virtual module answers an inventory that finds nothing (a real
// module gives its own meaning to status bytes): an empty field, not a failure.
inline constexpr std::uint8_t kNoTagStatus = 0x02;

// The time limit the command table gives every function of the operations for which `in`
// holds, or 0 when they differ: a subcommand family's limit, checked where it is defined.
template <typename In>
constexpr int CommonLimit(In in) {
    int limit = 0;
    for (const protocol::Function& f : protocol::kFunctions) {
        if (!in(protocol::Of(f.op))) continue;
        if (limit != 0 && limit != f.command.timeout_ms) return 0;
        limit = f.command.timeout_ms;
    }
    return limit;
}

// The same for the operations whose codes run from first to last: a family of commands numbered
// together (the security unit, the radio tests).
constexpr int CodesLimit(protocol::Op first, protocol::Op last) {
    return CommonLimit([first, last](const protocol::Operation& op) {
        return op.code >= protocol::Code(first) && op.code <= protocol::Code(last);
    });
}

// The time limit of one function of the table.
constexpr int LimitOf(protocol::Fn fn) {
    return protocol::Row(fn).command.timeout_ms;
}

// The output cells of one library call.
struct Cells {
    std::array<unsigned char, FRAME_BUFFER_SIZE> payload{};
    int length = 0;
    unsigned char status = 0xFF;

    ByteString data() const {
        return length > 0 ? ByteString(payload.begin(), payload.begin() + length) : ByteString{};
    }
};

// What a subcommand's body works with.
struct Run {
    Session& session;
    Report& report;
    std::string what;  // the command as typed: "power get"

    int fd() const { return session.fd(); }
    const unsigned char* address() const { return session.address(); }
    unsigned char flag() const { return session.flag(); }
    // Throws the one-line failure of a library call that did not return 1. `step` names the
    // step of a command made of several calls.
    // status is read by reference, after the call in the first argument has stored it.
    void Check(int ok, const unsigned char& status, int timeout_ms,
               const std::string& step = {}) const;
};

using Body = std::function<void(Run&)>;

// Adds a subcommand that talks to the reader: it opens the session (the port, or the in-process
// virtual module switched to `front_end` when one is given), runs the body and prints the
// report.
CLI::App* DeviceCommand(CLI::App& parent, const std::string& name, const std::string& description,
                        Context& ctx, Body body,
                        std::optional<sim::FrontEnd> front_end = std::nullopt);

// Marks the subcommands below app that change a tag or the module (write, erase, lock, kill,
// firmware, factory reset, security, ...): they run on a port, or on the virtual module only when
// --virtual names it, so that a lost KARVELLO_PORT never goes to it in silence.
void MarkChanging(CLI::App& app, Context& ctx);

// Refuses, before anything is sent, a destructive command that names no target and has no
// --yes: throws Failure(kExitUsage) "<what> <consequence>; give <target> ..., or --yes ...".
// Registered on the command so that it runs when the command line has been read.
void RequireTargetOrYes(CLI::App& cmd, const std::string& what, std::function<bool()> targeted,
                        std::function<bool()> needs_guard, const bool& yes,
                        const std::string& consequence, const std::string& target_option);

// A function that sends nothing but its command and hands back the reply's data field
// (UhfGetPower, UhfAntCheck, UhfCertificateApply, ...).
using FetchCall = int (*)(int fd, const unsigned char* address, unsigned char* payload, int* length,
                          unsigned char* status, unsigned char flag);
// Calls `fetch` and checks it (Run::Check, with `step`): the reply's cells.
Cells Fetch(Run& run, FetchCall fetch, int timeout_ms, const std::string& step = {});

// A function that sends a run of bytes and hands back the reply's data field
// (UhfAuthenticateToken1, UhfSingleCmdTestOnce, UhfWriteSecureParameterOnce).
using SendCall = int (*)(int fd, const unsigned char* address, const unsigned char* bytes,
                         int count, unsigned char* payload, int* length, unsigned char* status,
                         unsigned char flag);
// Calls `send` with the bytes and checks it: the reply's cells.
Cells Send(Run& run, SendCall send, const ByteString& bytes, int timeout_ms);

// Adds a subcommand that sends the hex bytes of its required argument `arg` with `send` and
// reports the reply's data field as `answer`. Returns the argument's option, for its limits.
CLI::Option* AddSendCommand(CLI::App& parent, const std::string& name,
                            const std::string& description, Context& ctx, SendCall send,
                            int timeout_ms, const std::string& answer, const std::string& arg,
                            const std::string& arg_help,
                            std::optional<sim::FrontEnd> front_end = std::nullopt);

// A command the module guards with its random number, in two steps: `request` has the module hand
// back its random RN32 (UhfRequstFactoryReset, UhfUpdateRequest), `confirm` answers with it
// (UhfFactoryReset, UhfUpdateCheck). A failure names the step: "request", or confirm_step; a
// random shorter than 4 bytes fails before the confirm. Returns RN32.
using RandomConfirm = int (*)(int fd, const unsigned char* address, const unsigned char* rn32,
                              unsigned char* status, unsigned char flag);
ByteString RequestAndConfirm(Run& run, FetchCall request, RandomConfirm confirm, int timeout_ms,
                             const std::string& confirm_step);

// A function that sets an amplifier byte (UhfAmplifier, Hf14443AAmplifier).
using AmplifierCall = int (*)(int fd, const unsigned char* address, unsigned char amp,
                              unsigned char* status, unsigned char flag);
// Adds the subcommand "amplifier AMP" below parent: AMP is on (1), off (0) or the byte itself,
// set with `set`; the report gives the byte.
void AddAmplifierCommand(CLI::App& parent, const std::string& description, Context& ctx,
                         AmplifierCall set, int timeout_ms);

// The words of a subcommand below the program: "power get", "" for the program itself.
std::string CommandPath(const CLI::App* app);

// A group of subcommands that needs one of them.
CLI::App* Group(CLI::App& parent, const std::string& name, const std::string& description);

// --loop, --count and --duration of a subcommand that can run as a module loop.
struct LoopOptions {
    bool loop = false;
    long count = 0;       // loop replies to collect; 0 = no limit
    double duration = 0;  // seconds; 0 = no limit

    void Add(CLI::App& app, const std::string& what);
};

// A module loop from the host's side: start it, collect one reply per call until a limit or a
// signal, then stop it (UhfStopOperation) and drain what is still on its way. Every way out
// stops the loop: a limit, a signal, standard output closed, a failed collect (unless the line
// hung up). A failure is returned in the outcome, not thrown.
struct LoopCalls {
    int start_timeout_ms = 2000;
    int collect_timeout_ms = 2000;
    std::function<int(Run&, unsigned char* status)> start;
    std::function<int(Run&, Cells&)> collect;
    // Called for each reply: ok is the collecting function's result (a reply whose status is
    // not a success status comes with ok = false; a missing reply ends the loop instead).
    std::function<void(bool ok, const Cells&)> on_reply;
    // Called about ten times a second and once at the end (final = true), for a live display.
    std::function<void(bool final)> on_tick;
};

// A loop's collecting function (UhfGetResultFromInventoryLoop, ...), as LoopCalls::collect.
using ResultCall = int (*)(int fd, unsigned char* payload, int* length, unsigned char* status,
                           unsigned char flag);
std::function<int(Run&, Cells&)> CollectWith(ResultCall result);

struct LoopOutcome {
    long replies = 0;
    double seconds = 0;
    std::string stopped_by;  // "count", "duration", "signal", "output", "hang-up", "failure"
    // Why the loop ended early when it failed (no reply, the line hung up): thrown by the caller
    // after it has reported what was collected.
    std::optional<Failure> failure;
};

LoopOutcome RunLoop(Run& run, const LoopOptions& limits, const LoopCalls& calls);

// What one loop reply names, per tag or card: its identifier and a detail; for a UHF read also
// the read in the tag layer's JSON form (docs/events.md) without its closing brace, which a
// JSON stream completes with its own members.
struct Sighting {
    Sighting(std::string id_, std::string detail_, std::string read_json_ = {})
        : id(std::move(id_)), detail(std::move(detail_)), read_json(std::move(read_json_)) {}
    std::string id;
    std::string detail;
    std::string read_json;
    std::optional<float> rssi;  // dBm, when the reply reports it
    std::optional<int> antenna;
};
using Sightings = std::vector<Sighting>;

// Runs a loop whose replies name tags: a live table of the identifiers seen, with counts
// (redrawn in place on a terminal, one line per read otherwise); then a summary in the report.
// calls.on_reply and calls.on_tick are set here.
void RunSightingLoop(Run& run, const LoopOptions& limits, LoopCalls calls,
                     const std::string& id_heading, const std::string& detail_heading,
                     std::function<Sightings(bool ok, const Cells&)> read);

// read --dump FILE: the bytes read go to FILE as they are; the report names the file and count.
// Throws Failure(kExitSetup) when the file cannot be written.
void WriteDump(Report& report, const std::string& path, const ByteString& bytes);
// A file a command reads, opened; throws Failure(kExitSetup) "cannot read PATH: <why>" (a
// directory included, which a stream would otherwise open and read as nothing).
std::ifstream OpenInput(const std::string& path);
// write --from FILE: its bytes. Throws Failure(kExitSetup) when it cannot be read, and
// Failure(kExitUsage) when it is empty or not a whole number of `unit`-byte pieces.
ByteString ReadFrom(const std::string& path, std::size_t unit);

// The layout that reads a whole UHF inventory data field (karvello/tag.h).
using karvello::DetectInventoryLayout;

// Whether standard output is a terminal (live tables are redrawn there).
bool StdoutIsTty();

void AddReaderCommands(CLI::App& app, Context& ctx);
void AddUhfCommands(CLI::App& app, Context& ctx);
void AddHfCommands(CLI::App& app, Context& ctx);
void AddSecurityCommands(CLI::App& app, Context& ctx);
void AddFirmwareCommands(CLI::App& app, Context& ctx);
void AddTestCommands(CLI::App& app, Context& ctx);
void AddSimCommand(CLI::App& app, Context& ctx);
void AddDecodeCommand(CLI::App& app, Context& ctx);
void AddEpcCommands(CLI::App& app, Context& ctx);
void AddShellCommand(CLI::App& app, Context& ctx);
void AddPortsCommand(CLI::App& app, Context& ctx);
void AddServeCommand(CLI::App& app, Context& ctx);  // only in karvello, with KARVELLO_SERVE

}  // namespace karvello::cli

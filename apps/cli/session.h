// The port a subcommand talks through: a reader on --port, or, without --port, the virtual module
// started in this process on a pseudo-terminal. Either way every command goes through the public
// API of libKarvelloAPI2 on an open descriptor.
#pragma once

#include <CLI/CLI.hpp>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hex.h"
#include "output.h"
#include "port_claim.h"
#include "sim/server.h"

namespace karvello::cli {

class Trace;

using sim::Keys;

// Runs f, a call into the virtual module's setup or server (sim/), and turns its sim::Error
// into the tool's Failure with the same message, hints and exit status.
template <typename F>
auto FromSim(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const sim::Error& e) {
        throw Failure(sim::ExitStatus(e.cause), e.what(), e.hints);
    }
}

// Where a key and initial vector come from (sim::KeyOptions, the same options as the server's),
// with the key file noted as a file the command reads and the tool's failures.
struct KeyOptions : sim::KeyOptions {
    void Add(CLI::App& app, const std::string& group);
    // Throws Failure when the sources are incomplete or unreadable. Nothing when none is given.
    std::optional<Keys> Resolve() const;
};

struct GlobalOptions {
    std::string port;
    bool port_given = false;      // --port was on the command line (even empty)
    bool virtual_module = false;  // --virtual
    int baud = 115200;
    std::string address;  // 4 hex digits
    bool secure = false;
    KeyOptions keys;
    bool json = false;
    std::string trace;   // --trace FILE
    bool force = false;  // --force: the trace may overwrite a file
    // The in-process virtual module only.
    std::string field;
    std::string faults;
    unsigned pacing = 0;

    void Add(CLI::App& app);
};

class Session {
public:
    // Opens the port (or starts the virtual module and opens its device); throws Failure.
    explicit Session(const GlobalOptions& options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int fd() const { return claim_.fd; }
    const unsigned char* address() const { return address_.data(); }
    unsigned char flag() const { return flag_; }
    bool json() const { return json_; }
    // The in-process virtual module; null with --port.
    sim::StandardModule* module() { return module_.get(); }
    const sim::StandardModule* module() const { return module_.get(); }
    // Whether the results come from the in-process virtual module.
    bool is_virtual() const { return module_ != nullptr; }
    // Throws Failure(kExitSetup) when the trace could not be written in full.
    void CheckTrace() const;

private:
    // How long a module that was asked for nothing must stay quiet after the port is opened.
    static constexpr int kQuietMs = 30;
    void StopLeftLoop(const std::string& path);

    std::unique_ptr<Trace> trace_;  // before the module and the port: it outlives both
    std::unique_ptr<sim::StandardModule> module_;
    link::PortClaim claim_;
    std::array<unsigned char, 2> address_{};
    unsigned char flag_ = 0;
    bool json_ = false;
};

// Whether a command of this session that changes a tag or the module may run: a port is given
// (--port or KARVELLO_PORT), or --virtual says the virtual module is meant. Throws
// Failure(kExitUsage) otherwise, before anything is opened or sent.
void RequireChosenModule(const GlobalOptions& options, const std::string& what);

// The reader's device: --port, else KARVELLO_PORT; nothing for the virtual module (no port at
// all, or --virtual). Throws Failure(kExitUsage) for an empty or blank port.
std::optional<std::string> ResolvePort(const GlobalOptions& options);

// Throws Failure(kExitSetup) unless path is a serial device (a terminal: a UART, a USB serial
// adapter, a pseudo-terminal). Looked at without opening it, so that a regular file or another
// device given by mistake is never written to. A path that does not exist passes (opening it
// then names the cause).
void RequireSerialDevice(const std::string& path);

// The speed code UhfOpenPort takes for a line speed in bit/s; -1 for an unsupported speed.
int SpeedCode(int baud);

// Why a port could not be opened, as a Failure: path, strerror(errno), and for EACCES what
// usually fixes it.
[[noreturn]] void ThrowOpenFailure(const std::string& path, int err);
// Why a port could not be claimed: a login's terminal, a port another process holds, or
// ThrowOpenFailure.
[[noreturn]] void ThrowClaimFailure(const std::string& path, const link::ClaimRefusal& why);

}  // namespace karvello::cli

// A running `karvello sim` taken in hand from another terminal: its front end switched, its tag
// field listed and changed, without restarting it. And the claim on its --link name, so that a
// second server cannot take a link that one in use already serves.
//
// Both go through abstract Unix sockets (nothing in the file system, released by the kernel
// when the server ends, however it ends): "karvello-sim:<device>" for the control requests and
// "karvello-sim-link:<link path>" for the claim. Control requests are accepted from the server's
// own user (and root) only.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "commands.h"

namespace karvello::sim {
class StandardModule;
}

namespace karvello::cli {

// The server's end: listens for control requests for the module on `device`.
class SimControl {
public:
    SimControl(sim::StandardModule& module, const std::string& device);
    ~SimControl();
    SimControl(const SimControl&) = delete;
    SimControl& operator=(const SimControl&) = delete;

    int fd() const { return fd_; }  // readable when a request is waiting
    // Answers one request (one JSON object a line, one JSON object back). `log`: what it did, a
    // line for standard error, or "".
    void Serve(std::string& log);

private:
    sim::StandardModule& module_;
    int fd_ = -1;
};

// The claim of a server on its --link path, held while it runs. Throws Failure(kExitSetup)
// when another running server holds it.
class LinkClaim {
public:
    explicit LinkClaim(const std::string& link);
    ~LinkClaim();
    LinkClaim(const LinkClaim&) = delete;
    LinkClaim& operator=(const LinkClaim&) = delete;

private:
    int fd_ = -1;
};

// `karvello -p PORT sim front-end|field ...`: the control requests, as subcommands of sim.
void AddSimControlCommands(CLI::App& sim, Context& ctx);

// The select rules of a virtual module, as a list of {"type", "bank", "ptr", "len", "mask",
// "action", "target"}; of the karvello sim serving the port of options (throws Failure when
// none does).
Json SelectRulesJson(sim::StandardModule& m);
Json SelectRulesOf(const GlobalOptions& options);

}  // namespace karvello::cli

// A running virtual module server taken in hand from another process: its front end switched,
// its tag field listed and changed, without restarting it. And the claim on its --link name, so
// that a second server cannot take a link that one in use already serves.
//
// Both go through abstract Unix sockets (nothing in the file system, released by the kernel
// when the server ends, however it ends): "karvello-sim:<device>" for the control requests and
// "karvello-sim-link:<link path>" for the claim. Control requests are accepted from the server's
// own user (and root) only.
//
// A request is one JSON object on a line, and so is its reply:
//   {"op": "front-end" [, "set": NAME]}        -> {"front_end": NAME}
//   {"op": "list"}                             -> the field (below)
//   {"op": "place", "field": {field file}}     -> the field
//   {"op": "remove", "id": HEX}                -> {"removed": HEX, "kind": "uhf"|"iso14443a"|...}
// (keys in this order) where the field is {"front_end", "uhf": [{"epc", "tid", "killed"}],
// "iso14443a": [{"uid"}], "iso15693": [{"uid", "quiet"}], "select_rules": [...]}. A request that
// cannot be done gets
// {"error": WHY}.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim/standard_module.h"

namespace karvello::sim {

// The server's end: listens for control requests for the module on `device`.
class ControlSocket {
public:
    ControlSocket(StandardModule& module, const std::string& device);
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    int fd() const { return fd_; }  // readable when a request is waiting; -1 without a socket
    // Answers one request. `log`: what it did, a line for standard error, or "".
    void Serve(std::string& log);

private:
    StandardModule& module_;
    int fd_ = -1;
};

// The claim of a server on its --link path, held while it runs. Throws Error(Cause::Setup) when
// another running server holds it.
class LinkClaim {
public:
    explicit LinkClaim(const std::string& link);
    ~LinkClaim();
    LinkClaim(const LinkClaim&) = delete;
    LinkClaim& operator=(const LinkClaim&) = delete;

private:
    int fd_ = -1;
};

// The client's end: sends one request to the server of `device` (its canonical path) and
// returns the reply's line; nothing when no server listens there, "" when it did not answer in
// time.
std::optional<std::string> ControlRequest(const std::string& device, const std::string& request);

// The select rules of a module, as a list of {"type", "bank", "ptr", "len", "mask", "action",
// "target"}.
nlohmann::ordered_json SelectRulesJson(StandardModule& m);

}  // namespace karvello::sim

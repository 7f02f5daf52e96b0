/*
 * Runs a line-based JSON control channel over abstract Unix sockets, so a running simulated module
 * can be inspected and changed, and sends single requests to such a server. ControlRequest
 * connects to the name built from the device, writes one request line and reads one reply line.
 * ControlSocket listens on that same name, and each Serve call handles at most one waiting
 * connection: it checks the peer's user, passes the request to Handle and writes back a JSON
 * reply. Handle works on the StandardModule the socket was built with and writes a one-line note
 * into the caller's log when it changes something. LinkClaim holds a second abstract name, derived
 * from a link path, so that only one server can claim that link at a time.
 */
#include "sim/control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/error.h"
#include "sim/field_file.h"

namespace karvello::sim {

namespace {

// Replies keep their keys in the order written, as the tool prints them.
using Json = nlohmann::ordered_json;

// The two prefixes keep control names and link-claim names apart, so a device name can never take
// the name of a link claim.
constexpr const char* kControlPrefix = "karvello-sim:";
constexpr const char* kLinkPrefix = "karvello-sim-link:";
// Each wait for a request or reply line polls for at most this long before giving up with what has
// arrived.
constexpr int kRequestLimitMs = 2000;

// The length passed to bind and connect matters here: an abstract name has no terminator and ends
// where this size says.
struct Address {
    sockaddr_un addr{};
    socklen_t size = 0;
};

// An abstract socket address: a 0 byte, then the name (a name too long for it goes by its hash).
Address AbstractAddress(std::string name) {
    Address a;
    a.addr.sun_family = AF_UNIX;
    // The first byte of sun_path is the 0 that marks the abstract namespace, so the name gets one
    // byte less. A longer name keeps its first 40 characters followed by the decimal std::hash of
    // the whole name, so two long names still differ unless their hashes collide.
    if (name.size() > sizeof a.addr.sun_path - 1) {
        name = name.substr(0, 40) + std::to_string(std::hash<std::string>{}(name));
    }
    std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
    // The size counts the family field, the leading 0 and the name bytes only; one extra byte
    // would become part of the abstract name.
    a.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return a;
}

sockaddr* Raw(Address& a) {
    return reinterpret_cast<sockaddr*>(&a.addr);
}

// Reads up to a line end, within the limit.
std::string ReadLine(int fd, int limit_ms) {
    std::string line;
    char buf[4096];
    while (line.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, limit_ms) != 1) break;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    return line.substr(0, line.find('\n'));
}

// write may take fewer bytes than asked, so the loop resumes at the offset written so far. It
// stops without a report on an error or a zero-byte write.
void WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

// One object per select rule, in the order the UHF field returns them, with the mask written as
// hex.
Json SelectRulesJson(StandardModule& m) {
    Json rules = Json::array();
    for (const SelectRule& r : m.uhf().Rules()) {
        rules.push_back({{"type", r.sel_type},
                         {"bank", r.bank},
                         {"ptr", r.ptr},
                         {"len", r.len},
                         {"mask", Hex(r.mask)},
                         {"action", r.action},
                         {"target", r.target}});
    }
    return rules;
}

namespace {

// The same snapshot answers both "list" and a successful "place", so the caller sees the field as
// it stands after the change.
Json ListField(StandardModule& m) {
    Json uhf = Json::array();
    for (const Tag& t : m.uhf().Tags()) {
        uhf.push_back(
            {{"epc", Hex(t.Epc())}, {"tid", Hex(t.bank(Bank::Tid))}, {"killed", t.killed}});
    }
    Json cards = Json::array();
    for (const Card14443A& c : m.hf().Cards()) cards.push_back({{"uid", Hex(c.uid)}});
    Json tags = Json::array();
    for (const Tag15693& t : m.hf().Tags()) {
        tags.push_back({{"uid", Hex(t.uid.data(), t.uid.size())}, {"quiet", t.quiet}});
    }
    return {{"front_end", FrontEndName(m.module().front_end())},
            {"uhf", uhf},
            {"iso14443a", cards},
            {"iso15693", tags},
            {"select_rules", SelectRulesJson(m)}};
}

// One request: {"op": "front-end" [, "set": NAME]}, {"op": "list"}, {"op": "place", "field":
// {...field file format...}}, {"op": "remove", "id": HEX}.
Json Handle(StandardModule& m, const Json& request, std::string& log) {
    // A missing "op" gives an empty string and ends in the "unknown request" reply.
    const std::string op = request.value("op", "");
    if (op == "front-end") {
        if (request.contains("set")) {
            // A "set" that is not a string throws from get, which Serve turns into a "bad request"
            // reply.
            const auto fe = FrontEndNamed(request["set"].get<std::string>());
            if (!fe) return {{"error", "no front end named " + request["set"].dump()}};
            m.module().SetFrontEnd(*fe);
            log = std::string("front end switched to ") + FrontEndName(*fe);
        }
        return {{"front_end", FrontEndName(m.module().front_end())}};
    }
    if (op == "list") return ListField(m);
    if (op == "place") {
        // PlaceField takes nlohmann::json while the request is ordered_json; dumping and parsing
        // again converts between the two types. Its failures arrive as Error and reach Serve's
        // first catch.
        PlaceField(m, nlohmann::json::parse(request.at("field").dump()), "the field sent");
        log = "field changed: " + request.at("field").dump();
        return ListField(m);
    }
    if (op == "remove") {
        const auto id = HexBytes(request.at("id").get<std::string>());
        // HexBytes gives no value for text that is not hex, and an empty identifier is refused
        // too.
        if (!id || id->empty()) return {{"error", "not a hex identifier"}};
        std::string kind;
        // The kinds are tried in order (UHF tags, then 14443A cards, then 15693 tags), and the
        // first removal stops the search. A 15693 tag is tried only when the identifier has
        // exactly the length of a Uid15693.
        if (m.uhf().Remove(*id)) {
            kind = "uhf";
        } else if (m.hf().RemoveCard(*id)) {
            kind = "iso14443a";
        } else if (Uid15693 uid{}; id->size() == uid.size()) {
            std::copy(id->begin(), id->end(), uid.begin());
            if (m.hf().RemoveTag(uid)) kind = "iso15693";
        }
        if (kind.empty()) {
            return {{"error", "no tag or card in the field has the identifier " + Hex(*id)}};
        }
        log = "removed " + Hex(*id) + " (" + kind + ")";
        return {{"removed", Hex(*id)}, {"kind", kind}};
    }
    return {{"error", "unknown request " + request.dump()}};
}

}  // namespace

// Gives no value only when the socket cannot be made or nothing listens on the device's name.
// Otherwise it gives the reply line, which is empty when the server closed the connection or the
// wait ran out.
std::optional<std::string> ControlRequest(const std::string& device, const std::string& request) {
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Address a = AbstractAddress(kControlPrefix + device);
    if (s < 0 || connect(s, Raw(a), a.size) != 0) {
        if (s >= 0) close(s);
        return std::nullopt;
    }
    WriteAll(s, request + "\n");
    std::string line = ReadLine(s, kRequestLimitMs);
    close(s);
    return line;
}

// The socket is non-blocking so that accept4 in Serve returns at once when no client waits. If
// bind or listen fails, for example because another server holds the name, fd_ is -1 and each
// Serve call returns after the failed accept4.
ControlSocket::ControlSocket(StandardModule& module, const std::string& device) : module_(module) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    Address a = AbstractAddress(kControlPrefix + device);
    if (fd_ >= 0 && (bind(fd_, Raw(a), a.size) != 0 || listen(fd_, 8) != 0)) {
        close(fd_);
        fd_ = -1;
    }
}

ControlSocket::~ControlSocket() {
    if (fd_ >= 0) close(fd_);
}

// The log is cleared first, so an empty log after the call means the module was not changed.
void ControlSocket::Serve(std::string& log) {
    log.clear();
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // The server's own user (or root) only: another user must not change someone's module.
    ucred peer{};
    socklen_t size = sizeof peer;
    // SO_PEERCRED gives the credentials the client had when it connected. A failed lookup is
    // refused the same way as another user.
    Json reply;
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        (peer.uid != geteuid() && peer.uid != 0)) {
        reply = {{"error", "requests are taken from the server's own user only"}};
    } else {
        try {
            // JSON parse errors and wrong value types are std::exception but not Error, so they
            // take the second catch and get the "bad request: " prefix.
            reply = Handle(module_, Json::parse(ReadLine(c, kRequestLimitMs)), log);
        } catch (const Error& e) {
            reply = {{"error", e.what()}};
        } catch (const std::exception& e) {
            reply = {{"error", std::string("bad request: ") + e.what()}};
        }
    }
    WriteAll(c, reply.dump() + "\n");
    close(c);
}

// The path is made absolute and lexically normalised so that two spellings of the same link share
// one claim; symlinks inside the path are not resolved. The bound socket holds the claim for this
// object's lifetime, and the kernel drops an abstract name when its socket closes, so an exited
// server leaves no claim behind.
LinkClaim::LinkClaim(const std::string& link) {
    const std::string path = std::filesystem::absolute(link).lexically_normal().string();
    Address a = AbstractAddress(kLinkPrefix + path);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (bind(fd_, Raw(a), a.size) == 0) {
        // Backlog 1 is enough for the single connect in which a rival server reads the owner's
        // process id.
        listen(fd_, 1);  // so that the next server can ask whose it is
        return;
    }
    const int err = errno;
    close(fd_);
    fd_ = -1;
    // Errors other than EADDRINUSE leave fd_ at -1 and no exception, so the server goes on without
    // holding the claim.
    if (err != EADDRINUSE) return;  // cannot tell; the link is made as before
    std::string owner;
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // If the owner exited between the failed bind and this connect, the connect fails and the
    // message names no process.
    if (s >= 0 && connect(s, Raw(a), a.size) == 0) {
        ucred peer{};
        socklen_t size = sizeof peer;
        if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
            owner = " (process " + std::to_string(peer.pid) + ")";
        }
    }
    if (s >= 0) close(s);
    std::error_code ec;
    // The error_code form does not throw: when the link is not a symlink, target is empty and the
    // "serving" clause is left out.
    const std::string target = std::filesystem::read_symlink(link, ec).string();
    throw Error(Cause::Setup,
                "--link " + link + " is in use by another karvello sim" + owner +
                    (target.empty() ? "" : ", serving " + target),
                {"give another --link path, or stop that server first"});
}

LinkClaim::~LinkClaim() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace karvello::sim

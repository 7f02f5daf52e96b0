#include "sim_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "options.h"
#include "sim/standard_module.h"
#include "virtual_reader.h"

namespace karvello::cli {

namespace {

constexpr const char* kControlPrefix = "karvello-sim:";
constexpr const char* kLinkPrefix = "karvello-sim-link:";
constexpr int kRequestLimitMs = 2000;

struct Address {
    sockaddr_un addr{};
    socklen_t size = 0;
};

// An abstract socket address: a 0 byte, then the name (a name too long for it goes by its hash).
Address AbstractAddress(std::string name) {
    Address a;
    a.addr.sun_family = AF_UNIX;
    if (name.size() > sizeof a.addr.sun_path - 1) {
        name = name.substr(0, 40) + std::to_string(std::hash<std::string>{}(name));
    }
    std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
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

void WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::optional<sim::FrontEnd> FrontEndNamed(const std::string& name) {
    if (name == "uhf") return sim::FrontEnd::Uhf;
    if (name == "14443a") return sim::FrontEnd::Iso14443A;
    if (name == "15693") return sim::FrontEnd::Iso15693;
    return std::nullopt;
}

std::string FrontEndName(sim::FrontEnd fe) {
    switch (fe) {
        case sim::FrontEnd::Iso14443A:
            return "14443a";
        case sim::FrontEnd::Iso15693:
            return "15693";
        default:
            return "uhf";
    }
}

}  // namespace

Json SelectRulesJson(sim::StandardModule& m) {
    Json rules = Json::array();
    for (const sim::SelectRule& r : m.uhf().Rules()) {
        rules.push_back({{"type", r.sel_type},
                         {"bank", r.bank},
                         {"ptr", r.ptr},
                         {"len", r.len},
                         {"mask", ToHex(r.mask, "")},
                         {"action", r.action},
                         {"target", r.target}});
    }
    return rules;
}

namespace {

Json ListField(sim::StandardModule& m) {
    Json uhf = Json::array();
    for (const sim::Tag& t : m.uhf().Tags()) {
        uhf.push_back({{"epc", ToHex(t.Epc(), "")},
                       {"tid", ToHex(t.bank(sim::Bank::Tid), "")},
                       {"killed", t.killed}});
    }
    Json cards = Json::array();
    for (const sim::Card14443A& c : m.hf().Cards()) cards.push_back({{"uid", ToHex(c.uid, "")}});
    Json tags = Json::array();
    for (const sim::Tag15693& t : m.hf().Tags()) {
        tags.push_back({{"uid", ToHex(t.uid.data(), t.uid.size(), "")}, {"quiet", t.quiet}});
    }
    return {{"front_end", FrontEndName(m.module().front_end())},
            {"uhf", uhf},
            {"iso14443a", cards},
            {"iso15693", tags},
            {"select_rules", SelectRulesJson(m)}};
}

// One request: {"op": "front-end" [, "set": NAME]}, {"op": "list"}, {"op": "place", "field":
// {...field file format...}}, {"op": "remove", "id": HEX}.
Json Handle(sim::StandardModule& m, const Json& request, std::string& log) {
    const std::string op = request.value("op", "");
    if (op == "front-end") {
        if (request.contains("set")) {
            const auto fe = FrontEndNamed(request["set"].get<std::string>());
            if (!fe) return {{"error", "no front end named " + request["set"].dump()}};
            m.module().SetFrontEnd(*fe);
            log = "front end switched to " + FrontEndName(*fe);
        }
        return {{"front_end", FrontEndName(m.module().front_end())}};
    }
    if (op == "list") return ListField(m);
    if (op == "place") {
        PlaceField(m, nlohmann::json::parse(request.at("field").dump()), "the field sent");
        log = "field changed: " + request.at("field").dump();
        return ListField(m);
    }
    if (op == "remove") {
        const auto id = ParseHex(request.at("id").get<std::string>());
        if (!id || id->empty()) return {{"error", "not a hex identifier"}};
        std::string kind;
        if (m.uhf().Remove(*id)) {
            kind = "uhf";
        } else if (m.hf().RemoveCard(*id)) {
            kind = "iso14443a";
        } else if (sim::Uid15693 uid{}; id->size() == uid.size()) {
            std::copy(id->begin(), id->end(), uid.begin());
            if (m.hf().RemoveTag(uid)) kind = "iso15693";
        }
        if (kind.empty()) {
            return {{"error", "no tag or card in the field has the identifier " + ToHex(*id, "")}};
        }
        log = "removed " + ToHex(*id, "") + " (" + kind + ")";
        return {{"removed", ToHex(*id, "")}, {"kind", kind}};
    }
    return {{"error", "unknown request " + request.dump()}};
}

// Sends one request to the server of the port the options name; its reply.
Json Request(const GlobalOptions& options, const Json& request) {
    const std::optional<std::string> port = ResolvePort(options);
    if (!port) {
        throw Failure(kExitUsage,
                      "give the port of the running karvello sim: -p PATH (its device "
                      "or its --link), or KARVELLO_PORT");
    }
    std::error_code ec;
    const std::string device = std::filesystem::canonical(*port, ec).string();
    if (ec) throw Failure(kExitSetup, "cannot open " + *port + ": " + ec.message());
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Address a = AbstractAddress(kControlPrefix + device);
    if (s < 0 || connect(s, Raw(a), a.size) != 0) {
        if (s >= 0) close(s);
        throw Failure(
            kExitSetup,
            "no karvello sim serves " + *port + (device != *port ? " (" + device + ")" : ""),
            {"the front end and the field can be changed on the virtual module only; "
             "start it with karvello sim --link PATH"});
    }
    WriteAll(s, request.dump() + "\n");
    const std::string line = ReadLine(s, kRequestLimitMs);
    close(s);
    Json reply;
    try {
        reply = Json::parse(line);
    } catch (const Json::exception&) {
        throw Failure(kExitFailed, "the karvello sim on " + *port + " did not answer the request");
    }
    if (reply.contains("error")) {
        throw Failure(kExitFailed, "karvello sim: " + reply["error"].get<std::string>());
    }
    return reply;
}

void ReportField(const Json& field, bool json) {
    Report report(json);
    std::string text = "front end: " + field["front_end"].get<std::string>() + "\n";
    const std::pair<const char*, const char*> kinds[] = {
        {"uhf", "UHF tags"}, {"iso14443a", "ISO 14443A cards"}, {"iso15693", "ISO 15693 tags"}};
    for (const auto& [key, title] : kinds) {
        text += std::string(title) + ": " + std::to_string(field[key].size()) + "\n";
        for (const Json& t : field[key]) {
            text += "  " + t.value("epc", t.value("uid", std::string()));
            if (t.value("killed", false)) text += "  killed";
            if (t.value("quiet", false)) text += "  quiet";
            text += "\n";
        }
    }
    report.AddBlock("field", field, text);
    report.Print();
}

struct PlaceOptions {
    std::vector<std::string> uhf;
    std::string tid;
    std::vector<std::string> cards;
    std::vector<std::string> vicinity;
    std::string file;
};

}  // namespace

Json SelectRulesOf(const GlobalOptions& options) {
    return Request(options, {{"op", "list"}}).value("select_rules", Json::array());
}

SimControl::SimControl(sim::StandardModule& module, const std::string& device) : module_(module) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    Address a = AbstractAddress(kControlPrefix + device);
    if (fd_ >= 0 && (bind(fd_, Raw(a), a.size) != 0 || listen(fd_, 8) != 0)) {
        close(fd_);
        fd_ = -1;
    }
}

SimControl::~SimControl() {
    if (fd_ >= 0) close(fd_);
}

void SimControl::Serve(std::string& log) {
    log.clear();
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // The server's own user (or root) only: another user must not change someone's module.
    ucred peer{};
    socklen_t size = sizeof peer;
    Json reply;
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        (peer.uid != geteuid() && peer.uid != 0)) {
        reply = {{"error", "requests are taken from the server's own user only"}};
    } else {
        try {
            reply = Handle(module_, Json::parse(ReadLine(c, kRequestLimitMs)), log);
        } catch (const Failure& f) {
            reply = {{"error", f.what()}};
        } catch (const std::exception& e) {
            reply = {{"error", std::string("bad request: ") + e.what()}};
        }
    }
    WriteAll(c, reply.dump() + "\n");
    close(c);
}

LinkClaim::LinkClaim(const std::string& link) {
    const std::string path = std::filesystem::absolute(link).lexically_normal().string();
    Address a = AbstractAddress(kLinkPrefix + path);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (bind(fd_, Raw(a), a.size) == 0) {
        listen(fd_, 1);  // so that the next server can ask whose it is
        return;
    }
    const int err = errno;
    close(fd_);
    fd_ = -1;
    if (err != EADDRINUSE) return;  // cannot tell; the link is made as before
    std::string owner;
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0 && connect(s, Raw(a), a.size) == 0) {
        ucred peer{};
        socklen_t size = sizeof peer;
        if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
            owner = " (process " + std::to_string(peer.pid) + ")";
        }
    }
    if (s >= 0) close(s);
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(link, ec).string();
    throw Failure(kExitSetup,
                  "--link " + link + " is in use by another karvello sim" + owner +
                      (target.empty() ? "" : ", serving " + target),
                  {"give another --link path, or stop that server first"});
}

LinkClaim::~LinkClaim() {
    if (fd_ >= 0) close(fd_);
}

void AddSimControlCommands(CLI::App& sim, Context& ctx) {
    auto name = std::make_shared<std::string>();
    CLI::App* fe = sim.add_subcommand(
        "front-end",
        "Show, or switch, the front end a running karvello sim reads the shared codes 0x20..0x25 "
        "by (the one on --port or KARVELLO_PORT)");
    fe->add_option("NAME", *name, "the front end to switch to")
        ->check(CLI::IsMember({"uhf", "14443a", "15693"}));
    fe->callback([&ctx, name] {
        Json request = {{"op", "front-end"}};
        if (!name->empty()) request["set"] = *name;
        const Json reply = Request(ctx.global, request);
        Report report(ctx.global.json);
        report.Add("front_end", "front end", reply["front_end"],
                   reply["front_end"].get<std::string>());
        report.Print();
    });

    CLI::App* field = sim.add_subcommand(
        "field", "List, place or remove the tags and cards in the field of a running karvello sim");
    field->require_subcommand(1);
    field->add_subcommand("list", "List the tags and cards in the field, and the front end")
        ->callback([&ctx] {
            ReportField(Request(ctx.global, {{"op", "list"}}), ctx.global.json);
        });

    auto o = std::make_shared<PlaceOptions>();
    CLI::App* place = field->add_subcommand(
        "place", "Place tags or cards in the field (as a field file describes them)");
    place
        ->add_option("--uhf", o->uhf,
                     "a UHF tag with this EPC (hex, or an EPC URI, as --epc takes it)")
        ->transform(EpcTarget())
        ->check(HexBytes(2, 62));
    place->add_option("--tid", o->tid, "with --uhf: its TID")->check(HexBytes(2, 64));
    place->add_option("--14443a", o->cards, "an ISO 14443A card with this UID (4, 7 or 10 bytes)")
        ->check(HexBytes(4, 10));
    place->add_option("--15693", o->vicinity, "an ISO 15693 tag with this UID")->check(HexBytes(8));
    place->add_option("--file", o->file, "the tags and cards of a field file")->type_name("FILE");
    place->callback([&ctx, o] {
        Json f = Json::object();
        if (!o->file.empty()) {
            std::ifstream in = OpenInput(o->file);
            try {
                f = Json::parse(in, nullptr, true, /*ignore_comments=*/true);
            } catch (const Json::exception& e) {
                throw Failure(kExitSetup, o->file + ": " + e.what());
            }
        }
        for (const std::string& epc : o->uhf) {
            Json t = {{"epc", epc}};
            if (!o->tid.empty()) t["tid"] = o->tid;
            f["uhf"].push_back(t);
        }
        for (const std::string& uid : o->cards) f["iso14443a"].push_back({{"uid", uid}});
        for (const std::string& uid : o->vicinity) f["iso15693"].push_back({{"uid", uid}});
        if (f.empty()) {
            throw Failure(kExitUsage, "sim field place needs --uhf, --14443a, --15693 or --file");
        }
        ReportField(Request(ctx.global, {{"op", "place"}, {"field", f}}), ctx.global.json);
    });

    auto ids = std::make_shared<std::vector<std::string>>();
    CLI::App* remove =
        field->add_subcommand("remove", "Take tags or cards out of the field, by EPC or UID");
    remove
        ->add_option("ID", *ids,
                     "the EPC of a UHF tag (hex, or an EPC URI, as --epc takes it), or the UID "
                     "of a card or tag")
        ->required()
        ->transform(EpcTarget())
        ->check(HexBytes(1, 62));
    remove->callback([&ctx, ids] {
        Json removed = Json::array();
        std::string text;
        for (const std::string& id : *ids) {
            const Json reply = Request(ctx.global, {{"op", "remove"}, {"id", id}});
            removed.push_back(reply);
            text += "removed " + reply["removed"].get<std::string>() + " (" +
                    reply["kind"].get<std::string>() + ")\n";
        }
        Report report(ctx.global.json);
        report.AddBlock("removed", removed, text);
        report.Print();
    });
}

}  // namespace karvello::cli

/*
 * Lets a command line change a running karvello sim through its control channel. Each subcommand
 * builds a JSON request with an "op" member and passes it to Request. Request resolves the port,
 * sends the request through sim::ControlRequest, and parses the one-line reply. A reply with an
 * "error" member, or one that is not JSON, becomes Failure(kExitFailed); a port with no server
 * behind it becomes kExitSetup. The option values sit in shared_ptr objects copied into the
 * callbacks, because CLI11 runs those callbacks after parsing, when the locals of
 * AddSimControlCommands are gone.
 */
#include "sim_control.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "options.h"

namespace karvello::cli {

namespace {

// Sends one request to the server of the port the options name; its reply.
Json Request(const GlobalOptions& options, const Json& request) {
    const std::optional<std::string> port = ResolvePort(options);
    if (!port) {
        throw Failure(kExitUsage,
                      "give the port of the running karvello sim: -p PATH (its device "
                      "or its --link), or KARVELLO_PORT");
    }
    // The error_code form keeps canonical from throwing. canonical resolves symlinks, so a --link
    // path is sent as the device it points to. The message names both paths when they differ.
    std::error_code ec;
    const std::string device = std::filesystem::canonical(*port, ec).string();
    if (ec) throw Failure(kExitSetup, "cannot open " + *port + ": " + ec.message());
    const std::optional<std::string> line = sim::ControlRequest(device, request.dump());
    // An empty optional means nothing answered on that device, so it is reported as no server
    // there rather than as a failed request.
    if (!line) {
        throw Failure(
            kExitSetup,
            "no karvello sim serves " + *port + (device != *port ? " (" + device + ")" : ""),
            {"the front end and the field can be changed on the virtual module only; "
             "start it with karvello sim --link PATH"});
    }
    Json reply;
    // A reply that does not parse as JSON is treated as no answer to the request.
    try {
        reply = Json::parse(*line);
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
    // The text form gives the front end, then a count and one indented line for each of the three
    // kinds. For example, two UHF tags give "UHF tags: 2" followed by their two EPCs.
    std::string text = "front end: " + field["front_end"].get<std::string>() + "\n";
    const std::pair<const char*, const char*> kinds[] = {
        {"uhf", "UHF tags"}, {"iso14443a", "ISO 14443A cards"}, {"iso15693", "ISO 15693 tags"}};
    for (const auto& [key, title] : kinds) {
        text += std::string(title) + ": " + std::to_string(field[key].size()) + "\n";
        for (const Json& t : field[key]) {
            // An entry is shown by its epc, else its uid, else an empty string.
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
    // The select rules come from the list reply, and are an empty array when the reply has none.
    return Request(options, {{"op", "list"}}).value("select_rules", Json::array());
}

void AddSimControlCommands(CLI::App& sim, Context& ctx) {
    auto name = std::make_shared<std::string>();
    CLI::App* fe = sim.add_subcommand(
        "front-end",
        "Show, or switch, the front end a running karvello sim reads the shared codes 0x20..0x25 "
        "by (the one on --port or KARVELLO_PORT)");
    fe->add_option("NAME", *name, "the front end to switch to")
        ->check(CLI::IsMember({sim::FrontEndName(sim::FrontEnd::Uhf),
                               sim::FrontEndName(sim::FrontEnd::Iso14443A),
                               sim::FrontEndName(sim::FrontEnd::Iso15693)}));
    fe->callback([&ctx, name] {
        Json request = {{"op", "front-end"}};
        // Without NAME no "set" member is sent, so the request only reads back the current front
        // end.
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
    // The single --tid value is given to every --uhf tag of the same call.
    place->add_option("--tid", o->tid, "with --uhf: its TID")->check(HexBytes(2, 64));
    place->add_option("--14443a", o->cards, "an ISO 14443A card with this UID (4, 7 or 10 bytes)")
        ->check(HexBytes(4, 10));
    place->add_option("--15693", o->vicinity, "an ISO 15693 tag with this UID")->check(HexBytes(8));
    place->add_option("--file", o->file, "the tags and cards of a field file")->type_name("FILE");
    place->callback([&ctx, o] {
        Json f = Json::object();
        // The field file is read with comments allowed. Its tags are the base, and the tags from
        // the command line are appended to its arrays.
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
        // A file holding just {} and no tag options both leave f empty, so either is a usage
        // failure before anything is sent.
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
        // Each ID is a separate request. If one throws, the IDs before it are already out of the
        // field, but nothing is reported for them.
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

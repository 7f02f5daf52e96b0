// UHF tag commands: inventory, select, read, write, erase, lock, kill, multi-tag bank reads,
// super read and write, secure parameter, user-special read.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

#include "commands.h"
#include "karvello/json.h"
#include "karvello/tag.h"
#include "options.h"
#include "signals.h"
#include "sim/standard_module.h"
#include "sim/virtual_module.h"
#include "sim_control.h"
#include "tag_records.h"
#include "tag_views.h"

namespace karvello::cli {

namespace {

using karvello::BankRead;
using karvello::Layout;
using karvello::Read;
using karvello::Tag;
using karvello::TimePoint;
using Clock = std::chrono::steady_clock;

// Every UHF tag command but the one-bank loop result, which this tool does not call.
constexpr int kUhfTimeout = LimitOf(protocol::Fn::UhfReadOnceWithEpc);
// Passed as the last argument of every DeviceCommand and of AddSendCommand in this file, so each
// command here is registered for the UHF front end of the module.
constexpr auto kUhf = sim::FrontEnd::Uhf;

// The data field of the virtual module's inventory replies: a record per tag (a length byte,
// the PC word and the EPC), after a tag count when the reply may name many. A module that
// writes its fields another way is read with --layout.
const Layout& RecordLayout(bool many) {
    // Both layouts are parsed once, on the first call, and live for the whole process; callers may
    // therefore keep the returned reference, as InventoryOptions::Layout and the inventory loop's
    // fallback do. The dereference relies on these fixed texts parsing.
    static const Layout one = *Layout::Parse("len pc epc");
    static const Layout counted = *Layout::Parse("count len pc epc");
    // A reply from the multi-tag requests starts with a tag count; a single-tag reply is one bare
    // record.
    return many ? counted : one;
}

// The tags of a data field; nothing, and why, when the field does not fit the layout.
std::optional<std::vector<Tag>> TagsOf(const ByteString& data, const Layout& layout,
                                       std::string& problem) {
    // SplitTags yields one Tag per record; a record that does not fit the layout comes back marked
    // raw, carrying the reason in its problem text.
    std::vector<Tag> tags = SplitTags(data, layout);
    // The first raw tag decides the outcome: its reason goes out through problem and no partial
    // list is returned, so a caller never shows half a reply as if it were whole.
    for (const Tag& t : tags) {
        if (t.is_raw()) {
            problem = t.problem;
            return std::nullopt;
        }
    }
    return tags;
}

// Splits the PC word most significant byte first, the order in which it is printed: pc 0x3000
// gives {0x30, 0x00}, shown as "3000".
ByteString PcBytes(std::uint16_t pc) {
    return {static_cast<std::uint8_t>(pc >> 8), static_cast<std::uint8_t>(pc & 0xFF)};
}

// The tags an inventory reply names, as a table for a person and an array for JSON; raw hex
// when the reply does not fit the layout.
void ReportTags(Report& report, const std::vector<Tag>& tags) {
    // Works in two passes: the first finds the EPC column width and whether any tag carries RSSI
    // or an antenna; the second builds each table row and its JSON entry together, so both outputs
    // list the tags in the same order.
    Json list = Json::array();
    // The width starts at 3, the length of the "EPC" header, so w - 3 below cannot go negative.
    // Each EPC byte takes two hex digits: a 12-byte EPC makes w 24.
    std::size_t w = 3;
    bool rssi = false;
    bool antenna = false;
    for (const Tag& t : tags) {
        w = std::max(w, t.epc.size() * 2);
        // A column appears when at least one tag has the value; tags without it get a blank cell,
        // which keeps the rows aligned.
        rssi = rssi || t.rssi.has_value();
        antenna = antenna || t.antenna.has_value();
    }
    // Each header cell is padded to the width its row cells use. With w = 24 the header is "EPC"
    // plus 21 spaces, then two spaces before "PC"; "RSSI    " is 8 wide and "ANT  " is 5.
    std::string text = "EPC" + std::string(w - 3, ' ') + "  PC    " + (rssi ? "RSSI    " : "") +
                       (antenna ? "ANT  " : "") + "PC BITS\n";
    for (const Tag& t : tags) {
        const std::string epc = t.EpcHex();
        const std::string pc = ToHex(PcBytes(t.pc), "");
        const epc::PcWord bits = epc::DecodePc(t.pc);
        Json entry = {{"epc", epc}, {"pc", pc}, {"pc_bits", PcJson(bits)}};
        // The EPC cell is padded to w, so the PC column lines up under its header.
        text += epc + std::string(w - epc.size(), ' ') + "  " + pc + "  ";
        if (rssi) {
            // The empty initialiser leaves a blank cell for a tag without RSSI. An RSSI of -61.5
            // prints as "-61.5" and is padded with 3 spaces to the 8 columns of the header.
            char cell[16] = "";
            if (t.rssi) std::snprintf(cell, sizeof cell, "%.1f", static_cast<double>(*t.rssi));
            text += cell + std::string(8 - std::strlen(cell), ' ');
        }
        if (antenna) {
            // The antenna number is padded to the 5 columns of "ANT  "; a tag without one gets 5
            // spaces.
            const std::string a = t.antenna ? std::to_string(*t.antenna) : "";
            text += a + std::string(5 - a.size(), ' ');
        }
        std::string uri;
        // Only an EPC that decodes to an identity gets URI fields; GTIN-14 and the element string
        // are added only when the identity yields them.
        if (const epc::Decoded d = t.Decode(); d.identity) {
            uri = d.identity->IdUri();
            entry["uri"] = uri;
            entry["tag_uri"] = d.identity->TagUri();
            if (auto gtin = d.identity->Gtin14()) entry["gtin"] = *gtin;
            if (auto es = d.identity->ElementString()) {
                entry["element_string"] = *es;
                uri += "  " + *es;  // the table shows both
            }
        }
        // TID, RSSI and antenna go into the JSON entry only when the tag has them; the TID never
        // appears in the table.
        if (!t.tid.empty()) entry["tid"] = ToHex(t.tid, "");
        if (t.rssi) entry["rssi"] = *t.rssi;
        if (t.antenna) entry["antenna"] = *t.antenna;
        list.push_back(std::move(entry));
        // The URI column is added only when the EPC decoded, so undecoded tags end after their PC
        // bits.
        text += PcText(bits) + (uri.empty() ? "" : "  " + uri) + "\n";
    }
    // The footer counts the tags: "1 tag", or "0 tags" and "3 tags"; an empty field still prints a
    // header and "0 tags".
    text += std::to_string(tags.size()) + (tags.size() == 1 ? " tag" : " tags");
    // The same block carries the JSON list for --json output and the table text for a person.
    report.AddBlock("tags", list, text);
}

// The tag a write, erase, lock or kill reply names (the virtual module answers its record).
// With a target asked for (--epc), a reply that names another tag is a failure: the module took
// the identifier for another tag's.
void ReportTarget(Run& run, const ByteString& data, const ByteString& asked = {}) {
    // The reply counts as one tag's record only when nothing follows the record; any other
    // non-empty reply is shown as hex.
    const auto record = LeadingRecord(data);
    if (record && record->second.empty()) {
        const std::string epc = record->first.EpcHex();
        // The tag is added to the report before the check below, so a failure report still names
        // the tag that was acted on.
        run.report.Add("tag", "tag", epc, epc);
        if (karvello::OtherTagActedOn(data, asked)) {
            // Exit status kExitFailed with reason "other_tag": the operation has already reached a
            // tag, so this reports what happened rather than refusing beforehand.
            throw Failure(kExitFailed,
                          run.what + " acted on tag " + epc + ", not on the tag asked for (--epc " +
                              epc::Hex(asked) + ")",
                          {"the module matched --epc against that tag's PC + EPC; see karvello " +
                           run.what + " --help for how to name a tag it cannot mistake"},
                          std::nullopt, "other_tag");
        }
    } else if (!data.empty()) {
        // A reply with no data adds nothing to the report.
        run.report.AddHex("data", "data", data);
    }
}

// Before a request that names its tag by EPC: refused when a tag in the field could be taken
// for the one asked for (karvello::MistakableTarget).
void RequireUnmistakableTarget(Run& run, const ByteString& asked) {
    // Without --epc there is nothing to compare: the request goes to whichever tag answers, and
    // the guard for that case is RequireTargetOrYes at parse time.
    if (asked.empty()) return;
    // A multi-tag inventory is sent first, purely to see which tags are present; it costs one
    // extra exchange before the real request.
    Cells c;
    const int ok = UhfInventoryMultiTagsOnce(run.fd(), run.address(), c.payload.data(), &c.length,
                                             &c.status, run.flag());
    if (ok != 1) return;  // an empty field, or a module that does not answer: the request says
    // Many-tag detection is used because the reply came from the multi-tag request. When no known
    // layout reads the reply whole, the check is skipped rather than guessed.
    const Layout* layout = DetectInventoryLayout(c.data(), true);
    if (layout == nullptr) return;
    // MistakableTarget looks for a tag whose PC word plus EPC equals the asked bytes; the module
    // could match such a tag instead of the intended one.
    const auto t = karvello::MistakableTarget(SplitTags(c.data(), *layout), asked);
    if (!t) return;
    // Thrown before the read, write, erase, lock or kill request is sent, so no tag has been
    // changed; the reason code is "ambiguous_target" and the hints give two ways round it.
    throw Failure(kExitFailed,
                  run.what + " refused: --epc " + epc::Hex(asked) +
                      " is also the PC + EPC of "
                      "tag " +
                      t->EpcHex() + " (PC " + ToHex(PcBytes(t->pc), "") +
                      "), and the module may act on that tag instead; nothing was sent to a tag",
                  {"--epc takes the EPC as inventory prints it; to act on tag " + epc::Hex(asked) +
                       " take tag " + t->EpcHex() + " out of the field first",
                   "or name the tag with a select rule: karvello select add --mask " +
                       epc::Hex(asked) + ", then the command without --epc"},
                  std::nullopt, "ambiguous_target");
}

// Shared through a shared_ptr between the option parser, which fills it, and the command callback,
// which reads it after parsing completes.
struct InventoryOptions {
    bool single = false;
    // The loop's mode byte: bit 0x02 asks for many tags per reply (see many below), so 0x01 gives
    // one tag per reply and 0x03 many.
    int mode = 0x01;
    LoopOptions loop;
    std::optional<karvello::Layout> layout;  // --layout; else the virtual module's records

    // An explicit --layout always wins; otherwise the built-in record layout, counted when a reply
    // may name many tags.
    const karvello::Layout& Layout(bool many) const {
        return layout ? *layout : RecordLayout(many);
    }
};

void AddInventory(CLI::App& app, Context& ctx) {
    // Held in a shared_ptr so the options outlive this function: the parser writes into them and
    // the callback lambdas read them later.
    auto o = std::make_shared<InventoryOptions>();
    CLI::App* inv = DeviceCommand(
        app, "inventory",
        "Find the UHF tags in the field ({UhfInventory}). Once: many tags "
        "({UhfInventoryMultiTagsOnce}), or one with --single ({UhfInventorySingleTagOnce}). With "
        "--loop: the module repeats the inventory (mode --mode) and a live table "
        "shows each tag with its read count",
        ctx,
        [o](Run& run) {
            // Without --loop: one request, single-tag or multi-tag depending on --single.
            if (!o->loop.loop) {
                Cells c;
                const int ok =
                    o->single ? UhfInventorySingleTagOnce(run.fd(), run.address(), c.payload.data(),
                                                          &c.length, &c.status, run.flag())
                              : UhfInventoryMultiTagsOnce(run.fd(), run.address(), c.payload.data(),
                                                          &c.length, &c.status, run.flag());
                // A failed request whose status means no tag answered is not an error: it prints
                // an empty table. It is handled before run.Check, which would otherwise throw for
                // it.
                if (ok != 1 && c.status == kNoTagStatus) {
                    ReportTags(run.report, {});
                    // Rules that no tag matches look like an empty field.
                    if (run.session.module() != nullptr) {
                        const Json rules = SelectRulesJson(*run.session.module());
                        if (!rules.empty()) {
                            run.report.Add("select_rules", "note", rules.size(),
                                           std::to_string(rules.size()) +
                                               " select rule(s) set: they may exclude every tag "
                                               "(karvello select list; select delete --type 0xFF "
                                               "takes them all away)");
                        }
                    }
                    return;
                }
                // Any other failure is thrown here with the UHF timeout; past this point the
                // reply's data field is valid.
                run.Check(ok, c.status, kUhfTimeout);
                // Without --layout, the layout is the one that reads the reply whole: a module
                // that reports RSSI and antenna adds them to each record.
                const Layout* detected =
                    o->layout ? nullptr : DetectInventoryLayout(c.data(), !o->single);
                // When detection finds no layout, the default record layout is tried, so its error
                // text names the layout that failed.
                const Layout& layout = detected != nullptr ? *detected : o->Layout(!o->single);
                std::string problem;
                if (const auto tags = TagsOf(c.data(), layout, problem)) {
                    ReportTags(run.report, *tags);
                    // The layout line is reported only when detection chose something other than
                    // the default, for example "count len pc epc rssi antenna" against "count len
                    // pc epc".
                    if (detected != nullptr &&
                        detected->ToString() != o->Layout(!o->single).ToString()) {
                        run.report.Add("layout", "layout", detected->ToString(),
                                       detected->ToString() + " (found in the reply)");
                    }
                    return;
                }
                // The raw bytes go into the report before the throw, so the failure output shows
                // what did not fit.
                run.report.AddHex("data", "data", c.data());
                throw Failure(
                    kExitFailed,
                    run.what + ": the reply does not fit the layout \"" + layout.ToString() +
                        "\" (" + problem + ")",
                    {"give the fields of the module's replies with --layout (docs/epc.md), "
                     "e.g. --layout \"count len pc epc rssi antenna\""},
                    std::nullopt, "layout");
            }
            // Without --layout, the first reply that one of the known layouts reads whole sets
            // the layout of the loop.
            auto chosen = std::make_shared<const Layout*>(o->layout ? &*o->layout : nullptr);
            // Same bit as the mode byte sent to the module: mode 0x03 gives many = true and
            // expects a tag count in front of the records.
            const bool many = (o->mode & 0x02) != 0;
            // The layout used while detection has not yet read a reply whole; it refers either
            // into the options or into RecordLayout's statics.
            const Layout& fallback = o->Layout(many);
            LoopCalls calls;
            // Starts the loop on the module with --mode as a single byte; the module then produces
            // the replies that collect fetches.
            calls.start = [o](Run& r, unsigned char* status) {
                return UhfStartInventoryLoop(r.fd(), r.address(),
                                             static_cast<unsigned char>(o->mode), status, r.flag());
            };
            calls.collect = CollectWith(UhfGetResultFromInventoryLoop);
            // Each JSON line's time is given relative to this moment, the start of the loop.
            const TimePoint origin = Clock::now();
            RunSightingLoop(
                run, o->loop, calls, "EPC", "PC",
                [chosen, many, &fallback, origin](bool ok, const Cells& c) {
                    Sightings s;
                    // A collect that failed yields no sightings for that round.
                    if (!ok) return s;
                    const TimePoint at = Clock::now();
                    const ByteString data = c.data();
                    // Detection is retried on every reply until one succeeds; after that the
                    // chosen layout is fixed for the rest of the loop. The stderr note is printed
                    // once, at that moment, and only when the choice differs from the default.
                    if (*chosen == nullptr) {
                        *chosen = DetectInventoryLayout(data, many);
                        if (*chosen != nullptr && (*chosen)->ToString() != fallback.ToString()) {
                            std::cerr << "karvello: the replies read as --layout \""
                                      << (*chosen)->ToString() << "\"" << std::endl;
                        }
                    }
                    const Layout& layout = *chosen != nullptr ? **chosen : fallback;
                    // Split calls back once per record; a record that does not fit is delivered as
                    // raw.
                    layout.Split(data, [&](const Read& r) {
                        std::string line;
                        AppendJson(line, r, at, {.origin = origin});
                        line.pop_back();  // the stream adds its own members
                        if (r.raw()) {
                            // A record that does not fit is keyed by the whole reply's hex after
                            // "data:" with an empty PC, so it still shows up in the live table.
                            s.emplace_back("data:" + ToHex(data, ""), "", std::move(line));
                        } else {
                            // Sightings are keyed by EPC hex with the PC hex as the second column,
                            // matching the "EPC" and "PC" headers passed to RunSightingLoop.
                            Sighting& one = s.emplace_back(
                                epc::Hex(r.epc), ToHex(PcBytes(r.pc), ""), std::move(line));
                            // RSSI and antenna are carried into the sighting when the record has
                            // them.
                            one.rssi = r.rssi;
                            if (r.antenna) one.antenna = *r.antenna;
                        }
                    });
                    return s;
                });
        },
        kUhf);
    inv->add_flag("--single", o->single, "inventory of one tag ({UhfInventorySingleTagOnce})");
    // Parsed as one byte; the help shows 0x01, the same as the field's default.
    inv->add_option("--mode", o->mode,
                    "with --loop: the loop's mode byte (the virtual module: 01 one tag per reply, "
                    "03 many tags per reply)")
        ->transform(Byte())
        ->default_str("0x01");
    // Adds the loop options (--loop and the rest of LoopOptions) to this command.
    o->loop.Add(*inv, "the inventory");
    inv->add_option_function<std::string>(
           "--layout",
           [o](const std::string& text) {
               std::string why;
               o->layout = karvello::Layout::Parse(text, &why);
               // A bad layout text fails during parsing, with Parse's reason, before the device is
               // opened.
               if (!o->layout) throw CLI::ValidationError("--layout", why);
           },
           "the fields of the module's inventory replies, in order (docs/epc.md: e.g. \"count len "
           "pc epc rssi antenna\"); default: the virtual module's, \"len pc epc\" after a "
           "\"count\" "
           "when a reply names many tags")
        ->type_name("TEXT");
}

// One field for each SELECT member that select add fills; the defaults compare the EPC bank from
// bit 32.
struct SelectOptions {
    int type = 0;
    int bank = 1;
    int target = 0;
    int action = 0;
    // Bit 32 of the EPC bank is the first EPC bit, after the StoredCRC and PC words.
    int ptr = 32;
    // -1 means --len was not given; the length then covers every bit of --mask.
    int len = -1;
    std::string mask;
    int truncate = 0;
    int flag_ab = 0;
};

void AddSelect(CLI::App& app, Context& ctx) {
    CLI::App* select = Group(
        app, "select", "Select rules of the module ({UhfAddSelect} add, {UhfDeleteSelect} delete)");
    auto o = std::make_shared<SelectOptions>();
    CLI::App* add = DeviceCommand(
        *select, "add",
        "Add a select rule ({UhfAddSelect}): tags whose BANK bits from PTR match the first LEN "
        "bits of MASK",
        ctx,
        [o](Run& run) {
            const ByteString mask = HexValue(o->mask);
            // A 4-byte mask with no --len gives len 32.
            const int len = o->len >= 0 ? o->len : static_cast<int>(mask.size() * 8);
            // s.len is one byte, so a derived length above 255 is refused: a 32-byte mask gives
            // 256. The mask must also hold ceil(len / 8) bytes, so len 20 needs 3 of them.
            if (len > 255 || static_cast<std::size_t>((len + 7) / 8) > mask.size()) {
                throw Failure(kExitUsage, "select add: --len " + std::to_string(len) + " needs " +
                                              std::to_string((len + 7) / 8) +
                                              " mask byte(s), --mask has " +
                                              std::to_string(mask.size()) + " (at most 32)");
            }
            // Value-initialised, so any mask bytes past those copied in stay zero.
            SELECT s{};
            s.bank = static_cast<uint8_t>(o->bank);
            s.target_res = static_cast<uint8_t>(o->target);
            s.action = static_cast<uint8_t>(o->action);
            s.ptr = o->ptr;
            s.len = static_cast<uint8_t>(len);
            std::copy(mask.begin(), mask.end(), s.mask);
            s.truncat_match = static_cast<uint8_t>(o->truncate);
            s.flagAB = static_cast<uint8_t>(o->flag_ab);
            // Preset to 0xFF so the status run.Check reads is not zero when the call leaves it
            // unset.
            unsigned char status = 0xFF;
            run.Check(UhfAddSelect(run.fd(), run.address(), s, static_cast<unsigned char>(o->type),
                                   &status, run.flag()),
                      status, kUhfTimeout);
            run.report.Add("type", o->type);
            run.report.Add("bank", o->bank);
            run.report.Add("ptr", o->ptr);
            run.report.Add("len", len);
            // Only the ceil(len / 8) bytes the rule compares are reported: len 12 with a 3-byte
            // mask shows 2 bytes.
            run.report.AddHex("mask", "mask",
                              ByteString(mask.begin(), mask.begin() + (len + 7) / 8));
        },
        kUhf);
    add->add_option("--type", o->type, "selType: the rule's type (slot)")
        ->transform(Byte())
        ->default_val(0);
    add->add_option("--bank", o->bank, "bank the rule compares")
        ->transform(Bank())
        ->default_str("epc");
    add->add_option("--ptr", o->ptr, "first bit compared (32: the EPC after StoredCRC and PC)")
        ->transform(Number(0, 0xFFFF))
        ->default_val(32);
    // Required, 1 to 32 bytes of hex, checked at parse time; the length checks in the callback
    // build on that limit.
    add->add_option("--mask", o->mask, "mask bytes")->required()->check(HexBytes(1, 32));
    add->add_option("--len", o->len, "mask length in bits (default: all of --mask)")
        ->transform(Number(0, 255));
    add->add_option("--target", o->target, "target_res byte")->transform(Byte())->default_val(0);
    add->add_option("--action", o->action, "action byte (the virtual module: Gen2 actions 0..7)")
        ->transform(Byte())
        ->default_val(0);
    add->add_option("--truncate", o->truncate, "truncat_match byte")
        ->transform(Byte())
        ->default_val(0);
    add->add_option("--flag-ab", o->flag_ab, "flagAB byte")->transform(Byte())->default_val(0);

    // A reader has no request that lists its rules: the virtual module in this process (in a
    // session) and a karvello sim are asked directly.
    select
        ->add_subcommand("list",
                         "List the select rules of the virtual module (in a session: -c, "
                         "--script, shell) or of the karvello sim on --port")
        ->callback([&ctx] {
            // Sources in order: the module held by the session, then the sim on a port that
            // resolves, and otherwise an empty list, which prints "0 rules".
            const Json rules = ctx.session != nullptr && ctx.session->module() != nullptr
                                   ? SelectRulesJson(*ctx.session->module())
                               : ResolvePort(ctx.global) ? SelectRulesOf(ctx.global)
                                                         : Json::array();
            std::string text;
            // Each rule is expected to carry these members as the rules JSON writes them; the
            // table shows one line per rule.
            for (const Json& r : rules) {
                text += "type " + std::to_string(r["type"].get<int>()) + "  bank " +
                        std::to_string(r["bank"].get<int>()) + "  ptr " +
                        std::to_string(r["ptr"].get<int>()) + "  len " +
                        std::to_string(r["len"].get<int>()) + "  mask " +
                        r["mask"].get<std::string>() + "  action " +
                        std::to_string(r["action"].get<int>()) + "\n";
            }
            // This subcommand is not a DeviceCommand and has no Run, so it builds and prints its
            // own Report following the global --json choice.
            Report report(ctx.global.json);
            report.AddBlock(
                "select_rules", rules,
                text + std::to_string(rules.size()) + (rules.size() == 1 ? " rule" : " rules"));
            report.Print();
        });

    // Held in a shared_ptr so the value the parser writes is still there when the callback reads
    // it.
    auto type = std::make_shared<int>(0);
    DeviceCommand(
        *select, "delete",
        "Delete select rules of one type ({UhfDeleteSelect} TYPE; the virtual module: 0xFF all)",
        ctx,
        [type](Run& run) {
            unsigned char status = 0xFF;
            run.Check(UhfDeleteSelect(run.fd(), run.address(), static_cast<unsigned char>(*type),
                                      &status, run.flag()),
                      status, kUhfTimeout);
            // Reports the type that was asked for; 0xFF is reported as 255.
            run.report.Add("deleted_type", "deleted type", *type, std::to_string(*type));
        },
        kUhf)
        ->add_option("--type", *type, "selType to delete")
        ->transform(Byte())
        ->default_val(0);
}

// --epc of every command that acts on one tag.
constexpr const char* kEpcHelp =
    "act on the tag with this EPC, as inventory prints it (hex, or an EPC URI such as "
    "urn:epc:id:sgtin:0614141.812345.6789): the WithEpc form. Refused when another tag's PC + EPC "
    "equals it, and a failure when the reply names another tag";

// bank, ptr, count, EPC: what read, write and erase share.
struct MemoryOptions {
    // Filled by --bank; each command gets its own instance, so values never leak between read,
    // write and erase.
    int bank = 0;
    int ptr = 0;
    // -1 means --count was not given: read then reads the whole bank with --dump, and write takes
    // the word count of its data.
    int count = -1;
    std::string epc;
    std::string data;
    std::string dump;  // read: the words go to this file too
    std::string from;  // write: the words come from this file
    bool yes = false;  // erase: a whole bank without --epc
    int retries = 0;   // read, write: requests tried again after a failure
};

// Chooses which options and parse checks AddMemoryOptions attaches for each command.
enum class MemoryCommand : std::uint8_t { Read, Write, Erase };

void AddMemoryOptions(CLI::App& cmd, MemoryOptions& o, MemoryCommand kind) {
    cmd.add_option("--bank", o.bank, "memory bank")->required()->transform(Bank());
    cmd.add_option("--ptr", o.ptr, "first word")->transform(Number(0, 0xFFFF))->default_val(0);
    CLI::Option* count =
        cmd.add_option("--count", o.count,
                       kind == MemoryCommand::Write
                           ? "number of words (default: the words of --data or --from)"
                           : "number of words (the virtual module: 0 reads to the end of the bank)")
            ->transform(Number(0, 0xFFFF));
    cmd.add_option("--epc", o.epc, kEpcHelp)->transform(EpcTarget());
    // Erase gets no --retries; it sends exactly one request.
    if (kind != MemoryCommand::Erase) {
        cmd.add_option("--retries", o.retries,
                       "try a request that fails (no reply, a garbled reply, a refusal) again, up "
                       "to N times: a tag at the edge of the field answers one time in a few")
            ->transform(Number(0, 100))
            ->default_val(0);
    }
    switch (kind) {
        case MemoryCommand::Read: {
            CLI::Option* dump =
                cmd.add_option("--dump", o.dump,
                               "also write the words read to FILE, as bytes; without --count the "
                               "whole bank from --ptr, in pieces that fit a frame")
                    ->type_name("FILE");
            // Without --dump the count must be given; with it, it defaults to the whole bank.
            cmd.parse_complete_callback([count, dump] {
                if (count->count() == 0 && dump->count() == 0) {
                    throw Failure(kExitUsage,
                                  "read needs --count (or --dump FILE for the whole "
                                  "bank)");
                }
            });
            break;
        }
        case MemoryCommand::Write: {
            CLI::Option* data = cmd.add_option("--data", o.data, "the words to write, 2 bytes each")
                                    ->check(HexBytes(2, 1012));
            CLI::Option* from =
                InputFile(cmd.add_option("--from", o.from,
                                         "write the bytes of FILE (whole words), in as many "
                                         "requests as they need; needs --epc")
                              ->type_name("FILE")
                              ->excludes(data));
            CLI::App* app = &cmd;
            // o refers to the MemoryOptions held by the command's shared_ptr, so o.epc already
            // holds the parsed --epc when this runs.
            cmd.parse_complete_callback([data, from, app, &o] {
                if (data->count() == 0 && from->count() == 0) {
                    throw Failure(kExitUsage, CommandPath(app) + " needs --data or --from");
                }
                // Each request of a file would go to whichever tag answers it first.
                if (from->count() != 0 && o.epc.empty()) {
                    throw Failure(kExitUsage,
                                  CommandPath(app) +
                                      " --from needs --epc: a file goes in several requests, and "
                                      "without a target each may reach another tag",
                                  {"give --epc EPC (karvello inventory lists them)"});
                }
            });
            break;
        }
        case MemoryCommand::Erase: {
            // Erase has no default count: the number of words, or 0 for the whole bank, must be
            // given.
            count->required();
            cmd.add_flag("-y,--yes", o.yes,
                         "--count 0 without --epc: erase a whole bank of whichever tag answers "
                         "first");
            // Refuses erase --count 0 unless --epc names a tag or --yes is given; any other count
            // needs neither.
            RequireTargetOrYes(
                cmd, "erase", [&o] { return !o.epc.empty(); }, [&o] { return o.count == 0; }, o.yes,
                "--count 0 clears the whole bank, and without --epc of whichever tag answers "
                "first",
                "--epc EPC");
            break;
        }
    }
}

// One read request of `count` words from word `ptr`. With refused != null, a status that the
// module answered is stored there (0 on success) instead of thrown; anything else is thrown.
// Whether a failed request is worth another try: not after Ctrl-C, not when tries are used up.
bool TryAgain(int attempt, int retries) {
    // attempt starts at 0. With retries 2, attempts 0 and 1 go again, printing "try 2 of 3" and
    // "try 3 of 3"; attempt 2 returns false. Ctrl-C stops retrying at once.
    if (attempt >= retries || Interrupted()) return false;
    std::cerr << "karvello: try " << attempt + 2 << " of " << retries + 1 << std::endl;
    return true;
}

ByteString ReadWords(Run& run, int bank, int ptr, int count, const ByteString& epc,
                     std::uint8_t* refused, int retries = 0) {
    // ptr and count are sent as two-byte words, taking the 0..0xFFFF range the options allow.
    const auto p = Word(static_cast<unsigned>(ptr));
    const auto cnt = Word(static_cast<unsigned>(count));
    Cells c;
    for (int attempt = 0;; ++attempt) {
        // Reset on each try, so a length or status left by a failed try is never read as the final
        // reply.
        c = Cells{};
        const int ok =
            epc.empty()
                ? UhfReadOnceWithoutEpc(run.fd(), run.address(), static_cast<unsigned char>(bank),
                                        p.data(), cnt.data(), c.payload.data(), &c.length,
                                        &c.status, run.flag())
                : UhfReadOnceWithEpc(run.fd(), run.address(), static_cast<unsigned char>(bank),
                                     p.data(), cnt.data(), epc.data(), static_cast<int>(epc.size()),
                                     c.payload.data(), &c.length, &c.status, run.flag());
        // Success ends the loop, and the data field of the last try is returned.
        if (ok == 1) break;
        // A refusal while the bank is read piece by piece marks its end: no second try.
        if (refused != nullptr && KarvelloLastError() == KARVELLO_E_STATUS) {
            *refused = c.status;
            return {};
        }
        // When no try is left, run.Check turns the last failure into the thrown error, using the
        // module's status.
        if (!TryAgain(attempt, retries)) run.Check(ok, c.status, kUhfTimeout);
    }
    // 0 tells the whole-bank loop that this piece was read.
    if (refused != nullptr) *refused = 0;
    return c.data();
}

// One write request of `data` from word `ptr`; its reply's data field.
// A write of the same words to the same tag may be repeated: a second try after a lost reply
// writes what the first wrote.
ByteString WriteWords(Run& run, int bank, int ptr, const ByteString& data, const ByteString& epc,
                      int retries = 0) {
    const auto p = Word(static_cast<unsigned>(ptr));
    // The word count comes from the data: 6 bytes are sent as 3 words.
    const auto cnt = Word(static_cast<unsigned>(data.size() / 2));
    Cells c;
    for (int attempt = 0;; ++attempt) {
        c = Cells{};
        const int ok =
            epc.empty()
                ? UhfWriteOnceWithoutEpc(run.fd(), run.address(), static_cast<unsigned char>(bank),
                                         p.data(), cnt.data(), data.data(), c.payload.data(),
                                         &c.length, &c.status, run.flag())
                : UhfWriteOnceWithEpc(run.fd(), run.address(), static_cast<unsigned char>(bank),
                                      p.data(), cnt.data(), data.data(), epc.data(),
                                      static_cast<int>(epc.size()), c.payload.data(), &c.length,
                                      &c.status, run.flag());
        if (ok == 1) break;
        if (!TryAgain(attempt, retries)) {
            // The error names the word range the request covered: ptr 10 and 8 bytes give "words
            // 10..13", so a failed chunk of a file can be located.
            run.Check(ok, c.status, kUhfTimeout,
                      "words " + std::to_string(ptr) + ".." +
                          std::to_string(ptr + static_cast<int>(data.size() / 2) - 1));
        }
    }
    return c.data();
}

// A whole-bank dump that failed midway: the words read so far go to DUMP.partial, and the
// report and the failure say which words are missing.
void KeepPartial(Run& run, const MemoryOptions& r, const ByteString& data, int failed_at,
                 Failure& f) {
    // The partial file sits beside the intended dump; a later full read removes it.
    const std::string partial = r.dump + ".partial";
    const int words = static_cast<int>(data.size() / 2);
    WriteDump(run.report, partial, data);
    // The range ends one before the failing word: reading from ptr 0 and failing at word 256
    // reports 256 words read, words 0..255.
    run.report.Add("partial_words", "words read", words,
                   std::to_string(words) + " (words " + std::to_string(r.ptr) + ".." +
                       std::to_string(failed_at - 1) + ")");
    run.report.Add("failed_at", "failed at word", failed_at, std::to_string(failed_at));
    // The hint is added to the failure being handled, which the caller rethrows with the hint
    // attached.
    f.hints.push_back("the " + std::to_string(words) + " words read before word " +
                      std::to_string(failed_at) + " are in " + partial +
                      "; --retries N tries a failing request again");
}

void AddMemory(CLI::App& app, Context& ctx) {
    auto r = std::make_shared<MemoryOptions>();
    CLI::App* read_cmd = DeviceCommand(
        app, "read", "Read words from a tag's memory bank ({UhfRead})", ctx,
        [r](Run& run) {
            // An empty value selects the WithoutEpc form in every request below.
            const ByteString epc = HexValue(r->epc);
            // Checked before any read request, and once only, not once per piece.
            RequireUnmistakableTarget(run, epc);
            ByteString data;
            // A given count, 0 included, is one request; only a missing --count, which the parse
            // check allows only with --dump, reads piece by piece.
            if (r->count >= 0) {
                data = ReadWords(run, r->bank, r->ptr, r->count, epc, nullptr, r->retries);
            } else {
                // The whole bank from --ptr: pieces of up to 256 words; a piece the tag refuses
                // (past the end of the bank) is tried again half as long, down to one word.
                int ptr = r->ptr;
                // Pieces halve on each refusal and never grow back. Worked through for a 300-word
                // bank from ptr 0: 256 is read (ptr 256); 256, 128 and 64 are refused and 32 is
                // read (288); 32 and 16 are refused and 8 is read (296); 8 is refused and 4 is
                // read (300); 4, 2 and 1 are refused, piece reaches 0 and 300 words are kept. The
                // loop also stops at word 65536.
                for (int piece = 256; piece > 0 && ptr < 0x10000;) {
                    std::uint8_t status = 0;
                    ByteString words;
                    try {
                        words = ReadWords(run, r->bank, ptr, piece, epc, &status, r->retries);
                    } catch (Failure& f) {
                        // What was read is kept, beside the dump it was meant for.
                        if (!r->dump.empty() && !data.empty()) KeepPartial(run, *r, data, ptr, f);
                        throw;
                    }
                    // Nothing could be read even one word long from the start: the word is asked
                    // for again with no refusal slot, so the module's status is thrown as the
                    // error.
                    if (status != 0 && data.empty() && piece == 1) {
                        ReadWords(run, r->bank, ptr, 1, epc, nullptr);  // says why
                    }
                    if (status != 0) {
                        piece /= 2;
                        continue;
                    }
                    // Pieces are appended in order, and ptr moves past them, so data stays
                    // contiguous from --ptr.
                    data.insert(data.end(), words.begin(), words.end());
                    ptr += piece;
                }
            }
            run.report.Add("bank", r->bank);
            run.report.Add("ptr", r->ptr);
            // Up to 64 bytes (32 words) the words also appear in the text output; a larger dump
            // puts them only in the JSON, and the file holds them.
            if (r->dump.empty() || data.size() <= 64) {
                run.report.Add("data", "data", ToHex(data, ""), WordsHex(data));
            } else {
                run.report.AddJson("data", ToHex(data, ""));
            }
            // What the standard says the words mean: the PC word of the EPC bank (word 1), the
            // start of the TID.
            constexpr int kEpcBank = 1, kTidBank = 2;
            // Byte offset of word 1 within data: ptr 0 gives 2, ptr 1 gives 0. It is used only
            // when ptr is at most 1, as the condition below requires.
            const std::size_t pc_at = 2 * static_cast<std::size_t>(1 - r->ptr);
            if (r->bank == kEpcBank && r->ptr <= 1 && data.size() >= pc_at + 2) {
                const epc::PcWord bits =
                    epc::DecodePc(static_cast<std::uint16_t>(data[pc_at] << 8 | data[pc_at + 1]));
                run.report.Add("pc_bits", "PC bits", PcJson(bits), PcText(bits));
            }
            // TID details are shown only when the read starts at word 0 and TidText recognises the
            // data.
            if (r->bank == kTidBank && r->ptr == 0 && !TidText(data).empty()) {
                run.report.Add("tid", "TID", TidJson(data), TidText(data));
            }
            if (!r->dump.empty()) {
                WriteDump(run.report, r->dump, data);
                // The full dump was written, so a leftover .partial file would no longer describe
                // the data.
                std::remove((r->dump + ".partial").c_str());  // an earlier run's
            }
        },
        kUhf);
    AddMemoryOptions(*read_cmd, *r, MemoryCommand::Read);

    auto w = std::make_shared<MemoryOptions>();
    CLI::App* write_cmd = DeviceCommand(
        app, "write", "Write words to a tag's memory bank ({UhfWrite})", ctx,
        [w](Run& run) {
            const bool from_file = !w->from.empty();
            // File data and --data go through the same checks; only --data is limited to one
            // frame.
            const ByteString data = from_file ? ReadFrom(w->from, 2) : HexValue(w->data);
            // Odd byte counts are refused because every request writes whole 16-bit words.
            if (data.size() % 2 != 0) {
                throw Failure(kExitUsage,
                              "write: --data must hold whole words (an even byte count)");
            }
            const int words = static_cast<int>(data.size() / 2);
            const ByteString epc = HexValue(w->epc);
            // A request frame holds at most 1012 bytes of data and identifier (1010 with the
            // reader address).
            const std::size_t room = (run.flag() & FLAG_ADDRESS) != 0 ? 1010 : 1012;
            // A file is split into chunks below, so only --data together with the EPC has to fit
            // one frame.
            if (!from_file && data.size() + epc.size() > room) {
                throw Failure(kExitUsage, "write: --data and --epc do not fit a frame (" +
                                              std::to_string(room) + " bytes at most)");
            }
            // --count is optional here, but when given it must agree with the data: --count 3 with
            // 8 bytes (4 words) is refused.
            if (w->count >= 0 && w->count != words) {
                throw Failure(kExitUsage, "write: --count " + std::to_string(w->count) + " but " +
                                              (from_file ? w->from : "--data") + " holds " +
                                              std::to_string(words) + " word(s)");
            }
            // The last word written must stay within 65535: ptr 65530 with 8 words would end at
            // 65537 and is refused.
            if (w->ptr + words > 0x10000) {
                throw Failure(kExitUsage, "write: " + std::to_string(words) + " words from word " +
                                              std::to_string(w->ptr) + " run past word 65535");
            }
            // Runs after the argument checks and before the first write request, so a refused
            // target writes nothing.
            RequireUnmistakableTarget(run, epc);
            // A file goes in as many requests as it needs, each as long as a frame allows.
            const std::size_t chunk = (room - epc.size()) / 2 * 2;
            ByteString reply;
            int requests = 0;
            // Each chunk goes to the word offset of its bytes. A 2400-byte file with 1000-byte
            // chunks is sent at ptr, ptr + 500 and ptr + 1000, as 1000, 1000 and 400 bytes, and
            // requests ends at 3. --data always fits one request.
            for (std::size_t at = 0; at < data.size(); at += chunk, ++requests) {
                const ByteString part(
                    data.begin() + static_cast<long>(at),
                    data.begin() + static_cast<long>(std::min(at + chunk, data.size())));
                // Each chunk gets its own retries; a chunk that still fails throws, and the chunks
                // already written stay written.
                reply = WriteWords(run, w->bank, w->ptr + static_cast<int>(at / 2), part, epc,
                                   w->retries);
            }
            run.report.Add("words_written", "words written", words, std::to_string(words));
            if (from_file) {
                run.report.Add("file", w->from);
                run.report.Add("requests", requests);
            }
            // Only the last request's reply is checked against --epc, so with a file it is the
            // last chunk's tag that gets reported.
            ReportTarget(run, reply, epc);
        },
        kUhf);
    AddMemoryOptions(*write_cmd, *w, MemoryCommand::Write);

    auto e = std::make_shared<MemoryOptions>();
    CLI::App* erase_cmd = DeviceCommand(
        app, "erase", "Erase words of a tag's memory bank ({UhfErase})", ctx,
        [e](Run& run) {
            // --count is required for erase; 0 passes through here as the whole-bank form guarded
            // by --yes.
            const auto ptr = Word(static_cast<unsigned>(e->ptr));
            const auto cnt = Word(static_cast<unsigned>(e->count));
            const ByteString epc = HexValue(e->epc);
            RequireUnmistakableTarget(run, epc);
            Cells c;
            const int ok =
                epc.empty()
                    ? UhfEraseOnceWithoutEpc(
                          run.fd(), run.address(), static_cast<unsigned char>(e->bank), ptr.data(),
                          cnt.data(), c.payload.data(), &c.length, &c.status, run.flag())
                    : UhfEraseOnceWithEpc(run.fd(), run.address(),
                                          static_cast<unsigned char>(e->bank), ptr.data(),
                                          cnt.data(), epc.data(), static_cast<int>(epc.size()),
                                          c.payload.data(), &c.length, &c.status, run.flag());
            // Any failure is thrown before the erase is reported, so words_erased is shown only
            // for a request the module accepted.
            run.Check(ok, c.status, kUhfTimeout);
            run.report.Add("words_erased", "words erased", e->count, std::to_string(e->count));
            ReportTarget(run, c.data(), epc);
        },
        kUhf);
    AddMemoryOptions(*erase_cmd, *e, MemoryCommand::Erase);
}

struct LockKillOptions {
    int bank = 0;
    int config = 0;
    std::string epc;
    bool yes = false;
};

// Lock configurations that cannot be undone (in the virtual module's reading: 1 permanently
// unlocked, 3 permanently locked).
bool PermanentLock(int config) {
    // Used by RequireTargetOrYes below: only these two configurations need --epc or --yes.
    return config == 1 || config == 3;
}

void AddLockKill(CLI::App& app, Context& ctx) {
    auto l = std::make_shared<LockKillOptions>();
    CLI::App* lock = DeviceCommand(
        app, "lock", "Lock or unlock a memory bank of a tag ({UhfLock} mode BANK CONFIG)", ctx,
        [l](Run& run) {
            const ByteString epc = HexValue(l->epc);
            RequireUnmistakableTarget(run, epc);
            Cells c;
            const int ok =
                epc.empty() ? UhfLockOnceWithoutEpc(
                                  run.fd(), run.address(), static_cast<unsigned char>(l->bank),
                                  static_cast<unsigned char>(l->config), c.payload.data(),
                                  &c.length, &c.status, run.flag())
                            : UhfLockOnceWithEpc(run.fd(), run.address(),
                                                 static_cast<unsigned char>(l->bank),
                                                 static_cast<unsigned char>(l->config), epc.data(),
                                                 static_cast<int>(epc.size()), c.payload.data(),
                                                 &c.length, &c.status, run.flag());
            run.Check(ok, c.status, kUhfTimeout);
            run.report.Add("bank", l->bank);
            run.report.Add("config", l->config);
            ReportTarget(run, c.data(), epc);
        },
        kUhf);
    lock->add_option("--bank", l->bank, "memory bank")->required()->transform(Bank());
    // Names are mapped to numbers before the byte check: "perma-lock" becomes "3", then 3; plain
    // numbers go straight to Byte.
    lock->add_option("--config", l->config,
                     "lock configuration byte; the virtual module reads 0 unlock, 1 permanently "
                     "unlocked, 2 lock, 3 permanently locked (names allowed)")
        ->required()
        ->transform(
            CLI::Transformer(std::map<std::string, std::string>{
                {"unlock", "0"}, {"perma-unlock", "1"}, {"lock", "2"}, {"perma-lock", "3"}}) |
            Byte());
    lock->add_option("--epc", l->epc, kEpcHelp)->transform(EpcTarget());
    lock->add_flag("-y,--yes", l->yes,
                   "a permanent lock without --epc: go ahead on whichever tag answers first");
    // A non-permanent configuration needs neither --epc nor --yes.
    RequireTargetOrYes(
        *lock, "lock", [l] { return !l->epc.empty(); }, [l] { return PermanentLock(l->config); },
        l->yes,
        "with a permanent configuration cannot be undone, and without --epc it acts on "
        "whichever tag answers first",
        "--epc EPC");

    auto k = std::make_shared<LockKillOptions>();
    CLI::App* kill = DeviceCommand(
        app, "kill", "Kill a tag ({UhfKill}): it never answers again", ctx,
        [k](Run& run) {
            const ByteString epc = HexValue(k->epc);
            RequireUnmistakableTarget(run, epc);
            Cells c;
            const int ok = epc.empty()
                               ? UhfKillOnceWithoutEpc(run.fd(), run.address(), c.payload.data(),
                                                       &c.length, &c.status, run.flag())
                               : UhfKillOnceWithEpc(run.fd(), run.address(), epc.data(),
                                                    static_cast<int>(epc.size()), c.payload.data(),
                                                    &c.length, &c.status, run.flag());
            // The report says killed only after the module accepted the request.
            run.Check(ok, c.status, kUhfTimeout);
            run.report.Add("killed", true);
            ReportTarget(run, c.data(), epc);
        },
        kUhf);
    kill->add_option("--epc", k->epc, kEpcHelp)->transform(EpcTarget());
    kill->add_flag("-y,--yes", k->yes, "without --epc: kill whichever tag answers first");
    // The danger test always returns true, so kill without --epc is refused unless --yes is given.
    RequireTargetOrYes(
        *kill, "kill", [k] { return !k->epc.empty(); }, [] { return true; }, k->yes,
        "silences a tag for good, and without --epc it kills whichever tag answers first",
        "--epc EPC");
}

struct MultiReadOptions {
    // The first bank's options; --bank and --count are required.
    int bank = 0, ptr = 0, count = 0;
    // bank2 -1 means no --bank2: the one-bank request is sent and the second ptr and count are
    // ignored.
    int bank2 = -1, ptr2 = 0, count2 = 0;
};

void AddMultiRead(CLI::App& app, Context& ctx) {
    auto o = std::make_shared<MultiReadOptions>();
    CLI::App* cmd = DeviceCommand(
        app, "multi-read",
        "Read words of one bank (or two, with --bank2) from every tag in one operation "
        "({UhfMultiBank})",
        ctx,
        [o](Run& run) {
            const auto ptr = Word(static_cast<unsigned>(o->ptr));
            const auto cnt = Word(static_cast<unsigned>(o->count));
            const auto ptr2 = Word(static_cast<unsigned>(o->ptr2));
            const auto cnt2 = Word(static_cast<unsigned>(o->count2));
            // Any given --bank2, bank 0 included, selects the two-bank request.
            const bool two = o->bank2 >= 0;
            Cells c;
            const int ok =
                two ? UhfReadMultiTagsTwoBankOnce(
                          run.fd(), run.address(), static_cast<unsigned char>(o->bank), ptr.data(),
                          cnt.data(), static_cast<unsigned char>(o->bank2), ptr2.data(),
                          cnt2.data(), c.payload.data(), &c.length, &c.status, run.flag())
                    : UhfReadMultiTagsOneBankOnce(
                          run.fd(), run.address(), static_cast<unsigned char>(o->bank), ptr.data(),
                          cnt.data(), c.payload.data(), &c.length, &c.status, run.flag());
            // No tag answering is reported as an empty list, not as a failure, just as inventory
            // does.
            const bool empty_field = ok != 1 && c.status == kNoTagStatus;
            if (!empty_field) run.Check(ok, c.status, kUhfTimeout);
            const auto reads =
                empty_field ? std::vector<BankRead>{} : ParseBankReads(c.data(), two);
            // A reply that does not parse is shown as hex and the command still succeeds.
            if (!reads) {
                run.report.AddHex("data", "data", c.data());
                return;
            }
            Json list = Json::array();
            std::string text;
            for (const BankRead& r : *reads) {
                const std::string epc = r.tag.EpcHex();
                Json entry = {{"epc", epc}, {"data", ToHex(r.first, "")}};
                // With two banks the row shows the first bank's words, "|", then the second
                // bank's, for each tag.
                text += epc + "  " + WordsHex(r.first);
                if (two) {
                    entry["data2"] = ToHex(r.second, "");
                    text += "  |  " + WordsHex(r.second);
                }
                text += "\n";
                list.push_back(std::move(entry));
            }
            // The footer is "N tag(s)", for example "0 tag(s)" when the field is empty.
            run.report.AddBlock("tags", list, text + std::to_string(list.size()) + " tag(s)");
        },
        kUhf);
    cmd->add_option("--bank", o->bank, "bank to read")->required()->transform(Bank());
    cmd->add_option("--ptr", o->ptr, "first word")->transform(Number(0, 0xFFFF))->default_val(0);
    cmd->add_option("--count", o->count, "words (the virtual module: 0 to the end)")
        ->required()
        ->transform(Number(0, 0xFFFF));
    CLI::Option* bank2 =
        cmd->add_option("--bank2", o->bank2, "second bank: the two-bank form")->transform(Bank());
    // needs(bank2) makes --ptr2 or --count2 without --bank2 a parse error rather than a silently
    // ignored value.
    cmd->add_option("--ptr2", o->ptr2, "first word of the second bank")
        ->transform(Number(0, 0xFFFF))
        ->needs(bank2);
    cmd->add_option("--count2", o->count2, "words of the second bank")
        ->transform(Number(0, 0xFFFF))
        ->needs(bank2);
}

// read and write each hold their own instance; read uses ptr and count, write uses ptr and data.
struct SuperOptions {
    int ptr = 0;
    int count = 0;
    std::string data;
};

void AddSuper(CLI::App& app, Context& ctx) {
    CLI::App* super =
        Group(app, "super",
              "Super read ({UhfSuperRead}) and super write ({UhfSuperWrite}): words from a "
              "start address, without bank or tag");
    auto r = std::make_shared<SuperOptions>();
    CLI::App* read = DeviceCommand(
        *super, "read", "Super read of COUNT words from PTR ({UhfSuperRead})", ctx,
        [r](Run& run) {
            const auto ptr = Word(static_cast<unsigned>(r->ptr));
            const auto cnt = Word(static_cast<unsigned>(r->count));
            Cells c;
            // No bank or EPC is sent, only the start word and the word count.
            run.Check(UhfSuperReadOnce(run.fd(), run.address(), ptr.data(), cnt.data(),
                                       c.payload.data(), &c.length, &c.status, run.flag()),
                      c.status, kUhfTimeout);
            // The reply's whole data field is shown as words, with no record splitting.
            run.report.Add("data", "data", ToHex(c.data(), ""), WordsHex(c.data()));
        },
        kUhf);
    read->add_option("--ptr", r->ptr, "first word")->transform(Number(0, 0xFFFF))->default_val(0);
    read->add_option("--count", r->count, "words")->required()->transform(Number(0, 0xFFFF));

    auto w = std::make_shared<SuperOptions>();
    CLI::App* write = DeviceCommand(
        *super, "write", "Super write of the words of --data from PTR ({UhfSuperWrite})", ctx,
        [w](Run& run) {
            const ByteString data = HexValue(w->data);
            // Odd byte counts are refused; the word count sent is the byte count halved.
            if (data.size() % 2 != 0) {
                throw Failure(kExitUsage, "super write: --data must hold whole words");
            }
            const auto ptr = Word(static_cast<unsigned>(w->ptr));
            const auto cnt = Word(static_cast<unsigned>(data.size() / 2));
            Cells c;
            run.Check(
                UhfSuperWriteOnce(run.fd(), run.address(), ptr.data(), cnt.data(), data.data(),
                                  c.payload.data(), &c.length, &c.status, run.flag()),
                c.status, kUhfTimeout);
            run.report.Add("words_written", "words written", data.size() / 2,
                           std::to_string(data.size() / 2));
        },
        kUhf);
    write->add_option("--ptr", w->ptr, "first word")->transform(Number(0, 0xFFFF))->default_val(0);
    // 2 to 1012 bytes, that is 1 to 506 words, checked at parse time.
    write->add_option("--data", w->data, "the words to write, 2 bytes each (at most 506 words)")
        ->required()
        ->check(HexBytes(2, 1012));
}

void AddSecureParameterAndUserSpecial(CLI::App& app, Context& ctx) {
    // A generic single-request command: the PARA bytes are sent as they are and the reply's data
    // field is reported under "data".
    AddSendCommand(app, "secure-param",
                   "Hand the module a block of secure parameters ({UhfWriteSecureParameterOnce} "
                   "PARA); the reply's data "
                   "field is shown (the virtual module: the block's CRC-16)",
                   ctx, UhfWriteSecureParameterOnce, kUhfTimeout, "data", "PARA",
                   "the parameter bytes", kUhf)
        ->check(HexBytes(0, 1015));

    // first holds --user and second --indicate; each is sent as one byte.
    auto user = std::make_shared<std::pair<int, int>>(0, 0);
    CLI::App* us = DeviceCommand(
        app, "user-special",
        "User-special read ({UhfReadUserSpecialOnce} USER INDICATE); the virtual module answers "
        "the tag's record "
        "and INDICATE words of its user bank from word USER",
        ctx,
        [user](Run& run) {
            Cells c;
            run.Check(UhfReadUserSpecialOnce(run.fd(), run.address(),
                                             static_cast<unsigned char>(user->first),
                                             static_cast<unsigned char>(user->second),
                                             c.payload.data(), &c.length, &c.status, run.flag()),
                      c.status, kUhfTimeout);
            const ByteString d = c.data();
            // The tag's record comes first and the rest of the reply is taken as the user words;
            // unlike ReportTarget, trailing data is expected here.
            if (const auto record = LeadingRecord(d)) {
                const ByteString words(record->second.begin(), record->second.end());
                const std::string epc = record->first.EpcHex();
                run.report.Add("tag", "tag", epc, epc);
                run.report.Add("data", "data", ToHex(words, ""), WordsHex(words));
                return;
            }
            // A reply that does not start with a record is shown whole as hex.
            run.report.AddHex("data", "data", d);
        },
        kUhf);
    us->add_option("--user", user->first, "the user byte")->transform(Byte())->default_val(0);
    us->add_option("--indicate", user->second, "the indicate byte")
        ->transform(Byte())
        ->default_val(0);
}

}  // namespace

// Registers every UHF command group on app; all of them share ctx for the session, global options
// and device access.
void AddUhfCommands(CLI::App& app, Context& ctx) {
    AddInventory(app, ctx);
    AddSelect(app, ctx);
    AddMemory(app, ctx);
    AddLockKill(app, ctx);
    AddMultiRead(app, ctx);
    AddSuper(app, ctx);
    AddSecureParameterAndUserSpecial(app, ctx);
}

}  // namespace karvello::cli

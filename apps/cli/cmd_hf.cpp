// HF commands: the HF inventory and amplifier, ISO 14443A cards, ISO 15693 tags.
#include <memory>

#include "commands.h"
#include "options.h"
#include "sim/virtual_module.h"
#include "tag_views.h"

namespace karvello::cli {

namespace {

// Every HF command: the table gives them one limit.
constexpr int kHfTimeout = CommonLimit([](const protocol::Operation& op) {
    // The predicate picks the operations of the three HF front ends.
    return op.front_end == protocol::FrontEnd::Hf ||
           op.front_end == protocol::FrontEnd::Iso14443A ||
           op.front_end == protocol::FrontEnd::Iso15693;
});
// The build stops if CommonLimit gives these operations no positive limit.
static_assert(kHfTimeout > 0);
// Blocks are handled as 4 bytes in both standards. ReportBlocks, BlocksToWrite and --data all rely
// on this.
constexpr int kBlockBytes = 4;

// One inventory round of a front end (Hf14443AInventorySingleTagOnce,
// Hf15693InventorySingleTagOnce): the reply's data field, or nothing when no card answered, which
// the report gives as UID "(none)".
std::optional<ByteString> InventoryRound(Run& run, FetchCall round) {
    // A failed call whose status is kNoTagStatus is an empty round, not an error: the UID goes to
    // JSON as null and to text as "(none)". Any other failure goes through run.Check.
    Cells c;
    const int ok =
        round(run.fd(), run.address(), c.payload.data(), &c.length, &c.status, run.flag());
    if (ok != 1 && c.status == kNoTagStatus) {
        run.report.Add("uid", "UID", nullptr, "(none)");
        return std::nullopt;
    }
    run.Check(ok, c.status, kHfTimeout);
    return c.data();
}

// The virtual module's card entry: uid length, uid. Nothing unless the length is one an ISO
// 14443A UID can have (4, 7 or 10 bytes): a UHF tag record has the same form (its length byte,
// PC and EPC), and a module left on its UHF front end answers with one.
std::optional<ByteString> CardEntry(const ByteString& d, std::size_t at = 0) {
    // d[at] is the length byte, and the entry must fit: at + 1 + length <= size. For 04 A1 B2 C3
    // D4 the UID is A1B2C3D4. Bytes after the entry are allowed, so callers compare sizes
    // themselves.
    if (d.size() <= at || d.size() < at + 1 + d[at]) return std::nullopt;
    if (d[at] != 4 && d[at] != 7 && d[at] != 10) return std::nullopt;
    return ByteString(d.begin() + static_cast<long>(at + 1),
                      d.begin() + static_cast<long>(at + 1 + d[at]));
}

// A reply that should name a card and does not: shown as data, and a failure.
[[noreturn]] void NotACard(Run& run, const ByteString& d) {
    // The raw data field is put in the report before the failure is thrown, so the output still
    // shows what came back.
    run.report.AddHex("data", "data", d);
    throw Failure(kExitFailed,
                  run.what + ": the reply names no ISO 14443A card (a UID has 4, 7 or 10 bytes)",
                  {"a UHF tag record has this form: the module may be on its UHF front end "
                   "(karvello -p PORT sim front-end 14443a switches a karvello sim)"},
                  std::nullopt, "not_a_card");
}

// What an HF inventory reply names, by its status (the virtual module's reading): 00 a card
// entry, 05 a tag UID (8 bytes), 06 a card entry then a tag UID.
Sightings HfInventorySightings(std::uint8_t status, const ByteString& d) {
    // used counts the bytes consumed. Any mismatch or leftover replaces the result with one
    // sighting, "data:<hex>", with an empty type. Status 06 with 13 bytes (04, a 4-byte UID, then
    // an 8-byte UID) gives a card and a tag.
    Sightings s;
    std::size_t used = 0;
    if (status == 0x00 || status == 0x06) {
        const auto uid = CardEntry(d);
        if (!uid) return {{"data:" + ToHex(d, ""), ""}};
        s.emplace_back(ToHex(*uid, ""), "ISO 14443A");
        used = 1 + uid->size();
    }
    if (status == 0x05 || status == 0x06) {
        if (d.size() != used + 8) return {{"data:" + ToHex(d, ""), ""}};
        s.emplace_back(ToHex(ByteString(d.begin() + static_cast<long>(used), d.end()), ""),
                       "ISO 15693");
        used += 8;
    }
    // Any other status consumes nothing, so data with that status comes back raw, and no data at
    // all gives no sightings.
    if (used != d.size()) return {{"data:" + ToHex(d, ""), ""}};
    return s;
}

// Each sighting gives a JSON entry with uid and type, and a text line. An empty list shows only "0
// found".
void ReportSightings(Report& report, const Sightings& s) {
    Json list = Json::array();
    std::string text;
    for (const Sighting& one : s) {
        list.push_back({{"uid", one.id}, {"type", one.detail}});
        text += one.id + "  " + one.detail + "\n";
    }
    text += std::to_string(s.size()) + " found";
    report.AddBlock("found", list, text);
}

// Blocks of 4 bytes from block `first`: "  4  00112233" per block.
void ReportBlocks(Report& report, int first, const ByteString& d) {
    // A data field that is not whole blocks is shown as plain hex instead of a table.
    if (d.size() % kBlockBytes != 0) {
        report.AddHex("data", "data", d);
        return;
    }
    Json list = Json::array();
    std::string text = "BLOCK  DATA\n";
    for (std::size_t i = 0; i < d.size(); i += kBlockBytes) {
        const int n = first + static_cast<int>(i / kBlockBytes);
        const std::string hex = ToHex(d.data() + i, kBlockBytes, "");
        list.push_back({{"block", n}, {"data", hex}});
        const std::string num = std::to_string(n);
        // The block number is right-aligned in five columns, so block 4 prints as "    4
        // 00112233". The min keeps the pad count from wrapping below zero for longer numbers.
        text +=
            std::string(5 - std::min<std::size_t>(5, num.size()), ' ') + num + "  " + hex + "\n";
    }
    report.AddBlock("blocks", list, text);
}

struct HfInventoryOptions {
    // The mode is used only with --loop. A single round sends no mode.
    int mode = 0x01;
    LoopOptions loop;
};

void AddHfGroup(CLI::App& app, Context& ctx) {
    CLI::App* hf = Group(app, "hf", "HF front end: the combined inventory and the amplifier");
    auto o = std::make_shared<HfInventoryOptions>();
    CLI::App* inv = DeviceCommand(
        *hf, "inventory",
        "HF inventory of ISO 14443A cards and ISO 15693 tags ({HfInventory}); succeeds on status "
        "0, 5 or "
        "6, which say what was found",
        ctx, [o](Run& run) {
            if (!o->loop.loop) {
                Cells c;
                const int ok = UhfHfInventorySingleTagOnce(
                    run.fd(), run.address(), c.payload.data(), &c.length, &c.status, run.flag());
                // As in InventoryRound, no tag is an empty result, reported here as an empty list
                // of sightings.
                if (ok != 1 && c.status == kNoTagStatus) {
                    ReportSightings(run.report, {});
                    return;
                }
                run.Check(ok, c.status, kHfTimeout);
                // The status is shown because it says what the data holds (00, 05 or 06).
                run.report.Add("status", "status", c.status, Hex2(c.status));
                ReportSightings(run.report, HfInventorySightings(c.status, c.data()));
                return;
            }
            LoopCalls calls;
            // The lambda reads o->mode when the loop starts, after parsing has set it.
            calls.start = [o](Run& r, unsigned char* status) {
                return UhfHfStartInventoryLoop(
                    r.fd(), r.address(), static_cast<unsigned char>(o->mode), status, r.flag());
            };
            calls.collect = CollectWith(UhfHfGetResultFromInventoryLoop);
            RunSightingLoop(run, o->loop, calls, "UID", "TYPE", [](bool ok, const Cells& c) {
                // A failed collect gives no sightings for that round.
                return ok ? HfInventorySightings(c.status, c.data()) : Sightings{};
            });
        });
    inv->add_option("--mode", o->mode, "with --loop: the loop's mode byte")
        ->transform(Byte())
        ->default_str("0x01");
    o->loop.Add(*inv, "the HF inventory");

    AddAmplifierCommand(*hf, "Switch the HF amplifier ({HfAmplifier} AMP)", ctx, Hf14443AAmplifier,
                        kHfTimeout);
}

// Every card command gets its own copy. Defaults: block 0, one block, password FFFFFFFF.
struct CardOptions {
    int block = 0;
    int count = 1;
    std::string password = "FFFFFFFF";
    std::string data;
    int option = 0;
    LoopOptions loop;
    std::string dump;  // read: the blocks go to this file too
    std::string from;  // write: the blocks come from this file
    bool yes = false;  // write: lock and one-time blocks too
};

// The blocks of an ISO 14443A card (of the Ultralight kind) that cannot be written back: block 2
// holds the lock bytes, block 3 the one-time-programmable bits.
constexpr int kLockBlock = 2;
constexpr int kOtpBlock = 3;

// --dump on a block read, --from on a block write (one request per block).
void AddDump(CLI::App& cmd, std::string& dump) {
    cmd.add_option("--dump", dump, "also write the blocks read to FILE, as bytes")
        ->type_name("FILE");
}

void AddDataOrFrom(CLI::App& cmd, std::string& data, std::string& from) {
    // --data has to be exactly 4 bytes, and --from excludes it. The parse_complete_callback then
    // requires one of the two, since count() is 0 for an option not given.
    CLI::Option* d = cmd.add_option("--data", data, "the block's 4 bytes")->check(HexBytes(4));
    CLI::Option* f = InputFile(cmd.add_option("--from", from,
                                              "write the bytes of FILE to the blocks from --block "
                                              "on, 4 bytes a block, one request each")
                                   ->type_name("FILE")
                                   ->excludes(d));
    CLI::App* app = &cmd;
    cmd.parse_complete_callback([d, f, app] {
        if (d->count() == 0 && f->count() == 0) {
            throw Failure(kExitUsage, CommandPath(app) + " needs --data or --from");
        }
    });
}

// The blocks to write: --data, or the file of --from; at most up to block 255.
std::vector<ByteString> BlocksToWrite(const std::string& data, const std::string& from, int first) {
    // --data gives a single block. The bytes of either source are cut into 4-byte slices, in
    // order.
    const ByteString bytes = from.empty() ? HexValue(data) : ReadFrom(from, kBlockBytes);
    std::vector<ByteString> blocks;
    for (std::size_t i = 0; i < bytes.size(); i += kBlockBytes) {
        blocks.emplace_back(bytes.begin() + static_cast<long>(i),
                            bytes.begin() + static_cast<long>(i + kBlockBytes));
    }
    // The blocks must end at or before block 255: starting at block 250 with 8 blocks would reach
    // 257 and is refused.
    if (first + static_cast<int>(blocks.size()) > 256) {
        throw Failure(kExitUsage, from + ": " + std::to_string(blocks.size()) +
                                      " blocks from block " + std::to_string(first) +
                                      " run past block 255");
    }
    return blocks;
}

void AddPassword(CLI::App& cmd, CardOptions& o) {
    cmd.add_option("--password", o.password, "the card's 4-byte password")
        ->check(HexBytes(4))
        ->default_str("FFFFFFFF");
}

void AddIso14443A(CLI::App& app, Context& ctx) {
    constexpr auto fe = sim::FrontEnd::Iso14443A;
    CLI::App* a = Group(app, "14443a", "ISO 14443A cards on the HF front end");

    auto inv = std::make_shared<CardOptions>();
    CLI::App* inventory = DeviceCommand(
        *a, "inventory", "Inventory of ISO 14443A cards ({A14443Inventory})", ctx,
        [inv](Run& run) {
            // The reply has to be exactly one card entry (a length byte and a UID of 4, 7 or 10
            // bytes), or the command fails through NotACard.
            if (!inv->loop.loop) {
                const std::optional<ByteString> d =
                    InventoryRound(run, Hf14443AInventorySingleTagOnce);
                if (!d) return;
                const auto uid = CardEntry(*d);
                if (!uid || uid->size() + 1 != d->size()) NotACard(run, *d);
                run.report.Add("uid", "UID", ToHex(*uid, ""), ToHex(*uid, ""));
                return;
            }
            LoopCalls calls;
            calls.start = [](Run& r, unsigned char* status) {
                return Hf14443AStartInventoryLoop(r.fd(), r.address(), status, r.flag());
            };
            calls.collect = CollectWith(Hf14443AGetResultFromInventoryLoop);
            RunSightingLoop(run, inv->loop, calls, "UID", "", [](bool ok, const Cells& c) {
                Sightings s;
                if (!ok) return s;
                const auto uid = CardEntry(c.data());
                // In the loop a reply that is not exactly one card entry is still listed, as
                // "data:" hex, rather than ending the loop.
                const bool whole = uid && uid->size() + 1 == c.data().size();
                s.emplace_back(whole ? ToHex(*uid, "") : "data:" + ToHex(c.data(), ""), "");
                return s;
            });
        },
        fe);
    inv->loop.Add(*inventory, "the card inventory");

    DeviceCommand(
        *a, "find", "Find a card ({A14443FindTag}): ATQA, SAK and UID", ctx,
        [](Run& run) {
            // The reply is ATQA (2 bytes), SAK (1 byte), then a card entry at offset 3, and
            // nothing more. A 7-byte UID gives 11 bytes.
            const Cells c = Fetch(run, Hf14443AFindTagOnce, kHfTimeout);
            const ByteString d = c.data();
            const auto uid = CardEntry(d, 3);
            if (!uid || d.size() != 4 + uid->size()) NotACard(run, d);
            run.report.AddHex("atqa", "ATQA", ByteString(d.begin(), d.begin() + 2));
            run.report.AddHex("sak", "SAK", ByteString(1, d[2]));
            run.report.Add("uid", "UID", ToHex(*uid, ""), ToHex(*uid, ""));
        },
        fe);

    auto r = std::make_shared<CardOptions>();
    CLI::App* read = DeviceCommand(
        *a, "read",
        "Read blocks of the card ({A14443ReadOneBlock} one block, {A14443ReadMultiBlock} several)",
        ctx,
        [r](Run& run) {
            const ByteString pw = HexValue(r->password);
            Cells c;
            // One block uses the one-block call. More blocks use the multi-block call, with the
            // count as a byte (at most 255).
            const int ok =
                r->count == 1
                    ? Hf14443AReadOneBlockOnce(run.fd(), run.address(), pw.data(),
                                               static_cast<unsigned char>(r->block),
                                               c.payload.data(), &c.length, &c.status, run.flag())
                    : Hf14443AReadMultiBlockOnce(
                          run.fd(), run.address(), pw.data(), static_cast<unsigned char>(r->block),
                          static_cast<unsigned char>(r->count), c.payload.data(), &c.length,
                          &c.status, run.flag());
            run.Check(ok, c.status, kHfTimeout);
            ReportBlocks(run.report, r->block, c.data());
            if (!r->dump.empty()) WriteDump(run.report, r->dump, c.data());
        },
        fe);
    read->add_option("--block", r->block, "first block")->required()->transform(Byte());
    read->add_option("--count", r->count, "number of blocks")
        ->transform(Number(1, 255))
        ->default_val(1);
    AddPassword(*read, *r);
    AddDump(*read, r->dump);

    auto w = std::make_shared<CardOptions>();
    CLI::App* write = DeviceCommand(
        *a, "write", "Write one block of the card ({A14443Write})", ctx,
        [w](Run& run) {
            const ByteString pw = HexValue(w->password);
            ByteString written;
            int block = w->block;
            const std::vector<ByteString> blocks = BlocksToWrite(w->data, w->from, w->block);
            const int end = w->block + static_cast<int>(blocks.size());
            // Without --yes, this refuses any range [block, end) that touches block 2 or 3. Block
            // 0 with 2 blocks ends at 2 and passes; block 1 with 2 blocks ends at 3 and is
            // refused. The message names the first of those blocks reached.
            if (!w->yes && w->block <= kOtpBlock && end > kLockBlock) {
                throw Failure(kExitUsage,
                              run.what + " to block " +
                                  std::to_string(std::max(w->block, kLockBlock)) +
                                  ": blocks 2 (lock bytes) and 3 (one-time bits) cannot be "
                                  "written back, and the card answering first is written",
                              {"add --yes to go ahead"});
            }
            // There is one request per block, in order, and each Check gets the block's number for
            // its message.
            for (const ByteString& data : blocks) {
                Cells c;
                run.Check(Hf14443AWriteOnce(run.fd(), run.address(), pw.data(),
                                            static_cast<unsigned char>(block), data.data(),
                                            c.payload.data(), &c.length, &c.status, run.flag()),
                          c.status, kHfTimeout, "block " + std::to_string(block));
                // written holds the blocks whose request passed, and is reported as blocks from
                // w->block.
                written.insert(written.end(), data.begin(), data.end());
                ++block;
            }
            ReportBlocks(run.report, w->block, written);
        },
        fe);
    write->add_option("--block", w->block, "block (the first, with --from)")
        ->required()
        ->transform(Byte());
    AddDataOrFrom(*write, w->data, w->from);
    AddPassword(*write, *w);
    write->add_flag("-y,--yes", w->yes,
                    "write blocks 2 (lock bytes) and 3 (one-time bits) too: what is set there "
                    "stays set");

    // Counter, privacy and login share their request: mode byte and password.
    using PasswordFn = int (*)(int, const unsigned char*, const unsigned char*, unsigned char*,
                               int*, unsigned char*, unsigned char) noexcept;
    struct PasswordCommand {
        const char* name;
        const char* description;
        PasswordFn fn;
    };
    // The three commands share one function signature, so a single loop builds their subcommands
    // from this table.
    static const PasswordCommand kPasswordCommands[] = {
        {"counter", "Read the card's counter ({A14443ReadCounter})", Hf14443AReadCounterOnce},
        {"privacy", "Enable the card's privacy mode ({A14443EnablePrivacy})",
         Hf14443AEnablePrivacyOnce},
        {"login", "Log in to the card with its password ({A14443Login})", Hf14443ALoginOnce},
    };
    for (const PasswordCommand& pc : kPasswordCommands) {
        auto o = std::make_shared<CardOptions>();
        // The function pointer is copied into the lambda, so the lambda never refers to the table
        // entry.
        const PasswordFn fn = pc.fn;
        CLI::App* cmd = DeviceCommand(
            *a, pc.name, pc.description, ctx,
            [o, fn](Run& run) {
                const ByteString pw = HexValue(o->password);
                Cells c;
                run.Check(fn(run.fd(), run.address(), pw.data(), c.payload.data(), &c.length,
                             &c.status, run.flag()),
                          c.status, kHfTimeout);
                const ByteString d = c.data();
                // The counter is decoded only for the counter command with exactly 3 bytes: 01 02
                // 03 gives 0x030201 = 197,121. Any other reply is shown as raw data.
                if (fn == Hf14443AReadCounterOnce && d.size() == 3) {
                    // The virtual module sends the 24-bit counter least significant byte first.
                    const unsigned v = d[0] | d[1] << 8 | d[2] << 16;
                    run.report.Add("counter", "counter", v,
                                   std::to_string(v) + " (" + ToHex(d) + ")");
                } else {
                    run.report.Add("done", true);
                    if (!d.empty()) run.report.AddHex("data", "data", d);
                }
            },
            fe);
        AddPassword(*cmd, *o);
    }

    auto t = std::make_shared<CardOptions>();
    CLI::App* trans = DeviceCommand(
        *a, "trans", "Transparent exchange ({A14443Trans}): hand DATA to the card, show its answer",
        ctx,
        [t](Run& run) {
            // DATA is limited to 255 bytes by its check, so its length fits the byte cast.
            const ByteString data = HexValue(t->data);
            Cells c;
            run.Check(
                Hf14443ATransOnce(run.fd(), run.address(), static_cast<unsigned char>(t->option),
                                  static_cast<unsigned char>(data.size()), data.data(),
                                  c.payload.data(), &c.length, &c.status, run.flag()),
                c.status, kHfTimeout);
            run.report.AddHex("answer", "answer", c.data());
        },
        fe);
    trans->add_option("DATA", t->data, "bytes for the card")->required()->check(HexBytes(0, 255));
    trans->add_option("--option", t->option, "the option byte")->transform(Byte())->default_val(0);
}

// yes is used only by lock; dump by read, from by write. An empty uid selects the WithoutUID form
// of each call.
struct VicinityOptions {
    int block = 0;
    int count = 1;
    std::string uid;
    std::string data;
    LoopOptions loop;
    bool yes = false;
    std::string dump;
    std::string from;
};

void AddUidOption(CLI::App& cmd, VicinityOptions& o, const char* what) {
    cmd.add_option("--uid", o.uid,
                   std::string("address the tag with this 8-byte UID (") + what + ")")
        ->check(HexBytes(8));
}

void AddIso15693(CLI::App& app, Context& ctx) {
    constexpr auto fe = sim::FrontEnd::Iso15693;
    CLI::App* v = Group(app, "15693", "ISO 15693 tags on the HF front end");

    auto inv = std::make_shared<VicinityOptions>();
    CLI::App* inventory = DeviceCommand(
        *v, "inventory", "Inventory of ISO 15693 tags ({V15693Inventory})", ctx,
        [inv](Run& run) {
            // The whole data field is taken as the UID, with no length check. A manufacturer line
            // is added only when UidText finds one.
            if (!inv->loop.loop) {
                const std::optional<ByteString> d =
                    InventoryRound(run, Hf15693InventorySingleTagOnce);
                if (!d) return;
                run.report.Add("uid", "UID", ToHex(*d, ""), ToHex(*d, ""));
                if (!UidText(*d).empty()) {
                    run.report.Add("manufacturer", "manufacturer", UidJson(*d), UidText(*d));
                }
                return;
            }
            LoopCalls calls;
            calls.start = [](Run& r, unsigned char* status) {
                // The loop's mode byte is fixed at 0x01 here. The HF group's inventory takes
                // --mode instead.
                return Hf15693StartInventoryLoop(r.fd(), r.address(), 0x01, status, r.flag());
            };
            calls.collect = CollectWith(Hf15693GetResultFromInventoryLoop);
            RunSightingLoop(run, inv->loop, calls, "UID", "", [](bool ok, const Cells& c) {
                return ok ? Sightings{{ToHex(c.data(), ""), ""}} : Sightings{};
            });
        },
        fe);
    inv->loop.Add(*inventory, "the tag inventory");

    auto q = std::make_shared<VicinityOptions>();
    DeviceCommand(
        *v, "quiet", "Make a tag stay quiet ({V15693StayQuiet} ... 02 UID)", ctx,
        [q](Run& run) {
            const ByteString uid = HexValue(q->uid);
            unsigned char status = 0xFF;
            run.Check(
                Hf15693StayQuietOnce(run.fd(), run.address(), uid.data(), &status, run.flag()),
                status, kHfTimeout);
            run.report.Add("quiet", "quiet", ToHex(uid, ""), ToHex(uid, ""));
        },
        fe)
        ->add_option("--uid", q->uid, "the tag's 8-byte UID")
        ->required()
        ->check(HexBytes(8));

    auto r = std::make_shared<VicinityOptions>();
    CLI::App* read = DeviceCommand(
        *v, "read",
        "Read blocks of a tag ({V15693ReadOneBlock} one block, {V15693ReadMultiBlock} several; the "
        "block count is sent as "
        "COUNT - 1, the ISO 15693 way)",
        ctx,
        [r](Run& run) {
            const ByteString uid = HexValue(r->uid);
            const auto block = static_cast<unsigned char>(r->block);
            // ISO 15693 sends the count less one, so 256 blocks go out as 255, the most a byte
            // holds. The multi-block path uses it only for 2 or more blocks.
            const auto cnt = static_cast<unsigned char>(r->count - 1);
            Cells c;
            int ok;
            if (r->count == 1) {
                ok = uid.empty() ? Hf15693ReadOneBlockOnceWithoutUID(run.fd(), run.address(), block,
                                                                     c.payload.data(), &c.length,
                                                                     &c.status, run.flag())
                                 : Hf15693ReadOneBlockOnceWithUID(run.fd(), run.address(), block,
                                                                  uid.data(), c.payload.data(),
                                                                  &c.length, &c.status, run.flag());
            } else {
                ok = uid.empty()
                         ? Hf15693ReadMultiBlockOnceWithoutUID(run.fd(), run.address(), block, cnt,
                                                               c.payload.data(), &c.length,
                                                               &c.status, run.flag())
                         : Hf15693ReadMultiBlockOnceWithUID(run.fd(), run.address(), block, cnt,
                                                            uid.data(), c.payload.data(), &c.length,
                                                            &c.status, run.flag());
            }
            run.Check(ok, c.status, kHfTimeout);
            ReportBlocks(run.report, r->block, c.data());
            if (!r->dump.empty()) WriteDump(run.report, r->dump, c.data());
        },
        fe);
    read->add_option("--block", r->block, "first block")->required()->transform(Byte());
    // Up to 256, one more than 14443A's limit, because the count is sent less one.
    read->add_option("--count", r->count, "number of blocks")
        ->transform(Number(1, 256))
        ->default_val(1);
    AddUidOption(*read, *r, "else the first tag that answers");
    AddDump(*read, r->dump);

    auto w = std::make_shared<VicinityOptions>();
    CLI::App* write = DeviceCommand(
        *v, "write", "Write one block of a tag ({V15693WriteOneBlock})", ctx,
        [w](Run& run) {
            const ByteString uid = HexValue(w->uid);
            ByteString written;
            int n = w->block;
            // Each block is its own request, with or without the UID, and a failure names the
            // block's number.
            for (const ByteString& data : BlocksToWrite(w->data, w->from, w->block)) {
                const auto block = static_cast<unsigned char>(n);
                Cells c;
                const int ok = uid.empty()
                                   ? Hf15693WriteOneBlockOnceWithoutUID(
                                         run.fd(), run.address(), block, data.data(),
                                         c.payload.data(), &c.length, &c.status, run.flag())
                                   : Hf15693WriteOneBlockOnceWithUID(
                                         run.fd(), run.address(), block, data.data(), uid.data(),
                                         c.payload.data(), &c.length, &c.status, run.flag());
                run.Check(ok, c.status, kHfTimeout, "block " + std::to_string(n));
                written.insert(written.end(), data.begin(), data.end());
                ++n;
            }
            ReportBlocks(run.report, w->block, written);
        },
        fe);
    write->add_option("--block", w->block, "block (the first, with --from)")
        ->required()
        ->transform(Byte());
    AddDataOrFrom(*write, w->data, w->from);
    AddUidOption(*write, *w, "else the first tag that answers");

    auto l = std::make_shared<VicinityOptions>();
    CLI::App* lock = DeviceCommand(
        *v, "lock", "Lock one block of a tag for good ({V15693LockOneBlock})", ctx,
        [l](Run& run) {
            const ByteString uid = HexValue(l->uid);
            const auto block = static_cast<unsigned char>(l->block);
            Cells c;
            const int ok = uid.empty()
                               ? Hf15693LockOneBlockOnceWithoutUID(run.fd(), run.address(), block,
                                                                   c.payload.data(), &c.length,
                                                                   &c.status, run.flag())
                               : Hf15693LockOneBlockOnceWithUID(run.fd(), run.address(), block,
                                                                uid.data(), c.payload.data(),
                                                                &c.length, &c.status, run.flag());
            run.Check(ok, c.status, kHfTimeout);
            // Only the block number is reported; the reply's data field is not shown.
            run.report.Add("locked_block", "locked block", l->block, std::to_string(l->block));
        },
        fe);
    lock->add_option("--block", l->block, "block")->required()->transform(Byte());
    AddUidOption(*lock, *l, "else the first tag that answers, with --yes");
    lock->add_flag("-y,--yes", l->yes,
                   "without --uid: lock the block of the first tag that answers");
    // Locking is refused unless --uid names the tag or --yes accepts the first tag that answers.
    RequireTargetOrYes(
        *lock, "15693 lock", [l] { return !l->uid.empty(); }, [] { return true; }, l->yes,
        "locks the block for good, and without --uid it acts on the first tag that answers",
        "--uid UID");
}

}  // namespace

void AddHfCommands(CLI::App& app, Context& ctx) {
    AddHfGroup(app, ctx);
    AddIso14443A(app, ctx);
    AddIso15693(app, ctx);
}

}  // namespace karvello::cli

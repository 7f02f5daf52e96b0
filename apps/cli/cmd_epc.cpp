// `karvello epc`: GS1 identities and EPCs. `epc encode` makes the EPC to write from a GS1 key
// (GTIN and serial, SSCC, GRAI, GIAI, or any element string) and the company prefix's length;
// `epc decode` says what an EPC is; both without a reader, through the tag layer's codec.
// `epc write` gives a tag a new EPC through the C++ layer's Reader::WriteEpc: the PC word's
// length bits set, and the tag read back.
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "commands.h"
#include "karvello/epc.h"
#include "karvello/reader.h"
#include "options.h"
#include "sim/virtual_module.h"

namespace karvello::cli {

namespace {

// Holds one string per GS1 key option. ElementString requires exactly one of the five key strings
// to be non-empty. --company-prefix-length is checked to 6..12 and --filter to 0..7.
struct EpcEncodeOptions {
    std::string gtin;
    std::string sscc;
    std::string grai;
    std::string giai;
    std::string element_string;
    std::string serial;
    int company_prefix_digits = 0;
    int filter = 0;
};

// The PC word whose length bits announce an EPC of this many bytes (its other bits zero).
std::string PcFor(std::size_t bytes) {
    // The length field is the PC word's top five bits (15..11), holding the EPC's length in 16-bit
    // words. For 12 bytes, 6 << 11 = 0x3000 prints as "3000". An odd byte count is rounded down.
    const unsigned pc = static_cast<unsigned>(bytes / 2) << 11;
    char text[8];
    std::snprintf(text, sizeof text, "%04X", pc);
    return text;
}

// What an identity is, in every form a person or a program reads it.
void Describe(Report& report, const epc::Identity& id, const std::string& hex) {
    // Each Add gets a JSON key, a label, the JSON value and the text shown. Two hex digits make a
    // byte and four bits make a digit, so a 24-digit EPC gives the PC for 12 bytes and "96 bits".
    report.Add("epc", "EPC", hex, hex);
    report.Add("pc", "PC word", PcFor(hex.size() / 2),
               PcFor(hex.size() / 2) + " (the length bits for " + std::to_string(hex.size() * 4) +
                   " bits)");
    report.Add("scheme", "scheme", std::string(epc::SchemeName(id.scheme)),
               std::string(epc::SchemeName(id.scheme)));
    report.Add("tag_uri", "tag URI", id.TagUri(), id.TagUri());
    report.Add("uri", "pure identity", id.IdUri(), id.IdUri());
    // The GTIN, SSCC and element string appear only when the identity yields them.
    if (const auto gtin = id.Gtin14()) report.Add("gtin", "GTIN-14", *gtin, *gtin);
    if (const auto sscc = id.Sscc18()) report.Add("sscc", "SSCC-18", *sscc, *sscc);
    if (const auto es = id.ElementString())
        report.Add("element_string", "element string", *es, *es);
}

// The element string the options name; exactly one key must be given.
std::string ElementString(const EpcEncodeOptions& o) {
    // Each !empty() converts to 0 or 1, so the sum is the number of keys given.
    const int keys = !o.gtin.empty() + !o.sscc.empty() + !o.grai.empty() + !o.giai.empty() +
                     !o.element_string.empty();
    if (keys != 1) {
        throw Failure(kExitUsage,
                      "give one GS1 key: --gtin (with --serial), --sscc, --grai (with --serial), "
                      "--giai or --element-string");
    }
    // The serial's checks come after the one-key check, so every message names a single mistake.
    if (!o.serial.empty() && o.gtin.empty() && o.grai.empty()) {
        throw Failure(kExitUsage, "--serial goes with --gtin or --grai");
    }
    if (o.serial.empty() && (!o.gtin.empty() || !o.grai.empty())) {
        throw Failure(kExitUsage, "epc encode: an EPC carries the serial too: give --serial");
    }
    // Each key becomes an element string with its AI. A GRAI gets a "0" before its 13 digits, with
    // the serial appended. A GTIN also reaches this point and returns the empty element_string;
    // the callback builds a GTIN through FromGtin instead.
    if (!o.sscc.empty()) return "(00)" + o.sscc;
    if (!o.grai.empty()) return "(8003)0" + o.grai + o.serial;
    if (!o.giai.empty()) return "(8004)" + o.giai;
    return o.element_string;
}

}  // namespace

void AddEpcCommands(CLI::App& app, Context& ctx) {
    CLI::App* group = app.add_subcommand(
        "epc", "GS1 identities and EPCs, without a reader: encode one to write, decode one read");
    // Exactly one of encode, write and decode has to follow `epc`.
    group->require_subcommand(1);

    auto o = std::make_shared<EpcEncodeOptions>();
    CLI::App* encode = group->add_subcommand(
        "encode",
        "The EPC of a GS1 key: a GTIN and a serial, an SSCC, a GRAI and a serial, a GIAI, or an "
        "element string such as (01)80614141123458(21)6789. The company prefix's length is not in "
        "the key: give it. The 96-bit scheme when the parts fit it, the longer one beyond. "
        "Prints the EPC, the PC word for its length, both URIs and the element string; write "
        "the EPC with `karvello write --bank epc --ptr 1 --data PC+EPC`");
    encode->add_option("--gtin", o->gtin, "GTIN-8, -12, -13 or -14, check digit included");
    encode->add_option("--sscc", o->sscc, "SSCC-18, check digit included");
    encode->add_option("--grai", o->grai, "the 13-digit GRAI, check digit included");
    encode->add_option("--giai", o->giai, "the GIAI: company prefix and asset reference");
    encode->add_option("--element-string", o->element_string,
                       "a GS1 element string: (01)...(21)..., (00)..., (414)...[(254)...], "
                       "(8003)..., (8004)... or (255)...");
    encode->add_option("--serial", o->serial, "the serial of a GTIN or GRAI");
    encode
        ->add_option("--company-prefix-length", o->company_prefix_digits,
                     "digits of the GS1 company prefix (6 to 12), as the company's GS1 "
                     "allocation says")
        ->required()
        ->check(CLI::Range(6, 12));
    encode->add_option("--filter", o->filter, "the filter value (0 to 7; 0: all others)")
        ->check(CLI::Range(0, 7))
        ->default_val(0);
    encode->callback([&ctx, o] {
        std::string why;
        const auto filter = static_cast<std::uint8_t>(o->filter);
        // The options are checked first, even for a GTIN, whose identity comes from FromGtin
        // rather than from this string.
        const std::string element_string = ElementString(*o);
        const std::optional<epc::Identity> id =
            !o->gtin.empty()
                ? epc::FromGtin(o->gtin, o->serial, o->company_prefix_digits, filter, &why)
                : epc::FromElementString(element_string, o->company_prefix_digits, filter, &why);
        // Both steps report through `why`, and a failure of either is a usage error carrying that
        // text.
        if (!id) throw Failure(kExitUsage, "epc encode: " + why);
        const auto bits = epc::Encode(*id, &why);
        if (!bits) throw Failure(kExitUsage, "epc encode: " + why);
        Report report(ctx.global.json);
        Describe(report, *id, epc::Hex(*bits));
        report.Print();
    });

    struct WriteOptions {
        std::string epc;
        std::string target;
        bool yes = false;
    };
    auto w = std::make_shared<WriteOptions>();
    CLI::App* write = DeviceCommand(
        *group, "write",
        "Give a tag a new EPC: the PC word's length bits set to its words (the PC's other bits "
        "kept), PC and EPC written from word 1, then read back from the tag under its new EPC",
        ctx,
        [w](Run& run) {
            // The EPC is measured in bytes after parsing. It must be even, because it is whole
            // 16-bit words, and at most 62 bytes, the 31 words that five length bits count.
            const std::size_t size = HexValue(w->epc).size();
            if (size % 2 != 0 || size > 62) {
                throw Failure(kExitUsage,
                              "epc write: an EPC is whole words, 1 to 31 of them (2 "
                              "to 62 bytes); this one has " +
                                  std::to_string(size) + " bytes");
            }
            ReaderOptions options;
            // Secure mode and the reader address come from the session's flags. The address is the
            // session's two address bytes.
            options.secure = (run.flag() & FLAG_SECURE) != 0;
            if ((run.flag() & FLAG_ADDRESS) != 0) {
                options.address = ReaderAddress{run.address()[0], run.address()[1]};
            }
            // The session keeps its descriptor: the layer's reader borrows it for the write.
            Reader reader = Reader::Adopt(run.fd(), options);
            const Result<std::uint16_t> pc = reader.WriteEpc(HexValue(w->epc), HexValue(w->target));
            (void)reader.Release();
            if (!pc) throw Failure(kExitFailed, "epc write: " + pc.error().Message());
            char word[8];
            // This is the PC word that WriteEpc returned, as four uppercase hex digits.
            std::snprintf(word, sizeof word, "%04X", *pc);
            run.report.Add("pc", "PC word", word, word);
            const std::string written = epc::Hex(HexValue(w->epc));
            run.report.Add("epc", "EPC", written, written);
            // This is reached only when WriteEpc returned a value rather than an error.
            run.report.Add("verified", "read back", true, "the same");
        },
        sim::FrontEnd::Uhf);
    write->add_option("EPC", w->epc, "the new EPC: hex (whole words, at most 31) or an EPC URI")
        ->required()
        ->transform(EpcTarget());
    write->add_option("--epc", w->target, "the tag to write: its EPC (hex or EPC URI)")
        ->transform(EpcTarget());
    write->add_flag("-y,--yes", w->yes, "without --epc: write whichever tag answers first");
    RequireTargetOrYes(
        *write, "epc write", [w] { return !w->target.empty(); }, [] { return true; }, w->yes,
        "replaces a tag's EPC, and without --epc it changes whichever tag answers first",
        "--epc EPC");

    auto hex = std::make_shared<std::string>();
    CLI::App* decode = group->add_subcommand(
        "decode",
        "What an EPC (hex, the bytes after the PC word) is: its GS1 identity in every "
        "form, or why it has none");
    // The EPC has to be 1 to 62 bytes of hex.
    decode->add_option("EPC", *hex, "the EPC in hex")->required()->check(HexBytes(1, 62));
    decode->callback([&ctx, hex] {
        const ByteString bytes = HexValue(*hex);
        const epc::Decoded d = epc::Decode(bytes);
        Report report(ctx.global.json);
        // With no identity, the report gives the raw hex, the header's name and the reason decode
        // found.
        if (!d.identity) {
            report.Add("epc", "EPC", d.hex, d.hex);
            report.Add("header", "header", std::string(d.header_name), std::string(d.header_name));
            report.Add("problem", "no GS1 identity", d.problem, d.problem);
        } else {
            Describe(report, *d.identity, d.hex);
        }
        report.Print();
    });
}

}  // namespace karvello::cli

// Reader management: identity, power, frequency plan, registers, antenna, sleep, stop, factory
// reset, amplifier.
#include <cstdio>
#include <memory>

#include "commands.h"
#include "karvello/reader.h"
#include "options.h"

namespace karvello::cli {

namespace {

// Every reader command from online request to antenna: the table gives them one limit.
constexpr int kReaderTimeout = CommonLimit(
    [](const protocol::Operation& op) { return op.code <= protocol::Code(protocol::Op::Antenna); });
// Checked at compile time, so a table that yields no positive common limit for these operations
// stops the build before any command could run with that timeout.
static_assert(kReaderTimeout > 0);
// The amplifier takes its own limit, looked up by function, because kReaderTimeout only covers
// operations whose code is at most that of Antenna.
constexpr int kAmplifierTimeout = LimitOf(protocol::Fn::UhfAmplifier);

// Bytes as hex, with their printable ASCII alongside when there is some ("KRV-M100...").
std::string HexAndText(const ByteString& b) {
    // An empty answer reads "(none)", so the report never shows a blank value.
    if (b.empty()) return "(none)";
    std::string text;
    int printable = 0;
    for (std::uint8_t c : b) {
        // Printable means 0x20 through 0x7E; any other byte becomes '.' so the text keeps one
        // character per byte and lines up with the hex.
        const bool p = c >= 0x20 && c < 0x7F;
        printable += p;
        text += p ? static_cast<char>(c) : '.';
    }
    // With four bytes of which three fall in 0x20..0x7E, both hex and quoted text are shown; with
    // two or fewer printable bytes only the hex is shown, which keeps short binary answers free of
    // meaningless text.
    return printable >= 3 ? ToHex(b) + "  \"" + text + "\"" : ToHex(b);
}

// The byte of a power reading (UhfGetPower) and of an antenna check (UhfAntCheck), as the module
// reports them.
void ReportPower(Report& report, const Cells& c) {
    // Only the first payload byte is read. Its value is the JSON value, and the text shows it in
    // decimal with Hex2's form in brackets.
    report.Add("power", "power", c.payload[0],
               std::to_string(c.payload[0]) + " (" + Hex2(c.payload[0]) + ")");
}
void ReportAntenna(Report& report, const Cells& c) {
    // Reads the same single first byte as ReportPower, but shows it only in hex.
    report.Add("antenna", "antenna", c.payload[0], Hex2(c.payload[0]));
}

void AddPowerCommands(CLI::App& app, Context& ctx) {
    CLI::App* power = Group(app, "power", "Output power of the reader (code {Power})");
    DeviceCommand(*power, "get",
                  "Read the output power ({UhfGetPower}): the byte the module reports, without a "
                  "unit (the module gives none)",
                  ctx, [](Run& run) {
                      const Cells c = Fetch(run, UhfGetPower, kReaderTimeout);
                      ReportPower(run.report, c);
                  });
    // The int is shared between the option, which CLI11 writes while parsing, and the callback,
    // which reads it later when the command runs, after AddPowerCommands has returned.
    auto value = std::make_shared<int>(0);
    DeviceCommand(*power, "set",
                  "Set the output power ({UhfSetPower} POWER); the module gives the value "
                  "its meaning and range (the virtual module: 5..33 dBm)",
                  ctx,
                  [value](Run& run) {
                      // Status starts at 0xFF, so run.Check never sees an indeterminate value if
                      // the call does not fill it in.
                      unsigned char status = 0xFF;
                      run.Check(
                          UhfSetPower(run.fd(), run.address(), static_cast<unsigned char>(*value),
                                      &status, run.flag()),
                          status, kReaderTimeout);
                      // The report repeats the value that was requested; the power is not read
                      // back from the module.
                      run.report.Add("power", *value);
                  })
        ->add_option("POWER", *value, "the power byte")
        ->required()
        ->transform(Byte());
}

// A frequency-plan record: the bytes as the module sends them (what `frequency set --record`
// takes), each field by name, and the channels in MHz as the fields read (karvello/reader.h,
// the reading the service's LLRP hop table uses). The module gives no units.
void ReportFrequencyPlan(Report& report, const ByteString& record) {
    // The raw record goes first, so it is reported even when Parse rejects it, and it can be
    // passed back unchanged as --record.
    report.AddHex("frequency_plan", "frequency plan", record);
    const auto plan = karvello::FrequencyPlan::Parse(record);
    // If the record does not parse, the report holds only the raw bytes: no named fields and no
    // channel list.
    if (!plan) return;
    // The text lines follow this order. "start" comes from StartValue(), which reads the record's
    // two start bytes as one value.
    const std::pair<const char*, unsigned> fields[] = {
        {"mode", plan->mode},   {"base", plan->base},         {"start", plan->StartValue()},
        {"decimal", plan->dec}, {"channels", plan->channels}, {"spacing", plan->spacing},
        {"hop", plan->hop}};
    Json named = Json::object();
    std::string text = "plan fields:\n";
    for (const auto& [name, value] : fields) {
        named[name] = value;
        char line[48];
        // %-9s pads each name to nine columns so the values line up. 48 bytes hold the longest
        // name, the padding and a ten-digit unsigned.
        std::snprintf(line, sizeof line, "  %-9s %u\n", name, value);
        text += line;
    }
    report.AddBlock("plan", named, text);
    const std::string reading =
        "the plan as the module's fields read: start MHz, then one every spacing x 100 kHz";
    Json mhz = Json::array();
    text = "channels (MHz, " + reading + "):";
    int column = 0;
    for (const std::uint32_t khz : plan->ChannelsKHz()) {
        char cell[16];
        // Both MHz forms come from the same whole kHz value. The text truncates to one decimal,
        // while the JSON keeps the full fraction: 915250 kHz prints as "915.2", and 915.25 goes to
        // the JSON.
        std::snprintf(cell, sizeof cell, "%u.%u", khz / 1000, khz % 1000 / 100);
        mhz.push_back(khz / 1000.0);
        // A new row starts every eight channels. Channels 0, 8, 16 and so on begin with a newline
        // and an indent; the rest are separated by two spaces.
        text += (column++ % 8 == 0 ? "\n  " : "  ") + std::string(cell);
    }
    report.AddBlock("channels_mhz", mhz, text + "\n");
    // The interpretation string also goes into the JSON, so a machine reader knows how the MHz
    // list was derived.
    report.AddJson("channels_reading", reading);
}

// -1 marks a byte field that was not given, since any given value is a byte from 0 to 255. An
// empty start likewise means --start was not given.
struct FrequencyOptions {
    std::string record;
    int mode = -1, base = -1, dec = -1, channels = -1, spacing = -1, hop = -1;
    std::string start;
};

void AddFrequencyCommands(CLI::App& app, Context& ctx) {
    CLI::App* freq = Group(app, "frequency", "Frequency plan of the reader (code {Frequency})");
    DeviceCommand(
        *freq, "get",
        "Read the frequency plan ({UhfGetFrequency}): the record as the module sends it, its "
        "fields by name (mode, base, start, decimal, channels, spacing, hop) and the channel "
        "list in MHz as the fields read (start MHz, then one every spacing x 100 kHz)",
        ctx, [](Run& run) {
            const Cells c = Fetch(run, UhfGetFrequency, kReaderTimeout);
            ReportFrequencyPlan(run.report, c.data());
        });
    auto o = std::make_shared<FrequencyOptions>();
    CLI::App* set = DeviceCommand(
        *freq, "set",
        "Set the frequency plan ({UhfSetFrequency} freMode freBase freStr(2) freDec freCh freSpc "
        "freHop): "
        "give the 8-byte record as `frequency get` shows it, or every field",
        ctx, [o](Run& run) {
            ByteString r;
            // --record wins. The field options exclude it at parse time, so both forms never
            // arrive together.
            if (!o->record.empty()) {
                r = HexValue(o->record);
            } else {
                const int fields[] = {o->mode, o->base, o->dec, o->channels, o->spacing, o->hop};
                for (int f : fields) {
                    // Any field still at -1, or no --start, means neither form is complete. The
                    // command stops with a usage failure before anything is sent.
                    if (f < 0 || o->start.empty()) {
                        throw Failure(kExitUsage,
                                      "frequency set: give --record, or all of --mode --base "
                                      "--start --dec --channels --spacing --hop");
                    }
                }
                // --start has already passed HexBytes(2), so start[0] and start[1] exist.
                const ByteString start = HexValue(o->start);
                // The field order here is the frame order of --record: mode, base, the two start
                // bytes, dec, channels, spacing, hop. Either input form gives the same eight-byte
                // r.
                r = {static_cast<std::uint8_t>(o->mode),
                     static_cast<std::uint8_t>(o->base),
                     start[0],
                     start[1],
                     static_cast<std::uint8_t>(o->dec),
                     static_cast<std::uint8_t>(o->channels),
                     static_cast<std::uint8_t>(o->spacing),
                     static_cast<std::uint8_t>(o->hop)};
            }
            unsigned char status = 0xFF;
            // r is spread over the call's arguments. The two start bytes go by pointer (&r[2]), so
            // the next argument is r[4], not r[3].
            run.Check(UhfSetFrequency(run.fd(), run.address(), r[0], r[1], &r[2], r[4], r[5], r[6],
                                      r[7], &status, run.flag()),
                      status, kReaderTimeout);
            // The plan that was sent is reported, parsed the same way as `frequency get`. It is
            // not read back from the module.
            ReportFrequencyPlan(run.report, r);
        });
    // The option is kept so that each field option below can exclude it.
    CLI::Option* record =
        set->add_option("--record", o->record, "the whole record, 8 bytes in frame order")
            ->check(HexBytes(8));
    const std::pair<const char*, int*> fields[] = {
        {"--mode", &o->mode},         {"--base", &o->base},       {"--dec", &o->dec},
        {"--channels", &o->channels}, {"--spacing", &o->spacing}, {"--hop", &o->hop}};
    for (const auto& [name, target] : fields) {
        // name + 2 skips the leading dashes, so "--mode" gives the help "fremode byte".
        set->add_option(name, *target, std::string("fre") + (name + 2) + " byte")
            ->transform(Byte())
            ->excludes(record);
    }
    set->add_option("--start", o->start, "freStr, 2 bytes in frame order")
        ->check(HexBytes(2))
        ->excludes(record);
}

// One instance serves both get and set. Each command uses addr; len is read only by get, and value
// only by set.
struct RegisterOptions {
    int addr = 0;
    int len = 0;
    std::string value;
};

void AddRegisterCommands(CLI::App& app, Context& ctx) {
    CLI::App* reg = Group(app, "register", "Register file of the reader (code {Registers})");
    auto o = std::make_shared<RegisterOptions>();
    CLI::App* get = DeviceCommand(
        *reg, "get", "Read LEN register bytes from ADDR ({UhfGetRegister})", ctx, [o](Run& run) {
            // Address and length are passed to the call as Word values through their data
            // pointers. Both are limited to 0..0xFFFF by their option transforms.
            const auto addr = Word(static_cast<unsigned>(o->addr));
            const auto len = Word(static_cast<unsigned>(o->len));
            Cells c;
            // The module's bytes and their count land in c, and c.data() is reported as hex below.
            run.Check(UhfGetRegister(run.fd(), run.address(), addr.data(), len.data(),
                                     c.payload.data(), &c.length, &c.status, run.flag()),
                      c.status, kReaderTimeout);
            // The report shows the requested address, not an address taken from the answer.
            run.report.Add("address", o->addr);
            run.report.AddHex("value", "value", c.data());
        });
    get->add_option("--addr", o->addr, "first register address")
        ->required()
        ->transform(Number(0, 0xFFFF));
    get->add_option("--len", o->len, "number of bytes")->required()->transform(Number(0, 0xFFFF));

    CLI::App* set = DeviceCommand(
        *reg, "set",
        "Write register bytes from ADDR ({UhfSetRegister}); the value's byte count is sent as LEN",
        ctx, [o](Run& run) {
            const ByteString v = HexValue(o->value);
            const auto addr = Word(static_cast<unsigned>(o->addr));
            // LEN is the number of bytes in --value, which is 1 to 255 under HexBytes(1, 255), so
            // set has no --len option.
            const auto len = Word(static_cast<unsigned>(v.size()));
            unsigned char status = 0xFF;
            run.Check(UhfSetRegister(run.fd(), run.address(), addr.data(), len.data(), v.data(),
                                     &status, run.flag()),
                      status, kReaderTimeout);
            run.report.Add("address", o->addr);
            // The value reported is the bytes that were written, not a read-back.
            run.report.AddHex("value", "value", v);
        });
    set->add_option("--addr", o->addr, "first register address")
        ->required()
        ->transform(Number(0, 0xFFFF));
    set->add_option("--value", o->value, "the bytes to write")->required()->check(HexBytes(1, 255));

    DeviceCommand(*reg, "save", "Save the working registers ({UhfSaveRegister})", ctx,
                  [](Run& run) {
                      unsigned char status = 0xFF;
                      // Save and reset send no data; the report only records that the call passed
                      // run.Check.
                      run.Check(UhfSaveRegister(run.fd(), run.address(), &status, run.flag()),
                                status, kReaderTimeout);
                      run.report.Add("saved", true);
                  });
    DeviceCommand(*reg, "reset", "Reset the registers ({UhfResetRegister})", ctx, [](Run& run) {
        unsigned char status = 0xFF;
        run.Check(UhfResetRegister(run.fd(), run.address(), &status, run.flag()), status,
                  kReaderTimeout);
        run.report.Add("reset", true);
    });
}

}  // namespace

void AddReaderCommands(CLI::App& app, Context& ctx) {
    DeviceCommand(
        app, "info",
        "Show the reader: online request ({Online}), RLM information ({RlmInfo}), output power, "
        "frequency plan and antenna check",
        ctx, [](Run& run) {
            // Five reads run in this fixed order, reusing c. Each Fetch carries a label naming the
            // step, so a failure can say which read it was.
            Cells c = Fetch(run, UhfOnlineRequest, kReaderTimeout, "online request");
            // The JSON value is hex with no separator, and the text adds any printable ASCII
            // through HexAndText.
            run.report.Add("online", "online", ToHex(c.data(), ""), HexAndText(c.data()));
            c = Fetch(run, UhfGetRlmInfo, kReaderTimeout, "RLM information");
            run.report.Add("rlm_info", "RLM info", ToHex(c.data(), ""), HexAndText(c.data()));
            c = Fetch(run, UhfGetPower, kReaderTimeout, "power");
            ReportPower(run.report, c);
            c = Fetch(run, UhfGetFrequency, kReaderTimeout, "frequency plan");
            // Here the plan is reported only as raw hex; it is not broken into fields and channels
            // as `frequency get` does.
            run.report.AddHex("frequency_plan", "frequency plan", c.data());
            c = Fetch(run, UhfAntCheck, kReaderTimeout, "antenna check");
            ReportAntenna(run.report, c);
        });

    AddPowerCommands(app, ctx);
    AddFrequencyCommands(app, ctx);
    AddRegisterCommands(app, ctx);

    // -1 means PORT was not given. The callback treats any negative value as a request for the
    // antenna check.
    auto port = std::make_shared<int>(-1);
    DeviceCommand(
        app, "antenna",
        "Without PORT: antenna check ({UhfAntCheck}), the byte the module reports. With PORT: "
        "select that antenna ({UhfAntSet} PORT)",
        ctx,
        [port](Run& run) {
            if (*port < 0) {
                const Cells c = Fetch(run, UhfAntCheck, kReaderTimeout);
                ReportAntenna(run.report, c);
                return;
            }
            unsigned char status = 0xFF;
            // The port is narrowed to one byte; the Byte() transform has already limited what the
            // option accepts.
            run.Check(UhfAntSet(run.fd(), run.address(), static_cast<unsigned char>(*port), &status,
                                run.flag()),
                      status, kReaderTimeout);
            // The report repeats the selected port; no antenna check follows.
            run.report.Add("selected", *port);
        })
        ->add_option("PORT", *port, "antenna to select")
        ->transform(Byte());

    DeviceCommand(app, "sleep", "Put the module to sleep ({Sleep}); the next frame wakes it", ctx,
                  [](Run& run) {
                      unsigned char status = 0xFF;
                      run.Check(UhfEnterSleepMode(run.fd(), run.address(), &status, run.flag()),
                                status, kReaderTimeout);
                      run.report.Add("asleep", true);
                  });

    DeviceCommand(app, "stop",
                  "End whatever loop the module runs ({Stop}). In clear the stop is written twice "
                  "and its answers are discarded; on the secure channel it is answered",
                  ctx, [](Run& run) {
                      unsigned char status = 0xFF;
                      // Only the status of the call reaches run.Check. How the stop is written, in
                      // the clear or on the secure channel, is settled inside UhfStopOperation.
                      run.Check(UhfStopOperation(run.fd(), run.address(), &status, run.flag()),
                                status, kReaderTimeout);
                      run.report.Add("stopped", true);
                  });

    // The flag is shared between the option and the parse-complete check below.
    auto yes = std::make_shared<bool>(false);
    CLI::App* reset = DeviceCommand(
        app, "factory-reset",
        "Restore the module's factory settings: request ({UhfRequstFactoryReset}, which hands back "
        "the "
        "module's random RN32), then confirm ({UhfFactoryReset} with the answer to RN32)",
        ctx, [](Run& run) {
            // Request and confirm run as one command. The RN32 from the request is returned and
            // reported as hex, together with the outcome.
            const ByteString rn32 = RequestAndConfirm(run, UhfRequstFactoryReset, UhfFactoryReset,
                                                      kReaderTimeout, "confirm");
            run.report.AddHex("rn32", "RN32", rn32);
            run.report.Add("reset", true);
        });
    reset->add_flag("-y,--yes", *yes, "go ahead: the module loses its settings");
    // CLI11 runs this when parsing of factory-reset completes, ahead of the command's own
    // callback. So without --yes the usage failure comes before any frame is sent.
    reset->parse_complete_callback([yes] {
        if (!*yes) {
            throw Failure(kExitUsage,
                          "factory-reset restores the module's factory settings; add --yes to go "
                          "ahead");
        }
    });

    // The amplifier uses kAmplifierTimeout, not the reader limit.
    AddAmplifierCommand(
        app, "Set the UHF amplifier ({UhfAmplifier} AMP); the virtual module takes 0 off, 1 on",
        ctx, UhfAmplifier, kAmplifierTimeout);
}

}  // namespace karvello::cli

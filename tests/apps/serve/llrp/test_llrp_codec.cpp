// The LLRP codec against a peer nobody here wrote: the llrpjs package's type table and its own
// message classes (tests/apps/serve/llrp/client/interop.js). Its messages decode with ours and
// encode back to the same bytes; ours decode with it and it encodes them back to the same bytes.
// Then the hostile cases: every malformed message gets the status code, parameter path and field
// the standard's LLRPStatus needs, and never a crash or a misread.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "llrp/codec.h"
#include "support/hex_bytes.h"
#include "support/node_oracle.h"

namespace karvello::llrp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each byte becomes two lowercase hex digits, high nibble first, so {0x30, 0x08} gives "3008"; the
// tests compare these strings rather than byte vectors so that a mismatch prints readably.
std::string Hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::uint8_t x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

// Empty lines are dropped, so a trailing newline in the Node output never yields an empty last
// entry.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// A failed decode is recorded as a test failure but does not stop the test; the caller still gets
// `m` as Decode left it.
Message Decoded(const Bytes& b) {
    Message m;
    DecodeError e;
    EXPECT_TRUE(Decode(b, m, e)) << e.text;
    return m;
}

// Our table in the form interop.js prints the package's.
std::string Describe(const TypeDef& t) {
    // The format is "M|P type name fields ; refs", with fields joined by commas and always
    // followed by " ;", even when there are no fields.
    std::string s =
        std::string(t.message ? "M " : "P ") + std::to_string(t.type) + " " + t.name + " ";
    // Only kinds with a fixed spelling are listed; Reserved and Bits are printed from their bit
    // width below, and `at` throws for any other kind missing here.
    static const std::map<Kind, std::string> kinds = {
        {Kind::U8, "u8"},       {Kind::S8, "s8"},           {Kind::U16, "u16"},
        {Kind::S16, "s16"},     {Kind::U32, "u32"},         {Kind::S32, "s32"},
        {Kind::U64, "u64"},     {Kind::U96, "u96"},         {Kind::U1v, "u1v"},
        {Kind::U8v, "u8v"},     {Kind::U16v, "u16v"},       {Kind::U32v, "u32v"},
        {Kind::Utf8v, "utf8v"}, {Kind::Bytes, "bytesToEnd"}};
    // Fields keep their table order, so a reordered field makes this line differ from the
    // package's.
    for (std::size_t i = 0; i < t.fields.size(); ++i) {
        const FieldDef& f = t.fields[i];
        if (i > 0) s += ",";
        // A reserved run prints as "Reserved:-" plus its width, so 5 reserved bits give
        // "Reserved:-5".
        if (f.kind == Kind::Reserved) {
            s += "Reserved:-" + std::to_string(f.bits);
        } else if (f.kind == Kind::Bits) {
            // A bit field prints its own width, so a 3-bit field named X gives "X:u3".
            s += f.name + ":u" + std::to_string(f.bits);
        } else {
            s += f.name + ":" + kinds.at(f.kind);
        }
    }
    // The space before the first parameter comes from the `i > 0` test below, so a type with no
    // parameters ends in " ;".
    s += " ;";
    for (std::size_t i = 0; i < t.refs.size(); ++i) {
        const RefDef& r = t.refs[i];
        // The first parameter follows a space; each later one follows a comma.
        s += i > 0 ? "," : " ";
        for (std::size_t k = 0; k < r.types.size(); ++k)
            s += (k > 0 ? "/" : "") + Table::Get().Parameter(r.types[k])->name;
        // Cardinality comes from `min` and `many`: min 0 gives "0-1", or "0-N" when many; a
        // nonzero min gives "1", or "1-N" when many.
        s += r.min == 0 ? (r.many ? ":0-N" : ":0-1") : (r.many ? ":1-N" : ":1");
    }
    return s;
}

// The package's line with the Custom parameters taken out (our decoder skips them anywhere).
std::string WithoutCustom(std::string line) {
    // ",Custom:0-N" must be removed before " Custom:0-N", so that a Custom in a later position
    // leaves no stray comma; a lone Custom reference leaves "... ; ", and the trailing-space trim
    // makes that "... ;", matching ours.
    for (const std::string& drop :
         {std::string(",Custom:0-N"), std::string(" Custom:0-N"), std::string("/Custom")}) {
        // Each spelling is erased until none is left, since one line may name Custom several
        // times.
        for (std::size_t at; (at = line.find(drop)) != std::string::npos;)
            line.erase(at, drop.size());
    }
    // "; ,X" where the first parameter was a Custom one
    for (std::size_t at; (at = line.find("; ,")) != std::string::npos;) line.erase(at + 2, 1);
    while (line.ends_with(' ')) line.pop_back();
    return line;
}

// Both sides go into sets and are checked in both directions, so each unmatched line is reported
// from whichever side has it, regardless of order.
TEST(LlrpTable, EveryTypeFieldAndParameterAsThePackageHasIt) {
    KARVELLO_REQUIRE_NODE_ORACLE();
    // interop.js prints one line per type of the package's table in the format Describe builds.
    const auto run = test::RunNode("interop.js", {"defs"});
    ASSERT_EQ(run.status, 0) << run.output;
    std::set<std::string> theirs;
    // Each of the package's lines is normalised before insertion so that it can match ours
    // exactly.
    for (const std::string& line : Lines(run.output)) theirs.insert(WithoutCustom(line));
    std::set<std::string> ours;
    for (const TypeDef& t : Table::Get().types()) ours.insert(Describe(t));
    for (const std::string& s : ours) EXPECT_TRUE(theirs.count(s)) << "ours only: " << s;
    for (const std::string& s : theirs) EXPECT_TRUE(ours.count(s)) << "theirs only: " << s;
}

// The package's messages: decoded by ours and encoded again, byte for byte; what the decoder
// made of a few fields, checked by name.
TEST(LlrpCodec, DecodesThePackagesMessagesAndEncodesThemBackTheSame) {
    KARVELLO_REQUIRE_NODE_ORACLE();
    // Each output line is a message name, a space, then that message's bytes in hex.
    const auto run = test::RunNode("interop.js", {"encode"});
    ASSERT_EQ(run.status, 0) << run.output;
    std::map<std::string, Message> got;
    for (const std::string& line : Lines(run.output)) {
        const std::size_t space = line.find(' ');
        const std::string name = line.substr(0, space);
        const Bytes bytes = test::Unhex(line.substr(space + 1));
        Message m;
        DecodeError e;
        // A message that fails to decode stops the test, since later checks look it up by name.
        ASSERT_TRUE(Decode(bytes, m, e)) << name << ": " << e.text;
        EXPECT_EQ(m.body.name(), name);
        // Re-encoding must reproduce the package's bytes exactly; comparing hex strings shows
        // where the two differ.
        EXPECT_EQ(Hex(Encode(m)), Hex(bytes)) << name;
        // Messages are keyed by name, so a repeated name would overwrite an earlier one; the count
        // check below then catches both missing and duplicated names.
        got[name] = m;
    }
    ASSERT_EQ(got.size(), 15u);

    // The values below must match what the encode step of interop.js puts into its messages.
    const Node& spec = *got["ADD_ROSPEC"].body.find("ROSpec");
    EXPECT_EQ(spec.num("ROSpecID"), 1234u);
    const Node& start = *spec.find("ROBoundarySpec")->find("ROSpecStartTrigger");
    EXPECT_EQ(start.num("ROSpecStartTriggerType"), 2u);
    EXPECT_EQ(start.find("PeriodicTriggerValue")->find("UTCTimestamp")->num("Microseconds"),
              1765670400123456u);
    ASSERT_EQ(spec.all("AISpec").size(), 2u);
    EXPECT_EQ(spec.all("AISpec")[0]->field("AntennaIDs").items, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(spec.all("AISpec")[0]->all("InventoryParameterSpec").size(), 2u);
    EXPECT_EQ(spec.all("AISpec")[0]
                  ->find("AISpecStopTrigger")
                  ->find("TagObservationTrigger")
                  ->num("Timeout"),
              800u);

    const Node& set = got["SET_READER_CONFIG"].body;
    EXPECT_EQ(set.num("ResetToFactoryDefault"), 1u);
    const Node& mask = *set.find("AntennaConfiguration")
                            ->find("C1G2InventoryCommand")
                            ->find("C1G2Filter")
                            ->find("C1G2TagInventoryMask");
    EXPECT_EQ(mask.num("MB"), 1u);
    // `n` counts bits: a 16-bit mask occupies exactly the two bytes checked next.
    EXPECT_EQ(mask.field("TagMask").n, 16u);
    EXPECT_EQ(mask.field("TagMask").bytes, (Bytes{0x30, 0x08}));
    const Node& selector = *set.find("ROReportSpec")->find("TagReportContentSelector");
    EXPECT_EQ(selector.num("EnableAccessSpecID"), 1u);

    const Node& report = got["RO_ACCESS_REPORT"].body;
    ASSERT_EQ(report.all("TagReportData").size(), 2u);
    const Node& tag = *report.all("TagReportData")[0];
    EXPECT_EQ(tag.find("EPC_96")->field("EPC").bytes, test::Unhex("300833b2ddd9014000000001"));
    // Signed fields come back as the 64-bit two's complement of the value, so the cast to int64
    // recovers -61.
    EXPECT_EQ(static_cast<std::int64_t>(tag.find("PeakRSSI")->num("PeakRSSI")), -61);
    EXPECT_EQ(tag.find("C1G2ReadOpSpecResult")->field("ReadData").items,
              (std::vector<std::uint32_t>{0xe280, 0x1160}));
    const Node& epc = *report.all("TagReportData")[1]->find("EPCData");
    // This EPC is 56 bits long, which is not a whole number of 16-bit words.
    EXPECT_EQ(epc.field("EPC").n, 56u);

    const Node& write =
        *got["ADD_ACCESSSPEC"].body.find("AccessSpec")->find("AccessCommand")->find("C1G2Write");
    EXPECT_EQ(write.num("AccessPassword"), 0xdeadbeefu);
    EXPECT_EQ(got["CUSTOM_MESSAGE"].body.field("Data").bytes, (Bytes{1, 2, 0xff}));
    const Node& power = *got["GET_READER_CAPABILITIES_RESPONSE"]
                             .body.find("RegulatoryCapabilities")
                             ->find("UHFBandCapabilities")
                             ->all("TransmitPowerLevelTableEntry")[1];
    EXPECT_EQ(static_cast<std::int64_t>(power.num("TransmitPowerValue")), -100);
}

// Builds a TagReportData for the given EPC, antenna and RSSI, with ROSpecID 7, a fixed first-seen
// time and a seen count of 3.
Node Tag(const std::string& epc_hex, std::uint16_t antenna, std::int8_t rssi) {
    Node t = Node::Of("TagReportData");
    t.add(Node::Of("EPC_96").set("EPC", test::Unhex(epc_hex)));
    t.add(Node::Of("ROSpecID").set("ROSpecID", 7));
    t.add(Node::Of("AntennaID").set("AntennaID", antenna));
    // The int8 is widened to int64 first so that its sign is extended; -55 then becomes the
    // unsigned bit pattern of -55 that the encoder checks against the s8 range.
    t.add(Node::Of("PeakRSSI").set("PeakRSSI", static_cast<std::uint64_t>(std::int64_t{rssi})));
    t.add(Node::Of("FirstSeenTimestampUTC").set("Microseconds", 1765670400000001u));
    t.add(Node::Of("TagSeenCount").set("TagCount", 3));
    return t;
}

// Messages a reader sends, built with ours: the package decodes each and encodes it back to the
// same bytes, and its JSON has what we meant.
TEST(LlrpCodec, ThePackageDecodesOursAndEncodesThemBackTheSame) {
    KARVELLO_REQUIRE_NODE_ORACLE();
    // Each case pairs a message with substrings that the package's JSON for it must contain.
    std::vector<std::pair<Message, std::vector<std::string>>> cases;
    auto add = [&](Node body, std::uint32_t id, std::vector<std::string> json) {
        Message m;
        m.id = id;
        m.body = std::move(body);
        cases.emplace_back(std::move(m), std::move(json));
    };
    Node report = Node::Of("RO_ACCESS_REPORT");
    report.add(Tag("300833b2ddd9014000000001", 1, -55));
    Node data = Node::Of("TagReportData");
    data.add(Node::Of("EPCData").set("EPC", test::Unhex("e28011602000")));
    data.add(Node::Of("AccessSpecID").set("AccessSpecID", 5));
    Node read = Node::Of("C1G2ReadOpSpecResult");
    read.set("Result", 0).set("OpSpecID", 1).set_items("ReadData", {0xe280, 0x1160, 0x2000});
    data.add(std::move(read));
    report.add(std::move(data));
    // The package prints an EPC as uppercase hex and a list of u16 words as their hex run joined
    // together: {0xe280, 0x1160, 0x2000} gives "E28011602000".
    add(std::move(report), 100,
        {"\"EPC\":\"300833B2DDD9014000000001\"", "\"PeakRSSI\":-55", "\"TagCount\":3",
         "\"ReadData\":\"E28011602000\""});

    Node event = Node::Of("READER_EVENT_NOTIFICATION");
    Node ev = Node::Of("ReaderEventNotificationData");
    ev.add(Node::Of("UTCTimestamp").set("Microseconds", 1765670400000000u));
    ev.add(Node::Of("ConnectionAttemptEvent").set("Status", 0));
    event.add(std::move(ev));
    // The package prints the status code 0 by its name, "Success".
    add(std::move(event), 0, {"\"Status\":\"Success\""});

    Node caps = Node::Of("GET_READER_CAPABILITIES_RESPONSE");
    caps.add(StatusOf(kSuccess, ""));
    Node general = Node::Of("GeneralDeviceCapabilities");
    general.set("MaxNumberOfAntennaSupported", 4).set("HasUTCClockCapability", 1);
    general.set_text("ReaderFirmwareVersion", "karvello 1.0");
    general.add(Node::Of("ReceiveSensitivityTableEntry").set("Index", 1));
    general.add(Node::Of("GPIOCapabilities"));
    general.add(Node::Of("PerAntennaAirProtocol").set("AntennaID", 1).set_items("ProtocolID", {1}));
    caps.add(std::move(general));
    add(std::move(caps), 1,
        {"\"ReaderFirmwareVersion\":\"karvello 1.0\"", "\"MaxNumberOfAntennaSupported\":4"});

    // A decode error as its ERROR_MESSAGE: the nested ParameterError and FieldError.
    DecodeError e;
    // A decode error built by hand: FieldError at field 0 of the innermost parameter along the
    // path {177, 178}.
    e.status = kFieldError;
    e.path = {177, 178};
    e.field = 0;
    e.text = "ROSpecStartTrigger.ROSpecStartTriggerType runs past the end";
    Node error = Node::Of("ERROR_MESSAGE");
    // StatusOf turns the error into an LLRPStatus; the expected JSON shows the path's last type,
    // 178, as ParameterType, beside a FieldError for field 0.
    error.add(StatusOf(e));
    add(std::move(error), 9,
        {"\"StatusCode\":\"M_ParameterError\"", "\"ParameterType\":178",
         "\"ErrorCode\":\"P_FieldError\"", "\"FieldNum\":0"});

    // Every case goes into one file, one hex line each, and the package answers one line per input
    // in the same order.
    std::ostringstream input;
    for (const auto& [m, json] : cases) input << Hex(Encode(m)) << "\n";
    const std::string in = testing::TempDir() + "llrp_ours.hex";
    std::ofstream(in) << input.str();
    const auto run = test::RunNode("interop.js", {"decode"}, in);
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<std::string> lines = Lines(run.output);
    // Equal counts let line i be matched with case i below.
    ASSERT_EQ(lines.size(), cases.size()) << run.output;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string ours = Hex(Encode(cases[i].first));
        // "OK", our hex and a space mean the package decoded the bytes and encoded them back to
        // the same hex; its JSON follows.
        ASSERT_TRUE(lines[i].starts_with("OK " + ours + " "))
            << cases[i].first.body.name() << "\nours:   " << ours << "\ntheirs: " << lines[i];
        for (const std::string& j : cases[i].second)
            EXPECT_NE(lines[i].find(j), std::string::npos) << j << " in " << lines[i];
    }
}

// Hostile and malformed messages: each a mutation of a valid message, with the LLRPStatus code,
// the parameter path and the field the answer must carry.
Bytes AddRospec() {
    // A minimal valid ADD_ROSPEC with message id 5; the malformed-message test relies on where its
    // parameters fall, and it re-checks two of those offsets.
    Node spec = Node::Of("ROSpec");
    spec.set("ROSpecID", 1);
    Node boundary = Node::Of("ROBoundarySpec");
    boundary.add(Node::Of("ROSpecStartTrigger"));
    boundary.add(Node::Of("ROSpecStopTrigger"));
    spec.add(std::move(boundary));
    Node ai = Node::Of("AISpec");
    ai.set_items("AntennaIDs", {0});
    ai.add(Node::Of("AISpecStopTrigger"));
    ai.add(
        Node::Of("InventoryParameterSpec").set("InventoryParameterSpecID", 1).set("ProtocolID", 1));
    spec.add(std::move(ai));
    Message m;
    m.id = 5;
    m.body = Node::Of("ADD_ROSPEC");
    m.body.add(std::move(spec));
    return Encode(m);
}

// Writes the buffer's whole size big-endian into bytes 2 to 5, the message length in the header:
// 300 bytes gives 00 00 01 2C.
void SetLength(Bytes& b) {
    const auto n = static_cast<std::uint32_t>(b.size());
    b[2] = static_cast<std::uint8_t>(n >> 24);
    b[3] = static_cast<std::uint8_t>(n >> 16);
    b[4] = static_cast<std::uint8_t>(n >> 8);
    b[5] = static_cast<std::uint8_t>(n);
}

// Inserts bytes at `at` and makes every enclosing length (the message's, and the TLV lengths
// at the offsets in `parents`) grow with them.
Bytes Insert(Bytes b, std::size_t at, const Bytes& more, std::vector<std::size_t> parents = {}) {
    // Each offset in `parents` must lie before `at`; the insertion shifts everything after `at`,
    // and the lengths are patched at the unshifted offsets.
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), more.begin(), more.end());
    for (std::size_t p : parents) {
        // A parameter's 16-bit length sits at bytes 2 and 3 of its header: a length of 0x0010
        // grown by 6 bytes becomes 0x0016; anything above 0xffff wraps.
        const std::size_t len = ((std::size_t{b[p + 2]} << 8) | b[p + 3]) + more.size();
        b[p + 2] = static_cast<std::uint8_t>(len >> 8);
        b[p + 3] = static_cast<std::uint8_t>(len);
    }
    // The message length is always rewritten from the new size, so callers name only the enclosing
    // parameters.
    SetLength(b);
    return b;
}

TEST(LlrpCodec, MalformedMessagesGetTheStatusTheStandardNames) {
    const Bytes good = AddRospec();
    ASSERT_EQ(Decoded(good).body.name(), "ADD_ROSPEC");
    // Offsets in `good`: ROSpec at 10, its fields 14..19, ROBoundarySpec at 20.
    const std::size_t rospec = 10;
    // The assertions on the type's low byte keep these hard-coded offsets honest if AddRospec's
    // layout changes.
    const std::size_t boundary = 20;
    ASSERT_EQ(good[rospec + 1], 177);
    ASSERT_EQ(good[boundary + 1], 178);
    // A well-formed Custom parameter, inserted below to show that the decoder skips it.
    const Bytes custom = {0x03, 0xff, 0x00, 0x0e, 0, 0, 0x65, 0x1a, 0, 0, 0, 1, 0xab, 0xcd};

    // `path` lists the parameter types from outermost to innermost; a `field` of -1 means no field
    // is named.
    struct Case {
        std::string what;
        Bytes bytes;
        std::uint16_t status;
        std::vector<std::uint16_t> path;
        int field = -1;
    };
    std::vector<Case> cases;
    // Each edit works on its own copy of the valid message.
    auto with = [&](auto edit) {
        Bytes b = good;
        edit(b);
        return b;
    };
    // Six bytes are fewer than the 10-byte header, which ends where ROSpec starts.
    cases.push_back(
        {"shorter than a header", Bytes(good.begin(), good.begin() + 6), kParameterError, {}});
    // The header claims one byte more than the buffer holds.
    cases.push_back({"length says more",
                     with([](Bytes& b) { b[5] = static_cast<std::uint8_t>(b[5] + 1); }),
                     kParameterError,
                     {}});
    cases.push_back(
        {"version 2 (a 1.1 client)", with([](Bytes& b) { b[0] = 0x08; }), kUnsupportedVersion, {}});
    cases.push_back(
        {"unknown message type", with([](Bytes& b) { b[1] = 0xee; }), kUnsupportedMessage, {}});
    // Setting the length's high byte to 0xff makes ROSpec claim thousands of bytes beyond the
    // message.
    cases.push_back({"ROSpec's length past the end",
                     with([&](Bytes& b) { b[rospec + 2] = 0xff; }),
                     kParameterError,
                     {177}});
    // A length of 2 is smaller than the 4-byte header that the length itself counts.
    cases.push_back({"ROSpec's length below its header",
                     with([&](Bytes& b) {
                         b[rospec + 2] = 0;
                         b[rospec + 3] = 2;
                     }),
                     kParameterError,
                     {177}});
    // A length of 6 leaves only two bytes after the header, which cuts the first field, ROSpecID,
    // so the error names field 0.
    cases.push_back({"ROSpec's length cuts its fields",
                     with([&](Bytes& b) { b[rospec + 3] = 6; }),
                     kFieldError,
                     {177},
                     0});
    // An unknown type is reported as the path itself: 0x0380 is type 896.
    cases.push_back({"unknown parameter type",
                     with([&](Bytes& b) {
                         b[rospec] = 0x03;
                         b[rospec + 1] = 0x80;
                     }),
                     kUnknownParameter,
                     {0x380}});
    // A first byte with its high bit set marks a TV parameter, whose type is the low seven bits:
    // 0xff gives 127.
    cases.push_back({"unknown TV parameter",
                     Insert(good, good.size(), {0xff, 1, 2}),
                     kUnknownParameter,
                     {127}});
    // Two trailing bytes are too short to be any parameter header, so the error has an empty path.
    cases.push_back(
        {"stray bytes after the ROSpec", Insert(good, good.size(), {0, 0}), kParameterError, {}});
    // Keeps only the 10-byte header; inserting nothing just rewrites the length to 10.
    cases.push_back({"no ROSpec",
                     Insert(Bytes(good.begin(), good.begin() + 10), 10, {}),
                     kMissingParameter,
                     {177}});
    // Appends a second copy of ROSpec, taken from offset 10 to the end.
    cases.push_back({"two ROSpecs",
                     Insert(good, good.size(), Bytes(good.begin() + 10, good.end())),
                     kDuplicateParameter,
                     {177}});
    // A known parameter type that ADD_ROSPEC does not allow.
    cases.push_back({"an LLRPStatus in ADD_ROSPEC",
                     Insert(good, good.size(), {0x01, 0x1f, 0x00, 0x08, 0, 0, 0, 0}),
                     kUnexpectedParameter,
                     {287}});
    cases.push_back(
        {"ROSpec without its ROBoundarySpec",
         with([&](Bytes& b) {
             // ROBoundarySpec is removed by its own length, and ROSpec's length shrinks by the
             // same amount; only the low byte is patched, which holds while ROSpec's length stays
             // below 256 and the subtraction does not borrow.
             const std::size_t n = (std::size_t{b[boundary + 2]} << 8) | b[boundary + 3];
             b.erase(b.begin() + boundary, b.begin() + static_cast<std::ptrdiff_t>(boundary + n));
             b[rospec + 3] = static_cast<std::uint8_t>(b[rospec + 3] - n);
             SetLength(b);
         }),
         kMissingParameter,
         {177, 178}});
    // At rospec + 10, past ROSpec's 4-byte header and its 6 field bytes, the Custom is ROSpec's
    // first sub-parameter; its length claims more than ROSpec holds, so the error path ends in
    // 1023.
    cases.push_back({"a Custom with a lying length",
                     Insert(good, rospec + 10, {0x03, 0xff, 0x00, 0x40, 0, 0}, {rospec}),
                     kParameterError,
                     {177, 1023}});
    // EPCData whose bit count asks for more bytes than its parameter has.
    Message report;
    report.body = Node::Of("RO_ACCESS_REPORT");
    report.body.add(
        Node::Of("TagReportData").add(Node::Of("EPCData").set("EPC", Bytes{0x30, 0x08})));
    Bytes lying_bits = Encode(report);
    lying_bits[lying_bits.size() - 3] = 0x40;  // 64 bits of 2 bytes
    // The path runs TagReportData (240) to EPCData (241), and field 0 is the EPC.
    cases.push_back({"EPC bit count past its parameter", lying_bits, kFieldError, {240, 241}, 0});
    // ParameterError in ParameterError, deeper than any message needs.
    Node deep = Node::Of("ParameterError");
    // Each pass wraps the previous node, so 21 ParameterErrors end up nested inside one
    // LLRPStatus.
    for (int i = 0; i < 20; ++i) deep = Node::Of("ParameterError").add(std::move(deep));
    Message error;
    error.body = Node::Of("ERROR_MESSAGE");
    error.body.add(StatusOf(kSuccess, "").add(std::move(deep)));
    // Only the status is fixed here; the path the decoder reports for overflow is not checked
    // below.
    cases.push_back({"nested too deep", Encode(error), kOverflowParameter, {}});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Message m;
        DecodeError e;
        // A malformed case that decodes successfully ends the test here rather than checking stale
        // error fields.
        ASSERT_FALSE(Decode(c.bytes, m, e));
        EXPECT_EQ(e.status, c.status) << e.text;
        if (c.status != kOverflowParameter) {
            EXPECT_EQ(e.path, c.path) << e.text;
        }
        EXPECT_EQ(e.field, c.field) << e.text;
        EXPECT_FALSE(e.text.empty());
        // The answer encodes and reads back: what the endpoint sends in ERROR_MESSAGE.
        Message answer;
        answer.body = Node::Of("ERROR_MESSAGE");
        answer.body.add(StatusOf(e));
        // The answer must decode back equal to the message built, as the endpoint would send it.
        EXPECT_EQ(Decoded(Encode(answer)), answer);
    }

    // A Custom parameter is skipped with its length wherever it is: the message reads as if it
    // were not there.
    const Message plain = Decoded(good);
    // Once as ROSpec's first sub-parameter with ROSpec's length grown, and once at the end of the
    // message; both must decode equal to the plain message.
    EXPECT_EQ(Decoded(Insert(good, rospec + 10, custom, {rospec})), plain);
    EXPECT_EQ(Decoded(Insert(good, good.size(), custom)), plain);
}

TEST(LlrpCodec, EncoderRefusesValuesTheirFieldsCannotHold) {
    struct Case {
        const char* what;
        Node node;
    };
    // Each value is one step past its limit: 256 for a u8, -129 for an s8, 11 bytes where EPC-96
    // takes 12, 0x10000 for a u16 item, and 70000 characters for a text whose length a u16 must
    // hold.
    const Case cases[] = {
        {"bit field too wide", Node::Of("C1G2Read").set("MB", 4)},
        {"u8 too large", Node::Of("ROSpec").set("Priority", 256)},
        {"s8 too small",
         Node::Of("PeakRSSI").set("PeakRSSI", static_cast<std::uint64_t>(std::int64_t{-129}))},
        {"EPC-96 of 11 bytes", Node::Of("EPC_96").set("EPC", Bytes(11))},
        {"u16v item too large", Node::Of("C1G2Write").set_items("WriteData", {0x10000})},
        {"too long a text",
         Node::Of("LLRPStatus").set_text("ErrorDescription", std::string(70000, 'x'))},
    };
    for (const Case& c : cases) {
        Message m;
        m.body = Node::Of("RO_ACCESS_REPORT");
        // Each node is placed inside a TagReportData of an RO_ACCESS_REPORT, and the encoder must
        // throw rather than write the value.
        m.body.add(Node::Of("TagReportData").add(c.node));
        EXPECT_THROW(Encode(m), std::invalid_argument) << c.what;
    }
    // Unknown message and field names throw when the node is built or set, before any encoding.
    EXPECT_THROW(Node::Of("NO_SUCH_MESSAGE"), std::invalid_argument);
    EXPECT_THROW(Node::Of("ROSpec").set("NoSuchField", 1), std::invalid_argument);
}

}  // namespace
}  // namespace karvello::llrp

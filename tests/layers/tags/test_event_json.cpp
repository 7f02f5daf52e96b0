// The JSON form of reads and events: exact lines for each shape, and every line the writer
// makes here, with the examples of docs/events.md, checked against docs/events.schema.json by
// an independent JSON Schema validator (Ajv, run with Node.js).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "karvello/epc.h"
#include "karvello/json.h"
#include "support/hex_bytes.h"
#include "support/node_oracle.h"

namespace {

using karvello::Event;
using karvello::JsonOptions;
using karvello::Layout;
using karvello::Read;
using karvello::TagKey;
using karvello::TagTracker;
using karvello::TimePoint;
using karvello::test::Unhex;
using namespace std::chrono_literals;

// Helpers turn reads and events into JSON lines against the fixture's origin and append every line
// to all, so the schema test can validate the same writer output that the exact-line tests
// compare.
class EventJson : public ::testing::Test {
protected:
    // The JSON lines of the reads a data field gives under a layout, at origin + ms.
    std::vector<std::string> ReadLines(const char* layout, const std::string& field_hex, int ms,
                                       bool uri = false) {
        const std::vector<std::uint8_t> field = Unhex(field_hex);
        // Times are written relative to origin, so a read at origin + 1250 ms comes out as
        // "t":1250; the calls that expect uri, gtin and element_string fields pass uri as true.
        const JsonOptions o{origin, uri};
        std::vector<std::string> lines;
        // The layout text must parse, because the result is dereferenced unchecked; Split calls
        // back once per read, so a counted layout yields several lines in field order.
        Layout::Parse(layout)->Split(field, [&](const Read& r) {
            std::string line;
            // Every read split from one field gets the same timestamp.
            karvello::AppendJson(line, r, origin + std::chrono::milliseconds(ms), o);
            lines.push_back(line);
        });
        // Only this call's lines are returned, but all of them are also kept for the schema check.
        all.insert(all.end(), lines.begin(), lines.end());
        return lines;
    }
    // An event carries its own time, so only the options are passed; its "t" is still measured
    // from origin.
    std::string EventLine(const Event& e, bool uri = false) {
        std::string line;
        karvello::AppendJson(line, e, JsonOptions{origin, uri});
        all.push_back(line);
        return line;
    }

    // A nonzero origin shows that "t" is an offset: origin + 1250 ms prints 1250, not an absolute
    // time.
    TimePoint origin = TimePoint(5000s);
    std::vector<std::string> all;  // every line written, for the schema check
};

TEST_F(EventJson, ReadsInEveryShape) {
    // The JSON key order (type, t, epc, pc, tid, rssi, antenna, extra, then the URI group) is
    // fixed by the writer, not by the layout order; the RSSI byte C5 is signed, 197 - 256 = -59.
    EXPECT_EQ(ReadLines("pc epc rssi antenna tid:4 extra",
                        "3000 3074257BF7194E4000001A85 C5 02 E2801105 0102", 1250, true),
              std::vector<std::string>{
                  R"({"type":"read","t":1250,"epc":"3074257BF7194E4000001A85","pc":"3000",)"
                  R"("tid":"E2801105","rssi":-59,"antenna":2,"extra":"0102",)"
                  R"("uri":"urn:epc:id:sgtin:0614141.812345.6789","gtin":"80614141123458",)"
                  R"("element_string":"(01)80614141123458(21)6789"})"});
    // An SSCC has no GTIN; a serial with a quote is escaped in the element string.
    EXPECT_EQ(ReadLines("pc epc", "3000 3174257BF4499602D2000000", 0, true),
              std::vector<std::string>{
                  R"({"type":"read","t":0,"epc":"3174257BF4499602D2000000","pc":"3000",)"
                  R"("uri":"urn:epc:id:sscc:0614141.1234567890",)"
                  R"("element_string":"(00)106141412345678908"})"});
    // The URI is parsed and re-encoded to put a quote inside the EPC's serial; both results are
    // dereferenced unchecked. PC 6800 announces 0x6800 >> 11 = 13 words, 26 bytes of EPC.
    const auto quoted = karvello::epc::ParseUri("urn:epc:tag:sgtin-198:3.0614141.812345.a%22b");
    const std::string line =
        ReadLines("pc epc", "6800 " + karvello::test::Hex(*karvello::epc::Encode(*quoted)), 0, true)
            .at(0);
    // Only the end of the line is compared; the URI keeps the quote as %22, while the element
    // string carries a raw quote that JSON escapes as \".
    EXPECT_TRUE(line.ends_with(R"("uri":"urn:epc:id:sgtin:0614141.812345.a%22b",)"
                               R"("gtin":"80614141123458",)"
                               R"("element_string":"(01)80614141123458(21)a\"b"})"))
        << line;
    // PC 0x1200 has its XI bit set, so XPC_W1 8001 follows, and its high bit brings XPC_W2 0002;
    // both are written joined as "80010002". FD9B as a signed 16-bit value is -613, which is -61.3
    // dBm.
    EXPECT_EQ(ReadLines("pc epc rssi16", "1200 8001 0002 AABBCCDD FD9B", 3),
              std::vector<std::string>{
                  R"({"type":"read","t":3,"epc":"AABBCCDD","pc":"1200","xpc":"80010002",)"
                  R"("rssi":-61.3})"});
    // An ISO UII (toggle bit set) is not taken for a GS1 identity, and a non-GS1 EPC has no URI.
    EXPECT_EQ(ReadLines("pc epc", "3100 3074257BF7194E4000001A85", 0, true),
              std::vector<std::string>{
                  R"({"type":"read","t":0,"epc":"3074257BF7194E4000001A85","pc":"3100"})"});
    EXPECT_EQ(ReadLines("pc epc", "1000 E2801160", 0, true),
              std::vector<std::string>{R"({"type":"read","t":0,"epc":"E2801160","pc":"1000"})"});
    // PC 0000 announces an empty EPC, which is a valid read with "epc":"", not a raw one; a time
    // before origin is written as a negative "t".
    EXPECT_EQ(ReadLines("pc epc", "0000", -20),
              std::vector<std::string>{R"({"type":"read","t":-20,"epc":"","pc":"0000"})"});
    // If one counted record fails, the whole field becomes one raw read: "raw" and "problem"
    // replace epc and pc. Here the length byte 04 leaves only AABB of the four EPC bytes that PC
    // 1000 announces.
    EXPECT_EQ(ReadLines("count len pc epc", "02 04 1000 AABB", 7),
              std::vector<std::string>{
                  R"({"type":"read","t":7,"raw":"02041000AABB",)"
                  R"("problem":"the field ends inside the EPC the PC word announces"})"});
}

TEST_F(EventJson, EventsInEveryShape) {
    TimePoint now = origin;
    // The tracker reads its time from now through the lambda, so the test moves the clock by hand.
    TagTracker t({.key = TagKey::EpcAndTid, .absence = 1000ms, .report_window = 1000ms},
                 [&] { return now; });
    // Event times must be offsets from the tracker's own origin, so the first read at now gives t
    // = 0.
    origin = t.origin();
    std::vector<std::string> lines;
    const auto sink = [&](const Event& e) { lines.push_back(EventLine(e, true)); };
    const auto epc = Unhex("3074257BF7194E4000001A85");
    const auto tid = Unhex("E2801105");
    Read r;
    r.epc = epc;
    r.pc = 0x3000;
    r.tid = tid;
    r.rssi = -59.5F;
    r.antenna = 2;
    t.Add(r, sink);
    now += 250ms;
    r.rssi = -70.0F;
    r.tid = {};
    // Without an antenna, the second tag's lines have no "antenna" key; RSSI -70.0 is written as
    // -70.
    r.antenna.reset();
    t.Add(r, sink);
    // The clock is now at 2250 ms. The depart time is last read + absence, not the time of the
    // Poll: 0 + 1000 = 1000 and 250 + 1000 = 1250.
    now += 2000ms;
    t.Poll(sink);
    const std::string uri =
        R"("uri":"urn:epc:id:sgtin:0614141.812345.6789","gtin":"80614141123458",)"
        R"("element_string":"(01)80614141123458(21)6789")";
    // The tag's two reads: with its TID (t = 0) and without (t = 250).
    const std::string with_tid =
        R"("tid":"E2801105","first":0,"last":0,"reads":1,"rssi":-59.5,"rssi_peak":-59.5,)"
        R"("antenna":2,)";
    const std::string without_tid =
        R"("first":250,"last":250,"reads":1,"rssi":-70,"rssi_peak":-70,)";
    const auto line = [&](const std::string& type, int at, const std::string& read) {
        return R"({"type":")" + type + R"(","t":)" + std::to_string(at) +
               R"(,"epc":"3074257BF7194E4000001A85",)" + read + uri + "}";
    };
    // Each arrive is followed at once by its report in the same window, and the departures come in
    // the order they fell due.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         line("arrive", 0, with_tid),
                         line("report", 0, with_tid),
                         line("arrive", 250, without_tid),
                         line("report", 250, without_tid),
                         line("depart", 1000, with_tid),
                         line("depart", 1250, without_tid),
                     }));
    // Keyed by EPC and TID, the second read (no TID) is another tag, with its own report.
}

// Every line above and the examples in docs/events.md, through an independent validator.
TEST_F(EventJson, LinesAndDocumentedExamplesFitTheSchema) {
    KARVELLO_REQUIRE_NODE_ORACLE();
    ReadLines("pc epc rssi antenna tid:4 extra",
              "3000 3074257BF7194E4000001A85 C5 02 E2801105 0102", 1, true);
    ReadLines("count len pc epc rssi16 antenna",
              "02 06 1200 0001 AABB FD9B 01 04 1000 CCDD 0000 04", 2);
    // PC 3000 announces 12 bytes of EPC but only one byte follows, so this adds a raw line to the
    // schema check.
    ReadLines("pc epc", "3000 AA", 3);
    TimePoint now = origin;
    // The short absence, summary interval and report window make this loop emit summaries and
    // reports as well as arrivals and departures, so every event kind reaches the validator.
    TagTracker t({.absence = 100ms, .summary_every = 50ms, .report_window = 10ms},
                 [&] { return now; });
    origin = t.origin();
    const auto sink = [&](const Event& e) { EventLine(e, true); };
    const auto a = Unhex("3074257BF7194E4000001A85");
    const auto b = Unhex("E2801160600002054F5A1C01");
    // Two EPCs take turns every 20 ms; RSSI is set only when i % 3 == 0 and the antenna only when
    // i % 4 == 0, so lines with and without each optional field are produced.
    for (int i = 0; i < 10; ++i) {
        Read r;
        r.epc = i % 2 == 0 ? a : b;
        if (i % 3 == 0) r.rssi = -50.0F - static_cast<float>(i);
        if (i % 4 == 0) r.antenna = static_cast<std::uint8_t>(i);
        t.Add(r, sink);
        now += 20ms;
        t.Poll(sink);
    }
    // One second with no reads is far past the 100 ms absence, so the final Poll departs both
    // tags.
    now += 1s;
    t.Poll(sink);
    ASSERT_GT(all.size(), 10U);

    const std::string lines = testing::TempDir() + "karvello_event_lines.ndjson";
    {
        std::ofstream out(lines);
        for (const std::string& l : all) out << l << '\n';
    }
    // The validator gets the schema, the NDJSON file of lines and the documentation whose examples
    // it also checks.
    const auto run = karvello::test::RunNode(
        "validate_events.js", {std::string(KARVELLO_SOURCE_DIR) + "/docs/events.schema.json", lines,
                               std::string(KARVELLO_SOURCE_DIR) + "/docs/events.md"});
    EXPECT_EQ(run.status, 0) << run.output;
    // Both are required: a zero exit status and an output that counts no invalid line.
    EXPECT_NE(run.output.find(" 0 invalid"), std::string::npos) << run.output;
}

// The validator is a real check: lines that break the schema are refused.
TEST_F(EventJson, TheValidatorRefusesWhatTheSchemaForbids) {
    KARVELLO_REQUIRE_NODE_ORACLE();
    const std::string bad = testing::TempDir() + "karvello_event_bad.ndjson";
    {
        // Five lines, each meant to break the schema.
        std::ofstream out(bad);
        out << R"({"type":"read","t":1,"epc":"aabb","pc":"3000"})" << '\n'  // lower-case hex
            << R"({"type":"arrive","t":1,"epc":"AABB","first":1,"last":1,"reads":0})" << '\n'
            << R"({"type":"arrive","t":1,"epc":"AABB","first":1,"last":1,"reads":1,"rssi":-5})"
            << '\n'
            << R"({"type":"read","t":1,"raw":"AA"})" << '\n'
            << R"({"type":"leave","t":1,"epc":"AABB","first":1,"last":1,"reads":1})" << '\n';
    }
    const auto run = karvello::test::RunNode(
        "validate_events.js", {std::string(KARVELLO_SOURCE_DIR) + "/docs/events.schema.json", bad});
    EXPECT_EQ(run.status, 1) << run.output;
    // The exit status must be 1, and the count must show every line refused on its own, not only
    // the file as a whole.
    EXPECT_NE(run.output.find("0 valid, 5 invalid"), std::string::npos) << run.output;
}

}  // namespace

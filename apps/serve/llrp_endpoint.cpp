/*
 * Serves each configured reader as an LLRP endpoint over TCP, or over TLS when a certificate is
 * given. One thread per endpoint polls its listening socket, at most one client connection, and an
 * eventfd the hub signals when reads are queued. Incoming bytes are framed by the LLRP header,
 * decoded with the codec and passed to handlers that keep the reader's ROSpecs, AccessSpecs and
 * configuration across connections; a refusal is thrown as Refusal and answered with an
 * LLRPStatus. While an ROSpec runs, hub reads become report entries, and Tick drives stop
 * triggers, periodic starts and keepalives. Reports are encoded straight into the output buffer,
 * which Writable drains without blocking.
 */
#include "serve/llrp_endpoint.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Karvello_API2.h"
#include "karvello/reader.h"
#include "llrp/codec.h"
#include "serve/errors.h"
#include "serve/service.h"

namespace karvello::serve {

namespace {

using llrp::Node;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// What the reader answers in its capabilities: the module's four antenna ports, its power range
// in whole dBm, one C1G2 mode.
constexpr std::uint64_t kAntennas = 4;
// Whole dBm from 5 to 33, so the capabilities list 29 power levels: index 1 is 5 dBm and index 29
// is 33 dBm.
constexpr std::uint64_t kMinPowerDbm = 5;
constexpr std::uint64_t kMaxPowerDbm = 33;
constexpr std::size_t kHubQueue = 65536;
// A full batch makes Take return true, and Run then polls with no wait. A backlog is thus worked
// off in slices of 4096 while sockets and timers still get their turn.
constexpr std::size_t kTakeAtOnce = 4096;  // reads turned into reports before the loop looks around

// Event types of EventNotificationState.
constexpr std::uint16_t kEventROSpec = 2;
// Event types checked through EventOn before a notification is sent; a type the client never set
// stays off.
constexpr std::uint16_t kEventReaderException = 4;
constexpr std::uint16_t kEventAISpec = 6;

// A request refused: the LLRPStatus it is answered with.
struct Refusal {
    // Thrown by Refuse from any handler and caught in Handle. Handle answers it with the request's
    // own response, or with ERROR_MESSAGE, carrying StatusOf(why).
    llrp::DecodeError why;
};

// `path` lists parameter types from the message down to the one at fault, and `field` indexes that
// parameter's fields in table order (-1: none). StatusOf builds the nested
// ParameterError/FieldError from them.
[[noreturn]] void Refuse(std::uint16_t status, std::vector<std::uint16_t> path, std::string text,
                         int field = -1) {
    llrp::DecodeError e;
    e.status = status;
    e.path = std::move(path);
    e.text = std::move(text);
    e.field = field;
    throw Refusal{std::move(e)};
}

// Wall-clock time, not the steady Clock, because the value goes into UTC timestamps in reports and
// is compared with the reads' own timestamps.
std::uint64_t NowUtcMicros() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

Node Timestamp() {
    return Node::Of("UTCTimestamp").set("Microseconds", NowUtcMicros());
}

// ---- Reader operations as configured -------------------------------------------------------

struct ReportSpec {
    // ReportSpecOf accepts only 0, 1 and 2. Read and EndROSpec flush on any non-zero trigger;
    // EndAISpec flushes only on 1.
    std::uint8_t trigger = 2;  // Upon_N_Tags_Or_End_Of_ROSpec
    // With a non-zero trigger, Read flushes once this many distinct tags have entries. 0 means no
    // count: only the end of the spec sends the report.
    std::uint16_t n = 1;
    // ReportWriter reads its field values by index, so it must be a node of the
    // TagReportContentSelector type.
    Node selector;  // TagReportContentSelector
};

// The report content used when neither the configuration nor the ROSpec gives one. These seven
// fields are on; Node::Of leaves the others 0, so SpecIndex and InventoryParameterSpecID are off.
ReportSpec FactoryReportSpec() {
    ReportSpec r;
    r.selector = Node::Of("TagReportContentSelector");
    for (const char* f :
         {"EnableROSpecID", "EnableAntennaID", "EnablePeakRSSI", "EnableFirstSeenTimestamp",
          "EnableLastSeenTimestamp", "EnableTagSeenCount", "EnableAccessSpecID"})
        r.selector.set(f, 1);
    return r;
}

ReportSpec ReportSpecOf(const Node& n) {
    ReportSpec r;
    r.trigger = static_cast<std::uint8_t>(n.num("ROReportTrigger"));
    r.n = static_cast<std::uint16_t>(n.num("N"));
    // Dereferenced without a null check, so the node must hold a TagReportContentSelector.
    r.selector = *n.find("TagReportContentSelector");
    // Refuse throws, so a trigger above 2 never reaches the caller even though the fields were
    // copied first.
    if (r.trigger > 2)
        Refuse(llrp::kFieldError, {237},
               "ROReportTrigger " + std::to_string(r.trigger) + " is not defined", 0);
    return r;
}

// Rebuilds the parameter from the kept settings for GET_READER_CONFIG.
Node ReportSpecNode(const ReportSpec& r) {
    Node n = Node::Of("ROReportSpec");
    n.set("ROReportTrigger", r.trigger).set("N", r.n);
    n.add(r.selector);
    return n;
}

// A C1G2Filter as one of the module's select rules.
struct Select {
    // Memory bank of the mask. SelectsOf refuses bank 0, so the value is 1, 2 or 3.
    std::uint8_t bank = 1;
    std::uint8_t target = 4;  // Gen2: S0..S3 = 0..3, SL = 4
    std::uint8_t action = 0;  // Gen2 select action 0..7
    std::uint16_t pointer = 0;
    // Mask length in bits. SelectsOf refuses more than 255, so the value fits in a byte.
    std::uint8_t bits = 0;
    std::vector<std::uint8_t> mask;
    // 1 when the filter's T field is 2, otherwise 0.
    std::uint8_t truncate = 0;
};
// Also advertised as MaxNumSelectFiltersPerQuery in the capabilities. A fifth C1G2Filter is
// refused with OverflowParameter.
constexpr std::size_t kMaxSelects = 4;

// The filters of a C1G2InventoryCommand, as the module's select rules; `path` leads to it.
std::vector<Select> SelectsOf(const Node& command, std::vector<std::uint16_t> path) {
    // LLRP's state-unaware actions as Gen2 select actions on the SL flag.
    static constexpr std::uint8_t kUnaware[] = {0, 1, 2, 5, 4, 6};
    std::vector<Select> out;
    // The given path leads to the inventory command. This adds the filter's type, so each refusal
    // below names the filter, or, with one type more, its mask or action.
    path.push_back(331);
    for (const Node* f : command.all("C1G2Filter")) {
        if (out.size() == kMaxSelects)
            Refuse(llrp::kOverflowParameter, path,
                   "at most 4 C1G2Filters: the module keeps 4 select rules here");
        // Dereferenced without a check, so every C1G2Filter must hold a mask.
        const Node& m = *f->find("C1G2TagInventoryMask");
        Select sel;
        sel.bank = static_cast<std::uint8_t>(m.num("MB"));
        std::vector<std::uint16_t> mask_path = path;
        mask_path.push_back(332);
        if (sel.bank == 0)
            Refuse(llrp::kFieldError, mask_path,
                   "a select on the reserved bank (MB 0) is not possible: MB 1, 2 or 3", 0);
        // TagMask is a U1v field: `n` is the bit count and `bytes` holds the bits padded to whole
        // bytes.
        const llrp::Value& bits = m.field("TagMask");
        if (bits.n > 255)
            Refuse(llrp::kFieldError, mask_path, "the module's select masks are at most 255 bits",
                   3);
        sel.pointer = static_cast<std::uint16_t>(m.num("Pointer"));
        sel.bits = static_cast<std::uint8_t>(bits.n);
        sel.mask = bits.bytes;
        // The module's truncate flag is set only for T 2; every other T value leaves it 0.
        sel.truncate = f->num("T") == 2 ? 1 : 0;
        // A state-aware action wins when both are present. With neither action parameter, the rule
        // keeps its defaults, target SL (4) and action 0.
        if (const Node* aware = f->find("C1G2TagInventoryStateAwareFilterAction")) {
            const std::uint64_t target = aware->num("Target");
            const std::uint64_t action = aware->num("Action");
            if (target > 4 || action > 7) {
                path.push_back(333);
                Refuse(llrp::kFieldError, path, "Target 0..4 and Action 0..7", target > 4 ? 0 : 1);
            }
            // LLRP Target 0 becomes the module's 4, and Targets 1 to 4 become 0 to 3. For example,
            // Target 2 becomes 1.
            sel.target = static_cast<std::uint8_t>(target == 0 ? 4 : target - 1);
            sel.action = static_cast<std::uint8_t>(action);
        } else if (const Node* unaware = f->find("C1G2TagInventoryStateUnawareFilterAction")) {
            const std::uint64_t action = unaware->num("Action");
            if (action > 5) {
                path.push_back(334);
                Refuse(llrp::kFieldError, path, "Action 0..5", 0);
            }
            // kUnaware turns LLRP's six unaware actions into Gen2 select actions on SL. Action 3
            // becomes 5, action 4 stays 4, and action 5 becomes 6.
            sel.action = kUnaware[action];
        }
        out.push_back(std::move(sel));
    }
    return out;
}

// One AISpec's settings as RoSpecOf takes them. Tick reads the stop fields, and Read reads the
// antennas and the IPS ID.
struct AiSpec {
    // In Read, an empty list and a first entry of 0 both mean every antenna.
    std::vector<std::uint32_t> antennas;  // 0: all
    // 0 is Null, 1 Duration and 3 Tag_Observation. RoSpecOf refuses 2 (GPI) and anything above 3.
    std::uint8_t stop = 0;                // Null, Duration, -, Tag_Observation
    std::uint32_t duration = 0;
    // 0 stops after `tags` distinct tags. 1 stops when no new tag was seen for `quiet_ms`.
    std::uint8_t observation = 0;  // N tags, no new tag for T ms
    std::uint16_t tags = 0;
    std::uint16_t quiet_ms = 0;
    // The Tag_Observation limit in ms from the AISpec's start; 0 means none.
    std::uint32_t timeout = 0;
    // Copied into every report entry made while this AISpec runs.
    std::uint16_t ips_id = 0;
    std::vector<Select> selects;  // from its InventoryParameterSpecs' antenna configurations
};

struct RoSpec {
    std::uint32_t id = 0;
    // Only StartROSpec sets 2, and EndROSpec returns the spec to 1.
    std::uint8_t state = 0;  // Disabled, Inactive, Active
    // Kept as the client sent it, for GET_ROSPECS. List overwrites CurrentState only in a copy.
    Node node;               // as added (CurrentState kept up to date when sent)
    std::uint8_t start = 0;  // Null, Immediate, Periodic
    std::uint32_t offset = 0;
    std::uint32_t period = 0;
    std::uint8_t stop = 0;  // Null, Duration
    std::uint32_t duration = 0;
    std::vector<AiSpec> ai;
    std::optional<ReportSpec> report;
    // Steady-clock time at which Tick starts a periodic spec that is enabled and idle.
    Clock::time_point next_start{};  // Periodic
};

struct AccessSpec {
    std::uint32_t id = 0;
    bool enabled = false;
    // 0 matches any antenna; otherwise only reads from this antenna run the spec.
    std::uint16_t antenna = 0;
    // 0 matches whichever ROSpec is running.
    std::uint32_t rospec = 0;
    Node node;
    // Set only for an operation-count stop trigger, and then at least 1. RunAccess erases the spec
    // when the count reaches 0.
    std::uint16_t count = 0;  // operations left (0: no limit)
    // The tags it ran on in this run of the ROSpec: each tag once a run, so that the module's
    // inventory (stopped for each operation) goes on to the other tags.
    std::set<std::vector<std::uint8_t>> done;
};

// Checks an ROSpec against what this reader does and takes its settings.
RoSpec RoSpecOf(const Node& n) {
    // The ROSpec parameter's type number, used as the head of every refusal path here.
    const std::uint16_t kROSpec = 177;
    RoSpec s;
    s.id = static_cast<std::uint32_t>(n.num("ROSpecID"));
    if (s.id == 0) Refuse(llrp::kFieldError, {kROSpec}, "ROSpecID 0 is reserved (it means all)", 0);
    // A spec can only be added Disabled, because the state machine starts every spec there.
    if (n.num("CurrentState") != 0)
        Refuse(llrp::kFieldError, {kROSpec}, "an ROSpec is added Disabled (CurrentState 0)", 2);
    // The boundary spec and both its triggers are dereferenced without checks, so they must be
    // present.
    const Node& boundary = *n.find("ROBoundarySpec");
    const Node& start = *boundary.find("ROSpecStartTrigger");
    s.start = static_cast<std::uint8_t>(start.num("ROSpecStartTriggerType"));
    // Types above 2 need a GPI and are refused. Type 0 starts only on START_ROSPEC, 1 starts when
    // enabled, and 2 starts periodically.
    if (s.start > 2)
        Refuse(llrp::kFieldError, {kROSpec, 178, 179},
               "this reader has no GPI: start triggers Null, Immediate and Periodic only", 0);
    if (s.start == 2) {
        const Node* p = start.find("PeriodicTriggerValue");
        // A Period of 0 is refused in the same way as a missing PeriodicTriggerValue.
        if (p == nullptr || p->num("Period") == 0)
            Refuse(llrp::kMissingParameter, {kROSpec, 178, 179, 180},
                   "a Periodic start trigger needs a PeriodicTriggerValue with a Period");
        if (p->find("UTCTimestamp") != nullptr)
            Refuse(llrp::kUnsupportedParameter, {kROSpec, 178, 179, 180, 128},
                   "a periodic start at a UTC time is not supported: give an Offset");
        // Offset delays the first start after ENABLE_ROSPEC (see Enable); Period spaces the later
        // starts.
        s.offset = static_cast<std::uint32_t>(p->num("Offset"));
        s.period = static_cast<std::uint32_t>(p->num("Period"));
    }
    const Node& stop = *boundary.find("ROSpecStopTrigger");
    s.stop = static_cast<std::uint8_t>(stop.num("ROSpecStopTriggerType"));
    if (s.stop > 1)
        Refuse(llrp::kFieldError, {kROSpec, 178, 182},
               "this reader has no GPI: stop triggers Null and Duration only", 0);
    // Read for every stop type, but used only when the type is 1 (Duration).
    s.duration = static_cast<std::uint32_t>(stop.num("DurationTriggerValue"));
    if (s.stop == 1 && s.duration == 0)
        Refuse(llrp::kFieldError, {kROSpec, 178, 182}, "a Duration stop trigger of 0 ms", 1);
    if (n.find("RFSurveySpec") != nullptr)
        Refuse(llrp::kUnsupportedParameter, {kROSpec, 187}, "this reader does no RF survey");
    // Every AISpec becomes one AiSpec, in order, and Tick runs them one after another.
    for (const Node* a : n.all("AISpec")) {
        AiSpec ai;
        ai.antennas = a->field("AntennaIDs").items;
        // Antenna 0 passes, since it means all. Any number above kAntennas is refused with the
        // AISpec's path.
        for (std::uint32_t id : ai.antennas)
            if (id > kAntennas)
                Refuse(llrp::kFieldError, {kROSpec, 183},
                       "antenna " + std::to_string(id) + ": this reader has antennas 1 to 4", 0);
        const Node& t = *a->find("AISpecStopTrigger");
        ai.stop = static_cast<std::uint8_t>(t.num("AISpecStopTriggerType"));
        ai.duration = static_cast<std::uint32_t>(t.num("DurationTrigger"));
        if (ai.stop == 2)
            Refuse(llrp::kFieldError, {kROSpec, 183, 184}, "this reader has no GPI", 0);
        if (ai.stop > 3)
            Refuse(llrp::kFieldError, {kROSpec, 183, 184}, "unknown AISpec stop trigger", 0);
        if (ai.stop == 1 && ai.duration == 0)
            Refuse(llrp::kFieldError, {kROSpec, 183, 184}, "a Duration stop trigger of 0 ms", 1);
        if (ai.stop == 3) {
            const Node* o = t.find("TagObservationTrigger");
            if (o == nullptr)
                Refuse(llrp::kMissingParameter, {kROSpec, 183, 184, 185},
                       "a Tag_Observation stop trigger needs a TagObservationTrigger");
            ai.observation = static_cast<std::uint8_t>(o->num("TriggerType"));
            if (ai.observation > 1)
                Refuse(llrp::kFieldError, {kROSpec, 183, 184, 185},
                       "tag observation: N tags or no new tag within T ms only", 0);
            // NumberOfTags matters for TriggerType 0 and T for TriggerType 1; Timeout bounds both.
            ai.tags = static_cast<std::uint16_t>(o->num("NumberOfTags"));
            ai.quiet_ms = static_cast<std::uint16_t>(o->num("T"));
            ai.timeout = static_cast<std::uint32_t>(o->num("Timeout"));
        }
        for (const Node* ips : a->all("InventoryParameterSpec")) {
            if (ips->num("ProtocolID") != 1)
                Refuse(llrp::kFieldError, {kROSpec, 183, 186}, "this reader speaks EPC C1G2 only",
                       1);
            for (const Node* ac : ips->all("AntennaConfiguration")) {
                for (const Node* ic : ac->all("C1G2InventoryCommand")) {
                    // Each inventory command's filters become select rules. An AISpec may carry
                    // them in one command only, because the module holds one set of rules for all
                    // antennas. For example, filters for antenna 1 and again for antenna 2 are
                    // refused even if they are equal.
                    std::vector<Select> sel = SelectsOf(*ic, {kROSpec, 183, 186, 222, 330});
                    if (sel.empty()) continue;
                    if (!ai.selects.empty())
                        Refuse(llrp::kUnsupportedParameter, {kROSpec, 183, 186, 222, 330, 331},
                               "the module applies one set of select rules to all its antennas: "
                               "give the C1G2Filters in one AntennaConfiguration of the AISpec");
                    ai.selects = std::move(sel);
                }
            }
        }
        // The first InventoryParameterSpec's ID is reported for the whole AISpec. The pointer is
        // dereferenced without a check.
        ai.ips_id = static_cast<std::uint16_t>(
            a->find("InventoryParameterSpec")->num("InventoryParameterSpecID"));
        s.ai.push_back(std::move(ai));
    }
    // An ROSpec without an ROReportSpec reports with the endpoint's configured spec, through
    // ReportOf.
    if (const Node* r = n.find("ROReportSpec")) s.report = ReportSpecOf(*r);
    // Stored only after every check has passed.
    s.node = n;
    return s;
}

// One tag's line in the next report.
struct Entry {
    // The EPC bytes, which are also the key of entry_of.
    std::vector<std::uint8_t> epc;
    // Parsed from the read's pc text as hex; stays 0 when that text does not parse.
    std::uint16_t pc = 0;
    // The antenna of the tag's latest read.
    std::uint16_t antenna = 0;
    // Peak RSSI, the highest value among the reads; unset until a read carries one.
    std::optional<int> rssi;
    std::uint64_t first = 0;  // UTC microseconds
    std::uint64_t last = 0;
    std::uint32_t seen = 0;
    std::uint32_t rospec = 0;
    // The 1-based position of the AISpec within its ROSpec.
    std::uint16_t spec_index = 0;
    std::uint16_t ips_id = 0;
    // Non-zero only when RunAccess ran an AccessSpec on the tag. Only then are the AccessSpecID
    // and the op result written.
    std::uint32_t access_spec = 0;
    std::optional<Node> op_result;
};

// RO_ACCESS_REPORT written straight into a connection's output: the bytes the codec writes for
// the message tree of the same report (header, TagReportData TLVs holding their TV parameters),
// without building the tree, which takes dozens of allocations and name lookups per tag. The
// type numbers and the selector's fields are looked up in the codec's table once.
class ReportWriter {
public:
    // Built on first use. A function-local static is initialised once even when endpoint threads
    // race, and the writer is only read after that.
    static const ReportWriter& Get() {
        static const ReportWriter w;
        return w;
    }

    // Layout: the 10-byte header, then one TagReportData per entry. The length is written as 0 and
    // patched once every entry has been appended.
    void Write(std::vector<std::uint8_t>& out, std::uint32_t id, const ReportSpec& spec,
               const std::vector<Entry>& entries) const {
        const std::size_t at = out.size();
        // The first byte holds version 1 in bits 4 to 2 and the top two bits of the 10-bit message
        // type in bits 1 and 0. The second byte holds the type's low 8 bits. For a type 0x13D the
        // bytes are 0x05, 0x3D.
        out.push_back(static_cast<std::uint8_t>(1 << 2 | report_ >> 8));  // version 1
        out.push_back(static_cast<std::uint8_t>(report_));
        Put(out, 0, 4);  // the length, once known
        Put(out, id, 4);
        // Selector flags are read by the field indexes found in the constructor, and evaluated
        // once per report rather than once per tag.
        const auto on = [&](int field) {
            return spec.selector.fields[static_cast<std::size_t>(field)].n != 0;
        };
        const Flags f{on(rospec_on_), on(spec_index_on_), on(ips_on_),  on(antenna_on_),
                      on(rssi_on_),   on(first_on_),      on(last_on_), on(count_on_),
                      on(access_on_), PcBitsOn(spec)};
        for (const Entry& e : entries) Tag(out, e, f);
        // The message length counts from the start of the header. With two entries of 30 bytes, it
        // is 10 + 60 = 70.
        Patch(out, at + 2, out.size() - at, 4);
    }

private:
    struct Flags {
        bool rospec, spec_index, ips, antenna, rssi, first, last, count, access;
        int pc;  // C1G2_PC parameters a tag
    };

    // Looks up every type and selector field by name. The results are dereferenced, so the table
    // must hold all of these names.
    ReportWriter() {
        const llrp::Table& t = llrp::Table::Get();
        const auto type = [&](const char* name) { return t.Named(name)->type; };
        report_ = type("RO_ACCESS_REPORT");
        tag_ = type("TagReportData");
        epc_data_ = type("EPCData");
        // TV types are below 128, so the narrowing casts keep them whole.
        epc96_ = static_cast<std::uint8_t>(type("EPC_96"));
        rospec_ = static_cast<std::uint8_t>(type("ROSpecID"));
        spec_index_ = static_cast<std::uint8_t>(type("SpecIndex"));
        ips_ = static_cast<std::uint8_t>(type("InventoryParameterSpecID"));
        antenna_ = static_cast<std::uint8_t>(type("AntennaID"));
        rssi_ = static_cast<std::uint8_t>(type("PeakRSSI"));
        first_ = static_cast<std::uint8_t>(type("FirstSeenTimestampUTC"));
        last_ = static_cast<std::uint8_t>(type("LastSeenTimestampUTC"));
        count_ = static_cast<std::uint8_t>(type("TagSeenCount"));
        pc_ = static_cast<std::uint8_t>(type("C1G2_PC"));
        access_ = static_cast<std::uint8_t>(type("AccessSpecID"));
        const llrp::TypeDef& sel = *t.Named("TagReportContentSelector");
        rospec_on_ = sel.Field("EnableROSpecID");
        spec_index_on_ = sel.Field("EnableSpecIndex");
        ips_on_ = sel.Field("EnableInventoryParameterSpecID");
        antenna_on_ = sel.Field("EnableAntennaID");
        rssi_on_ = sel.Field("EnablePeakRSSI");
        first_on_ = sel.Field("EnableFirstSeenTimestamp");
        last_on_ = sel.Field("EnableLastSeenTimestamp");
        count_on_ = sel.Field("EnableTagSeenCount");
        access_on_ = sel.Field("EnableAccessSpecID");
        epc_selector_ = t.Named("C1G2EPCMemorySelector");
        pc_bits_on_ = epc_selector_->Field("EnablePCBits");
    }

    // Big-endian: the most significant of the `size` low bytes comes first. Put(out, 0x1234, 2)
    // appends 0x12, 0x34.
    static void Put(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t size) {
        for (std::size_t k = size; k-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    }
    // Overwrites bytes already appended, in the same big-endian order as Put.
    static void Patch(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v,
                      std::size_t size) {
        for (std::size_t k = 0; k < size; ++k)
            out[at + k] = static_cast<std::uint8_t>(v >> (8 * (size - 1 - k)));
    }
    // A TV parameter: its type with the top bit set, then its one field.
    static void Tv(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint64_t v,
                   std::size_t size) {
        // A TV parameter is marked by the top bit of its first byte, while a TLV starts with a
        // 16-bit type.
        out.push_back(static_cast<std::uint8_t>(0x80 | type));
        Put(out, v, size);
    }

    // A C1G2_PC for each C1G2EPCMemorySelector that asks for the PC bits: how many of them.
    int PcBitsOn(const ReportSpec& spec) const {
        // Counts selector children whose def is the C1G2EPCMemorySelector and whose EnablePCBits
        // is set. Zero children give 0.
        int n = 0;
        for (const Node& c : spec.selector.children)
            if (c.def == epc_selector_ && c.fields[static_cast<std::size_t>(pc_bits_on_)].n != 0)
                ++n;
        return n;
    }

    // TagReportData is a TLV: its type, a 16-bit length patched at the end, then the EPC and the
    // TV parameters in a fixed order.
    void Tag(std::vector<std::uint8_t>& out, const Entry& e, const Flags& f) const {
        const std::size_t at = out.size();
        Put(out, tag_, 2);
        Put(out, 0, 2);  // the length, once known
        // A 96-bit EPC goes out as the TV EPC_96 (1 + 12 bytes); any other length goes out as the
        // TLV EPCData.
        if (e.epc.size() == 12) {
            out.push_back(static_cast<std::uint8_t>(0x80 | epc96_));
            out.insert(out.end(), e.epc.begin(), e.epc.end());
        } else {
            Put(out, epc_data_, 2);
            // The TLV length covers its 4-byte header, the 2-byte bit count and the EPC. An 8-byte
            // EPC gives a length of 14 and a bit count of 64.
            Put(out, 6 + e.epc.size(), 2);
            Put(out, e.epc.size() * 8, 2);
            out.insert(out.end(), e.epc.begin(), e.epc.end());
        }
        if (f.rospec) Tv(out, rospec_, e.rospec, 4);
        if (f.spec_index) Tv(out, spec_index_, e.spec_index, 2);
        if (f.ips) Tv(out, ips_, e.ips_id, 2);
        if (f.antenna) Tv(out, antenna_, e.antenna, 2);
        // PeakRSSI is written only when some read carried one. The clamp and cast give the signed
        // byte, so -60 becomes 0xC4.
        if (f.rssi && e.rssi)
            Tv(out, rssi_, static_cast<std::uint8_t>(std::clamp(*e.rssi, -128, 127)), 1);
        if (f.first) Tv(out, first_, e.first, 8);
        if (f.last) Tv(out, last_, e.last, 8);
        // TagSeenCount has 16 bits, so any count above 65535 is written as 65535.
        if (f.count) Tv(out, count_, std::min<std::uint32_t>(e.seen, 0xffff), 2);
        // One C1G2_PC per memory selector that asked for PC bits; with none, no PC is written.
        for (int i = 0; i < f.pc; ++i) Tv(out, pc_, e.pc, 2);
        // An AccessSpec's ID and result appear only for a tag it ran on.
        if (e.access_spec != 0) {
            if (f.access) Tv(out, access_, e.access_spec, 4);
            if (e.op_result) OpResult(out, *e.op_result);
        }
        // The length of this TagReportData, from its own type field to its last parameter.
        Patch(out, at + 2, out.size() - at, 2);
    }

    // An AccessSpec's result (rare: each tag once per run of its ROSpec) as the codec writes
    // it: the one parameter of a message, its header left out.
    void OpResult(std::vector<std::uint8_t>& out, const Node& result) const {
        llrp::Message m;
        m.body = Node::Of("RO_ACCESS_REPORT");
        m.body.add(result);
        const std::vector<std::uint8_t> bytes = llrp::Encode(m);
        // Encodes a message holding only the result and copies what follows its header, so the
        // result's bytes are exactly the codec's.
        out.insert(out.end(), bytes.begin() + llrp::kHeaderSize, bytes.end());
    }

    // Type numbers found by name in the constructor. The TV ones are single bytes, as Tv writes
    // them.
    std::uint16_t report_ = 0;
    std::uint16_t tag_ = 0;
    std::uint16_t epc_data_ = 0;
    std::uint8_t epc96_ = 0, rospec_ = 0, spec_index_ = 0, ips_ = 0, antenna_ = 0, rssi_ = 0,
                 first_ = 0, last_ = 0, count_ = 0, pc_ = 0, access_ = 0;
    // Indexes into the fields vector of a TagReportContentSelector, or of a C1G2EPCMemorySelector
    // for pc_bits_on_.
    int rospec_on_ = 0, spec_index_on_ = 0, ips_on_ = 0, antenna_on_ = 0, rssi_on_ = 0,
        first_on_ = 0, last_on_ = 0, count_on_ = 0, access_on_ = 0, pc_bits_on_ = 0;
    // Compared by pointer with each selector child's def, so children of another type are not
    // counted.
    const llrp::TypeDef* epc_selector_ = nullptr;
};

// The bytes of a hex string (an odd last digit is left out); false for a character that is no
// hex digit.
bool FromHex(std::string_view hex, std::vector<std::uint8_t>& out) {
    // For example, "e28011" gives {0xE2, 0x80, 0x11}, "abc" gives {0xAB} with the odd digit
    // dropped, and "zz" returns false with `out` already cleared.
    const auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    out.clear();
    // The bound i + 1 < size stops before a lone last digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return true;
}

// What a report needs of a read, picked from the read's JSON object (its top-level keys) while
// it is parsed: no tree of it is built, for thousands of reads a second. Kept by its endpoint
// and reset for each read, so that its strings keep their storage.
class ReadFields final : public nlohmann::json_sax<nlohmann::json> {
public:
    // Hex text of the tag's EPC, turned into bytes by FromHex in Read.
    std::string epc;  // empty: none (or not a string)
    std::string pc;
    // A number of any JSON type is stored here as a double. Read multiplies ts by 1000 to get
    // microseconds, so ts is taken as milliseconds.
    std::optional<double> antenna;
    std::optional<double> ts;
    std::optional<double> rssi;

    // False when the text is no JSON.
    bool Parse(const std::string& json) {
        // Every field is cleared first, so a key missing from this read cannot keep the previous
        // read's value.
        epc.clear();
        pc.clear();
        antenna.reset();
        ts.reset();
        rssi.reset();
        depth_ = 0;
        key_ = Key::Other;
        // sax_parse drives the callbacks below, and it returns false when parse_error returns
        // false.
        return nlohmann::json::sax_parse(json, this);
    }

    bool null() override { return true; }
    bool boolean(bool /*value*/) override { return true; }
    bool number_integer(number_integer_t v) override { return Number(static_cast<double>(v)); }
    bool number_unsigned(number_unsigned_t v) override { return Number(static_cast<double>(v)); }
    bool number_float(number_float_t v, const string_t& /*text*/) override { return Number(v); }
    // Only strings directly in the top-level object count. In {"epc":"E2","x":{"epc":"FF"}}, E2 is
    // kept, because the nested one is at depth 2.
    bool string(string_t& v) override {
        if (depth_ == 1 && key_ == Key::Epc) epc = v;
        if (depth_ == 1 && key_ == Key::Pc) pc = v;
        return true;
    }
    bool binary(binary_t& /*value*/) override { return true; }
    // Objects and arrays both add a level, so values inside a top-level array are skipped as well.
    bool start_object(std::size_t /*elements*/) override {
        ++depth_;
        return true;
    }
    // The key is kept until the next top-level key. A nested key leaves it as it is; nested values
    // sit at depth 2 or more and are ignored anyway.
    bool key(string_t& k) override {
        if (depth_ == 1)
            key_ = k == "epc"       ? Key::Epc
                   : k == "pc"      ? Key::Pc
                   : k == "antenna" ? Key::Antenna
                   : k == "ts"      ? Key::Ts
                   : k == "rssi"    ? Key::Rssi
                                    : Key::Other;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t /*elements*/) override {
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const nlohmann::detail::exception& /*error*/) override {
        // Returning false ends the parse, and Parse reports the text as no JSON.
        return false;
    }

private:
    enum class Key { Other, Epc, Pc, Antenna, Ts, Rssi };
    // Numbers count only at depth 1, under the key last seen there.
    bool Number(double v) {
        if (depth_ != 1) return true;
        if (key_ == Key::Antenna) antenna = v;
        if (key_ == Key::Ts) ts = v;
        if (key_ == Key::Rssi) rssi = v;
        return true;
    }
    int depth_ = 0;
    Key key_ = Key::Other;
};

// Written by the endpoint's thread and read by Metrics on another thread. They are atomics with
// relaxed order because each value stands alone.
struct Counters {
    std::atomic<std::uint64_t> connections{0};
    std::atomic<std::uint64_t> refused{0};  // a second client
    std::atomic<std::uint64_t> messages_in{0};
    std::atomic<std::uint64_t> messages_out{0};
    std::atomic<std::uint64_t> malformed{0};  // answered with ERROR_MESSAGE or a status
    std::atomic<std::uint64_t> unsupported{0};
    std::atomic<std::uint64_t> oversize{0};
    std::atomic<std::uint64_t> timeouts{0};  // a message begun and never finished
    std::atomic<std::uint64_t> reports{0};
    std::atomic<std::uint64_t> reports_dropped{0};
    // A gauge of 0 or 1: Accept adds one and Drop subtracts one.
    std::atomic<int> clients{0};
};

// The counters as metric families, in the order /metrics lists them (after the clients gauge).
struct CounterFamily {
    const char* name;
    const char* help;
    // A pointer to member; Metrics reads (c.*count) for each endpoint's Counters.
    std::atomic<std::uint64_t> Counters::*count;
};
// One row per member of Counters except the clients gauge, which Metrics writes first.
constexpr CounterFamily kCounterFamilies[] = {
    {"karvello_llrp_connections_total", "LLRP connections accepted", &Counters::connections},
    {"karvello_llrp_refused_total", "LLRP connections refused: a client was connected already",
     &Counters::refused},
    {"karvello_llrp_messages_in_total", "LLRP messages received", &Counters::messages_in},
    {"karvello_llrp_messages_out_total", "LLRP messages sent", &Counters::messages_out},
    {"karvello_llrp_malformed_total", "LLRP messages refused as malformed or invalid",
     &Counters::malformed},
    {"karvello_llrp_unsupported_total", "LLRP messages of a type this reader does not support",
     &Counters::unsupported},
    {"karvello_llrp_oversize_total", "LLRP messages over the size limit, skipped",
     &Counters::oversize},
    {"karvello_llrp_timeouts_total", "LLRP connections cut off in the middle of a message",
     &Counters::timeouts},
    {"karvello_llrp_reports_total", "RO_ACCESS_REPORT messages sent", &Counters::reports},
    {"karvello_llrp_reports_dropped_total",
     "LLRP reports and events dropped: the client did not read them", &Counters::reports_dropped},
};

}  // namespace

// ---- One endpoint: a listening socket, at most one client, the reader's LLRP state ----------

struct Endpoint {
    LlrpEndpointConfig config;
    Reader* reader = nullptr;
    Hub* hub = nullptr;
    // Points at the server's options, held in the same Impl as the endpoints.
    const LlrpOptions* options = nullptr;
    // -1 until Start; Stop closes it after the thread has ended.
    int listen_fd = -1;
    // The port actually bound, which differs from the configured one when that is 0.
    int bound_port = 0;
    Counters counters;

    // Shared by every endpoint and freed by Stop.
    SSL_CTX* tls = nullptr;  // LLRP over TLS: every connection of the endpoint

    // The client.
    int fd = -1;
    // Null for plain TCP.
    SSL* ssl = nullptr;
    bool write_needs_read = false;  // a TLS write waits for the peer's bytes, not for room

    // Connections turned away (a client was connected): told why, then closed; at most a few
    // at a time, each for a few seconds at most.
    struct Rejected {
        int fd = -1;
        SSL* ssl = nullptr;
        std::vector<std::uint8_t> bytes;
        std::size_t sent = 0;
        // Accept gives each rejected connection three seconds; Rejects closes it then even if
        // bytes are left.
        Clock::time_point deadline;
    };
    // Holds at most 8 entries; any further connection that arrives while 8 wait is closed at once.
    std::vector<Rejected> rejects;
    // Bytes received but not yet a whole message. Frames erases what it handled.
    std::vector<std::uint8_t> in;
    std::size_t skip = 0;  // bytes of an oversize message still to drop
    // Encoded messages waiting to be written; the first out_sent bytes have already gone out.
    std::vector<std::uint8_t> out;
    std::size_t out_sent = 0;
    bool closing = false;  // close once `out` is written
    std::optional<Clock::time_point>
        closing_since;  // a client that does not read is not waited for
    // Set while bytes of an unfinished message, or of an oversize skip, remain. Run closes the
    // connection once this is older than the partial timeout.
    std::optional<Clock::time_point> partial_since;
    // Exists only while a client is connected.
    std::shared_ptr<Subscriber> sub;
    // Written by the hub when a read is queued for this endpoint: its thread sleeps in poll()
    // until then, instead of looking at the queue on a clock.
    int sub_fd = -1;
    std::vector<MessagePtr> batch;  // what one Take took (kept for its storage)
    ReadFields read_fields;         // of the read being turned into a report line
    // The message ID for reader-initiated messages: events, reports and keepalives.
    std::uint32_t next_id = 1;

    // LLRP state: the reader's configuration and specs, kept across connections.
    std::map<std::uint32_t, RoSpec> rospecs;
    // Ordered by ID, so RunAccess tries AccessSpecs in ascending ID order.
    std::map<std::uint32_t, AccessSpec> access;
    ReportSpec report = FactoryReportSpec();
    // Event types the client set; a type missing here counts as off.
    std::map<std::uint16_t, bool> events;
    // 0 means no keepalives.
    std::uint32_t keepalive_ms = 0;
    Clock::time_point next_keepalive{};
    std::uint8_t access_report_trigger = 0;
    bool hold_events = false;
    // Incremented by each SET_READER_CONFIG that passes all its checks and reported as
    // LLRPConfigurationStateValue. It starts at 1, and FactoryReset leaves it as it is.
    std::uint32_t config_state = 1;

    // The running ROSpec.
    std::uint32_t active = 0;
    // An index into the active spec's ai; meaningful only while active is non-zero.
    std::size_t ai_index = 0;
    Clock::time_point rospec_started{};
    Clock::time_point ai_started{};
    Clock::time_point last_new_tag{};
    // The distinct EPCs of the current AISpec, for the tag observation trigger. StartAISpec clears
    // it.
    std::vector<std::vector<std::uint8_t>> ai_seen;
    // True only when this endpoint switched the inventory on, so EndROSpec stops only an inventory
    // it started.
    bool started_inventory = false;
    bool selects_applied = false;      // the module holds select rules of an AISpec
    std::uint64_t accept_from_us = 0;  // reads collected before this (UTC us) are not reported
    // Tags for the next report, in first-seen order. entry_of maps an EPC to its index, and Flush
    // clears both together.
    std::vector<Entry> entries;
    std::map<std::vector<std::uint8_t>, std::size_t> entry_of;

    // ---- Sending

    // Whether a message may go into the output: a client is there and takes what it is sent.
    bool Room(bool report_like) {
        if (fd < 0 || closing) return false;
        // A report or event is dropped and counted once more than max_output bytes wait. Beyond
        // twice that, any message closes the connection instead. With max_output 1 MB, a report is
        // dropped at 1.5 MB pending but a response still goes in; at 2.1 MB the response marks the
        // connection closing.
        if (report_like && out.size() - out_sent > options->max_output) {
            counters.reports_dropped.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        if (out.size() - out_sent > 2 * options->max_output) {
            // A client that sends requests and never reads the answers: no more of them.
            closing = true;
            return false;
        }
        return true;
    }
    void Send(Node body, std::uint32_t id, bool report_like = false) {
        if (!Room(report_like)) return;
        llrp::Message m;
        m.id = id;
        m.body = std::move(body);
        // Only appends to `out`; Writable, called from Run's loop, writes it to the socket.
        llrp::Encode(m, out);
        counters.messages_out.fetch_add(1, std::memory_order_relaxed);
    }
    void Notify(Node data_param) {
        Node n = Node::Of("READER_EVENT_NOTIFICATION");
        Node d = Node::Of("ReaderEventNotificationData");
        d.add(Timestamp());
        d.add(std::move(data_param));
        n.add(std::move(d));
        // Events take a reader-chosen ID and count as report-like, so Room may drop them when the
        // client falls behind.
        Send(std::move(n), next_id++, true);
    }
    bool EventOn(std::uint16_t type) const {
        const auto it = events.find(type);
        return it != events.end() && it->second;
    }
    void Answer(std::string_view response, std::uint32_t id, Node status) {
        Node r = Node::Of(response);
        r.add(std::move(status));
        Send(std::move(r), id);
    }
    void Ok(std::string_view response, std::uint32_t id) {
        // A success status with an empty description.
        Answer(response, id, llrp::StatusOf(llrp::kSuccess, ""));
    }

    // ---- Connection

    SSL* NewTls(int client) const {
        // Null when the endpoint serves plain TCP. The handshake is not run here: with the accept
        // state set, the first SSL_read or SSL_write runs it.
        if (tls == nullptr) return nullptr;
        SSL* t = SSL_new(tls);
        SSL_set_fd(t, client);
        SSL_set_accept_state(t);
        // Partial writes let Writable advance out_sent by what went out. The moving buffer lets a
        // retried write pass a different pointer after `out` grew or was compacted.
        SSL_set_mode(t, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        return t;
    }

    // Plain or TLS reads and writes; -1 with errno EAGAIN when the call must wait.
    static ssize_t Io(int sock, SSL* t, void* rbuf, const void* wbuf, std::size_t n,
                      bool* needs_read = nullptr) {
        if (t == nullptr) {
            return rbuf != nullptr ? recv(sock, rbuf, n, MSG_DONTWAIT)
                                   : send(sock, wbuf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        ERR_clear_error();
        // SSL_read and SSL_write take an int count, so one call moves at most 1 MiB.
        const int len = static_cast<int>(std::min<std::size_t>(n, 1 << 20));
        const int r = rbuf != nullptr ? SSL_read(t, rbuf, len) : SSL_write(t, wbuf, len);
        if (r > 0) return r;
        const int e = SSL_get_error(t, r);
        // Tells Writable that a write waits for the peer's bytes, so it is not retried on POLLOUT
        // alone.
        if (needs_read != nullptr) *needs_read = e == SSL_ERROR_WANT_READ;
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            errno = EAGAIN;
            return -1;
        }
        // A clean TLS close on a read returns 0, as recv does at end of stream; every other
        // failure returns -1 with EIO.
        if (e == SSL_ERROR_ZERO_RETURN && rbuf != nullptr) return 0;
        errno = EIO;
        return -1;
    }

    void Accept(int client) {
        if (fd >= 0) {
            // One client at a time: the newcomer is told why and closed.
            counters.refused.fetch_add(1, std::memory_order_relaxed);
            // With 8 rejected connections still being written, a further one is closed without a
            // word.
            if (rejects.size() >= 8) {
                close(client);
                return;
            }
            llrp::Message m;
            m.body = Node::Of("READER_EVENT_NOTIFICATION");
            Node d = Node::Of("ReaderEventNotificationData");
            d.add(Timestamp());
            d.add(Node::Of("ConnectionAttemptEvent").set("Status", 2));
            m.body.add(std::move(d));
            // The rejected connection gets its own TLS object, so on a TLS endpoint the notice is
            // sent encrypted.
            rejects.push_back(
                {client, NewTls(client), llrp::Encode(m), 0, Clock::now() + Ms(3000)});
            // Tries to write the notice at once; what does not fit is retried from Run.
            Rejects(Clock::now());
            return;
        }
        fd = client;
        ssl = NewTls(client);
        write_needs_read = false;
        // Every per-connection buffer and flag is reset, while the LLRP state (specs and
        // configuration) is kept.
        closing_since.reset();
        in.clear();
        out.clear();
        out_sent = 0;
        skip = 0;
        closing = false;
        partial_since.reset();
        counters.connections.fetch_add(1, std::memory_order_relaxed);
        counters.clients.fetch_add(1, std::memory_order_relaxed);
        // Reads are queued for this endpoint from here on. The eventfd is created once and reused
        // across connections.
        sub = hub->Subscribe(config.reader, kHubQueue);
        if (sub_fd < 0) sub_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        sub->WakeOn(sub_fd);
        // The client's first message is a ConnectionAttemptEvent with Status 0, sent whatever the
        // event settings are.
        Notify(Node::Of("ConnectionAttemptEvent").set("Status", 0));
        // With keepalive_ms 0 this time is never used, because Tick looks at it only when
        // keepalives are on.
        next_keepalive = Clock::now() + Ms(keepalive_ms);
    }

    // Writes to the turned-away connections what they are owed, closes those done or late.
    void Rejects(Clock::time_point now) {
        // Each rejected connection is written until it blocks. It is closed when all is sent, when
        // its deadline has passed, or when the write failed with anything but EAGAIN.
        for (std::size_t i = 0; i < rejects.size();) {
            Rejected& r = rejects[i];
            while (r.sent < r.bytes.size()) {
                const ssize_t n =
                    Io(r.fd, r.ssl, nullptr, r.bytes.data() + r.sent, r.bytes.size() - r.sent);
                if (n <= 0) break;
                r.sent += static_cast<std::size_t>(n);
            }
            if (r.sent == r.bytes.size() || now >= r.deadline ||
                (errno != EAGAIN && r.sent < r.bytes.size())) {
                if (r.ssl != nullptr) {
                    SSL_shutdown(r.ssl);
                    SSL_free(r.ssl);
                }
                close(r.fd);
                rejects.erase(rejects.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }

    void Drop() {
        if (fd < 0) return;
        if (ssl != nullptr) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ssl = nullptr;
        }
        close(fd);
        // fd becomes -1 before the running ROSpec is ended below. EndROSpec therefore sends no
        // final report or events into a buffer that is cleared next.
        fd = -1;
        counters.clients.fetch_sub(1, std::memory_order_relaxed);
        // The wake descriptor is cleared before unsubscribing; sub_fd itself stays open for the
        // next client, and Stop closes it.
        if (sub) {
            sub->WakeOn(-1);
            hub->Unsubscribe(sub);
        }
        sub.reset();
        // Without a client nobody takes the reports: the running ROSpec stops.
        if (active != 0) EndROSpec(false);
        in.clear();
        out.clear();
        out_sent = 0;
    }

    // Reads what the client sent and answers every whole message.
    void Readable() {
        // 16 KiB per call; the loop reads until the socket would block.
        std::uint8_t buf[16384];
        while (fd >= 0) {
            const ssize_t n = Io(fd, ssl, buf, nullptr, sizeof buf);
            if (n == 0) {
                Drop();
                return;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) Drop();
                break;
            }
            std::size_t at = 0;
            const auto got = static_cast<std::size_t>(n);
            // Bytes still owed to a skipped oversize message are dropped before anything is
            // buffered. With skip 100 and 300 bytes read, the last 200 are kept.
            if (skip > 0) {
                at = std::min(skip, got);
                skip -= at;
            }
            in.insert(in.end(), buf + at, buf + got);
            Frames();
            // After CLOSE_CONNECTION or a fatal framing error, nothing more is read.
            if (closing) break;
        }
        // The partial-message clock starts at the first leftover and is not restarted by later
        // bytes, so a message sent slowly in pieces is still cut off.
        if (in.empty() && skip == 0) {
            partial_since.reset();
        } else if (!partial_since) {
            partial_since = Clock::now();
        }
    }

    void Frames() {
        std::size_t at = 0;
        // Loops while a whole header is buffered. `at` marks the next unhandled message, and
        // everything before it is erased once at the end.
        while (!closing && in.size() - at >= llrp::kHeaderSize) {
            const llrp::Header h = llrp::ReadHeader(std::span(in).subspan(at));
            // Without a valid length, the start of the next message cannot be found.
            if (h.length < llrp::kHeaderSize) {
                // Nothing after it can be found: the connection cannot go on.
                counters.malformed.fetch_add(1, std::memory_order_relaxed);
                Error(h.id, llrp::kParameterError,
                      "message length " + std::to_string(h.length) +
                          " is less than its 10-byte header: closing the connection");
                closing = true;
                break;
            }
            if (h.length > options->max_message) {
                counters.oversize.fetch_add(1, std::memory_order_relaxed);
                Error(h.id, llrp::kParameterError,
                      "message of " + std::to_string(h.length) +
                          " bytes: this reader takes at most " +
                          std::to_string(options->max_message));
                // The oversize message is answered and the rest of it is skipped. With a length of
                // 2,000,000 and 16,384 bytes buffered, skip becomes 1,983,616 and the buffer is
                // emptied.
                const std::size_t have = in.size() - at;
                skip = h.length - have;
                at = in.size();
                break;
            }
            // Not yet complete; wait for more bytes.
            if (in.size() - at < h.length) break;
            // The span covers exactly one message, header included, as Decode requires.
            Handle(std::span(in).subspan(at, h.length));
            at += h.length;
        }
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
        if (in.empty()) partial_since.reset();
    }

    void Error(std::uint32_t id, std::uint16_t status, const std::string& text) {
        Answer("ERROR_MESSAGE", id, llrp::StatusOf(status, text));
    }

    void Handle(std::span<const std::uint8_t> bytes) {
        counters.messages_in.fetch_add(1, std::memory_order_relaxed);
        llrp::Message m;
        llrp::DecodeError e;
        if (!llrp::Decode(bytes, m, e)) {
            counters.malformed.fetch_add(1, std::memory_order_relaxed);
            const llrp::Header h = llrp::ReadHeader(bytes);
            // A known request that is malformed is answered with its own response; anything
            // else with ERROR_MESSAGE.
            const llrp::TypeDef* def = llrp::Table::Get().Message(h.type);
            const std::string response = def != nullptr ? Response(def->name) : "";
            // A known request type with a response in the table, sent with version 1, gets that
            // response with the status. So ADD_ROSPEC with a bad field gets ADD_ROSPEC_RESPONSE,
            // while an unknown type or another version gets ERROR_MESSAGE.
            Answer(response.empty() || h.version != 1 ? "ERROR_MESSAGE" : response, h.id,
                   llrp::StatusOf(e));
            return;
        }
        const std::string name(m.body.name());
        const std::string response = Response(name);
        try {
            if (!Dispatch(name, m)) {
                counters.unsupported.fetch_add(1, std::memory_order_relaxed);
                Error(m.id, llrp::kUnsupportedMessage, name + " is not supported by this reader");
            }
        } catch (const Refusal& r) {
            counters.malformed.fetch_add(1, std::memory_order_relaxed);
            Answer(response.empty() ? "ERROR_MESSAGE" : response, m.id, llrp::StatusOf(r.why));
        } catch (const std::exception& x) {
            // A fault of this reader, not of the request: said as such, and the service goes on.
            std::cerr << "karvello: LLRP " << config.reader << ": " << name << ": " << x.what()
                      << std::endl;
            Answer(response.empty() ? "ERROR_MESSAGE" : response, m.id,
                   llrp::StatusOf(llrp::kDeviceError, std::string("reader error: ") + x.what()));
        }
    }

    // The response message of a request, or empty.
    static std::string Response(const std::string& request) {
        // Every response other than CLOSE_CONNECTION_RESPONSE is the request name plus _RESPONSE,
        // if the table knows that name. GET_ROSPECS gives GET_ROSPECS_RESPONSE; a name without
        // such a type gives an empty string.
        if (request == "CLOSE_CONNECTION") return "CLOSE_CONNECTION_RESPONSE";
        const std::string r = request + "_RESPONSE";
        return llrp::Table::Get().Named(r) != nullptr ? r : "";
    }

    bool Dispatch(const std::string& name, const llrp::Message& m) {
        // Each handler sends its own response or throws a Refusal. Ok is reached only after the
        // handler has returned.
        const Node& b = m.body;
        if (name == "GET_READER_CAPABILITIES") {
            Capabilities(m.id, static_cast<std::uint8_t>(b.num("RequestedData")));
        } else if (name == "GET_READER_CONFIG") {
            Config(m.id, b);
        } else if (name == "SET_READER_CONFIG") {
            SetConfig(b);
            Ok("SET_READER_CONFIG_RESPONSE", m.id);
        } else if (name == "ADD_ROSPEC") {
            AddROSpec(*b.find("ROSpec"));
            Ok("ADD_ROSPEC_RESPONSE", m.id);
        } else if (name == "DELETE_ROSPEC" || name == "ENABLE_ROSPEC" || name == "DISABLE_ROSPEC" ||
                   name == "START_ROSPEC" || name == "STOP_ROSPEC") {
            ROSpecCommand(name, static_cast<std::uint32_t>(b.num("ROSpecID")));
            Ok(Response(name), m.id);
        } else if (name == "GET_ROSPECS") {
            // The lambda supplies CurrentState: the spec's own state here, and 1 or 0 for an
            // enabled or disabled AccessSpec below.
            List("GET_ROSPECS_RESPONSE", m.id, rospecs, [](const RoSpec& x) { return x.state; });
        } else if (name == "ADD_ACCESSSPEC") {
            AddAccessSpec(*b.find("AccessSpec"));
            Ok("ADD_ACCESSSPEC_RESPONSE", m.id);
        } else if (name == "DELETE_ACCESSSPEC" || name == "ENABLE_ACCESSSPEC" ||
                   name == "DISABLE_ACCESSSPEC") {
            AccessCommand(name, static_cast<std::uint32_t>(b.num("AccessSpecID")));
            Ok(Response(name), m.id);
        } else if (name == "GET_ACCESSSPECS") {
            List("GET_ACCESSSPECS_RESPONSE", m.id, access,
                 [](const AccessSpec& x) { return x.enabled ? 1 : 0; });
        } else if (name == "GET_REPORT") {
            // GET_REPORT always sends a report, empty if nothing was collected, and has no
            // response of its own.
            Flush(true);
        } else if (name == "ENABLE_EVENTS_AND_REPORTS" || name == "KEEPALIVE_ACK") {
            // Nothing is held back while a client is connected, and an acknowledgement needs
            // no answer.
        } else if (name == "CLOSE_CONNECTION") {
            Ok("CLOSE_CONNECTION_RESPONSE", m.id);
            // The response is queued first; Writable drops the connection once it has gone out.
            closing = true;
        } else {
            return false;
        }
        return true;
    }

    // The specs as added, each with its current state.
    template <class Specs, class State>
    void List(std::string_view response, std::uint32_t id, const Specs& specs, State state) {
        // Each stored node is copied, so the stored one keeps CurrentState as it was added.
        Node r = Node::Of(response);
        r.add(llrp::StatusOf(llrp::kSuccess, ""));
        for (const auto& [key, spec] : specs) {
            Node n = spec.node;
            n.set("CurrentState", static_cast<std::uint64_t>(state(spec)));
            r.add(std::move(n));
        }
        Send(std::move(r), id);
    }

    // ---- Capabilities and configuration

    void Capabilities(std::uint32_t id, std::uint8_t what) {
        // RequestedData 0 asks for every part and 1 to 4 for one part each; anything above 4 is
        // refused.
        if (what > 4)
            Refuse(llrp::kFieldError, {},
                   "RequestedData " + std::to_string(what) + " is not defined", 0);
        Node r = Node::Of("GET_READER_CAPABILITIES_RESPONSE");
        r.add(llrp::StatusOf(llrp::kSuccess, ""));
        const bool all = what == 0;
        if (all || what == 1) {
            Node g = Node::Of("GeneralDeviceCapabilities");
            g.set("MaxNumberOfAntennaSupported", kAntennas).set("CanSetAntennaProperties", 0);
            g.set("HasUTCClockCapability", 1).set("DeviceManufacturerName", 0).set("ModelName", 0);
            g.set_text("ReaderFirmwareVersion", "karvello serve");
            g.add(Node::Of("ReceiveSensitivityTableEntry")
                      .set("Index", 1)
                      .set("ReceiveSensitivityValue", 0));
            g.add(Node::Of("GPIOCapabilities"));
            // Each of the four antennas is listed with protocol 1, the only one RoSpecOf and
            // AddAccessSpec accept.
            for (std::uint64_t a = 1; a <= kAntennas; ++a)
                g.add(Node::Of("PerAntennaAirProtocol")
                          .set("AntennaID", a)
                          .set_items("ProtocolID", {1}));
            r.add(std::move(g));
        }
        if (all || what == 2) {
            Node l = Node::Of("LLRPCapabilities");
            // MaxNumROSpecs 16 is the limit AddROSpec enforces, and MaxNumOpSpecsPerAccessSpec 1
            // is the single OpSpec AddAccessSpec accepts.
            l.set("MaxNumPriorityLevelsSupported", 1).set("MaxNumROSpecs", 16);
            l.set("MaxNumSpecsPerROSpec", 8).set("MaxNumInventoryParameterSpecsPerAISpec", 8);
            l.set("MaxNumAccessSpecs", 16).set("MaxNumOpSpecsPerAccessSpec", 1);
            r.add(std::move(l));
        }
        if (all || what == 3) {
            Node reg = Node::Of("RegulatoryCapabilities");
            Node uhf = Node::Of("UHFBandCapabilities");
            // One entry per whole dBm, with the value in hundredths of a dBm. For example, 20 dBm
            // is Index 16 with TransmitPowerValue 2000.
            for (std::uint64_t p = kMinPowerDbm; p <= kMaxPowerDbm; ++p) {
                uhf.add(Node::Of("TransmitPowerLevelTableEntry")
                            .set("Index", p - kMinPowerDbm + 1)
                            .set("TransmitPowerValue", p * 100));
            }
            Node freq = Node::Of("FrequencyInformation");
            freq.set("Hopping", 1);
            freq.add(Node::Of("FrequencyHopTable")
                         .set("HopTableID", 1)
                         .set_items("Frequency", HopTable()));
            uhf.add(std::move(freq));
            Node modes = Node::Of("C1G2UHFRFModeTable");
            modes.add(Node::Of("C1G2UHFRFModeTableEntry")
                          .set("ModeIdentifier", 0)
                          .set("MValue", 0)
                          .set("ForwardLinkModulation", 2)
                          .set("BDRValue", 40000)
                          .set("PIEValue", 1500)
                          .set("MinTariValue", 25000)
                          .set("MaxTariValue", 25000));
            uhf.add(std::move(modes));
            reg.add(std::move(uhf));
            r.add(std::move(reg));
        }
        if (all || what == 4) {
            r.add(Node::Of("C1G2LLRPCapabilities").set("MaxNumSelectFiltersPerQuery", kMaxSelects));
        }
        Send(std::move(r), id);
    }

    // The module's frequency plan as channel frequencies in kHz (karvello/reader.h). Read
    // from the module when it answers; empty otherwise.
    std::vector<std::uint32_t> HopTable() {
        // Any failure leaves the list empty, and it then ends as the single frequency 0, so the
        // Frequency list is never empty.
        std::vector<std::uint32_t> f;
        try {
            // The lambda runs on the reader's worker with its port. It returns the frame payload
            // as a JSON array of bytes, or null when the module call fails.
            const nlohmann::json record = reader->Call([](const Reader::Port& p) -> nlohmann::json {
                unsigned char payload[FRAME_BUFFER_SIZE];
                int length = 0;
                unsigned char status = 0;
                if (UhfGetFrequency(p.fd, p.address, payload, &length, &status, p.flag) != 1)
                    return nullptr;
                return std::vector<std::uint8_t>(payload, payload + length);
            });
            if (record.is_array()) {
                // A payload that FrequencyPlan::Parse does not accept also leaves the list empty.
                if (const auto plan = FrequencyPlan::Parse(record.get<std::vector<std::uint8_t>>()))
                    f = plan->ChannelsKHz();
            }
        } catch (const ApiError&) {
        }
        if (f.empty()) f.push_back(0);
        return f;
    }

    void Config(std::uint32_t id, const Node& b) {
        const auto what = static_cast<std::uint8_t>(b.num("RequestedData"));
        const auto antenna = static_cast<std::uint16_t>(b.num("AntennaID"));
        // RequestedData 0 to 11 is accepted. Values this code has no part for, 9 and 10, add
        // nothing but the status.
        if (what > 11)
            Refuse(llrp::kFieldError, {},
                   "RequestedData " + std::to_string(what) + " is not defined", 1);
        // AntennaID 0 means every antenna, and 1 to 4 means a single one.
        if (antenna > kAntennas)
            Refuse(llrp::kFieldError, {},
                   "antenna " + std::to_string(antenna) + ": this reader has antennas 1 to 4", 0);
        Node r = Node::Of("GET_READER_CONFIG_RESPONSE");
        r.add(llrp::StatusOf(llrp::kSuccess, ""));
        const bool all = what == 0;
        if (all || what == 1) {
            // A MAC-style (EUI-64) identity made from the reader's name: stable across restarts.
            std::uint64_t h = 1469598103934665603ull;
            // A 64-bit hash of the name: each character is xor-ed in and the result multiplied.
            // The same name always gives the same ReaderID, and its eight bytes go out most
            // significant first.
            for (char c : config.reader) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
            std::vector<std::uint32_t> eui;
            for (int i = 7; i >= 0; --i)
                eui.push_back(static_cast<std::uint32_t>((h >> (8 * i)) & 0xff));
            r.add(
                Node::Of("Identification").set("IDType", 0).set_items("ReaderID", std::move(eui)));
        }
        const std::uint64_t first = antenna == 0 ? 1 : antenna;
        const std::uint64_t last = antenna == 0 ? kAntennas : antenna;
        if (all || what == 2) {
            for (std::uint64_t a = first; a <= last; ++a)
                r.add(Node::Of("AntennaProperties").set("AntennaConnected", 1).set("AntennaID", a));
        }
        if (all || what == 3) {
            for (std::uint64_t a = first; a <= last; ++a) {
                Node c = Node::Of("AntennaConfiguration");
                c.set("AntennaID", a);
                c.add(Node::Of("RFReceiver").set("ReceiverSensitivity", 1));
                // TransmitPower is index 29, the last power table entry, which is 33 dBm.
                c.add(Node::Of("RFTransmitter")
                          .set("HopTableID", 1)
                          .set("TransmitPower", kMaxPowerDbm - kMinPowerDbm + 1));
                r.add(std::move(c));
            }
        }
        if (all || what == 5) {
            Node spec = Node::Of("ReaderEventNotificationSpec");
            // All event types 0 to 8 are listed, each with its state from EventOn.
            for (std::uint16_t t = 0; t <= 8; ++t)
                spec.add(Node::Of("EventNotificationState")
                             .set("EventType", t)
                             .set("NotificationState", EventOn(t) ? 1 : 0));
            r.add(std::move(spec));
        }
        if (all || what == 4) r.add(ReportSpecNode(report));
        if (all || what == 6)
            r.add(Node::Of("AccessReportSpec").set("AccessReportTrigger", access_report_trigger));
        if (all || what == 7)
            r.add(Node::Of("LLRPConfigurationStateValue")
                      .set("LLRPConfigurationStateValue", config_state));
        if (all || what == 8)
            r.add(Node::Of("KeepaliveSpec")
                      .set("KeepaliveTriggerType", keepalive_ms > 0 ? 1 : 0)
                      .set("PeriodicTriggerValue", keepalive_ms));
        if (all || what == 11)
            r.add(Node::Of("EventsAndReports")
                      .set("HoldEventsAndReportsUponReconnect", hold_events ? 1 : 0));
        // Sort the parameters into the order the response has them.
        const std::vector<llrp::RefDef>& refs = r.def->refs;
        // rank is the index of the first reference of the response type that allows the parameter.
        // stable_sort keeps parameters of equal rank, such as the four AntennaConfigurations, in
        // their order. With RequestedData 0, ROReportSpec is added after
        // ReaderEventNotificationSpec and moves before it whenever the references list it first.
        auto rank = [&](const Node& n) {
            for (std::size_t i = 0; i < refs.size(); ++i)
                if (std::find(refs[i].types.begin(), refs[i].types.end(), n.type()) !=
                    refs[i].types.end())
                    return i;
            return refs.size();
        };
        std::stable_sort(r.children.begin(), r.children.end(),
                         [&](const Node& x, const Node& y) { return rank(x) < rank(y); });
        Send(std::move(r), id);
    }

    void FactoryReset() {
        // The running ROSpec is ended first, since its spec is erased next. config_state and the
        // connection are left as they are.
        if (active != 0) EndROSpec(false);
        rospecs.clear();
        access.clear();
        report = FactoryReportSpec();
        events.clear();
        keepalive_ms = 0;
        access_report_trigger = 0;
        hold_events = false;
    }

    void SetConfig(const Node& b) {
        // The reset comes before the rest of the message, so settings in the same message are
        // applied on top of the defaults.
        if (b.num("ResetToFactoryDefault") != 0) FactoryReset();
        for (const Node* a : b.all("AntennaConfiguration")) {
            // Filters are taken only from ROSpecs; one given in the reader's antenna configuration
            // is refused.
            for (const Node* ic : a->all("C1G2InventoryCommand"))
                if (ic->find("C1G2Filter") != nullptr)
                    Refuse(llrp::kUnsupportedParameter, {222, 330, 331},
                           "give the C1G2Filter in the ROSpec (InventoryParameterSpec's "
                           "AntennaConfiguration): the reader's own antenna configuration "
                           "selects no tags");
        }
        if (const Node* s = b.find("ReaderEventNotificationSpec")) {
            // Only the listed event types change; the others keep their state.
            for (const Node* e : s->all("EventNotificationState"))
                events[static_cast<std::uint16_t>(e->num("EventType"))] =
                    e->num("NotificationState") != 0;
        }
        if (const Node* r = b.find("ROReportSpec")) report = ReportSpecOf(*r);
        if (const Node* a = b.find("AccessReportSpec"))
            access_report_trigger = static_cast<std::uint8_t>(a->num("AccessReportTrigger"));
        if (const Node* k = b.find("KeepaliveSpec")) {
            // Trigger type 1 is periodic, and any other value turns keepalives off. The next
            // keepalive counts from now.
            keepalive_ms = k->num("KeepaliveTriggerType") == 1
                               ? static_cast<std::uint32_t>(k->num("PeriodicTriggerValue"))
                               : 0;
            next_keepalive = Clock::now() + Ms(keepalive_ms);
        }
        if (const Node* e = b.find("EventsAndReports"))
            hold_events = e->num("HoldEventsAndReportsUponReconnect") != 0;
        if (!b.all("GPOWriteData").empty() || !b.all("GPIPortCurrentState").empty())
            Refuse(llrp::kUnsupportedParameter,
                   {b.find("GPOWriteData") ? std::uint16_t{219} : std::uint16_t{225}},
                   "this reader has no GPI or GPO");
        // Reached only when nothing above threw.
        ++config_state;
    }

    // ---- ROSpecs

    void AddROSpec(const Node& n) {
        // RoSpecOf runs every check before the ID and count checks, so a refused spec leaves
        // rospecs as it was.
        RoSpec s = RoSpecOf(n);
        if (rospecs.count(s.id) != 0)
            Refuse(llrp::kFieldError, {177},
                   "an ROSpec with ID " + std::to_string(s.id) + " exists already", 0);
        if (rospecs.size() >= 16)
            Refuse(llrp::kOverflowParameter, {177}, "this reader holds at most 16 ROSpecs");
        rospecs.emplace(s.id, std::move(s));
    }

    RoSpec& Spec(std::uint32_t id) {
        // For an unknown ID this throws a Refusal with status Invalid; it never returns an end
        // iterator.
        const auto it = rospecs.find(id);
        if (it == rospecs.end())
            Refuse(llrp::kInvalid, {}, "no ROSpec with ID " + std::to_string(id));
        return it->second;
    }

    void Enable(RoSpec& s) {
        // Only a Disabled spec changes. Immediate starts it now if nothing else runs and a client
        // is connected, Periodic schedules its first start Offset ms ahead, and Null waits for
        // START_ROSPEC.
        if (s.state != 0) return;
        s.state = 1;
        if (s.start == 1) StartROSpec(s);
        if (s.start == 2) s.next_start = Clock::now() + Ms(s.offset);
    }

    void ROSpecCommand(const std::string& name, std::uint32_t id) {
        if (name == "DELETE_ROSPEC") {
            // Checks that the ID exists before anything is ended or erased.
            if (id != 0) Spec(id);
            if (active != 0 && (id == 0 || id == active)) EndROSpec(false);
            if (id == 0) {
                rospecs.clear();
            } else {
                rospecs.erase(id);
            }
        } else if (name == "ENABLE_ROSPEC") {
            if (id == 0) {
                for (auto& [k, s] : rospecs) Enable(s);
            } else {
                Enable(Spec(id));
            }
        } else if (name == "DISABLE_ROSPEC") {
            // ID 0 applies to every spec.
            if (active != 0 && (id == 0 || id == active)) EndROSpec(false);
            for (auto& [k, s] : rospecs)
                if (id == 0 || k == id) s.state = 0;
            if (id != 0) Spec(id);
        } else if (name == "START_ROSPEC") {
            RoSpec& s = Spec(id);
            if (s.state == 0)
                Refuse(llrp::kInvalid, {},
                       "ROSpec " + std::to_string(id) + " is disabled: enable it first");
            // Starting the spec that is already running is answered with success.
            if (s.state == 2) return;
            if (active != 0)
                Refuse(llrp::kInvalid, {},
                       "ROSpec " + std::to_string(active) +
                           " is running: this reader runs one at a time");
            StartROSpec(s);
        } else if (name == "STOP_ROSPEC") {
            RoSpec& s = Spec(id);
            if (s.state != 2)
                Refuse(llrp::kInvalid, {}, "ROSpec " + std::to_string(id) + " is not running");
            // done = true, so a periodic spec stopped by the client waits for its next period.
            EndROSpec(true);
        }
    }

    void StartROSpec(RoSpec& s) {
        if (active != 0) return;  // one at a time; a due periodic start waits its next period
        if (fd < 0) return;
        // The first AISpec's select rules go on before the inventory starts.
        active = s.id;
        // active is already set, because StartAISpec looks the spec up through it. The first
        // AISpec's rules go on the module before the inventory is switched on.
        StartAISpec(0);
        try {
            // An inventory already running is left running, and EndROSpec does not stop it.
            if (reader->state() != ReaderState::Inventory) {
                reader->SetInventory(true);
                started_inventory = true;
            }
        } catch (const ApiError& e) {
            // On failure the spec stays Inactive and the select rules just applied are cleared.
            active = 0;
            ApplySelects({});
            if (EventOn(kEventReaderException))
                Notify(Node::Of("ReaderExceptionEvent").set_text("Message", e.what()));
            return;
        }
        s.state = 2;
        // Each AccessSpec may run again on every tag in this new run.
        for (auto& [aid, a] : access) a.done.clear();
        rospec_started = Clock::now();
        if (EventOn(kEventROSpec))
            Notify(Node::Of("ROSpecEvent").set("EventType", 0).set("ROSpecID", s.id));
    }

    // Puts the AISpec's select rules on the module (none: every tag takes part). The inventory
    // pauses for it. Returns false when the module refused them.
    bool ApplySelects(const std::vector<Select>& rules) {
        // Nothing to clear and nothing to add, so no module call is made.
        if (rules.empty() && !selects_applied) return true;
        try {
            const nlohmann::json ok = reader->Call([&](const Reader::Port& p) -> nlohmann::json {
                unsigned char status = 0;
                // UhfDeleteSelect is called with 0xFF before the rules are added at indexes 0
                // upward. Any failing call ends the lambda with false.
                if (UhfDeleteSelect(p.fd, p.address, 0xFF, &status, p.flag) != 1) return false;
                for (std::size_t i = 0; i < rules.size(); ++i) {
                    SELECT sel{};
                    sel.bank = rules[i].bank;
                    sel.target_res = rules[i].target;
                    sel.action = rules[i].action;
                    sel.ptr = rules[i].pointer;
                    sel.len = rules[i].bits;
                    std::copy(rules[i].mask.begin(), rules[i].mask.end(), sel.mask);
                    sel.truncat_match = rules[i].truncate;
                    if (UhfAddSelect(p.fd, p.address, sel, static_cast<unsigned char>(i), &status,
                                     p.flag) != 1)
                        return false;
                }
                return true;
            });
            // Set from the request even when the module failed part-way, so a later empty call
            // still clears the module's rules.
            selects_applied = !rules.empty();
            if (ok.get<bool>()) return true;
        } catch (const ApiError&) {
        }
        if (EventOn(kEventReaderException))
            Notify(Node::Of("ReaderExceptionEvent")
                       .set_text("Message",
                                 "the module refused the AISpec's C1G2Filter select rules"));
        return false;
    }

    void StartAISpec(std::size_t i) {
        // The rules are replaced at each AISpec of the run. A refusal is only notified; the AISpec
        // runs anyway.
        if (const auto it = rospecs.find(active); it != rospecs.end())
            ApplySelects(it->second.ai[i].selects);
        ai_index = i;
        ai_started = Clock::now();
        last_new_tag = ai_started;
        ai_seen.clear();
        // Reads collected before (still queued from the hub) belong to no AISpec of this run.
        accept_from_us = NowUtcMicros();
    }

    const ReportSpec& ReportOf(const RoSpec& s) const { return s.report ? *s.report : report; }

    // Ends the running ROSpec: its reports, its events; `done`: it ran its course (or was
    // stopped by the client), so a periodic one waits for its next period.
    void EndROSpec(bool done) {
        // An active ID that is no longer in rospecs only resets active.
        const auto it = rospecs.find(active);
        if (it == rospecs.end()) {
            active = 0;
            return;
        }
        RoSpec& s = it->second;
        if (fd >= 0) {
            // The flush comes before the events, so the last report goes out ahead of the end
            // notifications.
            if (ReportOf(s).trigger != 0) Flush(false);
            if (EventOn(kEventAISpec))
                Notify(Node::Of("AISpecEvent")
                           .set("EventType", 0)
                           .set("ROSpecID", s.id)
                           .set("SpecIndex", ai_index + 1));
            if (EventOn(kEventROSpec))
                Notify(Node::Of("ROSpecEvent").set("EventType", 1).set("ROSpecID", s.id));
        }
        active = 0;
        s.state = 1;
        ApplySelects({});
        if (started_inventory) {
            started_inventory = false;
            try {
                reader->SetInventory(false);
            } catch (const ApiError&) {
            }
        }
        // With Period 10000, a run that began at t and ended at t + 4 s starts again at t + 10 s,
        // while one that ran 12 s starts again at once.
        if (s.start == 2 && done) {
            // The next period counts from this one's start.
            const Clock::time_point next = rospec_started + Ms(s.period);
            s.next_start = std::max(next, Clock::now());
        }
        // Ended from outside (disabled, deleted, or the client gone), the spec waits a full period
        // from now.
        if (!done && s.start == 2) s.next_start = Clock::now() + Ms(s.period);
    }

    void EndAISpec() {
        RoSpec& s = rospecs.at(active);
        // Trigger 1 reports at the end of every AISpec; trigger 2 reports only at the end of the
        // ROSpec.
        if (ReportOf(s).trigger == 1) Flush(false);
        // The AISpec end event is sent here only between AISpecs; for the last one, EndROSpec
        // sends it.
        if (ai_index + 1 < s.ai.size()) {
            if (EventOn(kEventAISpec))
                Notify(Node::Of("AISpecEvent")
                           .set("EventType", 0)
                           .set("ROSpecID", s.id)
                           .set("SpecIndex", ai_index + 1));
            StartAISpec(ai_index + 1);
            return;
        }
        EndROSpec(true);
    }

    // The timers: stop triggers, tag observation, periodic starts, keepalives. Returns the
    // time of the next one (Clock::time_point::max(): none).
    Clock::time_point Tick(Clock::time_point now) {
        Clock::time_point next = Clock::time_point::max();
        // Keepalives go out only to a connected client, each one keepalive_ms after the last.
        if (fd >= 0 && keepalive_ms > 0) {
            if (now >= next_keepalive) {
                Send(Node::Of("KEEPALIVE"), next_id++);
                next_keepalive = now + Ms(keepalive_ms);
            }
            next = std::min(next, next_keepalive);
        }
        if (active != 0) {
            const RoSpec& s = rospecs.at(active);
            // An ROSpec Duration counts from the ROSpec's start, across all its AISpecs.
            if (s.stop == 1) {
                const Clock::time_point end = rospec_started + Ms(s.duration);
                if (now >= end) {
                    EndROSpec(true);
                    // Returning now makes Run poll without waiting, so Tick runs again on the new
                    // state.
                    return now;
                }
                next = std::min(next, end);
            }
            const AiSpec& ai = s.ai[ai_index];
            std::optional<Clock::time_point> end;
            if (ai.stop == 1) end = ai_started + Ms(ai.duration);
            if (ai.stop == 3) {
                if (ai.timeout > 0) end = ai_started + Ms(ai.timeout);
                // N tags ends the AISpec as soon as ai_seen reaches the count; a count of 0 never
                // ends it this way.
                if (ai.observation == 0 && ai.tags > 0 && ai_seen.size() >= ai.tags) end = now;
                if (ai.observation == 1) {
                    // Quiet ends T ms after the last new tag, or at Timeout if that comes first.
                    // With T 500 and a last new tag 2.0 s after the AISpec's start, it ends at 2.5
                    // s.
                    const Clock::time_point quiet = last_new_tag + Ms(ai.quiet_ms);
                    end = end ? std::min(*end, quiet) : quiet;
                }
            }
            if (end) {
                if (now >= *end) {
                    EndAISpec();
                    return now;
                }
                next = std::min(next, *end);
            }
        } else if (fd >= 0) {
            // Periodic starts are checked only while no spec runs and a client is connected.
            for (auto& [id, s] : rospecs) {
                if (s.state != 1 || s.start != 2) continue;
                if (now >= s.next_start) {
                    StartROSpec(s);
                    if (active != 0) return now;
                    // StartROSpec did not start the spec (the module failed), so the next try
                    // comes a period later.
                    s.next_start = now + Ms(s.period);
                }
                next = std::min(next, s.next_start);
            }
        }
        return next;
    }

    // ---- Reads to reports

    // Turns what the hub queued into reports and events. True when it took as much as it takes
    // at once: more may be waiting.
    bool Take() {
        if (!sub) return false;
        batch.clear();
        sub->TakeNow(batch, kTakeAtOnce);
        for (const MessagePtr& msg : batch) {
            // Status messages are handled even when no ROSpec runs. Reads count only while one
            // runs and are dropped otherwise.
            if (msg->type == "status") {
                Status(*msg);
            } else if (msg->type == "read" && active != 0) {
                Read(*msg);
            }
        }
        const bool full = batch.size() == kTakeAtOnce;
        batch.clear();
        return full;
    }

    void Status(const Message& msg) {
        // Only the offline state leads to an event.
        const nlohmann::json j = nlohmann::json::parse(msg.json, nullptr, false);
        if (j.is_discarded() || j.value("state", "") != "offline") return;
        if (EventOn(kEventReaderException))
            Notify(Node::Of("ReaderExceptionEvent")
                       .set_text("Message",
                                 "the reader went offline: " + j.value("message", std::string())));
    }

    void Read(const Message& msg) {
        ReadFields& j = read_fields;
        if (!j.Parse(msg.json) || j.epc.empty()) return;
        RoSpec& s = rospecs.at(active);
        const AiSpec& ai = s.ai[ai_index];
        // A read without an antenna counts as antenna 1; a fractional value is truncated.
        const auto antenna = static_cast<std::uint16_t>(j.antenna.value_or(1));
        if (!ai.antennas.empty() && ai.antennas[0] != 0 &&
            std::find(ai.antennas.begin(), ai.antennas.end(), antenna) == ai.antennas.end())
            return;
        std::vector<std::uint8_t> epc;
        if (!FromHex(j.epc, epc)) return;
        const double ts = j.ts.value_or(0.0);
        // ts is taken as milliseconds, so 2500.25 becomes 2,500,250 µs. A read without ts, or with
        // 0, is stamped now.
        const auto at = ts > 0 ? static_cast<std::uint64_t>(ts * 1000.0) : NowUtcMicros();
        if (at < accept_from_us) return;
        // A linear search over the AISpec's distinct tags; a new tag restarts the quiet timer.
        if (std::find(ai_seen.begin(), ai_seen.end(), epc) == ai_seen.end()) {
            ai_seen.push_back(epc);
            last_new_tag = Clock::now();
        }
        auto it = entry_of.find(epc);
        if (it == entry_of.end()) {
            Entry e;
            e.epc = epc;
            e.first = at;
            e.rospec = s.id;
            e.spec_index = static_cast<std::uint16_t>(ai_index + 1);
            e.ips_id = ai.ips_id;
            // pc is hex text, and text that does not parse leaves pc 0.
            std::from_chars(j.pc.data(), j.pc.data() + j.pc.size(), e.pc, 16);
            // An AccessSpec runs only when a tag first gets an entry in this report, before the
            // entry is stored.
            RunAccess(e, antenna);
            it = entry_of.emplace(epc, entries.size()).first;
            entries.push_back(std::move(e));
        }
        Entry& e = entries[it->second];
        e.antenna = antenna;
        e.last = at;
        ++e.seen;
        if (j.rssi) {
            const int rssi = static_cast<int>(*j.rssi);
            // Keeps the highest RSSI among the reads since the last report.
            if (!e.rssi || rssi > *e.rssi) e.rssi = rssi;
        }
        const ReportSpec& r = ReportOf(s);
        // With a non-zero trigger and N 3, the report goes out when a third distinct tag is added.
        // With N 0, only the end of the spec sends it.
        if (r.trigger != 0 && r.n > 0 && entries.size() >= r.n) Flush(false);
    }

    // The first enabled AccessSpec that fits the tag runs on it: a C1G2Read through the module
    // (writes and the others only with --allow-writes, and then not supported yet).
    void RunAccess(Entry& e, std::uint16_t antenna) {
        // Specs are tried in ID order. The first one that is enabled, fits the running ROSpec and
        // the antenna, has not run on this EPC yet and matches the tag spec runs, and then the
        // loop ends.
        for (auto& [id, a] : access) {
            if (!a.enabled || (a.rospec != 0 && a.rospec != active) ||
                (a.antenna != 0 && a.antenna != antenna))
                continue;
            const Node& cmd = *a.node.find("AccessCommand");
            if (a.done.count(e.epc) != 0 || !Matches(*cmd.find("C1G2TagSpec"), e)) continue;
            a.done.insert(e.epc);
            e.access_spec = a.id;
            // children[1] is the OpSpec; AddAccessSpec accepted only commands with exactly two
            // children.
            const Node& op = cmd.children[1];
            // AddAccessSpec let through reads, and the rest with --allow-writes only.
            if (op.name() == "C1G2Read") {
                e.op_result = ReadOp(op, e.epc);
            } else if (op.name() == "C1G2Lock") {
                e.op_result = LockOp(op, e.epc);
            } else if (op.name() == "C1G2Kill") {
                e.op_result = KillOp(op, e.epc);
            } else {
                e.op_result = WriteOp(op, e.epc);
            }
            // A used-up spec is erased, and the function returns right after, so the erased
            // iterator is not touched again.
            if (a.count > 0 && --a.count == 0) {
                const std::uint32_t used_up = id;
                access.erase(used_up);
            }
            return;
        }
    }

    static bool Matches(const Node& spec, const Entry& e) {
        const Node& target = *spec.find("C1G2TargetTag");
        if (target.num("MB") != 1) return true;  // only the EPC bank is known without a read
        const llrp::Value& mask = target.field("TagMask");
        const llrp::Value& data = target.field("TagData");
        // The EPC bank as read: CRC (2 bytes), PC (2 bytes), EPC.
        std::vector<std::uint8_t> bank = {0, 0, static_cast<std::uint8_t>(e.pc >> 8),
                                          static_cast<std::uint8_t>(e.pc)};
        bank.insert(bank.end(), e.epc.begin(), e.epc.end());
        // Pointer is a bit offset into this rebuilt bank: 32 is the first EPC bit and 16 the first
        // PC bit. The CRC bytes are zero here, so a mask over them compares against zeros.
        const std::uint64_t pointer = target.num("Pointer");
        bool all = true;
        for (std::uint64_t i = 0; i < data.n; ++i) {
            const std::uint64_t bit = pointer + i;
            if (bit / 8 >= bank.size()) return false;
            // Bits past the end of a shorter mask count as mask bits that are set.
            const bool m =
                i / 8 >= mask.bytes.size() || ((mask.bytes[i / 8] >> (7 - i % 8)) & 1) != 0;
            const bool want = ((data.bytes[i / 8] >> (7 - i % 8)) & 1) != 0;
            const bool have = ((bank[bit / 8] >> (7 - bit % 8)) & 1) != 0;
            if (m && want != have) all = false;
        }
        // Match 1 selects tags whose masked bits all agree, and Match 0 selects those that differ
        // somewhere.
        return all == (target.num("Match") != 0);
    }

    Node ReadOp(const Node& op, const std::vector<std::uint8_t>& epc) {
        Node r = Node::Of("C1G2ReadOpSpecResult");
        r.set("OpSpecID", op.num("OpSpecID"));
        const auto bank = static_cast<unsigned char>(op.num("MB"));
        const auto pointer = static_cast<std::uint16_t>(op.num("WordPointer"));
        const auto count = static_cast<std::uint16_t>(op.num("WordCount"));
        try {
            const nlohmann::json data = reader->Call([&](const Reader::Port& p) -> nlohmann::json {
                const unsigned char ptr[2] = {static_cast<unsigned char>(pointer >> 8),
                                              static_cast<unsigned char>(pointer)};
                const unsigned char cnt[2] = {static_cast<unsigned char>(count >> 8),
                                              static_cast<unsigned char>(count)};
                unsigned char payload[FRAME_BUFFER_SIZE];
                int length = 0;
                unsigned char status = 0;
                if (UhfReadOnceWithEpc(p.fd, p.address, bank, ptr, cnt, epc.data(),
                                       static_cast<int>(epc.size()), payload, &length, &status,
                                       p.flag) != 1)
                    return nullptr;
                // The bytes are returned as ints, so the JSON carries a numeric array.
                return std::vector<int>(payload, payload + length);
            });
            if (!data.is_array()) {
                r.set("Result", 1);  // Nonspecific tag error
                return r;
            }
            std::vector<std::uint32_t> words;
            // Each pair of bytes becomes a 16-bit word, high byte first: 0x12 0x34 gives 0x1234.
            // An odd last byte is dropped.
            for (std::size_t i = 0; i + 1 < data.size(); i += 2)
                words.push_back(data[i].get<std::uint32_t>() << 8 |
                                data[i + 1].get<std::uint32_t>());
            r.set_items("ReadData", std::move(words));
        } catch (const ApiError&) {
            r.set("Result", 3);  // Nonspecific reader error
        }
        return r;
    }

    // C1G2Write and C1G2BlockWrite: the module's write of the tag with this EPC.
    Node WriteOp(const Node& op, const std::vector<std::uint8_t>& epc) {
        // The result type is named after the op, so C1G2Write gives C1G2WriteOpSpecResult.
        Node r = Node::Of(std::string(op.name()) + "OpSpecResult");
        r.set("OpSpecID", op.num("OpSpecID"));
        const std::vector<std::uint32_t>& words = op.field("WriteData").items;
        const auto bank = static_cast<unsigned char>(op.num("MB"));
        const auto pointer = static_cast<std::uint16_t>(op.num("WordPointer"));
        std::vector<unsigned char> data;
        // Each 16-bit word goes to the module as two bytes, high byte first.
        for (std::uint32_t w : words) {
            data.push_back(static_cast<unsigned char>(w >> 8));
            data.push_back(static_cast<unsigned char>(w));
        }
        try {
            const nlohmann::json status =
                reader->Call([&](const Reader::Port& p) -> nlohmann::json {
                    const unsigned char ptr[2] = {static_cast<unsigned char>(pointer >> 8),
                                                  static_cast<unsigned char>(pointer)};
                    // A count of words, not of bytes.
                    const unsigned char cnt[2] = {static_cast<unsigned char>(words.size() >> 8),
                                                  static_cast<unsigned char>(words.size())};
                    unsigned char payload[FRAME_BUFFER_SIZE];
                    int length = 0;
                    unsigned char st = 0;
                    if (UhfWriteOnceWithEpc(p.fd, p.address, bank, ptr, cnt, data.data(),
                                            epc.data(), static_cast<int>(epc.size()), payload,
                                            &length, &st, p.flag) == 1)
                        return 0;
                    return st;
                });
            const int st = status.get<int>();
            // WriteResult of the module's status: "no tag" is the tag not answering, an address
            // past the bank an overrun, a locked bank locked; any other a tag error.
            r.set("Result", st == 0              ? 0
                            : st == kModuleNoTag ? 5
                            : st == 0x03         ? 1
                            : st == 0x04         ? 2
                                                 : 4);
            // NumWordsWritten is set only on success; any other result leaves it 0.
            if (st == 0) r.set("NumWordsWritten", words.size());
        } catch (const ApiError&) {
            r.set("Result", 6);  // Nonspecific reader error
        }
        return r;
    }

    // The tag's kill and access passwords (its reserved bank, words 0..3), read through the
    // module inside a worker call: the module's lock and kill take no password, so the reader
    // checks the one the OpSpec gives against the tag's own, as the tag would. nullopt when the
    // bank cannot be read; `status` then holds the module's status.
    struct Passwords {
        std::uint32_t kill = 0;
        std::uint32_t access = 0;
    };
    static std::optional<Passwords> ReadPasswords(const Reader::Port& p,
                                                  const std::vector<std::uint8_t>& epc,
                                                  unsigned char& status) {
        // Bank 0, word pointer 0, four words, which is eight bytes.
        const unsigned char ptr[2] = {0, 0};
        const unsigned char cnt[2] = {0, 4};
        unsigned char payload[FRAME_BUFFER_SIZE];
        int length = 0;
        if (UhfReadOnceWithEpc(p.fd, p.address, 0, ptr, cnt, epc.data(),
                               static_cast<int>(epc.size()), payload, &length, &status,
                               p.flag) != 1 ||
            length < 8)
            return std::nullopt;
        // The kill password comes from bytes 0 to 3 and the access password from bytes 4 to 7,
        // each big-endian.
        const auto word32 = [&](int at) {
            return static_cast<std::uint32_t>(payload[at]) << 24 |
                   static_cast<std::uint32_t>(payload[at + 1]) << 16 |
                   static_cast<std::uint32_t>(payload[at + 2]) << 8 | payload[at + 3];
        };
        return Passwords{word32(0), word32(4)};
    }

    // The module's "no tag" status: the tag did not answer.
    static constexpr int kModuleNoTag = 0x02;

    // C1G2Lock: each payload as the module's lock of a bank. The kill and access passwords are
    // both in the reserved bank, which the module locks as a whole. A tag with an access
    // password is locked only with that password (a wrong one: the tag does not answer, as a
    // Gen2 tag left unsecured by a wrong access password).
    Node LockOp(const Node& op, const std::vector<std::uint8_t>& epc) {
        // LockResult: Success, Insufficient_Power, Nonspecific_Tag_Error, No_Response_From_Tag,
        // Nonspecific_Reader_Error.
        const auto password = static_cast<std::uint32_t>(op.num("AccessPassword"));
        // LocksOf refuses a bad payload before any module call. The results follow the list above:
        // 3 is no response and 2 a tag error.
        const std::vector<std::pair<unsigned char, unsigned char>> locks = LocksOf(op);
        return OpResult(op, 4, [&](const Reader::Port& p) {
            unsigned char st = 0;
            const std::optional<Passwords> own = ReadPasswords(p, epc, st);
            if (!own) return st == kModuleNoTag ? 3 : 2;
            // A tag access password of 0 counts as none set, so any password in the OpSpec passes.
            if (own->access != 0 && own->access != password) return 3;
            // Banks are locked one at a time; the first failing call ends the operation, and the
            // banks locked before it stay locked.
            for (const auto& [bank, lock_config] : locks) {
                unsigned char payload[FRAME_BUFFER_SIZE];
                int length = 0;
                if (UhfLockOnceWithEpc(p.fd, p.address, bank, lock_config, epc.data(),
                                       static_cast<int>(epc.size()), payload, &length, &st,
                                       p.flag) != 1)
                    return st == kModuleNoTag ? 3 : 2;
            }
            return 0;
        });
    }

    // An operation's result parameter: its Result as `run` finds it on the reader's worker, or
    // `reader_error` (Nonspecific_Reader_Error) when the reader cannot be reached.
    template <class Run>
    Node OpResult(const Node& op, int reader_error, Run run) {
        // run returns an int, which becomes JSON and is read back. An ApiError from Call becomes
        // reader_error instead.
        Node r = Node::Of(std::string(op.name()) + "OpSpecResult");
        r.set("OpSpecID", op.num("OpSpecID"));
        try {
            const nlohmann::json result =
                reader->Call([&](const Reader::Port& p) -> nlohmann::json { return run(p); });
            r.set("Result", result.get<int>());
        } catch (const ApiError&) {
            r.set("Result", reader_error);
        }
        return r;
    }

    // The module's lock calls of a C1G2Lock: (bank, configuration) once per bank. Privilege
    // Read_Write, Perma_Lock, Perma_Unlock, Unlock as the module's lock configurations 2, 3, 1,
    // 0; DataField Kill_Password and Access_Password the reserved bank, then EPC, TID, user.
    static std::vector<std::pair<unsigned char, unsigned char>> LocksOf(const Node& op) {
        // kConfig is indexed by Privilege and kBank by DataField, so Kill_Password (0) and
        // Access_Password (1) both map to bank 0.
        static constexpr unsigned char kConfig[] = {2, 3, 1, 0};
        static constexpr unsigned char kBank[] = {0, 0, 1, 2, 3};
        std::vector<std::pair<unsigned char, unsigned char>> out;
        for (const Node* l : op.all("C1G2LockPayload")) {
            const std::uint64_t privilege = l->num("Privilege");
            const std::uint64_t field = l->num("DataField");
            const std::vector<std::uint16_t> path = {207, 209, 344, 345};
            if (privilege > 3)
                Refuse(llrp::kFieldError, path, "Privilege 0..3 (Read_Write .. Unlock)", 0);
            if (field > 4)
                Refuse(llrp::kFieldError, path, "DataField 0..4 (Kill_Password .. User_Memory)", 1);
            const std::pair<unsigned char, unsigned char> lock{kBank[field], kConfig[privilege]};
            // Two payloads on the same bank collapse into one call when their configurations
            // agree. Kill_Password Perma_Lock and Access_Password Unlock give configurations 3 and
            // 0 on bank 0 and are refused.
            const auto same = std::find_if(out.begin(), out.end(),
                                           [&](const auto& o) { return o.first == lock.first; });
            if (same == out.end()) {
                out.push_back(lock);
            } else if (same->second != lock.second) {
                Refuse(llrp::kFieldError, path,
                       "the kill and access passwords are locked together here (the module "
                       "locks the reserved bank as a whole): give both the same Privilege",
                       0);
            }
        }
        return out;
    }

    // C1G2Kill: only with the tag's own kill password, which the reader checks first (the
    // module's kill takes none). A wrong one: the tag does not answer, as a Gen2 tag ignores a
    // kill with a wrong password; 0: a Gen2 tag cannot be killed with it.
    Node KillOp(const Node& op, const std::vector<std::uint8_t>& epc) {
        // KillResult: Success, Zero_Kill_Password_Error, Insufficient_Power,
        // Nonspecific_Tag_Error, No_Response_From_Tag, Nonspecific_Reader_Error.
        const auto password = static_cast<std::uint32_t>(op.num("KillPassword"));
        return OpResult(op, 5, [&](const Reader::Port& p) {
            // KillResult 1 is given both for a zero password in the OpSpec, without any module
            // call, and for a tag whose own kill password is zero.
            if (password == 0) return 1;
            unsigned char st = 0;
            const std::optional<Passwords> own = ReadPasswords(p, epc, st);
            if (!own) return st == kModuleNoTag ? 4 : 3;
            if (own->kill == 0) return 1;
            if (own->kill != password) return 4;
            unsigned char payload[FRAME_BUFFER_SIZE];
            int length = 0;
            if (UhfKillOnceWithEpc(p.fd, p.address, epc.data(), static_cast<int>(epc.size()),
                                   payload, &length, &st, p.flag) != 1)
                return st == kModuleNoTag ? 4 : 3;
            return 0;
        });
    }

    // Sends the report entries as one RO_ACCESS_REPORT (also when empty if `always`), written
    // straight into the output (ReportWriter): with the report trigger N = 1 that is one report
    // per read.
    void Flush(bool always) {
        // An ID is taken and the report counted even when Room drops it; the entries are cleared
        // either way.
        if (entries.empty() && !always) return;
        const auto it = rospecs.find(active);
        // With no ROSpec running, for example GET_REPORT while idle, the endpoint's configured
        // spec decides the content.
        const ReportSpec& spec = it != rospecs.end() ? ReportOf(it->second) : report;
        const std::uint32_t id = next_id++;
        counters.reports.fetch_add(1, std::memory_order_relaxed);
        if (Room(true)) {
            ReportWriter::Get().Write(out, id, spec, entries);
            counters.messages_out.fetch_add(1, std::memory_order_relaxed);
        }
        entries.clear();
        entry_of.clear();
    }

    // ---- AccessSpecs

    void AddAccessSpec(const Node& n) {
        AccessSpec a;
        a.id = static_cast<std::uint32_t>(n.num("AccessSpecID"));
        if (a.id == 0)
            Refuse(llrp::kFieldError, {207}, "AccessSpecID 0 is reserved (it means all)", 0);
        if (access.count(a.id) != 0)
            Refuse(llrp::kFieldError, {207},
                   "an AccessSpec with ID " + std::to_string(a.id) + " exists already", 0);
        if (n.num("CurrentState") != 0)
            Refuse(llrp::kFieldError, {207}, "an AccessSpec is added Disabled (CurrentState 0)", 3);
        if (n.num("ProtocolID") != 1)
            Refuse(llrp::kFieldError, {207}, "this reader speaks EPC C1G2 only", 2);
        a.antenna = static_cast<std::uint16_t>(n.num("AntennaID"));
        a.rospec = static_cast<std::uint32_t>(n.num("ROSpecID"));
        const Node& stop = *n.find("AccessSpecStopTrigger");
        // A count of 0 is taken as 1, so an operation-count spec is erased after its first run at
        // the latest. Any other trigger type sets no count.
        if (stop.num("AccessSpecStopTrigger") == 1)
            a.count = static_cast<std::uint16_t>(
                std::max<std::uint64_t>(1, stop.num("OperationCountValue")));
        const Node& cmd = *n.find("AccessCommand");
        // The tag spec plus exactly one OpSpec.
        if (cmd.children.size() != 2)
            Refuse(llrp::kOverflowParameter, {207, 209},
                   "this reader runs one OpSpec per AccessSpec");
        const Node& op = cmd.children[1];
        // Only C1G2Read passes without allow_writes.
        if (op.name() != "C1G2Read" && !options->allow_writes)
            Refuse(llrp::kInvalid, {207, 209, op.type()},
                   std::string(op.name()) +
                       " changes tags: the service was started without --allow-writes");
        if (op.name() == "C1G2BlockErase")
            Refuse(llrp::kUnsupportedParameter, {207, 209, op.type()},
                   "C1G2BlockErase: the service does not erase tags; use the karvello commands "
                   "for that, with a person at the reader");
        if (op.name() == "C1G2Lock") {
            // Called only for its checks, so its refusals reach the client when the spec is added.
            LocksOf(op);
        } else if (op.name() != "C1G2Kill") {
            // Reads and writes share the MB check; writes also need some WriteData.
            if (op.name() != "C1G2Read" && op.field("WriteData").items.empty())
                Refuse(llrp::kFieldError, {207, 209, op.type()}, "nothing to write", 5);
            if (op.num("MB") > 3)
                Refuse(llrp::kFieldError, {207, 209, op.type()}, "memory bank 0..3", 2);
        }
        a.node = n;
        access.emplace(a.id, std::move(a));
    }

    void AccessCommand(const std::string& name, std::uint32_t id) {
        // Checks the ID before anything changes, with 0 meaning every spec. Enabling or disabling
        // leaves the specs' done sets alone.
        if (id != 0 && access.count(id) == 0)
            Refuse(llrp::kInvalid, {}, "no AccessSpec with ID " + std::to_string(id));
        if (name == "DELETE_ACCESSSPEC") {
            if (id == 0) {
                access.clear();
            } else {
                access.erase(id);
            }
            return;
        }
        for (auto& [k, a] : access)
            if (id == 0 || k == id) a.enabled = name == "ENABLE_ACCESSSPEC";
    }

    // ---- Output

    void Writable() {
        // Writes until the socket would block, advancing out_sent by what went out.
        while (fd >= 0 && out_sent < out.size()) {
            const ssize_t n = Io(fd, ssl, nullptr, out.data() + out_sent, out.size() - out_sent,
                                 &write_needs_read);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) Drop();
                return;
            }
            out_sent += static_cast<std::size_t>(n);
        }
        // With everything written, the buffer is reset and a connection marked for closing is
        // dropped now.
        if (out_sent == out.size()) {
            out.clear();
            out_sent = 0;
            if (closing) Drop();
        } else if (out_sent > out.size() / 2) {
            out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out_sent));
            out_sent = 0;
        }
    }
};

// ---- The server --------------------------------------------------------------------------------

struct LlrpServer::Impl {
    LlrpOptions options;
    Service& service;
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    std::vector<std::thread> threads;
    // Stop writes to it to end a poll() at once.
    int wake_fd = -1;
    std::atomic<bool> stopping{false};
    bool started = false;
    SSL_CTX* tls = nullptr;

    Impl(LlrpOptions o, Service& s) : options(std::move(o)), service(s) {}

    // One thread per endpoint runs this over that endpoint alone, so that an endpoint waiting for
    // its reader's worker (a module call: the inventory started or stopped, select rules, an
    // AccessSpec's operation, up to the module's time limit when a tag does not answer) holds up
    // no other endpoint's reports.
    void Run(std::span<const std::unique_ptr<Endpoint>> endpoints_here) {
        std::vector<pollfd> fds;
        while (!stopping.load()) {
            const Clock::time_point now = Clock::now();
            // Nothing due: only a descriptor ends the wait, so an idle endpoint costs nothing.
            Clock::time_point next = Clock::time_point::max();
            bool more = false;
            for (auto& e : endpoints_here) {
                try {
                    // A full Take sets `more`, and the poll below then returns at once.
                    more = e->Take() || more;
                    next = std::min(next, e->Tick(now));
                } catch (const std::exception& x) {
                    // A fault outside a request is logged, and the loop goes on.
                    std::cerr << "karvello: LLRP " << e->config.reader << ": " << x.what()
                              << std::endl;
                }
                // The reports and events just made go out now, not after a poll() that would
                // only say that the socket has room.
                if (e->fd >= 0 && e->out_sent < e->out.size() && !e->write_needs_read)
                    e->Writable();
                // A partial message older than partial_timeout gets an ERROR_MESSAGE, and the
                // connection closes once that is written.
                if (e->fd >= 0 && e->partial_since) {
                    const Clock::time_point limit = *e->partial_since + options.partial_timeout;
                    if (now >= limit) {
                        e->counters.timeouts.fetch_add(1, std::memory_order_relaxed);
                        e->Error(0, llrp::kParameterError,
                                 "a message was begun and not finished within " +
                                     std::to_string(options.partial_timeout.count()) +
                                     " ms: closing the connection");
                        e->closing = true;
                        e->partial_since.reset();
                    } else {
                        next = std::min(next, limit);
                    }
                }
                // A closing connection gets 5 seconds to take its output and is dropped after
                // that.
                if (e->fd >= 0 && e->closing) {
                    if (!e->closing_since) e->closing_since = now;
                    if (now - *e->closing_since > Ms(5000)) e->Drop();
                    next = std::min(next, *e->closing_since + Ms(5000));
                }
            }
            // fds[0] is the wake eventfd. Each endpoint then adds three entries, its subscription
            // eventfd, its listening socket and its client, so endpoint i sits at 1 + 3i, 2 + 3i
            // and 3 + 3i.
            fds.clear();
            fds.push_back({wake_fd, POLLIN, 0});
            for (auto& e : endpoints_here) {
                // poll ignores a negative fd, which keeps the layout fixed when there is no
                // subscription or no client.
                fds.push_back({e->sub ? e->sub_fd : -1, POLLIN, 0});
                fds.push_back({e->listen_fd, POLLIN, 0});
                short ev = 0;
                if (e->fd >= 0) {
                    const bool pending = e->out_sent < e->out.size() && !e->write_needs_read;
                    // A closing connection is no longer read, unless TLS needs the peer's bytes to
                    // go on writing.
                    ev = static_cast<short>((e->closing && !e->write_needs_read ? 0 : POLLIN) |
                                            (pending ? POLLOUT : 0));
                }
                fds.push_back({e->fd, ev, 0});
            }
            // Reads wake the loop through the subscription's eventfd; the wait is bounded only by
            // the next deadline (a trigger, a keepalive, a timeout) or by reads still queued.
            // Rounded up, so that the loop does not come back just before the deadline and poll
            // again and again until it has passed.
            long long wait = -1;
            // Rounded up to whole ms: with 2.3 ms left the wait is 3 ms, not 2, so the loop does
            // not wake early and spin.
            if (next != Clock::time_point::max())
                wait = std::clamp<long long>(std::chrono::ceil<Ms>(next - Clock::now()).count(), 0,
                                             std::numeric_limits<int>::max());
            if (more) wait = 0;
            // Rejected connections still being written are retried every 10 ms.
            for (auto& e : endpoints_here)
                if (!e->rejects.empty()) wait = wait < 0 ? 10 : std::min<long long>(wait, 10);
            const int n = poll(fds.data(), fds.size(), static_cast<int>(wait));
            if (n < 0 && errno != EINTR) break;
            for (std::size_t i = 0; i < endpoints_here.size(); ++i) {
                Endpoint& e = *endpoints_here[i];
                const pollfd& q = fds[1 + 3 * i];
                const pollfd& l = fds[2 + 3 * i];
                const pollfd& c = fds[3 + 3 * i];
                if (q.fd >= 0 && (q.revents & POLLIN) != 0) {
                    std::uint64_t count = 0;
                    // Reading the eventfd resets its count, so the next poll waits again.
                    [[maybe_unused]] const ssize_t got = read(q.fd, &count, sizeof count);
                }
                // The comparison with e.fd skips a client that was dropped or replaced during this
                // pass.
                if (c.fd >= 0 && c.fd == e.fd) {
                    if ((c.revents & (POLLIN | POLLHUP | POLLERR)) != 0) e.Readable();
                    if (e.fd >= 0 && (c.revents & POLLOUT) != 0) e.Writable();
                }
                if ((l.revents & POLLIN) != 0) {
                    // A new client is nonblocking and gets TCP_NODELAY, so small responses are not
                    // held back.
                    const int client =
                        accept4(e.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (client >= 0) {
                        const int one = 1;
                        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                        e.Accept(client);
                    }
                }
                if (e.fd >= 0 && e.out_sent < e.out.size()) e.Writable();
                if (e.fd >= 0 && e.closing && e.out.empty()) e.Drop();
                if (!e.rejects.empty()) e.Rejects(Clock::now());
            }
        }
        // On stop every client is dropped, and each rejected connection is closed at once because
        // its deadline becomes now.
        for (auto& e : endpoints_here) {
            e->Drop();
            for (auto& r : e->rejects) r.deadline = Clock::now();
            e->Rejects(Clock::now());
        }
    }
};

namespace {

// Tries each address getaddrinfo gives until one binds and listens; `why` keeps the last failure
// for the message.
int Listen(const std::string& host, int port, int& bound) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_PASSIVE lets an empty host bind every address, and AI_NUMERICSERV means the port needs no
    // lookup.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr)
        throw std::runtime_error("LLRP: cannot resolve " + host);
    int fd = -1;
    std::string why;
    for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // A backlog of 4: a second client only waits there until Accept turns it away.
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 4) != 0) {
            why = std::strerror(errno);
            close(fd);
            fd = -1;
            continue;
        }
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        // With port 0 the system picks a port, and getsockname reports it for LlrpServer::port.
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        bound = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    freeaddrinfo(res);
    if (fd < 0)
        throw std::runtime_error("LLRP: cannot listen on " + host + ":" + service + ": " + why +
                                 " (another LLRP reader there? choose another port)");
    return fd;
}

}  // namespace

LlrpEndpointConfig ParseLlrpEndpoint(const std::string& spec, const std::string& default_reader) {
    LlrpEndpointConfig c;
    std::string address = spec;
    c.reader = default_reader;
    if (const std::size_t eq = spec.find('='); eq != std::string::npos) {
        c.reader = spec.substr(0, eq);
        address = spec.substr(eq + 1);
    }
    // rfind takes the last colon, so a bracketed IPv6 host keeps its own colons.
    const std::size_t colon = address.rfind(':');
    const std::string expected = "--llrp " + spec +
                                 ": expected HOST:PORT or NAME=HOST:PORT (PORT 0..65535, 0: any "
                                 "free one; LLRP's own is 5084)";
    if (c.reader.empty() || colon == std::string::npos || colon == 0)
        throw std::invalid_argument(expected);
    c.host = address.substr(0, colon);
    if (c.host.size() >= 2 && c.host.front() == '[' && c.host.back() == ']')
        c.host = c.host.substr(1, c.host.size() - 2);
    const std::string port = address.substr(colon + 1);
    // At most five digits keeps stoi from overflowing; 99999 passes the length check and then
    // fails the 65535 one.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
        throw std::invalid_argument(expected);
    c.port = std::stoi(port);
    return c;
}

// Every endpoint is checked before any socket opens: a known reader, one endpoint per reader, a
// distinct host:port for fixed ports, and TLS or the insecure option for a host IsLoopback does
// not accept.
LlrpServer::LlrpServer(LlrpOptions options, Service& service)
    : impl_(std::make_unique<Impl>(std::move(options), service)) {
    std::map<std::string, int> readers;
    std::map<std::string, int> addresses;
    if (impl_->options.tls_cert.empty() != impl_->options.tls_key.empty())
        throw std::invalid_argument("--llrp-tls-cert and --llrp-tls-key go together");
    for (const LlrpEndpointConfig& c : impl_->options.endpoints) {
        Reader* r = service.Find(c.reader);
        if (r == nullptr)
            throw std::invalid_argument("--llrp " + c.reader + "=...: no reader " + c.reader +
                                        " (name one of --reader)");
        if (++readers[c.reader] > 1)
            throw std::invalid_argument(
                "--llrp: reader " + c.reader +
                " has two LLRP endpoints (LLRP has one reader per connection)");
        // Port-0 endpoints are not compared, since each gets its own free port.
        if (c.port != 0 && ++addresses[c.host + ":" + std::to_string(c.port)] > 1)
            throw std::invalid_argument("--llrp: two endpoints on " + c.host + ":" +
                                        std::to_string(c.port));
        if (!IsLoopback(c.host) && !impl_->options.insecure && impl_->options.tls_cert.empty())
            throw std::invalid_argument(
                "--llrp " + c.host + ":" + std::to_string(c.port) +
                " is not loopback: LLRP has no authentication of its own, so anyone "
                "who reaches the port controls reader " +
                c.reader + ". Give --llrp-tls-cert/--llrp-tls-key (LLRP over TLS), or " +
                "--llrp-insecure to accept that (on a trusted network only)");
        auto e = std::make_unique<Endpoint>();
        e->config = c;
        e->reader = r;
        e->hub = &service.hub();
        e->options = &impl_->options;
        impl_->endpoints.push_back(std::move(e));
    }
}

LlrpServer::~LlrpServer() {
    Stop();
}

void LlrpServer::Start() {
    const LlrpOptions& o = impl_->options;
    if (!o.tls_cert.empty()) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        // TLS 1.2 or newer. The chain and key are checked to belong together before any endpoint
        // listens.
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        if (SSL_CTX_use_certificate_chain_file(ctx, o.tls_cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, o.tls_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx) != 1) {
            SSL_CTX_free(ctx);
            throw std::runtime_error("LLRP: cannot use the certificate " + o.tls_cert +
                                     " with the key " + o.tls_key +
                                     ": check that both are PEM files that belong together");
        }
        impl_->tls = ctx;
        // Every endpoint shares this one context, and each connection gets its own SSL object from
        // it.
        for (auto& e : impl_->endpoints) e->tls = ctx;
    }
    for (auto& e : impl_->endpoints)
        e->listen_fd = Listen(e->config.host, e->config.port, e->bound_port);
    impl_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->wake_fd < 0) throw std::runtime_error("LLRP: eventfd failed");
    impl_->started = true;
    // One thread per endpoint, each given a one-element span holding that endpoint.
    for (std::size_t i = 0; i < impl_->endpoints.size(); ++i)
        impl_->threads.emplace_back(
            [this, i] { impl_->Run(std::span(impl_->endpoints).subspan(i, 1)); });
}

void LlrpServer::Stop() {
    // Does nothing when not started, so the destructor may call it after an explicit Stop.
    if (!impl_->started) return;
    impl_->started = false;
    impl_->stopping.store(true);
    const std::uint64_t one = 1;
    // Wakes each thread's poll so it sees stopping. The threads are joined before the descriptors
    // they poll are closed.
    [[maybe_unused]] const ssize_t n = write(impl_->wake_fd, &one, sizeof one);
    for (std::thread& t : impl_->threads) t.join();
    impl_->threads.clear();
    for (auto& e : impl_->endpoints) {
        if (e->listen_fd >= 0) close(e->listen_fd);
        e->listen_fd = -1;
        if (e->sub_fd >= 0) close(e->sub_fd);
        e->sub_fd = -1;
    }
    close(impl_->wake_fd);
    impl_->wake_fd = -1;
    if (impl_->tls != nullptr) SSL_CTX_free(impl_->tls);
    impl_->tls = nullptr;
}

int LlrpServer::port(std::size_t i) const {
    return impl_->endpoints.at(i)->bound_port;
}

std::string LlrpServer::where(std::size_t i) const {
    const Endpoint& e = *impl_->endpoints.at(i);
    // A colon in the host means IPv6, which is shown in brackets, as in [::1]:5084.
    const bool v6 = e.config.host.find(':') != std::string::npos;
    return e.config.reader + " on " + (v6 ? "[" + e.config.host + "]" : e.config.host) + ":" +
           std::to_string(e.bound_port);
}

std::size_t LlrpServer::size() const {
    return impl_->endpoints.size();
}

// Prometheus text format: HELP and TYPE lines for each family, then one sample per endpoint
// labelled with its reader name.
std::string LlrpServer::Metrics() const {
    std::ostringstream m;
    auto family = [&](const char* name, const char* type, const char* help, auto get) {
        m << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
        for (const auto& e : impl_->endpoints)
            m << name << "{reader=\"" << e->config.reader << "\"} " << get(e->counters) << '\n';
    };
    family("karvello_llrp_clients", "gauge", "LLRP clients connected",
           [](const Counters& c) { return c.clients.load(); });
    for (const CounterFamily& f : kCounterFamilies) {
        family(f.name, "counter", f.help, [&f](const Counters& c) { return (c.*f.count).load(); });
    }
    return m.str();
}

}  // namespace karvello::serve

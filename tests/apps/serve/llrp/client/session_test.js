// An LLRP client from npm (llrpjs, its own client and message classes) against
// `karvello serve --llrp` on the virtual module, as a fixed reader's client would use it; then
// hostile clients on raw sockets; and Wireshark's LLRP dissector over the recorded session.
//
//   node session_test.js KARVELLO_BINARY WORK_DIR
//
// Ends with "N passed, N failed"; exit status 1 when a check failed.
"use strict";
const { spawn, spawnSync } = require("child_process");
const fs = require("fs");
const net = require("net");
const path = require("path");
const { LLRPClient, LLRPCore, LLRPMessage } = require("llrpjs");
const { LLRPProxyMessage } = require("llrpjs/dist/src/proxy/message");

const [karvello, workDir] = process.argv.slice(2);
if (!karvello || !workDir) {
  console.error("usage: node session_test.js KARVELLO_BINARY WORK_DIR");
  process.exit(2);
}
fs.mkdirSync(workDir, { recursive: true });

const FIELD = ["E2801160600002054F5A1C01", "300833B2DDD9014000000001", "E20000172211014418902A5B"];
let passed = 0;
let failed = 0;
function check(ok, what, detail) {
  if (ok) {
    passed++;
  } else {
    failed++;
    console.log("FAIL " + what + (detail !== undefined ? ": " + JSON.stringify(detail) : ""));
  }
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, cond, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (cond()) return true;
    await sleep(20);
  }
  check(false, "in time: " + what);
  return false;
}

// ---- The service -----------------------------------------------------------------------------

function startServe(extra = []) {
  return new Promise((resolve, reject) => {
    const p = spawn(karvello, ["serve", "--listen", "127.0.0.1:0", "--llrp", "127.0.0.1:0", ...extra],
                    { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    const timer = setTimeout(() => reject(new Error("karvello serve did not start: " + err)), 20000);
    const look = () => {
      const http = out.match(/^(http\S+)/m);
      const llrp = err.match(/LLRP reader (\S+) on 127\.0\.0\.1:(\d+)/);
      if (http && llrp) {
        clearTimeout(timer);
        resolve({ proc: p, http: http[1], reader: llrp[1], port: Number(llrp[2]), stderr: () => err });
      }
    };
    p.stdout.on("data", (d) => { out += d; look(); });
    p.stderr.on("data", (d) => { err += d; look(); });
    p.on("exit", (code) => reject(new Error("karvello serve exited " + code + ": " + err)));
  });
}

async function http(base, method, p, body) {
  const res = await fetch(base + p, {
    method, headers: body ? { "content-type": "application/json" } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: res.status, text: await res.text() };
}

// ---- A client of llrpjs, with requests matched to their answers by message ID ------------------

class Session {
  constructor(port) {
    this.client = new LLRPClient({ host: "127.0.0.1", port });
    this.messages = [];
    this.waiters = [];
    this.client.on("message", (m) => {
      this.messages.push(m);
      this.waiters = this.waiters.filter((w) => !w(m));
      setImmediate(() => this.drain());
    });
    this.client.on("error", (e) => { this.errors = (this.errors || 0) + 1; if (process.env.LLRP_DEBUG) console.log("client error", e); });
    this.nextId = 1000;
  }
  // llrpjs 1.0.1 takes one message from each chunk TCP delivers and leaves the rest in its
  // scanner until more bytes come (a reader's messages that arrive together wait for the next
  // one): the test takes them out with the package's own scanner and message class.
  drain() {
    const scanner = this.client._scanner;
    for (let buf; scanner && scanner.llrpBuf && (buf = scanner.getNext());) {
      const m = new LLRPProxyMessage(buf).decode();
      this.messages.push(m);
      this.waiters = this.waiters.filter((w) => !w(m));
    }
  }
  async request(msg, ms = 10000) {
    const id = this.nextId++;
    msg.setMessageId(id);
    const answer = new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error("no answer to " + msg.getName())), ms);
      this.waiters.push((m) => {
        if (m.getMessageId() !== id) return false;
        clearTimeout(t);
        resolve(m);
        return true;
      });
    });
    await this.client.send(msg);
    return answer;
  }
  of(name) {
    return this.messages.filter((m) => m.getName() === name);
  }
}

const data = (m) => m.toLLRPData().data;
const statusOf = (m) => data(m).LLRPStatus.StatusCode;
const list = (x) => (x === undefined ? [] : Array.isArray(x) ? x : [x]);
function reportedEpcs(session) {
  const seen = new Set();
  for (const r of session.of("RO_ACCESS_REPORT")) {
    for (const t of list(data(r).TagReportData)) {
      const epc = t.EPC_96 ? t.EPC_96.EPC : t.EPCData.EPC;
      seen.add(String(epc).toUpperCase());
    }
  }
  return seen;
}

// An AccessSpec of one operation for the tags whose EPC begins with `prefix` (hex; "" for all).
const accessSpec = (id, op, prefix = "") => new LLRPCore.ADD_ACCESSSPEC({ data: { AccessSpec: {
  AccessSpecID: id, AntennaID: 0, ProtocolID: "EPCGlobalClass1Gen2", CurrentState: "Disabled", ROSpecID: 0,
  AccessSpecStopTrigger: { AccessSpecStopTrigger: "Null", OperationCountValue: 0 },
  AccessCommand: { C1G2TagSpec: { C1G2TargetTag: { MB: 1, Match: true, Pointer: 32,
    TagMask: "f".repeat(prefix.length), TagData: prefix } }, ...op },
} } });

const rospec = (id, extra = {}) => ({
  ROSpecID: id, Priority: 0, CurrentState: "Disabled",
  ROBoundarySpec: {
    ROSpecStartTrigger: { ROSpecStartTriggerType: "Null" },
    ROSpecStopTrigger: { ROSpecStopTriggerType: "Null", DurationTriggerValue: 0 },
  },
  AISpec: {
    AntennaIDs: [0],
    AISpecStopTrigger: { AISpecStopTriggerType: "Null", DurationTrigger: 0 },
    InventoryParameterSpec: { InventoryParameterSpecID: 1, ProtocolID: "EPCGlobalClass1Gen2" },
  },
  ROReportSpec: {
    ROReportTrigger: "Upon_N_Tags_Or_End_Of_ROSpec", N: 1,
    TagReportContentSelector: {
      EnableROSpecID: true, EnableSpecIndex: true, EnableInventoryParameterSpecID: true,
      EnableAntennaID: true, EnableChannelIndex: false, EnablePeakRSSI: true,
      EnableFirstSeenTimestamp: true, EnableLastSeenTimestamp: true, EnableTagSeenCount: true,
      EnableAccessSpecID: true,
    },
  },
  ...extra,
});

// ---- The client's session ------------------------------------------------------------------------

async function clientSession(serve) {
  const s = new Session(serve.port);
  await s.client.connect();
  await until("the connection event", () => s.of("READER_EVENT_NOTIFICATION").length > 0);
  const first = s.of("READER_EVENT_NOTIFICATION")[0];
  check(data(first).ReaderEventNotificationData.ConnectionAttemptEvent.Status === "Success",
        "connection attempt: Success", data(first));

  // A second client is turned away with the standard's status, and closed.
  const second = await rawSession(serve.port, null, 3000);
  const refused = second.messages[0];
  check(refused && refused.type === "READER_EVENT_NOTIFICATION" &&
        refused.data.ReaderEventNotificationData.ConnectionAttemptEvent.Status ===
          "Failed_A_Client_Initiated_Connection_Already_Exists", "second client refused", refused);
  check(second.closed, "second client closed");

  const caps = await s.request(new LLRPCore.GET_READER_CAPABILITIES({ data: { RequestedData: "All" } }));
  check(statusOf(caps) === "M_Success", "capabilities status", statusOf(caps));
  const general = data(caps).GeneralDeviceCapabilities;
  check(general && general.MaxNumberOfAntennaSupported === 4, "four antennas", general);
  const powers = list(data(caps).RegulatoryCapabilities.UHFBandCapabilities.TransmitPowerLevelTableEntry);
  check(powers.length === 29 && powers[0].TransmitPowerValue === 500 &&
        powers[28].TransmitPowerValue === 3300, "power levels 5..33 dBm", powers.length);

  const reset = await s.request(new LLRPCore.SET_READER_CONFIG({ data: {
    ResetToFactoryDefault: true,
    ReaderEventNotificationSpec: { EventNotificationState: [
      { EventType: "ROSpec_Event", NotificationState: true },
      { EventType: "AISpec_Event", NotificationState: true }] },
  } }));
  check(statusOf(reset) === "M_Success", "factory reset", data(reset));

  const config = await s.request(new LLRPCore.GET_READER_CONFIG({ data: {
    AntennaID: 0, RequestedData: "All", GPIPortNum: 0, GPOPortNum: 0 } }));
  check(statusOf(config) === "M_Success" && list(data(config).AntennaProperties).length === 4,
        "reader config", data(config));

  // A malformed ROSpec is answered with its response and a status that says what.
  const bad = await s.request(new LLRPCore.ADD_ROSPEC({ data: { ROSpec: rospec(0) } }));
  check(statusOf(bad) === "M_FieldError" || statusOf(bad) === "M_ParameterError",
        "ROSpecID 0 refused", data(bad));

  const add = await s.request(new LLRPCore.ADD_ROSPEC({ data: { ROSpec: rospec(7) } }));
  check(statusOf(add) === "M_Success", "add ROSpec", data(add));
  const specs = await s.request(new LLRPCore.GET_ROSPECS({}));
  check(list(data(specs).ROSpec).length === 1 && list(data(specs).ROSpec)[0].CurrentState === "Disabled",
        "GET_ROSPECS", data(specs));
  const notEnabled = await s.request(new LLRPCore.START_ROSPEC({ data: { ROSpecID: 7 } }));
  check(statusOf(notEnabled) === "A_Invalid", "start before enable refused", data(notEnabled));
  const enable = await s.request(new LLRPCore.ENABLE_ROSPEC({ data: { ROSpecID: 7 } }));
  check(statusOf(enable) === "M_Success", "enable ROSpec", data(enable));

  // An AccessSpec reads each tag's TID bank (two words) once.
  const addAccess = await s.request(accessSpec(3, {
    C1G2Read: { OpSpecID: 11, AccessPassword: 0, MB: 2, WordPointer: 0, WordCount: 2 } }));
  check(statusOf(addAccess) === "M_Success", "add AccessSpec", data(addAccess));
  const write = await s.request(accessSpec(4, {
    C1G2Write: { OpSpecID: 12, AccessPassword: 0, MB: 3, WordPointer: 0, WriteData: [1] } }));
  check(statusOf(write) !== "M_Success" && /allow-writes/.test(data(write).LLRPStatus.ErrorDescription),
        "a write AccessSpec needs --allow-writes", data(write));
  await s.request(new LLRPCore.ENABLE_ACCESSSPEC({ data: { AccessSpecID: 3 } }));

  const start = await s.request(new LLRPCore.START_ROSPEC({ data: { ROSpecID: 7 } }));
  check(statusOf(start) === "M_Success", "start ROSpec", data(start));
  await until("reports of every tag in the field", () => FIELD.every((e) => reportedEpcs(s).has(e)));
  const events = s.of("READER_EVENT_NOTIFICATION").map((m) => data(m).ReaderEventNotificationData);
  check(events.some((e) => e.ROSpecEvent && e.ROSpecEvent.EventType === "Start_Of_ROSpec"),
        "ROSpec start event");
  const tags = s.of("RO_ACCESS_REPORT").flatMap((r) => list(data(r).TagReportData));
  const t0 = tags[0];
  check(t0.ROSpecID && t0.ROSpecID.ROSpecID === 7 && t0.AntennaID && t0.TagSeenCount &&
        t0.FirstSeenTimestampUTC && t0.PeakRSSI !== undefined, "report contents", t0);
  const reads = tags.filter((t) => t.C1G2ReadOpSpecResult);
  check(reads.length > 0 && reads.every((t) => t.AccessSpecID.AccessSpecID === 3), "AccessSpec results", reads[0]);
  check(reads.some((t) => t.C1G2ReadOpSpecResult.Result === "Success" &&
                          String(t.C1G2ReadOpSpecResult.ReadData).length === 8), "TID words read", reads[0]);

  // A tag placed in the field arrives in the reports; taken out, it departs from them.
  const newcomer = "E200001122334455667788AA";
  const placed = await http(serve.http, "POST", "/api/readers/" + serve.reader + "/sim/tags", { epc: newcomer });
  check(placed.status === 200 || placed.status === 201, "place a tag", placed);
  await until("the new tag reported", () => reportedEpcs(s).has(newcomer));
  await http(serve.http, "DELETE", "/api/readers/" + serve.reader + "/sim/tags/" + newcomer);
  await sleep(300);
  const mark = s.of("RO_ACCESS_REPORT").length;
  await sleep(1000);
  const later = s.of("RO_ACCESS_REPORT").slice(mark).flatMap((r) => list(data(r).TagReportData));
  check(later.length > 0 && !later.some((t) => String((t.EPC_96 || t.EPCData).EPC).toUpperCase() === newcomer),
        "the removed tag is no longer reported", later.length);

  if (process.env.LLRP_DEBUG) console.log("STOP_ROSPEC now");
  const stop = await s.request(new LLRPCore.STOP_ROSPEC({ data: { ROSpecID: 7 } }));
  check(statusOf(stop) === "M_Success", "stop ROSpec", data(stop));
  await until("ROSpec end event", () => s.of("READER_EVENT_NOTIFICATION").some(
    (m) => (data(m).ReaderEventNotificationData.ROSpecEvent || {}).EventType === "End_Of_ROSpec"));

  // A duration-bounded ROSpec that starts as soon as it is enabled ends by itself.
  await s.request(new LLRPCore.ADD_ROSPEC({ data: { ROSpec: rospec(8, { ROBoundarySpec: {
    ROSpecStartTrigger: { ROSpecStartTriggerType: "Immediate" },
    ROSpecStopTrigger: { ROSpecStopTriggerType: "Duration", DurationTriggerValue: 300 } } }) } }));
  const before = s.of("READER_EVENT_NOTIFICATION").length;
  await s.request(new LLRPCore.ENABLE_ROSPEC({ data: { ROSpecID: 8 } }));
  await until("the Immediate/Duration ROSpec ends", () => s.of("READER_EVENT_NOTIFICATION").slice(before).some(
    (m) => (data(m).ReaderEventNotificationData.ROSpecEvent || {}).EventType === "End_Of_ROSpec"));

  // A C1G2Filter on the EPC (the 16 bits after the PC) becomes the module's select rule: only
  // the tag whose EPC begins with 3008 takes part.
  await s.request(new LLRPCore.DELETE_ROSPEC({ data: { ROSpecID: 0 } }));
  const filtered = rospec(9, { ROBoundarySpec: {
    ROSpecStartTrigger: { ROSpecStartTriggerType: "Null" },
    ROSpecStopTrigger: { ROSpecStopTriggerType: "Duration", DurationTriggerValue: 700 } } });
  filtered.AISpec.InventoryParameterSpec.AntennaConfiguration = { AntennaID: 0,
    C1G2InventoryCommand: { TagInventoryStateAware: false,
      C1G2Filter: { T: "Do_Not_Truncate", C1G2TagInventoryMask: { MB: 1, Pointer: 32, TagMask: "3008" },
        C1G2TagInventoryStateUnawareFilterAction: { Action: "Select_Unselect" } } } };
  const addFiltered = await s.request(new LLRPCore.ADD_ROSPEC({ data: { ROSpec: filtered } }));
  check(statusOf(addFiltered) === "M_Success", "add a ROSpec with a C1G2Filter", data(addFiltered));
  await s.request(new LLRPCore.ENABLE_ROSPEC({ data: { ROSpecID: 9 } }));
  const from = s.of("RO_ACCESS_REPORT").length;
  await s.request(new LLRPCore.START_ROSPEC({ data: { ROSpecID: 9 } }));
  await sleep(1200);
  const selected = new Set(s.of("RO_ACCESS_REPORT").slice(from).flatMap((r) => list(data(r).TagReportData))
    .filter((t) => t.ROSpecID.ROSpecID === 9).map((t) => String((t.EPC_96 || t.EPCData).EPC).toUpperCase()));
  check(selected.size === 1 && selected.has("300833B2DDD9014000000001"), "the filter selects one tag", [...selected]);

  await triggers(s, serve);

  const unsupported = await s.request(new LLRPCore.CUSTOM_MESSAGE({ data: { VendorIdentifier: 1, MessageSubtype: 1, Data: "00" } }));
  check(unsupported.getName() === "ERROR_MESSAGE" && statusOf(unsupported) === "M_UnsupportedMessage",
        "CUSTOM_MESSAGE answered with ERROR_MESSAGE", data(unsupported));

  const close = await s.request(new LLRPCore.CLOSE_CONNECTION({}));
  check(statusOf(close) === "M_Success", "close", data(close));
  await until("the reader closes the connection", () => !s.client.socketWritable, 5000);
}

// Keepalives, a report held for GET_REPORT, periodic starts, a tag-observation stop, and the
// reader's exception event when the line hangs up.
async function triggers(s, serve) {
  const events = (from, what) => s.of("READER_EVENT_NOTIFICATION").slice(from)
    .map((m) => data(m).ReaderEventNotificationData).filter(what);
  await s.request(new LLRPCore.DELETE_ROSPEC({ data: { ROSpecID: 0 } }));
  await s.request(new LLRPCore.DELETE_ACCESSSPEC({ data: { AccessSpecID: 0 } }));

  let mark = s.of("KEEPALIVE").length;
  await s.request(new LLRPCore.SET_READER_CONFIG({ data: { ResetToFactoryDefault: false,
    KeepaliveSpec: { KeepaliveTriggerType: "Periodic", PeriodicTriggerValue: 200 } } }));
  await until("keepalives every 200 ms", () => s.of("KEEPALIVE").length - mark >= 3, 5000);
  await s.request(new LLRPCore.SET_READER_CONFIG({ data: { ResetToFactoryDefault: false,
    KeepaliveSpec: { KeepaliveTriggerType: "Null", PeriodicTriggerValue: 0 } } }));

  // Report trigger None: nothing until GET_REPORT, then one report with every tag seen.
  const held = rospec(20);
  held.ROReportSpec.ROReportTrigger = "None";
  held.ROReportSpec.N = 0;
  await s.request(new LLRPCore.ADD_ROSPEC({ data: { ROSpec: held } }));
  await s.request(new LLRPCore.ENABLE_ROSPEC({ data: { ROSpecID: 20 } }));
  mark = s.of("RO_ACCESS_REPORT").length;
  await s.request(new LLRPCore.START_ROSPEC({ data: { ROSpecID: 20 } }));
  await sleep(600);
  check(s.of("RO_ACCESS_REPORT").length === mark, "trigger None: no report before GET_REPORT");
  s.client.send(new LLRPCore.GET_REPORT({ id: 5000 }));
  await until("GET_REPORT's report", () => s.of("RO_ACCESS_REPORT").length > mark, 5000);
  const lines = list(data(s.of("RO_ACCESS_REPORT")[mark]).TagReportData);
  check(lines.length === 3 && lines.every((t) => t.TagSeenCount.TagCount > 1), "GET_REPORT: each tag once, with its count", lines.length);
  await s.request(new LLRPCore.STOP_ROSPEC({ data: { ROSpecID: 20 } }));
  await s.request(new LLRPCore.DELETE_ROSPEC({ data: { ROSpecID: 20 } }));

  // Periodic: every 500 ms for 150 ms.
  let from = s.of("READER_EVENT_NOTIFICATION").length;
  await s.request(new LLRPCore.ADD_ROSPEC({ data: { ROSpec: rospec(21, { ROBoundarySpec: {
    ROSpecStartTrigger: { ROSpecStartTriggerType: "Periodic", PeriodicTriggerValue: { Offset: 0, Period: 500 } },
    ROSpecStopTrigger: { ROSpecStopTriggerType: "Duration", DurationTriggerValue: 150 } } }) } }));
  await s.request(new LLRPCore.ENABLE_ROSPEC({ data: { ROSpecID: 21 } }));
  await until("three periodic runs", () => events(from, (e) => e.ROSpecEvent && e.ROSpecEvent.EventType === "End_Of_ROSpec").length >= 3, 5000);
  await s.request(new LLRPCore.DISABLE_ROSPEC({ data: { ROSpecID: 21 } }));

  // Tag observation: the AISpec ends once 3 tags were seen (long before its 20 s timeout), and
  // with it the ROSpec.
  from = s.of("READER_EVENT_NOTIFICATION").length;
  const observe = rospec(22);
  observe.AISpec.AISpecStopTrigger = { AISpecStopTriggerType: "Tag_Observation", DurationTrigger: 0,
    TagObservationTrigger: { TriggerType: "Upon_Seeing_N_Tags_Or_Timeout", NumberOfTags: 3, NumberOfAttempts: 0, T: 0, Timeout: 20000 } };
  await s.request(new LLRPCore.ADD_ROSPEC({ data: { ROSpec: observe } }));
  await s.request(new LLRPCore.ENABLE_ROSPEC({ data: { ROSpecID: 22 } }));
  const t0 = Date.now();
  await s.request(new LLRPCore.START_ROSPEC({ data: { ROSpecID: 22 } }));
  await until("the AISpec ends on 3 tags", () => events(from, (e) => e.AISpecEvent).length >= 1 &&
    events(from, (e) => e.ROSpecEvent && e.ROSpecEvent.EventType === "End_Of_ROSpec").length >= 1, 10000);
  check(Date.now() - t0 < 15000, "ended by the tags, not by the timeout");

  // The line hangs up during a ROSpec: a ReaderExceptionEvent says so.
  await s.request(new LLRPCore.SET_READER_CONFIG({ data: { ResetToFactoryDefault: false,
    ReaderEventNotificationSpec: { EventNotificationState: { EventType: "Reader_Exception_Event", NotificationState: true } } } }));
  from = s.of("READER_EVENT_NOTIFICATION").length;
  await s.request(new LLRPCore.START_ROSPEC({ data: { ROSpecID: 22 } }));
  await http(serve.http, "POST", "/api/readers/" + serve.reader + "/sim/hangup");
  await until("a reader exception event", () => events(from, (e) => e.ReaderExceptionEvent).length >= 1, 10000);
  await sleep(1500);
  await s.request(new LLRPCore.DELETE_ROSPEC({ data: { ROSpecID: 0 } }));
}

// ---- Hostile clients on raw sockets ----------------------------------------------------------

// Connects, sends `bytes` (or nothing), and collects what comes back until closed or `ms`.
function rawSession(port, bytes, ms, chunks) {
  return new Promise((resolve) => {
    const sock = net.connect(port, "127.0.0.1");
    let buf = Buffer.alloc(0);
    const result = { messages: [], closed: false };
    const done = () => {
      clearTimeout(timer);
      while (buf.length >= 10) {
        const len = buf.readUInt32BE(2);
        if (len < 10 || buf.length < len) break;
        try {
          result.messages.push(new LLRPMessage(buf.subarray(0, len)).decode().toLLRPData());
        } catch (e) {
          result.messages.push({ type: "UNDECODABLE", error: String(e) });
        }
        buf = buf.subarray(len);
      }
      sock.destroy();
      resolve(result);
    };
    const timer = setTimeout(done, ms);
    sock.on("data", (d) => { buf = Buffer.concat([buf, d]); });
    sock.on("close", () => { result.closed = true; done(); });
    sock.on("error", () => {});
    sock.on("connect", async () => {
      for (const c of chunks || (bytes ? [bytes] : [])) {
        sock.write(c);
        if (chunks) await sleep(50);
      }
    });
  });
}

const header = (type, length, id) => {
  const b = Buffer.alloc(10);
  b.writeUInt16BE(0x0400 | type, 0);
  b.writeUInt32BE(length, 2);
  b.writeUInt32BE(id, 6);
  return b;
};

async function hostile(serve) {
  const errorOf = (r, id) => r.messages.find((m) => m.type === "ERROR_MESSAGE" && m.id === id);

  // An unknown message type: ERROR_MESSAGE with M_UnsupportedMessage; the connection goes on.
  let r = await rawSession(serve.port, Buffer.concat([header(999, 10, 41),
    new LLRPCore.GET_ROSPECS({ id: 42 }).encode().getBuffer()]), 1500);
  check(errorOf(r, 41) && errorOf(r, 41).data.LLRPStatus.StatusCode === "M_UnsupportedMessage",
        "unknown type", r.messages);
  check(r.messages.some((m) => m.type === "GET_ROSPECS_RESPONSE" && m.id === 42), "connection goes on after it");

  // A length that lies inside: a parameter running past the message's end.
  const addRospec = new LLRPCore.ADD_ROSPEC({ id: 43, data: { ROSpec: rospec(9) } }).encode().getBuffer();
  const lying = Buffer.from(addRospec);
  lying.writeUInt16BE(0xfff0, 12);  // the ROSpec's own length
  r = await rawSession(serve.port, lying, 1500);
  const lie = r.messages.find((m) => m.id === 43);
  check(lie && lie.type === "ADD_ROSPEC_RESPONSE" && lie.data.LLRPStatus.StatusCode === "M_ParameterError" &&
        lie.data.LLRPStatus.ParameterError.ParameterType === 177, "a parameter's lying length", r.messages);

  // A huge length: refused, its bytes skipped, the connection goes on.
  const huge = header(20, 100 * 1024 * 1024, 44);
  r = await rawSession(serve.port, null, 2000, [huge, Buffer.alloc(70000, 0xab),
    new LLRPCore.GET_ROSPECS({ id: 45 }).encode().getBuffer()]);
  check(errorOf(r, 44) && /at most/.test(errorOf(r, 44).data.LLRPStatus.ErrorDescription), "huge length", r.messages);
  check(!r.closed, "a huge message does not end the connection");

  // A length below the header: nothing after it can be framed, the reader closes.
  r = await rawSession(serve.port, header(26, 4, 46), 3000);
  check(errorOf(r, 46) && r.closed, "a length below the header closes", r);

  // A version this reader does not speak (a 1.1 client asking GET_SUPPORTED_VERSION).
  const v2 = header(46, 10, 47);
  v2.writeUInt16BE(0x0800 | 46, 0);
  r = await rawSession(serve.port, v2, 1500);
  check(errorOf(r, 47) && errorOf(r, 47).data.LLRPStatus.StatusCode === "M_UnsupportedVersion",
        "GET_SUPPORTED_VERSION answered as a 1.0.1 reader", r.messages);

  // A slow client: half a header, then nothing; the reader gives up on it and closes.
  const t0 = Date.now();
  r = await rawSession(serve.port, Buffer.from([0x04, 0x1a, 0x00]), 30000);
  check(r.closed && Date.now() - t0 < 25000, "a slow client is cut off", Date.now() - t0);

  // A client that sends request after request and never reads the answers: once twice the
  // output bound waits for it the reader stops answering, and 5 s later cuts it off.
  const greedy = net.connect(serve.port, "127.0.0.1");
  await new Promise((r) => greedy.on("connect", r));
  greedy.pause();
  greedy.on("error", () => {});
  const ask = new LLRPCore.GET_READER_CONFIG({ id: 9, data: { AntennaID: 0, RequestedData: "All", GPIPortNum: 0, GPOPortNum: 0 } }).encode().getBuffer();
  greedy.write(Buffer.concat(Array(100000).fill(ask)));
  const gauge = async () => Number(((await http(serve.http, "GET", "/metrics")).text
    .match(/^karvello_llrp_clients\{reader="[^"]+"\} (\d+)/m) || [])[1]);
  let gone = false;
  for (const end = Date.now() + 25000; !gone && Date.now() < end; await sleep(250)) gone = (await gauge()) === 0;
  check(gone, "a client that never reads is cut off");
  greedy.destroy();

  const metrics = (await http(serve.http, "GET", "/metrics")).text;
  for (const m of ["karvello_llrp_refused_total", "karvello_llrp_unsupported_total", "karvello_llrp_malformed_total",
                   "karvello_llrp_oversize_total", "karvello_llrp_timeouts_total"]) {
    const v = metrics.match(new RegExp("^" + m + "\\{reader=\"[^\"]+\"\\} (\\d+)", "m"));
    check(v && Number(v[1]) >= 1, m + " counted", v && v[0]);
  }
  const api = await http(serve.http, "GET", "/api/readers");
  check(api.status === 200, "the HTTP side unaffected");
}

// ---- Where the reader may listen, and LLRP over TLS ---------------------------------------------

// Reads LLRP messages from a TLS connection until `count` have come or `ms` pass.
function tlsSession(port, ca, send, count, ms) {
  const tls = require("tls");
  return new Promise((resolve) => {
    const result = { messages: [], closed: false, error: null };
    let buf = Buffer.alloc(0);
    const sock = tls.connect({ host: "127.0.0.1", port, ca, servername: "localhost" }, () => {
      for (const m of send) sock.write(m);
    });
    const finish = () => { clearTimeout(timer); sock.destroy(); resolve(result); };
    const timer = setTimeout(finish, ms);
    sock.on("data", (d) => {
      buf = Buffer.concat([buf, d]);
      while (buf.length >= 10 && buf.length >= buf.readUInt32BE(2)) {
        const len = buf.readUInt32BE(2);
        result.messages.push(new LLRPMessage(buf.subarray(0, len)).decode().toLLRPData());
        buf = buf.subarray(len);
      }
      if (result.messages.length >= count) finish();
    });
    sock.on("close", () => { result.closed = true; finish(); });
    sock.on("error", (e) => { result.error = String(e); });
  });
}

// With --allow-writes: a C1G2Write AccessSpec writes the user memory of the tags it selects and
// a C1G2Read one reads it back; a C1G2Lock locks that memory (a second write is refused); a
// C1G2Kill with the tag's kill password kills it, one with a wrong password leaves its tag alone.
async function writes() {
  const serve = await startServe(["--allow-writes"]);
  const s = new Session(serve.port);
  // Placed by the HTTP side with the virtual module's default kill password, "KILL".
  const victim = "DEAD00000000000000000001";
  const survivor = "BEEF00000000000000000001";
  try {
    for (const epc of [victim, survivor])
      await http(serve.http, "POST", "/api/readers/" + serve.reader + "/sim/tags", { epc });
    await s.client.connect();
    await s.request(new LLRPCore.ADD_ROSPEC({ data: { ROSpec: rospec(1) } }));
    await s.request(new LLRPCore.ENABLE_ROSPEC({ data: { ROSpecID: 1 } }));
    const w = await s.request(accessSpec(5, { C1G2Write: { OpSpecID: 1, AccessPassword: 0, MB: 3, WordPointer: 0,
      WriteData: [0x1234, 0x5678] } }, "3008"));
    check(statusOf(w) === "M_Success", "with --allow-writes a write AccessSpec is taken", data(w));
    await s.request(accessSpec(6, { C1G2Read: { OpSpecID: 2, AccessPassword: 0, MB: 3, WordPointer: 0, WordCount: 2 } }, "3008"));
    const lock = await s.request(accessSpec(7, { C1G2Lock: { OpSpecID: 3, AccessPassword: 0,
      C1G2LockPayload: { Privilege: "Read_Write", DataField: "User_Memory" } } }, "3008"));
    check(statusOf(lock) === "M_Success", "with --allow-writes a lock AccessSpec is taken", data(lock));
    await s.request(accessSpec(8, { C1G2Write: { OpSpecID: 4, AccessPassword: 0, MB: 3, WordPointer: 0,
      WriteData: [0x9999] } }, "3008"));
    const kill = await s.request(accessSpec(9, { C1G2Kill: { OpSpecID: 5, KillPassword: 0x4B494C4C } }, victim));
    check(statusOf(kill) === "M_Success", "with --allow-writes a kill AccessSpec is taken", data(kill));
    await s.request(accessSpec(10, { C1G2Kill: { OpSpecID: 6, KillPassword: 0x12345678 } }, survivor));
    const both = await s.request(accessSpec(11, { C1G2Lock: { OpSpecID: 7, AccessPassword: 0, C1G2LockPayload: [
      { Privilege: "Read_Write", DataField: "Kill_Password" }, { Privilege: "Unlock", DataField: "Access_Password" }] } }));
    check(statusOf(both) !== "M_Success" && /reserved bank/.test(data(both).LLRPStatus.ErrorDescription),
          "the two passwords locked apart refused (the module locks their bank as a whole)", data(both));
    const erase = await s.request(accessSpec(12, { C1G2BlockErase: { OpSpecID: 8, AccessPassword: 0, MB: 3,
      WordPointer: 0, WordCount: 1 } }));
    check(statusOf(erase) === "P_UnsupportedParameter" || /erase/.test(data(erase).LLRPStatus.ErrorDescription),
          "block erase refused", data(erase));
    await s.request(new LLRPCore.ENABLE_ACCESSSPEC({ data: { AccessSpecID: 0 } }));
    await s.request(new LLRPCore.START_ROSPEC({ data: { ROSpecID: 1 } }));
    const results = () => s.of("RO_ACCESS_REPORT").flatMap((r) => list(data(r).TagReportData));
    const epcOf = (t) => String((t.EPC_96 || t.EPCData).EPC).toUpperCase();
    const resultOf = (id) => results().find((t) => t.AccessSpecID && t.AccessSpecID.AccessSpecID === id);
    await until("the write, the read back, the lock, the second write and both kills",
                () => [5, 6, 7, 8, 9, 10].every((id) => resultOf(id)), 20000);
    const locked = resultOf(7);
    check(locked.C1G2LockOpSpecResult && locked.C1G2LockOpSpecResult.Result === "Success" && epcOf(locked).startsWith("3008"),
          "C1G2Lock result", locked);
    const refused = resultOf(8);
    check(refused.C1G2WriteOpSpecResult && refused.C1G2WriteOpSpecResult.Result === "Tag_Memory_Locked_Error",
          "a write to the locked memory fails", refused);
    const killed = resultOf(9);
    check(killed.C1G2KillOpSpecResult && killed.C1G2KillOpSpecResult.Result === "Success" && epcOf(killed) === victim,
          "C1G2Kill with the tag's kill password", killed);
    const wrong = resultOf(10);
    check(wrong.C1G2KillOpSpecResult && wrong.C1G2KillOpSpecResult.Result === "No_Response_From_Tag" && epcOf(wrong) === survivor,
          "C1G2Kill with a wrong kill password", wrong);
    // The killed tag answers no more; the other one still does.
    const mark = s.of("RO_ACCESS_REPORT").length;
    await sleep(1000);
    const later = s.of("RO_ACCESS_REPORT").slice(mark).flatMap((r) => list(data(r).TagReportData)).map(epcOf);
    check(!later.includes(victim) && later.includes(survivor), "the killed tag is gone, the other stays", later);
    const written = results().find((t) => t.C1G2WriteOpSpecResult);
    const read = results().find((t) => t.C1G2ReadOpSpecResult);
    check(written && written.C1G2WriteOpSpecResult.Result === "Success" && written.C1G2WriteOpSpecResult.NumWordsWritten === 2 &&
          String(written.EPC_96.EPC).toUpperCase().startsWith("3008"), "C1G2Write result", written);
    check(read && String(read.C1G2ReadOpSpecResult.ReadData).toUpperCase() === "12345678", "the written words read back", read);
    check(!results().some((t) => (t.C1G2WriteOpSpecResult || t.C1G2ReadOpSpecResult || t.C1G2LockOpSpecResult) &&
                                 !epcOf(t).startsWith("3008")),
          "the other tags are not written, read or locked");
  } finally {
    serve.proc.kill("SIGTERM");
  }
}

async function security() {
  // Not loopback, without TLS or --llrp-insecure: refused before anything listens.
  const open = spawnSync(karvello, ["serve", "--listen", "127.0.0.1:0", "--llrp", "0.0.0.0:0"], { encoding: "utf8", timeout: 20000 });
  check(open.status !== 0 && /--llrp-insecure/.test(open.stderr) && /--llrp-tls-cert/.test(open.stderr),
        "a non-loopback endpoint needs TLS or --llrp-insecure", open.stderr);

  const cert = path.join(workDir, "llrp-cert.pem");
  const key = path.join(workDir, "llrp-key.pem");
  const made = spawnSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
    "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"], { encoding: "utf8" });
  check(made.status === 0, "openssl makes a test certificate", made.stderr);
  const serve = await startServe(["--llrp-tls-cert", cert, "--llrp-tls-key", key]);
  try {
    const ca = fs.readFileSync(cert);
    const caps = new LLRPCore.GET_READER_CAPABILITIES({ id: 77, data: { RequestedData: "General_Device_Capabilities" } });
    const first = tlsSession(serve.port, ca, [caps.encode().getBuffer()], 2, 10000);
    const r = await first;
    check(r.error === null && r.messages.length === 2, "LLRP over TLS", r);
    const [event, answer] = r.messages;
    check(event && event.data.ReaderEventNotificationData.ConnectionAttemptEvent.Status === "Success", "TLS: connection event", event);
    check(answer && answer.type === "GET_READER_CAPABILITIES_RESPONSE" && answer.id === 77 &&
          answer.data.GeneralDeviceCapabilities.MaxNumberOfAntennaSupported === 4, "TLS: capabilities", answer);
    // A second TLS client while one is connected: told why over TLS, then closed.
    const holder = tlsSession(serve.port, ca, [], 99, 4000);
    await sleep(700);
    const second = await tlsSession(serve.port, ca, [], 2, 4000);
    const refused = second.messages[0];
    check(refused && refused.data.ReaderEventNotificationData.ConnectionAttemptEvent.Status ===
          "Failed_A_Client_Initiated_Connection_Already_Exists" && second.closed, "TLS: second client refused", second);
    await holder;
    // A plain client on the TLS endpoint reads nothing it could take for LLRP, and nothing breaks.
    const plain = await rawSession(serve.port, caps.encode().getBuffer(), 1500);
    check(plain.messages.every((m) => m.type === "UNDECODABLE") || plain.messages.length === 0, "TLS: a plain client gets no LLRP", plain.messages);
  } finally {
    serve.proc.kill("SIGTERM");
  }
}

// ---- Wireshark over the recorded session -----------------------------------------------------

function startCapture(port, file) {
  const p = spawn("dumpcap", ["-q", "-i", "lo", "-f", "tcp port " + port, "-w", file], { stdio: ["ignore", "ignore", "pipe"] });
  return new Promise((resolve) => {
    let err = "";
    p.stderr.on("data", (d) => {
      err += d;
      if (/Capturing on/.test(err)) resolve({ proc: p, ok: true });
    });
    p.on("error", () => resolve({ proc: null, ok: false }));
    p.on("exit", () => resolve({ proc: null, ok: false, err }));
    setTimeout(() => resolve({ proc: p, ok: true }), 3000);
  });
}

async function main() {
  const serve = await startServe();
  const pcap = path.join(workDir, "llrp_session.pcapng");
  const capture = await startCapture(serve.port, pcap);
  try {
    await clientSession(serve);
    await sleep(300);
    if (capture.proc) {
      capture.proc.kill("SIGINT");
      await new Promise((r) => capture.proc.on("exit", r));
      const decode = ["-r", pcap, "-d", "tcp.port==" + serve.port + ",llrp"];
      const all = spawnSync("tshark", [...decode, "-Y", "llrp", "-T", "fields", "-e", "llrp.type"], { encoding: "utf8" });
      const types = all.stdout.split("\n").filter(Boolean);
      check(types.length >= 20, "tshark sees the LLRP messages", types.length);
      // What the reader sent: no malformed message, no warning of the LLRP dissector (TCP's own
      // sequence notes about loopback, group 0x02000000, are not about LLRP). One exception:
      // Wireshark 4.0 reads the Identification parameter's ReaderID (a u8v: a 2-byte count, then
      // the bytes) without its count, so it finds that parameter 2 bytes longer than it decoded;
      // llrpjs reads the same bytes as the standard lays them out (checked above).
      const bad = spawnSync("tshark", [...decode, "-Y", "tcp.srcport == " + serve.port +
        " && (_ws.malformed || (_ws.expert.severity >= warning && _ws.expert.group != 0x02000000))",
        "-T", "fields", "-e", "frame.number", "-e", "llrp.type", "-e", "_ws.expert.message"], { encoding: "utf8" });
      const problems = bad.stdout.split("\n").filter(Boolean).filter((line) => {
        const [, type, message] = line.split("\t");
        const m = /^Incorrect length of parameter: (\d+) bytes decoded, but (\d+) bytes claimed\.$/.exec(message);
        const identification = type === "12" && m && Number(m[2]) - Number(m[1]) === 2;
        return !identification;
      });
      check(bad.status === 0 && problems.length === 0, "tshark: no malformed packet, no expert warning",
            problems.join("\n") + bad.stderr.replace(/Running as user.*\n/, ""));
    } else {
      check(false, "dumpcap captures on loopback", capture.err);
    }
    await hostile(serve);
    await writes();
    await security();
  } catch (e) {
    check(false, "the session ran", String(e && e.stack));
  } finally {
    serve.proc.kill("SIGTERM");
    if (capture.proc) capture.proc.kill("SIGINT");
  }
  console.log(passed + " passed, " + failed + " failed");
  process.exit(failed === 0 ? 0 : 1);
}

main();

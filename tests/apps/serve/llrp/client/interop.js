// The llrpjs package's own message classes as the peer of our LLRP codec (test_llrp_codec):
//   node interop.js encode   prints "NAME HEX" for each message of the table below, built and
//                            encoded by llrpjs
//   node interop.js defs     prints the package's type table, a type a line:
//                            "M|P TYPE NAME FIELD:KIND,... ; PARAM/PARAM:REPEAT,..."
//   node interop.js decode   reads one message in hex a line and prints, for each, "OK" with
//                            llrpjs's own encoding of what it decoded and the decoded JSON, or
//                            "ERR" with llrpjs's complaint
"use strict";
const { LLRPCore, LLRPMessage } = require("llrpjs");
const readline = require("readline");

const selector = (on) => ({
  EnableROSpecID: on, EnableSpecIndex: on, EnableInventoryParameterSpecID: on,
  EnableAntennaID: on, EnableChannelIndex: on, EnablePeakRSSI: on,
  EnableFirstSeenTimestamp: on, EnableLastSeenTimestamp: on, EnableTagSeenCount: on,
  EnableAccessSpecID: on,
});

// Messages a client sends, and a few a reader sends, covering every field kind: bit fields,
// reserved bits, signed values, u96, u1v, u8v/u16v/u32v, utf8v, bytes, TV and TLV parameters,
// choices and repeated parameters.
const messages = {
  GET_READER_CAPABILITIES: new LLRPCore.GET_READER_CAPABILITIES({ id: 1, data: { RequestedData: "All" } }),
  GET_READER_CONFIG: new LLRPCore.GET_READER_CONFIG({ id: 2, data: { AntennaID: 0, RequestedData: "All", GPIPortNum: 0, GPOPortNum: 0 } }),
  SET_READER_CONFIG: new LLRPCore.SET_READER_CONFIG({ id: 3, data: {
    ResetToFactoryDefault: true,
    ReaderEventNotificationSpec: { EventNotificationState: [
      { EventType: "ROSpec_Event", NotificationState: true },
      { EventType: "AISpec_Event", NotificationState: false }] },
    AntennaConfiguration: { AntennaID: 1,
      RFReceiver: { ReceiverSensitivity: 1 },
      RFTransmitter: { HopTableID: 1, ChannelIndex: 0, TransmitPower: 27 },
      C1G2InventoryCommand: { TagInventoryStateAware: false,
        C1G2Filter: { T: "Do_Not_Truncate",
          C1G2TagInventoryMask: { MB: 1, Pointer: 32, TagMask: "3008" },
          C1G2TagInventoryStateUnawareFilterAction: { Action: "Select_Unselect" } },
        C1G2SingulationControl: { Session: 1, TagPopulation: 32, TagTransitTime: 0 } } },
    ROReportSpec: { ROReportTrigger: "Upon_N_Tags_Or_End_Of_AISpec", N: 1, TagReportContentSelector: selector(true) },
    KeepaliveSpec: { KeepaliveTriggerType: "Periodic", PeriodicTriggerValue: 5000 },
    EventsAndReports: { HoldEventsAndReportsUponReconnect: false } } }),
  ADD_ROSPEC: new LLRPCore.ADD_ROSPEC({ id: 4, data: { ROSpec: { ROSpecID: 1234, Priority: 0, CurrentState: "Disabled",
    ROBoundarySpec: {
      ROSpecStartTrigger: { ROSpecStartTriggerType: "Periodic",
        PeriodicTriggerValue: { Offset: 100, Period: 2000, UTCTimestamp: { Microseconds: 1765670400123456n } } },
      ROSpecStopTrigger: { ROSpecStopTriggerType: "Duration", DurationTriggerValue: 1500 } },
    AISpec: [
      { AntennaIDs: [1, 2], AISpecStopTrigger: { AISpecStopTriggerType: "Tag_Observation", DurationTrigger: 0,
          TagObservationTrigger: { TriggerType: "Upon_Seeing_N_Tags_Or_Timeout", NumberOfTags: 3, NumberOfAttempts: 0, T: 0, Timeout: 800 } },
        InventoryParameterSpec: [{ InventoryParameterSpecID: 9, ProtocolID: "EPCGlobalClass1Gen2" },
                                 { InventoryParameterSpecID: 10, ProtocolID: "EPCGlobalClass1Gen2" }] },
      { AntennaIDs: [0], AISpecStopTrigger: { AISpecStopTriggerType: "Null", DurationTrigger: 0 },
        InventoryParameterSpec: { InventoryParameterSpecID: 11, ProtocolID: "EPCGlobalClass1Gen2" } }],
    ROReportSpec: { ROReportTrigger: "Upon_N_Tags_Or_End_Of_ROSpec", N: 1, TagReportContentSelector: selector(false) } } } }),
  ENABLE_ROSPEC: new LLRPCore.ENABLE_ROSPEC({ id: 5, data: { ROSpecID: 1234 } }),
  START_ROSPEC: new LLRPCore.START_ROSPEC({ id: 6, data: { ROSpecID: 1234 } }),
  DELETE_ROSPEC: new LLRPCore.DELETE_ROSPEC({ id: 7, data: { ROSpecID: 0 } }),
  ADD_ACCESSSPEC: new LLRPCore.ADD_ACCESSSPEC({ id: 8, data: { AccessSpec: { AccessSpecID: 5, AntennaID: 0,
    ProtocolID: "EPCGlobalClass1Gen2", CurrentState: "Disabled", ROSpecID: 0,
    AccessSpecStopTrigger: { AccessSpecStopTrigger: "Operation_Count", OperationCountValue: 1 },
    AccessCommand: {
      C1G2TagSpec: { C1G2TargetTag: { MB: 1, Match: true, Pointer: 32, TagMask: "ffff", TagData: "3008" } },
      C1G2Read: { OpSpecID: 1, AccessPassword: 0, MB: 2, WordPointer: 0, WordCount: 6 },
      C1G2Write: { OpSpecID: 2, AccessPassword: 0xdeadbeef, MB: 3, WordPointer: 0, WriteData: [0x1234, 0xabcd] },
      C1G2Lock: { OpSpecID: 3, AccessPassword: 1, C1G2LockPayload: [{ Privilege: "Read_Write", DataField: "EPC_Memory" }] } },
    AccessReportSpec: { AccessReportTrigger: "End_Of_AccessSpec" } } } }),
  CLOSE_CONNECTION: new LLRPCore.CLOSE_CONNECTION({ id: 9 }),
  KEEPALIVE_ACK: new LLRPCore.KEEPALIVE_ACK({ id: 10 }),
  CUSTOM_MESSAGE: new LLRPCore.CUSTOM_MESSAGE({ id: 11, data: { VendorIdentifier: 25882, MessageSubtype: 21, Data: "0102ff" } }),
  RO_ACCESS_REPORT: new LLRPCore.RO_ACCESS_REPORT({ id: 12, data: { TagReportData: [
    { EPC_96: { EPC: "300833b2ddd9014000000001" }, ROSpecID: { ROSpecID: 1234 }, AntennaID: { AntennaID: 2 },
      PeakRSSI: { PeakRSSI: -61 }, FirstSeenTimestampUTC: { Microseconds: 1765670400123456n },
      TagSeenCount: { TagCount: 4 }, C1G2_PC: { PC_Bits: 0x3000 }, AccessSpecID: { AccessSpecID: 5 },
      C1G2ReadOpSpecResult: { Result: "Success", OpSpecID: 1, ReadData: [0xe280, 0x1160] } },
    { EPCData: { EPC: "e2801160200011" }, InventoryParameterSpecID: { InventoryParameterSpecID: 9 } }] } }),
  READER_EVENT_NOTIFICATION: new LLRPCore.READER_EVENT_NOTIFICATION({ id: 13, data: { ReaderEventNotificationData: {
    UTCTimestamp: { Microseconds: 1765670400000000n },
    ConnectionAttemptEvent: { Status: "Failed_A_Client_Initiated_Connection_Already_Exists" } } } }),
  ERROR_MESSAGE: new LLRPCore.ERROR_MESSAGE({ id: 14, data: { LLRPStatus: { StatusCode: "M_ParameterError",
    ErrorDescription: "ROSpec lacks ROBoundarySpec",
    ParameterError: { ParameterType: 177, ErrorCode: "P_ParameterError",
      ParameterError: { ParameterType: 178, ErrorCode: "P_MissingParameter" } } } } }),
  GET_READER_CAPABILITIES_RESPONSE: new LLRPCore.GET_READER_CAPABILITIES_RESPONSE({ id: 15, data: {
    LLRPStatus: { StatusCode: "M_Success", ErrorDescription: "" },
    GeneralDeviceCapabilities: { MaxNumberOfAntennaSupported: 4, CanSetAntennaProperties: false,
      HasUTCClockCapability: true, DeviceManufacturerName: 0, ModelName: 1, ReaderFirmwareVersion: "1.2.3",
      ReceiveSensitivityTableEntry: { Index: 1, ReceiveSensitivityValue: 0 },
      GPIOCapabilities: { NumGPIs: 0, NumGPOs: 0 },
      PerAntennaAirProtocol: [{ AntennaID: 1, ProtocolID: [1] }, { AntennaID: 2, ProtocolID: [1] }] },
    RegulatoryCapabilities: { CountryCode: 0, CommunicationsStandard: "ETSI_302_208",
      UHFBandCapabilities: {
        TransmitPowerLevelTableEntry: [{ Index: 1, TransmitPowerValue: 1000 }, { Index: 2, TransmitPowerValue: -100 }],
        FrequencyInformation: { Hopping: true, FrequencyHopTable: { HopTableID: 1, Frequency: [865700, 866300, 866900] } },
        C1G2UHFRFModeTable: { C1G2UHFRFModeTableEntry: { ModeIdentifier: 0, DRValue: "DRV_8", EPCHAGTCConformance: false,
          MValue: "MV_FM0", ForwardLinkModulation: "PR_ASK", SpectralMaskIndicator: "Unknown", BDRValue: 40000,
          PIEValue: 1500, MinTariValue: 25000, MaxTariValue: 25000, StepTariValue: 0 } } } },
    C1G2LLRPCapabilities: { CanSupportBlockErase: false, CanSupportBlockWrite: false, MaxNumSelectFiltersPerQuery: 1 } } }),
};

if (process.argv[2] === "encode") {
  for (const [name, m] of Object.entries(messages)) {
    console.log(name + " " + m.encode().getBuffer().toString("hex"));
  }
} else if (process.argv[2] === "defs") {
  const { LLRPCoreDef } = require("llrpjs");
  for (const d of Object.values(LLRPCoreDef)) {
    if (!d || d.typeNum === undefined || d.typeNum < 0) continue;
    const fields = d.fieldDescriptors.map((f) => f.name + ":" + (f.type === "reserved" ? "-" + f.bitCount : f.type));
    const refs = d.subTypeRefs.map((r) => (r.choices.length ? r.choices.join("/") : r.td) + ":" + r.repeat);
    console.log((d.isMessage ? "M " : "P ") + d.typeNum + " " + d.name + " " + fields.join(",") + " ; " + refs.join(","));
  }
} else if (process.argv[2] === "decode") {
  const rl = readline.createInterface({ input: process.stdin });
  rl.on("line", (line) => {
    try {
      const m = new LLRPMessage(Buffer.from(line.trim(), "hex")).decode();
      const again = new LLRPMessage(m.toLLRPData()).encode().getBuffer().toString("hex");
      const json = JSON.stringify(m.toLLRPData(), (k, v) => (typeof v === "bigint" ? v.toString() : v));
      console.log("OK " + again + " " + json);
    } catch (e) {
      console.log("ERR " + String(e.message || e).replace(/\s+/g, " "));
    }
  });
} else {
  console.error("usage: node interop.js encode|decode");
  process.exit(2);
}

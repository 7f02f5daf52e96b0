// An independent EPC coder for the cross-check: epc-tds, used only through its public calls.
// Reads lines from stdin and answers each with one line on stdout:
//   decode HEX      ->  ok TAG_URI ID_URI   (or: error MESSAGE)
//   encode TAG_URI  ->  ok HEX              (or: error MESSAGE)
//   barcode HEX     ->  ok GS1_KEY          (its toBarcode(): the GTIN, SSCC, GLN, ... with
//                                            the serial where the key carries one)
"use strict";
const tds = require("epc-tds");
const readline = require("readline");

const out = [];
const rl = readline.createInterface({ input: process.stdin, terminal: false });
rl.on("line", (line) => {
  const space = line.indexOf(" ");
  const verb = line.slice(0, space);
  const arg = line.slice(space + 1);
  try {
    if (verb === "decode") {
      const epc = tds.valueOf(arg);
      out.push(`ok ${epc.toTagURI()} ${epc.toIdURI()}`);
    } else if (verb === "barcode") {
      out.push(`ok ${tds.valueOf(arg).toBarcode()}`);
    } else if (verb === "encode") {
      out.push(`ok ${tds.fromTagURI(arg).toHexString()}`);
    } else {
      out.push(`error unknown verb ${verb}`);
    }
  } catch (e) {
    out.push(`error ${String(e && e.message ? e.message : e).replace(/\n/g, " ")}`);
  }
});
rl.on("close", () => {
  process.stdout.write(out.join("\n") + (out.length ? "\n" : ""));
});

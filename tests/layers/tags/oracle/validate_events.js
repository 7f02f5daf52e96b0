// Checks JSON lines against docs/events.schema.json with Ajv.
//   node validate_events.js SCHEMA FILE...
// A .md file contributes the lines of its ```json blocks; any other file is one object a line.
// Prints each invalid line with Ajv's reasons, then "N valid, M invalid"; exits 1 on any.
"use strict";
const fs = require("fs");
const Ajv2020 = require("ajv/dist/2020");

const [schemaPath, ...files] = process.argv.slice(2);
const ajv = new Ajv2020({ allErrors: true, strict: true });
const validate = ajv.compile(JSON.parse(fs.readFileSync(schemaPath, "utf8")));

function linesOf(file) {
  const text = fs.readFileSync(file, "utf8");
  if (!file.endsWith(".md")) return text.split("\n");
  const out = [];
  const blocks = text.matchAll(/```json\n([\s\S]*?)```/g);
  for (const b of blocks) out.push(...b[1].split("\n"));
  return out;
}

let valid = 0;
let invalid = 0;
for (const file of files) {
  const lines = linesOf(file).filter((l) => l.trim() !== "");
  if (lines.length === 0) {
    console.log(`${file}: no JSON lines`);
    invalid++;
  }
  for (const line of lines) {
    let value;
    try {
      value = JSON.parse(line);
    } catch (e) {
      console.log(`${file}: not JSON: ${line}`);
      invalid++;
      continue;
    }
    if (validate(value)) {
      valid++;
    } else {
      invalid++;
      console.log(`${file}: ${line}\n  ${ajv.errorsText(validate.errors)}`);
    }
  }
}
console.log(`${valid} valid, ${invalid} invalid`);
process.exit(invalid === 0 ? 0 : 1);

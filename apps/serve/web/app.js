// The live page of karvello serve: readers and their state, the tag table and a read-rate chart,
// kept current by the event stream /api/events.
"use strict";

const token = new URLSearchParams(location.search).get("access_token");
const headers = token ? { Authorization: "Bearer " + token } : {};
const readers = new Map(); // id -> {info, element, reads}
const tags = new Map(); // reader + "/" + epc -> {row, reads, ...}
let readsTotal = 0;

async function api(method, path) {
  const res = await fetch(path, { method, headers });
  const body = await res.json();
  if (!res.ok) throw new Error(body.error ? body.error.message : res.statusText);
  return body;
}

function el(tag, attrs, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

function clock(ts) {
  return ts ? new Date(ts).toLocaleTimeString() : "";
}

// ---- Readers ---------------------------------------------------------------------------------

function showReader(info) {
  let r = readers.get(info.id);
  if (!r) {
    const box = el("div", { class: "reader", "data-reader-id": info.id });
    box.append(el("span", { class: "name" }, info.id), " ", el("span", { class: "state" }), " ",
      el("div", { class: "port" }, info.port), el("div", { class: "reason" }));
    const start = el("button", { "data-action": "start" }, "Start");
    const stop = el("button", { "data-action": "stop" }, "Stop");
    start.onclick = () => control(info.id, "start");
    stop.onclick = () => control(info.id, "stop");
    box.append(start, stop);
    document.getElementById("readers").append(box);
    r = { element: box, reads: 0, lastReads: 0, rates: [] };
    readers.set(info.id, r);
  }
  const state = r.element.querySelector(".state");
  state.textContent = info.state;
  state.className = "state " + info.state;
  r.element.querySelector(".reason").textContent =
    info.state === "offline" && info.reason ? info.reason + ": " + (info.message || "") : "";
}

async function control(id, what) {
  try {
    showReader(await api("POST", `/api/readers/${encodeURIComponent(id)}/inventory/${what}`));
  } catch (e) {
    alert(e.message);
  }
}

// ---- Tags ------------------------------------------------------------------------------------

function tagRow(reader, epc) {
  const key = reader + "/" + epc;
  let t = tags.get(key);
  if (!t) {
    const row = el("tr", { "data-reader": reader, "data-epc": epc, "data-state": "present" });
    for (const c of ["reader", "epc", "uri", "reads", "last", "rssi", "antenna", "tag-state"]) {
      row.append(el("td", { class: c }));
    }
    row.querySelector(".reader").textContent = reader;
    row.querySelector(".epc").textContent = epc;
    document.getElementById("tags").append(row);
    t = { row, reads: 0 };
    tags.set(key, t);
  }
  return t;
}

// The GS1 column: the pure-identity URI, and the element string a barcode carries.
function gs1(m) {
  return m.element_string ? `${m.uri}  ${m.element_string}` : m.uri;
}

function setCell(t, cls, v) {
  if (v !== undefined && v !== null) t.row.querySelector("." + cls).textContent = v;
}

function present(t, yes) {
  t.row.dataset.state = yes ? "present" : "departed";
  t.row.classList.toggle("departed", !yes);
  setCell(t, "tag-state", yes ? "present" : "departed");
  document.getElementById("tags-present").textContent =
    [...tags.values()].filter((x) => x.row.dataset.state === "present").length;
}

function onMessage(m) {
  if (m.type === "status") {
    showReader({ id: m.reader, state: m.state, reason: m.reason, message: m.message, port: "" });
    return;
  }
  if (!m.epc) return; // a raw read: the reply did not fit the layout
  const t = tagRow(m.reader, m.epc);
  if (m.uri) setCell(t, "uri", gs1(m));
  setCell(t, "rssi", m.rssi);
  setCell(t, "antenna", m.antenna);
  if (m.type === "read") {
    t.reads += 1;
    setCell(t, "reads", t.reads);
    setCell(t, "last", clock(m.ts));
    readsTotal += 1;
    const r = readers.get(m.reader);
    if (r) r.reads += 1;
    if (t.row.dataset.state !== "present") present(t, true);
  } else if (m.type === "arrive") {
    t.reads = m.reads;
    setCell(t, "reads", t.reads);
    setCell(t, "last", clock(m.ts));
    present(t, true);
    t.row.classList.remove("arrived");
    void t.row.offsetWidth; // restart the highlight
    t.row.classList.add("arrived");
  } else if (m.type === "depart") {
    present(t, false);
  }
}

// ---- Chart -----------------------------------------------------------------------------------

const windowSeconds = 60;
const times = [];
let chart = null;

function chartData() {
  return [times, ...[...readers.values()].map((r) => r.rates)];
}

function makeChart() {
  const series = [{}];
  for (const id of readers.keys()) series.push({ label: id, stroke: colour(series.length - 1), width: 2 });
  const box = document.getElementById("chart");
  chart = new uPlot({ width: Math.max(box.clientWidth, 300), height: 220, series,
    scales: { x: { time: true } }, axes: [{}, { label: "reads/s" }] }, chartData(), box);
}

function colour(i) {
  return ["#2e7d4f", "#3b6fb6", "#c2571a", "#7b3fa0", "#a33", "#1a8a8a"][i % 6];
}

function tick() {
  times.push(Date.now() / 1000);
  for (const r of readers.values()) {
    r.rates.push(r.reads - r.lastReads);
    r.lastReads = r.reads;
  }
  while (times.length > windowSeconds) {
    times.shift();
    for (const r of readers.values()) r.rates.shift();
  }
  document.getElementById("reads-total").textContent = readsTotal;
  if (chart) chart.setData(chartData());
}

// ---- Start -----------------------------------------------------------------------------------

async function main() {
  for (const info of await api("GET", "/api/readers")) {
    showReader(info);
    for (const tag of await api("GET", `/api/readers/${encodeURIComponent(info.id)}/tags`)) {
      const t = tagRow(info.id, tag.epc);
      t.reads = tag.reads;
      setCell(t, "reads", tag.reads);
      if (tag.uri) setCell(t, "uri", gs1(tag));
      setCell(t, "rssi", tag.rssi);
      setCell(t, "antenna", tag.antenna);
      present(t, true);
    }
  }
  makeChart();
  setInterval(tick, 1000);
  const events = new EventSource("/api/events" + (token ? "?access_token=" + encodeURIComponent(token) : ""));
  const link = document.getElementById("link");
  events.onopen = () => { link.textContent = "live"; link.className = "up"; };
  events.onerror = () => { link.textContent = "reconnecting"; link.className = ""; };
  events.onmessage = (e) => onMessage(JSON.parse(e.data));
}

main().catch((e) => {
  document.getElementById("link").textContent = "error: " + e.message;
});

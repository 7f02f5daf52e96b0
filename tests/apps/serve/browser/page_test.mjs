// The live page of karvello serve in a real browser: Debian's chromium, driven headless by
// playwright-core. Starts `karvello serve` on a free loopback port with the virtual module,
// checks that the page shows its tags, that a tag taken out of the field shows as departed and
// that Stop stops the stream, and saves a screenshot.
//
//   node page_test.mjs KARVELLO_BINARY SCREENSHOT.png
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import assert from "node:assert/strict";

let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  console.error("playwright-core is not installed: run bash scripts/install-deps.sh " +
    "(or npm ci --prefix tests/apps/serve/browser)");
  process.exit(1);
}

const [karvello, screenshot] = process.argv.slice(2);
assert.ok(karvello && screenshot, "usage: node page_test.mjs KARVELLO_BINARY SCREENSHOT.png");
const epcs = ["E2801160600002054F5A1C01", "300833B2DDD9014000000001", "E20000172211014418902A5B"];

function startServe() {
  const child = spawn(karvello, ["serve", "--listen", "127.0.0.1:0", "--inventory", "--absence", "600"],
    { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error(`karvello serve exited with ${code}`)));
    createInterface({ input: child.stdout }).once("line", (url) => resolve({ child, url }));
  });
}

async function metric(url, name) {
  const text = await (await fetch(url + "/metrics")).text();
  const line = text.split("\n").find((l) => l.startsWith(name + " "));
  return Number(line.split(" ")[1]);
}

async function waitFor(what, fn, ms = 15000) {
  const until = Date.now() + ms;
  for (;;) {
    const got = await fn();
    if (got) return got;
    if (Date.now() > until) throw new Error("gave up waiting: " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const { child, url } = await startServe();
// A fresh profile (the --user-data-dir of this run) that is removed afterwards.
const profile = mkdtempSync(join(tmpdir(), "karvello-chromium-"));
let browser = null;
let failed = false;
try {
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1200, height: 720 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const page = await browser.newPage();
  const offsite = [];
  page.on("request", (r) => { if (!r.url().startsWith(url)) offsite.push(r.url()); });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  // The console reports what the Content-Security-Policy blocked and every failed load.
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  const failures = [];
  page.on("response", (r) => { if (r.status() >= 400) failures.push(`${r.status()} ${r.url()}`); });
  await page.goto(url);

  // The virtual module's three tags, present, with counts that grow.
  const row = (epc) => page.locator(`#tags tr[data-reader="virtual"][data-epc="${epc}"]`);
  for (const epc of epcs) await row(epc).and(page.locator('[data-state="present"]')).waitFor();
  await page.locator('[data-reader-id="virtual"] .state', { hasText: "inventory" }).waitFor();
  await page.locator("#link", { hasText: "live" }).waitFor();
  const before = Number(await row(epcs[0]).locator(".reads").textContent());
  await waitFor("reads to grow", async () => Number(await row(epcs[0]).locator(".reads").textContent()) > before);

  // A tag taken out of the virtual field departs on the page; the others stay.
  const removed = await fetch(`${url}/api/readers/virtual/sim/tags/${epcs[2]}`, { method: "DELETE" });
  assert.equal(removed.status, 200);
  await row(epcs[2]).and(page.locator('[data-state="departed"]')).waitFor();
  assert.equal(await row(epcs[2]).getAttribute("class"), "departed");
  assert.equal(await row(epcs[0]).getAttribute("data-state"), "present");
  // The SGTIN-96 tag shows its GS1 identity, and every tag its RSSI and antenna.
  assert.match(await row(epcs[1]).locator(".uri").textContent(), /^urn:epc:id:sgtin:/);
  assert.equal(await row(epcs[0]).locator(".rssi").textContent(), "-60");
  assert.equal(await row(epcs[0]).locator(".antenna").textContent(), "1");

  // Let the chart gather a few seconds, then keep the picture for the documentation.
  await page.waitForTimeout(4000);
  await page.screenshot({ path: screenshot, fullPage: true });

  // Stop: the reader goes online, every tag departs and no read follows.
  await page.locator('[data-reader-id="virtual"] button[data-action="stop"]').click();
  await page.locator('[data-reader-id="virtual"] .state', { hasText: "online" }).waitFor();
  for (const epc of epcs) await row(epc).and(page.locator('[data-state="departed"]')).waitFor();
  const served = await metric(url, 'karvello_reads_total{reader="virtual"}');
  await page.waitForTimeout(1000);
  assert.equal(await metric(url, 'karvello_reads_total{reader="virtual"}'), served, "reads after stop");

  assert.deepEqual(offsite, [], "the page loads nothing from elsewhere");
  assert.deepEqual(errors, [], "no script errors, nothing blocked");
  assert.deepEqual(failures, [], "every request of the page answered (the favicon too)");
  const icon = await page.evaluate(async () => (await fetch("/favicon.ico")).status);
  assert.equal(icon, 200);
  console.log("page test: 1 passed, 0 failed");
} catch (e) {
  failed = true;
  console.error(e);
  console.log("page test: 0 passed, 1 failed");
} finally {
  if (browser) await browser.close();
  child.removeAllListeners("exit");
  child.kill("SIGTERM");
  rmSync(profile, { recursive: true, force: true });
}
process.exitCode = failed ? 1 : 0;

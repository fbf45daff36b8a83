// The phone app's speed on a slow phone (390×844 at 3×, CPU 4× slower,
// 150 ms round trips, 1.6 Mbit/s), 10 runs each, median and p90 from the
// app's own speed marks. Run by hand (not part of the test run):
//
//   LUMBET_OUT=<build>/server/internal/lumbetui/web KESTIVA_SOURCE_DIR=<tree> node e2e/bench.mjs
//
// BENCH_BEFORE=<another build's assets folder> measures that build beside
// this one, run by run; BENCH_JSON=1 adds the raw figures.
// BENCH_FIRST_TAP_MS=<ms> waits that long after the list paints before the
// first open, as a user who looks at the list first would.
import { fakeHub, sealDEK } from "./harness.mjs";
import { chromiumPath, launch, tempProfile } from "./browser.mjs";
import { miniRelay, sealToDevice } from "./minirelay.mjs";

if (!chromiumPath()) {
  console.error("bench: no chromium");
  process.exit(1);
}
const RUNS = Number(process.env.RUNS || 10);
const stats = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
  return `median ${at(0.5).toFixed(0)} ms, p90 ${at(0.9).toFixed(0)} ms (n=${s.length})`;
};

const dek = new Uint8Array(32).fill(1);
const body = "<p>" + "A paragraph of a cached mail. ".repeat(40) + "</p>";
function glance(bytes) {
  const items = [];
  let i = 0;
  while (JSON.stringify(items).length < bytes) {
    items.push({ id: "m" + i, sender: "Sender " + i, subject: "Subject line number " + i, snippet: "A preview of the message text that the list shows in two lines. ".repeat(3), ts: 1_700_000_000_000 - i, read: i % 3 === 0, threadId: "t" + i, cloud: true, account: "me@x.example", messageId: `<m${i}@x.example>` });
    i++;
  }
  return { v: 3, caps: [], generatedAt: 1, groups: [{ id: 1, name: "Personal", tabs: [{ id: "imbox", name: "Imbox", items }] }] };
}
const snapshot = glance(300 * 1024);
const blob = sealDEK(dek, JSON.stringify(snapshot)).toString("base64");
const hub = await fakeHub({
  route: async (c) => {
    if (c.path === "/pair/claim") {
      hub.devicePub = JSON.parse(c.body).publicKey;
      return { status: 200, body: { accessToken: "acc", refreshToken: "ref" } };
    }
    if (c.path === "/keys/for") return { status: 200, body: { wrappedDek: (await sealToDevice(dek, hub.devicePub)).toString("base64") } };
    if (c.path === "/lumbet/snapshot") return c.query === "since=5" ? { status: 304 } : { status: 200, body: { blob, updatedAt: 5 } };
    if (c.path === "/mail/body") return { status: 200, body: { bodyHtml: body, bodyPlain: "", images: [], trackers: [], privacy: { trackers: 0 } } };
    if (c.path === "/lumbet/rpc") return { status: 200, body: { blob: sealDEK(dek, '{"ok":true}').toString("base64") } };
    return { status: 404 };
  },
});
// With BENCH_BEFORE naming another build's assets folder, every run is
// made on both builds in turn, so both meet the same machine.
const builds = [{ name: "this build", relay: await miniRelay(hub) }];
if (process.env.BENCH_BEFORE) builds.unshift({ name: "before", relay: await miniRelay(hub, { assets: process.env.BENCH_BEFORE }) });
for (const b of builds) Object.assign(b, { pairScreen: [], firstList: [], warm: [], firstSettled: [], firstFlicker: [], tapSettled: [], flicker: [] });
console.log(`sealed snapshot: ${(Buffer.from(blob, "base64").length / 1024).toFixed(0)} KiB, ${snapshot.groups[0].tabs[0].items.length} rows`);

async function slowPhone(profile) {
  const s = await launch(profile);
  await s.page.emulateCPUThrottling(4);
  await s.page.emulateNetworkConditions({ download: (1.6e6 / 8) | 0, upload: (750e3 / 8) | 0, latency: 150 });
  return s;
}
const now = (page) => page.evaluate(() => performance.now());

for (let i = 0; i < RUNS; i++) {
  for (const b of builds) {
    const p = tempProfile();
    const { browser, page } = await slowPhone(p.dir);
    await page.goto(`${b.relay.url}/lumbet/`);
    await page.waitForSelector(".pair");
    b.pairScreen.push(await now(page));
    await page.goto("about:blank");
    await page.goto(`${b.relay.url}/lumbet/#code=CODE-BENCH&pk=${hub.pin}`);
    await page.waitForSelector(".row", { timeout: 60_000 });
    b.firstList.push(await now(page));
    await browser.close();
    p.remove();
  }
}

const phones = [];
for (const b of builds) {
  const p = tempProfile();
  const s = await slowPhone(p.dir);
  await s.page.goto(`${b.relay.url}/lumbet/#code=CODE-BENCH&pk=${hub.pin}`);
  await s.page.waitForSelector(".row", { timeout: 60_000 });
  phones.push({ b, p, ...s });
}
for (let i = 0; i < RUNS; i++) {
  for (const { b, page } of phones) {
    await page.reload();
    await page.waitForFunction(() => globalThis.__lumbetMarks?.["boot:paint"] !== undefined, { timeout: 60_000 });
    b.warm.push(await page.evaluate(() => globalThis.__lumbetMarks["boot:paint"]));
    const firstTapAfter = Number(process.env.BENCH_FIRST_TAP_MS || 0);
    if (firstTapAfter) await new Promise((r) => setTimeout(r, firstTapAfter));
    // Open a mail once (its body then sits in memory), then again: the
    // second open is the cached-body case. The first is the first open
    // since the launch (the body from the mail cache after the first run),
    // its counters read once the mail info has come too.
    await page.evaluate(() => document.querySelector('.row[data-id="m1"] .subject').click());
    await page.waitForFunction(() => globalThis.__lumbetOpens?.at(-1)?.marks["frame:settled"] !== undefined, { timeout: 60_000 });
    await page.waitForSelector(".reader .sender-card", { timeout: 60_000 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r)))));
    const f = await page.evaluate(() => globalThis.__lumbetOpens.at(-1));
    b.firstSettled.push(f.marks["frame:settled"] - f.marks.tap);
    b.firstFlicker.push(`${f.flicker.mounts},${f.flicker.loads},${f.flicker.heights},${f.flicker.shifts}`);
    await page.evaluate(() => document.querySelector(".reader .back").click());
    await page.evaluate(() => document.querySelector('.row[data-id="m1"] .subject').click());
    await page.waitForFunction(() => globalThis.__lumbetOpens?.at(-1)?.marks["frame:settled"] !== undefined, { timeout: 60_000 });
    const o = await page.evaluate(() => globalThis.__lumbetOpens.at(-1));
    b.tapSettled.push(o.marks["frame:settled"] - o.marks.tap);
    b.flicker.push(`${o.flicker.mounts},${o.flicker.loads},${o.flicker.heights},${o.flicker.shifts}`);
    await page.evaluate(() => document.querySelector(".reader .back").click());
  }
}
for (const { browser, p } of phones) {
  await browser.close();
  p.remove();
}
for (const b of builds) {
  const tag = builds.length > 1 ? `[${b.name}] ` : "";
  console.log(`${tag}cold load, pair screen painted: ${stats(b.pairScreen)}`);
  console.log(`${tag}nothing stored, 300 KiB sealed snapshot, list painted (from the link's navigation, pairing included): ${stats(b.firstList)}`);
  console.log(`${tag}warm launch, boot:paint: ${stats(b.warm)}`);
  console.log(`${tag}first open since the launch, tap to frame:settled: ${stats(b.firstSettled)}; flicker counters (mounts, loads, heights, shifts): ${[...new Set(b.firstFlicker)].join(" / ")}`);
  console.log(`${tag}cached mail, tap to frame:settled: ${stats(b.tapSettled)}; flicker counters (mounts, loads, heights, shifts): ${[...new Set(b.flicker)].join(" / ")}`);
  if (process.env.BENCH_JSON) console.log(tag + "raw " + JSON.stringify({ pairScreen: b.pairScreen, firstList: b.firstList, warm: b.warm, firstSettled: b.firstSettled, tapSettled: b.tapSettled }));
}
for (const b of builds) await b.relay.close();

// The reader warm-up in Chromium: soon after the app screen first shows,
// one hidden, inert reader draws a sample mail in a mail frame and goes
// once that frame has loaded with its font; it never takes a tap, leaves
// the opens' records alone, gives way at once to an open, and is not drawn
// on a hidden page.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { virtualClock } from "./clock.mjs";
import { commandRoute, glanceOf, pairedPhone, until } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});
const acct = "me@x.example";
const row = (id, extra = {}) => ({ id, sender: "Ann", subject: "Mail " + id, snippet: "snippet " + id, ts: 1_700_000_000_000, read: true, cloud: true, account: acct, messageId: `<${id}@x>`, ...extra });
const html = { status: 200, body: { bodyHtml: "<p>The mail.</p>", bodyPlain: "", images: [], trackers: [], privacy: { trackers: 0 } } };

// Before the app loads: every warm-up sheet drawn is logged as it comes and
// goes (`__warm`), with what a tap or a screen reader would meet while it
// stands. `onDraw` names what the page does in the same turn the sheet
// appears: "freeze" stops the page's clock, so only the frame itself can
// end the warm-up; "tap" opens the first row at once ("freeze-at-list"
// stops the clock when the list first shows instead). `hidden` keeps the
// page in the background. The idle jobs that ran are logged by their
// latest time (`__idleRan`).
async function phoneWith({ onDraw = "", hidden = false } = {}) {
  const dek = new Uint8Array(32).fill(67);
  const fonts = [];
  const phone = await pairedPhone({
    dek,
    glance: () => glanceOf([row("w1"), row("w2")]),
    route: (c) => (c.path === "/mail/body" ? html : commandRoute(dek, () => null)(c)),
    beforeGoto: async ({ page }) => {
      page.on("request", (r) => r.url().includes("hanken-grotesk") && fonts.push(r.url()));
      await virtualClock(page);
      await page.evaluateOnNewDocument(
        (onDraw, hidden) => {
          Object.defineProperty(navigator, "connection", { configurable: true, value: { saveData: true } });
          if (hidden) {
            Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
            Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
          }
          const ric = globalThis.requestIdleCallback;
          globalThis.__idleRan = [];
          globalThis.requestIdleCallback = (job, opts) =>
            ric((d) => {
              job(d);
              globalThis.__idleRan.push(opts?.timeout ?? 0);
            }, opts);
          const log = (globalThis.__warm = []);
          new MutationObserver((records) => {
            for (const r of records) {
              if (onDraw === "freeze-at-list" && document.querySelector(".row") && !globalThis.__frozeAtList) {
                globalThis.__frozeAtList = true;
                globalThis.__testClock.freeze();
              }
              for (const n of r.addedNodes) {
                if (!(n instanceof HTMLElement) || !n.classList.contains("reader-warmup")) continue;
                const frame = n.querySelector("iframe");
                const entry = { removed: false, loaded: false, loadedAtEnd: false };
                log.push(entry);
                const rowEl = document.querySelector(".row .subject");
                const box = rowEl.getBoundingClientRect();
                const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
                Object.assign(entry, {
                  inert: n.inert,
                  ariaHidden: n.getAttribute("aria-hidden"),
                  seen: getComputedStyle(n).visibility + " " + getComputedStyle(frame).visibility,
                  tapReaches: hit === rowEl || rowEl.contains(hit),
                  sandbox: frame.getAttribute("sandbox"),
                });
                // Capturing, so it hears the load before the app does.
                frame.addEventListener(
                  "load",
                  () => {
                    if (frame.contentWindow.location.href !== "about:srcdoc") return;
                    entry.loaded = true;
                  },
                  { capture: true },
                );
                if (onDraw === "freeze") globalThis.__testClock.freeze();
                if (onDraw === "tap") {
                  rowEl.click();
                  entry.connectedAfterTap = n.isConnected;
                }
              }
              for (const n of r.removedNodes) {
                if (!(n instanceof HTMLElement) || !n.classList.contains("reader-warmup")) continue;
                const entry = log.at(-1);
                Object.assign(entry, { removed: true, loadedAtEnd: entry.loaded });
              }
            }
          }).observe(document, { childList: true, subtree: true });
        },
        onDraw,
        hidden,
      );
    },
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  return { ...phone, fonts };
}
const warmLog = (page) => page.evaluate(() => globalThis.__warm);
const settledOpen = async (page) => {
  await page.waitForFunction(() => globalThis.__lumbetOpens?.at(-1)?.marks["frame:settled"] !== undefined);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r)))));
  const o = await page.evaluate(() => globalThis.__lumbetOpens.at(-1));
  return [o.flicker.mounts, o.flicker.loads, o.flicker.heights, o.flicker.shifts];
};

test("after the app screen shows, one hidden, inert reader loads a sample mail with its font and goes; a tap meets the list; the first open's records are its own", { skip }, async () => {
  const { page, errors, fonts } = await phoneWith({ onDraw: "freeze" });
  // The page's clock stands from the moment the sheet appears, so neither
  // the font's nor the sheet's own time limit can end it: its frame did.
  await until(async () => (await warmLog(page)).some((e) => e.removed), "the warm-up to end");
  const [w] = await warmLog(page);
  assert.deepEqual(
    { inert: w.inert, ariaHidden: w.ariaHidden, seen: w.seen, tapReaches: w.tapReaches, loadedAtEnd: w.loadedAtEnd },
    { inert: true, ariaHidden: "true", seen: "hidden hidden", tapReaches: true, loadedAtEnd: true },
  );
  assert.equal(w.sandbox, "allow-same-origin allow-popups allow-popups-to-escape-sandbox", "a mail frame like the reader's");
  assert.ok(fonts.length >= 1, "the mail font was fetched");
  assert.equal(await page.$(".reader-warmup"), null);
  assert.deepEqual(await page.evaluate(() => globalThis.__lumbetOpens.length), 0, "the warm-up writes no open record");

  await page.evaluate(() => globalThis.__testClock.resume());
  await page.evaluate(() => document.querySelector('.row[data-id="w1"] .subject').click());
  assert.deepEqual(await settledOpen(page), [1, 1, 1, 0]);
  assert.equal((await warmLog(page)).length, 1, "drawn once");
  assert.deepEqual(errors, []);
});

test("an open while the warm-up stands ends it in the same turn, and the open counts only its own frame", { skip }, async () => {
  const { page, errors } = await phoneWith({ onDraw: "tap" });
  await until(async () => (await warmLog(page)).some((e) => e.removed), "the warm-up to end");
  const [w] = await warmLog(page);
  assert.equal(w.connectedAfterTap, false);
  assert.deepEqual(await settledOpen(page), [1, 1, 1, 0]);
  assert.deepEqual(await page.evaluate(() => globalThis.__lumbetOpens.map((o) => o.id)), ["w1"], "the tapped mail's open alone");
  assert.deepEqual(errors, []);
});

test("an open before the warm-up's moment, or a page in the background, draws no warm-up", { skip }, async () => {
  for (const c of [{ name: "opened first", tapFirst: true }, { name: "hidden page", hidden: true }]) {
    // The clock stands from the list's first paint until the tap, however
    // slow the machine is to get there.
    const { page, errors } = await phoneWith({ hidden: c.hidden, onDraw: c.tapFirst ? "freeze-at-list" : "" });
    if (c.tapFirst) await page.evaluate(() => document.querySelector('.row[data-id="w1"] .subject').click());
    if (c.tapFirst) await page.evaluate(() => globalThis.__testClock.resume());
    // The warm-up's idle job has run: nothing of it was drawn.
    await until(() => page.evaluate(() => globalThis.__idleRan.includes(400)), `${c.name}: the warm-up moment`);
    assert.deepEqual(await warmLog(page), [], c.name);
    if (c.tapFirst) assert.deepEqual(await settledOpen(page), [1, 1, 1, 0], c.name);
    assert.deepEqual(errors, [], c.name);
  }
});

// Opening a mail in Chromium: the reader slides in over the list (which
// stays painted behind it) and the slide's end is marked when the browser
// reports it, at the safety end when it never does, or at once when the
// phone asks for reduced motion; each open keeps its own record of marks
// and flicker counters, whatever started it, and only the tapped message's
// frame counts.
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
const TS = 1_700_000_000_000;
const row = (id, extra = {}) => ({ id, sender: "Ann", subject: "Mail " + id, snippet: "snippet " + id, ts: TS, read: true, cloud: true, account: acct, messageId: `<${id}@x>`, ...extra });
const idOf = (c) => new URLSearchParams(c.query).get("messageId").replace(/^<|@.*$/g, "");
const html = (id) => ({ status: 200, body: { bodyHtml: `<p>The mail ${id}.</p>`, bodyPlain: "", images: [], trackers: [], privacy: { trackers: 0 } } });

// A phone whose fetch-ahead is off (data saver), so every body and "open"
// asked is the reader's own. answer(cmd): the commands' answers.
async function phoneWith(rows, { caps = [], answer = () => null, beforeGoto } = {}) {
  const dek = new Uint8Array(32).fill(63);
  const log = [];
  const phone = await pairedPhone({
    dek,
    glance: () => ({ ...glanceOf(rows), caps }),
    route: (c) => (c.path === "/mail/body" ? html(idOf(c)) : commandRoute(dek, answer, log)(c)),
    beforeGoto: async (s) => {
      await s.page.evaluateOnNewDocument(() => Object.defineProperty(navigator, "connection", { configurable: true, value: { saveData: true } }));
      if (beforeGoto) await beforeGoto(s);
    },
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  return { ...phone, log };
}
const lastOpen = (page) => page.evaluate(() => globalThis.__lumbetOpens.at(-1));
const closeReader = async (page) => {
  await page.evaluate(() => document.querySelector(".reader .back").click());
  await page.waitForFunction(() => !document.querySelector(".reader"));
};

test("the reader slides in over the painted list: its end is marked at the browser's transitionend, at the safety end when none comes, at once with reduced motion", { skip }, async () => {
  let clock;
  const { page, errors } = await phoneWith([row("s1"), row("s2")], {
    beforeGoto: async ({ page }) => {
      clock = await virtualClock(page);
    },
  });
  // The page's clock stands still, so only the browser's own end of the
  // transition can end the slide; `block` keeps that end from the app.
  const tapInto = (id, block) =>
    page.evaluate(
      (i, b) => {
        const seen = (globalThis.__slideEnds = []);
        const heard = (e) => {
          if (!e.target.classList?.contains("reader") || e.propertyName !== "transform") return;
          seen.push(performance.now());
          if (b) e.stopPropagation();
        };
        globalThis.__slideOff?.();
        window.addEventListener("transitionend", heard, { capture: true });
        globalThis.__slideOff = () => window.removeEventListener("transitionend", heard, { capture: true });
        document.querySelector(`.row[data-id="${i}"] .subject`).click();
        const reader = document.querySelector(".reader");
        const start = new DOMMatrix(getComputedStyle(reader).transform);
        const r = document.querySelector(`.list .row[data-id="${i}"]`).getBoundingClientRect();
        const under = document.elementFromPoint(8, r.top + r.height / 2);
        return { dx: start.m41, width: reader.getBoundingClientRect().width, listShows: Boolean(under?.closest(".list .row")), ended: globalThis.__lumbetOpens.at(-1).marks["reader:enter-end"] !== undefined };
      },
      id,
      block,
    );
  const standing = () => page.evaluate(() => getComputedStyle(document.querySelector(".reader")).transform === "none");

  await clock.freeze();
  const first = await tapInto("s1", false);
  assert.ok(first.dx > 0 && first.dx === first.width, `starts beside the screen: ${JSON.stringify(first)}`);
  assert.equal(first.listShows, true, "the list stays painted behind the sliding reader");
  assert.equal(first.ended, false);
  await page.waitForFunction(() => globalThis.__lumbetOpens.at(-1).marks["reader:enter-end"] !== undefined);
  const open = await lastOpen(page);
  const ends = await page.evaluate(() => globalThis.__slideEnds);
  assert.equal(ends.length, 1);
  assert.ok(open.marks["reader:enter-end"] >= ends[0] && open.marks["reader:enter-end"] > open.marks["reader:mounted"], JSON.stringify({ open, ends }));
  assert.equal(await standing(), true);
  await closeReader(page);

  // The browser's end never reaches the app: 380 ms on the page's clock end it.
  await tapInto("s2", true);
  await page.waitForFunction(() => globalThis.__slideEnds.length === 1);
  assert.equal(await standing(), true, "the slide itself is over");
  await clock.advance(379);
  assert.equal((await lastOpen(page)).marks["reader:enter-end"], undefined, "not before the safety end");
  await clock.advance(1);
  assert.notEqual((await lastOpen(page)).marks["reader:enter-end"], undefined, "at the safety end");
  await closeReader(page);
  await clock.resume();

  await page.emulateMediaFeatures([{ name: "prefers-reduced-motion", value: "reduce" }]);
  const still = await tapInto("s1", false);
  assert.equal(still.dx, 0, "no slide with reduced motion");
  assert.equal(still.ended, true, "ended in the same turn as the tap");
  assert.equal(await standing(), true);
  assert.deepEqual(errors, []);
});

test("each open keeps its own marks and counters: the conversation and the mail info marked when applied or not needed, only the tapped frame counted, a notice's open a record of its own", { skip }, async () => {
  const tapped = row("c0", { threadCount: 2 });
  const earlier = row("c1", { read: false, ts: TS - 60_000 });
  const other = row("p2", { ts: TS - 120_000 });
  let release;
  const held = new Promise((r) => (release = r));
  const { page, log, errors } = await phoneWith([tapped, other], {
    caps: ["open"],
    answer: (c) => {
      if (c.type !== "open") return null;
      return c.emailId === "c0" ? held : { ok: true, thread: { ok: true, messages: [other] }, info: { ok: true } };
    },
  });
  const asked = () => log.filter((c) => ["open", "thread", "mail_info"].includes(c.type)).map((c) => `${c.type} ${c.emailId}`);
  const settled = (id) => page.waitForFunction((i) => globalThis.__lumbetOpens.at(-1)?.id === i && globalThis.__lumbetOpens.at(-1).marks["frame:settled"] !== undefined, {}, id);
  const cardFrameShown = () => page.waitForFunction(() => document.querySelector('.reader .message[data-id="c1"] iframe.mail')?.style.visibility === "visible");

  await page.evaluate(() => document.querySelector('.row[data-id="c0"] .subject').click());
  await settled("c0");
  let open = await lastOpen(page);
  assert.equal(open.marks["thread:applied"], undefined, "nothing applied while the hub has not answered");
  assert.equal(open.marks["info:applied"], undefined);
  release({ ok: true, thread: { ok: true, messages: [tapped, earlier] }, info: { ok: true, sender: { email: "ann@x.example", decision: "" } } });
  // The earlier unread message opens in its card and loads its own frame.
  await cardFrameShown();
  await page.waitForSelector(".reader .sender-card");
  open = await lastOpen(page);
  for (const m of ["thread:applied", "info:applied"]) assert.ok(open.marks[m] > open.marks["reader:mounted"], `${m}: ${JSON.stringify(open.marks)}`);
  assert.deepEqual([open.flicker.mounts, open.flicker.loads, open.flicker.heights], [1, 1, 1], "the tapped frame alone");
  assert.deepEqual(asked(), ["open c0"]);
  await closeReader(page);

  // Again within minutes: the kept conversation and mail info stand, nothing is asked.
  await page.evaluate(() => document.querySelector('.row[data-id="c0"] .subject').click());
  await settled("c0");
  // The kept conversation is drawn in the same turn as the decision to ask nothing.
  await cardFrameShown();
  await page.waitForFunction(() => globalThis.__lumbetOpens.at(-1).marks["reader:enter-end"] !== undefined);
  const again = await lastOpen(page);
  for (const m of ["thread:applied", "info:applied"]) assert.notEqual(again.marks[m], undefined, `${m}: ${JSON.stringify(again.marks)}`);
  assert.ok(again.marks.tap > open.marks.tap);
  assert.deepEqual([again.flicker.mounts, again.flicker.loads, again.flicker.heights], [1, 1, 1], "the tapped frame alone, at its kept height");
  assert.deepEqual(asked(), ["open c0"]);

  // A notice's tap opens another mail over it: a record of its own, and the
  // records before it keep what they had.
  const before = await page.evaluate(() => JSON.parse(JSON.stringify(globalThis.__lumbetOpens)));
  await page.evaluate(() => navigator.serviceWorker.dispatchEvent(new MessageEvent("message", { data: { type: "open-mail", mail: { id: "p2" } } })));
  await page.waitForFunction(() => document.querySelector(".reader .subject")?.textContent === "Mail p2" && document.querySelector(".reader > .body iframe.mail")?.style.visibility === "visible");
  await page.waitForFunction(() => globalThis.__lumbetOpens.at(-1).id !== "p2" || globalThis.__lumbetOpens.at(-1).marks["frame:settled"] !== undefined);
  await until(() => asked().includes("open p2"), "the notice's open");
  const after_ = await page.evaluate(() => globalThis.__lumbetOpens);
  assert.deepEqual(
    after_.map((o) => o.id),
    ["c0", "c0", "p2"],
  );
  const counts = (o) => [o.marks, o.flicker.mounts, o.flicker.loads, o.flicker.heights];
  assert.deepEqual(after_.slice(0, 2).map(counts), before.map(counts), "earlier opens untouched");
  assert.deepEqual([after_[2].flicker.mounts, after_[2].flicker.loads], [1, 1]);
  assert.deepEqual(errors, []);
});

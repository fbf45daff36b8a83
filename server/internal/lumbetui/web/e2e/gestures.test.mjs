// The list's gestures in Chromium with real touch events: row swipes
// (delete, read and unread, a short one snaps back, a bundle never moves),
// pull to refresh past 90 px, and the swipe back from the left edge.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { commandRoute, glanceOf, pairedPhone, until } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});

const row = (id, extra = {}) => ({ id, sender: "Ann", subject: "Mail " + id, snippet: "", ts: 1_700_000_000_000, read: true, threadId: "t-" + id, ...extra });

async function drag(page, sel, dx, dy = 0, { fromX } = {}) {
  const box = await (await page.$(sel)).boundingBox();
  const x = fromX ?? box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.touchscreen.touchStart(x, y);
  await page.touchscreen.touchMove(x + dx / 2, y + dy / 2);
  await page.touchscreen.touchMove(x + dx, y + dy);
  await page.touchscreen.touchEnd();
}
// The reader has slid in and stands where a finger finds it.
const readerIn = (page) => page.waitForFunction(() => document.querySelector(".reader") && globalThis.__lumbetOpens?.at(-1)?.marks["reader:enter-end"] !== undefined);
const rowState = (page, id) => page.evaluate((i) => {
  const el = document.querySelector(`.list .row[data-id="${i}"]`);
  return el ? (el.classList.contains("read") ? "read" : "unread") : "gone";
}, id);

test("row swipes: far left deletes, far right flips read and unread, a short one snaps back, a bundle never moves, and none opens the mail", { skip }, async () => {
  const dek = new Uint8Array(32).fill(61);
  const log = [];
  const items = [row("s1"), row("s2"), row("s3", { read: false }), row("s4"), row("b1", { bundle: true, bundleCount: 3, bundleThreads: 3, bundleSender: "news@x.example" })];
  const beforeGoto = ({ page }) => page.evaluateOnNewDocument(() => (globalThis.__lumbetUndoMs = 200));
  const phone = await pairedPhone({ dek, glance: () => glanceOf(items), route: commandRoute(dek, () => null, log), waitFor: ".row", beforeGoto });
  cleanup.push(phone.close);
  const { page, errors } = phone;
  const cases = [
    // [row, sideways distance, its state after, the triage sent]
    ["s2", 130, "unread", "unread s2"],
    ["s3", 130, "read", "read s3"],
    ["s4", 60, "read", null],
    ["s1", -130, "gone", "trash s1"],
    ["b1", -130, "read", null],
  ];
  for (const [id, dx, want, sent] of cases) {
    await drag(page, `.list .row[data-id="${id}"] .subject`, dx);
    await page.waitForFunction((i, w) => {
      const el = document.querySelector(`.list .row[data-id="${i}"]`);
      const now = el ? (el.classList.contains("read") ? "read" : "unread") : "gone";
      return now === w && (!el || !el.classList.contains("swiping")) && (!el || el.style.transform === "");
    }, {}, id, want);
    if (sent) await until(() => log.some((c) => c.type === "triage" && `${c.action} ${c.emailId}` === sent), sent);
    assert.equal(await rowState(page, id), want, id);
    assert.equal(await page.$(".reader, .page"), null, `${id}: a swipe is not a tap`);
  }
  assert.deepEqual(log.filter((c) => c.type === "triage").map((c) => `${c.action} ${c.emailId}`).sort(), ["read s3", "trash s1", "unread s2"]);
  assert.deepEqual(errors, []);
});

test("a search result swiped away goes from the results at once, Undo brings it back, and a swipe the other way flips its read mark there", { skip }, async () => {
  const dek = new Uint8Array(32).fill(63);
  const log = [];
  const found = [row("q1"), row("q2"), row("q3", { read: false })];
  // The Undo window stays open long enough to tap on a loaded machine.
  const beforeGoto = ({ page }) => page.evaluateOnNewDocument(() => (globalThis.__lumbetUndoMs = 60_000));
  const answer = (c) => (c.type === "search" ? { ok: true, results: found } : null);
  const phone = await pairedPhone({ dek, glance: () => glanceOf([row("i1")]), route: commandRoute(dek, answer, log), waitFor: ".row", beforeGoto });
  cleanup.push(phone.close);
  const { page, errors } = phone;
  await page.locator("footer .search-open").click();
  await page.type(".search input", "hello");
  await page.keyboard.press("Enter");
  // Three results: the whole mailbox is searched too, and that ends first.
  await until(() => log.some((c) => c.type === "search" && c.deep), "the whole-mailbox search");
  await page.waitForFunction(() => document.querySelector('.search .results .row[data-id="q3"]') && document.querySelector(".search .deep-search") && !document.querySelector(".search .spinner"));
  const results = () => page.$$eval(".search .results .row", (els) => els.map((e) => `${e.dataset.id}:${e.classList.contains("read") ? "read" : "unread"}`));
  const resultsAre = (want) => page.waitForFunction((w) => [...document.querySelectorAll(".search .results .row")].map((e) => `${e.dataset.id}:${e.classList.contains("read") ? "read" : "unread"}`).join() === w.join(), {}, want);

  await drag(page, '.search .results .row[data-id="q2"] .subject', -130);
  await resultsAre(["q1:read", "q3:unread"]);
  await page.locator('.toast button').click();
  await resultsAre(["q1:read", "q2:read", "q3:unread"]);
  await drag(page, '.search .results .row[data-id="q3"] .subject', 130);
  await resultsAre(["q1:read", "q2:read", "q3:read"]);
  await until(() => log.some((c) => c.type === "triage" && c.action === "read" && c.emailId === "q3"), "the read sent");
  assert.ok(!log.some((c) => c.type === "triage" && c.action === "trash"), "the delete undone sends nothing");
  assert.deepEqual(await results(), ["q1:read", "q2:read", "q3:read"]);
  assert.deepEqual(errors, []);
});

test("pull to refresh asks the hub past 90 px and not before; a drag from the left edge closes the reader", { skip }, async () => {
  const dek = new Uint8Array(32).fill(62);
  let checks = 0;
  const phone = await pairedPhone({
    dek,
    glance: () => glanceOf([row("p1"), row("p2")]),
    route: (c) => {
      if (c.path === "/lumbet/snapshot") checks++;
      return commandRoute(dek, () => null)(c);
    },
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  const { page, errors } = phone;
  // The start-up check has answered once the header's spinner is gone.
  await until(() => checks >= 1, "the start-up check");
  await page.waitForFunction(() => !document.querySelector("header .group.busy"));
  const before = checks;
  // A refresh the user starts turns the group pill's spinner on at once.
  const busy = () => page.evaluate(() => Boolean(document.querySelector("header .group.busy")));
  await drag(page, '.list .row[data-id="p1"] .sender', 0, 60);
  assert.equal(await busy(), false, "a pull short of 90 px refreshes nothing");
  await drag(page, '.list .row[data-id="p1"] .sender', 0, 130);
  await until(() => checks > before, "the pulled refresh");
  assert.equal(await page.$(".pull"), null, "the indicator goes with the finger");

  await page.locator('.row[data-id="p2"] .subject').click();
  await readerIn(page);
  await drag(page, ".reader .subject", 140, 0, { fromX: 12 });
  await page.waitForFunction(() => !document.querySelector(".reader"));
  // A tap at the very edge still reaches the button there.
  await page.locator('.row[data-id="p2"] .subject').click();
  await readerIn(page);
  const back = await (await page.$(".reader .back")).boundingBox();
  assert.ok(back.x + 4 < 44, "the button reaches into the edge strip");
  // A click, not a tap: a loaded machine can stretch a tap into a long press.
  await page.mouse.click(back.x + 4, back.y + back.height / 2);
  await page.waitForFunction(() => !document.querySelector(".reader"));
  assert.deepEqual(errors, []);
});

// The user's refresh asks the hub to rebuild first: its answer (a new
// snapshot, or "unchanged") is adopted without a snapshot fetch; an older
// hub that answers neither, or a failed ask, falls back to the fetch,
// which leaves after the ask; a second tap while one is on its way sends
// nothing more.
import assert from "node:assert/strict";
import { after, test, openDEK } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { virtualClock } from "./clock.mjs";
import { commandRoute, glanceOf, pairedPhone, tapFirst, tapText, until } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});

const row = (id) => ({ id, sender: "Ann", subject: "Mail " + id, snippet: "", ts: 1_700_000_000_000, read: true, threadId: "t-" + id });

test("a user refresh sends one rebuild ask, adopts its answer, and fetches only when the hub answers neither or fails", { skip }, async () => {
  const dek = new Uint8Array(32).fill(71);
  const log = [];
  const asks = () => log.filter((c) => c.type === "refresh");
  // Each snapshot fetch with the number of rebuild asks the hub had then.
  const gets = [];
  const fetchedAfter = (n) => gets.filter((g) => g.asks === n).map((g) => g.query);
  // What GET /lumbet/snapshot serves and its stamp (a "since" equal to it
  // is answered 304).
  let served = ["a1"];
  let stamp = 5;
  const fail = Symbol("fail");
  // How the hub answers "refresh": an answer, a promise of one, or fail
  // (a 500 from the direct route).
  let answer = { ok: true };
  const commands = commandRoute(dek, (cmd) => (cmd.type === "refresh" ? answer : null), log);
  const phone = await pairedPhone({
    dek,
    glance: () => glanceOf(served.map(row)),
    updatedAt: () => stamp,
    route: async (c) => {
      if (c.path === "/lumbet/snapshot") gets.push({ asks: asks().length, query: c.query });
      if (c.path === "/lumbet/rpc" && answer === fail) {
        log.push(JSON.parse(openDEK(dek, Buffer.from(JSON.parse(c.body).blob, "base64")).toString()));
        return { status: 500, body: { error: "boom" } };
      }
      return commands(c);
    },
    waitFor: '.row[data-id="a1"]',
  });
  cleanup.push(phone.close);
  const { page, errors } = phone;
  const idle = () => page.waitForFunction(() => !document.querySelector("header .group.busy"));
  const rows = () => page.$$eval(".list .row", (els) => els.map((e) => e.dataset.id));
  // With the More sheet open no background check starts, and one on its
  // way ends before the rebuild ask: a fetch after an ask is that refresh's.
  const openMore = async () => {
    await page.locator("footer .more-open").click();
    await page.waitForSelector(".more-sheet");
  };
  const closeMore = async () => {
    await tapText(page, ".more-sheet button", "Close");
    await page.waitForFunction(() => !document.querySelector(".more-sheet"));
  };
  await idle();

  // One on its way: a second tap sends nothing more; the answer, once it
  // comes, is adopted with no fetch of its own.
  let release;
  answer = new Promise((r) => (release = r));
  await openMore();
  await tapText(page, ".more-sheet button", "Refresh");
  await until(() => asks().length > 0, "the rebuild ask");
  await tapText(page, ".more-sheet button", "Refreshing…");
  served = ["b1", "a1"];
  stamp = 9;
  release({ ok: true, snapshot: glanceOf(served.map(row)), updatedAt: 9 });
  await page.waitForSelector('.row[data-id="b1"]');
  await idle();
  assert.deepEqual(asks(), [{ type: "refresh", withSnapshot: true, since: 5 }]);
  assert.deepEqual(fetchedAfter(1), [], "the answer carried the snapshot");
  await closeMore();

  const cases = [
    // [case, the hub's answer, what a fetch would get and its stamp, the "since" asked, rows after, fetched]
    ["unchanged", { ok: true, unchanged: true, updatedAt: 9 }, ["x1", "b1", "a1"], 10, 9, ["b1", "a1"], false],
    ["an older hub", { ok: true }, ["c1", "b1", "a1"], 11, 9, ["c1", "b1", "a1"], true],
    ["the ask failed", fail, ["d1", "c1", "b1", "a1"], 12, 11, ["d1", "c1", "b1", "a1"], true],
  ];
  for (const [name, how, fetchGets, at, since, want, fetched] of cases) {
    await openMore();
    const kept = [served, stamp];
    [served, stamp, answer] = [fetchGets, at, how];
    const count = asks().length;
    await tapText(page, ".more-sheet button", "Refresh");
    await until(() => asks().length > count, name + ": the rebuild ask");
    await page.waitForFunction((id) => document.querySelector(`.row[data-id="${id}"]`), {}, want[0]);
    await idle();
    assert.equal(asks().length, count + 1, name + ": one ask");
    assert.deepEqual(asks().at(-1), { type: "refresh", withSnapshot: true, since }, name);
    assert.deepEqual(fetchedAfter(count + 1), fetched ? ["since=" + since] : [], name + ": the fetch");
    assert.deepEqual(await rows(), want, name);
    if (!fetched) [served, stamp] = kept;
    await closeMore();
  }
  assert.deepEqual(errors, []);
});

// The quiet check every 30 s leaves the screen alone while the user is on
// something other than the list (an Ask sheet, a page of rows, a sheet of
// the calendar) or has a finger on it.
test("the quiet check runs on the idle list and not while a finger is down or an Ask, a page or a calendar sheet is open", { skip }, async () => {
  const dek = new Uint8Array(32).fill(73);
  const log = [];
  let gets = 0;
  let clock;
  const bundle = { id: "b1", bundle: true, sender: "Shop", subject: "Deals", snippet: "", ts: 2, bundleThreads: 2, bundleUnread: 0, bundleCount: 2, bundleSender: "shop@x.example" };
  const commands = commandRoute(
    dek,
    (cmd) => {
      if (cmd.type === "ask") return { ok: true, answer: "Nothing due.", model: "m" };
      if (cmd.type === "list") return { ok: true, tab: { items: [row("k1"), row("k2")] } };
      if (cmd.type === "refresh") return { ok: true, unchanged: true, updatedAt: 5 };
      return null;
    },
    log,
  );
  const phone = await pairedPhone({
    dek,
    glance: () => glanceOf([bundle, row("a1")], { aiEnabled: true }),
    route: (c) => {
      if (c.path === "/lumbet/snapshot") gets++;
      return commands(c);
    },
    beforeGoto: async ({ page }) => {
      await page.setViewport({ width: 390, height: 844, hasTouch: true });
      clock = await virtualClock(page);
    },
    waitFor: '.row[data-id="a1"]',
  });
  cleanup.push(phone.close);
  const { page, errors } = phone;
  // 30 s on the page's clock; then a user refresh, which lets a check on its
  // way end first and, answered "unchanged", fetches nothing itself.
  const tick = async () => {
    await clock.freeze();
    await clock.advance(30_000);
    await clock.resume();
    await page.evaluate(async () => (await import("./sync.js?v=200")).userRefresh());
  };
  const cdp = await page.createCDPSession();
  const situations = [
    {
      name: "a finger on the screen",
      async enter() {
        await page.evaluate(() => {
          globalThis.__touched = false;
          document.addEventListener("touchstart", () => (globalThis.__touched = true), { once: true });
        });
        await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [{ x: 200, y: 600 }] });
        await page.waitForFunction(() => globalThis.__touched);
      },
      async leave() {
        await cdp.send("Input.dispatchTouchEvent", { type: "touchCancel", touchPoints: [] });
      },
    },
    {
      name: "an Ask sheet open",
      async enter() {
        await page.locator("header .ask-open").click();
        await page.waitForSelector(".ask textarea");
        await page.type(".ask textarea", "What is due?");
        await tapText(page, ".ask .ask-send", "Ask");
        await page.waitForSelector(".ask .turn.done");
      },
      async leave() {
        await tapText(page, ".ask .back", "Close");
        await page.waitForFunction(() => !document.querySelector(".ask"));
      },
    },
    {
      name: "a page of rows open",
      async enter() {
        await page.locator('.row[data-id="b1"]').click();
        await page.waitForSelector('.page .row[data-id="k2"]');
      },
      async leave() {
        await tapText(page, ".page .back", "Back");
        await page.waitForFunction(() => !document.querySelector(".page"));
      },
    },
    {
      name: "the calendar's month sheet open",
      async enter() {
        await page.locator("footer .calendar-tab").click();
        await tapFirst(page, ".cal-bar .month-open");
        await page.waitForSelector(".month-sheet");
      },
      async leave() {
        await tapFirst(page, ".cal-bar .month-open");
        await page.waitForFunction(() => !document.querySelector(".month-sheet"));
        await tapText(page, "footer button", "Mail");
        await page.waitForSelector('.list .row[data-id="a1"]');
      },
    },
  ];
  for (const s of situations) {
    await s.enter();
    const before = gets;
    await tick();
    assert.equal(gets, before, s.name + ": no snapshot check");
    await s.leave();
  }
  const before = gets;
  await tick();
  assert.equal(gets, before + 1, "the idle list: one snapshot check");
  assert.deepEqual(errors, []);
});

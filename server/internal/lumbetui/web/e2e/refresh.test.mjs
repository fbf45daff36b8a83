// The user's refresh asks the hub to rebuild first: its answer (a new
// snapshot, or "unchanged") is adopted without a snapshot fetch; an older
// hub that answers neither, or a failed ask, falls back to the fetch,
// which leaves after the ask; a second tap while one is on its way sends
// nothing more.
import assert from "node:assert/strict";
import { after, test } from "node:test";
import { chromiumPath } from "./browser.mjs";
import { openDEK } from "./harness.mjs";
import { commandRoute, glanceOf, pairedPhone, tapText, until } from "./rig.mjs";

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

// Back in the foreground (the page shown again, or the browser online again)
// the list is checked against the hub, but not under a mail being typed, a
// question to Kestiva on its way or the user's own refresh; a body read
// left hanging by the lost connection is asked again.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { commandRoute, glanceOf, hiddenAndShownInPage, pairedPhone, tapText, until } from "./rig.mjs";
import { virtualClock } from "./clock.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});

const row = (id) => ({ id, sender: "Ann", subject: "Mail " + id, snippet: "", ts: 1_700_000_000_000, read: true, threadId: "t-" + id });

// How the browser says the phone is back: the page hidden and shown again,
// or the connection back.
const returns = {
  "shown again": (page) =>
    page.evaluate(hiddenAndShownInPage),
  "online again": (page) => page.evaluate(() => window.dispatchEvent(new Event("online"))),
};

test("a return to the foreground checks the list on an idle screen, and never under a compose sheet, an Ask on its way or a user refresh", { skip }, async () => {
  const dek = new Uint8Array(32).fill(83);
  const log = [];
  let gets = 0;
  // The hub's answers to "ask" and "refresh" wait on these while set.
  const held = { ask: null, refresh: null };
  const commands = commandRoute(
    dek,
    async (cmd) => {
      if (cmd.type === "ask") {
        await held.ask;
        return { ok: true, answer: "Nothing due.", model: "m" };
      }
      if (cmd.type === "refresh") {
        await held.refresh;
        return { ok: true, unchanged: true, updatedAt: 5 };
      }
      return null;
    },
    log,
  );
  const phone = await pairedPhone({
    dek,
    glance: () => glanceOf([row("a1")], { aiEnabled: true }),
    route: (c) => {
      if (c.path === "/lumbet/snapshot") gets++;
      return commands(c);
    },
    waitFor: '.row[data-id="a1"]',
  });
  cleanup.push(phone.close);
  const { page, errors } = phone;
  const hold = (name) => {
    let release;
    held[name] = new Promise((r) => (release = r));
    return () => {
      held[name] = null;
      release();
    };
  };
  const sent = (type) => log.filter((c) => c.type === type).length;
  const refreshDone = () => page.waitForFunction(() => !document.querySelector("header .group.busy"));
  // A user refresh lets a check on its way end first, and this hub answers
  // it "unchanged" with no fetch of its own: once it is done, a check that
  // the return started has reached the hub.
  const userRefreshInPage = () => page.evaluate(async () => (await import("./sync.js?v=200")).userRefresh());
  await refreshDone();

  const situations = [
    {
      name: "a compose sheet open",
      async enter() {
        await page.locator("button.create").click();
        await page.waitForSelector(".compose");
      },
      settle: userRefreshInPage,
      async leave() {
        await tapText(page, ".compose .back", "Cancel");
        await page.waitForFunction(() => !document.querySelector(".compose"));
      },
    },
    {
      name: "an Ask on its way",
      async enter() {
        this.release = hold("ask");
        const count = sent("ask");
        await page.locator("header .ask-open").click();
        await page.waitForSelector(".ask textarea");
        await page.type(".ask textarea", "What is due?");
        await tapText(page, ".ask .ask-send", "Ask");
        await until(() => sent("ask") > count, "the question at the hub");
      },
      settle: userRefreshInPage,
      async leave() {
        this.release();
        await page.waitForSelector(".ask .turn.done");
        await tapText(page, ".ask .back", "Close");
        await page.waitForFunction(() => !document.querySelector(".ask"));
      },
    },
    {
      name: "a user refresh running",
      async enter() {
        this.release = hold("refresh");
        const count = sent("refresh");
        await page.locator("footer .more-open").click();
        await tapText(page, ".more-sheet button", "Refresh");
        await until(() => sent("refresh") > count, "the rebuild ask");
      },
      async settle() {
        this.release();
        await refreshDone();
      },
      async leave() {
        await tapText(page, ".more-sheet button", "Close");
        await page.waitForFunction(() => !document.querySelector(".more-sheet"));
      },
    },
  ];
  for (const [how, back] of Object.entries(returns)) {
    for (const s of situations) {
      await s.enter();
      const before = gets;
      await back(page);
      await s.settle();
      assert.equal(gets, before, `${how} with ${s.name}: no snapshot fetch`);
      await s.leave();
    }
    // The same return on the idle list checks it.
    const before = gets;
    await back(page);
    await until(() => gets > before, `${how} on the idle list: the snapshot check`);
    await refreshDone();
  }
  assert.deepEqual(errors, []);
});

test("online again, the open mail's body still waiting after 3 s is asked again once", { skip }, async () => {
  const dek = new Uint8Array(32).fill(84);
  const asks = [];
  let clock;
  const mail = { ...row("r1"), cloud: true, account: "me@x.example", messageId: "<r1@x>" };
  const phone = await pairedPhone({
    dek,
    glance: () => glanceOf([mail]),
    route: (c) => {
      if (c.path !== "/mail/body") return commandRoute(dek, () => null)(c);
      asks.push(c.query);
      // The first ask never answers, as one lost with the connection.
      if (asks.length === 1) return new Promise(() => {});
      return { status: 200, body: { bodyPlain: "Asked again", bodyHtml: "", images: [], trackers: [], privacy: { trackers: 0 } } };
    },
    // The page's clock moves the ask past 3 s at once: on real time, a
    // loaded machine could also take it past the open's deadline. No
    // fetch-ahead, so every body ask is the reader's.
    beforeGoto: async ({ page }) => {
      clock = await virtualClock(page);
      await page.evaluateOnNewDocument(() => Object.defineProperty(navigator, "connection", { configurable: true, value: { saveData: true } }));
    },
    waitFor: '.row[data-id="r1"]',
  });
  cleanup.push(phone.close);
  const { page, errors } = phone;
  await page.locator('.row[data-id="r1"] .subject').click();
  await until(() => asks.length === 1, "the first body ask");
  await clock.freeze();
  await clock.advance(3001);
  await returns["online again"](page);
  await clock.resume();
  await page.waitForFunction(() => document.querySelector(".reader > .body .plain")?.textContent === "Asked again");
  assert.equal(asks.length, 2);
  assert.deepEqual(errors, []);
});

// The reader's ways out, in Chromium: whatever closes it (Back or one of its
// actions) keeps the places of the lines above the mail for a reopen and
// stops the conversation's polls; the screen redrawn behind an open reader
// leaves the reader, and its mail frame, as they are.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { commandRoute, glanceOf, hiddenAndShownInPage, pairedPhone, readerAction, tapText, toastIs, until } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});
const acct = "me@x.example";
const row = (id, extra = {}) => ({ id, sender: "Ann", subject: "Mail " + id, snippet: "snippet " + id, ts: 1_700_000_000_000, read: true, cloud: true, account: acct, messageId: `<${id}@x>`, ...extra });
const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r)))));

test("every way the reader's actions close it keeps the lines' places for a reopen and stops the conversation's polls", { skip }, async () => {
  // Each case closes the reader of its own mail, whose conversation holds
  // two earlier messages (one of them the user's, still sending) that the
  // row does not announce: only the places kept at the close put the mail
  // where it sat on the reopen's first frame.
  const cases = [
    { name: "Mark unread", id: "u1", close: (page) => readerAction(page, "unread") },
    {
      name: "Delete",
      id: "d1",
      close: (page) => page.locator(".reader button.delete").click(),
      back: async (page) => {
        await toastIs(page, "Moved to Trash");
        await page.locator(".toast .undo").click();
      },
    },
    {
      name: "Remind me",
      id: "s1",
      close: async (page) => {
        await page.evaluate(() => document.querySelector(".reader .more-actions .remind").click());
        await page.locator(".dialog.snooze .preset").click();
      },
      back: async (page) => {
        await page.waitForFunction(() => document.querySelector(".toast span")?.textContent.startsWith("Reminder set for"));
        await page.locator(".toast .undo").click();
        await toastIs(page, "The message is back in your inbox");
      },
    },
    {
      name: "Move sender to Feed",
      id: "f1",
      close: (page) => tapText(page, ".reader .sender-card button", "Move sender to Feed"),
      back: async (page) => {
        await toastIs(page, "Ann now goes to Feed");
        await page.locator(".toast .undo").click();
        await toastIs(page, "Undone");
      },
    },
    {
      name: "Block sender",
      id: "b1",
      close: async (page) => {
        await tapText(page, ".reader .sender-card button", "Block sender");
        await page.locator(".dialog button.danger").click();
      },
      back: async (page) => {
        await toastIs(page, "Ann is blocked");
        await page.locator(".toast .undo").click();
        await toastIs(page, "Undone");
      },
    },
  ];
  const rows = cases.map((c, i) => row(c.id, { ts: 1_700_000_000_000 - i * 60_000 }));
  const thread = (r) => [
    row(r.id + "-0", { ts: r.ts - 2000, sender: "Bob", snippet: "an earlier one" }),
    row(r.id + "-1", { ts: r.ts - 1000, sender: "Me", mine: true, sendState: "sending", sendAttempts: 1 }),
    { ...r },
  ];
  const reads = [];
  const dek = new Uint8Array(32).fill(71);
  const route = commandRoute(dek, (c) => {
    const r = rows.find((x) => x.id === String(c.emailId));
    if (c.type === "open" || c.type === "thread") reads.push(String(c.emailId));
    if (c.type === "open" && r) return { ok: true, thread: { ok: true, subject: r.subject, messages: thread(r) }, info: { ok: true, sender: { email: "ann@x.example" } } };
    if (c.type === "thread" && r) return { ok: true, messages: thread(r) };
    if (c.type === "mail_info") return { ok: true, sender: { email: "ann@x.example" } };
    return null;
  });
  const phone = await pairedPhone({
    dek,
    glance: () => ({ ...glanceOf(rows), caps: ["open", "sendstate"] }),
    route: (c) => (c.path === "/mail/body" ? { status: 200, body: { bodyPlain: "the body", bodyHtml: "", images: [], trackers: [], privacy: { trackers: 0 } } } : route(c)),
    beforeGoto: ({ page }) =>
      page.evaluateOnNewDocument(() => {
        globalThis.__lumbetPollScale = 0.02;
        // The delete's Undo comes after the page has gone quiet: on a loaded
        // machine that can be past the four seconds the delete waits.
        globalThis.__lumbetUndoMs = 120_000;
        Object.defineProperty(navigator, "connection", { configurable: true, value: { saveData: true } });
      }),
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  const { page, errors } = phone;
  const readsOf = (id) => reads.filter((x) => x === id).length;

  for (const c of cases) {
    await page.evaluate((id) => document.querySelector(`.row[data-id="${id}"] .subject`).click(), c.id);
    await page.waitForSelector(`.reader .thread .message[data-id="${c.id}-1"]`);
    await page.waitForSelector(".reader .sender-card");
    await page.waitForFunction(() => document.querySelector(".reader > .body .plain")?.textContent === "the body");
    // The send still going is read again while the reader is open.
    const first = readsOf(c.id);
    await until(() => readsOf(c.id) > first, `${c.name}: a poll of the sending message`);
    await settle(page);
    const sat = await page.evaluate(() => ({
      body: document.querySelector(".reader > .body").getBoundingClientRect().top,
      from: document.querySelector(".reader .from").getBoundingClientRect().top,
    }));

    await c.close(page);
    await page.waitForFunction(() => !document.querySelector(".reader"));
    // A re-read sent just before the close may reach the hub after it: the
    // count starts once nothing the page sent is still on its way.
    await page.waitForNetworkIdle({ idleTime: 50 });
    const atClose = readsOf(c.id);
    if (c.back) await c.back(page);
    await page.waitForSelector(`.row[data-id="${c.id}"]`);
    // Polls ran every few tens of milliseconds; the round trips since the
    // close gave a live one time enough to show.
    await settle(page);
    assert.equal(readsOf(c.id), atClose, `${c.name}: the closed reader's conversation is not read again`);

    const reopened = await page.evaluate((id) => {
      document.querySelector(`.row[data-id="${id}"] .subject`).click();
      return {
        body: document.querySelector(".reader > .body").getBoundingClientRect().top,
        from: document.querySelector(".reader .from").getBoundingClientRect().top,
        cards: document.querySelectorAll(".reader .thread .message:not(.kept-place)").length,
      };
    }, c.id);
    assert.deepEqual(reopened, { ...sat, cards: 0 }, `${c.name}: the reopen's first frame`);
    await page.waitForSelector(`.reader .thread .message[data-id="${c.id}-1"]`);
    await page.waitForSelector(".reader .sender-card");
    await page.waitForFunction(() => document.querySelector(".reader > .body .plain")?.textContent === "the body");
    await settle(page);
    assert.equal(await page.$eval(".reader > .body", (e) => e.getBoundingClientRect().top), sat.body, `${c.name}: the reopened mail stays put`);
    assert.equal(await page.evaluate(() => globalThis.__lumbetOpens.at(-1).flicker.shifts), 0, c.name);
    await page.locator(".reader .back").click();
    await page.waitForFunction(() => !document.querySelector(".reader"));
  }
  assert.deepEqual(errors, []);
});

test("the list redrawn behind an open reader leaves the reader's nodes and its mail frame as they are", { skip }, async () => {
  const old = row("o1", { subject: "Old news" });
  let rows = [old];
  let stamp = 5;
  const dek = new Uint8Array(32).fill(72);
  const frameLoads = [];
  const phone = await pairedPhone({
    dek,
    glance: () => glanceOf(rows),
    updatedAt: () => stamp,
    route: (c) => {
      if (c.path !== "/mail/body") return commandRoute(dek, (cmd) => (cmd.type === "mail_info" ? { ok: true, sender: { email: "ann@x.example" } } : null))(c);
      frameLoads.push(c.query);
      return { status: 200, body: { bodyHtml: `<div style="height:900px">A tall mail</div><p>end</p>`, bodyPlain: "", images: [], trackers: [], privacy: { trackers: 0 } } };
    },
    beforeGoto: ({ page }) => page.evaluateOnNewDocument(() => Object.defineProperty(navigator, "connection", { configurable: true, value: { saveData: true } })),
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  const { page, errors } = phone;
  await page.evaluate(() => document.querySelector('.row[data-id="o1"] .subject').click());
  await page.waitForSelector(".reader .sender-card");
  await page.waitForFunction(() => document.querySelector(".reader iframe.mail")?.style.visibility === "visible");
  await settle(page);
  assert.deepEqual(await page.evaluate(() => globalThis.__lumbetOpens.at(-1).flicker), { mounts: 1, loads: 1, heights: 1, shifts: 0 });
  await page.evaluate(() => {
    const frame = document.querySelector(".reader iframe.mail");
    globalThis.__kept = { reader: document.querySelector(".reader"), frame, doc: frame.contentDocument, loads: 0 };
    frame.addEventListener("load", () => globalThis.__kept.loads++);
  });

  // A new mail on the hub; the page comes back from the background, which
  // fetches the newer snapshot and redraws the list behind the reader.
  rows = [row("n1", { subject: "New mail", ts: old.ts + 60_000 }), old];
  stamp = 6;
  await page.evaluate(hiddenAndShownInPage);
  await page.waitForSelector('.list .row[data-id="n1"]');
  await settle(page);
  const kept = await page.evaluate(() => {
    const k = globalThis.__kept;
    const frame = document.querySelector(".reader iframe.mail");
    return {
      reader: document.querySelector(".reader") === k.reader && k.reader.isConnected,
      frame: frame === k.frame,
      doc: frame.contentDocument === k.doc,
      loads: k.loads,
      text: frame.contentDocument.body.textContent.includes("A tall mail"),
    };
  });
  assert.deepEqual(kept, { reader: true, frame: true, doc: true, loads: 0, text: true });
  assert.deepEqual(await page.evaluate(() => globalThis.__lumbetOpens.at(-1).flicker), { mounts: 1, loads: 1, heights: 1, shifts: 0 });
  assert.equal(frameLoads.length, 1, "the body was asked once");
  assert.deepEqual(errors, []);
});

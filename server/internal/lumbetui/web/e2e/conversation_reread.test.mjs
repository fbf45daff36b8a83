// A conversation read again while its reader is open, in Chromium: what
// did not change stays the very nodes it was (bodies drawn once, nothing
// fetched again), a send whose state moved is the only card drawn again,
// new messages go in around the cards on screen (the hub's copy of a reply
// taking its placeholder's place), and anything else mounts afresh the
// cards on its side of the tapped mail (those before it above, the later
// ones below), leaving the other side as it was.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { commandRoute, pairedPhone } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});
const acct = "me@x.example";
const msg = (id, ts, extra = {}) => ({ id, sender: "Bob", ts, read: true, cloud: true, account: acct, messageId: `<${id}@x>`, snippet: "snip " + id, to: [acct], ...extra });

test("a conversation read again touches only the cards that changed", { skip }, async () => {
  const dek = new Uint8Array(32).fill(83);
  const tapped = msg("c1", 2000, { sender: "Ann", subject: "Plans", threadId: "t1", threadCount: 3 });
  const m0 = msg("m0", 1000);
  const m1 = msg("m1", 1200, { sender: "Dan" });
  const m2 = msg("m2", 1500, { sender: "Cat", read: false });
  const sending = { mine: true, sender: "Me", sendState: "sending" };
  const m3 = msg("m3", 3000, sending);
  const m4 = msg("m4", 4000, { read: false });
  // What the hub lists now; the user's replies join it as they are sent.
  let thread = [m0, tapped, m2, m3];
  const replies = [];
  const bodies = [];
  const rpc = commandRoute(
    dek,
    (c) => {
      if (c.type === "open") return { ok: true, thread: { ok: true, subject: "Plans", messages: [...thread, ...replies] }, info: { ok: true, sender: { email: "ann@x.example" } } };
      if (c.type === "send-retry") return { ok: true };
      return null;
    },
  );
  const phone = await pairedPhone({
    dek,
    glance: () => ({ v: 3, caps: ["open", "sendstate"], generatedAt: 1, groups: [{ id: 1, name: "Personal", accounts: [{ id: 1, email: acct, cloud: true }], tabs: [{ id: "imbox", name: "Imbox", items: [tapped], total: 1 }] }] }),
    route: (c) => {
      if (c.path === "/mail/body") {
        const id = new URLSearchParams(c.query).get("messageId");
        bodies.push(id);
        return { status: 200, body: { bodyPlain: "body of " + id, bodyHtml: "" } };
      }
      if (c.path === "/mail/send") {
        const b = JSON.parse(c.body);
        replies.push(msg("r" + (replies.length + 1), 5000 + replies.length, { mine: true, sender: "Me", messageId: `<${b.messageId}>` }));
        return { status: 200, body: { status: "queued" } };
      }
      return rpc(c);
    },
    // No send poll of its own: every read again here is the one the test makes.
    beforeGoto: ({ page }) => page.evaluateOnNewDocument(() => ((globalThis.__lumbetPollScale = 1e6), (globalThis.__lumbetUndoMs = 50), (globalThis.__lumbetRereadMs = 50))),
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  const { page, errors } = phone;

  // Every open card with its body drawn, and no placeholder left.
  const drawn = () =>
    page.waitForFunction(() => {
      const cards = [...document.querySelectorAll(".reader .thread .message")];
      return cards.length && cards.every((c) => !c.classList.contains("open") || c.querySelector(".body .plain")) && !document.querySelector(".reader .message.quick-sent");
    });
  const reread = () =>
    page.evaluate(async () => {
      const [{ state }, { loadThread }] = await Promise.all([import("./core.js?v=200"), import("./reader.js?v=200")]);
      await loadThread(state.reader, { poll: true, viaOpen: true });
    });

  await page.locator('.row[data-id="c1"] .subject').click();
  await page.waitForSelector('.reader .thread .message[data-id="m3"]');
  await drawn();

  const cases = [
    { name: "unchanged", act: reread, cards: "m0 m2* m3*", kept: "m0 m2 m3", fetched: [] },
    {
      // The tapped mail is no card: its attachments join the reader alone.
      name: "an attachment found on the tapped mail",
      set: () => (thread = [m0, { ...tapped, attachments: [{ filename: "notes.txt", mimeType: "text/plain", part: "2" }] }, m2, m3]),
      act: reread,
      cards: "m0 m2* m3*",
      kept: "m0 m2 m3",
      fetched: [],
      check: async () => assert.deepEqual(await page.$$eval(".reader .own-attachments .attachment", (els) => els.map((e) => e.textContent)), ["notes.txt"]),
    },
    {
      name: "a send failed",
      set: () => (thread = [m0, tapped, m2, { ...m3, sendState: "failed", sendMessage: "Mailbox full" }]),
      act: reread,
      cards: "m0 m2* m3*",
      kept: "m0 m2",
      fetched: [],
      check: async () => assert.equal(await page.$eval('.message[data-id="m3"] .send-state .error', (e) => e.textContent), "Mailbox full"),
    },
    {
      name: "Retry",
      act: async () => {
        await page.locator('.message[data-id="m3"] .send-retry').click();
        await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Queued — sending…");
      },
      // Still open: it is the newest.
      cards: "m0 m2* m3*",
      kept: "m0 m2",
      fetched: [],
      check: async () => assert.equal(await page.$eval('.message[data-id="m3"] .send-state', (e) => e.textContent), "Sending…"),
    },
    {
      name: "grown in the middle and at the end",
      set: () => (thread = [m0, m1, tapped, m2, m3, m4]),
      act: reread,
      // The card that was newest stays open under the reader's eyes.
      cards: "m0 m1 m2* m3* m4*",
      kept: "m0 m2 m3",
      fetched: ["<m4@x>"],
    },
    {
      name: "the hub's copy of a quick reply",
      act: async () => {
        const shown = await page.evaluate(() => {
          document.querySelector('.quick-reply [name="quick-reply"]').value = "Thanks all";
          document.querySelector(".quick-reply .quick-send").click();
          return Boolean(document.querySelector(".reader .message.quick-sent"));
        });
        assert.ok(shown, "the placeholder at once");
        await page.waitForSelector('.reader .thread .message[data-id="r1"]');
      },
      cards: "m0 m1 m2* m3* m4* r1*",
      kept: "m0 m1 m2 m3 m4",
      fetched: () => [replies[0].messageId],
    },
    {
      name: "an attachment found on a message",
      set: () => (thread = [m0, { ...m1, attachments: [{ filename: "plan.pdf", mimeType: "application/pdf", part: "2" }] }, tapped, m2, m3, m4]),
      act: reread,
      // Mounted afresh above the tapped mail; the later ones below it stay.
      cards: "m0 m1 m2* m3* m4* r1*",
      kept: "m3 m4 r1",
      fetched: [],
    },
    { name: "read elsewhere", set: () => (thread = thread.map((m) => (m.id === "m4" ? { ...m, read: true } : m))), act: reread, cards: "m0 m1 m2* m3 m4 r1*", kept: "m0 m1 m2", fetched: [] },
    // The cards go by the time each message was written, whatever order the
    // hub lists them in: one whose time changed moves.
    { name: "listed in another order", set: () => (thread = [thread[1], thread[0], ...thread.slice(2)]), act: reread, cards: "m0 m1 m2* m3 m4 r1*", kept: "m0 m1 m2 m3 m4 r1", fetched: [] },
    { name: "reordered", set: () => (thread = thread.map((m) => (m.id === "m0" ? { ...m, ts: thread.find((x) => x.id === "m1").ts + 1 } : m))), act: reread, cards: "m1 m0 m2* m3 m4 r1*", kept: "m3 m4 r1", fetched: [] },
    { name: "a message gone", set: () => (thread = thread.filter((m) => m.id !== "m0")), act: reread, cards: "m1 m2* m3 m4 r1*", kept: "m3 m4 r1", fetched: [] },
  ];
  for (const c of cases) {
    // Each card and its drawn body marked, to tell the same nodes from new ones.
    await page.evaluate(() =>
      document.querySelectorAll(".reader .thread .message").forEach((e) => {
        e.__was = e.dataset.id;
        const plain = e.querySelector(".body .plain");
        if (plain) plain.__was = e.dataset.id;
      }),
    );
    const asked = bodies.length;
    c.set?.();
    await c.act();
    await drawn();
    const seen = await page.$$eval(".reader .thread .message", (els) =>
      els.map((e) => ({ id: e.dataset.id, open: e.classList.contains("open"), kept: e.__was === e.dataset.id, body: !e.classList.contains("open") || e.querySelector(".body .plain").__was === e.dataset.id })),
    );
    assert.equal(seen.map((s) => s.id + (s.open ? "*" : "")).join(" "), c.cards, c.name + ": the cards and which are open");
    const kept = seen.filter((s) => s.kept);
    assert.equal(kept.map((s) => s.id).join(" "), c.kept, c.name + ": the cards left as they were");
    assert.ok(kept.every((s) => s.body), c.name + ": a card left as it was keeps its drawn body");
    assert.deepEqual(bodies.slice(asked), typeof c.fetched === "function" ? c.fetched() : c.fetched, c.name + ": the bodies asked of the hub");
    await c.check?.();
  }
  assert.deepEqual(errors, []);
});

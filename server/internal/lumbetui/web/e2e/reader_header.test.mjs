// The open mail's header and actions on a phone's screen: who wrote it and
// when, their address and the recipients come first, by name (the user as
// "you"); the main actions are one bar that fits the screen and the rest sit
// behind "⋯"; the sender card is whole, not cut at the screen's edge.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { commandRoute, glanceOf, pairedPhone, readerAction } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});

const at = Date.UTC(2026, 11, 28, 9, 41);
const mail = { id: "m1", sender: "Ann Lee", senderEmail: "ann@example.org", subject: "Budget for the spring", snippet: "Here it is.", ts: at, read: true, threadId: "t1", cloud: true, account: "me@example.com", messageId: "m1@example.org", to: ["me@example.com", "Bob Stone <bob@example.org>"], cc: ['"Cat" <cat@example.org>'] };

test("the header names sender, date, address and recipients first; one bar of actions fits, the rest behind ⋯; the sender card is whole", { skip }, async () => {
  const dek = new Uint8Array(32).fill(21);
  const phone = await pairedPhone({
    dek,
    glance: () => ({ ...glanceOf([mail], { accounts: [{ id: 1, email: "me@example.com" }] }), v: 3, caps: ["open", "notes", "setaside", "emailtask"] }),
    route: commandRoute(dek, (c) =>
      c.type === "open"
        ? { ok: true, thread: { ok: true, subject: mail.subject, messages: [] }, info: { ok: true, groupId: 1, unsubscribe: true, sender: { email: "ann@example.org", decision: "allow" } } }
        : null,
    ),
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  const { page, errors } = phone;
  await page.locator('.row[data-id="m1"] .subject').click();
  await page.waitForSelector(".reader .sender-card");
  // Measured once the reader has slid in.
  await page.waitForFunction(() => !document.querySelector(".reader.sliding, .reader.entering"));
  const when = await page.evaluate((ts) => new Intl.DateTimeFormat([], { weekday: "short", day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" }).format(new Date(ts)), at);
  const head = await page.$$eval(".reader .above > p", (ps) => ps.map((p) => [p.className, p.textContent]));
  assert.deepEqual(head, [
    ["from", `Ann Lee · ${when}`],
    ["address", "ann@example.org"],
    ["recipients", "To: you, Bob Stone · Cc: Cat"],
  ]);

  const box = (sel) => page.$eval(sel, (e) => { const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; });
  // The header and the subject stand above the mail, with the bar over them.
  const bar = await box(".reader .bar");
  assert.ok(bar.bottom <= (await box(".reader .subject")).top);
  assert.ok((await box(".reader .above")).bottom <= (await box(".reader > .body")).top);
  // The bar's buttons: one line, all within the screen.
  const buttons = await page.$$eval(".reader .bar button", (bs) => bs.map((b) => { const r = b.getBoundingClientRect(); return { name: b.className, top: Math.round(r.top), right: r.right }; }));
  assert.deepEqual(buttons.map((b) => b.name), ["back", "reply", "reply-all", "forward", "delete", "more-actions-toggle"]);
  const width = await page.evaluate(() => document.documentElement.clientWidth);
  assert.ok(buttons.every((b) => b.top === buttons[0].top && b.right <= width), JSON.stringify({ buttons, width }));
  // The rest behind ⋯, in a menu that closes with the tap.
  assert.equal(await page.$(".reader .more-actions:not([hidden])"), null);
  await page.locator(".reader .more-actions-toggle").click();
  assert.deepEqual(await page.$$eval(".reader .more-actions:not([hidden]) button:not([hidden])", (bs) => bs.map((b) => b.textContent)), ["Add note", "Set aside", "Remind me", "Remember this", "Mark unread"]);
  await page.locator(".reader .subject").click();
  assert.equal(await page.$(".reader .more-actions:not([hidden])"), null, "a tap elsewhere closes the menu");
  // The sender card: every decision whole within the screen.
  const card = await page.$$eval(".reader .sender-card button", (bs) => bs.map((b) => [b.textContent, b.getBoundingClientRect().right]));
  assert.deepEqual(card.map((c) => c[0]), ["Make VIP", "Move sender to Feed", "Unsubscribe", "Block sender"]);
  assert.ok(card.every((c) => c[1] <= width), JSON.stringify({ card, width }));
  // A tap on an action in the menu runs it.
  await readerAction(page, "unread");
  await page.waitForFunction(() => !document.querySelector(".reader"));
  assert.deepEqual(errors, []);
});

test("a mail opened from a row without its day, address or recipients gets them from its conversation", { skip }, async () => {
  const dek = new Uint8Array(32).fill(22);
  // A pick of the glance names the sender and the subject only.
  const bare = { id: "m2", sender: "Ann Lee", subject: "Budget for the spring", snippet: "Here it is.", read: true, cloud: true, account: "me@example.com", messageId: "m2@example.org" };
  const phone = await pairedPhone({
    dek,
    glance: () => ({ ...glanceOf([bare], { accounts: [{ id: 1, email: "me@example.com" }] }), v: 3, caps: ["open"] }),
    route: commandRoute(dek, (c) =>
      c.type === "open"
        ? { ok: true, thread: { ok: true, subject: mail.subject, messages: [{ ...mail, id: "m2", messageId: "m2@example.org" }] }, info: { ok: true, groupId: 1, sender: { email: "ann@example.org" } } }
        : null,
    ),
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  const { page, errors } = phone;
  await page.locator('.row[data-id="m2"] .subject').click();
  const when = await page.evaluate((ts) => new Intl.DateTimeFormat([], { weekday: "short", day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" }).format(new Date(ts)), at);
  await page.waitForFunction(() => document.querySelector(".reader .above > p.recipients"));
  assert.deepEqual(await page.$$eval(".reader .above > p", (ps) => ps.map((p) => [p.className, p.textContent])), [
    ["from", `Ann Lee · ${when}`],
    ["address", "ann@example.org"],
    ["recipients", "To: you, Bob Stone · Cc: Cat"],
  ]);
  assert.deepEqual(errors, []);
});

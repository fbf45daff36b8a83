// A reply from the phone that the user's mail server refuses, against the
// real kestiva-sync, in Chromium: the hub queues it, its drainer fails it at
// the SMTP server (a real one on loopback that answers 554 after the data),
// and the phone says so wherever the reply shows (the conversation, the
// reopened mail, the list row) under the user's own name, with the reason,
// Retry and Delete; Retry goes to the hub again and Delete takes it off the
// hub's outbox. Nothing reaches the mail server's mailbox.
import assert from "node:assert/strict";
import { after, before, test, openDEK } from "./harness.mjs";
import { launch, tempProfile } from "./browser.mjs";
import { until } from "./rig.mjs";
import { enrolledHub, hubSQL, realHubSkip } from "./realhub.mjs";

const skip = realHubSkip;

const ACCOUNT = "me@example.com";
const PASSWORD = "secret";
const DEK = Buffer.alloc(32, 13);
const at = new Date(Date.now() - 3600_000);
const mail = [
  {
    at: at.toISOString().replace(/\.\d+Z$/, "Z"),
    raw: ["From: Ann <ann@example.org>", `To: ${ACCOUNT}`, "Subject: Lunch on Friday", `Date: ${at.toUTCString().replace("GMT", "+0000")}`, "Message-ID: <lunch@example.org>", "MIME-Version: 1.0", "Content-Type: text/plain; charset=utf-8", "", "Shall we meet at noon?", ""].join("\r\n"),
  },
];

let servers;
let hub;
let user;
let phone;
let profile;
let lunch;
before(async () => {
  if (skip) return;
  ({ servers, hub, user } = await enrolledHub({
    account: ACCOUNT,
    password: PASSWORD,
    dek: DEK,
    messages: mail,
    smtpFault: "reject",
    ready: (glance) => {
      for (const g of glance.groups) for (const t of g.tabs) for (const r of t.items) if (r.subject === "Lunch on Friday") lunch = { id: r.id, tab: t.id };
      return Boolean(lunch);
    },
  }));
  profile = tempProfile();
  phone = await launch(profile.dir);
  await phone.page.evaluateOnNewDocument(() => {
    globalThis.__lumbetUndoMs = 300;
    // The conversation's re-reads while a send is on its way, sooner.
    globalThis.__lumbetPollScale = 0.1;
    globalThis.__lumbetRereadMs = 300;
  });
  await phone.page.goto(await hub.phoneLink());
  await phone.page.waitForSelector(".app");
});
after(async () => {
  await phone?.browser.close();
  profile?.remove();
  await hub?.close();
  await servers?.close();
});

// The hub's stored glance, as the phone opens it.
async function hubGlance() {
  const res = await fetch(hub.url + "/lumbet/snapshot", { headers: { Authorization: "Bearer " + hub.token } });
  return res.status === 200 ? JSON.parse(openDEK(DEK, Buffer.from((await res.json()).blob, "base64")).toString()) : null;
}
const glanceRows = (g) => (g?.groups || []).flatMap((x) => x.tabs.flatMap((t) => t.items));
const sendOps = () => hubSQL(hub, user, "SELECT state, attempts, last_error, updated_at FROM operations WHERE kind = 'send'");

async function showTab(tab) {
  const { page } = phone;
  if (await page.$(`.tab[data-tab="${tab}"]`)) return page.locator(`.tab[data-tab="${tab}"]`).click();
  await page.locator(".tab.more").click();
  await page.locator(`.tabs-sheet .tab-line[data-tab="${tab}"]`).click();
}
// What the reader shows of a message of the user's own that has not gone:
// who it is from, and its state line.
const ownState = (page, scope, from) =>
  page.$eval(
    scope,
    (el, from) => ({
      from: el.querySelector(from)?.textContent || "",
      state: el.querySelector(":scope > .send-state .error")?.textContent || "",
      retry: Boolean(el.querySelector(":scope > .send-state .send-retry")),
      discard: Boolean(el.querySelector(":scope > .send-state .send-discard")),
    }),
    from,
  );

test("a reply the mail server refuses shows as not sent, under the user's own name, with the reason, Retry and Delete", { skip }, async () => {
  const { page, errors } = phone;
  await showTab(lunch.tab);
  await page.locator(`.row[data-id="${lunch.id}"] .sender`).click();
  await page.waitForSelector(".reader .quick-reply textarea");
  await page.type(".reader .quick-reply textarea", "Noon works for me.");
  await page.locator(".reader .quick-send").click();

  // The hub took it and its drainer failed it at the mail server.
  await until(() => sendOps()[0]?.state === "failed", "the hub's failed send");
  assert.deepEqual(servers.received, []);

  // In the open conversation the reply is the user's own, not sent, with why.
  await page.waitForFunction(() => document.querySelector(".reader .thread .message .send-state.failed"), { timeout: 60_000 });
  const card = await ownState(page, ".reader .thread .message:has(.send-state)", ".head .sender");
  assert.equal(card.from, "You");
  assert.equal(card.state, "Not sent — your mail server refused the message: 554 5.6.0 Message rejected.");
  assert.ok(card.retry && card.discard);
  assert.equal(await page.$(".reader .message.quick-sent"), null, "the placeholder gave way to the hub's copy");

  // The hub built its glance again for the failure: the row the reply heads
  // is the user's own, not sent.
  const headed = await until(async () => glanceRows(await hubGlance()).find((r) => r.sendState === "failed"), "the hub's glance of the failed send");
  assert.deepEqual([headed.mine, headed.sender, headed.sendMessage], [true, "Ann", card.state]);

  // The list row of the conversation says the reply has not gone, and the
  // reply opened from it is the user's own: no sender decisions on oneself.
  await page.locator(".reader .back").click();
  await page.locator(".more-open").click();
  await page.locator(".more-sheet .user-refresh").click();
  await page.waitForFunction(() => !document.querySelector(".more-sheet .user-refresh")?.textContent.startsWith("Refreshing"));
  await page.locator(".more-sheet button::-p-text(Close)").click();
  const row = await page.waitForSelector(".row .mark.unsent");
  assert.equal(await row.evaluate((e) => e.textContent), "Not sent");
  const rowEl = await row.evaluateHandle((e) => e.closest(".row"));
  assert.equal(await rowEl.evaluate((e) => e.querySelector(".sender").textContent), "Ann", "the row names the person the conversation is with");
  await rowEl.evaluate((e) => e.querySelector(".sender").click());
  await page.waitForSelector(".reader .above .send-state.failed");
  const reopened = await ownState(page, ".reader .above", ":scope > .from .who");
  assert.equal(reopened.from, "You");
  assert.equal(reopened.state, card.state);
  assert.ok(reopened.retry && reopened.discard);
  // The mail info comes and goes; no sender card ever shows for one's own mail.
  await page.waitForFunction(() => !document.querySelector(".reader .sender-slot"));
  assert.equal(await page.$(".reader .sender-card"), null);

  // Retry: the hub queues it again, and it fails again at the server.
  // Every state line the reopened mail shows from here on.
  await page.evaluate(() => {
    const above = document.querySelector(".reader .above");
    globalThis.__states = [];
    new MutationObserver(() => {
      const line = above.querySelector(":scope > .send-state");
      const text = line?.querySelector(".error")?.textContent || line?.textContent || "";
      if (globalThis.__states.at(-1) !== text) globalThis.__states.push(text);
    }).observe(above, { childList: true, subtree: true, characterData: true });
  });
  const failedAt = sendOps()[0].updated_at;
  await page.locator(".reader .above .send-state .send-retry").click();
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Queued — sending…");
  await until(() => sendOps()[0]?.state === "failed" && sendOps()[0].updated_at > failedAt, "the retried send failed again");
  await page.waitForFunction(() => globalThis.__states.at(-1)?.startsWith("Not sent"), { timeout: 60_000 });
  assert.deepEqual(await page.evaluate(() => globalThis.__states), ["Sending…", card.state]);

  // Delete: asked first, then gone from the hub's outbox and from the phone.
  await page.locator(".reader .above .send-state .send-discard").click();
  await page.waitForSelector(".dialog");
  await page.locator(".dialog button.danger").click();
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Deleted");
  await until(() => sendOps().length === 0, "the send gone from the hub's queue");
  assert.deepEqual(servers.received, []);
  assert.deepEqual(errors, []);
});

test("after the unsent reply is deleted the conversation is Ann's again; a reply from the full composer shows its failure in the open conversation", { skip }, async () => {
  const { page, errors } = phone;
  // The row the deleted reply headed gave way to the conversation's own mail.
  await page.waitForSelector(`.row[data-id="${lunch.id}"]`, { timeout: 60_000 });
  assert.equal(await page.$(".row .mark.unsent"), null);
  await page.locator(`.row[data-id="${lunch.id}"] .sender`).click();
  await page.waitForSelector(".reader .sender-card");
  await page.locator(".reader button.reply").click();
  await page.type(".compose textarea", "Or Saturday?");
  await page.locator(".compose button.send").click();
  await page.waitForFunction(() => document.querySelector(".reader .thread .message .send-state.failed"), { timeout: 60_000 });
  const card = await ownState(page, ".reader .thread .message:has(.send-state)", ".head .sender");
  assert.deepEqual(card, { from: "You", state: "Not sent — your mail server refused the message: 554 5.6.0 Message rejected.", retry: true, discard: true });
  assert.deepEqual(servers.received, []);
  assert.deepEqual(errors, []);
});

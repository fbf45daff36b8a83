// The reply card at the foot of the reader, in Chromium: the placeholder
// from "You", Undo and failures that put the words back, the Message-ID a
// reply keeps while its words are unchanged, which route each reply takes,
// and the hub's copy taking the placeholder's place.
import assert from "node:assert/strict";
import { after, test, openDEK } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { commandRoute, pairedPhone, toastIs, until } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});
const acct = "me@x.example";
const signed = (words) => words + "\n\n-- \nBest, Me";
// q1 went to the user and Bob with Cat in copy; q2 to the user alone.
const q1 = { id: "q1", sender: "Ann", senderEmail: "ann@x.example", subject: "Plans", snippet: "see you", ts: 1000, read: true, cloud: true, account: acct, messageId: "<q1@x>", to: [acct, "bob@x.example"], cc: ["cat@x.example"], threadId: "t1" };
const q2 = { ...q1, id: "q2", subject: "Just us", messageId: "<q2@x>", to: [acct], cc: [], threadId: "t2" };

// direct(body, sends): the answer to POST /mail/send; command(cmd): to a reply command.
async function phone({ undoMs, direct = () => ({ status: 200, body: { status: "queued" } }), command = () => ({ ok: true, status: "queued" }) }) {
  const dek = new Uint8Array(32).fill(75);
  const log = [];
  const sends = [];
  // What the hub holds of each conversation: the user's sent replies join it.
  const held = { q1: [q1], q2: [q2] };
  const answer = (c) => {
    if (c.type === "thread") return { ok: true, subject: "Plans", messages: held[c.emailId] || [] };
    if (c.type === "mail_info") return { ok: true, sender: { email: "ann@x.example" } };
    if (c.type === "reply" || c.type === "reply-all") {
      const out = command(c);
      if (out.ok && out.status !== "duplicate") held[c.emailId].push({ id: "sent-" + log.length, mine: true, sender: "Me", ts: 2000 + log.length, account: acct, messageId: c.messageId, snippet: c.body });
      return out;
    }
    return null;
  };
  const p = await pairedPhone({
    dek,
    glance: () => ({ v: 3, caps: [], generatedAt: 1, groups: [{ id: 1, name: "Personal", accounts: [{ id: 1, email: acct, cloud: true, signature: "Best, Me", signatureOnReply: true }], tabs: [{ id: "imbox", name: "Imbox", items: [q1, q2], total: 2 }] }] }),
    route: (c) => {
      if (c.path === "/mail/body") return { status: 200, body: { bodyPlain: "the mail" } };
      if (c.path === "/mail/send") {
        const b = JSON.parse(c.body);
        sends.push(b);
        const out = direct(b, sends);
        if (out.status === 200) held[b.sourceMessageId === "<q1@x>" ? "q1" : "q2"].push({ id: "sent-" + sends.length, mine: true, sender: "Me", ts: 2000 + sends.length, account: acct, messageId: `<${b.messageId}>`, snippet: b.body });
        return out;
      }
      return commandRoute(dek, answer, log)(c);
    },
    beforeGoto: ({ page }) => page.evaluateOnNewDocument((ms) => ((globalThis.__lumbetUndoMs = ms), (globalThis.__lumbetRereadMs = 50)), undoMs),
    waitFor: ".row",
  });
  cleanup.push(p.close);
  const { page } = p;
  const open = async (id) => {
    await page.locator(`.row[data-id="${id}"] .subject`).click();
    await page.waitForSelector(".reader .quick-reply textarea");
    await page.waitForFunction(() => document.querySelector(".reader .plain")?.textContent === "the mail");
  };
  const write = (text) => page.$eval('.quick-reply [name="quick-reply"]', (e, v) => (e.value = v), text);
  const field = () => page.$eval('.quick-reply [name="quick-reply"]', (e) => e.value);
  const placeholder = () => page.$eval(".reader .message.quick-sent", (e) => ({ from: e.querySelector(".sender").textContent, text: e.querySelector(".plain").textContent, messageId: e.dataset.messageId })).catch(() => null);
  const replies = () => log.filter((c) => c.type === "reply" || c.type === "reply-all");
  // The re-read after a send has landed: the conversation holds the hub's
  // copies of the user's replies (n cards besides the tapped mail), each open
  // one with its body drawn, and no placeholder is left. Until then the reply
  // card moves as those cards come and grow, and a tap aimed at its Send
  // button lands on the field instead.
  const settled = (n) =>
    page.waitForFunction(
      (n) => {
        const cards = [...document.querySelectorAll(".reader .thread .message")];
        return cards.length === n && cards.every((c) => !c.classList.contains("open") || c.querySelector(".body .plain")) && !document.querySelector(".reader .message.quick-sent");
      },
      {},
      n,
    );
  return { ...p, log, sends, replies, open, write, field, placeholder, settled, dek };
}

test("a plain reply shows from You at once; Undo puts the words back and sends nothing; sent again it keeps its Message-ID, goes direct, and the hub's copy replaces the placeholder", { skip }, async () => {
  // A window long enough that Undo is surely inside it; leaving the app ends it at once.
  const { page, sends, open, write, field, placeholder, log, errors } = await phone({ undoMs: 60_000 });
  await open("q1");
  assert.deepEqual(await page.$$eval(".quick-reply .quick-mode", (els) => els.map((e) => `${e.textContent}:${e.getAttribute("aria-pressed")}`)), ["Reply all:true", "Reply:false"], "Reply all by default");
  await page.locator('.quick-reply .quick-mode[data-mode="reply"]').click();
  await write("Sounds good");
  await page.locator(".quick-reply .quick-send").click();
  const shown = await placeholder();
  assert.deepEqual([shown.from, shown.text, await field()], ["You", signed("Sounds good"), ""]);
  assert.match(shown.messageId, /^\d+\.[0-9a-f]{24}\.kestiva@x\.example$/);

  await page.locator(".toast button.undo").click();
  await page.waitForFunction(() => !document.querySelector(".reader .message.quick-sent"));
  assert.equal(await field(), "Sounds good");

  await page.locator(".quick-reply .quick-send").click();
  await page.evaluate(() => window.dispatchEvent(new Event("pagehide")));
  await until(() => sends.length === 1, "the direct reply");
  assert.deepEqual(sends[0], { kind: "reply", account: acct, sourceMessageId: "<q1@x>", body: signed("Sounds good"), messageId: shown.messageId });
  await toastIs(page, "Queued — sending…");
  // Re-read after the send: the hub's own copy in the conversation, the placeholder gone.
  await page.waitForSelector('.reader .thread .message[data-id="sent-1"]');
  await page.waitForFunction(() => !document.querySelector(".reader .message.quick-sent"));
  assert.equal(sends.length, 1, "the undone reply never went");
  assert.ok(log.filter((c) => c.type === "thread").length >= 2);
  assert.deepEqual(errors, []);
});

test("reply all by command: a lost answer puts the words back and the same words go again only once; a refusal's words changed make a new message; an empty field and the Reply button open the composer", { skip }, async () => {
  const accepted = new Set();
  let refuse = false;
  const { page, hub, dek, replies, sends, open, write, field, placeholder, settled, errors } = await phone({
    undoMs: 50,
    command: (c) => {
      if (refuse) return (refuse = false), { ok: false, error: "This conversation is closed." };
      const dup = accepted.has(c.messageId);
      accepted.add(c.messageId);
      return { ok: true, status: dup ? "duplicate" : "queued" };
    },
  });
  // The hub takes the first reply but its answer is lost on the way back.
  let lose = true;
  hub.loseAnswer = (call) => {
    if (!lose || call?.path !== "/lumbet/rpc") return false;
    const cmd = JSON.parse(openDEK(dek, Buffer.from(JSON.parse(call.body).blob, "base64")).toString());
    return cmd.type === "reply-all" && !(lose = false);
  };
  await open("q1");
  await write("All of you");
  await page.locator(".quick-reply .quick-send").click();
  await toastIs(page, "Kestiva could not confirm the send. You can send it again: it goes only once.");
  await page.waitForFunction(() => !document.querySelector(".reader .message.quick-sent"));
  assert.equal(await field(), "All of you");
  await page.locator(".quick-reply .quick-send").click();
  await toastIs(page, "Already sent");
  // The hub took the first one: its copy replaces the placeholder.
  await settled(1);
  const [first, again] = replies();
  assert.deepEqual(first, { type: "reply-all", groupId: 1, emailId: "q1", body: signed("All of you"), messageId: first.messageId });
  assert.equal(again.messageId, first.messageId, "the same words keep the Message-ID");

  refuse = true;
  await write("Closing this");
  await page.locator(".quick-reply .quick-send").click();
  await page.waitForFunction(() => document.querySelector(".toast.error span")?.textContent === "This conversation is closed.");
  assert.equal(await field(), "Closing this");
  assert.equal(await placeholder(), null);
  await write("Closing this now");
  await page.locator(".quick-reply .quick-send").click();
  await until(() => replies().length === 4, "the changed reply");
  const [, , refused, changed] = replies();
  assert.equal(changed.body, signed("Closing this now"));
  assert.notEqual(changed.messageId, refused.messageId, "changed words are a new message");
  assert.notEqual(refused.messageId, first.messageId);

  // An empty field opens the full composer in the card's mode.
  await toastIs(page, "Queued — sending…");
  await settled(2);
  await page.locator(".quick-reply .quick-send").click();
  await page.waitForSelector(".compose");
  assert.equal(await page.$eval('.compose [name="cc"]', (e) => e.value), "bob@x.example, cat@x.example");
  await page.locator(".compose .back").click();
  // Words typed in the field come along into the composer, above the signature.
  await write("Started here");
  await page.locator(".reader .bar .reply").click();
  await page.waitForSelector(".compose");
  assert.equal(await page.$eval('.compose [name="body"]', (e) => e.value), signed("Started here"));
  assert.deepEqual([await page.$eval('.compose [name="cc"]', (e) => e.value), await field()], ["", ""]);
  assert.equal(sends.length, 0, "reply all and the refused reply never went direct");
  assert.deepEqual(errors, []);
});

test("reply all that reaches nobody more goes as a plain reply; leaving the app sends at once; a refusal after the reader closed reopens the reply as a draft with its Message-ID", { skip }, async () => {
  let refuse = false;
  const { page, sends, replies, open, write, settled, errors } = await phone({
    undoMs: 60_000,
    direct: () => (refuse ? ((refuse = false), { status: 422, body: "The account is paused." }) : { status: 200, body: { status: "queued" } }),
  });
  await open("q2");
  await write("Just you");
  await page.locator(".quick-reply .quick-send").click();
  await page.waitForSelector(".reader .message.quick-sent");
  // The phone goes to the background inside the Undo window.
  await page.evaluate(() => window.dispatchEvent(new Event("pagehide")));
  await until(() => sends.length === 1, "the send at once");
  assert.deepEqual([sends[0].kind, sends[0].sourceMessageId, sends[0].body], ["reply", "<q2@x>", signed("Just you")]);
  await settled(1);

  refuse = true;
  await write("Later");
  await page.locator(".quick-reply .quick-send").click();
  const id = await page.$$eval(".reader .message.quick-sent", (els) => els.at(-1).dataset.messageId);
  await page.locator(".reader .back").click();
  await page.waitForFunction(() => !document.querySelector(".reader"));
  await page.evaluate(() => window.dispatchEvent(new Event("pagehide")));
  await page.waitForFunction(() => document.querySelector(".toast.error span")?.textContent === "The account is paused.");
  await page.waitForSelector(".compose");
  assert.equal(await page.$eval('.compose [name="body"]', (e) => e.value), signed("Later"));
  await page.locator(".compose .send").click();
  await page.evaluate(() => window.dispatchEvent(new Event("pagehide")));
  await until(() => sends.length === 3, "the draft sent from the composer");
  assert.deepEqual(sends.slice(1).map((s) => [s.body, s.messageId]), [[signed("Later"), id], [signed("Later"), id]]);
  assert.equal(replies().length, 0, "no command: every one was a plain reply to mail on the hub");
  assert.deepEqual(errors, []);
});

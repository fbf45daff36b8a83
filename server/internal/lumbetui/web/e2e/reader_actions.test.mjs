// The reader's lines from the mail info and its actions, in Chromium:
// Unsubscribe by each answer the hub can give, the invitation card and its
// answers, and Summarize; the hub's words always go in as text.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { commandRoute, hiddenAndShownInPage, pairedPhone, readerAction, tapText, toastIs, until } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});
const acct = "me@x.example";
const mail = { id: "u1", sender: "Shop", senderEmail: "news@shop.example", subject: "Sale", snippet: "", ts: 1000, read: true, cloud: true, account: acct, messageId: "<u1@x>" };

// `info`: the mail info the hub gives (none: answer(cmd) answers it too);
// `caps`: the snapshot's words ("open": a hub that answers an open with the
// conversation and the mail info in one).
async function phone({ info, answer, ai = false, caps = [], beforeGoto }) {
  const dek = new Uint8Array(32).fill(73);
  const log = [];
  const p = await pairedPhone({
    dek,
    glance: () => ({ v: 3, caps, generatedAt: 1, groups: [{ id: 1, name: "Personal", aiEnabled: ai, accounts: [{ id: 1, email: acct, cloud: true }], tabs: [{ id: "imbox", name: "Imbox", items: [mail], total: 1 }] }] }),
    route: (c) => (c.path === "/mail/body" ? { status: 200, body: { bodyPlain: "the mail" } } : commandRoute(dek, (cmd) => (cmd.type === "mail_info" && info ? { ok: true, ...info } : answer(cmd)), log)(c)),
    beforeGoto,
    waitFor: ".row",
  });
  cleanup.push(p.close);
  const open = async () => {
    await p.page.locator('.row[data-id="u1"] .subject').click();
    await p.page.waitForSelector(".reader");
  };
  const close = () => p.page.locator(".reader .back").click();
  return { ...p, log, open, close };
}

test("Unsubscribe: asked first, then each answer of the hub in its own words; a page only through the user's own tap", { skip }, async () => {
  let next;
  const { page, log, open, close, errors } = await phone({ info: { sender: { email: "news@shop.example" }, unsubscribe: { method: "one-click" } }, answer: (c) => (c.type === "unsubscribe" ? next : null) });
  const cases = [
    { answer: { ok: true, method: "one-click" }, toast: "Unsubscribed" },
    { answer: { ok: true, method: "mailto" }, toast: "Kestiva sent the unsubscribe request" },
    { answer: { ok: true, method: "url", url: "https://shop.example/stop?u=1" }, page: { host: "shop.example", href: "https://shop.example/stop?u=1" } },
    { answer: { ok: true, method: "url", url: "javascript:alert(1)" }, toast: "This message has no unsubscribe option." },
    { answer: { ok: false, error: "Kestiva cannot reach the sender now." }, toast: "Kestiva cannot reach the sender now." },
  ];
  for (const c of cases) {
    next = c.answer;
    await open();
    await page.locator(".reader .sender-card .unsubscribe").click();
    await page.waitForSelector(".dialog .box");
    assert.equal(await page.$eval(".dialog h2", (e) => e.textContent), "Unsubscribe from this list?");
    const sent = log.filter((x) => x.type === "unsubscribe").length;
    await page.locator(".dialog button.primary").click();
    await until(() => log.filter((x) => x.type === "unsubscribe").length === sent + 1, "the unsubscribe command");
    assert.deepEqual(log.at(-1), { type: "unsubscribe", emailId: "u1" });
    if (c.toast) await toastIs(page, c.toast);
    if (c.page) {
      await page.waitForSelector(".dialog.unsubscribe-page");
      assert.equal(await page.$eval(".dialog.unsubscribe-page p", (e) => e.textContent), "This sender has only a web page for unsubscribe. The page opens in a new tab: " + c.page.host);
      const link = await page.$eval(".dialog.unsubscribe-page a", (a) => ({ href: a.href, rel: a.rel, target: a.target, text: a.textContent }));
      assert.deepEqual(link, { href: c.page.href, rel: "noopener noreferrer", target: "_blank", text: "Open the page" });
      await page.locator(".dialog.unsubscribe-page button").click();
    }
    await close();
  }
  // Cancelled: nothing is sent.
  await open();
  const before = log.length;
  await page.locator(".reader .sender-card .unsubscribe").click();
  await page.locator(".dialog .box button:not(.primary)").click();
  assert.equal(log.filter((x, i) => i >= before && x.type === "unsubscribe").length, 0);
  assert.deepEqual(errors, []);
});

test("the invitation card: its event as text, each answer sent once and worded by how it went", { skip }, async () => {
  let next;
  const invite = { accountId: 1, icalUid: "ev1", summary: "<img src=x onerror=alert(1)> Review", location: "Room 2", startUtc: "2026-12-21T14:00:00Z", organizer: "Ann", scope: "event", answerable: true };
  const { page, log, open, errors } = await phone({ info: { sender: { email: "ann@x.example" }, invite }, answer: (c) => (c.type === "rsvp" ? next : null) });
  await open();
  await page.waitForSelector(".reader .invite");
  assert.equal(await page.$eval(".reader .invite h3", (e) => e.textContent), "<img src=x onerror=alert(1)> Review");
  assert.equal(await page.$$eval(".reader .invite img", (els) => els.length), 0);
  const cases = [
    { button: "Maybe", answer: "tentative", reply: { ok: true, answer: "TENTATIVE", via: "email", organizer: "Ann" }, toast: "Reply sent to Ann", pressed: "Maybe" },
    { button: "Accept", answer: "accepted", reply: { ok: true, answer: "ACCEPTED", via: "calendar" }, toast: "Accepted", pressed: "Accept" },
    { button: "Decline", answer: "declined", reply: { ok: false, error: "Kestiva cannot answer this invitation. Open it in your calendar." }, toast: "Kestiva cannot answer this invitation. Open it in your calendar.", pressed: "Accept" },
  ];
  for (const c of cases) {
    next = c.reply;
    const sent = log.filter((x) => x.type === "rsvp").length;
    await tapText(page, ".reader .invite .rsvp button", c.button);
    await toastIs(page, c.toast);
    assert.deepEqual(log.filter((x) => x.type === "rsvp").slice(sent), [{ type: "rsvp", emailId: "u1", answer: c.answer }], c.button);
    assert.deepEqual(await page.$$eval('.reader .invite .rsvp button[aria-pressed="true"]', (els) => els.map((e) => e.textContent)), [c.pressed], c.button);
  }
  assert.deepEqual(errors, []);
});

test("an invitation answered on another device: its card, opened again or back in the foreground, reads the hub's answer", { skip }, async () => {
  // What the hub holds of the user's answer, given on another device.
  let answer = "";
  const info = {
    sender: { email: "ann@x.example" },
    get invite() {
      return { accountId: 1, icalUid: "ev2", summary: "Offsite", startUtc: "2026-12-21T14:00:00Z", organizer: "Ann", scope: "event", answerable: true, ...(answer ? { answer } : {}) };
    },
  };
  const { page, log, open, close, errors } = await phone({ info, answer: () => null });
  const pressed = (want, what) =>
    page
      .waitForFunction((w) => JSON.stringify([...document.querySelectorAll('.reader .invite .rsvp button[aria-pressed="true"]')].map((e) => e.textContent)) === JSON.stringify(w), { timeout: 20_000 }, want)
      .catch(async () => assert.fail(`${what}: ${JSON.stringify(await page.$$eval(".reader .invite .rsvp button[aria-pressed=true]", (els) => els.map((e) => e.textContent)))} pressed, not ${JSON.stringify(want)}`));
  const show = (v) =>
    page.evaluate((v) => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => v });
      Object.defineProperty(document, "hidden", { configurable: true, get: () => v === "hidden" });
      document.dispatchEvent(new Event("visibilitychange"));
    }, v);
  await open();
  await page.waitForSelector(".reader .invite .rsvp button");
  await pressed([], "first read");
  await close();
  // Declined elsewhere: opened again within the time the phone keeps a
  // mail's info, the card reads the answer.
  answer = "DECLINED";
  await open();
  await pressed(["Decline"], "opened again");
  // Accepted elsewhere while the card is open: back in the foreground, it
  // reads the answer again.
  answer = "ACCEPTED";
  await show("hidden");
  await show("visible");
  await pressed(["Accept"], "back in the foreground");
  assert.equal(log.filter((c) => c.type === "rsvp").length, 0, "the phone answered nothing itself");
  assert.deepEqual(errors, []);
});

test("a cancelled meeting's card says so and offers no answer, also once the hub hears of it while the card is open", { skip }, async () => {
  // Whether the hub holds the organiser's cancellation.
  let cancelled = false;
  const info = {
    sender: { email: "ann@x.example" },
    get invite() {
      return { accountId: 1, icalUid: "ev4", summary: "Planning", startUtc: "2026-12-21T14:00:00Z", organizer: "Ann", scope: "event", answerable: !cancelled, ...(cancelled ? { cancelled: true } : {}) };
    },
  };
  const { page, log, open, close, errors } = await phone({ info, answer: () => null });
  const shows = (what) =>
    page
      .waitForFunction(() => document.querySelector(".reader .invite .cancelled")?.textContent === "This meeting was cancelled." && !document.querySelector(".reader .invite .rsvp"), { timeout: 20_000 })
      .catch(async () => assert.fail(`${what}: the card reads ${JSON.stringify(await page.$eval(".reader .invite", (e) => e.textContent))}`));
  await open();
  await page.waitForSelector(".reader .invite .rsvp button");
  // The hub reads the cancellation and wakes the page.
  cancelled = true;
  await page.evaluate(() => {
    for (const v of ["hidden", "visible"]) {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => v });
      Object.defineProperty(document, "hidden", { configurable: true, get: () => v === "hidden" });
      document.dispatchEvent(new Event("visibilitychange"));
    }
  });
  await shows("the open card");
  await close();
  await open();
  await shows("opened again");
  assert.equal(log.filter((c) => c.type === "rsvp").length, 0);
  assert.deepEqual(errors, []);
});

test("a mail whose invitation the hub has not read yet is asked about again until the hub has; one the hub found none in is not", { skip }, async () => {
  // What the hub knows of the mail's invitation: "pending" (not read yet),
  // "read" (the card) or "none" (read, and there is none).
  let known = "pending";
  const info = {
    sender: { email: "ann@x.example" },
    get invite() {
      return known === "read" ? { accountId: 1, icalUid: "ev3", summary: "Standup", startUtc: "2026-12-21T14:00:00Z", organizer: "Ann", scope: "event", answerable: true } : undefined;
    },
    get invitePending() {
      return known === "pending" ? true : undefined;
    },
  };
  const { page, log, open, close, errors } = await phone({ info, answer: () => null });
  const asked = () => log.filter((c) => c.type === "mail_info").length;
  // The open has drawn what the phone holds (the sender card from a kept
  // answer, or from the hub's), so whether it asks again is decided.
  const opened = async (n, what) => {
    await open();
    await until(() => asked() === n, what);
    await page.waitForSelector(".reader .sender-card");
  };
  await opened(1, "the first look");
  assert.equal(await page.$(".reader .invite"), null);
  await close();
  // Opened again at once: the hub is asked again, not the phone's copy.
  await opened(2, "the look after the hub had not read it");
  assert.equal(await page.$(".reader .invite"), null);
  // The hub reads it while the mail is open: back in the foreground, the
  // card comes, whether or not the open's own look has landed yet.
  known = "read";
  await page.evaluate(hiddenAndShownInPage);
  await page.waitForSelector(".reader .invite .rsvp button");
  await close();
  // The hub's word that the mail holds none is the phone's for a while;
  // until it lands, the card the phone kept stands.
  known = "none";
  await opened(4, "the look after the invitation was gone");
  await page.waitForFunction(() => !document.querySelector(".reader .invite"));
  await close();
  await opened(4, "a look with the hub's word kept");
  assert.equal(asked(), 4, "a kept 'no invitation' asks nothing");
  assert.deepEqual(errors, []);
});

// A phone whose hub answers each look at the mail (the mail info alone, or
// with the "open" word the open with its conversation) with what it holds
// as the look comes: the hub reads the invitation, then waits on the mail's
// facts before it answers, so looks land in any order. `hub`: the sender's
// decision, whether the invitation is read and what the user answered, and
// whether a reply joined the conversation. hold(n): the next n looks wait
// in `held` until the test releases them; an "rsvp" is answered at once.
const invite = { accountId: 1, icalUid: "ev5", summary: "Retro", startUtc: "2026-12-21T14:00:00Z", organizer: "Ann", scope: "event", answerable: true };
const reply = { id: "u2", sender: "Ann", senderEmail: "ann@x.example", ts: 2000, read: true, cloud: true, account: acct, messageId: "<u2@x>", snippet: "See you there" };
async function lookedAt(caps, hub) {
  const held = [];
  let holding = 0;
  const answer = (cmd) => {
    if (cmd.type === "rsvp") {
      hub.answer = cmd.answer.toUpperCase();
      return { ok: true, answer: hub.answer, via: "calendar" };
    }
    const info = { ok: true, sender: { email: "ann@x.example", decision: hub.decision }, ...(hub.read ? { invite: { ...invite, ...(hub.answer ? { answer: hub.answer } : {}) } } : { invitePending: true }) };
    const a = cmd.type === "open" ? { ok: true, thread: { ok: true, subject: "Sale", messages: [mail, ...(hub.replied ? [reply] : [])] }, info } : cmd.type === "mail_info" ? info : null;
    if (!a || !holding) return a;
    holding--;
    return new Promise((release) => held.push(() => release(a)));
  };
  // No fetch-ahead (data saver): every look at the mail is the reader's own.
  const p = await phone({ caps, answer, beforeGoto: ({ page }) => page.evaluateOnNewDocument(() => Object.defineProperty(navigator, "connection", { configurable: true, value: { saveData: true } })) });
  const hold = (n) => (holding = n);
  const waitOr = (what, wait) => wait.catch(async () => assert.fail(`${what}: the reader reads ${JSON.stringify(await p.page.$eval(".reader .above", (e) => e.textContent).catch(() => null))}`));
  const vip = (what, label) => waitOr(`${what}: the sender card not ${label}`, p.page.waitForFunction((t) => document.querySelector(".reader .sender-card button")?.textContent === t, {}, label));
  const card = (what) => waitOr(`${what}: no invitation card`, p.page.waitForSelector(".reader .invite .rsvp button"));
  return { ...p, held, hold, vip, card, releaseAll: () => held.forEach((release) => release()) };
}

test("the invitation card shows the hub's latest look at the mail, whatever order the open's look and the one back in the foreground land in", { skip }, async () => {
  // How the hub answers (separately, or the open with the conversation),
  // and whose look lands first.
  const cases = [
    { caps: [], first: "open" },
    { caps: ["open"], first: "open" },
    { caps: ["open"], first: "foreground" },
  ];
  for (const { caps, first } of cases) {
    const what = `${caps.length ? "the open and its conversation in one" : "the mail info alone"}, the ${first}'s look first`;
    const hub = { decision: "", read: false, answer: "", replied: false };
    const { page, open, close, errors, held, hold, vip, card, releaseAll } = await lookedAt(caps, hub);
    await open();
    await vip(what, "Make VIP");
    await close();
    // Made VIP on the computer, and Ann replied; opened again, the phone's
    // kept look is drawn and the hub asked.
    Object.assign(hub, { decision: "vip", replied: true });
    hold(2);
    await open();
    await until(() => held.length === 1, `${what}: the open's look`);
    // The hub reads the invitation; back in the foreground, the phone looks again.
    hub.read = true;
    await page.evaluate(hiddenAndShownInPage);
    await until(() => held.length === 2, `${what}: the look back in the foreground`);
    const [opened, foreground] = held;
    if (first === "open") {
      opened();
      await vip(what, "Remove from VIP");
      foreground();
      await card(what);
    } else {
      foreground();
      await card(what);
      opened();
      // The open's look has landed with its conversation.
      await page.waitForSelector('.reader .thread .message[data-id="u2"]');
    }
    assert.deepEqual(await page.$$eval(".reader .invite .rsvp button", (els) => els.map((e) => e.textContent)), ["Accept", "Maybe", "Decline"], what);
    assert.equal(await page.$eval(".reader .sender-card button", (e) => e.textContent), "Remove from VIP", what);
    // The latest look is the one the phone kept: opened again, its card
    // is drawn before the hub answers.
    await close();
    hold(1);
    await open();
    await card(what);
    assert.deepEqual(errors, [], what);
    releaseAll();
  }
});

test("the user's own answer given while a look at the mail is on its way stays when that look lands", { skip }, async () => {
  for (const caps of [[], ["open"]]) {
    const what = caps.length ? "the open and its conversation in one" : "the mail info alone";
    const hub = { decision: "", read: true, answer: "", replied: false };
    const { page, open, close, errors, held, hold, vip, card, releaseAll } = await lookedAt(caps, hub);
    await open();
    await card(what);
    await close();
    // Opened again: the kept card at once; the hub's look, asked before the
    // user answers, lands after the answer.
    hub.decision = "vip";
    hold(1);
    await open();
    await until(() => held.length === 1, `${what}: the open's look`);
    await tapText(page, ".reader .invite .rsvp button", "Accept");
    await toastIs(page, "Accepted");
    held[0]();
    await vip(what, "Remove from VIP");
    assert.deepEqual(await page.$$eval('.reader .invite .rsvp button[aria-pressed="true"]', (els) => els.map((e) => e.textContent)), ["Accept"], what);
    // Kept so: opened again, the card shows the answer before the hub's look.
    await close();
    hold(1);
    await open();
    await card(what);
    assert.deepEqual(await page.$$eval('.reader .invite .rsvp button[aria-pressed="true"]', (els) => els.map((e) => e.textContent)), ["Accept"], what);
    assert.deepEqual(errors, [], what);
    releaseAll();
  }
});

test("Summarize: the hub's summary through the escaping renderer, the AI-off note, and a refusal", { skip }, async () => {
  let next;
  const { page, log, open, close, errors } = await phone({ ai: true, info: { sender: { email: "news@shop.example" } }, answer: (c) => (c.type === "summarize" ? next : null) });
  const cases = [
    { reply: { ok: true, summary: { markdown: "**Sale** ends <img src=x onerror=alert(1)> Friday" }, threadKey: "t-u1" }, text: "Summary" + "Sale ends <img src=x onerror=alert(1)> Friday", strong: ["Sale"] },
    { reply: { ok: true, aiOff: true }, text: "Turn on AI on your computer for a written summary, priorities, and Ask." },
    { reply: { ok: false, error: "Kestiva cannot make a summary now. Try again later." }, text: "Kestiva cannot make a summary now. Try again later." },
  ];
  for (const c of cases) {
    next = c.reply;
    await open();
    await readerAction(page, "summarize");
    await page.waitForFunction((t) => document.querySelector(".reader .thread-summary")?.textContent === t, {}, c.text);
    assert.deepEqual(log.filter((x) => x.type === "summarize").at(-1), { type: "summarize", emailId: "u1" });
    assert.deepEqual(await page.$$eval(".reader .thread-summary strong", (els) => els.map((e) => e.textContent)), c.strong || []);
    assert.equal(await page.$$eval(".reader .thread-summary img", (els) => els.length), 0);
    await close();
  }
  assert.deepEqual(errors, []);
});

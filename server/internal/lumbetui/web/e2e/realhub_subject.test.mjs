// The subject the phone's compose sheet shows is the subject the mail goes
// with, against the real kestiva-sync and the user's SMTP server, in
// Chromium. A reply, reply all or forward shows its subject with no way to
// change it, whichever of the hub's two roads it takes, also for a
// conversation whose newest message is itself a reply ("Re: …") and one
// whose newest message is the user's own; a forward's preview names the
// sender of the message it carries, not the person the conversation's row
// names; a new mail goes with the subject typed.
import assert from "node:assert/strict";
import { after, before, test } from "./harness.mjs";
import { readerAction, toastIs, until } from "./rig.mjs";
import { openPlaced, phoneOnRealHub, plainMail, realHubSkip } from "./realhub.mjs";

const skip = realHubSkip;

const ACCOUNT = "me@example.com";
const PASSWORD = "secret";
const DEK = Buffer.alloc(32, 23);
const hoursAgo = (n) => new Date(Date.now() - n * 3600_000);
const PLAN = "Plan figures for the team T13";
const BUDGET = "Budget for May";
const mail = [
  plainMail({ from: "Ann <ann@example.org>", to: `${ACCOUNT}, Bob <bob@example.org>`, subject: PLAN, messageId: "<plan@example.org>", text: "The figures for the team are below.", at: hoursAgo(3) }),
  plainMail({ from: "Bob <bob@example.org>", to: ACCOUNT, cc: "Ann <ann@example.org>", subject: `Re: ${PLAN}`, messageId: "<plan-re@example.org>", inReplyTo: "<plan@example.org>", text: "Row 4 looks off to me.", at: hoursAgo(1) }),
  plainMail({ from: "Cat <cat@example.org>", to: ACCOUNT, subject: BUDGET, messageId: "<budget@example.org>", text: "Can you check the totals?", at: hoursAgo(4) }),
  // The user's own answer, under a subject of its own, is the newest.
  plainMail({ from: `Me <${ACCOUNT}>`, to: "Cat <cat@example.org>", subject: `Re: ${BUDGET} (totals checked)`, messageId: "<budget-re@example.com>", inReplyTo: "<budget@example.org>", text: "They add up.", at: hoursAgo(2) }),
];

let servers;
let phone;
let placed;
let close;
before(async () => {
  if (skip) return;
  ({ servers, phone, placed, close } = await phoneOnRealHub({ account: ACCOUNT, password: PASSWORD, dek: DEK, messages: mail, subjects: [`Re: ${PLAN}`, `Re: ${BUDGET} (totals checked)`] }));
});
after(() => close?.());

// The Subject of a message as its reader reads it: unfolded, encoded words
// decoded.
function subjectOf(data) {
  const head = data.split(/\r?\n\r?\n/)[0].replace(/\r?\n[ \t]/g, " ");
  const line = /^Subject: ?(.*)$/im.exec(head);
  assert.ok(line, "the message has a Subject");
  return line[1]
    .replace(/\?=\s+=\?/g, "?==?")
    .replace(/=\?utf-8\?([bq])\?([^?]*)\?=/gi, (_, enc, text) =>
      enc.toLowerCase() === "b" ? Buffer.from(text, "base64").toString("utf8") : Buffer.from(text.replace(/_/g, " ").replace(/=([0-9a-f]{2})/gi, (_m, h) => String.fromCharCode(parseInt(h, 16))), "latin1").toString("utf8"),
    );
}

const arrived = (text) => servers.received.filter((m) => m.data.includes(text));
const oneArrives = async (text) => (await until(() => (arrived(text).length ? arrived(text) : null), "the mail at the SMTP server: " + text))[0];

// What the open sheet offers for its subject: the text it shows, and the
// controls the user could change it with (none for an answer).
const sheetSubject = (page) =>
  page.evaluate(() => {
    const sheet = document.querySelector(".compose");
    const shown = sheet.querySelector(".answer-subject .subject");
    const controls = [...sheet.querySelectorAll("input, textarea, select, [contenteditable]")].filter((e) => e.name !== "to" && e.name !== "cc" && e.name !== "body" && e.type !== "file");
    return { shown: shown ? shown.textContent : null, editable: shown ? shown.isContentEditable : null, controls: controls.map((e) => e.outerHTML.slice(0, 80)) };
  });

test("Forward, Reply all and Reply go with the subject the sheet showed, which it offers no way to change; a forward's preview names who sent the message it carries", { skip }, async () => {
  const { page, errors } = phone;
  const set = (name, v) => page.$eval(`.compose [name="${name}"]`, (e, v) => (e.value = v), v);
  const cases = [
    // No Cc and no attachment: the hub's send route.
    { what: "forward", row: `Re: ${PLAN}`, action: "forward", to: "hal@example.net", text: "For Monday's meeting.", subject: `Fwd: ${PLAN}`, from: "Bob <bob@example.org>" },
    // A Cc: the command road.
    { what: "forward with a Cc", row: `Re: ${PLAN}`, action: "forward", to: "hal@example.net", cc: "ivy@example.net", text: "For both of you.", subject: `Fwd: ${PLAN}`, from: "Bob <bob@example.org>" },
    { what: "reply all", row: `Re: ${PLAN}`, action: "reply-all", text: "I will look at row 4.", subject: `Re: ${PLAN}` },
    // The row names Cat, the person the conversation is with; the forward
    // carries its newest message, the user's own.
    { what: "forward of the user's own answer", row: `Re: ${BUDGET} (totals checked)`, action: "forward", to: "hal@example.net", text: "As I told Cat.", subject: `Fwd: ${BUDGET} (totals checked)`, from: `Me <${ACCOUNT}>` },
    // The reply answers Cat's message, not the user's own newest one.
    { what: "reply", row: `Re: ${BUDGET} (totals checked)`, action: "reply", text: "One more thing.", subject: `Re: ${BUDGET}` },
  ];
  for (const c of cases) {
    await openPlaced(page, placed, c.row);
    await readerAction(page, c.action);
    await page.waitForSelector(".compose");
    const offered = await sheetSubject(page);
    assert.deepEqual(offered, { shown: c.subject, editable: false, controls: [] }, c.what);
    if (c.from) {
      const line = await page.$eval(".compose .forward-preview .quiet", (e) => e.textContent.split(" · ")[0]);
      assert.equal(line, "From: " + c.from, c.what);
    }
    if (c.to) await set("to", c.to);
    if (c.cc) await set("cc", c.cc);
    await page.$eval(".compose textarea", (e, v) => (e.value = v + e.value), c.text);
    // What the sheet shows at Send.
    const atSend = (await sheetSubject(page)).shown;
    await page.locator(".compose button.send").click();
    await page.waitForFunction(() => !document.querySelector(".compose"));
    await toastIs(page, "Queued — sending…");
    const sent = await oneArrives(c.text);
    assert.equal(subjectOf(sent.data), atSend, c.what);
  }
  assert.deepEqual(errors, []);
});

test("a new mail goes with the subject typed", { skip }, async () => {
  const { page, errors } = phone;
  if (await page.$(".reader")) await page.locator(".reader .back").click();
  await page.locator("button.create").click();
  await page.waitForSelector('.compose input[name="subject"]');
  const typed = "Figures for Monday (edited on the phone)";
  await page.$eval('.compose input[name="to"]', (e) => (e.value = "jo@example.net"));
  await page.type('.compose input[name="subject"]', typed);
  await page.$eval(".compose textarea", (e) => (e.value = "See you then." + e.value));
  await page.locator(".compose button.send").click();
  await toastIs(page, "Queued — sending…");
  assert.equal(subjectOf((await oneArrives("See you then.")).data), typed);
  assert.deepEqual(errors, []);
});

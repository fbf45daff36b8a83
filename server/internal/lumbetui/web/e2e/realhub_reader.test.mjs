// The reader's reply card and its to-dos against the real kestiva-sync, in
// Chromium: the phone's commands as the hub's own routes take them. The
// hub syncs the user's mail from a Dovecot and sends through an SMTP server
// (both standing for the user's servers). A to-do from a mail lands in the
// hub's checklist and Undo dismisses it there; ✕ on the suggestion card is
// the hub's synced dismissal; a reply from the card and a reply all reach
// the SMTP server under the phone's Message-ID.
import assert from "node:assert/strict";
import { after, before, test } from "./harness.mjs";
import { readerAction, tapFirst, toastIs, until } from "./rig.mjs";
import { hubSQL, openPlaced, phoneOnRealHub, plainMail, realHubSkip } from "./realhub.mjs";

const skip = realHubSkip;

const ACCOUNT = "me@example.com";
const PASSWORD = "secret";
const DEK = Buffer.alloc(32, 11);
const hourAgo = (n) => new Date(Date.now() - n * 3600_000);
const message = ({ to = ACCOUNT, ...m }) => plainMail({ to, ...m });
// Due "tomorrow" from when they were sent: always inside the hub's window of deadlines.
const mail = [
  message({ from: "Ann <ann@example.org>", subject: "Quarterly report", messageId: "<report@example.org>", text: "Please send me the report by tomorrow.", at: hourAgo(1) }),
  message({ from: "Bob <bob@example.org>", subject: "Budget review", messageId: "<budget@example.org>", text: "Please review the budget by tomorrow.", at: hourAgo(2) }),
  message({ from: "Cat <cat@example.org>", to: `${ACCOUNT}, Dan <dan@example.org>`, subject: "Party", messageId: "<party@example.org>", text: "Who is coming?", at: hourAgo(3) }),
];
const SUBJECTS = ["Quarterly report", "Budget review", "Party"];

let servers;
let hub;
let user;
let phone;
// Where the hub put each mail: subject → {id, tab}.
let placed;
let close;
before(async () => {
  if (skip) return;
  ({ servers, hub, user, phone, placed, close } = await phoneOnRealHub({ account: ACCOUNT, password: PASSWORD, dek: DEK, messages: mail, subjects: SUBJECTS }));
});
after(() => close?.());

const todos = (emailId) => hubSQL(hub, user, `SELECT id, text, state, due_at, week_of FROM checklist_items WHERE source_email_id = '${emailId.replace(/'/g, "''")}' ORDER BY id`);
const openMail = (subject) => openPlaced(phone.page, placed, subject);

test("the suggestion card's add puts the to-do on the hub's list with its due day, and Undo dismisses it there", { skip }, async () => {
  const { page, errors } = phone;
  const id = await openMail("Quarterly report");
  const due = await page.waitForSelector(".reader .todo-suggest .todo-due");
  assert.match(await due.evaluate((e) => e.textContent), /^Add, due /);
  await tapFirst(page, ".reader .todo-suggest .todo-due");
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent?.startsWith("Added to your to-do list, due "));
  const [added] = await until(() => {
    const rows = todos(id);
    return rows.length ? rows : null;
  }, "the hub's to-do");
  assert.equal(added.state, "open");
  assert.match(added.due_at, /^\d{4}-\d{2}-\d{2}$/);
  assert.equal(await page.$eval(".reader button.remember", (e) => e.textContent), "On your to-do list");
  await page.locator(".toast button.undo").click();
  await toastIs(page, "The to-do is off your list");
  await until(() => todos(id)[0]?.state === "dismissed", "the hub's dismissal");
  assert.deepEqual(errors, []);
});

test("Remember this for next week, and ✕ on another mail's card, as the hub records them", { skip }, async () => {
  const { page, errors } = phone;
  const id = await openMail("Budget review");
  await page.waitForSelector(".reader .todo-suggest");
  await page.locator(".reader .todo-suggest .todo-dismiss").click();
  await until(() => todos(id).some((t) => t.state === "dismissed"), "the hub's synced dismissal");
  assert.equal(await page.$(".reader .todo-suggest"), null);

  await readerAction(page, "remember");
  await page.waitForSelector(".dialog.remember");
  await page.$eval('.dialog.remember [name="todo-title"]', (e) => (e.value = "Review the budget"));
  await tapFirst(page, '.dialog.remember input[name="placement"][value="next_week"]');
  await page.locator(".dialog.remember button.primary").click();
  await toastIs(page, "Added to next week’s to-do list");
  const open = await until(() => todos(id).find((t) => t.state === "open"), "the hub's to-do");
  assert.equal(open.text, "Review the budget");
  // Next week is seven days on (a day of slack for the zone); this week would be today.
  assert.ok(open.week_of >= new Date(Date.now() + 6 * 86400_000).toISOString().slice(0, 10), "a week ahead: " + open.week_of);
  assert.deepEqual(errors, []);
});

test("a reply from the card goes by the hub's send route and a reply all by its command, each to the mail server under the phone's Message-ID", { skip }, async () => {
  const { page, errors } = phone;
  for (const c of [
    { subject: "Quarterly report", mode: "reply", text: "Here it is.", to: ["ann@example.org"], parent: "<report@example.org>" },
    { subject: "Party", mode: "reply-all", text: "Count me in.", to: ["cat@example.org", "dan@example.org"], parent: "<party@example.org>" },
  ]) {
    await openMail(c.subject);
    await page.locator(`.quick-reply .quick-mode[data-mode="${c.mode}"]`).click();
    await page.$eval('.quick-reply [name="quick-reply"]', (e, v) => (e.value = v), c.text);
    await page.locator(".quick-reply .quick-send").click();
    const messageId = await page.$eval(".reader .message.quick-sent", (e) => e.dataset.messageId);
    await toastIs(page, "Queued — sending…");
    const sent = await until(() => servers.received.find((m) => m.data.includes(`Message-ID: <${messageId}>`)), "the reply at the SMTP server: " + c.mode);
    assert.deepEqual([...sent.to].sort(), c.to, c.mode);
    assert.match(sent.data, new RegExp(`^Subject: Re: ${c.subject}\\r?$`, "m"));
    assert.match(sent.data, new RegExp(`^In-Reply-To: ${c.parent}\\r?$`, "m"));
    assert.ok(sent.data.includes(c.text), c.mode);
  }
  assert.equal(servers.received.length, 2);
  assert.deepEqual(errors, []);
});

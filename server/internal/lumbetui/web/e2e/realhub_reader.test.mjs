// The reader's reply card and its to-dos against the real kestiva-sync, in
// Chromium: the phone's commands as the hub's own routes take them. A
// to-do from a mail lands in the hub's checklist and Undo dismisses it
// there; ✕ on the suggestion card is the hub's synced dismissal; a reply
// from the card and a reply all are queued by the hub's send pipeline
// under the phone's Message-ID.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { launch, tempProfile } from "./browser.mjs";
import { until } from "./rig.mjs";
import { realHubSkip as skip, realHubWithMail } from "./realhub.mjs";

const ACCOUNT = "me@example.com";
const hourAgo = (n) => new Date(Date.now() - n * 3600_000).toISOString();
// Due "tomorrow" from when they were sent: always inside the hub's window of deadlines.
const mail = [
  { id: "r1", uid: 1, messageId: "<report@example.org>", senderName: "Ann", sender: "ann@example.org", to: ACCOUNT, subject: "Quarterly report", plain: "Please send me the report by tomorrow.", html: "<p>Please send me the report by tomorrow.</p>", timestamp: hourAgo(1) },
  { id: "r2", uid: 2, messageId: "<invoice@example.org>", senderName: "Bob", sender: "bob@example.org", to: ACCOUNT, subject: "Invoice 42", plain: "Please pay the invoice by tomorrow.", html: "<p>Please pay the invoice by tomorrow.</p>", timestamp: hourAgo(2) },
  { id: "r3", uid: 3, messageId: "<party@example.org>", senderName: "Cat", sender: "cat@example.org", to: JSON.stringify([ACCOUNT, "dan@example.org"]), subject: "Party", plain: "Who is coming?", html: "<p>Who is coming?</p>", timestamp: hourAgo(3) },
];

let hub;
let user;
let phone;
let profile;
before(async () => {
  if (skip) return;
  ({ hub, user } = await realHubWithMail({ account: ACCOUNT, messages: mail }));
  profile = tempProfile();
  phone = await launch(profile.dir);
  await phone.page.evaluateOnNewDocument(() => (globalThis.__lumbetUndoMs = 300));
  await phone.page.goto(await hub.phoneLink());
  await phone.page.waitForSelector(".row");
});
after(async () => {
  await phone?.browser.close();
  profile?.remove();
  await hub?.close();
});

const hubSQL = (sql) => {
  const out = execFileSync("sqlite3", ["-readonly", "-json", join(hub.mailDB(user), "kestiva.db"), sql], { encoding: "utf8" }).trim();
  return out ? JSON.parse(out) : [];
};
const todos = (emailId) => hubSQL(`SELECT id, text, state, due_at, week_of FROM checklist_items WHERE source_email_id = '${emailId}' ORDER BY id`);
const toastIs = (page, text) => page.waitForFunction((t) => document.querySelector(".toast span")?.textContent === t, {}, text);
async function openMail(id) {
  const { page } = phone;
  if (await page.$(".reader")) {
    await page.locator(".reader .back").click();
    await page.waitForFunction(() => !document.querySelector(".reader"));
  }
  await page.locator(`.row[data-id="${id}"] .subject`).click();
  await page.waitForSelector(".reader .quick-reply textarea");
}

test("the suggestion card's add puts the to-do on the hub's list with its due day, and Undo dismisses it there", { skip }, async () => {
  const { page, errors } = phone;
  await openMail("r1");
  const due = await page.waitForSelector(".reader .todo-suggest .todo-due");
  assert.match(await due.evaluate((e) => e.textContent), /^Add, due /);
  await due.click();
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent?.startsWith("Added to your to-do list, due "));
  const [added] = await until(() => {
    const rows = todos("r1");
    return rows.length ? rows : null;
  }, "the hub's to-do");
  assert.equal(added.state, "open");
  assert.match(added.due_at, /^\d{4}-\d{2}-\d{2}$/);
  assert.equal(await page.$eval(".reader button.remember", (e) => e.textContent), "On your to-do list");
  await page.locator(".toast button.undo").click();
  await toastIs(page, "The to-do is off your list");
  await until(() => todos("r1")[0]?.state === "dismissed", "the hub's dismissal");
  assert.deepEqual(errors, []);
});

test("Remember this for next week, and ✕ on another mail's card, as the hub records them", { skip }, async () => {
  const { page, errors } = phone;
  await openMail("r2");
  await page.waitForSelector(".reader .todo-suggest");
  await page.locator(".reader .todo-suggest .todo-dismiss").click();
  await until(() => todos("r2").some((t) => t.state === "dismissed"), "the hub's synced dismissal");
  assert.equal(await page.$(".reader .todo-suggest"), null);

  await page.locator(".reader button.remember").click();
  await page.waitForSelector(".dialog.remember");
  await page.$eval('.dialog.remember [name="todo-title"]', (e) => (e.value = "Pay invoice 42"));
  await page.$eval('.dialog.remember input[name="placement"][value="next_week"]', (e) => e.click());
  await page.locator(".dialog.remember button.primary").click();
  await toastIs(page, "Added to next week’s to-do list");
  const open = await until(() => todos("r2").find((t) => t.state === "open"), "the hub's to-do");
  assert.equal(open.text, "Pay invoice 42");
  // Next week is seven days on (a day of slack for the zone); this week would be today.
  assert.ok(open.week_of >= new Date(Date.now() + 6 * 86400_000).toISOString().slice(0, 10), "a week ahead: " + open.week_of);
  assert.deepEqual(errors, []);
});

test("a reply from the card goes by the hub's send route and a reply all by its command, each queued under the phone's Message-ID", { skip }, async () => {
  const { page, errors } = phone;
  const queued = () => hubSQL("SELECT rfc_message_id, payload FROM operations WHERE kind = 'send' ORDER BY id");
  for (const c of [
    { id: "r1", mode: "reply", text: "Here it is.", subject: "Quarterly report", to: ["ann@example.org"], parent: "<report@example.org>" },
    { id: "r3", mode: "reply-all", text: "Count me in.", subject: "Party", to: ["cat@example.org", "dan@example.org"], parent: "<party@example.org>" },
  ]) {
    await openMail(c.id);
    await page.locator(`.quick-reply .quick-mode[data-mode="${c.mode}"]`).click();
    await page.$eval('.quick-reply [name="quick-reply"]', (e, v) => (e.value = v), c.text);
    await page.locator(".quick-reply .quick-send").click();
    const messageId = await page.$eval(".reader .message.quick-sent", (e) => e.dataset.messageId);
    await toastIs(page, "Queued — sending…");
    const row = await until(() => queued().find((r) => r.rfc_message_id === messageId), "the hub's queued send of " + c.id);
    const payload = JSON.parse(row.payload);
    assert.deepEqual([...payload.recipients].sort(), c.to, c.mode);
    const raw = readFileSync(join(hub.mailDB(user), "outbox", payload.raw_ref + ".eml"), "utf8");
    assert.match(raw, new RegExp(`^Subject: Re: ${c.subject}\\r?$`, "m"));
    assert.match(raw, new RegExp(`^In-Reply-To: ${c.parent}\\r?$`, "m"));
    assert.ok(raw.includes(c.text), c.mode);
  }
  assert.equal(queued().length, 2);
  assert.deepEqual(errors, []);
});

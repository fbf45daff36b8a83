// A new mail from the phone that its mail server puts off, against the real
// kestiva-sync, in Chromium, while the hub's database fails a read: the
// user's send states are out of its reach for a moment (another program on
// the machine holds the table away). The hub answers the phone's look at
// the send as a passing fault, not a verdict; the phone follows the send
// through it, and says the mail went once the server takes it. It reaches
// the server once.
import assert from "node:assert/strict";
import { after, before, test } from "./harness.mjs";
import { noteToasts, toasted, until } from "./rig.mjs";
import { hubExec, hubSQL, phoneOnRealHub, plainMail, realHubSkip } from "./realhub.mjs";

const skip = realHubSkip;

const ACCOUNT = "me@example.com";
const SUBJECT = "Dinner on Saturday";

let servers;
let hub;
let user;
let phone;
let close;
before(async () => {
  if (skip) return;
  ({ servers, hub, user, phone, close } = await phoneOnRealHub({
    account: ACCOUNT,
    password: "secret",
    dek: Buffer.alloc(32, 33),
    messages: [plainMail({ from: "Ann <ann@example.org>", to: ACCOUNT, subject: "Hello", messageId: "<hello@example.org>", text: "Hi there.", at: new Date(Date.now() - 3600_000) })],
    subjects: ["Hello"],
    smtpFault: "greet421",
    hubEnv: { KESTIVA_SYNC_TEST_RETRY_PACE: "0.1" },
    page: (page) => page.evaluateOnNewDocument(() => (globalThis.__lumbetPollScale = 0.2)),
  }));
});
after(() => close?.());

const sendOps = () => hubSQL(hub, user, "SELECT state, attempts FROM operations WHERE kind = 'send'");

test("a look at the send that the hub's database fails for a moment does not end the phone's follow", { skip }, async () => {
  const { page, errors } = phone;
  await noteToasts(page);
  await page.locator("button.create").click();
  await page.waitForSelector(".compose");
  await page.$eval('.compose input[name="to"]', (e) => (e.value = "zoe@example.net"));
  await page.$eval('.compose input[name="subject"]', (e, s) => (e.value = s), SUBJECT);
  await page.$eval(".compose textarea", (e) => (e.value = "At eight." + e.value));
  await page.locator(".compose button.send").click();
  assert.ok(await toasted(page, "Queued — sending…"));
  await page.waitForFunction((s) => globalThis.__toasts.some((t) => t.startsWith(`“${s}” is not sent yet. `)), { timeout: 60_000 }, SUBJECT);

  // The send states are out of the hub's reach: its next answer to the
  // phone's look is that it could not look.
  const answered = () => (hub.log().match(/lumbet: send state of /g) || []).length;
  const before = answered();
  hubExec(hub, user, "ALTER TABLE operations RENAME TO operations_held_away");
  try {
    await until(() => answered() > before, "the hub's answer to a look it could not make");
  } finally {
    hubExec(hub, user, "ALTER TABLE operations_held_away RENAME TO operations");
  }

  // The server takes mail again: the phone, still following, says it went.
  await until(() => sendOps()[0]?.state !== "failed", "the send still queued at the hub");
  await servers.setSmtpFault("");
  assert.ok(await toasted(page, `“${SUBJECT}” is sent.`, 120_000), "the phone's follow ended at the hub's passing fault");
  await until(() => servers.received.length >= 1, "the mail at the server");
  assert.equal(servers.received.length, 1);
  const toasts = await page.evaluate(() => globalThis.__toasts);
  assert.equal(toasts.filter((t) => /not sent\.|was not sent|cannot tell|could not look/.test(t)).length, 0, toasts.join(" | "));
  assert.deepEqual(errors, []);
});

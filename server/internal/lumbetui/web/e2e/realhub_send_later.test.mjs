// A new mail from the phone while the user's mail server is busy, against
// the real kestiva-sync, in Chromium: the SMTP server (a real one on
// loopback) greets every session "421 … try again later". The hub queues the
// mail and waits out the server as its Outbox does; the phone says that the
// mail server asked to try later and when the next try is, and once the
// server takes mail again, that the mail went. It reaches the server once.
// Meanwhile the hub's database fails a read: the user's send states are
// out of its reach for a moment (another program on the machine holds the
// table away). The hub answers the phone's look at the send as a passing
// fault, not a verdict, and the phone follows the send through it.
import assert from "node:assert/strict";
import { after, before, test } from "./harness.mjs";
import { noteToasts, toasted, until } from "./rig.mjs";
import { hubExec, hubSQL, phoneOnRealHub, plainMail, realHubSkip } from "./realhub.mjs";

const skip = realHubSkip;

const ACCOUNT = "me@example.com";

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
    dek: Buffer.alloc(32, 31),
    messages: [plainMail({ from: "Ann <ann@example.org>", to: ACCOUNT, subject: "Hello", messageId: "<hello@example.org>", text: "Hi there.", at: new Date(Date.now() - 3600_000) })],
    subjects: ["Hello"],
    smtpFault: "greet421",
    // The hub's waits for a server that asked for later, at a tenth, and
    // the phone's looks at the send, at a fifth.
    hubEnv: { KESTIVA_SYNC_TEST_RETRY_PACE: "0.1" },
    page: (page) => page.evaluateOnNewDocument(() => (globalThis.__lumbetPollScale = 0.2)),
  }));
});
after(() => close?.());

const sendOps = () => hubSQL(hub, user, "SELECT state, attempts, last_error FROM operations WHERE kind = 'send'");

test("a new mail the mail server puts off is said to wait for the server, with the next try, and then to have gone, once, through a look the hub's database failed", { skip }, async () => {
  const { page, errors } = phone;
  await noteToasts(page);
  await page.locator("button.create").click();
  await page.waitForSelector(".compose");
  await page.$eval('.compose input[name="to"]', (e) => (e.value = "zoe@example.net"));
  await page.$eval('.compose input[name="subject"]', (e) => (e.value = "Picnic on Sunday"));
  await page.$eval(".compose textarea", (e) => (e.value = "Bring a blanket." + e.value));
  await page.locator(".compose button.send").click();
  assert.ok(await toasted(page, "Queued — sending…"));

  // The hub's try met the busy greeting; the phone says so, and when it tries next.
  await until(() => Number(sendOps()[0]?.attempts) >= 1 && sendOps()[0]?.state !== "failed", "the hub's try at the busy server");
  const waiting = await page
    .waitForFunction(() => globalThis.__toasts.find((t) => t.startsWith("“Picnic on Sunday” is not sent yet. ")), { timeout: 60_000 })
    .then((h) => h.jsonValue());
  assert.match(waiting, /asked to try (again )?later/, waiting);
  assert.match(waiting, /Next try (at|\w{3} \d+ at) \d/, waiting);
  assert.deepEqual(servers.received, []);

  // The send states are out of the hub's reach: its next answer to the
  // phone's look is that it could not look, which ends nothing.
  const answered = () => (hub.log().match(/lumbet: send state of /g) || []).length;
  const seen = answered();
  hubExec(hub, user, "ALTER TABLE operations RENAME TO operations_held_away");
  try {
    await until(() => answered() > seen, "the hub's answer to a look it could not make");
  } finally {
    hubExec(hub, user, "ALTER TABLE operations_held_away RENAME TO operations");
  }

  // The server takes mail again: the hub's next try delivers it, and the
  // phone, still following, says it went.
  await servers.setSmtpFault("");
  assert.ok(await toasted(page, "“Picnic on Sunday” is sent.", 120_000), "the phone never said the mail went");
  await until(() => servers.received.length >= 1, "the mail at the server");
  assert.equal(servers.received.length, 1);
  assert.deepEqual(servers.received[0].to, ["zoe@example.net"]);
  const toasts = await page.evaluate(() => globalThis.__toasts);
  assert.equal(toasts.filter((t) => /not sent\.|was not sent|cannot tell|could not look/.test(t)).length, 0, toasts.join(" | "));
  assert.deepEqual(errors, []);
});

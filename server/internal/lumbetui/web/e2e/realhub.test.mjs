// The phone app against the real kestiva-sync, in Chromium: the desktop
// on this machine has escrowed the data key and the hub holds the user's
// mail; the phone pairs with a phone code, paints the hub's own snapshot,
// reads a body from the hub, and its read mark, delete and reply land in
// the hub's mail database and send queue.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { chromiumPath, launch, rawRecords, tempProfile } from "./browser.mjs";
import { frameHolds, until } from "./rig.mjs";
import { HUB_BINARY, SEED_BINARY, realHub } from "./realhub.mjs";

const skip = !chromiumPath()
  ? "no chromium on this machine (scripts/packages.txt lists it)"
  : !HUB_BINARY || !SEED_BINARY
    ? "KESTIVA_SYNC_BINARY and LUMBET_HUB_SEED name the built hub and its seeding tool"
    : false;

const ACCOUNT = "me@example.com";
const hourAgo = (n) => new Date(Date.now() - n * 3600_000).toISOString();
const mail = [
  { id: "h1", uid: 1, messageId: "<lunch@example.org>", senderName: "Ann", sender: "ann@example.org", to: ACCOUNT, subject: "Lunch on Friday", html: "<p>Shall we meet at noon?</p>", timestamp: hourAgo(1) },
  { id: "h2", uid: 2, messageId: "<invoice@example.org>", senderName: "Bob", sender: "bob@example.org", to: ACCOUNT, subject: "Invoice 42", html: "<p>Attached.</p>", timestamp: hourAgo(2) },
];

let hub;
let user;
let link;
let phone;
const profiles = [];
before(async () => {
  if (skip) return;
  hub = await realHub();
  // The desktop, on this machine, escrows the data key and the hub keeps
  // the user's mail.
  await hub.local("POST", "/keys/escrow", { dek: Buffer.alloc(32, 9).toString("base64") });
  user = await hub.seedMail({ account: ACCOUNT, messages: mail });
  // The desktop's first look at the hub's mail loads the user; the hub's
  // start-up refresh then builds the first snapshot.
  await hub.local("GET", `/mail/folders?account=${ACCOUNT}`);
  await until(async () => (await fetch(hub.url + "/lumbet/snapshot", { headers: { Authorization: "Bearer " + hub.token } })).status === 200, "the hub's first snapshot");
  link = await hub.phoneLink();
  const profile = tempProfile();
  profiles.push(profile);
  phone = await launch(profile.dir);
  await phone.page.evaluateOnNewDocument(() => (globalThis.__lumbetUndoMs = 300));
});
after(async () => {
  await phone?.browser.close();
  for (const p of profiles) p.remove();
  await hub?.close();
});

// The hub's row of a message, as the desktop reads it.
async function hubRow(messageId) {
  const res = await fetch(`${hub.url}/mail/row?messageId=${encodeURIComponent(messageId)}`, { headers: { Authorization: "Bearer " + hub.token, "X-Kestiva-Account": ACCOUNT } });
  return res.ok ? (await res.json()).email : null;
}
const hubSQL = (sql) => execFileSync("sqlite3", ["-readonly", "-json", join(hub.mailDB(user), "kestiva.db"), sql], { encoding: "utf8" });

test("pairing with the desktop's phone code: the escrowed key, the hub's own snapshot painted, the phone listed", { skip }, async () => {
  const { page, errors } = phone;
  await page.goto(link);
  await page.waitForSelector(".row");
  assert.deepEqual(await page.$$eval(".row .subject", (els) => els.map((e) => e.textContent)), ["Lunch on Friday", "Invoice 42"]);
  assert.equal(await page.evaluate(() => location.href), hub.url + "/lumbet/");
  // The hub lists this phone, under the id it keeps, as a phone.
  const { deviceId } = await rawRecords(page);
  const phones = (await hub.local("GET", "/devices")).devices.filter((d) => d.lumbet);
  assert.deepEqual(phones.map((d) => [d.id, d.name]), [[deviceId, "Kestiva Lumbet"]]);
  assert.deepEqual(errors, []);
});

test("opening a mail reads its body from the hub and marks it read there", { skip }, async () => {
  const { page } = phone;
  await page.locator('.row[data-id="h1"] .subject').click();
  await frameHolds(page, ".reader iframe", (doc) => doc.body?.textContent.includes("Shall we meet at noon?"));
  await until(async () => (await hubRow("<lunch@example.org>"))?.isRead === true, "the hub's read mark");
  await page.locator(".reader button.back").click();
});

test("a delete moves the mail to the hub's Trash", { skip }, async () => {
  const { page } = phone;
  await page.locator('.row[data-id="h2"] .subject').click();
  await page.locator(".reader button.delete").click();
  await page.waitForFunction(() => !document.querySelector('.row[data-id="h2"]'));
  await until(async () => (await hubRow("<invoice@example.org>"))?.folderType === "trash", "the mail in the hub's Trash");
  assert.equal((await hubRow("<lunch@example.org>"))?.folderType, "inbox");
});

test("a reply is queued by the hub's send pipeline as a reply to the mail, under the phone's Message-ID", { skip }, async () => {
  const { page, errors } = phone;
  await page.locator('.row[data-id="h1"] .subject').click();
  await page.locator(".reader button.reply").click();
  await page.type(".compose textarea", "Noon works for me.");
  await page.locator(".compose button.send").click();
  const sends = await until(() => {
    const rows = hubSQL("SELECT rfc_message_id, payload FROM operations WHERE kind = 'send'");
    return rows.trim() ? JSON.parse(rows) : null;
  }, "the hub's queued send");
  assert.equal(sends.length, 1);
  const payload = JSON.parse(sends[0].payload);
  assert.deepEqual(payload.recipients, ["ann@example.org"]);
  const raw = readFileSync(join(hub.mailDB(user), "outbox", payload.raw_ref + ".eml"), "utf8");
  assert.match(raw, /^Subject: Re: Lunch on Friday\r?$/m);
  assert.match(raw, /^In-Reply-To: <lunch@example\.org>\r?$/m);
  assert.match(raw, new RegExp(`^Message-ID: <${sends[0].rfc_message_id.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}>\\r?$`, "m"));
  assert.match(raw, /Noon works for me\./);
  assert.deepEqual(errors, []);
});

test("the real hub refuses a spent code and a link whose key is not its own", { skip }, async () => {
  const cases = [
    { name: "the code already claimed above", url: () => link, error: "That pair code did not work. Generate a fresh one on your computer and try again." },
    { name: "another hub's identity key", url: async () => (await hub.phoneLink()).replace(/pk=[^&]+/, "pk=" + Buffer.alloc(32, 1).toString("base64url")), error: "Your sync server’s identity changed. Pair this phone again from your computer." },
  ];
  const ids = async () => (await hub.local("GET", "/devices")).devices.map((d) => d.id).sort();
  const before = await ids();
  for (const c of cases) {
    const profile = tempProfile();
    profiles.push(profile);
    const { browser, page } = await launch(profile.dir);
    try {
      await page.goto(await c.url());
      await page.waitForSelector(".pair .error");
      assert.equal(await page.$eval(".pair .error", (e) => e.textContent), c.error, c.name);
    } finally {
      await browser.close();
    }
  }
  assert.deepEqual(await ids(), before, "no device was added");
});

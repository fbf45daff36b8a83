// The phone app against the real kestiva-sync, in Chromium: the desktop
// on this machine has escrowed the data key and handed the account's
// sign-in to the hub, which syncs it from a Dovecot and sends through an
// SMTP server (both standing for the user's servers on the internet); the
// phone pairs with a phone code, paints the hub's own snapshot, reads a body
// from the hub, its reply reaches the SMTP server, and its read mark and
// delete land in the hub's mail.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { after, before, test, openDEK } from "./harness.mjs";
import { launch, rawRecords, tempProfile } from "./browser.mjs";
import { frameHolds, until } from "./rig.mjs";
import { mailServers, realHub, realHubSkip } from "./realhub.mjs";

const skip = realHubSkip;

const ACCOUNT = "me@example.com";
const PASSWORD = "secret";
const DEK = Buffer.alloc(32, 9);
const hourAgo = (n) => new Date(Date.now() - n * 3600_000);
const message = ({ from, subject, messageId, html, at }) => ({
  at: at.toISOString().replace(/\.\d+Z$/, "Z"),
  raw: [`From: ${from}`, `To: ${ACCOUNT}`, `Subject: ${subject}`, `Date: ${at.toUTCString().replace("GMT", "+0000")}`, `Message-ID: ${messageId}`, "MIME-Version: 1.0", "Content-Type: text/html; charset=utf-8", "", html, ""].join("\r\n"),
});
const mail = [
  message({ from: "Ann <ann@example.org>", subject: "Lunch on Friday", messageId: "<lunch@example.org>", html: "<p>Shall we meet at noon?</p>", at: hourAgo(1) }),
  message({ from: "Bob <bob@example.org>", subject: "Invoice 42", messageId: "<invoice@example.org>", html: "<p>Attached.</p>", at: hourAgo(2) }),
];

let servers;
let hub;
let user;
let link;
let phone;
const profiles = [];
before(async () => {
  if (skip) return;
  servers = await mailServers({ user: ACCOUNT, password: PASSWORD, messages: mail });
  // The hub counts the stand-in servers' address as on the internet and
  // trusts their certificates.
  hub = await realHub({ env: { KESTIVA_SYNC_TEST_IMAGE_HOSTS: "1", SSL_CERT_FILE: servers.caFile } });
  // The desktop, on this machine, escrows the data key and hands the
  // account's sign-in to the hub.
  await hub.local("POST", "/keys/escrow", { dek: DEK.toString("base64") });
  await hub.enroll(ACCOUNT, PASSWORD, servers);
  user = await hub.userId();
  await until(async () => {
    const res = await fetch(hub.url + "/lumbet/snapshot", { headers: { Authorization: "Bearer " + hub.token } });
    if (res.status !== 200) return false;
    const glance = JSON.parse(openDEK(DEK, Buffer.from((await res.json()).blob, "base64")).toString());
    const subjects = glance.groups.flatMap((g) => g.tabs.flatMap((t) => t.items.map((r) => r.subject)));
    return ["Lunch on Friday", "Invoice 42"].every((x) => subjects.includes(x));
  }, "the hub's snapshot of the synced mail");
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
  await servers?.close();
});

// The list row of a subject, once the phone lists it (a list drawn again
// after a reader closes, or after the hub's next glance, lists it again).
const rowOf = async (subject) => {
  const id = await phone.page.waitForFunction((s) => [...document.querySelectorAll(".row")].find((r) => r.querySelector(".subject")?.textContent.includes(s))?.dataset.id, {}, subject);
  return `.row[data-id="${await id.jsonValue()}"]`;
};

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
  // The hub sorted the mail: Ann's question leads the Imbox as needing a
  // reply, the invoice is in Paper Trail and Ann's mail itself in Other,
  // where the rest of this file reads it.
  const subjects = () => page.$$eval(".row .subject", (els) => els.map((e) => e.textContent));
  assert.deepEqual(await subjects(), ["Needs replyLunch on FridayNo reply needed"]);
  assert.equal(await page.$eval('.tab[data-tab="paper_trail"] .n', (e) => e.textContent), "1");
  await page.locator(".tab.more").click();
  await page.locator('.tabs-sheet .tab-line[data-tab="other"]').click();
  await page.waitForSelector(".tab.more.on");
  assert.deepEqual(await subjects(), ["Needs replyLunch on FridayNo reply needed"]);
  assert.equal(await page.evaluate(() => location.href), hub.url + "/lumbet/");
  // The hub lists this phone, under the id it keeps, as a phone.
  const { deviceId } = await rawRecords(page);
  const phones = (await hub.local("GET", "/devices")).devices.filter((d) => d.lumbet);
  assert.deepEqual(phones.map((d) => [d.id, d.name]), [[deviceId, "Kestiva Lumbet"]]);
  assert.deepEqual(errors, []);
});

test("opening a mail reads its body from the hub and marks it read there", { skip }, async () => {
  const { page } = phone;
  await page.locator((await rowOf("Lunch on Friday")) + " .subject").click();
  await frameHolds(page, ".reader iframe", (doc) => doc.body?.textContent.includes("Shall we meet at noon?"));
  await until(async () => (await hubRow("lunch@example.org"))?.isRead === true, "the hub's read mark");
  await page.locator(".reader button.back").click();
});

test("a reply goes through the hub to the mail server as a reply to the mail, under the phone's Message-ID", { skip }, async () => {
  const { page, errors } = phone;
  await page.locator((await rowOf("Lunch on Friday")) + " .subject").click();
  await page.locator(".reader button.reply").click();
  await page.type(".compose textarea", "Noon works for me.");
  await page.locator(".compose button.send").click();
  const [sent] = await until(() => (servers.received.length ? servers.received : null), "the reply at the SMTP server");
  assert.equal(sent.from, ACCOUNT);
  assert.deepEqual(sent.to, ["ann@example.org"]);
  assert.match(sent.data, /^Subject: Re: Lunch on Friday\r?$/m);
  assert.match(sent.data, /^In-Reply-To: <lunch@example\.org>\r?$/m);
  assert.match(sent.data, /Noon works for me\./);
  // The Message-ID the phone minted, kept by the hub's send.
  const [{ rfc_message_id: mid }] = JSON.parse(hubSQL("SELECT rfc_message_id FROM operations WHERE kind = 'send'"));
  assert.match(sent.data, new RegExp(`^Message-ID: <${mid.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}>\\r?$`, "m"));
  assert.equal(servers.received.length, 1);
  // The reply shows in the account's Sent at the hub, as the desktop reads it.
  await until(async () => (await hubRow(mid))?.folderType === "sent", "the reply in the hub's Sent");
  assert.deepEqual(errors, []);
});

test("a delete moves the mail to the hub's Trash", { skip }, async () => {
  const { page } = phone;
  const row = await rowOf("Lunch on Friday");
  await page.locator(row + " .subject").click();
  await page.locator(".reader button.delete").click();
  await page.waitForFunction((r) => !document.querySelector(r), {}, row);
  await until(async () => (await hubRow("lunch@example.org"))?.folderType === "trash", "the mail in the hub's Trash");
  assert.equal((await hubRow("invoice@example.org"))?.folderType, "inbox");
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

// Compose and send in Chromium: a sealed 1 MB upload, the minted
// Message-ID, Undo within the window, a lost answer or an absent hub
// after which the send goes again only once, and a hub whose mail server
// asked for a later try.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, test, openDEK, sealDEK, sha256hex } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { glanceOf, pairedPhone, toastIs } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});

test("a 1 MB attachment uploads sealed and sends with a minted Message-ID; Undo sends nothing; after a lost answer or an absent hub it goes only once", { skip }, async () => {
  const dek = new Uint8Array(32).fill(4);
  const uploads = new Map();
  const sends = [];
  let frontAway = false;
  let serverLater = false;
  const phone = await pairedPhone({
    dek,
    glance: () => glanceOf([], { name: "Work", id: 2, accounts: [{ id: 7, email: "me@x.example", cloud: true, defaultFrom: true }] }),
    route: (c) => {
      if (c.path === "/lumbet/upload") {
        const j = JSON.parse(c.body);
        const id = [...Array(32)].map(() => "0123456789abcdef"[Math.floor(Math.random() * 16)]).join("");
        uploads.set(id, { meta: JSON.parse(openDEK(dek, Buffer.from(j.meta, "base64")).toString()), bytes: openDEK(dek, Buffer.from(j.blob, "base64")) });
        return { status: 200, body: { uploadId: id } };
      }
      if (c.path === "/mail/send") {
        const b = JSON.parse(c.body);
        // A front whose hub is away answers for it.
        if (frontAway) {
          frontAway = false;
          return { status: 503, body: "Service Unavailable" };
        }
        // The hub's mail server asked for a later try: the hub took nothing.
        if (serverLater) {
          serverLater = false;
          return { status: 503, headers: { "Retry-After": ["60"] }, body: "the mail server asked to try again later" };
        }
        const dup = sends.some((s) => s.messageId && s.messageId === b.messageId);
        sends.push({ route: "direct", ...b });
        return { status: 200, body: { status: dup ? "duplicate" : "queued" } };
      }
      if (c.path === "/lumbet/rpc") {
        const cmd = JSON.parse(openDEK(dek, Buffer.from(JSON.parse(c.body).blob, "base64")).toString());
        // The To field's suggestions ask for contacts as the address is typed.
        if (cmd.type === "contacts" || cmd.type === "contact-search") return { status: 200, body: { blob: sealDEK(dek, '{"ok":true,"contacts":[]}').toString("base64") } };
        const dup = sends.some((s) => s.messageId && s.messageId === cmd.messageId);
        sends.push({ route: "command", ...cmd });
        return { status: 200, body: { blob: sealDEK(dek, JSON.stringify({ ok: true, status: dup ? "duplicate" : "queued" })).toString("base64") } };
      }
      return null;
    },
    // A shorter Undo window keeps the test quick; the rules are the same.
    beforeGoto: ({ page }) => page.evaluateOnNewDocument(() => (globalThis.__lumbetUndoMs = 1500)),
  });
  cleanup.push(phone.close);
  const { page, errors, hub } = phone;
  const file = join(phone.profile.dir, "report.pdf");
  const content = Buffer.alloc(1024 * 1024, 0x5a);
  writeFileSync(file, content);

  const write = async (to, subject, body, attach) => {
    await page.locator("button.create").click();
    await page.waitForSelector(".compose");
    await page.type('.compose input[name="to"]', to);
    await page.type('.compose input[name="subject"]', subject);
    await page.type(".compose textarea", body);
    if (attach) {
      await (await page.$('.compose input[type="file"]')).uploadFile(attach);
      await page.waitForSelector(".compose .chip.done", { timeout: 60_000 });
    }
    await page.locator(".compose button.send").click();
    await page.waitForFunction(() => !document.querySelector(".compose"));
  };

  // 1. With the upload: the command route, the upload named, a Message-ID.
  await write("bob@y.example", "Report", "Here it is.", file);
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Queued — sending…", { timeout: 60_000 });
  assert.equal(sends.length, 1);
  const first = sends[0];
  assert.equal(first.route, "command");
  assert.equal(first.type, "new");
  assert.deepEqual(first.to, ["bob@y.example"]);
  assert.match(first.messageId, /^\d+\.[0-9a-f]{24}\.kestiva@x\.example$/);
  assert.equal(first.attachments.length, 1);
  const staged = uploads.get(first.attachments[0].uploadId);
  assert.equal(staged.meta.filename, "report.pdf");
  assert.equal(sha256hex(staged.bytes), sha256hex(content));

  // 2. Undo within the window: the draft comes back and nothing goes; a
  // later send arriving shows the undone one's timer never ran. The window is
  // wide enough here for the Undo tap to come within it on a loaded machine;
  // the later send has the same, so an uncancelled timer would go first.
  await page.evaluate(() => (globalThis.__lumbetUndoMs = 10_000));
  await write("carol@y.example", "Undone", "Never mind.");
  await page.locator(".toast button.undo").click();
  await page.waitForSelector(".compose");
  assert.equal(await page.$eval('.compose input[name="subject"]', (e) => e.value), "Undone");
  await page.locator(".compose .back").click();
  await write("dave@y.example", "Later", "This one goes.");
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Queued — sending…", { timeout: 60_000 });
  assert.deepEqual(sends.map((s) => s.subject), ["Report", "Later"]);
  await page.evaluate(() => (globalThis.__lumbetUndoMs = 1500));
  assert.equal(sends[1].route, "direct");
  assert.deepEqual([sends[1].kind, sends[1].account, sends[1].to, sends[1].cc], ["new", "me@x.example", ["dave@y.example"], undefined]);

  // 3. The hub takes the send but the relay loses its answer: the draft
  // comes back with the words that invite a second send, which carries the
  // same Message-ID and is answered "Already sent".
  let cut = true;
  hub.loseAnswer = (call) => (cut && call?.path === "/mail/send" ? ((cut = false), true) : false);
  await write("erin@y.example", "Lost", "Did it go?");
  await toastIs(page, "Kestiva could not confirm the send. You can send it again: it goes only once.");
  await page.waitForSelector(".compose");
  assert.equal(await page.$eval('.compose input[name="subject"]', (e) => e.value), "Lost");
  await page.locator(".compose button.send").click();
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Already sent", { timeout: 60_000 });
  const lost = sends.filter((s) => s.subject === "Lost");
  assert.equal(lost.length, 2);
  assert.equal(lost[0].messageId, lost[1].messageId);

  // 4. A front before the hub answers that the hub is away: nothing took the
  // send, and the draft comes back with the same words, not the front's as
  // if the hub had refused it; sent again, it goes once.
  frontAway = true;
  await write("fay@y.example", "Away", "Is it up?");
  await toastIs(page, "Kestiva could not confirm the send. You can send it again: it goes only once.");
  await page.waitForSelector(".compose");
  await page.locator(".compose button.send").click();
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Queued — sending…", { timeout: 60_000 });
  assert.equal(sends.filter((s) => s.subject === "Away").length, 1);

  // 5. The hub answers that its mail server asked for a later try: it took
  // nothing, so the draft comes back with the hub's words, not as a send
  // that may have gone.
  serverLater = true;
  await write("gil@y.example", "Busy", "Later then.");
  await toastIs(page, "the mail server asked to try again later");
  await page.waitForSelector(".compose");
  assert.equal(await page.$eval('.compose input[name="subject"]', (e) => e.value), "Busy");
  await page.locator(".compose button.send").click();
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Queued — sending…", { timeout: 60_000 });
  assert.equal(sends.filter((s) => s.subject === "Busy").length, 1);
  assert.deepEqual(errors, []);
});

// The Feed edition's lead cards in Chromium, in the shape the hub answers:
// a lead's body read on demand, and its picture from the hub's image route
// only (never the picture's host), in one object address at a time.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { commandRoute, pairedPhone, until } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");
const KEY1 = "a".repeat(64);
const KEY2 = "b".repeat(64);
const KEY3 = "c".repeat(64);
const row = (id) => ({ id, sender: "Ann", subject: "Hello " + id, snippet: "", ts: 1, read: true });

test("the lead picture comes through the hub's image route under the lead's key, once after a 502, only on the first lead with one, and is revoked when a fresh edition replaces it", { skip }, async () => {
  const dek = new Uint8Array(32).fill(53);
  const log = [];
  const images = [];
  const issues = [
    { id: "e1", unread: true, subject: "Big news", senderName: "Daily", preview: "the preview" },
    { id: "e2", unread: true, subject: "Second", senderName: "Weekly", preview: "two" },
  ];
  const hubLead = (issueId, extra) => ({ issueId, senderKey: issueId, kicker: "YOU OPEN 9 OF 10", source: "reads", accountEmail: "me@x.example", messageId: `<${issueId}@x.example>`, ...extra });
  const edition = (leads) => ({ groupId: 1, day: "2026-12-19", isToday: true, unread: 2, groups: [{ key: "daily", unread: 2, issues }], leads });
  let current = edition([hubLead("e1", { bodyPending: true }), hubLead("e2", { body: { emailId: "e2", paragraphs: ["two"], imageKey: KEY2, status: "ok" } })]);
  const p = await pairedPhone({
    dek,
    glance: () => ({ v: 3, caps: ["edition"], generatedAt: 1, groups: [{ id: 1, name: "Personal", tabs: [{ id: "feed", name: "Feed", items: [row("f1")], total: 1 }, { id: "imbox", name: "Imbox", items: [], total: 0 }] }] }),
    beforeGoto: ({ page }) =>
      page.evaluateOnNewDocument(() => {
        globalThis.__revoked = [];
        const revoke = URL.revokeObjectURL.bind(URL);
        URL.revokeObjectURL = (u) => (globalThis.__revoked.push(u), revoke(u));
      }),
    route: async (c) => {
      if (c.path === "/mail/image") {
        const q = new URLSearchParams(c.query);
        images.push([q.get("messageId"), q.get("key"), q.get("url"), c.headers["X-Kestiva-Account"]?.[0]]);
        if (q.get("key") === KEY1 && images.length === 1) return { status: 502, headers: { "Retry-After": ["1"] }, body: { error: "unavailable" } };
        if (q.get("key") === KEY1) return { status: 200, headers: { "Content-Type": ["image/png"] }, body: new Uint8Array(PNG) };
        return { status: 404, body: { error: "not_found" } };
      }
      return commandRoute(dek, (cmd) => {
        if (cmd.type !== "edition") return null;
        // The first lead's body is not on the hub's store yet; the second's is, with its own picture.
        if (cmd.action === "lead") return { ok: true, lead: { emailId: cmd.emailId, paragraphs: ["The whole story."], words: 3, readMinutes: 1, imageKey: KEY1, imageBySender: true, status: "ok" } };
        if (cmd.action === "read") current = edition([hubLead("e1", { body: { emailId: "e1", paragraphs: ["Now with another picture."], imageKey: KEY3, status: "ok" } })]);
        return { ok: true, edition: current };
      }, log)(c);
    },
    waitFor: ".app",
  });
  cleanup.push(p.close);
  const { page, errors, violations, relay } = p;
  const elsewhere = [];
  page.on("request", (r) => {
    const u = r.url();
    if (!u.startsWith(relay.url) && !u.startsWith("blob:") && !u.startsWith("data:")) elsewhere.push(u);
  });
  await page.waitForSelector('footer .tab[data-tab="feed"]');
  await page.locator('footer .tab[data-tab="feed"]').click();
  await page.waitForSelector('.lead[data-id="e1"]');
  await page.waitForFunction(() => document.querySelector('.lead[data-id="e1"] .para')?.textContent === "The whole story.");
  const src = await page.waitForFunction(() => document.querySelector('.lead[data-id="e1"] .lead-picture')?.src || "").then((h) => h.jsonValue());
  assert.match(src, /^blob:/);
  assert.deepEqual(images, [
    ["<e1@x.example>", KEY1, null, "me@x.example"],
    ["<e1@x.example>", KEY1, null, "me@x.example"],
  ], "asked once more after the 502, under the lead's key, for its account");
  assert.equal(await page.$$eval(".lead .lead-picture", (e) => e.length), 1, "one picture: the second lead's key is never asked");
  assert.deepEqual(log.filter((c) => c.action === "lead").map((c) => c.emailId), ["e1"], "only the pending lead's body is asked for");

  // A fresh edition naming another picture: the old address goes first; a
  // picture the hub no longer has leaves the lead without one.
  await page.locator(".edition-day .mark-read").click();
  await page.waitForFunction(() => document.querySelector('.lead[data-id="e1"] .para')?.textContent === "Now with another picture.");
  await until(() => images.length === 3, "the second picture's request");
  assert.deepEqual(images[2], ["<e1@x.example>", KEY3, null, "me@x.example"]);
  assert.deepEqual(await page.evaluate(() => globalThis.__revoked), [src]);
  await until(async () => (await page.$$eval(".lead .lead-picture", (e) => e.length)) === 0, "the lead without its picture");
  assert.deepEqual(elsewhere, [], "no request leaves for another host");
  assert.deepEqual(errors, []);
  assert.deepEqual(violations, []);
});

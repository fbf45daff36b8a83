// The speed overlay in Chromium: a tap on the side menu's version line
// shows it with the start-up marks, an opened mail adds its marks and
// flicker counters, Copy puts the same numbers on the clipboard under
// "Lumbet speed", and the choice outlives a reload until it is tapped off.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { commandRoute, glanceOf, pairedPhone } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});

test("the speed overlay: shown from the version line, the numbers the app recorded, Copy, kept across a reload", { skip }, async () => {
  const dek = new Uint8Array(32).fill(12);
  // The row does not say it has an earlier message, so no place is kept for
  // it; its conversation is held until the mail has settled.
  const row = { id: "p1", sender: "Ann", subject: "Numbers", snippet: "", ts: 2, read: true, cloud: true, account: "me@x.example", messageId: "<p1@x.example>" };
  const earlier = { ...row, id: "p0", sender: "Bob", snippet: "Before", ts: 1 };
  let letThreadGo;
  const thread = new Promise((r) => (letThreadGo = () => r({ ok: true, messages: [earlier, row] })));
  const phone = await pairedPhone({
    dek,
    glance: () => glanceOf([row]),
    route: (c) => {
      if (c.path === "/mail/body") return { status: 200, body: { bodyHtml: "<p>A short mail.</p>", bodyPlain: "", images: [], trackers: [], privacy: { trackers: 0 } } };
      return commandRoute(dek, (cmd) => (cmd.type === "thread" ? thread : null))(c);
    },
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  const { page, browser, relay, errors } = phone;
  await browser.defaultBrowserContext().overridePermissions(relay.url, ["clipboard-read", "clipboard-write", "clipboard-sanitized-write"]);
  const overlay = () => page.$eval(".speed-overlay", (e) => e.textContent).catch(() => null);

  assert.equal(await overlay(), null, "off until asked for");
  await page.locator("button.menu").click();
  await page.locator(".menu button.version").click();
  await page.waitForSelector(".speed-overlay .speed-boot");
  const paint = await page.evaluate(() => globalThis.__lumbetMarks["boot:paint"]);
  assert.match(await overlay(), new RegExp(`boot:paint${Math.round(paint)} ms`));
  await page.locator(".menu button.back").click();
  await page.waitForFunction(() => !document.querySelector(".menu button.version"));

  await page.locator('.row[data-id="p1"] .subject').click();
  await page.waitForFunction(() => globalThis.__lumbetOpens?.at(-1)?.marks["frame:settled"] !== undefined);
  // The earlier message comes after the mail is drawn and moves it down: a
  // shift, counted and shown like the other counters.
  letThreadGo();
  await page.waitForFunction(() => globalThis.__lumbetOpens.at(-1).flicker.shifts > 0);
  const open = await page.evaluate(() => globalThis.__lumbetOpens.at(-1));
  const settled = `frame:settled +${Math.round(open.marks["frame:settled"] - open.marks.tap)} ms`;
  // Redrawn each second while shown, from the counters as they stand then (a
  // frame that settles later may still count a height).
  await page.waitForFunction(() => {
    const f = globalThis.__lumbetOpens.at(-1).flicker;
    return document.querySelector(".speed-opens li .flicker")?.textContent === `flicker ${f.mounts}, ${f.loads}, ${f.heights}, ${f.shifts}`;
  });
  assert.ok((await page.$eval(".speed-opens li .marks", (e) => e.textContent)).includes(settled.replace("frame:", "")));
  assert.equal(await page.$eval(".speed-opens li", (e) => e.className), "open rough", "off its targets");

  await page.locator(".speed-overlay button.speed-copy").click();
  await page.waitForFunction(() => document.querySelector(".toast")?.textContent.startsWith("Copied"));
  const copied = (await page.evaluate(() => navigator.clipboard.readText())).split("\n");
  const flicker = await page.$eval(".speed-opens li .flicker", (e) => e.textContent);
  assert.equal(copied[0], "Lumbet speed");
  assert.match(copied[1], /^b200 · \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.equal(copied[4], `boot:paint ${Math.round(paint)} ms`);
  assert.equal(copied.length, 7, "the title, the build line, four start-up marks and one open");
  assert.ok(copied[6].startsWith("open 1: reader:mounted +"), copied[6]);
  assert.ok(copied[6].includes(settled), copied[6]);
  assert.ok(copied[6].endsWith(`; ${flicker} (target 1, 1, 1, 0)`), copied[6]);

  // Kept on the phone: a reload shows it again, until the version line is tapped again.
  await page.reload();
  await page.waitForSelector(".speed-overlay .speed-boot");
  await page.locator("button.menu").click();
  await page.locator(".menu button.version").click();
  await page.waitForFunction(() => !document.querySelector(".speed-overlay"));
  await page.reload();
  await page.waitForSelector(".row");
  assert.equal(await overlay(), null);
  assert.equal(await page.evaluate(() => localStorage.getItem("kestiva.lumbet.perf")), null);
  assert.deepEqual(errors, []);
});

// preview.html draws the app's own screens from its mock data, in
// Chromium: each screen of its picker shows with the mock's words, and
// nothing reaches a hub (no key configuration, no sealed call) or the CSP.
import assert from "node:assert/strict";
import { after, before, test, fakeHub } from "./harness.mjs";
import { chromiumPath, launch, tempProfile } from "./browser.mjs";
import { miniRelay } from "./minirelay.mjs";
import { frameHolds } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
let hub;
let relay;
let session;
let profile;
before(async () => {
  if (skip) return;
  hub = await fakeHub({ route: async () => null });
  relay = await miniRelay(hub);
  profile = tempProfile();
  session = await launch(profile.dir);
});
after(async () => {
  await session?.browser.close();
  profile?.remove();
  await relay?.close();
});

test("preview.html: every screen of the picker from the mock data, with no hub", { skip }, async () => {
  const { page, errors, violations } = session;
  const cases = [
    { screen: "list", selector: "#app .list .row", text: "Lunch on Friday?" },
    { screen: "reader", selector: ".reader.sheet h1, .reader.sheet h2", text: "Lunch on Friday?", frame: "They have a garden." },
    { screen: "compose", selector: ".compose.sheet", text: "Send" },
    { screen: "calendar", selector: "#app .calendar", text: "Lunch with Ann" },
    { screen: "search", selector: ".search.sheet", text: "" },
    { screen: "more", selector: ".dialog.more-sheet", text: "Mailboxes" },
    { screen: "menu", selector: "aside.menu.sheet", text: "Version b200" },
    { screen: "ask", selector: "section.ask.sheet", text: "" },
    { screen: "offline", selector: "#app .top", text: "Offline" },
    { screen: "pair", selector: "#app .pair", text: "Scan QR code" },
    { screen: "waiting", selector: "#app", text: "Waiting for your computer to approve this device…" },
    { screen: "error", selector: "#app", text: "Hmm." },
  ];
  const picker = await (async () => {
    await page.goto(`${relay.url}/lumbet/preview.html`);
    await page.waitForSelector("#app .list .row");
    return page.$$eval(".preview-screens a", (els) => els.map((e) => e.textContent));
  })();
  assert.deepEqual(picker, cases.map((c) => c.screen), "the picker offers every screen the table checks");
  for (const c of cases) {
    await page.goto(`${relay.url}/lumbet/preview.html?screen=${c.screen}`);
    const el = await page.waitForSelector(c.selector);
    if (c.text) await page.waitForFunction((e, t) => e.textContent.includes(t), {}, el, c.text);
    if (c.frame) await frameHolds(page, ".reader iframe", (doc, t) => doc.body?.textContent.includes(t), c.frame);
    assert.equal(await page.$eval(".preview-screens a.on", (e) => e.textContent), c.screen);
  }
  assert.equal(hub.configFetches, 0, "no key configuration asked for");
  assert.equal(hub.calls.length, 0, "no sealed call");
  assert.equal(await page.evaluate(() => localStorage.getItem("kestiva.lumbet.hubId")), null);
  assert.deepEqual(violations, []);
  assert.deepEqual(errors, []);
});

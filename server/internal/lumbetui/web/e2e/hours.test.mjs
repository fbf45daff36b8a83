// Working hours from the side menu, in Chromium: the hub's hours with the
// missing days filled in, the checks that keep a bad form from being sent,
// a save with exactly the form's hours, and the hub's refusal in its words.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { commandRoute, glanceOf, pairedPhone, until } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});

test("working hours: read, filled in, checked before sending, saved, refused", { skip }, async () => {
  const dek = new Uint8Array(32).fill(76);
  const log = [];
  let saveAnswer = null;
  const p = await pairedPhone({
    dek,
    glance: () => ({ ...glanceOf([]), caps: ["availability"] }),
    route: commandRoute(dek, (c) => {
      if (c.type === "working_hours") return { ok: true, workingHours: { days: [{ day: 1, on: true, start: "08:00", end: "16:00" }], timeZone: "", meetingMinutes: 0 } };
      if (c.type === "working_hours_set") return saveAnswer(c);
      return null;
    }, log),
    waitFor: ".app",
  });
  cleanup.push(p.close);
  const { page, errors } = p;
  const zone = await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone);
  await page.locator("button.menu").click();
  await page.locator(".menu .hours-open").click();
  await page.waitForSelector(".hours.sheet");
  assert.deepEqual(log.filter((c) => c.type === "working_hours"), [{ type: "working_hours", timeZone: zone }]);
  const form = () =>
    page.$$eval(".hours-day", (lis) => lis.map((li) => [li.querySelector("span").textContent, li.querySelector('[name="on"]').checked, li.querySelector('[name="start"]').value, li.querySelector('[name="end"]').value]));
  assert.deepEqual(await form(), [
    ["Sunday", false, "09:00", "17:00"],
    ["Monday", true, "08:00", "16:00"],
    ["Tuesday", true, "09:00", "17:00"],
    ["Wednesday", true, "09:00", "17:00"],
    ["Thursday", true, "09:00", "17:00"],
    ["Friday", true, "09:00", "17:00"],
    ["Saturday", false, "09:00", "17:00"],
  ]);
  assert.equal(await page.$eval('.hours [name="meeting"]', (e) => e.value), "30");
  assert.equal(await page.$eval('.hours [name="zone"] option:checked', (e) => e.textContent), `Phone zone (${zone.replaceAll("_", " ")})`);

  const setDay = (day, { on, start, end }) =>
    page.$eval(`.hours-day[data-day="${day}"]`, (li, v) => {
      if (v.on !== undefined) li.querySelector('[name="on"]').checked = v.on;
      if (v.start !== undefined) li.querySelector('[name="start"]').value = v.start;
      if (v.end !== undefined) li.querySelector('[name="end"]').value = v.end;
    }, { on, start, end });
  const saves = () => log.filter((c) => c.type === "working_hours_set").length;
  const cases = [
    { name: "every day off", edit: async () => { for (const d of [1, 2, 3, 4, 5]) await setDay(d, { on: false }); }, error: "Turn on at least one day." },
    { name: "an end before the start", edit: () => setDay(1, { on: true, start: "16:00", end: "08:00" }), error: "On Monday, the end must be after the start." },
    { name: "a day on without a start", edit: async () => { await setDay(1, { start: "08:00", end: "16:00" }); await setDay(2, { on: true, start: "" }); }, error: "Set a start and an end time for Tuesday." },
  ];
  for (const c of cases) {
    await c.edit();
    await page.locator(".hours .hours-save").click();
    await page.waitForFunction((t) => document.querySelector(".hours-error")?.textContent === t, {}, c.error);
    assert.equal(saves(), 0, c.name + ": nothing sent");
  }

  await setDay(2, { start: "10:00", end: "18:30" });
  await page.select('.hours [name="meeting"]', "45");
  saveAnswer = (c) => ({ ok: true, workingHours: c.workingHours });
  await page.locator(".hours .hours-save").click();
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Working hours saved");
  const sent = log.filter((c) => c.type === "working_hours_set");
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0].workingHours.days.filter((d) => d.on), [
    { day: 1, on: true, start: "08:00", end: "16:00" },
    { day: 2, on: true, start: "10:00", end: "18:30" },
  ]);
  assert.equal(sent[0].workingHours.meetingMinutes, 45);
  assert.equal(sent[0].workingHours.timeZone, "");

  saveAnswer = () => ({ ok: false, error: "Kestiva cannot reach your calendar to save this." });
  await page.locator(".hours .hours-save").click();
  await page.waitForFunction(() => document.querySelector(".hours-error")?.textContent === "Kestiva cannot reach your calendar to save this.");
  await until(() => saves() === 2, "the second save");
  await page.locator(".hours .back").click();
  assert.equal(await page.$(".hours.sheet"), null);
  assert.deepEqual(errors, []);
});

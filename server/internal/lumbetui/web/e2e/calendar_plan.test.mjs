// Putting a to-do on the calendar, today's free time, and the event
// editor's guests and video call with the event's detail, in Chromium. The page's clock is fixed
// (Wednesday 16 December 2026, 10:22 in Berlin, UTC+1), so the defaults and
// today's labels never depend on when the test runs.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { utcAt } from "./clock.mjs";
import { calendarPhone } from "./calendar_rig.mjs";
import { tapFirst, toastIs, until } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});
const berlin = (wall) => utcAt(wall, 1);
const calendars = [{ accountId: 1, accountEmail: "me@x.example", calendars: [{ id: "work", name: "Work", writable: true, primary: true, visible: true }] }];

const phone = (snapshot, answer) => calendarPhone(snapshot, answer, { fill: 85, cleanup });

test("a to-do goes on the calendar: its defaults, shown scheduled at once, the hub's refusal and a failure put it back, a time the phone cannot read sends nothing", { skip }, async () => {
  const answers = [];
  const snapshot = {
    v: 3,
    caps: ["tasks"],
    generatedAt: 1,
    groups: [{ id: 1, name: "Personal", tabs: [{ id: "imbox", name: "Imbox", items: [], total: 0 }], calendars, tasks: [{ id: 7, text: "Call the bank", weekOf: "2026-12-13", state: "open" }, { id: 8, text: "Pay rent", weekOf: "2026-12-13", state: "open" }] }],
    calendar: [{ apiEventId: "lunch", title: "Lunch", accountId: 1, calendarId: "work", groupId: 1, startUtc: berlin("2026-12-16T13:00:00"), endUtc: berlin("2026-12-16T14:00:00") }],
  };
  const { page, log, errors } = await phone(snapshot, (c) => (c.type === "task_schedule" ? new Promise((resolve) => answers.push(resolve)) : null));

  // Today's free time starts at now rounded up to five minutes.
  const hhmm = (h, m) => page.evaluate((h, m) => new Date(2026, 11, 16, h, m).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" }), h, m);
  assert.deepEqual(await page.$$eval(".grid .free", (e) => e.map((x) => x.textContent)), [`Free ${await hhmm(10, 25)}–${await hhmm(13, 0)}`, `Free ${await hhmm(14, 0)}–${await hhmm(18, 0)}`]);

  await page.locator(".cal-bar .tasks-open").click();
  const plan = async (moves, id = 7) => {
    await page.locator(".cal-bar .today").click();
    for (let i = 0; i < Math.abs(moves); i++) await page.locator(moves > 0 ? ".cal-bar .next-day" : ".cal-bar .prev-day").click();
    await page.locator(`.task[data-id="${id}"] .plan`).click();
    return page.$$eval(".plan-form input", (e) => e.map((x) => x.value));
  };
  const defaults = [
    ["today: the next whole hour", 0, ["2026-12-16", "11:00"]],
    ["a later day of the week: 09:00", 2, ["2026-12-18", "09:00"]],
    ["a past day of the week: today", -2, ["2026-12-16", "11:00"]],
  ];
  for (const [name, moves, want] of defaults) {
    assert.deepEqual(await plan(moves), want, name);
    await page.locator(".plan-form .plan-cancel").click();
  }

  await plan(0);
  await page.$eval('.plan-form [name="plan-time"]', (e) => (e.value = ""));
  await page.locator(".plan-form .plan-save").click();
  await toastIs(page, "Kestiva does not know that time.");
  assert.ok(!log.some((c) => c.type === "task_schedule"), "nothing sent");

  await page.$eval('.plan-form [name="plan-date"]', (e) => (e.value = "2026-12-17"));
  await page.$eval('.plan-form [name="plan-time"]', (e) => (e.value = "14:30"));
  await page.locator(".plan-form .plan-save").click();
  await page.waitForSelector('.task.scheduled[data-id="7"] .planned');
  await until(() => answers.length === 1, "the command");
  assert.deepEqual(log.find((c) => c.type === "task_schedule"), { type: "task_schedule", groupId: 1, taskId: 7, start: "2026-12-17T13:30:00Z", timeZone: "Europe/Berlin" });
  answers.shift()({ ok: true, task: { id: 7, text: "Call the bank", weekOf: "2026-12-13", state: "scheduled" } });
  await toastIs(page, "Added to your calendar");
  assert.ok(await page.$('.task.scheduled[data-id="7"]'), "it stays in the tray, marked");

  const refusals = [
    ["the hub's own words", { ok: false, error: "Kestiva does not know that time." }, "Kestiva does not know that time."],
    ["a failure", { status: 500 }, "Kestiva cannot add it to the calendar."],
  ];
  for (const [name, answer, text] of refusals) {
    await plan(0, 8);
    await page.locator(".plan-form .plan-save").click();
    await page.waitForSelector('.task.scheduled[data-id="8"]');
    await until(() => answers.length === 1, "the command");
    answers.shift()(answer);
    await toastIs(page, text);
    await page.waitForSelector('.task.open[data-id="8"] .plan');
    assert.ok(true, name);
  }
  assert.deepEqual(errors, []);
});

test("the editor's guests are pills (comma, Enter, Backspace), the video call goes with the event, and the event answered opens with its call link and the organizer's clock", { skip }, async () => {
  const snapshot = { v: 3, caps: ["eventwrite"], generatedAt: 1, groups: [{ id: 1, name: "Personal", tabs: [{ id: "imbox", name: "Imbox", items: [], total: 0 }], calendars }], calendar: [] };
  const { page, log, errors } = await phone(snapshot, (c) =>
    c.type === "event_create"
      ? { ok: true, event: { apiEventId: "m1", title: c.event.summary, accountId: 1, calendarId: "work", startUtc: c.event.start, endUtc: c.event.end, editable: true, videoUrl: "https://meet.example/abc-defg", tzid: "America/New_York", attendees: c.event.attendees.map((a) => ({ ...a, status: "NEEDS-ACTION" })) } }
      : null,
  );
  await page.locator(".cal-bar .new-event").click();
  await page.waitForSelector(".event-editor");
  assert.deepEqual(await page.$$eval('.event-editor [name="startTime"], .event-editor [name="endTime"]', (e) => e.map((x) => x.value)), ["11:00", "12:00"], "the next whole hour today");
  await page.$eval('.event-editor [name="title"]', (e) => (e.value = "Planning"));
  await page.locator('.event-editor [name="guests"]').click();
  await page.keyboard.type("ann@x.example,bob@x.example");
  await page.keyboard.press("Enter");
  await page.keyboard.type("carl@x.example ");
  await page.keyboard.press("Backspace");
  assert.deepEqual(await page.$$eval(".event-editor .pill", (e) => e.map((x) => x.dataset.address)), ["ann@x.example", "bob@x.example"]);
  await page.keyboard.type("dan@x.example");
  await page.locator('.event-editor [name="addVideoCall"]').click();
  await page.locator(".event-editor .save").click();
  await toastIs(page, "Event created");
  const create = log.find((c) => c.type === "event_create");
  assert.deepEqual(
    [create.event.attendees, create.event.addVideoCall, create.event.setAttendees, create.event.start, create.event.end],
    [[{ email: "ann@x.example", name: "" }, { email: "bob@x.example", name: "" }, { email: "dan@x.example", name: "" }], true, true, berlin("2026-12-16T11:00:00"), berlin("2026-12-16T12:00:00")],
  );
  // The toast may lie over the block: the tap goes to the block itself.
  await tapFirst(page, '.grid .event[data-event="1|m1"]');
  await page.waitForSelector(".event-detail");
  assert.deepEqual(await page.$eval(".event-detail a.video", (a) => [a.href, a.rel, a.target]), ["https://meet.example/abc-defg", "noopener noreferrer", "_blank"]);
  assert.deepEqual(await page.$$eval(".event-detail .guests li .quiet", (e) => e.map((x) => x.textContent.trim())), ["Awaiting", "Awaiting", "Awaiting"]);
  const clock = await page.evaluate(() => [new Date(2026, 11, 16, 5, 0), new Date(2026, 11, 16, 6, 0)].map((d) => d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" })).join("–"));
  assert.ok((await page.$eval(".event-detail .when", (e) => e.textContent)).endsWith(` (${clock} America/New York)`), "the organizer's clock beside the phone's");
  assert.deepEqual(errors, []);
});

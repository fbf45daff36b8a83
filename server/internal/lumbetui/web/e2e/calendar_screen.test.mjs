// The Calendar tab in Chromium: which events show, the editor's round trip
// of an all-day event, refusals that send nothing, the to-do tray, calendar
// switches and an invitation's answer. The page's clock is fixed (Wednesday
// 16 December 2026, 10:22 in Berlin, UTC+1), so the run's date never matters.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { utcAt } from "./clock.mjs";
import { calendarPhone } from "./calendar_rig.mjs";
import { tapText, until } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});

// The page's today and the days around it, as the page names them.
const dayOf = (days) => new Date(Date.UTC(2026, 11, 16 + days)).toISOString().slice(0, 10);
const pad = (n) => String(n).padStart(2, "0");
// A Berlin wall time `days` from today, as the UTC instant the hub sends.
const at = (days, hh, mm = 0) => utcAt(`${dayOf(days)}T${pad(hh)}:${pad(mm)}:00`, 1);
const today = dayOf(0);
const sunday = dayOf(-3);
const lastWeek = dayOf(-10);

const ev = (id, extra) => ({ apiEventId: id, title: id, accountId: 1, calendarId: "work", startUtc: at(0, 10), endUtc: at(0, 11), time: "10:00", groupId: 1, editable: true, ...extra });

const phone = ({ snapshot, answer }) => calendarPhone(snapshot, answer, { fill: 61, cleanup });
const group = (extra = {}) => ({
  id: 1,
  name: "Personal",
  tabs: [{ id: "imbox", name: "Imbox", items: [], total: 0 }],
  calendars: [{ accountId: 1, accountEmail: "me@x.example", calendars: [{ id: "work", name: "Work", writable: true, primary: true, visible: true }, { id: "home", name: "Home", writable: true, visible: true }] }],
  ...extra,
});

test("the grid shows the group's events once, events without a group everywhere, and all-day countdowns", { skip }, async () => {
  const snapshot = {
    v: 3,
    caps: [],
    generatedAt: 1,
    groups: [group()],
    calendar: [
      ev("mine"),
      ev("copy", { title: "mine", accountId: 2, apiEventId: "other-account" }),
      ev("theirs", { groupId: 2, startUtc: at(0, 13), endUtc: at(0, 14) }),
      ev("nogroup", { groupId: undefined, startUtc: at(0, 15), endUtc: at(0, 15, 20) }),
      ev("trip", { allDay: true, startUtc: `${today}T00:00:00Z`, endUtc: `${dayOf(2)}T00:00:00Z` }),
    ],
    calendarHidden: [ev("hidden", { calendarId: "home", startUtc: at(0, 16), endUtc: at(0, 17) })],
  };
  const { page, errors } = await phone({ snapshot, answer: () => null });
  const titles = () => page.$$eval(".calendar .grid .event .title", (e) => e.map((x) => x.textContent));
  assert.deepEqual(await titles(), ["mine", "nogroup"]);
  assert.ok(await page.$eval('.grid .event[data-event$="nogroup"]', (e) => e.classList.contains("pill")), "20 minutes is a pill");
  assert.equal(await page.$eval('.grid .event[data-event$="nogroup"]', (e) => e.style.height), "22px", "the shortest block is 22 minutes");
  assert.deepEqual(await page.$$eval(".all-day .title", (e) => e.map((x) => x.textContent)), ["trip"]);
  await page.locator(".next-day").click();
  await page.locator(".next-day").click();
  assert.equal(await page.$(".all-day .title"), null, "an all-day end is exclusive");
  assert.deepEqual(errors, []);
});

test("the editor: an all-day event over three days goes with the day after as its end and reopens as it was; saved again it is an update of that event, and Delete removes it; a timed event ending as it starts sends nothing; a day's label is saved", { skip }, async () => {
  const snapshot = { v: 3, caps: ["eventwrite", "daylabel"], generatedAt: 1, groups: [group()], calendar: [] };
  const end = dayOf(2);
  const { page, log, errors } = await phone({
    snapshot,
    answer: (c) =>
      c.type === "event_create" || c.type === "event_update"
        ? { ok: true, event: { apiEventId: "new1", title: c.event.summary, allDay: true, accountId: c.accountId, calendarId: "work", groupId: 1, startUtc: `${c.event.startDate}T00:00:00Z`, endUtc: `${c.event.endDate}T00:00:00Z`, editable: true } }
        : null,
  });
  const fill = async (values) => {
    for (const [name, v] of Object.entries(values)) await page.$eval(`.event-editor [name="${name}"]`, (e, x) => (e.value = x), v);
  };
  await page.locator(".new-event").click();
  await page.waitForSelector(".event-editor");
  await fill({ title: "Tight", startDate: today, endDate: today, startTime: "10:00", endTime: "10:00" });
  await page.locator(".event-editor .save").click();
  await page.waitForFunction(() => document.querySelector(".editor-error")?.textContent === "The end is before the start.");
  assert.ok(!log.some((c) => c.type === "event_create"));

  await page.locator('.event-editor [name="allDay"]').click();
  await page.waitForFunction(() => !document.querySelector('.event-editor [name="startTime"]'));
  await fill({ title: "Trip", startDate: today, endDate: end });
  await page.locator(".event-editor .save").click();
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Event created");
  const create = log.find((c) => c.type === "event_create");
  assert.deepEqual([create.calendarId, create.accountId, create.groupId, create.event.startDate, create.event.endDate, create.event.start, create.event.setAttendees], ["work", 1, 1, today, dayOf(3), "", true]);
  await page.locator(".all-day .event").click();
  await page.locator(".event-detail .edit").click();
  await page.waitForSelector(".event-editor");
  assert.deepEqual(await page.$$eval('.event-editor [name="startDate"], .event-editor [name="endDate"]', (e) => e.map((x) => x.value)), [today, end]);

  await fill({ title: "Trip south" });
  await page.locator(".event-editor .save").click();
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Event updated");
  const update = log.find((c) => c.type === "event_update");
  assert.deepEqual([update.eventId, update.accountId, update.groupId, update.event.summary, update.event.endDate, update.event.setAttendees], ["new1", 1, 1, "Trip south", dayOf(3), false]);
  await page.locator(".all-day .event").click();
  await page.locator(".event-detail .delete").click();
  await page.waitForSelector(".dialog button.danger");
  await page.locator(".dialog button.danger").click();
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Event deleted");
  const gone = log.find((c) => c.type === "event_delete");
  assert.deepEqual([gone.eventId, gone.accountId, gone.groupId], ["new1", 1, 1]);
  await page.waitForFunction(() => !document.querySelector(".all-day .event"));

  await page.$eval(`.day-label[data-day="${today}"]`, (e) => {
    e.value = "  Packing   day ";
    e.dispatchEvent(new Event("change", { bubbles: true }));
  });
  await until(() => log.find((c) => c.type === "day_label"), "the day's label");
  assert.deepEqual(log.find((c) => c.type === "day_label"), { type: "day_label", day: today, label: "Packing day" });
  assert.deepEqual(errors, []);
});

test("the tray: last week's open task rolls over first with its week; an added task shows at once and goes with today; a failed tick comes back; a calendar switch hides at once and a refusal restores it", { skip }, async () => {
  let refuseTick = true;
  const snapshot = {
    v: 3,
    caps: ["tasks", "calvis"],
    generatedAt: 1,
    groups: [group({ tasks: [{ id: 7, text: "This week", weekOf: sunday, state: "open" }, { id: 8, text: "Rolled", weekOf: lastWeek, state: "open" }, { id: 9, text: "Old and done", weekOf: lastWeek, state: "done" }] })],
    calendar: [ev("standup"), ev("dentist", { calendarId: "home", startUtc: at(0, 12), endUtc: at(0, 13) })],
  };
  const { page, log, errors } = await phone({
    snapshot,
    answer: (c) => {
      if (c.type === "task_add") return c.text === "boom" ? { ok: false, error: "no" } : { ok: true, task: { id: 11, text: c.text, weekOf: sunday, state: "open" } };
      if (c.type === "task_state" && refuseTick) return { ok: false, error: "Kestiva cannot change the task." };
      if (c.type === "calendar_visible") return { ok: false, error: "Kestiva cannot change the calendar." };
      return null;
    },
  });
  await page.locator(".tasks-open").click();
  await page.waitForSelector(".tray .task");
  assert.deepEqual(await page.$$eval(".tray .task .text", (e) => e.map((x) => x.textContent)), ["Rolled", "This week"]);
  assert.equal(await page.$eval('.tray .task[data-id="8"] .week', (e) => e.textContent), "Week of " + lastWeek);
  await page.type('.tray [name="task"]', "  Call   the bank ");
  await page.keyboard.press("Enter");
  await page.waitForSelector('.tray .task[data-id="11"]');
  assert.deepEqual(log.filter((c) => c.type === "task_add").map((c) => [c.text, c.weekOf]), [["Call the bank", today]]);
  await page.type('.tray [name="task"]', "boom");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector(".toast.error span")?.textContent === "no");
  assert.equal(await page.$$eval(".tray .task", (e) => e.length), 3, "the refused task is gone again");

  await page.locator('.tray .task[data-id="7"] .tick').click();
  await page.waitForFunction(() => document.querySelector(".toast.error span")?.textContent === "Kestiva cannot change the task.");
  assert.equal(await page.$eval('.tray .task[data-id="7"] .tick', (e) => e.getAttribute("aria-pressed")), "false");
  refuseTick = false;
  await page.locator('.tray .task[data-id="7"] .tick').click();
  await page.waitForFunction(() => document.querySelector('.tray .task[data-id="7"] .tick')?.getAttribute("aria-pressed") === "true");
  await until(() => log.filter((c) => c.type === "task_state").length === 2, "the second tick");
  assert.deepEqual(log.filter((c) => c.type === "task_state").map((c) => [c.taskId, c.state]), [[7, "done"], [7, "done"]]);

  await page.locator(".tasks-open").click();
  await page.locator(".calendars-open").click();
  await page.locator('.cal-switch[data-cal="1|home"]').click();
  await until(() => log.some((c) => c.type === "calendar_visible"), "the switch command");
  await page.waitForFunction(() => document.querySelector(".toast.error span")?.textContent === "Kestiva cannot change the calendar.");
  assert.deepEqual(await page.$$eval(".grid .event .title", (e) => e.map((x) => x.textContent)), ["standup", "dentist"], "restored");
  const cv = log.find((c) => c.type === "calendar_visible");
  assert.deepEqual([cv.groupId, cv.accountId, cv.calendarId, cv.on], [1, 1, "home", false]);
  assert.deepEqual(errors, []);
});

test("an invitation answered from the event shows the new status at once and says where it went", { skip }, async () => {
  const snapshot = { v: 3, caps: [], generatedAt: 1, groups: [group()], calendar: [ev("party", { emailId: "inv1", myStatus: "TENTATIVE", editable: false })] };
  const { page, log, errors } = await phone({ snapshot, answer: (c) => (c.type === "rsvp" ? { ok: true, answer: c.answer, organizer: "Ann", via: "mail" } : null) });
  await page.locator(".grid .event").click();
  await page.waitForSelector(".event-detail");
  assert.equal(await page.$eval(".event-detail .my-status", (e) => e.textContent), "You said maybe");
  await tapText(page, ".event-detail .rsvp button", "Yes");
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Reply sent to Ann");
  assert.deepEqual(log.filter((c) => c.type === "rsvp").map((c) => [c.emailId, c.answer]), [["inv1", "accepted"]]);
  assert.deepEqual(errors, []);
});

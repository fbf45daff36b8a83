// Free-time labels on the calendar grid, in Chromium: working hours of a
// weekday between its events, only gaps of half an hour or more, declined
// events not counted as busy, and none on a weekend or a past day. The
// page's clock is fixed (Wednesday 16 December 2026, 10:22 in Berlin,
// UTC+1), so the run's date never matters.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { utcAt } from "./clock.mjs";
import { calendarPhone } from "./calendar_rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});

// Days from the page's today.
const dayOf = (n) => new Date(Date.UTC(2026, 11, 16 + n)).toISOString().slice(0, 10);
const pad = (n) => String(n).padStart(2, "0");
// Monday 21 December, and the Saturday of its week.
const mondayIn = 5;
const at = (n, h, m = 0) => utcAt(`${dayOf(n)}T${pad(h)}:${pad(m)}:00`, 1);
const ev = (title, n, [h1, m1], [h2, m2], extra = {}) => ({ apiEventId: title, title, accountId: 1, calendarId: "work", startUtc: at(n, h1, m1), endUtc: at(n, h2, m2), groupId: 1, ...extra });

test("free-time labels: weekday working hours between events, half an hour or more, none on a weekend or a past day", { skip }, async () => {
  const events = [
    ev("Early", mondayIn, [8, 0], [9, 30]),
    ev("Review", mondayIn, [10, 0], [11, 0]),
    ev("Sync", mondayIn, [11, 20], [12, 0]),
    ev("Skipped", mondayIn, [13, 0], [14, 0], { declined: true }),
    ev("Late", mondayIn, [17, 40], [19, 0]),
    ev("Weekend", mondayIn + 5, [10, 0], [11, 0]),
    ev("Yesterday", -1, [10, 0], [11, 0]),
  ];
  const { page, errors } = await calendarPhone(
    { v: 3, caps: [], generatedAt: 1, groups: [{ id: 1, name: "Personal", tabs: [{ id: "imbox", name: "Imbox", items: [], total: 0 }] }], calendar: events },
    () => null,
    { fill: 75, cleanup },
  );
  // Times and days as the page writes them.
  const hhmm = (h, m = 0) => page.evaluate((h, m) => new Date(2026, 0, 5, h, m).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" }), h, m);
  const dayText = (n) => page.evaluate((d) => new Date(d + "T00:00:00").toLocaleDateString([], { weekday: "short", month: "short", day: "numeric" }), dayOf(n));
  const labels = () => page.$$eval(".calendar .grid .free", (els) => els.map((e) => e.textContent));
  const goTo = async (n) => {
    await page.locator(".cal-bar .today").click();
    for (let i = 0; i < Math.abs(n); i++) await page.locator(n > 0 ? ".cal-bar .next-day" : ".cal-bar .prev-day").click();
    const want = await dayText(n);
    await page.waitForFunction((w) => document.querySelector(".calendar .date-line .date")?.textContent === w, {}, want);
  };
  const cases = [
    // Half an hour (09:30–10:00) is enough, 20 minutes (11:00–11:20) is not;
    // the declined hour is free.
    { day: mondayIn, want: [`Free ${await hhmm(9, 30)}–${await hhmm(10)}`, `Free ${await hhmm(12)}–${await hhmm(17, 40)}`] },
    { day: mondayIn + 5, want: [] },
    { day: -1, want: [] },
  ];
  for (const c of cases) {
    await goTo(c.day);
    assert.deepEqual(await labels(), c.want, dayOf(c.day));
  }
  // A label never takes a tap: the slot under it still starts an event.
  await goTo(mondayIn);
  const free = await page.$eval(".calendar .grid .free", (e) => getComputedStyle(e).pointerEvents);
  assert.equal(free, "none");
  assert.deepEqual(errors, []);
});

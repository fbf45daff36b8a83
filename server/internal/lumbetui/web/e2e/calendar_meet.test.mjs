// Meet on the Calendar tab in Chromium: other people's busy time drawn on
// the grid for the seven days it was asked for, asked again only when the
// days on screen leave that week, only the newest answer drawn, and the
// month picker that moves the day. The page's clock is fixed (Wednesday
// 16 December 2026, 10:22 in Berlin, UTC+1), so the run's date never matters.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { utcAt } from "./clock.mjs";
import { calendarPhone } from "./calendar_rig.mjs";
import { until } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});
const berlin = (wall) => utcAt(wall, 1);
const account = (extra = {}) => ({ accountId: 1, accountEmail: "me@x.example", state: "", calendars: [{ id: "work", name: "Work", writable: true, primary: true, visible: true }], ...extra });
const glance = (caps, accounts) => ({ v: 3, caps, generatedAt: 1, groups: [{ id: 1, name: "Personal", tabs: [{ id: "imbox", name: "Imbox", items: [], total: 0 }], calendars: accounts }], calendar: [] });

const phone = (snapshot, answer) => calendarPhone(snapshot, answer, { fill: 83, cleanup });

test("Meet: people's busy time in their colours, errors per person, asked again only outside the week asked, the newest answer wins; the month picker moves the day", { skip }, async () => {
  const held = [];
  let fail = false;
  const { page, log, errors } = await phone(glance(["freebusy"], [account()]), (c) => {
    if (c.type !== "freebusy") return null;
    if (fail) return { status: 500 };
    const n = log.filter((x) => x.type === "freebusy").length;
    const ann = { email: "ann@x.example", busy: [{ startUtc: berlin(`${c.from.slice(0, 10) === "2026-12-15" ? "2026-12-16" : "2027-01-05"}T11:00:00`), endUtc: berlin(`${c.from.slice(0, 10) === "2026-12-15" ? "2026-12-16" : "2027-01-05"}T12:00:00`) }], error: "" };
    const answer = { ok: true, results: [ann, { email: "bob@x.example", busy: [], error: "notFound" }] };
    if (n === 2) return new Promise((resolve) => held.push(() => resolve({ ok: true, results: [{ email: "ann@x.example", busy: [], error: "stale" }] })));
    return answer;
  });
  const froms = () => log.filter((c) => c.type === "freebusy").map((c) => c.from);
  const dateLine = () => page.$eval(".calendar .date-line .date", (e) => e.textContent);
  const dayText = (d) => page.evaluate((d) => new Date(d + "T00:00:00").toLocaleDateString([], { weekday: "short", month: "short", day: "numeric" }), d);

  await page.locator(".cal-bar .meet-open").click();
  await page.locator(".meet-sheet .meet-show").click();
  await page.waitForFunction(() => document.querySelector(".meet-error")?.textContent === "Type the email address of a person.");
  // Addresses become pills on a comma or Enter; the last one may stay typed.
  await page.locator('.meet-sheet [name="meet-people"]').click();
  await page.keyboard.type("ann@x.example,");
  await page.keyboard.type("Bob@x.example");
  await page.keyboard.press("Enter");
  await page.keyboard.type("carl@x.example");
  assert.deepEqual(await page.$$eval(".meet-sheet .pill", (e) => e.map((x) => x.dataset.address)), ["ann@x.example", "Bob@x.example"]);
  await page.locator(".meet-sheet .meet-show").click();
  await page.waitForSelector('.grid[data-day="2026-12-16"] .busy[data-email="ann@x.example"]');
  assert.deepEqual(log.find((c) => c.type === "freebusy"), { type: "freebusy", groupId: 1, emails: ["ann@x.example", "Bob@x.example", "carl@x.example"], from: "2026-12-15T23:00:00Z", to: "2026-12-22T23:00:00Z" }, "seven days from local midnight, as UTC");
  assert.deepEqual(
    await page.$eval('.busy[data-email="ann@x.example"]', (e) => [e.style.top, e.style.height, e.style.getPropertyValue("--meet")]),
    ["660px", "60px", "#e8590c"],
  );
  assert.deepEqual(
    await page.$$eval(".meet-people .meet-person", (els) => els.map((e) => [e.querySelector(".label").textContent, e.style.getPropertyValue("--meet"), e.querySelector(".error")?.textContent || ""])),
    [
      ["ann@x.example", "#e8590c", ""],
      ["Bob@x.example", "#0c8599", "Kestiva cannot see this calendar (notFound)."],
      ["carl@x.example", "#9c36b5", "No answer for this person."],
    ],
  );

  // Six days on stays inside the week asked; the picker's jump to eight
  // days after the question asks again (and proves the moves asked nothing).
  for (let i = 0; i < 6; i++) await page.locator(".cal-bar .next-day").click();
  assert.equal(await dateLine(), await dayText("2026-12-22"));
  await page.locator(".cal-bar .month-open").click();
  await page.waitForSelector(".month-sheet");
  assert.equal(await page.$eval(".month-title", (e) => e.dataset.month), "2026-12");
  assert.equal(await page.$$eval(".month-grid .blank", (e) => e.length), 2, "December 2026 starts on a Tuesday, Sunday first");
  assert.deepEqual(await page.$$eval(".month-grid .pick.today, .month-grid .pick.on", (e) => e.map((x) => x.dataset.day)), ["2026-12-16", "2026-12-22"]);
  await page.locator('.month-grid .pick[data-day="2026-12-24"]').click();
  await until(() => froms().length === 2, "the second question");
  assert.equal(froms()[1], "2026-12-23T23:00:00Z");
  assert.equal(await page.$(".month-sheet"), null, "picking a day closes the picker");
  assert.equal(await dateLine(), await dayText("2026-12-24"));

  // The second answer is held while a newer question, a month on, is answered.
  await page.locator(".cal-bar .month-open").click();
  await page.locator(".month-sheet .month-next").click();
  await page.waitForFunction(() => document.querySelector(".month-title")?.dataset.month === "2027-01");
  await page.locator('.month-grid .pick[data-day="2027-01-05"]').click();
  await page.waitForSelector('.grid[data-day="2027-01-05"] .busy[data-email="ann@x.example"]');
  assert.equal(froms()[2], "2027-01-04T23:00:00Z");
  held.shift()();
  // Had the stale answer been drawn, its week would count as covered: back
  // on its first day, the phone must ask again.
  await page.locator(".cal-bar .month-open").click();
  await page.locator(".month-sheet .month-prev").click();
  await page.locator('.month-grid .pick[data-day="2026-12-24"]').click();
  await until(() => froms().length === 4, "a fourth question");
  await page.waitForFunction(() => !document.querySelector(".meet-people .label + .quiet"));
  assert.ok(!(await page.$$eval(".meet-people .error", (e) => e.map((x) => x.textContent))).some((t) => t.includes("stale")));

  // A failure marks every person and says so.
  fail = true;
  await page.locator(".cal-bar .month-open").click();
  await page.locator(".month-sheet .month-next").click();
  await page.locator('.month-grid .pick[data-day="2027-01-20"]').click();
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Kestiva cannot show busy time now.");
  assert.deepEqual(await page.$$eval(".meet-people .error", (e) => e.map((x) => x.textContent)), Array(3).fill("Kestiva cannot show busy time now."));
  assert.equal(await page.$(".grid .busy"), null);
  assert.deepEqual(errors, []);
});

test("Meet is offered only with the hub's cap and an account whose provider calendar the hub can read", { skip }, async () => {
  // One group per case on a hub with the cap, and one hub without it.
  const cases = [
    ["the cap and a provider calendar", [account()], true],
    ["an account that must sign in again", [account({ state: "needs_reconsent" })], false],
    ["an account with the calendar API off", [account({ state: "api_disabled" })], false],
    ["only the phone's own calendars", [account({ calendars: [{ id: "tasks", name: "To-dos", synthetic: true }] })], false],
  ];
  const groups = cases.map(([name, accounts], i) => ({ id: i + 1, name, tabs: [{ id: "imbox", name: "Imbox", items: [], total: 0 }], calendars: accounts }));
  const [withCap, withoutCap] = await Promise.all([
    phone({ v: 3, caps: ["freebusy"], generatedAt: 1, groups, calendar: [] }, () => null),
    phone(glance([], [account()]), () => null),
  ]);
  assert.equal(await withoutCap.page.$(".cal-bar .meet-open"), null, "no cap");
  const { page, errors } = withCap;
  for (const [i, [name, , offered]] of cases.entries()) {
    if (i > 0) {
      await page.locator("header .group").click();
      await page.locator(`.groups-sheet .group-line:nth-of-type(${i + 1})`).click();
    }
    await page.waitForFunction((n) => document.querySelector("header .group")?.textContent === n && document.querySelector(".cal-bar"), {}, name);
    assert.equal(Boolean(await page.$(".cal-bar .meet-open")), offered, name);
  }
  assert.deepEqual(errors, []);
});

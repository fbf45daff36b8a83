// The "Remind me" presets on the phone's clock.
import assert from "node:assert/strict";
import { test, asset } from "./harness.mjs";

const { snoozePresets, snoozeLabel, utcText } = await asset("render.js");
const local = (y, m, d, h, min = 0) => new Date(y, m - 1, d, h, min);
const wake = (now, id) => snoozePresets(now).find((p) => p.id === id).at;

test("snooze presets wake at the times the menu names", () => {
  // 2027-01-09 is a Saturday, 2027-01-11 a Monday.
  const cases = [
    ["this weekend, Saturday before eight", local(2027, 1, 9, 7), "this_weekend", local(2027, 1, 9, 8)],
    ["this weekend, Saturday after eight", local(2027, 1, 9, 9), "this_weekend", local(2027, 1, 16, 8)],
    ["this weekend from a Wednesday", local(2027, 1, 6, 12), "this_weekend", local(2027, 1, 9, 8)],
    ["next week, Monday before eight", local(2027, 1, 11, 6), "next_week", local(2027, 1, 11, 8)],
    ["next week from a Saturday", local(2027, 1, 9, 9), "next_week", local(2027, 1, 11, 8)],
    ["tomorrow morning", local(2027, 1, 31, 23, 30), "tomorrow", local(2027, 2, 1, 8)],
    ["later today", local(2027, 1, 6, 12, 15), "later_today", local(2027, 1, 6, 15, 15)],
    ["someday", local(2027, 1, 6, 12), "someday", local(2027, 2, 6, 8)],
  ];
  for (const [name, now, id, want] of cases) assert.equal(wake(now, id).getTime(), want.getTime(), name);
  assert.match(utcText(local(2027, 1, 9, 8)), /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/);
  assert.equal(snoozeLabel(local(2027, 1, 9, 8), local(2027, 1, 9, 7)), "Today, 08:00");
  assert.equal(snoozeLabel(local(2027, 1, 10, 8), local(2027, 1, 9, 7)), "Tomorrow, 08:00");
  assert.equal(snoozeLabel(local(2027, 1, 11, 8), local(2027, 1, 9, 7)), "Mon, 08:00");
});

import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { byDay, dayKey, itemDays, spanOf, stepAnchor, timeRange, upcomingWithin } from "../src/logic/calendar";

describe("calendar spans", () => {
  const wed = new Date(2025, 2, 5, 15, 30); // Wednesday 5 March 2025
  const cases: { view: "day" | "week" | "month"; from: string; to: string }[] = [
    { view: "day", from: "2025-03-05", to: "2025-03-06" },
    { view: "week", from: "2025-03-02", to: "2025-03-09" },
    // March 2025 starts on a Saturday and ends on a Monday: whole weeks.
    { view: "month", from: "2025-02-23", to: "2025-04-06" },
  ];
  for (const c of cases) {
    it(c.view, () => {
      const s = spanOf(c.view, wed);
      assert.deepEqual([dayKey(s.from), dayKey(s.to)], [c.from, c.to]);
    });
  }
  it("steps by the view's own unit", () => {
    assert.equal(dayKey(stepAnchor("month", new Date(2025, 0, 31), 1)), "2025-02-01");
    assert.equal(dayKey(stepAnchor("week", wed, -1)), "2025-02-26");
  });
});

describe("items by day", () => {
  it("an all-day item covers its own dates, end exclusive", () => {
    assert.deepEqual(itemDays({ startUtc: "2025-03-06T00:00:00Z", endUtc: "2025-03-09T00:00:00Z", allDay: true, startLocal: "2025-03-06" }), [
      "2025-03-06",
      "2025-03-07",
      "2025-03-08",
    ]);
  });
  it("a timed item that crosses midnight is on both days", () => {
    const start = new Date(2025, 2, 5, 23, 0);
    const end = new Date(2025, 2, 6, 1, 0);
    assert.deepEqual(itemDays({ startUtc: start.toISOString(), endUtc: end.toISOString() }), ["2025-03-05", "2025-03-06"]);
    const m = byDay([{ startUtc: start.toISOString(), endUtc: end.toISOString() }]);
    assert.equal(m.get("2025-03-06")?.length, 1);
  });
  it("an item ending at midnight stays on its day", () => {
    const start = new Date(2025, 2, 5, 22, 0);
    const end = new Date(2025, 2, 6, 0, 0);
    assert.deepEqual(itemDays({ startUtc: start.toISOString(), endUtc: end.toISOString() }), ["2025-03-05"]);
  });
});

describe("time texts and the upcoming strip", () => {
  it("12- and 24-hour ranges", () => {
    const s = new Date(2025, 2, 5, 9, 30).toISOString();
    const e = new Date(2025, 2, 5, 13, 0).toISOString();
    assert.equal(timeRange({ startUtc: s, endUtc: e }), "9:30 AM – 1:00 PM");
    assert.equal(timeRange({ startUtc: s, endUtc: e }, true), "09:30 – 13:00");
    assert.equal(timeRange({ startUtc: s, allDay: true }), "All day");
  });
  it("keeps what has not ended and starts within a day", () => {
    const now = new Date(2025, 2, 5, 12, 0);
    const at = (h: number) => new Date(2025, 2, 5, h, 0).toISOString();
    const list = [
      { id: "over", startUtc: at(9), endUtc: at(10) },
      { id: "running", startUtc: at(11), endUtc: at(13) },
      { id: "soon", startUtc: at(15) },
      { id: "later", startUtc: new Date(2025, 2, 6, 13, 0).toISOString() },
    ];
    assert.deepEqual(
      upcomingWithin(list, now).map((x) => x.id),
      ["running", "soon"],
    );
  });
});

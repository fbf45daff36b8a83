// Calendar drafts as commands, and back into the editor. render.js touches
// no page object here, so it runs under Node.
import assert from "node:assert/strict";
import { test, asset } from "./harness.mjs";

const { calDraftToCommand, eventToDraft } = await asset("render.js");
const base = { title: "Trip", allDay: true, startDate: "2027-03-03", startTime: "", endDate: "2027-03-05", endTime: "", location: "", description: "",
               guests: [], addVideoCall: false, calendarId: "primary", accountId: 1, timeZone: "Europe/Oslo" };

test("an all-day event from the 3rd to the 5th goes with endDate the 6th and reopens as the 3rd to the 5th", () => {
  const r = calDraftToCommand(base);
  assert.equal(r.event.startDate, "2027-03-03");
  assert.equal(r.event.endDate, "2027-03-06");
  assert.equal(r.event.start, "");
  const back = eventToDraft({ allDay: true, startUtc: "2027-03-03T00:00:00Z", endUtc: "2027-03-06T00:00:00Z" }, "Europe/Oslo");
  assert.deepEqual([back.startDate, back.endDate], ["2027-03-03", "2027-03-05"]);
  // Across a month's end.
  assert.equal(calDraftToCommand({ ...base, startDate: "2027-02-27", endDate: "2027-02-28" }).event.endDate, "2027-03-01");
});

test("drafts that cannot be sent say why", () => {
  const timed = { ...base, allDay: false, startTime: "10:00", endDate: "2027-03-03", endTime: "10:00" };
  const cases = [
    ["no calendar", { ...base, calendarId: "" }, "Choose a calendar."],
    ["a bad date", { ...base, endDate: "2027-02-30" }, "Pick a start and end date."],
    ["the end date first", { ...base, endDate: "2027-03-02" }, "The end date is before the start date."],
    ["no time", { ...timed, startTime: "" }, "Pick a start and end time."],
    ["ending at the minute it starts", timed, "The end is before the start."],
  ];
  for (const [name, draft, error] of cases) assert.deepEqual(calDraftToCommand(draft), { error }, name);
  const ok = calDraftToCommand({ ...timed, endTime: "11:30", guests: ["a@x.example"] });
  assert.match(ok.event.start, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:00Z$/);
  assert.deepEqual(ok.event.attendees, [{ email: "a@x.example", name: "" }]);
  assert.equal(ok.event.setAttendees, true);
  assert.equal(calDraftToCommand({ ...timed, endTime: "11:30" }, { editing: true }).event.setAttendees, false);
});

/*
 * Checks the calendar and checklist forms by writing records and, for provider rows and list
 * entries, parsing the text back. Row() supplies a partly filled provider row, so that one record
 * shows present, null and left-out values together. Expected key counts pin the size of the event
 * and checklist forms.
 */
#include "core/wire/calendar.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"

namespace kestiva::wire {
namespace {

// Attendees, Description and Transparent are left unset on purpose: the test checks how their
// absence is written.
db::APICalendarRow Row() {
  db::APICalendarRow r;
  r.Event.AccountID = 3;
  r.Event.ICalUID = "u1";
  r.Event.StartUTC = "2024-03-05T09:00:00Z";
  r.Event.Cancelled = true;
  r.APISource = "google";
  r.APICalendarID = "primary";
  r.APIEventID = "ev1";
  r.Rev = 42;
  r.Reminders = "10,30";
  return r;
}

TEST(CalendarWire, EventsAndFeedRows) {
  OrderedJson e = Row().Event;
  // Keys in the record's order; optional texts are null when absent.
  EXPECT_EQ(e.begin().key(), "accountId");
  EXPECT_EQ(e["startUtc"], "2024-03-05T09:00:00Z");
  EXPECT_TRUE(e["endUtc"].is_null());
  EXPECT_TRUE(e["sourceEmailId"].is_null());
  EXPECT_FALSE(e.contains("API"));
  // The exact count also catches an extra key that the checks above do not name.
  EXPECT_EQ(e.size(), 27u);

  db::APICalendarRow r = Row();
  OrderedJson j = r;
  EXPECT_EQ(j["rev"], 42);
  EXPECT_TRUE(j["attendees"].is_null());
  EXPECT_EQ(j["reminders"], "10,30");
  EXPECT_FALSE(j.contains("description"));
  EXPECT_FALSE(j.contains("transparent"));
  // Attendees are filled only now, after the null form was checked. The values are email, name,
  // partStat and self, in that order.
  r.Attendees = {{"bob@x.example", "Bob", "ACCEPTED", false}};
  auto back = ParseAPICalendarRow(JSONText(r));
  ASSERT_OK(back);
  EXPECT_EQ(back->Event.ICalUID, "u1");
  EXPECT_TRUE(back->Event.Cancelled);
  EXPECT_EQ(back->Event.StartUTC, std::optional<std::string>("2024-03-05T09:00:00Z"));
  EXPECT_EQ(back->Rev, 42);
  ASSERT_EQ(back->Attendees.size(), 1u);
  EXPECT_EQ(back->Attendees[0].PartStat, "ACCEPTED");
  // The two refusals come from different steps: a value of the wrong type inside an object, and
  // text that is valid JSON but no object.
  EXPECT_FALSE(ParseAPICalendarRow(R"({"rev":"not a number"})"));
  EXPECT_FALSE(ParseAPICalendarRow("[]"));
}

TEST(CalendarWire, ListsLabelsAndChecklist) {
  db::CalendarListEntry e;
  e.AccountID = 9;
  e.CalendarID = "primary";
  e.Unselected = true;
  OrderedJson j = e;
  // AccountID was set to 9 above, which shows that the field is withheld and not merely empty.
  EXPECT_FALSE(j.contains("accountId"));
  EXPECT_EQ(j["unselected"], true);
  EXPECT_FALSE(j.contains("syncState"));
  auto back = ParseCalendarListEntry(JSONText(e));
  ASSERT_OK(back);
  EXPECT_TRUE(back->Unselected);
  EXPECT_EQ(JSONText(db::CalendarDayLabel{"2024-03-05", "Offsite"}), R"({"day":"2024-03-05","label":"Offsite"})");
  db::ChecklistItem it;
  it.UID = "u";
  it.Rolled = true;
  OrderedJson c = it;
  EXPECT_EQ(c["uid"], "u");
  EXPECT_EQ(c["rolled"], true);
  EXPECT_EQ(c.size(), 22u);
}

}  // namespace
}  // namespace kestiva::wire

// The shared helpers of the calendar clients: colours, reminders text,
// recurrence ids, descriptions as plain text, input checks, zoned times and
// attendee merging.
#include "core/calendarapi/calendarapi.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/assert_ok.h"
#include "core/base/text.h"

namespace kestiva::calendarapi {
namespace {

using json = nlohmann::json;

// Dereferences the parse result without a check, so it is meant for valid literals.
TimePoint UAt(const std::string& s) { return *ParseRFC3339(s); }

TEST(CalendarAPIHelpers, ColoursAndRoles) {
  EXPECT_EQ(FallbackColor("primary"), "#9b6ad6");
  // The id is lower-cased before hashing, so the case of the letters must not change the colour.
  EXPECT_EQ(FallbackColor("PRIMARY"), "#9b6ad6");
  EXPECT_EQ(FallbackColor("work"), "#d65a7f");
  // No byte is hashed for an empty id, so the start value alone picks index 1.
  EXPECT_EQ(FallbackColor(""), "#33a37a");
  struct Hex {
    std::string in, want;
  };
  // The leading # is optional and outer spaces are ignored, but three or seven digits, or a letter
  // past f, give "".
  for (const auto& c : std::vector<Hex>{{"  #A1B2C3 ", "#a1b2c3"}, {"A1B2C3", "#a1b2c3"}, {"#abc", ""},
                                        {"#a1b2c3d", ""}, {"", ""}, {"#a1b2cg", ""}}) {
    EXPECT_EQ(normalizeHex(c.in), c.want) << c.in;
  }
  // The role comparison is exact, so even "Owner" with a capital grants no write access.
  for (const char* role : {"Owner", "reader", "freeBusyReader"}) EXPECT_FALSE(Calendar{.AccessRole = role}.CanWrite());
  EXPECT_TRUE(Calendar{.AccessRole = "writer"}.CanWrite());
}

TEST(CalendarAPIHelpers, RemindersText) {
  // -5 and 50000 fall outside the range, the second 30 is a repeat, and the rest is sorted.
  EXPECT_EQ(FormatReminders(true, {30, 10, 30, -5, 50000}), "10,30");
  EXPECT_EQ(FormatReminders(true, {40321}), "none");
  // Both ends of the range are inclusive; 40321 above is the first value too large.
  EXPECT_EQ(FormatReminders(true, {40320, 0}), "0,40320");
  EXPECT_EQ(FormatReminders(true, {}), "none");
  EXPECT_EQ(FormatReminders(false, {10}), "");
  const std::vector<ProviderReminder> defaults = {{"popup", 10}, {"email", 60}};
  // useDefault takes the calendar's list, of which only the popup entry counts.
  EXPECT_EQ(googleEventReminders(GoogleReminderBlock{true, {}}, defaults), "10");
  EXPECT_EQ(googleEventReminders(std::nullopt, defaults), "");
  // The overrides are known but hold no popup, hence "none" and not "".
  EXPECT_EQ(googleEventReminders(GoogleReminderBlock{false, {{"email", 30}}}, defaults), "none");
  EXPECT_EQ(googleEventReminders(GoogleReminderBlock{false, {{"POPUP", 5}, {"popup", 15}}}, defaults), "5,15");
  EXPECT_EQ(graphEventReminders(std::nullopt, 15), "");
  EXPECT_EQ(graphEventReminders(false, 15), "none");
  EXPECT_EQ(graphEventReminders(true, 15), "15");
  // The only value is out of range, so a reminder that is switched on still reads "none".
  EXPECT_EQ(graphEventReminders(true, 50000), "none");
  EXPECT_EQ(graphEventReminders(true, std::nullopt), "");
}

TEST(CalendarAPIHelpers, TimesAndRecurrenceIDs) {
  // 09:30 in a zone two hours ahead of UTC.
  const Time berlin_summer = zonedTime(UAt("2024-06-09T07:30:00Z"), "Europe/Berlin");
  // Local follows the zone while the recurrence id below returns to UTC: 09:30 here, 073000Z
  // there.
  EXPECT_EQ(berlin_summer.Local, "2024-06-09T09:30:00");
  EXPECT_EQ(berlin_summer.TZID, "Europe/Berlin");
  EXPECT_EQ(RecurrenceIDFor(berlin_summer), "20240609T073000Z");
  // An unknown zone must fall back to UTC with an empty TZID, keeping the instant.
  const Time unknown = zonedTime(UAt("2024-06-09T07:30:00Z"), "Mars/Olympus");
  EXPECT_EQ(unknown.Local, "2024-06-09T07:30:00");
  EXPECT_EQ(unknown.TZID, "");
  EXPECT_EQ(zonedTime(UAt("2024-06-09T07:30:00Z"), "utc").TZID, "");
  Time day;
  day.AllDay = true;
  day.Local = "2024-03-09";
  day.Instant = UAt("2024-03-09T00:00:00Z");
  EXPECT_EQ(RecurrenceIDFor(day), "20240309");
  // A zero Time has to give an empty id, not one built from 1970.
  EXPECT_EQ(RecurrenceIDFor(Time{}), "");
}

TEST(CalendarAPIHelpers, PlainText) {
  // The tags leave breaks around both paragraphs: the outer ones are trimmed, and </p><p> between
  // them makes one blank line.
  EXPECT_EQ(PlainText("<p>two&nbsp;words</p><p>third</p>"), "two words\n\nthird");
  // Four CRLF pairs become four newlines, which collapse to two.
  EXPECT_EQ(PlainText("a\r\n\r\n\r\n\r\nb"), "a\n\nb");
  EXPECT_EQ(PlainText("  \n "), "");
  // The trailing spaces and tab go, while the single line break stays single.
  EXPECT_EQ(PlainText("line one  \t\nline two<br>three"), "line one\nline two\nthree");
  // 8193 bytes whose last character (two bytes) starts at byte 8192.
  const std::string long_text = std::string(8191, 'x') + "\xC3\xA9";
  // The cut at 8192 would fall between the two bytes of the last character, so that character is
  // dropped whole, leaving 8191.
  EXPECT_EQ(PlainText(long_text).size(), 8191u);
}

TEST(CalendarAPIHelpers, ValidateInput) {
  struct Case {
    std::string name;
    EventInput in;
    std::string error;  // "" passes
  };
  // A valid one-hour event; `with` copies it and changes one field, so each case built from it
  // breaks at most one rule.
  EventInput timed;
  timed.Start = UAt("2024-05-01T09:00:00Z");
  timed.End = UAt("2024-05-01T10:00:00Z");
  auto with = [&](auto change) {
    EventInput i = timed;
    change(i);
    return i;
  };
  const std::vector<Case> cases = {
      {"all-day of one day", EventInput{.AllDay = true, .StartDate = "2024-05-01", .EndDate = "2024-05-02"}, ""},
      {"all-day ending where it starts", EventInput{.AllDay = true, .StartDate = "2024-05-01", .EndDate = "2024-05-01"},
       "calendar api: endDate must be after startDate (it is exclusive)"},
      {"all-day without dates", EventInput{.AllDay = true, .StartDate = "2024-5-1", .EndDate = "2024-05-02"},
       "calendar api: an all-day event needs startDate and endDate as YYYY-MM-DD"},
      {"timed without an end", with([](EventInput& i) { i.End = {}; }),
       "calendar api: a timed event needs a start and an end"},
      {"timed ending at its start", with([](EventInput& i) { i.End = i.Start; }),
       "calendar api: the end must be after the start"},
      {"zone utc", with([](EventInput& i) { i.TimeZone = "utc"; }), ""},
      {"zone Berlin", with([](EventInput& i) { i.TimeZone = "Europe/Berlin"; }), ""},
      {"unknown zone", with([](EventInput& i) { i.TimeZone = "../etc/passwd"; }),
       "calendar api: unknown time zone \"../etc/passwd\""},
      {"description at the limit", with([](EventInput& i) { i.Description = std::string(8192, 'd'); }), ""},
      {"description over it", with([](EventInput& i) { i.Description = std::string(8193, 'd'); }),
       "calendar api: description longer than 8192 bytes"},
  };
  // A passing input gives an Error with an empty message, so one comparison covers both outcomes.
  for (const auto& c : cases) {
    Error e = c.in.Validate();
    EXPECT_EQ(e.Message(), c.error) << c.name;
  }
}

// json::value throws when the field has another type, so the fixtures use real booleans for both
// flags.
bool KeepSelfOrRoom(const json& e) { return e.value("self", false) || e.value("resource", false); }

TEST(CalendarAPIHelpers, MergeAttendeesKeepsAnswersSelfAndRooms) {
  const json existing = json::parse(R"([
    {"email": "me@example.com", "self": true, "responseStatus": "accepted"},
    {"email": "room-1@resource.example", "resource": true},
    {"email": "Guest@Example.com", "responseStatus": "accepted", "comment": "see you"},
    {"email": "other@example.com", "responseStatus": "declined"}
  ])");
  // The wanted guest differs from the stored one in case and has a trailing space, yet must match
  // it.
  const json got = mergeAttendees(existing, {{"GUEST@example.com ", "", "", false}, {"new@example.com", "New", "", false}},
                                  "email", KeepSelfOrRoom, "displayName");
  const json want = json::parse(R"([
    {"email": "Guest@Example.com", "responseStatus": "accepted", "comment": "see you"},
    {"email": "new@example.com", "displayName": "New"},
    {"email": "me@example.com", "self": true, "responseStatus": "accepted"},
    {"email": "room-1@resource.example", "resource": true}
  ])");
  EXPECT_EQ(got, want);
  // With nothing to merge the result must be an empty array, not null.
  EXPECT_EQ(mergeAttendees(json::array(), {}, "email", KeepSelfOrRoom, "displayName"), json::array());
  EXPECT_EQ(randomID().size(), 24u);
  // Two 96-bit random values are compared, so a chance match is negligible.
  EXPECT_NE(randomID(), randomID());
  EXPECT_EQ(normalizeEmails({" A@x.example", "a@x.example", "", "b@x.example"}),
            (std::vector<std::string>{"a@x.example", "b@x.example"}));
}

}  // namespace
}  // namespace kestiva::calendarapi

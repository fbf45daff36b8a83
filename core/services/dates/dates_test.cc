/*
 * Checks the finder from outside, through FindDates and the two masking functions, and its
 * calendar routines and deadline words directly. Wall-clock strings go in through At and come back
 * through Wall, so expected moments read as local times and a wrong zone conversion shows up as a
 * wrong hour. The table tests pass each row through the same call and name the row in the failure
 * message. Clock changes are also compared as instants, because a wall reading alone cannot tell a
 * repeated hour apart.
 */
#include "core/services/dates/dates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/services/dates/internal.h"

namespace kestiva::services::dates {
namespace {

tz::Zone Z(const char* name) {
  if (std::string(name) == "UTC") return tz::Zone::UTC();
  auto z = tz::Load(name);
  // A zone that does not load fails the test here, and UTC is returned so that the caller still
  // has a usable value.
  EXPECT_OK(z) << name;
  return z ? *z : tz::Zone::UTC();
}

// A wall-clock reading "2025-03-05T10:00" in a zone.
ZonedTime At(const char* wall, const char* zone = "UTC") {
  tz::Zone z = Z(zone);
  // The Z is only there to make the string parse. The parsed count is then taken as local seconds,
  // and the zone turns it into the real instant.
  auto t = ParseRFC3339(std::string(wall) + ":00Z");
  EXPECT_OK(t) << wall;
  tz::LocalSeconds local{std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch())};
  return {z.FromLocal(local), z};
}

// The wall clock of a moment in its own zone, "YYYY-MM-DDTHH:MM".
std::string Wall(const ZonedTime& m) {
  // The reverse trick: local seconds are dressed up as an instant so that the formatter prints
  // local digits. The first 16 characters leave out the seconds and the offset.
  tz::LocalSeconds local = m.Zone.ToLocal(m.At);
  return FormatRFC3339(TimePoint(local.time_since_epoch())).substr(0, 16);
}

// Only Now is set. The hours and caps stay 0 and so take their defaults: 17, 9, 14 and 20 o'clock,
// 8 hits, 8192 bytes.
DateFindOptions Opts(const char* now, const char* zone = "UTC") {
  DateFindOptions o;
  o.Now = At(now, zone);
  return o;
}

// One expected hit. The offsets are not listed; tests that care about them cut the source text at
// Start and End themselves.
struct Want {
  std::string text;
  std::string when;  // wall clock in the zone of Now
  std::string precision;
  std::string kind;
  std::string marker;
  double confidence;
  std::string rule;
  // Last and defaulted, so that only rows with two valid readings of a numeric date need to spell
  // it out.
  bool ambiguous = false;
};

void ExpectHits(const std::string& label, const std::vector<DateHit>& got, const std::vector<Want>& want) {
  // Stops the helper before got[i] could run past the end. It returns from the helper alone, so
  // the caller goes on to its next row.
  ASSERT_EQ(got.size(), want.size()) << label;
  for (size_t i = 0; i < want.size(); ++i) {
    const DateHit& h = got[i];
    const Want& w = want[i];
    EXPECT_EQ(h.Text, w.text) << label;
    EXPECT_EQ(Wall(h.When), w.when) << label << " / " << w.text;
    EXPECT_EQ(h.Precision, w.precision) << label << " / " << w.text;
    EXPECT_EQ(h.Kind, w.kind) << label << " / " << w.text;
    EXPECT_EQ(h.Marker, w.marker) << label << " / " << w.text;
    // Allows for rounding in the last places of a double, but not for a different score.
    EXPECT_DOUBLE_EQ(h.Confidence, w.confidence) << label << " / " << w.text;
    EXPECT_EQ(h.Rule, w.rule) << label << " / " << w.text;
    EXPECT_EQ(h.Ambiguous, w.ambiguous) << label << " / " << w.text;
  }
}

const char* kDay = kPrecisionDay;
const char* kTime = kPrecisionTime;
const char* kImplied = kPrecisionImplied;
const char* kDeadline = kKindDeadline;
const char* kMention = kKindMention;

// Phrase x reference x zone -> findings. Wednesday 5 March 2025 at 10:00
// is the usual reference; the others say why they differ.
TEST(FindDates, PhrasesAgainstAReference) {
  // One phrase read at one moment. The same phrase appears with several references where the
  // answer turns on the day: "in 1 month" from 31 January is 3 March in 2025 but 2 March in 2024,
  // a leap year.
  struct Case {
    std::string text;
    // A wall-clock reading in the row's zone, not UTC.
    const char* now;
    const char* zone;
    // In order of position in the text. An empty list means that nothing may be found, as for "31
    // April" or a bare "Wed".
    std::vector<Want> want;
  };
  // A midweek morning leaves days on both sides: Friday is two days ahead, Monday 10 March is
  // already next week, and 17:00 has not passed yet.
  const char* wed = "2025-03-05T10:00";
  // Neighbouring rows are meant to be compared. Friday scores 0.8 as a mention and 0.85 after
  // "by"; an ISO date goes from 0.95 to 0.99 after "due". "3/4" needs a word such as "on" or "due"
  // before it to count at all. An invalid clock, as in "2025-03-04 25:10", leaves the day but
  // drops the time. "Within 3 business days" from Friday 7 March counts Monday, Tuesday and
  // Wednesday, so it ends on the 12th.
  const Case cases[] = {
      {"Can you send it by Friday at 5pm?", wed, "UTC",
       {{"Friday at 5pm", "2025-03-07T17:00", kTime, kDeadline, "by", 0.85, "weekday"}}},
      {"Can you send it by Friday at 5pm?", "2025-03-07T08:00", "UTC",
       {{"Friday at 5pm", "2025-03-07T17:00", kTime, kDeadline, "by", 0.85, "weekday"}}},
      {"EOD", wed, "UTC", {{"EOD", "2025-03-05T17:00", kImplied, kDeadline, "eod", 0.95, "relative"}}},
      {"due 2025-03-04", wed, "UTC", {{"2025-03-04", "2025-03-04T00:00", kDay, kDeadline, "due", 0.99, "iso"}}},
      {"03/04/2025", wed, "UTC", {{"03/04/2025", "2025-03-04T00:00", kDay, kMention, "", 0.6, "numeric", true}}},
      {"on 3/4", wed, "UTC", {{"3/4", "2025-03-04T00:00", kDay, kMention, "", 0.55, "numeric-short", true}}},
      {"9:30 in the morning", wed, "UTC",
       {{"9:30 in the morning", "2025-03-05T09:30", kTime, kMention, "", 0.75, "time"}}},
      {"the 5th of May", wed, "UTC", {{"5th of May", "2025-05-05T00:00", kDay, kMention, "", 0.9, "day-month"}}},
      {"Friday 3/4", wed, "UTC",
       {{"Friday", "2025-03-07T00:00", kDay, kMention, "", 0.8, "weekday"},
        {"3/4", "2025-03-04T00:00", kDay, kMention, "", 0.55, "numeric-short", true}}},
      {"tomorrow at 5pm", wed, "UTC", {{"tomorrow at 5pm", "2025-03-06T17:00", kTime, kMention, "", 0.95, "relative"}}},
      {"5pm tomorrow", wed, "UTC", {{"5pm tomorrow", "2025-03-06T17:00", kTime, kMention, "", 0.95, "relative"}}},
      {"at 3pm", wed, "UTC", {{"3pm", "2025-03-05T15:00", kTime, kMention, "", 0.7, "time"}}},
      {"Tomorrow morning", wed, "UTC", {{"Tomorrow", "2025-03-06T00:00", kDay, kMention, "", 0.95, "relative"}}},
      {"in the morning", wed, "UTC",
       {{"in the morning", "2025-03-06T09:00", kImplied, kMention, "", 0.55, "relative"}}},
      {"in the morning", "2025-03-05T08:00", "UTC",
       {{"in the morning", "2025-03-05T09:00", kImplied, kMention, "", 0.55, "relative"}}},
      {"EOW", "2025-03-08T10:00", "UTC", {{"EOW", "2025-03-14T17:00", kImplied, kDeadline, "eow", 0.9, "relative"}}},
      {"this week", wed, "UTC", {{"this week", "2025-03-07T17:00", kImplied, kMention, "", 0.55, "relative"}}},
      {"next week", wed, "UTC", {{"next week", "2025-03-10T00:00", kDay, kMention, "", 0.6, "relative"}}},
      {"end of the month", wed, "UTC",
       {{"end of the month", "2025-03-31T17:00", kImplied, kDeadline, "end of the month", 0.9, "relative"}}},
      {"Next Friday", "2025-03-03T10:00", "UTC",
       {{"Next Friday", "2025-03-14T00:00", kDay, kMention, "", 0.7, "weekday"}}},
      {"last Monday", "2025-03-03T10:00", "UTC",
       {{"last Monday", "2025-02-24T00:00", kDay, kMention, "", 0.7, "weekday"}}},
      {"next Sunday", "2025-03-08T10:00", "UTC",
       {{"next Sunday", "2025-03-16T00:00", kDay, kMention, "", 0.7, "weekday"}}},
      {"Wed", wed, "UTC", {}},
      {"this Wed", wed, "UTC", {{"this Wed", "2025-03-05T00:00", kDay, kMention, "", 0.8, "weekday-abbrev"}}},
      {"by Fri", wed, "UTC", {{"by Fri", "2025-03-07T00:00", kDay, kDeadline, "by", 0.85, "weekday-abbrev"}}},
      {"Within 3 business days", "2025-03-07T10:00", "UTC",
       {{"Within 3 business days", "2025-03-12T00:00", kDay, kDeadline, "within", 0.9, "in-n"}}},
      {"in 2 business weeks", wed, "UTC",
       {{"in 2 business weeks", "2025-03-19T00:00", kDay, kMention, "", 0.85, "in-n"}}},
      {"In an hour", wed, "UTC", {{"In an hour", "2025-03-05T11:00", kTime, kMention, "", 0.85, "in-n"}}},
      {"in 0 days or in 366 days", wed, "UTC", {}},
      {"in 1 month", "2025-01-31T10:00", "UTC",
       {{"in 1 month", "2025-03-03T00:00", kDay, kMention, "", 0.85, "in-n"}}},
      {"in 1 month", "2024-01-31T10:00", "UTC",
       {{"in 1 month", "2024-03-02T00:00", kDay, kMention, "", 0.85, "in-n"}}},
      {"12am", wed, "UTC", {{"12am", "2025-03-05T00:00", kTime, kMention, "", 0.7, "time"}}},
      {"12pm", wed, "UTC", {{"12pm", "2025-03-05T12:00", kTime, kMention, "", 0.7, "time"}}},
      {"0:30", wed, "UTC", {{"0:30", "2025-03-05T00:30", kTime, kMention, "", 0.7, "time"}}},
      {"midnight", wed, "UTC", {{"midnight", "2025-03-06T00:00", kImplied, kMention, "", 0.75, "time"}}},
      {"12 in the morning", wed, "UTC",
       {{"12 in the morning", "2025-03-05T00:00", kTime, kMention, "", 0.75, "time"}}},
      {"8:15 in the evening", wed, "UTC",
       {{"8:15 in the evening", "2025-03-05T20:15", kTime, kMention, "", 0.75, "time"}}},
      // No clock reading: only the phrase is left.
      {"13 in the morning", wed, "UTC",
       {{"in the morning", "2025-03-06T09:00", kImplied, kMention, "", 0.55, "relative"}}},
      // Numeric dates.
      {"3/4 alone in a sentence", wed, "UTC", {}},
      {"due 3/4", wed, "UTC", {{"3/4", "2025-03-04T00:00", kDay, kDeadline, "due", 0.6, "numeric-short", true}}},
      {"cut by 1/2", wed, "UTC", {}},
      {"by 5/2", wed, "UTC", {{"5/2", "2025-05-02T00:00", kDay, kDeadline, "by", 0.6, "numeric-short", true}}},
      {"x-03/04/2025 03/04/2025/1 on #3/4 24/7", wed, "UTC", {}},
      {"13/04/2025", wed, "UTC", {{"13/04/2025", "2025-04-13T00:00", kDay, kMention, "", 0.85, "numeric"}}},
      {"04/04/2025", wed, "UTC", {{"04/04/2025", "2025-04-04T00:00", kDay, kMention, "", 0.85, "numeric"}}},
      {"3/4/70", wed, "UTC", {{"3/4/70", "1970-03-04T00:00", kDay, kMention, "", 0.6, "numeric", true}}},
      {"on 1/2 cup", wed, "UTC", {}},
      // Named months.
      {"5 March", "2025-03-25T10:00", "UTC", {{"5 March", "2026-03-05T00:00", kDay, kMention, "", 0.9, "day-month"}}},
      {"5 March", "2025-03-19T10:00", "UTC", {{"5 March", "2025-03-05T00:00", kDay, kMention, "", 0.9, "day-month"}}},
      {"5 March '26", wed, "UTC", {{"5 March '26", "2026-03-05T00:00", kDay, kMention, "", 0.95, "day-month"}}},
      {"Mar. 5, 2025", wed, "UTC", {{"Mar. 5, 2025", "2025-03-05T00:00", kDay, kMention, "", 0.95, "month-day"}}},
      {"31 April", wed, "UTC", {}},
      {"29 February", "2027-05-01T10:00", "UTC",
       {{"29 February", "2028-02-29T00:00", kDay, kMention, "", 0.9, "day-month"}}},
      {"29 February", "2025-03-01T10:00", "UTC", {}},
      // Ordinal days.
      {"the 31st", "2025-04-10T10:00", "UTC", {{"the 31st", "2025-05-31T00:00", kDay, kMention, "", 0.5, "day-of-month"}}},
      {"the 10th", "2025-04-10T10:00", "UTC", {{"the 10th", "2025-04-10T00:00", kDay, kMention, "", 0.5, "day-of-month"}}},
      {"the 15th", "2025-01-31T10:00", "UTC", {{"the 15th", "2025-02-15T00:00", kDay, kMention, "", 0.5, "day-of-month"}}},
      {"the 3rd floor, the 22th, the 1th", wed, "UTC", {}},
      // ISO dates.
      {"2025-02-30", wed, "UTC", {}},
      {"2025-03-04 25:10", wed, "UTC", {{"2025-03-04 25:10", "2025-03-04T00:00", kDay, kMention, "", 0.95, "iso"}}},
      {"2025-03-04T10:30Z", wed, "UTC", {}},
      {"2025-03-04 10:30:15", wed, "UTC", {{"2025-03-04 10:30", "2025-03-04T10:30", kTime, kMention, "", 0.95, "iso"}}},
      {"due on 2025-03-04.", wed, "UTC", {{"2025-03-04", "2025-03-04T00:00", kDay, kDeadline, "due", 0.99, "iso"}}},
      // The deadline word needs a word of its own ("send" holds no "end").
      {"Please send by Friday", wed, "UTC",
       {{"Friday", "2025-03-07T00:00", kDay, kDeadline, "by", 0.85, "weekday"}}},
      {"the shop nearby Friday", wed, "UTC", {{"Friday", "2025-03-07T00:00", kDay, kMention, "", 0.8, "weekday"}}},
      // Daylight-saving days. London springs forward at 01:00 on 30 March
      // 2025: 01:30 does not exist and moves forward; exact hours count
      // elapsed time.
      {"tomorrow at 1:30am", "2025-03-29T12:00", "Europe/London",
       {{"tomorrow at 1:30am", "2025-03-30T02:30", kTime, kMention, "", 0.95, "relative"}}},
      {"in 24 hours", "2025-03-29T12:00", "Europe/London",
       {{"in 24 hours", "2025-03-30T13:00", kTime, kMention, "", 0.85, "in-n"}}},
      {"tomorrow at noon", "2025-03-29T12:00", "Europe/London",
       {{"tomorrow at noon", "2025-03-30T12:00", kTime, kMention, "", 0.95, "relative"}}},
      // Los Angeles falls back at 02:00 on 2 November 2025.
      {"tomorrow at 1:30am", "2025-11-01T09:00", "America/Los_Angeles",
       {{"tomorrow at 1:30am", "2025-11-02T01:30", kTime, kMention, "", 0.95, "relative"}}},
      {"in 2 days by 9am", "2025-11-01T09:00", "America/Los_Angeles",
       {{"in 2 days", "2025-11-03T00:00", kDay, kMention, "", 0.85, "in-n"},
        {"9am", "2025-11-01T09:00", kTime, kDeadline, "by", 0.75, "time"}}},
  };
  for (const Case& c : cases) {
    // The label carries phrase, reference and zone, because a failure inside ExpectHits reports
    // the helper's line and not the row.
    ExpectHits(c.text + " @" + c.now + " " + c.zone, FindDates(c.text, Opts(c.now, c.zone)), c.want);
  }

  // The instants behind two of the daylight-saving readings.
  auto london = FindDates("tomorrow at 1:30am", Opts("2025-03-29T12:00", "Europe/London"));
  ASSERT_EQ(london.size(), 1u);
  // The missing 01:30 is read as 02:30 summer time, one hour ahead of UTC, which is 01:30Z.
  EXPECT_EQ(FormatRFC3339(london[0].When.At), "2025-03-30T01:30:00Z");
  auto la = FindDates("tomorrow at 1:30am", Opts("2025-11-01T09:00", "America/Los_Angeles"));
  ASSERT_EQ(la.size(), 1u);
  // 01:30 comes twice that night, at 08:30Z in daylight time and at 09:30Z in standard time. Both
  // have the same wall reading, so only the instant shows which was taken.
  EXPECT_EQ(FormatRFC3339(la[0].When.At), "2025-11-02T08:30:00Z");  // the first 01:30
}

TEST(FindDates, OptionsAndCaps) {
  const char* wed = "2025-03-05T10:00";
  DateFindOptions deadlines = Opts(wed);
  deadlines.DeadlinesOnly = true;
  // Without a deadline word "tomorrow" is a mention, and the filter drops it; "by" in the next
  // check turns it into a deadline.
  EXPECT_TRUE(FindDates("tomorrow", deadlines).empty());
  ExpectHits("by tomorrow", FindDates("by tomorrow", deadlines),
             {{"tomorrow", "2025-03-06T00:00", kDay, kDeadline, "by", 0.99, "relative"}});

  DateFindOptions day_first = Opts(wed);
  // Both readings of 03/04 are valid, so the option decides: 3 April instead of 4 March. The hit
  // stays ambiguous with the same score.
  day_first.DayFirst = true;
  ExpectHits("day first", FindDates("03/04/2025", day_first),
             {{"03/04/2025", "2025-04-03T00:00", kDay, kMention, "", 0.6, "numeric", true}});

  DateFindOptions confident = Opts(wed);
  // Both dates fall below this: an ordinal day scores 0.5 and an ambiguous numeric date 0.6.
  confident.MinConfidence = 0.75;
  EXPECT_TRUE(FindDates("the 5th or 03/04/2025", confident).empty());

  DateFindOptions hours = Opts(wed);
  // In range, so it replaces 17 and "EOD" lands on 18:00, while "tonight" still uses the default
  // 20:00.
  hours.EndOfDayHour = 18;
  hours.EveningHour = 0;  // out of range: the default
  ExpectHits("hours", FindDates("EOD, tonight", hours),
             {{"EOD", "2025-03-05T18:00", kImplied, kDeadline, "eod", 0.95, "relative"},
              {"tonight", "2025-03-05T20:00", kImplied, kMention, "", 0.9, "relative"}});

  // Twenty dates: the first eight by position; MaxHits counts kept ones.
  std::string many;
  // Days below 10 get a leading zero to make valid ISO dates.
  for (int d = 1; d <= 20; ++d) many += "on 2025-04-" + std::string(d < 10 ? "0" : "") + std::to_string(d) + ". ";
  auto eight = FindDates(many, Opts(wed));
  // No MaxHits was given, so this is the default cap. The eighth hit being 8 April shows that the
  // earliest positions are kept.
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight[7].Text, "2025-04-08");
  DateFindOptions three = Opts(wed);
  three.MaxHits = 3;
  EXPECT_EQ(FindDates(many, three).size(), 3u);

  // Nothing past the byte cap is read.
  std::string padded = std::string(8190, 'x') + " 2025-04-01";
  // The filler and the space take bytes 0 to 8190 and the date starts at 8191, so the 8192-byte
  // cap leaves just its first digit.
  EXPECT_TRUE(FindDates(padded, Opts(wed)).empty());
  DateFindOptions wide = Opts(wed);
  // The text is 8201 bytes long, so now the whole date is inside the cap.
  wide.MaxBytes = 9000;
  EXPECT_EQ(FindDates(padded, wide).size(), 1u);

  // Default options leave Now at the epoch, which counts as unset, so even a clear phrase finds
  // nothing.
  EXPECT_TRUE(FindDates("tomorrow", DateFindOptions{}).empty());
  EXPECT_TRUE(FindDates("", Opts(wed)).empty());
  EXPECT_TRUE(FindDates(" \t\n ", Opts(wed)).empty());
}

// The 8 KiB cut falls inside a three-byte character right after a date:
// the character goes whole, the date before it stays, and nothing after
// the cut is read.
TEST(FindDates, ByteCapBacksOffToACharacter) {
  // The date takes bytes 8181 to 8190 and the euro sign 8191 to 8193, so a cut at 8192 would keep
  // one byte of the three.
  std::string text = std::string(8180, 'a') + " 2025-04-01\xE2\x82\xAC tomorrow";
  // Guards the setup: if the filler length changes, this fails first instead of the test quietly
  // missing the boundary.
  ASSERT_EQ(text.substr(8191, 3), "\xE2\x82\xAC");
  auto hits = FindDates(text, Opts("2025-03-05T10:00"));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Text, "2025-04-01");
  // End is exclusive and equals the offset of the euro sign, so no part of that character was
  // taken into the hit.
  EXPECT_EQ(hits[0].End, 8191);
}

// A real reply: only the top post speaks for this sender.
TEST(FindDates, OnlyTheTopPostOfARealReply) {
  const std::string body =
      "Hi Sam,\r\n"
      "Can we move the review to Thursday at 3pm? The v2.10.3 build is ready.\r\n"
      "\r\n"
      "--\r\n"
      "Ann Lee | Corp\r\n"
      "Tel: +44 20 7946 0958 | released 12 March 2025\r\n"
      "\r\n"
      "On Mon, 3 Mar 2025 at 10:00, Sam Roe <sam@x.example>\r\n"
      "wrote:\r\n"
      "> Shall we meet on Friday 7 March?\r\n"
      "> Deadline is 2025-03-20.\r\n";
  auto hits = FindDates(body, Opts("2025-03-05T10:00"));
  // Any hit beyond the first would come from one of the blanked parts.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Text, "Thursday at 3pm");
  // The first Thursday after Wednesday 5 March, at the clock time joined to it.
  EXPECT_EQ(Wall(hits[0].When), "2025-03-06T15:00");
  // Masking replaces bytes one for one, so the offsets must still fit the unmasked body.
  EXPECT_EQ(body.substr(hits[0].Start, hits[0].End - hits[0].Start), hits[0].Text);

  // An early footer phrase blanks only its own line.
  const std::string early = "Unsubscribe from these reminders\nYour session is on 2025-04-01.\n";
  auto kept = FindDates(early, Opts("2025-03-05T10:00"));
  // The date on the line below the footer phrase must survive; blanking from the phrase to the end
  // would leave no hits.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(early.substr(kept[0].Start, kept[0].End - kept[0].Start), "2025-04-01");

  // With SkipMasking the quoted dates are read too, at the same offsets.
  DateFindOptions raw = Opts("2025-03-05T10:00");
  raw.SkipMasking = true;
  // Raised above the default of 8 so that the cap cannot hide quoted dates.
  raw.MaxHits = 20;
  auto all = FindDates(body, raw);
  // A loose bound on purpose: it shows that the other parts are read without fixing how many hits
  // the raw text gives.
  EXPECT_GT(all.size(), 3u);
  for (const DateHit& h : all) EXPECT_EQ(body.substr(h.Start, h.End - h.Start), h.Text);
}

// The text with every byte from the first `from` on blanked (line feeds
// kept), or with each listed token blanked.
std::string BlankFrom(std::string text, std::string_view from) {
  // If the marker is absent, find returns npos, the loop does not run, and the text comes back
  // unchanged.
  for (size_t i = text.find(from); i < text.size(); ++i) {
    if (text[i] != '\n') text[i] = ' ';
  }
  return text;
}
std::string BlankEach(std::string text, std::initializer_list<std::string_view> tokens) {
  for (std::string_view t : tokens) {
    size_t at = text.find(t);
    // A misspelt token fails here, and the npos test in the loop keeps it from writing outside the
    // string. Only the first occurrence of a token is blanked.
    EXPECT_NE(at, std::string::npos) << t;
    for (size_t i = at; i < at + t.size() && at != std::string::npos; ++i) text[i] = ' ';
  }
  return text;
}

TEST(Masking, BlanksByteForByte) {
  // Each row gives both maskings. They differ only in the row of number-like tokens, which
  // MaskForProse leaves alone.
  struct Case {
    const char* name;
    std::string text;
    std::string dates;  // MaskForDates
    std::string prose;  // MaskForProse
  };
  // The expected blanking starts at the empty line before the attribution, but that line feed
  // itself is kept.
  const std::string reply = "see you Friday\n\nOn Mon, 3 Mar 2025 at 10:00, someone wrote:\n> old";
  // The signature mark here has its trailing space; the multibyte row uses a bare "--", so both
  // forms are covered.
  const std::string sig = "ok\n-- \nAnn, 4 March";
  // A footer phrase near the end, after the real text. In the next string it comes first with real
  // text below it, and only its own line may go.
  const std::string late = "Thanks\nbye\nmore text here\nSent from my iPhone";
  const std::string early = "Unsubscribe here\nreal text that is long enough to matter";
  const std::string tokens = "version 2.10.3 and +12 345 678 9012, Order #12/05/2025, Q3 2025, 1234567890 x";
  const std::string addresses = "mail ann@x.example or see https://x.example/a?b";
  // The last line is nine bytes but only six characters. It must become nine spaces, since offsets
  // count bytes.
  const std::string multibyte = "ok\n--\ncaf\xC3\xA9 \xE2\x82\xAC";
  const Case cases[] = {
      // From the blank line before the attribution on.
      {"attribution", reply, BlankFrom(reply, "\nOn Mon"), BlankFrom(reply, "\nOn Mon")},
      {"signature line", sig, BlankFrom(sig, "-- "), BlankFrom(sig, "-- ")},
      {"late footer", late, BlankFrom(late, "Sent from"), BlankFrom(late, "Sent from")},
      {"early footer: its own line only", early, BlankEach(early, {"Unsubscribe here"}),
       BlankEach(early, {"Unsubscribe here"})},
      {"number-like tokens", tokens,
       BlankEach(tokens, {"version 2.10.3", "+12 345 678 9012", "Order #12/05/2025", "Q3 2025", "1234567890"}), tokens},
      {"addresses", addresses, BlankEach(addresses, {"ann@x.example", "https://x.example/a?b"}),
       BlankEach(addresses, {"ann@x.example", "https://x.example/a?b"})},
      {"multibyte in a blanked region", multibyte, "ok\n  \n         ", "ok\n  \n         "},
      {"nothing to mask", "Lunch on Friday?", "Lunch on Friday?", "Lunch on Friday?"},
  };
  for (const Case& c : cases) {
    std::string d = MaskForDates(c.text), p = MaskForProse(c.text);
    EXPECT_EQ(d, c.dates) << c.name;
    EXPECT_EQ(p, c.prose) << c.name;
    // Checked on its own because hit offsets are only valid in the caller's text if the length
    // never changes.
    EXPECT_EQ(d.size(), c.text.size()) << c.name;
  }
}

// Runs the calendar helpers without the finder, mostly at the points where their rules switch: the
// same weekday, a weekend, a month end, an exact hour.
TEST(DateArithmetic, CalendarRoutines) {
  tz::Zone utc;
  EXPECT_TRUE(makeDateDay(2024, 2, 29, utc));
  // Each entry breaks one limit: a leap day in a common year, a 30-day month, the years on either
  // side of 1970..2200, and month 13. Only the first needs to name std::tuple; the others take its
  // type.
  for (auto [y, m, d] : {std::tuple{2025, 2, 29}, {2025, 4, 31}, {1969, 1, 1}, {2201, 1, 1}, {2025, 13, 1}}) {
    EXPECT_FALSE(makeDateDay(y, m, d, utc)) << y << "-" << m << "-" << d;
  }
  EXPECT_EQ(parseDateYear(" 2031 "), 2031);
  // 70 and 69 sit on either side of the century pivot, so an off-by-one there fails one of the
  // two.
  EXPECT_EQ(parseDateYear("70"), 1970);
  EXPECT_EQ(parseDateYear("0"), 2000);
  EXPECT_EQ(parseDateYear("'25"), 2025);
  EXPECT_EQ(parseDateYear("69"), 2069);
  EXPECT_FALSE(parseDateYear("abc"));
  EXPECT_FALSE(parseDateYear(""));

  // All four are midnights of the same ISO week, Monday 3 to Sunday 9 March 2025.
  ZonedTime mon = At("2025-03-03T00:00"), fri = At("2025-03-07T00:00"), sat = At("2025-03-08T00:00");
  ZonedTime sun = At("2025-03-09T00:00");
  // Looking back from a Monday for Monday goes a whole week, while looking forward in the next
  // check stays on the day.
  EXPECT_EQ(Wall(weekdayBack(mon, 1)), "2025-02-24T00:00");
  EXPECT_EQ(Wall(weekdayForward(mon, 1)), "2025-03-03T00:00");
  // Saturday moves six days and Sunday five, both to Friday 14 March; a Friday stays where it is.
  EXPECT_EQ(Wall(endOfWorkWeek(sat)), "2025-03-14T00:00");
  EXPECT_EQ(Wall(endOfWorkWeek(sun)), "2025-03-14T00:00");
  EXPECT_EQ(Wall(endOfWorkWeek(fri)), "2025-03-07T00:00");
  // Saturday and Sunday are passed over, so Friday and Saturday both lead to Monday the 10th.
  EXPECT_EQ(Wall(nextBusinessDay(fri)), "2025-03-10T00:00");
  EXPECT_EQ(Wall(nextBusinessDay(sat)), "2025-03-10T00:00");
  // One minute before the hour is still today; exactly on the hour already means tomorrow.
  EXPECT_EQ(Wall(nextMorning(At("2025-03-03T08:59"), 9)), "2025-03-03T09:00");
  EXPECT_EQ(Wall(nextMorning(At("2025-03-03T09:00"), 9)), "2025-03-04T09:00");
  // Monday jumps seven days and Sunday only one, and both reach the same Monday.
  EXPECT_EQ(Wall(startOfNextWeek(mon)), "2025-03-10T00:00");
  EXPECT_EQ(Wall(startOfNextWeek(sun)), "2025-03-10T00:00");
  // February of a leap year, and the 15:00 must be dropped to midnight. The next check carries
  // December into January of the following year.
  EXPECT_EQ(Wall(endOfMonth(At("2024-02-10T15:00"))), "2024-02-29T00:00");
  EXPECT_EQ(Wall(startOfNextMonth(At("2024-12-10T15:00"))), "2025-01-01T00:00");
  // A day is a calendar step: 09:00 stays 09:00 across a change.
  ZonedTime ny = At("2025-03-08T09:00", "America/New_York");
  EXPECT_EQ(Wall(addDateDays(ny, 1)), "2025-03-09T09:00");
  // New York skips from 02:00 to 03:00 on 9 March 2025, so one calendar day here is an hour short.
  // Adding 24 hours would give 10:00.
  EXPECT_EQ(addDateDays(ny, 1).At - ny.At, std::chrono::hours(23));
}

// Feeds the text before a date straight to the marker search, without the finder's own
// recognisers.
TEST(DateArithmetic, DeadlineMarkers) {
  struct Case {
    std::string window;
    std::string want;
  };
  // Trailing words and signs are stripped: "Cut-off: " gives "cut-off" and "expires on" gives
  // "expires". In "It happens due. On " the full stop hides "due", and the line feed after "until"
  // leaves an empty window.
  const Case cases[] = {
      {"Payment is due by ", "due by"},
      {"Deadline is ", "deadline"},
      {"Your plan expires on ", "expires"},
      {"Cut-off: ", "cut-off"},
      {"no later than the ", "no later than"},
      {"Thanks. Reply by ", "by"},
      {"It happens due. On ", ""},
      // A marker is a word of its own.
      {"Please send by ", "by"},
      {"the shop nearby ", ""},
      {"We will wait until\n", ""},
      {"on or before ", "on or before"},
      {"a very long sentence that runs on and on until ", "until"},
  };
  for (const Case& c : cases) {
    // The X stands where the date would start, and the offset points at it, so the search sees
    // exactly the window.
    EXPECT_EQ(deadlineMarkerBefore(c.window + "X", c.window.size()), c.want) << c.window;
  }
  // With offset 0 nothing lies before the date, so the "by" that follows it must not be found.
  EXPECT_EQ(deadlineMarkerBefore("by X", 0), "");
  // The window starts on a character, not inside one.
  std::string wide = "\xE2\x82\xAC due " + std::string(26, ' ');
  // The string is 34 bytes, so a 32-byte window would begin at byte 2, the last byte of the euro
  // sign. It is moved on to byte 3, and "due" is still inside.
  EXPECT_EQ(deadlineMarkerBefore(wide, wide.size()), "due");
}

}  // namespace
}  // namespace kestiva::services::dates

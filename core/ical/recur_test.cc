/*
 * Checks Expand and ParseRule against hand-worked expectations. A table of series runs through
 * Expand and is compared as local times with marks for the start and for RDATEs; a few separate
 * series are compared as UTC instants, where local text cannot show an error. A second test edits
 * one valid series in a single respect at a time and expects kErrRuleNotSupported, then covers
 * inputs that give an empty result without an error. The last test does the same for rule text and
 * checks parsed fields and labels.
 */
#include "core/ical/recur.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/text.h"

namespace kestiva::ical {
namespace {

// Builds a start whose zone counts as resolved. A case that needs an unresolved zone has to clear
// TZKnown itself.
Moment Start(const char* kind, const char* local, const char* tzid = "") {
  Moment m;
  m.Kind = kind;
  m.Local = local;
  m.TZID = tzid;
  m.TZKnown = true;
  return m;
}

// Uses EXPECT because ASSERT needs a function returning void. A bad literal is therefore recorded
// as a failure and the epoch is returned, so the test carries on.
TimePoint T(const std::string& rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_OK(t) << rfc3339;
  return t ? *t : TimePoint{};
}

// Local times of the occurrences; "*" marks the series start, "+" an RDATE.
std::vector<std::string> Locals(const std::vector<Occurrence>& occ) {
  std::vector<std::string> out;
  for (const Occurrence& o : occ) out.push_back(o.Local + (o.First ? "*" : "") + (o.FromRDate ? "+" : ""));
  return out;
}

// Cases are filled by position. One that sets a late field, such as limit, must write out the
// empty lists before it.
TEST(Expand, RulesZonesAndExceptions) {
  struct Case {
    const char* name;
    Moment start;
    std::string rrule;
    // Half-open window: an occurrence exactly at to is left out. In the fortnightly case, starting
    // in the week of 30 December 2013, the week of 11 March 2024 is 532 weeks on and even, so it
    // is active. The week of 4 March is number 531 and gives nothing.
    std::string from, to;
    // Local times in the series' own zone, whatever zone an RDATE was written in: 10:00 in Berlin
    // on 10 January appears as 09:00 in a UTC series.
    std::vector<std::string> want;
    // An exclusion removes instances after COUNT has counted them. A date-only entry clears the
    // whole day, RDATEs included: with 5 January excluded, both the 10:00 instance and the 15:00
    // RDATE go.
    std::vector<std::string> exdates = {};
    std::vector<std::string> rdates = {};
    // An overridden instance is left out but still uses up COUNT. With COUNT=4 from 4 January the
    // rule yields the 4th to the 7th; the EXDATE removes the 5th and the override the 6th, leaving
    // the 4th and the 7th.
    std::vector<Override> overrides = {};
    int limit = 100;
  };
  const char* kYear = "2024-01-01T00:00:00Z";
  const char* kYearEnd = "2025-01-01T00:00:00Z";
  // UNTIL is compared as a UTC instant, and a plain date means 23:59:59 UTC. With UNTIL=20240110,
  // 20:00 in New York on 9 January is 01:00 UTC on the 10th and is kept, while 20:00 on the 10th
  // is 01:00 UTC on the 11th and is dropped. A start that does not match the rule still uses one
  // of COUNT: 2 January is a Tuesday, so COUNT=3 with BYDAY=MO leaves room for two Mondays.
  const Case cases[] = {
      {"start counts as the first of COUNT", Start("utc", "2024-01-03T09:00:00"), "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=4",
       kYear, kYearEnd,
       {"2024-01-03T09:00:00*", "2024-01-08T09:00:00", "2024-01-10T09:00:00", "2024-01-15T09:00:00"}},
      {"a start off the rule still counts", Start("utc", "2024-01-02T09:00:00"), "FREQ=WEEKLY;BYDAY=MO;COUNT=3", kYear,
       kYearEnd, {"2024-01-02T09:00:00*", "2024-01-08T09:00:00", "2024-01-15T09:00:00"}},
      {"UNTIL before the start", Start("utc", "2024-01-02T09:00:00"), "FREQ=DAILY;UNTIL=20231231", kYear, kYearEnd, {}},
      {"the 31st skips short months", Start("date", "2024-01-31"), "FREQ=MONTHLY", kYear, kYearEnd,
       {"2024-01-31*", "2024-03-31", "2024-05-31", "2024-07-31", "2024-08-31", "2024-10-31", "2024-12-31"}},
      {"last day of the month", Start("date", "2024-01-31"), "FREQ=MONTHLY;BYMONTHDAY=-1", kYear,
       "2024-05-01T00:00:00Z", {"2024-01-31*", "2024-02-29", "2024-03-31", "2024-04-30"}},
      {"last Friday", Start("utc", "2024-01-26T12:00:00"), "FREQ=MONTHLY;BYDAY=-1FR", kYear, "2024-05-01T00:00:00Z",
       {"2024-01-26T12:00:00*", "2024-02-23T12:00:00", "2024-03-29T12:00:00", "2024-04-26T12:00:00"}},
      {"fifth Monday only where there is one", Start("utc", "2024-01-29T12:00:00"), "FREQ=MONTHLY;BYDAY=5MO", kYear,
       "2024-07-01T00:00:00Z", {"2024-01-29T12:00:00*", "2024-04-29T12:00:00"}},
      {"fourth Thursday of November", Start("date", "2024-11-28"), "FREQ=YEARLY;BYMONTH=11;BYDAY=4TH", kYear,
       "2027-01-01T00:00:00Z", {"2024-11-28*", "2025-11-27", "2026-11-26"}},
      // Months in date order, so COUNT counts in date order.
      {"BYMONTH listed out of order", Start("date", "2024-01-15"), "FREQ=YEARLY;BYMONTH=3,2;COUNT=2", kYear,
       "2026-01-01T00:00:00Z", {"2024-01-15*", "2024-02-15"}},
      {"UNTIL as a date takes its whole day", Start("utc", "2024-01-08T22:00:00"), "FREQ=DAILY;UNTIL=20240110", kYear,
       kYearEnd, {"2024-01-08T22:00:00*", "2024-01-09T22:00:00", "2024-01-10T22:00:00"}},
      {"UNTIL in UTC ends a New York evening series a day early",
       Start("zoned", "2024-01-08T20:00:00", "America/New_York"), "FREQ=DAILY;UNTIL=20240110", kYear, kYearEnd,
       {"2024-01-08T20:00:00*", "2024-01-09T20:00:00"}},
      {"UNTIL without Z is UTC", Start("utc", "2024-01-08T11:00:00"), "FREQ=DAILY;UNTIL=20240110T100000", kYear,
       kYearEnd, {"2024-01-08T11:00:00*", "2024-01-09T11:00:00"}},
      {"Berlin 09:00 stays 09:00", Start("zoned", "2024-03-18T09:00:00", "Europe/Berlin"), "FREQ=WEEKLY;COUNT=3",
       kYear, kYearEnd, {"2024-03-18T09:00:00*", "2024-03-25T09:00:00", "2024-04-01T09:00:00"}},
      // 02:30 does not exist on 10 March and moves forward; 01:30 on 3
      // November happens twice and is the first.
      {"New York spring gap", Start("zoned", "2024-03-09T02:30:00", "America/New_York"), "FREQ=DAILY;COUNT=3", kYear,
       kYearEnd, {"2024-03-09T02:30:00*", "2024-03-10T03:30:00", "2024-03-11T02:30:00"}},
      {"EXDATE by date removes the day at any hour", Start("utc", "2024-01-04T10:00:00"), "FREQ=DAILY;COUNT=3", kYear,
       kYearEnd, {"2024-01-04T10:00:00*", "2024-01-06T10:00:00"}, {"VALUE=DATE:20240105"},
       {"20240105T150000Z"}},
      {"excluded and overridden instances still count", Start("utc", "2024-01-04T10:00:00"), "FREQ=DAILY;COUNT=4",
       kYear, kYearEnd, {"2024-01-04T10:00:00*", "2024-01-07T10:00:00"}, {"20240105T100000Z"}, {},
       {{"20240106T100000Z", ""}}},
      {"an EXDATE list in its own zone", Start("zoned", "2024-01-04T10:00:00", "Europe/Berlin"), "FREQ=DAILY;COUNT=3",
       kYear, kYearEnd, {"2024-01-04T10:00:00*"}, {"TZID=Europe/Berlin:20240105T100000,20240106T100000"}},
      {"an RDATE equal to an instance is that instance", Start("utc", "2024-01-04T10:00:00"), "FREQ=DAILY;COUNT=2",
       kYear, kYearEnd, {"2024-01-04T10:00:00*", "2024-01-05T10:00:00", "2024-02-01T08:00:00+"}, {},
       {"20240105T100000Z,20240201T080000Z"}},
      {"RDATEs without a rule", Start("utc", "2024-01-04T10:00:00"), "", kYear, kYearEnd,
       {"2024-01-04T10:00:00*", "2024-01-10T00:00:00+"}, {}, {"VALUE=DATE:20240110"}},
      {"a start outside the window", Start("utc", "2023-12-04T10:00:00"), "", kYear, kYearEnd,
       {"2024-01-10T09:00:00+"}, {}, {"TZID=Europe/Berlin:20240110T100000"}},
      {"the limit", Start("utc", "2024-01-01T10:00:00"), "FREQ=DAILY", kYear, kYearEnd,
       {"2024-01-01T10:00:00*", "2024-01-02T10:00:00", "2024-01-03T10:00:00"}, {}, {}, {}, 3},
      {"a window deep in an old series", Start("utc", "2014-01-01T10:00:00"), "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH",
       "2024-03-04T00:00:00Z", "2024-03-18T00:00:00Z",
       {"2024-03-12T10:00:00", "2024-03-14T10:00:00"}},
      {"a floating series in the viewer's zone", Start("floating", "2024-01-01T09:00:00"), "FREQ=DAILY;COUNT=2", kYear,
       kYearEnd, {"2024-01-01T09:00:00*", "2024-01-02T09:00:00"}},
  };
  // Zone is not set here, so the floating case is read as UTC.
  for (const Case& c : cases) {
    Series s;
    s.Start = c.start;
    s.RRule = c.rrule;
    s.ExDates = c.exdates;
    s.RDates = c.rdates;
    s.Overrides = c.overrides;
    s.Limit = c.limit;
    auto got = Expand(T(c.from), T(c.to), s);
    ASSERT_OK(got) << c.name;
    // A wrong list is reported by case name and the loop goes on, while a refusal stops the test
    // because there would be no value to read.
    EXPECT_EQ(Locals(*got), c.want) << c.name;
  }

  // The New York overlap and the instants of a zoned series.
  Series fall;
  fall.Start = Start("zoned", "2024-11-02T01:30:00", "America/New_York");
  fall.RRule = "FREQ=DAILY;COUNT=2";
  fall.Limit = 10;
  auto overlap = Expand(T(kYear), T(kYearEnd), fall);
  ASSERT_OK(overlap);
  ASSERT_EQ(overlap->size(), 2u);
  // Both passes through 01:30 have the same local text, so only the instant tells them apart. The
  // first is at UTC-4, which gives 05:30Z; the second would be 06:30Z.
  EXPECT_EQ(FormatRFC3339((*overlap)[1].Start), "2024-11-03T05:30:00Z");
  // Berlin changes on 31 March 2024: the same 09:00 is an hour earlier in UTC.
  Series berlin;
  berlin.Start = Start("zoned", "2024-03-25T09:00:00", "Europe/Berlin");
  berlin.RRule = "FREQ=WEEKLY;COUNT=2";
  berlin.Limit = 5;
  auto weeks = Expand(T(kYear), T(kYearEnd), berlin);
  ASSERT_OK(weeks);
  ASSERT_EQ(weeks->size(), 2u);
  EXPECT_EQ(FormatRFC3339((*weeks)[0].Start), "2024-03-25T08:00:00Z");
  EXPECT_EQ(FormatRFC3339((*weeks)[1].Start), "2024-04-01T07:00:00Z");
  Series floating;
  floating.Start = Start("floating", "2024-01-01T09:00:00");
  floating.RRule = "FREQ=DAILY;COUNT=1";
  floating.Zone = *tz::Load("America/Los_Angeles");
  floating.Limit = 1;
  // The floating 09:00 is placed by Zone, not by the start's TZID, which is empty. Los Angeles is
  // at UTC-8 in January, hence 17:00Z.
  EXPECT_EQ(FormatRFC3339(Expand(T(kYear), T(kYearEnd), floating)->at(0).Start), "2024-01-01T17:00:00Z");
}

// Separates input that must be refused from input that is valid but has no occurrences. Mixing up
// the two would make an unsupported series look like an empty one.
TEST(Expand, RefusalsAndEmptyResults) {
  Series base;
  base.Start = Start("utc", "2024-01-04T10:00:00");
  base.RRule = "FREQ=DAILY";
  base.Limit = 10;
  TimePoint from = T("2024-01-01T00:00:00Z"), to = T("2024-02-01T00:00:00Z");
  struct Case {
    const char* name;
    std::function<void(Series&)> edit;
  };
  // Each edit spoils one thing in a copy of base. The unresolved zone names Europe/Berlin, which
  // can be loaded, so it is TZKnown being false that must cause the refusal.
  const Case refused[] = {
      {"THISANDFUTURE override", [](Series& s) { s.Overrides = {{"20240105T100000Z", "THISANDFUTURE"}}; }},
      {"bad override id", [](Series& s) { s.Overrides = {{"soon", ""}}; }},
      {"malformed EXDATE", [](Series& s) { s.ExDates = {"2024-01-05"}; }},
      {"PERIOD RDATE", [](Series& s) { s.RDates = {"20240105T100000Z/PT1H"}; }},
      {"unknown RDATE zone", [](Series& s) { s.RDates = {"TZID=Nowhere:20240105T100000"}; }},
      {"other VALUE", [](Series& s) { s.RDates = {"VALUE=PERIOD:20240105T100000Z"}; }},
      {"unknown series zone", [](Series& s) { s.Start = Start("zoned", "2024-01-04T10:00:00", "Nowhere/Zone"); }},
      {"unresolved zone", [](Series& s) { s.Start.Kind = "zoned", s.Start.TZID = "Europe/Berlin", s.Start.TZKnown = false; }},
      {"unreadable start", [](Series& s) { s.Start.Local = "soon"; }},
      {"rule refused", [](Series& s) { s.RRule = "FREQ=HOURLY"; }},
      // Beyond the period cap: 111,000 days of a daily rule before the window.
      {"too old", [](Series& s) { s.Start = Start("utc", "1720-01-01T10:00:00"); }},
  };
  for (const Case& c : refused) {
    Series s = base;
    c.edit(s);
    auto got = Expand(from, to, s);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), kErrRuleNotSupported)) << c.name;
  }
  // From 1760 to the window is 96,424 daily periods, which must still expand. Together with the
  // refused 1720 start this pins the cap between the two distances. The ten results are the Limit,
  // not the length of the series.
  Series old = base;
  old.Start = Start("utc", "1760-01-01T10:00:00");
  auto within_cap = Expand(from, to, old);
  ASSERT_OK(within_cap);
  EXPECT_EQ(within_cap->size(), 10u);

  // With neither a rule nor RDATEs the result is empty, even though the start lies in the window.
  // In the table above, an RDATE list alone is enough for the start to be reported.
  Series none = base;
  none.RRule = "";
  EXPECT_TRUE(Expand(from, to, none)->empty());
  // Limit 0 means no occurrences, not an unlimited number.
  Series no_limit = base;
  no_limit.Limit = 0;
  EXPECT_TRUE(Expand(from, to, no_limit)->empty());
  // A window that ends before it begins is an empty result, not an error.
  EXPECT_TRUE(Expand(to, from, base)->empty());
}

TEST(ParseRule, AcceptsTheSubsetAndLabelsIt) {
  // Empty text is refused here, although Expand accepts an empty RRule as having no rule. The
  // 20-digit COUNT does not fit in 64 bits and must be refused, not wrapped or clamped.
  for (const char* bad : {"", "FREQ=DAILY;BYDAY=1MO", "FREQ=WEEKLY;BYMONTHDAY=1", "FREQ=HOURLY", "FREQ=DAILY;BYSETPOS=1",
                          "FREQ=DAILY;COUNT=3;UNTIL=20240101", "FREQ=DAILY;FREQ=DAILY", "INTERVAL=2",
                          "FREQ=DAILY;INTERVAL=1001", "FREQ=YEARLY;BYDAY=MO", "FREQ=MONTHLY;BYDAY=0MO",
                          "FREQ=MONTHLY;BYMONTHDAY=32", "FREQ=DAILY;COUNT=0", "FREQ=DAILY;UNTIL=soon", "FREQ",
                          "FREQ=DAILY;COUNT=99999999999999999999", "FREQ=MONTHLY;BYDAY=,MO"}) {
    auto r = ParseRule(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), kErrRuleNotSupported)) << bad;
  }
  // Blanks at the ends are trimmed and empty parts are skipped, but Raw keeps the inner text as
  // written, double semicolon included.
  auto blanks = ParseRule(" FREQ=DAILY;;COUNT=3; ");
  ASSERT_OK(blanks);
  EXPECT_EQ(blanks->Count, 3);
  EXPECT_EQ(blanks->Raw, "FREQ=DAILY;;COUNT=3;");
  EXPECT_OK(ParseRule("freq=daily"));
  // An X- part is accepted, in contrast to BYSETPOS, which is refused.
  EXPECT_OK(ParseRule("FREQ=DAILY;X-EVOLUTION-ENDDATE=20240101T000000Z"));
  // Ordinals may carry a plus sign and day names may be lower case. WKST=SU is used because its
  // value 0 differs from the default of 1, so a part that was ignored would show.
  auto r = ParseRule("FREQ=MONTHLY;BYDAY=+2TU,-1fr;BYMONTHDAY=1,-1;WKST=SU");
  ASSERT_OK(r);
  ASSERT_EQ(r->ByDay.size(), 2u);
  EXPECT_EQ(r->ByDay[0].Ord, 2);
  EXPECT_EQ(r->ByDay[1].Ord, -1);
  EXPECT_EQ(r->ByDay[1].Day, 5);
  EXPECT_EQ(r->WeekStart, 0);
  auto until = ParseRule("FREQ=DAILY;UNTIL=20240110");
  ASSERT_OK(until);
  EXPECT_EQ(FormatRFC3339(until->Until), "2024-01-10T23:59:59Z");

  // Only the frequency and the interval shape the label: INTERVAL=1 reads like no interval, and
  // BYMONTH adds nothing. A default Rule has no frequency and gives an empty label.
  EXPECT_EQ(ParseRule("FREQ=WEEKLY")->Label(), "weekly");
  EXPECT_EQ(ParseRule("FREQ=MONTHLY;INTERVAL=3")->Label(), "every 3 months");
  EXPECT_EQ(ParseRule("FREQ=YEARLY;INTERVAL=1;BYMONTH=1")->Label(), "yearly");
  EXPECT_EQ(Rule{}.Label(), "");
}

}  // namespace
}  // namespace kestiva::ical

/*
 * Checks the zone conversions against the system's real zone database, so the expected values rest
 * on its 2024 rules. Wall turns text into a wall-clock reading and UTCText turns an instant back
 * into text, which lets the cases be read as plain times. One test covers readings to instants
 * around clock changes, another the opposite direction with fixed zones and UTC, and the last
 * which names Load accepts.
 */
#include "core/tz/tz.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/base/text.h"

namespace kestiva::tz {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// 2024-01-01T00:00:00 as wall-clock seconds, plus an offset in seconds.
LocalSeconds Wall(const char* rfc3339_without_zone) {
  // The added Z satisfies the parser and means a zero offset, so the seconds counted are exactly
  // those of the reading itself.
  auto t = ParseRFC3339(std::string(rfc3339_without_zone) + "Z");
  EXPECT_OK(t);
  return LocalSeconds{std::chrono::duration_cast<seconds>(t->time_since_epoch())};
}

std::string UTCText(TimePoint t) { return FormatRFC3339(t); }

TEST(Zones, WallClockToInstantAcrossChanges) {
  // Run first, so that an unreadable database fails here with its own error and not as an unknown
  // zone in the first row.
  ASSERT_OK(Init());
  struct Case {
    const char* zone;
    const char* wall;
    const char* want_utc;
  };
  const Case cases[] = {
      // Ordinary readings.
      {"Europe/London", "2024-01-15T09:00:00", "2024-01-15T09:00:00Z"},
      {"Europe/London", "2024-07-15T09:00:00", "2024-07-15T08:00:00Z"},
      {"America/Los_Angeles", "2024-07-15T09:00:00", "2024-07-15T16:00:00Z"},
      {"Europe/Berlin", "2024-07-01T10:00:00", "2024-07-01T08:00:00Z"},
      // Spring forward: the skipped half hour moves forward by the gap.
      {"Europe/London", "2024-03-31T01:30:00", "2024-03-31T01:30:00Z"},
      {"America/Los_Angeles", "2024-03-10T02:30:00", "2024-03-10T10:30:00Z"},
      {"America/New_York", "2024-03-10T02:00:00", "2024-03-10T07:00:00Z"},
      // Fall back: the repeated hour is its earlier instant.
      {"Europe/London", "2024-10-27T01:30:00", "2024-10-27T00:30:00Z"},
      {"America/Los_Angeles", "2024-11-03T01:30:00", "2024-11-03T08:30:00Z"},
      {"Europe/Berlin", "2024-10-27T02:30:00", "2024-10-27T00:30:00Z"},
  };
  for (const Case& c : cases) {
    auto z = Load(c.zone);
    ASSERT_OK(z) << c.zone;
    // New York's 02:00 is the very first skipped second: at the old -5h it is 07:00Z, which is
    // 03:00 on the new clock.
    EXPECT_EQ(UTCText(z->FromLocal(Wall(c.wall))), c.want_utc) << c.zone << " " << c.wall;
  }
}

TEST(Zones, InstantToWallClockAndOffsets) {
  auto la = Load("America/Los_Angeles");
  ASSERT_OK(la);
  TimePoint summer = *ParseRFC3339("2024-07-15T16:00:00Z");
  EXPECT_EQ(la->OffsetAt(summer), -hours(7));
  EXPECT_EQ(la->ToLocal(summer), Wall("2024-07-15T09:00:00"));
  // An instant inside the repeated hour reads back as the hour it is.
  TimePoint second_pass = *ParseRFC3339("2024-11-03T09:30:00Z");
  // FromLocal would give 08:30Z for this same reading, so going to local time and back does not
  // restore an instant from the second pass.
  EXPECT_EQ(la->ToLocal(second_pass), Wall("2024-11-03T01:30:00"));

  Zone india = Zone::Fixed("GMT+0530", hours(5) + minutes(30));
  EXPECT_EQ(india.Name(), "GMT+0530");
  // 5 × 3600 + 30 × 60 = 19800.
  EXPECT_EQ(india.OffsetAt(summer), seconds(19800));
  EXPECT_EQ(UTCText(india.FromLocal(Wall("2024-01-05T10:00:00"))), "2024-01-05T04:30:00Z");
  EXPECT_EQ(india.ToLocal(*ParseRFC3339("2024-01-05T04:30:00Z")), Wall("2024-01-05T10:00:00"));

  Zone utc;
  EXPECT_TRUE(utc.IsUTC());
  EXPECT_EQ(utc.Name(), "UTC");
  EXPECT_EQ(UTCText(utc.FromLocal(Wall("2024-01-05T10:00:00"))), "2024-01-05T10:00:00Z");
}

TEST(Zones, NamesAreLookedUpInTheListOnly) {
  // Links are listed names too.
  auto eastern = Load("US/Eastern");
  ASSERT_OK(eastern);
  EXPECT_EQ(eastern->OffsetAt(*ParseRFC3339("2024-01-15T12:00:00Z")), -hours(5));
  EXPECT_TRUE(*Load("Europe/Berlin") == *Load("Europe/Berlin"));
  // Equality compares database entries, not behaviour: these two differ although both keep Central
  // European time.
  EXPECT_FALSE(*Load("Europe/Berlin") == *Load("Europe/Paris"));

  // Matching is exact, so wrong case, a trailing space, a path and a Windows zone name all miss in
  // the same way as an empty name.
  for (const char* bad : {"", "Nowhere/Special", "europe/berlin", "Europe/Berlin ", "../../../etc/passwd",
                          "/usr/share/zoneinfo/Europe/Berlin", "Europe/../Europe/Berlin", "W. Europe Standard Time"}) {
    auto z = Load(bad);
    ASSERT_FALSE(z) << bad;
    EXPECT_TRUE(Is(z.error(), kErrUnknownZone)) << bad;
  }
}

}  // namespace
}  // namespace kestiva::tz

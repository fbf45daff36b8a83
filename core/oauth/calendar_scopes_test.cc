// The calendar scope tests of a grant, Google's and Microsoft's.
#include "core/oauth/calendar_scopes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestiva::oauth {
namespace {

// Puts each grant to both checks, because neither ability implies the other: calendar.events gives
// only write, calendar.readonly only free/busy.
TEST(CalendarScopes, WriteAndFreeBusy) {
  struct Case {
    std::string granted;
    bool write, freebusy;
  };
  // The double space in the calendar.events row produces an empty scope that must not end the scan
  // or match.
  const std::vector<Case> cases = {
      {"openid Calendars.ReadWrite offline_access", true, true},
      {"https://graph.microsoft.com/Calendars.ReadWrite", true, true},
      {"https://graph.microsoft.com/Calendars.Read", false, true},
      {"https://www.googleapis.com/auth/calendar.readonly", false, true},
      {"https://www.googleapis.com/auth/calendar.events  https://www.googleapis.com/auth/gmail.modify", true, false},
      {"HTTPS://WWW.GOOGLEAPIS.COM/AUTH/CALENDAR", true, true},
      {"https://www.googleapis.com/auth/calendars.readwrite", false, false},  // Google's counts only whole
      {"https://www.googleapis.com/auth/calendar.events.freebusy", false, true},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the streamed
    // grant tells which row failed.
    EXPECT_EQ(HasCalendarWriteScope(c.granted), c.write) << c.granted;
    EXPECT_EQ(HasCalendarFreeBusyScope(c.granted), c.freebusy) << c.granted;
  }
}

}  // namespace
}  // namespace kestiva::oauth

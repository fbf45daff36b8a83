// Calendar store tests: the mail fixture with a second account, and rows
// built from a few fields.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/calendar/calendar.h"
#include "core/db/calendar/provider.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {

// A timed mail row of the fixture's first account.
inline CalendarEvent Timed(const std::string& uid, const std::string& start, const std::optional<std::string>& end,
                           int64_t account) {
  CalendarEvent e;
  e.AccountID = account;
  e.ICalUID = uid;
  e.StartKind = "utc";
  e.StartUTC = start;
  e.EndUTC = end;
  // The first 19 characters drop the zone suffix: "2024-05-01T09:00:00Z" becomes
  // "2024-05-01T09:00:00", so the wall clock of these rows equals their UTC time.
  e.StartLocal = start.substr(0, 19);
  // Without an end, both end fields stay unset.
  if (end) e.EndLocal = end->substr(0, 19);
  e.DTStamp = "2024-01-01T00:00:00Z";
  e.Method = "REQUEST";
  return e;
}

// An all-day mail row: midnight UTC of its first day, its end the day after
// its last (or none).
inline CalendarEvent AllDay(const std::string& uid, const std::string& first, const std::string& end_day,
                            int64_t account) {
  // The end day is exclusive: first "2024-05-01" with end_day "2024-05-03" covers the 1st and the
  // 2nd. Unlike a timed row, this one has no method.
  CalendarEvent e;
  e.AccountID = account;
  e.ICalUID = uid;
  e.AllDay = true;
  e.StartKind = "date";
  e.StartLocal = first;
  e.StartUTC = first + "T00:00:00Z";
  if (!end_day.empty()) {
    e.EndLocal = end_day;
    e.EndUTC = end_day + "T00:00:00Z";
  }
  e.DTStamp = "2024-01-01T00:00:00Z";
  return e;
}

// Makes the provider's copy of a mail row. Account and UID stay the same, which is what the
// provider shadow rule matches on, so a test can store both and see which one a read returns. The
// method is cleared.
inline APICalendarRow Provider(const CalendarEvent& e, const std::string& calendar, const std::string& event_id) {
  APICalendarRow r;
  r.Event = e;
  r.Event.Method = "";
  r.APISource = "google";
  r.APICalendarID = calendar;
  r.APIEventID = event_id;
  return r;
}

// Base for the calendar store tests. Rows are written with Put and PutAPI and read back with Get,
// Rev and UIDs; `other_` is a second account for checking that reads keep accounts apart.
class CalendarStoreTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    other_ = AddAccount("me@other.example");
  }
  void Put(const std::vector<CalendarEvent>& events) {
    auto r = UpsertCalendarEvents(db(), events);
    ASSERT_OK(r);
  }
  void PutAPI(const std::vector<APICalendarRow>& rows) {
    auto r = UpsertAPICalendarRows(db(), rows);
    ASSERT_OK(r);
  }
  // Account 0 stands for the fixture's first account. A missing row marks the test as failed but
  // returns a default event, so the test's later checks run without dereferencing an empty result.
  CalendarEvent Get(const std::string& uid, const std::string& rid = "", int64_t account = 0) {
    auto got = GetCalendarEvent(db(), account ? account : account_, uid, rid);
    EXPECT_OK(got);
    EXPECT_TRUE(got && *got) << uid << "/" << rid;
    return got && *got ? **got : CalendarEvent{};
  }
  // Reads the revision straight from the table, because the row scanner doesn't load api_rev into
  // a CalendarEvent.
  int64_t Rev(const std::string& uid, const std::string& rid = "", int64_t account = 0) {
    return Count("SELECT api_rev FROM calendar_events WHERE account_id = ? AND ical_uid = ? AND recurrence_id = ?",
                 {account ? account : account_, uid, rid});
  }
  // Reduces a list read to short names in the order returned: "uid" for a single event or series,
  // "uid/recurrence id" for an occurrence. A failed read gives an empty list besides the recorded
  // failure.
  template <class T>
  static std::vector<std::string> UIDs(const Result<std::vector<T>>& rows) {
    EXPECT_OK(rows);
    std::vector<std::string> out;
    if (rows) {
      for (const T& r : *rows) {
        // The choice has to be made at compile time: a CalendarEvent has no Event member, so the
        // other branch would not compile for it.
        if constexpr (std::is_same_v<T, CalendarEvent>) {
          out.push_back(r.ICalUID + (r.RecurrenceID.empty() ? "" : "/" + r.RecurrenceID));
        } else {
          out.push_back(r.Event.ICalUID + (r.Event.RecurrenceID.empty() ? "" : "/" + r.Event.RecurrenceID));
        }
      }
    }
    return out;
  }
  AccountScope Mine() { return AccountScope::Only({account_}); }

  int64_t other_ = 0;
};

}  // namespace kestiva::db

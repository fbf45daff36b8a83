// Answers to invitations that are events of a synced provider calendar:
// which provider event an answer goes to, and the hub's own copies brought
// in step once the provider took it (the provider rows' answers with new
// revisions, and the account's own reply in the calendar store). The
// provider call itself is the hub's (server/internal/hubcalendar).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/calendar/provider.h"
#include "core/db/sqlite/database.h"
#include "core/services/hubclient/calendar.h"

namespace kestiva::services::hubcalendar {

// "rsvp: this invitation is not on a synced provider calendar"
extern const Error ErrNotOnSyncedCalendar;

struct RSVPTarget {
  std::string Source;
  std::string CalendarID;
  std::string EventID;
  bool Series = false;  // only instances are stored: answer the whole series
  std::vector<db::APICalendarRow> Rows;
};

struct RSVPAnswer {
  std::string uid;
  std::string answer;  // ACCEPTED, DECLINED or TENTATIVE
};
Result<RSVPAnswer> RSVPWireAnswer(const hubclient::CalendarEventWire& wire);

Result<RSVPTarget> ResolveRSVPTarget(db::Database& db, int64_t account_id, const std::string& uid,
                                     const std::string& recurrence_id);

// The rows with the account's answer, written with new revisions; `*out`
// holds them also when the write failed.
Error MarkRSVPOnAPIRows(db::Database& db, const std::vector<db::APICalendarRow>& rows, const std::string& answer,
                        const std::string& address, std::vector<db::APICalendarRow>* out);

// The account's own reply and answer in the calendar store; failures are
// logged.
void RecordCalendarSelfAnswer(const std::shared_ptr<db::Database>& db, int64_t account_id, const std::string& uid,
                              const std::string& recurrence_id, const std::string& address,
                              const std::string& answer, TimePoint at);

}  // namespace kestiva::services::hubcalendar

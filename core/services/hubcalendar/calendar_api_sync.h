// The hub's copy of the provider calendars of an OAuth account: one pass
// refreshes the account's calendar list, retires calendars that are no
// longer synced, syncs each chosen calendar (incrementally by the
// provider's token, with a full listing of the window once a day) and
// keeps the account's state with its back-off. A calendar whose events the
// account may not read but whose busy times it may is kept as "Busy"
// blocks built from the provider's free/busy answer.
//
// Provider rows are never deleted: a removed or stale event is cancelled,
// which gives it a new revision, so devices learn of it through the change
// feed.
//
// The syncer holds no lock and no state between runs; its callers run one
// pass per account at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/calendarapi/calendarapi.h"
#include "core/db/accounts/accounts.h"
#include "core/db/calendar/lists.h"
#include "core/db/calendar/provider.h"
#include "core/db/calendar/sync_state.h"
#include "core/db/sqlite/database.h"

namespace kestiva::services::hubcalendar {

struct CalendarAPISyncReport {
  bool Skipped = false;
  std::string State;
  int Synced = 0;
  int Failed = 0;
  int64_t Changed = 0;
};

class CalendarAPISyncer {
 public:
  db::Database* DB = nullptr;
  std::function<TimePoint()> Now;  // unset: the real clock

  // One account pass; `force` passes the back-off gate. The report is
  // filled on failure too (what the pass did before it failed).
  Error SyncAccount(const Context& ctx, int64_t account_id, calendarapi::Provider& provider, bool force,
                    CalendarAPISyncReport* report);
  // One stored calendar after the provider announced a change on it; no
  // back-off gate, no list refresh, no account row written.
  Error SyncOneCalendar(const Context& ctx, int64_t account_id, calendarapi::Provider& provider,
                        const std::string& calendar_id, CalendarAPISyncReport* report);

  TimePoint now() const;

 private:
  Error syncCalendars(const Context& ctx, int64_t account_id, calendarapi::Provider& provider,
                      CalendarAPISyncReport* report);
};

// Shared with the push channels, the event writes and the replies.
Result<std::vector<calendarapi::Calendar>> SyncedCalendars(db::Database& db, int64_t account_id);
// Primary first, then the calendars the user switched on, then the rest,
// each in the provider's order; at most 25.
std::vector<calendarapi::Calendar> calendarsToSync(const std::vector<calendarapi::Calendar>& calendars,
                                                   const std::set<std::string>& hidden,
                                                   const std::set<std::string>& shown);
// False: the event cannot be stored (no UID, or no start).
bool apiEventRow(int64_t account_id, const std::string& provider, const std::string& calendar_id, TimePoint now,
                 const calendarapi::Event& ev, db::APICalendarRow* out);
std::vector<db::CalendarListEntry> calendarListEntries(const std::string& provider,
                                                       const std::vector<calendarapi::Calendar>& calendars);
Result<calendarapi::SyncResult> busyBlocks(const Context& ctx, calendarapi::FreeBusyReader& reader, TimePoint now,
                                           const calendarapi::Calendar& cal);
// The account's own address first (trimmed, lower-cased), then its other
// own addresses in byte order.
std::vector<std::string> CalendarOwnAddressList(db::Database& db, const db::Account& account);

// 15 minutes doubled per further failure, at most 6 hours.
Duration calendarAPIBackoff(int failures);
// 0 primary, 1 owner or writer, 2 otherwise: lower holds a shared event.
int calendarRank(const calendarapi::Calendar& cal);

// A failure kept on one calendar: its state ("error", "needs_reconsent")
// and the underlying error, which stays reachable by Is.
Error calendarFailure(std::string state, Error err);
// The contained state of a calendar's failure, or "" when the failure
// ends the account pass.
std::string calendarFailureState(const Error& err);
std::string calendarFailureText(const std::string& state, const Error& err);

}  // namespace kestiva::services::hubcalendar

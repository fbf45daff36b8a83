// Provider rows: the events of the providers' own calendars (Google
// Calendar, Microsoft Graph) in calendar_events, with a content fingerprint
// that lets an unchanged listing write nothing, and a store-wide revision
// that stamps every change. Devices that mirror a hub pull the hub's
// provider rows in revision order (the change feed) and write them into
// their own store.
//
// Revisions: every write transaction opens a counter at the largest stored
// revision plus one; each inserted or changed row takes the next value, an
// unchanged row keeps its own and spends none. Every write of the store
// runs on one connection, so later transactions hand out larger revisions
// and a device paging by revision misses nothing; the feed never splits one
// revision between pages.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/calendar/calendar.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// One provider row as written and as read back. When written, its Rev,
// SourceEmailID, Method and recurrence fields are ignored and its event's
// API block is unused.
struct APICalendarRow {
  CalendarEvent Event;
  std::string APISource;
  std::string APICalendarID;
  std::string APIEventID;
  std::vector<APICalendarAttendee> Attendees;
  int64_t Rev = 0;
  std::string Description;
  std::string VideoURL;
  bool Transparent = false;
  bool OrganizerSelf = false;
  std::string Reminders;
};

// The row's fingerprint: 32 hex characters of a SHA-256 over its content.
std::string apiRowHash(const APICalendarRow& row);

// Inserts or rewrites the rows (an unchanged row is left exactly as it is)
// and records the answers of the other attendees of changed rows. Returns
// the number of rows inserted or changed.
//
// With `keep_cancelled_since` (an RFC 3339 time as the store writes it), a
// row whose event was cancelled here in the row's calendar at or after that
// time is left out: a device's delete made while a pass was listing stays.
// The test runs inside the write's transaction, so a cancellation that
// commits while the rows wait for the write connection is seen too.
Result<int64_t> UpsertAPICalendarRows(Database& db, const std::vector<APICalendarRow>& rows,
                                      const std::string& keep_cancelled_since = "");

// Cancellations: each changed row gets cancelled, status "CANCELLED", an
// empty fingerprint and a fresh revision; rows already cancelled are left.
// Returns the number of rows cancelled.
//
// The rows of those event ids in any calendar; one revision per id.
Result<int64_t> CancelAPICalendarEvents(Database& db, int64_t account_id, const std::string& provider,
                                        const std::vector<std::string>& event_ids);
// The same within one calendar.
Result<int64_t> CancelAPICalendarEventsIn(Database& db, int64_t account_id, const std::string& provider,
                                          const std::string& calendar_id, const std::vector<std::string>& event_ids);
// Of every event id that several live rows of the calendar hold, the rows
// below the id's highest revision; a revision each.
Result<int64_t> CancelSupersededAPICalendarRows(Database& db, int64_t account_id, const std::string& provider,
                                                const std::string& calendar_id);
// Every live row of the calendar not linked to an invitation message; a
// revision each.
Result<int64_t> CancelAPICalendar(Database& db, int64_t account_id, const std::string& provider,
                                  const std::string& calendar_id);

// UID "\0" recurrence id -> the other calendar that holds that key.
Result<std::map<std::string, std::string>> APICalendarKeysHeldElsewhere(Database& db, int64_t account_id,
                                                                        const std::string& provider,
                                                                        const std::string& calendar_id);
// Event ids of live rows starting in [from, to).
Result<std::vector<std::string>> ListAPICalendarEventIDs(Database& db, int64_t account_id, const std::string& provider,
                                                         const std::string& calendar_id, const std::string& from,
                                                         const std::string& to);
// Event ids of live rows that begin with the series id and "_", compared
// byte for byte.
Result<std::vector<std::string>> ListAPICalendarSeriesEventIDs(Database& db, int64_t account_id,
                                                               const std::string& provider,
                                                               const std::string& calendar_id,
                                                               const std::string& series_id);

// The change feed: the account's provider rows above the cursor revision,
// by revision, UID and recurrence id, at most `limit` (outside 1..1000:
// 500) and then every row sharing the last one's revision. Cancelled rows
// come as rows with Cancelled set. Rows never name a local message.
Result<std::vector<APICalendarRow>> ListAPICalendarChanges(Database& db, int64_t account_id, int64_t cursor, int limit);
// The account's highest provider revision; 0 when none.
Result<int64_t> APICalendarHead(Database& db, int64_t account_id);
// The highest revision of the whole table; 0 when empty.
Result<int64_t> MaxAPICalendarRev(Database& db);

// The row of that event id, live rows first, then the newest revision.
Result<std::optional<APICalendarRow>> GetAPICalendarRowByEventID(Database& db, int64_t account_id,
                                                                  const std::string& provider,
                                                                  const std::string& event_id);
// The live provider rows of the UID, by recurrence id.
Result<std::vector<APICalendarRow>> ListAPICalendarRowsByUID(Database& db, int64_t account_id, const std::string& uid);

}  // namespace kestiva::db

// Invitation ingest bookkeeping: per message, whether its calendar parts
// were read and how it went, so that each message is read once, a failed
// read is retried at most three times, and the message view can tell
// whether a message has been looked at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/calendar/calendar.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct CalendarCandidate {
  std::string EmailID;
  int64_t AccountID = 0;
  int64_t FolderID = 0;
  std::string Timestamp;
  std::string AttachmentMetadata;  // '' when NULL
  int Attempts = 0;                // error marks so far
};

// Messages that may carry a calendar part (an attachment list naming
// text/calendar, application/ics, text/x-vcalendar, .ics or an attached
// message, or the calendar tab), outside spam, junk, trash
// and blocked folders, never read or failed fewer than three times, from
// `since` on when given, other than those in `skip` (the ones a pass has
// read already); newest first, default limit 50.
Result<std::vector<CalendarCandidate>> ListCalendarCandidates(Database& db, const AccountScope& accounts,
                                                              const std::string& since, int limit,
                                                              const std::vector<std::string>& skip = {});
// Records a read: the state as the caller names it, the events it changed,
// and a detail of at most 500 bytes. An "error" counts as a failed attempt
// when `attempt_spent`; a read that never reached its server (the server
// away, or asking to be tried later) leaves the count as it was, so the
// message is read again once the server is back.
Error MarkCalendarPart(Database& db, const std::string& email_id, int64_t account_id, const std::string& state,
                       int64_t events, const std::string& error, bool attempt_spent = true);

struct CalendarPart {
  std::string state;
  bool found = false;
};
Result<CalendarPart> CalendarPartState(Database& db, const std::string& email_id);

}  // namespace kestiva::db

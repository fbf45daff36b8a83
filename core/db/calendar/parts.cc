// Invitation ingest bookkeeping; see parts.h.
#include "core/db/calendar/parts.h"

#include "core/db/calendar/internal.h"

namespace kestiva::db {

// Picks the messages whose calendar content still has to be read and records how each read went in
// email_calendar_parts, one row per message id. The listing joins that table, so what
// MarkCalendarPart writes decides whether a message comes back: no row means unread, state 'error'
// with fewer than three attempts means retry, and other marks drop it. CalendarPartState answers
// from the same row for a single message.
Result<std::vector<CalendarCandidate>> ListCalendarCandidates(Database& db, const AccountScope& accounts,
                                                              const std::string& since, int limit,
                                                              const std::vector<std::string>& skip) {
  Args args;
  // The `?` marks bind by position, so values are pushed in the order their clauses join the text:
  // account scope, since, skip, then the limit.
  std::string where = AccountCondition(accounts, "e.", args);
  where +=
      " AND e.is_deleted = 0 AND (lower(COALESCE(e.attachment_metadata, '')) LIKE '%text/calendar%' OR "
      "lower(COALESCE(e.attachment_metadata, '')) LIKE '%.ics%' OR "
      "lower(COALESCE(e.attachment_metadata, '')) LIKE '%application/ics%' OR "
      "lower(COALESCE(e.attachment_metadata, '')) LIKE '%text/x-vcalendar%' OR "
      "lower(COALESCE(e.attachment_metadata, '')) LIKE '%message/rfc822%' OR e.split_inbox_id = 'calendar') "
      "AND NOT EXISTS (SELECT 1 FROM folders f WHERE f.id = e.folder_id AND (f.folder_type IN ('spam', 'junk', "
      "'trash', 'blocked') OR lower(f.remote_name) = 'blocked')) "
      "AND (p.email_id IS NULL OR (p.state = 'error' AND p.attempts < 3))";
  if (!since.empty()) {
    where += " AND e.timestamp >= ?";
    args.push_back(since);
  }
  if (!skip.empty()) {
    where += " AND e.id NOT IN (";
    for (size_t i = 0; i < skip.size(); ++i) {
      where += i ? ", ?" : "?";
      args.push_back(skip[i]);
    }
    where += ")";
  }
  args.push_back(int64_t{limit > 0 ? limit : 50});
  auto rows = db.Query(
      "SELECT e.id, e.account_id, e.folder_id, e.timestamp, COALESCE(e.attachment_metadata, ''), "
      "COALESCE(p.attempts, 0) FROM emails e LEFT JOIN email_calendar_parts p ON p.email_id = e.id WHERE " +
          where + " ORDER BY e.timestamp DESC LIMIT ?",
      args);
  if (!rows) return Fail(Wrap("list calendar candidates", rows.error()));
  std::vector<CalendarCandidate> out;
  while (rows->Next()) {
    out.push_back({rows->Text(0), rows->Int64(1), rows->Int64(2), rows->Text(3), rows->Text(4), rows->Int(5)});
  }
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

Error MarkCalendarPart(Database& db, const std::string& email_id, int64_t account_id, const std::string& state,
                       int64_t events, const std::string& error, bool attempt_spent) {
  if (email_id.empty()) return Error::New("mark calendar part: emailID required");
  // Stays NULL when no error text is given, which on conflict also clears the detail of an earlier
  // failure.
  std::optional<std::string> detail;
  if (!error.empty()) detail = CutText(error, 500);
  // The conflict branch adds this 0 or 1 to the stored count. With 2 attempts stored, a spent
  // error makes 3 and ends the retries, while an unspent one leaves 2 and the message stays
  // listed. A later success adds 0, so old failures stay counted.
  int64_t failed = state == "error" && attempt_spent ? 1 : 0;
  auto r = db.Exec(
      "INSERT INTO email_calendar_parts (email_id, account_id, state, events, attempts, error, parsed_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (email_id) DO UPDATE SET state = excluded.state, "
      "events = excluded.events, error = excluded.error, parsed_at = excluded.parsed_at, "
      "attempts = email_calendar_parts.attempts + excluded.attempts",
      {email_id, account_id, state, events, failed, detail, FormatCalendarTime(db.clock().Now())});
  if (!r) return Wrap("mark calendar part", r.error());
  return Error();
}

Result<CalendarPart> CalendarPartState(Database& db, const std::string& email_id) {
  Row r = db.QueryRow("SELECT state FROM email_calendar_parts WHERE email_id = ?", {email_id});
  // A missing row is an answer, not a failure: `found` stays false and tells an unmarked message
  // from a marked one.
  if (Is(r.Err(), kErrNoRows)) return CalendarPart{};
  if (!r.ok()) return Fail(Wrap("calendar part state", r.Err()));
  return CalendarPart{r.Text(0), true};
}

}  // namespace kestiva::db

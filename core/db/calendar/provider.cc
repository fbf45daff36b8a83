// Provider rows, cancellations, lookups and the change feed; see provider.h.
#include "core/db/calendar/provider.h"

#include <openssl/sha.h>

#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "core/base/text.h"
#include "core/db/calendar/internal.h"

namespace kestiva::db {

namespace {

// Writes provider events into calendar_events, cancels them there and reads them back as
// APICalendarRow values. Upserts and cancellations each run in one write transaction that opens a
// revision counter, stamps the rows it changes and moves the counter on only after a statement
// that changed something. The fingerprint from apiRowHash lets an upsert pass over unchanged rows,
// and a cancellation blanks it so that a later upsert of the event takes effect again.
// ListAPICalendarChanges then pages through the stamped rows by revision, cancelled ones included.
const char* Bool(bool b) { return b ? "true" : "false"; }

// Two lowercase digits per byte, high half first: 0xA7 becomes "a7", so n bytes give 2n
// characters.
std::string Hex(const unsigned char* d, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// The feed's columns: the row reader's and the revision.
std::string FeedCols() { return std::string(kCalendarEventCols) + ", api_rev"; }

// Turns one feed row into the exchange form: the shared reader fills the event with its API block,
// and the provider fields are then moved out to the top level of APICalendarRow.
APICalendarRow RowFrom(const Rows& r) {
  APICalendarRow row;
  row.Event = scanCalendarEvent(r);
  // api_rev is the column FeedCols appends after the shared list, so this index must equal the
  // number of columns in kCalendarEventCols. A column added there shifts it.
  row.Rev = r.Int64(36);
  CalendarEventAPI& api = row.Event.API;
  row.APISource = std::move(api.Source);
  row.APICalendarID = std::move(api.CalendarID);
  row.APIEventID = std::move(api.EventID);
  row.Attendees = std::move(api.Attendees);
  row.Description = std::move(api.Description);
  row.VideoURL = std::move(api.VideoURL);
  row.Transparent = api.Transparent;
  row.OrganizerSelf = api.OrganizerSelf;
  row.Reminders = std::move(api.Reminders);
  // Must follow the moves above, since `api` refers into row.Event. The reset leaves the provider
  // fields in one place only and replaces the moved-from strings, whose content is unspecified.
  api = CalendarEventAPI();
  // Rows travel to other devices: a local message id means nothing there.
  row.Event.SourceEmailID.reset();
  return row;
}

// Runs on the connection it is handed, so a caller can place several reads in one transaction, as
// ListAPICalendarChanges does. The condition goes into the SQL as it stands and may carry ORDER BY
// and LIMIT; values belong in `args`.
Result<std::vector<APICalendarRow>> queryAPICalendarChanges(Conn& c, const std::string& condition_and_order,
                                                            const Args& args, const char* what) {
  auto rows = c.Query("SELECT " + FeedCols() + " FROM calendar_events WHERE " + condition_and_order, args);
  if (!rows) return Fail(Wrap(what, rows.error()));
  std::vector<APICalendarRow> out;
  while (rows->Next()) out.push_back(RowFrom(*rows));
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

Result<std::vector<APICalendarRow>> QueryRows(Database& db, const std::string& condition_and_order, const Args& args,
                                              const char* what) {
  Result<std::vector<APICalendarRow>> out;
  // A failed query travels in `out`, while the lambda itself reports success. `err` therefore
  // covers only trouble in getting or using the read connection.
  Error err = db.WithReadConn(Context::Background(), [&](Conn& c) -> Error {
    out = queryAPICalendarChanges(c, condition_and_order, args, what);
    return Error();
  });
  if (err) return Fail(Wrap(what, err));
  return out;
}

// Collects the first column of each row, in the order the statement yields them.
Result<std::vector<std::string>> Texts(Database& db, const std::string& sql, const Args& args, const char* what) {
  auto rows = db.Query(sql, args);
  if (!rows) return Fail(Wrap(what, rows.error()));
  std::vector<std::string> out;
  while (rows->Next()) out.push_back(rows->Text(0));
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

// Cancels the rows of each non-empty event id under `condition`, one
// statement per id; a statement that changed rows spends one revision.
Result<int64_t> CancelByIDs(Database& db, const std::vector<std::string>& ids, const std::string& condition,
                            const Args& base_args) {
  // Empty ids are dropped because rows without an event id store an empty string, and such an id
  // would cancel all of those rows under the condition at once.
  std::vector<std::string> kept;
  for (const std::string& id : ids) {
    if (!id.empty()) kept.push_back(id);
  }
  if (ids.empty()) return int64_t{0};
  int64_t cancelled = 0;
  Error err = db.WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
    // The empty api_hash matters later: a computed fingerprint has 32 characters and never equals
    // it, so an upsert that brings the event again passes the hash test and can revive the row.
    // The `cancelled = 0` test keeps rows cancelled earlier from getting a new time and revision.
    auto stmt = tx.Cached(
        "UPDATE calendar_events SET cancelled = 1, status = 'CANCELLED', api_hash = '', updated_at = ?, api_rev = ? "
        "WHERE cancelled = 0 AND " +
        condition + " AND api_event_id = ?");
    if (!stmt) return Wrap("cancel api calendar events: prepare", stmt.error());
    auto counter = newAPIRevCounter(tx);
    if (!counter) return Wrap("cancel api calendar events", counter.error());
    std::string now = FormatCalendarTime(db.clock().Now());
    for (const std::string& id : kept) {
      // The order follows the placeholders: time and revision from SET, the values of `condition`,
      // then the event id.
      Args args = {now, counter->next};
      args.insert(args.end(), base_args.begin(), base_args.end());
      args.push_back(id);
      auto r = stmt->Exec(args);
      if (!r) return Wrap("cancel api calendar event " + id, r.error());
      // The counter moves once per statement, not per row. With next at 41, an id held by two rows
      // stamps both with 41, an id that matches nothing spends no value, and the id after it gets
      // 42. The feed has to cope with such shared revisions.
      if (r->rows_affected > 0) {
        ++counter->next;
        cancelled += r->rows_affected;
      }
    }
    return Error();
  });
  if (err) return Fail(err);
  return cancelled;
}

// Cancels the rows whose rowids `list_sql` reads, a revision each. The
// error texts start with `what`.
Result<int64_t> CancelListed(Database& db, const std::string& what, const std::string& list_sql, const Args& args) {
  int64_t cancelled = 0;
  Error err = db.WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
    auto rows = tx.Query(list_sql, args);
    if (!rows) return Wrap(what + ": list", rows.error());
    // The rowids are read in full and the cursor is closed before the first update, so the list is
    // settled on the table as it stood. For superseded rows this matters, because their selection
    // compares revisions that the updates below change.
    std::vector<int64_t> ids;
    while (rows->Next()) ids.push_back(rows->Int64(0));
    if (Error e = rows->Err()) return Wrap(what + ": scan", e);
    rows->Close();
    // Nothing to cancel ends the transaction before a statement is prepared or a counter opened.
    if (ids.empty()) return Error();
    auto stmt = tx.Cached(
        "UPDATE calendar_events SET cancelled = 1, status = 'CANCELLED', api_hash = '', updated_at = ?, api_rev = ? "
        "WHERE rowid = ? AND cancelled = 0");
    if (!stmt) return Wrap(what + ": prepare", stmt.error());
    auto counter = newAPIRevCounter(tx);
    if (!counter) return Wrap(what, counter.error());
    std::string now = FormatCalendarTime(db.clock().Now());
    for (int64_t id : ids) {
      auto r = stmt->Exec({now, counter->next, id});
      if (!r) return Wrap(what + ": update", r.error());
      // Each statement addresses one rowid, so here every cancelled row gets a revision of its
      // own, in the order of the list.
      if (r->rows_affected > 0) {
        ++counter->next;
        cancelled += r->rows_affected;
      }
    }
    return Error();
  });
  if (err) return Fail(err);
  return cancelled;
}

// The rows of `rows` whose event was cancelled in the row's calendar at or
// after `since`, by index; one query per calendar, on the transaction's own
// connection.
Result<std::set<size_t>> CancelledSince(Tx& tx, const std::vector<APICalendarRow>& rows, const std::string& since) {
  using Calendar = std::tuple<int64_t, std::string, std::string>;
  // The first loop creates one entry per distinct account, source and calendar, the second fills
  // it with event ids. A batch of 500 rows from two calendars thus costs two queries.
  std::map<Calendar, std::set<std::string>> cancelled;
  for (const APICalendarRow& row : rows) {
    cancelled.try_emplace(Calendar{row.Event.AccountID, row.APISource, row.APICalendarID});
  }
  for (auto& [cal, ids] : cancelled) {
    // Cancelled rows without an event id are left out, so an incoming row with an empty id matches
    // nothing here. The time test is inclusive: a cancellation stamped exactly at `since` counts.
    auto got = tx.Query(
        "SELECT api_event_id FROM calendar_events WHERE account_id = ? AND api_source = ? AND api_calendar_id = ? AND "
        "cancelled = 1 AND api_event_id <> '' AND updated_at >= ?",
        {std::get<0>(cal), std::get<1>(cal), std::get<2>(cal), since});
    if (!got) return Fail(Wrap("list api calendar events cancelled since", got.error()));
    while (got->Next()) ids.insert(got->Text(0));
    if (Error e = got->Err()) return Fail(e);
  }
  std::set<size_t> out;
  for (size_t i = 0; i < rows.size(); ++i) {
    const APICalendarRow& row = rows[i];
    // The lookup finds an entry made by the first loop, since that loop saw the same rows. Results
    // are indexes into `rows`, which stay valid only while the caller leaves the vector as it is.
    if (cancelled[{row.Event.AccountID, row.APISource, row.APICalendarID}].count(row.APIEventID)) out.insert(i);
  }
  return out;
}

}  // namespace

// Joins the content fields in a fixed order and hashes the text. Account, UID and recurrence id
// are absent because they form the key the row is stored under; the update time and revision are
// absent too, so a new time alone does not count as a change. Altering the order, the separators
// or the text of a field changes the stored fingerprints' counterparts and makes the next upsert
// rewrite otherwise unchanged rows.
std::string apiRowHash(const APICalendarRow& row) {
  const CalendarEvent& e = row.Event;
  std::string text;
  // A NUL goes before each field but the first, so text cannot slide between neighbours: summary
  // "ab" with location "c" hashes differently from "a" with "bc".
  auto add = [&](const std::string& v, bool first = false) {
    if (!first) text.push_back('\0');
    text += v;
  };
  add(std::to_string(e.Sequence), true);
  add(e.DTStamp);
  add(e.Status);
  add(Bool(e.Cancelled));
  add(e.Summary);
  add(e.Location);
  add(e.OrganizerEmail);
  add(e.OrganizerName);
  add(e.StartKind);
  add(e.StartTZID);
  add(Bool(e.TZKnown));
  add(e.StartLocal);
  add(e.EndLocal);
  add(e.StartUTC.value_or(""));
  add(e.EndUTC.value_or(""));
  add(Bool(e.AllDay));
  add(e.MyPartStat);
  add(row.APICalendarID);
  add(row.APIEventID);
  // An empty list enters the hash as "null", although the upsert stores "[]" in the column. The
  // two spellings are independent, and changing this one would change the fingerprint of every row
  // without attendees.
  add(row.Attendees.empty() ? "null" : AttendeesJSON(row.Attendees));
  // These four enter together or not at all. A row with none of them set hashes as if the fields
  // did not exist; once one is set, the others join with their empty or false values so that
  // positions stay fixed.
  if (!row.Description.empty() || !row.VideoURL.empty() || row.Transparent || row.OrganizerSelf) {
    add(row.Description);
    add(row.VideoURL);
    add(Bool(row.Transparent));
    add(Bool(row.OrganizerSelf));
  }
  if (!row.Reminders.empty()) add("r" + row.Reminders);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Only the first 16 of the digest's 32 bytes are kept, which gives the 32 hex characters.
  return Hex(digest, 16);
}

Result<int64_t> UpsertAPICalendarRows(Database& db, const std::vector<APICalendarRow>& rows,
                                      const std::string& keep_cancelled_since) {
  if (rows.empty()) return int64_t{0};
  // The numbered parameters let the subquery reuse ?1 and ?2: a new row takes over the message
  // link of any row with the same account and UID, so an occurrence stays tied to its invitation.
  // On conflict an existing link wins, an empty own answer leaves the stored one, and the
  // recurrence fields are blanked. The final WHERE lets the update through only for a row without
  // a provider source yet or with another fingerprint; otherwise no row is affected.
  static const std::string kRow =
      "INSERT INTO calendar_events (account_id, ical_uid, recurrence_id, sequence, dtstamp, method, status, "
      "cancelled, summary, location, organizer_email, organizer_name, start_kind, start_tzid, tz_known, start_local, "
      "end_local, start_utc, end_utc, all_day, rrule, exdates, rdates, recurrence_range, my_partstat, "
      "source_email_id, updated_at, api_source, api_calendar_id, api_event_id, api_attendees, api_hash, api_rev, "
      "api_description, api_video_url, api_transparent, api_organizer_self, api_reminders) "
      "VALUES (?1, ?2, ?3, ?4, ?5, '', ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, '', '', '', "
      "'', ?20, (SELECT source_email_id FROM calendar_events WHERE account_id = ?1 AND ical_uid = ?2 AND "
      "source_email_id IS NOT NULL LIMIT 1), ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32) "
      "ON CONFLICT (account_id, ical_uid, recurrence_id) DO UPDATE SET "
      "sequence = excluded.sequence, dtstamp = excluded.dtstamp, status = excluded.status, "
      "cancelled = excluded.cancelled, summary = excluded.summary, location = excluded.location, "
      "organizer_email = excluded.organizer_email, organizer_name = excluded.organizer_name, "
      "start_kind = excluded.start_kind, start_tzid = excluded.start_tzid, tz_known = excluded.tz_known, "
      "start_local = excluded.start_local, end_local = excluded.end_local, start_utc = excluded.start_utc, "
      "end_utc = excluded.end_utc, all_day = excluded.all_day, rrule = '', exdates = '', rdates = '', "
      "recurrence_range = '', "
      "my_partstat = CASE WHEN excluded.my_partstat <> '' THEN excluded.my_partstat ELSE calendar_events.my_partstat "
      "END, source_email_id = COALESCE(calendar_events.source_email_id, excluded.source_email_id), "
      "updated_at = excluded.updated_at, api_source = excluded.api_source, api_calendar_id = "
      "excluded.api_calendar_id, api_event_id = excluded.api_event_id, api_attendees = excluded.api_attendees, "
      "api_hash = excluded.api_hash, api_description = excluded.api_description, api_video_url = "
      "excluded.api_video_url, api_transparent = excluded.api_transparent, api_organizer_self = "
      "excluded.api_organizer_self, "
      // An unknown list (an event write's answer, an older hub) never erases
      // a known one.
      "api_reminders = CASE WHEN excluded.api_reminders <> '' THEN excluded.api_reminders ELSE "
      "calendar_events.api_reminders END, api_rev = excluded.api_rev "
      "WHERE calendar_events.api_source = '' OR calendar_events.api_hash <> excluded.api_hash";
  // The user's own answer (is_self = 1) is never overwritten here. For others the higher sequence
  // wins, and at equal sequence the later or same dtstamp: with sequence 2 stored, an incoming 1
  // is ignored and an incoming 2 with the same dtstamp replaces it. The message link of an
  // existing reply is left alone.
  static const std::string kReply =
      "INSERT INTO calendar_event_replies (account_id, ical_uid, recurrence_id, attendee_email, attendee_name, "
      "partstat, sequence, dtstamp, is_self, source_email_id, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, NULL, ?) "
      "ON CONFLICT (account_id, ical_uid, recurrence_id, attendee_email) DO UPDATE SET "
      "attendee_name = excluded.attendee_name, partstat = excluded.partstat, sequence = excluded.sequence, "
      "dtstamp = excluded.dtstamp, updated_at = excluded.updated_at "
      "WHERE calendar_event_replies.is_self = 0 AND (excluded.sequence > calendar_event_replies.sequence OR "
      "(excluded.sequence = calendar_event_replies.sequence AND excluded.dtstamp >= calendar_event_replies.dtstamp))";
  int64_t changed = 0;
  Error err = db.WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
    auto row_stmt = tx.Cached(kRow);
    if (!row_stmt) return Wrap("upsert api calendar rows: prepare", row_stmt.error());
    auto reply_stmt = tx.Cached(kReply);
    if (!reply_stmt) return Wrap("upsert api calendar rows: prepare replies", reply_stmt.error());
    // Holds positions in `rows`, so the write loop below has to walk the same vector by index.
    std::set<size_t> kept_cancelled;
    if (!keep_cancelled_since.empty()) {
      auto got = CancelledSince(tx, rows, keep_cancelled_since);
      if (!got) return Wrap("upsert api calendar rows", got.error());
      kept_cancelled = std::move(*got);
    }
    auto counter = newAPIRevCounter(tx);
    if (!counter) return Wrap("upsert api calendar rows", counter.error());
    std::string batch_time = FormatCalendarTime(db.clock().Now());
    for (size_t i = 0; i < rows.size(); ++i) {
      const APICalendarRow& row = rows[i];
      const CalendarEvent& e = row.Event;
      // Rows lacking an account, UID or source are passed over without an error and do not count
      // as changed. The first two belong to the row's key, and an empty source would mark it as no
      // provider row at all.
      if (e.AccountID == 0 || e.ICalUID.empty() || row.APISource.empty() || kept_cancelled.count(i)) continue;
      // A row that brings its own update time keeps it; the others share one time for the whole
      // batch.
      std::string updated = e.UpdatedAt.empty() ? batch_time : e.UpdatedAt;
      std::string attendees = row.Attendees.empty() ? "[]" : AttendeesJSON(row.Attendees);
      auto r = row_stmt->Exec({e.AccountID, e.ICalUID, e.RecurrenceID, e.Sequence, e.DTStamp, e.Status, e.Cancelled,
                               e.Summary, e.Location, e.OrganizerEmail, e.OrganizerName, e.StartKind, e.StartTZID,
                               e.TZKnown, e.StartLocal, e.EndLocal, e.StartUTC, e.EndUTC, e.AllDay, e.MyPartStat,
                               updated, row.APISource, row.APICalendarID, row.APIEventID, attendees, apiRowHash(row),
                               counter->next, row.Description, row.VideoURL, row.Transparent, row.OrganizerSelf,
                               row.Reminders});
      if (!r) return Wrap("upsert api calendar row " + e.ICalUID, r.error());
      // No affected row means the fingerprint matched. Leaving here spends no revision and also
      // skips the replies, so answers are written only along with a changed row.
      if (r->rows_affected <= 0) continue;
      ++counter->next;
      ++changed;
      for (const APICalendarAttendee& a : row.Attendees) {
        // The user's own entry is left out because these replies are stored with is_self 0, and an
        // entry without an address would have no usable key.
        if (a.Self || a.Email.empty()) continue;
        // Only real answers become replies; an attendee who has not responded leaves an earlier
        // recorded answer in place.
        if (a.PartStat != "ACCEPTED" && a.PartStat != "DECLINED" && a.PartStat != "TENTATIVE") continue;
        // The address is part of the conflict key, so it is lowercased to let "Ann@x" and "ann@x"
        // meet in one reply row.
        auto rr = reply_stmt->Exec({e.AccountID, e.ICalUID, e.RecurrenceID, ToLowerASCII(a.Email), a.Name, a.PartStat,
                                    e.Sequence, e.DTStamp, updated});
        if (!rr) return Wrap("upsert api calendar reply " + e.ICalUID, rr.error());
      }
    }
    return Error();
  });
  if (err) return Fail(err);
  return changed;
}

// With no calendar in the condition, copies of one event in two calendars are cancelled by the
// same statement and share a revision.
Result<int64_t> CancelAPICalendarEvents(Database& db, int64_t account_id, const std::string& provider,
                                        const std::vector<std::string>& event_ids) {
  return CancelByIDs(db, event_ids, "account_id = ? AND api_source = ?", {account_id, provider});
}

// The base values must follow the order of the placeholders in the condition; the event id is
// appended behind them by CancelByIDs.
Result<int64_t> CancelAPICalendarEventsIn(Database& db, int64_t account_id, const std::string& provider,
                                          const std::string& calendar_id, const std::vector<std::string>& event_ids) {
  return CancelByIDs(db, event_ids, "account_id = ? AND api_source = ? AND api_calendar_id = ?",
                     {account_id, provider, calendar_id});
}

// "+d.api_rev" keeps SQLite off the (account_id, api_rev) index for the
// MAX: walking it back per row made a pass over an account of 50,000 rows
// quadratic; the event-id index finds each row's newest copy directly.
Result<int64_t> CancelSupersededAPICalendarRows(Database& db, int64_t account_id, const std::string& provider,
                                                const std::string& calendar_id) {
  // The comparison is strict, so the newest copy stays. Live copies of one id at revisions 10, 12
  // and 15 lose 10 and 12; a single copy equals its own maximum and is not listed. Rows without an
  // event id are excluded, as they would otherwise count as copies of each other.
  return CancelListed(
      db, "cancel superseded api rows",
      "SELECT c.rowid FROM calendar_events c WHERE c.account_id = ? AND c.api_source = ? AND c.api_calendar_id = ? "
      "AND c.cancelled = 0 AND c.api_event_id <> '' AND c.api_rev < (SELECT MAX(+d.api_rev) FROM calendar_events d "
      "WHERE d.account_id = c.account_id AND d.api_source = c.api_source AND d.api_calendar_id = c.api_calendar_id "
      "AND d.cancelled = 0 AND d.api_event_id = c.api_event_id) ORDER BY c.rowid",
      {account_id, provider, calendar_id});
}

// Rows with a source_email_id came from or were linked to an invitation message, and they outlive
// the calendar's removal.
Result<int64_t> CancelAPICalendar(Database& db, int64_t account_id, const std::string& provider,
                                  const std::string& calendar_id) {
  return CancelListed(db, "cancel api calendar",
                      "SELECT rowid FROM calendar_events WHERE account_id = ? AND api_source = ? AND "
                      "api_calendar_id = ? AND cancelled = 0 AND source_email_id IS NULL ORDER BY rowid",
                      {account_id, provider, calendar_id});
}

Result<std::map<std::string, std::string>> APICalendarKeysHeldElsewhere(Database& db, int64_t account_id,
                                                                        const std::string& provider,
                                                                        const std::string& calendar_id) {
  // The table's unique key is account, UID and recurrence id, without the calendar. An event
  // present in two calendars thus has one row, and this map shows which other calendar of the
  // provider occupies it.
  auto rows = db.Query(
      "SELECT ical_uid, recurrence_id, api_calendar_id FROM calendar_events WHERE account_id = ? AND api_source = ? "
      "AND api_calendar_id <> ? AND cancelled = 0",
      {account_id, provider, calendar_id});
  if (!rows) return Fail(Wrap("api calendar keys held elsewhere", rows.error()));
  // The separator is built as a one-character string because the literal "\0" would convert to an
  // empty one. Callers must build their lookup keys the same way.
  std::map<std::string, std::string> out;
  while (rows->Next()) out[rows->Text(0) + std::string(1, '\0') + rows->Text(1)] = rows->Text(2);
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

// The start is inclusive and the end exclusive, so adjoining windows do not return an event twice.
// Rows without a UTC start fall outside every window.
Result<std::vector<std::string>> ListAPICalendarEventIDs(Database& db, int64_t account_id, const std::string& provider,
                                                         const std::string& calendar_id, const std::string& from,
                                                         const std::string& to) {
  return Texts(db,
               "SELECT api_event_id FROM calendar_events WHERE account_id = ? AND api_source = ? AND "
               "api_calendar_id = ? AND cancelled = 0 AND api_event_id <> '' AND start_utc IS NOT NULL AND "
               "start_utc >= ? AND start_utc < ?",
               {account_id, provider, calendar_id, from, to}, "list api calendar event ids");
}

Result<std::vector<std::string>> ListAPICalendarSeriesEventIDs(Database& db, int64_t account_id,
                                                               const std::string& provider,
                                                               const std::string& calendar_id,
                                                               const std::string& series_id) {
  // Without this test an empty series id would give the prefix "_" and pick up unrelated events.
  // Only the test trims; the prefix uses the id as passed.
  if (TrimSpace(series_id).empty()) return std::vector<std::string>();
  // A byte-for-byte prefix test: ids differing in letter case are other
  // events.
  std::string prefix = series_id + "_";
  // For series "abc" the prefix is "abc_" with length 4: "abc_1" matches, while "abc" and "abcd_1"
  // do not. LIKE would not do here, as it treats the underscore as a wildcard and ignores ASCII
  // case.
  return Texts(db,
               "SELECT api_event_id FROM calendar_events WHERE account_id = ? AND api_source = ? AND "
               "api_calendar_id = ? AND cancelled = 0 AND substr(api_event_id, 1, ?) = ?",
               {account_id, provider, calendar_id, static_cast<int64_t>(prefix.size()), prefix},
               "list api calendar series event ids");
}

// Reads a page in two steps: up to `limit` rows above the cursor, then the rest of the last
// revision. The caller can pass the last row's Rev as the next cursor, since no row of that
// revision is left behind.
Result<std::vector<APICalendarRow>> ListAPICalendarChanges(Database& db, int64_t account_id, int64_t cursor,
                                                           int limit) {
  // An out-of-range limit falls back to 500 instead of being clamped, so 5000 gives 500 and not
  // 1000.
  if (limit < 1 || limit > 1000) limit = 500;
  const char* what = "list api calendar changes";
  Result<std::vector<APICalendarRow>> out;
  // Both reads in one read transaction, so the rows that share the last
  // revision are the ones of the same snapshot.
  Error err = db.WithReadConn(Context::Background(), [&](Conn& c) -> Error {
    if (auto begin = c.Exec("BEGIN"); !begin) return begin.error();
    out = queryAPICalendarChanges(c,
                                  "account_id = ? AND api_source <> '' AND api_rev > ? ORDER BY api_rev, ical_uid, "
                                  "recurrence_id LIMIT ?",
                                  {account_id, cursor, int64_t{limit}}, what);
    // A page shorter than the limit already reached the end of the feed. A full one may have cut a
    // shared revision: with limit 2 and revisions 7, 8, 8, the first read returns 7 and 8, and the
    // next cursor of 8 would lose the other 8.
    if (out && static_cast<int>(out->size()) == limit) {
      const APICalendarRow& last = out->back();
      // Continues right behind the last row in the first query's order, by UID and then recurrence
      // id, so nothing is repeated. It has no LIMIT, which means a page can exceed the requested
      // size.
      auto rest = queryAPICalendarChanges(
          c,
          "account_id = ? AND api_source <> '' AND api_rev = ? AND (ical_uid > ? OR (ical_uid = ? AND recurrence_id > "
          "?)) ORDER BY ical_uid, recurrence_id",
          {account_id, last.Rev, last.Event.ICalUID, last.Event.ICalUID, last.Event.RecurrenceID}, what);
      if (!rest) {
        // The first rows are given up as well, because a page that ends inside a revision would
        // make the caller's next cursor skip the remainder.
        out = Fail(rest.error());
      } else {
        out->insert(out->end(), std::make_move_iterator(rest->begin()), std::make_move_iterator(rest->end()));
      }
    }
    // Reached after failed queries too, so the transaction opened above is ended before the
    // connection is let go. Query errors stay in `out`.
    Ignore(c.Exec("COMMIT"));
    return Error();
  });
  if (err) return Fail(Wrap(what, err));
  return out;
}

Result<int64_t> APICalendarHead(Database& db, int64_t account_id) {
  // Only provider rows count, to match the feed's own condition, so a device whose cursor equals
  // this value finds nothing new.
  Row r = db.QueryRow(
      "SELECT api_rev FROM calendar_events WHERE account_id = ? AND api_source <> '' ORDER BY api_rev DESC LIMIT 1",
      {account_id});
  if (Is(r.Err(), kErrNoRows)) return int64_t{0};
  if (!r.ok()) return Fail(Wrap("api calendar head", r.Err()));
  return r.Int64(0);
}

Result<int64_t> MaxAPICalendarRev(Database& db) {
  // An aggregate yields a row even on an empty table, so COALESCE supplies the 0 and no no-rows
  // case is needed. Account and source do not restrict it.
  Row r = db.QueryRow("SELECT COALESCE(MAX(api_rev), 0) FROM calendar_events");
  if (!r.ok()) return Fail(Wrap("max api calendar rev", r.Err()));
  return r.Int64(0);
}

Result<std::optional<APICalendarRow>> GetAPICalendarRowByEventID(Database& db, int64_t account_id,
                                                                  const std::string& provider,
                                                                  const std::string& event_id) {
  // `cancelled` sorts 0 before 1, so a live row at revision 5 is preferred to a cancelled one at
  // 9. Among equals the higher revision comes first.
  auto rows = QueryRows(db,
                        "account_id = ? AND api_source = ? AND api_event_id = ? ORDER BY cancelled, api_rev DESC "
                        "LIMIT 1",
                        {account_id, provider, event_id}, "list api calendar changes");
  if (!rows) return Fail(rows.error());
  // An unknown event id yields an empty optional, not an error; a cancelled row is still returned
  // with its flag set.
  if (rows->empty()) return std::optional<APICalendarRow>();
  return std::optional<APICalendarRow>(std::move(rows->front()));
}

// An event's row with an empty recurrence id sorts ahead of its occurrences. Rows known only from
// invitations have no source and are left out.
Result<std::vector<APICalendarRow>> ListAPICalendarRowsByUID(Database& db, int64_t account_id, const std::string& uid) {
  return QueryRows(db,
                   "account_id = ? AND ical_uid = ? AND api_source <> '' AND cancelled = 0 ORDER BY recurrence_id",
                   {account_id, uid}, "list api calendar changes");
}

}  // namespace kestiva::db

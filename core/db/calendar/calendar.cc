// Events and replies from mail and the user's answers; see calendar.h.
#include "core/db/calendar/calendar.h"

#include <chrono>

#include "core/base/json_text.h"
#include "core/base/text.h"
#include "core/db/calendar/internal.h"

namespace kestiva::db {

// The 27 columns stand in the order of ?1 to ?27 in UpsertCalendarEvents, where ?4 is the sequence
// and ?25 my_partstat. A column added or moved here has to be matched in that statement and its
// arguments. No entry may contain a comma, because prefixCols splits on them.
const char* const kCalendarBaseCols =
    "account_id, ical_uid, recurrence_id, sequence, dtstamp, method, status, cancelled, summary, location, "
    "organizer_email, organizer_name, start_kind, start_tzid, tz_known, start_local, end_local, start_utc, end_utc, "
    "all_day, rrule, exdates, rdates, recurrence_range, my_partstat, source_email_id, updated_at";
// Starts with the same 27 columns and adds the provider's own, which the upsert from mail does not
// fill.
const char* const kCalendarEventCols =
    "account_id, ical_uid, recurrence_id, sequence, dtstamp, method, status, cancelled, summary, location, "
    "organizer_email, organizer_name, start_kind, start_tzid, tz_known, start_local, end_local, start_utc, end_utc, "
    "all_day, rrule, exdates, rdates, recurrence_range, my_partstat, source_email_id, updated_at, api_source, "
    "api_calendar_id, api_event_id, api_attendees, api_description, api_video_url, api_transparent, "
    "api_organizer_self, api_reminders";
// Also the column list of the insert in UpsertCalendarReplies, whose 11 values follow this order.
const char* const kCalendarReplyCols =
    "account_id, ical_uid, recurrence_id, attendee_email, attendee_name, partstat, sequence, dtstamp, is_self, "
    "source_email_id, updated_at";

namespace {

// The columns with `my_partstat` read as the user's answer.
std::string WithUserAnswer(const char* columns, const std::string& alias) {
  // The alias carries its own dot, as in 'e.', so the column looked for is 'e.my_partstat'.
  std::string cols = prefixCols(columns, alias);
  const std::string stored = alias + "my_partstat";
  // The comma keeps a longer name with the same beginning from matching; the second search finds
  // the column when it is last in the list. The column must be present, since replace() throws
  // when given npos.
  size_t at = cols.find(stored + ",");
  if (at == std::string::npos) at = cols.find(stored);
  return cols.replace(at, stored.size(), UserAnswerOf(alias) + " AS my_partstat");
}

}  // namespace

// `a` is a table alias with its dot and must not be empty, or the names inside the subqueries
// would refer to the reply table itself. COALESCE tries the row's own reply, then the series'
// reply for an occurrence, then the stored my_partstat. For a row at sequence 2, a reply at
// sequence 2 counts and one at sequence 1 is passed over. An occurrence at sequence 3 takes a
// series answer of sequence 1 only if its dtstamp is not later than the answer's; a missing series
// row counts as sequence 0.
std::string UserAnswerOf(const std::string& a) {
  // A reply counts while its SEQUENCE is not below the row's: a change the
  // organiser numbered higher (a new time) is asked again, as the row's own
  // status then says. A whole series' answer, current for the series and
  // given when the occurrence stood as it stands now (or a provider
  // occurrence, which its provider keeps right), answers an occurrence
  // that has no current answer of its own.
  return "COALESCE((SELECT r.partstat FROM calendar_event_replies r WHERE r.account_id = " + a +
         "account_id AND r.ical_uid = " + a + "ical_uid AND r.recurrence_id = " + a +
         "recurrence_id AND r.is_self = 1 AND r.partstat NOT IN ('', 'NEEDS-ACTION') AND r.sequence >= " + a +
         "sequence ORDER BY r.updated_at DESC LIMIT 1), (SELECT s.partstat FROM calendar_event_replies s WHERE " + a +
         "recurrence_id <> '' AND s.account_id = " + a + "account_id AND s.ical_uid = " + a +
         "ical_uid AND s.recurrence_id = '' AND s.is_self = 1 AND s.partstat NOT IN ('', 'NEEDS-ACTION') AND (" + a +
         "api_source <> '' OR (s.sequence >= COALESCE((SELECT m.sequence FROM calendar_events m WHERE m.account_id = " +
         a + "account_id AND m.ical_uid = " + a + "ical_uid AND m.recurrence_id = ''), 0) AND (" + a +
         "sequence <= s.sequence OR " + a + "dtstamp <= s.dtstamp))) ORDER BY s.updated_at DESC LIMIT 1), " + a +
         "my_partstat)";
}

std::string CalendarEventColsOf(const std::string& alias) { return WithUserAnswer(kCalendarEventCols, alias); }

std::string CalendarBaseColsOf(const std::string& alias) { return WithUserAnswer(kCalendarBaseCols, alias); }

// Rounds down to whole seconds, so two writes within one second get equal times.
std::string FormatCalendarTime(TimePoint t) { return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t)); }

// Reads the system clock, whereas the writes below take their time from db.clock().
std::string nowUTCString() { return FormatCalendarTime(std::chrono::system_clock::now()); }

// For 'id' and 3 this gives 'id IN (?,?,?)', and the caller binds n values in that order. With n =
// 0 the list is empty, which SQLite accepts and which matches nothing. The column name becomes
// part of the SQL text, so it must be a fixed name and not input.
std::string inClause(std::string_view column, size_t n) {
  std::string out(column);
  out += " IN (";
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out + ")";
}

// 'a, b' with the prefix 'e.' becomes 'e.a, e.b'. It splits at every comma, so an expression such
// as COALESCE(x, '') cannot be passed.
std::string prefixCols(std::string_view columns, std::string_view prefix) {
  std::string out;
  size_t start = 0;
  while (start <= columns.size()) {
    size_t comma = columns.find(',', start);
    // For the last name `comma` is npos, and substr then takes all that remains.
    std::string_view name = TrimSpace(columns.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!out.empty()) out += ", ";
    out += std::string(prefix) + std::string(name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Keeps 'not known' apart from 'known to be none': an empty text gives known = false, 'none' gives
// known = true with no minutes, and '10, 30' gives known = true with 10 and 30.
Reminders ParseReminders(std::string_view text) {
  Reminders out;
  std::string_view t = TrimSpace(text);
  if (t.empty()) return out;
  if (t == "none") {
    out.known = true;
    return out;
  }
  size_t start = 0;
  while (start <= t.size()) {
    size_t comma = t.find(',', start);
    std::string_view piece = TrimSpace(t.substr(start, comma == std::string_view::npos ? comma : comma - start));
    // At most nine digits, so the largest value, 999999999, still fits an int and stoi cannot
    // overflow. Signs, decimals and inner blanks make a piece invalid.
    bool digits = !piece.empty() && piece.size() <= 9;
    for (char c : piece) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      int v = std::stoi(std::string(piece));
      // 40320 itself is kept and anything above it dropped; a dropped piece does not spoil the
      // rest, so '10,x,50000' gives just 10.
      if (v <= 40320) out.minutes.push_back(v);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // A list in which no piece was usable counts as not known, and so is not mistaken for 'none'.
  out.known = !out.minutes.empty();
  return out;
}

std::string CutText(const std::string& s, size_t max_bytes) { return std::string(CutUTF8(s, max_bytes)); }

// Pushes an argument only in the last case. Call it at the point where its text joins the
// statement, so that the `?` and the arguments stay in the same order.
std::string AccountCondition(const AccountScope& scope, const std::string& alias, Args& args) {
  // Even the widest scope requires the account row to exist, which leaves out events of accounts
  // that are gone.
  if (scope.all) return alias + "account_id IN (SELECT id FROM accounts)";
  // No ids means no accounts: the constant 0 is false for every row. Dropping the condition
  // instead would show everything.
  if (scope.ids.empty()) return "0";
  args.push_back(JSONList(scope.ids));
  return alias + "account_id IN (SELECT value FROM json_each(?))";
}

// True unless the row came without a provider and a provider row exists for the same account and
// UID. The recurrence id is not compared, so a provider row for one occurrence hides all mail rows
// of that UID. The alias needs its dot and must not be empty, as in UserAnswerOf.
std::string NotShadowed(const std::string& alias) {
  return "NOT (" + alias + "api_source = '' AND EXISTS (SELECT 1 FROM calendar_events p WHERE p.account_id = " +
         alias + "account_id AND p.ical_uid = " + alias + "ical_uid AND p.api_source <> ''))";
}

// Hands out the number after the highest one stored: 42 when the maximum is 41, and 1 for an empty
// table. It takes the caller's transaction because the read and the writes that use the number
// belong together; read outside it, another writer could take the same number in between.
Result<apiRevCounter> newAPIRevCounter(Tx& tx) {
  Row r = tx.QueryRow("SELECT COALESCE(MAX(api_rev), 0) FROM calendar_events");
  if (!r.ok()) return Fail(Wrap("api rev", r.Err()));
  return apiRevCounter{r.Int64(0) + 1};
}

// DecodeAttendees looks up these same four keys, so a key renamed here must be renamed there, and
// lists already stored would lose that field.
std::string AttendeesJSON(const std::vector<APICalendarAttendee>& attendees) {
  std::vector<JsonFlatObject> list;
  list.reserve(attendees.size());
  for (const APICalendarAttendee& a : attendees) {
    JsonFlatObject o;
    o.Add("email", JsonScalar::Text(a.Email));
    o.Add("name", JsonScalar::Text(a.Name));
    o.Add("partStat", JsonScalar::Text(a.PartStat));
    o.Add("self", JsonScalar::Bool(a.Self));
    list.push_back(std::move(o));
  }
  return DumpJSONObjects(list);
}

// Lenient by design of its checks: text that does not parse gives an empty list, not an error. A
// key that is missing or of another type leaves the field at its default, and the attendee is
// still kept.
std::vector<APICalendarAttendee> DecodeAttendees(const std::string& text) {
  std::vector<APICalendarAttendee> out;
  if (text.empty() || text == "[]") return out;
  auto list = ParseJSONObjectList(text);
  if (!list) return out;
  for (const JsonFlatObject& o : *list) {
    APICalendarAttendee a;
    // The kind is tested as well as the presence, so a number or boolean under a text key is
    // ignored.
    auto text_of = [&](const char* key, std::string& field) {
      if (const JsonScalar* v = o.Find(key); v && v->kind == JsonKind::kText) field = v->text;
    };
    text_of("email", a.Email);
    text_of("name", a.Name);
    text_of("partStat", a.PartStat);
    if (const JsonScalar* v = o.Find("self"); v && v->kind == JsonKind::kBool) a.Self = v->boolean;
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::vector<CalendarEvent>> scanCalendarEvents(Rows& rows) {
  std::vector<CalendarEvent> out;
  while (rows.Next()) out.push_back(scanCalendarEvent(rows));
  // Rows already scanned are discarded on a failure, so a caller never takes a partial list for
  // the whole.
  if (Error e = rows.Err()) return Fail(e);
  return out;
}

Result<std::vector<CalendarReply>> scanCalendarReplies(Rows& rows) {
  std::vector<CalendarReply> out;
  while (rows.Next()) out.push_back(scanCalendarReply(rows));
  if (Error e = rows.Err()) return Fail(e);
  return out;
}

// ---- Writes.

Result<int64_t> UpsertCalendarEvents(Database& db, const std::vector<CalendarEvent>& events) {
  // Returns how many events were inserted or rewritten. The WHERE of the conflict branch decides:
  // against a stored sequence 2, an incoming 1 is ignored, 2 is applied if its dtstamp is the same
  // or later and the row is not a provider's, and 3 is applied even to a provider row. Within one
  // sequence a cancellation sticks through MAX; only a higher sequence can lift it. Any rewrite
  // empties api_hash, and on a provider row it also takes a new api_rev.
  if (events.empty()) return int64_t{0};
  // ?28 is the counter's value, used only when a provider row is rewritten:
  // an insert leaves every provider column at its default.
  static const std::string kUpsert =
      std::string("INSERT INTO calendar_events (") + kCalendarBaseCols +
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
      // An invitation read after the user's answer to it (given on another
      // device, or its reply read first) takes that answer, unless the
      // organiser has changed it since.
      "?23, ?24, CASE WHEN ?25 = 'NEEDS-ACTION' THEN COALESCE((SELECT r.partstat FROM calendar_event_replies r WHERE "
      "r.account_id = ?1 AND r.ical_uid = ?2 AND r.recurrence_id = ?3 AND r.is_self = 1 AND r.sequence >= ?4 AND "
      "r.partstat IN ('ACCEPTED', 'DECLINED', 'TENTATIVE') ORDER BY r.updated_at DESC LIMIT 1), ?25) ELSE ?25 END, "
      "?26, ?27) "
      "ON CONFLICT (account_id, ical_uid, recurrence_id) DO UPDATE SET "
      "sequence = excluded.sequence, dtstamp = excluded.dtstamp, method = excluded.method, status = excluded.status, "
      "cancelled = CASE WHEN excluded.sequence > calendar_events.sequence THEN excluded.cancelled "
      "ELSE MAX(calendar_events.cancelled, excluded.cancelled) END, "
      "summary = excluded.summary, location = excluded.location, organizer_email = excluded.organizer_email, "
      "organizer_name = excluded.organizer_name, start_kind = excluded.start_kind, start_tzid = excluded.start_tzid, "
      "tz_known = excluded.tz_known, start_local = excluded.start_local, end_local = excluded.end_local, "
      "start_utc = excluded.start_utc, end_utc = excluded.end_utc, all_day = excluded.all_day, rrule = excluded.rrule, "
      "exdates = excluded.exdates, rdates = excluded.rdates, recurrence_range = excluded.recurrence_range, "
      // A re-delivery at the same SEQUENCE keeps the answer the user gave.
      "my_partstat = CASE WHEN excluded.sequence = calendar_events.sequence AND EXISTS (SELECT 1 FROM "
      "calendar_event_replies r WHERE r.account_id = calendar_events.account_id AND r.ical_uid = "
      "calendar_events.ical_uid AND r.recurrence_id = calendar_events.recurrence_id AND r.is_self = 1) "
      "THEN calendar_events.my_partstat ELSE excluded.my_partstat END, "
      "source_email_id = excluded.source_email_id, updated_at = excluded.updated_at, api_hash = '', "
      "api_rev = CASE WHEN calendar_events.api_source <> '' THEN ?28 ELSE calendar_events.api_rev END "
      "WHERE excluded.sequence > calendar_events.sequence OR (excluded.sequence = calendar_events.sequence AND "
      "excluded.dtstamp >= calendar_events.dtstamp AND calendar_events.api_source = '')";
  // Points a UID's provider rows, every occurrence included, at the message that carried the
  // invitation. IS NOT compares NULL as a value, so a row without a source is filled and one
  // already right is not written again.
  static const char* kHeal =
      "UPDATE calendar_events SET source_email_id = ? WHERE account_id = ? AND ical_uid = ? AND api_source <> '' "
      "AND source_email_id IS NOT ?";
  int64_t changed = 0;
  // The batch is one transaction: an error on one event is returned for the whole batch.
  Error err = db.WriteTx(Context::Background(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    auto upsert = tx.Cached(kUpsert);
    if (!upsert) return Wrap("upsert calendar events: prepare", upsert.error());
    auto heal = tx.Cached(kHeal);
    if (!heal) return Wrap("upsert calendar events: prepare heal", heal.error());
    // Read inside this transaction, as newAPIRevCounter requires, and then advanced in memory for
    // the rest of the batch.
    auto counter = newAPIRevCounter(tx);
    if (!counter) return Wrap("upsert calendar events", counter.error());
    // Events that bring no UpdatedAt of their own share this one time.
    std::string batch_time = FormatCalendarTime(db.clock().Now());
    for (const CalendarEvent& e : events) {
      // An event without an account or UID has no key to be stored under; it is skipped and not
      // counted.
      if (e.AccountID == 0 || e.ICalUID.empty()) continue;
      // The first 27 values follow kCalendarBaseCols and the last is ?28, so their order here is
      // fixed by both.
      auto r = upsert->Exec({e.AccountID, e.ICalUID, e.RecurrenceID, e.Sequence, e.DTStamp, e.Method, e.Status,
                             e.Cancelled, e.Summary, e.Location, e.OrganizerEmail, e.OrganizerName, e.StartKind,
                             e.StartTZID, e.TZKnown, e.StartLocal, e.EndLocal, e.StartUTC, e.EndUTC, e.AllDay, e.RRule,
                             e.ExDates, e.RDates, e.RecurrenceRange, e.MyPartStat, e.SourceEmailID,
                             e.UpdatedAt.empty() ? batch_time : e.UpdatedAt, counter->next});
      if (!r) return Wrap("upsert calendar event " + e.ICalUID, r.error());
      // Zero rows means the conflict rule refused an older event. The counter also moves on for
      // inserts and mail rows that did not use the number, so api_rev may have gaps, but no two
      // rewrites in the batch share a value.
      if (r->rows_affected > 0) {
        ++counter->next;
        ++changed;
      }
      // Runs even when the upsert was refused: mail at the same sequence may not rewrite a
      // provider row, yet its message is still recorded as the source. These updates do not add to
      // `changed`.
      if (e.SourceEmailID && !e.SourceEmailID->empty()) {
        auto h = heal->Exec({*e.SourceEmailID, e.AccountID, e.ICalUID, *e.SourceEmailID});
        if (!h) return Wrap("upsert calendar event " + e.ICalUID + ": heal provenance", h.error());
      }
    }
    return Error();
  });
  if (err) return Fail(err);
  return changed;
}

Result<int64_t> UpsertCalendarReplies(Database& db, const std::vector<CalendarReply>& replies) {
  if (replies.empty()) return int64_t{0};
  // One row per attendee of an event or occurrence. A reply that arrives late does not undo a
  // newer one: with sequence 1 stored, an incoming 0 is ignored, and another 1 is applied only if
  // its dtstamp is the same or later. Equal values pass, so reading the same reply again rewrites
  // the row and counts as changed.
  static const std::string kUpsert =
      std::string("INSERT INTO calendar_event_replies (") + kCalendarReplyCols +
      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (account_id, ical_uid, recurrence_id, attendee_email) DO UPDATE SET "
      "attendee_name = excluded.attendee_name, partstat = excluded.partstat, sequence = excluded.sequence, "
      "dtstamp = excluded.dtstamp, is_self = excluded.is_self, source_email_id = excluded.source_email_id, "
      "updated_at = excluded.updated_at "
      "WHERE excluded.sequence > calendar_event_replies.sequence OR (excluded.sequence = "
      "calendar_event_replies.sequence AND excluded.dtstamp >= calendar_event_replies.dtstamp)";
  int64_t changed = 0;
  Error err = db.WriteTx(Context::Background(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    auto upsert = tx.Cached(kUpsert);
    if (!upsert) return Wrap("upsert calendar replies: prepare", upsert.error());
    std::string batch_time = FormatCalendarTime(db.clock().Now());
    for (const CalendarReply& c : replies) {
      // These three are part of the key. An empty recurrence id is allowed and stands for the
      // series.
      if (c.ICalUID.empty() || c.AttendeeEmail.empty() || c.AccountID == 0) continue;
      // The address is part of the key, so it is lower-cased here as in DeleteCalendarReply and
      // SetOwnCalendarAnswer; without that, one attendee in two spellings would hold two replies.
      auto r = upsert->Exec({c.AccountID, c.ICalUID, c.RecurrenceID, ToLowerASCII(c.AttendeeEmail), c.AttendeeName,
                             c.PartStat, c.Sequence, c.DTStamp, c.IsSelf, c.SourceEmailID,
                             c.UpdatedAt.empty() ? batch_time : c.UpdatedAt});
      if (!r) return Wrap("upsert calendar reply " + c.ICalUID + "/" + c.AttendeeEmail, r.error());
      if (r->rows_affected > 0) ++changed;
    }
    return Error();
  });
  if (err) return Fail(err);
  return changed;
}

// Changes only the stored status and leaves the reply rows alone, so a current reply still takes
// precedence wherever UserAnswerOf is used.
Result<bool> SetCalendarMyPartStat(Database& db, int64_t account_id, const std::string& uid,
                                   const std::string& recurrence_id, const std::string& partstat) {
  if (uid.empty() || account_id == 0) return Fail(Error::New("set calendar partstat: identity required"));
  auto r = db.Exec(
      "UPDATE calendar_events SET my_partstat = ?, updated_at = ? WHERE account_id = ? AND ical_uid = ? AND "
      "recurrence_id = ?",
      {partstat, FormatCalendarTime(db.clock().Now()), account_id, uid, recurrence_id});
  if (!r) return Fail(Wrap("set calendar partstat", r.error()));
  // True when the event exists, even if it already had this status, because the update does not
  // compare the old value.
  return r->rows_affected > 0;
}

// Success does not mean that a reply was there: deleting nothing is no error. The recurrence id
// may be empty, which removes the answer to the series and leaves those to single occurrences.
Error DeleteCalendarReply(Database& db, int64_t account_id, const std::string& uid, const std::string& recurrence_id,
                          const std::string& attendee) {
  if (uid.empty() || account_id == 0 || attendee.empty()) {
    return Error::New("delete calendar reply: identity required");
  }
  auto r = db.Exec(
      "DELETE FROM calendar_event_replies WHERE account_id = ? AND ical_uid = ? AND recurrence_id = ? AND "
      "attendee_email = ?",
      {account_id, uid, recurrence_id, ToLowerASCII(attendee)});
  if (!r) return Wrap("delete calendar reply", r.error());
  return Error();
}

// Writes or removes the user's reply and, when asked, sets the event's own status. Both happen in
// one transaction, so a failure of the second does not leave the first behind. The result tells
// whether anything differed from before, so repeating the same call returns false.
Result<bool> SetOwnCalendarAnswer(Database& db, int64_t account_id, const std::string& uid,
                                  const std::string& recurrence_id, const std::string& attendee_in,
                                  const OwnAnswer& a) {
  const std::string attendee = ToLowerASCII(TrimSpace(attendee_in));
  if (uid.empty() || account_id == 0 || attendee.empty()) {
    return Fail(Error::New("set own calendar answer: identity required"));
  }
  const std::string now = FormatCalendarTime(db.clock().Now());
  bool changed = false;
  Error err = db.WriteTx(Context::Background(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    // Reset inside the lambda so that the result describes just the run that was committed.
    changed = false;
    // An empty answer withdraws the reply. What the event then shows comes from a series answer or
    // its own my_partstat, which the status below can set.
    if (a.Answer.empty()) {
      auto gone = tx.Exec(
          "DELETE FROM calendar_event_replies WHERE account_id = ? AND ical_uid = ? AND recurrence_id = ? AND "
          "attendee_email = ?",
          {account_id, uid, recurrence_id, attendee});
      if (!gone) return Wrap("set own calendar answer: remove the reply", gone.error());
      changed = gone->rows_affected > 0;
    } else {
      // Unlike UpsertCalendarReplies this does not ask which sequence is newer: the given answer
      // replaces the stored one. The WHERE only skips a write that would change nothing, which
      // keeps updated_at and `changed` as they were. On a conflict the stored attendee_name and
      // source_email_id stay.
      auto put = tx.Exec(
          "INSERT INTO calendar_event_replies (account_id, ical_uid, recurrence_id, attendee_email, attendee_name, "
          "partstat, sequence, dtstamp, is_self, source_email_id, updated_at) VALUES (?, ?, ?, ?, '', ?, ?, ?, 1, "
          "NULL, ?) ON CONFLICT (account_id, ical_uid, recurrence_id, attendee_email) DO UPDATE SET "
          "partstat = excluded.partstat, sequence = excluded.sequence, dtstamp = excluded.dtstamp, is_self = 1, "
          "updated_at = excluded.updated_at WHERE calendar_event_replies.partstat IS NOT excluded.partstat OR "
          "calendar_event_replies.sequence IS NOT excluded.sequence OR calendar_event_replies.dtstamp IS NOT "
          "excluded.dtstamp OR calendar_event_replies.is_self <> 1",
          {account_id, uid, recurrence_id, attendee, a.Answer, a.Sequence, a.DTStamp, now});
      if (!put) return Wrap("set own calendar answer: write the reply", put.error());
      changed = put->rows_affected > 0;
    }
    // Without a status the event row is left untouched. IS NOT in the update skips a row that
    // already has the value, so its updated_at is not renewed for nothing.
    if (a.Status) {
      auto set = tx.Exec(
          "UPDATE calendar_events SET my_partstat = ?, updated_at = ? WHERE account_id = ? AND ical_uid = ? AND "
          "recurrence_id = ? AND my_partstat IS NOT ?",
          {*a.Status, now, account_id, uid, recurrence_id, *a.Status});
      if (!set) return Wrap("set own calendar answer: set the status", set.error());
      // Keeps a change made by the reply step even when the status was already right.
      changed = changed || set->rows_affected > 0;
    }
    return Error();
  });
  if (err) return Fail(err);
  return changed;
}

// An event that does not exist is a success with an empty optional, so callers have two things to
// test. my_partstat is the stored column here, not the answer that UserAnswerOf works out from the
// replies.
Result<std::optional<CalendarEvent>> GetCalendarEvent(Database& db, int64_t account_id, const std::string& uid,
                                                      const std::string& recurrence_id) {
  Row r = db.QueryRow(std::string("SELECT ") + kCalendarEventCols +
                          " FROM calendar_events WHERE account_id = ? AND ical_uid = ? AND recurrence_id = ?",
                      {account_id, uid, recurrence_id});
  if (Is(r.Err(), kErrNoRows)) return std::optional<CalendarEvent>();
  if (!r.ok()) return Fail(Wrap("get calendar event", r.Err()));
  return std::optional<CalendarEvent>(scanCalendarEvent(r));
}

// Matches the recurrence id exactly: with '' it lists the replies to the series and not those to
// its occurrences. The order is by when each row was last written, not by the attendee's dtstamp.
Result<std::vector<CalendarReply>> ListCalendarReplies(Database& db, int64_t account_id, const std::string& uid,
                                                       const std::string& recurrence_id) {
  auto rows = db.Query(std::string("SELECT ") + kCalendarReplyCols +
                           " FROM calendar_event_replies WHERE account_id = ? AND ical_uid = ? AND recurrence_id = ? "
                           "ORDER BY updated_at DESC",
                       {account_id, uid, recurrence_id});
  if (!rows) return Fail(Wrap("list calendar replies", rows.error()));
  return scanCalendarReplies(*rows);
}

}  // namespace kestiva::db

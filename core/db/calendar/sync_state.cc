// Provider calendar sync bookkeeping; see sync_state.h.
#include "core/db/calendar/sync_state.h"

#include "core/db/calendar/calendar.h"
#include "core/db/calendar/internal.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

// An account without rows gives an empty list, not an error.
Result<std::vector<CalendarAPISync>> ListCalendarAPISyncs(Database& db, int64_t account_id) {
  auto rows = db.Query(
      "SELECT account_id, calendar_id, provider, name, sync_token, window_from, window_to, anchored_at, last_sync_at, "
      "state, last_error FROM calendar_api_sync WHERE account_id = ? ORDER BY calendar_id",
      {account_id});
  if (!rows) return Fail(Wrap("list calendar api syncs", rows.error()));
  std::vector<CalendarAPISync> out;
  while (rows->Next()) {
    // The values are matched to the struct's fields by position, so the SELECT list has to keep
    // the order in which CalendarAPISync declares them.
    out.push_back({rows->Int64(0), rows->Text(1), rows->Text(2), rows->Text(3), rows->Text(4), rows->Text(5),
                   rows->Text(6), rows->Text(7), rows->Text(8), rows->Text(9), rows->Text(10)});
  }
  // Next also returns false when reading fails, so without this check a list cut short would pass
  // for a complete one.
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

// Replaces the whole record: on a second write for the same account and calendar, each column
// outside the key takes the new value, including empty ones. A caller that changes one field must
// pass the others as they were read. The error text is cut to 500 bytes.
Error PutCalendarAPISync(Database& db, const CalendarAPISync& s) {
  auto r = db.Exec(
      "INSERT INTO calendar_api_sync (account_id, calendar_id, provider, name, sync_token, window_from, window_to, "
      "anchored_at, last_sync_at, state, last_error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (account_id, calendar_id) DO UPDATE SET provider = excluded.provider, name = excluded.name, "
      "sync_token = excluded.sync_token, window_from = excluded.window_from, window_to = excluded.window_to, "
      "anchored_at = excluded.anchored_at, last_sync_at = excluded.last_sync_at, state = excluded.state, "
      "last_error = excluded.last_error",
      {s.AccountID, s.CalendarID, s.Provider, s.Name, s.SyncToken, s.WindowFrom, s.WindowTo, s.AnchoredAt,
       s.LastSyncAt, s.State, CutText(s.LastError, 500)});
  if (!r) return Wrap("put calendar api sync", r.error());
  return Error();
}

// Matching no row still succeeds, so a caller need not check that the record exists.
Error DeleteCalendarAPISync(Database& db, int64_t account_id, const std::string& calendar_id) {
  return ExecError(
      db.Exec("DELETE FROM calendar_api_sync WHERE account_id = ? AND calendar_id = ?", {account_id, calendar_id}));
}

// A missing row is a normal result: found stays false and the account holds the id with default
// values.
Result<CalendarAPIAccountRow> GetCalendarAPIAccount(Database& db, int64_t account_id) {
  Row r = db.QueryRow(
      "SELECT provider, state, last_error, failures, next_attempt_at, last_sync_at, write_granted "
      "FROM calendar_api_accounts WHERE account_id = ?",
      {account_id});
  CalendarAPIAccountRow out;
  out.account.AccountID = account_id;
  // Has to come before the general check, which would otherwise turn a missing row into a failure.
  if (Is(r.Err(), kErrNoRows)) return out;
  if (!r.ok()) return Fail(Wrap("get calendar api account", r.Err()));
  out.account.Provider = r.Text(0);
  out.account.State = r.Text(1);
  out.account.LastError = r.Text(2);
  out.account.Failures = r.Int(3);
  out.account.NextAttemptAt = r.Text(4);
  out.account.LastSyncAt = r.Text(5);
  out.account.WriteGranted = r.Int64(6) != 0;
  out.found = true;
  return out;
}

// Leaves write_granted out of both the insert and the update, so the WriteGranted passed in is
// ignored and a stored grant survives. SetCalendarAPIWriteGranted is the function that changes it.
// The update time is taken from the database's clock on each write.
Error PutCalendarAPIAccount(Database& db, const CalendarAPIAccount& a) {
  auto r = db.Exec(
      "INSERT INTO calendar_api_accounts (account_id, provider, state, last_error, failures, next_attempt_at, "
      "last_sync_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (account_id) DO UPDATE SET "
      "provider = excluded.provider, state = excluded.state, last_error = excluded.last_error, "
      "failures = excluded.failures, next_attempt_at = excluded.next_attempt_at, last_sync_at = "
      "excluded.last_sync_at, updated_at = excluded.updated_at",
      {a.AccountID, a.Provider, a.State, CutText(a.LastError, 500), a.Failures, a.NextAttemptAt, a.LastSyncAt,
       FormatCalendarTime(db.clock().Now())});
  if (!r) return Wrap("put calendar api account", r.error());
  return Error();
}

// On an existing row the grant alone changes. The provider and update time passed to the insert
// apply just when the account had no row: with "google" stored, a call with "graph" keeps
// "google".
Error SetCalendarAPIWriteGranted(Database& db, int64_t account_id, const std::string& provider, bool granted) {
  auto r = db.Exec(
      "INSERT INTO calendar_api_accounts (account_id, provider, write_granted, updated_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (account_id) DO UPDATE SET write_granted = excluded.write_granted",
      {account_id, provider, granted, FormatCalendarTime(db.clock().Now())});
  if (!r) return Wrap("set calendar api write granted", r.error());
  return Error();
}

}  // namespace kestiva::db

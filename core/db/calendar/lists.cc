// Calendar lists and switches; see lists.h.
#include "core/db/calendar/lists.h"

#include "core/base/text.h"
#include "core/db/calendar/internal.h"

namespace kestiva::db {

namespace {

// Shared reader of the two switch tables. An account without any switch gets no entry in the map,
// so callers must allow for a missing key.
Result<std::map<int64_t, std::set<std::string>>> calendarSwitchRows(Database& db, const std::string& table,
                                                                    const AccountScope& accounts) {
  Args args;
  // The table name is one of the two fixed names below.
  auto rows = db.Query("SELECT account_id, calendar_id FROM " + table + " WHERE " +
                           AccountCondition(accounts, "", args),
                       args);
  if (!rows) return Fail(Wrap(table, rows.error()));
  std::map<int64_t, std::set<std::string>> out;
  while (rows->Next()) out[rows->Int64(0)].insert(rows->Text(1));
  // The loop ends on an error as well as at the last row; without this check a broken read would
  // look like fewer switches.
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

}  // namespace

Error ReplaceCalendarList(Database& db, int64_t account_id, const std::vector<CalendarListEntry>& entries) {
  if (account_id == 0) return Error();
  std::vector<std::string> ids;
  for (const CalendarListEntry& e : entries) ids.push_back(e.CalendarID);
  // Taken once before the transaction, so every row of one replacement carries the same
  // updated_at.
  std::string now = FormatCalendarTime(db.clock().Now());
  return db.WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
    // Calendars no longer in the list go first. The ids travel as one JSON array, so a single
    // placeholder serves a list of any length, and an empty array matches no id, which removes all
    // of the account's rows.
    auto prune = tx.Exec(
        "DELETE FROM calendar_lists WHERE account_id = ? AND calendar_id NOT IN (SELECT value FROM json_each(?))",
        {account_id, JSONList(ids)});
    if (!prune) return Wrap("replace calendar list: prune", prune.error());
    for (size_t i = 0; i < entries.size(); ++i) {
      const CalendarListEntry& e = entries[i];
      // Skipped entries still use up their index: ids "a", "", "c" are stored at positions 0 and
      // 2.
      if (e.CalendarID.empty()) continue;
      // Rows that stay are updated in place. If an id occurs twice in the list, the later entry
      // wins, position included. The table stores `selected`, the opposite of Unselected, so the
      // flag is turned round here and back again in ListCalendarLists.
      auto r = tx.Exec(
          "INSERT INTO calendar_lists (account_id, calendar_id, provider, name, color, is_primary, access_role, "
          "position, updated_at, selected, sync_state, sync_error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT (account_id, calendar_id) DO UPDATE SET provider = excluded.provider, name = excluded.name, "
          "color = excluded.color, is_primary = excluded.is_primary, access_role = excluded.access_role, "
          "position = excluded.position, updated_at = excluded.updated_at, selected = excluded.selected, "
          "sync_state = excluded.sync_state, sync_error = excluded.sync_error",
          {account_id, e.CalendarID, e.Provider, e.Name, e.Color, e.Primary, e.AccessRole, static_cast<int64_t>(i), now,
           !e.Unselected, e.SyncState, CutText(e.SyncError, 500)});
      if (!r) return Wrap("replace calendar list: upsert", r.error());
    }
    return Error();
  });
}

Result<std::vector<CalendarListEntry>> ListCalendarLists(Database& db, const AccountScope& accounts) {
  Args args;
  auto rows = db.Query(
      "SELECT account_id, calendar_id, provider, name, color, is_primary, access_role, position, selected, "
      "sync_state, sync_error FROM calendar_lists WHERE " +
          AccountCondition(accounts, "", args) + " ORDER BY account_id, position, calendar_id",
      args);
  if (!rows) return Fail(Wrap("list calendar lists", rows.error()));
  std::vector<CalendarListEntry> out;
  while (rows->Next()) {
    // The values fill CalendarListEntry by position, so the column order of the SELECT and the
    // field order of the struct must change together. A `selected` of 0 becomes Unselected = true.
    out.push_back({rows->Int64(0), rows->Text(1), rows->Text(2), rows->Text(3), rows->Text(4), rows->Int64(5) != 0,
                   rows->Text(6), rows->Int(7), rows->Int64(8) == 0, rows->Text(9), rows->Text(10)});
  }
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

// Keeps one row per account and overwrites all of its fields. The UpdatedAt passed in is ignored;
// the store's clock supplies the time written.
Error PutCalendarListAccount(Database& db, const CalendarListAccount& a) {
  auto r = db.Exec(
      "INSERT INTO calendar_list_accounts (account_id, provider, state, write_granted, last_error, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (account_id) DO UPDATE SET provider = excluded.provider, "
      "state = excluded.state, write_granted = excluded.write_granted, last_error = excluded.last_error, "
      "updated_at = excluded.updated_at",
      {a.AccountID, a.Provider, a.State, a.WriteGranted, CutText(a.LastError, 500),
       FormatCalendarTime(db.clock().Now())});
  if (!r) return Wrap("put calendar list account", r.error());
  return Error();
}

Result<CalendarListAccountRow> GetCalendarListAccount(Database& db, int64_t account_id) {
  Row r = db.QueryRow(
      "SELECT provider, state, write_granted, last_error, updated_at FROM calendar_list_accounts WHERE account_id = ?",
      {account_id});
  CalendarListAccountRow out;
  out.account.AccountID = account_id;
  // An account with no stored status is a normal answer: `found` stays false and only the id is
  // filled in. Other failures are returned as errors.
  if (Is(r.Err(), kErrNoRows)) return out;
  if (!r.ok()) return Fail(Wrap("get calendar list account", r.Err()));
  out.account = {account_id, r.Text(0), r.Text(1), r.Int64(2) != 0, r.Text(3), r.Text(4)};
  out.found = true;
  return out;
}

Result<bool> SetCalendarHidden(Database& db, int64_t account_id, const std::string& calendar_id, bool hidden) {
  std::string id(TrimSpace(calendar_id));
  // A zero account or an id that is blank after trimming writes nothing and reports no change.
  if (account_id == 0 || id.empty()) return false;
  bool inserted = false, removed = false;
  std::string now = FormatCalendarTime(db.clock().Now());
  // The switch is kept as a row in one of two tables. Setting it inserts into one and deletes from
  // the other in the same transaction, so a calendar doesn't end up both hidden and shown. The
  // names put into the SQL are these fixed literals, not caller input.
  const char* set_table = hidden ? "calendar_hidden" : "calendar_shown";
  const char* other_table = hidden ? "calendar_shown" : "calendar_hidden";
  auto tx = db.Begin();
  if (!tx) return Fail(Wrap("set calendar hidden: begin", tx.error()));
  // A switch already set is left alone with its first created_at, and the affected count of 0
  // records that nothing was new.
  auto ins = tx->Exec(std::string("INSERT INTO ") + set_table +
                          " (account_id, calendar_id, created_at) VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
                      {account_id, id, now});
  if (!ins) return Fail(Wrap("set calendar hidden", ins.error()));
  inserted = ins->rows_affected > 0;
  auto del = tx->Exec(std::string("DELETE FROM ") + other_table + " WHERE account_id = ? AND calendar_id = ?",
                      {account_id, id});
  if (!del) return Fail(Wrap("set calendar hidden", del.error()));
  removed = del->rows_affected > 0;
  if (Error e = tx->Commit()) return Fail(Wrap("set calendar hidden: commit", e));
  // For hiding, a new hidden row is the change, whether or not a shown row was removed. For
  // showing, removing a hidden row settles it, and if neither table changed there is nothing to
  // report.
  if (hidden) return inserted;
  if (removed) return true;
  if (!inserted) return false;
  // A new shown switch matters when the provider's own setting kept the
  // calendar off.
  Row r = db.QueryRow("SELECT selected FROM calendar_lists WHERE account_id = ? AND calendar_id = ?", {account_id, id});
  // Reached only for a first shown switch on a calendar that wasn't hidden. With selected = 0 the
  // calendar was off and is now on, so the answer is true; with selected = 1 it was on already, so
  // false. The switch is committed by now, so a calendar not in the list, or a failed read, gives
  // false instead of an error.
  return r.ok() && r.Int64(0) == 0;
}

// The id is trimmed as in SetCalendarHidden. A calendar that isn't in the stored list counts as
// not primary, while a failed read is an error, so callers can tell the two apart.
Result<bool> IsPrimaryCalendar(Database& db, int64_t account_id, const std::string& calendar_id) {
  Row r = db.QueryRow("SELECT is_primary FROM calendar_lists WHERE account_id = ? AND calendar_id = ?",
                      {account_id, std::string(TrimSpace(calendar_id))});
  if (Is(r.Err(), kErrNoRows)) return false;
  if (!r.ok()) return Fail(Wrap("is primary calendar", r.Err()));
  return r.Int64(0) != 0;
}

Result<std::map<int64_t, std::set<std::string>>> ShownCalendars(Database& db, const AccountScope& accounts) {
  return calendarSwitchRows(db, "calendar_shown", accounts);
}

Result<std::map<int64_t, std::set<std::string>>> HiddenCalendars(Database& db, const AccountScope& accounts) {
  return calendarSwitchRows(db, "calendar_hidden", accounts);
}

}  // namespace kestiva::db

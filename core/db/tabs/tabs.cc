/*
 * Stores tab definitions and the per-group and per-tab settings keyed by tab id, each call being
 * one SQL statement except the delete, which groups three in a transaction. Reads select a fixed
 * column list and scan it by position, so each list and its scanner must change together.
 * Single-row reads turn "no rows" into an empty value before testing for other errors; list reads
 * check the cursor's error after the loop. Nothing is cached here: the database holds all state,
 * and most writes that set updated_at take it from the handle's clock.
 */
#include "core/db/tabs/tabs.h"

#include "core/base/text.h"
#include "core/db/sqlite/scan_util.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

namespace {

// ScanDef reads these by index, from 0 for id to 12 for updated_at. Inserting a column in the
// middle shifts every later index, and ListActiveSplitInboxesForGroup spells out the same order by
// hand.
constexpr const char* kDefColumns =
    "id, name, description, is_active, is_default, query, icon, color, hide_when_empty, show_in_other, preload, "
    "created_at, updated_at";

// Decides for both the rule writer and the rule list what counts as no rule, so the two cannot
// disagree.
bool Blank(const std::string& s) { return TrimUnicodeSpace(s).empty(); }

// The definition's columns from `at` onwards, in kDefColumns order. NULL
// flags read as false.
template <class R>
SplitInbox ScanDef(const R& r, int at = 0) {
  SplitInbox s;
  s.ID = r.Text(at + 0);
  s.Name = r.Text(at + 1);
  s.Description = scan::OptText(r, at + 2);
  s.IsActive = r.Bool(at + 3);
  s.IsDefault = r.Bool(at + 4);
  s.Query = scan::OptText(r, at + 5);
  s.Icon = scan::OptText(r, at + 6);
  s.Color = scan::OptText(r, at + 7);
  s.HideWhenEmpty = r.Bool(at + 8);
  s.ShowInOther = r.Bool(at + 9);
  s.Preload = r.Bool(at + 10);
  s.CreatedAt = scan::TimeOrZero(r, at + 11);
  s.UpdatedAt = scan::TimeOrZero(r, at + 12);
  return s;
}

// Takes the query's result directly, so callers can pass db.Query(...) without checking it first;
// a failed query comes back as its own error.
Result<std::vector<SplitInbox>> ReadDefs(Result<Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::vector<SplitInbox> out;
  while (rows->Next()) out.push_back(ScanDef(*rows));
  // Next() also stops on an error, so without this check a list cut short would pass for a
  // complete one.
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// The write time of these rows: the handle's clock in the layer's own time
// text, which ParseTime reads back like the CURRENT_TIMESTAMP defaults.
std::string Now(Database& db) { return FormatTime(db.clock().Now()); }

}  // namespace

// Has no conflict clause, so an existing row is never overwritten. CreatedAt and UpdatedAt in the
// record are ignored.
Error CreateSplitInbox(Database& db, const SplitInbox& s) {
  return ExecError(
      db.Exec("INSERT INTO split_inboxes (id, name, description, is_active, is_default, query, icon, color, "
              "hide_when_empty, show_in_other, preload) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              {s.ID, s.Name, s.Description, s.IsActive, s.IsDefault, s.Query, s.Icon, s.Color, s.HideWhenEmpty,
               s.ShowInOther, s.Preload}));
}

// The clock is read once and bound twice, so a new row starts with equal times. On a conflict the
// SET list takes only updated_at from the new values, which is what preserves the first
// created_at.
Error UpsertSplitInbox(Database& db, const SplitInbox& s) {
  std::string now = Now(db);
  return ExecError(
      db.Exec("INSERT INTO split_inboxes (id, name, description, is_active, is_default, query, icon, color, "
              "hide_when_empty, show_in_other, preload, created_at, updated_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
              "name = excluded.name, description = excluded.description, is_active = excluded.is_active, "
              "is_default = excluded.is_default, query = excluded.query, icon = excluded.icon, color = excluded.color, "
              "hide_when_empty = excluded.hide_when_empty, show_in_other = excluded.show_in_other, "
              "preload = excluded.preload, updated_at = excluded.updated_at",
              {s.ID, s.Name, s.Description, s.IsActive, s.IsDefault, s.Query, s.Icon, s.Color, s.HideWhenEmpty,
               s.ShowInOther, s.Preload, now, now}));
}

// Values bind by position: nine for the SET list, then the id for the WHERE clause. An unset
// optional writes NULL and so clears the column; callers must pass the whole edited record, not
// just the changed fields.
Error UpdateSplitInbox(Database& db, const SplitInbox& s) {
  return ExecError(db.Exec(
      "UPDATE split_inboxes SET name = ?, description = ?, is_active = ?, query = ?, icon = ?, color = ?, "
      "hide_when_empty = ?, show_in_other = ?, updated_at = ? WHERE id = ?",
      {s.Name, s.Description, s.IsActive, s.Query, s.Icon, s.Color, s.HideWhenEmpty, s.ShowInOther, Now(db), s.ID}));
}

Result<std::optional<SplitInbox>> GetSplitInbox(Database& db, const std::string& id) {
  Row r = db.QueryRow(std::string("SELECT ") + kDefColumns + " FROM split_inboxes WHERE id = ?", {id});
  // A missing row arrives as an error too, so it has to be picked out before the general test
  // below, which would report it as a failure.
  if (Is(r.Err(), kErrNoRows)) return std::optional<SplitInbox>{};
  if (!r.ok()) return Fail(r.Err());
  return std::optional<SplitInbox>{ScanDef(r)};
}

// The flag is 0 or 1, so descending order puts the defaults on top.
Result<std::vector<SplitInbox>> ListSplitInboxes(Database& db) {
  return ReadDefs(
      db.Query(std::string("SELECT ") + kDefColumns + " FROM split_inboxes ORDER BY is_default DESC, name"));
}

// The definition goes last because group rows refer to it by foreign key, and deleting it first
// would be refused. Each statement binds the same id once.
Error DeleteSplitInbox(Database& db, const std::string& id) {
  return db.WriteTx(Context::Background(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    for (const char* sql :
         {"DELETE FROM account_group_split_inboxes WHERE split_inbox_id = ?",
          "DELETE FROM filter_conditions WHERE split_inbox_id = ?", "DELETE FROM split_inboxes WHERE id = ?"}) {
      // Returning the error from the callback rolls back the deletes already done, so a tab never
      // loses its group rows while its definition stays.
      if (Error err = ExecError(tx.Exec(sql, {id}))) return err;
    }
    return {};
  });
}

Error SetSplitInboxPreload(Database& db, const std::string& id, bool preload) {
  // Built-in ids have no row, so the update finds nothing to change.
  return ExecError(
      db.Exec("UPDATE split_inboxes SET preload = ?, updated_at = ? WHERE id = ?", {preload, Now(db), id}));
}

// The group and tab together are the key. A conflict replaces all three settings at once: passing
// nullopt for the name erases a stored one, so a caller changing only the order must pass the
// current values of the others.
Error UpsertAccountGroupSplitInbox(Database& db, int64_t group_id, const std::string& tab_id, bool enabled,
                                   const std::optional<std::string>& custom_name, int64_t sort_order) {
  return ExecError(
      db.Exec("INSERT INTO account_group_split_inboxes (group_id, split_inbox_id, is_enabled, custom_name, sort_order) "
              "VALUES (?, ?, ?, ?, ?) ON CONFLICT(group_id, split_inbox_id) DO UPDATE SET "
              "is_enabled = excluded.is_enabled, custom_name = excluded.custom_name, sort_order = excluded.sort_order",
              {group_id, tab_id, enabled, custom_name, sort_order}));
}

// Removes only the group's link; the definition and other groups' rows stay. A pair without a row
// matches nothing.
Error DeleteAccountGroupSplitInbox(Database& db, int64_t group_id, const std::string& tab_id) {
  return ExecError(
      db.Exec("DELETE FROM account_group_split_inboxes WHERE group_id = ? AND split_inbox_id = ?", {group_id, tab_id}));
}

namespace {

// Reads by position in the order of kGroupColumns.
template <class R>
AccountGroupSplitInbox ScanGroupRow(const R& r) {
  AccountGroupSplitInbox g;
  g.GroupID = r.Int64(0);
  g.SplitInboxID = r.Text(1);
  g.IsEnabled = r.Bool(2);
  g.CustomName = scan::OptText(r, 3);
  g.SortOrder = r.Int64(4);  // NULL reads as 0
  return g;
}

// Shared by the single and list reads of group rows; the order must match the indexes in
// ScanGroupRow.
constexpr const char* kGroupColumns = "group_id, split_inbox_id, is_enabled, custom_name, sort_order";

}  // namespace

// nullopt means the group has no row for the tab, which differs from a row whose IsEnabled is
// false.
Result<std::optional<AccountGroupSplitInbox>> GetAccountGroupSplitInbox(Database& db, int64_t group_id,
                                                                        const std::string& tab_id) {
  Row r = db.QueryRow(std::string("SELECT ") + kGroupColumns +
                          " FROM account_group_split_inboxes WHERE group_id = ? AND split_inbox_id = ?",
                      {group_id, tab_id});
  if (Is(r.Err(), kErrNoRows)) return std::optional<AccountGroupSplitInbox>{};
  if (!r.ok()) return Fail(r.Err());
  return std::optional<AccountGroupSplitInbox>{ScanGroupRow(r)};
}

// Returns disabled rows and rows of inactive definitions as well. The tab id breaks ties, so rows
// with equal sort_order come back in a stable order.
Result<std::vector<AccountGroupSplitInbox>> ListAccountGroupSplitInboxes(Database& db, int64_t group_id) {
  auto rows = db.Query(std::string("SELECT ") + kGroupColumns +
                           " FROM account_group_split_inboxes WHERE group_id = ? "
                           "ORDER BY COALESCE(sort_order, 0), split_inbox_id",
                       {group_id});
  if (!rows) return Fail(rows.error());
  std::vector<AccountGroupSplitInbox> out;
  while (rows->Next()) out.push_back(ScanGroupRow(*rows));
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// The columns repeat kDefColumns with the s. prefix, since ScanDef reads them by position. The
// join needs both switches on: the group's is_enabled and the definition's is_active. Ties in
// sort_order follow the definition's own name, not the group's custom_name.
Result<std::vector<SplitInbox>> ListActiveSplitInboxesForGroup(Database& db, int64_t group_id) {
  return ReadDefs(db.Query(
      "SELECT s.id, s.name, s.description, s.is_active, s.is_default, s.query, s.icon, s.color, s.hide_when_empty, "
      "s.show_in_other, s.preload, s.created_at, s.updated_at "
      "FROM split_inboxes s JOIN account_group_split_inboxes g ON g.split_inbox_id = s.id "
      "WHERE g.group_id = ? AND g.is_enabled = 1 AND s.is_active = 1 "
      "ORDER BY COALESCE(g.sort_order, 0), s.name",
      {group_id}));
}

// A tab without a row is absent from the map, so callers can tell "not set" from a stored false.
Result<std::map<std::string, bool>> GetSplitInboxNotifyOverrides(Database& db) {
  auto rows = db.Query("SELECT split_inbox_id, notify FROM split_inbox_notify");
  if (!rows) return Fail(rows.error());
  std::map<std::string, bool> out;
  while (rows->Next()) out[rows->Text(0)] = rows->Int64(1) != 0;
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// Turning notify off stores a 0 and keeps the row, unlike arrive-as-read, where off deletes it.
Error SetSplitInboxNotify(Database& db, const std::string& tab_id, bool notify) {
  return ExecError(
      db.Exec("INSERT INTO split_inbox_notify (split_inbox_id, notify, updated_at) VALUES (?, ?, ?) "
              "ON CONFLICT(split_inbox_id) DO UPDATE SET notify = excluded.notify, updated_at = excluded.updated_at",
              {tab_id, notify ? 1 : 0, Now(db)}));
}

Result<std::map<std::string, std::string>> ListSplitInboxRules(Database& db, int64_t group_id) {
  auto rows = db.Query("SELECT split_inbox_id, query FROM split_inbox_rules WHERE group_id = ?", {group_id});
  if (!rows) return Fail(rows.error());
  std::map<std::string, std::string> out;
  while (rows->Next()) {
    // Blank is judged here rather than in SQL, whose trim() knows only the
    // ASCII space: the rule writer's own test must decide the same way.
    std::string q = rows->Text(1);
    // Trimming serves only the test; the map gets the text with its outer spaces intact.
    if (!Blank(q)) out[rows->Text(0)] = std::move(q);
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// Returns the stored text untouched, without the blank test that the list applies.
Result<std::string> GetSplitInboxRule(Database& db, int64_t group_id, const std::string& tab_id) {
  Row r =
      db.QueryRow("SELECT query FROM split_inbox_rules WHERE group_id = ? AND split_inbox_id = ?", {group_id, tab_id});
  if (Is(r.Err(), kErrNoRows)) return std::string();
  if (!r.ok()) return Fail(r.Err());
  return r.Text(0);
}

Error UpsertSplitInboxRule(Database& db, int64_t group_id, const std::string& tab_id, const std::string& query) {
  // Clearing a rule removes its row, so " \t " deletes while "  from:news  " is kept with its
  // spaces. Deleting an absent rule changes nothing.
  if (Blank(query)) {
    return ExecError(
        db.Exec("DELETE FROM split_inbox_rules WHERE group_id = ? AND split_inbox_id = ?", {group_id, tab_id}));
  }
  return ExecError(
      db.Exec("INSERT INTO split_inbox_rules (group_id, split_inbox_id, query, updated_at) VALUES (?, ?, ?, ?) "
              "ON CONFLICT(group_id, split_inbox_id) DO UPDATE SET query = excluded.query, "
              "updated_at = excluded.updated_at",
              {group_id, tab_id, query, Now(db)}));
}

// The condition skips rows holding 0, in line with GetSplitInboxArriveRead, which reads such a row
// as false.
Result<std::set<std::string>> ListSplitInboxArriveRead(Database& db, int64_t group_id) {
  auto rows = db.Query("SELECT split_inbox_id FROM split_inbox_arrive_read WHERE group_id = ? AND arrive_as_read = 1",
                       {group_id});
  if (!rows) return Fail(rows.error());
  std::set<std::string> out;
  while (rows->Next()) out.insert(rows->Text(0));
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<bool> GetSplitInboxArriveRead(Database& db, int64_t group_id, const std::string& tab_id) {
  Row r = db.QueryRow("SELECT arrive_as_read FROM split_inbox_arrive_read WHERE group_id = ? AND split_inbox_id = ?",
                      {group_id, tab_id});
  // No row means the default, which is off.
  if (Is(r.Err(), kErrNoRows)) return false;
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0) != 0;
}

// This call writes only 1 or nothing, so the flag is a literal in the SQL and just three values
// are bound. Turning it on twice leaves one row with a newer updated_at.
Error UpsertSplitInboxArriveRead(Database& db, int64_t group_id, const std::string& tab_id, bool on) {
  if (!on) {
    return ExecError(
        db.Exec("DELETE FROM split_inbox_arrive_read WHERE group_id = ? AND split_inbox_id = ?", {group_id, tab_id}));
  }
  return ExecError(
      db.Exec("INSERT INTO split_inbox_arrive_read (group_id, split_inbox_id, arrive_as_read, updated_at) "
              "VALUES (?, ?, 1, ?) ON CONFLICT(group_id, split_inbox_id) DO UPDATE SET arrive_as_read = 1, "
              "updated_at = excluded.updated_at",
              {group_id, tab_id, Now(db)}));
}

// Not part of DeleteSplitInbox or its transaction: a caller removing a tab runs this as well, or
// the messages keep the old id. A repeat run finds no match and returns 0.
Result<int64_t> ClearEmailSplitInboxByID(Database& db, const std::string& tab_id) {
  auto r = db.Exec("UPDATE emails SET split_inbox_id = NULL WHERE split_inbox_id = ?", {tab_id});
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

}  // namespace kestiva::db

/*
 * Stores manual tab choices, set-aside pins and snoozes as one row per message, and reads them
 * back as single lookups or message lists. Where a write exists for both a Database and a Tx, the
 * two forms share their SQL constants and differ only in the handle that runs them. A snooze is
 * pending while fired_at is NULL: ListDueSnoozes finds the pending rows whose time has come,
 * MarkSnoozeFired closes them, and ReapFiredSnoozes later deletes the fired ones that are not
 * reminders. Setting a snooze again clears fired_at and so makes it pending once more. The message
 * lists share the kGroupLive filter and are read through ReadListRows.
 */
#include "core/db/triage/triage.h"

#include <set>

#include "core/base/text.h"
#include "core/db/accounts/self_identity.h"
#include "core/db/messages/emails.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

namespace {

// The message column list without a body and the folder as `f`; a WHERE
// follows.
const std::string kRowSelect = std::string(kEmailRowSelectNoBody) + "LEFT JOIN folders f ON f.id = e.folder_id ";

// A query using this must name emails `e` and the left-joined folders `f`, and bind one group id
// at this place. The IS NULL test keeps messages without a folder or folder type: NOT IN on NULL
// gives NULL, which would drop them. A NULL is_deleted counts as live.
constexpr const char* kGroupLive =
    "e.account_id IN (SELECT id FROM accounts WHERE group_id = ?) AND COALESCE(e.is_deleted, 0) = 0 "
    "AND (f.folder_type IS NULL OR f.folder_type NOT IN ('trash', 'spam'))";

// Takes the query's Result as it is, so callers can pass db.Query(...) straight in and a failed
// query comes out as this function's error. One row that cannot be scanned fails the whole list.
Result<std::vector<Email>> ReadListRows(Result<Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::vector<Email> out;
  while (rows->Next()) {
    auto e = scanEmailDB(*rows);
    if (!e) return Fail(e.error());
    out.push_back(ToEmail(*e));
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

std::string NowText(Database& db) { return FormatRFC3339(db.clock().Now()); }
bool Blank(const std::string& s) { return TrimUnicodeSpace(s).empty(); }
// Only an exactly empty value gets the fallback; unlike with Blank, a value of spaces is kept.
std::string Or(const std::string& v, const char* fallback) { return v.empty() ? fallback : v; }

}  // namespace

// ---- Manual tab choice.

namespace {
constexpr const char* kDeleteManualTabSQL = "DELETE FROM email_manual_split_inbox WHERE email_id = ?";
// The message id is the conflict key, so a message holds at most one choice and a second one
// overwrites the first.
constexpr const char* kPutManualTabSQL =
    "INSERT INTO email_manual_split_inbox (email_id, split_inbox_id, set_at) VALUES (?, ?, datetime('now')) "
    "ON CONFLICT(email_id) DO UPDATE SET split_inbox_id = excluded.split_inbox_id, set_at = excluded.set_at";
constexpr const char* kDeleteSetAsideSQL = "DELETE FROM email_set_aside WHERE email_id = ?";
constexpr const char* kPutSetAsideSQL =
    "INSERT INTO email_set_aside (email_id, set_aside_at) VALUES (?, ?) "
    "ON CONFLICT(email_id) DO UPDATE SET set_aside_at = excluded.set_aside_at";
// In an UPDATE every right-hand side sees the stored row, so the CASEs
// compare against the old wake time whatever their order.
constexpr const char* kSyncedSnoozeSQL =
    "INSERT INTO email_snooze (email_id, snooze_until, condition, created_at, fired_at, kind) "
    "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(email_id) DO UPDATE SET "
    "fired_at = CASE WHEN excluded.fired_at IS NOT NULL THEN COALESCE(email_snooze.fired_at, excluded.fired_at) "
    "WHEN excluded.snooze_until = email_snooze.snooze_until THEN email_snooze.fired_at ELSE NULL END, "
    "created_at = CASE WHEN excluded.snooze_until = email_snooze.snooze_until "
    "AND email_snooze.created_at < excluded.created_at THEN email_snooze.created_at ELSE excluded.created_at END, "
    "snooze_until = excluded.snooze_until, condition = excluded.condition, kind = excluded.kind";
// ?1 appears twice but is bound once. The EXISTS reads the stored snooze row, so this has to run
// after that row has been written. A tab already set, even to "", is left alone.
constexpr const char* kFiredReminderTabSQL =
    "UPDATE emails SET split_inbox_id = 'imbox' WHERE id = ?1 AND split_inbox_id IS NULL AND EXISTS "
    "(SELECT 1 FROM email_snooze WHERE email_id = ?1 AND kind = 'reminder' AND fired_at IS NOT NULL)";
constexpr const char* kClearSnoozeSQL = "DELETE FROM email_snooze WHERE email_id = ?";
}  // namespace

Error UpdateEmailManualSplitInbox(Database& db, const std::string& email_id, const std::optional<std::string>& tab) {
  if (!tab || tab->empty()) return ExecError(db.Exec(kDeleteManualTabSQL, {email_id}));
  return ExecError(db.Exec(kPutManualTabSQL, {email_id, *tab}));
}

Error UpdateEmailManualSplitInboxTx(Tx& tx, const std::string& email_id, const std::optional<std::string>& tab) {
  if (!tab || tab->empty()) return ExecError(tx.Exec(kDeleteManualTabSQL, {email_id}));
  return ExecError(tx.Exec(kPutManualTabSQL, {email_id, *tab}));
}

Result<std::optional<std::string>> GetEmailManualSplitInbox(Database& db, const std::string& email_id) {
  Row r = db.QueryRow("SELECT split_inbox_id FROM email_manual_split_inbox WHERE email_id = ?", {email_id});
  // A missing row also makes the Row not ok, so it has to be singled out before the general error
  // check, or "no choice" would be reported as a failure.
  if (Is(r.Err(), kErrNoRows)) return std::optional<std::string>{};
  if (!r.ok()) return Fail(r.Err());
  return std::optional<std::string>{r.Text(0)};
}

Result<int64_t> DeleteManualSplitInboxChoices(Database& db, const std::string& tab_id) {
  auto r = db.Exec("DELETE FROM email_manual_split_inbox WHERE split_inbox_id = ?", {tab_id});
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

Result<std::vector<int64_t>> GroupsUsingSplitInbox(Database& db, const std::string& tab_id) {
  // UNION removes duplicates, so a group that uses the tab in several ways is listed once, and
  // ORDER BY 1 sorts the combined result. The is_deleted test applies only to messages filed in
  // the tab: a manual choice counts even when its message is marked deleted.
  auto rows = db.Query(
      "SELECT group_id FROM account_group_split_inboxes WHERE split_inbox_id = ?1 "
      "UNION SELECT a.group_id FROM accounts a WHERE a.group_id IS NOT NULL AND EXISTS (SELECT 1 FROM emails e "
      "WHERE e.account_id = a.id AND e.split_inbox_id = ?1 AND COALESCE(e.is_deleted, 0) = 0) "
      "UNION SELECT a.group_id FROM email_manual_split_inbox m JOIN emails e ON e.id = m.email_id "
      "JOIN accounts a ON a.id = e.account_id WHERE m.split_inbox_id = ?1 AND a.group_id IS NOT NULL "
      "ORDER BY 1",
      {tab_id});
  if (!rows) return Fail(rows.error());
  std::vector<int64_t> out;
  while (rows->Next()) out.push_back(rows->Int64(0));
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// ---- Set aside.

Error SetEmailSetAsideAt(Database& db, const std::string& email_id, bool on, const std::string& at) {
  if (!on) return ExecError(db.Exec(kDeleteSetAsideSQL, {email_id}));
  // A time of only spaces counts as blank; other text is stored as given, without being parsed.
  return ExecError(db.Exec(kPutSetAsideSQL, {email_id, Blank(at) ? NowText(db) : at}));
}

// Writes go through `tx` alone; `db` is used just for its clock, so the pin commits or rolls back
// with the caller's other work.
Error SetEmailSetAsideAtTx(Tx& tx, Database& db, const std::string& email_id, bool on, const std::string& at) {
  if (!on) return ExecError(tx.Exec(kDeleteSetAsideSQL, {email_id}));
  return ExecError(tx.Exec(kPutSetAsideSQL, {email_id, Blank(at) ? NowText(db) : at}));
}

Error SetEmailSetAside(Database& db, const std::string& email_id, bool on) {
  // The scope object lives until the function returns and therefore covers the write made by the
  // call below.
  ForegroundWriteScope fg(db);
  return SetEmailSetAsideAt(db, email_id, on, "");
}

Result<std::vector<Email>> ListSetAsideByGroup(Database& db, int64_t group_id) {
  // The alias `sa` must come from the shared column select, as nothing here joins it. The order
  // compares set_aside_at as stored, without converting it to an instant, so it is by time only
  // while the values share one format and zone.
  return ReadListRows(db.Query(
      std::string(kRowSelect) + "WHERE sa.email_id IS NOT NULL AND " + kGroupLive + " ORDER BY sa.set_aside_at DESC",
      {group_id}));
}

// ---- Snooze.

Error SetEmailSnooze(Database& db, const std::string& email_id, const std::string& until, const std::string& condition,
                     const std::string& kind) {
  ForegroundWriteScope fg(db);
  // fired_at is set to NULL in both the insert and the update; without the second, snoozing a
  // message whose earlier snooze had fired would leave it counted as fired.
  return ExecError(
      db.Exec("INSERT INTO email_snooze (email_id, snooze_until, condition, created_at, fired_at, kind) "
              "VALUES (?, ?, ?, ?, NULL, ?) ON CONFLICT(email_id) DO UPDATE SET "
              "snooze_until = excluded.snooze_until, condition = excluded.condition, "
              "created_at = excluded.created_at, kind = excluded.kind, fired_at = NULL",
              {email_id, until, Or(condition, "always"), NowText(db), Or(kind, "snooze")}));
}

namespace {

// The conversation's snooze, the members in Archive left out or taken too.
std::string snoozeThreadSQL(bool archived_too) {
  // The folder list is left open so that 'archive' can be added before the closing brackets: the
  // first ends NOT IN, the second the OR group. The kind column is missing from both the insert
  // and the update, which is why existing rows keep theirs. SQLite also needs a WHERE in the
  // SELECT here, as it could otherwise read ON CONFLICT as a join condition.
  return std::string(
             "INSERT INTO email_snooze (email_id, snooze_until, condition, created_at) "
             "SELECT e.id, ?, ?, ? FROM emails e LEFT JOIN folders f ON f.id = e.folder_id "
             "WHERE e.thread_id = ? AND e.account_id IN (SELECT id FROM accounts WHERE group_id = ?) "
             "AND COALESCE(e.is_deleted, 0) = 0 "
             "AND (f.folder_type IS NULL OR f.folder_type NOT IN ('trash', 'spam', 'sent', 'drafts'") +
         (archived_too ? "" : ", 'archive'") +
         ")) ON CONFLICT(email_id) DO UPDATE SET snooze_until = excluded.snooze_until, "
         "condition = excluded.condition, created_at = excluded.created_at, fired_at = NULL";
}

}  // namespace

Result<int64_t> SnoozeThread(Database& db, const std::string& thread_id, int64_t group_id, const std::string& until,
                             const std::string& condition, bool archived_too) {
  return SnoozeThreadAt(db, thread_id, group_id, until, condition, NowText(db), archived_too);
}

Result<int64_t> SnoozeThreadAt(Database& db, const std::string& thread_id, int64_t group_id, const std::string& until,
                               const std::string& condition, const std::string& created_at, bool archived_too) {
  // Without this exit, "" would match every message of the group stored with an empty thread id
  // and snooze unrelated mail together.
  if (thread_id.empty()) return int64_t{0};
  // Both texts are built on the first call that gets here and reused afterwards.
  static const std::string kSQL = snoozeThreadSQL(false), kWithArchivedSQL = snoozeThreadSQL(true);
  // The arguments follow the order of the placeholders: the three selected values first, then the
  // thread and the group of the WHERE.
  auto r = db.Exec(archived_too ? kWithArchivedSQL : kSQL,
                   {until, Or(condition, "always"), created_at, thread_id, group_id});
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

// Example: the stored row wakes at 09:00 and fired at 09:01. An incoming record with the same wake
// time and no fired time keeps 09:01, while one that wakes at 10:00 with no fired time sets
// fired_at to NULL, so the snooze is pending again.
Error ApplySyncedEmailSnooze(Database& db, const std::string& email_id, const std::string& until,
                             const std::string& condition, const std::string& kind, const std::string& created_at,
                             const std::string& fired_at) {
  // A blank time must be bound as NULL, because the merge tests excluded.fired_at IS NOT NULL; an
  // empty string would pass that test and mark the snooze as fired.
  Value fired = Blank(fired_at) ? Value() : Value(fired_at);
  std::string created = Blank(created_at) ? NowText(db) : created_at;
  auto r = db.Exec(kSyncedSnoozeSQL, {email_id, until, Or(condition, "always"), created, fired, Or(kind, "snooze")});
  if (!r) return r.error();
  // Runs second because it looks at the merged row: a reminder may count as fired through the
  // incoming time or through one already stored.
  return ExecError(db.Exec(kFiredReminderTabSQL, {email_id}));
}

Error ApplySyncedEmailSnoozeTx(Tx& tx, Database& db, const std::string& email_id, const std::string& until,
                               const std::string& condition, const std::string& kind, const std::string& created_at,
                               const std::string& fired_at) {
  Value fired = Blank(fired_at) ? Value() : Value(fired_at);
  std::string created = Blank(created_at) ? NowText(db) : created_at;
  // The statement after this one runs in the same transaction and therefore sees the row written
  // here, before anything is committed.
  auto r = tx.Exec(kSyncedSnoozeSQL, {email_id, until, Or(condition, "always"), created, fired, Or(kind, "snooze")});
  if (!r) return r.error();
  return ExecError(tx.Exec(kFiredReminderTabSQL, {email_id}));
}

Result<SnoozeLookup> GetEmailSnoozeRow(Database& db, const std::string& email_id) {
  Row r = db.QueryRow(
      "SELECT email_id, snooze_until, condition, COALESCE(kind, 'snooze'), created_at, COALESCE(fired_at, '') "
      "FROM email_snooze WHERE email_id = ?",
      {email_id});
  if (Is(r.Err(), kErrNoRows)) return SnoozeLookup{};
  if (!r.ok()) return Fail(r.Err());
  SnoozeLookup out;
  out.found = true;
  // Filled by position, so the SELECT must keep the field order of EmailSnoozeRow. All six are
  // strings, and a swapped pair would still compile.
  out.row = {r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5)};
  return out;
}

// Deletes the row whatever its kind or state, so reminders and already fired snoozes go too.
Error ClearEmailSnooze(Database& db, const std::string& email_id) {
  return ExecError(db.Exec(kClearSnoozeSQL, {email_id}));
}

Error ClearEmailSnoozeTx(Tx& tx, const std::string& email_id) { return ExecError(tx.Exec(kClearSnoozeSQL, {email_id})); }

Error MarkSnoozeFired(Database& db, const std::string& email_id, const std::string& fired_at) {
  // The fired_at IS NULL test makes a repeated call harmless: the second one matches no row.
  return ExecError(
      db.Exec("UPDATE email_snooze SET fired_at = ? WHERE email_id = ? AND fired_at IS NULL", {fired_at, email_id}));
}

Result<int64_t> ReapFiredSnoozes(Database& db, const std::string& before) {
  // datetime() brings both sides to UTC, so 02:00+02:00 equals 00:00Z. The comparison is strict: a
  // snooze fired exactly at `before` stays. A row with a NULL kind is treated as a plain snooze
  // and can be deleted.
  auto r = db.Exec(
      "DELETE FROM email_snooze WHERE fired_at IS NOT NULL AND COALESCE(kind, 'snooze') <> 'reminder' "
      "AND datetime(fired_at) < datetime(?)",
      {before});
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

Result<std::vector<DueSnooze>> ListDueSnoozes(Database& db, const std::string& now) {
  // datetime() works in whole seconds, so a wake time of 09:00:00.500 is already due at 09:00:00.
  // A wake time that SQLite cannot parse becomes NULL and never counts as due. The message id
  // breaks ties, which keeps the order of equal wake times stable.
  auto rows = db.Query(
      "SELECT sz.email_id, COALESCE(e.thread_id, ''), COALESCE(a.group_id, 0), sz.condition, sz.created_at, "
      "COALESCE(sz.kind, 'snooze') FROM email_snooze sz JOIN emails e ON e.id = sz.email_id "
      "JOIN accounts a ON a.id = e.account_id "
      "WHERE sz.fired_at IS NULL AND datetime(sz.snooze_until) <= datetime(?) "
      "ORDER BY julianday(sz.snooze_until), sz.email_id",
      {now});
  if (!rows) return Fail(rows.error());
  std::vector<DueSnooze> out;
  while (rows->Next()) {
    // Filled by position in the field order of DueSnooze; a message without a thread gives "" and
    // an account without a group gives 0.
    out.push_back({rows->Text(0), rows->Text(1), rows->Int64(2), rows->Text(3), rows->Text(4), rows->Text(5)});
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<bool> ThreadHasInboundReplySince(Database& db, const std::string& thread_id, int64_t group_id,
                                        const std::string& since) {
  if (thread_id.empty()) return false;
  // DISTINCT on the lower-cased address means that ten messages from one sender need a single
  // identity check. A message dated in the same second as `since` does not count as later.
  auto rows = db.Query(
      "SELECT DISTINCT lower(e.sender_email) FROM emails e WHERE e.thread_id = ? "
      "AND e.account_id IN (SELECT id FROM accounts WHERE group_id = ?) AND COALESCE(e.is_deleted, 0) = 0 "
      "AND datetime(e.timestamp) > datetime(?)",
      {thread_id, group_id, since});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> senders;
  while (rows->Next()) senders.push_back(rows->Text(0));
  if (Error err = rows->Err()) return Fail(err);
  // With no later mail there is nothing to compare, so the group's identity is not loaded.
  if (senders.empty()) return false;
  // Own mail sent from an alias or a learned send-as address is not a reply
  // from someone else, so the whole identity of the group is consulted.
  SelfIdentity self = GroupSelfIdentity(db, group_id);
  // One sender outside the group's identity is enough, so the loop stops at the first.
  for (const std::string& s : senders) {
    if (!self.IsSelf(s)) return true;
  }
  return false;
}

Result<std::vector<Email>> ListSnoozedByGroup(Database& db, int64_t group_id) {
  // Candidates are filtered before they are ranked, so the row shown is the newest snoozed member,
  // not the newest of the conversation: with snoozed messages from 10:00 and 11:00 and an
  // unsnoozed inbox reply from 12:00, the 11:00 one is listed. A missing or empty thread id falls
  // back to the message id, which keeps such messages apart. Ranking is per account, so a thread
  // id found in two accounts gives two rows. A message whose snooze has fired meets neither
  // condition, even in a Snoozed folder.
  static const std::string kSQL =
      std::string(
          "WITH cand AS (SELECT e.id, e.account_id, COALESCE(NULLIF(e.thread_id, ''), e.id) AS tk, e.timestamp AS ts, "
          "e.uid, sz.snooze_until AS wake, sz.email_id IS NOT NULL AS snoozed FROM emails e "
          "LEFT JOIN email_snooze sz ON sz.email_id = e.id LEFT JOIN folders f ON f.id = e.folder_id WHERE ") +
      kGroupLive +
      " AND ((sz.email_id IS NOT NULL AND sz.fired_at IS NULL) OR (sz.email_id IS NULL AND f.folder_type = 'snoozed'))"
      "), ranked AS (SELECT id, snoozed, wake, ts, ROW_NUMBER() OVER (PARTITION BY account_id, tk "
      "ORDER BY julianday(ts) DESC, uid DESC) AS rn FROM cand) " +
      kRowSelect +
      "JOIN ranked r ON r.id = e.id WHERE r.rn = 1 ORDER BY r.snoozed DESC, "
      "CASE WHEN r.snoozed THEN julianday(r.wake) END ASC, julianday(r.ts) DESC, e.id";
  // One bound value is enough: the group filter appears only inside `cand`, and the outer select
  // is limited by its join to `ranked`.
  return ReadListRows(db.Query(kSQL, {group_id}));
}

}  // namespace kestiva::db

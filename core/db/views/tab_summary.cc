#include "core/db/views/tab_summary.h"

#include <map>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "core/db/views/internal.h"

namespace kestiva::db {
namespace {

// Raise when a table below changes, or a trigger in a way that leaves
// earlier counts wrong: the next open rebuilds. A trigger whose text
// changes otherwise is replaced in place (see HowStored).
constexpr int64_t kSummaryVersion = 2;

// The trigger that counts a bulk chunk of new messages at once.
constexpr const char* kBulkChunkTrigger = "tab_summary_bulk_chunk_bd";

constexpr const char* kTables = R"SQL(
CREATE TABLE tab_summary_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  version INTEGER NOT NULL,
  stale INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE tab_summary_rows (
  email_id TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL,
  tab TEXT NOT NULL,
  thread_id TEXT,
  unread INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE tab_summary_threads (
  tab TEXT NOT NULL,
  thread_id TEXT NOT NULL,
  account_id INTEGER NOT NULL,
  n INTEGER NOT NULL,
  n_unread INTEGER NOT NULL,
  PRIMARY KEY (tab, thread_id, account_id)
) WITHOUT ROWID;
CREATE TABLE tab_summary_accounts (
  account_id INTEGER NOT NULL,
  tab TEXT NOT NULL,
  n_rows INTEGER NOT NULL,
  unread_rows INTEGER NOT NULL,
  threads INTEGER NOT NULL,
  unread_threads INTEGER NOT NULL,
  PRIMARY KEY (account_id, tab)
) WITHOUT ROWID;
CREATE TABLE tab_summary_shared (
  tab TEXT NOT NULL,
  thread_id TEXT NOT NULL,
  PRIMARY KEY (tab, thread_id)
) WITHOUT ROWID;
)SQL";

const char* const kTableNames[] = {"tab_summary_state", "tab_summary_rows", "tab_summary_threads",
                                   "tab_summary_accounts", "tab_summary_shared"};

// Whether message row `a` (a table alias or a trigger's new/old) counts for
// its tab: the same terms as the tab lists, written as lookups of one
// message so that a trigger reads a handful of index entries.
std::string Counts(const std::string& a) {
  return "(" + a + ".id IS NOT NULL AND " + a + ".is_deleted = 0 AND " + a +
         ".split_inbox_id IS NOT NULL AND (NOT EXISTS (SELECT 1 FROM folders f WHERE f.id = " + a +
         ".folder_id AND f.folder_type IN ('spam', 'trash', 'sent', 'drafts', 'archive', 'blocked')) OR EXISTS "
         "(SELECT 1 FROM email_snooze s WHERE s.email_id = " +
         a +
         ".id AND s.kind = 'reminder' AND s.fired_at IS NOT NULL)) AND NOT EXISTS (SELECT 1 FROM email_snooze s "
         "WHERE s.email_id = " +
         a + ".id AND s.fired_at IS NULL))";
}

std::string Unread(const std::string& a) {
  return "CASE WHEN " + a + ".is_read = 0 AND NOT EXISTS (SELECT 1 FROM email_marks_done d WHERE d.email_id = " + a +
         ".id) THEN 1 ELSE 0 END";
}

std::string RowValues(const std::string& a) {
  return a + ".id, " + a + ".account_id, " + a + ".split_inbox_id, " + a + ".thread_id, " + Unread(a);
}

constexpr const char* kUpsertRow =
    " ON CONFLICT (email_id) DO UPDATE SET account_id = excluded.account_id, tab = excluded.tab, "
    "thread_id = excluded.thread_id, unread = excluded.unread WHERE account_id IS NOT excluded.account_id "
    "OR tab IS NOT excluded.tab OR thread_id IS NOT excluded.thread_id OR unread IS NOT excluded.unread;";

// Brings the summary row of the messages that `where` (over alias e) picks
// in line with their current state.
std::string RefreshWhere(const std::string& where) {
  return "DELETE FROM tab_summary_rows WHERE email_id IN (SELECT e.id FROM emails e WHERE " + where +
         ") AND NOT EXISTS (SELECT 1 FROM emails e WHERE e.id = tab_summary_rows.email_id AND " + Counts("e") +
         ");\n  INSERT INTO tab_summary_rows (email_id, account_id, tab, thread_id, unread) SELECT " + RowValues("e") +
         " FROM emails e WHERE " + where + " AND " + Counts("e") + kUpsertRow;
}

// The summary row of one counted message row of a trigger (new), without
// reading it again. VALUES, not INSERT ... SELECT: SQLite runs the latter
// through a temporary table whenever the target has triggers, once per row.
std::string InsertRow(const std::string& a) {
  return "INSERT INTO tab_summary_rows (email_id, account_id, tab, thread_id, unread) VALUES (" + RowValues(a) + ")" +
         kUpsertRow;
}

// What a counted message adds to the per-account counts, and takes away
// again (with its thread's). A thread row's arrival adds to the account
// row's thread counts by an upsert of its own, so the triggers that write
// the two may run in either order.
std::string AddAccountCounts(const std::string& r) {
  return "INSERT INTO tab_summary_accounts (account_id, tab, n_rows, unread_rows, threads, unread_threads) VALUES (" +
         r + ".account_id, " + r + ".tab, 1, " + r +
         ".unread, 0, 0) ON CONFLICT (account_id, tab) DO UPDATE SET n_rows = n_rows + 1, "
         "unread_rows = unread_rows + excluded.unread_rows;";
}

std::string AddThreadCounts(const std::string& r) {
  return "INSERT INTO tab_summary_threads (tab, thread_id, account_id, n, n_unread) VALUES (" + r + ".tab, " + r +
         ".thread_id, " + r + ".account_id, 1, " + r +
         ".unread) ON CONFLICT (tab, thread_id, account_id) DO UPDATE SET n = n + 1, "
         "n_unread = n_unread + excluded.n_unread;";
}

std::string TakeCounts(const std::string& r) {
  std::string thread_key =
      "tab = " + r + ".tab AND thread_id = " + r + ".thread_id AND account_id = " + r + ".account_id";
  std::string account_key = "account_id = " + r + ".account_id AND tab = " + r + ".tab";
  return "UPDATE tab_summary_threads SET n = n - 1, n_unread = n_unread - " + r + ".unread WHERE " + thread_key +
         ";\n  DELETE FROM tab_summary_threads WHERE " + thread_key +
         " AND n <= 0;\n  UPDATE tab_summary_accounts SET n_rows = n_rows - 1, unread_rows = unread_rows - " + r +
         ".unread WHERE " + account_key + ";\n  DELETE FROM tab_summary_accounts WHERE " + account_key +
         " AND n_rows <= 0;";
}

struct Trigger {
  std::string name;
  std::string sql;
};

std::vector<Trigger> Triggers() {
  const std::string kNonTab = "('spam', 'trash', 'sent', 'drafts', 'archive', 'blocked')";
  // Off while a bulk chunk of new messages is being inserted: the chunk is
  // counted as a whole when its guard row goes (the last trigger below).
  const std::string kNoBulkChunk = "NOT EXISTS (SELECT 1 FROM emails_bulk_chunk)";
  std::vector<Trigger> t;
  auto add = [&](const std::string& name, const std::string& head, const std::string& body) {
    t.push_back({name, "CREATE TRIGGER " + name + " " + head + " BEGIN\n  " + body + "\nEND"});
  };

  // Messages: a row that counts is written, one that does not is removed
  // (the removal looks for a summary row first, which a new message rarely
  // has).
  const std::string changed =
      "("
      "old.id IS NOT new.id OR old.account_id IS NOT new.account_id OR old.folder_id IS NOT new.folder_id "
      "OR old.split_inbox_id IS NOT new.split_inbox_id OR old.thread_id IS NOT new.thread_id "
      "OR old.is_deleted IS NOT new.is_deleted OR old.is_read IS NOT new.is_read"
      ")";
  const std::string counts_new = Counts("new");
  const std::string gone_new = "NOT COALESCE(" + counts_new + ", 0)";
  add("tab_summary_emails_ai", "AFTER INSERT ON emails WHEN " + kNoBulkChunk + " AND " + counts_new,
      InsertRow("new"));
  add("tab_summary_emails_ai_gone",
      "AFTER INSERT ON emails WHEN " + kNoBulkChunk +
          " AND EXISTS (SELECT 1 FROM tab_summary_rows WHERE email_id = new.id) AND " + gone_new,
      "DELETE FROM tab_summary_rows WHERE email_id = new.id;");
  const std::string columns =
      "AFTER UPDATE OF id, account_id, folder_id, split_inbox_id, thread_id, is_deleted, is_read ON emails WHEN ";
  add("tab_summary_emails_au", columns + changed + " AND " + counts_new,
      "DELETE FROM tab_summary_rows WHERE email_id = old.id AND old.id IS NOT new.id;\n  " + InsertRow("new"));
  add("tab_summary_emails_au_gone", columns + changed + " AND " + gone_new,
      "DELETE FROM tab_summary_rows WHERE email_id IN (old.id, new.id);");
  add("tab_summary_emails_ad", "AFTER DELETE ON emails", "DELETE FROM tab_summary_rows WHERE email_id = old.id;");

  // Done marks and snoozes: the message is read again as it now stands, so
  // a replaced, ignored or cascaded side row needs no case of its own.
  for (const char* side : {"email_marks_done", "email_snooze"}) {
    std::string s(side);
    add("tab_summary_" + s + "_ai", "AFTER INSERT ON " + s, RefreshWhere("e.id = new.email_id"));
    add("tab_summary_" + s + "_au", "AFTER UPDATE ON " + s,
        RefreshWhere("e.id = old.email_id") + "\n  " +
            RefreshWhere("e.id = new.email_id AND new.email_id IS NOT old.email_id"));
    add("tab_summary_" + s + "_ad", "AFTER DELETE ON " + s, RefreshWhere("e.id = old.email_id"));
  }

  // Folder types: only a change between a tab folder and a non-tab folder
  // touches the folder's messages.
  std::string old_nontab = "COALESCE(old.folder_type IN " + kNonTab + ", 0)";
  std::string new_nontab = "COALESCE(new.folder_type IN " + kNonTab + ", 0)";
  add("tab_summary_folders_ai", "AFTER INSERT ON folders WHEN " + new_nontab, RefreshWhere("e.folder_id = new.id"));
  add("tab_summary_folders_au",
      "AFTER UPDATE OF id, folder_type ON folders WHEN old.id IS NOT new.id OR " + old_nontab + " <> " + new_nontab,
      RefreshWhere("e.folder_id IN (old.id, new.id)"));
  add("tab_summary_folders_ad", "AFTER DELETE ON folders WHEN " + old_nontab, RefreshWhere("e.folder_id = old.id"));

  // The per-message rows drive the counts.
  add("tab_summary_rows_ai", "AFTER INSERT ON tab_summary_rows WHEN " + kNoBulkChunk, AddAccountCounts("new"));
  add("tab_summary_rows_ai_thread",
      "AFTER INSERT ON tab_summary_rows WHEN " + kNoBulkChunk + " AND new.thread_id IS NOT NULL",
      AddThreadCounts("new"));
  add("tab_summary_rows_ad", "AFTER DELETE ON tab_summary_rows", TakeCounts("old"));
  add("tab_summary_rows_au_flag",
      "AFTER UPDATE ON tab_summary_rows WHEN old.account_id IS new.account_id AND old.tab IS new.tab "
      "AND old.thread_id IS new.thread_id",
      "UPDATE tab_summary_accounts SET unread_rows = unread_rows + new.unread - old.unread "
      "WHERE account_id = new.account_id AND tab = new.tab;\n  "
      "UPDATE tab_summary_threads SET n_unread = n_unread + new.unread - old.unread "
      "WHERE tab = new.tab AND thread_id = new.thread_id AND account_id = new.account_id;");
  // The new account row is counted before the old one is taken from, so
  // that a move between threads never empties (and drops) it on the way.
  const std::string moved =
      "AFTER UPDATE ON tab_summary_rows WHEN (old.account_id IS NOT new.account_id OR old.tab IS NOT new.tab "
      "OR old.thread_id IS NOT new.thread_id)";
  add("tab_summary_rows_au_move", moved, AddAccountCounts("new") + "\n  " + TakeCounts("old"));
  add("tab_summary_rows_au_move_thread", moved + " AND new.thread_id IS NOT NULL", AddThreadCounts("new"));

  // A thread's arrival, departure and unread change in the account counts,
  // and whether another account shares it.
  add("tab_summary_threads_ai", "AFTER INSERT ON tab_summary_threads WHEN " + kNoBulkChunk,
      "INSERT INTO tab_summary_accounts (account_id, tab, n_rows, unread_rows, threads, unread_threads) VALUES "
      "(new.account_id, new.tab, 0, 0, 1, new.n_unread > 0) ON CONFLICT (account_id, tab) DO UPDATE SET "
      "threads = threads + 1, unread_threads = unread_threads + excluded.unread_threads;\n  "
      "INSERT OR IGNORE INTO tab_summary_shared (tab, thread_id) SELECT new.tab, new.thread_id WHERE EXISTS "
      "(SELECT 1 FROM tab_summary_threads o WHERE o.tab = new.tab AND o.thread_id = new.thread_id "
      "AND o.account_id <> new.account_id);");
  add("tab_summary_threads_au",
      "AFTER UPDATE OF n_unread ON tab_summary_threads WHEN (old.n_unread > 0) <> (new.n_unread > 0)",
      "UPDATE tab_summary_accounts SET unread_threads = unread_threads + (new.n_unread > 0) - (old.n_unread > 0) "
      "WHERE account_id = new.account_id AND tab = new.tab;");
  add("tab_summary_threads_ad", "AFTER DELETE ON tab_summary_threads",
      "UPDATE tab_summary_accounts SET threads = threads - 1, unread_threads = unread_threads - (old.n_unread > 0) "
      "WHERE account_id = old.account_id AND tab = old.tab;\n  "
      "DELETE FROM tab_summary_shared WHERE tab = old.tab AND thread_id = old.thread_id AND "
      "(SELECT COUNT(*) FROM tab_summary_threads o WHERE o.tab = old.tab AND o.thread_id = old.thread_id) < 2;");

  // A bulk chunk of new messages (see emails_bulk_chunk): the insert
  // triggers above left its rows alone, and here, with the guard still
  // held, the chunk is counted at once. Summary rows that the chunk's ids
  // already had (none, in a summary kept by these triggers) are taken away
  // first through the triggers that take counts, so what follows only
  // adds. The account counts are worked out before the thread rows change,
  // from how each thread stood; a thread that was there and becomes unread
  // is counted by the thread update trigger instead.
  // NOT INDEXED: the chunk is read by its rowids, never through an index on
  // the liveness or tab columns that the conditions below also name.
  const std::string chunk_ids = "(SELECT e.id FROM emails e NOT INDEXED WHERE e.rowid > old.after_rowid)";
  const std::string chunk_rows = "tab_summary_rows r WHERE r.email_id IN " + chunk_ids;
  add(kBulkChunkTrigger, "BEFORE DELETE ON emails_bulk_chunk",
      "DELETE FROM tab_summary_rows WHERE email_id IN " + chunk_ids +
          ";\n  "
          "INSERT INTO tab_summary_rows (email_id, account_id, tab, thread_id, unread) SELECT " +
          RowValues("e") + " FROM emails e NOT INDEXED WHERE e.rowid > old.after_rowid AND " + Counts("e") +
          ";\n  "
          "INSERT INTO tab_summary_accounts (account_id, tab, n_rows, unread_rows, threads, unread_threads) "
          "SELECT account_id, tab, SUM(n), SUM(n_unread), SUM(new_thread), SUM(new_thread AND n_unread > 0) FROM ("
          "SELECT r.account_id AS account_id, r.tab AS tab, COUNT(*) AS n, SUM(r.unread) AS n_unread, "
          "r.thread_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM tab_summary_threads t WHERE t.tab = r.tab "
          "AND t.thread_id = r.thread_id AND t.account_id = r.account_id) AS new_thread FROM " +
          chunk_rows +
          " GROUP BY r.account_id, r.tab, r.thread_id) WHERE true GROUP BY account_id, tab "
          "ON CONFLICT (account_id, tab) DO UPDATE SET n_rows = n_rows + excluded.n_rows, "
          "unread_rows = unread_rows + excluded.unread_rows, threads = threads + excluded.threads, "
          "unread_threads = unread_threads + excluded.unread_threads;\n  "
          "INSERT INTO tab_summary_threads (tab, thread_id, account_id, n, n_unread) "
          "SELECT r.tab, r.thread_id, r.account_id, COUNT(*), SUM(r.unread) FROM " +
          chunk_rows +
          " AND r.thread_id IS NOT NULL GROUP BY r.tab, r.thread_id, r.account_id "
          "ON CONFLICT (tab, thread_id, account_id) DO UPDATE SET n = n + excluded.n, "
          "n_unread = n_unread + excluded.n_unread;\n  "
          "INSERT OR IGNORE INTO tab_summary_shared (tab, thread_id) SELECT DISTINCT r.tab, r.thread_id FROM " +
          chunk_rows +
          " AND r.thread_id IS NOT NULL AND EXISTS (SELECT 1 FROM tab_summary_threads o WHERE o.tab = r.tab "
          "AND o.thread_id = r.thread_id AND o.account_id <> r.account_id);");
  return t;
}

// Fills the summary from the messages as they stand, before the triggers
// exist.
std::string FillScript() {
  return "INSERT INTO tab_summary_rows (email_id, account_id, tab, thread_id, unread) SELECT " + RowValues("e") +
         " FROM emails e WHERE " + Counts("e") +
         ";\n"
         "INSERT INTO tab_summary_threads (tab, thread_id, account_id, n, n_unread) SELECT tab, thread_id, "
         "account_id, COUNT(*), SUM(unread) FROM tab_summary_rows WHERE thread_id IS NOT NULL "
         "GROUP BY tab, thread_id, account_id;\n"
         "INSERT INTO tab_summary_accounts (account_id, tab, n_rows, unread_rows, threads, unread_threads) "
         "SELECT r.account_id, r.tab, COUNT(*), SUM(r.unread), "
         "(SELECT COUNT(*) FROM tab_summary_threads t WHERE t.account_id = r.account_id AND t.tab = r.tab), "
         "(SELECT COUNT(*) FROM tab_summary_threads t WHERE t.account_id = r.account_id AND t.tab = r.tab "
         "AND t.n_unread > 0) FROM tab_summary_rows r GROUP BY r.account_id, r.tab;\n"
         "INSERT INTO tab_summary_shared (tab, thread_id) SELECT tab, thread_id FROM tab_summary_threads "
         "GROUP BY tab, thread_id HAVING COUNT(*) > 1;\n";
}

enum class Stored { kCurrent, kTriggerText, kRebuild };

// How the stored summary stands against today's triggers: current (the
// state says so and every trigger is there with today's text); current in
// its counts but with triggers of an earlier text (a change of text that
// keeps the counts right, such as the bulk-chunk guard, raises no version;
// the earlier triggers kept every count they cover, and today's set adds
// at most the bulk-chunk trigger, which only a bulk chunk needs); or to be
// rebuilt.
Stored HowStored(Conn& conn, const std::vector<Trigger>& triggers) {
  Row state = conn.QueryRow("SELECT version = ? AND stale = 0 FROM tab_summary_state WHERE id = 1", {kSummaryVersion});
  if (!state.ok() || !state.Bool(0)) return Stored::kRebuild;
  auto rows = conn.Query(
      "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'tab\\_summary\\_%' ESCAPE '\\'");
  if (!rows) return Stored::kRebuild;
  std::map<std::string, std::string> stored;
  while (rows->Next()) stored[rows->Text(0)] = rows->Text(1);
  if (rows->Err()) return Stored::kRebuild;
  bool same_text = stored.size() == triggers.size();
  size_t known = 0;
  for (const Trigger& t : triggers) {
    auto it = stored.find(t.name);
    if (it == stored.end()) {
      if (t.name != kBulkChunkTrigger) return Stored::kRebuild;
      same_text = false;
      continue;
    }
    ++known;
    if (it->second != t.sql) same_text = false;
  }
  if (known != stored.size()) return Stored::kRebuild;  // a trigger of no known kind
  return same_text ? Stored::kCurrent : Stored::kTriggerText;
}

// Names come from sqlite_master and match the pattern of HowStored; quoted
// all the same.
Result<std::string> DropTriggersScript(Conn& conn) {
  auto rows = conn.Query(
      "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'tab\\_summary\\_%' ESCAPE '\\'");
  if (!rows) return Fail(rows.error());
  std::string script;
  while (rows->Next()) script += "DROP TRIGGER IF EXISTS \"" + rows->Text(0) + "\";\n";
  if (Error err = rows->Err()) return Fail(err);
  return script;
}

// The guard table is the message store's (it is created with the full-text
// triggers); the bulk-chunk trigger needs it to exist.
constexpr const char* kGuardTable = "CREATE TABLE IF NOT EXISTS emails_bulk_chunk (after_rowid INTEGER NOT NULL);\n";

Error Rebuild(Conn& conn, const std::vector<Trigger>& triggers, bool keep_counts) {
  auto tx = Tx::Begin(conn, Tx::Mode::kImmediate);
  if (!tx) return tx.error();
  auto script = DropTriggersScript(conn);
  if (!script) return script.error();
  if (!keep_counts) {
    for (const char* table : kTableNames) *script += std::string("DROP TABLE IF EXISTS ") + table + ";\n";
    *script += kTables;
    *script += FillScript();
  }
  *script += kGuardTable;
  for (const Trigger& t : triggers) *script += t.sql + ";\n";
  if (!keep_counts) {
    *script += "INSERT INTO tab_summary_state (id, version, stale) VALUES (1, " + std::to_string(kSummaryVersion) +
               ", 0);\n";
  }
  if (Error err = conn.ExecScript(*script)) return err;
  return tx->Commit();
}

}  // namespace

Error EnsureTabSummary(Conn& conn) {
  const std::vector<Trigger> triggers = Triggers();
  Stored how = HowStored(conn, triggers);
  if (how == Stored::kCurrent) return Error();
  if (how == Stored::kTriggerText) {
    Logf("db: replacing the tab summary's triggers");
  } else {
    Logf("db: building the tab summary");
  }
  if (Error err = Rebuild(conn, triggers, how == Stored::kTriggerText)) return Wrap("tab summary", err);
  return Error();
}

Error MarkTabSummaryStale(Conn& conn) {
  auto r = conn.Exec("UPDATE tab_summary_state SET stale = 1 WHERE id = 1");
  if (!r && r.error().Message().find("no such table") == std::string::npos) return r.error();
  return Error();
}

std::optional<std::string> TabOfScope(const std::string& scope, const Args& scope_args) {
  if (scope_args.size() != 1 || scope_args[0].IsNull()) return std::nullopt;
  std::string tab = scope_args[0].AsText();
  if (scope != TabScope(tab).sql) return std::nullopt;
  return tab;
}

Result<bool> TabSummaryReady(Conn& conn) {
  Row state = conn.QueryRow("SELECT version = ? AND stale = 0 FROM tab_summary_state WHERE id = 1", {kSummaryVersion});
  if (state.ok()) return state.Bool(0);
  // A file whose summary was never built, or was dropped.
  if (Is(state.Err(), kErrNoRows) || state.Err().Message().find("no such table") != std::string::npos) return false;
  return Fail(state.Err());
}

Result<std::optional<std::map<std::string, TabStat>>> TabStatsFromSummary(Conn& conn,
                                                                          const std::vector<int64_t>& account_ids) {
  auto ready = TabSummaryReady(conn);
  if (!ready) return Fail(ready.error());
  if (!*ready) return std::optional<std::map<std::string, TabStat>>();

  // Per tab: the accounts' own counts, less one for every further account
  // that shares a thread with another one of the set.
  SqlCond acct = accountFilterClause(account_ids, "a.account_id");
  SqlCond shared_acct = accountFilterClause(account_ids, "t.account_id");
  std::string sql =
      "WITH per_tab AS (SELECT a.tab AS tab, SUM(a.n_rows) AS n_rows, SUM(a.unread_rows) AS unread_rows, "
      "SUM(a.threads) AS threads, SUM(a.unread_threads) AS unread_threads FROM tab_summary_accounts a" +
      (acct.sql.empty() ? "" : " WHERE " + acct.sql) +
      " GROUP BY a.tab), "
      "extra AS (SELECT tab, SUM(k - 1) AS threads, SUM(MAX(ku - 1, 0)) AS unread_threads FROM ("
      "SELECT s.tab AS tab, COUNT(*) AS k, SUM(t.n_unread > 0) AS ku FROM tab_summary_shared s "
      "JOIN tab_summary_threads t ON t.tab = s.tab AND t.thread_id = s.thread_id" +
      (shared_acct.sql.empty() ? "" : " WHERE " + shared_acct.sql) +
      " GROUP BY s.tab, s.thread_id) GROUP BY tab) "
      "SELECT p.tab, p.threads - COALESCE(x.threads, 0), p.unread_rows > 0, "
      "p.unread_threads - COALESCE(x.unread_threads, 0) FROM per_tab p LEFT JOIN extra x ON x.tab = p.tab "
      "WHERE p.n_rows > 0";
  Args args = acct.args;
  args.insert(args.end(), shared_acct.args.begin(), shared_acct.args.end());
  auto rows = conn.Query(sql, args);
  if (!rows) return Fail(rows.error());
  std::map<std::string, TabStat> out;
  while (rows->Next()) {
    TabStat s;
    s.Threads = rows->Int64(1);
    s.HasUnread = rows->Int64(2) != 0;
    s.UnreadThreads = rows->Int64(3);
    out[rows->Text(0)] = s;
  }
  if (Error err = rows->Err()) return Fail(err);
  return std::optional<std::map<std::string, TabStat>>(std::move(out));
}

Result<int64_t> CountUnreadTabMailByScan(Conn& conn, const std::vector<int64_t>& account_ids) {
  SqlCond acct = accountFilterClause(account_ids, "emails.account_id");
  const std::string sql =
      "SELECT COUNT(*) FROM emails WHERE emails.is_deleted = 0 AND emails.split_inbox_id IS NOT NULL AND "
      "(emails.folder_id NOT IN (SELECT id FROM folders WHERE folder_type IN ('spam', 'trash', 'sent', 'drafts', "
      "'archive', 'blocked')) OR emails.id IN (SELECT email_id FROM email_snooze WHERE kind = 'reminder' AND "
      "fired_at IS NOT NULL)) AND emails.id NOT IN (SELECT email_id FROM email_snooze WHERE fired_at IS NULL) AND "
      "emails.is_read = 0 AND emails.id NOT IN (SELECT email_id FROM email_marks_done)" +
      (acct.sql.empty() ? std::string() : " AND " + acct.sql);
  Row r = conn.QueryRow(sql, acct.args);
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0);
}

Result<int64_t> CountUnreadTabMail(Database& db, const std::vector<int64_t>& account_ids) {
  int64_t n = 0;
  Error err = withReadConnCtx(Context::Background(), db, [&](Conn& c) -> Error {
    auto tx = Tx::Begin(c, Tx::Mode::kDeferred);
    if (!tx) return tx.error();
    auto ready = TabSummaryReady(c);
    if (!ready) return ready.error();
    if (!*ready) {
      auto scanned = CountUnreadTabMailByScan(c, account_ids);
      if (!scanned) return scanned.error();
      n = *scanned;
      return Error();
    }
    SqlCond acct = accountFilterClause(account_ids, "account_id");
    Row r = c.QueryRow("SELECT COALESCE(SUM(unread_rows), 0) FROM tab_summary_accounts" +
                           (acct.sql.empty() ? "" : " WHERE " + acct.sql),
                       acct.args);
    if (!r.ok()) return r.Err();
    n = r.Int64(0);
    return Error();
  });
  if (err) return Fail(err);
  return n;
}

}  // namespace kestiva::db

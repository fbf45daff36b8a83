/*
 * Brings a conversation's messages into one tab with a single UPDATE per slice of conversations.
 * The unify and promote calls all end in unifyThreadSplitInboxBatch, which drops empty ids and
 * cuts the rest into slices. For each slice it first has threadUnifyExemptIDs list the messages to
 * leave alone, then binds that list to the UnifySQL statement. The single-row write and the search
 * for untabbed messages stand apart from this path.
 */
#include "core/db/tabs/thread_tabs.h"

#include <algorithm>

#include "core/db/tabs/first_contact.h"
#include "core/db/tabs/internal.h"

namespace kestiva::db {

namespace {

constexpr size_t kThreadSlice = 300;

// The rank prefix of a tab id: the smallest prefixed text wins a
// conversation, and cutting the first character gives the tab back.
constexpr const char* kRankedTab =
    "(CASE e.split_inbox_id WHEN 'vip' THEN '0' WHEN 'imbox' THEN '1' WHEN 'other' THEN '3' ELSE '2' END "
    "|| e.split_inbox_id)";

}  // namespace

namespace tabstore {

// Only 'imbox' rows are candidates, so code mail in another tab votes and moves like the rest.
// threadUnifyExemptIDs reads the columns by position.
const char* const kExemptCandidatesSQL =
    "SELECT id, subject, list_unsubscribe, precedence FROM emails WHERE account_id = ? "
    "AND thread_id IN (SELECT value FROM json_each(?)) AND +split_inbox_id = 'imbox' "
    "AND COALESCE(+is_deleted, 0) = 0";

// Binds ?1 as the JSON list of conversation ids, ?2 as the account and ?3 as the JSON list of
// exempt message ids. The voter conditions stand twice, for picking the winner and for the rows to
// write; if they drift apart, a row could move without having voted.
std::string UnifySQL(bool vip_only) {
  // The thread list drives the join through the (account, thread) index;
  // the winners are computed once. The unary plus keeps the planner from
  // choosing an index on the liveness or tab columns, which would walk every
  // tabbed row of the account once per conversation.
  std::string sql =
      "WITH tids(tid) AS (SELECT value FROM json_each(?1)), "
      "winner(tid, sid) AS MATERIALIZED (SELECT t.tid, substr(MIN(";
  // 'other' and 'calendar' become '3other' and '2calendar'; MIN takes '2calendar' and the cut from
  // position 2 gives 'calendar'. The rank must stay one character wide for that.
  sql += kRankedTab;
  sql +=
      "), 2) FROM tids t CROSS JOIN emails e ON e.account_id = ?2 AND e.thread_id = t.tid "
      "WHERE COALESCE(+e.is_deleted, 0) = 0 AND +e.split_inbox_id IS NOT NULL AND +e.split_inbox_id <> '' "
      "AND NOT EXISTS (SELECT 1 FROM email_manual_split_inbox m WHERE m.email_id = e.id) "
      "AND e.id NOT IN (SELECT value FROM json_each(?3)) GROUP BY t.tid";
  // A conversation with only 'imbox' and 'feed' voters has the minimum '1' here and drops out of
  // winner, so the one tab this mode can write is 'vip'.
  if (vip_only) sql += " HAVING MIN(CASE e.split_inbox_id WHEN 'vip' THEN '0' ELSE '1' END) = '0'";
  // Without the test against winner's ids, a conversation dropped by HAVING would find no sid and
  // have its tabs set to NULL. The last condition skips rows already in the winning tab, so the
  // affected rows are real moves.
  sql +=
      ") UPDATE emails SET split_inbox_id = (SELECT w.sid FROM winner w WHERE w.tid = emails.thread_id) "
      "WHERE emails.account_id = ?2 AND emails.thread_id IN (SELECT tid FROM winner) "
      "AND COALESCE(+emails.is_deleted, 0) = 0 AND +emails.split_inbox_id IS NOT NULL "
      "AND +emails.split_inbox_id <> '' "
      "AND NOT EXISTS (SELECT 1 FROM email_manual_split_inbox m WHERE m.email_id = emails.id) "
      "AND emails.id NOT IN (SELECT value FROM json_each(?3)) "
      "AND +emails.split_inbox_id IS NOT (SELECT w.sid FROM winner w WHERE w.tid = emails.thread_id)";
  return sql;
}

}  // namespace tabstore

using tabstore::UnifySQL;

Error UpdateEmailSplitInbox(Database& db, const std::string& email_id, const std::optional<std::string>& tab) {
  // IS NOT treats NULL as a value; with <> an untabbed row would never match and could not get its
  // first tab.
  return ExecError(
      db.Exec("UPDATE emails SET split_inbox_id = ? WHERE id = ? AND split_inbox_id IS NOT ?", {tab, email_id, tab}));
}

Result<std::vector<std::string>> UncategorizedTabRowIDs(Database& db, int64_t account_id, int64_t limit) {
  std::vector<std::string> out;
  // SQLite reads a negative LIMIT as no limit, so -1 would otherwise return every match.
  if (limit <= 0) return out;
  // The LEFT JOIN and the NULL test keep messages that have no folder row or an untyped folder. A
  // fired reminder brings a message back from a listed folder such as 'sent', unless it is done or
  // deleted.
  auto rows = db.Query(
      "SELECT e.id FROM emails e LEFT JOIN folders f ON f.id = e.folder_id "
      "WHERE e.account_id = ? AND COALESCE(e.is_deleted, 0) = 0 "
      "AND (e.split_inbox_id IS NULL OR e.split_inbox_id = '') "
      "AND NOT EXISTS (SELECT 1 FROM email_marks_done d WHERE d.email_id = e.id) "
      "AND (f.folder_type IS NULL OR f.folder_type NOT IN ('spam', 'trash', 'sent', 'drafts', 'archive', 'blocked') "
      "OR EXISTS (SELECT 1 FROM email_snooze z WHERE z.email_id = e.id AND z.kind = 'reminder' "
      "AND z.fired_at IS NOT NULL)) "
      "ORDER BY e.timestamp DESC LIMIT ?",
      {account_id, limit});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) out.push_back(rows->Text(0));
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<std::vector<std::string>> threadUnifyExemptIDs(Database& db, int64_t account_id,
                                                      const std::vector<std::string>& thread_ids) {
  std::vector<std::string> out;
  if (!SecurityCodeHookSet() || thread_ids.empty()) return out;
  struct Cand {
    std::string id, subject;
    std::optional<std::string> unsub, precedence;
  };
  std::vector<Cand> cands;
  // On the write connection: the caller is about to write these threads
  // and must judge the rows as that connection sees them.
  Error err = db.WithWriteConn(Context::Background(), [&](Conn& conn) -> Error {
    auto rows = conn.Query(tabstore::kExemptCandidatesSQL, {account_id, JSONList(thread_ids)});
    if (!rows) return rows.error();
    while (rows->Next()) {
      Cand c{rows->Text(0), rows->Text(1), std::nullopt, std::nullopt};
      if (!rows->IsNull(2)) c.unsub = rows->Text(2);
      if (!rows->IsNull(3)) c.precedence = rows->Text(3);
      cands.push_back(std::move(c));
    }
    return rows->Err();
  });
  if (err) return Fail(err);
  // The hook is asked only after the rows are read, outside the write-connection callback.
  for (const Cand& c : cands) {
    if (AskSecurityCodeHook(c.subject, c.unsub, c.precedence)) out.push_back(c.id);
  }
  return out;
}

CountResult unifyThreadSplitInboxBatch(Database& db, int64_t account_id, const std::vector<std::string>& thread_ids,
                                       bool vip_only) {
  CountResult res;
  std::vector<std::string> tids;
  for (const std::string& t : thread_ids) {
    // An empty id would match the rows whose thread_id is '' and treat them as one conversation.
    if (!t.empty()) tids.push_back(t);
  }
  if (tids.empty()) return res;
  const std::string sql = UnifySQL(vip_only);
  for (size_t at = 0; at < tids.size(); at += kThreadSlice) {
    std::vector<std::string> slice(tids.begin() + at, tids.begin() + std::min(tids.size(), at + kThreadSlice));
    auto exempt = threadUnifyExemptIDs(db, account_id, slice);
    if (!exempt) {
      res.err = Wrap("unify thread split inbox batch: exempt rows", exempt.error());
      return res;
    }
    auto r = db.Exec(sql, {JSONList(slice), account_id, JSONList(*exempt)});
    if (!r) {
      res.err = Wrap("unify thread split inbox batch", r.error());
      return res;
    }
    res.count += r->rows_affected;
  }
  return res;
}

CountResult UnifyThreadSplitInbox(Database& db, int64_t account_id, const std::string& thread_id) {
  return unifyThreadSplitInboxBatch(db, account_id, {thread_id}, false);
}

CountResult UnifyThreadSplitInboxBatch(Database& db, int64_t account_id, const std::vector<std::string>& thread_ids) {
  return unifyThreadSplitInboxBatch(db, account_id, thread_ids, false);
}

CountResult PromoteVIPThreadsBatch(Database& db, int64_t account_id, const std::vector<std::string>& thread_ids) {
  return unifyThreadSplitInboxBatch(db, account_id, thread_ids, true);
}

}  // namespace kestiva::db

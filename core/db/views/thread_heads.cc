#include "core/db/views/thread_heads.h"

#include <set>

#include "core/db/messages/emails.h"
#include "core/db/views/internal.h"
#include "core/db/views/participants.h"

namespace kestiva::db {
namespace {

void Append(Args& to, const Args& from) { to.insert(to.end(), from.begin(), from.end()); }

// thread_count and any_attachment of the thread named by `tid`: every live
// copy in the scoped accounts, one count per message identity; a thread
// without any counts 1. Correlated per row so that no join between two
// intermediate results is left to the planner.
std::string TotalsWhere(const SqlCond& acct, const std::string& tid) {
  std::string where = " FROM emails t WHERE t.thread_id = " + tid + " AND +t.is_deleted = 0";
  if (!acct.sql.empty()) where += " AND " + acct.sql;
  return where;
}

SqlCond ThreadCountColumn(const std::vector<int64_t>& account_ids, const std::string& tid) {
  SqlCond acct = accountFilterClause(account_ids, "t.account_id");
  SqlCond out;
  out.sql =
      "COALESCE(NULLIF((SELECT COUNT(DISTINCT CASE WHEN t.message_id IS NOT NULL AND t.message_id <> '' "
      "THEN t.message_id ELSE t.id END)" +
      TotalsWhere(acct, tid) + "), 0), 1) AS thread_count";
  out.args = acct.args;
  return out;
}

SqlCond AnyAttachmentColumn(const std::vector<int64_t>& account_ids, const std::string& tid) {
  SqlCond acct = accountFilterClause(account_ids, "t.account_id");
  SqlCond out;
  out.sql = "COALESCE((SELECT MAX(t.has_attachment)" + TotalsWhere(acct, tid) + "), 0) AS any_attachment";
  out.args = acct.args;
  return out;
}

SqlCond TotalsColumns(const std::vector<int64_t>& account_ids, const std::string& tid) {
  SqlCond count = ThreadCountColumn(account_ids, tid);
  SqlCond attach = AnyAttachmentColumn(account_ids, tid);
  SqlCond out;
  out.sql = count.sql + ", " + attach.sql;
  out.args = count.args;
  Append(out.args, attach.args);
  return out;
}

}  // namespace

SqlCond headsPrefix(const HeadPrefixQuery& hq) {
  SqlCond out;
  SqlCond acct = accountFilterClause(hq.account_ids);

  // Which threads are in the list, and whether any in-scope message is
  // unread and not done. An empty thread id is no thread.
  // With a thread condition (always an IN over thread ids) the threads are
  // few: look them up by thread. Left to itself the planner walks the whole
  // tab through the scope's index and tests every message against the list.
  constexpr std::string_view kByThread = "emails.thread_id IN ";
  std::string tab_unread;
  if (hq.from_summary && hq.scope_args.size() == 1 && hq.thread_cond.rfind(kByThread, 0) == 0) {
    // A tab's own scope over a few threads: the summary's per-thread rows
    // say which are listed and unread, without reading their messages.
    SqlCond t_acct = accountFilterClause(hq.account_ids, "t.account_id");
    tab_unread =
        "tab_unread AS (SELECT t.thread_id AS tid, MAX(t.n_unread > 0) AS any_unread "
        "FROM tab_summary_threads t WHERE t.tab = ? AND t.thread_id <> ''";
    Append(out.args, hq.scope_args);
    if (!t_acct.sql.empty()) {
      tab_unread += " AND " + t_acct.sql;
      Append(out.args, t_acct.args);
    }
    tab_unread += " AND t.thread_id IN " + hq.thread_cond.substr(kByThread.size()) + " GROUP BY t.thread_id)";
    Append(out.args, hq.thread_args);
  } else {
    tab_unread =
        std::string(
            "tab_unread AS (SELECT emails.thread_id AS tid, "
            "MAX(CASE WHEN emails.is_read = 0 AND md.email_id IS NULL THEN 1 ELSE 0 END) AS any_unread FROM emails") +
        (hq.thread_cond.empty() ? "" : " INDEXED BY idx_emails_thread_ts") + kStateJoins +
        " WHERE emails.is_deleted = 0 AND emails.thread_id <> ''";
    if (!hq.scope.empty()) {
      tab_unread += " AND (" + hq.scope + ")";
      Append(out.args, hq.scope_args);
    }
    if (!acct.sql.empty()) {
      // The unary plus keeps the planner off the (account, thread) index here:
      // grouping a whole account's mail to spare a sort reads far more rows
      // than the tab or the candidate threads hold.
      tab_unread += " AND +" + acct.sql;
      Append(out.args, acct.args);
    }
    if (!hq.thread_cond.empty()) {
      tab_unread += " AND (" + hq.thread_cond + ")";
      Append(out.args, hq.thread_args);
    }
    tab_unread += " GROUP BY emails.thread_id)";
  }

  // The window carries only the key columns; the page widens its own rows.
  // It starts from the listed threads and carries their unread flag along,
  // so that no step joins one intermediate result to another: the planner
  // may give such a join no index and compare every pair of rows.
  // Here and in the totals the unary plus on is_deleted keeps the lookup on
  // the thread index: an index led by is_deleted would read every message.
  std::string ranked =
      "ranked AS (SELECT emails.id AS h_id, emails.thread_id AS h_tid, emails.account_id AS h_acct, "
      "emails.sender_email AS h_sender, emails.subject AS h_subject, emails.uid AS h_uid, "
      "emails.effective_ts AS h_ets, tu.any_unread AS h_unread, ROW_NUMBER() OVER (PARTITION BY emails.thread_id "
      "ORDER BY emails.timestamp DESC, CASE WHEN emails.split_inbox_id IS NULL OR emails.split_inbox_id = '' THEN 1 "
      "ELSE 0 END, emails.uid DESC) AS rn FROM tab_unread tu CROSS JOIN emails ON emails.thread_id = tu.tid "
      "WHERE +emails.is_deleted = 0 AND emails.folder_id NOT IN "
      "(SELECT id FROM folders WHERE folder_type IN ('trash', 'spam')))";

  // Bundle rows sum the totals of all their threads, so a bundle head
  // carries its thread's totals; a thread page totals its own rows only
  // (threadHeadsSQLScoped).
  std::string heads = "heads AS (SELECT ranked.*, ";
  if (hq.bundle) {
    // Every thread's count goes into its bundle's total; the attachment
    // flag is only shown, so the page works it out for its own rows.
    SqlCond totals = ThreadCountColumn(hq.account_ids, "ranked.h_tid");
    heads += totals.sql +
             ", ranked.h_unread AS any_unread, "
             "CASE WHEN br.mode = 'sender' THEN 'S:' || lower(ranked.h_sender) "
             "WHEN br.mode = 'sender_subject' THEN 'SS:' || lower(ranked.h_sender) || char(31) || "
             "lower(trim(ranked.h_subject, ' ')) ELSE 'T:' || ranked.h_tid END AS grp FROM ranked "
             "LEFT JOIN bundle_rules br ON br.account_id = ranked.h_acct AND br.sender_email = lower(ranked.h_sender)";
    Append(out.args, totals.args);
  } else {
    heads += "ranked.h_unread AS any_unread FROM ranked";
  }
  heads += " WHERE ranked.rn = 1";
  if (hq.bundle && !hq.head_filter.empty()) {
    heads += " AND (" + hq.head_filter + ")";
    Append(out.args, hq.head_filter_args);
  }
  heads += ")";

  out.sql = "WITH " + tab_unread + ", " + ranked + ", " + heads;
  if (hq.bundle) {
    out.sql +=
        ", bundled AS (SELECT heads.*, SUM(thread_count) OVER w AS bundle_count, "
        "MAX(any_unread) OVER w AS bundle_unread, "
        "ROW_NUMBER() OVER (PARTITION BY grp ORDER BY h_ets DESC, h_uid DESC) AS brn, "
        "COUNT(*) OVER w AS bundle_threads, SUM(any_unread) OVER w AS bundle_unread_threads, "
        "MAX(h_ets) OVER w AS bundle_ts FROM heads WINDOW w AS (PARTITION BY grp))";
  }
  return out;
}

SqlCond headPageSQL(const SqlCond& prefix, const std::vector<int64_t>& account_ids, const std::string& page_cond,
                    const Args& page_args, const std::string& order, int64_t limit, int64_t offset) {
  SqlCond attach = AnyAttachmentColumn(account_ids, "p.h_tid");
  SqlCond out;
  out.args = prefix.args;
  out.sql = prefix.sql + " SELECT " + listRowColumns() + ", p.h_ets, p.rn, p.thread_count, " + attach.sql +
            ", p.any_unread, p.grp, p.bundle_count, p.bundle_unread, p.brn, p.bundle_threads, "
            "p.bundle_unread_threads, p.bundle_ts FROM (SELECT * FROM bundled";
  Append(out.args, attach.args);
  if (!page_cond.empty()) {
    out.sql += " WHERE " + page_cond;
    Append(out.args, page_args);
  }
  out.sql += " ORDER BY " + order + PageClause(limit, offset, out.args) + ") p JOIN emails ON emails.id = p.h_id" +
             kStateJoins + " ORDER BY " + order;
  return out;
}

SqlCond threadHeadsSQLScoped(const std::string& scope, const Args& scope_args, const std::vector<int64_t>& account_ids,
                             bool unread_first, const std::string& thread_cond, const Args& thread_args, int64_t limit,
                             int64_t offset, int64_t walk_min_list, bool from_summary) {
  HeadPrefixQuery hq;
  hq.scope = scope;
  hq.scope_args = scope_args;
  hq.account_ids = account_ids;
  hq.thread_cond = thread_cond;
  hq.thread_args = thread_args;
  hq.from_summary = from_summary;
  std::string order = unread_first ? "any_unread DESC, h_ets DESC, h_uid DESC" : "h_ets DESC, h_uid DESC";
  // The page is cut before anything is totalled or widened: counting the
  // copies of every listed thread cost more than the rest of the query.
  SqlCond out;
  bool walk = thread_cond.empty() && !unread_first && limit > 0;
  if (walk) {
    // A large list's first pages are cheaper found by walking live messages
    // newest first and keeping each one that heads a listed thread than by
    // ranking every thread of the list. A small list would make the walk
    // read most of the mailbox, so the list is counted (up to the point
    // where it is large) and only one of the two branches runs.
    SqlCond acct = accountFilterClause(account_ids);
    std::string in_scope = "emails.is_deleted = 0 AND emails.thread_id <> ''";
    Args in_scope_args;
    if (!scope.empty()) {
      in_scope += " AND (" + scope + ")";
      Append(in_scope_args, scope_args);
    }
    if (!acct.sql.empty()) {
      in_scope += " AND +" + acct.sql;
      Append(in_scope_args, acct.args);
    }
    out.sql = "WITH big AS (SELECT COUNT(*) >= ? AS b FROM (SELECT 1 FROM emails" + std::string(kStateJoins) +
              " WHERE " + in_scope + " LIMIT ?)), ";
    out.args.emplace_back(walk_min_list);
    Append(out.args, in_scope_args);
    out.args.emplace_back(walk_min_list);
    SqlCond prefix = headsPrefix(hq);
    out.sql += prefix.sql.substr(5);  // past "WITH "
    Append(out.args, prefix.args);
    // Same head choice as `ranked`, one thread at a time.
    std::string unread =
        "(SELECT MAX(CASE WHEN emails.is_read = 0 AND md.email_id IS NULL THEN 1 ELSE 0 END) FROM emails "
        "INDEXED BY idx_emails_thread_ts" +
        std::string(kStateJoins) + " WHERE emails.thread_id = e.thread_id AND " + in_scope + ")";
    out.sql +=
        ", walked AS (SELECT e.id AS h_id, e.thread_id AS h_tid, e.account_id AS h_acct, e.sender_email AS h_sender, "
        "e.subject AS h_subject, e.uid AS h_uid, e.effective_ts AS h_ets, " +
        unread +
        " AS h_unread, 1 AS rn FROM emails e INDEXED BY idx_emails_live_effts WHERE e.is_deleted = 0 AND "
        "(SELECT b FROM big) AND e.thread_id <> '' AND e.folder_id NOT IN "
        "(SELECT id FROM folders WHERE folder_type IN ('trash', 'spam')) AND e.id = (SELECT h.id FROM emails h "
        "INDEXED BY idx_emails_thread_ts WHERE h.thread_id = e.thread_id AND +h.is_deleted = 0 AND h.folder_id NOT IN "
        "(SELECT id FROM folders WHERE folder_type IN ('trash', 'spam')) ORDER BY h.timestamp DESC, CASE WHEN "
        "h.split_inbox_id IS NULL OR h.split_inbox_id = '' THEN 1 ELSE 0 END, h.uid DESC LIMIT 1) AND EXISTS "
        "(SELECT 1 FROM emails INDEXED BY idx_emails_thread_ts" +
        std::string(kStateJoins) + " WHERE emails.thread_id = e.thread_id AND " + in_scope +
        ") ORDER BY e.effective_ts DESC, e.uid DESC";
    Append(out.args, in_scope_args);
    Append(out.args, in_scope_args);
    out.sql += PageClause(limit, offset, out.args) + ")";
    out.sql +=
        ", page AS (SELECT *, h_unread AS any_unread FROM walked UNION ALL SELECT * FROM (SELECT heads.* FROM big "
        "CROSS JOIN heads WHERE NOT big.b ORDER BY " +
        order + PageClause(limit, offset, out.args) + "))";
  } else {
    out = headsPrefix(hq);
    out.sql += ", page AS (SELECT * FROM heads ORDER BY " + order + PageClause(limit, offset, out.args) + ")";
  }
  SqlCond totals = TotalsColumns(account_ids, "p.h_tid");
  out.sql += " SELECT " + listRowColumns() + ", p.h_ets, p.rn, " + totals.sql +
             ", p.any_unread FROM page p JOIN emails ON emails.id = p.h_id" + kStateJoins + " ORDER BY " + order;
  Append(out.args, totals.args);
  return out;
}

namespace {

Result<std::vector<Email>> listThreadHeadsImpl(const Context& ctx, Database& db, const std::string& scope,
                                               const Args& scope_args, bool unread_first,
                                               const std::vector<int64_t>& account_ids, int64_t limit, int64_t offset) {
  HeadRequest req;
  req.scope = scope;
  req.scope_args = scope_args;
  req.unread_first = unread_first;
  req.limit = limit;
  req.offset = offset;
  req.account_ids = account_ids;
  std::vector<Email> out;
  std::vector<std::string> multi;
  std::set<std::string> seen;
  auto info = headRows(ctx, db, req, [&](Rows& rows) -> Error {
    while (rows.Next()) {
      auto e = scanEmailDB(rows);
      if (!e) return e.error();
      Email email = ToEmail(*e);
      int64_t thread_count = rows.Int64(43);
      email.ThreadCount = thread_count;
      if (rows.Int64(44) != 0) email.HasAttachment = true;
      email.IsRead = rows.Int64(45) == 0;
      if (thread_count >= 2 && !email.ThreadID.empty() && seen.insert(email.ThreadID).second) {
        multi.push_back(email.ThreadID);
      }
      out.push_back(std::move(email));
    }
    return rows.Err();
  });
  if (!info) return Fail(info.error());
  applyThreadParticipants(db, out, multi, account_ids);
  return out;
}

}  // namespace

Result<std::vector<Email>> ListThreadHeads(Database& db, const std::string& scope, const Args& scope_args,
                                           const std::vector<int64_t>& account_ids, int64_t limit, int64_t offset) {
  return listThreadHeadsImpl(Context::Background(), db, scope, scope_args, false, account_ids, limit, offset);
}

Result<std::vector<Email>> ListThreadHeadsCtx(const Context& ctx, Database& db, const std::string& scope,
                                              const Args& scope_args, bool unread_first,
                                              const std::vector<int64_t>& account_ids, int64_t limit, int64_t offset) {
  return listThreadHeadsImpl(ctx, db, scope, scope_args, unread_first, account_ids, limit, offset);
}

Result<std::vector<Email>> ListThreadHeadsUnreadFirst(Database& db, const std::string& scope, const Args& scope_args,
                                                      const std::vector<int64_t>& account_ids, int64_t limit,
                                                      int64_t offset) {
  return listThreadHeadsImpl(Context::Background(), db, scope, scope_args, true, account_ids, limit, offset);
}

void PrewarmEmailCache(Database& db, const std::vector<int64_t>& account_ids) {
  if (account_ids.empty()) return;
  for (const char* tab : {"imbox", "vip", "paper_trail", "feed", "calendar", "other"}) {
    (void)ListThreadHeads(db, "emails.split_inbox_id = ? AND " + TabFolderRule(), {std::string(tab)}, account_ids, 200,
                          0);
  }
  (void)ListThreadHeads(db, "emails.has_attachment = 1", {}, account_ids, 200, 0);
}

}  // namespace kestiva::db

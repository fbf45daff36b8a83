#include <sqlite3.h>

#include <map>
#include <optional>

#include "core/base/json_text.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/views/bundle_heads.h"
#include "core/db/views/internal.h"
#include "core/db/views/lists.h"
#include "core/db/views/tab_summary.h"
#include "core/db/views/thread_heads.h"

namespace kestiva::db {
namespace {

constexpr const char* kInCandidates = "emails.thread_id IN (SELECT value FROM json_each(?))";
constexpr const char* kNoRule = "br.sender_email IS NULL";
constexpr const char* kNoRuleOrKey =
    "br.sender_email IS NULL OR (ranked.h_acct || char(31) || br.sender_email) IN (SELECT value FROM json_each(?))";
// The candidates and every thread holding a live message of a sender-account
// key, so that each bundle row of the page is complete. One IN over a union
// keeps the lookup on the thread index.
constexpr const char* kInCandidatesOrKeyThreads =
    "emails.thread_id IN (SELECT value FROM json_each(?) UNION SELECT s.thread_id "
    "FROM json_each(?) k JOIN emails s INDEXED BY idx_emails_sender_lower_ts "
    "ON lower(s.sender_email) = substr(k.value, instr(k.value, char(31)) + 1) "
    "AND s.account_id = CAST(substr(k.value, 1, instr(k.value, char(31)) - 1) AS INTEGER) "
    "WHERE s.is_deleted = 0 AND s.thread_id <> '')";

SqlCond FullQuery(const HeadRequest& req) {
  if (req.bundle) {
    return bundleHeadsSQLScoped(req.scope, req.scope_args, req.account_ids, req.unread_first, "", {}, "", {}, req.limit,
                                req.offset);
  }
  return threadHeadsSQLScoped(req.scope, req.scope_args, req.account_ids, req.unread_first, "", {}, req.limit,
                              req.offset);
}

// from_summary: the scope is the tab's own and the tab summary is current.
SqlCond CappedQuery(const HeadRequest& req, const HeadCandidates& cand, bool from_summary) {
  std::string ids = jsonStrings(cand.ids);
  if (!req.bundle) {
    return threadHeadsSQLScoped(req.scope, req.scope_args, req.account_ids, false, kInCandidates, {ids}, req.limit,
                                req.offset, kThreadHeadsWalkMinList, from_summary);
  }
  if (cand.keys.empty()) {
    return bundleHeadsSQLScoped(req.scope, req.scope_args, req.account_ids, false, kNoRule, {}, kInCandidates, {ids},
                                req.limit, req.offset, from_summary);
  }
  std::string keys = jsonStrings(cand.keys);
  if (req.lazy) {
    return bundleHeadsSQLScoped(req.scope, req.scope_args, req.account_ids, false, kNoRuleOrKey, {keys}, kInCandidates,
                                {ids}, req.limit, req.offset, from_summary);
  }
  return bundleHeadsSQLScoped(req.scope, req.scope_args, req.account_ids, false, kNoRuleOrKey, {keys},
                              kInCandidatesOrKeyThreads, {ids, keys}, req.limit, req.offset, from_summary);
}

bool AllValidUTF8(const HeadCandidates& c) {
  for (const auto& s : c.ids) {
    if (!IsValidUTF8(s)) return false;
  }
  for (const auto& s : c.keys) {
    if (!IsValidUTF8(s)) return false;
  }
  return true;
}

}  // namespace

std::string jsonStrings(const std::vector<std::string>& list) { return DumpJSONTexts(list); }

std::string jsonStrings(const std::set<std::string>& set) {
  return jsonStrings(std::vector<std::string>(set.begin(), set.end()));
}

Error withReadConnCtx(const Context& ctx, Database& db, const std::function<Error(Conn&)>& fn) {
  if (ctx.Done()) return ctx.Err();
  Error err = db.WithReadConn(ctx, [&](Conn& conn) -> Error {
    sqlite3* raw = conn.raw();
    CancelRegistration reg = ctx.OnCancel([raw] { sqlite3_interrupt(raw); });
    return fn(conn);
  });
  if (err && ctx.Done()) return ctx.Err();
  return err;
}

Result<HeadCandidates> headCandidates(const Context& ctx, Conn& q, bool bundle, const std::string& scope, int64_t want,
                                      const Args& scope_args, const std::vector<int64_t>& account_ids) {
  HeadCandidates out;
  SqlCond acct = accountFilterClause(account_ids);
  std::string in_scope = "emails.is_deleted = 0";
  Args in_scope_args;
  if (!scope.empty()) {
    in_scope += " AND (" + scope + ")";
    in_scope_args = scope_args;
  }
  if (!acct.sql.empty()) {
    in_scope += " AND " + acct.sql;
    in_scope_args.insert(in_scope_args.end(), acct.args.begin(), acct.args.end());
  }

  // Whether a thread has a message in scope: for a tab's own scope the tab
  // summary knows it from one index entry; otherwise the thread's messages
  // are read with their side rows.
  std::string thread_in_scope = "EXISTS (SELECT 1 FROM emails INDEXED BY idx_emails_thread_ts" +
                                std::string(kStateJoins) + " WHERE emails.thread_id = %s AND " + in_scope + ")";
  Args thread_in_scope_args = in_scope_args;
  std::string count_sql =
      "SELECT COUNT(*) FROM (SELECT 1 FROM emails" + std::string(kStateJoins) + " WHERE " + in_scope + " LIMIT ?)";
  Args count_args = in_scope_args;
  count_args.emplace_back(kCappedMinScope);
  if (std::optional<std::string> tab = TabOfScope(scope, scope_args)) {
    auto ready = TabSummaryReady(q);
    if (!ready) return Fail(ready.error());
    if (*ready) {
      SqlCond t_acct = accountFilterClause(account_ids, "t.account_id");
      std::string t_where = "t.tab = ?" + (t_acct.sql.empty() ? "" : " AND " + t_acct.sql);
      Args t_args = {*tab};
      t_args.insert(t_args.end(), t_acct.args.begin(), t_acct.args.end());
      thread_in_scope = "EXISTS (SELECT 1 FROM tab_summary_threads t WHERE " + t_where + " AND t.thread_id = %s)";
      thread_in_scope_args = t_args;
      count_sql = "SELECT COALESCE(SUM(t.n_rows), 0) FROM tab_summary_accounts t WHERE " + t_where;
      count_args = t_args;
    }
  }
  auto in_scope_of = [&](const std::string& tid) {
    std::string out = thread_in_scope;
    out.replace(out.find("%s"), 2, tid);
    return out;
  };

  // A small list is cheap in full.
  Row count = q.QueryRow(count_sql, count_args);
  if (!count.ok()) return Fail(count.Err());
  if (count.Int64(0) < kCappedMinScope) return out;

  // Threads whose sort time is not their newest message's timestamp cannot
  // be found by walking timestamps: they are candidates from the start. A
  // head may come from any account, so drift is looked for in all of them.
  // Whether such a thread is in scope is tested after the walk, for the few
  // that can still reach the page: testing each one here cost more than the
  // rest of the walk. Each comes with the latest sort time of its moved
  // messages outside trash and spam.
  std::vector<std::string> drift_ids;
  std::map<std::string, std::string> drift_ets;
  {
    auto rows = q.Query(
        "SELECT d.thread_id, MAX(CASE WHEN d.folder_id NOT IN (SELECT id FROM folders WHERE folder_type IN "
        "('trash', 'spam')) THEN d.effective_ts END) FROM emails d INDEXED BY idx_emails_effts_drift "
        "WHERE d.effective_ts IS NOT d.timestamp AND d.thread_id <> '' AND d.is_deleted = 0 "
        "GROUP BY d.thread_id LIMIT ?",
        {kMaxDriftThreads + 1});
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      drift_ids.push_back(rows->Text(0));
      if (!rows->IsNull(1)) drift_ets[drift_ids.back()] = rows->Text(1);
    }
    if (Error err = rows->Err()) return Fail(err);
  }
  if (static_cast<int64_t>(drift_ids.size()) > kMaxDriftThreads) return out;
  std::set<std::string> drift(drift_ids.begin(), drift_ids.end());

  // The walk: every live message outside trash and spam whose thread is in
  // scope, newest first, in every account (see drift above).
  std::string walk = std::string(
                         "SELECT e.thread_id, COALESCE(e.timestamp, ''), "
                         "e.account_id || char(31) || lower(COALESCE(e.sender_email, '')), ") +
                     (bundle ? "EXISTS (SELECT 1 FROM bundle_rules r WHERE r.account_id = e.account_id "
                               "AND r.sender_email = lower(e.sender_email))"
                             : "0") +
                     " FROM emails e INDEXED BY idx_emails_timestamp WHERE e.is_deleted = 0 AND e.thread_id <> '' "
                     "AND e.folder_id NOT IN (SELECT id FROM folders WHERE folder_type IN ('trash', 'spam')) "
                     "AND " +
                     in_scope_of("e.thread_id") + " ORDER BY e.timestamp DESC";
  auto rows = q.Query(walk, thread_in_scope_args);
  if (!rows) return Fail(rows.error());

  struct ThreadState {
    std::string ts;
    std::set<std::string> rules;
  };
  std::map<std::string, ThreadState> threads;
  std::vector<std::string> to_settle;
  std::set<std::string> units;
  auto settle = [&] {
    for (const std::string& tid : to_settle) {
      const ThreadState& st = threads[tid];
      out.keys.insert(st.rules.begin(), st.rules.end());
      if (drift.count(tid)) continue;
      out.ids.push_back(tid);
      if (!bundle || st.rules.empty()) {
        units.insert("T:" + tid);
      } else if (st.rules.size() == 1) {
        units.insert("S:" + *st.rules.begin());
      }
    }
    to_settle.clear();
  };

  std::string prev_ts;
  bool first = true;
  bool stopped = false;
  while (rows->Next()) {
    std::string ts = rows->Text(1);
    if (first || ts != prev_ts) {
      settle();
      if (static_cast<int64_t>(units.size()) >= want) {
        stopped = true;
        break;
      }
      first = false;
      prev_ts = ts;
    }
    if (++out.walked > kMaxWalkRows) return out;
    if (out.walked % 1024 == 0 && ctx.Done()) return Fail(ctx.Err());
    std::string tid = rows->Text(0);
    auto [it, inserted] = threads.try_emplace(tid);
    if (inserted) {
      it->second.ts = ts;
      to_settle.push_back(tid);
    }
    if (ts == it->second.ts && rows->Int64(3) != 0) it->second.rules.insert(rows->Text(2));
  }
  if (!stopped) {
    if (Error err = rows->Err()) return Fail(err);
    settle();
  }

  // A walk that stopped has `want` list rows sorting at prev_ts or later, so
  // a moved thread whose messages all sort earlier cannot reach the page.
  // Its bundle, when another thread puts it on the page, is completed
  // through that thread's key. A message of it sorting at prev_ts or later
  // is either a moved one (its time is known from the drift lookup) or one
  // the walk met. A moved thread with nothing in scope has no list row at
  // all; dropping it keeps its senders' bundles out of the page query.
  if (stopped && !prev_ts.empty()) {
    std::erase_if(drift_ids, [&](const std::string& tid) {
      if (threads.count(tid)) return false;
      auto ets = drift_ets.find(tid);
      return ets == drift_ets.end() || ets->second < prev_ts;
    });
  }
  if (!drift_ids.empty()) {
    Args args{jsonStrings(drift_ids)};
    args.insert(args.end(), thread_in_scope_args.begin(), thread_in_scope_args.end());
    auto kept = q.Query("SELECT j.value FROM json_each(?) j WHERE " + in_scope_of("j.value") + " ORDER BY j.key", args);
    if (!kept) return Fail(kept.error());
    drift_ids.clear();
    while (kept->Next()) drift_ids.push_back(kept->Text(0));
    if (Error err = kept->Err()) return Fail(err);
  }
  if (bundle && !drift_ids.empty()) {
    auto keys = q.Query(
        "SELECT DISTINCT e.account_id || char(31) || br.sender_email FROM json_each(?) j "
        "JOIN emails e INDEXED BY idx_emails_thread_ts ON e.thread_id = j.value "
        "JOIN bundle_rules br ON br.account_id = e.account_id AND br.sender_email = lower(e.sender_email) "
        "WHERE e.is_deleted = 0",
        {jsonStrings(drift_ids)});
    if (!keys) return Fail(keys.error());
    while (keys->Next()) out.keys.insert(keys->Text(0));
    if (Error err = keys->Err()) return Fail(err);
  }
  out.ids.insert(out.ids.begin(), drift_ids.begin(), drift_ids.end());
  out.answered = true;
  return out;
}

Result<HeadRowsInfo> headRowsOpt(const Context& ctx, Database& db, const HeadRequest& req,
                                 const std::function<Error(Rows&)>& consume) {
  auto full = [&]() -> Result<HeadRowsInfo> {
    SqlCond q = FullQuery(req);
    Error err = withReadConnCtx(ctx, db, [&](Conn& c) -> Error {
      auto rows = c.Query(q.sql, q.args);
      if (!rows) return rows.error();
      return consume(*rows);
    });
    if (err) return Fail(err);
    return HeadRowsInfo{};
  };

  if (req.unread_first || req.limit < 1 || req.offset < 0 || req.limit + req.offset > kCappedMaxWant) return full();

  bool fallback = false;
  HeadRowsInfo info;
  Error err = withReadConnCtx(ctx, db, [&](Conn& c) -> Error {
    auto tx = Tx::Begin(c, Tx::Mode::kDeferred);
    if (!tx) {
      if (ctx.Done()) return ctx.Err();
      fallback = true;
      return Error();
    }
    auto cand = headCandidates(ctx, c, req.bundle, req.scope, req.limit + req.offset, req.scope_args, req.account_ids);
    if (!cand) {
      if (ctx.Done()) return ctx.Err();
      Logf("db: capped tab page: candidate walk failed, using the full query: %s", cand.error().Message().c_str());
      fallback = true;
      return Error();
    }
    if (!cand->answered || !AllValidUTF8(*cand)) {
      fallback = true;
      return Error();
    }
    bool from_summary = false;
    if (TabOfScope(req.scope, req.scope_args)) {
      auto ready = TabSummaryReady(c);
      if (!ready) return ready.error();
      from_summary = *ready;
    }
    SqlCond q = CappedQuery(req, *cand, from_summary);
    info.capped = true;
    auto rows = c.Query(q.sql, q.args);
    if (!rows) {
      if (!ctx.Done() && rows.error().Message().find("no such index") != std::string::npos) {
        Logf("db: capped tab page: %s; using the full query", rows.error().Message().c_str());
        fallback = true;
        return Error();
      }
      return rows.error();
    }
    info.pending = req.bundle && req.lazy && !cand->keys.empty();
    return consume(*rows);
  });
  if (err) {
    // The connection could not be had or the transaction could not begin:
    // the full query gets its own chance unless the caller gave up.
    if (ctx.Done()) return Fail(ctx.Err());
    if (info.capped) return Fail(err);  // the capped query itself failed
    fallback = true;
  }
  if (fallback) return full();
  return info;
}

Result<HeadRowsInfo> headRows(const Context& ctx, Database& db, const HeadRequest& req,
                              const std::function<Error(Rows&)>& consume) {
  HeadRequest thread_req = req;
  thread_req.bundle = false;
  thread_req.lazy = false;
  return headRowsOpt(ctx, db, thread_req, consume);
}

}  // namespace kestiva::db

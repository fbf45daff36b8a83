/*
 * Builds the mail list in which threads from senders with a bundle rule fold into one row, pages
 * through the threads inside such a bundle, and counts them. The parts meet in the group key: "S:"
 * and the sender, or "SS:", the sender, a separator and the subject, which splitBundleGrp takes
 * apart again. Most queries start from bundleCTE and are read by column position in scanBundled.
 * Member pages and totals try a cheaper route first and fall back to the general query when that
 * route cannot vouch for its answer.
 */
#include "core/db/views/bundle_heads.h"

#include <optional>
#include <set>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/messages/emails.h"
#include "core/db/sqlite/store_util.h"
#include "core/db/views/internal.h"
#include "core/db/views/participants.h"
#include "core/db/views/tab_summary.h"
#include "core/db/views/thread_heads.h"

namespace kestiva::db {
namespace {

// The SQL below writes the same character as char(31), so a change here has to be made there too.
// It splits sender from subject in group keys and account from sender in TotalsByQuery.
constexpr char kUnitSep = '\x1f';

// Folds ASCII letters only, as SQLite's built-in lower() does, so the result compares equal to
// keys made in SQL.
std::string LowerTrim(std::string_view s) { return ToLowerASCII(TrimSpace(s)); }

// Strips blanks and nothing else, to match trim(subject, ' ') in the SQL. Removing tabs as well
// would give a key that no stored group has.
std::string TrimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

// On an error the rows read so far stay in `out`, so callers must drop them. The final Err() tells
// a failed read from the end of the rows.
Error ScanAll(Rows& rows, std::vector<bundledRow>& out) {
  while (rows.Next()) {
    auto r = scanBundled(rows);
    if (!r) return r.error();
    out.push_back(std::move(*r));
  }
  return rows.Err();
}

// Plain thread-head rows of a member page, with participants.
std::vector<Email> MemberEmails(Database& db, std::vector<bundledRow>& rows, const std::vector<int64_t>& account_ids) {
  std::vector<Email> out;
  std::vector<std::string> multi;
  std::set<std::string> seen;
  for (bundledRow& r : rows) {
    // Unread is judged over the thread: a head that was read still shows as unread while another
    // message of its thread is not.
    r.email.IsRead = r.anyUnread == 0;
    // A thread of one message needs no participants lookup, and the set passes each thread id on
    // once. The id is copied here, before the email is moved out below.
    if (r.threadCount >= 2 && !r.email.ThreadID.empty() && seen.insert(r.email.ThreadID).second) {
      multi.push_back(r.email.ThreadID);
    }
    out.push_back(std::move(r.email));
  }
  applyThreadParticipants(db, out, multi, account_ids);
  return out;
}

// Fetches one page of heads and shapes each row by its group key: a bundle gets its sender,
// subject key and counts, and any other row stays a plain thread. `lazy` is passed on to the head
// query, which may then report the totals as pending.
Result<std::vector<Email>> listBundleHeadsImpl(const Context& ctx, Database& db, const std::string& scope,
                                               const Args& scope_args, bool unread_first, bool lazy,
                                               const std::vector<int64_t>& account_ids, int64_t limit, int64_t offset) {
  HeadRequest req;
  req.bundle = true;
  req.lazy = lazy;
  req.scope = scope;
  req.scope_args = scope_args;
  req.unread_first = unread_first;
  req.limit = limit;
  req.offset = offset;
  req.account_ids = account_ids;
  std::vector<bundledRow> rows;
  auto info = headRowsOpt(ctx, db, req, [&](Rows& r) { return ScanAll(r, rows); });
  if (!info) return Fail(info.error());

  std::vector<Email> out;
  std::vector<std::string> multi;
  std::set<std::string> seen;
  for (bundledRow& r : rows) {
    Email& e = r.email;
    // Taken over the whole group, so one unread thread inside marks the bundle row unread even if
    // its newest thread was read.
    e.IsRead = r.bundleUnread == 0;
    SplitGrp g = splitBundleGrp(r.grp);
    if (g.is_bundle) {
      e.IsBundle = true;
      e.BundleCount = r.bundleCount;
      e.BundleThreads = r.bundleThreads;
      e.BundleUnread = r.bundleUnreadThreads;
      e.BundleSender = g.sender;
      e.BundleSubjectKey = g.subject_key;
      // The count is set to zero beside the flag, so a count that is not final is not shown as
      // one. BundleTotalsCtx gives the totals for the same sender and subject key.
      if (info->pending) {
        e.BundleTotalsPending = true;
        e.BundleCount = 0;
      }
    } else if (r.threadCount >= 2 && !e.ThreadID.empty() && seen.insert(e.ThreadID).second) {
      // Bundle rows do not get here; participants are looked up for plain threads alone.
      multi.push_back(e.ThreadID);
    }
    out.push_back(std::move(e));
  }
  applyThreadParticipants(db, out, multi, account_ids);
  return out;
}

// Totals over every thread of the asked senders, any scope.
SqlCond TotalsByQuery(const std::string& scope, const Args& scope_args, const std::vector<int64_t>& account_ids,
                      const std::vector<std::string>& senders) {
  // Pairs every account with every sender, so 2 accounts and 3 senders give 6 entries. Each is the
  // account id, the separator and the sender, which the SQL splits again with instr and substr.
  std::vector<std::string> sender_accounts;
  for (int64_t id : account_ids) {
    for (const std::string& s : senders) sender_accounts.push_back(std::to_string(id) + kUnitSep + s);
  }
  // Two filters work together. The thread condition first narrows the work to threads where an
  // asked sender has a live message in one of the accounts. The head filter then keeps those whose
  // head is from such a sender, since a thread where the sender merely replied belongs elsewhere.
  SqlCond prefix =
      bundleCTE(scope, scope_args, account_ids, "lower(ranked.h_sender) IN (SELECT value FROM json_each(?))",
                {jsonStrings(senders)},
                "emails.thread_id IN (SELECT s.thread_id FROM json_each(?) k JOIN emails s INDEXED BY "
                "idx_emails_sender_lower_ts ON lower(s.sender_email) = substr(k.value, instr(k.value, char(31)) + 1) "
                "AND s.account_id = CAST(substr(k.value, 1, instr(k.value, char(31)) - 1) AS INTEGER) "
                "WHERE s.is_deleted = 0 AND s.thread_id <> '')",
                {jsonStrings(sender_accounts)});
  // Ends in a placeholder for the group keys that has no argument yet: BundleTotalsCtx has to add
  // it last. brn = 1 leaves one row per group, which already carries the group's totals.
  prefix.sql +=
      " SELECT grp, bundle_count, bundle_unread, bundle_threads, bundle_unread_threads FROM bundled "
      "WHERE brn = 1 AND grp IN (SELECT value FROM json_each(?))";
  return prefix;
}

// The same totals for a tab's list, with the same answer, in far fewer
// reads. Only a thread whose head comes from a sender with a rule in the
// head's account can be in a bundle, and its head is then one of the
// sender's live messages outside trash and spam in such an account: those
// messages that no other live message of their thread outside trash and
// spam comes before are the bundle heads, found without ranking every
// thread. Whether a head's thread is in the list, and unread there, comes
// from the summary's per-thread counts instead of reading the thread's
// messages with their side rows. Only the listed threads are read again:
// the sender-and-account test that the general query starts from (met by
// the head itself when it lies in one of the accounts) and their message
// count. Heads tied on every key of the head order are told apart by id,
// where the general query picks either.
SqlCond TotalsFromSummary(const std::string& tab, const std::vector<int64_t>& account_ids,
                          const std::vector<std::string>& senders, const std::vector<std::string>& page_keys) {
  SqlCond q;
  // The SQL uses numbered placeholders because the senders (?1) and accounts (?3) occur several
  // times; this order has to match the numbers.
  q.args = {jsonStrings(senders), tab, JSONList(account_ids), jsonStrings(page_keys)};
  // `heads` finds the heads, `listed` adds the unread state, and `keyed` makes the group key and
  // message count. MAX over no summary rows is NULL, which is how a thread outside the tab drops
  // out. Messages sharing a message id count once; those without one count by their own id. Two
  // threads of 3 and 2 messages, one of them unread, give count 5, unread 1, threads 2 and unread
  // threads 1, in the column order of the general query.
  q.sql =
      "WITH heads AS MATERIALIZED (SELECT s.thread_id AS tid, s.account_id AS acct, k.value AS sender, "
      "s.subject AS subject FROM json_each(?1) k "
      "JOIN emails s INDEXED BY idx_emails_sender_lower_ts ON lower(s.sender_email) = k.value "
      "WHERE s.is_deleted = 0 AND s.thread_id <> '' "
      "AND EXISTS (SELECT 1 FROM bundle_rules r WHERE r.account_id = s.account_id AND r.sender_email = k.value) "
      "AND s.folder_id NOT IN (SELECT id FROM folders WHERE folder_type IN ('trash', 'spam')) "
      // No message of the thread comes before it in the head order
      // (timestamp, then a tab, then uid, then id for a strict order).
      "AND NOT EXISTS (SELECT 1 FROM emails x INDEXED BY idx_emails_thread_ts WHERE x.thread_id = s.thread_id "
      "AND x.timestamp >= s.timestamp AND x.id <> s.id AND +x.is_deleted = 0 "
      "AND x.folder_id NOT IN (SELECT id FROM folders WHERE folder_type IN ('trash', 'spam')) "
      "AND (x.timestamp > s.timestamp OR (x.split_inbox_id IS NOT NULL AND x.split_inbox_id <> '') > (s.split_inbox_id "
      "IS NOT NULL AND s.split_inbox_id <> '') OR ((x.split_inbox_id IS NOT NULL AND x.split_inbox_id <> '') = "
      "(s.split_inbox_id IS NOT NULL AND s.split_inbox_id <> '') AND (x.uid > s.uid "
      "OR (x.uid = s.uid AND x.id > s.id)))))), "
      "listed AS (SELECT h.*, (SELECT MAX(t.n_unread > 0) FROM tab_summary_threads t WHERE t.tab = ?2 "
      "AND t.thread_id = h.tid AND t.account_id IN (SELECT value FROM json_each(?3))) AS any_unread FROM heads h), "
      "keyed AS (SELECT CASE WHEN br.mode = 'sender' THEN 'S:' || l.sender WHEN br.mode = 'sender_subject' "
      "THEN 'SS:' || l.sender || char(31) || lower(trim(l.subject, ' ')) END AS grp, l.any_unread AS any_unread, "
      "COALESCE(NULLIF((SELECT COUNT(DISTINCT CASE WHEN t.message_id IS NOT NULL AND t.message_id <> '' "
      "THEN t.message_id ELSE t.id END) FROM emails t WHERE t.thread_id = l.tid AND +t.is_deleted = 0 "
      "AND t.account_id IN (SELECT value FROM json_each(?3))), 0), 1) AS thread_count "
      "FROM listed l JOIN bundle_rules br ON br.account_id = l.acct AND br.sender_email = l.sender "
      "WHERE l.any_unread IS NOT NULL AND (l.acct IN (SELECT value FROM json_each(?3)) OR EXISTS (SELECT 1 "
      "FROM emails y INDEXED BY idx_emails_thread_ts WHERE y.thread_id = l.tid AND +y.is_deleted = 0 "
      "AND y.account_id IN (SELECT value FROM json_each(?3)) "
      "AND lower(y.sender_email) IN (SELECT value FROM json_each(?1))))) "
      "SELECT grp, SUM(thread_count), MAX(any_unread), COUNT(*), SUM(any_unread) FROM keyed "
      "WHERE grp IN (SELECT value FROM json_each(?4)) GROUP BY grp";
  return q;
}

}  // namespace

SplitGrp splitBundleGrp(const std::string& grp) {
  SplitGrp g;
  std::string_view k(grp);
  if (k.substr(0, 3) == "SS:") {
    std::string_view rest = k.substr(3);
    size_t sep = rest.find(kUnitSep);
    // Without a separator `sep` is npos, and the whole rest becomes the sender.
    g.sender = std::string(rest.substr(0, sep));
    if (sep != std::string_view::npos) g.subject_key = std::string(rest.substr(sep + 1));
    g.is_bundle = true;
  } else if (k.substr(0, 2) == "S:") {
    g.sender = std::string(k.substr(2));
    g.is_bundle = true;
  }
  return g;
}

// Returns the opening of a statement, not a whole one: callers append a SELECT over the groups.
// Its arguments belong to the placeholders in this opening, so those of the appended part have to
// follow them.
SqlCond bundleCTE(const std::string& scope, const Args& scope_args, const std::vector<int64_t>& account_ids,
                  const std::string& head_filter, const Args& head_filter_args, const std::string& thread_cond,
                  const Args& thread_args, bool from_summary) {
  HeadPrefixQuery hq;
  hq.scope = scope;
  hq.scope_args = scope_args;
  hq.account_ids = account_ids;
  hq.thread_cond = thread_cond;
  hq.thread_args = thread_args;
  hq.bundle = true;
  hq.head_filter = head_filter;
  hq.head_filter_args = head_filter_args;
  hq.from_summary = from_summary;
  return headsPrefix(hq);
}

SqlCond bundledPageSQL(const SqlCond& prefix, const std::vector<int64_t>& account_ids, const std::string& page_cond,
                       const Args& page_args, const std::string& order, int64_t limit, int64_t offset) {
  return headPageSQL(prefix, account_ids, page_cond, page_args, order, limit, offset);
}

SqlCond bundleHeadsSQLScoped(const std::string& scope, const Args& scope_args, const std::vector<int64_t>& account_ids,
                             bool unread_first, const std::string& head_filter, const Args& head_filter_args,
                             const std::string& thread_cond, const Args& thread_args, int64_t limit, int64_t offset,
                             bool from_summary) {
  SqlCond prefix =
      bundleCTE(scope, scope_args, account_ids, head_filter, head_filter_args, thread_cond, thread_args, from_summary);
  // The uid settles equal times, so that pages read with an offset follow a steadier order.
  // Unread-first puts groups with an unread thread ahead and keeps newest first within each half.
  std::string order = unread_first ? "bundle_unread DESC, bundle_ts DESC, h_uid DESC" : "bundle_ts DESC, h_uid DESC";
  return bundledPageSQL(prefix, account_ids, "brn = 1", {}, order, limit, offset);
}

// Reads by position: scanEmailDB takes the message's own columns, and the ones from 41 on are the
// thread and bundle values. A change to the select list of the page query has to be made here as
// well.
Result<bundledRow> scanBundled(const Rows& r) {
  auto e = scanEmailDB(r);
  if (!e) return Fail(e.error());
  bundledRow b;
  b.senderEmail = e->SenderEmail;
  b.subject = e->Subject;
  b.email = ToEmail(*e);
  // NULL becomes an empty string, which sorts before any time, so such a row counts as older than
  // a real cutoff in ListBundleMembersCtx.
  b.effectiveTS = r.IsNull(41) ? "" : r.Text(41);
  b.threadCount = r.Int64(43);
  b.email.ThreadCount = b.threadCount;
  // Set for an attachment anywhere in the thread. The flag is only ever raised here, so one found
  // on the head itself is kept.
  if (r.Int64(44) != 0) b.email.HasAttachment = true;
  b.anyUnread = r.Int64(45);
  b.grp = r.Text(46);
  b.bundleCount = r.Int64(47);
  b.bundleUnread = r.Int64(48);
  b.bundleThreads = r.Int64(50);
  b.bundleUnreadThreads = r.Int64(51);
  return b;
}

// Uses the background context, so a caller that needs to cancel a long read should take the Ctx
// form.
Result<std::vector<Email>> ListBundleHeads(Database& db, const std::string& scope, const Args& scope_args,
                                           const std::vector<int64_t>& account_ids, int64_t limit, int64_t offset) {
  return listBundleHeadsImpl(Context::Background(), db, scope, scope_args, false, false, account_ids, limit, offset);
}

Result<std::vector<Email>> ListBundleHeadsCtx(const Context& ctx, Database& db, const std::string& scope,
                                              const Args& scope_args, bool unread_first,
                                              const std::vector<int64_t>& account_ids, int64_t limit, int64_t offset) {
  return listBundleHeadsImpl(ctx, db, scope, scope_args, unread_first, false, account_ids, limit, offset);
}

Result<std::vector<Email>> ListBundleHeadsUnreadFirst(Database& db, const std::string& scope, const Args& scope_args,
                                                      const std::vector<int64_t>& account_ids, int64_t limit,
                                                      int64_t offset) {
  return listBundleHeadsImpl(Context::Background(), db, scope, scope_args, true, false, account_ids, limit, offset);
}

Result<std::vector<Email>> ListBundleHeadsLazyCtx(const Context& ctx, Database& db, const std::string& scope,
                                                  const Args& scope_args, bool unread_first,
                                                  const std::vector<int64_t>& account_ids, int64_t limit,
                                                  int64_t offset) {
  return listBundleHeadsImpl(ctx, db, scope, scope_args, unread_first, true, account_ids, limit, offset);
}

// ---------------------------------------------------------------- members

Result<MemberCandidates> bundleMemberCandidates(const Context& ctx, Conn& q, const std::string& sender, int64_t m) {
  // Gathers the threads that can fill the top of a member page, in two steps. Threads whose
  // effective time differs from a message's timestamp come first, because the walk by timestamp
  // would miss their true place. Then the sender's messages are walked newest first until m
  // further threads are found. `answered` tells whether the result can be used, `exhausted` that
  // the walk reached its end, and `cutoff` the oldest timestamp read in full.
  MemberCandidates out;
  std::set<std::string> taken;
  {
    auto rows = q.Query(
        "SELECT DISTINCT thread_id FROM emails INDEXED BY idx_emails_effts_drift "
        "WHERE effective_ts IS NOT timestamp AND thread_id <> '' AND is_deleted = 0 LIMIT ?",
        {kMaxDriftThreads + 1});
    // Asks for one thread more than allowed, so that going over the cap shows without counting the
    // rest.
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      std::string tid = rows->Text(0);
      if (taken.insert(tid).second) out.ids.push_back(tid);
    }
    if (Error err = rows->Err()) return Fail(err);
  }
  // Too many drifting threads: `answered` stays unset, which sends the caller to the full query.
  if (static_cast<int64_t>(taken.size()) > kMaxDriftThreads) return out;

  auto rows = q.Query(
      "SELECT e.thread_id, COALESCE(e.timestamp, '') FROM emails e INDEXED BY idx_emails_sender_lower_ts "
      "WHERE lower(e.sender_email) = ? AND e.is_deleted = 0 AND e.thread_id <> '' "
      "AND e.folder_id NOT IN (SELECT id FROM folders WHERE folder_type IN ('trash', 'spam')) "
      "ORDER BY lower(e.sender_email), e.timestamp DESC",
      {ToLowerASCII(sender)});
  if (!rows) return Fail(rows.error());
  int64_t fresh = 0;
  int64_t read = 0;
  bool have_prev = false;
  while (rows->Next()) {
    // Cancellation is looked at once per 1024 rows, which keeps the check cheap on long walks.
    if (++read % 1024 == 0 && ctx.Done()) return Fail(ctx.Err());
    std::string ts = rows->Text(1);
    // Stops only when the timestamp changes, so ties at the cutoff are all collected. With m = 2
    // and times 09:00, 08:00, 08:00 and 07:00, the third row is still read although two threads
    // are known; the fourth ends the walk with the cutoff at 08:00.
    if (have_prev && ts != out.cutoff && fresh >= m) {
      out.answered = true;
      return out;
    }
    have_prev = true;
    out.cutoff = ts;
    std::string tid = rows->Text(0);
    // Threads already taken by the drift step do not count towards m.
    if (taken.insert(tid).second) {
      out.ids.push_back(tid);
      ++fresh;
    }
  }
  if (Error err = rows->Err()) return Fail(err);
  out.exhausted = true;
  out.answered = true;
  return out;
}

Result<std::vector<Email>> ListBundleMembersCtx(const Context& ctx, Database& db, const std::string& scope,
                                                const Args& scope_args, bool unread_first,
                                                const std::vector<int64_t>& account_ids, const std::string& sender,
                                                const std::string& subject_key, int64_t limit, int64_t offset) {
  // Group keys hold the sender in lower case, so the argument is brought to the same form. Without
  // a sender there is no bundle to open, and the answer is an empty list.
  std::string who = LowerTrim(sender);
  if (who.empty()) return std::vector<Email>{};
  std::string page_cond;
  Args page_args;
  std::string subject = ToLowerASCII(TrimBlanks(subject_key));
  if (!subject.empty()) {
    page_cond = "grp = ?";
    page_args = {"SS:" + who + kUnitSep + subject};
  } else {
    // Without a subject two keys can fit: a rule that groups by sender alone, or one that also
    // groups by subject where the subject is empty.
    page_cond = "grp IN (?, ?)";
    page_args = {"S:" + who, "SS:" + who + kUnitSep};
  }
  std::string order = unread_first ? "any_unread DESC, h_ets DESC, h_uid DESC" : "h_ets DESC, h_uid DESC";
  const std::string head_filter = "lower(ranked.h_sender) = ?";

  std::vector<bundledRow> page;
  Error err = withReadConnCtx(ctx, db, [&](Conn& c) -> Error {
    // One transaction over both steps, so the candidates and the page built from them see the same
    // state of the store.
    auto tx = Tx::Begin(c, Tx::Mode::kDeferred);
    if (!tx) return tx.error();
    bool settled = false;
    // The short route walks by time, so it suits newest-first pages only: with unread first, an
    // old unread thread could belong at the top without having been read. It also needs a real
    // limit and a page that ends within the first 2000 rows.
    if (!unread_first && limit > 0 && offset >= 0 && limit + offset <= 2000) {
      int64_t want = limit + offset;
      // Each failed try looks four times as far back. A page ending at row 50 tries 50, 200, 800
      // and 3200 threads; the next step, 12800, is over the bound, and the full query takes over.
      for (int64_t m = want; m <= 8000 && !settled; m *= 4) {
        auto cand = bundleMemberCandidates(ctx, c, who, m);
        // A failed walk is logged and costs just the short route. Cancellation is passed on
        // instead, since the full query would be unwanted too.
        if (!cand) {
          if (ctx.Done()) return ctx.Err();
          Logf("db: capped bundle page: candidate walk failed, using the full query: %s",
               cand.error().Message().c_str());
          break;
        }
        if (!cand->answered) break;
        SqlCond prefix = bundleCTE(scope, scope_args, account_ids, head_filter, {who},
                                   "emails.thread_id IN (SELECT value FROM json_each(?))", {jsonStrings(cand->ids)});
        // Reads from the first row rather than from the offset, because the rows before the page
        // also have to be counted as certain below.
        SqlCond q = bundledPageSQL(prefix, account_ids, page_cond, page_args, order, want, 0);
        std::vector<bundledRow> rows;
        {
          auto r = c.Query(q.sql, q.args);
          if (!r) return r.error();
          if (Error e = ScanAll(*r, rows)) return e;
        }
        // Counts the rows that a thread outside the candidates cannot push down: anything left out
        // is older than the cutoff. Rows below it may have unseen neighbours, so they do not
        // count.
        int64_t sure = 0;
        for (const bundledRow& r : rows) {
          if (r.effectiveTS >= cand->cutoff) ++sure;
        }
        // After a complete walk a short page is simply the end of the bundle. Otherwise the whole
        // stretch has to be certain: offset 20 and limit 10 need 30 sure rows, of which indexes 20
        // to 29 are returned. An offset past the last row gives an empty page.
        if (cand->exhausted || sure >= want) {
          for (size_t i = static_cast<size_t>(offset); i < rows.size(); ++i) page.push_back(std::move(rows[i]));
          settled = true;
        }
      }
    }
    // The general route starts from all threads in which the sender has a live message and lets
    // the database apply order, limit and offset.
    if (!settled) {
      SqlCond prefix = bundleCTE(scope, scope_args, account_ids, head_filter, {who},
                                 "emails.thread_id IN (SELECT s.thread_id FROM emails s INDEXED BY "
                                 "idx_emails_sender_lower_ts WHERE lower(s.sender_email) = ? AND s.is_deleted = 0 "
                                 "AND s.thread_id <> '')",
                                 {who});
      SqlCond q = bundledPageSQL(prefix, account_ids, page_cond, page_args, order, limit, offset);
      auto r = c.Query(q.sql, q.args);
      if (!r) return r.error();
      if (Error e = ScanAll(*r, page)) return e;
    }
    return Error();
  });
  if (err) return Fail(err);
  // Participants are read through `db` after the snapshot above has ended.
  return MemberEmails(db, page, account_ids);
}

Result<std::vector<Email>> ListBundleMembers(Database& db, const std::string& scope, const Args& scope_args,
                                             bool unread_first, const std::vector<int64_t>& account_ids,
                                             const std::string& sender, const std::string& subject_key, int64_t limit,
                                             int64_t offset) {
  return ListBundleMembersCtx(Context::Background(), db, scope, scope_args, unread_first, account_ids, sender,
                              subject_key, limit, offset);
}

// ---------------------------------------------------------------- totals

Result<std::vector<BundleTotals>> BundleTotalsCtx(const Context& ctx, Database& db, const std::string& scope,
                                                  const Args& scope_args, const std::vector<int64_t>& account_ids,
                                                  const std::vector<BundleKey>& keys) {
  // Answers with the groups that were found: a key without matching threads has no entry, and the
  // order need not follow `keys`, so match results by sender and subject key.
  std::vector<BundleTotals> out;
  if (keys.empty() || account_ids.empty()) return out;
  std::vector<std::string> page_keys;
  std::vector<std::string> senders;
  std::set<std::string> seen;
  // Sender and subject go into the keys unchanged, unlike in ListBundleMembersCtx. They have to
  // arrive in the lower-case form that the head rows carry, or nothing matches.
  for (const BundleKey& k : keys) {
    if (!k.SubjectKey.empty()) {
      page_keys.push_back("SS:" + k.Sender + kUnitSep + k.SubjectKey);
    } else {
      // As for member pages, a key without a subject stands for both kinds of group and can give
      // two entries.
      page_keys.push_back("S:" + k.Sender);
      page_keys.push_back("SS:" + k.Sender + kUnitSep);
    }
    if (seen.insert(k.Sender).second) senders.push_back(k.Sender);
  }
  SqlCond general = TotalsByQuery(scope, scope_args, account_ids, senders);
  Args general_args = general.args;
  // Fills the open placeholder at the end of the TotalsByQuery statement, which is why it is added
  // last.
  general_args.emplace_back(jsonStrings(page_keys));
  // The summary is kept per tab, so a scope that is not a tab goes to the general query.
  std::optional<std::string> tab = TabOfScope(scope, scope_args);
  SqlCond summary;
  if (tab) summary = TotalsFromSummary(*tab, account_ids, senders, page_keys);
  Error err = withReadConnCtx(ctx, db, [&](Conn& c) -> Error {
    // One snapshot for the summary's state and the counts read from it.
    auto tx = Tx::Begin(c, Tx::Mode::kDeferred);
    if (!tx) return tx.error();
    bool from_summary = false;
    if (tab) {
      auto ready = TabSummaryReady(c);
      if (!ready) return ready.error();
      // Until the summary is ready its counts cannot stand in for the messages, so the general
      // query answers instead.
      from_summary = *ready;
    }
    auto rows = from_summary ? c.Query(summary.sql, summary.args) : c.Query(general.sql, general_args);
    if (!rows) return rows.error();
    while (rows->Next()) {
      // Both statements return the same five columns in the same order, so one loop serves either.
      SplitGrp g = splitBundleGrp(rows->Text(0));
      if (!g.is_bundle) continue;
      BundleTotals t;
      t.Sender = g.sender;
      t.SubjectKey = g.subject_key;
      t.Count = rows->Int64(1);
      t.Unread = rows->Int64(2) != 0;
      t.Threads = rows->Int64(3);
      t.UnreadThreads = rows->Int64(4);
      out.push_back(std::move(t));
    }
    return rows->Err();
  });
  if (err) return Fail(err);
  return out;
}

}  // namespace kestiva::db

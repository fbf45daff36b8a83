
/*
 * Checks the capped head path against the full query on real lists built in the fixture's
 * database. Generate fills several thousand messages from a fixed seed, Run turns a head request
 * into comparable text rows, and the equality tests take the unlimited result once and compare
 * slices of it with the pages served. Other tests place small data sets just on either side of
 * each bound to see which path answers. The last one reads query plans, not rows. Generate must
 * run before a test uses accounts_.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/base/assert_ok.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/db/views/bundle_heads.h"
#include "core/db/views/internal.h"
#include "core/db/views/thread_heads.h"

namespace kestiva::db {
namespace {

// Gives fixed-width UTC text, so comparing two stamps as text compares them as times. Stamp(10) is
// 2024-01-01T00:10:00Z.
std::string Stamp(int64_t minutes) {
  // Minutes after 2024-01-01T00:00:00Z, written as the store writes times.
  time_t t = 1704067200 + minutes * 60;
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

class HeadCandidatesTest : public ListsTest {
 protected:
  // Several thousand messages over three accounts: threads of one to five
  // messages with clashing timestamps, copies in All Mail, in trash and in a
  // second account, own replies in Sent, read and done marks, deletions,
  // snoozes that have and have not fired, and senders with bundle rules.
  void Generate(int threads) {
    // The fixed seed and plain rng() % n give the same data on every standard library, which the
    // distribution classes do not promise. The order of the draws is part of the data: one more
    // draw anywhere changes all that follows it.
    std::mt19937 rng(20240101);
    auto pct = [&](int p) { return static_cast<int>(rng() % 100) < p; };
    int64_t b = AddAccount("b@example.com");
    int64_t c = AddAccount("c@example.com");
    accounts_ = {account_, b, c};
    std::map<int64_t, std::map<std::string, int64_t>> folders;
    folders[account_] = folders_;
    folders[account_]["inbox"] = inbox_;
    for (int64_t a : {b, c}) {
      for (const char* t : {"inbox", "all_mail", "trash", "spam", "sent", "archive"}) folders[a][t] = AddFolder(a, t, std::string(t));
    }
    auto tx = db().Begin();
    ASSERT_TRUE(tx);
    // The rules differ by account on purpose. s0 is bundled by sender in the first account but by
    // sender and subject in b, and s3 has a rule only in b, so a lookup that ignored the account
    // would give wrong groups.
    Rule(account_, "s0@example.com", "sender", &*tx);
    Rule(account_, "s1@example.com", "sender_subject", &*tx);
    Rule(account_, "s2@example.com", "sender", &*tx);
    Rule(b, "s0@example.com", "sender_subject", &*tx);
    Rule(b, "s3@example.com", "sender", &*tx);
    int n = 0;
    for (int t = 0; t < threads; ++t) {
      int r = rng() % 10;
      // About 60% of the threads go to the fixture's account, 30% to b and 10% to c, so the
      // account filters see scopes of clearly different size.
      int64_t acct = r < 6 ? account_ : r < 9 ? b : c;
      auto& f = folders[acct];
      // One thread in five has 1 to 5 messages and the others 1 or 2, about 1.8 on average: 9,000
      // threads give roughly 16,200 messages before copies.
      int count = 1 + static_cast<int>(rng() % 5 == 0 ? rng() % 5 : rng() % 2);
      int64_t when = static_cast<int64_t>(rng() % (90 * 144)) * 10;  // ten-minute steps over 90 days
      std::string tid = "<t" + std::to_string(t) + ".0@x>";
      // Threads 40 apart share a topic number but not its spelling: thread 3 has " topic 3",
      // thread 43 "Topic 3" and thread 203 "Re: Topic 3". The member test asks for them with the
      // key "topic 3".
      std::string subject = (t % 7 == 0 ? "Re: " : "") + std::string(t % 3 ? "Topic " : " topic ") +
                            std::to_string(t % 40);
      // Chained draws work on what is left over: 65% imbox, then 70% of the remaining 35% feed
      // (24.5%), and 10.5% other.
      std::string tab = pct(65) ? "imbox" : pct(70) ? "feed" : "other";
      for (int k = 0; k < count; ++k) {
        ++n;
        Msg m;
        m.id = "m" + std::to_string(n);
        m.account = acct;
        m.message_id = "<t" + std::to_string(t) + "." + std::to_string(k) + "@x>";
        m.thread_id = tid;
        m.ts = Stamp(when);
        when += static_cast<int64_t>(rng() % 4) * 10;  // equal timestamps happen
        // The first message of a thread is never an own reply.
        bool own = k > 0 && pct(15);
        // A third of the mail comes from s0 to s4, which include the senders with rules, so
        // bundles grow large; the rest is spread over 60 senders.
        int sender = pct(35) ? static_cast<int>(rng() % 5) : static_cast<int>(rng() % 60);
        m.sender = own ? "me@example.com" : "s" + std::to_string(sender) + "@example.com";
        m.subject = subject;
        m.tab = pct(8) ? std::nullopt : std::optional<std::string>(tab);
        m.folder = own ? f["sent"] : pct(6) ? f["archive"] : pct(4) ? f["trash"] : pct(2) ? f["spam"] : f["inbox"];
        m.read = pct(60);
        m.deleted = pct(2);
        m.attach = pct(10);
        Put(m, &*tx);
        if (pct(3)) Done(m.id, &*tx);
        if (pct(2)) {
          // This wake time lies far ahead, so the snooze stays pending.
          Snooze(m.id, "2099-01-01T00:00:00Z", "snooze", std::nullopt, &*tx);
        } else if (pct(2)) {
          // Woke at a time unrelated to its arrival: its thread sorts there.
          std::string wake = Stamp(static_cast<int64_t>(rng() % (90 * 144)) * 10);
          Snooze(m.id, wake, pct(30) ? "reminder" : "snooze", wake, &*tx);
        }
        if (pct(5)) {  // the same message in All Mail
          Msg copy = m;
          copy.id += "-all";
          copy.uid = 0;
          copy.folder = f["all_mail"];
          copy.tab = std::nullopt;
          Put(copy, &*tx);
        }
        // The copy keeps the thread id, so one thread spans two accounts. As `when` has already
        // moved on, the copy is 5 to 35 minutes later than the original and falls between the
        // ten-minute steps.
        if (pct(3)) {  // the same message delivered to another account
          Msg copy = m;
          copy.id += "-x";
          copy.uid = 0;
          copy.account = acct == account_ ? b : account_;
          copy.folder = folders[copy.account]["inbox"];
          copy.ts = Stamp(when + 5);
          Put(copy, &*tx);
        }
      }
    }
    // An Error tests true when something failed, so ASSERT_FALSE means the commit succeeded.
    ASSERT_FALSE(tx->Commit());
  }

  // Every row of a head request as comparable text: the columns a list row
  // shows, and whether the source served it capped.
  struct Page {
    std::vector<std::string> rows;
    HeadRowsInfo info;
  };
  // Column numbers follow the select list of the head queries and must move with it. Column 0 is
  // the message id, which other tests read from the start of a row.
  Page Run(const HeadRequest& req, bool bundle_cols) {
    Page p;
    auto info = headRowsOpt(Context::Background(), db(), req, [&](Rows& r) -> Error {
      while (r.Next()) {
        std::string row = r.Text(0) + " n=" + r.Text(43) + " a=" + r.Text(44) + " u=" + r.Text(45);
        if (bundle_cols) {
          row += " g=" + r.Text(46);
          // A lazy page may carry totals that cover only the candidates, so these columns can
          // rightly differ from the full query and are left out of the comparison.
          if (!req.lazy) row += " bc=" + r.Text(47) + " bu=" + r.Text(48) + " bt=" + r.Text(50) + "/" + r.Text(51);
        }
        p.rows.push_back(row);
      }
      // Next also ends the loop on an error; returning Err keeps a broken read from passing as a
      // short page.
      return r.Err();
    });
    EXPECT_OK(info);
    if (info) p.info = *info;
    return p;
  }

  // Counts messages, not threads, since the capped path's lower bound is set in messages. The
  // scope's arguments come before the account ones, in the order of their placeholders.
  int64_t ScopeCount(const SqlCond& scope, const std::vector<int64_t>& accounts) {
    SqlCond acct = accountFilterClause(accounts);
    Args args = scope.args;
    args.insert(args.end(), acct.args.begin(), acct.args.end());
    return Count("SELECT COUNT(*) FROM emails" + std::string(kStateJoins) + " WHERE emails.is_deleted = 0 AND (" +
                     scope.sql + ")" + (acct.sql.empty() ? "" : " AND " + acct.sql),
                 args);
  }

  // The fixture's account, then b, then c; empty until Generate has run.
  std::vector<int64_t> accounts_;
};

TEST_F(HeadCandidatesTest, CappedPageEqualsTheFullQuery) {
  Generate(9000);
  struct Mode {
    const char* name;
    bool bundle, lazy;
  };
  struct Scope {
    const char* name;
    SqlCond cond;
  };
  std::vector<Scope> scopes = {{"imbox", TabScope("imbox")},
                               {"imbox unread", TabScope("imbox", true)},
                               {"feed", TabScope("feed")}};
  std::vector<std::vector<int64_t>> account_sets = {{}, {accounts_[0]}, {accounts_[0], accounts_[1]}};
  // 100/300 and 400/0 sit exactly on the limit + offset bound of 400, and 7/13 starts at an offset
  // that is no multiple of its limit.
  std::vector<std::pair<int64_t, int64_t>> pages = {{1, 0}, {50, 0}, {50, 50}, {7, 13}, {100, 300}, {400, 0}};
  int capped = 0, pending = 0;
  for (Mode mode : {Mode{"thread", false, false}, Mode{"bundle", true, false}, Mode{"lazy", true, true}}) {
    for (const Scope& scope : scopes) {
      for (const auto& accounts : account_sets) {
        HeadRequest req;
        req.bundle = mode.bundle;
        req.lazy = mode.lazy;
        req.scope = scope.cond.sql;
        req.scope_args = scope.cond.args;
        req.account_ids = accounts;
        Page full = Run(req, mode.bundle);  // no limit: always the full query
        ASSERT_FALSE(full.info.capped);
        bool large = ScopeCount(scope.cond, accounts) >= kCappedMinScope;
        for (auto [limit, offset] : pages) {
          req.limit = limit;
          req.offset = offset;
          Page page = Run(req, mode.bundle);
          std::string what = std::string(mode.name) + " " + scope.name + " accounts=" +
                             std::to_string(accounts.size()) + " " + std::to_string(limit) + "/" +
                             std::to_string(offset);
          EXPECT_EQ(page.info.capped, large) << what;
          capped += page.info.capped;
          pending += page.info.pending;
          // Both ends are clamped to the full list: with 20 rows, offset 50 gives 20 to 20, an
          // empty page, instead of a range past the end.
          size_t from = std::min<size_t>(offset, full.rows.size());
          size_t to = std::min<size_t>(offset + limit, full.rows.size());
          std::vector<std::string> want(full.rows.begin() + from, full.rows.begin() + to);
          ASSERT_EQ(page.rows, want) << what;
        }
      }
    }
  }
  // The fixture must exercise the capped path broadly, not only the fallback.
  EXPECT_GE(capped, 60);
  // Three modes, three scopes, three account sets and six pages make 162 requests, and some lazy
  // ones must report pending totals.
  EXPECT_GT(pending, 0);
}

TEST_F(HeadCandidatesTest, CappedMemberPagesEqualTheFullList) {
  Generate(4000);
  SqlCond scope = TabScope("imbox");
  for (const char* sender : {"s0@example.com", "s1@example.com", "s3@example.com"}) {
    for (const char* subject : {"", "topic 3"}) {
      // Limit 0 asks for the whole list, which the pages below are cut from.
      auto full = ListBundleMembers(db(), scope.sql, scope.args, false, {}, sender, subject, 0, 0);
      ASSERT_OK(full);
      for (auto [limit, offset] : std::vector<std::pair<int64_t, int64_t>>{{1, 0}, {20, 0}, {15, 30}, {500, 0}}) {
        auto page = ListBundleMembers(db(), scope.sql, scope.args, false, {}, sender, subject, limit, offset);
        ASSERT_OK(page);
        size_t from = std::min<size_t>(offset, full->size());
        size_t to = std::min<size_t>(offset + limit, full->size());
        std::vector<Email> want(full->begin() + from, full->begin() + to);
        EXPECT_EQ(Ids(*page), Ids(want)) << sender << " '" << subject << "' " << limit << "/" << offset;
      }
    }
  }
}

TEST_F(HeadCandidatesTest, WhenTheCappedPathIsTaken) {
  // 2,999 messages in scope: full query; the 3,000th turns the page capped.
  {
    auto tx = db().Begin();
    ASSERT_TRUE(tx);
    for (int i = 0; i < 2999; ++i) {
      // Two messages share a thread (i / 2), so 2,999 messages make only 1,500 threads; the bound
      // would not be met if threads were counted.
      Put({.id = "m" + std::to_string(i), .thread_id = "t" + std::to_string(i / 2), .ts = Stamp(i)}, &*tx);
    }
    ASSERT_FALSE(tx->Commit());
  }
  SqlCond scope = TabScope("imbox");
  HeadRequest req;
  req.scope = scope.sql;
  req.scope_args = scope.args;
  req.limit = 50;
  EXPECT_FALSE(Run(req, false).info.capped);
  Put({.id = "last", .thread_id = "t-last", .ts = Stamp(5000)});
  struct Case {
    int64_t limit, offset;
    bool unread_first, capped;
  };
  // 300 + 100 is the last sum still capped and 300 + 101 the first that is not. Unread-first order
  // and a request without a limit take the full query at any size.
  for (Case c : {Case{50, 0, false, true}, Case{300, 100, false, true}, Case{300, 101, false, false},
                 Case{50, 0, true, false}, Case{0, 0, false, false}}) {
    req.limit = c.limit;
    req.offset = c.offset;
    req.unread_first = c.unread_first;
    EXPECT_EQ(Run(req, false).info.capped, c.capped) << c.limit << "/" << c.offset << " " << c.unread_first;
  }

  // The first page walks a few rows, not the whole list.
  auto q = [&](Conn& conn) -> Error {
    auto tx = Tx::Begin(conn, Tx::Mode::kDeferred);
    EXPECT_TRUE(tx);
    auto cand = headCandidates(Context::Background(), conn, false, scope.sql, 50, scope.args, {});
    EXPECT_TRUE(cand);
    EXPECT_TRUE(cand->answered);
    // Two messages per thread and one thread in the way: 50 threads need
    // about 100 rows.
    EXPECT_LE(cand->walked, 110);
    // The 50 newest threads hold 98 messages: "last", message 2998 alone in its thread, and 48
    // pairs. There may be more ids than asked for, because ties are taken whole and moved threads
    // are added.
    EXPECT_GE(cand->ids.size(), 50u);
    return Error();
  };
  ASSERT_FALSE(db().WithReadConn(Context::Background(), q));

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, on a page that qualifies for the capped path: the error must come
  // back instead of a fallback to the full query.
  cancel();
  auto cancelled = ListThreadHeadsCtx(ctx, db(), scope.sql, scope.args, false, {}, 50, 0);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), kErrCanceled)) << cancelled.error().Message();
}

TEST_F(HeadCandidatesTest, TooManyMovedThreadsOrRowsTakeTheFullQuery) {
  SqlCond scope = TabScope("imbox");
  HeadRequest req;
  req.scope = scope.sql;
  req.scope_args = scope.args;
  req.limit = 50;
  {
    // 2,001 threads whose snooze fired, among 3,000 messages in scope.
    auto tx = db().Begin();
    ASSERT_TRUE(tx);
    for (int i = 0; i < 3000; ++i) {
      std::string id = "d" + std::to_string(i);
      Put({.id = id, .thread_id = "dt" + std::to_string(i), .ts = Stamp(i)}, &*tx);
      // 2,001 is one more than kMaxDriftThreads, while 3,000 messages just meet the scope bound,
      // so only the moved threads can rule out the capped path. The wake times are later than
      // every arrival, which puts d2000 first.
      if (i < 2001) Snooze(id, Stamp(100000 + i), "snooze", Stamp(100000 + i), &*tx);
    }
    ASSERT_FALSE(tx->Commit());
  }
  Page page = Run(req, false);
  EXPECT_FALSE(page.info.capped);
  EXPECT_EQ(page.rows.size(), 50u);
  EXPECT_EQ(page.rows[0].substr(0, 6), "d2000 ");  // at its wake time

  ASSERT_TRUE(db().Exec("DELETE FROM email_snooze"));
  // The sort time is stored on the message, so deleting the snoozes is not enough; it must be set
  // back too before no thread counts as moved.
  ASSERT_TRUE(db().Exec("UPDATE emails SET effective_ts = timestamp"));
  EXPECT_TRUE(Run(req, false).info.capped);
  {
    // One thread of 21,000 newer messages: the walk finds a single list row
    // in 20,000 rows and gives up.
    auto tx = db().Begin();
    ASSERT_TRUE(tx);
    for (int i = 0; i < 21000; ++i) {
      Put({.id = "big" + std::to_string(i), .thread_id = "big", .ts = Stamp(10000 + i)}, &*tx);
    }
    ASSERT_FALSE(tx->Commit());
  }
  page = Run(req, false);
  EXPECT_FALSE(page.info.capped);
  EXPECT_EQ(page.rows[0].substr(0, 9), "big20999 ");
}

// Every list statement must be answered through an index: a plain SCAN of
// the messages table reads every message on every tab switch.
TEST_F(HeadCandidatesTest, ListQueriesAreServedByIndexes) {
  Generate(300);
  std::string ids = jsonStrings(std::vector<std::string>{"<t1.0@x>", "<t2.0@x>"});
  // The literal is split after \x1f because a hex escape takes in all hex digits that follow: a
  // sender starting with a to f would lose letters to it.
  std::string keys = jsonStrings(std::vector<std::string>{std::to_string(account_) + "\x1f" "s0@example.com"});
  SqlCond tab = TabScope("imbox");
  std::vector<int64_t> accts = {account_};
  struct Stmt {
    const char* name;
    SqlCond q;
  };
  // Arguments follow the placeholders, so ids comes before keys in the last statement. For account
  // 7 the key is "7", U+001F, sender: instr gives 2, the sender starts at 3 and the account is the
  // first character.
  std::vector<Stmt> stmts = {
      {"ListEmails", buildListEmailsQuery(AwakeCondition(), {}, {}, false, 200, 0)},
      {"ListEmails accounts", buildListEmailsQuery(AwakeCondition(), {}, accts, false, 200, 0)},
      {"ListEmails two accounts", buildListEmailsQuery(AwakeCondition(), {}, accounts_, false, 200, 0)},
      {"ListEmailsByCategory", buildListEmailsQuery(tab.sql, tab.args, accts, false, 200, 0)},
      {"thread heads", threadHeadsSQLScoped(tab.sql, tab.args, accts, false, "", {}, 50, 0)},
      {"thread heads capped",
       threadHeadsSQLScoped(tab.sql, tab.args, accts, false, "emails.thread_id IN (SELECT value FROM json_each(?))",
                            {ids}, 50, 0)},
      {"bundle heads", bundleHeadsSQLScoped(tab.sql, tab.args, accts, true, "", {}, "", {}, 50, 0)},
      {"bundle heads capped",
       bundleHeadsSQLScoped(
           tab.sql, tab.args, accts, false,
           "br.sender_email IS NULL OR (ranked.h_acct || char(31) || br.sender_email) IN (SELECT value FROM json_each(?))",
           {keys},
           "emails.thread_id IN (SELECT value FROM json_each(?) UNION SELECT s.thread_id FROM "
           "json_each(?) k JOIN emails s INDEXED BY idx_emails_sender_lower_ts ON lower(s.sender_email) = "
           "substr(k.value, instr(k.value, char(31)) + 1) AND s.account_id = CAST(substr(k.value, 1, "
           "instr(k.value, char(31)) - 1) AS INTEGER) WHERE s.is_deleted = 0 AND s.thread_id <> '')",
           {ids, keys}, 50, 0)},
  };
  for (const Stmt& s : stmts) {
    // EXPLAIN QUERY PLAN describes the statement without running it; column 3 holds the text of
    // each step.
    auto rows = db().Query("EXPLAIN QUERY PLAN " + s.q.sql, s.q.args);
    ASSERT_TRUE(rows) << s.name << ": " << rows.error().Message();
    std::vector<std::string> plan;
    while (rows->Next()) plan.push_back(rows->Text(3));
    ASSERT_FALSE(rows->Err());
    // Matches the whole text, so a sort of only the right part of the ORDER BY does not count.
    bool sorts_all = std::find(plan.begin(), plan.end(), "USE TEMP B-TREE FOR ORDER BY") != plan.end();
    for (const std::string& d : plan) {
      // Compared whole, because a scan through an index starts with the same words and is judged
      // separately below.
      bool bare_scan = d == "SCAN emails" || d == "SCAN e" || d == "SCAN s";
      // Walking a whole index is fine only when it yields the list's order
      // and can stop at the page's end.
      bool full_index_walk = d.rfind("SCAN emails USING", 0) == 0 && sorts_all;
      // Grouping threads over a whole account reads every message it has.
      bool whole_account = d.find("idx_emails_thread (account_id=?)") != std::string::npos;
      EXPECT_FALSE(bare_scan || full_index_walk || whole_account) << s.name << ": " << d;
    }
  }
}

}  // namespace
}  // namespace kestiva::db

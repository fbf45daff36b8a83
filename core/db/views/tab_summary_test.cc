#include "core/db/views/tab_summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <tuple>

#include "core/base/assert_ok.h"
#include "core/db/messages/message_state.h"
#include "core/db/messages/rethread.h"
#include "core/db/messages/thread_state.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/db/views/bundle_heads.h"
#include "core/db/views/internal.h"
#include "core/db/views/lists.h"

namespace kestiva::db {
namespace {

using Stats = std::map<std::string, TabStat>;

std::string Show(const Stats& s) {
  std::ostringstream out;
  for (const auto& [tab, st] : s) {
    out << tab << "{" << st.Threads << "," << st.HasUnread << "," << st.UnreadThreads << "} ";
  }
  return out.str();
}

bool Same(const Stats& a, const Stats& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [tab, st] : a) {
    auto it = b.find(tab);
    if (it == b.end() || it->second.Threads != st.Threads || it->second.HasUnread != st.HasUnread ||
        it->second.UnreadThreads != st.UnreadThreads) {
      return false;
    }
  }
  return true;
}

class TabSummaryTest : public ListsTest {
 protected:
  // Tab statistics as first defined: every matching message joined with its
  // done mark and snooze, grouped by tab, distinct threads counted.
  Stats Reference(const std::vector<int64_t>& accounts) {
    SqlCond acct = accountFilterClause(accounts, "e.account_id");
    auto rows = db().Query(
        "SELECT e.split_inbox_id, COUNT(DISTINCT e.thread_id), "
        "MAX(CASE WHEN e.is_read = 0 AND md.email_id IS NULL THEN 1 ELSE 0 END), "
        "COUNT(DISTINCT CASE WHEN e.is_read = 0 AND md.email_id IS NULL THEN e.thread_id END) "
        "FROM emails e LEFT JOIN email_marks_done md ON md.email_id = e.id "
        "LEFT JOIN email_snooze sz ON sz.email_id = e.id "
        "WHERE e.is_deleted = 0 AND e.split_inbox_id IS NOT NULL AND (e.folder_id NOT IN (SELECT id FROM folders "
        "WHERE folder_type IN ('spam', 'trash', 'sent', 'drafts', 'archive', 'blocked')) "
        "OR (sz.kind = 'reminder' AND sz.fired_at IS NOT NULL)) "
        "AND (sz.email_id IS NULL OR sz.fired_at IS NOT NULL)" +
            (acct.sql.empty() ? "" : " AND " + acct.sql) + " GROUP BY e.split_inbox_id",
        acct.args);
    EXPECT_OK(rows);
    Stats out;
    while (rows && rows->Next()) {
      out[rows->Text(0)] = TabStat{rows->Int64(1), rows->Int64(2) != 0, rows->Int64(3)};
    }
    return out;
  }

  Stats Scanned(const std::vector<int64_t>& accounts) {
    Stats out;
    EXPECT_OK(db().WithReadConn(Context::Background(), [&](Conn& c) -> Error {
      auto s = TabStatsByScan(c, accounts);
      if (!s) return s.error();
      out = *s;
      return Error();
    }));
    return out;
  }

  bool SummaryInUse() {
    bool used = false;
    EXPECT_OK(db().WithReadConn(Context::Background(), [&](Conn& c) -> Error {
      auto s = TabStatsFromSummary(c, {});
      if (!s) return s.error();
      used = s->has_value();
      return Error();
    }));
    return used;
  }

  void Ensure() {
    ASSERT_OK(db().WithWriteConn(Context::Background(), [](Conn& c) { return EnsureTabSummary(c); }));
  }

  static std::string ShowTotals(std::vector<BundleTotals> list) {
    std::sort(list.begin(), list.end(), [](const BundleTotals& a, const BundleTotals& b) {
      return std::tie(a.Sender, a.SubjectKey) < std::tie(b.Sender, b.SubjectKey);
    });
    std::ostringstream out;
    for (const BundleTotals& t : list) {
      out << t.Sender << "|" << t.SubjectKey << "{" << t.Count << "," << t.Unread << "," << t.Threads << ","
          << t.UnreadThreads << "} ";
    }
    return out.str();
  }

  // Bundle totals of a tab read through the summary against the general
  // query, which any scope text other than a tab's own takes.
  void ExpectBundleTotalsAgree(const std::string& when) {
    for (const char* tab : {"imbox", "feed"}) {
      SqlCond scope = TabScope(tab);
      for (const auto& accounts : account_sets_) {
        if (accounts.empty()) continue;
        auto fast = BundleTotalsCtx(Context::Background(), db(), scope.sql, scope.args, accounts, bundle_keys_);
        auto general =
            BundleTotalsCtx(Context::Background(), db(), "(" + scope.sql + ")", scope.args, accounts, bundle_keys_);
        ASSERT_OK(fast);
        ASSERT_OK(general);
        ASSERT_EQ(ShowTotals(*fast), ShowTotals(*general))
            << when << ", tab " << tab << ", " << accounts.size() << " account(s)";
        totals_seen_ += static_cast<int>(fast->size());
      }
    }
  }

  void ExpectAllAgree(const std::string& when) {
    ASSERT_TRUE(SummaryInUse()) << when;
    ExpectBundleTotalsAgree(when);
    for (const auto& accounts : account_sets_) {
      Stats want = Reference(accounts);
      auto got = TabStats(db(), accounts);
      ASSERT_OK(got);
      ASSERT_TRUE(Same(*got, want)) << when << ", " << accounts.size() << " account(s)\n summary: " << Show(*got)
                                    << "\n   query: " << Show(want);
      ASSERT_TRUE(Same(Scanned(accounts), want)) << when << ": the scan disagrees";
    }
  }

  std::vector<std::vector<int64_t>> account_sets_;
  std::vector<BundleKey> bundle_keys_;
  int totals_seen_ = 0;
};

// Thousands of writes of every kind the store makes, through its own
// operations where it has them; after every batch the summary's answer
// must equal the statistics counted from the messages, for every account
// set. Thread ids are shared between the accounts, some are empty or
// missing, and folders change between tab and non-tab types.
TEST_F(TabSummaryTest, FollowsEveryWrite) {
  int64_t other = AddAccount("other@example.com");
  std::map<int64_t, std::vector<int64_t>> folders = {
      {account_, {inbox_, F("sent"), F("archive"), F("trash"), F("spam"), F("blocked"), F("drafts")}},
      {other,
       {AddFolder(other, "INBOX", "inbox"), AddFolder(other, "Sent", "sent"), AddFolder(other, "Archive", "archive")}},
  };
  std::vector<int64_t> flipping = {AddFolder(account_, "Lists", "custom"), AddFolder(other, "Misc", std::nullopt)};
  for (int64_t f : flipping) folders[f == flipping[0] ? account_ : other].push_back(f);
  account_sets_ = {{}, {account_}, {other}, {account_, other}};
  Rule(account_, "s0@example.com", "sender");
  Rule(other, "s1@example.com", "sender_subject");
  Rule(account_, "s2@example.com", "sender_subject");
  Rule(other, "s2@example.com", "sender");
  bundle_keys_ = {{"s0@example.com", ""},          {"s1@example.com", ""},          {"s2@example.com", ""},
                  {"s1@example.com", "subject 1"}, {"s2@example.com", "subject 2"}, {"s3@example.com", ""}};

  std::mt19937 rng(20240611);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto chance = [&](int pct) { return pick(100) < pct; };
  const std::vector<std::optional<std::string>> tabs = {"imbox", "imbox", "feed", "other", "calendar", std::nullopt};
  auto thread = [&]() -> std::optional<std::string> {
    int r = pick(40);
    if (r == 0) return std::nullopt;
    if (r == 1) return std::string();
    return "t" + std::to_string(r % 30);
  };
  int64_t next = 0;
  // A message that exists now, or "none" in an empty store.
  auto some_id = [&]() {
    int64_t n = db().QueryRow("SELECT COUNT(*) FROM emails").Int64(0);
    if (n == 0) return std::string("none");
    return db()
        .QueryRow("SELECT id FROM emails ORDER BY id LIMIT 1 OFFSET ?", {static_cast<int64_t>(rng() % n)})
        .Text(0);
  };
  auto stamp = [&]() { return "2024-02-" + std::to_string(10 + pick(18)) + "T10:00:00Z"; };
  auto fresh = [&](int64_t account) {
    EmailDB e;
    e.ID = "r" + std::to_string(++next);
    e.AccountID = account;
    const auto& fs = folders[account];
    e.FolderID = fs[pick(static_cast<int>(fs.size()))];
    e.UID = 1000 + next;
    e.MessageID = chance(90) ? std::optional<std::string>("<m" + std::to_string(next) + "@x>") : std::nullopt;
    if (next > 1 && chance(40)) e.InReplyTo = "<m" + std::to_string(1 + pick(static_cast<int>(next - 1))) + "@x>";
    e.SenderName = "S";
    e.SenderEmail = "s" + std::to_string(pick(8)) + "@example.com";
    e.Subject = "Subject " + std::to_string(pick(4));
    e.Timestamp = stamp();
    e.IsRead = chance(50);
    e.IsDone = chance(10);
    e.SplitInboxID = tabs[pick(static_cast<int>(tabs.size()))];
    e.ThreadID = thread();
    e.IsDeleted = chance(5);
    return e;
  };
  auto exec = [&](const std::string& sql, const Args& args) {
    auto r = db().Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  };

  {
    std::vector<EmailDB> seed;
    for (int i = 0; i < 60; ++i) seed.push_back(fresh(i % 3 ? account_ : other));
    ASSERT_OK(BulkUpsertEmails(db(), seed));
  }
  ExpectAllAgree("after the first messages");

  constexpr int kBatches = 40;
  constexpr int kPerBatch = 50;
  for (int batch = 0; batch < kBatches; ++batch) {
    for (int step = 0; step < kPerBatch; ++step) {
      int64_t account = chance(60) ? account_ : other;
      std::string id = some_id();
      Error err;
      int op = pick(20);
      switch (op) {
        case 0:
        case 1: {  // bulk upsert: new rows and rows already in their slot, changed
          std::vector<EmailDB> chunk;
          for (int i = 1 + pick(25); i > 0; --i) {
            EmailDB e = fresh(account);
            if (chance(40)) {
              Row slot = db().QueryRow("SELECT id, account_id, folder_id, uid FROM emails WHERE id = ?", {some_id()});
              if (slot.ok()) {
                e.ID = slot.Text(0);
                e.AccountID = slot.Int64(1);
                e.FolderID = slot.Int64(2);
                e.UID = slot.Int64(3);
              }
            }
            chunk.push_back(e);
          }
          err = BulkUpsertEmails(db(), chunk);
          break;
        }
        case 2: {
          EmailDB e = fresh(account);
          err = UpsertEmail(db(), e);
          break;
        }
        case 3: {  // local move within the message's account
          Row acc = db().QueryRow("SELECT account_id FROM emails WHERE id = ?", {id});
          if (!acc.ok()) break;
          const auto& fs = folders[acc.Int64(0)];
          int64_t f = fs[pick(static_cast<int>(fs.size()))];
          err = MoveEmailLocal(db(), id, f, "F" + std::to_string(f));
          if (err && err.Message().find("UNIQUE") != std::string::npos) err = Error();
          break;
        }
        case 4: {
          Row acc = db().QueryRow("SELECT account_id FROM emails WHERE id = ?", {id});
          if (!acc.ok()) break;
          const auto& fs = folders[acc.Int64(0)];
          err = UpdateEmailLocation(db(), id, fs[pick(static_cast<int>(fs.size()))], "p" + id, 50000 + ++next);
          break;
        }
        case 5:
          err = chance(50) ? MarkEmailDeleted(db(), id) : DeleteEmail(db(), id);
          break;
        case 6:
          err = UndeleteEmailsByID(db(), {id, some_id()}).err;
          break;
        case 7:
          err = SetEmailReadState(db(), id, chance(50));
          break;
        case 8:
          err = MarkThreadRead(db(), "t" + std::to_string(pick(30)),
                               chance(50) ? std::vector<int64_t>{} : std::vector<int64_t>{account}, chance(50));
          break;
        case 9:
          err = chance(60) ? MarkEmailDone(db(), id) : MarkEmailUndone(db(), id);
          break;
        case 10:
          err = MarkThreadDone(db(), "t" + std::to_string(pick(30)), {}, chance(30));
          break;
        case 11: {  // snoozes and reminders, fired or not, replaced in place
          static const char* kKinds[] = {"snooze", "reminder"};
          std::optional<std::string> fired = chance(50) ? std::optional<std::string>(stamp()) : std::nullopt;
          if (db().QueryRow("SELECT 1 FROM emails WHERE id = ?", {id}).ok()) {
            exec(std::string(chance(50) ? "INSERT OR REPLACE" : "INSERT OR IGNORE") +
                     " INTO email_snooze (email_id, snooze_until, created_at, kind, fired_at) VALUES (?, ?, ?, ?, ?)",
                 {id, stamp(), stamp(), std::string(kKinds[pick(2)]), fired});
          }
          break;
        }
        case 12:
          if (chance(50)) {
            exec("UPDATE email_snooze SET fired_at = ? WHERE email_id = ?", {stamp(), id});
          } else {
            exec("DELETE FROM email_snooze WHERE email_id = ?", {id});
          }
          break;
        case 13:
          if (db().QueryRow("SELECT 1 FROM emails WHERE id = ?", {id}).ok()) {
            exec(chance(50) ? "INSERT OR IGNORE INTO email_set_aside (email_id, set_aside_at) VALUES (?, ?)"
                            : "DELETE FROM email_set_aside WHERE email_id = ? AND set_aside_at <> ?",
                 {id, stamp()});
          }
          break;
        case 14:  // tab changes
          switch (pick(4)) {
            case 0:
              exec("UPDATE emails SET split_inbox_id = ? WHERE id = ?",
                   {tabs[pick(static_cast<int>(tabs.size()))], id});
              break;
            case 1:
              err = ClearEmailSplitInbox(db(), id);
              break;
            case 2:
              err = SurfaceFiredReminder(db(), id);
              break;
            default:
              err = DismissFiredReminder(db(), id);
          }
          break;
        case 15: {  // folder types flip between tab and non-tab
          static const std::vector<std::optional<std::string>> kTypes = {"archive", "spam",       "custom",
                                                                         "inbox",   std::nullopt, "blocked"};
          exec("UPDATE folders SET folder_type = ? WHERE id = ?",
               {kTypes[pick(static_cast<int>(kTypes.size()))], flipping[pick(2)]});
          break;
        }
        case 16: {  // rethreading
          auto r = chance(50) ? RethreadAllAccount(db(), account) : RethreadAccountByReferences(db(), account);
          if (!r) err = r.error();
          break;
        }
        case 17:
          exec("UPDATE emails SET thread_id = ? WHERE thread_id = ?", {thread(), thread()});
          break;
        case 18:  // a message moves between accounts' slots or loses its thread
          exec("UPDATE emails SET thread_id = ?, is_read = ? WHERE id = ?", {thread(), chance(50), id});
          break;
        default: {  // a new folder that takes a message, then goes non-tab
          int64_t f = AddFolder(account, "New" + std::to_string(++next), "custom");
          folders[account].push_back(f);
          exec("UPDATE emails SET folder_id = ? WHERE id = ? AND account_id = ?", {f, id, account});
          exec("UPDATE folders SET folder_type = 'trash' WHERE id = ? AND ?", {f, chance(50)});
        }
      }
      ASSERT_FALSE(err) << "step " << batch << "/" << step << " (write " << op << "): " << err.Message();
    }
    ExpectAllAgree("after batch " + std::to_string(batch));
    if (HasFatalFailure()) return;
  }
  // The run must have reached the cases that matter.
  EXPECT_GT(db().QueryRow("SELECT COUNT(*) FROM tab_summary_shared").Int64(0), 0);
  EXPECT_GT(db().QueryRow("SELECT COUNT(*) FROM tab_summary_rows").Int64(0), 50);
  EXPECT_GT(totals_seen_, 100);
}

// The summary is rebuilt at open when it is missing, stale or its triggers
// differ, and left alone when it is current; a stale summary is never read.
TEST_F(TabSummaryTest, RebuiltWhenMissingOrStale) {
  account_sets_ = {{}, {account_}};
  Put({.id = "a", .thread_id = "t1"});
  Put({.id = "b", .thread_id = "t1", .read = true});
  Put({.id = "c", .thread_id = "t2", .tab = "feed"});
  ExpectAllAgree("fresh");

  // Current: a second open does not rebuild, so a planted error survives.
  Exec(nullptr, "UPDATE tab_summary_accounts SET threads = threads + 5 WHERE tab = 'feed'", {});
  Ensure();
  EXPECT_EQ(TabStats(db(), {})->at("feed").Threads, 6);

  // Marked stale: readers count from the messages; the next open rebuilds.
  ASSERT_OK(db().WithWriteConn(Context::Background(), [](Conn& c) { return MarkTabSummaryStale(c); }));
  EXPECT_FALSE(SummaryInUse());
  EXPECT_EQ(TabStats(db(), {})->at("feed").Threads, 1);
  Ensure();
  ExpectAllAgree("rebuilt after stale");

  struct Case {
    std::string name, damage;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {"a trigger dropped", "DROP TRIGGER tab_summary_emails_au"},
           {"a trigger changed",
            "DROP TRIGGER tab_summary_rows_ad; CREATE TRIGGER tab_summary_rows_ad AFTER DELETE "
            "ON tab_summary_rows BEGIN SELECT 1; END"},
           {"the state missing", "DROP TABLE tab_summary_state"},
           {"an older layout", "UPDATE tab_summary_state SET version = version - 1"},
       }) {
    ASSERT_OK(db().WithWriteConn(Context::Background(), [&](Conn& conn) { return conn.ExecScript(c.damage); }));
    Put({.id = "x" + std::to_string(++n), .thread_id = "t9", .tab = "feed"});
    Ensure();
    ExpectAllAgree(c.name);
  }
}

// A tab's bundle totals through the summary, where the general query's own
// tests on sender and account decide: a thread is in a bundle only when its
// head's account has the rule, and counted only when the set's accounts
// hold one of the asked senders' messages in it.
TEST_F(TabSummaryTest, BundleTotalsOfATabFollowTheHeadAndTheAccounts) {
  int64_t other = AddAccount("other@example.com");
  int64_t other_inbox = AddFolder(other, "INBOX", "inbox");
  Rule(other, "news@shop.example", "sender");
  // Thread x: the newest message is the shop's, in the other account; this
  // account only has a friend's message in the tab.
  Put({.id = "x1", .thread_id = "x", .sender = "friend@example.com", .ts = "2024-01-01T00:00:00Z"});
  Put({.id = "x2",
       .account = other,
       .folder = other_inbox,
       .thread_id = "x",
       .tab = "feed",
       .sender = "News@Shop.example",
       .ts = "2024-01-02T00:00:00Z"});
  // Thread y: the shop in this account too, but its rule is the other
  // account's, so a head from here is no bundle.
  Put({.id = "y1", .thread_id = "y", .sender = "news@shop.example", .ts = "2024-01-03T00:00:00Z"});
  // Thread z: the shop's head in the other account, a copy of it here.
  Put({.id = "z1",
       .account = other,
       .folder = other_inbox,
       .message_id = "<z@x>",
       .thread_id = "z",
       .sender = "news@shop.example",
       .ts = "2024-01-05T00:00:00Z",
       .read = true});
  Put({.id = "z2",
       .message_id = "<z@x>",
       .thread_id = "z",
       .sender = "news@shop.example",
       .ts = "2024-01-04T00:00:00Z"});
  SqlCond imbox = TabScope("imbox");
  struct Case {
    std::vector<int64_t> accounts;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{account_}, "news@shop.example|{1,1,1,1} "},         // z only: x has no shop message here
           {{other}, "news@shop.example|{1,0,1,0} "},            // z; x is not in this account's tab
           {{account_, other}, "news@shop.example|{3,1,2,2} "},  // x and z; z's copies count once
       }) {
    auto fast =
        BundleTotalsCtx(Context::Background(), db(), imbox.sql, imbox.args, c.accounts, {{"news@shop.example", ""}});
    auto general = BundleTotalsCtx(Context::Background(), db(), "(" + imbox.sql + ")", imbox.args, c.accounts,
                                   {{"news@shop.example", ""}});
    ASSERT_OK(fast);
    ASSERT_OK(general);
    EXPECT_EQ(ShowTotals(*general), c.want) << c.accounts.size();
    EXPECT_EQ(ShowTotals(*fast), c.want) << c.accounts.size();
  }
}

}  // namespace
}  // namespace kestiva::db

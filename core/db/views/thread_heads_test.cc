#include "core/db/views/thread_heads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/testing/lists_fixture_test.h"

namespace kestiva::db {
namespace {

using ::testing::ElementsAre;

class ThreadHeadsTest : public ListsTest {
 protected:
  std::vector<Email> Heads(bool unread_first = false, int64_t limit = 0, int64_t offset = 0,
                           const std::vector<int64_t>& accounts = {}) {
    SqlCond s = TabScope("imbox");
    auto r = ListThreadHeadsCtx(Context::Background(), db(), s.sql, s.args, unread_first, accounts, limit, offset);
    EXPECT_OK(r);
    return r ? *r : std::vector<Email>{};
  }
  const Email* Find(const std::vector<Email>& list, const std::string& thread) {
    for (const Email& e : list) {
      if (e.ThreadID == thread) return &e;
    }
    return nullptr;
  }
};

TEST_F(ThreadHeadsTest, HeadChoice) {
  // The newest message is trashed: the next one heads the thread.
  Put({.id = "t1-old", .thread_id = "t1", .ts = "2024-01-01T00:00:00Z"});
  Put({.id = "t1-trash", .folder = F("trash"), .thread_id = "t1", .ts = "2024-01-09T00:00:00Z"});
  // Only trash and spam: no row.
  Put({.id = "t2-trash", .folder = F("trash"), .thread_id = "t2"});
  Put({.id = "t2-spam", .folder = F("spam"), .thread_id = "t2"});
  // Equal timestamps: the message with a tab wins over a higher uid without.
  Put({.id = "t3-tab", .uid = 10, .thread_id = "t3", .ts = "2024-01-02T00:00:00Z"});
  Put({.id = "t3-notab", .folder = F("all_mail"), .uid = 20, .thread_id = "t3", .tab = std::nullopt,
       .ts = "2024-01-02T00:00:00Z"});
  // Equal timestamps, both with a tab: the higher uid wins.
  Put({.id = "t4-low", .uid = 30, .thread_id = "t4", .ts = "2024-01-03T00:00:00Z"});
  Put({.id = "t4-high", .uid = 40, .thread_id = "t4", .ts = "2024-01-03T00:00:00Z"});
  // No thread id, or an empty one: never a head.
  Put({.id = "lonely", .ts = "2024-01-08T00:00:00Z"});
  Put({.id = "empty-thread", .thread_id = "", .ts = "2024-01-08T00:00:00Z"});

  auto heads = Heads();
  EXPECT_THAT(Ids(heads), ElementsAre("t4-high", "t3-tab", "t1-old"));
}

TEST_F(ThreadHeadsTest, UnreadDoneAndCounts) {
  // The newest is read, an older one in the tab is unread: unread thread.
  Put({.id = "a1", .message_id = "<a1@x>", .thread_id = "ta", .ts = "2024-01-01T00:00:00Z"});
  Put({.id = "a2", .message_id = "<a2@x>", .thread_id = "ta", .ts = "2024-01-05T00:00:00Z", .read = true});
  // The same Message-ID in All Mail counts once; a trashed copy of another
  // message still counts, and its attachment shows.
  Put({.id = "a1-all", .folder = F("all_mail"), .message_id = "<a1@x>", .thread_id = "ta", .tab = std::nullopt,
       .ts = "2024-01-01T00:00:00Z"});
  Put({.id = "a3-trash", .folder = F("trash"), .message_id = "<a3@x>", .thread_id = "ta",
       .ts = "2024-01-02T00:00:00Z", .attach = true});
  // Unread but done: not unread.
  Put({.id = "b1", .thread_id = "tb", .ts = "2024-01-04T00:00:00Z"});
  Done("b1");
  // Copies of one message in Inbox and All Mail: a thread of one.
  Put({.id = "c1", .message_id = "<c@x>", .thread_id = "tc", .ts = "2024-01-03T00:00:00Z", .read = true});
  Put({.id = "c1-all", .folder = F("all_mail"), .message_id = "<c@x>", .thread_id = "tc", .tab = std::nullopt,
       .ts = "2024-01-03T00:00:00Z", .read = true});

  auto heads = Heads();
  ASSERT_EQ(heads.size(), 3u);
  const Email* a = Find(heads, "ta");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ID, "a2");
  EXPECT_FALSE(a->IsRead);
  EXPECT_EQ(a->ThreadCount, 3);
  EXPECT_TRUE(a->HasAttachment);
  const Email* b = Find(heads, "tb");
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->IsRead);
  const Email* c = Find(heads, "tc");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ThreadCount, 1);
  EXPECT_TRUE(c->ThreadParticipants.empty());

  // Unread first: the unread thread leads, the read ones follow newest first.
  EXPECT_THAT(Ids(Heads(true)), ElementsAre("a2", "b1", "c1"));
  EXPECT_THAT(Ids(Heads()), ElementsAre("a2", "b1", "c1"));
}

TEST_F(ThreadHeadsTest, FiredSnoozeSortsAtWakeTimeAndPaging) {
  for (int i = 0; i < 8; ++i) {
    Put({.id = "m" + std::to_string(i), .thread_id = "t" + std::to_string(i),
         .ts = "2024-01-0" + std::to_string(i + 1) + "T00:00:00Z"});
  }
  // m0 (the oldest) woke just now and sorts first; m6 sleeps on, so its
  // thread is out of the tab.
  Snooze("m0", "2024-02-01T00:00:00Z", "snooze", "2024-02-01T00:00:00Z");
  Snooze("m6", "2099-01-01T00:00:00Z");

  EXPECT_THAT(Ids(Heads()), ElementsAre("m0", "m7", "m5", "m4", "m3", "m2", "m1"));
  EXPECT_THAT(Ids(Heads(false, 2, 1)), ElementsAre("m7", "m5"));
  EXPECT_THAT(Ids(Heads(false, 0, 5)), ElementsAre("m2", "m1"));
  EXPECT_TRUE(Heads(false, 0, 0, {account_ + 9}).empty());
}

TEST_F(ThreadHeadsTest, CancelledContextStopsTheList) {
  Put({.id = "x", .thread_id = "t"});
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  SqlCond s = TabScope("imbox");
  auto r = ListThreadHeadsCtx(ctx, db(), s.sql, s.args, false, {}, 50, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrCanceled)) << r.error().Message();
}

TEST_F(ThreadHeadsTest, MalformedScopeIsAnError) {
  auto r = ListThreadHeads(db(), "no_such_column = ?", {1}, {}, 10, 0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("no such column"), std::string::npos);
}

// Every row of the page, each column as text, "NULL" for null.
std::vector<std::string> PageRows(Database& db, const SqlCond& q) {
  std::vector<std::string> out;
  auto rows = db.Query(q.sql, q.args);
  EXPECT_OK(rows);
  if (!rows) return out;
  while (rows->Next()) {
    std::string line;
    for (int i = 0; i < rows->ColumnCount(); ++i) line += (rows->IsNull(i) ? "NULL" : rows->Text(i)) + "|";
    out.push_back(line);
  }
  EXPECT_FALSE(rows->Err()) << rows->Err().Message();
  return out;
}

// The newest-first walk that large lists take must give exactly the rows of
// ranking every thread, over the cases where the head is not simply the
// newest in-scope message.
TEST_F(ThreadHeadsTest, NewestFirstWalkMatchesRankingEveryThread) {
  int64_t other = AddAccount("you@example.com");
  int64_t other_inbox = AddFolder(other, "INBOX", "inbox");
  // A reply in Sent heads the row, outside the tab.
  Put({.id = "s1", .message_id = "<s1@x>", .thread_id = "ts", .ts = "2024-01-02T00:00:00Z"});
  Put({.id = "s2", .folder = F("sent"), .message_id = "<s2@x>", .thread_id = "ts", .tab = std::nullopt,
       .ts = "2024-01-06T00:00:00Z", .read = true});
  // The newest is trashed, the next is read and done-unread lies behind it.
  Put({.id = "d1", .thread_id = "td", .ts = "2024-01-01T00:00:00Z"});
  Done("d1");
  Put({.id = "d2", .thread_id = "td", .ts = "2024-01-03T00:00:00Z", .read = true, .attach = true});
  Put({.id = "d3", .folder = F("trash"), .thread_id = "td", .ts = "2024-01-09T00:00:00Z"});
  // An old message woke from a snooze, but a newer one heads the thread:
  // the row sorts at the head's time, not at the wake time.
  Put({.id = "w1", .thread_id = "tw", .ts = "2024-01-01T12:00:00Z"});
  Put({.id = "w2", .folder = F("archive"), .thread_id = "tw", .tab = std::string("feed"),
       .ts = "2024-01-02T12:00:00Z"});
  Snooze("w1", "2024-02-01T00:00:00Z", "snooze", "2024-02-01T00:00:00Z");
  // A head whose own snooze fired, in a thread of one.
  Put({.id = "f1", .thread_id = "tf", .ts = "2024-01-01T06:00:00Z"});
  Snooze("f1", "2024-01-07T00:00:00Z", "snooze", "2024-01-07T00:00:00Z");
  // Copies of one message with equal times: one row; the copy with a tab
  // wins over the higher uid.
  Put({.id = "c1", .uid = 5, .message_id = "<c@x>", .thread_id = "tc", .ts = "2024-01-04T00:00:00Z"});
  Put({.id = "c1-all", .folder = F("all_mail"), .uid = 50, .message_id = "<c@x>", .thread_id = "tc",
       .tab = std::nullopt, .ts = "2024-01-04T00:00:00Z"});
  // The newest message belongs to the other account.
  Put({.id = "o1", .thread_id = "to", .ts = "2024-01-05T00:00:00Z", .attach = true});
  Put({.id = "o2", .account = other, .folder = other_inbox, .thread_id = "to", .ts = "2024-01-08T00:00:00Z"});
  // Not in the list: a thread only in another tab, a sleeping snooze, a
  // deleted message, spam, no thread.
  Put({.id = "x1", .thread_id = "tx", .tab = std::string("feed"), .ts = "2024-01-10T00:00:00Z"});
  Put({.id = "x2", .thread_id = "ty", .ts = "2024-01-10T00:00:00Z"});
  Snooze("x2", "2099-01-01T00:00:00Z");
  Put({.id = "x3", .thread_id = "tz", .ts = "2024-01-10T00:00:00Z", .deleted = true});
  Put({.id = "x4", .folder = F("spam"), .thread_id = "tq", .ts = "2024-01-10T00:00:00Z"});
  Put({.id = "x5", .ts = "2024-01-10T00:00:00Z"});
  // Threads of one, to page through.
  for (int i = 0; i < 6; ++i) {
    Put({.id = "p" + std::to_string(i), .thread_id = "tp" + std::to_string(i), .ts = "2023-12-0" +
         std::to_string(i + 1) + "T00:00:00Z", .read = i % 2 == 0});
  }

  SqlCond tab = TabScope("imbox");
  SqlCond unread = TabScope("imbox", true);
  struct Case {
    std::string name;
    SqlCond scope;
    std::vector<int64_t> accounts;
    int64_t limit, offset;
  };
  std::vector<Case> cases = {
      {"tab", tab, {}, 50, 0},
      {"tab, first page", tab, {}, 3, 0},
      {"tab, middle page", tab, {}, 4, 3},
      {"tab, past the end", tab, {}, 5, 40},
      {"unread only", unread, {}, 50, 0},
      {"one account", tab, {account_}, 50, 0},
      {"the other account", tab, {other}, 50, 0},
      {"attachments", {"emails.has_attachment = 1", {}}, {}, 50, 0},
      {"everything", {"", {}}, {account_, other}, 7, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ranked = PageRows(db(), threadHeadsSQLScoped(c.scope.sql, c.scope.args, c.accounts, false, "", {},
                                                      c.limit, c.offset, int64_t{1} << 40));
    auto walked = PageRows(db(), threadHeadsSQLScoped(c.scope.sql, c.scope.args, c.accounts, false, "", {},
                                                      c.limit, c.offset, 0));
    EXPECT_EQ(walked, ranked);
  }
  // The reference itself: heads and order as the list shows them.
  auto heads = PageRows(db(), threadHeadsSQLScoped(tab.sql, tab.args, {}, false, "", {}, 6, 0, 0));
  std::vector<std::string> ids;
  for (const std::string& row : heads) ids.push_back(row.substr(0, row.find('|')));
  EXPECT_THAT(ids, ElementsAre("o2", "f1", "s2", "c1", "d2", "w2"));
}

}  // namespace
}  // namespace kestiva::db

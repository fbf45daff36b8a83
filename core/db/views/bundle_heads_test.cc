/*
 * Runs bundle listing, member listing and totals against seeded mail and compares whole results,
 * order included where it is defined. Each test adds its rules, seeds threads through Thread,
 * builds the scope of the "feed" tab and calls the view functions. The seeded timestamps decide
 * both the row order and which message becomes a thread's head, so the expected ids follow from
 * the day and message count given to Thread.
 */
#include "core/db/views/bundle_heads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/db/views/internal.h"

namespace kestiva::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class BundleHeadsTest : public ListsTest {
 protected:
  // Lists the whole feed: the empty account list leaves all accounts in and the two zeros switch
  // off limit and offset. A failed call is reported here and yields no rows, so the caller's own
  // checks fail instead of dereferencing an error.
  std::vector<Email> Bundles(bool unread_first = false) {
    SqlCond s = TabScope("feed");
    auto r = ListBundleHeadsCtx(Context::Background(), db(), s.sql, s.args, unread_first, {}, 0, 0);
    EXPECT_OK(r);
    return r ? *r : std::vector<Email>{};
  }
  // One thread of `n` messages from `sender`, the newest at day `day`.
  void Thread(const std::string& tid, const std::string& sender, const std::string& subject, int day, int n = 1,
              bool read = true, int64_t account = 0, int64_t folder = 0) {
    // Message i gets hour 0i and id tid-i, so the last one is the head: Thread("n3", ..., 7, 3)
    // ends with n3-2 at 02:00 on day 7. The single hour digit keeps n at 10 or less.
    for (int i = 0; i < n; ++i) {
      char ts[32];
      std::snprintf(ts, sizeof ts, "2024-01-%02dT0%d:00:00Z", day, i);
      Put({.id = tid + "-" + std::to_string(i), .account = account, .folder = folder, .thread_id = tid,
           .tab = "feed", .sender = sender, .subject = subject, .ts = ts, .read = read});
    }
  }
};

TEST_F(BundleHeadsTest, SenderBundleCollapsesThreads) {
  Rule(account_, "news@shop.example", "sender");
  Thread("n1", "news@shop.example", "Sale", 3, 2);
  // The different letter case must not split the bundle, and this single unread message makes the
  // whole bundle unread.
  Thread("n2", "News@Shop.example", "Offer", 5, 1, /*read=*/false);
  Thread("n3", "news@shop.example", "Last call", 7, 3);
  Thread("x", "friend@example.com", "Hi", 6, 2);

  auto rows = Bundles();
  ASSERT_EQ(rows.size(), 2u);
  const Email& b = rows[0];
  EXPECT_EQ(b.ID, "n3-2");  // the head of the newest thread
  EXPECT_TRUE(b.IsBundle);
  // 2 + 1 + 3 messages from n1, n2 and n3.
  EXPECT_EQ(b.BundleCount, 6);
  EXPECT_EQ(b.BundleThreads, 3);
  EXPECT_EQ(b.BundleUnread, 1);
  // The head n3-2 is read itself; the unread n2 decides the row's state.
  EXPECT_FALSE(b.IsRead);
  EXPECT_EQ(b.BundleSender, "news@shop.example");
  EXPECT_FALSE(b.BundleTotalsPending);
  EXPECT_TRUE(b.ThreadParticipants.empty());
  const Email& t = rows[1];
  EXPECT_FALSE(t.IsBundle);
  EXPECT_EQ(t.ThreadCount, 2);
  EXPECT_THAT(t.ThreadParticipants, ElementsAre("Ann"));

  // Unread first keeps the unread bundle ahead.
  EXPECT_THAT(Ids(Bundles(true)), ElementsAre("n3-2", "x-1"));
}

TEST_F(BundleHeadsTest, SubjectBundlesAndRulesOfOtherAccounts) {
  int64_t other = AddAccount("other@example.com");
  int64_t other_inbox = AddFolder(other, "INBOX", "inbox");
  Rule(account_, "digest@example.com", "sender_subject");
  Rule(other, "bob@example.com", "sender");
  Thread("s1", "digest@example.com", "Weekly", 1);
  // Trimming and lower-casing give "weekly", the key of s1 as well. The "Re:" of s3 is kept, which
  // makes a bundle of its own.
  Thread("s2", "digest@example.com", "  weekly ", 2);
  Thread("s3", "digest@example.com", "Re: Weekly", 3);
  Thread("b1", "bob@example.com", "Hi", 4);  // bob has a rule only in the other account
  Thread("b2", "bob@example.com", "Yo", 5, 1, true, other, other_inbox);

  auto rows = Bundles();
  std::vector<std::string> keys;
  // A bundle shows as sender|subject key and a plain thread as its id, so one list checks both the
  // kind of row and the order.
  for (const Email& e : rows) keys.push_back(e.IsBundle ? e.BundleSender + "|" + e.BundleSubjectKey : e.ThreadID);
  EXPECT_THAT(keys, ElementsAre("bob@example.com|", "b1", "digest@example.com|re: weekly",
                                "digest@example.com|weekly"));
  // The last row holds s1 and s2; its newest head is on day 2, behind s3 on day 3.
  EXPECT_EQ(rows[3].BundleThreads, 2);

  SplitGrp g = splitBundleGrp("SS:a@b\x1f" "x y");
  EXPECT_TRUE(g.is_bundle);
  EXPECT_EQ(g.sender, "a@b");
  EXPECT_EQ(g.subject_key, "x y");
  // The leading "T:" decides; the "S:" after it belongs to the thread id.
  EXPECT_FALSE(splitBundleGrp("T:S:x").is_bundle);
}

TEST_F(BundleHeadsTest, MembersAndTotals) {
  Rule(account_, "digest@example.com", "sender_subject");
  Thread("e1", "digest@example.com", "", 1, 2, false);
  Thread("e2", "digest@example.com", " ", 2);
  Thread("w1", "digest@example.com", "Weekly", 3);
  SqlCond s = TabScope("feed");

  // Sender and subject key are normalised like the stored values, so the padded, mixed-case
  // address still finds its threads.
  auto members = ListBundleMembers(db(), s.sql, s.args, false, {}, " Digest@Example.com ", "", 0, 0);
  ASSERT_OK(members);
  EXPECT_THAT(Ids(*members), ElementsAre("e2-0", "e1-1"));  // the empty-subject bundle
  EXPECT_FALSE((*members)[0].IsBundle);
  auto weekly = ListBundleMembers(db(), s.sql, s.args, false, {}, "digest@example.com", "WEEKLY ", 10, 0);
  ASSERT_TRUE(weekly);
  EXPECT_THAT(Ids(*weekly), ElementsAre("w1-0"));
  // Offset 5 lies past the two members: an empty list, not an error.
  auto past = ListBundleMembers(db(), s.sql, s.args, false, {}, "digest@example.com", "", 10, 5);
  ASSERT_TRUE(past);
  EXPECT_THAT(*past, IsEmpty());
  EXPECT_THAT(*ListBundleMembers(db(), s.sql, s.args, false, {}, "  ", "", 10, 0), IsEmpty());

  auto totals = BundleTotalsCtx(Context::Background(), db(), s.sql, s.args, {account_},
                                {{"digest@example.com", ""}, {"nobody@example.com", ""}});
  ASSERT_OK(totals);
  std::vector<std::string> got;
  for (const BundleTotals& t : *totals) {
    // Written as subject key:messages/threads/unread threads, with "u" for unread. Here e1 gives
    // two unread messages and e2 one read message, hence ":3/2/1u"; the unknown sender adds no
    // entry.
    got.push_back(t.SubjectKey + ":" + std::to_string(t.Count) + "/" + std::to_string(t.Threads) + "/" +
                  std::to_string(t.UnreadThreads) + (t.Unread ? "u" : ""));
  }
  // A sender key answers for the sender-and-empty-subject bundle too; the
  // "weekly" bundle was not asked for.
  EXPECT_THAT(got, UnorderedElementsAre(":3/2/1u"));
  auto weekly_totals =
      BundleTotalsCtx(Context::Background(), db(), s.sql, s.args, {account_}, {{"digest@example.com", "weekly"}});
  ASSERT_TRUE(weekly_totals);
  ASSERT_EQ(weekly_totals->size(), 1u);
  const BundleTotals& weekly_total = (*weekly_totals)[0];
  EXPECT_EQ(weekly_total.Sender, "digest@example.com");
  EXPECT_EQ(weekly_total.SubjectKey, "weekly");
  EXPECT_EQ(weekly_total.Count, 1);
  EXPECT_FALSE(weekly_total.Unread);
  EXPECT_EQ(weekly_total.Threads, 1);
  EXPECT_EQ(weekly_total.UnreadThreads, 0);
  // Unlike in the listing calls, an empty account list here selects nothing.
  EXPECT_THAT(*BundleTotalsCtx(Context::Background(), db(), s.sql, s.args, {}, {{"digest@example.com", ""}}),
              IsEmpty());

}

}  // namespace
}  // namespace kestiva::db

// One sender's conversations, latest bodies and subjects over a real store.
#include "core/db/senders/sender_stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

using ::testing::ElementsAre;

// Adds raw SQL, minute-based timestamps and a "thread:head" rendering to the mail store fixture,
// so one ElementsAre checks the order of threads and the head message of each.
class SenderStatsTest : public MailStoreTest {
 protected:
  // ASSERT_TRUE returns from this helper only: a failed statement marks the test as failed, but
  // the test body runs on.
  void Exec(const std::string& sql, const Args& args = {}) {
    auto r = db().Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // The argument is minutes, despite the name: Day(61) is 01:01 on January 1st and Day(1450) is
  // 00:10 on the 2nd. The fixed width makes text order equal time order; n must stay from 0 to
  // 44639 to remain in January.
  static std::string Day(int n) {  // 2024-01-01 plus n minutes, as stored text
    char buf[32];
    std::snprintf(buf, sizeof buf, "2024-01-%02dT%02d:%02d:00Z", 1 + n / 1440, (n / 60) % 24, n % 60);
    return buf;
  }
  std::vector<std::string> Threads(const std::vector<RecentConversation>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.ThreadID + ":" + c.HeadEmailID);
    return out;
  }
};

// Each of the seven threads has two messages from the sender in different letter case, and the "b"
// message, one minute newer, must be the head.
TEST_F(SenderStatsTest, RecentConversationsTakeEachThreadsNewestMessage) {
  for (int t = 0; t < 7; ++t) {
    std::string thread = "t" + std::to_string(t);
    Insert({.id = thread + "a",
            .thread_id = thread,
            .subject = "S" + std::to_string(t),
            .sender = "Ann@Example.com",
            .timestamp = Day(10 * t)});
    Insert({.id = thread + "b", .thread_id = thread, .sender = "ann@example.com", .timestamp = Day(10 * t + 1)});
    // The user's answer is newer but is not the sender's.
    Insert({.id = thread + "me", .thread_id = thread, .sender = "me@example.com", .timestamp = Day(10 * t + 2)});
  }
  // Both messages are newer than every thread above, so either would lead the list if the thread
  // or deletion filter let it through.
  Insert({.id = "nothread", .sender = "ann@example.com", .timestamp = Day(500)});
  Insert({.id = "gone", .thread_id = "t9", .sender = "ann@example.com", .timestamp = Day(600), .deleted = true});
  Exec("UPDATE emails SET preview = 'pv' WHERE id = 't6b'");

  // 0 and 26 lie just outside the accepted range and both turn into 5, so t1 and t0 are cut off.
  for (int count : {0, 26}) {
    auto got = GetRecentConversations(db(), group_, " ANN@example.com", count);
    ASSERT_OK(got);
    EXPECT_THAT(Threads(*got), ElementsAre("t6:t6b", "t5:t5b", "t4:t4b", "t3:t3b", "t2:t2b")) << count;
  }
  auto two = GetRecentConversations(db(), group_, "ann@example.com", 2);
  ASSERT_OK(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].Snippet, "pv");
  // t6b was stored at 10 * 6 + 1 = 61 minutes; 60 would be the older message and 62 the user's
  // answer.
  EXPECT_EQ((*two)[0].Timestamp, ParseEmailTime(Day(61)));
}

// A sender whose newest 300 messages sit in two threads still shows older
// threads: the window ran out, so the whole history is grouped.
TEST_F(SenderStatsTest, RecentConversationsFallBackWhenTheWindowRunsOut) {
  // Exactly as many rows as the window holds, all newer than the threads added below, so the first
  // query cannot see any of those. Odd numbers go to hot1 and even ones to hot2.
  Error err = db().WriteTx(Context::Background(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    for (int i = 0; i < 300; ++i) {
      auto r = tx.Exec(
          "INSERT INTO emails (id, account_id, folder_id, uid, sender_name, sender_email, subject, preview, "
          "timestamp, thread_id, is_deleted) VALUES (?, ?, ?, ?, '', 'ann@example.com', 's', '', ?, ?, 0)",
          {"hot" + std::to_string(i), account_, inbox_, 10000 + i, Day(1000 + i), i % 2 ? "hot1" : "hot2"});
      if (!r) return r.error();
    }
    return {};
  });
  ASSERT_OK(err);
  for (int t = 0; t < 4; ++t) {
    Insert({.id = "old" + std::to_string(t),
            .thread_id = "old" + std::to_string(t),
            .sender = "ann@example.com",
            .timestamp = Day(t)});
  }
  auto got = GetRecentConversations(db(), group_, "ann@example.com", 5);
  ASSERT_OK(got);
  // The heads are the highest odd and even numbers, 299 and 298. Three older threads fill the list
  // up to 5, and old0 is left out.
  EXPECT_THAT(Threads(*got), ElementsAre("hot1:hot299", "hot2:hot298", "old3:old3", "old2:old2", "old1:old1"));
}

TEST_F(SenderStatsTest, RecentBodiesSkipBlankOnesWithoutReplacingThem) {
  Insert({.id = "b1", .sender = "ann@example.com", .timestamp = Day(1)});
  Insert({.id = "b2", .sender = "ann@example.com", .timestamp = Day(2)});
  Insert({.id = "b3", .sender = "ann@example.com", .timestamp = Day(3)});
  Insert({.id = "nobody", .sender = "ann@example.com", .timestamp = Day(4)});
  Exec("UPDATE emails SET sender_name = 'Ann' WHERE id = 'b2'");
  // b3 has only white space in both columns, which passes the SQL filter but not the check in
  // code. The message "nobody" gets no body row, so the join leaves it out and it takes no place
  // in the limit.
  Exec(
      "INSERT INTO email_bodies (email_id, content, content_html) VALUES ('b1', '', '<p>one</p>'), "
      "('b2', 'two', NULL), ('b3', ' \n\t', '  ')");
  struct Case {
    int limit;
    std::vector<std::string> texts;  // text, or HTML when the text is empty
  };
  // Limit 2 reads b3 and b2 and returns only b2; limit 3 also reaches b1. Limit 0 turns into 5,
  // which covers all three.
  for (const Case& c : {Case{2, {"two"}}, Case{3, {"two", "<p>one</p>"}}, Case{0, {"two", "<p>one</p>"}}}) {
    auto got = GetRecentInboundBodies(db(), group_, "ANN@example.com", c.limit);
    ASSERT_OK(got);
    std::vector<std::string> texts;
    for (const auto& b : *got) texts.push_back(b.Text.empty() ? b.HTML : b.Text);
    EXPECT_EQ(texts, c.texts) << c.limit;
  }
  auto named = GetRecentInboundBodies(db(), group_, "ann@example.com", 1);
  ASSERT_OK(named);
  EXPECT_TRUE(named->empty()) << "the one body in reach is blank";
  auto two = GetRecentInboundBodies(db(), group_, "ann@example.com", 2);
  ASSERT_OK(two);
  ASSERT_EQ(two->size(), 1u);
  EXPECT_EQ((*two)[0].SenderName, "Ann");
}

TEST_F(SenderStatsTest, RecentSubjectsKeepEmptyOnes) {
  // Fourteen messages are more than the default of 12, so the default limit shows in the result
  // size. The newest has the empty subject.
  for (int i = 0; i < 14; ++i) {
    Insert({.id = "s" + std::to_string(i),
            .subject = i == 13 ? "" : "S" + std::to_string(i),
            .sender = "ann@example.com",
            .timestamp = Day(i)});
  }
  auto three = RecentSubjectsFromSender(db(), group_, "Ann@Example.com", 3);
  ASSERT_OK(three);
  EXPECT_THAT(*three, ElementsAre("", "S12", "S11"));
  // Both values are just outside 1 to 30 and fall back to 12.
  for (int limit : {0, 31}) {
    auto got = RecentSubjectsFromSender(db(), group_, "ann@example.com", limit);
    ASSERT_OK(got);
    EXPECT_EQ(got->size(), 12u) << limit;
  }
}

}  // namespace
}  // namespace kestiva::db

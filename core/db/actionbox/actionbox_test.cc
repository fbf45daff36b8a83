#include "core/db/actionbox/actionbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/db/testing/lists_fixture_test.h"

namespace kestiva::db {
namespace {

class ActionBoxQueryTest : public ListsTest {
 protected:
  std::vector<std::string> Ids(const Result<std::vector<EmailDB>>& got) {
    EXPECT_OK(got);
    std::vector<std::string> out;
    if (!got) return out;
    for (const EmailDB& e : *got) out.push_back(e.ID);
    return out;
  }
};

// What may need the user: live mail outside trash, spam, drafts and blocked,
// not done, never snoozed; the user's own Sent mail counts.
TEST_F(ActionBoxQueryTest, CandidatesLeaveOutWhatCannotNeedTheUser) {
  Put({.id = "inbox", .ts = "2024-03-02T00:00:00Z"});
  Put({.id = "sent", .folder = F("sent"), .ts = "2024-03-02T00:00:01Z"});
  Put({.id = "archive", .folder = F("archive"), .ts = "2024-03-02T00:00:02Z"});
  for (const char* t : {"trash", "spam", "drafts", "blocked"}) Put({.id = t, .folder = F(t), .ts = "2024-03-02T00:00:00Z"});
  Put({.id = "deleted", .ts = "2024-03-02T00:00:00Z", .deleted = true});
  Put({.id = "done", .ts = "2024-03-02T00:00:00Z"});
  Done("done");
  Put({.id = "snoozed", .ts = "2024-03-02T00:00:00Z"});
  Snooze("snoozed", "2024-04-01T00:00:00Z");
  Put({.id = "fired", .ts = "2024-03-02T00:00:00Z"});
  Snooze("fired", "2024-03-03T00:00:00Z", "reminder", "2024-03-03T00:00:00Z");
  Put({.id = "old", .ts = "2024-02-28T23:59:59Z"});
  const int64_t other = AddAccount("other@example.com");
  Put({.id = "elsewhere", .account = other, .ts = "2024-03-02T00:00:00Z"});

  auto got = ActionBoxCandidates(db(), {account_}, "2024-03-01T00:00:00Z", 0);
  std::vector<std::string> ids = Ids(got);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"archive", "inbox", "sent"}));

  EXPECT_TRUE(Ids(ActionBoxCandidates(db(), {}, "2024-03-01T00:00:00Z", 0)).empty());
  EXPECT_TRUE(Ids(ActionBoxCandidates(db(), {account_}, "  ", 0)).empty());
}

// Conversations come as contiguous runs, newest first inside each, even when
// their messages interleave in time; a message without thread id is its own
// conversation; the limit cuts the ordered list.
TEST_F(ActionBoxQueryTest, CandidatesComeOneConversationAtATime) {
  Put({.id = "a1", .thread_id = std::string("ta"), .ts = "2024-03-02T01:00:00Z"});
  Put({.id = "b1", .thread_id = std::string("tb"), .ts = "2024-03-02T02:00:00Z"});
  Put({.id = "a2", .thread_id = std::string("ta"), .ts = "2024-03-02T03:00:00Z"});
  Put({.id = "b2", .thread_id = std::string("tb"), .ts = "2024-03-02T04:00:00Z"});
  Put({.id = "lone", .thread_id = std::string(""), .ts = "2024-03-02T05:00:00Z"});
  EXPECT_EQ(Ids(ActionBoxCandidates(db(), {account_}, "2024-03-01T00:00:00Z", 0)),
            (std::vector<std::string>{"lone", "a2", "a1", "b2", "b1"}));
  EXPECT_EQ(Ids(ActionBoxCandidates(db(), {account_}, "2024-03-01T00:00:00Z", 2)),
            (std::vector<std::string>{"lone", "a2"}));
}

// The shown sender: the own account's name, then the user's chosen name,
// then a header name that says more than the address, then the profile name.
TEST_F(ActionBoxQueryTest, SenderNamesFollowTheListsPreference) {
  ASSERT_TRUE(db().Exec("UPDATE accounts SET display_name = 'Me Myself' WHERE id = ?", {account_}));
  Profile("bob@example.com", "Bob Profile");
  Profile("cat@example.com", "Cat Profile", R"({"name":"Cat Chosen"})");
  Profile("dan@example.com", "Dan Profile", "not json");
  Put({.id = "own", .sender = "Me@Example.com", .sender_name = "me", .ts = "2024-03-02T00:00:00Z"});
  Put({.id = "bob", .sender = "bob@example.com", .sender_name = "BOB@example.com", .ts = "2024-03-02T00:00:00Z"});
  Put({.id = "cat", .sender = "cat@example.com", .sender_name = "Cat Header", .ts = "2024-03-02T00:00:00Z"});
  Put({.id = "dan", .sender = "dan@example.com", .sender_name = "Dan Header", .ts = "2024-03-02T00:00:00Z"});
  Put({.id = "eve", .sender = "eve@example.com", .sender_name = "eve@example.com", .ts = "2024-03-02T00:00:00Z"});
  auto got = ActionBoxEmailsByID(db(), {"own", "bob", "cat", "dan", "eve", " ", "missing"});
  ASSERT_OK(got);
  std::map<std::string, std::string> names;
  for (const EmailDB& e : *got) names[e.ID] = e.SenderName;
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"own", "Me Myself"},
                                                       {"bob", "Bob Profile"},
                                                       {"cat", "Cat Chosen"},
                                                       {"dan", "Dan Header"},
                                                       {"eve", "eve@example.com"}}));
}

// By id: newest first, deleted rows left out, done and snoozed ones kept,
// nothing asked for nothing.
TEST_F(ActionBoxQueryTest, MessagesByIDKeepDoneAndSnoozedButNotDeleted) {
  Put({.id = "x", .ts = "2024-03-01T00:00:00Z"});
  Put({.id = "y", .ts = "2024-03-03T00:00:00Z"});
  Done("y");
  Put({.id = "z", .folder = F("trash"), .ts = "2024-03-02T00:00:00Z"});
  Snooze("z", "2024-05-01T00:00:00Z");
  Put({.id = "gone", .ts = "2024-03-04T00:00:00Z", .deleted = true});
  EXPECT_EQ(Ids(ActionBoxEmailsByID(db(), {"x", "y", "z", "gone"})), (std::vector<std::string>{"y", "z", "x"}));
  EXPECT_TRUE(Ids(ActionBoxEmailsByID(db(), {"", "  "})).empty());
}

}  // namespace
}  // namespace kestiva::db

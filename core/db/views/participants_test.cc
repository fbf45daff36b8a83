#include "core/db/views/participants.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/db/views/internal.h"
#include "core/db/views/thread_heads.h"

namespace kestiva::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ParticipantsTest : public ListsTest {
 protected:
  void SetUp() override {
    ListsTest::SetUp();
    ASSERT_FALSE(UpdateAccountDisplayName(db(), account_, "Me Myself"));
  }
};

TEST_F(ParticipantsTest, PartnerIsNewestOtherSenderAndOwnMailIsMe) {
  // t1: Bob wrote, then the user replied last from their own address.
  Put({.id = "b1", .thread_id = "t1", .sender = "bob@example.com", .sender_name = "Bob",
       .ts = "2024-01-01T00:00:00Z"});
  Put({.id = "m1", .folder = F("sent"), .thread_id = "t1", .sender = "me@example.com", .sender_name = "me",
       .ts = "2024-01-02T00:00:00Z"});
  // t2: only the user's own messages.
  Put({.id = "m2", .thread_id = "t2", .sender = "me@example.com", .ts = "2024-01-03T00:00:00Z"});
  Put({.id = "m3", .folder = F("sent"), .thread_id = "t2", .sender = "me@example.com",
       .ts = "2024-01-04T00:00:00Z"});

  auto heads = ListThreadHeads(db(), "", {}, {}, 0, 0);
  ASSERT_OK(heads);
  ASSERT_EQ(heads->size(), 2u);
  const Email& t2 = (*heads)[0];
  const Email& t1 = (*heads)[1];
  EXPECT_EQ(t1.ID, "m1");  // an own reply in Sent heads the row
  EXPECT_EQ(t1.Sender.Email, "bob@example.com");
  EXPECT_EQ(t1.Sender.Name, "Bob");
  EXPECT_THAT(t1.ThreadParticipants, ElementsAre("Bob"));
  EXPECT_THAT(t2.ThreadParticipants, ElementsAre("Me"));
  EXPECT_EQ(t2.Sender.Email, "me@example.com");
}

TEST_F(ParticipantsTest, OwnReplyFromAnAccountWithoutDisplayNameStillNamesThePartner) {
  const int64_t nameless = AddAccount("quiet@example.com");
  const int64_t inbox = AddFolder(nameless, "INBOX", "inbox"), sent = AddFolder(nameless, "Sent", "sent");
  Put({.id = "a1", .account = nameless, .folder = inbox, .thread_id = "t3", .sender = "ann@example.org",
       .sender_name = "Ann", .ts = "2024-02-01T00:00:00Z"});
  Put({.id = "q1", .account = nameless, .folder = sent, .thread_id = "t3", .sender = "quiet@example.com",
       .ts = "2024-02-02T00:00:00Z"});
  auto heads = ListThreadHeads(db(), "", {}, {nameless}, 0, 0);
  ASSERT_OK(heads);
  ASSERT_EQ(heads->size(), 1u);
  EXPECT_EQ((*heads)[0].ID, "q1");
  EXPECT_EQ((*heads)[0].Sender.Email, "ann@example.org");
  EXPECT_THAT((*heads)[0].ThreadParticipants, ElementsAre("Ann"));
}

TEST_F(ParticipantsTest, DisplayRulesAndDedup) {
  int64_t nameless = AddAccount("quiet@example.com");
  Profile("bob@example.com", "Robert");
  Profile("carol@example.com", "C", R"({"name":"  Caz "})");
  struct Row {
    std::string sender, stored;
  };
  // Newest first.
  std::vector<Row> rows = {
      {"zed@example.com", "ZED@EXAMPLE.COM"},   // name is only the address, no profile: local part
      {"bob@example.com", "bob@example.com"},   // profile name
      {"carol@example.com", "Carol"},           // override, trimmed
      {"quiet@example.com", ""},                // own address without display name: still own
      {"me@example.com", "me"},                 // own
      {"bob2@example.com", "Robert"},           // another person, same display: counted once
      {"bob@example.com", "Bobby"},             // same person, other name: a second entry
      {"@weird", ""},                           // address starting with "@": shown whole
  };
  (void)nameless;
  for (size_t i = 0; i < rows.size(); ++i) {
    Put({.id = "r" + std::to_string(i), .thread_id = "t", .sender = rows[i].sender, .sender_name = rows[i].stored,
         .ts = "2024-01-" + std::to_string(20 - i) + "T00:00:00Z"});
  }
  auto res = threadParticipants(db(), {"t", "missing"}, {});
  ASSERT_OK(res);
  EXPECT_THAT(res->participants.at("t"),
              ElementsAre("zed", "Robert", "Caz", "Bobby", "@weird"));
  EXPECT_EQ(res->partners.at("t").Email, "zed@example.com");
  EXPECT_EQ(res->participants.count("missing"), 0u);
  auto none = threadParticipants(db(), {}, {});
  ASSERT_TRUE(none);
  EXPECT_THAT(none->participants, IsEmpty());
}

TEST(QualifyEmailClauses, PrefixesOnlyBareColumns) {
  EXPECT_EQ(qualifyEmailClauses({"thread_id IN (?)", "is_deleted = 0", "account_id IN (?, ?)"}),
            "e.thread_id IN (?) AND e.is_deleted = 0 AND e.account_id IN (?, ?)");
  EXPECT_EQ(qualifyEmailClauses({"e.thread_id = ?", "gmail_thread_id = ?", "thread_id= ?"}),
            "e.thread_id = ? AND gmail_thread_id = ? AND thread_id= ?");
}

TEST_F(ParticipantsTest, ThreadMessagesShowEachMessageOnceAsTheBestCopy) {
  Put({.id = "inbox", .message_id = "<a@x>", .thread_id = "t", .ts = "2024-01-01T00:00:00Z"});
  Put({.id = "allmail", .folder = F("all_mail"), .message_id = "<a@x>", .thread_id = "t",
       .ts = "2024-01-01T00:00:00Z"});
  Put({.id = "atrash", .folder = F("trash"), .message_id = "<a@x>", .thread_id = "t", .ts = "2024-01-01T00:00:00Z"});
  Put({.id = "only-trash", .folder = F("trash"), .message_id = "<b@x>", .thread_id = "t",
       .ts = "2024-01-02T00:00:00Z"});
  Put({.id = "placeholder", .folder = F("sent"), .uid = -7, .message_id = "<c@x>", .thread_id = "t",
       .ts = "2024-01-03T00:00:00Z"});
  Put({.id = "synced", .folder = F("sent"), .uid = 70, .message_id = "<c@x>", .thread_id = "t",
       .ts = "2024-01-03T00:00:00Z"});
  Put({.id = "draft", .folder = F("drafts"), .message_id = "<d@x>", .thread_id = "t", .ts = "2024-01-04T00:00:00Z"});
  Put({.id = "deleted", .message_id = "<e@x>", .thread_id = "t", .ts = "2024-01-04T00:00:00Z", .deleted = true});
  Put({.id = "tie-high", .uid = 900, .thread_id = "t", .ts = "2024-01-05T00:00:00Z"});
  Put({.id = "tie-low", .uid = 800, .thread_id = "t", .ts = "2024-01-05T00:00:00Z"});

  auto got = GetThreadMessages(db(), "t", {});
  ASSERT_OK(got);
  EXPECT_THAT(Ids(*got), ElementsAre("inbox", "only-trash", "synced", "tie-low", "tie-high"));
  auto scoped = GetThreadMessages(db(), "t", {account_ + 50});
  ASSERT_TRUE(scoped);
  EXPECT_THAT(*scoped, IsEmpty());
  EXPECT_THAT(*GetThreadMessages(db(), "", {}), IsEmpty());
}

}  // namespace
}  // namespace kestiva::db

#include "core/db/messages/sent_placeholders.h"

#include <gtest/gtest.h>

#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

class SentPlaceholdersTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    sent_ = AddFolder(account_, "Sent", "sent");
  }
  int64_t sent_ = 0;
};

TEST(PlaceholderUIDTest, NegativeAndStable) {
  for (const char* id : {"", "<a@b>", "<a very long message id with many bytes@example.com>"}) {
    int64_t uid = PlaceholderUID(id);
    EXPECT_LT(uid, 0) << id;
    EXPECT_GE(uid, -2147483648LL) << id;
    EXPECT_EQ(uid, PlaceholderUID(id)) << id;
  }
  EXPECT_EQ(PlaceholderUID(""), -(2166136261LL & 0x7fffffff) - 1);
  EXPECT_NE(PlaceholderUID("<a@b>"), PlaceholderUID("<a@c>"));
}

TEST_F(SentPlaceholdersTest, RepointRenamesPlaceholderAndItsConversation) {
  // A root placeholder (its own conversation) with a reply, and a reply
  // placeholder in another conversation.
  Insert({.id = "root", .folder = sent_, .uid = PlaceholderUID("<old@x>"), .message_id = "<old@x>",
          .thread_id = "<old@x>"});
  Insert({.id = "answer", .message_id = "<ans@x>", .thread_id = "<old@x>"});
  Insert({.id = "reply", .folder = sent_, .uid = PlaceholderUID("<old2@x>"), .message_id = "<old2@x>",
          .thread_id = "<other@x>"});

  ASSERT_FALSE(RepointSentPlaceholder(db(), account_, "<old@x>", "<new@x>"));
  EXPECT_EQ(Col("root", "message_id"), "<new@x>");
  EXPECT_EQ(Col("root", "uid"), std::to_string(PlaceholderUID("<new@x>")));
  EXPECT_EQ(Thread("root"), "<new@x>");
  EXPECT_EQ(Thread("answer"), "<new@x>");

  ASSERT_FALSE(RepointSentPlaceholder(db(), account_, "<old2@x>", "<new2@x>"));
  EXPECT_EQ(Thread("reply"), "<other@x>");

  // Empty or unchanged ids record and change nothing.
  ASSERT_FALSE(RepointSentPlaceholder(db(), account_, "", "<z@x>"));
  ASSERT_FALSE(RepointSentPlaceholder(db(), account_, "<z@x>", "<z@x>"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM message_id_aliases"), 2);
}

TEST_F(SentPlaceholdersTest, RepointIntoAnOccupiedSlot) {
  // The slot already holds a copy of the same message: it is merged in.
  Insert({.id = "ph", .folder = sent_, .uid = PlaceholderUID("<old@x>"), .message_id = "<old@x>"});
  Insert({.id = "dup", .folder = sent_, .uid = PlaceholderUID("<new@x>"), .message_id = "<new@x>"});
  ASSERT_TRUE(db().Exec("INSERT INTO email_notes (email_id, note) VALUES ('dup', 'kept')"));
  ASSERT_FALSE(RepointSentPlaceholder(db(), account_, "<old@x>", "<new@x>"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE id = 'dup'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_notes WHERE email_id = 'ph'"), 1);
  EXPECT_EQ(Col("ph", "uid"), std::to_string(PlaceholderUID("<new@x>")));

  // A different message in the slot is never absorbed: the repoint fails
  // on the slot and both rows stay.
  Insert({.id = "ph2", .folder = sent_, .uid = PlaceholderUID("<old2@x>"), .message_id = "<old2@x>"});
  Insert({.id = "stranger", .folder = sent_, .uid = PlaceholderUID("<new2@x>"), .message_id = "<unrelated@x>"});
  Error err = RepointSentPlaceholder(db(), account_, "<old2@x>", "<new2@x>");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("UNIQUE"), std::string::npos) << err.Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE id IN ('ph2', 'stranger')"), 2);
}

TEST_F(SentPlaceholdersTest, DeliveryFollowsOneAlias) {
  EXPECT_FALSE(*SentCopyDelivered(db(), account_, "<old@x>"));
  // No placeholder: the alias is still recorded.
  ASSERT_FALSE(RepointSentPlaceholder(db(), account_, "<old@x>", "<new@x>"));
  EXPECT_EQ(*MessageIDAlias(db(), account_, "<old@x>"), "<new@x>");
  EXPECT_FALSE(*SentCopyDelivered(db(), account_, "<old@x>"));

  // Only a placeholder or a deleted row: not delivered.
  Insert({.id = "ph", .folder = sent_, .uid = -5, .message_id = "<new@x>"});
  Insert({.id = "del", .folder = sent_, .uid = 5, .message_id = "<new@x>", .deleted = true});
  EXPECT_FALSE(*SentCopyDelivered(db(), account_, "<old@x>"));
  EXPECT_EQ(*LiveServerRowIDForMessageID(db(), account_, "<new@x>"), "");

  Insert({.id = "z-live", .folder = sent_, .uid = 6, .message_id = "<new@x>"});
  Insert({.id = "a-live", .folder = sent_, .uid = 7, .message_id = "<new@x>"});
  EXPECT_TRUE(*SentCopyDelivered(db(), account_, "<old@x>"));
  EXPECT_TRUE(*SentCopyDelivered(db(), account_, "<new@x>"));
  EXPECT_EQ(*LiveServerRowIDInFolder(db(), account_, sent_, "<new@x>"), "a-live");
  EXPECT_EQ(*LiveServerRowIDInFolder(db(), account_, inbox_, "<new@x>"), "");

  // A second alias for the same old id replaces the first; only one hop.
  ASSERT_FALSE(RecordMessageIDAlias(db(), account_, "<old@x>", "<newer@x>"));
  ASSERT_FALSE(RecordMessageIDAlias(db(), account_, "<newer@x>", "<new@x>"));
  EXPECT_EQ(*MessageIDAlias(db(), account_, "<old@x>"), "<newer@x>");
  EXPECT_FALSE(*SentCopyDelivered(db(), account_, "<old@x>"));
}

}  // namespace
}  // namespace kestiva::db

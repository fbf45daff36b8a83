/*
 * Exercises the placeholder code against a test mail store: how uids are derived, renaming with
 * its alias, the evidence of delivery, the lookup of the local Sent copy and the collapse into a
 * server row. Rows are inserted with chosen ids, uids and folders, the public calls are run, and
 * the tables are read back. Most checks go through the database handle; the collapse test opens
 * its own transaction and commits it before reading the result.
 */
#include "core/db/messages/sent_placeholders.h"

#include <gtest/gtest.h>

#include "core/db/messages/internal.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

// The base SetUp must run first, because adding the Sent folder needs account_. The folder has the
// type "sent", which SentPlaceholderForMessageID requires.
class SentPlaceholdersTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    sent_ = AddFolder(account_, "Sent", "sent");
  }
  int64_t sent_ = 0;
};

TEST(PlaceholderUIDTest, NegativeAndStable) {
  // The empty id is included since hashing no bytes still has to give a negative uid. The lower
  // bound is reached when all 31 kept bits are set: -2147483647 - 1.
  for (const char* id : {"", "<a@b>", "<a very long message id with many bytes@example.com>"}) {
    int64_t uid = PlaceholderUID(id);
    EXPECT_LT(uid, 0) << id;
    EXPECT_GE(uid, -2147483648LL) << id;
    EXPECT_EQ(uid, PlaceholderUID(id)) << id;
  }
  // With no bytes the hash is its starting value: 2166136261 less 2147483648 leaves 18652613, so
  // the uid is -18652614.
  EXPECT_EQ(PlaceholderUID(""), -(2166136261LL & 0x7fffffff) - 1);
  EXPECT_NE(PlaceholderUID("<a@b>"), PlaceholderUID("<a@c>"));
  // A fixed number pins the algorithm. Placeholders already stored keep their old uid, so a
  // changed hash would no longer lead to the same slot.
  EXPECT_EQ(PlaceholderUID("abc"), -440920332);
  EXPECT_NE(PlaceholderUID(" abc"), PlaceholderUID("abc")) << "the bytes as they are: no trimming";
}

TEST_F(SentPlaceholdersTest, RepointRenamesPlaceholderAndItsConversation) {
  // A root placeholder (its own conversation) with a reply, and a reply
  // placeholder in another conversation.
  Insert({.id = "root",
          .folder = sent_,
          .uid = PlaceholderUID("<old@x>"),
          .message_id = "<old@x>",
          .thread_id = "<old@x>"});
  // An ordinary message that merely belongs to the conversation of the root; it must follow the
  // rename although it is no placeholder.
  Insert({.id = "answer", .message_id = "<ans@x>", .thread_id = "<old@x>"});
  Insert({.id = "reply",
          .folder = sent_,
          .uid = PlaceholderUID("<old2@x>"),
          .message_id = "<old2@x>",
          .thread_id = "<other@x>"});

  ASSERT_FALSE(RepointSentPlaceholder(db(), account_, "<old@x>", "<new@x>"));
  EXPECT_EQ(Col("root", "message_id"), "<new@x>");
  EXPECT_EQ(Col("root", "uid"), std::to_string(PlaceholderUID("<new@x>")));
  EXPECT_EQ(Thread("root"), "<new@x>");
  EXPECT_EQ(Thread("answer"), "<new@x>");

  ASSERT_FALSE(RepointSentPlaceholder(db(), account_, "<old2@x>", "<new2@x>"));
  // The placeholder's thread_id differs from its own old Message-ID, so it is not a root and its
  // conversation keeps its name.
  EXPECT_EQ(Thread("reply"), "<other@x>");

  // Empty or unchanged ids record and change nothing.
  ASSERT_FALSE(RepointSentPlaceholder(db(), account_, "", "<z@x>"));
  ASSERT_FALSE(RepointSentPlaceholder(db(), account_, "<z@x>", "<z@x>"));
  // The two real renames above account for both rows; the calls with an empty and an unchanged id
  // add none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM message_id_aliases"), 2);
}

TEST_F(SentPlaceholdersTest, RepointIntoAnOccupiedSlot) {
  // The slot already holds a copy of the same message: it is merged in.
  Insert({.id = "ph", .folder = sent_, .uid = PlaceholderUID("<old@x>"), .message_id = "<old@x>"});
  // Its uid is the one that "ph" will need after the rename, and it already has the new
  // Message-ID, which makes it a copy of the same message.
  Insert({.id = "dup", .folder = sent_, .uid = PlaceholderUID("<new@x>"), .message_id = "<new@x>"});
  ASSERT_TRUE(db().Exec("INSERT INTO email_notes (email_id, note) VALUES ('dup', 'kept')"));
  ASSERT_FALSE(RepointSentPlaceholder(db(), account_, "<old@x>", "<new@x>"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE id = 'dup'"), 0);
  // The note was written for "dup" and now hangs on "ph", so the merge moves dependants before the
  // occupant goes. The renamed row is the one that survives.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_notes WHERE email_id = 'ph'"), 1);
  EXPECT_EQ(Col("ph", "uid"), std::to_string(PlaceholderUID("<new@x>")));

  // A different message in the slot is never absorbed: the repoint fails
  // on the slot and both rows stay.
  Insert({.id = "ph2", .folder = sent_, .uid = PlaceholderUID("<old2@x>"), .message_id = "<old2@x>"});
  // The uid is placed by hand to stand for two Message-IDs sharing one slot: it is derived from
  // "<new2@x>" while the row carries another id.
  Insert({.id = "stranger", .folder = sent_, .uid = PlaceholderUID("<new2@x>"), .message_id = "<unrelated@x>"});
  Error err = RepointSentPlaceholder(db(), account_, "<old2@x>", "<new2@x>");
  ASSERT_TRUE(err);
  // The text comes from SQLite's constraint error and shows that the failure arose at the uid
  // update, not in an earlier step.
  EXPECT_NE(err.Message().find("UNIQUE"), std::string::npos) << err.Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE id IN ('ph2', 'stranger')"), 2);
}

TEST_F(SentPlaceholdersTest, DeliveryFollowsOneAlias) {
  EXPECT_FALSE(*SentCopyDelivered(db(), account_, "<old@x>"));
  // No placeholder: the alias is still recorded.
  ASSERT_FALSE(RepointSentPlaceholder(db(), account_, "<old@x>", "<new@x>"));
  EXPECT_EQ(*MessageIDAlias(db(), account_, "<old@x>"), "<new@x>");
  // An alias alone proves nothing; a copy under the new id has to be there as well.
  EXPECT_FALSE(*SentCopyDelivered(db(), account_, "<old@x>"));

  // Only a placeholder or a deleted row: not delivered.
  Insert({.id = "ph", .folder = sent_, .uid = -5, .message_id = "<new@x>"});
  Insert({.id = "del", .folder = sent_, .uid = 5, .message_id = "<new@x>", .deleted = true});
  EXPECT_FALSE(*SentCopyDelivered(db(), account_, "<old@x>"));
  EXPECT_EQ(*LiveServerRowIDForMessageID(db(), account_, "<new@x>"), "");

  // Inserted first and with the lower uid, yet "a-live" is expected below, so the order checked is
  // that of the ids.
  Insert({.id = "z-live", .folder = sent_, .uid = 6, .message_id = "<new@x>"});
  Insert({.id = "a-live", .folder = sent_, .uid = 7, .message_id = "<new@x>"});
  EXPECT_TRUE(*SentCopyDelivered(db(), account_, "<old@x>"));
  EXPECT_TRUE(*SentCopyDelivered(db(), account_, "<new@x>"));
  EXPECT_EQ(*LiveServerRowIDInFolder(db(), account_, sent_, "<new@x>"), "a-live");
  // The same Message-ID is live in Sent only; the folder filter must not let it answer for the
  // inbox.
  EXPECT_EQ(*LiveServerRowIDInFolder(db(), account_, inbox_, "<new@x>"), "");

  // A second alias for the same old id replaces the first; only one hop.
  ASSERT_FALSE(RecordMessageIDAlias(db(), account_, "<old@x>", "<newer@x>"));
  ASSERT_FALSE(RecordMessageIDAlias(db(), account_, "<newer@x>", "<new@x>"));
  EXPECT_EQ(*MessageIDAlias(db(), account_, "<old@x>"), "<newer@x>");
  EXPECT_FALSE(*SentCopyDelivered(db(), account_, "<old@x>"));
}

// A draft is saved to the server with the Message-ID it is sent with: its
// copy in Drafts, or in Trash or Spam once it was thrown away, says nothing
// of the message having gone out. Only a copy where sent mail is filed does.
TEST_F(SentPlaceholdersTest, OnlyACopyInSentIsEvidenceOfDelivery) {
  const int64_t drafts = AddFolder(account_, "Drafts", "drafts");
  const int64_t trash = AddFolder(account_, "Trash", "trash");
  const int64_t spam = AddFolder(account_, "Junk", "spam");
  // With no type to go by, this folder can count as Sent only through its name.
  const int64_t untyped_sent = AddFolder(account_, "Sent Items", std::nullopt);
  // One folder holds both drafts and sent mail here, so its two cases differ in nothing but the
  // labels.
  const int64_t all_mail = AddFolder(account_, "[Gmail]/All Mail", "all_mail");
  struct Case {
    const char* where;
    int64_t folder;
    const char* labels;  // a Gmail row's labels, or none
    bool delivered;
  };
  // The raw strings hold JSON, in which the doubled backslash stands for one, so the labels read
  // \Draft and \Sent.
  const Case cases[] = {
      {"Drafts", drafts, nullptr, false},
      {"Trash", trash, nullptr, false},
      {"Spam", spam, nullptr, false},
      {"All Mail as a draft", all_mail, R"(["\\Draft"])", false},
      {"All Mail as sent", all_mail, R"(["\\Sent"])", true},
      {"Sent", sent_, nullptr, true},
      {"a Sent folder without a type", untyped_sent, nullptr, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // Each case has its own Message-ID, so a copy from an earlier case cannot make a later one
    // count as delivered.
    const std::string mid = "<draft-" + std::to_string(++n) + "@x>";
    const std::string id = "copy-" + std::to_string(n);
    Insert({.id = id, .folder = c.folder, .uid = 100 + n, .message_id = mid});
    if (c.labels) {
      ASSERT_TRUE(db().Exec("UPDATE emails SET labels = ? WHERE id = ?", {std::string(c.labels), id}));
    }
    EXPECT_EQ(*SentCopyDelivered(db(), account_, mid), c.delivered);
    // The provider's own Message-ID for it is asked after too.
    const std::string old_mid = "<before-" + std::to_string(n) + "@x>";
    ASSERT_FALSE(RecordMessageIDAlias(db(), account_, old_mid, mid));
    // The old id has no row of its own, so this answer can come only through the alias and must
    // agree with the direct one.
    EXPECT_EQ(*SentCopyDelivered(db(), account_, old_mid), c.delivered);
  }
}

TEST_F(SentPlaceholdersTest, FindsTheOptimisticSentCopy) {
  int64_t drafts = AddFolder(account_, "Drafts", "drafts");
  // Four rows each test one condition: "ph2" matches too but was inserted later, "server" has a
  // positive uid, "draft" lies in the wrong type of folder and "gone" is deleted.
  Insert({.id = "ph1", .folder = sent_, .uid = PlaceholderUID("<s@x>"), .message_id = "<s@x>"});
  Insert({.id = "ph2", .folder = sent_, .uid = -3, .message_id = "<s@x>"});
  Insert({.id = "server", .folder = sent_, .uid = 40, .message_id = "<s@x>"});
  Insert({.id = "draft", .folder = drafts, .uid = -4, .message_id = "<d@x>"});
  Insert({.id = "gone", .folder = sent_, .uid = -5, .message_id = "<g@x>", .deleted = true});
  struct Case {
    std::string message_id;
    std::optional<std::string> id;
  };
  const Case cases[] = {{"<s@x>", "ph1"},
                        {"<d@x>", std::nullopt},
                        {"<g@x>", std::nullopt},
                        {"", std::nullopt},
                        {"<none@x>", std::nullopt}};
  for (const Case& c : cases) {
    auto found = SentPlaceholderForMessageID(db(), account_, c.message_id);
    ASSERT_OK(found);
    EXPECT_EQ(found->has_value(), c.id.has_value()) << c.message_id;
    // EXPECT_EQ does not stop the test, so both sides are checked before either is dereferenced.
    if (*found && c.id) {
      EXPECT_EQ((*found)->ID, *c.id);
      EXPECT_EQ((*found)->FolderID, sent_);
      EXPECT_EQ((*found)->UID, PlaceholderUID("<s@x>"));
    }
  }
}

TEST_F(SentPlaceholdersTest, CollapseCarriesDependantsOfTablesAddedLater) {
  // A table created after the schema, naming emails in upper case.
  ASSERT_OK(
      db().Exec("CREATE TABLE later_marks (email_id TEXT PRIMARY KEY REFERENCES EMAILS(id) ON DELETE "
                "CASCADE, mark TEXT)"));
  int64_t all = AddFolder(account_, "All Mail", "all");
  Insert({.id = "ph", .folder = sent_, .uid = PlaceholderUID("<s@x>"), .message_id = "<s@x>"});
  // The server copy lies in another folder than the placeholder, so repointing could not join
  // them; only the collapse can.
  Insert({.id = "srv", .folder = all, .uid = 7, .message_id = "<s@x>"});
  ASSERT_OK(db().Exec("INSERT INTO later_marks (email_id, mark) VALUES ('ph', 'from the placeholder')"));
  // Both rows have a note, which sets up the conflict; in later_marks only "ph" has an entry, so
  // that one can move freely.
  ASSERT_OK(
      db().Exec("INSERT INTO email_notes (email_id, note) VALUES ('ph', 'placeholder note'), "
                "('srv', 'server note')"));
  {
    auto tx = db().Begin();
    ASSERT_OK(tx);
    auto refs = emailDependentRefsTx(*tx);
    ASSERT_OK(refs);
    bool later = false, notes = false;
    for (const auto& r : *refs) {
      later |= r.table == "later_marks" && r.column == "email_id";
      notes |= r.table == "email_notes";
      EXPECT_NE(r.table, "emails");
    }
    EXPECT_TRUE(later && notes);
    // The collapse takes only the account, the uid's sign and the Message-ID from this row; the
    // survivor itself is read from the table, where "srv" is already stored.
    EmailDB incoming;
    incoming.AccountID = account_;
    incoming.FolderID = all;
    incoming.UID = 7;
    incoming.MessageID = "<s@x>";
    ASSERT_OK(collapsePlaceholdersTx(*tx, {incoming}));
    ASSERT_OK(tx->Commit());
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE id = 'ph'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM later_marks WHERE email_id = 'srv' AND mark = 'from the placeholder'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_notes WHERE email_id = 'srv' AND note = 'server note'"), 1)
      << "on a conflict the server row's own note stays";
  // The note that could not move stayed on "ph" and was removed by the delete, so a single note is
  // left.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_notes"), 1) << "the placeholder's note went with it";
}

}  // namespace
}  // namespace kestiva::db

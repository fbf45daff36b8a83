/*
 * Checks the preference functions against a test database and an outbox that keeps its records for
 * inspection. The tests compare what is stored locally with what would travel, since the two
 * differ when sync is off or an account does not take part.
 */
#include "core/services/imageprefs/imageprefs.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/senders/sender_rules.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/outbox/record_outbox.h"

namespace kestiva::services::imageprefs {
namespace {

class ImagePrefsTest : public db::MailStoreTest {
 protected:
  outbox::RecordingOutbox out_;
};

TEST_F(ImagePrefsTest, TheGlobalSwitch) {
  EXPECT_TRUE(RemoteImagesEnabled(nullptr));
  struct Case {
    const char* stored;  // nullptr: no row
    bool on;
  } cases[] = {{nullptr, true}, {"0", false}, {"false", true}, {"1", true}};
  // The cases share one database and leave their row behind, so the case without a row has to come
  // first.
  for (const Case& c : cases) {
    if (c.stored) {
      ASSERT_OK(db::SetUserSetting(db(), "global", "remote_images_enabled", c.stored));
    }
    EXPECT_EQ(RemoteImagesEnabled(&db()), c.on) << (c.stored ? c.stored : "none");
  }
  // Off twice makes two records; on once a tombstone.
  ASSERT_OK(SetRemoteImagesEnabled(&db(), &out_, false));
  // The stored value is already "0", but the setter does not compare, so this call is recorded
  // too.
  ASSERT_OK(SetRemoteImagesEnabled(&db(), &out_, false));
  EXPECT_FALSE(RemoteImagesEnabled(&db()));
  ASSERT_OK(SetRemoteImagesEnabled(&db(), &out_, true));
  EXPECT_TRUE(RemoteImagesEnabled(&db()));
  auto recs = out_.Records();
  ASSERT_EQ(recs.size(), 3u);
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].ns, "remote_images");
    EXPECT_EQ(recs[i].key, "off");
    EXPECT_EQ(recs[i].payload, "{}");
    // Only the third record, from switching back on, is a deletion.
    EXPECT_EQ(recs[i].deleted, i == 2);
  }
  // Sync off: the switch still changes here, nothing travels.
  out_.Clear();
  out_.SetEnabled(false);
  ASSERT_OK(SetRemoteImagesEnabled(&db(), &out_, false));
  EXPECT_FALSE(RemoteImagesEnabled(&db()));
  EXPECT_TRUE(out_.Records().empty());
  // The database is checked before the outbox is used, so a usable outbox does not help.
  EXPECT_EQ(SetRemoteImagesEnabled(nullptr, &out_, true).Message(), "remote images: no database");
}

TEST_F(ImagePrefsTest, SenderRulesAndTheirRecords) {
  const int64_t other = AddAccount("other@example.com");
  ASSERT_OK(SetSenderShowImages(&db(), &out_, account_, "  Ann@EXAMPLE.com ", true));
  ASSERT_OK(SetSenderAllowTrackers(&db(), &out_, other, "bob@example.com", true));
  // Until here the second account syncs, so bob's rule is recorded; cat's, set next, is not. Four
  // calls therefore leave three records.
  out_.SetAccountSyncs(other, false);
  ASSERT_OK(SetSenderAllowTrackers(&db(), &out_, other, "cat@example.com", true));  // kept here only
  ASSERT_OK(SetSenderShowImages(&db(), &out_, account_, "ann@example.com", false));
  auto recs = out_.Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].ns, "sender_images");
  // The spaces and capitals of the input are gone from the key. The recording outbox gives
  // "account-" and the id as the account's address, not the address it was added with.
  EXPECT_EQ(recs[0].key, "account-" + std::to_string(account_) + "|ann@example.com");
  EXPECT_FALSE(recs[0].deleted);
  EXPECT_EQ(recs[1].ns, "sender_trackers");
  EXPECT_EQ(recs[1].key, "account-" + std::to_string(other) + "|bob@example.com");
  EXPECT_EQ(recs[2].ns, "sender_images");
  // Same namespace and key as the first record, now deleted: turning a rule off withdraws the
  // record that turned it on.
  EXPECT_TRUE(recs[2].deleted);
  // The rule is in force locally although no record was made for it.
  EXPECT_TRUE(*db::IsSenderAllowTrackers(db(), other, "cat@example.com"));

  // The one rule: the switch, else the sender's rule.
  ASSERT_OK(SetSenderShowImages(&db(), &out_, account_, "dan@example.com", true));
  // With the switch on, a sender without a rule shows too; the rules matter only once it is off.
  EXPECT_TRUE(ShouldShowRemoteImages(&db(), account_, "eve@example.com"));
  ASSERT_OK(SetRemoteImagesEnabled(&db(), &out_, false));
  EXPECT_TRUE(ShouldShowRemoteImages(&db(), account_, "DAN@example.com"));
  EXPECT_FALSE(ShouldShowRemoteImages(&db(), account_, "eve@example.com"));
  // Rules belong to one account, so dan's rule in the first does nothing in the other.
  EXPECT_FALSE(ShouldShowRemoteImages(&db(), other, "dan@example.com"));

  // Account 0 and a sender that is blank after trimming are refused alike; the two setters differ
  // only in the label that opens the message.
  struct Bad {
    int64_t account;
    const char* sender;
    const char* images, *trackers;
  } bad[] = {{0, "a@b.c", "sender images: missing accountId or senderEmail",
              "sender trackers: missing accountId or senderEmail"},
             {account_, "  ", "sender images: missing accountId or senderEmail",
              "sender trackers: missing accountId or senderEmail"}};
  for (const Bad& b : bad) {
    EXPECT_EQ(SetSenderShowImages(&db(), &out_, b.account, b.sender, true).Message(), b.images);
    EXPECT_EQ(SetSenderAllowTrackers(&db(), &out_, b.account, b.sender, true).Message(), b.trackers);
  }
  // Account and sender are valid here, so the missing database alone causes the error.
  EXPECT_EQ(SetSenderShowImages(nullptr, &out_, account_, "a@b.c", true).Message(), "sender images: no database");
}

}  // namespace
}  // namespace kestiva::services::imageprefs

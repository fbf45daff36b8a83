// An account served by the Gmail API provider against the loopback Gmail
// fake: a pass stores the Inbox, later mail arrives by the id listing, and
// the session keeps the account in step from the history delta.
#include <gtest/gtest.h>

#include "core/db/accounts/settings.h"
#include "core/mailprovider/gmailapi/provider.h"
#include "core/netguard/netguard.h"
#include "core/services/sync/fixture_test.h"
#include "testing/fake_gmail/fake_gmail.h"

namespace kestiva::services::sync {
namespace {

using namespace testing;

class FixedToken : public mailprovider::gmailapi::TokenRefresher {
 public:
  Result<std::string> AccessToken(const Context&) override { return std::string("gmail-token"); }
};

std::string Mail(const std::string& subject, const std::string& message_id) {
  return "From: Ann Example <ann@example.com>\r\nTo: me@example.com\r\nSubject: " + subject +
         "\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + message_id +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello from " + subject + ".\r\n";
}

class SyncGmailTest : public SyncServiceTest {
 protected:
  void SetUp() override {
    SyncServiceTest::SetUp();
    netguard::SetAllowPrivateForTesting(true);
    auto g = kestiva::testing::FakeGmailServer::Start("me@example.com");
    ASSERT_OK(g);
    gmail_ = std::move(*g);
    gmail_->AcceptToken("gmail-token");
    std::string root = gmail_->BaseURL();
    svc_->ProviderFactory = [root](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
      mailprovider::gmailapi::ProviderOptions o;
      o.api_root = root;
      return std::unique_ptr<mailprovider::MailProvider>(
          new mailprovider::gmailapi::Provider("me@example.com", std::make_shared<FixedToken>(),
                                               std::make_shared<mailprovider::gmailapi::limiter>(), std::move(o)));
    };
    // Forward sync starts at the first message of the folder.
    ASSERT_OK(db().Exec("UPDATE folders SET last_uid = 0 WHERE id = ?", {inbox_}));
  }
  int64_t Rows(const std::string& where = "1") {
    return Count("SELECT COUNT(*) FROM emails WHERE folder_id = ? AND is_deleted = 0 AND " + where, {inbox_});
  }

  std::unique_ptr<kestiva::testing::FakeGmailServer> gmail_;
};

TEST_F(SyncGmailTest, PassesStoreTheInboxAndNewMail) {
  gmail_->AddMessage(Mail("First", "first@example.com"), {"INBOX", "UNREAD"});
  gmail_->AddMessage(Mail("Second", "second@example.com"), {"INBOX"});
  gmail_->AddMessage(Mail("Elsewhere", "else@example.com"), {"SENT"});
  ASSERT_OK(svc_->TriggerSync(account_));
  EXPECT_EQ(Rows(), 2);
  EXPECT_EQ(Rows("subject = 'First' AND is_read = 0"), 1);
  EXPECT_EQ(Rows("subject = 'Second' AND is_read = 1"), 1);

  gmail_->AddMessage(Mail("Third", "third@example.com"), {"INBOX"});
  ASSERT_OK(svc_->TriggerSync(account_));
  EXPECT_EQ(Rows(), 3);
  EXPECT_EQ(Rows("subject = 'Third'"), 1);
}

TEST_F(SyncGmailTest, TheSessionFollowsTheHistoryDelta) {
  std::string read_later = gmail_->AddMessage(Mail("Read later", "later@example.com"), {"INBOX", "UNREAD"});
  std::string goes = gmail_->AddMessage(Mail("Goes away", "goes@example.com"), {"INBOX"});
  svc_->startLoop(account_);
  ASSERT_TRUE(Eventually([&] { return svc_->session(account_) && Rows() == 2; })) << "rows " << Rows();
  auto reconcile_until = [&](const std::function<bool()>& cond) {
    return Eventually([&] {
      if (auto s = svc_->session(account_)) s->TriggerReconcile();
      return cond();
    });
  };
  // The first reconcile walks the folders and takes the history cursor. It
  // is asked for once, so that no delta runs inside its walk; once it has
  // finished, the changes below have to come through the history feed.
  svc_->session(account_)->TriggerReconcile();
  ASSERT_TRUE(Eventually([&] {
    auto cursor = db::GetGmailHistoryCursor(db(), account_);
    return svc_->session(account_)->Snapshot().LastReconciledAt && cursor && !cursor->empty();
  }));

  // Read on the web and deleted forever elsewhere.
  gmail_->ModifyLabels(read_later, {}, {"UNREAD"});
  gmail_->DeleteMessage(goes);
  gmail_->ResetCalls();
  EXPECT_TRUE(reconcile_until([&] {
    return Rows("subject = 'Read later' AND is_read = 1") == 1 && Rows("subject = 'Goes away'") == 0 &&
           gmail_->Calls("users.history.list") > 0;
  })) << Rows("subject = 'Read later' AND is_read = 1")
      << " " << Rows("subject = 'Goes away'");
  auto cursor = db::GetGmailHistoryCursor(db(), account_);
  ASSERT_OK(cursor);
  EXPECT_TRUE(Eventually([&] {
    auto c = db::GetGmailHistoryCursor(db(), account_);
    return c && *c == std::to_string(gmail_->HistoryID());
  })) << "the stored cursor follows the mailbox";
  ASSERT_OK(svc_->StopSync(account_));
}

}  // namespace
}  // namespace kestiva::services::sync

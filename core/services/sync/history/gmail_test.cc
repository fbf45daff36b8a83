// The Gmail push watch against the loopback Gmail fake: start and stop
// reach the service with the doorbell's topic, and a refusal comes back as
// the service's error.
#include <gtest/gtest.h>

#include "core/mailprovider/gmailapi/provider.h"
#include "core/netguard/netguard.h"
#include "core/services/sync/fixture_test.h"
#include "core/services/sync/history/history.h"
#include "testing/fake_gmail/fake_gmail.h"

namespace kestiva::services::sync::history {
namespace {

class FixedToken : public mailprovider::gmailapi::TokenRefresher {
 public:
  Result<std::string> AccessToken(const Context&) override { return std::string("gmail-token"); }
};

class GmailWatchTest : public sync::testing::SyncServiceTest {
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
    hist_ = std::make_unique<HistoryService>(*svc_);
  }
  void TearDown() override {
    hist_.reset();
    SyncServiceTest::TearDown();
  }

  std::unique_ptr<kestiva::testing::FakeGmailServer> gmail_;
  std::unique_ptr<HistoryService> hist_;
};

TEST_F(GmailWatchTest, StartAndStopReachTheService) {
  auto expires = hist_->StartGmailWatch(account_, "projects/kestiva/topics/mail");
  ASSERT_OK(expires);
  EXPECT_GT(*expires, RealClock().Now()) << "the watch expires in the future";
  EXPECT_EQ(gmail_->WatchTopic(), "projects/kestiva/topics/mail");
  EXPECT_TRUE(gmail_->Watching());
  ASSERT_OK(hist_->StopGmailWatch(account_));
  EXPECT_FALSE(gmail_->Watching());
}

TEST_F(GmailWatchTest, ARefusalIsReturned) {
  gmail_->FailNext("users.watch", {403, "forbidden", "Error sending test message to Cloud PubSub"});
  auto r = hist_->StartGmailWatch(account_, "projects/kestiva/topics/mail");
  ASSERT_FALSE(r);
  EXPECT_FALSE(Is(r.error(), mailprovider::ErrNotSupported));
  EXPECT_NE(r.error().Message().find("Cloud PubSub"), std::string::npos) << r.error().Message();
  EXPECT_FALSE(gmail_->Watching());
}

std::string Mail(int i, TimePoint at) {
  return "From: Sender <s" + std::to_string(i) + "@example.com>\r\nTo: me@example.com\r\nSubject: Mail " +
         std::to_string(i) + "\r\nDate: " + FormatRFC3339(at) + "\r\nMessage-ID: <m" + std::to_string(i) +
         "@example.com>\r\nContent-Type: text/plain\r\n\r\nBody\r\n";
}

TEST_F(GmailWatchTest, ArchiveBackfillStoresOnlyArchivedMailWithoutATab) {
  const TimePoint now = RealClock().Now();
  auto ms = [](TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  for (int i = 0; i < 7; ++i) {
    const TimePoint at = now - std::chrono::hours(24) * (i < 3 ? i + 1 : 10 * i);
    // The first three are in the inbox; the rest were archived.
    gmail_->AddMessage(Mail(i, at), i < 3 ? std::vector<std::string>{"INBOX"} : std::vector<std::string>{}, ms(at));
  }
  ASSERT_OK(hist_->BootstrapAccountFolders(account_));
  ASSERT_OK(hist_->seedAccountWithWindow(Context(), account_, 30, true, false));
  ASSERT_EQ(Count("SELECT COUNT(*) FROM emails WHERE account_id = ?", {account_}), 3);
  auto source = hist_->accountArchiveSource(account_);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->RemoteName, "[Gmail]/All Mail");

  auto r = hist_->BackfillArchivePass(Context(), account_);
  ASSERT_OK(r);
  EXPECT_EQ(ToJSON(*r).dump(), R"({"stored":4,"complete":true,"skipped":false})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ?", {source->ID}), 4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ? AND split_inbox_id IS NOT NULL", {source->ID}), 0)
      << "archived mail belongs to no tab";

  // A complete archive takes no connection any more.
  const int gets = gmail_->Calls("users.messages.get");
  auto again = hist_->BackfillArchivePass(Context(), account_);
  ASSERT_OK(again);
  EXPECT_EQ(ToJSON(*again).dump(), R"({"stored":0,"complete":true,"skipped":false})");
  EXPECT_EQ(gmail_->Calls("users.messages.get"), gets);
}

}  // namespace
}  // namespace kestiva::services::sync::history

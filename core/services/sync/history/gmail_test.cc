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

}  // namespace
}  // namespace kestiva::services::sync::history

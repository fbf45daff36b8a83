// Hub operations and their progress events, the clean-start notice, the
// onboarding trace and the adoption of an earlier installation's hub, over
// a real database.
#include <gtest/gtest.h>

#include <mutex>

#include "core/base/assert_ok.h"
#include "core/base/log_capture.h"
#include "core/db/accounts/settings.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/events/emitter.h"
#include "core/services/crossdevice/service.h"

namespace kestiva::services::crossdevice {
namespace {

struct ProgressRecorder final : events::Emitter {
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> sent;
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    std::lock_guard lk(mu);
    sent.emplace_back(name, payload);
  }
  bool IsAppFocused() const override { return false; }
};

class LocalHubTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    svc_ = std::make_shared<CrossDeviceSyncService>(db_, nullptr, events_);
  }
  std::string App(const std::string& key) {
    auto v = db::GetAppSetting(db(), key);
    return v ? v->value : "";
  }
  std::shared_ptr<ProgressRecorder> events_ = std::make_shared<ProgressRecorder>();
  std::shared_ptr<CrossDeviceSyncService> svc_;
};

TEST_F(LocalHubTest, OneHubOperationAtATimeWithItsProgress) {
  EXPECT_EQ(svc_->HubProgressState().Seq, 0);
  auto finish = svc_->beginHubOp("connect", hubHost("https://hub.example:8443/x"));
  ASSERT_OK(finish);
  auto refused = svc_->beginHubOp("stop", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "another change to your sync server is still running — wait for it to finish, then try again");
  svc_->updateHubOp(CrossDeviceSyncService::hubStep("identity", "Checking the identity of hub.example:8443"));
  svc_->updateHubOp(CrossDeviceSyncService::hubAccountStep("a@example.org", 1, 2));
  EXPECT_EQ(svc_->HubProgressState().Label, "Moving a@example.org (1 of 2)");
  svc_->updateHubOp(CrossDeviceSyncService::hubCommit());
  (*finish)(Error::New("sync server returned 500"));
  (*finish)({});  // a second finish changes nothing
  svc_->updateHubOp(CrossDeviceSyncService::hubStep("sync", "Starting sync"));  // dropped
  HubProgress p = svc_->HubProgressState();
  EXPECT_EQ(p.Host, "hub.example:8443");
  EXPECT_TRUE(p.Done && p.Committed && !p.OK && !p.Active);
  EXPECT_EQ(p.Error, "sync server returned 500");
  EXPECT_EQ(p.Step, "accounts");
  EXPECT_EQ(p.Seq, 1);  // the refused begin took no number
  EXPECT_EQ(events_->sent.size(), 5u);  // begin, three changes, end
  auto next = svc_->beginHubOp("enable", "");
  ASSERT_OK(next);
  EXPECT_EQ(svc_->HubProgressState().Seq, 2);
  (*next)({});
  EXPECT_TRUE(svc_->HubProgressState().OK && svc_->HubProgressState().Committed);
  EXPECT_EQ(HubProgressJSON(svc_->HubProgressState())["op"], "enable");
}

TEST_F(LocalHubTest, CleanStartNoticeUntilDismissed) {
  RecordCleanStart(svc_.get(), "   ");
  EXPECT_TRUE(events_->sent.empty());
  RecordCleanStart(svc_.get(), " /home/u/.local/share/kestiva.bak-20261219-101500 ");
  EXPECT_EQ(svc_->cleanStartBackup(), "/home/u/.local/share/kestiva.bak-20261219-101500");
  ASSERT_EQ(events_->sent.size(), 1u);
  EXPECT_EQ(events_->sent[0].second["reason"], "clean_start");
  ASSERT_OK(svc_->DismissCleanStartNotice());
  EXPECT_EQ(svc_->cleanStartBackup(), "");
  ASSERT_OK(svc_->DismissCleanStartNotice());  // nothing recorded: fine
}

TEST(OnboardingLogTest, LinesAreFoldedMaskedAndCut) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  picked\tthe\nplan  ", "onboarding: picked the plan"},
      {"onboarding: signed in as alice@example.org", "onboarding: signed in as a***@example.org"},
      {"mail for bob@host.x arrived", "onboarding: mail for b***@host.x arrived"},
      {" \t\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(onboardingLogLine(c.in), c.out) << c.in;
  EXPECT_EQ(onboardingLogLine(std::string(700, 'x')).size(), 615u);
  EXPECT_EQ(onboardingLogLine("onboarding:" + std::string(700, 'x')).size(), 603u);
}

TEST_F(LocalHubTest, AdoptionPointsAtTheLoopbackHubAndIsMarked) {
  EXPECT_EQ(AdoptLocalHub(svc_.get(), "http://192.0.2.1:8080", "tok").Message(),
            "upgrade: only a loopback sync server can be adopted as this computer's hub");
  ASSERT_OK(AdoptLocalHub(svc_.get(), "http://127.0.0.1:43210", "local-token"));
  EXPECT_EQ(App("crossdevice.hub_choice"), "local");
  EXPECT_TRUE(svc_->localHubAdopted());
  auto st = svc_->GetStatus();
  ASSERT_OK(st);
  EXPECT_EQ((*st)["localHubAdopted"], true);
  EXPECT_EQ((*st)["deviceSyncMode"], "local_server");
  EXPECT_FALSE(st->contains("cleanStartBackup"));  // left out when empty
  EXPECT_EQ(svc_->BaseURL(), "http://127.0.0.1:43210");
  EXPECT_EQ(svc_->HubPlan(), "local");
  // Moved elsewhere: no longer adopted, whatever the mark says.
  ASSERT_OK(svc_->SetServerURL("https://hub.example"));
  EXPECT_FALSE(svc_->localHubAdopted());
  EXPECT_EQ(AdoptLocalHub(svc_.get(), "http://127.0.0.1:43210", "t").Message(),
            "upgrade: this device uses a sync server elsewhere; the earlier local hub is not adopted");
}

}  // namespace
}  // namespace kestiva::services::crossdevice

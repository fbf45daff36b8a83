// The local hub as the start-up runs it, over a real device database and
// the stand-in hub program: an earlier installation's hub is adopted and
// becomes this computer's; the boot outcomes each do their one thing.
#include "desktop/internal/localsync/localhub.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/log_capture.h"
#include "core/db/accounts/settings.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/net/http_server.h"
#include "core/netguard/netguard.h"
#include "core/services/detached/detached.h"

namespace kestiva::localsync {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Polls every 10 ms for up to 20 s, then asks once more, so a condition that came true during the
// last sleep still counts.
bool Until(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return cond();
}

class LocalHubRunTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    svc_ = std::make_shared<services::crossdevice::CrossDeviceSyncService>(db_, nullptr, nullptr);
  }
  // Hubs built in one test share the database, the engine service and the data directory, so what
  // one leaves there, such as the stored address, is met by the next.
  std::unique_ptr<LocalHub> Hub() {
    LocalHubOptions o;
    o.data_dir = dir_.path() + "/desktop";
    o.crossdevice = svc_.get();
    o.subprocess = true;  // never a user service in a test
    o.relay_disabled = true;
    o.cfg.BinPath = KESTIVA_FAKE_LOCALHUB;
    auto h = std::make_unique<LocalHub>(std::move(o));
    h->Install();
    return h;
  }
  // A setting that was never stored reads as an empty string, the same as one stored empty.
  std::string App(const std::string& key) {
    auto v = db::GetAppSetting(db(), key);
    return v ? v->value : "";
  }
  std::shared_ptr<services::crossdevice::CrossDeviceSyncService> svc_;
};

TEST_F(LocalHubRunTest, AnEarlierInstallationsHubIsAdoptedAsThisComputersHub) {
  // With set-up unfinished and no hub choice stored the plan reads "undecided"; the next test
  // differs by a stored choice, and there the adoption is declined.
  ASSERT_OK(db().Exec("UPDATE accounts SET setup_completed = 0"));
  ASSERT_EQ(svc_->HubPlan(), "undecided");
  auto hub = Hub();
  EXPECT_TRUE(hub->Adopt(Context()));
  EXPECT_EQ(App("crossdevice.hub_choice"), "local");
  EXPECT_TRUE(services::crossdevice::isLoopbackHost(svc_->BaseURL()));
  // The engine has to hold the very token the supervisor holds for the hub, or its requests would
  // not carry the secret that hub was given.
  EXPECT_EQ(svc_->Bearer(), hub->supervisor().Token());
  EXPECT_TRUE(svc_->localHubAdopted());
  hub->Shutdown();
}

TEST_F(LocalHubRunTest, AdoptionStandsBackWhenTheUserChoseAHubElsewhere) {
  ASSERT_OK(db().Exec("UPDATE accounts SET setup_completed = 0"));
  ASSERT_OK(db::SetAppSetting(db(), "crossdevice.hub_choice", "connect", false));
  LogCapture log;
  auto hub = Hub();
  EXPECT_FALSE(hub->Adopt(Context()));
  EXPECT_NE(log.Text().find("upgrade: not adopting the earlier sync server: this device chose another setup "
                            "meanwhile; nothing changed"),
            std::string::npos)
      << log.Text();
  EXPECT_EQ(hub->supervisor().Status().PID, 0);  // nothing was started
  EXPECT_EQ(App("crossdevice.hub_choice"), "connect");
}

TEST_F(LocalHubRunTest, BootOutcomesDoTheirOneThing) {
  struct Case {
    boot::BootHub outcome;
    const char* line;  // what the outcome leaves in the log
    bool points;       // the engine ends pointed at the local hub
    bool healthy;      // and the local hub still runs
  } cases[] = {
      {boot::BootHub::kSubprocess, "local-sync: desktop pointed at http://127.0.0.1:", true, true},
      // The own-hub enable: the account has no sign-in to move, so it rolls
      // back and stops the hub; the address stays for the next boot.
      {boot::BootHub::kProvision, "localsync: local-hub provisioning failed (retry next boot)", true, false},
      {boot::BootHub::kRetire, "", false, false},
      {boot::BootHub::kNone, "", false, false},
  };
  // The cases share one engine service, so the address is emptied first; the loopback address the
  // first two leave would otherwise carry over into the cases that expect none.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    ASSERT_OK(svc_->SetServerURL(""));
    LogCapture log;
    auto hub = Hub();
    hub->Boot(c.outcome, "local", false);
    if (*c.line) { EXPECT_TRUE(Until([&] { return log.Text().find(c.line) != std::string::npos; })) << log.Text(); }
    // Boot hands its work to the background, so the address and the health are read only after the
    // last detached task has ended; read earlier they could show a half-done start or rollback.
    ASSERT_TRUE(Until([] { return services::LiveDetachedNames() == "no detached task"; }));
    EXPECT_EQ(services::crossdevice::isLoopbackHost(svc_->BaseURL()), c.points) << log.Text();
    EXPECT_EQ(hub->supervisor().Status().Healthy, c.healthy);
    hub->Shutdown();
  }
}

TEST_F(LocalHubRunTest, TheRetireOutcomeAlsoTakesTheEngineOffTheLocalHubItStillPointsAt) {
  ASSERT_OK(db::SetAppSetting(db(), "crossdevice.hub_choice", "connect", false));
  // The address is stored by hand and this test starts no hub, so the retirement has to go by the
  // stored loopback address and not by a running child.
  ASSERT_OK(svc_->SetServerURL("http://127.0.0.1:9"));
  LogCapture log;
  auto hub = Hub();
  hub->Boot(boot::BootHub::kRetire, "connect", false);
  ASSERT_TRUE(Until([] { return services::LiveDetachedNames() == "no detached task"; }));
  EXPECT_EQ(svc_->BaseURL(), "");
  EXPECT_NE(log.Text().find("boot, connect chosen \xE2\x80\x94 retired the local hub this device started earlier"),
            std::string::npos)
      << log.Text();
  EXPECT_EQ(hub->supervisor().Status().PID, 0);
  hub->Shutdown();
}

TEST_F(LocalHubRunTest, AFailedRelayRegistrationIsTriedAgainByItselfUntilTheRelayAnswers) {
  netguard::SetAllowPrivateForTesting(true);
  std::mutex mu;
  int asked = 0;
  bool up = false;
  // The handler and the test body both use asked and up, hence the lock. Only /hub/register is
  // counted; another path gets 404 and leaves the count alone.
  auto relay = net::HttpServer::Start({}, [&](net::ServerRequest& req, net::ResponseWriter& w) {
    std::lock_guard lk(mu);
    if (req.path != "/hub/register") return w.SetStatus(404);
    ++asked;
    w.SetStatus(up ? 200 : 503);
    Ignore(w.Write(up ? R"({"id":"h9","token":"t9"})" : ""));
  });
  ASSERT_OK(relay);
  LocalHubOptions o;
  o.data_dir = dir_.path() + "/desktop";
  o.crossdevice = svc_.get();
  o.subprocess = true;
  o.relay_url = "http://" + (*relay)->address();
  o.cfg.BinPath = KESTIVA_FAKE_LOCALHUB;
  // With these values the waits are 20, 40, 80, 80 ms and so on. RegisterRelay makes the first
  // request itself, so the third one comes after about 60 ms of waiting.
  o.relay_retry_first = milliseconds(20);
  o.relay_retry_cap = milliseconds(80);
  auto hub = std::make_unique<LocalHub>(std::move(o));
  hub->Install();

  // The on-enable registration fails: the standing says so and the hub
  // keeps trying, with no help from the user.
  Error first = hub->RegisterRelay();
  ASSERT_TRUE(first);
  EXPECT_EQ(first.Message(), "relay /hub/register returned 503");
  auto standing = hub->Relay();
  EXPECT_FALSE(standing.off);
  EXPECT_EQ(standing.problem, "relay /hub/register returned 503");
  EXPECT_TRUE(standing.retrying);
  // Three requests are the failed call plus at least two retries, which shows that the retry goes
  // on after failing itself.
  ASSERT_TRUE(Until([&] {
    std::lock_guard lk(mu);
    return asked >= 3;
  }));
  {
    std::lock_guard lk(mu);
    up = true;
  }
  // Both parts are needed: the problem text has to be cleared and the retry task has to report its
  // end.
  ASSERT_TRUE(Until([&] {
    auto r = hub->Relay();
    return r.problem.empty() && !r.retrying;
  }));
  EXPECT_EQ(svc_->RelayURL, "http://" + (*relay)->address());
  // The count is taken once the standing is clear and compared after the last background task has
  // ended, so a request made by a retry still running would show as a difference.
  int settled = 0;
  {
    std::lock_guard lk(mu);
    settled = asked;
  }
  // Registered: nothing asks the relay again.
  ASSERT_TRUE(Until([] { return services::LiveDetachedNames() == "no detached task"; }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(asked, settled);
  }
  hub->Shutdown();
  netguard::SetAllowPrivateForTesting(false);
}

}  // namespace
}  // namespace kestiva::localsync

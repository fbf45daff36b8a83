// The engine's session with the hub against the fake hub: the one refresh of
// a refused session under concurrent callers, the refresh latch with the
// user's sentence, reads retried on dead connections while writes are not,
// and the reachability transitions the page is told about.
#include <gtest/gtest.h>

#include <thread>

#include "core/base/log_capture.h"
#include "core/db/accounts/settings.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/events/emitter.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/crossdevice/service.h"
#include "testing/fake_hub/fake_hub.h"
#include "testing/fake_hub/records/fake_hub_records.h"

namespace kestiva::services::crossdevice {
namespace {

using kestiva::testing::FakeHub;
using kestiva::testing::FakeHubRecords;

class Health final : public events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    if (name != "cloud:health") return;
    std::lock_guard lk(mu_);
    seen_.push_back(payload);
  }
  bool IsAppFocused() const override { return false; }
  std::vector<nlohmann::json> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> seen_;
};

FakeHub::Response Answer(int status, std::string body) {
  FakeHub::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeHub::RouteMode Dropped(int times) {
  FakeHub::RouteMode m;
  m.drop = true;
  m.times = times;
  return m;
}

class HubSessionTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    auto hub = FakeHub::Start("first-access");
    ASSERT_OK(hub);
    hub_ = std::move(*hub);
    records_ = FakeHubRecords::Attach(*hub_, "first-refresh");
    // The folder catalogue, answered with the session the request carried.
    hub_->Handle("GET", "/mail/folders", [](const FakeHub::Request& r) {
      FakeHub::Response out;
      out.body = nlohmann::json{{"bearer", r.Header("Authorization")}}.dump();
      return out;
    });
    hub_->Handle("POST", "/write", [](const FakeHub::Request&) { return FakeHub::Response{}; });
    health_ = std::make_shared<Health>();
    svc_ = std::make_shared<CrossDeviceSyncService>(db_, nullptr, health_);
    ASSERT_OK(svc_->SetServerURL(hub_->BaseURL() + "/"));
    ASSERT_OK(svc_->storeTokens("first-access", "first-refresh"));
  }

  std::string AppSetting(const std::string& key) {
    auto v = db::GetAppSetting(db(), key);
    EXPECT_OK(v);
    return v ? v->value : "";
  }

  std::unique_ptr<FakeHub> hub_;
  std::shared_ptr<FakeHubRecords> records_;
  std::shared_ptr<Health> health_;
  std::shared_ptr<CrossDeviceSyncService> svc_;
};

TEST_F(HubSessionTest, TwoCallersRefusedTogetherShareOneRefresh) {
  // The session expired at the hub; the refresh is slow enough that both
  // callers are refused before it ends.
  hub_->SetToken("expired-elsewhere");
  FakeHub::RouteMode slow;
  slow.latency = std::chrono::milliseconds(150);
  hub_->SetMode("/session/refresh", slow);
  Result<std::string> a = std::string(), b = std::string();
  std::thread t1([&] { a = svc_->Requester()->Get(Context(), "/mail/folders", ""); });
  std::thread t2([&] { b = svc_->Requester()->Get(Context(), "/mail/folders", ""); });
  t1.join();
  t2.join();
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(hub_->Count("/session/refresh"), 1u);
  // The rotated pair is stored sealed, and both calls went out again with
  // the new token.
  EXPECT_EQ(AppSetting("crossdevice.access_token"), hub_->token());
  EXPECT_EQ(AppSetting("crossdevice.refresh_token"), records_->refresh_token());
  EXPECT_EQ(nlohmann::json::parse(*a)["bearer"], "Bearer " + hub_->token());
  EXPECT_EQ(nlohmann::json::parse(*b)["bearer"], "Bearer " + hub_->token());
  EXPECT_EQ(AppSetting("crossdevice.paired_once"), "1");
  db::Row sealed = db().QueryRow("SELECT value FROM app_settings WHERE key = 'crossdevice.refresh_token'");
  ASSERT_OK(sealed.Err());
  EXPECT_NE(sealed.Text(0), records_->refresh_token());
}

// The hub refuses the refresh token only once this device's sessions were
// removed (unlinked from another device or at the hub): the device says so
// and sends nothing with the dead session any more.
TEST_F(HubSessionTest, ARefusedRefreshSaysThisComputerWasUnlinkedAndDropsTheSession) {
  LogCapture log;
  const std::string sentence =
      "This computer was unlinked from your sync server. Link it again with a connection link to resume syncing.";
  ASSERT_OK(db::SetAppSetting(db(), "crossdevice.refresh_token", "stale-refresh", true));
  hub_->SetToken("expired-elsewhere");
  auto first = svc_->Requester()->Get(Context(), "/mail/folders", "");
  ASSERT_FALSE(first);
  EXPECT_EQ(hubclient::StatusCode(first.error()), 401);
  EXPECT_EQ(svc_->reachErrText(), sentence);
  EXPECT_TRUE(svc_->relinkRequired());
  EXPECT_NE(log.Text().find("it refused this device's refresh token"), std::string::npos);
  auto health = health_->seen();
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0]["reachable"], false);
  EXPECT_EQ(health[0]["message"], sentence);

  // Closed: the session is gone, later refusals send no refresh, and what
  // the hub or a request under way answers leaves the sentence in place.
  EXPECT_EQ(AppSetting("crossdevice.access_token"), "");
  EXPECT_EQ(AppSetting("crossdevice.refresh_token"), "");
  ASSERT_FALSE(svc_->Requester()->Post(Context(), "/write", "", "{}"));
  ASSERT_OK(svc_->Requester()->Get(Context(), "/healthz", ""));
  svc_->setReachErr(Error::New("metasync: POST /sync/changes -> 401: unauthorized"));
  EXPECT_EQ(hub_->Count("/session/refresh"), 1u);
  EXPECT_FALSE(svc_->Reachable());
  EXPECT_EQ(svc_->reachErrText(), sentence);

  // A new pairing reopens the latch.
  svc_->resetRefreshLatch();
  ASSERT_OK(svc_->storeTokens("first-access", records_->refresh_token()));
  EXPECT_FALSE(svc_->unlinked());
  ASSERT_OK(svc_->Requester()->Get(Context(), "/mail/folders", ""));
  EXPECT_EQ(hub_->Count("/session/refresh"), 2u);
  EXPECT_TRUE(svc_->Reachable());
}

TEST_F(HubSessionTest, RefreshAnswersThatGiveNoNewSession) {
  struct Case {
    const char* name;
    FakeHub::Response answer;
    bool latches;  // a later refusal sends no second refresh
  } cases[] = {
      {"no such route", Answer(404, ""), true},
      {"method not allowed", Answer(405, ""), true},
      {"no refresh token in the answer", Answer(200, R"({"accessToken":"new","refreshToken":""})"), false},
      {"server error", Answer(503, "{}"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->resetRefreshLatch();
    ASSERT_OK(svc_->storeTokens("first-access", "first-refresh"));
    hub_->HandlePublic("POST", "/session/refresh", [&](const FakeHub::Request&) { return c.answer; });
    hub_->SetToken("expired-elsewhere");
    hub_->ClearRequests();
    for (int i = 0; i < 2; ++i) {
      auto got = svc_->Requester()->Get(Context(), "/mail/folders", "");
      ASSERT_FALSE(got);
      EXPECT_EQ(hubclient::StatusCode(got.error()), 401);
    }
    EXPECT_EQ(hub_->Count("/session/refresh"), c.latches ? 1u : 2u);
    // Nothing new is stored, and the hub counts as reachable.
    EXPECT_EQ(AppSetting("crossdevice.access_token"), "first-access");
    EXPECT_EQ(AppSetting("crossdevice.refresh_token"), "first-refresh");
    EXPECT_TRUE(svc_->Reachable()) << svc_->reachErr();
  }
}

TEST_F(HubSessionTest, ReadsAreRetriedOnDroppedConnectionsWritesAreNot) {
  // Every request here goes over a new connection (each drop closes one):
  // the transport itself re-sends a request once when a reused idle
  // connection turns out dead.
  hub_->SetMode("/write", Dropped(1));
  auto wrote = svc_->Requester()->Post(Context(), "/write", "", "{}");
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(Is(wrote.error(), hubclient::kErrHubUnreachable));
  EXPECT_EQ(hub_->Count("/write"), 1u);
  EXPECT_FALSE(svc_->Reachable());

  // A read dropped more often than it is tried fails after three tries;
  // one dropped twice succeeds on the third.
  hub_->SetMode("/mail/folders", Dropped(5));
  auto failed = svc_->Requester()->Get(Context(), "/mail/folders", "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), hubclient::kErrHubUnreachable));
  EXPECT_EQ(hub_->Count("/mail/folders"), 3u);
  hub_->ClearRequests();
  hub_->SetMode("/mail/folders", Dropped(2));
  ASSERT_OK(svc_->Requester()->Get(Context(), "/mail/folders", ""));
  EXPECT_EQ(hub_->Count("/mail/folders"), 3u);
  EXPECT_TRUE(svc_->Reachable());
}

TEST_F(HubSessionTest, OnlyReachabilityChangesAreToldToThePage) {
  LogCapture log;
  svc_->setReachErr(Error::New("first failure"));
  svc_->setReachErr(Error::New("second failure"));
  EXPECT_EQ(svc_->reachErr(), "second failure");
  svc_->setReachErr({});
  svc_->setReachErr(kErrSessionLost);
  EXPECT_TRUE(svc_->relinkRequired());
  EXPECT_EQ(svc_->reachErrText(), "This device lost its sync session. Link it again to resume syncing.");

  auto seen = health_->seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (nlohmann::json{{"reachable", false}}));  // no sentence for a plain failure
  EXPECT_EQ(seen[1], (nlohmann::json{{"reachable", true}}));
  const char* lost = "This device lost its sync session. Link it again to resume syncing.";
  EXPECT_EQ(seen[2], (nlohmann::json{{"reachable", false}, {"message", lost}}));
  const std::string text = log.Text();
  EXPECT_EQ(text.find("second failure"), std::string::npos);
  EXPECT_NE(text.find("crossdevice: sync server reachable again"), std::string::npos);
}

// While the desktop knows that this computer's own hub holds its folder
// without answering, that is what the page is told, in place of a bare
// failure and also when the engine noticed the failure first; a failure
// with a sentence of its own is still told. Once the hub answers, its
// sentence goes.
TEST_F(HubSessionTest, ASilentLocalHubIsToldInItsOwnWordsUntilItAnswers) {
  const char* silent =
      "This computer's sync server is not answering. You can go on reading and writing here: your changes wait and "
      "go once it answers. Kestiva waits for it and goes on by itself.";
  const char* lost = "This device lost its sync session. Link it again to resume syncing.";
  svc_->setReachErr(Error::New("GET /sync/changes: timed out"));
  svc_->LocalHubAnswering(false);
  EXPECT_EQ(svc_->reachErrText(), silent);
  svc_->setReachErr(Error::New("GET /sync/status: timed out"));
  EXPECT_EQ(svc_->reachErrText(), silent);
  svc_->setReachErr(kErrSessionLost);
  EXPECT_EQ(svc_->reachErrText(), lost);
  svc_->LocalHubAnswering(true);  // answering is not a session
  EXPECT_TRUE(svc_->relinkRequired());
  svc_->setReachErr({});
  svc_->LocalHubAnswering(false);
  EXPECT_FALSE(svc_->Reachable());
  svc_->LocalHubAnswering(true);
  EXPECT_TRUE(svc_->Reachable());

  const std::vector<nlohmann::json> want = {
      {{"reachable", false}},
      {{"reachable", false}, {"message", silent}},
      {{"reachable", false}, {"message", lost}},
      {{"reachable", true}},
      {{"reachable", false}, {"message", silent}},
      {{"reachable", true}},
  };
  EXPECT_EQ(health_->seen(), want);
}

TEST(RetryAfterTest, SecondsAndDates) {
  const TimePoint now = std::chrono::system_clock::from_time_t(1'700'000'000);  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    const char* value;
    Duration want;
  } cases[] = {
      {"120", std::chrono::seconds(120)},
      {" 7 ", std::chrono::seconds(7)},
      {"0", Duration::zero()},
      {"-5", Duration::zero()},
      {"", Duration::zero()},
      {"soon", Duration::zero()},
      {"Tue, 14 Nov 2023 22:15:20 GMT", std::chrono::seconds(120)},
      {"Tuesday, 14-Nov-23 22:14:20 GMT", std::chrono::seconds(60)},
      {"Tue Nov 14 22:13:50 2023", std::chrono::seconds(30)},
      {"Mon, 13 Nov 2023 22:13:20 GMT", Duration::zero()},  // passed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RetryAfterHeader(c.value, now), c.want) << c.value;
  }
}

}  // namespace
}  // namespace kestiva::services::crossdevice

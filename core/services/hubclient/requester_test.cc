// The hub request routines against the fake hub: headers, the one renewal
// after a refused token, failures with their status, body and Retry-After,
// and reachability.
#include "core/services/hubclient/requester.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/base/assert_ok.h"
#include "core/base/context.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/open.h"
#include "core/db/sqlite/test_dir.h"
#include "core/events/emitter.h"
#include "core/net/transient.h"
#include "testing/fake_hub/fake_hub.h"

namespace kestiva::services::hubclient {
namespace {

class Health : public events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    if (name == "cloud:health") seen.push_back(payload.value("reachable", true));
  }
  bool IsAppFocused() const override { return false; }
  std::vector<bool> seen;
};

class RequesterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTIVA_ENCRYPTION_KEY", "hubclient-test-key", 0);
    auto db = db::OpenMailDatabase(dir_.path());
    ASSERT_OK(db);
    db_ = *db;
    auto hub = kestiva::testing::FakeHub::Start();
    ASSERT_OK(hub);
    hub_ = std::move(*hub);
    // The folder catalogue, answered with the account header the request carried.
    hub_->Handle("GET", "/mail/folders", [](const kestiva::testing::FakeHub::Request& r) {
      kestiva::testing::FakeHub::Response out;
      out.body = "{\"account\":\"" + r.account + "\"}";
      return out;
    });
    ASSERT_OK(db::SetAppSetting(*db_, "crossdevice.server_url", hub_->BaseURL() + "/", false));
    ASSERT_OK(db::SetAppSetting(*db_, "crossdevice.access_token", hub_->token(), true));
    health_ = std::make_shared<Health>();
    session_ = std::make_shared<SettingsHubSession>(db_, health_);
    req_ = std::make_unique<HubRequester>(session_);
  }

  db::TestDir dir_;
  std::shared_ptr<db::Database> db_;
  std::unique_ptr<kestiva::testing::FakeHub> hub_;
  std::shared_ptr<Health> health_;
  std::shared_ptr<SettingsHubSession> session_;
  std::unique_ptr<HubRequester> req_;
};

TEST_F(RequesterTest, SendsTheSessionAndAccountAndRenewsOnceOn401) {
  auto got = req_->Get(Context(), "/mail/folders", "Me@Example.com");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "{\"account\":\"Me@Example.com\"}");
  hub_->RefuseTokenOnce();
  ASSERT_OK(req_->Get(Context(), "/mail/folders", ""));
  EXPECT_EQ(hub_->Count("/mail/folders"), 3u);
  // A token the hub keeps refusing: one renewal, then the 401 stands.
  hub_->SetToken("another");
  auto refused = req_->Get(Context(), "/mail/folders", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(StatusCode(refused.error()), 401);
  EXPECT_EQ(hub_->Count("/mail/folders"), 5u);
}

TEST_F(RequesterTest, FailuresCarryStatusBodyAndRetryAfter) {
  hub_->Handle("POST", "/busy", [](const kestiva::testing::FakeHub::Request&) {
    kestiva::testing::FakeHub::Response r;
    r.status = 503;
    r.body = std::string(1023, 'a') + "\xC3\xA9" + std::string(100, 'b');
    r.headers = {{"Retry-After", "7"}};
    return r;
  });
  auto got = req_->Post(Context(), "/busy", "", "{}");
  ASSERT_FALSE(got);
  // The time to come back is in its words, for the row that stores them,
  // and a hint for the queue that weighs it.
  EXPECT_EQ(got.error().Message(), "sync server returned 503, retry after 7s");
  EXPECT_EQ(net::retryAfterHintOf(got.error()), std::chrono::seconds(7));
  EXPECT_EQ(net::attemptEndOf(got.error()), net::AttemptEnd::kLater);
  const HubStatus* st = FindHubStatus(got.error());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->body, std::string(1023, 'a'));  // cut before the two-byte character
  EXPECT_EQ(st->retry_after, "7");
  auto missing = req_->Get(Context(), "/nowhere", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(StatusCode(missing.error()), 404);
}

TEST_F(RequesterTest, AnUnreachableHubIsToldOnceAndRecovers) {
  const std::string base = hub_->BaseURL();
  hub_.reset();
  auto down = req_->Get(Context(), "/mail/folders", "");
  ASSERT_FALSE(down);
  EXPECT_TRUE(Is(down.error(), kErrHubUnreachable));
  EXPECT_EQ(down.error().Message(), "can't reach the sync server \xE2\x80\x94 is it running?");
  EXPECT_FALSE(session_->Reachable());
  Ignore(req_->Get(Context(), "/mail/folders", ""));
  auto hub = kestiva::testing::FakeHub::Start();
  ASSERT_OK(hub);
  hub_ = std::move(*hub);
  ASSERT_OK(db::SetAppSetting(*db_, "crossdevice.server_url", hub_->BaseURL(), false));
  ASSERT_OK(db::SetAppSetting(*db_, "crossdevice.access_token", hub_->token(), false));
  auto back = req_->Get(Context(), "/nowhere", "");
  EXPECT_EQ(StatusCode(back.error()), 404);
  EXPECT_TRUE(session_->Reachable());
  EXPECT_EQ(health_->seen, (std::vector<bool>{false, true}));
  // No hub configured: unreachable without a request.
  ASSERT_OK(db::SetAppSetting(*db_, "crossdevice.server_url", "", false));
  auto none = req_->Get(Context(), "/mail/folders", "");
  EXPECT_TRUE(Is(none.error(), kErrHubUnreachable));
}

// A hub that takes a change and does not answer (frozen): the window hears
// that it is out of reach once the request has waited kHubSilentAfter, not
// at the request's own limit, and hears it answer again when it does.
TEST_F(RequesterTest, AHubThatTakesARequestAndSaysNothingIsOutOfReachUntilItAnswers) {
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  bool release = false;
  auto hold = [&](const kestiva::testing::FakeHub::Request&) {
    std::unique_lock lk(mu);
    ++held;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    release = false;
    kestiva::testing::FakeHub::Response out;
    out.body = "{\"ok\":true}";
    return out;
  };
  hub_->Handle("POST", "/mail/triage", hold);
  hub_->Handle("GET", "/mail/changes", hold);
  FakeClock clock;
  auto answer = [&](int n) {
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return held == n; }))
          << "the hub never got request " << n;
    }
  };
  auto release_one = [&] {
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
  };

  auto change = std::async(std::launch::async, [&] {
    return req_->Post(WithClock(Context(), clock), "/mail/triage", "",
                      R"({"account":"me@example.com","kind":"flag","flag":"read","value":true,"rfcMessageId":"<m@x>"})");
  });
  ASSERT_NO_FATAL_FAILURE(answer(1));
  clock.Advance(kHubSilentAfter - std::chrono::seconds(1));
  EXPECT_TRUE(session_->Reachable());
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(session_->Reachable()) << "a hub silent for " << FormatDuration(kHubSilentAfter);
  release_one();
  ASSERT_OK(change.get());
  EXPECT_TRUE(session_->Reachable());
  EXPECT_EQ(health_->seen, (std::vector<bool>{false, true}));

  // A read is not watched: a page of mail may take long on a slow link
  // while the hub answers it.
  auto read = std::async(std::launch::async,
                         [&] { return req_->Get(WithClock(Context(), clock), "/mail/changes?since=0", "me@example.com"); });
  ASSERT_NO_FATAL_FAILURE(answer(2));
  clock.Advance(kHubSilentAfter + std::chrono::seconds(5));
  EXPECT_TRUE(session_->Reachable());
  release_one();
  ASSERT_OK(read.get());
  EXPECT_EQ(health_->seen, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace kestiva::services::hubclient

namespace kestiva::services::hubclient {
namespace {

// A session whose requests a transport of its own carries (the engine's
// router, which seals them), as every requester made over it must use.
class RoutedSession final : public HubSession {
 public:
  RoutedSession(std::string base, std::shared_ptr<net::RoundTripper> t) : base_(std::move(base)), t_(std::move(t)) {}
  std::string BaseURL() override { return base_; }
  std::string Bearer() override { return "session-token"; }
  Error Renew(const Context&, const std::string&) override { return Error::New("no renewal"); }
  bool SyncEnabled() override { return true; }
  Result<std::string> AccountAddress(int64_t) override { return std::string("me@example.com"); }
  void SetReachable(const Error&) override {}
  bool Reachable() override { return true; }
  void WakeSync() override {}
  bool DropStreamIfSilentFor(Duration) override { return false; }
  std::shared_ptr<net::RoundTripper> Transport() override { return t_; }

 private:
  std::string base_;
  std::shared_ptr<net::RoundTripper> t_;
};

class Recording final : public net::RoundTripper {
 public:
  Result<net::Response> RoundTrip(const Context&, net::Request req) override {
    urls.push_back(req.url);
    net::Response r;
    r.status = 200;
    r.body = "{}";
    return r;
  }
  std::vector<std::string> urls;
};

// The calendar's, the receipts' and every other requester made over the
// engine's session: through the session's transport, never beside it; and
// a requester with no transport at all never sends a bearer token to a hub
// that is not on this computer.
TEST(RequesterTransportTest, RequestsTakeTheSessionsTransportAndNoneGoPlainToAHubElsewhere) {
  auto wire = std::make_shared<Recording>();
  const std::string hub = "https://h1.relay.example";
  HubRequester calendar(std::make_shared<RoutedSession>(hub, wire));
  calendar.SetRequestLimit(std::chrono::seconds(45));
  for (const std::string path : {"/calendar/calendars", "/calendar/api-events?since=0", "/mail/receipts?since=0"}) {
    EXPECT_OK(calendar.Get(Context(), path, "me@example.com")) << path;
  }
  EXPECT_EQ(wire->urls, (std::vector<std::string>{hub + "/calendar/calendars", hub + "/calendar/api-events?since=0",
                                                  hub + "/mail/receipts?since=0"}));

  auto plain = kestiva::testing::FakeHub::Start("session-token");
  ASSERT_OK(plain);
  HubRequester elsewhere(std::make_shared<RoutedSession>(hub, nullptr));
  auto refused = elsewhere.Get(Context(), "/mail/receipts", "me@example.com");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrHubUnreachable));
  const Unreachable* why = FindPayload<Unreachable>(refused.error());
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(why->detail, "hub request: refusing an unsealed request to h1.relay.example");
  // On this computer the plain exchange stands.
  HubRequester here(std::make_shared<RoutedSession>((*plain)->BaseURL(), nullptr));
  (*plain)->Handle("GET", "/mail/receipts", [](const kestiva::testing::FakeHub::Request&) {
    return kestiva::testing::FakeHub::Response{200, "{}"};
  });
  EXPECT_OK(here.Get(Context(), "/mail/receipts", "me@example.com"));
}

// The words of a refusal the user is shown: the hub's own sentence, never
// a proxy's page or a bare error code.
TEST(HubReasonTest, TheHubsOwnSentenceOrNothing) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"error":"sealed_channel_required","message":"only through the encrypted channel"})",
       "only through the encrypted channel"},
      {"too many requests, try again shortly\n", "too many requests, try again shortly"},
      {R"({"error":"superseded"})", ""},
      {"<html><body>502 Bad Gateway</body></html>", ""},
      {"first line\nsecond line", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HubReason(StatusError(429, c.body, "")), c.want) << c.body;
  EXPECT_EQ(HubReason(Error::New("no status at all")), "");
}

}  // namespace
}  // namespace kestiva::services::hubclient

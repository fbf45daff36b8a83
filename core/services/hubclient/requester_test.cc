// The hub request routines against the fake hub: headers, the one renewal
// after a refused token, failures with their status, body and Retry-After,
// and reachability.
#include "core/services/hubclient/requester.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/assert_ok.h"
#include "core/db/accounts/settings.h"
#include "core/db/open.h"
#include "core/db/sqlite/test_dir.h"
#include "core/events/emitter.h"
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
    hub_->Handle("GET", "/echo", [](const kestiva::testing::FakeHub::Request& r) {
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
  auto got = req_->Get(Context(), "/echo", "Me@Example.com");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "{\"account\":\"Me@Example.com\"}");
  hub_->RefuseTokenOnce();
  ASSERT_OK(req_->Get(Context(), "/echo", ""));
  EXPECT_EQ(hub_->Count("/echo"), 3u);
  // A token the hub keeps refusing: one renewal, then the 401 stands.
  hub_->SetToken("another");
  auto refused = req_->Get(Context(), "/echo", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(StatusCode(refused.error()), 401);
  EXPECT_EQ(hub_->Count("/echo"), 5u);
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
  EXPECT_EQ(got.error().Message(), "sync server returned 503");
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
  auto down = req_->Get(Context(), "/echo", "");
  ASSERT_FALSE(down);
  EXPECT_TRUE(Is(down.error(), kErrHubUnreachable));
  EXPECT_EQ(down.error().Message(), "can't reach the sync server \xE2\x80\x94 is it running?");
  EXPECT_FALSE(session_->Reachable());
  Ignore(req_->Get(Context(), "/echo", ""));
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
  auto none = req_->Get(Context(), "/echo", "");
  EXPECT_TRUE(Is(none.error(), kErrHubUnreachable));
}

}  // namespace
}  // namespace kestiva::services::hubclient

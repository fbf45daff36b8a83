// A desktop and the real kestiva-sync behind a relay over https with its own
// CA, as a user sets it up: the link `kestiva-sync connect-link` prints
// pairs the desktop, every request after it (the calendar's and the
// receipts' reads too) reaches the hub through the sealed channel, and a
// code the hub refuses is told in words and leaves nothing stored.
#include <gtest/gtest.h>

#include <iostream>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/encryption/aes.h"
#include "core/services/crossdevice/desktop_fixture_test.h"
#include "core/services/hubclient/calendar.h"
#include "core/services/hubclient/requester.h"
#include "testing/process.h"
#include "testing/relay/fake_relay.h"
#include "testing/scoped_env.h"
#include "testing/sync_hub.h"
#include "testing/tempdir.h"
#include "testing/tls.h"

namespace kestiva::services::crossdevice {
namespace {

using testdesk::Desktop;
using testing::ScopedEnv;

class RelayedHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = testing::MakeTestCert(root_.path() + "/tls", {"relay.localhost", "*.relay.localhost"});
    ASSERT_OK(cert);
    ca_ = cert->ca_file;
    testing::FakeRelayOptions o;
    o.tls_cert_file = cert->cert_file;
    o.tls_key_file = cert->key_file;
    auto relay = testing::FakeRelay::Start(o);
    ASSERT_OK(relay);
    relay_ = std::move(*relay);
    env_.emplace_back(std::make_unique<ScopedEnv>("KESTIVA_ENCRYPTION_KEY", "relayhub-test-key"));
    env_.emplace_back(std::make_unique<ScopedEnv>("KESTIVA_RELAY_URL", relay_->url()));
    env_.emplace_back(std::make_unique<ScopedEnv>("KESTIVA_RELAY_CA_FILE", ca_));
    env_.emplace_back(std::make_unique<ScopedEnv>("KESTIVA_HUB_SELF_REGISTER", "1"));
    // The desktop trusts the relay's CA as one installed on the system.
    env_.emplace_back(std::make_unique<ScopedEnv>("SSL_CERT_FILE", ca_));
    ASSERT_OK(hub_.Start());
    auto info = ParseJSON(testing::ReadFileTail(hub_dir_.path() + "/data/relay-hub.json", 4096));
    ASSERT_TRUE(info && info->is_object()) << testing::ReadFileTail(hub_.Log());
    ASSERT_TRUE(relay_->WaitConnected((*info)["id"])) << testing::ReadFileTail(hub_.Log());
    a_.Open(kUUID);
    a_.engine->RelayURL = relay_->url();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "hub log:\n" << testing::ReadFileTail(hub_.Log(), 6000) << "\n";
  }

  std::string ConnectLink() {
    ScopedEnv dir("KESTIVA_SYNC_DATA_DIR", hub_dir_.path() + "/data");
    auto out = testing::RunCommand({KESTIVA_SYNC_BINARY, "connect-link"}, "", std::chrono::seconds(30));
    EXPECT_OK(out);
    if (!out) return "";
    EXPECT_EQ(out->exit_code, 0) << out->err;
    return std::string(TrimSpace(out->out));
  }

  static constexpr const char* kUUID = "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
  testing::TempDir root_{"kestiva-relayhub"};
  testing::TempDir hub_dir_{"kestiva-relayhub-hub"};
  std::string ca_;
  std::unique_ptr<testing::FakeRelay> relay_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  testing::SyncHubProcess hub_{KESTIVA_SYNC_BINARY, hub_dir_.path() + "/data"};
  Desktop a_;
};

TEST_F(RelayedHubTest, TheLinkPairsAndEveryLaterRequestIsSealedThroughTheRelay) {
  const std::string link = ConnectLink();
  const auto parsed = parseConnectLink(link);
  ASSERT_NE(parsed.url.find(".relay.localhost:"), std::string::npos) << link;
  ASSERT_OK(a_.engine->ConnectToHubWithPin(Context(), parsed.url, parsed.code, parsed.pin));
  EXPECT_FALSE(a_.engine->Bearer().empty());
  EXPECT_EQ(a_.engine->hubE2EState(true), "sealed");
  ASSERT_OK(a_.engine->syncNow(Context()));

  // The reads the calendar and the receipts make through requesters of
  // their own, as the program builds them over the engine's session.
  auto requester = std::make_shared<hubclient::HubRequester>(a_.engine);
  for (const std::string path : {"/calendar/calendars", "/calendar/api-events?since=0", "/mail/receipts?since=0"}) {
    auto got = requester->GetResponse(Context(), path, "me@example.com");
    ASSERT_OK(got) << path;
    EXPECT_NE(got->status, 426) << path << ": " << got->body;
    EXPECT_NE(got->status, 401) << path << ": " << got->body;
  }
}

TEST_F(RelayedHubTest, ARefusedCodeIsToldInWordsAndLeavesNoPinAndNoAddress) {
  const std::string link = ConnectLink();
  auto parsed = parseConnectLink(link);
  ASSERT_FALSE(parsed.code.empty()) << link;
  // A code the hub never issued (the printed one, changed).
  std::string wrong = parsed.code;
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  Error err = a_.engine->ConnectToHubWithPin(Context(), parsed.url, wrong, parsed.pin);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "the sync server did not accept this code: it was used already or has expired. Get a fresh link "
            "(kestiva-sync connect-link) and paste it again");
  EXPECT_FALSE(a_.engine->hubPin(parsed.url).has_value());
  EXPECT_FALSE(a_.engine->storedPinRecord(parsed.url).has_value());
  EXPECT_EQ(a_.One("SELECT value FROM app_settings WHERE key = 'crossdevice.server_url'"), "");
  EXPECT_TRUE(a_.engine->Bearer().empty());

  // The right code then pairs as if nothing had happened.
  ASSERT_OK(a_.engine->ConnectToHubWithPin(Context(), parsed.url, parsed.code, parsed.pin));
  EXPECT_EQ(a_.One("SELECT value FROM app_settings WHERE key = 'crossdevice.server_url'"), parsed.url);
}

// The onboarding's "Connect to my server" on a device without an account:
// connecting turns its sync on, the account the hub holds arrives with the
// hub's records, and an account added afterwards follows the hub.
TEST_F(RelayedHubTest, ConnectingTurnsSyncOnTheHubsAccountsArriveAndALaterAccountFollows) {
  auto sealed = encryption::Encrypt("one");
  ASSERT_OK(sealed);
  ASSERT_OK(db::CreateAccountCredential(*a_.db, a_.account, "password", *sealed, std::nullopt, std::nullopt));
  ASSERT_OK(a_.engine->EnableCrossDeviceRemote(Context(), ConnectLink()));
  ASSERT_EQ(a_.One("SELECT cloud_mode FROM accounts WHERE email = 'me@example.com'"), "1");

  Desktop b;
  b.Open(kUUID);
  b.engine->RelayURL = relay_->url();
  ASSERT_OK(b.db->Exec("DELETE FROM folders"));
  ASSERT_OK(b.db->Exec("DELETE FROM accounts"));
  ASSERT_OK(db::SetUserSetting(*b.db, "global", "crossdevice_sync.enabled", "0"));
  ASSERT_OK(b.engine->EnableCrossDeviceRemote(Context(), ConnectLink()));
  EXPECT_TRUE(b.engine->SyncEnabled());
  bool arrived = false;
  for (int i = 0; i < 20 && !arrived; ++i) {
    ASSERT_OK(a_.engine->syncNow(Context()));
    ASSERT_OK(b.engine->syncNow(Context()));
    arrived = b.One("SELECT cloud_mode FROM accounts WHERE email = 'me@example.com'") == "1";
  }
  ASSERT_TRUE(arrived) << "the hub's account never reached the new device";

  const int64_t later = b.AddAccount("later@example.com");
  auto secret = encryption::Encrypt("two");
  ASSERT_OK(secret);
  ASSERT_OK(db::CreateAccountCredential(*b.db, later, "password", *secret, std::nullopt, std::nullopt));
  ASSERT_OK(AutoProvisionAccount(b.engine.get(), Context(), later));
  EXPECT_EQ(b.One("SELECT cloud_mode FROM accounts WHERE id = ?", {later}), "1");
  EXPECT_TRUE(b.engine->standinCredentialPresent(Context(), "later@example.com"));
}

}  // namespace
}  // namespace kestiva::services::crossdevice

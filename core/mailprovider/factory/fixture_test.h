// A mail database on disk with OAuth pointed at the loopback fake, shared
// by the factory and refresher tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/db/accounts/accounts.h"
#include "core/db/open.h"
#include "core/db/sqlite/database.h"
#include "core/encryption/aes.h"
#include "core/netguard/netguard.h"
#include "core/oauth/oauth.h"
#include "testing/fake_oauth/fake_oauth.h"
#include "testing/tempdir.h"

namespace kestiva::mailprovider::factory {

class FactoryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTIVA_ENCRYPTION_KEY", "factory-test-master-key", 0);
    auto opened = db::OpenMailDatabase(dir_.path());
    ASSERT_OK(opened);
    db_ = *opened;
    // Account token states are keyed by the database handle and live for the
    // process, as handles do in the programs; keeping every test's handle
    // alive stops a later database from reusing an address and with it an
    // earlier test's state.
    KeptHandles().push_back(db_);
    db::NewAccountGroup g;
    g.Name = "Work";
    auto group = db::CreateAccountGroup(*db_, g);
    ASSERT_OK(group);
    group_id_ = group->ID;

    netguard::SetAllowPrivateForTesting(true);
    auto f = testing::FakeOAuthServer::Start();
    ASSERT_OK(f);
    fake_ = std::move(*f);
    oauth::Settings s;
    s.endpoints.google_token_url = fake_->GoogleTokenURL();
    s.endpoints.microsoft_token_url = fake_->MicrosoftTokenURL();
    s.endpoints.google_auth_url = fake_->GoogleAuthURL();
    s.endpoints.microsoft_auth_url = fake_->MicrosoftAuthURL();
    oauth::SetSettings(s);
  }
  void TearDown() override {
    fake_.reset();
    netguard::SetAllowPrivateForTesting(false);
    oauth::SetSettings(oauth::Settings());
  }

  static std::vector<std::shared_ptr<db::Database>>& KeptHandles() {
    static auto* v = new std::vector<std::shared_ptr<db::Database>>();
    return *v;
  }

  std::string Seal(const std::string& plain) {
    auto s = encryption::Encrypt(plain);
    EXPECT_OK(s);
    return s ? *s : "";
  }

  int64_t AddAccount(const std::string& email, const std::string& provider, const std::string& transport = "") {
    db::NewAccount a;
    a.GroupID = group_id_;
    a.Email = email;
    a.Provider = provider;
    a.IMAPHost = "imap.example.net";
    a.IMAPPort = 993;
    auto acct = db::CreateAccount(*db_, a);
    EXPECT_OK(acct);
    if (!acct) return 0;
    if (!transport.empty()) {
      EXPECT_OK(db::SetAccountSyncTransport(*db_, acct->ID, transport));
    }
    return acct->ID;
  }

  // An OAuth credential holding these tokens (an empty access token is not
  // stored).
  void StoreOAuth(int64_t id, const std::string& refresh, const std::string& access, TimePoint expiry,
                  const std::string& provider) {
    ASSERT_OK(db::UpsertOAuthCredential(*db_, id, access.empty() ? "" : Seal(access), Seal(refresh), expiry, provider,
                                        "scope"));
  }

  std::string StoredRefreshToken(int64_t id) {
    auto c = db::GetAccountCredential(*db_, id);
    EXPECT_OK(c);
    if (!c || !c->RefreshTokenEncrypted) return "";
    auto p = encryption::Decrypt(*c->RefreshTokenEncrypted);
    return p ? *p : "";
  }

  testing::TempDir dir_{"factory-test"};
  std::shared_ptr<db::Database> db_;
  int64_t group_id_ = 0;
  std::unique_ptr<testing::FakeOAuthServer> fake_;
};

}  // namespace kestiva::mailprovider::factory

// The account's own addresses: the provider's send-as list for an OAuth
// Gmail account (against the Gmail fake), and the hub's report applied on
// a device.
#include <gtest/gtest.h>

#include "core/db/accounts/self_identity.h"
#include "core/mailprovider/gmailapi/provider.h"
#include "core/netguard/netguard.h"
#include "core/services/sync/fixture_test.h"
#include "core/services/sync/self_identity.h"
#include "testing/fake_gmail/fake_gmail.h"

namespace kestiva::services::sync {
namespace {

using namespace testing;

// Hands out the fixed token that the fake server is told to accept, so no refresh takes place.
class StaticToken : public mailprovider::gmailapi::TokenRefresher {
 public:
  Result<std::string> AccessToken(const Context&) override { return std::string("t"); }
};

// Keeps only the addresses of one source, in the order the database returns them; a failed read
// gives an empty list.
std::vector<std::string> Detected(db::Database& d, int64_t account, const std::string& source) {
  std::vector<std::string> out;
  auto all = db::DetectedAliases(d, account);
  if (!all) return out;
  for (const auto& a : *all) {
    if (a.Source == source) out.push_back(a.Address);
  }
  return out;
}

class SelfIdentityTest : public SyncServiceTest {};

TEST_F(SelfIdentityTest, AGmailAccountStoresItsSendAsAddresses) {
  netguard::SetAllowPrivateForTesting(true);
  auto g = kestiva::testing::FakeGmailServer::Start("me@example.com");
  ASSERT_OK(g);
  (*g)->AcceptToken("t");
  (*g)->AddSendAs("me@example.com", "");
  (*g)->AddSendAs("alias@example.org", "accepted");
  const std::string root = (*g)->BaseURL();
  auto pool = ConnPool::NewConnPool(db_);
  // The server's URL is captured by value, so each provider built later talks to the fake without
  // holding on to the server object.
  auto factory = [root](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
    mailprovider::gmailapi::ProviderOptions o;
    o.api_root = root;
    return std::unique_ptr<mailprovider::MailProvider>(new mailprovider::gmailapi::Provider(
        "me@example.com", std::make_shared<StaticToken>(), std::make_shared<mailprovider::gmailapi::limiter>(),
        std::move(o)));
  };
  // Pool and service get the same factory. With a pool set, the refresh leases its provider there;
  // the service's own factory serves the path without a pool.
  pool->SetProviderFactory(factory);
  svc_->Pool = pool;
  svc_->ProviderFactory = factory;
  // Both columns have to match the test in RefreshSelfIdentity, or the provider step would be
  // skipped.
  ASSERT_OK(db().Exec("UPDATE accounts SET provider = 'gmail', auth_method = 'oauth2' WHERE id = ?", {account_}));

  RefreshSelfIdentity(*svc_, account_);
  EXPECT_EQ(Detected(db(), account_, "gmail"), std::vector<std::string>{"alias@example.org"})
      << "the account's own address is not an alias";

  // A password account asks no provider.
  const int64_t other = AddAccount("pw@example.com");
  // Counted after the first refresh, so an equal count later shows that the second account caused
  // no listing call.
  const int calls = (*g)->Calls("users.settings.sendAs.list");
  RefreshSelfIdentity(*svc_, other);
  EXPECT_EQ((*g)->Calls("users.settings.sendAs.list"), calls);
  pool->Close();
  netguard::SetAllowPrivateForTesting(false);
}

TEST_F(SelfIdentityTest, TheHubsReportReplacesItsSourcesOnly) {
  // The two seeded sources are absent from the report: "sent" has to survive because the hub does
  // not own it, while "graph" has to be emptied.
  ASSERT_OK(db::SetDetectedAliases(db(), account_, "sent", {"old@example.org"}));
  ASSERT_OK(db::SetDetectedAliases(db(), account_, "graph", {"gone@example.org"}));
  // Spaces and capitals check that the account is still found; the "manual" entry belongs to
  // neither hub source and must be dropped.
  ApplyHubSelfAliases(db(), " ME@example.com ",
                      {{"a@example.org", "gmail"}, {"b@example.org", "gmail"}, {"x@example.org", "manual"}});
  EXPECT_EQ(Detected(db(), account_, "gmail"), (std::vector<std::string>{"a@example.org", "b@example.org"}));
  EXPECT_TRUE(Detected(db(), account_, "graph").empty()) << "an empty group clears its source";
  EXPECT_EQ(Detected(db(), account_, "sent"), std::vector<std::string>{"old@example.org"});
  // An unknown address must change nothing, so the two addresses stored above remain.
  ApplyHubSelfAliases(db(), "nobody@example.com", {{"c@example.org", "gmail"}});
  EXPECT_EQ(Detected(db(), account_, "gmail").size(), 2u);
}

}  // namespace
}  // namespace kestiva::services::sync

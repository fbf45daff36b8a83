// Browser sign-in through core/oauth against the loopback OAuth and identity
// fake: accounts are added and signed in again only for the mailbox the
// user actually signed in, and a mailbox that cannot be read stores nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/crossdevice/groups.h"
#include "core/db/testing/store_fixture_test.h"
#include "core/encryption/aes.h"
#include "core/netguard/netguard.h"
#include "core/oauth/oauth.h"
#include "core/services/accounts/account_service.h"
#include "testing/fake_oauth/fake_oauth.h"

namespace kestiva::services::accounts {
namespace {

using kestiva::testing::FakeOAuthServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Takes the sync engine's place: it notes the ids it is asked to restart and does nothing else, so
// a test can see whether a session was restarted and for which account.
class Restarts : public SyncControl {
 public:
  void CancelAccountWork(int64_t) override {}
  void StopAccount(int64_t) override {}
  void RestartAccount(int64_t id) override { restarted.push_back(id); }
  Error RediscoverFolders(const Context&, int64_t) override { return {}; }
  Error SeedHistory(const Context&, int64_t, int) override { return {}; }
  void MarkAllViewsDirty() override {}
  // Keeps call order and duplicates, so a second restart of the same account would fail an
  // ElementsAre check for one id.
  std::vector<int64_t> restarted;
};

class AccountOAuthTest : public db::StoreTest {
 protected:
  // Before any thread runs: setenv may move the environment while another
  // thread's getenv reads it (the store's threads start with it).
  static void SetUpTestSuite() { ::setenv("KESTIVA_DOTENV_PATH", "/nonexistent/kestiva.env", 1); }
  void SetUp() override {
    StoreTest::SetUp();
    oauth::ResetDotenvForTesting();
    // The fake listens on loopback, so private addresses have to be allowed before any sign-in
    // runs. The switch outlives the fixture, which is why TearDown turns it off again.
    netguard::SetAllowPrivateForTesting(true);
    auto f = FakeOAuthServer::Start();
    ASSERT_OK(f);
    fake_ = std::move(*f);
    // Both providers' endpoints lead to the one fake, which therefore answers the authorisation,
    // the token and the identity requests of either sign-in.
    oauth::Settings s;
    s.endpoints.google_auth_url = fake_->GoogleAuthURL();
    s.endpoints.google_token_url = fake_->GoogleTokenURL();
    s.endpoints.google_profile_url = fake_->GoogleProfileURL();
    s.endpoints.microsoft_auth_url = fake_->MicrosoftAuthURL();
    s.endpoints.microsoft_token_url = fake_->MicrosoftTokenURL();
    s.endpoints.graph_me_url = fake_->GraphMeURL();
    s.sign_in_timeout = std::chrono::seconds(20);
    oauth::SetSettings(s);

    auto g = db::CreateAccountGroup(db(), {"Personal", std::nullopt, std::nullopt, 1});
    ASSERT_OK(g);
    group_ = g->ID;
    // Only the database, the sync control and the opener are wired. GoogleSignIn, MicrosoftSignIn
    // and the identity hooks stay unset, so the tests run the real default flows, and with
    // CloudCred null no sync server is told.
    svc_.DB = db_;
    svc_.Sync = sync_;
    // The browser: through the consent screen to our loopback callback.
    svc_.Opener = [this](const std::string& url) {
      auto page = fake_->PlayBrowser(url);
      return page ? Error() : page.error();
    };
  }
  void TearDown() override {
    // Browsers still at work use the fake, so they are waited for before it is destroyed.
    fake_->JoinBrowsers();
    fake_.reset();
    // The settings belong to the process, not to the fixture; left as they are, they would point
    // later tests at a server that is gone.
    oauth::SetSettings(oauth::Settings());
    netguard::SetAllowPrivateForTesting(false);
    StoreTest::TearDown();
  }
  int64_t Accounts() { return Count("SELECT COUNT(*) FROM accounts"); }
  // A missing credential, a null token and a failed decryption all give "", so a comparison with
  // "old" fails in each of these cases.
  std::string AccessToken(int64_t id) {
    auto c = db::GetAccountCredential(db(), id);
    if (!c || !c->AccessTokenEncrypted) return "";
    auto t = encryption::Decrypt(*c->AccessTokenEncrypted);
    return t ? *t : "";
  }
  // An existing OAuth account with tokens "old".
  int64_t Existing(const std::string& email, const std::string& provider) {
    // Writes the rows straight to the database, past the service, so that no sign-in happens and
    // no restart is recorded. Any provider other than "gmail", even "imap", gets a "microsoft"
    // credential.
    db::NewAccount a;
    a.GroupID = group_;
    a.Email = email;
    a.Provider = provider;
    a.IMAPHost = "imap.example.com";
    a.IMAPPort = 993;
    a.AuthMethod = "oauth2";
    a.SetupCompleted = true;
    auto r = db::CreateAccount(db(), a);
    EXPECT_OK(r);
    EXPECT_OK(db::UpsertOAuthCredential(db(), r->ID, *encryption::Encrypt("old"), *encryption::Encrypt("old-r"),
                                        RealClock().Now(), provider == "gmail" ? "google" : "microsoft", "s"));
    return r->ID;
  }

  std::unique_ptr<FakeOAuthServer> fake_;
  std::shared_ptr<Restarts> sync_ = std::make_shared<Restarts>();
  int64_t group_ = 0;
  AccountService svc_;
};

TEST_F(AccountOAuthTest, GmailAccountIsAddedForTheSignedInMailbox) {
  // The capitals differ from the typed address on purpose: the mailboxes must still match, and the
  // stored address is the lower-case one.
  fake_->SetGoogleAddress("Ann@Gmail.com");
  auto a = svc_.StartGoogleOAuth("ann@gmail.com", group_);
  ASSERT_OK(a);
  EXPECT_EQ(fake_->LastAuthorizeQuery()["login_hint"], "ann@gmail.com");
  EXPECT_EQ(a->Email, "ann@gmail.com");
  EXPECT_EQ(a->Provider, "gmail");
  EXPECT_EQ(a->IMAPHost, kGoogleIMAPHost);
  EXPECT_EQ(a->SMTPPort.value_or(0), 587);
  EXPECT_EQ(a->AuthMethod.value_or(""), "oauth2");
  EXPECT_FALSE(a->SetupCompleted);
  auto cred = db::GetAccountCredential(db(), a->ID);
  ASSERT_OK(cred);
  EXPECT_EQ(cred->AuthType, "oauth2");
  EXPECT_EQ(cred->OAuthProvider.value_or(""), "google");
  EXPECT_EQ(cred->OAuthScope.value_or(""), kGmailModifyScope);
  // Asks the fake whether it issued the token, which also proves that what was stored decrypts to
  // the token received.
  EXPECT_TRUE(fake_->IsValidAccessToken(AccessToken(a->ID)));

  // Once its setup is complete the address cannot be onboarded again.
  ASSERT_OK(svc_.MarkAccountSetupCompleted(a->ID));
  auto again = svc_.StartGoogleOAuth("ann@gmail.com", group_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "account ann@gmail.com is already added — remove it first if you want to re-onboard");
}

TEST_F(AccountOAuthTest, AddingRefusesAnotherMailboxOrOneThatCannotBeRead) {
  struct Case {
    const char* name;
    bool microsoft;
    std::string typed;
    std::string signed_in;
    int identity_status;
    std::string want;  // prefix
  } cases[] = {
      {"google, other mailbox", false, "ann@gmail.com", "mallory@gmail.com", 200,
       "you signed in as mallory@gmail.com, but the address you typed is ann@gmail.com"},
      {"google, profile unreadable", false, "ann@gmail.com", "ann@gmail.com", 500,
       "could not read the signed-in Google mailbox address: "},
      {"microsoft, other mailbox", true, "ann@outlook.com", "mallory@outlook.com", 200,
       "you signed in as mallory@outlook.com, but the address you typed is ann@outlook.com"},
      {"microsoft, /me unreadable with a typed address", true, "ann@outlook.com", "ann@outlook.com", 500,
       "could not read the signed-in Microsoft mailbox address: "},
      {"microsoft, /me unreadable without one", true, "", "ann@outlook.com", 500,
       "could not read the signed-in Microsoft mailbox address: "},
  };
  // Nothing is cleaned up between the cases, so a row left by one of them would also fail the
  // count in those after it.
  for (const auto& c : cases) {
    fake_->SetGoogleAddress(c.signed_in);
    fake_->SetGraphIdentity(c.signed_in, c.signed_in);
    // With 500 the sign-in itself succeeds and only the identity read fails: the service already
    // holds tokens and must drop them.
    fake_->SetIdentityStatus(c.identity_status);
    auto r = c.microsoft ? svc_.StartMicrosoftOAuth(c.typed, group_) : svc_.StartGoogleOAuth(c.typed, group_);
    ASSERT_FALSE(r) << c.name;
    // rfind from position 0 is a starts-with test: it gives 0 on a match and npos otherwise. Only
    // the prefix is compared because the cause of a failed read follows it.
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << c.name << ": " << r.error().Message();
    EXPECT_EQ(Accounts(), 0) << c.name;
  }
  // The identity read works again, so the next failure can only come from the refused consent.
  fake_->SetIdentityStatus(200);
  fake_->SetConsent(FakeOAuthServer::Consent::kDeny);
  auto denied = svc_.StartGoogleOAuth("ann@gmail.com", group_);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message().rfind("oauth flow: ", 0), 0u) << denied.error().Message();
  // Consent is still denied here, so getting these messages instead of "oauth flow: " shows that
  // missing arguments are reported ahead of any sign-in failure.
  EXPECT_EQ(svc_.StartGoogleOAuth("", group_).error().Message(), "email required");
  EXPECT_EQ(svc_.StartMicrosoftOAuth("x@outlook.com", 0).error().Message(), "group_id required");
  EXPECT_EQ(Accounts(), 0);
}

TEST_F(AccountOAuthTest, OutlookWithoutATypedAddressTakesTheSignedInMailbox) {
  // The first of the two identity values is absent, so the address has to come from the second,
  // and it is stored in lower case.
  fake_->SetGraphIdentity(std::nullopt, "Bob@Contoso.onmicrosoft.com");
  // Blanks count as no typed address, which leaves nothing to compare the signed-in mailbox with.
  auto a = svc_.StartMicrosoftOAuth("  ", group_);
  ASSERT_OK(a);
  EXPECT_EQ(a->Email, "bob@contoso.onmicrosoft.com");
  EXPECT_EQ(a->Provider, "outlook");
  EXPECT_EQ(a->SyncTransport, "graph_api");
  auto cred = db::GetAccountCredential(db(), a->ID);
  EXPECT_EQ(cred->OAuthProvider.value_or(""), "microsoft");
  EXPECT_EQ(cred->OAuthScope.value_or(""), oauth::MicrosoftMailScopes());
}

TEST_F(AccountOAuthTest, SigningInAgainAsAnotherMailboxKeepsTheOldTokens) {
  int64_t g = Existing("ann@gmail.com", "gmail");
  int64_t o = Existing("ann@outlook.com", "outlook");
  fake_->SetGoogleAddress("mallory@gmail.com");
  fake_->SetGraphIdentity("mallory@outlook.com", "mallory@outlook.com");
  // A refused sign-in returns no account beside its error, unlike a failed republish, which
  // returns both.
  auto [ga, gerr] = svc_.ReauthorizeGoogleAccount(g);
  EXPECT_FALSE(ga);
  EXPECT_EQ(gerr.Message(),
            "you signed in as mallory@gmail.com, but this account is ann@gmail.com — sign in again with ann@gmail.com");
  // The Outlook account goes through the Microsoft sign-in from the same entry.
  auto [oa, oerr] = svc_.ReauthorizeGoogleAccount(o);
  EXPECT_FALSE(oa);
  EXPECT_EQ(oerr.Message(),
            "you signed in as mallory@outlook.com, but this account is ann@outlook.com — sign in again with "
            "ann@outlook.com");
  fake_->SetIdentityStatus(500);
  auto [ua, uerr] = svc_.ReauthorizeMicrosoftAccount(o);
  EXPECT_FALSE(ua);
  EXPECT_THAT(uerr.Message(), HasSubstr("could not read the signed-in Microsoft mailbox address: "));
  // Read after all three refused attempts, one on the Gmail account and two on the Outlook one, so
  // none of them may have replaced a token.
  EXPECT_EQ(AccessToken(g), "old");
  EXPECT_EQ(AccessToken(o), "old");
  // The credentials did not change, so no running session may be disturbed.
  EXPECT_TRUE(sync_->restarted.empty());
}

TEST_F(AccountOAuthTest, SigningInAgainStoresNewTokensRestartsAndReportsAFailedRepublish) {
  int64_t g = Existing("ann@gmail.com", "gmail");
  // Fails on each call, to show that an unreachable sync server undoes neither the stored tokens
  // nor the restart.
  struct Hub : CloudCredentialRepublisher {
    Error RepublishCloudCredential(int64_t) override { return Error::New("hub down"); }
  };
  svc_.CloudCred = std::make_shared<Hub>();
  fake_->SetGoogleAddress("ANN@gmail.com");
  auto [a, err] = svc_.ReauthorizeGoogleAccount(g);
  ASSERT_TRUE(a);
  EXPECT_EQ(err.Message(),
            "ann@gmail.com is signed in again on this device, but your sync server still has the old sign-in — it "
            "syncs this mailbox, so it has to be told: hub down");
  EXPECT_TRUE(fake_->IsValidAccessToken(AccessToken(g)));
  EXPECT_THAT(sync_->restarted, ElementsAre(g));

  int64_t p = Existing("pw@example.com", "imap");
  // Existing always writes an OAuth credential, so its kind is changed by hand; the account row
  // itself still says "oauth2".
  ASSERT_OK(db().Exec("UPDATE account_credentials SET auth_type = 'password' WHERE account_id = ?", {p}));
  auto [pa, perr] = svc_.ReauthorizeGoogleAccount(p);
  EXPECT_EQ(perr.Message(),
            "account pw@example.com is not a Google OAuth account; re-authentication only applies to Gmail");
  // The two entries are not symmetrical: the Google one passes an Outlook account on to the
  // Microsoft sign-in, while the Microsoft one refuses a Gmail account.
  auto [ma, merr] = svc_.ReauthorizeMicrosoftAccount(g);
  EXPECT_EQ(merr.Message(),
            "account ann@gmail.com is not a Microsoft OAuth account; re-authentication only applies to Outlook over "
            "Graph");
}

TEST_F(AccountOAuthTest, AMailboxTheSyncServerMadeHereSyncsFromItsProviderOnceSignedInHere) {
  // As it stays behind once the sync server no longer syncs it: no sign-in
  // of this device's own, switched off.
  auto made = db::UpsertCloudAccountAuth(db(), "ann@gmail.com", "gmail", group_, "imap.gmail.com", 993, "oauth2", "");
  ASSERT_OK(made);
  // The account row survives this under the same id, so *made can still be signed in below.
  ASSERT_OK(db::DeprovisionCloudAccount(db(), "ann@gmail.com"));
  fake_->SetGoogleAddress("ann@gmail.com");
  auto [a, err] = svc_.ReauthorizeGoogleAccount(*made);
  ASSERT_OK(err);
  ASSERT_TRUE(a);
  // Read again from the database, so the checks cover what was stored and not just the returned
  // copy.
  auto now = db::GetAccount(db(), *made);
  ASSERT_OK(now);
  EXPECT_EQ(now->AuthMethod.value_or(""), "oauth2");
  EXPECT_TRUE(now->IsActive);
  EXPECT_TRUE(now->SyncEnabled);
  // All the switches have to change together: the account is active and syncing, and no longer in
  // cloud mode, so its mail comes from the provider.
  EXPECT_FALSE(now->CloudMode);
  EXPECT_TRUE(fake_->IsValidAccessToken(AccessToken(*made)));
  EXPECT_THAT(sync_->restarted, ElementsAre(*made));
}

}  // namespace
}  // namespace kestiva::services::accounts

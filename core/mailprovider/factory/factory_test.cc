#include "core/mailprovider/factory/factory.h"

#include "core/mailprovider/factory/fixture_test.h"
#include "core/mailprovider/factory/token_refresher.h"
#include "core/mailprovider/gmailapi/provider.h"
#include "core/mailprovider/imap/provider.h"
#include "testing/fake_gmail/fake_gmail.h"

namespace kestiva::mailprovider::factory {
namespace {

using FactoryTest = FactoryFixture;

enum class Cred {
  kNone,
  kPassword,
  kPasswordOtherCase,
  kPasswordEmpty,
  kGoogleOAuth,
  kMicrosoftOAuth,
  kOAuthNoRefresh
};

TEST_F(FactoryTest, SelectionTable) {
  struct Case {
    const char* name;
    std::string provider;
    std::string email;
    std::string transport;
    Cred cred;
    std::string want;  // "imap", "gmail", or the error text it must contain
    const Error* want_is = nullptr;
  };
  const Case cases[] = {
      {"password IMAP", "imap", "a@example.org", "", Cred::kPassword, "imap"},
      {"empty provider at a Google domain is Gmail over IMAP", "", "b@gmail.com", "", Cred::kPassword, "imap"},
      {"Gmail with OAuth is the Gmail API provider", "gmail", "c@gmail.com", "", Cred::kGoogleOAuth, "gmail"},
      {"generic IMAP at a Google domain with OAuth is Gmail", "other", "d@googlemail.com", "", Cred::kGoogleOAuth,
       "gmail"},
      {"Outlook OAuth over Graph", "outlook", "e@outlook.com", "graph_api", Cred::kMicrosoftOAuth,
       "the Microsoft Graph provider for e@outlook.com is not available in this build", &ErrProviderUnavailable},
      {"Outlook OAuth with no transport set goes to Graph", "outlook", "f@outlook.com", "", Cred::kMicrosoftOAuth,
       "Microsoft Graph provider", &ErrProviderUnavailable},
      {"Outlook OAuth pinned to IMAP", "outlook", "g@hotmail.com", "imap", Cred::kMicrosoftOAuth, "imap"},
      {"Outlook with a password", "outlook", "h@live.com", "graph_api", Cred::kPassword, "imap"},
      {"iCloud refuses OAuth", "icloud", "i@icloud.com", "", Cred::kGoogleOAuth,
       "mailprovider/factory: provider \"icloud\" does not support oauth2"},
      {"iCloud stays iCloud at a Google address", "icloud", "j@gmail.com", "", Cred::kPassword, "imap"},
      {"auth type in another case is a password", "imap", "k@example.org", "", Cred::kPasswordOtherCase, "imap"},
      {"unknown provider", "exchange", "l@example.org", "", Cred::kPassword,
       "mailprovider/factory: unsupported provider \"exchange\" for account l@example.org"},
      {"unknown provider at a consumer domain is sniffed", "exchange", "m@me.com", "", Cred::kPassword, "imap"},
      {"no credential row", "imap", "n@example.org", "", Cred::kNone, "n@example.org: this device holds no",
       &ErrNoDeviceCredential},
      {"empty password", "imap", "o@example.org", "", Cred::kPasswordEmpty,
       "o@example.org: no password stored: this device", &ErrNoDeviceCredential},
      {"OAuth without a refresh token", "outlook", "p@outlook.com", "imap", Cred::kOAuthNoRefresh,
       "p@outlook.com: no refresh token: this device", &ErrNoDeviceCredential},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = AddAccount(c.email, c.provider, c.transport);
    switch (c.cred) {
      case Cred::kNone:
        break;
      case Cred::kPassword:
        ASSERT_OK(db::CreateAccountCredential(*db_, id, "password", Seal("pw"), std::nullopt, std::nullopt));
        break;
      case Cred::kPasswordOtherCase:
        ASSERT_OK(db::CreateAccountCredential(*db_, id, "OAuth2", Seal("pw"), std::nullopt, std::nullopt));
        break;
      case Cred::kPasswordEmpty:
        ASSERT_OK(db::CreateAccountCredential(*db_, id, "password", std::string(), std::nullopt, std::nullopt));
        break;
      case Cred::kGoogleOAuth:
        StoreOAuth(id, "rt", "at", TimePoint{}, "google");
        break;
      case Cred::kMicrosoftOAuth:
        StoreOAuth(id, "rt", "at", TimePoint{}, "microsoft");
        break;
      case Cred::kOAuthNoRefresh:
        ASSERT_OK(db::CreateAccountCredential(*db_, id, "oauth2", std::nullopt, Seal("at"), std::nullopt));
        break;
    }
    auto got = NewForAccount(db_, id);
    if (c.want == "imap") {
      ASSERT_OK(got);
      EXPECT_NE(dynamic_cast<imap::Provider*>(got->get()), nullptr);
      continue;
    }
    if (c.want == "gmail") {
      ASSERT_OK(got);
      auto* g = dynamic_cast<gmailapi::Provider*>(got->get());
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(g->email(), c.email);
      EXPECT_EQ(g->lim(), gmailapi::limiterFor(c.email));  // shared per address
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
    if (c.want_is) {
      EXPECT_TRUE(Is(got.error(), *c.want_is));
    }
  }
  auto missing = NewForAccount(db_, 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("get account: ", 0), 0u) << missing.error().Message();
}

// A Gmail account built by the factory speaks to the API with the tokens of
// its stored grant, and a token refused by Gmail is replaced through the
// account's refresher.
TEST_F(FactoryTest, GmailProviderUsesTheAccountsGrant) {
  auto gmail = testing::FakeGmailServer::Start("g@gmail.com");
  ASSERT_OK(gmail);
  auto& fake_gmail = **gmail;
  fake_gmail.AcceptTokensWhere([this](const std::string& t) { return fake_->IsValidAccessToken(t); });
  std::string hex = fake_gmail.AddMessage("From: a@example.org\r\nSubject: hello\r\nMessage-ID: <h@x>\r\n\r\nbody\r\n",
                                          {"INBOX", "UNREAD"});
  SetGmailAPIRootForTesting(fake_gmail.BaseURL());

  int64_t id = AddAccount("g@gmail.com", "gmail");
  StoreOAuth(id, fake_->IssueRefreshToken(oauth::kDefaultGoogleClientID), "", TimePoint{}, "google");
  auto built = NewForAccount(db_, id);
  ASSERT_OK(built);
  MailProvider& p = **built;
  Context ctx;
  ASSERT_OK(p.Connect(ctx));
  auto ids = p.ListAllMessageIDs(ctx, "INBOX");
  ASSERT_OK(ids);
  ASSERT_EQ(ids->size(), 1u);

  // Gmail stops taking the token in use: one forced refresh gets a new one.
  auto* auth = dynamic_cast<AuthFailedReporter*>(&p);
  ASSERT_NE(auth, nullptr);
  auto token = GetAccessToken(ctx, db_, id);
  ASSERT_OK(token);
  fake_gmail.RevokeToken(*token);
  ASSERT_OK(p.MarkRead(ctx, "INBOX", (*ids)[0], true));
  EXPECT_EQ(fake_gmail.Calls("users.messages.modify"), 2);  // refused, then sent with the new token
  EXPECT_FALSE(auth->AuthFailed());
  EXPECT_EQ(fake_gmail.LabelsOf(hex), std::vector<std::string>{"INBOX"});
  SetGmailAPIRootForTesting(gmailapi::kDefaultAPIRoot);
}

TEST(FactoryCapabilities, Table) {
  struct Case {
    std::string provider, email, transport;
    std::optional<std::string> auth;
    bool labels, auto_sent;
    int64_t limit;
  };
  const Case cases[] = {
      {"imap", "a@example.org", "", std::nullopt, false, false, 26214400},
      {"exchange", "a@example.org", "", std::nullopt, false, false, 26214400},
      {"icloud", "a@icloud.com", "", std::nullopt, false, false, 20971520},
      {"", "a@gmail.com", "", std::nullopt, true, true, 26214400},
      {"outlook", "a@outlook.com", "graph_api", std::nullopt, false, true, 26214400},
      {"outlook", "a@outlook.com", "imap", std::string("oauth2"), false, false, 26214400},
      {"outlook", "a@outlook.com", "", std::string("oauth2"), false, true, 26214400},
      {"outlook", "a@outlook.com", "", std::string("password"), false, false, 26214400},
  };
  for (const Case& c : cases) {
    db::Account a;
    a.Provider = c.provider;
    a.Email = c.email;
    a.SyncTransport = c.transport;
    a.AuthMethod = c.auth;
    Capabilities got = CapabilitiesFor(&a);
    EXPECT_EQ(got.Labels, c.labels) << c.provider << " " << c.transport;
    EXPECT_EQ(got.SMTPAutoSent, c.auto_sent) << c.provider << " " << c.transport;
    EXPECT_EQ(got.MaxAttachmentBytes, c.limit) << c.provider;
  }
}

TEST(FactorySniff, WholeDomainsOnly) {
  EXPECT_EQ(SniffProviderFromEmail("X@GMAIL.COM"), "gmail");
  EXPECT_EQ(SniffProviderFromEmail("x@mac.com"), "icloud");
  EXPECT_EQ(SniffProviderFromEmail("x@msn.com"), "outlook");
  EXPECT_EQ(SniffProviderFromEmail("x@notgmail.com"), "");
  EXPECT_EQ(SniffProviderFromEmail("gmail.com"), "");
  EXPECT_EQ(SniffProviderFromEmail("x@gmail.com.evil.example"), "");
}

TEST(FactoryRegistryDeathTest, MisuseStopsTheProcess) {
  auto noop = [](const BuildContext&) -> Result<std::unique_ptr<MailProvider>> { return Fail(Error::New("x")); };
  EXPECT_DEATH(Register(ProviderDescriptor{"x", {}, {}, {}, nullptr}), "nil Construct for x");
  EXPECT_DEATH(Register(ProviderDescriptor{"", {}, {}, {}, noop}), "empty Name");
  EXPECT_DEATH(Register(ProviderDescriptor{"GMAIL", {}, {}, {}, noop}), "duplicate descriptor for gmail");
  EXPECT_DEATH(Register(ProviderDescriptor{"new", {"Other"}, {}, {}, noop}), "alias other collides");
}

}  // namespace
}  // namespace kestiva::mailprovider::factory

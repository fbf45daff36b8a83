#include "core/mailprovider/factory/factory.h"

#include "core/encryption/base64.h"
#include "core/mailprovider/factory/fixture_test.h"
#include "core/mailprovider/factory/token_refresher.h"
#include "core/mailprovider/gmailapi/provider.h"
#include "core/graphlimit/governor.h"
#include "core/mailprovider/graph/provider.h"
#include "core/mailprovider/imap/provider.h"
#include "testing/fake_gmail/fake_gmail.h"
#include "testing/fake_graph/fake_graph.h"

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
      {"Outlook OAuth over Graph", "outlook", "e@outlook.com", "graph_api", Cred::kMicrosoftOAuth, "graph"},
      {"Outlook OAuth with no transport set goes to Graph", "outlook", "f@outlook.com", "", Cred::kMicrosoftOAuth,
       "graph"},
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
    if (c.want == "graph") {
      ASSERT_OK(got);
      auto* g = dynamic_cast<graph::Provider*>(got->get());
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(g->email(), c.email);
      EXPECT_EQ(g->governor(), graphlimit::For(c.email));  // shared per address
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
  fake_gmail.AcceptTokensWhere(fake_->AccessTokenCheck());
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

// A Microsoft account built by the factory lists, keeps step through the
// mailbox delta, mutates and sends a 20 MB attachment through an upload
// session with the tokens of its stored grant; a send whose answer is lost
// after delivery is not delivered twice when the drainer retries it.
TEST_F(FactoryTest, GraphProviderUsesTheAccountsGrant) {
  auto started = testing::FakeGraphServer::Start();
  ASSERT_OK(started);
  auto& fake_graph = **started;
  fake_graph.AcceptTokensWhere(fake_->AccessTokenCheck());
  testing::FakeGraphServer::Message m;
  m.subject = "hello";
  m.internet_message_id = "<h@x>";
  std::string first = fake_graph.AddMessage(m);
  SetGraphRootForTesting(fake_graph.BaseURL());

  int64_t id = AddAccount("o@outlook.com", "outlook", "graph_api");
  StoreOAuth(id, fake_->IssueRefreshToken(oauth::kDefaultMicrosoftClientID), "", TimePoint{}, "microsoft");
  auto built = NewForAccount(db_, id);
  ASSERT_OK(built);
  MailProvider& p = **built;
  Context ctx;
  ASSERT_OK(p.Connect(ctx));
  auto listed = p.ListRecentMessages(ctx, "INBOX", 0);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().Subject, "hello");

  auto* delta = dynamic_cast<boundedMailboxDeltaSource*>(&p);
  auto* cursor_source = dynamic_cast<mailboxDeltaSource*>(&p);
  ASSERT_NE(delta, nullptr);
  ASSERT_NE(cursor_source, nullptr);
  auto cursor = cursor_source->MailboxCursor(ctx);
  ASSERT_OK(cursor);
  m.subject = "second";
  m.internet_message_id = "<s@x>";
  std::string second = fake_graph.AddMessage(m);
  auto changes = delta->MailboxChangesSinceBounded(ctx, *cursor, 500);
  ASSERT_OK(changes);
  ASSERT_EQ(changes->Changed.size(), 1u);
  Error err;
  auto fetched = p.FetchByMessageIDs(ctx, "", changes->Changed, &err);
  ASSERT_OK(err);
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].Subject, "second");
  EXPECT_EQ(fetched[0].Folders, std::vector<std::string>{"INBOX"});

  ASSERT_OK(p.MarkRead(ctx, "INBOX", listed->front().MessageID, true));
  EXPECT_TRUE(fake_graph.GetMessage(first)->is_read);
  auto moved = p.MoveMessage(ctx, "INBOX", fetched[0].MessageID, "Archive");
  ASSERT_OK(moved);
  EXPECT_EQ(fake_graph.GetMessage(second)->folder_id, fake_graph.WellKnownID("archive"));

  std::string data(20 * 1024 * 1024, 'd');
  // Base64 in lines of 76 characters, as mailers write it.
  std::string flat = encryption::Base64Encode(data), b64;
  for (size_t i = 0; i < flat.size(); i += 76) b64 += flat.substr(i, 76) + "\r\n";
  std::string raw = "From: o@outlook.com\r\nTo: bob@example.com\r\nSubject: big\r\nMessage-ID: <big@x>\r\n"
                    "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\n"
                    "See attached.\r\n--B\r\nContent-Type: application/octet-stream\r\n"
                    "Content-Disposition: attachment; filename=big.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                    b64 + "--B--\r\n";
  // The service sends, then the answer to /send is lost.
  fake_graph.FailNext("POST", "/me/messages/", testing::FakeGraphServer::Scripted{503, {}, "", true, true});
  auto sent = p.SendMessage(ctx, {"bob@example.com"}, raw, "big@x", "");
  auto again = p.SendMessage(ctx, {"bob@example.com"}, raw, "big@x", "");
  ASSERT_OK(again);
  (void)sent;  // either outcome is fine; the retry decides
  ASSERT_EQ(fake_graph.SentIDs().size(), 1u);
  auto out = fake_graph.GetMessage(fake_graph.SentIDs()[0]);
  ASSERT_EQ(out->attachments.size(), 1u);
  EXPECT_EQ(out->attachments[0].data, data);
  for (const auto& r : fake_graph.Requests()) {
    if (r.method == "PUT") {
      EXPECT_EQ(r.authorization, "");
    }
  }
  SetGraphRootForTesting(graph::ProviderOptions{}.base_url);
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

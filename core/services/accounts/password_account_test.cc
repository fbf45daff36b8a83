// A password account set up the way the page does it, against real peers:
// the servers guessed by autoconfiguration from a loopback HTTPS server,
// the login checked at a throwaway Dovecot, the account stored, and the
// stored settings then used to log in to Dovecot and to send through the
// SMTP test server. Also the failures the set-up screens show, and new
// passwords for an existing account.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/base/assert_ok.h"
#include "core/db/crossdevice/groups.h"
#include "core/db/testing/store_fixture_test.h"
#include "core/encryption/aes.h"
#include "core/net/http_server.h"
#include "core/netguard/netguard.h"
#include "core/services/accounts/account_service.h"
#include "core/services/autoconfig/autoconfig.h"
#include "core/smtp/smtp_client.h"
#include "testing/dovecot.h"
#include "testing/loopback.h"
#include "testing/smtp_server.h"
#include "testing/tempdir.h"
#include "testing/tls.h"

namespace kestiva::services::accounts {
namespace {

using ::testing::HasSubstr;

constexpr char kUser[] = "alice@example.test";
constexpr char kPassword[] = "secret";

class PasswordAccountTest : public db::StoreTest {
 protected:
  static void SetUpTestSuite() {
    netguard::SetAllowPrivateForTesting(true);
    auto d = kestiva::testing::Dovecot::Start({{kUser, kPassword}});
    ASSERT_TRUE(d) << d.error().Message();
    dovecot_ = d->release();
    kestiva::testing::SmtpServerOptions so;
    so.require_auth = true;
    so.user = kUser;
    so.password = kPassword;
    auto s = kestiva::testing::SmtpServer::Start(so);
    ASSERT_TRUE(s) << s.error().Message();
    smtp_ = s->release();
    std::string ca = smtp_->ca_file();
    smtp::SetTLSConfigFor([ca](const std::string& host) { return smtp::TLSConfig{host, ca}; });
  }
  static void TearDownTestSuite() {
    delete smtp_;
    delete dovecot_;
    smtp_ = nullptr;
    dovecot_ = nullptr;
  }
  void SetUp() override {
    StoreTest::SetUp();
    netguard::SetAllowPrivateForTesting(true);
    auto g = db::CreateAccountGroup(db(), {"Personal", std::nullopt, std::nullopt, 1});
    ASSERT_OK(g);
    group_ = g->ID;
    svc_.DB = db_;
    svc_.IMAPOptions.ca_file = dovecot_->ca_file();
    imap_.DB = db_;
    imap_.IMAPOptions.ca_file = dovecot_->ca_file();
  }
  void TearDown() override {
    netguard::SetAllowPrivateForTesting(true);
    StoreTest::TearDown();
  }

  // The page's form as filled from an autoconfiguration answer.
  db::NewAccount FormFrom(const wire::AutoconfigResult& r) {
    db::NewAccount a;
    a.GroupID = group_;
    a.Email = kUser;
    a.Provider = "imap";
    a.IMAPHost = r.IMAPHost;
    a.IMAPPort = r.IMAPPort;
    a.SMTPHost = r.SMTPHost;
    a.SMTPPort = r.SMTPPort;
    a.AuthMethod = "password";
    return a;
  }

  // The form filled in by hand with the loopback servers.
  db::NewAccount HandForm(int64_t smtp_port) {
    db::NewAccount a;
    a.GroupID = group_;
    a.Email = kUser;
    a.Provider = "imap";
    a.IMAPHost = "127.0.0.1";
    a.IMAPPort = dovecot_->imaps_port();
    a.SMTPHost = "127.0.0.1";
    a.SMTPPort = smtp_port;
    return a;
  }

  static kestiva::testing::Dovecot* dovecot_;
  static kestiva::testing::SmtpServer* smtp_;
  int64_t group_ = 0;
  AccountService svc_;
  autoconfig::IMAPService imap_;
};
kestiva::testing::Dovecot* PasswordAccountTest::dovecot_ = nullptr;
kestiva::testing::SmtpServer* PasswordAccountTest::smtp_ = nullptr;

TEST_F(PasswordAccountTest, FromAutoconfigurationToAStoredAccountThatLogsInAndSends) {
  // The mail domain's configuration host, on loopback over HTTPS.
  kestiva::testing::TempDir dir("kestiva-autoconfig");
  auto cert = kestiva::testing::MakeTestCert(dir.path());
  ASSERT_OK(cert);
  std::string doc =
      "<?xml version=\"1.0\"?><clientConfig version=\"1.1\"><emailProvider id=\"example.test\">"
      "<incomingServer type=\"imap\"><hostname>127.0.0.1</hostname><port>" +
      std::to_string(dovecot_->imaps_port()) +
      "</port><socketType>SSL</socketType></incomingServer>"
      "<outgoingServer type=\"smtp\"><hostname>127.0.0.1</hostname><port>" +
      std::to_string(smtp_->port()) +
      "</port><socketType>STARTTLS</socketType></outgoingServer></emailProvider></clientConfig>";
  net::HttpServerOptions ho;
  ho.tls_cert_file = cert->cert_file;
  ho.tls_key_file = cert->key_file;
  auto http = net::HttpServer::Start(ho, [&](net::ServerRequest& r, net::ResponseWriter& w) {
    if (r.path != "/example.test/mail/config-v1.1.xml") {
      w.SetStatus(404);
      return;
    }
    w.SetHeader("Content-Type", "application/xml");
    Ignore(w.Write(doc));
  });
  ASSERT_OK(http);
  autoconfig::AutoconfigService::Options ao;
  ao.http.ca_file = cert->ca_file;
  ao.domain_url = "https://127.0.0.1:" + std::to_string((*http)->port()) + "/{domain}/mail/config-v1.1.xml";
  ao.ispdb_base = "https://127.0.0.1:1";
  autoconfig::AutoconfigService lookup(ao);

  auto found = lookup.LookupAutoconfig(kUser);
  ASSERT_OK(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->Source, "domain-autoconfig");
  db::NewAccount form = FormFrom(**found);

  // The page checks the login, then creates the account.
  ASSERT_OK(imap_.CheckIMAPConnectionAtHost(Context(), form.IMAPHost, form.IMAPPort, kUser, kPassword));
  auto tested = imap_.TestIMAPConnectionAtHost(Context(), form.IMAPHost, form.IMAPPort, kUser, kPassword);
  EXPECT_TRUE(tested.Success) << tested.Message;
  ASSERT_TRUE(tested.Folders);
  EXPECT_GE(tested.Folders->size(), 6u);
  auto created =
      svc_.CreateAccountWithCredentials("password", std::string(kPassword), std::nullopt, std::nullopt, form);
  ASSERT_OK(created);

  // What was stored is enough to reach both servers.
  auto stored = db::GetAccountByEmail(db(), kUser);
  ASSERT_OK(stored);
  EXPECT_EQ(stored->IMAPPort, dovecot_->imaps_port());
  EXPECT_EQ(stored->SMTPPort.value_or(0), smtp_->port());
  auto cred = db::GetAccountCredential(db(), stored->ID);
  ASSERT_OK(cred);
  auto password = encryption::Decrypt(cred->PasswordEncrypted.value_or(""));
  ASSERT_OK(password);
  ASSERT_OK(imap::CheckConnectionAtHost(Context(), stored->IMAPHost, static_cast<uint16_t>(stored->IMAPPort),
                                        stored->Email, *password, {dovecot_->ca_file()}));
  auto stats = imap_.GetAccountFolderStats(Context(), kUser);
  ASSERT_OK(stats);
  EXPECT_GE(stats->size(), 6u);
  const std::string message = "From: alice@example.test\r\nTo: bob@example.test\r\nSubject: hi\r\n\r\nhello\r\n";
  ASSERT_OK(smtp::Send(Context(), *stored->SMTPHost, static_cast<int>(*stored->SMTPPort), stored->Email, *password,
                       {"bob@example.test"}, message));
  ASSERT_TRUE(smtp_->WaitForMessages(1, std::chrono::seconds(10)));
  EXPECT_EQ(smtp_->Received().back().mail_from, kUser);
}

TEST_F(PasswordAccountTest, TheSetUpScreensFailuresKeepTheirTexts) {
  auto free_ports = kestiva::testing::PickFreePorts(1);
  ASSERT_OK(free_ports);
  int64_t closed = (*free_ports)[0];

  Error wrong = imap_.CheckIMAPConnectionAtHost(Context(), "127.0.0.1", dovecot_->imaps_port(), kUser, "wrong");
  EXPECT_EQ(wrong.Message().rfind("failed to login: imap: NO", 0), 0u) << wrong.Message();
  auto wrong_test = imap_.TestIMAPConnectionAtHost(Context(), "127.0.0.1", dovecot_->imaps_port(), kUser, "wrong");
  EXPECT_FALSE(wrong_test.Success);
  EXPECT_EQ(wrong_test.Message.rfind("failed to login: imap: NO", 0), 0u) << wrong_test.Message;

  Error unreachable = imap_.CheckIMAPConnectionAtHost(Context(), "127.0.0.1", closed, kUser, kPassword);
  EXPECT_EQ(unreachable.Message().rfind("failed to connect to IMAP server: ", 0), 0u) << unreachable.Message();
  EXPECT_EQ(imap_.CheckIMAPConnectionAtHost(Context(), "127.0.0.1", 0, kUser, kPassword).Message(), "invalid port 0");

  netguard::SetAllowPrivateForTesting(false);
  const std::string not_public = "Kestiva only connects to public mail servers.";
  EXPECT_EQ(imap_.CheckIMAPConnectionAtHost(Context(), "127.0.0.1", dovecot_->imaps_port(), kUser, kPassword).Message(),
            not_public);
  EXPECT_EQ(imap_.TestIMAPConnectionAtHost(Context(), "10.0.0.8", 993, kUser, kPassword).Message, not_public);
  db::NewAccount form;
  form.GroupID = group_;
  form.Email = kUser;
  form.Provider = "imap";
  form.IMAPHost = "127.0.0.1";
  form.IMAPPort = dovecot_->imaps_port();
  auto refused =
      svc_.CreateAccountWithCredentials("password", std::string(kPassword), std::nullopt, std::nullopt, form);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), not_public);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM accounts"), 0);
}

TEST_F(PasswordAccountTest, NewPasswordsAreProvedBeforeTheyAreStored) {
  db::NewAccount form = HandForm(smtp_->port());
  svc_.CheckSendLogin = [](const Context&, const std::string&, int, const std::string&, const std::string&) {
    return Error();  // the stored "old one" is no password the server knows
  };
  auto a = svc_.CreateAccountWithCredentials("app_password", std::string("old one"), std::nullopt, std::nullopt, form);
  ASSERT_OK(a);
  auto sealed_before = db::GetAccountCredential(db(), a->ID)->PasswordEncrypted;

  svc_.CheckSendLogin = nullptr;
  Error bad = svc_.ReconnectPasswordAccount(Context(), a->ID, "wrong");
  EXPECT_EQ(bad.Message().rfind("failed to login: imap: NO", 0), 0u) << bad.Message();
  EXPECT_EQ(db::GetAccountCredential(db(), a->ID)->PasswordEncrypted, sealed_before);

  // Surrounding blanks are not part of the password.
  ASSERT_OK(svc_.ReconnectPasswordAccount(Context(), a->ID, "  secret \t"));
  auto cred = db::GetAccountCredential(db(), a->ID);
  EXPECT_EQ(cred->AuthType, "app_password");
  EXPECT_EQ(*encryption::Decrypt(*cred->PasswordEncrypted), kPassword);
  EXPECT_THAT(cred->PasswordEncrypted.value_or(""), ::testing::Not(HasSubstr(kPassword)));
}

// An account this computer holds only from the sync server's record, which
// another device has since withdrawn: it has the IMAP server the record
// named and no SMTP server, sign-in or session. Signing in here proves the
// password at the servers the form gives before anything is stored.
TEST_F(PasswordAccountTest, AnAccountWithoutASignInHereTakesOneOnlyOnceItIsProved) {
  auto made = db::UpsertCloudAccountAuth(db(), kUser, "imap", group_, "127.0.0.1", dovecot_->imaps_port(), "", "");
  ASSERT_OK(made);
  ASSERT_OK(db::DeprovisionCloudAccount(db(), kUser));
  const int64_t imap = dovecot_->imaps_port(), smtp = smtp_->port();
  auto unchanged = [&] {
    auto a = db::GetAccount(db(), *made);
    return a && a->AuthMethod == "cloud" && !a->IsActive && !a->SyncEnabled && !a->SMTPHost &&
           !db::AccountHasCredential(db(), *made).value_or(true);
  };
  struct Refused {
    const char* name;
    std::string password, smtp_host;
    const char* said;  // the start of the error
  };
  // What failed for want of a sign-in here may go once it holds one.
  std::vector<int64_t> signed_in;
  svc_.SignedInAgain = [&](int64_t id) { signed_in.push_back(id); };
  const Refused refused[] = {{"wrong password", "wrong", "127.0.0.1", "failed to login: imap: NO"},
                             {"no SMTP server", kPassword, " ", "an SMTP server is required"},
                             {"no password", " ", "127.0.0.1", "password required"}};
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    Error err = svc_.SignInHere(Context(), *made, r.password, "127.0.0.1", imap, r.smtp_host, smtp);
    EXPECT_EQ(err.Message().rfind(r.said, 0), 0u) << err.Message();
    EXPECT_TRUE(unchanged());
  }

  EXPECT_TRUE(signed_in.empty()) << "no sign-in was stored";
  ASSERT_OK(svc_.SignInHere(Context(), *made, kPassword, "127.0.0.1", imap, "127.0.0.1", smtp));
  EXPECT_EQ(signed_in, std::vector<int64_t>{*made});
  auto a = db::GetAccount(db(), *made);
  ASSERT_OK(a);
  EXPECT_EQ(a->AuthMethod.value_or(""), "password");
  EXPECT_TRUE(a->IsActive);
  EXPECT_TRUE(a->SyncEnabled);
  EXPECT_EQ(a->SMTPHost.value_or(""), "127.0.0.1");
  EXPECT_EQ(a->SMTPPort.value_or(0), smtp);
  auto cred = db::GetAccountCredential(db(), *made);
  ASSERT_OK(cred);
  EXPECT_EQ(cred->AuthType, "password");
  EXPECT_EQ(*encryption::Decrypt(*cred->PasswordEncrypted), kPassword);
}

// New server names and ports are proved with the stored password at the
// real servers before they replace the old ones; a mistake leaves the
// account as it was.
TEST_F(PasswordAccountTest, ServersAreChangedOnlyToOnesThatTakeTheStoredPassword) {
  auto free_ports = kestiva::testing::PickFreePorts(1);
  ASSERT_OK(free_ports);
  const int64_t closed = (*free_ports)[0];
  // Set up while the IMAP server was still at another port.
  db::NewAccount form = HandForm(smtp_->port());
  form.IMAPPort = closed;
  svc_.CheckPasswordLogin = [](const Context&, const std::string&, uint16_t, const std::string&, const std::string&) {
    return Error();
  };
  auto a = svc_.CreateAccountWithCredentials("password", std::string(kPassword), std::nullopt, std::nullopt, form);
  ASSERT_OK(a);
  svc_.CheckPasswordLogin = nullptr;

  struct Case {
    const char* name;
    std::string imap_host;
    int64_t imap_port;
    std::string smtp_host;
    int64_t smtp_port;
    std::string want_prefix;  // empty: the change is stored
  } cases[] = {
      {"no IMAP server", " ", dovecot_->imaps_port(), "127.0.0.1", smtp_->port(), "an IMAP server is required"},
      {"no SMTP server", "127.0.0.1", dovecot_->imaps_port(), "", smtp_->port(), "an SMTP server is required"},
      {"port 0", "127.0.0.1", 0, "127.0.0.1", smtp_->port(), "a port is a number from 1 to 65535"},
      {"nothing at the IMAP port", "127.0.0.1", closed, "127.0.0.1", smtp_->port(), "failed to connect to IMAP server"},
      {"nothing at the SMTP port", "127.0.0.1", dovecot_->imaps_port(), "127.0.0.1", closed, "smtp dial: "},
      {"the right servers", " 127.0.0.1 ", dovecot_->imaps_port(), "127.0.0.1", smtp_->port(), ""},
  };
  for (const auto& c : cases) {
    Error err = svc_.UpdateAccountServers(Context(), a->ID, c.imap_host, c.imap_port, c.smtp_host, c.smtp_port);
    auto stored = db::GetAccount(db(), a->ID);
    ASSERT_OK(stored);
    if (!c.want_prefix.empty()) {
      EXPECT_EQ(err.Message().rfind(c.want_prefix, 0), 0u) << c.name << ": " << err.Message();
      EXPECT_EQ(stored->IMAPPort, closed) << c.name << ": nothing changed";
      continue;
    }
    ASSERT_OK(err);
    EXPECT_EQ(stored->IMAPHost, "127.0.0.1");
    EXPECT_EQ(stored->IMAPPort, dovecot_->imaps_port());
    EXPECT_EQ(stored->SMTPPort.value_or(0), smtp_->port());
  }

  // A Google account's servers are the provider's.
  db::NewAccount g;
  g.GroupID = group_;
  g.Email = "g@gmail.com";
  g.Provider = "gmail";
  g.IMAPHost = "imap.gmail.com";
  g.IMAPPort = 993;
  g.AuthMethod = "oauth2";
  auto gmail = db::CreateAccount(db(), g);
  ASSERT_OK(gmail);
  EXPECT_EQ(svc_.UpdateAccountServers(Context(), gmail->ID, "127.0.0.1", 993, "127.0.0.1", 587).Message(),
            "account g@gmail.com signs in with Google, whose mail servers are fixed");
}

// A closed SMTP port or an SMTP server that refuses the password is found
// before the account is stored (and before a new password replaces the old
// one), in the words a send would fail with.
TEST_F(PasswordAccountTest, TheSMTPServerIsProvedBeforeAnythingIsStored) {
  kestiva::testing::SmtpServerOptions so;
  so.require_auth = true;
  so.user = kUser;
  so.password = "the server's own";
  auto refusing = kestiva::testing::SmtpServer::Start(so);
  ASSERT_TRUE(refusing) << refusing.error().Message();
  // One trust bundle for both test servers.
  kestiva::testing::TempDir dir("kestiva-smtp-cas");
  const std::string cas = dir.path() + "/cas.pem";
  {
    std::ifstream a(smtp_->ca_file()), b((*refusing)->ca_file());
    std::ofstream out(cas);
    out << a.rdbuf() << b.rdbuf();
  }
  smtp::SetTLSConfigFor([cas](const std::string& host) { return smtp::TLSConfig{host, cas}; });
  auto free_ports = kestiva::testing::PickFreePorts(1);
  ASSERT_OK(free_ports);
  const size_t mails_before = smtp_->Received().size();

  struct Case {
    const char* name;
    int smtp_port;
    std::string want_prefix;
  } cases[] = {
      {"closed port", (*free_ports)[0], "smtp dial: "},
      {"password refused", (*refusing)->port(), "smtp auth: 535 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::NewAccount form = HandForm(c.smtp_port);
    ASSERT_OK(imap_.CheckIMAPConnectionAtHost(Context(), form.IMAPHost, form.IMAPPort, kUser, kPassword));
    auto created =
        svc_.CreateAccountWithCredentials("password", std::string(kPassword), std::nullopt, std::nullopt, form);
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().Message().starts_with(c.want_prefix)) << created.error().Message();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM accounts"), 0);
  }

  // An account whose SMTP server stopped taking its password: a new
  // password that only the IMAP server takes is not stored.
  db::NewAccount form = HandForm(smtp_->port());
  auto a = svc_.CreateAccountWithCredentials("password", std::string(kPassword), std::nullopt, std::nullopt, form);
  ASSERT_OK(a);
  ASSERT_OK(db().Exec("UPDATE accounts SET smtp_port = ? WHERE id = ?", {(*refusing)->port(), a->ID}));
  auto sealed_before = db::GetAccountCredential(db(), a->ID)->PasswordEncrypted;
  Error err = svc_.ReconnectPasswordAccount(Context(), a->ID, kPassword);
  EXPECT_TRUE(Is(err, smtp::ErrAuthRefused)) << err.Message();
  EXPECT_EQ(db::GetAccountCredential(db(), a->ID)->PasswordEncrypted, sealed_before);
  EXPECT_TRUE((*refusing)->Received().empty());
  EXPECT_EQ(smtp_->Received().size(), mails_before) << "a check sends no mail";

  std::string ca = smtp_->ca_file();
  smtp::SetTLSConfigFor([ca](const std::string& host) { return smtp::TLSConfig{host, ca}; });
}

}  // namespace
}  // namespace kestiva::services::accounts

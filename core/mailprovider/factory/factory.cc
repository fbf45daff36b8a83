// The provider registry and NewForAccount.
#include "core/mailprovider/factory/factory.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/sqlite/sqlite.h"
#include "core/encryption/aes.h"
#include "core/mailprovider/factory/internal.h"
#include "core/mailprovider/factory/token_refresher.h"
#include "core/mailprovider/gmailapi/provider.h"
#include "core/mailprovider/graph/provider.h"
#include "core/mailprovider/imap/provider.h"
#include "core/smtp/smtp_client.h"

namespace kestiva::mailprovider::factory {

// NewForAccount wraps this both when the account has no credential row and when the row has no
// password, so callers can treat the two alike.
const Error ErrNoDeviceCredential = Error::New("this device holds no sign-in credential for the account");
const Error ErrProviderUnavailable = Error::New("provider not available in this build");

namespace {

// Ends the process on a bad registration. The message goes to the log and to stderr before the
// abort.
[[noreturn]] void Die(const std::string& message) {
  Logf("%s", message.c_str());
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// Keys are lower-cased names and aliases, each holding its own copy of the descriptor.
struct Registry {
  std::shared_mutex mu;  // guards by_key
  std::map<std::string, ProviderDescriptor> by_key;
};

// The caller holds mu exclusively, or, as in TheRegistry, is the only one that can reach r yet. A
// missing constructor, an empty name or a key already taken ends the process.
void RegisterLocked(Registry& r, ProviderDescriptor d) {
  if (!d.Construct) Die("mailprovider/factory: Register called with nil Construct for " + d.Name);
  if (d.Name.empty()) Die("mailprovider/factory: Register called with empty Name");
  std::string name = ToLowerASCII(d.Name);
  if (r.by_key.count(name)) Die("mailprovider/factory: duplicate descriptor for " + name);
  for (const auto& alias : d.Aliases) {
    std::string a = ToLowerASCII(alias);
    if (r.by_key.count(a)) Die("mailprovider/factory: alias " + a + " collides with existing registration");
  }
  r.by_key[name] = d;
  // An alias entry keeps the main Name, so looking up "other" gives a descriptor named "imap".
  // DescriptorFor relies on this when it compares names.
  for (const auto& alias : d.Aliases) r.by_key[ToLowerASCII(alias)] = d;
}

// Built on first use with the built-in providers already in it; C++ runs the initializer of a
// local static once even when threads race here. The registry is never deleted, so it stays usable
// while other statics are being destroyed.
Registry& TheRegistry() {
  static Registry* r = [] {
    auto* reg = new Registry();
    // The empty alias makes an account with no provider set resolve to plain IMAP.
    RegisterLocked(*reg, ProviderDescriptor{"imap", {"other", ""}, {"password"}, {}, ConstructIMAP});
    RegisterLocked(*reg,
                   ProviderDescriptor{"icloud", {}, {"password"}, {false, false, false, 20971520}, ConstructIMAP});
    RegisterLocked(
        *reg, ProviderDescriptor{"gmail", {}, {"password", "oauth2"}, {true, true, true, 26214400}, ConstructGmail});
    RegisterLocked(*reg, ProviderDescriptor{"outlook", {}, {"password", "oauth2"}, {}, ConstructOutlook});
    return reg;
  }();
  return *r;
}

// The account's refresher as the Gmail provider asks for tokens: the plain
// token, the token with its expiry, and a forced refresh after a refusal.
class GmailRefresher : public gmailapi::TokenRefresher,
                       public gmailapi::ExpiringTokenRefresher,
                       public gmailapi::ForceRefresher {
 public:
  // The factory:: prefix is needed: inside this class the bare name TokenRefresher would find the
  // gmailapi base class.
  explicit GmailRefresher(std::shared_ptr<factory::TokenRefresher> r) : r_(std::move(r)) {}
  Result<std::string> AccessToken(const Context& ctx) override { return r_->AccessToken(ctx); }
  Result<TokenAndExpiry> AccessTokenWithExpiry(const Context& ctx) override {
    auto t = r_->AccessTokenWithExpiry(ctx);
    if (!t) return Fail(t.error());
    // The token and expiry are repacked because the provider's interface asks for its own result
    // type.
    return TokenAndExpiry{t->token, t->expiry};
  }
  Result<std::string> ForceRefresh(const Context& ctx) override { return r_->ForceRefresh(ctx); }

 private:
  std::shared_ptr<factory::TokenRefresher> r_;
};

std::mutex gmail_root_mu;  // guards gmail_root
// Read each time a Gmail API provider is built, so a changed root affects only providers built
// afterwards.
std::string gmail_root = gmailapi::kDefaultAPIRoot;

// The account's refresher as the Graph provider asks for tokens.
class GraphTokens : public graph::TokenSource, public graph::ForceRefresher {
 public:
  explicit GraphTokens(std::shared_ptr<factory::TokenRefresher> r) : r_(std::move(r)) {}
  Result<std::string> AccessToken(const Context& ctx) override { return r_->AccessToken(ctx); }
  Result<std::string> ForceRefresh(const Context& ctx) override { return r_->ForceRefresh(ctx); }

 private:
  std::shared_ptr<factory::TokenRefresher> r_;
};

std::mutex graph_root_mu;  // guards graph_root
std::string graph_root = graph::ProviderOptions{}.base_url;

bool EndsWithDomain(const std::string& address, std::string_view domain) {
  if (address.size() < domain.size() + 1) return false;
  return address.compare(address.size() - domain.size(), domain.size(), domain) == 0 &&
         address[address.size() - domain.size() - 1] == '@';
}

Error UnsupportedProvider(const db::Account* account) {
  if (!account) return Error::New("mailprovider/factory: nil account");
  return Errorf("mailprovider/factory: unsupported provider %s for account %s", Quote(account->Provider).c_str(),
                account->Email.c_str());
}

}  // namespace

bool ProviderDescriptor::supportsAuthType(std::string_view auth_type) const {
  // An empty list means no restriction, not that nothing is supported.
  if (AuthTypes.empty()) return true;
  for (const auto& t : AuthTypes) {
    if (EqualFoldASCII(t, auth_type)) return true;
  }
  return false;
}

void Register(ProviderDescriptor d) {
  // Fetching the registry first puts the built-ins in place, so registering a second "gmail" ends
  // the process whatever the call order.
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  RegisterLocked(r, std::move(d));
}

std::optional<ProviderDescriptor> Lookup(std::string_view name) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.by_key.find(ToLowerASCII(name));
  if (it == r.by_key.end()) return std::nullopt;
  // Returned as a copy, so the caller can use it after the lock is released and while others
  // register.
  return it->second;
}

std::string SniffProviderFromEmail(std::string_view address) {
  std::string a = ToLowerASCII(address);
  for (const char* d : {"gmail.com", "googlemail.com"}) {
    if (EndsWithDomain(a, d)) return "gmail";
  }
  for (const char* d : {"icloud.com", "me.com", "mac.com"}) {
    if (EndsWithDomain(a, d)) return "icloud";
  }
  for (const char* d : {"outlook.com", "hotmail.com", "live.com", "msn.com"}) {
    if (EndsWithDomain(a, d)) return "outlook";
  }
  return "";
}

std::optional<ProviderDescriptor> DescriptorFor(const db::Account* account) {
  if (!account) return std::nullopt;
  auto found = Lookup(account->Provider);
  std::string sniffed = SniffProviderFromEmail(account->Email);
  std::string key = ToLowerASCII(account->Provider);
  if (found && (key.empty() || key == "imap" || key == "other") && !sniffed.empty() && sniffed != found->Name) {
    // When the sniffed name is not registered, the generic descriptor found above is still used.
    if (auto s = Lookup(sniffed)) return s;
  }
  if (found) return found;
  if (!sniffed.empty()) return Lookup(sniffed);
  return std::nullopt;
}

// Starts from the descriptor's fixed capabilities and adjusts them for the account. An account
// that matches no descriptor, a null one included, gets the default values.
Capabilities CapabilitiesFor(const db::Account* account) {
  auto d = DescriptorFor(account);
  if (!d) return Capabilities{};
  Capabilities c = d->Capabilities;
  if (account->Provider == "outlook") {
    const std::string& transport = account->SyncTransport;
    // An oauth2 account with no transport set counts as Graph, in line with ConstructOutlook; one
    // set to "imap" keeps the descriptor's value.
    bool oauth = account->AuthMethod.value_or("") == "oauth2";
    // Mail sent over Graph lands in Sent by itself.
    if (transport == "graph_api" || (oauth && transport != "imap")) c.SMTPAutoSent = true;
  }
  return c;
}

// Also the fallback of ConstructGmail and ConstructOutlook, so it has to handle both passwords and
// OAuth.
Result<std::unique_ptr<MailProvider>> ConstructIMAP(const BuildContext& bc) {
  if (!bc.Account) return Fail(Error::New("constructIMAP: nil account"));
  const db::Account& a = *bc.Account;
  // Missing SMTP settings are passed as an empty host and port 0, together with the provider and
  // the IMAP host.
  auto [smtp_host, smtp_port] =
      smtp::ResolveServer(a.SMTPHost.value_or(""), static_cast<int>(a.SMTPPort.value_or(0)), a.Provider, a.IMAPHost);
  imap::Config cfg;
  cfg.email = a.Email;
  cfg.host = a.IMAPHost;
  cfg.port = static_cast<int>(a.IMAPPort);
  cfg.smtpHost = smtp_host;
  cfg.smtpPort = smtp_port;
  // The presence of a refresher decides the sign-in mode; a password in the context is then
  // ignored.
  if (bc.OAuthRefresher) {
    cfg.authMode = imap::AuthMode::AuthModeOAuth;
    cfg.refresher = bc.OAuthRefresher;
  } else {
    cfg.authMode = imap::AuthMode::AuthModePassword;
    cfg.password = bc.Password;
  }
  return std::unique_ptr<MailProvider>(std::make_unique<imap::Provider>(std::move(cfg)));
}

Result<std::unique_ptr<MailProvider>> ConstructGmail(const BuildContext& bc) {
  if (!bc.Account) return Fail(Error::New("constructGmail: nil account"));
  if (!bc.OAuthRefresher) return ConstructIMAP(bc);  // an app password over IMAP and SMTP
  gmailapi::ProviderOptions options;
  {
    // The lock covers only the copy of the root and is released before the provider is built.
    std::lock_guard lock(gmail_root_mu);
    options.api_root = gmail_root;
  }
  // The address's limiter is shared with every other provider of it.
  return std::unique_ptr<MailProvider>(std::make_unique<gmailapi::Provider>(
      bc.Account->Email, std::make_shared<GmailRefresher>(bc.OAuthRefresher), nullptr, std::move(options)));
}

void SetGraphRootForTesting(std::string root) {
  std::lock_guard lock(graph_root_mu);
  graph_root = std::move(root);
}

void SetGmailAPIRootForTesting(std::string root) {
  std::lock_guard lock(gmail_root_mu);
  gmail_root = std::move(root);
}

// Graph is chosen only for an OAuth account whose own provider is "outlook" and whose transport is
// not "imap". An account stored as "imap" that DescriptorFor matched by its address therefore
// still goes over IMAP.
Result<std::unique_ptr<MailProvider>> ConstructOutlook(const BuildContext& bc) {
  if (!bc.Account) return Fail(Error::New("constructOutlook: nil account"));
  const db::Account& a = *bc.Account;
  if (bc.OAuthRefresher && a.Provider == "outlook" && a.SyncTransport != "imap") {
    graph::ProviderOptions options;
    {
      std::lock_guard lock(graph_root_mu);
      options.base_url = graph_root;
    }
    // The address's governor and folder cache are shared with every other
    // provider of it.
    return std::unique_ptr<MailProvider>(std::make_unique<graph::Provider>(
        a.Email, std::make_shared<GraphTokens>(bc.OAuthRefresher), std::move(options)));
  }
  return ConstructIMAP(bc);  // OAuth pinned to IMAP uses XOAUTH2 with the same refresher
}

// Loads the account and its credential, picks the descriptor, prepares either a refresher or a
// password, and hands both to the descriptor's constructor. A failure at any step is returned
// before a provider is built.
Result<std::unique_ptr<MailProvider>> NewForAccount(std::shared_ptr<db::Database> db, int64_t account_id) {
  auto account = db::GetAccount(*db, account_id);
  if (!account) return Fail(Wrap("get account", account.error()));
  auto cred = db::GetAccountCredential(*db, account_id);
  if (!cred) {
    // A missing row is told apart from a failed query, which is reported below as an ordinary
    // error.
    if (Is(cred.error(), db::kErrNoRows)) return Fail(Wrap(account->Email, ErrNoDeviceCredential));
    return Fail(Wrap("get credentials", cred.error()));
  }
  auto d = DescriptorFor(&*account);
  if (!d) return Fail(UnsupportedProvider(&*account));

  BuildContext bc;
  // Points at a local of this function, so a constructor may use it during the call but must not
  // keep the pointer.
  bc.Account = &*account;
  // Any other AuthType is handled as a password.
  if (cred->AuthType == "oauth2") {
    if (!d->supportsAuthType("oauth2")) {
      return Fail(Errorf("mailprovider/factory: provider %s does not support oauth2", Quote(d->Name).c_str()));
    }
    // The refresher gets the shared database handle, since it is used by the provider after this
    // function has returned.
    auto refresher = internal::BuildRefresher(db, *account, *cred);
    if (!refresher) return Fail(refresher.error());
    bc.OAuthRefresher = std::move(*refresher);
  } else {
    if (!d->supportsAuthType("password")) {
      return Fail(Errorf("mailprovider/factory: provider %s does not support password auth", Quote(d->Name).c_str()));
    }
    // Checked before decrypting, so an absent password is reported as a missing credential and not
    // as a decryption error.
    if (!cred->PasswordEncrypted || cred->PasswordEncrypted->empty()) {
      return Fail(Wrap(account->Email + ": no password stored", ErrNoDeviceCredential));
    }
    auto password = encryption::Decrypt(*cred->PasswordEncrypted);
    if (!password) return Fail(Wrap("decrypt password", password.error()));
    bc.Password = std::move(*password);
  }
  return d->Construct(bc);
}

}  // namespace kestiva::mailprovider::factory

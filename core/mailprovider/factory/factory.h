// The provider factory: turns a stored account into a live MailProvider.
//
// NewForAccount reads the account and its credential, opens the password or
// the OAuth tokens, picks the provider through a small registry of
// descriptors and builds it; OAuth accounts get a token refresher
// (token_refresher.h). The registry also answers capability questions for
// code that holds only an account row.
//
// The registry starts with four descriptors: "imap" (aliases "other" and
// ""), "icloud", "gmail" and "outlook". A generic IMAP account at a known
// consumer domain is served as that provider. Gmail accounts signed in with
// OAuth get the Gmail API provider; Outlook accounts signed in with OAuth
// get the Microsoft Graph provider unless their sync is pinned to IMAP.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/mailprovider/mailprovider.h"

namespace kestiva::db {
class Database;
struct Account;
}  // namespace kestiva::db

namespace kestiva::mailprovider::factory {

class TokenRefresher;

// The largest whole outgoing message when a provider states none.
inline constexpr int64_t kDefaultMaxAttachmentBytes = 26214400;

struct Capabilities {
  bool Labels = false;
  bool SMTPAutoSent = false;
  bool RawQuery = false;
  int64_t MaxAttachmentBytes = kDefaultMaxAttachmentBytes;
};

struct BuildContext {
  const db::Account* Account = nullptr;
  std::string Password;                            // empty for OAuth accounts
  std::shared_ptr<TokenRefresher> OAuthRefresher;  // null for password accounts
};

using Constructor = std::function<Result<std::unique_ptr<MailProvider>>(const BuildContext&)>;

struct ProviderDescriptor {
  std::string Name;
  std::vector<std::string> Aliases;
  std::vector<std::string> AuthTypes;  // empty: every type
  factory::Capabilities Capabilities;
  Constructor Construct;

  bool supportsAuthType(std::string_view auth_type) const;
};

// "this device holds no sign-in credential for the account".
extern const Error ErrNoDeviceCredential;
// The provider the account needs is not part of this build.
extern const Error ErrProviderUnavailable;

// Adds a descriptor. Misuse (no constructor, no name, a name or alias taken)
// is a programming error and stops the process.
void Register(ProviderDescriptor d);
// Case-insensitive; a copy.
std::optional<ProviderDescriptor> Lookup(std::string_view name);
// The descriptor that serves an account (see the file comment).
std::optional<ProviderDescriptor> DescriptorFor(const db::Account* account);
Capabilities CapabilitiesFor(const db::Account* account);
// "gmail", "icloud", "outlook" for an address at a consumer domain of those
// providers, else "".
std::string SniffProviderFromEmail(std::string_view address);

Result<std::unique_ptr<MailProvider>> NewForAccount(std::shared_ptr<db::Database> db, int64_t account_id);

// The built-in constructors.
Result<std::unique_ptr<MailProvider>> ConstructIMAP(const BuildContext& bc);
Result<std::unique_ptr<MailProvider>> ConstructGmail(const BuildContext& bc);
Result<std::unique_ptr<MailProvider>> ConstructOutlook(const BuildContext& bc);

// Points the Gmail API providers built from now on at a loopback fake.
void SetGmailAPIRootForTesting(std::string root);
// The same for the Graph providers (the service root, ".../v1.0").
void SetGraphRootForTesting(std::string root);

}  // namespace kestiva::mailprovider::factory

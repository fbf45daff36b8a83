// Guessing the IMAP and SMTP servers of a mail address from published
// client-configuration documents, and checking a login before an account is
// created: what the manual set-up screens use to prefill and test their
// fields. Desktop only.
//
// Lookups ask the mail domain's own configuration host first, then the
// public ISP database, and remember the outcome for an hour per domain,
// failures included. Documents are read with libxml2 without network access,
// without entity substitution and without any document type declaration, and
// at most kMaxDocumentBytes of a body are read.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"
#include "core/imap/client.h"
#include "core/net/http_client.h"
#include "core/wire/account_service.h"

namespace kestiva::services::autoconfig {

using wire::AutoconfigResult;

// "autoconfig: no config found for domain"
extern const Error ErrNoAutoconfig;

inline constexpr size_t kMaxDocumentBytes = 65536;
inline constexpr Duration kLookupLimit = std::chrono::seconds(6);
inline constexpr Duration kCacheLifetime = std::chrono::hours(1);

// The lower-cased, trimmed text after the last "@"; empty when there is no
// "@" or nothing after it.
std::string domainOf(std::string_view address);

// Reads a client-configuration document: the first IMAP incoming and the
// first SMTP outgoing server (types compared ignoring case). Errors carry
// the texts "parse xml: ...", "incomplete config (no servers)", "no IMAP
// server in config", "no SMTP server in config", "config missing host/port".
Result<AutoconfigResult> ParseClientConfig(std::string_view xml);

// The HTTP client the desktop gives the service: 5 s per request, 15 s to
// connect with 30 s keep-alive, public addresses only.
net::ClientOptions LookupClientOptions();

class AutoconfigService {
 public:
  struct Options {
    net::ClientOptions http = LookupClientOptions();
    // "{domain}" is replaced by the path-escaped domain; the query
    // "?emailaddress=user%40<domain>" is appended.
    std::string domain_url = "https://autoconfig.{domain}/mail/config-v1.1.xml";
    // "/v1.1/<domain>" is appended.
    std::string ispdb_base = "https://autoconfig.thunderbird.net";
  };
  AutoconfigService() : AutoconfigService(Options{}) {}
  explicit AutoconfigService(Options options);

  // The page's entry point: Lookup under a 6 s limit. No configuration
  // found is no error: the page gets nothing to prefill.
  Result<std::optional<AutoconfigResult>> LookupAutoconfig(const std::string& address);
  Result<AutoconfigResult> Lookup(const Context& ctx, const std::string& address);

  Result<AutoconfigResult> lookupDomainAutoconfig(const Context& ctx, const std::string& domain);
  Result<AutoconfigResult> lookupThunderbirdISPDB(const Context& ctx, const std::string& domain);
  Result<AutoconfigResult> fetchAndParse(const Context& ctx, const std::string& url);

 private:
  struct Cached {
    std::optional<AutoconfigResult> result;
    Error err;
    TimePoint expiry{};
  };
  Options options_;
  net::Client http_;
  std::mutex mu_;  // guards cache_
  std::map<std::string, Cached> cache_;
};

// Login checks for the set-up screens, and live folder statistics of a
// password account. Every call opens and closes its own connection.
class IMAPService {
 public:
  std::shared_ptr<db::Database> DB;
  // Extra trust for servers with a private CA (self-hosted; tests).
  imap::ConnectOptions IMAPOptions;

  // At the server the IMAP client knows for the address's provider.
  Error CheckIMAPConnection(const Context& ctx, const std::string& address, const std::string& password);
  // Login failures come back inside the result.
  imap::ConnectionResult TestIMAPConnection(const Context& ctx, const std::string& address,
                                            const std::string& password);
  Error CheckIMAPConnectionAtHost(const Context& ctx, const std::string& host, int64_t port, const std::string& address,
                                  const std::string& password);
  imap::ConnectionResult TestIMAPConnectionAtHost(const Context& ctx, const std::string& host, int64_t port,
                                                  const std::string& address, const std::string& password);
  Result<std::vector<imap::FolderStatus>> GetAccountFolderStats(const Context& ctx, const std::string& address);
};

}  // namespace kestiva::services::autoconfig

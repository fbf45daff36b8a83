// The Gmail API provider: the mail backend of Gmail accounts signed in with
// OAuth, over the Gmail REST API.
//
// It holds no connection: Socketless answers true and the sync engine polls
// it. Its message ids ("1:" and Gmail's id in decimal, see ids.h) are valid
// in every folder. Every API call goes through Do, which charges the call's
// quota units to the mailbox's limiter (limiter.h) first, retries what is
// worth retrying with backoff or the server's Retry-After, and answers a
// refused token with one forced refresh; a refusal that survives it latches
// AuthFailed, so the connection pool drops this provider and builds a new
// one.
//
// Thread safety: every operation may run on many threads at once; foreground
// and background callers share one provider.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/mailprovider/gmailapi/api.h"
#include "core/mailprovider/gmailapi/limiter.h"
#include "core/mailprovider/mailprovider.h"
#include "core/net/http_client.h"

namespace kestiva::mailprovider::gmailapi {

// The account's OAuth token refresher. The two further abilities are
// separate interfaces that the same object may also implement; the provider
// finds them by dynamic_cast.
class TokenRefresher {
 public:
  virtual ~TokenRefresher() = default;
  // A valid access token, refreshed when it is about to expire.
  virtual Result<std::string> AccessToken(const Context& ctx) = 0;
};

class ExpiringTokenRefresher {
 public:
  virtual ~ExpiringTokenRefresher() = default;
  struct TokenAndExpiry {
    std::string token;
    TimePoint expiry{};
  };
  virtual Result<TokenAndExpiry> AccessTokenWithExpiry(const Context& ctx) = 0;
};

class ForceRefresher {
 public:
  virtual ~ForceRefresher() = default;
  // A new token now, after the service refused the current one.
  virtual Result<std::string> ForceRefresh(const Context& ctx) = 0;
};

// The token source the API client is given: asks the refresher on a fresh
// background context, so a caller's ending context never poisons a refresh
// that other callers wait on.
class refresherTokenSource : public TokenSource {
 public:
  explicit refresherTokenSource(std::shared_ptr<TokenRefresher> r) : r_(std::move(r)) {}
  Result<Token> GetToken() override;

 private:
  std::shared_ptr<TokenRefresher> r_;
};

inline constexpr const char* kDefaultAPIRoot = "https://gmail.googleapis.com";

struct ProviderOptions {
  // The API root; tests point it at a loopback fake.
  std::string api_root = kDefaultAPIRoot;
  net::ClientOptions http = net::Transport();
  // Random fraction in [0, 1] for the retry backoff; empty: the process's
  // generator.
  std::function<double()> jitter;
  // The clock of quota waits and retry delays; null: the calling context's.
  // Tests set a FakeClock here while requests keep real time.
  Clock* clock = nullptr;
};

class Provider : public SocketlessProvider, public globalIDProvider, public AuthFailedReporter, public UserLabelNamer {
 public:
  // Nothing is sent until the first operation. A null limiter takes the
  // address's shared one (limiterFor).
  Provider(std::string email, std::shared_ptr<TokenRefresher> refresher, std::shared_ptr<limiter> lim,
           ProviderOptions options = {});
  ~Provider() override;

  // ---- Connection.
  // Builds the API client and probes it with one profile read; a no-op
  // while a client is cached. Concurrent first calls share one connect.
  Error Connect(const Context& ctx);
  // One profile read on the cached client; never connects.
  Error Ping(const Context& ctx);
  // Drops the cached client; always succeeds.
  Error Close();
  bool Socketless() const override { return true; }
  bool GlobalMessageIDs() const override { return true; }
  bool AuthFailed() const override { return authFailed_.load(); }

  // The cached client, or the not-connected error.
  Result<std::shared_ptr<const Service>> client() const;
  // Connect, then client: what every mailbox operation starts with.
  Result<std::shared_ptr<const Service>> connected(const Context& ctx);
  void resetService();

  // Runs `call` (one API request; it reports the answer through state it
  // writes) under the quota, retries and the token refresh. Returns the
  // last API or transport error unwrapped, or the context's error when the
  // context ends during a quota wait or a retry delay.
  Error Do(const Context& ctx, const std::function<Error()>& call, double cost);

  // ---- Folders (labels).
  // The label id of a folder name: empty for "[Gmail]/All Mail", the system
  // label of a table name, else the first user label of exactly that name;
  // nullopt when none matches.
  Result<std::optional<std::string>> resolveLabelID(const Context& ctx, const std::string& folder);
  // The mailbox's current history id in decimal.
  Result<std::string> mailboxHistoryIDErr(const Context& ctx);
  Result<std::vector<ProviderFolder>> ListFolders(const Context& ctx);
  Result<mailprovider::FolderState> FolderState(const Context& ctx, const std::string& folder);
  Error CreateFolder(const Context& ctx, const std::string& name);
  Error RenameFolder(const Context& ctx, const std::string& old_name, const std::string& new_name);
  Result<std::map<std::string, std::string>> UserLabelNames(const Context& ctx) override;

  const std::string& email() const { return email_; }
  const std::shared_ptr<limiter>& lim() const { return lim_; }

 private:
  Duration Jitter(Duration backoff);

  const std::string email_;
  const std::shared_ptr<TokenRefresher> refresher_;
  const std::shared_ptr<limiter> lim_;
  const std::string api_root_;
  const net::Client http_;  // one per provider, so connections are reused
  std::function<double()> jitter_;
  Clock* clock_;
  std::mutex connect_mu_;  // serialises Connect; never taken by Do
  mutable std::mutex mu_;  // guards svc_
  std::shared_ptr<const Service> svc_;
  std::atomic<bool> authFailed_{false};
};

}  // namespace kestiva::mailprovider::gmailapi

// The token refresher: hands an OAuth account's providers a valid access
// token, renews it through the Google or Microsoft refresh grant and writes
// renewed tokens back to the account's credential row.
//
// One refresher belongs to one provider instance, but several instances of
// one account live at once (the connection pool keeps several), so all
// refreshers of an account in one store share a process-wide account state:
// its lock makes them refresh one at a time, and each re-reads the stored
// row under it, so the second and later callers adopt the token the first
// one fetched instead of asking the provider again. However many callers
// wait, an account makes one token request per renewal.
//
// Rotated refresh tokens. When the provider hands out a new refresh token
// the old one may already be dead, so the new one is stored before the new
// access token is handed out. A write that fails is retried; one that keeps
// failing is logged and the token is kept in the account state (which
// every refresher of the account consults before the stored row) and
// written again on the next call, so it is never lost silently. A refresher
// whose refresh began with a token that another holder has since rotated
// never writes its older result over the newer one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/mailprovider/imap/provider.h"
#include "core/oauth/oauth.h"

namespace kestiva::db {
class Database;
}

namespace kestiva::mailprovider::factory {

// An account's tokens in the clear, as stored.
struct StoredTokens {
  std::string refresh_token;  // "" when missing or unreadable
  std::string access_token;   // "" when missing or unreadable
  TimePoint expiry{};         // zero when none is stored
};

// Where a refresher reads and writes an account's tokens. The database
// store below is the real one; tests put a failing one in front of it.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // Identity of the underlying database: refreshers of one account in one
  // database share their account state through it.
  virtual const void* Key() const = 0;
  // A failed read is an error; missing or undecryptable tokens read as "".
  virtual Result<StoredTokens> Load(int64_t account_id) = 0;
  // Writes the access token and its expiry only.
  virtual Error SaveAccessToken(int64_t account_id, const std::string& access_token, TimePoint expiry) = 0;
  // Writes a rotated refresh token with its access token (the whole OAuth
  // credential: provider and scope included).
  virtual Error SaveRotated(int64_t account_id, const std::string& access_token, const std::string& refresh_token,
                            TimePoint expiry, const std::string& provider, const std::string& scope) = 0;
};

// The credential row of the mail database, sealed with the master key.
std::shared_ptr<TokenStore> NewDatabaseTokenStore(std::shared_ptr<db::Database> db);

// Shared by every refresher of one account in one store; lives until the
// process ends. Guarded by mu; the grant runs with mu held.
struct AccountTokenState {
  std::mutex mu;
  TimePoint scopeFallbackUntil{};  // Microsoft: refresh without scopes until then
  // A rotated refresh token that could not be stored yet; adopted by every
  // refresher of the account and written again until a write succeeds.
  std::string unsaved_refresh_token;
  std::string unsaved_access_token;
  TimePoint unsaved_expiry{};
};

// The process-wide state of (store key, account id), created on first use.
std::shared_ptr<AccountTokenState> AccountStateFor(const void* store_key, int64_t account_id);

// A refresh grant: (context, refresh token, account state held locked) ->
// token answer.
using Grant = std::function<Result<oauth::TokenResponse>(const Context& ctx, const std::string& refresh_token,
                                                         AccountTokenState& state)>;

// The Microsoft grant: with the scope list, unless a missing consent sent
// the account to scope-less refreshes for 12 hours.
Result<oauth::TokenResponse> RefreshMicrosoft(const Context& ctx, const std::string& refresh_token,
                                              AccountTokenState& state);

// Scopes written with a rotated refresh token.
std::string GoogleStoredScope();
std::string MicrosoftStoredScope();

struct TokenRefresherOptions {
  std::shared_ptr<TokenStore> store;  // may be null: nothing is read or written
  int64_t account_id = 0;
  std::string provider;  // "google" or "microsoft"
  std::string scope;
  Grant grant;
  // Starting tokens, as read when the provider was built.
  std::string refresh_token;
  std::string access_token;
  TimePoint expiry{};
  // Write-back of a rotated refresh token: attempts per refresh and the
  // pause between them (on the context's clock).
  int write_attempts = 3;
  Duration write_retry_delay = std::chrono::milliseconds(200);
};

class TokenRefresher : public imap::TokenRefresher {
 public:
  explicit TokenRefresher(TokenRefresherOptions options);

  // A token with more than 60 seconds left, refreshed when needed.
  Result<std::string> AccessToken(const Context& ctx) override;
  struct TokenAndExpiry {
    std::string token;
    TimePoint expiry;
  };
  Result<TokenAndExpiry> AccessTokenWithExpiry(const Context& ctx);
  // After a server rejected the current token: never hands that one out
  // again; adopts a different fresh stored one, else refreshes.
  Result<std::string> ForceRefresh(const Context& ctx) override;

  const std::string& provider() const { return opt_.provider; }
  int64_t account_id() const { return opt_.account_id; }

 private:
  Error RefreshLocked(const Context& ctx, bool force);
  void Persist(const Context& ctx, AccountTokenState& state, const oauth::TokenResponse& resp,
               const std::string& used_refresh_token);
  bool WriteRotated(const Context& ctx, AccountTokenState& state, bool retry);

  TokenRefresherOptions opt_;
  std::mutex mu_;  // guards refresh_token_, access_token_, expiry_; held across a refresh
  std::string refresh_token_;
  std::string access_token_;
  TimePoint expiry_{};
};

// A refresher for a stored OAuth account: Microsoft when the account's
// provider is "outlook" or its credential's OAuth provider is "microsoft",
// Google otherwise. ErrNoDeviceCredential (factory.h) when nothing usable is
// stored.
Result<std::shared_ptr<TokenRefresher>> NewTokenRefresherForAccount(std::shared_ptr<db::Database> db,
                                                                    int64_t account_id);

// One valid access token for a stored OAuth account (connection checks,
// one-off calls). Long-lived users keep a refresher instead.
Result<std::string> GetAccessToken(const Context& ctx, std::shared_ptr<db::Database> db, int64_t account_id);

}  // namespace kestiva::mailprovider::factory

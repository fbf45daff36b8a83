// The token refresher; see token_refresher.h for the coordination rules.
#include "core/mailprovider/factory/token_refresher.h"

#include <map>
#include <utility>

#include "core/base/log.h"
#include "core/db/accounts/accounts.h"
#include "core/db/sqlite/database.h"
#include "core/db/sqlite/sqlite.h"
#include "core/encryption/aes.h"
#include "core/mailprovider/factory/factory.h"
#include "core/mailprovider/factory/internal.h"

namespace kestiva::mailprovider::factory {

namespace {

// A token is handed out only while more than this is left of it.
constexpr Duration kExpiryMargin = std::chrono::seconds(60);
// After a missing consent, Microsoft refreshes go without the scope list
// this long before the full list is tried again.
constexpr Duration kScopeFallback = std::chrono::hours(12);

bool Fresh(const std::string& token, TimePoint expiry, TimePoint now) {
  return !token.empty() && expiry - now > kExpiryMargin;
}

class DatabaseTokenStore final : public TokenStore {
 public:
  explicit DatabaseTokenStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}
  const void* Key() const override { return db_.get(); }

  Result<StoredTokens> Load(int64_t account_id) override {
    auto cred = db::GetAccountCredential(*db_, account_id);
    if (!cred) return Fail(cred.error());
    StoredTokens t;
    auto open = [](const std::optional<std::string>& sealed) -> std::string {
      if (!sealed || sealed->empty()) return "";
      auto plain = encryption::Decrypt(*sealed);
      return plain ? *plain : "";
    };
    t.refresh_token = open(cred->RefreshTokenEncrypted);
    t.access_token = open(cred->AccessTokenEncrypted);
    if (cred->TokenExpiry) t.expiry = *cred->TokenExpiry;
    return t;
  }

  Error SaveAccessToken(int64_t account_id, const std::string& access_token, TimePoint expiry) override {
    auto sealed = encryption::Encrypt(access_token);
    if (!sealed) return Wrap("encrypt access token", sealed.error());
    return db::UpdateOAuthAccessToken(*db_, account_id, *sealed, expiry);
  }

  Error SaveRotated(int64_t account_id, const std::string& access_token, const std::string& refresh_token,
                    TimePoint expiry, const std::string& provider, const std::string& scope) override {
    auto access = encryption::Encrypt(access_token);
    if (!access) return Wrap("encrypt access token", access.error());
    auto refresh = encryption::Encrypt(refresh_token);
    if (!refresh) return Wrap("encrypt refresh token", refresh.error());
    return db::UpsertOAuthCredential(*db_, account_id, *access, *refresh, expiry, provider, scope);
  }

 private:
  std::shared_ptr<db::Database> db_;
};

std::mutex states_mu;  // guards States()
std::map<std::pair<const void*, int64_t>, std::shared_ptr<AccountTokenState>>& States() {
  static auto* m = new std::map<std::pair<const void*, int64_t>, std::shared_ptr<AccountTokenState>>();
  return *m;
}

}  // namespace

std::shared_ptr<TokenStore> NewDatabaseTokenStore(std::shared_ptr<db::Database> db) {
  return std::make_shared<DatabaseTokenStore>(std::move(db));
}

std::shared_ptr<AccountTokenState> AccountStateFor(const void* store_key, int64_t account_id) {
  std::lock_guard lock(states_mu);
  auto& slot = States()[{store_key, account_id}];
  if (!slot) slot = std::make_shared<AccountTokenState>();
  return slot;
}

std::string GoogleStoredScope() { return "https://www.googleapis.com/auth/gmail.modify"; }

std::string MicrosoftStoredScope() { return oauth::MicrosoftMailScopes(); }

Result<oauth::TokenResponse> RefreshMicrosoft(const Context& ctx, const std::string& refresh_token,
                                              AccountTokenState& state) {
  TimePoint now = ctx.clock().Now();
  if (!(now < state.scopeFallbackUntil)) {
    auto scoped = oauth::RefreshMicrosoftAccessTokenScoped(ctx, refresh_token, true);
    if (scoped || !oauth::IsMicrosoftConsentMissing(scoped.error())) return scoped;
    state.scopeFallbackUntil = now + kScopeFallback;
  }
  return oauth::RefreshMicrosoftAccessTokenScoped(ctx, refresh_token, false);
}

TokenRefresher::TokenRefresher(TokenRefresherOptions options)
    : opt_(std::move(options)),
      refresh_token_(opt_.refresh_token),
      access_token_(opt_.access_token),
      expiry_(opt_.expiry) {
  if (opt_.write_attempts < 1) opt_.write_attempts = 1;
}

Result<TokenRefresher::TokenAndExpiry> TokenRefresher::AccessTokenWithExpiry(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (Fresh(access_token_, expiry_, ctx.clock().Now())) {
    // A rotated refresh token that could not be stored yet is written on
    // the next use, without waiting behind a refresh that holds the state.
    if (opt_.store) {
      auto state = AccountStateFor(opt_.store->Key(), opt_.account_id);
      std::unique_lock state_lock(state->mu, std::try_to_lock);
      if (state_lock.owns_lock() && !state->unsaved_refresh_token.empty()) WriteRotated(ctx, *state, false);
    }
    return TokenAndExpiry{access_token_, expiry_};
  }
  if (Error e = RefreshLocked(ctx, false)) return Fail(e);
  return TokenAndExpiry{access_token_, expiry_};
}

Result<std::string> TokenRefresher::AccessToken(const Context& ctx) {
  auto t = AccessTokenWithExpiry(ctx);
  if (!t) return Fail(t.error());
  return std::move(t->token);
}

Result<std::string> TokenRefresher::ForceRefresh(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (Error e = RefreshLocked(ctx, true)) return Fail(e);
  return access_token_;
}

Error TokenRefresher::RefreshLocked(const Context& ctx, bool force) {
  // Without a store the refresher is its own account.
  const void* key = opt_.store ? opt_.store->Key() : static_cast<const void*>(this);
  auto state = AccountStateFor(key, opt_.account_id);
  std::lock_guard state_lock(state->mu);
  TimePoint now = ctx.clock().Now();
  auto adoptable = [&](const std::string& token, TimePoint expiry) {
    return Fresh(token, expiry, now) && (!force || token != access_token_);
  };

  // A rotated token that is not stored yet is newer than anything stored.
  bool pending = !state->unsaved_refresh_token.empty();
  if (pending) {
    refresh_token_ = state->unsaved_refresh_token;
    if (opt_.store) WriteRotated(ctx, *state, false);
    if (adoptable(state->unsaved_access_token, state->unsaved_expiry)) {
      access_token_ = state->unsaved_access_token;
      expiry_ = state->unsaved_expiry;
      return {};
    }
  }

  if (opt_.store) {
    auto stored = opt_.store->Load(opt_.account_id);
    if (stored && (!stored->refresh_token.empty() || !stored->access_token.empty())) {
      // While a rotation is unsaved the row is older in every respect.
      if (!stored->refresh_token.empty() && !pending) refresh_token_ = stored->refresh_token;
      if (!pending && adoptable(stored->access_token, stored->expiry)) {
        access_token_ = stored->access_token;
        expiry_ = stored->expiry;
        return {};
      }
    }
  }

  std::string used = refresh_token_;
  auto resp = opt_.grant(ctx, used, *state);
  if (!resp) return Wrap("oauth refresh", resp.error());
  access_token_ = resp->AccessToken;
  expiry_ = resp->Expiry(ctx.clock().Now());
  Persist(ctx, *state, *resp, used);
  return {};
}

void TokenRefresher::Persist(const Context& ctx, AccountTokenState& state, const oauth::TokenResponse& resp,
                             const std::string& used) {
  bool rotated = !resp.RefreshToken.empty() && resp.RefreshToken != used;
  if (rotated) refresh_token_ = resp.RefreshToken;
  if (!opt_.store) return;

  auto stored = opt_.store->Load(opt_.account_id);
  bool used_was_pending = !state.unsaved_refresh_token.empty() && state.unsaved_refresh_token == used;
  if (stored && !stored->refresh_token.empty() && stored->refresh_token != used && !used_was_pending) {
    // Someone else rotated the refresh token after this refresh began:
    // theirs is the newer one, so nothing of ours is written.
    Logf("oauth: account %lld: refresh token rotated elsewhere meanwhile; keeping the stored one",
         static_cast<long long>(opt_.account_id));
    return;
  }
  if (rotated) {
    state.unsaved_refresh_token = resp.RefreshToken;
    state.unsaved_access_token = access_token_;
    state.unsaved_expiry = expiry_;
    WriteRotated(ctx, state, true);
    return;
  }
  if (Error e = opt_.store->SaveAccessToken(opt_.account_id, access_token_, expiry_)) {
    // The token still works from memory and is fetched again after a restart.
    Debugf("oauth: account %lld: storing the access token failed: %s", static_cast<long long>(opt_.account_id),
           e.Message().c_str());
  }
}

bool TokenRefresher::WriteRotated(const Context& ctx, AccountTokenState& state, bool retry) {
  int attempts = retry ? opt_.write_attempts : 1;
  for (int i = 1; i <= attempts; ++i) {
    Error e = opt_.store->SaveRotated(opt_.account_id, state.unsaved_access_token, state.unsaved_refresh_token,
                                      state.unsaved_expiry, opt_.provider, opt_.scope);
    if (!e) {
      if (i > 1 || !retry) {
        Logf("oauth: account %lld: rotated refresh token stored", static_cast<long long>(opt_.account_id));
      }
      state.unsaved_refresh_token.clear();
      state.unsaved_access_token.clear();
      state.unsaved_expiry = {};
      return true;
    }
    Logf("oauth: account %lld: storing the rotated refresh token failed (attempt %d of %d): %s",
         static_cast<long long>(opt_.account_id), i, attempts, e.Message().c_str());
    if (i < attempts && !SleepFor(ctx, opt_.write_retry_delay)) break;
  }
  Logf("oauth: account %lld: rotated refresh token kept in memory; storing it again on next use",
       static_cast<long long>(opt_.account_id));
  return false;
}

namespace internal {

Result<std::shared_ptr<TokenRefresher>> BuildRefresher(std::shared_ptr<db::Database> db, const db::Account& account,
                                                       const db::AccountCredential& cred) {
  if (!cred.RefreshTokenEncrypted || cred.RefreshTokenEncrypted->empty()) {
    return Fail(Wrap(account.Email + ": no refresh token", ErrNoDeviceCredential));
  }
  auto refresh = encryption::Decrypt(*cred.RefreshTokenEncrypted);
  if (!refresh) return Fail(Wrap("decrypt refresh token", refresh.error()));
  TokenRefresherOptions o;
  o.store = NewDatabaseTokenStore(db);
  o.account_id = account.ID;
  o.refresh_token = *refresh;
  if (cred.AccessTokenEncrypted && !cred.AccessTokenEncrypted->empty()) {
    if (auto access = encryption::Decrypt(*cred.AccessTokenEncrypted)) o.access_token = *access;
  }
  if (cred.TokenExpiry) o.expiry = *cred.TokenExpiry;
  if (account.Provider == "outlook" || cred.OAuthProvider.value_or("") == "microsoft") {
    o.provider = "microsoft";
    o.scope = MicrosoftStoredScope();
    o.grant = RefreshMicrosoft;
  } else {
    o.provider = "google";
    o.scope = GoogleStoredScope();
    o.grant = [](const Context& ctx, const std::string& rt, AccountTokenState&) {
      return oauth::RefreshAccessToken(ctx, rt);
    };
  }
  return std::make_shared<TokenRefresher>(std::move(o));
}

}  // namespace internal

Result<std::shared_ptr<TokenRefresher>> NewTokenRefresherForAccount(std::shared_ptr<db::Database> db,
                                                                    int64_t account_id) {
  auto account = db::GetAccount(*db, account_id);
  if (!account) return Fail(Wrap("get account", account.error()));
  auto cred = db::GetAccountCredential(*db, account_id);
  if (!cred) {
    if (Is(cred.error(), db::kErrNoRows)) return Fail(Wrap(account->Email, ErrNoDeviceCredential));
    return Fail(Wrap("get credentials", cred.error()));
  }
  if (cred->AuthType != "oauth2") {
    return Fail(Errorf("account %s does not sign in with OAuth", account->Email.c_str()));
  }
  return internal::BuildRefresher(std::move(db), *account, *cred);
}

Result<std::string> GetAccessToken(const Context& ctx, std::shared_ptr<db::Database> db, int64_t account_id) {
  auto r = NewTokenRefresherForAccount(std::move(db), account_id);
  if (!r) return Fail(r.error());
  return (*r)->AccessToken(ctx);
}

}  // namespace kestiva::mailprovider::factory

#include "server/internal/cloudsync/oauth_refresher.h"

namespace kestiva::server::cloudsync {

Result<oauth::TokenResponse> RefreshMicrosoftAccessToken(const Context& ctx, const std::string& refresh_token) {
  auto r = oauth::RefreshMicrosoftAccessTokenScoped(ctx, refresh_token, true);
  if (r || !oauth::IsMicrosoftConsentMissing(r.error())) return r;
  return oauth::RefreshMicrosoftAccessTokenScoped(ctx, refresh_token, false);
}

Result<std::string> oauthRefresher::AccessToken(const Context& ctx) {
  auto t = token(ctx, false);
  if (!t) return Fail(t.error());
  return t->token;
}

Result<oauthRefresher::TokenAndExpiry> oauthRefresher::AccessTokenWithExpiry(const Context& ctx) {
  return token(ctx, false);
}

Result<std::string> oauthRefresher::ForceRefresh(const Context& ctx) {
  auto t = token(ctx, true);
  if (!t) return Fail(t.error());
  return t->token;
}

std::string oauthRefresher::GrantedScopes() {
  std::lock_guard lk(mu_);
  return scopes_;
}

std::string oauthRefresher::RefreshToken() {
  std::lock_guard lk(mu_);
  return refreshToken_;
}

bool oauthRefresher::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  // In the order token() takes them: the refresh, then its write-back.
  std::unique_lock refresh(mu_, deadline);
  if (!refresh.owns_lock()) return false;
  std::unique_lock write_back(rotateMu_, deadline);
  return write_back.owns_lock();
}

Result<oauthRefresher::TokenAndExpiry> oauthRefresher::token(const Context& ctx, bool force) {
  if (beforeUse) {
    std::lock_guard rl(rotateMu_);
    beforeUse();
  }
  std::string old_token, new_token;
  TokenAndExpiry out;
  std::unique_lock<std::timed_mutex> rotating;
  {
    std::lock_guard lk(mu_);
    const TimePoint now = ctx.clock().Now();
    if (!force && !access_.empty() && expiry_ - now > std::chrono::seconds(60)) return TokenAndExpiry{access_, expiry_};
    // Under mu_, so that a refresh either started before the engine stopped
    // them (and WaitIdle waits for it and its write-back) or never starts.
    if (mayRefresh && !mayRefresh()) {
      return Fail(Error::WithCause("token refresh: the hub is shutting down", kErrCanceled));
    }
    Result<oauth::TokenResponse> r = refreshFn                                          ? refreshFn(ctx, refreshToken_)
                                     : (provider_ == "outlook" || provider_ == "microsoft")
                                         ? RefreshMicrosoftAccessToken(ctx, refreshToken_)
                                         : oauth::RefreshAccessToken(ctx, refreshToken_);
    if (!r) return Fail(r.error());
    access_ = r->AccessToken;
    expiry_ = r->Expiry(ctx.clock().Now());
    if (!r->Scope.empty()) scopes_ = r->Scope;
    if (!r->RefreshToken.empty() && r->RefreshToken != refreshToken_) {
      old_token = refreshToken_;
      new_token = r->RefreshToken;
      refreshToken_ = new_token;
      rotating = std::unique_lock(rotateMu_);
    }
    out = TokenAndExpiry{access_, expiry_};
  }
  // Outside mu_: the write-back reads the store and may take a while.
  if (rotating.owns_lock() && onRotate) onRotate(old_token, new_token);
  return out;
}

}  // namespace kestiva::server::cloudsync

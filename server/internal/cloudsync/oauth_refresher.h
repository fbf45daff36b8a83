// The OAuth token source of a hub account's providers: the refresh token
// from the standin credential, access tokens reused while more than a
// minute of their life remains, and rotated refresh tokens handed to the
// engine to be sealed back into the store.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/mailprovider/gmailapi/provider.h"
#include "core/mailprovider/graph/provider.h"
#include "core/mailprovider/imap/provider.h"
#include "core/oauth/oauth.h"

namespace kestiva::server::cloudsync {

// Microsoft's refresh with the mail and calendar scopes; when the grant
// lacks consent for them, once more without a scope list.
Result<oauth::TokenResponse> RefreshMicrosoftAccessToken(const Context& ctx, const std::string& refresh_token);

class oauthRefresher final : public mailprovider::gmailapi::TokenRefresher,
                             public mailprovider::gmailapi::ExpiringTokenRefresher,
                             public mailprovider::gmailapi::ForceRefresher,
                             public mailprovider::graph::TokenSource,
                             public mailprovider::graph::ForceRefresher,
                             public mailprovider::imap::TokenRefresher {
 public:
  oauthRefresher(std::string refresh_token, std::string provider) : refreshToken_(std::move(refresh_token)),
                                                                     provider_(std::move(provider)) {}

  Result<std::string> AccessToken(const Context& ctx) override;
  Result<TokenAndExpiry> AccessTokenWithExpiry(const Context& ctx) override;
  Result<std::string> ForceRefresh(const Context& ctx) override;
  std::string GrantedScopes();
  std::string RefreshToken();
  // Waits, until `deadline` at most, for a refresh under way and the
  // write-back of its rotated token to end; false when one is still on.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);

  // Called with (old, new) when the provider hands out a new refresh token.
  std::function<void(const std::string& old_token, const std::string& new_token)> onRotate;
  // Called before every token use (writes a rotation still pending).
  std::function<void()> beforeUse;
  // Asked before a refresh starts; false fails the call as cancelled and
  // keeps the refresh token as it is.
  std::function<bool()> mayRefresh;
  // The token endpoint call; the provider's own refresh when unset.
  std::function<Result<oauth::TokenResponse>(const Context& ctx, const std::string& refresh_token)> refreshFn;

 private:
  Result<TokenAndExpiry> token(const Context& ctx, bool force);

  // Held across a write-back of a rotated token: taken before mu_ is let
  // go, so write-backs land in the order of their refreshes (a later token
  // written first would be overwritten by the one the provider revoked).
  std::timed_mutex rotateMu_;
  std::timed_mutex mu_;  // guards the fields below; held across a refresh so refreshes do not race
  std::string refreshToken_;
  const std::string provider_;
  std::string access_;
  TimePoint expiry_{};
  std::string scopes_;
};

}  // namespace kestiva::server::cloudsync

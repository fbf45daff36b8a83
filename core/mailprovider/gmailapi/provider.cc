// Connection, token source and the request wrapper of the Gmail provider.
#include "core/mailprovider/gmailapi/provider.h"

#include <algorithm>
#include <random>

#include "core/base/random.h"
#include "core/mailprovider/gmailapi/retry.h"

namespace kestiva::mailprovider::gmailapi {

namespace {

// Holds one account's Gmail service and runs API calls through a shared loop of quota wait, call,
// token refresh and retry. Connect builds the service, proves it with a profile read and only then
// stores it in svc_; client hands it out, and connected does both. Close, or a forced token
// refresh inside Do, drops it, so the next connected call builds a new one. mu_ guards svc_, while
// connect_mu_ lets one caller connect at a time.
constexpr int kMaxAttempts = 6;
constexpr Duration kFirstBackoff = std::chrono::milliseconds(500);
constexpr Duration kMaxBackoff = std::chrono::seconds(30);

// The generator is seeded once, on first use, by packing eight random bytes into a 64-bit number.
// Drawing from it changes its state, so threads take turns through the mutex.
double ProcessJitter() {
  static std::mutex mu;
  static std::mt19937_64 gen([] {
    std::string seed = RandomBytes(8);
    uint64_t v = 0;
    for (unsigned char c : seed) v = (v << 8) | c;
    return v;
  }());
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

// Prefers a refresher that also reports the expiry; with any other the expiry stays at the zero
// TimePoint. The background context keeps a cancelled request from cancelling the token fetch.
Result<Token> refresherTokenSource::GetToken() {
  Context ctx = Context::Background();
  if (auto* ex = dynamic_cast<ExpiringTokenRefresher*>(r_.get())) {
    auto t = ex->AccessTokenWithExpiry(ctx);
    if (!t) return Fail(t.error());
    return Token{t->token, "Bearer", t->expiry};
  }
  auto t = r_->AccessToken(ctx);
  if (!t) return Fail(t.error());
  return Token{*t, "Bearer", TimePoint{}};
}

// limiterFor reads the member email_ because the parameter has already been moved from, so email_
// must stay declared before lim_.
Provider::Provider(std::string email, std::shared_ptr<TokenRefresher> refresher, std::shared_ptr<limiter> lim,
                   ProviderOptions options)
    : email_(std::move(email)),
      refresher_(std::move(refresher)),
      lim_(lim ? std::move(lim) : limiterFor(email_)),
      api_root_(std::move(options.api_root)),
      http_(std::move(options.http)),
      jitter_(options.jitter ? std::move(options.jitter) : ProcessJitter),
      clock_(options.clock) {}

Provider::~Provider() = default;

// connect_mu_ is held through the profile read, so callers arriving together wait and then find
// svc_ set instead of probing again. mu_ is taken only briefly, which keeps client and Close from
// waiting on the network.
Error Provider::Connect(const Context& ctx) {
  std::lock_guard connect_lock(connect_mu_);
  {
    std::lock_guard lock(mu_);
    if (svc_) return {};
  }
  if (!refresher_) return Errorf("gmailapi: no token refresher configured for %s", email_.c_str());
  if (api_root_.rfind("https://", 0) != 0 && api_root_.rfind("http://", 0) != 0) {
    return Wrap("gmailapi: build service for " + email_,
                Errorf("API root %s is not an http(s) URL", api_root_.c_str()));
  }
  auto svc = std::make_shared<const Service>(http_, api_root_, std::make_shared<refresherTokenSource>(refresher_));
  Error err = Do(
      ctx, [&] { return ResultError(svc->GetProfile(ctx)); }, cost::kGetProfile);
  if (err) {
    // A cancelled or timed-out probe says nothing about the credentials, so its message leaves out
    // the token/scope hint.
    if (Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded)) {
      return Wrap("gmailapi: connect " + email_ + " (getProfile)", err);
    }
    return Wrap("gmailapi: connect " + email_ + " (getProfile — token/scope)", err);
  }
  std::lock_guard lock(mu_);
  svc_ = std::move(svc);
  return {};
}

Error Provider::Ping(const Context& ctx) {
  // Uses client, not connected, so a ping on a closed provider fails and does not reconnect it.
  auto svc = client();
  if (!svc) return svc.error();
  return Do(
      ctx, [&] { return ResultError((*svc)->GetProfile(ctx)); }, cost::kGetProfile);
}

Error Provider::Close() {
  resetService();
  return {};
}

// The caller gets its own shared_ptr, so a service in use outlives a resetService on another
// thread.
Result<std::shared_ptr<const Service>> Provider::client() const {
  std::lock_guard lock(mu_);
  if (!svc_) return Fail(Wrap("gmailapi: not connected (call Connect first)", ErrNotConnected));
  return svc_;
}

Result<std::shared_ptr<const Service>> Provider::connected(const Context& ctx) {
  if (Error err = Connect(ctx)) return Fail(err);
  return client();
}

void Provider::resetService() {
  std::lock_guard lock(mu_);
  svc_.reset();
}

Duration Provider::Jitter(Duration backoff) {
  // The result lies between half the backoff and all of it: 500 ms gives 250 ms at f = 0 and 500
  // ms at f = 1. The clamp holds an injected jitter to that range.
  double f = std::clamp(jitter_(), 0.0, 1.0);
  Duration half = backoff / 2;
  return half + std::chrono::duration_cast<Duration>((backoff - half) * f);
}

Error Provider::Do(const Context& ctx, const std::function<Error()>& call, double cost) {
  const double reserve = IsBackgroundPriority(ctx) ? kBackgroundReserve : 0;
  const Context wait_ctx = clock_ ? WithClock(ctx, *clock_) : ctx;
  Duration backoff = kFirstBackoff;
  bool refreshed = false;
  for (int attempt = 1;; ++attempt) {
    // Inside the loop, so each attempt waits for quota again, retries included.
    if (Error err = lim_->wait(wait_ctx, cost, reserve)) return err;
    Error err = call();
    if (!err) {
      authFailed_.store(false);
      return {};
    }
    const ApiError* api = FindApiError(err);
    const bool unauthorised = api && api->status == 401;
    if (unauthorised && !refreshed) {
      // The token was refused (revoked, rotated away, expired early): one
      // forced refresh, and the next request carries the new token.
      if (auto* fr = dynamic_cast<ForceRefresher*>(refresher_.get())) {
        // The retry after a refresh follows at once, without a backoff, but uses up one of the six
        // attempts. The refreshed flag allows it once per call, so a second 401 ends in
        // authFailed_.
        if (fr->ForceRefresh(ctx)) {
          resetService();
          refreshed = true;
          continue;
        }
      }
      authFailed_.store(true);
      return err;
    }
    if (unauthorised) authFailed_.store(true);

    const Duration server_delay = retryAfter(err, wait_ctx.clock().Now());
    // Comes before the give-up check, so even the last failed attempt tells the limiter to slow
    // down. The server's own delay wins over the backoff when there is one.
    if (isRateLimit(err)) lim_->noteThrottle(server_delay > Duration::zero() ? server_delay : backoff);
    if (attempt >= kMaxAttempts || !retryable(err)) return err;
    const Duration delay = server_delay > Duration::zero() ? server_delay : Jitter(backoff);
    if (!SleepFor(wait_ctx, delay)) return ctx.Err();
    // The base delays run 0.5, 1, 2, 4 and 8 s between six attempts, each shortened by Jitter
    // unless the server named a delay.
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

}  // namespace kestiva::mailprovider::gmailapi

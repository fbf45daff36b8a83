// Sync health: turns the outcomes of an account's sync passes into a state
// the user interface can show. A single failure stays silent; a lasting one
// (three in a row, or two at least 5 min apart) opens an incident with a
// short class and a safe error text; the first success closes it.
//
// Error texts from servers carry addresses and long replies, so only the
// sanitised form (SanitizeSyncError: addresses replaced, white space folded,
// at most 240 bytes on a character boundary) ever leaves this file.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/net/transient.h"

namespace kestiva::services::sync {

// States of SyncHealth.
inline constexpr const char kHealthOK[] = "ok";
inline constexpr const char kHealthAuthError[] = "auth_error";
inline constexpr const char kHealthRateLimited[] = "rate_limited";
inline constexpr const char kHealthProviderOutage[] = "provider_outage";
inline constexpr const char kHealthNetwork[] = "network";
inline constexpr const char kHealthDegraded[] = "degraded";

struct SyncHealth {
  std::string State;
  std::optional<TimePoint> Since;
  std::string LastError;
  std::string Provider;
  int64_t RetryAfterSeconds = 0;
  int64_t FailedPasses = 0;
  // The record of LastError's try (EncodeAttemptOutcome), "" when none was
  // kept: what the window says of the error reads it, not the words.
  std::string LastOutcome;

  // True when the record is present with a state other than "" and "ok".
  bool Incident() const { return !State.empty() && State != kHealthOK; }
};

enum class HealthChange { kNone = 0, kOpened = 1, kCleared = 2 };

class syncHealthTracker {
 public:
  // One pass result: err empty for success.
  HealthChange observe(TimePoint now, const Error& err);
  SyncHealth snapshot() const;
  // The next success is reported again (after a re-authorisation).
  void rearm();

 private:
  mutable std::mutex mu_;  // guards every field below
  bool reported_ = false;
  int64_t streak_ = 0;
  TimePoint streak_start_{};
  std::string last_err_;
  std::string last_outcome_;
  std::string last_class_;
  Duration retry_after_{0};
  bool incident_ = false;
};

// The state a failure reads as: a refused sign-in, a limit on requests, a
// server that says it fails, the computer's own network failing; else a
// connection to the provider that fails (its server did not answer, or
// asked to be tried later, as net::attemptEndOf judges every try); else
// "degraded". The error form also reads the socket and deadline records
// along the chain.
std::string classifySyncHealth(std::string_view error_text);
std::string classifySyncHealth(const Error& err);
std::string SanitizeSyncError(std::string_view text);

// A retry hint an error carries as a typed payload (a rate-limited or busy
// answer's Retry-After): the one every queue reads.
using RetryAfterHint = net::RetryAfterHint;
// The hint of err or any error it wraps; else "retry-after: N" (also
// "retry after", "=") in its text; else 0.
Duration retryAfterOf(const Error& err);

// The hub's answer that an account must be signed in again.
struct ReauthRequiredError {
  std::string Account;
  // "reauth_required: sign in to <account> again"
  std::string Error() const;
};
// Reads at most the first 4096 bytes of a hub error body.
std::optional<ReauthRequiredError> reauthRequiredFrom(std::string_view body, const std::string& fallback_account);

}  // namespace kestiva::services::sync

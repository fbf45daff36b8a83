// The health tracker, the error classes and the sanitiser.
#include "core/services/sync/conn/health.h"

#include <re2/re2.h>

#include <cerrno>

#include "core/base/attempt.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/net/http_client.h"
#include "core/netguard/netguard.h"

namespace kestiva::services::sync {

namespace {

constexpr Duration kSlowStreakOpens = std::chrono::seconds(300);
constexpr size_t kMaxShownErrorBytes = 240;

// The socket's own record of a network without a route to the server.
bool NoRoute(const Error& err) {
  int code = 0;
  if (const auto* se = FindPayload<netguard::SystemError>(err)) {
    code = se->code;
  } else if (const net::TransportError* te = net::FindTransportError(err)) {
    code = te->sys_errno;
  }
  return code == ENETUNREACH || code == EHOSTUNREACH || code == ENETDOWN || code == EHOSTDOWN;
}

bool containsAny(const std::string& text, std::initializer_list<const char*> needles) {
  for (const char* n : needles) {
    if (text.find(n) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

HealthChange syncHealthTracker::observe(TimePoint now, const Error& err) {
  std::lock_guard lk(mu_);
  if (err) {
    if (streak_ == 0) streak_start_ = now;
    ++streak_;
    last_err_ = SanitizeSyncError(err.Message());
    const AttemptOutcome* o = OutcomeOf(err);
    last_outcome_ = o ? EncodeAttemptOutcome(*o) : "";
    last_class_ = classifySyncHealth(err);
    retry_after_ = retryAfterOf(err);
    if (incident_) return HealthChange::kNone;
    if (streak_ >= 3 || (streak_ == 2 && now - streak_start_ >= kSlowStreakOpens)) {
      incident_ = true;
      reported_ = true;
      return HealthChange::kOpened;
    }
    return HealthChange::kNone;
  }
  bool was_incident = incident_;
  bool was_reported = reported_;
  streak_ = 0;
  streak_start_ = TimePoint{};
  last_err_.clear();
  last_outcome_.clear();
  last_class_.clear();
  retry_after_ = Duration(0);
  incident_ = false;
  reported_ = true;
  return (was_incident || !was_reported) ? HealthChange::kCleared : HealthChange::kNone;
}

SyncHealth syncHealthTracker::snapshot() const {
  std::lock_guard lk(mu_);
  SyncHealth h;
  if (!incident_) {
    h.State = kHealthOK;
    return h;
  }
  h.State = last_class_;
  h.Since = streak_start_;
  h.LastError = last_err_;
  h.LastOutcome = last_outcome_;
  h.FailedPasses = streak_;
  if (last_class_ == kHealthRateLimited && retry_after_ > Duration(0)) {
    h.RetryAfterSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(retry_after_ + std::chrono::milliseconds(500)).count();
  }
  return h;
}

void syncHealthTracker::rearm() {
  std::lock_guard lk(mu_);
  reported_ = false;
}

namespace {

// The classes beside the one judgement of how a try at a server ended
// (net::attemptEndOf): a refused sign-in, a limit on requests, a server
// that says it is failing, the computer's own network; then a server that
// did not answer, or answered "not now", is one whose connection fails,
// and anything else is a lasting failure of no known kind.
std::string healthClassOf(std::string_view error_text, net::AttemptEnd end) {
  static const RE2 kServerStatus(R"(\b(?:http|error|status)[: ]+5\d\d\b)");
  std::string t = ToLowerASCII(error_text);
  // A server that did not answer refused nothing: a token refresh that met
  // a network's sign-in page is no refused sign-in.
  if (end != net::AttemptEnd::kAway &&
      containsAny(t, {"authenticationfailed", "invalid_grant", "invalid credentials", "refresh token", "http 401",
                      "error 401", "unauthorized"})) {
    return kHealthAuthError;
  }
  if (containsAny(t,
                  {"http 429", "error 429", "rate limit", "ratelimitexceeded", "userratelimitexceeded", "quotaexceeded",
                   "[throttled]", "too many requests", "applicationthrottled", "mailboxconcurrency"})) {
    return kHealthRateLimited;
  }
  if (containsAny(t, {"[unavailable]", "[serverbug]", "internal server error", "server error", "backenderror",
                      "service unavailable", "serviceunavailable", "temporarily unavailable", "try again later",
                      "system error", "bad gateway", "gateway timeout"}) ||
      RE2::PartialMatch(ToValidUTF8(t), kServerStatus)) {
    return kHealthProviderOutage;
  }
  if (containsAny(t, {"no such host", "server misbehaving", "network is unreachable", "no route to host",
                      "temporary failure in name resolution", "name or service not known", "could not resolve",
                      "dial udp"})) {
    return kHealthNetwork;
  }
  if (end == net::AttemptEnd::kAway || end == net::AttemptEnd::kLater) return kHealthProviderOutage;
  return kHealthDegraded;
}

}  // namespace

// The fallback for a text alone (a stored error, a peer's words).
std::string classifySyncHealth(std::string_view error_text) {
  return healthClassOf(error_text, net::attemptEndOfText(error_text));
}

std::string classifySyncHealth(const Error& err) {
  const AttemptOutcome* o = OutcomeOf(err);
  // No transport recorded the end (this program's own limits, a peer's
  // words): the fallback on its text.
  if (o == nullptr) return healthClassOf(err.Message(), net::attemptEndOf(err));
  using Said = AttemptOutcome::Said;
  using Protocol = AttemptOutcome::Protocol;
  const bool web = o->protocol == Protocol::kHTTP || o->protocol == Protocol::kHub;
  if (SignInRefused(*o) || (web && o->said == Said::kAnswer && o->code == 401)) return kHealthAuthError;
  // A limit on requests: a web API's 429 or named rate limit, an IMAP
  // server's limit of connections or its throttling.
  const bool imap_limit =
      o->protocol == Protocol::kIMAP && (EqualFoldASCII(o->reason, "LIMIT") || EqualFoldASCII(o->reason, "THROTTLED"));
  if ((web && o->said == Said::kLater && o->code != 503) || imap_limit) {
    return kHealthRateLimited;
  }
  // The computer's own network: no such name, the resolver failing, no
  // route.
  if (o->protocol == Protocol::kDNS || net::isResolverBrownoutErr(err)) return kHealthNetwork;
  if (o->said == Said::kNothing && NoRoute(err)) return kHealthNetwork;
  // A server that says it is failing, that did not answer, answered for
  // now only, or was not what answered.
  if (o->said != Said::kAnswer) return kHealthProviderOutage;
  if (EqualFoldASCII(o->reason, "UNAVAILABLE") || EqualFoldASCII(o->reason, "SERVERBUG") ||
      (web && o->code >= 500 && o->code <= 599)) {
    return kHealthProviderOutage;
  }
  return kHealthDegraded;
}

std::string SanitizeSyncError(std::string_view text) {
  static const RE2 kAddress(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})");
  std::string s = ToValidUTF8(text);
  RE2::GlobalReplace(&s, kAddress, "<address>");
  // Fold every run of Unicode white space into one blank; none at the start.
  std::string folded;
  folded.reserve(s.size());
  bool in_space = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t r = DecodeRune(s, i, &len);
    if (IsUnicodeSpace(r)) {
      in_space = true;
    } else {
      if (in_space && !folded.empty()) folded += ' ';
      in_space = false;
      folded.append(s, i, len);
    }
    i += len;
  }
  if (folded.size() > kMaxShownErrorBytes) {
    folded = std::string(CutUTF8(folded, kMaxShownErrorBytes)) + "\xE2\x80\xA6";
  }
  return folded;
}

Duration retryAfterOf(const Error& err) {
  if (!err) return Duration(0);
  if (const AttemptOutcome* o = OutcomeOf(err); o && o->retry_after > Duration(0)) return o->retry_after;
  if (const RetryAfterHint* h = FindPayload<RetryAfterHint>(err); h && h->after > Duration(0)) return h->after;
  static const RE2 kRetryAfter(R"(retry[- ]after[: =]+(\d+))");
  int64_t secs = 0;
  std::string t = ToValidUTF8(ToLowerASCII(err.Message()));
  if (RE2::PartialMatch(t, kRetryAfter, &secs) && secs > 0) return std::chrono::seconds(secs);
  return Duration(0);
}

std::string ReauthRequiredError::Error() const { return "reauth_required: sign in to " + Account + " again"; }

std::optional<ReauthRequiredError> reauthRequiredFrom(std::string_view body, const std::string& fallback_account) {
  auto parsed = ParseJSON(body.substr(0, std::min<size_t>(body.size(), 4096)));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::string {
    auto it = parsed->find(key);
    return (it != parsed->end() && it->is_string()) ? it->get<std::string>() : std::string();
  };
  if (text("code") != "reauth_required") return std::nullopt;
  std::string account = text("account");
  return ReauthRequiredError{account.empty() ? fallback_account : account};
}

}  // namespace kestiva::services::sync

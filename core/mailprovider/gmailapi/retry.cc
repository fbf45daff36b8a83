// Retry classification of Gmail API failures.
#include "core/mailprovider/gmailapi/retry.h"

#include <time.h>

#include <algorithm>
#include <string>

#include "core/base/text.h"
#include "core/mailprovider/gmailapi/api.h"
#include "core/mailprovider/mailprovider.h"
#include "core/net/http_client.h"

namespace kestiva::mailprovider::gmailapi {

namespace {

bool HasReason(const ApiError& e, std::initializer_list<std::string_view> reasons) {
  for (const auto& r : e.reasons) {
    for (auto want : reasons) {
      if (r == want) return true;
    }
  }
  return false;
}

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Seconds since the epoch of an HTTP date, in IMF-fixdate, the obsolete
// RFC 850 form or asctime's; false when it is none of them.
bool ParseHTTPDate(const std::string& s, TimePoint* out) {
  static const char* const kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                       "%a %b %d %H:%M:%S %Y"};
  for (const char* form : kForms) {
    // Starts from zero for each form, since a failed strptime can leave some fields filled in and
    // the next form must not inherit them.
    struct tm tm = {};
    const char* end = strptime(s.c_str(), form, &tm);
    // strptime also succeeds when text is left over, so a valid date followed by anything else is
    // refused here.
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
    time_t t = timegm(&tm);
    if (t == static_cast<time_t>(-1)) continue;
    *out = std::chrono::system_clock::from_time_t(t);
    return true;
  }
  return false;
}

}  // namespace

bool isTransientPrecondition(const ApiError& e) {
  if (e.status != 400) return false;
  if (HasReason(e, {"failedPrecondition"})) return true;
  // Message and body are lowered together, so the needles below must stay in lower case;
  // "PreCondition Check FAILED" in a body then matches.
  std::string text = ToLowerASCII(e.message + " " + e.body);
  return Contains(text, "failedprecondition") || Contains(text, "precondition check failed");
}

bool isTransientNet(const Error& err) {
  if (const net::TransportError* t = net::FindTransportError(err)) {
    // Our client reports these by kind; the texts below are how other
    // layers (and wrapped causes from elsewhere) word the same failures.
    if (t->kind == net::TransportErrorKind::kTimeout || t->kind == net::TransportErrorKind::kConnectionReset ||
        t->kind == net::TransportErrorKind::kConnectionRefused) {
      return true;
    }
  }
  // Reached for errors without a transport payload and for kinds not listed above; the match is
  // case-sensitive.
  const std::string& text = err.Message();
  for (std::string_view s : {"connection reset", "connection refused", "broken pipe", "unexpected EOF",
                             "TLS handshake timeout", "server misbehaving"}) {
    if (Contains(text, s)) return true;
  }
  return false;
}

bool retryable(const Error& err) {
  // Tested before any payload is looked at, so a cancelled or expired call is not repeated even if
  // its chain also holds a retryable status.
  if (!err || Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded)) return false;
  const ApiError* e = FindApiError(err);
  // Transport rules apply only without an API error. Once the server has answered, the status
  // decides, so a 501 whose text mentions "connection reset" is final.
  if (!e) return isTransientNet(err);
  switch (e->status) {
    case 400:
      return isTransientPrecondition(*e);
    case 403:
      return HasReason(*e, {"backendError", "rateLimitExceeded", "userRateLimitExceeded"});
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

bool isRateLimit(const Error& err) {
  const ApiError* e = FindApiError(err);
  if (!e) return false;
  return e->status == 429 || (e->status == 403 && HasReason(*e, {"rateLimitExceeded", "userRateLimitExceeded"}));
}

Duration retryAfter(const Error& err, TimePoint now) {
  const ApiError* e = FindApiError(err);
  if (!e) return Duration::zero();
  std::string v(TrimSpace(e->header.Get("Retry-After")));
  if (v.empty()) return Duration::zero();
  bool digits = std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  bool negative =
      v.size() > 1 && v[0] == '-' && std::all_of(v.begin() + 1, v.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (negative) return Duration::zero();
  if (digits) {
    // A number too long to be meant is capped instead of overflowing.
    if (v.size() > 9) return std::chrono::hours(24 * 365);
    return std::chrono::seconds(std::stoll(v));
  }
  TimePoint when;
  // Whatever is not a plain number ends up here, so "7s" and "soon" fit no date form and give
  // zero.
  if (!ParseHTTPDate(v, &when)) return Duration::zero();
  // A date 30 seconds ahead of now gives 30 seconds; one already past gives zero, not a negative
  // wait.
  return when > now ? std::chrono::duration_cast<Duration>(when - now) : Duration::zero();
}

Error mapNotFound(const Error& err) {
  if (!err) return err;
  const std::any* p = err.RawPayload();
  // The pointer form of any_cast gives null for a payload of another type instead of throwing, so
  // such an error falls through to the text test.
  const ApiError* e = p ? std::any_cast<ApiError>(p) : nullptr;
  if ((e && e->status == 404) || Contains(err.Message(), "notFound")) return ErrNotFoundAtPointer;
  return err;
}

}  // namespace kestiva::mailprovider::gmailapi

/*
 * Checks the retry rules as pure functions on hand-made errors, without a server or a real clock.
 * Two helpers build errors that carry an API or a transport payload, and tables of cases feed them
 * to the classifiers. The error texts are kept apart from the payloads, so a case shows which of
 * the two decided the verdict. The delay test passes in a fixed time, and the not-found test
 * compares error identity to tell a mapped error from an untouched one.
 */
#include "core/mailprovider/gmailapi/retry.h"

#include <gtest/gtest.h>

#include "core/mailprovider/gmailapi/api.h"
#include "core/mailprovider/mailprovider.h"
#include "core/net/http_client.h"

namespace kestiva::mailprovider::gmailapi {
namespace {

using std::chrono::seconds;

// The visible text holds only the status: message, body and reasons travel in the payload alone.
// API(404) therefore has no "notFound" in its text and can be recognised by its status only.
Error API(int status, std::vector<std::string> reasons = {}, std::string message = "m", std::string body = "",
          std::string retry_after = "") {
  ApiError e;
  e.status = status;
  e.message = std::move(message);
  e.body = std::move(body);
  e.reasons = std::move(reasons);
  // An empty value leaves the header out altogether, so the "" case of the delay test stands for
  // an absent Retry-After.
  if (!retry_after.empty()) e.header.Set("Retry-After", retry_after);
  return Error::WithPayload("googleapi: Error " + std::to_string(status), std::move(e));
}

// The caller picks the text freely. "http: timed out" and "http: reset" contain none of the
// phrases isTransientNet searches for, so those cases pass through the kind alone.
Error Transport(net::TransportErrorKind kind, std::string text) {
  net::TransportError t;
  t.kind = kind;
  return Error::WithPayload(std::move(text), t);
}

TEST(Retry, ClassifiesStatusReasonAndTransport) {
  struct Case {
    const char* name;
    Error err;
    bool retry;
    bool rate_limit;
  };
  // The two verdicts differ on purpose in some rows: a 403 with backendError is retried but is no
  // rate limit. The row with "other" listed first proves that later reasons are looked at too.
  const Case cases[] = {
      {"429", API(429), true, true},
      {"500", API(500), true, false},
      {"502", API(502), true, false},
      {"503", API(503), true, false},
      {"504", API(504), true, false},
      {"501", API(501), false, false},
      {"404", API(404, {"notFound"}), false, false},
      {"401", API(401, {"authError"}), false, false},
      {"403 rateLimitExceeded", API(403, {"rateLimitExceeded"}), true, true},
      {"403 userRateLimitExceeded", API(403, {"other", "userRateLimitExceeded"}), true, true},
      {"403 backendError", API(403, {"backendError"}), true, false},
      {"403 forbidden", API(403, {"forbidden"}), false, false},
      {"403 insufficientPermissions", API(403, {"insufficientPermissions"}), false, false},
      {"400 failedPrecondition reason", API(400, {"failedPrecondition"}), true, false},
      {"400 precondition text in body any case", API(400, {}, "Bad", "{\"x\":\"PreCondition Check FAILED\"}"), true,
       false},
      {"400 FailedPrecondition in message", API(400, {"invalid"}, "FailedPrecondition: mailbox"), true, false},
      {"400 plain", API(400, {"invalidArgument"}, "Invalid label"), false, false},
      {"wrapped 503", Wrap("gmailapi: list labels", API(503)), true, false},
      {"transport timeout", Transport(net::TransportErrorKind::kTimeout, "http: timed out"), true, false},
      {"transport reset", Transport(net::TransportErrorKind::kConnectionReset, "http: reset"), true, false},
      {"unexpected EOF text", Error::New("read body: unexpected EOF"), true, false},
      {"TLS handshake timeout text", Error::New("net/http: TLS handshake timeout"), true, false},
      {"transport DNS", Transport(net::TransportErrorKind::kDNS, "http: no such host"), false, false},
      {"cancelled", Wrap("get", kErrCanceled), false, false},
      {"deadline", kErrDeadlineExceeded, false, false},
      {"none", Error(), false, false},
      {"other", Error::New("decode: not JSON"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retryable(c.err), c.retry) << c.name;
    EXPECT_EQ(isRateLimit(c.err), c.rate_limit) << c.name;
  }
}

TEST(Retry, RetryAfterSecondsAndTheThreeDateForms) {
  // Sun, 06 Nov 1994 08:49:37 GMT, the example of the HTTP standard.
  const TimePoint now = std::chrono::system_clock::from_time_t(784111777) - seconds(30);
  struct Case {
    const char* value;
    Duration want;
  };
  // The clock stands 30 seconds before 08:49:37, so each spelling of that moment gives 30 seconds,
  // while 08:48:37 is already 30 seconds past and gives zero.
  const Case cases[] = {
      {"7", seconds(7)},
      {" 300 ", seconds(300)},
      {"0", seconds(0)},
      {"-3", seconds(0)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", seconds(30)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", seconds(30)},
      {"Sun Nov  6 08:49:37 1994", seconds(30)},
      {"Sun, 06 Nov 1994 08:48:37 GMT", seconds(0)},  // in the past
      {"soon", seconds(0)},
      {"7s", seconds(0)},
      {"", seconds(0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retryAfter(API(429, {}, "m", "", c.value), now), c.want) << "'" << c.value << "'";
  }
  // The API error is found beneath a wrapper, and its header still counts.
  EXPECT_EQ(retryAfter(Wrap("x", API(503, {}, "m", "", "12")), now), seconds(12));
  // Only the header is read; the same words in an error's text yield no delay.
  EXPECT_EQ(retryAfter(Error::New("Retry-After: 5"), now), seconds(0));
}

TEST(Retry, MapNotFoundLooksAtTheErrorItselfOnly) {
  EXPECT_FALSE(mapNotFound(Error()));
  EXPECT_TRUE(mapNotFound(API(404)).SameAs(ErrNotFoundAtPointer));
  // No payload here, so the text alone must trigger the mapping.
  EXPECT_TRUE(mapNotFound(Error::New("googleapi: Error 400: x, notFound")).SameAs(ErrNotFoundAtPointer));
  // A 404 deeper in the chain is not the message's absence (a wrapped
  // label lookup, say); its text carries no "notFound" either.
  Error wrapped = Wrap("gmailapi: list labels", API(404, {}, "gone"));
  // SameAs shows that the very same error comes back, with its wrapper intact.
  EXPECT_TRUE(mapNotFound(wrapped).SameAs(wrapped));
  Error other = API(500);
  EXPECT_TRUE(mapNotFound(other).SameAs(other));
}

}  // namespace
}  // namespace kestiva::mailprovider::gmailapi

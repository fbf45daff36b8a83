// Health incidents, error classes, the sanitiser and the hub's
// re-authorisation answer.
#include "core/services/sync/conn/health.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/base/attempt.h"
#include "core/base/text.h"
#include "core/netguard/netguard.h"

namespace kestiva::services::sync {
namespace {

using namespace std::chrono_literals;

// A fixed start time keeps the expected values exact. The tracker takes its time only from the
// argument of observe, so no test here has to sleep.
const TimePoint kT0 = TimePoint(std::chrono::seconds(1700000000));

// Walks the tracker through timed passes and checks what each observe call returns. An incident
// needs a third failure in a row, or a second one at least 300 s after the first.
TEST(SyncHealthTracker, IncidentsOpenOnlyForLastingFailures) {
  const Error timeout = Error::New("read: i/o timeout");
  // One pass: its offset from kT0, whether it fails, and the change observe must return for it.
  struct Step {
    Duration at;
    bool fail;
    HealthChange want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the first case the opening success returns kCleared although no incident was open, because
  // a new tracker has reported nothing yet. The two failures after it lie 10 s apart, below the
  // 300 s bound, so the last success has nothing to clear. The last two cases sit on either side
  // of that bound: 301 s opens, 299 s does not.
  const Case cases[] = {
      {"two quick failures then success: only the very first success is told",
       {{0s, false, HealthChange::kCleared},
        {1s, true, HealthChange::kNone},
        {11s, true, HealthChange::kNone},
        {20s, false, HealthChange::kNone}}},
      {"three failures open an incident whatever the spacing, success clears it",
       {{0s, true, HealthChange::kNone},
        {1s, true, HealthChange::kNone},
        {2s, true, HealthChange::kOpened},
        {3s, true, HealthChange::kNone},
        {4s, false, HealthChange::kCleared},
        {5s, false, HealthChange::kNone}}},
      {"two failures 301 s apart open it on the second",
       {{0s, true, HealthChange::kNone}, {301s, true, HealthChange::kOpened}}},
      {"two failures 299 s apart do not", {{0s, true, HealthChange::kNone}, {299s, true, HealthChange::kNone}}},
  };
  for (const auto& c : cases) {
    // Each case gets a new tracker, since the streak and the "already reported" flag would
    // otherwise carry over from the case before.
    syncHealthTracker t;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(t.observe(kT0 + s.at, s.fail ? timeout : Error()), s.want) << c.name << ", step " << i;
    }
  }
}

TEST(SyncHealthTracker, SnapshotFollowsTheLatestErrorOfAnOpenIncident) {
  syncHealthTracker t;
  EXPECT_EQ(t.snapshot().State, kHealthOK);
  EXPECT_FALSE(t.snapshot().Incident());
  // Failures at 0, 1 and 2 s: the third one opens the incident, whatever the spacing.
  for (int i = 0; i < 3; ++i) (void)t.observe(kT0 + std::chrono::seconds(i), Error::New("read: i/o timeout"));
  SyncHealth h = t.snapshot();
  EXPECT_EQ(h.State, kHealthProviderOutage);
  // Since is the time of the first failure of the streak, not of the third one that opened the
  // incident.
  EXPECT_EQ(h.Since, kT0);
  EXPECT_EQ(h.FailedPasses, 3);
  // The hint is filled in only for the rate-limited class, so an outage shows 0.
  EXPECT_EQ(h.RetryAfterSeconds, 0);

  // The incident is open already, so this failure returns kNone, yet it replaces the class, the
  // text and the hint that snapshot shows.
  EXPECT_EQ(t.observe(kT0 + 10s, Error::New("gmail: HTTP 429 Too Many Requests, retry after: 120 for ann@example.org")),
            HealthChange::kNone);
  h = t.snapshot();
  EXPECT_EQ(h.State, kHealthRateLimited);
  // The 120 is read from the words "retry after: 120", as this error carries no typed hint.
  EXPECT_EQ(h.RetryAfterSeconds, 120);
  EXPECT_EQ(h.FailedPasses, 4);
  EXPECT_EQ(h.LastError, "gmail: HTTP 429 Too Many Requests, retry after: 120 for <address>");
  EXPECT_TRUE(h.Incident());

  EXPECT_EQ(t.observe(kT0 + 20s, Error()), HealthChange::kCleared);
  EXPECT_EQ(t.snapshot().State, kHealthOK);
  EXPECT_FALSE(t.snapshot().Since);
  // Without rearm this second success in a row would return kNone. Clearing the reported flag
  // makes it count as news without any incident.
  t.rearm();
  EXPECT_EQ(t.observe(kT0 + 30s, Error()), HealthChange::kCleared) << "re-armed: the next success is told again";
}

// Classes by text alone, where the order of the checks decides. "gmail: refresh token: SSL
// certificate problem" holds a sign-in phrase, but it is judged as a server that did not answer,
// so it reads as an outage; the same prefix with invalid_grant is an auth error. "error 5000
// items" stays degraded because the status pattern wants exactly three digits before a word
// boundary.
TEST(SyncHealth, Classes) {
  const std::pair<const char*, const char*> cases[] = {
      {"imap: NO [AUTHENTICATIONFAILED] Authentication failed.", kHealthAuthError},
      {"oauth: invalid_grant", kHealthAuthError},
      {"graph: HTTP 401 Unauthorized", kHealthAuthError},
      {"gmail: error 429 rateLimitExceeded", kHealthRateLimited},
      {"imap: NO [THROTTLED] slow down", kHealthRateLimited},
      {"imap: NO [UNAVAILABLE] try again", kHealthProviderOutage},
      {"gmail: http 503 backend", kHealthProviderOutage},
      {"graph: status: 502", kHealthProviderOutage},
      {"dial tcp: lookup imap.example.org: no such host", kHealthNetwork},
      {"network is unreachable", kHealthNetwork},
      {"lookup imap.example.org: Name or service not known", kHealthNetwork},
      {"gmail: refresh token: SSL certificate problem: self-signed certificate", kHealthProviderOutage},
      {"gmail: refresh token: invalid_grant", kHealthAuthError},
      {"read tcp: connection reset by peer", kHealthProviderOutage},
      {"sync stalled (connection force-closed)", kHealthProviderOutage},
      {"unexpected EOF", kHealthProviderOutage},
      {"imap: NO [NOPERM] mailbox is read-only", kHealthDegraded},
      {"error 5000 items", kHealthDegraded},  // not a 5xx status
      // The server did not answer, or asked for a later try: its
      // connection fails, whatever the words.
      {"imap: connection closed", kHealthProviderOutage},
      {"imap: read greeting: connection aborted", kHealthProviderOutage},
      {"imap: BYE Too many connections from your address", kHealthProviderOutage},
      {"smtp new client: 421 4.3.2 Service not available", kHealthProviderOutage},
      {"imap: NO connection closed by policy", kHealthDegraded},  // the server's own answer
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(classifySyncHealth(text), want) << text;
  // A passed deadline along the chain counts, whatever the outer words.
  EXPECT_EQ(classifySyncHealth(Error::WithCause("sync pass: list folders", kErrDeadlineExceeded)),
            kHealthProviderOutage);
  // A cancelled pass says nothing about the server, so unlike a passed deadline it does not count
  // as an outage.
  EXPECT_EQ(classifySyncHealth(Error::WithCause("sync pass: list folders", kErrCanceled)), kHealthDegraded);
}

// An error that carries the record of its try is classed by the record,
// never by its words.
TEST(SyncHealth, ClassesFromTheRecord) {
  using Said = AttemptOutcome::Said;
  using P = AttemptOutcome::Protocol;
  using Stage = AttemptOutcome::Stage;
  // Builds an error that carries a full record of its try. A cause is wrapped rather than pasted
  // into the text, so that its payload, such as a SystemError, can still be found along the chain.
  auto recorded = [](const char* text, Said said, P p, Stage stage, int code, const char* status, const char* reason,
                     Error cause = {}) {
    AttemptOutcome o;
    o.said = said;
    o.protocol = p;
    o.stage = stage;
    o.code = code;
    o.status = status;
    o.reason = reason;
    return WithOutcome(cause ? Wrap(text, cause) : Error::New(text), o);
  };
  // Several rows pair a record with words that point elsewhere. A 403 recorded as "later" is a
  // rate limit by its record, while "rate limit" in the text of an SMTP 554 answer changes
  // nothing. The two "dial tcp" rows differ only in their cause: ENETUNREACH means the computer's
  // own network, ECONNREFUSED a server that is down.
  const std::pair<Error, const char*> cases[] = {
      {recorded("failed to login: imap: NO [AUTHENTICATIONFAILED] x", Said::kAnswer, P::kIMAP, Stage::kSignIn, 0, "NO",
                "AUTHENTICATIONFAILED"),
       kHealthAuthError},
      {recorded("graph: HTTP 401", Said::kAnswer, P::kHTTP, Stage::kRequest, 401, "", ""), kHealthAuthError},
      {recorded("googleapi: Error 403: Rate Limit Exceeded", Said::kLater, P::kHTTP, Stage::kRequest, 403, "",
                "rateLimitExceeded"),
       kHealthRateLimited},
      {recorded("googleapi: Error 429", Said::kLater, P::kHTTP, Stage::kRequest, 429, "", ""), kHealthRateLimited},
      {recorded("imap: NO [LIMIT] Too many", Said::kAnswer, P::kIMAP, Stage::kRequest, 0, "NO", "LIMIT"),
       kHealthRateLimited},
      {recorded("greeting: imap: BYE busy", Said::kLater, P::kIMAP, Stage::kGreeting, 0, "BYE", ""),
       kHealthProviderOutage},
      {recorded("imap: NO [UNAVAILABLE] x", Said::kLater, P::kIMAP, Stage::kRequest, 0, "NO", "UNAVAILABLE"),
       kHealthProviderOutage},
      {recorded("graph: HTTP 500", Said::kAnswer, P::kHTTP, Stage::kRequest, 500, "", ""), kHealthProviderOutage},
      {recorded("imap: protocol error: tagged response without status", Said::kForeign, P::kIMAP, Stage::kGreeting,
                0, "", ""),
       kHealthProviderOutage},
      {recorded("lookup imap.example.org: no such host", Said::kAnswer, P::kDNS, Stage::kConnect, 0, "", ""),
       kHealthNetwork},
      {recorded("dial tcp", Said::kNothing, P::kIMAP, Stage::kConnect, 0, "", "",
                Error::WithPayload("network is unreachable", netguard::SystemError{ENETUNREACH})),
       kHealthNetwork},
      {recorded("dial tcp", Said::kNothing, P::kIMAP, Stage::kConnect, 0, "", "",
                Error::WithPayload("connection refused", netguard::SystemError{ECONNREFUSED})),
       kHealthProviderOutage},
      // Closed before the server answered the sign-in: no refused password.
      {recorded("imap connect: failed to login: imap: connection closed", Said::kNothing, P::kIMAP, Stage::kSignIn, 0,
                "", ""),
       kHealthProviderOutage},
      // Words that read as another class change nothing.
      {recorded("imap: connection closed (AUTHENTICATIONFAILED invalid credentials, rate limit)", Said::kNothing,
                P::kIMAP, Stage::kRequest, 0, "", ""),
       kHealthProviderOutage},
      {recorded("smtp data close: 554 5.7.1 sending rate limit exceeded", Said::kAnswer, P::kSMTP, Stage::kRequest,
                554, "", ""),
       kHealthDegraded},
      {recorded("imap: NO Mailbox busy, rate limit", Said::kAnswer, P::kIMAP, Stage::kRequest, 0, "NO", ""),
       kHealthDegraded},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(classifySyncHealth(err), want) << err.Message();
}

// Checks the three steps in the order the sanitiser takes them: repair and replace, fold white
// space, then cut to 240 bytes.
TEST(SyncHealth, SanitiserHidesAddressesFoldsSpaceAndCutsOnACharacter) {
  // The no-break space (C2 A0) folds like a blank, and blanks at both ends vanish.
  EXPECT_EQ(SanitizeSyncError("  login for ann.lee+x@mail.example.org\r\n\t refused \xC2\xA0 now  "),
            "login for <address> refused now");
  // A byte that is not valid UTF-8 becomes U+FFFD, three bytes long, before anything else looks at
  // the text.
  EXPECT_EQ(SanitizeSyncError("bad \xFF byte"), "bad \xEF\xBF\xBD byte");

  // 239 or 240 ASCII bytes then two-byte characters: byte 240 falls inside
  // a character in the first case only.
  for (size_t ascii : {239, 240}) {
    std::string text(ascii, 'a');
    // The 600 extra bytes push both texts well past the limit, so both are cut.
    for (int i = 0; i < 300; ++i) text += "\xC3\xA9";
    std::string got = SanitizeSyncError(text);
    ASSERT_GE(got.size(), 3u);
    // The ellipsis is added after the cut and is not part of the 240 bytes, so a shortened text
    // can reach 243.
    EXPECT_EQ(got.substr(got.size() - 3), "\xE2\x80\xA6");
    std::string body = got.substr(0, got.size() - 3);
    // With 239 letters the next character would fill bytes 240 and 241, so the cut steps back to
    // 239. With 240 letters the cut falls exactly between two characters.
    EXPECT_EQ(body.size(), ascii == 239 ? 239u : 240u);
    EXPECT_TRUE(IsValidUTF8(body)) << ascii;
  }
  EXPECT_EQ(SanitizeSyncError(std::string(240, 'b')), std::string(240, 'b')) << "240 bytes are kept whole";
}

// A typed hint is taken before the text is searched, and the search ignores case. A written 0
// counts as no hint, just like text without a number.
TEST(SyncHealth, RetryAfterFromPayloadOrText) {
  EXPECT_EQ(retryAfterOf(Error::New("NO retry after: 120")), 120s);
  EXPECT_EQ(retryAfterOf(Error::New("Retry-After=0")), 0s);
  EXPECT_EQ(retryAfterOf(Error::New("retry-after 15")), 15s);
  EXPECT_EQ(retryAfterOf(Error::New("retry later")), 0s);
  EXPECT_EQ(retryAfterOf(Wrap("graph", Error::WithPayload("throttled", RetryAfterHint{7s}))), 7s);
  EXPECT_EQ(retryAfterOf(Error()), 0s);
}

// An answer that names no account falls back to the one the caller passed; an account in the body
// wins over it.
TEST(SyncHealth, HubReauthAnswer) {
  auto r = reauthRequiredFrom(R"({"code":"reauth_required"})", "ann@example.org");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Error(), "reauth_required: sign in to ann@example.org again");
  r = reauthRequiredFrom(R"({"code":"reauth_required","account":"bob@example.org"})", "ann@example.org");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Account, "bob@example.org");
  // None of these may ask for a new sign-in: another code, text that is no JSON, JSON that is no
  // object, a code that is a number, and a body whose first 4096 bytes end inside a string and so
  // do not parse.
  for (std::string body : {std::string(R"({"code":"other"})"), std::string("not json"), std::string("[1,2]"),
                           std::string(R"({"code":42})"),
                           // the code lies past the first 4096 bytes, which are all that is read
                           R"({"pad":")" + std::string(5000, 'p') + R"(","code":"reauth_required"})"}) {
    EXPECT_FALSE(reauthRequiredFrom(body, "ann@example.org")) << body.substr(0, 40);
  }
}

}  // namespace
}  // namespace kestiva::services::sync

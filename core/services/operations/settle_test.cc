// The settle decision table and the error judgements behind it.
#include "core/services/operations/settle.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/mailprovider/factory/factory.h"
#include "core/mailprovider/graph/provider.h"
#include "core/mailprovider/mailprovider.h"
#include "core/net/transient.h"
#include "core/netguard/netguard.h"
#include "core/oauth/oauth.h"
#include "core/services/operations/errors.h"
#include "core/smtp/smtp_client.h"

namespace kestiva::services::operations {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

Error Watchdog() { return Error::WithCause("op watchdog: exec exceeded hard deadline (send): io", errOpWatchdog); }
// The server's own answer that it cannot do it now: worth a quick retry.
Error Refusal() { return Error::New("move message: imap: NO [INUSE] Mailbox is locked by another session"); }
// How a try at the sign-in ended, as its transport records it.
Error AtSignIn(const std::string& text, AttemptOutcome::Said said, AttemptOutcome::Protocol protocol, int code = 0,
               const std::string& status = "", const std::string& reason = "") {
  AttemptOutcome o = SaidAt(said, protocol, AttemptOutcome::Stage::kSignIn);
  o.code = code;
  o.status = status;
  o.reason = reason;
  return WithOutcome(Error::New(text), std::move(o));
}

TEST(SettleTest, DecisionTable) {
  struct Case {
    const char* name;
    Error err;
    std::string kind;
    int attempts;
    bool unattended;
    SettleCall call;
    Duration gate;
    bool spent;
    bool exhausted = false;
  };
  const Case cases[] = {
      {"success", Error(), "move", 3, false, SettleCall::kConfirm, seconds(0), false},
      {"moot, wrapped", Wrap("propagate", errTargetGone), "delete", 0, false, SettleCall::kDropMoot, seconds(0), false},
      {"held behind a send", errWaitingForSend, "move", 4, false, SettleCall::kRetrySoft, seconds(30), false},
      // A change nothing can make yet waits, whatever its tries so far: the
      // sync server's refusal of an account it no longer serves, a removed
      // account, a message still to be matched with the server's.
      {"the hub no longer serves the account",
       Error::WithCause("sync server returned 410: ann@example.com was removed from this sync server",
                        errWaitingForSignIn),
       "move", 5, true, SettleCall::kRetrySoft, minutes(5), false},
      {"waiting for a sign-in here", Wrap("ann@example.com", errWaitingForSignIn), "set_flag", 0, false,
       SettleCall::kRetrySoft, minutes(5), false},
      {"waiting for the matching", Wrap("ann@example.com", errWaitingForMatch), "delete", 5, false,
       SettleCall::kRetrySoft, seconds(5), false},
      {"send outcome unknown fails at once", errSendOutcomeUnknown, "send", 0, false, SettleCall::kFail, seconds(0),
       true},
      {"outcome unknown of a non-send is just transient", errSendOutcomeUnknown, "move", 0, false, SettleCall::kRetry,
       seconds(5), true},
      {"send cut by the watchdog retries with an attempt", Watchdog(), "send", 2, false, SettleCall::kRetry,
       seconds(90), true},
      {"send cut at its sixth attempt fails", Watchdog(), "send", 5, false, SettleCall::kFail, seconds(0), true},
      {"watchdog of a move cools down", Watchdog(), "move", 5, false, SettleCall::kRetrySoft, seconds(90), false},
      // A limit of the server's connections is its answer: the quick tries,
      // not an endless cool-down.
      {"a limit of connections gets the quick tries",
       Error::New("select folder: imap: NO [LIMIT] Too many simultaneous connections"), "set_flag", 2, false,
       SettleCall::kRetry, seconds(15), true},
      {"first transient failure", Refusal(), "move", 0, false, SettleCall::kRetry, seconds(5), true},
      {"fifth transient failure", Refusal(), "move", 4, false, SettleCall::kRetry, seconds(25), true},
      {"sixth failure, attended", Refusal(), "move", 5, false, SettleCall::kFail, seconds(0), true},
      {"sixth failure, unattended: first slow retry", Refusal(), "move", 5, true, SettleCall::kRetry, minutes(1), true,
       true},
      {"seventh, unattended", Refusal(), "delete", 6, true, SettleCall::kRetry, minutes(5), true},
      {"eighth, unattended", Refusal(), "set_flag", 7, true, SettleCall::kRetry, minutes(30), true},
      {"ninth, unattended", Refusal(), "move", 8, true, SettleCall::kRetry, minutes(120), true},
      {"tenth, unattended: fails", Refusal(), "move", 9, true, SettleCall::kFail, seconds(0), true},
      {"bulk marks never take the slow schedule", Refusal(), "set_flag_bulk", 5, true, SettleCall::kFail, seconds(0),
       true},
      {"sends never take the slow schedule", Refusal(), "send", 5, true, SettleCall::kFail, seconds(0), true},
      // A full mailbox stays full: its Sent copy fails at once, to come
      // back on its own back-off; other troubles of a copy retry first.
      {"Sent copy into a full mailbox", Error::New("NO [OVERQUOTA] Quota exceeded (mailbox for user is full)"),
       "append_sent", 0, false, SettleCall::kFail, seconds(0), true},
      {"Sent copy, transient", Refusal(), "append_sent", 0, false, SettleCall::kRetry, seconds(5), true},
      {"terminal on the first attempt", Error::New("account 1 has no \"archive\" folder"), "move", 0, false,
       SettleCall::kFail, seconds(0), true},
      // The account must sign in again: its server refused the password,
      // its grant is revoked, or this device has no sign-in for it. The
      // change waits for the sign-in, whatever its tries so far; a send the
      // SMTP server refused at AUTH is told "Not sent" at once.
      {"the IMAP server refused the password",
       AtSignIn("lease imap conn (bg): failed to login: imap: NO [AUTHENTICATIONFAILED] Authentication failed.",
                AttemptOutcome::Said::kAnswer, AttemptOutcome::Protocol::kIMAP, 0, "NO", "AUTHENTICATIONFAILED"),
       "move", 4, false, SettleCall::kRetrySoft, minutes(5), false},
      {"the IMAP server refused the password at a send's look in Sent",
       AtSignIn("connect: failed to login: imap: NO [AUTHENTICATIONFAILED] Authentication failed.",
                AttemptOutcome::Said::kAnswer, AttemptOutcome::Protocol::kIMAP, 0, "NO", "AUTHENTICATIONFAILED"),
       "send", 1, false, SettleCall::kRetrySoft, minutes(5), false},
      {"a revoked grant", Wrap("refresh token", oauth::ErrRefreshTokenRevoked), "set_flag", 0, true,
       SettleCall::kRetrySoft, minutes(5), false},
      {"no sign-in on this device", Wrap("build provider", mailprovider::factory::ErrNoDeviceCredential), "move", 0,
       true, SettleCall::kRetrySoft, minutes(5), false},
      {"the SMTP server refused the password",
       AtSignIn("smtp auth: 535 5.7.8 Authentication credentials invalid", AttemptOutcome::Said::kAnswer,
                AttemptOutcome::Protocol::kSMTP, 535),
       "send", 0, false, SettleCall::kFail, seconds(0), true},
      // Not refusals: a close at the sign-in is nothing answered, and a
      // sign-in service failing for now is the server's answer for now.
      {"closed after a continuation to AUTH",
       AtSignIn("smtp auth: read: connection closed by server", AttemptOutcome::Said::kNothing,
                AttemptOutcome::Protocol::kSMTP),
       "send", 3, false, SettleCall::kRetrySoft, seconds(5), false},
      {"the sign-in service failing for now",
       AtSignIn("lease imap conn (bg): failed to login: imap: NO [UNAVAILABLE] Temporary authentication failure.",
                AttemptOutcome::Said::kLater, AttemptOutcome::Protocol::kIMAP, 0, "NO", "UNAVAILABLE"),
       "move", 0, false, SettleCall::kRetry, minutes(1), true},
      {"unknown kind", Error::New("unknown op kind \"frobnicate\""), "frobnicate", 0, false, SettleCall::kFail,
       seconds(0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettleDecision d = DecideSettle(c.err, c.kind, c.attempts, c.unattended);
    EXPECT_EQ(d.call, c.call);
    EXPECT_EQ(d.gate, c.gate);
    EXPECT_EQ(d.attempt_spent, c.spent);
    EXPECT_EQ(d.retry_exhausted, c.exhausted);
  }
}

// The shapes every queue shares (testing/fixtures/attempt_ends.json), each
// settled at its first try by the record its transport attaches, and, for
// the mail servers' answers, by its words alone as a row of an older build
// keeps them: a permanent answer fails at once whatever its words say of
// rates or of being busy, a passing refusal (INUSE, LIMIT, SERVERBUG) gets
// the quick tries, an answer for now only waits on the growing schedule,
// and nothing (or something else) answering waits for the server without
// spending a try.
TEST(SettleTest, EachSharedShapeIsSettledByItsRecord) {
  std::ifstream in(KESTIVA_ATTEMPT_ENDS);
  ASSERT_TRUE(in) << KESTIVA_ATTEMPT_ENDS;
  const auto fixture = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  int settled = 0;
  for (const auto& c : fixture.at("shapes")) {
    if (!c.contains("outcome")) continue;
    const std::string shape = c.at("shape"), text = c.at("text"), end = c.at("end");
    SCOPED_TRACE(shape);
    const std::optional<AttemptOutcome> o = DecodeAttemptOutcome(c.at("outcome").dump());
    ASSERT_TRUE(o);
    const bool final = c.value("final", false);
    const bool mail_protocol =
        o->protocol == AttemptOutcome::Protocol::kIMAP || o->protocol == AttemptOutcome::Protocol::kSMTP;
    const std::string kind = o->protocol == AttemptOutcome::Protocol::kSMTP ? "send" : "move";
    auto check = [&](const Error& err, const char* as) {
      SCOPED_TRACE(as);
      const SettleDecision d = DecideSettle(err, kind, 0, false);
      if (end == "answered" && final) {
        EXPECT_EQ(d.call, SettleCall::kFail);
        EXPECT_TRUE(d.attempt_spent);
      } else if (end == "answered") {
        EXPECT_EQ(d.call, SettleCall::kRetry);
        EXPECT_EQ(d.row, 7);
      } else if (end == "later") {
        EXPECT_EQ(d.call, SettleCall::kRetry);
        EXPECT_EQ(d.row, 12);
      } else if (end == "away" && kind == "send" && OutcomeUnknown(*o)) {
        // It may be delivered: never tried again on its own.
        EXPECT_EQ(d.call, SettleCall::kFail);
        EXPECT_EQ(d.row, 4);
      } else if (end == "away") {
        EXPECT_EQ(d.call, SettleCall::kRetrySoft);
        EXPECT_FALSE(d.attempt_spent);
        EXPECT_EQ(d.row, o->protocol == AttemptOutcome::Protocol::kHub ? 10 : 11);
      }
    };
    check(WithOutcome(Error::New(text), *o), "by its record");
    // Words that would read otherwise change nothing: the record decides.
    check(WithOutcome(Error::New(text + " (rate limit exceeded, server busy, too many connections)"), *o),
          "by its record, whatever its words");
    if (mail_protocol && c.value("status", 0) == 0 && end != "away") check(Error::New(text), "by its words alone");
    ++settled;
  }
  EXPECT_GT(settled, 20);
}

// A server that answered and asked for a later try: every kind spends the
// attempt and waits as long again as the server has said so (a minute at
// least, two hours at most), its Retry-After when longer, at the test's
// pace but for the server's own time; the first such answer once a day has
// passed fails it. The rows before (done, moot, held, a send that may have
// gone) still come first.
TEST(SettleTest, ARequestForALaterTryIsWaitedOutForADay) {
  using std::chrono::hours;
  const Error greylisted = Error::New("smtp rcpt to \"b@x\": 451 4.7.1 Greylisted, try again later");
  const Error bye = Error::New(
      "lease imap conn (bg): imap_pool: connect: failed to connect to IMAP server: greeting: imap: BYE Server is busy");
  const Error busy_hub = Error::WithPayload("sync server returned 503, retry after 5m0s", HubStatus{503},
                                            Error::WithPayload("x", net::RetryAfterHint{minutes(5)}));
  const Error limited = Error::New("gmailapi: modify: googleapi: Error 429: Too many concurrent requests for user");
  struct Case {
    const char* name;
    Error err;
    std::string kind;
    Duration asked_for;
    double pace;
    SettleCall call;
    Duration gate;
    int row;
  };
  const Case cases[] = {
      {"the first answer waits a minute", greylisted, "send", seconds(0), 1.0, SettleCall::kRetry, minutes(1), 12},
      {"after a while, as long again", greylisted, "send", minutes(7), 1.0, SettleCall::kRetry, minutes(7), 12},
      {"never more than two hours apart", bye, "move", hours(5), 1.0, SettleCall::kRetry, hours(2), 12},
      {"just short of a day", bye, "set_flag", hours(24) - seconds(1), 1.0, SettleCall::kRetry, hours(2), 12},
      {"a day: given up", greylisted, "send", hours(24), 1.0, SettleCall::kFail, seconds(0), 12},
      {"the server's Retry-After when longer", busy_hub, "delete", seconds(0), 1.0, SettleCall::kRetry, minutes(5),
       12},
      {"the schedule when longer than it", busy_hub, "delete", minutes(20), 1.0, SettleCall::kRetry, minutes(20), 12},
      {"a rate limit's 429 is no mere cool-down", limited, "set_flag_bulk", seconds(0), 1.0, SettleCall::kRetry,
       minutes(1), 12},
      {"at a tenth of the pace", greylisted, "send", seconds(42), 0.1, SettleCall::kRetry, seconds(42), 12},
      {"a day at a tenth of the pace", bye, "move", hours(3), 0.1, SettleCall::kFail, seconds(0), 12},
      {"but for the server's own time", busy_hub, "move", seconds(0), 0.1, SettleCall::kRetry, minutes(5), 12},
      {"a busy server's words are no overload", bye, "move", seconds(0), 1.0, SettleCall::kRetry, minutes(1), 12},
      {"a send the watchdog cut keeps its own row", Wrap("smtp data: 451 4.3.0 later", Watchdog()), "send",
       seconds(0), 1.0, SettleCall::kFail, seconds(0), 5},
      {"a send that may have gone keeps its own row", Wrap("smtp data close: 421 4.4.2 bye", errSendOutcomeUnknown),
       "send", seconds(0), 1.0, SettleCall::kFail, seconds(0), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettleDecision d = DecideSettle(c.err, c.kind, 7, false, 1, c.pace, c.asked_for);
    EXPECT_EQ(d.call, c.call);
    EXPECT_EQ(d.gate, c.gate);
    EXPECT_EQ(d.row, c.row);
    EXPECT_TRUE(d.attempt_spent);
  }
  // The same on the hub's queue.
  EXPECT_EQ(DecideSettle(bye, "move", 9, true, 1, 1.0, hours(1)).gate, hours(1));
}

// However many tries a run of "later" answers has spent, only the day
// since the first of them ends it; a permanent answer (a 5xx, a NO or BAD
// to the operation, a size limit, the message gone) ends it at the first
// try, however long the server had been asking for later before.
TEST(SettleTest, OnlyADayOfLaterAnswersOrAPermanentAnswerEndsAChange) {
  using std::chrono::hours;
  const Error laters[] = {
      Error::New("smtp new client: 421 4.3.2 Service not available, try again later"),
      Error::WithPayload("smtp rcpt to \"b@x\": 451 4.7.1 Greylisted", smtp::ReplyError{451, "4.7.1 Greylisted"}),
      Error::New("lease imap conn (bg): imap_pool: connect: imap connect: failed to connect to IMAP server: greeting: "
                 "imap: BYE Server is busy, try again later"),
      Error::New("move message: imap: NO [UNAVAILABLE] Backend not reachable, try later"),
      Error::WithPayload("sync server returned 503", HubStatus{503},
                         Error::WithPayload("x", net::RetryAfterHint{minutes(2)})),
  };
  struct Permanent {
    const char* name;
    Error err;
    std::string kind;
    SettleCall call;
  };
  const Permanent permanents[] = {
      {"a 5xx to the message", Error::WithPayload("smtp data close: 554 5.7.1 Message refused",
                                                  smtp::ReplyError{554, "5.7.1 Message refused"}),
       "send", SettleCall::kFail},
      {"a 5xx in the server's words only", Error::New("send: smtp rcpt to \"b@x\": 550 5.7.1 Relaying denied"),
       "send", SettleCall::kFail},
      {"a NO to the operation", Error::New("set flag: imap: NO [NOPERM] Permission denied (0.001 + 0.000 secs)."),
       "set_flag", SettleCall::kFail},
      {"a BAD to the operation", Error::New("delete message: imap: BAD Error in IMAP command UID EXPUNGE: Invalid uidset"),
       "delete", SettleCall::kFail},
      {"a folder that is not there", Error::New("move message: imap: NO [TRYCREATE] Mailbox doesn't exist: Lists"),
       "move", SettleCall::kFail},
      {"a size limit", Error::New("send: message too large \xE2\x80\x94 about 40 MB, over this account's 25 MB limit"),
       "send", SettleCall::kFail},
      {"the server's size limit", Error::New("smtp data close: 552 5.3.4 Message size exceeds fixed maximum"), "send",
       SettleCall::kFail},
      {"the message gone", Wrap("move", errTargetGone), "move", SettleCall::kDropMoot},
  };
  // A full mailbox is emptied and a lock let go: those refusals pass.
  for (const char* passes : {"appendsent: imap: NO [OVERQUOTA] Quota exceeded (mailbox for user is full)",
                             "move message: imap: NO [INUSE] Mailbox is locked by another session"}) {
    EXPECT_FALSE(terminalOpError(Error::New(passes))) << passes;
  }
  const int attempts[] = {0, 3, 5, 6, 9, 40};
  const Duration asked[] = {seconds(0), minutes(1), hours(3), hours(24) - seconds(1)};
  for (int spent : attempts) {
    for (const Error& later : laters) {
      for (Duration asked_for : asked) {
        for (const char* kind : {"send", "move", "set_flag", "delete", "append_sent"}) {
          SCOPED_TRACE(std::string(kind) + " after " + std::to_string(spent) + " tries, asked for " +
                       FormatDuration(asked_for) + ": " + later.Message());
          for (bool unattended : {false, true}) {
            SettleDecision d = DecideSettle(later, kind, spent, unattended, spent + 1, 1.0, asked_for);
            EXPECT_EQ(d.call, SettleCall::kRetry);
            EXPECT_EQ(d.row, 12);
            EXPECT_TRUE(d.attempt_spent);
            EXPECT_GE(d.gate, minutes(1));
          }
        }
      }
      SCOPED_TRACE("after " + std::to_string(spent) + " tries: " + later.Message());
      EXPECT_EQ(DecideSettle(later, "send", spent, false, spent + 1, 1.0, hours(24)).call, SettleCall::kFail);
      // At a program test's pace the day is as short as the schedule.
      EXPECT_EQ(DecideSettle(later, "move", spent, false, spent + 1, 0.025, minutes(35)).call, SettleCall::kRetry);
      EXPECT_EQ(DecideSettle(later, "move", spent, false, spent + 1, 0.025, minutes(36)).call, SettleCall::kFail);
    }
    for (const Permanent& p : permanents) {
      for (Duration asked_for : asked) {
        SCOPED_TRACE(std::string(p.name) + " after " + std::to_string(spent) + " tries, asked for " +
                     FormatDuration(asked_for));
        SettleDecision d = DecideSettle(p.err, p.kind, spent, false, spent + 1, 1.0, asked_for);
        EXPECT_EQ(d.call, p.call);
      }
    }
  }
}

// A change or a send whose sync server is away (nothing answered, a relay
// or a front with no hub behind it) waits for it with a bounded back-off
// and spends nothing of its quota, however many tries that takes.
TEST(SettleTest, AChangeOrSendWaitsForAnAbsentHubWithoutGivingUp) {
  const Error aways[] = {
      Error::WithPayload("can't reach the sync server \xE2\x80\x94 is it running?", HubAway{}),
      Error::WithPayload("sync server returned 503", HubStatus{503}),
      Error::New("send-structured: e2e: transport status 502"),
      Error::New("send-structured: upload \"plan.pdf\": can't reach the sync server \xE2\x80\x94 is it running?"),
  };
  const Duration gates[] = {seconds(5), seconds(10), seconds(55), seconds(60), seconds(60)};
  const int claims[] = {1, 2, 11, 12, 500};
  for (const Error& away : aways) {
    for (size_t i = 0; i < std::size(claims); ++i) {
      for (const char* kind : {"set_flag", "move", "delete", "send"}) {
        SCOPED_TRACE(std::string(kind) + " at claim " + std::to_string(claims[i]) + ": " + away.Message());
        SettleDecision d = DecideSettle(away, kind, kQuickAttempts - 1, false, claims[i]);
        EXPECT_EQ(d.call, SettleCall::kRetrySoft);
        EXPECT_EQ(d.row, 10);
        EXPECT_EQ(d.gate, gates[i]);
        EXPECT_FALSE(d.attempt_spent);
      }
    }
  }
  // The hub that answers refuses: that spends a try.
  for (int status : {409, 500}) {
    const Error answered = Error::WithPayload("sync server returned " + std::to_string(status), HubStatus{status});
    EXPECT_EQ(DecideSettle(answered, "send", 0, false, 1).call, SettleCall::kRetry) << status;
  }
}

// A try that nothing answered at the mail server (nothing at its address,
// no network, the resolver failing, a connection closed, reset or cut
// before the server answered, a TLS handshake cut off, a server or front
// that accepts and stays silent) is no failure of the change: every kind
// waits for the server with a bounded back-off, however many tries that
// takes, spending nothing of its quota. The server's own answers, and
// faults of this program, keep their own rows.
TEST(SettleTest, AChangeOrSendWaitsForAnUnreachableMailServerWithoutGivingUp) {
  const Error unreachable[] = {
      Error::New("imap_pool: connect: imap connect: dial tcp 127.0.0.1:993: connect: connection refused"),
      Error::New("smtp dial: dial tcp 192.0.2.7:587: connect: network is unreachable"),
      Error::WithPayload("smtp dial: connect failed", netguard::SystemError{ECONNREFUSED}),
      Error::New("imap dial: lookup imap.example.org on 127.0.0.53:53: i/o timeout"),
      Error::WithPayload("imap dial: resolve imap.example.org", netguard::ResolveError{"imap.example.org", EAI_AGAIN}),
      Error::New("lease imap conn (bg): imap_pool: connect: failed to connect to IMAP server: imap: connection closed"),
      Error::New("smtp new client: read: connection closed by server"),
      Error::New("smtp mail from: read: connection reset by peer"),
      Error::New("failed to connect to IMAP server: tls: handshake: unexpected eof while reading"),
      Error::New("failed to connect to IMAP server: dial tcp 127.0.0.1:993: i/o timeout"),
      Error::WithCause("lease imap conn (bg): imap_pool: connect: context deadline exceeded", kErrDeadlineExceeded),
      Error::New("send dup-check: imap op stalled (connection force-closed) (timeout after 30s)"),
  };
  struct Gate {
    int claims;
    bool unattended;
    Duration gate;
  };
  const Gate gates[] = {{1, false, seconds(5)},   {2, false, seconds(10)},   {6, false, seconds(30)},
                        {500, false, seconds(30)}, {20, true, seconds(100)}, {500, true, minutes(2)}};
  for (const Error& err : unreachable) {
    for (const char* kind : {"move", "delete", "set_flag", "set_flag_bulk", "send", "append_sent"}) {
      for (const Gate& g : gates) {
        SCOPED_TRACE(std::string(kind) + " at claim " + std::to_string(g.claims) + ": " + err.Message());
        // The attempt that would be its last, and one long past the quota.
        for (int attempts : {kQuickAttempts - 1, 40}) {
          SettleDecision d = DecideSettle(err, kind, attempts, g.unattended, g.claims);
          EXPECT_EQ(d.call, SettleCall::kRetrySoft);
          EXPECT_EQ(d.row, 11);
          EXPECT_EQ(d.gate, g.gate);
          EXPECT_FALSE(d.attempt_spent);
        }
      }
    }
  }
  struct Other {
    const char* name;
    Error err;
    std::string kind;
    SettleCall call;
  };
  const Other others[] = {
      {"a name that does not exist is the settings' fault",
       Error::New("imap dial: lookup imap.nowhere.example: no such host"), "move", SettleCall::kFail},
      {"the server refused for now", Refusal(), "move", SettleCall::kRetry},
      {"the SMTP server asked for later", Error::New("send: smtp mail from: 451 4.3.0 Try again later"), "send",
       SettleCall::kRetry},
      {"an IMAP refusal that speaks of connections",
       Error::New("failed to connect to IMAP server: imap: NO [UNAVAILABLE] connection refused by backend"), "move",
       SettleCall::kRetry},
      {"a cancelled call", Wrap("smtp dial: connection refused", kErrCanceled), "send", SettleCall::kRetry},
      {"a send cut by the watchdog", Watchdog(), "send", SettleCall::kRetry},
      {"the message cut after its data", Wrap("send", errSendOutcomeUnknown), "send", SettleCall::kFail},
      {"a payload this program cannot read", Error::New("bad move payload: not a move payload object"), "move",
       SettleCall::kRetry},
  };
  for (const Other& o : others) {
    SettleDecision d = DecideSettle(o.err, o.kind, 0, false, 1);
    EXPECT_EQ(d.call, o.call) << o.name;
    EXPECT_NE(d.row, 11) << o.name;
    EXPECT_NE(d.row, 10) << o.name;
  }
}

// A program test's pace shortens the wait of every row that waits, by its
// factor exactly, and changes nothing else the table decides.
TEST(SettleTest, ThePaceShortensEveryWaitAndNothingElse) {
  const Error away = Error::WithPayload("can't reach the sync server \xE2\x80\x94 is it running?", HubAway{});
  const Error refused = Error::New("imap_pool: connect: dial tcp 127.0.0.1:993: connect: connection refused");
  struct Case {
    const char* name;
    Error err;
    std::string kind;
    int attempts;
    bool unattended;
    int claims;
  };
  const Case cases[] = {
      {"held behind a send", errWaitingForSend, "move", 4, false, 1},
      {"send cut by the watchdog", Watchdog(), "send", 2, false, 1},
      {"overload cools down", Error::New("NO [LIMIT] Rate Limit exceeded"), "set_flag", 9, false, 1},
      {"first quick retry", Refusal(), "move", 0, false, 1},
      {"fifth quick retry", Refusal(), "move", 4, true, 1},
      {"first slow retry", Refusal(), "move", 5, true, 1},
      {"last slow retry", Refusal(), "delete", 8, true, 1},
      {"the sync server away", away, "set_flag", 5, false, 30},
      {"the mail server away", refused, "send", 0, false, 3},
      {"the mail server away, unattended", refused, "move", 40, true, 500},
      {"success", Error(), "move", 3, false, 1},
      {"the slow schedule ends", Refusal(), "move", 9, true, 1},
      {"terminal", Error::New("account 1 has no \"archive\" folder"), "move", 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SettleDecision as_written = DecideSettle(c.err, c.kind, c.attempts, c.unattended, c.claims);
    EXPECT_EQ(DecideSettle(c.err, c.kind, c.attempts, c.unattended, c.claims, 1.0).gate, as_written.gate);
    for (double pace : {0.1, 0.01}) {
      const SettleDecision d = DecideSettle(c.err, c.kind, c.attempts, c.unattended, c.claims, pace);
      EXPECT_EQ(d.call, as_written.call) << pace;
      EXPECT_EQ(d.row, as_written.row) << pace;
      EXPECT_EQ(d.attempt_spent, as_written.attempt_spent) << pace;
      EXPECT_EQ(d.retry_exhausted, as_written.retry_exhausted) << pace;
      EXPECT_EQ(d.gate, std::chrono::duration_cast<Duration>(as_written.gate * pace)) << pace;
      if (as_written.call == SettleCall::kRetry || as_written.call == SettleCall::kRetrySoft) {
        EXPECT_GT(d.gate, Duration(0)) << pace;
      }
    }
  }
}

TEST(SettleTest, APaceIsAFactorFromAHundredthToOne) {
  struct Case {
    const char* text;
    std::optional<double> pace;
  };
  const Case cases[] = {
      {"0.1", 0.1},  {"1", 1.0},       {"0.01", 0.01},  {"0.25", 0.25}, {"", std::nullopt},
      {"0", std::nullopt}, {"0.005", std::nullopt}, {"1.5", std::nullopt}, {"-0.1", std::nullopt},
      {"0.1s", std::nullopt}, {" 0.1", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt},
      {"tenth", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRetryPace(c.text), c.pace) << '"' << c.text << '"';
}

TEST(SettleTest, QuickRetriesAreCapped) {
  EXPECT_EQ(quickRetryDelay(1), seconds(5));
  EXPECT_EQ(quickRetryDelay(5), seconds(25));
  EXPECT_EQ(quickRetryDelay(30), seconds(120));
}

TEST(ErrorsTest, TerminalErrors) {
  auto graph = [](int status) {
    mailprovider::graph::GraphError ge;
    ge.Status = status;
    return Wrap("graph: move", mailprovider::graph::MakeGraphError(ge));
  };
  struct Case {
    const char* name;
    Error err;
    bool terminal;
  };
  const Case cases[] = {
      {"no error", Error(), false},
      {"no credential, wrapped", Wrap("build provider", mailprovider::factory::ErrNoDeviceCredential), true},
      {"join notice", errJoinNoticeRefused, true},
      {"hub rejection", Wrap("cloud triage", errCloudTriageRejected), true},
      {"not supported", mailprovider::ErrNotSupported, true},
      {"invalid folder name", errInvalidFolderName, true},
      {"hub 422", Error::WithPayload("sync server returned 422", HubStatus{422}), true},
      {"hub 503", Error::WithPayload("sync server returned 503", HubStatus{503}), false},
      {"graph 404", graph(404), true},
      {"graph 400", graph(400), true},
      {"graph 429", graph(429), false},
      {"graph 409", graph(409), false},
      {"graph 401", graph(401), false},
      {"graph 503", graph(503), false},
      {"has no folder", Error::New("account 3 has no \"archive\" folder"), true},
      {"no such mailbox", Error::New("NO [NONEXISTENT] No such mailbox"), true},
      {"message too large", Error::New("552 Message Too Large"), true},
      {"missing file", Error::New("load pending send: open x.eml: No such file or directory"), true},
      {"smtp 554 after data",
       Wrap("smtp data close", Error::WithPayload("554 rejected", smtp::ReplyError{554, "rejected"})), true},
      {"smtp 535 sign-in", Error::WithPayload("535 bad credentials", smtp::ReplyError{535, "bad credentials"}), false},
      {"smtp 451 later", Error::WithPayload("451 try later", smtp::ReplyError{451, "try later"}), false},
      {"network", Error::New("read: connection reset by peer"), false},
      {"SMTP password refused", Wrap("send", smtp::ErrAuthRefused), true},
      {"SMTP sign-in failing for now", Error::New("send: smtp auth: 454 4.7.0 Temporary authentication failure"),
       false},
      {"watchdog", errOpWatchdog, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminalOpError(c.err), c.terminal) << c.name;
  }
}

TEST(ErrorsTest, FailureSentences) {
  struct Case {
    std::string kind, detail, sentence;
  };
  const Case cases[] = {
      {"send", "build provider: this device holds No Sign-In Credential for the account",
       "Kestiva isn't signed in to this account on this device — sign in to send. Your message is saved in the "
       "Outbox."},
      {"move", "this device holds no sign-in credential for the account",
       "Kestiva isn't signed in to this account on this device — sign in to sync its changes."},
      {"send", errSendOutcomeUnknown.Message(),
       "Kestiva couldn't confirm that your email was sent — the connection ended while the mail server was taking "
       "it, so it may have been delivered. Sending it again may deliver a second copy."},
      {"send", "Send Outcome Unknown", "Couldn't send your email after several tries — it's saved in your Outbox."},
      // Refused by the mail server at the first try: its words, not "after
      // several tries".
      {"send", "send: smtp data close: 554 5.6.0 Message rejected",
       "Couldn't send your email — your mail server refused it: 554 5.6.0 Message rejected. It's saved in your "
       "Outbox."},
      {"send", "send: smtp rcpt to \"x@y\": 550-5.1.1 No such user\r\n550 5.1.1 more.",
       "Couldn't send your email — your mail server refused it: 550-5.1.1 No such user. It's saved in your Outbox."},
      {"send", "smtp dial: dial tcp 127.0.0.1:2525: connect: connection refused",
       "Couldn't send your email — nothing answers at your outgoing mail server's address; check its server name "
       "and port in the account's settings. It's saved in your Outbox."},
      {"send", "smtp dial: dial tcp: lookup smtp.nowhere.example: no such host",
       "Couldn't send your email — no outgoing mail server of that name could be found; check its server name in "
       "the account's settings. It's saved in your Outbox."},
      {"send", "can't reach the sync server — is it running?: dial tcp: connection refused",
       "Couldn't send your email after several tries — it's saved in your Outbox."},
      // A send looks in Sent at its incoming server first: the words name
      // the server that broke off.
      {"send", "send dup-check: imap: connection closed",
       "Couldn't send your email — the incoming mail server, where Kestiva looks in Sent first, closed the "
       "connection. It's saved in your Outbox."},
      {"send", "smtp new client: read: connection closed by server",
       "Couldn't send your email — the outgoing mail server closed the connection. It's saved in your Outbox."},
      {"send", "connect: failed to connect to IMAP server: dial tcp 127.0.0.1:993: connect: connection refused",
       "Couldn't send your email — nothing answers at the incoming mail server's address; check its server name and "
       "port in the account's settings. It's saved in your Outbox."},
      {"send", "send: smtp auth: 535 5.7.8 Authentication credentials invalid",
       "Your mail provider refused the password for sending — check the account's password in Settings. Your "
       "message is saved in the Outbox."},
      {"send", "send (oauth): smtp: XOAUTH2 token rejected: smtp auth: 535 5.7.8 no",
       "Couldn't send your email after several tries — it's saved in your Outbox."},
      // A failed change says its cause, and claims none it does not know.
      {"move", "x", "Couldn't move an email on the server."},
      {"move", "propagate move: imap_pool: connect: dial tcp 127.0.0.1:993: connect: connection refused",
       "Couldn't move an email on the server — Kestiva couldn't reach your mail server."},
      {"move", "move message: imap: NO [SERVERBUG] Internal error occurred. Refer to server log (0.002 + 0.000 secs).",
       "Couldn't move an email on the server — your mail server refused it: Internal error occurred. Refer to server "
       "log."},
      {"delete", "delete message: imap: BAD Error in IMAP command UID EXPUNGE: Invalid uidset",
       "Couldn't delete an email on the server — your mail server refused it: Error in IMAP command UID EXPUNGE: "
       "Invalid uidset."},
      {"move", "graph: move: message not found",
       "Couldn't move an email on the server — the email is no longer where it was on the mail server; it may have "
       "been moved or deleted elsewhere."},
      {"set_flag", "propagate flag: imap op stalled (connection force-closed)",
       "Couldn't update an email's flag on the server — your mail server stopped answering."},
      // The server asked for a later try at every try for a day: nothing
      // is wrong with the message or the change, and Retry sends it. A
      // sign-in service's words stay under Details.
      {"send", "send: smtp mail from: 451 4.3.0 Try again later",
       "Couldn't send your email — your mail server kept asking to try again later (451 4.3.0 Try again later) for "
       "a day. It's saved in your Outbox; Retry sends it."},
      {"send", "send: smtp auth: 454 4.7.0 Temporary authentication failure",
       "Couldn't send your email — your mail server kept asking to try again later for a day. It's saved in your "
       "Outbox; Retry sends it."},
      {"send", "send-structured: sync server returned 429",
       "Couldn't send your email — your sync server is busy and kept asking to try again later for a day. It's saved "
       "in your Outbox; Retry sends it."},
      {"move",
       "propagate move: lease imap conn (bg): imap_pool: connect: imap connect: failed to connect to IMAP server: "
       "greeting: imap: BYE Server is busy, try again later.",
       "Couldn't move an email on the server — your mail server is busy and kept asking to try again later (Server "
       "is busy, try again later) for a day."},
      {"append_sent", "appendsent: imap: NO [UNAVAILABLE] Internal error, try later",
       "Couldn't save a copy to your Sent folder — your mail server is busy and kept asking to try again later "
       "(Internal error, try later) for a day. The message was still delivered; Kestiva will try again."},
      // A cloud-mode change the sync server could not carry after every try.
      {"move", errCloudTriageNotYet.Message(),
       "Couldn't move an email on the server — your sync server could not find it at your mail provider."},
      {"set_flag", errCloudTriageNotYet.Message(),
       "Couldn't update an email on the server — your sync server could not find it at your mail provider."},
      {"delete", "x", "Couldn't delete an email on the server — it may already be gone."},
      {"set_flag", "x", "Couldn't update an email's flag on the server."},
      {"append_sent", "x", "Couldn't save a copy to your Sent folder — the message was still delivered."},
      // A Sent copy says why, and whether it will be tried again.
      {"append_sent", "NO [OVERQUOTA] Quota exceeded (mailbox for user is full)",
       "Couldn't save a copy to your Sent folder — your mailbox on the server is full. The message was still "
       "delivered; Kestiva saves the copy once there is room."},
      {"append_sent", "appendsent: imap op stalled (connection force-closed)",
       "Couldn't save a copy to your Sent folder — your mail server stopped answering. The message was still "
       "delivered; Kestiva will try again."},
      {"append_sent", "connect: imap dial: dial tcp 127.0.0.1:993: connect: connection refused",
       "Couldn't save a copy to your Sent folder — Kestiva couldn't reach your mail server. The message was still "
       "delivered; Kestiva will try again."},
      {"append_sent", "NO [TRYCREATE] Mailbox doesn't exist: Sent",
       "Couldn't save a copy to your Sent folder — your Sent folder is no longer on the mail server. The message was "
       "still delivered."},
      {"append_sent", "load pending sent: open x.eml: No such file or directory",
       "Couldn't save a copy to your Sent folder — the message's file on this computer is gone. The message was "
       "still delivered."},
      {"set_flag_bulk", "x", "Couldn't mark a batch of new email as read on the server."},
      {"other", "x", "An email change couldn't be saved to the server."},
  };
  for (const Case& c : cases) EXPECT_EQ(failureMessage(c.kind, c.detail), c.sentence) << c.kind << ": " << c.detail;
  EXPECT_EQ(opKindLabel("append_sent"), "Save to Sent");
  EXPECT_EQ(opKindLabel("set_flag_bulk"), "Bulk flag change");
  EXPECT_EQ(opKindLabel("frobnicate"), "frobnicate");
}

}  // namespace
}  // namespace kestiva::services::operations

/*
 * Checks how an error or the text of one is judged after a failed try at a server, and how a
 * Retry-After value becomes a wait. Most tests walk a table of cases and stream the case's name or
 * text into the failure message, so one failing row does not hide the rows after it. Errors are
 * built by hand, with a telling text and no payload or a payload under a text that says nothing,
 * so each source of the judgement is tested alone. One test makes a real dial to loopback, for
 * which it flips the process-wide private-address switch, and another reads its cases from a JSON
 * fixture shared with other tests.
 */
#include "core/net/transient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/net/http_client.h"
#include "core/net/internal.h"
#include "core/netguard/netguard.h"

namespace kestiva::net {
namespace {

// Pins which texts count as a resolver's report. The reason is all that follows the first colon
// and blank after the looked-up name, so "lookup a.b: x: y" gives "x: y" and not "y". A server
// named after " on " is skipped, but a blank elsewhere in the head means ordinary prose. When
// nothing is found, the reason must be empty too.
TEST(Transient, DnsLookupReason) {
  struct Case {
    const char* text;
    const char* reason;
    bool found;
  } cases[] = {
      {"dial tcp: lookup imap.example.com on 127.0.0.53:53: no such host", "no such host", true},
      {"dial tcp: lookup imap.example.com: i/o timeout", "i/o timeout", true},
      {"lookup a.b: x: y", "x: y", true},
      {"the lookup of a host: i/o timeout", "", false},  // head with blanks
      {"lookup a.b on dns server: i/o timeout", "", false},
      {"lookup a\tb: i/o timeout", "", false},
      {"lookup imap.example.com", "", false},
      {"connection refused", "", false},
  };
  for (const Case& c : cases) {
    auto [reason, found] = dnsLookupReason(c.text);
    EXPECT_EQ(found, c.found) << c.text;
    EXPECT_EQ(reason, c.reason) << c.text;
  }
}

// In each row the two flags and the class agree: a brown-out is also an environment failure and is
// logged as such, an environment failure that is no brown-out is logged as unreachable, and a row
// with neither flag falls to the provider or this program. A new row should keep to that.
TEST(Transient, Classification) {
  // Buries the payload one level down under words that match no class, so a row built with it
  // passes only if the judgement walks the chain and reads the payload.
  auto payload = [](auto p) { return Wrap("imap: connect", Error::WithPayload("opaque failure", p)); };
  struct Case {
    const char* name;
    Error err;
    bool brownout, env;
    const char* cls;
  } cases[] = {
      {"none", Error(), false, false, "provider-or-local"},
      {"no such host", Error::New("dial tcp: lookup imap.example.com on 127.0.0.53:53: no such host"), false, false,
       "provider-or-local"},
      {"resolver timeout", Error::New("dial tcp: lookup imap.example.com: i/o timeout"), true, true,
       "resolver-brownout"},
      {"resolver misbehaving", Error::New("lookup imap.example.com on 10.0.0.1:53: server misbehaving"), true, true,
       "resolver-brownout"},
      {"resolver temporary", Error::New("Lookup IMAP.example.com: Temporary failure in name resolution"), true, true,
       "resolver-brownout"},
      {"lookup head with blanks", Error::New("failed lookup of the host: i/o timeout"), false, false,
       "provider-or-local"},
      {"refused text", Error::New("dial tcp 203.0.113.5:993: connect: Connection refused"), false, true,
       "network-unreachable"},
      {"unreachable text", Error::New("write: network is unreachable"), false, true, "network-unreachable"},
      {"host down text", Error::New("dial: host is down"), false, true, "network-unreachable"},
      {"canceled with refused text", Error::WithCause("dial tcp: connection refused", kErrCanceled), false, false,
       "provider-or-local"},
      {"deadline with lookup text", Error::WithCause("lookup imap.example.com: i/o timeout", kErrDeadlineExceeded),
       false, false, "provider-or-local"},
      {"resolver record, temporary", payload(netguard::ResolveError{"imap.example.com", EAI_AGAIN}), true, true,
       "resolver-brownout"},
      {"resolver record, not found", payload(netguard::ResolveError{"imap.example.com", EAI_NONAME}), false, false,
       "provider-or-local"},
      {"system errno", payload(netguard::SystemError{EHOSTUNREACH}), false, true, "network-unreachable"},
      {"other errno", payload(netguard::SystemError{EACCES}), false, false, "provider-or-local"},
      {"transport dns", payload(TransportError{TransportErrorKind::kDNS, 0, EAI_AGAIN}), true, true,
       "resolver-brownout"},
      {"transport errno", payload(TransportError{TransportErrorKind::kConnect, ENETDOWN}), false, true,
       "network-unreachable"},
      {"tls", payload(TransportError{TransportErrorKind::kTLS}), false, false, "provider-or-local"},
      {"auth", Error::New("NO [AUTHENTICATIONFAILED] Invalid credentials"), false, false, "provider-or-local"},
  };
  // All three functions are asked about the same error, so a change that moves one of them without
  // the others shows up here.
  for (const Case& c : cases) {
    EXPECT_EQ(isResolverBrownoutErr(c.err), c.brownout) << c.name;
    EXPECT_EQ(isEnvTransientErr(c.err), c.env) << c.name;
    EXPECT_EQ(classifyReconnectErr(c.err), c.cls) << c.name;
  }
}

// Runs the real dialer, so the errors carry whatever the netguard code attaches to them rather
// than a payload built by hand. It needs a working loopback interface but no outside network.
TEST(Transient, RealDialFailures) {
  netguard::SetAllowPrivateForTesting(true);
  // A port that was just closed refuses.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind picks a free one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Reads back the port that bind chose. It is in network byte order, hence the ntohs in the dial
  // below.
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  auto refused = netguard::MailDialer(std::chrono::seconds(5)).Dial(Context(), "127.0.0.1", ntohs(a.sin_port));
  // Put back before the assertion: ASSERT_FALSE leaves the test when it fails, and the switch
  // would then stay on for later tests in this process. The second dial below also needs it off.
  netguard::SetAllowPrivateForTesting(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(classifyReconnectErr(refused.error()), "network-unreachable") << refused.error().Message();

  // A guard refusal is the program's own decision, not the network's.
  auto private_addr = netguard::MailDialer(std::chrono::seconds(5)).Dial(Context(), "127.0.0.1", 993);
  // The hook refuses loopback before a socket is opened, so the outcome does not depend on whether
  // something listens on port 993.
  ASSERT_FALSE(private_addr);
  EXPECT_EQ(classifyReconnectErr(private_addr.error()), "provider-or-local");
}

// Every shape of the shared table, judged on its text as a stored error or
// a peer's words are, and as an error value of that text.
TEST(AttemptEnd, SharedShapes) {
  std::ifstream in(KESTIVA_ATTEMPT_ENDS);
  // A missing fixture ends the test here with its path in the message, instead of as a parse error
  // on an empty text.
  ASSERT_TRUE(in) << KESTIVA_ATTEMPT_ENDS;
  const auto fixture = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  // An empty list would let the loop below pass without having checked anything.
  ASSERT_FALSE(fixture.at("shapes").empty());
  for (const auto& c : fixture.at("shapes")) {
    const std::string text = c.at("text"), want = c.at("end"), shape = c.at("shape");
    // Both fields are optional in the fixture; 0 stands for a status the caller does not know.
    const int status = c.value("status", 0);
    const bool retry_after = c.value("retryAfter", false);
    EXPECT_EQ(attemptEndName(attemptEndOfText(text, status, retry_after)), want) << shape << ": " << text;
    // Only shapes without a status can be repeated as an error value, because attemptEndOf takes
    // no status beside the error.
    if (status == 0) {
      // The answer's Retry-After rides along as the error's hint.
      const Error err = retry_after ? Error::WithPayload(text, RetryAfterHint{std::chrono::seconds(30)})
                                    : Error::New(text);
      EXPECT_EQ(attemptEndName(attemptEndOf(err)), want) << shape << ": " << text;
    }
    // The record its transport attaches to that end: the same end, and
    // read before any words (an error whose text says otherwise still
    // ends as its record says).
    if (!c.contains("outcome")) continue;
    // The decoder takes text, so the parsed object is written out again first.
    const std::optional<AttemptOutcome> o = DecodeAttemptOutcome(c.at("outcome").dump());
    ASSERT_TRUE(o) << shape << ": " << c.at("outcome").dump();
    // Encoding must give back what was decoded. Both sides are compared as parsed JSON, so the
    // order of keys and the spacing do not matter.
    EXPECT_EQ(nlohmann::json::parse(EncodeAttemptOutcome(*o)), c.at("outcome")) << shape;
    EXPECT_EQ(attemptEndName(EndOf(*o)), want) << shape;
    EXPECT_EQ(attemptEndName(attemptEndOf(WithOutcome(Error::New("imap: NO opaque words"), *o))), want) << shape;
    // Checked just for the shapes that state it; the others leave the finality of the answer open.
    if (c.contains("final")) {
      EXPECT_EQ(FinalAnswer(*o), c.at("final").get<bool>()) << shape;
    }
  }
}

// What the records along an error's chain say, whatever its text: the
// socket's errno, the resolver's code, the transport's kind, this
// program's own deadline and stop.
TEST(AttemptEnd, Records) {
  // The text names no failure, so the end in such a row can come from the payload alone, found
  // below the wrapping error.
  auto opaque = [](auto p) { return Wrap("propagate move", Error::WithPayload("opaque failure", p)); };
  struct Case {
    const char* name;
    Error err;
    AttemptEnd end;
  } cases[] = {
      {"none", Error(), AttemptEnd::kOther},
      {"refused", opaque(netguard::SystemError{ECONNREFUSED}), AttemptEnd::kAway},
      {"reset", opaque(netguard::SystemError{ECONNRESET}), AttemptEnd::kAway},
      {"timed out", opaque(netguard::SystemError{ETIMEDOUT}), AttemptEnd::kAway},
      {"another errno", opaque(netguard::SystemError{EACCES}), AttemptEnd::kOther},
      {"resolver failing", opaque(netguard::ResolveError{"imap.example.com", EAI_AGAIN}), AttemptEnd::kAway},
      {"name not there", opaque(netguard::ResolveError{"imap.example.com", EAI_NONAME}), AttemptEnd::kAnswered},
      {"transport time-out", opaque(TransportError{TransportErrorKind::kTimeout}), AttemptEnd::kAway},
      {"transport reset", opaque(TransportError{TransportErrorKind::kConnectionReset}), AttemptEnd::kAway},
      {"transport connect, no route", opaque(TransportError{TransportErrorKind::kConnect, EHOSTUNREACH}),
       AttemptEnd::kAway},
      {"transport TLS", opaque(TransportError{TransportErrorKind::kTLS}), AttemptEnd::kOther},
      {"deadline", Error::WithCause("lease imap conn (bg)", kErrDeadlineExceeded), AttemptEnd::kAway},
      {"closed resource", Error::WithCause("select", kErrClosed), AttemptEnd::kAway},
      // A stop of this program is no news of the server.
      {"cancelled, refused text", Error::WithCause("dial tcp: connection refused", kErrCanceled), AttemptEnd::kOther},
      // The server's answer wins over the way its words read or the
      // records beside it.
      {"refusal beside a deadline", Error::WithCause("imap: NO [INUSE] timed out waiting for lock", kErrDeadlineExceeded),
       AttemptEnd::kAnswered},
  };
  // Ends are compared by name so that a failure prints words rather than enum numbers.
  for (const Case& c : cases) EXPECT_EQ(attemptEndName(attemptEndOf(c.err)), attemptEndName(c.end)) << c.name;
}

// A status the caller read from the answer counts over the words.
TEST(AttemptEnd, StatusKnownToTheCaller) {
  // The text here says nothing about the connection, so the status alone has to give the end. The
  // next loop does the reverse: its text reads like a lost connection, yet the status of a real
  // answer outweighs it.
  for (int s : {408, 502, 503, 504}) EXPECT_EQ(attemptEndOfText("Send failed", s), AttemptEnd::kAway) << s;
  for (int s : {400, 401, 403, 404, 409, 413, 422, 500}) {
    EXPECT_EQ(attemptEndOfText("connection closed", s), AttemptEnd::kAnswered) << s;
  }
  // Too many requests, whatever the words; busy, once it says when to
  // come back. Only the server's own answer names that time.
  EXPECT_EQ(attemptEndOfText("connection closed", 429), AttemptEnd::kLater);
  // The flag matters for 503 and not for 502: with a time to come back, 503 becomes a later try,
  // while 502 still means the server was away.
  EXPECT_EQ(attemptEndOfText("Send failed", 503, true), AttemptEnd::kLater);
  EXPECT_EQ(attemptEndOfText("Send failed", 502, true), AttemptEnd::kAway);
}

// Retry-After as servers write it, and as a hostile one might.
TEST(RetryAfter, Parse) {
  using std::chrono::seconds;
  // A fixed moment, so the dated values below give exact waits: 00:10:00 on the same day is 600
  // seconds away.
  const TimePoint now = std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01 00:00:00 UTC
  // Values above this are cut to it rather than dropped: "172800" is 48 hours and comes back as
  // 24.
  const Duration ceiling = std::chrono::hours(24);
  struct Case {
    const char* value;
    Duration want;
  } cases[] = {
      {"120", seconds(120)},
      {" 7 ", seconds(7)},
      {"0", seconds(0)},
      {"-5", seconds(0)},
      {"", seconds(0)},
      {"soon", seconds(0)},
      {"999999999999", ceiling},
      {"172800", ceiling},
      {"Thu, 01 Jan 2026 00:10:00 GMT", seconds(600)},
      {"Thursday, 01-Jan-26 00:01:00 GMT", seconds(60)},
      {"Thu Jan  1 00:00:30 2026", seconds(30)},
      {"Wed, 31 Dec 2025 23:00:00 GMT", seconds(0)},  // already past
  };
  // Zero stands for "now", for a past date and for an unreadable value alike, so a caller cannot
  // tell them apart by the result.
  for (const Case& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, now, ceiling), c.want) << c.value;
}

}  // namespace
}  // namespace kestiva::net

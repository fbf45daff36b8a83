// Tells a failure of the computer's own network (a resolver browning out, a
// network that is down or unreachable, a refused connection) from a failure
// of the provider or of this program, so that reconnect loops can log the
// right class and keep pooled connections that are still good.
//
// Beside it, the judgement every queue makes on the end of one try at a
// server (attemptEndOf): did the server answer the request, did it ask for
// a later try, or was it away? The drainer, the send pipeline, the hub's
// own queue and the phone's queue all weigh a try by this one table;
// testing/fixtures/attempt_ends.json holds its shapes for both the C++ and
// the phone's tests.
#pragma once

#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/error.h"

namespace kestiva::net {

// The class a reconnect is logged under.
inline constexpr std::string_view kResolverBrownout = "resolver-brownout";
inline constexpr std::string_view kNetworkUnreachable = "network-unreachable";
inline constexpr std::string_view kProviderOrLocal = "provider-or-local";

// The resolver failed for a reason other than "no such name".
bool isResolverBrownoutErr(const Error& err);
// A resolver brown-out, or the network or the peer's host being unreachable
// or refusing; never a cancellation or a passed deadline.
bool isEnvTransientErr(const Error& err);
// One of kResolverBrownout, kNetworkUnreachable, kProviderOrLocal.
std::string classifyReconnectErr(const Error& err);

// What an error's text says went wrong on the way to a server, for the
// sentences that tell the user; the text is compared in any letter case.
enum class Trouble { kNone, kRefused, kNoHost, kUnreachable, kClosed, kInsecure, kNoAnswer };
Trouble connectionTrouble(std::string_view text);

// How one try at a server (a mail server, the sync server, a relay or a
// front before them) ended, as a queue weighs it.
enum class AttemptEnd {
  // The server answered the request itself: an IMAP NO or BAD, an SMTP 5xx
  // reply, an HTTP status other than a front's 502/503/504 (and 408) or a
  // request to come back later, a name service that says the host does
  // not exist. A try is spent.
  kAnswered,
  // The server answered, and said its answer is for now only: an SMTP 4xx
  // (421 at the greeting included), an IMAP BYE at the greeting or NO
  // [UNAVAILABLE], an HTTP 429, or a 503 that says when to come back
  // (Retry-After). A try is spent, and the request is worth making again
  // later, for as long as the server keeps saying so.
  kLater,
  // Nothing answered the request: no route, refused, the resolver failing,
  // a connect or read time-out, a connection closed or reset before or
  // during the exchange, a TLS handshake cut off or ended by an alert, a
  // certificate that does not verify (a network's sign-in page answering
  // for the server), the sync server out of reach by any path (nothing
  // answered, a relay or a front with no server behind it). The server is
  // away; the try says nothing of the request.
  kAway,
  // Neither: this program's own fault, or a text that says nothing of the
  // way to a server (a cancelled context, a payload it cannot read).
  kOther,
};
// "answered", "later", "away" or "other", as the shapes' fixture names them.
std::string_view attemptEndName(AttemptEnd end);
// The judgement on an error value: the answer a text names wins, then the
// socket, resolver and transport records along its chain (a refused or
// reset connection, a passed deadline), then the rest of its text. A
// RetryAfterHint along the chain is the answer's Retry-After.
AttemptEnd attemptEndOf(const Error& err);
// The judgement on an error's text alone (a stored last error, a peer's
// words), with the HTTP status of the answer when the caller knows it (0
// when it does not: a status the text names counts then) and whether the
// answer named a time to come back (its Retry-After; also when the text
// names one). Letter case is ignored but for IMAP's "NO", "BAD" and "BYE",
// which only a server's answer spells in capitals ("imap: no server
// configured" is this program's).
AttemptEnd attemptEndOfText(std::string_view text, int status = 0, bool retry_after = false);

// A server's own word on when to come back (an HTTP Retry-After), carried
// as the payload of the error its answer became.
struct RetryAfterHint {
  Duration after{0};
};
// The hint along the error's chain; 0 when it carries none.
Duration retryAfterHintOf(const Error& err);
// A Retry-After value, whole seconds or an HTTP date in any of its three
// forms, as a wait from `now`, at most `ceiling` (a larger one is a fault
// or a hostile answer); 0 for an absent, negative, past or unreadable one.
Duration ParseRetryAfter(std::string_view value, TimePoint now, Duration ceiling);

}  // namespace kestiva::net

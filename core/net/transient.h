// Tells a failure of the computer's own network (a resolver browning out, a
// network that is down or unreachable, a refused connection) from a failure
// of the provider or of this program, so that reconnect loops can log the
// right class and keep pooled connections that are still good.
//
// Beside it, the judgement every queue makes on the end of one try at a
// server (attemptEndOf): did the server answer the request, did it ask for
// a later try, or was it away? It reads the record the try's transport left
// (core/base/attempt.h); the table of words below is the fallback for a
// text alone. The drainer, the send pipeline, the hub's own queue and the
// phone's queue all weigh a try so; testing/fixtures/attempt_ends.json
// holds its shapes, with their records, for both the C++ and the phone's
// tests.
#pragma once

#include <string>
#include <string_view>

#include "core/base/attempt.h"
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

// How one try at a server ended, as a queue weighs it (core/base/attempt.h,
// where the transports that end tries record it).
using ::kestiva::AttemptEnd;
using ::kestiva::attemptEndName;
// The judgement on an error value: the record of its try (AttemptOutcome)
// when the transport that ended it left one, which is the fact; else, for
// the few ends no transport records (this program's own limits, a peer's
// words turned into an error), the fallback below on its socket, resolver
// and transport payloads and on its text. A RetryAfterHint along the chain
// is the answer's Retry-After.
AttemptEnd attemptEndOf(const Error& err);
// The fallback: the judgement on an error's text alone, for where a text is
// all there is (a row stored by an older build without its record, a
// peer's words), with the HTTP status of the answer when the caller knows
// it (0 when it does not: a status the text names counts then) and whether the
// answer named a time to come back (its Retry-After; also when the text
// names one). Letter case is ignored but for IMAP's "NO", "BAD" and "BYE",
// which only a server's answer spells in capitals ("imap: no server
// configured" is this program's).
AttemptEnd attemptEndOfText(std::string_view text, int status = 0, bool retry_after = false);

// The record of an HTTP answer whose status a client turns into an error
// (a mail provider's API, the sync server): 429, and 503 with a time to
// come back, are the server's answer for now only; a front's 502, 503 or
// 504 and a 408 say that nothing behind the front answered; any other
// status is the server's answer. `protocol` is kHTTP or kHub; `reason` the
// API's own name for the answer, `words` its message.
AttemptOutcome HTTPAnswerOutcome(int status, Duration retry_after, AttemptOutcome::Protocol protocol,
                                 std::string reason = "", std::string_view words = "");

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

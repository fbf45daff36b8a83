// Transient network error classification. See transient.h.
#include "core/net/transient.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <ctime>
#include <initializer_list>
#include <optional>

#include "core/base/text.h"
#include "core/net/http_client.h"
#include "core/net/internal.h"
#include "core/netguard/netguard.h"

namespace kestiva::net {
namespace {

bool HasBlank(std::string_view s) { return s.find_first_of(" \t") != std::string_view::npos; }

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

bool IsContextEnd(const Error& err) { return Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded); }

bool IsEnvErrno(int code) {
  return code == ECONNREFUSED || code == EHOSTUNREACH || code == ENETUNREACH || code == ENETDOWN || code == EHOSTDOWN;
}

}  // namespace

std::pair<std::string, bool> dnsLookupReason(std::string_view text) {
  size_t at = text.find("lookup ");
  if (at == std::string_view::npos) return {"", false};
  std::string_view rest = text.substr(at + 7);
  size_t sep = rest.find(": ");
  if (sep == std::string_view::npos) return {"", false};
  std::string_view head = rest.substr(0, sep);
  std::string_view reason = rest.substr(sep + 2);
  if (size_t on = head.find(" on "); on != std::string_view::npos) {
    if (HasBlank(head.substr(0, on)) || HasBlank(head.substr(on + 4))) return {"", false};
  } else if (HasBlank(head)) {
    return {"", false};
  }
  return {std::string(reason), true};
}

bool isResolverBrownoutErr(const Error& err) {
  if (!err) return false;
  if (const auto* re = FindPayload<netguard::ResolveError>(err)) return !re->IsNotFound();
  if (const TransportError* te = FindTransportError(err); te && te->kind == TransportErrorKind::kDNS) {
    return !netguard::ResolveError{"", te->gai_code}.IsNotFound();
  }
  if (IsContextEnd(err)) return false;
  auto [reason, found] = dnsLookupReason(ToLowerASCII(err.Message()));
  if (!found || reason.find("no such host") != std::string::npos) return false;
  return ContainsAny(reason, {"i/o timeout", "operation was canceled", "operation was cancelled", "server misbehaving",
                              "temporary failure in name resolution"});
}

bool isEnvTransientErr(const Error& err) {
  if (!err) return false;
  if (isResolverBrownoutErr(err)) return true;
  if (IsContextEnd(err)) return false;
  if (const auto* se = FindPayload<netguard::SystemError>(err); se && IsEnvErrno(se->code)) return true;
  if (const TransportError* te = FindTransportError(err); te && IsEnvErrno(te->sys_errno)) return true;
  return ContainsAny(ToLowerASCII(err.Message()), {"connection refused", "network is unreachable", "network is down",
                                                   "no route to host", "host is down"});
}

std::string classifyReconnectErr(const Error& err) {
  if (isResolverBrownoutErr(err)) return std::string(kResolverBrownout);
  if (isEnvTransientErr(err)) return std::string(kNetworkUnreachable);
  return std::string(kProviderOrLocal);
}

Trouble connectionTrouble(std::string_view text) {
  const std::string lower = ToLowerASCII(text);
  auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
  if (has("connection refused") || has("econnrefused")) return Trouble::kRefused;
  if (has("no such host") || has("could not resolve") || has("name or service not known") ||
      has("name resolution") || has("temporary failure in name")) {
    return Trouble::kNoHost;
  }
  if (has("network is unreachable") || has("no route to host") || has("host is down")) return Trouble::kUnreachable;
  if (has("connection reset") || has("broken pipe") || has("connection closed")) return Trouble::kClosed;
  if (has("certificate") || has("handshake") || has("tls") || has("ssl")) return Trouble::kInsecure;
  if (has("i/o timeout") || has("timed out") || has("timeout") || has("deadline exceeded")) return Trouble::kNoAnswer;
  return Trouble::kNone;
}

// ---- The end of one try at a server -----------------------------------------------------
//
// The shapes, in the order they are tried; the first that matches decides.
// testing/fixtures/attempt_ends.json holds an example of each, and the
// phone's copy of this table (hub.ts, attemptEndOfText) is tested against
// the same file.

namespace {

// What a status means: a front (a relay, a load balancer, a TLS front)
// that answers 502, 503 or 504 has no server behind it, and 408 says the
// request never reached it whole; any other 4xx or 5xx is the server's own
// answer.
AttemptEnd StatusEnd(int status) {
  if (status == 408 || status == 502 || status == 503 || status == 504) return AttemptEnd::kAway;
  if (status >= 400 && status <= 599) return AttemptEnd::kAnswered;
  return AttemptEnd::kOther;
}

// Three digits right after `at` in `text`, followed by no digit; 0 when
// there are none.
int StatusAt(std::string_view text, size_t at) {
  if (at + 3 > text.size()) return 0;
  int v = 0;
  for (size_t i = at; i < at + 3; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
    v = v * 10 + (text[i] - '0');
  }
  if (at + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[at + 3]))) return 0;
  return v;
}

// The HTTP status a lower-case text names, in the words of the hub client,
// the sealed channel, the phone, the Gmail and Graph clients; 0 for none.
int StatusNamed(std::string_view lower) {
  for (std::string_view lead : {"sync server returned ", "transport status ", "relay answered ", "googleapi: error ",
                                "graph: http ", "http "}) {
    for (size_t at = lower.find(lead); at != std::string_view::npos; at = lower.find(lead, at + 1)) {
      if (int s = StatusAt(lower, at + lead.size()); s >= 100) return s;
    }
  }
  return 0;
}

// The code of the first SMTP server reply in a lower-case text, as the
// client words it: the stage, then ": " and a 4xx or 5xx code ("smtp rcpt
// to "a@b": 550 5.1.1 ...", "smtp new client: 421 ..."); 0 for none.
int SMTPReplyNamed(std::string_view lower) {
  for (size_t at = lower.find("smtp"); at != std::string_view::npos; at = lower.find("smtp", at + 1)) {
    size_t colon = lower.find(':', at);
    if (colon == std::string_view::npos) return 0;
    if (lower.substr(at, colon - at).find('\n') != std::string_view::npos) continue;
    const size_t code = colon + 2;
    if (code + 3 > lower.size() || lower[colon + 1] != ' ' || (lower[code] != '4' && lower[code] != '5')) continue;
    const int value = StatusAt(lower, code);
    if (value == 0) continue;
    if (code + 3 == lower.size() || lower[code + 3] == ' ' || lower[code + 3] == '-') return value;
  }
  return 0;
}

// Words that mean nothing answered, whoever wrote them: the socket's, the
// resolver's, the TLS library's, this program's own limits, the hub
// client's and the phone's browser.
constexpr std::string_view kAwayWords[] = {
    // the sync server out of reach by any path
    "can't reach the sync server", "could not reach your sync server", "failed to fetch", "networkerror",
    "network request failed", "load failed",
    // no route, refused
    "connection refused", "econnrefused", "network is unreachable", "network is down", "no route to host",
    "host is down",
    // the resolver failing (not a name it says is not there)
    "temporary failure in name resolution", "server misbehaving",
    // closed, reset or cut during the exchange, a TLS handshake included
    "connection reset", "econnreset", "broken pipe", "connection closed", "connection aborted", "unexpected eof",
    "end of file", "closed early", "use of closed network connection", "not connected", "socket hang up",
    // a connect or read time-out, a server that went silent
    "i/o timeout", "timed out", "timeout", "deadline exceeded", "stalled", "force-closed", "not answering",
    "did not answer in time",
    // a certificate that does not verify, or an alert in the handshake: what
    // answered is not the server (a network's sign-in page answers for
    // every address) or the secure connection was broken off before the
    // server could hear the request; the check itself stays as strict
    "certificate verify failed", "ssl certificate problem", "does not match target host name",
    "matches target host name", "sslv3 alert", "tlsv1 alert", "tlsv13 alert", "ssl_error_syscall",
    // something that does not speak the protocol answered where the server
    // should be: bytes that are no TLS, lines that are no IMAP or SMTP
    "not a tls server", "wrong version number", "imap: protocol error", "invalid reply: ",
    "invalid multi-line reply"};

// A name service that says the host does not exist has answered: waiting
// does not make a misspelt server name right.
constexpr std::string_view kNoSuchNameWords[] = {"no such host", "name or service not known", "could not resolve"};

bool IsAwayErrno(int code) {
  return IsEnvErrno(code) || code == ECONNRESET || code == EPIPE || code == ETIMEDOUT || code == ECONNABORTED;
}

}  // namespace

AttemptEnd attemptEndOfText(std::string_view text, int status, bool retry_after) {
  // A server that sends its client away at the greeting, or turns a command
  // down for want of its own resources, answers for now only.
  if (text.find("imap: BYE ") != std::string_view::npos ||
      text.find("imap: NO [UNAVAILABLE]") != std::string_view::npos) {
    return AttemptEnd::kLater;
  }
  // The server's own refusal, whatever its words say about connections.
  if (text.find("imap: NO ") != std::string_view::npos || text.find("imap: BAD ") != std::string_view::npos) {
    return AttemptEnd::kAnswered;
  }
  const std::string lower = ToLowerASCII(text);
  if (int reply = SMTPReplyNamed(lower)) return reply < 500 ? AttemptEnd::kLater : AttemptEnd::kAnswered;
  if (status <= 0) status = StatusNamed(lower);
  retry_after = retry_after || lower.find("retry-after") != std::string::npos ||
                lower.find("retry after") != std::string::npos;
  // Too many requests, or busy with a time to come back: a front with no
  // server behind it names no such time. Gmail names its rate limits in
  // a 403.
  if (status == 429 || (status == 503 && retry_after)) return AttemptEnd::kLater;
  if (status == 403 && lower.find("googleapi") != std::string::npos &&
      (lower.find("ratelimitexceeded") != std::string::npos)) {
    return AttemptEnd::kLater;
  }
  if (AttemptEnd by_status = StatusEnd(status); by_status != AttemptEnd::kOther) return by_status;
  for (std::string_view w : kAwayWords) {
    if (lower.find(w) != std::string::npos) return AttemptEnd::kAway;
  }
  for (std::string_view w : kNoSuchNameWords) {
    if (lower.find(w) != std::string::npos) return AttemptEnd::kAnswered;
  }
  return AttemptEnd::kOther;
}

AttemptEnd attemptEndOf(const Error& err) {
  if (!err) return AttemptEnd::kOther;
  // Stopped by this program (a quit, a cancelled call) over whatever the
  // transport saw as the socket closed under it.
  if (Is(err, kErrCanceled) && !Is(err, kErrDeadlineExceeded)) return AttemptEnd::kOther;
  if (const AttemptOutcome* o = OutcomeOf(err)) return EndOf(*o);
  // ---- The fallback, for an end no transport recorded.
  const AttemptEnd by_text = attemptEndOfText(err.Message(), 0, retryAfterHintOf(err) > Duration(0));
  if (by_text == AttemptEnd::kAnswered || by_text == AttemptEnd::kLater) return by_text;
  if (const auto* re = FindPayload<netguard::ResolveError>(err)) {
    return re->IsNotFound() ? AttemptEnd::kAnswered : AttemptEnd::kAway;
  }
  if (const auto* se = FindPayload<netguard::SystemError>(err); se && IsAwayErrno(se->code)) return AttemptEnd::kAway;
  if (const TransportError* te = FindTransportError(err)) {
    switch (te->kind) {
      case TransportErrorKind::kTimeout:
      case TransportErrorKind::kConnectionRefused:
      case TransportErrorKind::kConnectionReset: return AttemptEnd::kAway;
      case TransportErrorKind::kDNS:
        return netguard::ResolveError{"", te->gai_code}.IsNotFound() ? AttemptEnd::kAnswered : AttemptEnd::kAway;
      case TransportErrorKind::kConnect:
        if (IsAwayErrno(te->sys_errno)) return AttemptEnd::kAway;
        break;
      default: break;
    }
  }
  if (Is(err, kErrDeadlineExceeded) || Is(err, kErrClosed)) return AttemptEnd::kAway;
  return by_text;
}

AttemptOutcome HTTPAnswerOutcome(int status, Duration retry_after, AttemptOutcome::Protocol protocol,
                                 std::string reason, std::string_view words) {
  AttemptOutcome o;
  o.protocol = protocol;
  o.code = status;
  o.reason = std::move(reason);
  o.words = OutcomeWords(words);
  o.retry_after = retry_after > Duration(0) ? retry_after : Duration(0);
  if (status == 429 || (status == 503 && o.retry_after > Duration(0))) {
    o.said = AttemptOutcome::Said::kLater;
  } else if (StatusEnd(status) == AttemptEnd::kAway) {
    o.said = AttemptOutcome::Said::kNothing;
  } else {
    o.said = AttemptOutcome::Said::kAnswer;
  }
  return o;
}

Duration retryAfterHintOf(const Error& err) {
  const RetryAfterHint* h = FindPayload<RetryAfterHint>(err);
  return h && h->after > Duration(0) ? h->after : Duration(0);
}

namespace {

// The three HTTP date forms: IMF-fixdate, RFC 850 and asctime.
std::optional<TimePoint> ParseHTTPDate(std::string_view text) {
  static const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
  std::string s(text);
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    if (!end || *end != '\0') continue;
    time_t t = timegm(&tm);
    if (t == static_cast<time_t>(-1)) continue;
    return std::chrono::system_clock::from_time_t(t);
  }
  return std::nullopt;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Duration ParseRetryAfter(std::string_view value, TimePoint now, Duration ceiling) {
  std::string_view s = TrimSpace(value);
  if (s.empty()) return Duration::zero();
  bool negative = s.front() == '-';
  std::string_view digits = negative ? s.substr(1) : s;
  if (AllDigits(digits)) {
    if (negative) return Duration::zero();
    if (digits.size() > 9) return ceiling;
    return std::min<Duration>(std::chrono::seconds(std::stoll(std::string(digits))), ceiling);
  }
  auto when = ParseHTTPDate(s);
  if (!when || *when <= now) return Duration::zero();
  return std::min<Duration>(std::chrono::duration_cast<Duration>(*when - now), ceiling);
}

}  // namespace kestiva::net

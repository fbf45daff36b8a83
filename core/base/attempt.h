// How one try at a server ended, recorded once where the transport knows it.
//
// The code that ends a try (the IMAP connection and client, the SMTP client,
// the HTTP client and the API clients over it, the hub's client and the
// sealed channel to the hub) attaches an AttemptOutcome to the error it
// returns: the server answered in its own protocol, with its code; it
// answered for now only and asked for a later try; nothing answered; or
// something that does not speak the protocol answered where the server
// should be (a captive portal's web server on the IMAP port, a TLS front
// that passes lines of another protocol). Every reader (the queues' settle
// tables, the send pipeline, Cancel sending, the Outbox's words, the status
// line, the sign-in and token checks) reads this record and none decides
// again from an error's words. An operation row keeps the record of its
// last try (EncodeAttemptOutcome), so that a reader after a restart reads
// the fact rather than the stored text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/clock.h"
#include "core/base/error.h"

namespace kestiva {

// How a queue weighs the end of one try.
enum class AttemptEnd {
  // The server answered the request itself: a try is spent.
  kAnswered,
  // The server answered for now only (a busy server, grey listing, a rate
  // limit): a try is spent, and the request is made again later, for as
  // long as the server keeps saying so.
  kLater,
  // Nothing that is the server answered: the server is away; the try says
  // nothing of the request, which waits without spending a try.
  kAway,
  // Neither: this program's own fault, or a try that was stopped here.
  kOther,
};
// "answered", "later", "away" or "other", as testing/fixtures/attempt_ends.json
// names them.
std::string_view attemptEndName(AttemptEnd end);

struct AttemptOutcome {
  enum class Said : uint8_t {
    // The server answered in its protocol: `code`, `status`, `reason`.
    kAnswer,
    // The server answered that it cannot take the request now: an SMTP 4xx,
    // an IMAP BYE (at the greeting, to the sign-in, ending the session) or
    // NO [UNAVAILABLE], an HTTP 429, a 503 with Retry-After, a provider's
    // named rate limit.
    kLater,
    // Nothing answered: no route, refused, the resolver failing, a time-out,
    // a connection closed or reset before the answer, a TLS handshake cut
    // off, a front (502, 503, 504, 408) with no server behind it.
    kNothing,
    // Something that does not speak the protocol answered where the server
    // should be: bytes that are not TLS in answer to the handshake (a plain
    // HTTP server), lines that are not IMAP or SMTP after it, a certificate
    // that is not the server's. The server itself was not reached.
    kForeign,
  };
  enum class Protocol : uint8_t {
    kNone,
    kIMAP,
    kSMTP,
    // A mail provider's HTTP API (Gmail, Graph) or another HTTP service.
    kHTTP,
    // The sync server's HTTP API, directly or through the sealed channel.
    kHub,
    // The name service, which said the server's name does not exist.
    kDNS,
  };
  // Where in the exchange the try ended.
  enum class Stage : uint8_t {
    kConnect,   // reaching the server: the dial and the TLS handshake
    kGreeting,  // the server's first words
    kSignIn,    // LOGIN or AUTHENTICATE, SMTP AUTH, a token's refresh
    kRequest,   // the request itself
  };

  Said said = Said::kNothing;
  Protocol protocol = Protocol::kNone;
  Stage stage = Stage::kRequest;
  // The answer's number: an SMTP reply code, an HTTP status; 0 for none.
  int code = 0;
  // IMAP: the answer's status ("NO", "BAD", "BYE"); "" otherwise.
  std::string status;
  // The answer's name for itself: an IMAP response code ("INUSE",
  // "UNAVAILABLE"), an HTTP API's error reason ("rateLimitExceeded"); "".
  std::string reason;
  // The server's own words (the first line of its answer, at most 200
  // bytes), for the user's Details and sentences; "" when none.
  std::string words;
  // The server's word on when to come back (Retry-After); 0 for none.
  Duration retry_after{0};
  // The request had reached the server whole when the try ended (an SMTP
  // message's end of data had gone out): without an answer, the server may
  // have taken it.
  bool handed = false;

  bool operator==(const AttemptOutcome&) const = default;
};

// A transport's record of what was said, in its protocol and at a stage;
// the answer's code and words are for the caller to add.
inline AttemptOutcome SaidAt(AttemptOutcome::Said said, AttemptOutcome::Protocol protocol,
                             AttemptOutcome::Stage stage) {
  AttemptOutcome o;
  o.said = said;
  o.protocol = protocol;
  o.stage = stage;
  return o;
}

// The queue's weight of a recorded end: an answer or a later for what the
// server said; away for nothing or something else answering.
AttemptEnd EndOf(const AttemptOutcome& o);

// The server's answer will be the same however often the request is made:
// an SMTP 5xx (at any stage, whatever its words), an IMAP NO or BAD to the
// request (not to the sign-in) but for the codes of passing trouble (INUSE,
// LIMIT, SERVERBUG, OVERQUOTA, ...), a mail provider's HTTP 4xx other than
// 401, 403, 408, 409, 425 and 429, the sync server's 422, a name that does
// not exist. False for anything but an answer.
bool FinalAnswer(const AttemptOutcome& o);
// An HTTP API's status that answers the same however often it is asked:
// 400..499 except 401, 403, 408, 409, 425 and 429.
bool PermanentProviderStatus(int status);

// Nothing (or something else) answered after the request had gone out
// whole: the server may have taken it, and no one can tell. An answer
// after the data, even a refusal, is definite.
bool OutcomeUnknown(const AttemptOutcome& o);

// The server turned a new session down for want of room: it said later at
// the connection, greeting or sign-in, named its limit (IMAP [LIMIT]), or
// answered 429.
bool SessionRefusedForLoad(const AttemptOutcome& o);

// The server refused the sign-in itself (the password or the token), not
// for passing trouble: an IMAP NO to LOGIN or AUTHENTICATE other than
// UNAVAILABLE, SERVERBUG, INUSE and LIMIT; an SMTP 5xx to AUTH.
bool SignInRefused(const AttemptOutcome& o);

// `err` with `o` as the record of its try, its text and chain kept. The
// record nearest the top of a chain is the one read: a caller that knows
// more (the stage) records again over the transport's record.
Error WithOutcome(const Error& err, AttemptOutcome o);
// The record along the chain, or nullptr when the error carries none.
const AttemptOutcome* OutcomeOf(const Error& err);

// The server's words as the record keeps them: the first line, trimmed, at
// most 200 bytes on a character boundary, without trailing full stops.
std::string OutcomeWords(std::string_view text);

// The stored form (a JSON object of the record's fields that are set) and
// back; a text that is not such a record reads as nullopt, so a row of an
// older build or a peer's garbage is no record at all.
std::string EncodeAttemptOutcome(const AttemptOutcome& o);
std::optional<AttemptOutcome> DecodeAttemptOutcome(std::string_view text);
// The record of `err`'s try as an event to the page carries it beside the
// error's text (the stored form's object), so that the window says what
// the record says rather than what the words seem to; null when the error
// carries none.
nlohmann::json OutcomeJSON(const Error& err);
// The record itself in that form (for one kept apart from its error).
nlohmann::json OutcomeJSON(const AttemptOutcome& o);

}  // namespace kestiva

// SMTP submission for accounts served over IMAP: one connection per send,
// STARTTLS required (implicit TLS on port 465), AUTH PLAIN or XOAUTH2,
// bounded by the caller's context. The commands up to the go-ahead for the
// message have 45 s in all; the message has no bound as a whole, so that a
// large message on a slow link goes out, and ends only after 45 s without
// a byte moving. The server's answer to the end of the message is awaited
// for kFinalReplyWait while the connection lives: a server may scan or
// relay the whole message before it answers, and the standard asks the
// client to wait ten minutes for it (RFC 5321, 4.5.3.2.6).
//
// The one distinction callers depend on: a failure after the end-of-data
// line has gone out, but before the server's final reply was read, is
// ErrDeliveryOutcomeUnknown (the message may have been delivered). Every
// other failure is a definite non-delivery.
//
// Every failure that met the server carries the record of how the try
// ended (AttemptOutcome, protocol SMTP, core/base/attempt.h): a reply with
// a code is the server's answer (a 4xx its answer for now only), at the
// stage it came (greeting, sign-in, request); a connection refused, closed,
// reset or silent is nothing answering; lines that are no SMTP reply, or
// bytes that are no TLS, are something else answering. The end after the
// end of data is marked `handed`, so ErrDeliveryOutcomeUnknown's record
// says OutcomeUnknown and a reply after it is definite.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"

namespace kestiva::smtp {

inline constexpr Duration kFinalReplyWait = std::chrono::minutes(10);

// "smtp: delivery outcome unknown"
extern const Error ErrDeliveryOutcomeUnknown;
// "smtp: XOAUTH2 token rejected"
extern const Error ErrXOAUTH2TokenRejected;
// "smtp: the server refused the sign-in": a permanent (5xx) answer to
// AUTH, such as 535 for a wrong password. Another try with the same
// credentials gets the same answer.
extern const Error ErrAuthRefused;

// A reply with a code that the client did not expect, carried as the
// payload of the error; its text is the three-digit code, a blank and the
// reply's lines joined with "\n".
struct ReplyError {
  int code = 0;
  std::string message;
};

// TLS client settings for one SMTP host.
struct TLSConfig {
  std::string server_name;  // checked against the certificate; SNI for names
  std::string ca_file;      // PEM bundle; empty = the system trust store
};
// The settings used for a host: by default the host itself as server name
// and the system trust store. Replaceable (tests point it at their CA);
// returns the previous function.
using TLSConfigFunc = std::function<TLSConfig(const std::string& host)>;
TLSConfigFunc SetTLSConfigFor(TLSConfigFunc fn);

// A context under which a send calls `fn` once the end of the message's
// data has gone out, before the server's answer to it is read: from then
// on the server holds the whole message, so a sender that ends now may
// have delivered it. fn runs on the sending thread and delays the read of
// the answer until it returns.
Context WithDataEndedHook(const Context& ctx, std::function<void()> fn);

// Submission with AUTH PLAIN. `port` 0 means 587; an empty host falls back
// to the sender's well-known provider.
Error Send(const Context& ctx, const std::string& host, int port, const std::string& from,
           const std::string& password, const std::vector<std::string>& recipients, std::string_view message);
// Submission with AUTH XOAUTH2. An authentication refusal is also
// ErrXOAUTH2TokenRejected, so the caller can refresh the token once.
Error SendWithToken(const Context& ctx, const std::string& host, int port, const std::string& from,
                    const std::string& access_token, const std::vector<std::string>& recipients,
                    std::string_view message);

// Proves a password before it is stored: connect, TLS, EHLO, AUTH PLAIN and
// QUIT at the server Send would use, sending no mail. Failures read as
// Send's do up to its AUTH ("smtp dial: …", "smtp starttls: …", "smtp auth:
// 535 …", a refusal matching ErrAuthRefused), so the set-up screens tell
// the user which field to fix the same way as for the IMAP check.
Error CheckLogin(const Context& ctx, const std::string& host, int port, const std::string& from,
                 const std::string& password);

// Server resolution for an account (host, port); ("", 0) when none.
std::pair<std::string, int> ResolveServer(const std::string& smtp_host, int smtp_port, const std::string& provider,
                                          const std::string& imap_host);
std::pair<std::string, int> DefaultServerForProvider(const std::string& provider);
std::pair<std::string, int> ServerFromIMAPHost(const std::string& imap_host);

}  // namespace kestiva::smtp

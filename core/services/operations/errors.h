// The queue's fixed errors and the judgements made on an error: is it
// permanent, which sentence does the user read for it, which HTTP status
// did a provider answer with.
//
// The fixed errors are compared by identity along the chain (Is), so a
// wrapped one still matches; the watchdog deliberately re-wraps what it
// cuts off as a plain text so that it no longer matches them.
#pragma once

#include <string>
#include <string_view>

#include "core/base/attempt.h"
#include "core/base/clock.h"
#include "core/base/error.h"

namespace kestiva::services::operations {

// "operation target no longer exists locally": the operation became moot
// and is dropped quietly.
extern const Error errTargetGone;
// "waiting for the message to be sent": a change held behind its message's
// unsent send.
extern const Error errWaitingForSend;
// The message may already be with the mail server; a send that ends with
// this is never retried automatically.
extern const Error errSendOutcomeUnknown;
// Whether a stored error text (a queue row's, a hub's report) says the
// send may have gone out: it carries "send outcome unknown", in any case.
// The fallback for a text alone; a row's record (sendOutcomeUnknown) is
// the fact.
bool saysSendOutcomeUnknown(std::string_view text);
// Whether a send's last try may have delivered it, from the row's stored
// record of that try (`outcome`): the message had gone out whole and then
// nothing answered. A row without a record (an older build's) is read by
// its last error's words.
bool sendOutcomeUnknown(const std::string& outcome, std::string_view last_error);
// How a row's last try ended: its stored record's end; for a row without
// one, the fallback judgement on its last error's words.
AttemptEnd storedAttemptEnd(const std::string& outcome, std::string_view last_error);
// "op watchdog: exec exceeded hard deadline".
extern const Error errOpWatchdog;
// "refused: the message carries Kestiva join notice headers".
extern const Error errJoinNoticeRefused;
// Retrying a send another device handed to the hub (this device holds only
// the hub's report of its failure): it "has no" copy, so it fails for good.
inline constexpr std::string_view kHubHeldSendRetry =
    "send: this device has no copy of a message another device sent \xE2\x80\x94 retry it on that device";
// "account is cloud-synced; this device runs no mail provider for it".
extern const Error errAccountCloudSynced;
// "cloud triage: rejected": the hub refused a routed change for good.
extern const Error errCloudTriageRejected;
// "cloud triage: message not yet on server": the hub has no copy of the
// message yet; the device tries again later.
extern const Error errCloudTriageNotYet;
// "cloud triage: the message is no longer at the mail provider": the hub
// looked for a message it does not hold and the provider has none either;
// the detail of the triage failure it records then.
extern const Error errCloudTriageGone;
// "cloud triage: the sync server does not make this account's changes":
// the hub's refusal of a change of an account it no longer serves (one of
// the user's devices withdrew it from the hub, or the hub holds no sign-in
// for it). Taken, the change would be confirmed and never made; refused,
// the device that made it keeps it (errWaitingForSignIn). The refusal's
// own words say which, and carry this as their cause.
extern const Error errCloudTriageNotServed;
// The hub's words when it holds no sign-in for the account (the other
// refusal says the account was removed from it).
inline constexpr std::string_view kHubHasNoSignIn = "this sync server has no sign-in for ";
// The hub's words, after the account's address, when one of the user's
// devices withdrew the account from it.
inline constexpr std::string_view kHubAccountRemoved =
    " was removed from this sync server on one of your devices, so the sync server no longer changes its mail";
// Whether a text carries the hub's refusal of an account it no longer
// serves, in either of its wordings.
bool saysHubNoLongerServes(std::string_view text);
// "waiting for a sign-in on this computer": a mailbox change of an account
// whose changes nothing can carry to its mail server now: the sync server
// refused it (errCloudTriageNotServed), or this device holds the account
// only from the sync server's record, which another device removed there.
// No failure: it waits, spending nothing, and goes once the user signs in
// to the account here (or it follows the sync server again).
extern const Error errWaitingForSignIn;
// "waiting for the message to be matched with the mail server": a change of
// a message this device still holds only as the sync server gave it, of an
// account the user has since signed in to here, before the account's own
// sync has found the message on the mail server. It has nothing there to
// reach yet; it waits and goes once the message is matched.
extern const Error errWaitingForMatch;
// "invalid folder name": a named-folder move that can never succeed.
extern const Error errInvalidFolderName;
// The sync server turned a send down with an answer no retry changes (a
// 4xx other than the sign-in, conflict and rate answers); the error's own
// text begins with kHubRefusedSend and carries the server's reason.
extern const Error errHubRefusedSend;
inline constexpr std::string_view kHubRefusedSend = "sync server refused the message";

// The status of a sync-server answer, carried as an error payload by the
// hub client (a re-authorisation refusal carries 409).
struct HubStatus {
  int Status = 0;
};
// Carried by the error of a change that could not be carried to the sync
// server at all: nothing answered, a relay had no hub behind it, or the
// call ran out of time. Not a refusal: the change waits for the hub however
// long it is away.
struct HubAway {};
// Whether the error's chain carries HubAway.
bool hubAway(const Error& err);
// Which server a try could not reach, when nothing answered it (the end of
// the try as net::attemptEndOf judges it: no route, refused, the resolver
// failing, a time-out, a connection closed, reset or cut before or during
// the exchange, a TLS handshake cut off, a relay or front with no server
// behind it). Not a refusal of the change: it waits for that server
// without spending an attempt. The sync server's when the try went to the
// hub (HubAway, the hub's status, its client's or the sealed channel's
// words); else the mail server's.
enum class AwayServer { kNone, kMailServer, kSyncServer };
AwayServer awayServer(const Error& err);
// The server a try that ended with `err` went to, whatever the end: the
// sync server's as awayServer tells it, else the mail server's; kNone
// without an error.
AwayServer serverOfTry(const Error& err);

// The HTTP status of the first Gmail API error in the chain, else of the
// first Graph error, else 0.
int providerHTTPStatus(const Error& err);
// Errors that no retry can mend: missing credentials, a refused sign-in at
// the SMTP server, refused join notices, hub rejections, unsupported
// operations, invalid folder names, permanent provider statuses and the
// texts of things that are not there.
bool terminalOpError(const Error& err);
// A change that cannot go until its account is signed in again: the
// server refused the sign-in itself (the try's record: SignInRefused), the
// grant behind its token is revoked, or this device holds no sign-in for
// the account. Such a change waits for the sign-in, spending no try,
// rather than failing. A send the SMTP server refused at AUTH is not one:
// it is told "Not sent" with the server's refusal, and comes back at the
// sign-in by the record of that try.
bool waitsForSignIn(const Error& err, const std::string& kind);
// A stored send error whose try the SMTP server refused at the sign-in (its
// 5xx to AUTH), as the record of the try (`outcome`) says; a row without a
// record by its words (they speak of SMTP and its sign-in; for the
// password, "smtp auth: 5xx"). smtpPasswordRefused: of the password (AUTH
// PLAIN), not of a token (XOAUTH2).
bool smtpSignInRefused(const std::string& detail, const std::string& outcome);
bool smtpPasswordRefused(const std::string& detail, const std::string& outcome);

// Whether an error's text says the folder a move or delete takes the
// message from is not on the server (its SELECT was refused as missing).
bool sourceFolderGone(const std::string& detail);

// The sentence the user reads for a failed operation of `kind` whose
// stored error text is `detail`.
// `outcome` is the stored record of the try the operation failed with
// (EncodeAttemptOutcome); the server's refusal and its words come from it.
// Without one (a row of an older build, a peer's report) `detail`'s words
// are read, which is the one fallback the word functions below share.
std::string failureMessage(const std::string& kind, const std::string& detail, const std::string& outcome = "");
// The mail server refused for want of room (the mailbox is over its
// quota): nothing changes until the user frees space.
bool mailboxFull(const std::string& detail, const std::string& outcome = "");
// The same of a try's own record, where one is at hand (nullptr: none).
bool mailboxFull(const std::string& detail, const AttemptOutcome* outcome);
// The mail server's refusal of the message itself in a stored send error:
// a permanent (5xx) reply to a stage of the SMTP exchange other than the
// sign-in, as the server worded it ("554 5.6.0 Message rejected"): its
// first line, at most 200 bytes, without trailing full stops. "" when the
// error is no such refusal.
std::string smtpRefusal(const std::string& detail, const std::string& outcome = "");
// The mail server's request to try a send later in a stored send error: a
// temporary (4xx) reply to a stage other than the sign-in ("451 4.3.0 Try
// again later"), worded as smtpRefusal words a refusal; "" when none.
std::string smtpDeferral(const std::string& detail, const std::string& outcome = "");
// The wait a server's answer asked for before the next try (its
// Retry-After, carried by the error or by a Graph answer), at most a day;
// 0 when it named none.
Duration askedLaterHint(const Error& err);
// Who answered that it cannot take it now, and its words, in a stored
// error whose try ended so (net::AttemptEnd::kLater: an SMTP 4xx, an IMAP
// BYE at the greeting or NO [UNAVAILABLE], a 429, a 503 with Retry-After),
// as a clause without its full stop: "your mail server asked to try later
// (451 4.7.1 Greylisted)", "your mail server is busy and asked to try later
// (Server is busy)", "your sync server is busy and asked to try later"; ""
// when the error is no such answer.
std::string askedLaterTrouble(const std::string& detail, const std::string& outcome = "");
// What the Outbox says of a change or send that waits because its server
// asked for a later try: "Waiting — <askedLaterTrouble>." (the page adds
// when the next try is);
// "" when the error is no such answer.
std::string askedLaterMessage(const std::string& detail, const std::string& outcome = "");
// The same said of a change given up after its server kept answering so
// for a day: "your mail server kept asking to try again later (...) for a
// day"; "" when the error is no such answer.
std::string askedLaterGivenUp(const std::string& detail, const std::string& outcome = "");
// The IMAP server's refusal of a command in a stored error ("imap: NO
// [CODE] text"): its text without the code and the timing Dovecot adds, at
// most 200 bytes, without trailing full stops; "" when there is none.
std::string imapRefusal(const std::string& detail, const std::string& outcome = "");
// Why a mailbox change (move, delete, flag change) did not reach the
// server, in the user's words (a clause without its full stop): the
// server's refusal with its reply, the email gone from where it was, or
// the way to the server; "" when the error says none of these.
std::string changeTrouble(const std::string& detail, const std::string& outcome = "");
// What the Outbox says of a change (or, for kind "send", a send) that
// waits for its mail server (or its sync server) to be reachable again.
std::string waitingForServerMessage(const std::string& kind, AwayServer server = AwayServer::kMailServer);
// What the Outbox says of a send being tried whose whole message has
// reached the mail server (its DataEnded mark), while the server's answer
// to it is awaited.
extern const std::string_view kAwaitingSendAnswer;
// What the Outbox says of a change (or, for kind "send", a send) that
// waits for a sign-in (waitsForSignIn, errWaitingForSignIn), from its
// stored record and error text: the record says when the server refused
// the sign-in; the text only tells apart the sign-ins no server refused
// (the sync server's, one missing here).
std::string waitingForSignInMessage(const std::string& kind, const std::string& detail,
                                    const std::string& outcome = "");
// Why a send could not reach its mail server, in the user's words (a
// clause without its full stop) that name the server the error came from
// (the outgoing one it is handed to, or the incoming one it looks in Sent
// at first), or "" when the error says nothing the user can act on.
std::string sendTrouble(const std::string& detail);
// Why the sync server refused a send, in the user's words (a clause
// without its full stop), or "" when `detail` is no such refusal.
std::string hubRefusalWhy(const std::string& detail);
// "Move", "Send", "Save to Sent", ...; an unknown kind as it is.
std::string opKindLabel(const std::string& kind);

}  // namespace kestiva::services::operations

// Fixed errors and error judgements of the queue. See errors.h.
#include "core/services/operations/errors.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "core/base/attempt.h"
#include "core/base/text.h"
#include "core/db/operations/operations.h"
#include "core/mailprovider/factory/factory.h"
#include "core/mailprovider/gmailapi/api.h"
#include "core/mailprovider/graph/provider.h"
#include "core/mailprovider/mailprovider.h"
#include "core/net/transient.h"
#include "core/oauth/oauth.h"
#include "core/smtp/smtp_client.h"

namespace kestiva::services::operations {

const Error errTargetGone = Error::New("operation target no longer exists locally");
const Error errWaitingForSend = Error::New("waiting for the message to be sent");
const Error errSendOutcomeUnknown = Error::New(
    "send outcome unknown: the connection ended after the message was handed to the mail server, so it may have "
    "been delivered");

bool saysSendOutcomeUnknown(std::string_view text) {
  return ToLowerASCII(text).find("send outcome unknown") != std::string::npos;
}

bool sendOutcomeUnknown(const std::string& outcome, std::string_view last_error) {
  if (auto o = DecodeAttemptOutcome(outcome)) return OutcomeUnknown(*o);
  return saysSendOutcomeUnknown(last_error);
}

AttemptEnd storedAttemptEnd(const std::string& outcome, std::string_view last_error) {
  if (auto o = DecodeAttemptOutcome(outcome)) return EndOf(*o);
  return net::attemptEndOfText(last_error);
}
const Error errOpWatchdog = Error::New("op watchdog: exec exceeded hard deadline");
const Error errJoinNoticeRefused = Error::New("refused: the message carries Kestiva join notice headers");
const Error errAccountCloudSynced = Error::New("account is cloud-synced; this device runs no mail provider for it");
const Error errCloudTriageRejected = Error::New("cloud triage: rejected");
const Error errCloudTriageNotYet = Error::New("cloud triage: message not yet on server");
const Error errCloudTriageGone = Error::New("cloud triage: the message is no longer at the mail provider");
const Error errCloudTriageNotServed = Error::New("cloud triage: the sync server does not make this account's changes");
const Error errWaitingForSignIn = Error::New("waiting for a sign-in on this computer");
const Error errWaitingForMatch = Error::New("waiting for the message to be matched with the mail server");
const Error errInvalidFolderName = Error::New("invalid folder name");
const Error errHubRefusedSend = Error::New(std::string(kHubRefusedSend));

bool hubAway(const Error& err) { return FindPayload<HubAway>(err) != nullptr; }

namespace {

// The words of the hub's client and of the sealed channel to it.
bool SyncServerWords(std::string_view text) {
  const std::string lower = ToLowerASCII(text);
  return lower.find("sync server") != std::string::npos || lower.find("e2e: transport") != std::string::npos ||
         lower.find("e2e: relay") != std::string::npos;
}

}  // namespace

AwayServer serverOfTry(const Error& err) {
  if (!err) return AwayServer::kNone;
  if (hubAway(err) || FindPayload<HubStatus>(err) != nullptr) return AwayServer::kSyncServer;
  if (const AttemptOutcome* o = OutcomeOf(err)) {
    switch (o->protocol) {
      case AttemptOutcome::Protocol::kHub: return AwayServer::kSyncServer;
      case AttemptOutcome::Protocol::kIMAP:
      case AttemptOutcome::Protocol::kSMTP: return AwayServer::kMailServer;
      default: break;  // an HTTP call: the hub's channel or a provider's API, told below
    }
  }
  // The fallback for a try no transport recorded: the words of the hub's
  // client and of the sealed channel.
  if (SyncServerWords(err.Message())) return AwayServer::kSyncServer;
  return AwayServer::kMailServer;
}

AwayServer awayServer(const Error& err) {
  if (!err) return AwayServer::kNone;
  if (hubAway(err)) return AwayServer::kSyncServer;
  if (net::attemptEndOf(err) != net::AttemptEnd::kAway) return AwayServer::kNone;
  return serverOfTry(err);
}

int providerHTTPStatus(const Error& err) {
  if (const auto* g = FindPayload<mailprovider::gmailapi::ApiError>(err)) return g->status;
  if (const auto* ge = FindPayload<mailprovider::graph::GraphError>(err)) return ge->Status;
  return 0;
}

namespace {

// The server's own refusal of the operation (an IMAP NO or BAD to it, a
// permanent SMTP reply in its words): the same request gets the same
// answer. A lock another session holds, a fault of the server's own, a
// limit of the hour or a full mailbox may pass, and a refusal of the
// sign-in is the account's (it is tried again once the user signs in);
// those keep the quick tries (and a Sent copy its re-arms).
bool refusedForGood(const std::string& detail) {
  if (net::attemptEndOfText(detail) != net::AttemptEnd::kAnswered) return false;
  // A permanent SMTP reply at any stage, whatever its words say.
  static const RE2 smtp_5xx_re(R"((?i)smtp[^:\r\n]*: 5\d\d(?:[ -]|$))");
  if (RE2::PartialMatch(detail, smtp_5xx_re)) return true;
  static const RE2 refusal_re(R"(imap: (?:NO|BAD) (?:\[([A-Za-z-]{1,40})[^\]\r\n]{0,80}\])?)");
  std::string code;
  if (!RE2::PartialMatch(detail, refusal_re, &code)) return false;
  for (std::string_view passes : {"INUSE", "SERVERBUG", "LIMIT", "OVERQUOTA", "ALERT", "AUTHENTICATIONFAILED",
                                  "AUTHORIZATIONFAILED", "EXPIRED"}) {
    if (EqualFoldASCII(code, passes)) return false;
  }
  const std::string lower = ToLowerASCII(detail);
  return lower.find("login") == std::string::npos && lower.find("authenticat") == std::string::npos &&
         lower.find("greeting") == std::string::npos;
}

// An error no transport recorded: this program's own (a folder the
// account has no longer, an unknown kind, a message too large), or a text
// stored by an older build or read from a peer. The one fallback on words.
bool terminalText(const Error& err) {
  if (const auto* hub = FindPayload<HubStatus>(err); hub && hub->Status == 422) return true;
  if (PermanentProviderStatus(providerHTTPStatus(err))) return true;
  if (const auto* reply = FindPayload<smtp::ReplyError>(err);
      reply && reply->code >= 500 && reply->code <= 599 && reply->code != 530 && reply->code != 534 &&
      reply->code != 535) {
    return true;
  }
  if (refusedForGood(err.Message())) return true;
  // A folder that does not exist is not made by waiting, whichever words the
  // server uses.
  static constexpr std::array<std::string_view, 10> kPermanentTexts = {
      "not found",   "no such",   "does not exist", "unknown op kind", "no \"",
      "has no ",     "nonexistent", "too large",    "invalid label",   "mailbox doesn't exist"};
  std::string lower = ToLowerASCII(err.Message());
  for (std::string_view t : kPermanentTexts) {
    if (lower.find(t) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool terminalOpError(const Error& err) {
  if (!err) return false;
  if (Is(err, mailprovider::factory::ErrNoDeviceCredential) || Is(err, errJoinNoticeRefused) ||
      Is(err, errCloudTriageRejected) || Is(err, mailprovider::ErrNotSupported)) {
    return true;
  }
  if (Is(err, errInvalidFolderName) || Is(err, errHubRefusedSend)) return true;
  // The same password gets the same answer; six tries only delay the news.
  if (Is(err, smtp::ErrAuthRefused)) return true;
  // The server's answer as its transport recorded it: a permanent SMTP
  // reply, an IMAP refusal of the request, a provider's permanent status
  // are final whatever their words; anything else it said may pass.
  if (const AttemptOutcome* o = OutcomeOf(err)) return FinalAnswer(*o);
  return terminalText(err);
}

bool sourceFolderGone(const std::string& detail) {
  const std::string lower = ToLowerASCII(detail);
  return lower.find("select folder") != std::string::npos &&
         (lower.find("nonexistent") != std::string::npos || lower.find("doesn't exist") != std::string::npos);
}

bool waitsForSignIn(const Error& err, const std::string& kind) {
  if (!err) return false;
  if (Is(err, oauth::ErrRefreshTokenRevoked) || Is(err, mailprovider::factory::ErrNoDeviceCredential)) return true;
  const AttemptOutcome* o = OutcomeOf(err);
  if (o == nullptr || !SignInRefused(*o)) return false;
  return !(kind == db::kOpSend && o->protocol == AttemptOutcome::Protocol::kSMTP);
}

bool smtpSignInRefused(const std::string& detail, const std::string& outcome) {
  if (auto o = DecodeAttemptOutcome(outcome)) return o->protocol == AttemptOutcome::Protocol::kSMTP && SignInRefused(*o);
  const std::string lower = ToLowerASCII(detail);
  return lower.find("auth") != std::string::npos && lower.find("smtp") != std::string::npos;
}

bool smtpPasswordRefused(const std::string& detail, const std::string& outcome) {
  const std::string lower = ToLowerASCII(detail);
  // A token's refusal reads as such in the error (the record says the same
  // 5xx for both).
  if (lower.find("xoauth2") != std::string::npos) return false;
  if (!outcome.empty() && DecodeAttemptOutcome(outcome)) return smtpSignInRefused(detail, outcome);
  return lower.find("smtp auth: 5") != std::string::npos;
}

namespace {

using net::Trouble;

// Why a copy of a delivered message could not be saved in Sent, in the
// user's words (a sentence after the dash), or "" when the error says
// nothing the user can act on.
std::string sentCopyTrouble(const std::string& detail, const std::string& outcome) {
  const std::string lower = ToLowerASCII(detail);
  if (mailboxFull(detail, outcome)) {
    return "your mailbox on the server is full. The message was still delivered; Kestiva saves the copy once there "
           "is room.";
  }
  if (std::string later = askedLaterGivenUp(detail, outcome); !later.empty()) {
    return later + ". The message was still delivered; Kestiva will try again.";
  }
  if (lower.find("load pending sent") != std::string::npos) {
    return "the message's file on this computer is gone. The message was still delivered.";
  }
  if (lower.find("nonexistent") != std::string::npos || lower.find("trycreate") != std::string::npos ||
      lower.find("does not exist") != std::string::npos || lower.find("no such mailbox") != std::string::npos) {
    return "your Sent folder is no longer on the mail server. The message was still delivered.";
  }
  // A connection the program cut because the server went silent.
  const bool cut = lower.find("stalled") != std::string::npos || lower.find("force-closed") != std::string::npos ||
                   lower.find("watchdog") != std::string::npos;
  switch (cut ? Trouble::kNoAnswer : net::connectionTrouble(lower)) {
    case Trouble::kNone: return "";
    case Trouble::kNoAnswer:
      return "your mail server stopped answering. The message was still delivered; Kestiva will try again.";
    case Trouble::kInsecure:
      return "a secure connection to your mail server could not be made. The message was still delivered; Kestiva "
             "will try again.";
    default:
      return "Kestiva couldn't reach your mail server. The message was still delivered; Kestiva will try again.";
  }
}

}  // namespace

bool mailboxFull(const std::string& detail, const std::string& outcome) {
  const auto o = DecodeAttemptOutcome(outcome);
  return mailboxFull(detail, o ? &*o : nullptr);
}

bool mailboxFull(const std::string& detail, const AttemptOutcome* outcome) {
  if (outcome) return EqualFoldASCII(outcome->reason, "OVERQUOTA");
  const std::string lower = ToLowerASCII(detail);
  for (std::string_view w : {"overquota", "quota exceeded", "over quota", "mailbox is full", "mailbox full"}) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

namespace {

// The first reply of the SMTP server in `detail` whose code begins with
// `first_digit`, as it worded it (its first line, at most 200 bytes,
// without trailing full stops), to a stage other than the sign-in; "" when
// there is none.
std::string smtpReply(const std::string& detail, char first_digit) {
  static const RE2 reply_re(R"((?i)smtp([^:]*): ([45]\d\d[ -][^\r\n]*))");
  re2::StringPiece rest(detail);
  std::string stage, reply;
  while (RE2::FindAndConsume(&rest, reply_re, &stage, &reply)) {
    // A refused sign-in is the account's trouble, not the message's.
    if (reply[0] != first_digit || ToLowerASCII(stage).find("auth") != std::string::npos) continue;
    reply = std::string(TrimSpace(CutUTF8(reply, 200)));
    while (!reply.empty() && reply.back() == '.') reply.pop_back();
    return reply;
  }
  return "";
}

}  // namespace

// ---- The server's words, from the record of the try; the words of a
// stored text are read only for a row without one (an older build's, a
// peer's report).

namespace {

using Said = AttemptOutcome::Said;
using Protocol = AttemptOutcome::Protocol;
using Stage = AttemptOutcome::Stage;

// The words as the user reads them: without the timing Dovecot appends,
// at most 200 bytes, without trailing full stops.
std::string ShownWords(std::string words) {
  static const RE2 timing_re(R"(\s*\(\d+(?:\.\d+)?(?: \+ \d+(?:\.\d+)?)* secs\)\.?\s*$)");
  RE2::Replace(&words, timing_re, "");
  words = std::string(TrimSpace(CutUTF8(words, 200)));
  while (!words.empty() && words.back() == '.') words.pop_back();
  return words;
}

// An SMTP reply to the message (not to the sign-in) in the record, of the
// kind `said`, as "552 5.3.4 Message size exceeds fixed limit".
std::string RecordedSMTPReply(const AttemptOutcome& o, Said said) {
  if (o.protocol != Protocol::kSMTP || o.said != said || o.stage == Stage::kSignIn || o.code == 0) return "";
  std::string words = ShownWords(o.words);
  return words.empty() ? std::to_string(o.code) : std::to_string(o.code) + " " + words;
}

}  // namespace

std::string smtpRefusal(const std::string& detail, const std::string& outcome) {
  if (auto o = DecodeAttemptOutcome(outcome)) {
    return o->code >= 500 && o->code <= 599 ? RecordedSMTPReply(*o, Said::kAnswer) : "";
  }
  return smtpReply(detail, '5');
}

std::string smtpDeferral(const std::string& detail, const std::string& outcome) {
  if (auto o = DecodeAttemptOutcome(outcome)) return RecordedSMTPReply(*o, Said::kLater);
  return smtpReply(detail, '4');
}

std::string imapRefusal(const std::string& detail, const std::string& outcome) {
  if (auto o = DecodeAttemptOutcome(outcome)) {
    if (o->protocol != Protocol::kIMAP || (o->status != "NO" && o->status != "BAD")) return "";
    return ShownWords(o->words);
  }
  // "imap: NO [CODE] text (0.001 + 0.000 secs)." as the client words a
  // tagged refusal; the timing Dovecot appends says nothing to the user.
  static const RE2 refusal_re(R"(imap: (?:NO|BAD) (?:\[[^\]\r\n]{0,80}\] ?)?([^\r\n]+))");
  std::string text;
  if (!RE2::PartialMatch(detail, refusal_re, &text)) return "";
  return ShownWords(std::move(text));
}

Duration askedLaterHint(const Error& err) {
  const Duration asked = std::max(net::retryAfterHintOf(err), mailprovider::graph::RetryAfterOf(err));
  return std::min<Duration>(asked, std::chrono::hours(24));
}

namespace {

// Who said it cannot take it now, and in which words ("" when the answer
// had none worth showing).
struct LaterSaid {
  std::string who;   // "your mail server", "your sync server", "your mail provider"
  bool busy = false;  // it said it is busy, rather than only "later"
  std::string words;
};

std::optional<LaterSaid> laterSaid(const std::string& detail, const std::string& outcome) {
  if (auto o = DecodeAttemptOutcome(outcome)) {
    if (o->said != Said::kLater) return std::nullopt;
    switch (o->protocol) {
      case Protocol::kSMTP:
        // A sign-in service failing for now (454) is the account's, not
        // the message's: its words stay under Details.
        return LaterSaid{"your mail server", false, RecordedSMTPReply(*o, Said::kLater)};
      case Protocol::kIMAP: return LaterSaid{"your mail server", true, ShownWords(o->words)};
      case Protocol::kHTTP: return LaterSaid{"your mail provider", true, ""};
      case Protocol::kHub: return LaterSaid{"your sync server", true, ""};
      default: return LaterSaid{"the server", true, ""};
    }
  }
  // The fallback on the words of a row without a record.
  if (net::attemptEndOfText(detail) != net::AttemptEnd::kLater) return std::nullopt;
  if (std::string reply = smtpDeferral(detail); !reply.empty()) return LaterSaid{"your mail server", false, reply};
  const std::string lower = ToLowerASCII(detail);
  if (lower.find("smtp") != std::string::npos) return LaterSaid{"your mail server", false, ""};
  // "imap: BYE text" at the greeting, "imap: NO [UNAVAILABLE] text".
  static const RE2 bye_re(R"(imap: BYE ([^\r\n]+))");
  std::string words;
  if (RE2::PartialMatch(detail, bye_re, &words) || !(words = imapRefusal(detail)).empty()) {
    return LaterSaid{"your mail server", true, ShownWords(std::move(words))};
  }
  if (lower.find("googleapi") != std::string::npos || lower.find("graph: http") != std::string::npos) {
    return LaterSaid{"your mail provider", true, ""};
  }
  if (SyncServerWords(detail)) return LaterSaid{"your sync server", true, ""};
  return LaterSaid{"the server", true, ""};
}

std::string inBrackets(const std::string& words) { return words.empty() ? "" : " (" + words + ")"; }

}  // namespace

std::string askedLaterTrouble(const std::string& detail, const std::string& outcome) {
  auto said = laterSaid(detail, outcome);
  if (!said) return "";
  return said->who + (said->busy ? " is busy and asked" : " asked") + " to try later" + inBrackets(said->words);
}

std::string askedLaterMessage(const std::string& detail, const std::string& outcome) {
  std::string why = askedLaterTrouble(detail, outcome);
  return why.empty() ? "" : "Waiting \xE2\x80\x94 " + why + ".";
}

std::string askedLaterGivenUp(const std::string& detail, const std::string& outcome) {
  auto said = laterSaid(detail, outcome);
  if (!said) return "";
  return said->who + (said->busy ? " is busy and kept asking" : " kept asking") + " to try again later" +
         inBrackets(said->words) + " for a day";
}

std::string changeTrouble(const std::string& detail, const std::string& outcome) {
  const std::string lower = ToLowerASCII(detail);
  for (std::string_view gone : {"no such message", "message not found", "email no longer on server", "expunged"}) {
    if (lower.find(gone) != std::string::npos) {
      return "the email is no longer where it was on the mail server; it may have been moved or deleted elsewhere";
    }
  }
  // The server's answer before the way to it: its words may hold anything
  // ("TLS", "timeout").
  if (std::string later = askedLaterGivenUp(detail, outcome); !later.empty()) return later;
  if (std::string said = imapRefusal(detail, outcome); !said.empty()) return "your mail server refused it: " + said;
  // A connection the program cut because the server went silent.
  if (lower.find("stalled") != std::string::npos || lower.find("force-closed") != std::string::npos) {
    return "your mail server stopped answering";
  }
  switch (net::connectionTrouble(lower)) {
    case Trouble::kNone: return "";
    case Trouble::kRefused:
    case Trouble::kUnreachable: return "Kestiva couldn't reach your mail server";
    case Trouble::kNoHost:
      return "no mail server of that name could be found; check its server name in the account's settings";
    case Trouble::kClosed: return "the connection to your mail server broke off";
    case Trouble::kInsecure: return "a secure connection to your mail server could not be made";
    case Trouble::kNoAnswer: return "your mail server did not answer in time";
  }
  return "";
}

const std::string_view kAwaitingSendAnswer =
    "Your mail server has the whole message \xE2\x80\x94 waiting for its answer that it took it.";

std::string waitingForServerMessage(const std::string& kind, AwayServer server) {
  if (server == AwayServer::kSyncServer) {
    if (kind == "send") return "Waiting for your sync server \xE2\x80\x94 it's sent when the sync server answers.";
    return "Waiting for your sync server \xE2\x80\x94 it runs when the sync server answers.";
  }
  if (kind == "send") return "Waiting for your mail server \xE2\x80\x94 it's sent when the server answers.";
  return "Waiting for your mail server \xE2\x80\x94 it runs when the server answers.";
}

bool saysHubNoLongerServes(std::string_view text) {
  return text.find(kHubHasNoSignIn) != std::string_view::npos ||
         text.find(kHubAccountRemoved) != std::string_view::npos;
}

std::string waitingForSignInMessage(const std::string& kind, const std::string& detail, const std::string& outcome) {
  const bool send = kind == "send";
  const std::string goes = send ? "It's sent" : "It's made";
  if (auto o = DecodeAttemptOutcome(outcome); o && SignInRefused(*o)) {
    return std::string("Waiting for the sign-in \xE2\x80\x94 your ") +
           (o->protocol == AttemptOutcome::Protocol::kSMTP ? "outgoing " : "") +
           "mail server refused this account's password. " + goes +
           " as soon as the server takes it again; if the password changed, sign in again with the new one.";
  }
  // No server refused these: the words only tell which sign-in is missing.
  if (detail.find(kHubHasNoSignIn) != std::string::npos) {
    if (send) {
      return "Waiting: your sync server has no sign-in for this account, so it cannot send this message yet. It is "
             "sent once the sync server has one: sign in to the account again on the device that added it.";
    }
    return "Waiting: your sync server has no sign-in for this account, so it cannot make this change yet. It is "
           "made once the sync server has one: sign in to the account again on the device that added it.";
  }
  if (detail.find(kHubAccountRemoved) != std::string::npos ||
      detail.find(errWaitingForSignIn.Message()) != std::string::npos) {
    if (send) {
      return "Waiting: this account was removed from your sync server on another device. Sign in to it on this "
             "computer, and Kestiva sends this message itself.";
    }
    return "Waiting: this account was removed from your sync server on another device. Sign in to it on this "
           "computer, and Kestiva makes this change itself.";
  }
  const std::string lower = ToLowerASCII(detail);
  if (lower.find(ToLowerASCII(oauth::ErrRefreshTokenRevoked.Message())) != std::string::npos) {
    return "Waiting for the sign-in \xE2\x80\x94 your mail provider no longer accepts this account's sign-in. " +
           goes + " once you sign in again.";
  }
  if (lower.find("no sign-in credential") != std::string::npos) {
    return "Waiting for the sign-in \xE2\x80\x94 Kestiva isn't signed in to this account on this computer. " + goes +
           " once you sign in to it.";
  }
  return "Waiting for the sign-in \xE2\x80\x94 Kestiva needs to sign in to this account again. " + goes +
         " once it has.";
}

std::string sendTrouble(const std::string& detail) {
  const std::string lower = ToLowerASCII(detail);
  // The sync server's own troubles have their sentences elsewhere.
  if (lower.find("sync server") != std::string::npos || lower.find("e2e: transport") != std::string::npos) return "";
  // A send talks to two servers: it looks in Sent on the incoming (IMAP)
  // one before it sends again, and hands the message to the outgoing one.
  // The words name the one the error came from.
  const bool incoming = lower.find("smtp") == std::string::npos &&
                        (lower.find("imap") != std::string::npos || lower.find("dup-check") != std::string::npos ||
                         lower.find("interrupted-check") != std::string::npos);
  const std::string server = incoming ? "the incoming mail server" : "the outgoing mail server";
  const std::string where = incoming ? ", where Kestiva looks in Sent first," : "";
  switch (net::connectionTrouble(lower)) {
    case Trouble::kNone: return "";
    case Trouble::kRefused:
      return "nothing answers at " + std::string(incoming ? "the incoming" : "your outgoing") +
             " mail server's address; check its server name and port in the account's settings";
    case Trouble::kNoHost:
      return std::string("no ") + (incoming ? "incoming" : "outgoing") +
             " mail server of that name could be found; check its server name in the account's settings";
    case Trouble::kUnreachable: return server + " can't be reached from this computer's network";
    case Trouble::kClosed: return server + where + " closed the connection";
    case Trouble::kInsecure: return "a secure connection to " + server + " could not be made";
    case Trouble::kNoAnswer: return server + where + " did not answer in time";
  }
  return "";
}

std::string hubRefusalWhy(const std::string& detail) {
  const std::string_view d = TrimSpace(detail);
  if (d.rfind(kHubRefusedSend, 0) != 0) return "";
  std::string reason;
  if (size_t colon = d.find(": "); colon != std::string_view::npos) reason = std::string(TrimSpace(d.substr(colon + 2)));
  // The server's own validation words, said as the user sees the message.
  static constexpr std::pair<std::string_view, std::string_view> kSaid[] = {
      {"body required", "it has no text and no attachment"},
      {"subject required for new", "it has no subject"},
      {"at least one recipient required for new", "it has no recipient"},
      {"to required for forward", "a forward needs a recipient"},
      {"account required", "it names no account"},
      {"account not found", "it does not hold this account"},
  };
  for (const auto& [said, words] : kSaid) {
    if (EqualFoldASCII(reason, said)) return "your sync server refused it: " + std::string(words);
  }
  if (ToLowerASCII(reason).find("too large") != std::string::npos) {
    return "your sync server refused it: the message is too large to send; remove an attachment, then send it again";
  }
  while (!reason.empty() && reason.back() == '.') reason.pop_back();
  if (reason.empty()) return "your sync server refused it";
  return "your sync server refused it (" + std::string(CutUTF8(reason, 200)) + ")";
}

std::string failureMessage(const std::string& kind, const std::string& detail, const std::string& outcome) {
  std::string lower = ToLowerASCII(detail);
  if (lower.find("no sign-in credential") != std::string::npos) {
    if (kind == "send") {
      return "Kestiva isn't signed in to this account on this device — sign in to send. Your message is saved in "
             "the Outbox.";
    }
    return "Kestiva isn't signed in to this account on this device — sign in to sync its changes.";
  }
  if (kind == "send" && smtpPasswordRefused(detail, outcome)) {
    return "Your mail provider refused the password for sending — check the account's password in Settings. Your "
           "message is saved in the Outbox.";
  }
  const std::optional<AttemptOutcome> recorded = DecodeAttemptOutcome(outcome);
  const bool unknown = recorded ? OutcomeUnknown(*recorded) : detail.find("send outcome unknown") != std::string::npos;
  if (kind == "send" && unknown) {
    return "Kestiva couldn't confirm that your email was sent — the connection ended while the mail server was "
           "taking it, so it may have been delivered. Sending it again may deliver a second copy.";
  }
  // The sync server carries cloud-mode changes; when it could not find the
  // message after every try, that is what the user reads.
  if (detail.find(errCloudTriageNotYet.Message()) != std::string::npos ||
      detail.find(errCloudTriageGone.Message()) != std::string::npos) {
    const char* what = kind == "delete" ? "delete" : kind == "move" ? "move" : "update";
    return std::string("Couldn't ") + what +
           " an email on the server \xE2\x80\x94 your sync server could not find it at your mail provider.";
  }
  if (kind == "move" || kind == "delete") {
    if (sourceFolderGone(detail)) {
      return std::string("Couldn't ") + (kind == "move" ? "move" : "delete") +
             " an email on the server \xE2\x80\x94 the folder it was in is no longer on the mail server.";
    }
    if (kind == "move" && (lower.find("trycreate") != std::string::npos ||
                           lower.find("does not exist") != std::string::npos ||
                           lower.find("nonexistent") != std::string::npos)) {
      return "Couldn't move an email on the server \xE2\x80\x94 the folder it was going to is no longer on the mail "
             "server, so it is back where it was.";
    }
  }
  if (kind == "move" || kind == "delete" || kind == "set_flag" || kind == "set_flag_bulk") {
    if (std::string why = changeTrouble(detail, outcome); !why.empty()) {
      const char* what = kind == "move"       ? "move an email"
                         : kind == "delete"   ? "delete an email"
                         : kind == "set_flag" ? "update an email's flag"
                                              : "mark a batch of new email as read";
      return std::string("Couldn't ") + what + " on the server \xE2\x80\x94 " + why + ".";
    }
  }
  // Nothing says it was changed elsewhere: the sentence claims no cause.
  if (kind == "move") return "Couldn't move an email on the server.";
  if (kind == "send") {
    if (std::string why = hubRefusalWhy(detail); !why.empty()) {
      return "Couldn't send your email \xE2\x80\x94 " + why + ". It's saved in your Outbox.";
    }
    // Refused at its first try as at its last: the server's own words say
    // why, and sending it again as it is gets the same answer.
    if (std::string reply = smtpRefusal(detail, outcome); !reply.empty()) {
      return "Couldn't send your email \xE2\x80\x94 your mail server refused it: " + reply +
             ". It's saved in your Outbox.";
    }
    // The server asked for a later try at every try for a day (a full
    // queue, grey listing, a limit of the hour): nothing is wrong with the
    // message.
    if (std::string later = askedLaterGivenUp(detail, outcome); !later.empty()) {
      return "Couldn't send your email \xE2\x80\x94 " + later + ". It's saved in your Outbox; Retry sends it.";
    }
    if (std::string why = sendTrouble(detail); !why.empty()) {
      return "Couldn't send your email — " + why + ". It's saved in your Outbox.";
    }
    return "Couldn't send your email after several tries — it's saved in your Outbox.";
  }
  if (kind == "delete") return "Couldn't delete an email on the server — it may already be gone.";
  if (kind == "set_flag") return "Couldn't update an email's flag on the server.";
  if (kind == "append_sent") {
    if (std::string why = sentCopyTrouble(detail, outcome); !why.empty()) {
      return "Couldn't save a copy to your Sent folder \xE2\x80\x94 " + why;
    }
    return "Couldn't save a copy to your Sent folder — the message was still delivered.";
  }
  if (kind == "set_flag_bulk") return "Couldn't mark a batch of new email as read on the server.";
  return "An email change couldn't be saved to the server.";
}

std::string opKindLabel(const std::string& kind) {
  if (kind == "move") return "Move";
  if (kind == "send") return "Send";
  if (kind == "delete") return "Delete";
  if (kind == "set_flag") return "Flag change";
  if (kind == "append_sent") return "Save to Sent";
  if (kind == "set_flag_bulk") return "Bulk flag change";
  return kind;
}

}  // namespace kestiva::services::operations

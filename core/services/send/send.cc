/*
 * Carries a composed message, reply or forward from the composer's request to a row in the
 * operations queue, and reports on and settles queued sends afterwards. SendCompose and SendReply
 * take the same path: check the request, take the in-flight guard for its Message-ID, resolve
 * attachments, build the message, check its size, queue it, then add the local Sent copy and any
 * reminder. The guard set is shared by the whole process under one mutex; once the row is written,
 * the row itself stops a repeat. Retrying, discarding and the state sentences work from the stored
 * rows and their last error.
 */
#include "core/services/send/send.h"

#include <re2/re2.h>

#include <cinttypes>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/db/accounts/folders.h"
#include "core/db/accounts/self_identity.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/sent_placeholders.h"
#include "core/db/operations/operations.h"
#include "core/db/triage/triage.h"
#include "core/mailheader/address.h"
#include "core/mailheader/message_id.h"
#include "core/mailprovider/factory/factory.h"
#include "core/net/transient.h"
#include "core/services/compose/data_images.h"
#include "core/services/compose/forward_body.h"
#include "core/services/operations/drainer.h"
#include "core/services/operations/errors.h"
#include "core/services/operations/failures.h"
#include "core/services/operations/synced_changes.h"
#include "core/services/patterns/patterns.h"
#include "core/services/send/sent_copy.h"

namespace kestiva::services::send {

// Returned both for a send that is still running and for one the stored record counts as accepted,
// so a caller can tell a repeat from a real failure.
const Error kErrAlreadyAccepted = Error::New("send: a message with this Message-ID was already accepted");

namespace {

// In bytes: 25 × 1048576, so 25 MB. Stands in wherever an account's own limit is zero or negative.
constexpr int64_t kDefaultLimit = 26214400;

// Sends between taking and releasing the guard, across every service of
// the process (the hub runs one per user, told apart by database handle).
std::mutex g_in_flight_mu;
// Holds joinedKey strings. A key enters in beginIdempotentSend and leaves through the release
// function made there.
std::unordered_set<std::string> g_in_flight;  // guarded by g_in_flight_mu

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The handle's address keeps two users' equal account ids and Message-IDs apart. The buffer takes
// just the pointer, the number and two bars; the id, whose length is not bounded, is appended
// outside it and so is not cut.
std::string joinedKey(const db::Database* db, int64_t account_id, const std::string& id) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%p|%" PRId64 "|", static_cast<const void*>(db), account_id);
  return buf + id;
}

}  // namespace

// ---- Plain helpers.

std::string GuardMessageID(std::string_view message_id) { return smtp::NormalizeMessageID(message_id); }

// Whether a new send with the same Message-ID must be turned away. A failed row blocks it only
// when the message may have gone out after all; a plain failure may be replaced. With no state
// that decides it, a stored copy is the evidence: an empty state with a copy gives true, without
// one false.
bool sendRecordAccepted(const std::string& state, const std::string& last_error, bool has_copy,
                        const std::string& outcome) {
  if (state == db::kOpPending || state == db::kOpInflight || state == db::kOpConfirmed) return true;
  if (state == db::kOpFailed) return operations::sendOutcomeUnknown(outcome, last_error);
  return has_copy;
}

// The first test that matches wins, so the order is part of the result. The unknown outcome comes
// first because every later sentence says "Not sent", which would invite a second copy. Tests
// through `has` look in a lower-cased copy of the error, so their search words must be lower case
// too.
std::string sendFailureMessage(const std::string& last_error, const std::string& outcome) {
  std::string e = ToLowerASCII(last_error);
  auto has = [&](std::string_view s) { return e.find(s) != std::string::npos; };
  if (operations::sendOutcomeUnknown(outcome, last_error)) {
    return "May have been sent — the connection ended while the mail server was taking it, so Kestiva can't tell "
           "whether it went out. Sending it again may deliver a second copy.";
  }
  if (has("can't reach the sync server — is it running?") || has("e2e: transport status")) {
    return "Not sent — Kestiva couldn't reach your sync server.";
  }
  if (has("read attachment")) return "Not sent — an attached file is no longer on this computer.";
  if (std::string why = operations::hubRefusalWhy(last_error); !why.empty()) return "Not sent — " + why + ".";
  // The mail server refused the message itself (a permanent reply, not the
  // sign-in), as the record of its try says: trying again as it is will
  // not help, and its words say why, whatever they say of rates or of
  // being busy.
  if (!outcome.empty()) {
    // Stands before the "too large" test below, so a refusal that contains those words is still
    // shown with the server's own text.
    if (std::string refused = operations::smtpRefusal(last_error, outcome); !refused.empty()) {
      return "Not sent — your mail server refused the message: " + refused + ".";
    }
  }
  if (has("too large")) return "Not sent — the message is too large for your mail provider.";
  if (has("no server configured")) return "Not sent — this account has no outgoing mail server set.";
  // Only the server's refusal of the sign-in, as the record of the try
  // says: a connection closed at the sign-in refused nothing.
  if (operations::smtpPasswordRefused(last_error, outcome)) {
    return "Not sent — your mail provider refused the password. Check the account's password in Settings, then "
           "retry.";
  }
  if (operations::smtpSignInRefused(last_error, outcome)) {
    return "Not sent — your mail provider refused the sign-in for sending.";
  }
  // Searched in the error as stored, not in the lower-cased copy, so the letter case has to match
  // the constant.
  if (last_error.find(operations::kHubHeldSendRetry) != std::string::npos) {
    return "Not sent — it was sent from another device. Retry it there, or delete it here.";
  }
  // A row without a record, or the sync server's report of its own send,
  // which carries the mail server's words.
  if (std::string reply = operations::smtpRefusal(last_error); !reply.empty()) {
    return "Not sent — your mail server refused the message: " + reply + ".";
  }
  // Asked for a later try at every try for a day: Retry is the user's way
  // on.
  if (std::string later = operations::askedLaterGivenUp(last_error, outcome); !later.empty()) {
    return "Not sent — " + later + ". Retry sends it.";
  }
  // rfind from position 0 tests the start of the text only; the same words further in do not
  // count.
  if (e.rfind("sync server could not send: ", 0) == 0) {
    return "Not sent — your sync server couldn't deliver it to your mail provider.";
  }
  if (std::string why = operations::sendTrouble(last_error); !why.empty()) return "Not sent — " + why + ".";
  // The last resort. Its closing full stop is dropped here, and sendWaitingMessage relies on that
  // to recognise this general sentence when it compares the two.
  std::string general = operations::failureMessage(db::kOpSend, last_error, outcome);
  if (!general.empty() && general.back() == '.') general.pop_back();
  return "Not sent — " + general;
}

// The sentence for a send that is queued again after a failed try. No stored error means nothing
// to explain, so the result is empty. The unknown outcome and the server's request for a later try
// have sentences of their own; other errors become a reason put after "Waiting to try again".
std::string sendWaitingMessage(const std::string& last_error, const std::string& outcome) {
  if (TrimSpace(last_error).empty()) return "";
  // Cut while it was being handed over, and the look in Sent could not run
  // yet: it is never sent again on its own.
  if (operations::sendOutcomeUnknown(outcome, last_error)) {
    return "Waiting to look in your Sent folder on the mail server — it may have gone out, and Kestiva will not send "
           "it again on its own.";
  }
  if (std::string later = operations::askedLaterMessage(last_error, outcome); !later.empty()) return later;
  std::string why = operations::sendTrouble(last_error);
  if (why.empty()) {
    // The failure's own sentence, when it has one, says why.
    std::string failed = sendFailureMessage(last_error, outcome);
    constexpr std::string_view kNotSent = "Not sent — ";
    const std::string general = "Not sent — " + operations::failureMessage(db::kOpSend, last_error, outcome);
    // Tells a specific reason from the general one. If failureMessage gives "It failed.",
    // sendFailureMessage returns "Not sent — It failed"; with the full stop put back both are
    // equal and no reason is taken. "Not sent — the message is too large for your mail provider."
    // differs, so the words after the dash become the reason.
    if (failed.rfind(kNotSent, 0) == 0 && failed + "." != general) why = failed.substr(kNotSent.size());
    if (!why.empty() && why.back() == '.') why.pop_back();
  }
  if (why.empty()) return "Waiting to try again — the last try failed.";
  return "Waiting to try again — " + why + ".";
}

// A folder without a type is not a Sent folder; letter case and surrounding blanks do not matter.
bool isSentFolderType(const std::optional<std::string>& folder_type) {
  return folder_type && EqualFoldASCII(TrimSpace(*folder_type), "sent");
}

// Null, empty or unparsable text and JSON that is not an array all give an empty list, without an
// exception. One element that is not a string voids the whole list: ["a", 5] gives nothing, not
// ["a"].
std::vector<std::string> decodeToAddrs(const std::optional<std::string>& json_text) {
  std::vector<std::string> out;
  if (!json_text || json_text->empty()) return out;
  auto j = nlohmann::json::parse(*json_text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Keeps the first spelling of each recipient, trimmed, in the order given. The key is the
// lower-cased address when the entry parses as a mailbox, so an entry with a display name and the
// same bare address count as one; otherwise the whole lower-cased entry is the key. Blank entries
// are dropped.
std::vector<std::string> dedupe(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& entry : list) {
    std::string t = trimmed(entry);
    if (t.empty()) continue;
    std::string key = ToLowerASCII(t);
    if (auto mb = mailheader::ParseMailbox(t)) key = ToLowerASCII(mb->address);
    if (seen.insert(key).second) out.push_back(std::move(t));
  }
  return out;
}

// Any mode other than "forward" gets "Re: ". Removing line breaks keeps a parent's subject from
// starting a new header line in the built message.
std::string buildSubject(const std::string& mode, const std::string& parent_subject) {
  // Line breaks become one blank each, NULs go.
  std::string s;
  for (size_t i = 0; i < parent_subject.size(); ++i) {
    char c = parent_subject[i];
    if (c == '\0') continue;
    if (c == '\r' || c == '\n') {
      // Takes CR LF as one break: "a\r\nb" becomes "a b", while two separate line feeds become two
      // blanks.
      if (c == '\r' && i + 1 < parent_subject.size() && parent_subject[i + 1] == '\n') ++i;
      c = ' ';
    }
    s += c;
  }
  const RE2& prefix = *patterns::T().buildSubjectPrefix;
  re2::StringPiece sp(s);
  // Strips stacked prefixes one at a time, so answering an answer does not pile them up. The
  // pattern has to consume at least one character per match, or the loop would not end. `sp`
  // points into `s`, which must stay unchanged until `rest` is copied out.
  while (RE2::Consume(&sp, prefix)) {
  }
  std::string rest = trimmed(std::string_view(sp.data(), sp.size()));
  return (mode == "forward" ? "Fwd: " : "Re: ") + rest;
}

// A size equal to the limit passes. The size in the error is rounded up and the limit is not, so
// the two figures differ at the edge: 26214401 bytes against the default limit reads as about 26
// MB over a 25 MB limit.
Error checkMessageSize(size_t bytes, int64_t limit) {
  if (limit <= 0) limit = kDefaultLimit;
  if (static_cast<int64_t>(bytes) <= limit) return {};
  int64_t mb = (static_cast<int64_t>(bytes) + 1048575) / 1048576;
  return Errorf("send: message too large — about %" PRId64 " MB, over this account's %" PRId64 " MB limit", mb,
                limit / 1048576);
}

namespace {

// Keeps errInvalidFolderName as the cause, so callers can recognise the kind of error whatever the
// detail says.
Error invalidName(const std::string& detail) {
  return Error::WithCause(operations::errInvalidFolderName.Message() + ": " + detail, operations::errInvalidFolderName);
}

// Compared with the whole lower-cased name, so entries here must be lower case. "Sent" is refused,
// "Sent/2024" is not.
constexpr const char* kReservedNames[] = {"inbox",   "sent",      "draft",  "drafts", "spam",   "junk",    "trash",
                                          "starred", "important", "unread", "chat",   "outbox", "all mail"};
// Compared with the start of the lower-cased name: "[Gmail]/Work" and "Category_x" are both
// refused.
constexpr const char* kReservedPrefixes[] = {"[gmail]", "[google mail]", "category_"};
constexpr size_t kMaxFolderNameRunes = 225;

}  // namespace

// Returns the name trimmed but otherwise as typed; lower case is used just for the comparison with
// system names. The checks run from cheap to specific, and the first that fails gives the message.
Result<std::string> ValidateFolderName(std::string_view name) {
  std::string n = trimmed(name);
  if (n.empty()) return Fail(invalidName("enter a name"));
  std::vector<char32_t> runes;
  // The limit counts characters, not bytes, so the name is decoded first. Moving on by one byte
  // when the decoder reports no length keeps the loop from standing still.
  for (size_t i = 0; i < n.size();) {
    size_t len = 0;
    runes.push_back(DecodeRune(n, i, &len));
    i += len ? len : 1;
  }
  if (runes.size() > kMaxFolderNameRunes) {
    return Fail(invalidName("use " + std::to_string(kMaxFolderNameRunes) + " characters or fewer"));
  }
  for (char32_t r : runes) {
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return Fail(invalidName("remove control characters"));
    if (r == '*' || r == '%') return Fail(invalidName("do not use * or %"));
  }
  // Checks every piece between slashes: "a/b" passes, while "/a", "a/" and "a//b" each leave a
  // blank piece. After a trailing slash `start` equals the size, which substr still accepts and
  // answers with an empty view.
  for (size_t start = 0;;) {
    size_t slash = n.find('/', start);
    std::string_view part =
        std::string_view(n).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (TrimSpace(part).empty()) return Fail(invalidName("a \"/\" needs a name on each side"));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string lower = ToLowerASCII(n);
  bool reserved = false;
  for (const char* r : kReservedNames) reserved = reserved || lower == r;
  for (const char* p : kReservedPrefixes) reserved = reserved || lower.rfind(p, 0) == 0;
  if (reserved) return Fail(invalidName(Quote(n) + " is a system name"));
  return n;
}

// ---- The service.

SendService::SendService(Options opts) : opts_(std::move(opts)) {}

// Without a clock of its own the service uses the database's, so one of the two must be set.
TimePoint SendService::now() const { return opts_.clock ? opts_.clock->Now() : opts_.db->clock().Now(); }

void SendService::emit(const std::string& name, const nlohmann::json& payload) {
  if (opts_.events) opts_.events->Emit(name, payload);
}

// Claims a Message-ID for one send and returns the function that gives the claim back. The caller
// must hold it until the queue row is written: from then on the row's pending state turns a repeat
// away. Every failing path here releases the claim itself, as the caller gets no function to do it
// with.
Result<std::function<void()>> SendService::beginIdempotentSend(int64_t account_id, const std::string& message_id) {
  std::string id = GuardMessageID(message_id);
  std::function<void()> noop = [] {};
  // Without an id there is nothing to match a repeat against, so the send goes ahead unguarded.
  if (id.empty() || !opts_.db) return noop;
  std::string key = joinedKey(opts_.db.get(), account_id, id);
  {
    std::lock_guard lk(g_in_flight_mu);
    // Claiming comes before the database is read. In the other order two simultaneous calls could
    // both find no record and both queue the message. The lock covers just the set, not the
    // queries that follow.
    if (!g_in_flight.insert(key).second) return Fail(kErrAlreadyAccepted);
  }
  // Captures the key by value, so it works without the service object and after this call has
  // returned.
  std::function<void()> release = [key] {
    std::lock_guard lk(g_in_flight_mu);
    g_in_flight.erase(key);
  };
  auto rec = db::SendRecordFor(*opts_.db, account_id, id);
  if (!rec) {
    release();
    return Fail(Wrap("send: check earlier send", rec.error()));
  }
  if (sendRecordAccepted(rec->OpState, rec->LastError, rec->HasCopy, rec->Outcome)) {
    release();
    return Fail(kErrAlreadyAccepted);
  }
  // Reached only by a failure known not to have gone out, since sendRecordAccepted stopped the
  // others. The old row and its copies go first, so that the new send does not stand beside a
  // failed one with the same id.
  if (rec->OpState == db::kOpFailed) {
    auto removed = db::DiscardFailedSend(*opts_.db, id);
    if (!removed) {
      release();
      return Fail(Wrap("send: replace failed send", removed.error()));
    }
    afterSendDiscarded(id, *removed);
    Logf("send[%" PRId64 "]: %s: replaced an earlier failed send with the same Message-ID", account_id, id.c_str());
  }
  return release;
}

// Follows DiscardFailedSend, which has already reported what it removed: deletes the outbox files
// those rows named, then tells the window. Shared by the user's discard and by a new send that
// replaces a failed one.
void SendService::afterSendDiscarded(const std::string& message_id, const db::DiscardedSend& removed) {
  for (const auto& ref : removed.RawRefs) opts_.ops->Files().deleteOutboxRaw(ref);
  Logf("drainer: discarded unsent %s (copies=%zu, dependent ops=%" PRId64 ")", message_id.c_str(),
       removed.EmailIDs.size(), removed.DroppedOps);
  if (!opts_.events) return;
  emit("send:discarded", {{"messageId", message_id}, {"emailIds", removed.EmailIDs}});
  emit("operations:changed", {{"discarded", 1}, {"message_id", message_id}});
  // The message lists need a refresh only when a local copy was taken out of them.
  if (!removed.EmailIDs.empty()) emit("emails:new", {{"refresh", true}});
}

// Gives one state per Message-ID, in the order the ids first appear in the rows. A row starts as
// "sending", and the branches then add a message by precedence: failed, handed over and awaiting
// the answer, waiting for a sign-in, waiting for a server, waiting after a failed try. A server
// that did answer and asked for a later try skips the waiting-for-server branch, so a pending row
// gets the sentence with its reason.
Result<std::vector<SendStateInfo>> SendService::SendStates(const std::vector<std::string>& message_ids) {
  std::vector<SendStateInfo> out;
  if (message_ids.empty()) return out;
  auto ops = db::SendOpStates(*opts_.db, message_ids);
  if (!ops) return Fail(ops.error());
  std::vector<std::string> order;
  std::unordered_map<std::string, SendStateInfo> by_id;
  for (const auto& op : *ops) {
    SendStateInfo s;
    s.MessageID = op.RFCMessageID;
    s.State = "sending";
    s.Attempts = op.Attempts;
    if (op.State == db::kOpFailed) {
      s.State = "failed";
      // An invitation's reply says what became of the answer it carried.
      auto reply = db::ParseSendPayload(op.Payload);
      // A payload that cannot be parsed does not hide the failure: it falls back to the ordinary
      // send sentence.
      s.Message = reply && reply->RSVP
                      ? operations::rsvpReplyFailureMessage(reply->RSVP->Summary, op.LastError, op.Outcome)
                      : sendFailureMessage(op.LastError, op.Outcome);
      s.Detail = op.LastError;
      s.OutcomeUnknown = operations::sendOutcomeUnknown(op.Outcome, op.LastError);
      s.HeldElsewhere = reply && reply->HubHeld;
    } else if (op.State == db::kOpInflight && op.DataEnded) {
      // Not lost in a silence: the server has it all and is taking its time.
      s.Message = std::string(operations::kAwaitingSendAnswer);
    } else if (op.State != db::kOpFailed && op.WaitingServer == db::kWaitsForSignIn) {
      // Not a failure either: nothing can send it until the account is
      // signed in to here (or the sync server has a sign-in again).
      s.Message = operations::waitingForSignInMessage(db::kOpSend, op.LastError, op.Outcome);
      s.Detail = op.LastError;
    } else if (op.State != db::kOpFailed && op.WaitingServer &&
               operations::storedAttemptEnd(op.Outcome, op.LastError) != net::AttemptEnd::kLater) {
      // Not a failure: it goes when the server answers.
      s.Message = operations::waitingForServerMessage(db::kOpSend, op.WaitingServer == db::kWaitsForSyncServer
                                                                       ? operations::AwayServer::kSyncServer
                                                                       : operations::AwayServer::kMailServer);
      s.Detail = op.LastError;
    } else if (op.State == db::kOpPending && !op.LastError.empty()) {
      // Waiting after a failed try: why, and when the next one is.
      s.Message = sendWaitingMessage(op.LastError, op.Outcome);
      s.Detail = op.LastError;
      // A retry time is given only when the next try lies after the row's last update; otherwise
      // the field keeps its default.
      if (op.NextAttemptAt > op.UpdatedAt) s.RetryAt = op.NextAttemptAt;
    }
    // Asked before the state is recorded, so a failed row whose message did go out leaves no entry
    // and cannot replace one from another row.
    if (s.State == "failed" && deliveredAfterAll(op)) continue;
    if (!by_id.contains(s.MessageID)) order.push_back(s.MessageID);
    // A later row for the same id overwrites the earlier state but keeps its place in `order`. The
    // key is read before the assignment moves `s` away.
    by_id[s.MessageID] = std::move(s);
  }
  for (const auto& id : order) out.push_back(std::move(by_id[id]));
  return out;
}

// Tells whether a failed row's message went out by another route, and if so also corrects the
// stored row. A query that fails counts as no proof, so the row goes on being shown as failed.
bool SendService::deliveredAfterAll(const db::SendOpState& failed) {
  // The send that carried the message speaks for it: a failed row beside a
  // confirmed send of the same Message-ID is no news of the message.
  auto confirmed = db::SendConfirmedFor(*opts_.db, failed.RFCMessageID);
  bool went = confirmed && *confirmed;
  // One whose try may have gone did go when its copy is in Sent.
  if (!went && operations::sendOutcomeUnknown(failed.Outcome, failed.LastError)) {
    auto delivered = db::SentCopyDelivered(*opts_.db, failed.AccountID, failed.RFCMessageID);
    went = delivered && *delivered;
  }
  if (!went) return false;
  auto settled = db::ConfirmFailedSendDelivered(*opts_.db, failed.OpID);
  if (!settled) {
    // Failing to correct the row does not change the answer: the message did go, so the caller
    // still leaves the failure out.
    Logf("send[%lld]: %s: delivered after all, but the record of it failed: %s",
         static_cast<long long>(failed.AccountID), failed.RFCMessageID.c_str(), settled.error().Message().c_str());
  } else if (*settled) {
    Logf("send[%lld]: %s: delivered after all, no longer failed",
         static_cast<long long>(failed.AccountID), failed.RFCMessageID.c_str());
    // Sent only when the row really changed, so repeated looks at an already settled row do not
    // set off further refreshes.
    emit("operations:changed", {{"delivered", 1}, {"message_id", failed.RFCMessageID}});
  }
  return true;
}

// Puts the failed row back in the queue and sends nothing itself. An id that matches no failed
// send is an error, so the user is not told that something is being retried.
Error SendService::RetrySend(const std::string& message_id) {
  std::string id = trimmed(message_id);
  if (id.empty()) return Error::New("retry send: message id required");
  auto n = db::RequeueFailedSend(*opts_.db, id);
  if (!n) return n.error();
  if (*n == 0) return Errorf("retry send: no failed send for %s", id.c_str());
  // After the requeue, so the woken drainer finds the row pending. Without a drainer the row
  // simply stays queued.
  if (auto d = opts_.ops->Drainer()) d->Wake();
  emit("operations:changed", {{"retried", *n}, {"message_id", id}});
  Logf("drainer: user retried send %s → pending", id.c_str());
  return {};
}

// Only a failed send can be discarded here. Nothing removed in any of the three lists means there
// was none, and that is reported as an error before files are touched or events sent.
Error SendService::DiscardSend(const std::string& message_id) {
  std::string id = trimmed(message_id);
  if (id.empty()) return Error::New("discard send: message id required");
  auto removed = db::DiscardFailedSend(*opts_.db, id);
  if (!removed) return removed.error();
  if (removed->RawRefs.empty() && removed->EmailIDs.empty() && removed->AccountIDs.empty()) {
    return Errorf("discard send: no failed send for %s", id.c_str());
  }
  afterSendDiscarded(id, *removed);
  return {};
}

Result<int> SendService::ForwardEarlierCount(const std::string& email_id) {
  return compose::ForwardEarlierCount(*opts_.db, email_id);
}

Result<std::vector<compose::PickedFile>> SendService::PickAttachmentFiles() {
  return compose::PickAttachmentFiles(opts_.pick_files);
}

Result<std::vector<std::string>> SendService::PickComposeImages() {
  return compose::PickComposeImages(opts_.pick_files);
}

Error SendService::OpenExternalURL(const std::string& url) {
  if (!opts_.open_url) return Error::New("open url: the window is not running");
  return opts_.open_url(url);
}

// The first folder typed "sent", by its name on the server. A failed listing and an account
// without such a folder both give the empty name.
std::string SendService::findSentFolder(int64_t account_id) {
  auto folders = db::ListFoldersByAccount(*opts_.db, account_id);
  if (!folders) return "";
  for (const auto& f : *folders) {
    if (f.FolderType && EqualFoldASCII(*f.FolderType, "sent")) return f.RemoteName;
  }
  return "";
}

// With the SMTPAutoSent capability the name is left empty, which enqueueSentCopyWithRef treats as
// no copy to append.
std::string SendService::sentFolderFor(const db::Account& account) {
  if (mailprovider::factory::CapabilitiesFor(&account).SMTPAutoSent) return "";
  return findSentFolder(account.ID);
}

Error SendService::checkMessageSize(std::string_view raw, const db::Account& account) const {
  return send::checkMessageSize(raw.size(), mailprovider::factory::CapabilitiesFor(&account).MaxAttachmentBytes);
}

// Every send passes through here, composed or raw. The checks come before anything is stored, so a
// refused call leaves neither file nor row. `structured` and `draft` are absent for a raw send,
// which has no composer fields behind it.
Error SendService::enqueueSend(int64_t account_id, const std::vector<std::string>& recipients, const std::string& raw,
                               const std::optional<db::StructuredSend>& structured, const std::string& message_id,
                               const std::string& sent_folder, const std::optional<db::SendDraft>& draft,
                               const std::optional<db::SendRSVPRef>& handed) {
  if (recipients.empty()) return Error::New("enqueue send: no recipients");
  if (TrimSpace(message_id).empty()) return Error::New("enqueue send: empty message id");
  if (raw.empty()) return Error::New("enqueue send: empty message");
  // Links the two halves of a queued send: the outbox file is stored under this name and the
  // payload carries it.
  std::string ref = NewUUID();
  db::Operation op;
  op.Kind = db::kOpSend;
  op.AccountID = account_id;
  op.EmailID = message_id;
  op.RFCMessageID = message_id;
  db::SendPayload payload;
  payload.RawRef = ref;
  payload.Recipients = recipients;
  payload.SentFolder = sent_folder;
  payload.Structured = structured;
  payload.Draft = draft;
  payload.HandedReply = handed;
  op.Payload = db::EncodeSendPayload(payload);
  // The queue writes the file before the row and removes it again when
  // the row cannot be written.
  return opts_.ops->enqueueOutboxOp(ref, raw, std::move(op));
}

// Queues the upload of a copy to the Sent folder, reusing the outbox file the send already has
// instead of storing the bytes again. An empty folder or reference means no copy is wanted and
// counts as success.
Error SendService::enqueueSentCopyWithRef(int64_t account_id, const std::string& sent_folder,
                                          const std::string& raw_ref, const std::string& message_id) {
  if (sent_folder.empty() || raw_ref.empty()) return {};
  db::Operation op;
  op.Kind = db::kOpAppendSent;
  op.AccountID = account_id;
  // The suffix keeps this operation's id apart from the send's own: "m1" becomes "m1:sent".
  // RFCMessageID still ties the two together.
  op.EmailID = message_id + ":sent";
  op.RFCMessageID = message_id;
  op.Payload = db::AppendSentPayloadJSON(sent_folder, raw_ref);
  return opts_.ops->enqueueOp(std::move(op));
}

// Queues a message that is already built. The answer is "queued" or "duplicate"; a duplicate is a
// success, so a caller that repeats its request gets a plain answer and nothing goes out twice.
Result<std::string> SendService::EnqueueRawSend(int64_t account_id, const std::vector<std::string>& recipients,
                                                const std::string& raw, const std::string& message_id,
                                                const std::string& sent_folder,
                                                const std::optional<db::SendRSVPRef>& handed) {
  if (recipients.empty()) return Fail(Error::New("enqueue raw send: no recipients"));
  if (TrimSpace(message_id).empty()) return Fail(Error::New("enqueue raw send: empty message id"));
  if (raw.empty()) return Fail(Error::New("enqueue raw send: empty message"));
  const auto& o = opts_.ops->options();
  // The marker check is an optional hook, so it is tested for presence before it is called; the
  // Message-ID test applies either way.
  if ((o.CarriesNoticeMarkers && o.CarriesNoticeMarkers(raw)) || db::IsJoinNoticeMessageID(message_id)) {
    return Fail(operations::errJoinNoticeRefused);
  }
  // Normalised once and then used for both lookups and for the stored row, so a repeat written in
  // another form still matches.
  std::string id = GuardMessageID(message_id);
  auto delivered = db::SentCopyDelivered(*opts_.db, account_id, id);
  auto open = db::HasOpenSendOp(*opts_.db, account_id, id);
  if ((delivered && *delivered) || (open && *open)) return std::string("duplicate");
  if (Error e = enqueueSend(account_id, recipients, raw, std::nullopt, id, sent_folder, std::nullopt, handed)) {
    return Fail(e);
  }
  return std::string("queued");
}

// The result follows the order of `refs`, which ComposerFields depends on to tell picked files
// from pasted pictures. The account's attachment limit and whether the request came from another
// device both shape what is accepted.
Result<std::vector<smtp::Attachment>> SendService::resolveAttachments(const std::vector<SendAttachmentRef>& refs,
                                                                      const db::Account& account, Origin origin) {
  bool remote = origin == Origin::kOtherDevice;
  if (Error e = compose::CheckRequestAttachments(refs, remote)) return Fail(e);
  compose::ResolveOptions ro;
  ro.max_attachment_bytes = mailprovider::factory::CapabilitiesFor(&account).MaxAttachmentBytes;
  ro.remote_request = remote;
  ro.inline_store_dir = opts_.inline_image_dir;
  return compose::ResolveSendAttachments(refs, opts_.attachment_sources, ro);
}

// Makes a function that fetches one attachment at a time, for parts a quote brings along: each can
// then fail or be left out alone. Sources and options are copied into it, so it does not refer
// back to the service.
compose::ExtraFetcher SendService::fetchOne(const db::Account& account, Origin origin) {
  compose::ResolveOptions ro;
  ro.max_attachment_bytes = mailprovider::factory::CapabilitiesFor(&account).MaxAttachmentBytes;
  ro.remote_request = origin == Origin::kOtherDevice;
  ro.inline_store_dir = opts_.inline_image_dir;
  compose::AttachmentSources sources = opts_.attachment_sources;
  return [sources, ro](const SendAttachmentRef& ref) { return compose::ResolveSendAttachments({ref}, sources, ro); };
}

// The local row is set first, and its failure ends the call, so other devices are not told of a
// reminder this one does not hold. Without a sync target the reminder stays local.
Error SendService::setReminder(const std::string& email_id, const std::string& remind_at,
                               const std::string& condition) {
  if (Error e = db::SetEmailSnooze(*opts_.db, email_id, remind_at, condition, "reminder")) return e;
  if (auto* synced = opts_.ops->options().Synced) {
    operations::SnoozeRecord rec{remind_at, condition, "reminder", FormatRFC3339(now()), ""};
    synced->enqueueSyncedChange(email_id, operations::kChangeEmailSnooze, operations::SnoozeRecordPayload(rec), false);
  }
  return {};
}

// A forward builder that is already set wins over one made from `load_body`. Attachment sources
// are replaced in every case, while the part lister is replaced only when a new one is given.
void SendService::SetContentHooks(ContentHooks hooks) {
  if (!opts_.forward_bodies && hooks.load_body) opts_.forward_bodies = ForwardBodiesFrom(opts_.db, hooks.load_body);
  opts_.attachment_sources = std::move(hooks.attachment_sources);
  if (hooks.relist_parts) opts_.relist_parts = std::move(hooks.relist_parts);
}

std::function<Result<ForwardBodies>(const db::EmailDB&, const std::string&, const std::string&)> ForwardBodiesFrom(
    std::shared_ptr<db::Database> db, compose::BodyLoader load) {
  // Holds the shared database pointer by value, so the database lives at least as long as the
  // returned function. Each call gathers the conversation afresh.
  return
      [db, load](const db::EmailDB& parent, const std::string& text, const std::string& html) -> Result<ForwardBodies> {
        auto conversation = compose::ForwardConversation(*db, parent);
        auto built = compose::BuildForwardBodies(conversation, load, text, html);
        if (!built) return Fail(built.error());
        return ForwardBodies{std::move(built->plain), std::move(built->html), std::move(built->extras)};
      };
}

// Turns pictures pasted as data URLs into attachment references, changing both arguments. It must
// run before attachments are resolved, or the new references would not be fetched.
void SendService::inlineDataImages(std::string& html, std::vector<SendAttachmentRef>& refs) {
  if (opts_.inline_image_dir.empty()) return;
  // A quick way out for the usual message without pasted pictures; lower-casing lets "DATA:IMAGE/"
  // count as well.
  if (ToLowerASCII(html).find("data:image/") == std::string::npos) return;
  std::string dir = opts_.inline_image_dir;
  compose::WithInlineDataImages(
      html, refs, [dir]() -> Result<std::string> { return dir; }, now());
}

// Returns the copy's id, or an empty one when no copy was made; then there is nothing to refresh,
// and remind does nothing with it.
std::string SendService::insertCopy(const LocalSentCopy& copy) {
  std::string id =
      opts_.insert_local_sent_copy ? opts_.insert_local_sent_copy(copy) : insertLocalSentCopy(*opts_.db, copy, now());
  // The Sent list shows the copy at once, not at the account's next change.
  if (!id.empty() && opts_.mark_views_dirty) opts_.mark_views_dirty(copy.AccountID);
  return id;
}

// By now the message is queued, so a reminder that cannot be set is logged and does not turn the
// send into a failure.
void SendService::remind(const std::string& copy_id, const std::string& remind_at, const std::string& condition,
                         const char* log_prefix) {
  if (remind_at.empty() || copy_id.empty()) return;
  // Any condition other than "if_no_reply", an empty one included, becomes "always".
  std::string cond = condition == "if_no_reply" ? "if_no_reply" : "always";
  Error e = opts_.set_reminder ? opts_.set_reminder(copy_id, remind_at, cond) : setReminder(copy_id, remind_at, cond);
  if (e) {
    Logf("%s: set reminder on %s: %s", log_prefix, copy_id.c_str(), e.Message().c_str());
  }
}

namespace {

// Releases the guard on every way out.
struct GuardRelease {
  // May be empty; the destructor tests it before the call.
  std::function<void()> fn;
  ~GuardRelease() {
    if (fn) fn();
  }
};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

namespace {

// The composer's fields as the user left them. `atts` holds the resolved
// references in request order: the user's `user_refs` first, then the
// pictures pasted into the text.
db::SendDraft ComposerFields(std::string mode, std::string draft_id, std::string parent_id, std::string message_id,
                             std::vector<std::string> to, std::vector<std::string> cc, std::vector<std::string> bcc,
                             std::string subject, std::string body, std::string html,
                             const std::vector<smtp::Attachment>& atts, size_t user_refs) {
  db::SendDraft d;
  d.DraftID = std::move(draft_id);
  d.Mode = std::move(mode);
  d.ParentEmailID = std::move(parent_id);
  d.MessageID = std::move(message_id);
  d.To = std::move(to);
  d.Cc = std::move(cc);
  d.Bcc = std::move(bcc);
  d.Subject = std::move(subject);
  d.Body = std::move(body);
  d.BodyHTML = std::move(html);
  // Position alone marks a pasted picture. With two picked files and three attachments, entries 0
  // and 1 are the user's and entry 2 is a picture. Attachments added for a quote must therefore
  // not be in the list yet.
  for (size_t i = 0; i < atts.size(); ++i) {
    d.Attachments.push_back({atts[i].Filename, compose::BareContentID(atts[i].ContentID),
                             static_cast<int64_t>(atts[i].Content.size()), i >= user_refs});
  }
  return d;
}

}  // namespace

// Describes attachments by fields another machine can resolve: local email ids are replaced by
// Message-IDs. The list can come back shorter than `refs`, so callers compare the sizes and drop
// the structured form when they differ.
std::vector<db::StructuredAttachment> SendService::structuredAttachments(const std::vector<SendAttachmentRef>& refs) {
  auto message_id_of = [this](const std::string& email_id) -> Result<std::string> {
    auto e = db::GetEmail(*opts_.db, email_id);
    if (!e) return Fail(e.error());
    return e->MessageID.value_or("");
  };
  std::vector<db::StructuredAttachment> out;
  for (auto& a : compose::StructuredAttachments(refs, message_id_of)) {
    out.push_back({std::move(a.LocalPath), std::move(a.SourceMessageID), std::move(a.PartNum), std::move(a.Filename),
                   std::move(a.ContentID), a.Inline});
  }
  return out;
}

// Sends a new message. Everything that can refuse it happens before enqueueSend, so an error
// returned from here means nothing was queued. An empty Message-ID in the request is allowed:
// BuildMessage's result supplies the id used from then on.
Result<SendResult> SendService::SendCompose(const SendComposeRequest* req, Origin origin) {
  if (!req) return Fail(Error::New("compose: nil request"));
  if (req->AccountID == 0) return Fail(Error::New("compose: missing account id"));
  if (TrimSpace(req->Subject).empty()) return Fail(Error::New("compose: subject required"));
  // A message may be only its attachments (a file sent on with no words).
  if (TrimSpace(req->Body).empty() && req->Attachments.empty()) return Fail(Error::New("compose: body required"));
  auto to = dedupe(req->To), cc = dedupe(req->Cc), bcc = dedupe(req->Bcc);
  if (to.empty() && cc.empty() && bcc.empty()) return Fail(Error::New("compose: at least one recipient required"));
  std::string html = req->BodyHtml;
  std::vector<SendAttachmentRef> refs = req->Attachments;
  // A path named by another device is refused before the HTML's pictures
  // add refs of our own.
  if (Error e = compose::CheckRequestAttachments(refs, origin == Origin::kOtherDevice)) return Fail(e);
  inlineDataImages(html, refs);
  auto account = db::GetAccount(*opts_.db, req->AccountID);
  if (!account) return Fail(Wrap("compose: load account", account.error()));
  // Held through `release` until the function returns, which is after the row is written, so no
  // gap opens between the guard and the stored record.
  auto guard = beginIdempotentSend(req->AccountID, req->MessageID);
  if (!guard) return Fail(guard.error());
  GuardRelease release{*guard};

  auto atts = resolveAttachments(refs, *account, origin);
  if (!atts) return Fail(atts.error());
  smtp::Envelope env;
  env.FromName = account->DisplayName ? trimmed(*account->DisplayName) : "";
  env.From = account->Email;
  env.To = to;
  env.Cc = cc;
  env.Subject = req->Subject;
  env.TextBody = req->Body;
  env.HTMLBody = html;
  env.MessageID = req->MessageID;
  env.Attachments = *atts;
  auto built = smtp::BuildMessage(env, opts_.build);
  if (!built) return Fail(Wrap("compose: build message", built.error()));
  if (Error e = checkMessageSize(built->Bytes, *account)) return Fail(e);
  std::string sent_folder = sentFolderFor(*account);
  // Bcc recipients appear here and not in the envelope above, so they receive the message without
  // being named in its headers. Deduplicating across the three lists delivers once to someone
  // listed both in To and in Bcc.
  auto recipients = dedupe(concat(concat(to, cc), bcc));
  std::optional<db::StructuredSend> form;
  if (opts_.cross_device) {
    auto structured = structuredAttachments(refs);
    // All or nothing: a form that lacked one attachment would let the hub build a different
    // message from the one stored here.
    if (structured.size() == refs.size()) {
      form = db::StructuredSend{"new", "", account->Email, to, cc, bcc, req->Subject, req->Body, html,
                                std::move(structured)};
    }
  }
  // Takes the address lists as typed, not the cleaned ones, so a cancelled send can bring the
  // composer back as the user left it.
  db::SendDraft left = ComposerFields("compose", req->DraftID, "", req->MessageID, req->To, req->Cc, req->Bcc,
                                      req->Subject, req->Body, html, *atts, req->Attachments.size());
  // From here on the message is on its way. The steps below serve the display and the reminder,
  // and none of them can fail the call.
  if (Error e = enqueueSend(req->AccountID, recipients, built->Bytes, form, built->MessageID, sent_folder, left)) {
    return Fail(Wrap("compose: enqueue", e));
  }
  emit("email:sent", {{"accountId", req->AccountID},
                      {"threadId", ""},
                      {"parentEmailId", ""},
                      {"messageId", built->MessageID},
                      {"subject", req->Subject}});
  if (opts_.recipients_written_to) opts_.recipients_written_to(req->AccountID, to);
  // A new message starts its own thread, so its Message-ID is also passed as the thread id, and
  // the answered id stays empty.
  std::string copy_id = insertCopy(LocalSentCopy{req->AccountID, built->MessageID, req->Subject, req->Body, html, to,
                                                 cc, built->MessageID, "", &*atts});
  remind(copy_id, req->RemindAt, req->RemindCondition, "compose");
  return SendResult{built->MessageID};
}

namespace {

struct Recipients {
  std::vector<std::string> To, Cc;
};

// Works out To and Cc for a reply. Any address given explicitly, even a lone Bcc, turns the
// derivation off, so the parent's people are not added behind the user's back. Expects `mode`
// already lower-cased, as SendReply passes it.
Result<Recipients> resolveRecipients(const std::string& mode, const db::EmailDB& parent, const db::SelfIdentity& self,
                                     const std::vector<std::string>& to, bool has_bcc,
                                     const std::vector<std::string>& cc) {
  if (!to.empty() || !cc.empty() || has_bcc) return Recipients{dedupe(to), dedupe(cc)};
  std::string sender = trimmed(parent.SenderEmail);
  if (mode == "reply" || mode == "reply-all") {
    if (sender.empty()) return Fail(Error::New("send: parent has no sender to reply to"));
    if (mode == "reply") return Recipients{{sender}, {}};
    std::vector<std::string> rest;
    // Reply-all example: the sender is S, the parent's To holds the user and A, its Cc holds A and
    // S. The user and S are skipped and the second A is deduplicated, which leaves To = S and Cc =
    // A.
    for (const auto& c : concat(decodeToAddrs(parent.ToAddrs), decodeToAddrs(parent.CcAddrs))) {
      if (c.empty() || EqualFoldASCII(c, sender)) continue;
      auto mb = mailheader::ParseMailbox(c);
      if (self.IsSelf(mb ? std::string_view(mb->address) : std::string_view(c))) continue;
      rest.push_back(c);
    }
    return Recipients{{sender}, dedupe(rest)};
  }
  if (mode == "forward") return Fail(Error::New("send: forward requires explicit To recipients"));
  return Fail(Errorf("send: unsupported mode %s", Quote(mode).c_str()));
}

}  // namespace

// Sends a reply or forward. It differs from SendCompose in what it takes from the parent: the
// account, the subject, the default recipients, the threading headers and, for a forward, the
// quote with its attachments. As there, nothing is queued when an error comes back.
Result<SendResult> SendService::SendReply(const SendReplyRequest* req, Origin origin) {
  if (!req) return Fail(Error::New("send: nil request"));
  if (TrimSpace(req->ParentEmailID).empty()) return Fail(Error::New("send: missing parent email id"));
  std::string mode = ToLowerASCII(TrimSpace(req->Mode));
  if (mode != "reply" && mode != "reply-all" && mode != "forward") {
    return Fail(Errorf("send: unsupported mode %s", Quote(req->Mode).c_str()));
  }
  // A forward may arrive with no words of its own, because the quoted conversation is added
  // further down.
  if (mode != "forward" && TrimSpace(req->Body).empty() && req->Attachments.empty()) {
    return Fail(Error::New("send: empty body"));
  }
  std::string html = req->BodyHtml;
  std::vector<SendAttachmentRef> refs = req->Attachments;
  if (Error e = compose::CheckRequestAttachments(refs, origin == Origin::kOtherDevice)) return Fail(e);
  inlineDataImages(html, refs);
  // Kept before a quote is added: the draft must hold what the user wrote, but with pasted
  // pictures already turned into references, so they match the attachment list.
  const std::string typed_html = html;
  auto parent = db::GetEmail(*opts_.db, req->ParentEmailID);
  if (!parent) return Fail(Wrap("send: load parent email", parent.error()));
  // The message goes out from the account that holds the parent; the guard is therefore keyed to
  // that account too.
  const int64_t account_id = parent->AccountID;
  auto guard = beginIdempotentSend(account_id, req->MessageID);
  if (!guard) return Fail(guard.error());
  GuardRelease release{*guard};

  std::string text = req->Body;
  std::vector<compose::ForwardExtra> extras;
  bool built_forward = false;
  // The quote is added here only when a builder is set and ForwardNeedsQuote asks for one.
  // `extras` then lists the parts that came with the quoted messages, to be fetched later.
  if (mode == "forward" && opts_.forward_bodies && compose::ForwardNeedsQuote(text, html)) {
    auto fwd = opts_.forward_bodies(*parent, text, html);
    if (!fwd) return Fail(fwd.error());
    text = fwd->Text;
    html = fwd->HTML;
    extras = std::move(fwd->Extras);
    built_forward = true;
  }
  // For a forward this is the first check of its text, made once the quote has had its chance to
  // fill it.
  if (TrimSpace(text).empty()) return Fail(Error::New("send: empty body"));
  auto account = db::GetAccount(*opts_.db, account_id);
  if (!account) return Fail(Wrap("send: load account", account.error()));
  db::SelfIdentity self = db::AccountSelfIdentity(*opts_.db, account_id);
  auto rcpt = resolveRecipients(mode, *parent, self, req->To, !req->Bcc.empty(), req->Cc);
  if (!rcpt) return Fail(rcpt.error());
  std::string subject = buildSubject(mode, parent->Subject);
  std::string parent_mid = parent->MessageID.value_or("");
  std::vector<std::string> references;
  // Oldest first: if the parent P itself answered G, the list is G, P. A parent without either id
  // leaves it shorter or empty.
  if (parent->InReplyTo && !parent->InReplyTo->empty()) references.push_back(*parent->InReplyTo);
  if (!parent_mid.empty()) references.push_back(parent_mid);

  // A reference is inline exactly when the HTML shows it; a carried part
  // without its own content id takes its source part's.
  refs = compose::AnnotateInlineRefs(refs, html, [this](const std::string& email_id) {
    auto e = db::GetEmail(*opts_.db, email_id);
    return e && e->AttachmentMetadata ? db::DecodeAttachmentMetadata(*e->AttachmentMetadata)
                                      : std::vector<mailheader::AttachmentInfo>{};
  });
  auto atts = resolveAttachments(refs, *account, origin);
  if (!atts) return Fail(atts.error());
  // Has to come before the quote's parts are appended below. Afterwards they would sit past the
  // user's own count and be recorded as pasted pictures.
  db::SendDraft left = ComposerFields(mode, req->DraftID, parent->ID, req->MessageID, req->To, req->Cc, req->Bcc,
                                      subject, req->Body, typed_html, *atts, req->Attachments.size());
  // The parts the quote carries along fit in what the account still takes;
  // what does not fit or cannot be fetched is left out, never the send.
  int64_t limit = mailprovider::factory::CapabilitiesFor(&*account).MaxAttachmentBytes;
  // The same fallback as in checkMessageSize, so the room offered to the quote's parts agrees with
  // the final check.
  if (limit <= 0) limit = kDefaultLimit;
  compose::ExtraFetcher fetch = fetchOne(*account, origin);
  compose::RenameMap renames;
  // Attachments and references must grow together: the structured form is built from `refs` and
  // the message from `atts`. The renames are collected for the rewrite of the HTML's image links.
  auto append = [&](compose::ResolvedExtras got) {
    atts->insert(atts->end(), got.attachments.begin(), got.attachments.end());
    refs.insert(refs.end(), got.refs.begin(), got.refs.end());
    for (auto& [k, v] : got.renames) renames[k] = v;
  };
  // Runs before the inline pictures are carried, so that the size estimate there already counts
  // what was added here.
  if (!extras.empty()) {
    append(compose::ResolveForwardExtraAttachments(extras, limit, compose::EstimatedMessageSize(text, html, *atts),
                                                   *atts, fetch));
  }
  // Applies to replies as well as forwards: any HTML that shows an image by content id needs that
  // part in the message.
  const bool shows_cids = !html.empty() && !compose::HTMLCIDRefs(html).empty();
  if (shows_cids) {
    std::unordered_set<std::string> covered;
    // Filled from all inline extras, including those just left out for size or a failed fetch, so
    // that the next step does not try them again.
    for (const auto& x : extras) {
      if (x.ref.Inline) covered.insert(compose::CIDKey(x.ref.ContentID));
    }
    append(compose::CarryQuotedInlineImages(*opts_.db, *parent, html, *atts, covered, limit,
                                            compose::EstimatedMessageSize(text, html, *atts), fetch,
                                            opts_.relist_parts));
  }
  // The form the hub builds from, when every reference can travel as
  // fields and the hub can find the parent by its Message-ID.
  std::vector<db::StructuredAttachment> structured;
  bool as_fields = false;
  if (opts_.cross_device) {
    structured = structuredAttachments(refs);
    // Compared after every append, so parts brought by the quote count too. A parent without a
    // Message-ID also rules the form out, as the hub would have nothing to look it up by.
    as_fields = structured.size() == refs.size() && !parent_mid.empty();
  }
  if ((built_forward || shows_cids) && !html.empty()) {
    // No image may point at a part the message does not carry, unless the
    // hub builds the message and may still find the part on its side.
    std::vector<compose::InlineCarried> carried;
    for (const auto& a : *atts) carried.push_back({a.ContentID, a.Inline});
    const bool keep_unresolved = as_fields && account->CloudMode && !opts_.server_primary;
    html = compose::FinalizeForwardCIDs(html, carried, renames, keep_unresolved);
  }
  smtp::Envelope env;
  env.FromName = account->DisplayName ? trimmed(*account->DisplayName) : "";
  env.From = account->Email;
  env.To = rcpt->To;
  env.Cc = rcpt->Cc;
  env.Subject = subject;
  env.TextBody = text;
  env.HTMLBody = html;
  env.MessageID = req->MessageID;
  env.InReplyTo = parent_mid;
  env.References = references;
  env.Attachments = *atts;
  auto built = smtp::BuildMessage(env, opts_.build);
  if (!built) return Fail(Wrap("send: build message", built.error()));
  // The earlier figures were estimates used to choose the quote's parts; this one measures the
  // finished bytes and can still refuse the send.
  if (Error e = checkMessageSize(built->Bytes, *account)) return Fail(e);
  std::string sent_folder = sentFolderFor(*account);
  auto recipients = concat(concat(dedupe(rcpt->To), rcpt->Cc), dedupe(req->Bcc));
  std::optional<db::StructuredSend> form;
  if (as_fields) {
    // No subject: the hub derives it from its own copy of the parent.
    form = db::StructuredSend{mode == "forward" ? "forward" : "reply", parent_mid, account->Email, rcpt->To,
                              rcpt->Cc, dedupe(req->Bcc), "", text, html, std::move(structured)};
  }
  if (Error e = enqueueSend(account_id, recipients, built->Bytes, form, built->MessageID, sent_folder, left)) {
    return Fail(Wrap("send: enqueue", e));
  }
  // A parent without a thread id of its own lends its Message-ID, so that the copy and the event
  // still name one thread.
  std::string thread_id = parent->ThreadID && !parent->ThreadID->empty() ? *parent->ThreadID : parent_mid;
  emit("email:sent", {{"accountId", account_id},
                      {"threadId", thread_id},
                      {"parentEmailId", parent->ID},
                      {"messageId", built->MessageID},
                      {"subject", subject}});
  if (opts_.recipients_written_to) opts_.recipients_written_to(account_id, rcpt->To);
  // Stores the text and HTML as sent, quote included, unlike the draft recorded above. The
  // attachment pointer refers to a local list, which outlives the call.
  std::string copy_id = insertCopy(LocalSentCopy{account_id, built->MessageID, subject, text, html, rcpt->To, rcpt->Cc,
                                                 thread_id, parent_mid, &*atts});
  remind(copy_id, req->RemindAt, req->RemindCondition, "reply");
  return SendResult{built->MessageID};
}

}  // namespace kestiva::services::send

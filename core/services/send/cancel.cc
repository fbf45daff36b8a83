// Cancelling a send the user no longer wants to go out: the queued message
// goes back to Drafts as it was written and is never sent afterwards.
//
// The queue's row is taken in one write transaction with everything that
// hangs on it and the draft that replaces it (db::CancelUnsentSend), only
// while the row is pending or failed, so a claim by the drainer and a
// cancel never both win: either the drainer has the row (the cancel then
// waits for that try and tells how it ended) or the row is gone before any
// claim can see it.
#include <cinttypes>
#include <filesystem>

#include "core/base/attempt.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/db/messages/drafts_store.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/sent_placeholders.h"
#include "core/db/operations/operations.h"
#include "core/db/operations/sends.h"
#include "core/db/triage/triage.h"
#include "core/services/operations/errors.h"
#include "core/services/operations/synced_changes.h"
#include "core/services/send/drafts.h"
#include "core/services/send/restore.h"
#include "core/services/send/send.h"

namespace kestiva::services::send {

namespace {

constexpr const char* kCancelled = "Cancelled — it was not sent, and it is back in Drafts as you left it.";
constexpr const char* kCancelledAfterTry =
    "Cancelled — the try under way ended without sending it, and it is back in Drafts as you left it.";
constexpr const char* kCancelledAnswer =
    "Cancelled — the answer to the invitation was not sent, and the invitation shows your earlier answer again.";
constexpr const char* kAlreadySent = "Too late to cancel — it was already sent. It is in Sent.";
constexpr const char* kMaybeSent =
    "Kestiva can't tell whether it was sent — it was being handed to the mail server when the connection ended. "
    "Nothing was changed: it stays in the Outbox. Look in Sent on your mail server; if it is not there, you can "
    "still put it back in Drafts.";
constexpr const char* kStillSending =
    "It is being handed to the mail server right now, and that has not ended yet. Nothing was changed; try again "
    "in a moment.";

// Its hand-over was cut before the server answered: it may be out. The
// record of its last try says so (the whole message had gone out and then
// nothing answered); a reply after the data, a refusal included, says for
// certain that it was not taken. A try under way when the program ended
// left no record of its end.
bool MayHaveGone(const db::Operation& op) {
  if (op.Interrupted) return true;
  if (auto outcome = DecodeAttemptOutcome(op.Outcome)) return OutcomeUnknown(*outcome);
  // A row of an older build, which kept only its last error's words.
  return op.DataEnded || (op.State == db::kOpFailed && operations::sendOutcomeUnknown("", op.LastError));
}

CancelSendResult Said(const char* outcome, const char* message, std::string detail = "") {
  return CancelSendResult{outcome, message, std::move(detail), ""};
}

}  // namespace

Result<CancelSendResult> SendService::CancelSend(const Context& ctx, const std::string& message_id,
                                                 bool even_if_maybe_sent) {
  const std::string id(TrimSpace(message_id));
  if (id.empty()) return Fail(Error::New("cancel send: message id required"));
  db::Database& db = *opts_.db;
  Clock& clock = opts_.clock ? *opts_.clock : db.clock();
  auto [until, stop_waiting] = WithTimeout(WithClock(ctx, clock), opts_.cancel_wait);
  struct StopWaiting {
    CancelFunc fn;
    ~StopWaiting() { fn(); }
  } stop{stop_waiting};

  bool waited = false;
  // Looks without a wait between them: the rows changed under the cancel
  // (claimed and settled, replaced by a new send); never many in a row.
  int looks = 0;
  for (;; ++looks) {
    if (looks > 32) return Fail(Errorf("cancel send: the send of %s kept changing; try again", id.c_str()));
    // Read before the rows, so that a settle between the two is not missed.
    const uint64_t seen = opts_.ops->SettledCount();
    auto states = db::SendOpStates(db, {id});
    if (!states) return Fail(Wrap("cancel send", states.error()));
    if (states->empty()) {
      auto sent = db::SendConfirmedFor(db, id);
      if (sent && *sent) return Said("sent", kAlreadySent);
      return Fail(Errorf("cancel send: no waiting send for %s", id.c_str()));
    }
    const db::SendOpState* pick = &states->back();
    for (const auto& st : *states) {
      if (st.State == db::kOpInflight) pick = &st;
    }
    if (pick->State == db::kOpInflight) {
      // A try is under way: its end decides.
      if (opts_.on_cancel_wait) opts_.on_cancel_wait();
      if (!opts_.ops->WaitForSettled(until, seen)) return Said("sending", kStillSending);
      waited = true;
      looks = 0;
      continue;
    }
    auto op = db::GetOperation(db, pick->OpID);
    if (!op) return Fail(Wrap("cancel send", op.error()));
    if (!*op || (*op)->State == db::kOpInflight) continue;  // settled or claimed since: look again
    if (!even_if_maybe_sent && MayHaveGone(**op)) return Said("maybe_sent", kMaybeSent, (*op)->LastError);
    auto payload = db::ParseSendPayload((*op)->Payload);
    if (!payload) return Fail(Errorf("cancel send: the queued send of %s does not read", id.c_str()));
    if (payload->HubHeld) {
      return Fail(Errorf("cancel send: %s was sent from another device, which holds the message", id.c_str()));
    }

    // The draft is made before the row goes, and goes into the same
    // transaction: a message is never neither queued nor in Drafts.
    std::optional<RestoredDraft> restored;
    if (!payload->RSVP) {
      auto raw = opts_.ops->Files().loadOutboxRaw(payload->RawRef);
      if (!raw) return Fail(Wrap("cancel send: read the queued message", raw.error()));
      auto account = db::GetAccount(db, (*op)->AccountID);
      if (!account) return Fail(Wrap("cancel send: load account", account.error()));
      bool parent_exists = false;
      if (payload->Draft && !TrimSpace(payload->Draft->ParentEmailID).empty()) {
        parent_exists = db::GetEmail(db, payload->Draft->ParentEmailID).has_value();
      }
      auto got = RestoreDraft(*payload, *raw, *account, opts_.draft_files_dir, parent_exists);
      if (!got) return Fail(Wrap("cancel send", got.error()));
      restored = std::move(*got);
      if (TrimSpace(restored->Draft.ID).empty()) restored->Draft.ID = "compose:" + NewUUID();
      if (TrimSpace(restored->Draft.MessageID).empty()) {
        restored->Draft.MessageID = NewUUID() + "@" + kDraftMessageIDDomain;
      }
    }
    auto drop_files = [&] {
      if (!restored || restored->FilesDir.empty()) return;
      std::error_code ec;
      std::filesystem::remove_all(restored->FilesDir, ec);
    };

    // A follow-up reminder set on the local copy goes with it, here (the
    // copy's row takes its snooze along) and on the other devices.
    operations::SyncedChanges* synced = opts_.ops->options().Synced;
    std::string reminded;
    db::EmailSnoozeRow reminder;
    if (synced) {
      if (auto copy = db::SentPlaceholderForMessageID(db, (*op)->AccountID, id); copy && *copy) {
        if (auto row = db::GetEmailSnoozeRow(db, (*copy)->ID);
            row && row->found && row->row.Kind == "reminder" && row->row.FiredAt.empty()) {
          reminded = (*copy)->ID;
          reminder = row->row;
          synced->enqueueSyncedChange(reminded, operations::kChangeEmailSnooze, "", true);
        }
      }
    }

    std::string draft_id;
    auto done = db::CancelUnsentSend(db, (*op)->ID, [&](db::Tx& tx) -> Error {
      if (!restored) return {};
      auto put = db::InsertDraftTx(tx, restored->Draft, "compose:" + NewUUID());
      if (!put) return put.error();
      draft_id = *put;
      return {};
    });
    if (!done || !done->Cancelled) {
      drop_files();
      if (!reminded.empty()) {
        operations::SnoozeRecord rec{reminder.SnoozeUntil, reminder.Condition, "reminder", reminder.CreatedAt, ""};
        synced->enqueueSyncedChange(reminded, operations::kChangeEmailSnooze, operations::SnoozeRecordPayload(rec),
                                    false);
      }
      if (!done) return Fail(Wrap("cancel send", done.error()));
      if (done->State == db::kOpConfirmed) return Said("sent", kAlreadySent);
      continue;  // claimed (or replaced) since it was read
    }

    for (const auto& ref : done->Removed.RawRefs) opts_.ops->Files().deleteOutboxRaw(ref);
    if (payload->RSVP && opts_.ops->options().RevertCalendarRSVP) opts_.ops->options().RevertCalendarRSVP(*payload);
    if (opts_.mark_views_dirty && !done->Removed.EmailIDs.empty()) opts_.mark_views_dirty((*op)->AccountID);
    Logf("send[%" PRId64 "]: %s: cancelled by the user%s (copies=%zu, held changes=%" PRId64 ")", (*op)->AccountID,
         id.c_str(), draft_id.empty() ? "" : (" — back in Drafts as " + draft_id).c_str(),
         done->Removed.EmailIDs.size(), done->HeldOps);
    emit("send:discarded", {{"messageId", id}, {"emailIds", done->Removed.EmailIDs}});
    emit("operations:changed", {{"cancelled", 1}, {"message_id", id}});
    emit("emails:new", {{"reason", "send_cancelled"}, {"refresh", true}, {"draftId", draft_id}});
    CancelSendResult out = Said("cancelled", payload->RSVP ? kCancelledAnswer : waited ? kCancelledAfterTry : kCancelled);
    out.DraftID = draft_id;
    return out;
  }
}

}  // namespace kestiva::services::send

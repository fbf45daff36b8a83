// Set aside, snooze (with follow-up reminders waking through the same
// pass) and scheduled sends.
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/mailbox_writes.h"
#include "core/db/messages/message_state.h"
#include "core/db/operations/operations.h"
#include "core/db/sqlite/sqlite.h"
#include "core/db/tabs/thread_tabs.h"
#include "core/db/triage/triage.h"
#include "core/db/views/participants.h"
#include "core/services/mailbox/internal.h"
#include "core/services/mailbox/mailbox.h"

namespace kestiva::services::mailbox {

using namespace std::chrono_literals;

namespace {

// Pins and snoozes messages on request, and runs the timed passes that wake due snoozes and send
// due drafts. Snooze writes a row with a wake time, spreads it over the conversation and moves the
// messages to Snoozed; ProcessDueSnoozes later picks up the due rows and either marks them fired
// or, after a reply, clears them. A scheduled draft is claimed, sent and then deleted, or given
// its time back if the send fails; the pass and SendScheduledNow follow the same steps. The state
// that links requests to passes lives in the database, and the user's pins and snoozes are also
// recorded for other devices.
constexpr Duration kSnoozePastGrace = 120s;

// The fraction of a second is dropped, so 10:00:00.9 is written as 10:00:00. Snooze depends on
// equal times giving equal text when it compares a stored SnoozeUntil with its own.
std::string UTCSeconds(TimePoint t) { return FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t)); }

// The match is exact: "IF_NO_REPLY" and an empty condition both become "always".
std::string NormalCondition(const std::string& c) { return c == "if_no_reply" ? "if_no_reply" : "always"; }

// The synced snooze record, keys in their fixed order; the two times are
// left out when empty.
std::string SnoozeRecordJSON(const std::string& until, const std::string& condition, const std::string& kind,
                             const std::string& snoozed_at, const std::string& fired_at) {
  OrderedJson j;
  j["snooze_until"] = until;
  j["condition"] = NormalCondition(condition);
  j["kind"] = kind == "reminder" ? "reminder" : "snooze";
  if (!snoozed_at.empty()) j["snoozed_at"] = snoozed_at;
  if (!fired_at.empty()) j["fired_at"] = fired_at;
  return DumpJSON(j);
}

// Reads the row back from the store, so the record carries the fired time as it was saved. Returns
// an empty string when the row is missing or cannot be read, and the caller then records nothing.
std::string FiredSnoozePayload(db::Database& db, const std::string& email_id) {
  auto row = db::GetEmailSnoozeRow(db, email_id);
  if (!row || !row->found) return "";
  const auto& r = row->row;
  return SnoozeRecordJSON(r.SnoozeUntil, r.Condition, r.Kind, r.CreatedAt, r.FiredAt);
}

bool IsNoRows(const Error& err) { return Is(err, db::kErrNoRows); }

}  // namespace

// ---- Set aside.

Error MailboxActions::SetAside(const SetAsideRequest* req) {
  if (!req) return Error::New("set_aside: nil request");
  if (req->EmailID.empty()) return Error::New("set_aside: emailId required");
  std::string id = req->EmailID;
  // Only pinning needs a message that exists and lies outside trash and spam. Unpinning works on
  // the id as given, so it succeeds even when no such message is left.
  if (req->On) {
    auto e = GetStandingEmail(DB(), id);
    if (!e) {
      if (IsNoRows(e.error())) return Errorf("set_aside: email not found: %s", C(id));
      return Around("set_aside: load email: ", e.error());
    }
    // The lookup may return another copy than the one asked for; the write, the events and the
    // synced record must all name that copy.
    id = e->ID;
    if (Error err = refuseForMessage(id)) return err;
    auto f = db::GetFolderByID(DB(), e->FolderID);
    if (f && f->FolderType && IsOneOf(*f->FolderType, {"trash", "spam"}))
      return Errorf("set_aside: cannot pin emails in %s", C(*f->FolderType));
  } else if (Error err = refuseForMessage(id)) {
    return err;
  }
  // Stays empty when unpinning; the same text goes into the database call and the synced record.
  std::string at = req->On ? UTCSeconds(now()) : "";
  if (Error err = db::SetEmailSetAsideAt(DB(), id, req->On, at)) return Around("set_aside: write: ", err);
  if (opts_.events) {
    opts_.events->Emit("set_aside:changed", Json{{"emailId", id}, {"on", req->On}});
    opts_.events->Emit("emails:new", Json{{"reason", "set_aside"}, {"emailId", id}});
  }
  OrderedJson p = {{"set_aside_at", at}};
  // The last argument marks the record as deleted, which is how an unpin reaches the other
  // devices.
  recordSyncedByID(id, "email_set_aside", DumpJSON(p), !req->On);
  Logf("set_aside: %s -> %s", C(id), req->On ? "true" : "false");
  return Error();
}

Result<std::vector<db::Email>> MailboxActions::ListSetAside(GroupArg group) {
  // Without a valid group the answer is an empty list, not an error, and the database is not
  // asked.
  if (!group || *group <= 0) return std::vector<db::Email>{};
  return db::ListSetAsideByGroup(DB(), *group);
}

Result<std::vector<db::Email>> MailboxActions::ListSnoozed(GroupArg group) {
  if (!group || *group <= 0) return std::vector<db::Email>{};
  return db::ListSnoozedByGroup(DB(), *group);
}

// ---- Snooze.

Error MailboxActions::Snooze(const SnoozeRequest* req) {
  if (!req) return Error::New("snooze: nil request");
  if (req->EmailID.empty()) return Error::New("snooze: emailId required");
  auto until = ParseRFC3339(req->SnoozeUntil);
  if (!until) return Around("snooze: bad snoozeUntil " + Quote(req->SnoozeUntil) + ": ", until.error());
  TimePoint t = now();
  // At 12:00:00 a time of 11:58:30 is accepted and 11:57:00 is refused; exactly 120 seconds late
  // still passes.
  if (*until < t - kSnoozePastGrace) return Error::New("snooze: snoozeUntil is in the past");
  std::string condition = NormalCondition(req->Condition);
  std::string until_text = UTCSeconds(*until);
  // The message the user snoozes. When the mirror of the hub's mail
  // replaces its row between the read and the write, the row is gone under
  // the write: the copy that stands for the message now is read again.
  std::string asked = req->EmailID;
  std::optional<db::EmailDB> e;
  bool archived = false;
  // At most three attempts, with tries at 0, 1 and 2. The refusal and folder checks run again each
  // time, because the copy read anew may lie in another folder.
  for (int tries = 0;; ++tries) {
    auto got = GetStandingEmail(DB(), asked);
    if (!got) {
      if (IsNoRows(got.error())) return MessageGoneMeanwhile();
      return Around("snooze: load email: ", got.error());
    }
    e = std::move(*got);
    if (Error err = refuseForConversation(*e)) return err;
    auto f = db::GetFolderByID(DB(), e->FolderID);
    if (f && f->FolderType && IsOneOf(*f->FolderType, {"trash", "spam"}))
      return Errorf("snooze: cannot snooze emails in %s", C(*f->FolderType));
    // The conversation the user snoozes is the one where the message lies:
    // from the inbox, the messages filed in the archive before stay there;
    // from the archive (also one that another device archived a moment
    // before, while this window still showed it in the inbox), the
    // archived messages go with it.
    archived = f && f->FolderType.value_or("") == "archive";
    Error err = db::SetEmailSnooze(DB(), e->ID, until_text, condition, "snooze");
    if (!err) break;
    // Tells a vanished row from any other write failure. Only a confirmed missing row leads to
    // another try, which starts from the id that has just vanished; other errors are returned.
    auto still = db::GetEmailWithoutBody(DB(), e->ID);
    if (tries < 2 && !still && IsNoRows(still.error())) {
      asked = e->ID;
      continue;
    }
    return Around("snooze: write: ", err);
  }
  const std::string id = e->ID;

  GroupArg group = groupOfAccount(e->AccountID);
  std::optional<std::string> thread;
  if (e->ThreadID && !e->ThreadID->empty()) thread = *e->ThreadID;
  // The conversation's other messages the snooze reached, each with the
  // snooze it holds now: other devices and the hub hold the same snoozes
  // (they wake, and come back to the inbox, with this one), whatever their
  // copies of the conversation are.
  std::vector<std::pair<std::string, std::string>> reached;
  if (thread && group) {
    // The flag decides whether archived messages are included. With m1 and m2 in the inbox and m3
    // in the archive, snoozing m1 reaches m2 but not m3; had m1 been in the archive, m3 would go
    // too.
    auto n = db::SnoozeThread(DB(), *thread, *group, until_text, condition, archived);
    if (n) {
      Logf("snooze: thread %s — snoozed %lld message(s)", C(*thread), (long long)*n);
      if (auto members = db::GetThreadMessages(DB(), *thread, resolveAccounts(group))) {
        for (const auto& m : *members) {
          if (m.ID == id) continue;
          auto row = db::GetEmailSnoozeRow(DB(), m.ID);
          // Counts a message as reached only if its snooze has not fired and holds exactly this
          // wake time. One with a different time of its own is left out of the records.
          if (!row || !row->found || !row->row.FiredAt.empty() || row->row.SnoozeUntil != until_text) continue;
          reached.emplace_back(m.ID, SnoozeRecordJSON(until_text, condition, row->row.Kind, UTCSeconds(t), ""));
        }
      }
    } else {
      Logf("snooze: thread %s extend failed: %s (single-message snooze stands)", C(*thread), C(n.error()));
    }
  }
  // The conversation's moves and snoozes are one action for the other
  // devices and the hub.
  ActionClock action;
  // Takes the same archived flag as SnoozeThread, so the messages moved match the messages
  // snoozed.
  moveThreadToSnoozed(id, thread, group, archived, &action);
  if (opts_.events) opts_.events->Emit("emails:new", Json{{"reason", "snooze"}, {"emailId", id}});
  recordSynced(*e, "email_snooze", SnoozeRecordJSON(until_text, condition, "snooze", UTCSeconds(t), ""), false,
               &action);
  for (const auto& [member, payload] : reached) recordSyncedByID(member, "email_snooze", payload, false, &action);
  Logf("snooze: %s until %s (%s)", C(id), C(until_text), C(condition));
  return Error();
}

Error MailboxActions::Unsnooze(const std::string& email_id) {
  if (email_id.empty()) return Error::New("unsnooze: emailId required");
  if (auto e = db::GetEmail(DB(), email_id)) {
    if (Error err = refuseForConversation(*e)) return err;
  }
  // Clears the named message only; the rest of the conversation stays snoozed. A failed restore
  // afterwards is logged and the call still succeeds.
  if (Error err = db::ClearEmailSnooze(DB(), email_id)) return Around("unsnooze: ", err);
  if (Error err = RestoreToInbox(email_id)) Logf("unsnooze: restore %s: %s", C(email_id), C(err));
  if (opts_.events) opts_.events->Emit("emails:new", Json{{"reason", "unsnooze"}, {"emailId", email_id}});
  recordSyncedByID(email_id, "email_snooze", "", true);
  Logf("unsnooze: %s", C(email_id));
  return Error();
}

// Returns how many rows were marked fired, even if moving the message back then failed; snoozes
// ended by a reply are not counted. Only a failure to list the due rows fails the pass, while
// trouble with a single row does not stop the others.
Result<int64_t> MailboxActions::ProcessDueSnoozes(const Context& ctx) {
  std::string now_text = UTCSeconds(now());
  auto due = db::ListDueSnoozes(DB(), now_text);
  if (!due) return Fail(Around("process snoozes: list due: ", due.error()));
  int64_t woke = 0;
  // The pass's own wakes, not the user's actions: they go on for every
  // account (restoreToInbox, not the guarded RestoreToInbox).
  for (const auto& d : *due) {
    // Checked between rows, so a row once started is finished; the rest stay due for a later pass.
    if (ctx.Done()) break;
    // A move still on its way to the server must finish before the message is moved back. The row
    // is left untouched and stays due.
    if (auto pending = db::HasPendingMoveOp(DB(), d.EmailID); pending && *pending) continue;
    if (d.Condition == "if_no_reply") {
      // Replies count from the moment of the snooze: snoozed at 10:00 until 11:00, a reply from
      // someone else at 10:10 ends it. If the check fails, the message wakes as if there were no
      // reply.
      auto replied = db::ThreadHasInboundReplySince(DB(), d.ThreadID, d.GroupID, d.CreatedAt);
      if (!replied) {
        Logf("snooze wake: reply check %s: %s", C(d.EmailID), C(replied.error()));
      } else if (*replied) {
        // The reply already brought the conversation back, so the row is removed without marking
        // the message unread. A reminder is not moved either.
        Ignore(db::ClearEmailSnooze(DB(), d.EmailID));
        if (d.Kind != "reminder") {
          if (Error err = restoreToInbox(d.EmailID, nullptr))
            Logf("snooze wake: restore (replied) %s: %s", C(d.EmailID), C(err));
        }
        continue;
      }
    }
    if (Error err = db::SetEmailReadState(DB(), d.EmailID, false))
      Logf("snooze wake: mark unread %s: %s", C(d.EmailID), C(err));
    if (Error err = enqueueFlagOp(d.EmailID, "seen", false))
      Logf("snooze wake: enqueue unread %s: %s", C(d.EmailID), C(err));
    // This takes the row off the due list. If it fails, the message is not moved and a later pass
    // tries the row again.
    if (Error err = db::MarkSnoozeFired(DB(), d.EmailID, UTCSeconds(now()))) {
      Logf("snooze wake: mark fired %s: %s", C(d.EmailID), C(err));
      continue;
    }
    // Must follow the marking above, or the record would lack fired_at.
    if (std::string p = FiredSnoozePayload(DB(), d.EmailID); !p.empty())
      recordSyncedByID(d.EmailID, "email_snooze", p, false);
    if (d.Kind == "reminder") {
      auto e = db::GetEmail(DB(), d.EmailID);
      // Works on a fresh read of the message and fills the split inbox only where none is set, so
      // a message already sorted keeps its place.
      if (e && (!e->SplitInboxID || e->SplitInboxID->empty()) && e->SnoozeKind.value_or("") == "reminder" &&
          e->SnoozeFiredAt && !e->SnoozeFiredAt->empty()) {
        if (Error err = db::UpdateEmailSplitInbox(DB(), d.EmailID, std::string("imbox")))
          Logf("snooze wake: surface reminder %s: %s", C(d.EmailID), C(err));
      }
    } else if (Error err = restoreToInbox(d.EmailID, nullptr)) {
      Logf("snooze wake: restore %s: %s", C(d.EmailID), C(err));
    }
    ++woke;
  }
  if (woke > 0 && opts_.events) opts_.events->Emit("emails:new", Json{{"reason", "snooze_woke"}, {"count", woke}});
  return woke;
}

// ---- Scheduled sends.

DraftSendOutcome MailboxActions::trySendDraft(const ScheduledDraft& draft) {
  // Neither sent nor invalid, so callers treat it as a failure to retry and put the schedule back.
  if (!opts_.send_draft) return {false, false, "send pipeline not wired"};
  return opts_.send_draft(draft);
}

void MailboxActions::afterDraftSent(const ScheduledDraft& draft, const char* log_prefix) {
  if (draft.AccountID > 0 && !draft.MessageID.empty() && opts_.delete_draft_server_copy) {
    // The hook and the draft are copied into the task, which may still run after this call has
    // returned and the draft row is deleted.
    auto hook = opts_.delete_draft_server_copy;
    runDetached("account:" + std::to_string(draft.AccountID), "draft server copy delete",
                [hook, draft](const Context& ctx) {
                  if (!ctx.Done()) hook(draft);
                });
  }
  if (Error err = db::DeleteDraftRow(DB(), draft.ID)) Logf("%s %s: delete draft: %s", log_prefix, C(draft.ID), C(err));
}

namespace {

ScheduledDraft FromRow(const db::ScheduledDraftRow& r) {
  return ScheduledDraft{r.ID, r.AccountID, r.Mode, r.ParentEmailID, r.MessageID, r.SendAt};
}

// A Message-ID that stays with the draft across tries, so that the send
// pipeline's duplicate guard recognises a repeat.
void GiveStableMessageID(db::Database& db, ScheduledDraft& d) {
  if (!TrimSpace(d.MessageID).empty()) return;
  std::string domain = "kestiva.local";
  if (auto a = db::GetAccount(db, d.AccountID)) {
    auto at = a->Email.rfind('@');
    if (at != std::string::npos && at + 1 < a->Email.size()) domain = a->Email.substr(at + 1);
  }
  // The id handed back by the store is used, not the random one made here, so that each try
  // carries the same id.
  auto kept = db::EnsureDraftMessageID(db, d.ID, "<" + RandomHex(16) + "@" + domain + ">");
  if (kept) d.MessageID = *kept;
}

}  // namespace

Result<int64_t> MailboxActions::ProcessDueScheduledSends(const Context& ctx) {
  auto due = db::ListDueScheduledSends(DB(), UTCSeconds(now()));
  if (!due) return Fail(Around("scheduled sends: list due: ", due.error()));
  int64_t sent = 0;
  for (const auto& row : *due) {
    if (ctx.Done()) break;
    ScheduledDraft d = FromRow(row);
    GiveStableMessageID(DB(), d);
    // Clearing the send time claims the draft: "send now" cannot take it too.
    auto claimed = db::ClaimScheduledDraft(DB(), d.ID, row.SendAt);
    // False means "send now" got there first; a failed claim is skipped as well, since sending
    // without one could send twice.
    if (!claimed || !*claimed) continue;
    DraftSendOutcome out = trySendDraft(d);
    // The claim has already cleared the send time, so leaving it cleared keeps later passes from
    // trying this draft again.
    if (out.invalid) {
      Logf("scheduled send %s: draft can't produce a valid send (%s) — schedule cleared, draft kept", C(d.ID),
           C(out.reason));
      continue;
    }
    if (!out.sent) {
      // Restores the original time rather than a later one, so the draft is overdue at once and
      // the next pass retries it.
      if (Error err = db::RescheduleDraft(DB(), d.ID, row.SendAt))
        Logf("scheduled send %s: put schedule back: %s", C(d.ID), C(err));
      continue;
    }
    afterDraftSent(d, "scheduled send");
    Logf("scheduled send %s: sent + draft cleared", C(d.ID));
    ++sent;
  }
  if (sent > 0 && opts_.events) opts_.events->Emit("emails:new", Json{{"reason", "scheduled_sent"}, {"count", sent}});
  return sent;
}

// True means sent, and false means there was nothing to send: no such draft, no send time, or
// already claimed. An error means the send was tried and failed.
Result<bool> MailboxActions::SendScheduledNow(const std::string& draft_id) {
  auto row = db::GetScheduledDraft(DB(), draft_id);
  if (!row || !*row || TrimSpace((*row)->SendAt).empty()) return false;
  ScheduledDraft d = FromRow(**row);
  GiveStableMessageID(DB(), d);
  auto claimed = db::ClaimScheduledDraft(DB(), d.ID, (*row)->SendAt);
  if (!claimed || !*claimed) return false;  // a pass took it first
  DraftSendOutcome out = trySendDraft(d);
  if (out.invalid) {
    std::string why = out.reason.empty() ? "" : " (" + out.reason + ")";
    return Fail(Errorf("send scheduled %s: draft can't produce a valid send%s", C(draft_id), C(why)));
  }
  if (!out.sent) {
    if (Error err = db::RescheduleDraft(DB(), d.ID, (*row)->SendAt))
      Logf("send scheduled %s: put schedule back: %s", C(d.ID), C(err));
    return Fail(Errorf("send scheduled %s: send did not complete — ticker will retry", C(draft_id)));
  }
  afterDraftSent(d, "send scheduled");
  if (opts_.events) opts_.events->Emit("emails:new", Json{{"reason", "scheduled_sent"}, {"count", 1}});
  return true;
}

}  // namespace kestiva::services::mailbox

// Read, important and done on one message, a list and a conversation, and
// the flag operations that carry them to the server.
#include <unordered_set>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/mailbox_writes.h"
#include "core/db/messages/message_state.h"
#include "core/db/messages/thread_state.h"
#include "core/db/operations/operations.h"
#include "core/db/operations/payloads.h"
#include "core/db/tabs/thread_tabs.h"
#include "core/db/views/participants.h"
#include "core/services/mailbox/internal.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/tabs/resolve/settle.h"

namespace kestiva::services::mailbox {

// Writes read, important and done changes to the local store and queues what the server must hear
// of them. The message methods check for a refusal, change the store, tell the page or the cached
// lists, and end in enqueueFlagOp, which records the change for other devices and appends one
// operation. The read and important methods for a conversation work on the accounts of
// resolveAccounts and then queue message by message through propagateThreadFlagToServer. Archive,
// trash and spam just pick a folder type and whether the move marks the message done; the move
// routines do the rest.
Error MailboxActions::enqueueFlagOp(const std::string& email_id, const std::string& flag, bool value,
                                    ActionClock* action) {
  auto e = db::GetEmail(DB(), email_id);
  if (!e) return Error();
  auto account = db::GetAccount(DB(), e->AccountID);
  std::string clock;
  // A cloud account's change is addressed by Message-ID, so a message without one queues nothing.
  // The clock the record got travels in the operation's payload.
  if (account && account->CloudMode) {
    if (!e->MessageID || e->MessageID->empty()) return Error();
    OrderedJson p = {{"value", value}};
    clock = recordSynced(*e, flag == "flagged" ? "email_flagged" : "email_read", DumpJSON(p), false, action);
  } else {
    // The hub's own change is weighed by its clock like a device's.
    if (opts_.server_primary) {
      // The returned clock is not kept here: on this branch the operation's payload has an empty
      // one. The action still takes it for its later records.
      OrderedJson p = {{"value", value}};
      recordSynced(*e, flag == "flagged" ? "email_flagged" : "email_read", DumpJSON(p), false, action);
    }
    // A copy that is not on the server has nothing there to change, but for
    // one the sync server gave that waits to be matched with the server's:
    // its change waits for the matching.
    if ((e->ProviderMessageID.empty() || e->UID < 0) && !AwaitsServerMatch(DB(), e->ID)) return Error();
  }
  db::Operation op;
  op.Kind = db::kOpSetFlag;
  op.EmailID = e->ID;
  op.AccountID = e->AccountID;
  op.RFCMessageID = e->MessageID.value_or("");
  op.Payload = db::SetFlagPayloadJSON(flag, value, clock);
  auto r = db::AppendOperation(DB(), op);
  if (!r) {
    // Logged as well as returned, because propagateThreadFlagToServer drops the returned error and
    // the log is then the only trace.
    Logf("enqueueOp FAILED kind=%s email=%s: %s — change will not propagate", db::kOpSetFlag, C(email_id),
         C(r.error()));
    return r.error();
  }
  // Woken after the row is stored, so that the drainer finds it.
  wakeDrainer();
  return Error();
}

Error MailboxActions::MarkEmailRead(const std::string& email_id) {
  if (Error err = refuseForMessage(email_id)) return err;
  if (Error err = db::MarkEmailRead(DB(), email_id)) return err;
  if (opts_.dismiss_notification) opts_.dismiss_notification(email_id);
  // An empty list marks the lists of every account dirty.
  if (opts_.mark_views_dirty) opts_.mark_views_dirty({});
  // The store has already changed by now; an error from here means the change was made locally but
  // not queued.
  return enqueueFlagOp(email_id, "seen", true);
}

Error MailboxActions::MarkEmailUnread(const std::string& email_id) {
  if (Error err = refuseForMessage(email_id)) return err;
  if (Error err = db::SetEmailReadState(DB(), email_id, false)) return err;
  if (opts_.mark_views_dirty) opts_.mark_views_dirty({});
  return enqueueFlagOp(email_id, "seen", false);
}

// Neither refuses nor queues anything: a mark reported by the server must not be sent back to it.
// Callers acting for the user do both themselves.
Error MailboxActions::setImportantLocal(const std::string& email_id, bool important) {
  if (Error err = db::MarkEmailImportant(DB(), email_id, important)) return err;
  // A failure is only a warning, as the flag itself is already stored. The message's tab is worked
  // out before its conversation is settled, so that settling sees the new tab.
  if (auto r = recategorizeOneEmailResult(DB(), email_id); !r)
    Warnf("recategorize after flag change for %s: %s", C(email_id), C(r.error()));
  tabs::settleEmailThread(&DB(), email_id);
  return Error();
}

Error MailboxActions::MarkEmailImportant(const std::string& email_id, bool important) {
  if (Error err = refuseForMessage(email_id)) return err;
  if (Error err = setImportantLocal(email_id, important)) return err;
  emitRefresh();
  return enqueueFlagOp(email_id, "flagged", important);
}

// Done and archive are the same move, and so are trash and delete: DeleteEmail does not remove the
// message for good, PermanentlyDeleteEmail does.
Error MailboxActions::MarkEmailDone(const std::string& id) { return moveEmailToFolderType(id, "archive", true); }
Error MailboxActions::ArchiveEmail(const std::string& id) { return moveEmailToFolderType(id, "archive", true); }
Error MailboxActions::TrashEmail(const std::string& id) { return moveEmailToFolderType(id, "trash", false); }
Error MailboxActions::DeleteEmail(const std::string& id) { return moveEmailToFolderType(id, "trash", false); }
Error MailboxActions::MarkSpamEmail(const std::string& id) { return moveEmailToFolderType(id, "spam", false); }
Error MailboxActions::MarkNotSpamEmail(const std::string& id) { return moveEmailToFolderType(id, "inbox", false); }

Error MailboxActions::BulkArchiveEmails(const std::vector<std::string>& ids) {
  return bulkMoveToFolderType(ids, "archive", true);
}
Error MailboxActions::BulkTrashEmails(const std::vector<std::string>& ids) {
  return bulkMoveToFolderType(ids, "trash", false);
}
Error MailboxActions::BulkMarkSpamEmails(const std::vector<std::string>& ids) {
  return bulkMoveToFolderType(ids, "spam", false);
}
Error MailboxActions::BulkMarkNotSpamEmails(const std::vector<std::string>& ids) {
  return bulkMoveToFolderType(ids, "inbox", false);
}

Error MailboxActions::ArchiveThread(const std::string& thread_id, GroupArg group) {
  return moveThreadToFolderType(thread_id, group, "archive", true);
}
Error MailboxActions::TrashThread(const std::string& thread_id, GroupArg group) {
  return moveThreadToFolderType(thread_id, group, "trash", false);
}

// Failures end here as log lines, since the local change has already been made when this runs.
void MailboxActions::propagateThreadFlagToServer(const std::string& thread_id, const AccountScope& accounts,
                                                 const std::string& kind, bool value) {
  auto members = db::GetThreadMessages(DB(), thread_id, accounts);
  if (!members) {
    Warnf("list thread %s messages for %s propagation: %s", C(thread_id), C(kind), C(members.error()));
    return;
  }
  // The user's own messages stay read at the server too (see MarkThreadRead).
  std::unordered_set<std::string> own;
  if (kind == "read" && !value) {
    if (auto ids = db::ListOwnEmailIDsInThread(DB(), thread_id, accounts)) own.insert(ids->begin(), ids->end());
  }
  // The callers' kind "read" becomes the flag "seen"; "flagged" keeps its name.
  std::string flag = kind == "flagged" ? "flagged" : "seen";
  // Shared by all members: if the first record gets clock "a", the second is made with "a" too,
  // not with a clock of its own.
  ActionClock action;
  for (const auto& m : *members) {
    // One member that cannot be queued does not hold back the others.
    if (!own.count(m.ID)) Ignore(enqueueFlagOp(m.ID, flag, value, &action));
  }
}

Error MailboxActions::MarkThreadRead(const std::string& thread_id, GroupArg group, bool read) {
  // Asked before the first write, so a refused conversation is left wholly unchanged.
  if (Error err = RefuseIfRemovedElsewhereInThread(DB(), thread_id, group)) return err;
  AccountScope accounts = resolveAccounts(group);
  if (Error err = db::MarkThreadRead(DB(), thread_id, accounts, read)) return err;
  if (read && opts_.dismiss_notification) {
    if (auto ids = db::ListEmailIDsInThread(DB(), thread_id, accounts))
      for (const auto& id : *ids) opts_.dismiss_notification(id);
  }
  if (opts_.mark_views_dirty) {
    // The -1 of a group without active accounts must not reach the hook as an empty list, which
    // would mean all. Scope {} gives {} and marks everything, {3, 4} gives {3, 4}, and {-1} gives
    // an empty list from a scope that is not empty, so the hook is not called.
    AccountScope dirty;
    for (int64_t a : accounts)
      if (a > 0) dirty.push_back(a);
    // A group with no active accounts touched nothing.
    if (accounts.empty() || !dirty.empty()) opts_.mark_views_dirty(dirty);
  }
  propagateThreadFlagToServer(thread_id, accounts, "read", read);
  return Error();
}

Error MailboxActions::MarkThreadImportant(const std::string& thread_id, GroupArg group, bool important) {
  if (Error err = RefuseIfRemovedElsewhereInThread(DB(), thread_id, group)) return err;
  AccountScope accounts = resolveAccounts(group);
  if (Error err = db::MarkThreadImportant(DB(), thread_id, accounts, important)) return err;
  auto members = db::GetThreadMessages(DB(), thread_id, accounts);
  if (!members) {
    Warnf("list thread %s for flag recategorize: %s", C(thread_id), C(members.error()));
  } else {
    // Each message gets its own tab first, which can leave the conversation spread over several;
    // the loop over the accounts then brings it together, account by account. The order matters,
    // as a later recategorization could split it again.
    for (const auto& m : *members)
      if (auto r = recategorizeOneEmailResult(DB(), m.ID); !r)
        Warnf("recategorize thread msg %s after flag: %s", C(m.ID), C(r.error()));
    for (int64_t a : accounts) {
      if (a <= 0) continue;
      auto u = db::UnifyThreadSplitInbox(DB(), a, thread_id);
      if (u.err) Warnf("unify thread %s after flag: %s", C(thread_id), C(u.err));
    }
  }
  // The flags are stored even when the members could not be listed, so the page is told in both
  // cases.
  emitRefresh();
  propagateThreadFlagToServer(thread_id, accounts, "flagged", important);
  return Error();
}

// Unlike MarkEmailDone this moves nothing to the archive: it changes the done marks in the store
// and queues no operation.
Error MailboxActions::MarkThreadDone(const std::string& thread_id, GroupArg group, bool done) {
  if (Error err = RefuseIfRemovedElsewhereInThread(DB(), thread_id, group)) return err;
  AccountScope accounts = resolveAccounts(group);
  if (Error err = db::MarkThreadDoneKeepingTimes(DB(), thread_id, accounts, done)) return err;
  emitRefresh();
  return Error();
}

}  // namespace kestiva::services::mailbox

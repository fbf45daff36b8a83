// A change that failed for good, in the window. The mailbox actions show a
// change at once and queue it for the server; when the server refuses it
// for good, the message is shown again as the server has it (its folder
// with its Done mark and tab, its deletion, its flags), and when the user
// retries it (or a sign-in or a start requeues it), it is shown as the
// change makes it again as its try begins. So the window and the server
// agree at every step: never a message read here that the server has
// unread, nor one in the Inbox here that a retry files away there.
//
// A later change of the same message owns what it changed: neither the
// undo nor the retry touches it (db::LaterChangeOwns).
//
// A bulk read mark of newly arrived mail shows in the window only once the
// server took it: it has nothing to undo.
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/message_state.h"
#include "core/db/operations/operations.h"
#include "core/db/operations/payloads.h"
#include "core/services/operations/service.h"
#include "core/services/operations/synced_changes.h"

namespace kestiva::services::operations {

bool OperationsService::undoFailedChange(const db::Operation& failed) {
  if (failed.Kind != db::kOpMove && failed.Kind != db::kOpDelete && failed.Kind != db::kOpSetFlag) return false;
  if (failed.EmailID.empty()) return false;
  // The stored row: a move that landed before this one failed gave it the
  // address the message has on the server now.
  db::Operation op = failed;
  if (auto stored = db::GetOperation(DB(), failed.ID); stored && *stored) op = **stored;
  op = followStandingCopy(op);
  if (auto later = db::LaterChangeOwns(DB(), op); !later || *later) {
    if (later) {
      Logf("drainer: op %s (%s) failed for good — a later change of %s owns its state, which stays", op.ID.c_str(),
           op.Kind.c_str(), op.EmailID.c_str());
    }
    return false;
  }
  auto row = db::GetEmailWithoutBody(DB(), op.EmailID);
  if (!row) return false;
  const bool cloud = opts_.CrossDevice != nullptr && accountCloudMode(op.AccountID);
  SyncedChanges* synced = cloud ? opts_.Synced : nullptr;
  bool retab = false;
  int undone = db::kUndone;
  std::string what;

  if (op.Kind == db::kOpMove) {
    auto payload = db::ParseMovePayload(op.Payload);
    // A label added in place changed nothing here.
    if (!payload || payload->KeepSource) return false;
    // Given another address since (moved again, matched with the server's
    // copy): the change that did so owns the row's place.
    if (row->ProviderMessageID != op.ProviderMsgID) return false;
    auto source = db::GetFolderByRemoteName(DB(), op.AccountID, op.SourceRemote);
    if (!source) return false;
    if (source->ID != row->FolderID) {
      if (Error e = db::MoveEmailLocal(DB(), op.EmailID, source->ID, source->RemoteName)) {
        Logf("drainer: put %s back in %s after its move failed: %s", op.EmailID.c_str(), Quote(op.SourceRemote).c_str(),
             e.Message().c_str());
        return false;
      }
    }
    // An archive, or a filing in a folder the user named, marked it Done.
    if (row->IsDone && (payload->MarkDone || payload->TargetFolderType.empty())) {
      if (Error e = db::MarkEmailUndone(DB(), op.EmailID)) {
        Logf("drainer: %s is not Done again after its move failed: %s", op.EmailID.c_str(), e.Message().c_str());
      } else {
        undone = db::kUndoneWithDoneMark;
      }
    }
    retab = true;
    what = "back in " + Quote(source->RemoteName);
    if (synced) {
      const std::string type = source->FolderType.value_or("");
      synced->enqueueSyncedChange(op.EmailID, kChangeEmailFolder,
                                  type.empty() || type == "custom" ? namedFolderChangePayload(source->RemoteName)
                                                                   : folderChangePayload(type, false),
                                  false);
    }
  } else if (op.Kind == db::kOpDelete) {
    // Hidden until the server deleted it: shown again.
    if (!row->IsDeleted) return false;
    auto shown = db::UndeleteEmailsByID(DB(), {op.EmailID});
    if (shown.err) {
      Logf("drainer: show %s again after its deletion failed: %s", op.EmailID.c_str(), shown.err.Message().c_str());
      return false;
    }
    retab = true;
    what = "shown again";
  } else {
    auto payload = db::ParseSetFlagPayload(op.Payload);
    if (!payload) return false;
    const bool flagged = payload->Flag == "flagged";
    if ((flagged ? row->IsImportant : row->IsRead) == payload->Value) {
      Error e = flagged ? db::MarkEmailImportant(DB(), op.EmailID, !payload->Value)
                        : db::SetEmailReadState(DB(), op.EmailID, !payload->Value);
      if (e) {
        Logf("drainer: undo the refused %s change of %s: %s", payload->Flag.c_str(), op.EmailID.c_str(),
             e.Message().c_str());
        return false;
      }
    }
    retab = flagged;
    what = std::string(flagged ? (payload->Value ? "unflagged" : "flagged") : (payload->Value ? "unread" : "read")) +
           " again";
    if (synced) {
      synced->enqueueSyncedChange(op.EmailID, flagged ? kChangeEmailFlagged : kChangeEmailRead,
                                  boolValuePayload(!payload->Value), false);
    }
  }

  Logf("drainer: op %s (%s) failed for good — %s is %s, as the server has it", op.ID.c_str(), op.Kind.c_str(),
       op.EmailID.c_str(), what.c_str());
  if (opts_.MessageChanged) opts_.MessageChanged(op.AccountID, op.EmailID, retab);
  // Last, once the message is shown whole as the server has it.
  if (Error e = db::SetOperationUndone(DB(), failed.ID, undone)) {
    Logf("drainer: note that op %s was undone: %s", failed.ID.c_str(), e.Message().c_str());
  }
  if (events::Emitter* ev = Events()) {
    ev->Emit("emails:new", Json{{"account_id", op.AccountID}, {"reason", "change_undone"}});
  }
  return true;
}

void OperationsService::undoOwedFailures() {
  auto owed = db::ListOperationsOwedUndo(DB());
  if (!owed) {
    Logf("drainer: list the failed changes an older build left made: %s", owed.error().Message().c_str());
    return;
  }
  for (const db::Operation& op : *owed) {
    // Marked undone when it was; otherwise a later change owned its state,
    // or there was nothing left to undo (a deleted row was gone).
    if (undoFailedChange(op)) continue;
    if (Error e = db::SetOperationUndone(DB(), op.ID, db::kNotUndone)) {
      Logf("drainer: note that op %s has nothing to undo: %s", op.ID.c_str(), e.Message().c_str());
    }
  }
}

void OperationsService::applyAgain(const db::Operation& claimed) {
  if (claimed.Undone != db::kUndone && claimed.Undone != db::kUndoneWithDoneMark) return;
  if (Error e = db::SetOperationUndone(DB(), claimed.ID, db::kNotUndone)) {
    Logf("drainer: op %s (%s): note that it is applied again: %s", claimed.ID.c_str(), claimed.Kind.c_str(),
         e.Message().c_str());
  }
  const db::Operation op = followStandingCopy(claimed);
  if (auto later = db::LaterChangeOwns(DB(), op); !later || *later) return;
  auto row = db::GetEmailWithoutBody(DB(), op.EmailID);
  if (!row) return;
  const bool cloud = opts_.CrossDevice != nullptr && accountCloudMode(op.AccountID);
  SyncedChanges* synced = cloud ? opts_.Synced : nullptr;
  bool retab = false;
  Error err;

  if (op.Kind == db::kOpMove) {
    auto payload = db::ParseMovePayload(op.Payload);
    if (!payload || payload->KeepSource) return;
    std::optional<db::Folder> target;
    if (!payload->TargetFolder.empty()) {
      if (auto f = db::GetFolderByRemoteName(DB(), op.AccountID, payload->TargetFolder)) target = *f;
    } else {
      target = resolveFolderByType(op.AccountID, payload->TargetFolderType);
    }
    if (!target) {
      // A folder the move makes on its way: the message leaves its tab, as
      // it did when the move was made.
      err = db::ClearEmailSplitInbox(DB(), op.EmailID);
    } else if (target->ID != row->FolderID) {
      err = db::MoveEmailLocal(DB(), op.EmailID, target->ID, target->RemoteName);
    }
    const bool inbox = target && target->FolderType.value_or("") == "inbox";
    if (!err && claimed.Undone == db::kUndoneWithDoneMark) err = db::MarkEmailDone(DB(), op.EmailID);
    // Back in the inbox the message is active, in the tab it belongs to.
    if (!err && inbox && !payload->MarkDone) {
      err = db::MarkEmailUndone(DB(), op.EmailID);
      retab = true;
    }
    if (!err && synced) {
      synced->enqueueSyncedChange(op.EmailID, kChangeEmailFolder,
                                  payload->TargetFolderType.empty()
                                      ? namedFolderChangePayload(payload->TargetFolder)
                                      : folderChangePayload(payload->TargetFolderType, payload->MarkDone),
                                  false);
    }
  } else if (op.Kind == db::kOpDelete) {
    err = db::MarkEmailDeleted(DB(), op.EmailID);
  } else if (op.Kind == db::kOpSetFlag) {
    auto payload = db::ParseSetFlagPayload(op.Payload);
    if (!payload) return;
    const bool flagged = payload->Flag == "flagged";
    err = flagged ? db::MarkEmailImportant(DB(), op.EmailID, payload->Value)
                  : db::SetEmailReadState(DB(), op.EmailID, payload->Value);
    retab = flagged;
    if (!err && synced) {
      synced->enqueueSyncedChange(op.EmailID, flagged ? kChangeEmailFlagged : kChangeEmailRead,
                                  boolValuePayload(payload->Value), false);
    }
  } else {
    return;
  }
  if (err) {
    Logf("drainer: op %s (%s): apply it to %s again: %s", op.ID.c_str(), op.Kind.c_str(), op.EmailID.c_str(),
         err.Message().c_str());
    return;
  }
  Logf("drainer: op %s (%s) tried again — applied to %s again as it goes", op.ID.c_str(), op.Kind.c_str(),
       op.EmailID.c_str());
  if (opts_.MessageChanged) opts_.MessageChanged(op.AccountID, op.EmailID, retab);
  if (events::Emitter* ev = Events()) {
    ev->Emit("emails:new", Json{{"account_id", op.AccountID}, {"reason", "change_applied_again"}});
  }
}

void OperationsService::dropDeletedRow(const db::Operation& op) {
  if (op.Kind != db::kOpDelete || op.EmailID.empty()) return;
  auto row = db::GetEmailWithoutBody(DB(), op.EmailID);
  // Shown again meanwhile (its deletion undone, the message stored anew):
  // the row is the message's.
  if (!row || !row->IsDeleted) return;
  if (Error e = db::DeleteEmail(DB(), op.EmailID)) {
    Logf("drainer: remove %s, deleted on the server: %s", op.EmailID.c_str(), e.Message().c_str());
  }
}

}  // namespace kestiva::services::operations

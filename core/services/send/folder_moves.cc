// Moves into folders and labels the user named: the selection (optionally
// whole conversations), the local filing that the page sees at once, and
// one queued move per message that the drainer carries to the server
// (operations/named_folder.h runs it there).
#include <unordered_set>

#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/message_state.h"
#include "core/db/views/participants.h"
#include "core/mailprovider/factory/factory.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/operations/errors.h"
#include "core/services/operations/named_folder.h"
#include "core/services/operations/synced_changes.h"
#include "core/services/send/send.h"

namespace kestiva::services::send {

namespace {

bool HasLabels(const db::Account& a) { return mailprovider::factory::CapabilitiesFor(&a).Labels; }

// The group's active accounts; no group (or one that cannot be read) is no
// filter, and a group without active accounts matches nothing.
std::vector<int64_t> AccountFilter(db::Database& db, const std::optional<int64_t>& group) {
  // An empty list means no filter here, so a missing, zero or negative group leaves conversations
  // unrestricted.
  if (!group || *group <= 0) return {};
  auto ids = db::ListActiveAccountIDsByGroup(db, *group);
  if (!ids) return {};
  // An empty list would be read as no filter and let every account through, so an id that is meant
  // to match no account takes its place.
  if (ids->empty()) return {-1};
  return *ids;
}

// Builds the queued move for both the user's own moves and those arriving as a CloudMoveRequest.
// The folder goes by name in the payload, while the source folder, provider id and RFC Message-ID
// identify the message. The clock stays empty when no synced change was recorded for the move.
db::Operation NamedMoveOp(const db::EmailDB& email, const std::string& source, const std::string& folder, bool create,
                          bool keep, const std::string& rfc_message_id, const std::string& batch_id,
                          const std::string& clock = "") {
  db::MovePayload p;
  p.TargetFolder = folder;
  p.CreateTarget = create;
  p.KeepSource = keep;
  p.Clock = clock;
  db::Operation op;
  op.Kind = db::kOpMove;
  op.EmailID = email.ID;
  op.AccountID = email.AccountID;
  op.Payload = db::EncodeMovePayload(p);
  op.SourceRemote = source;
  op.ProviderMsgID = email.ProviderMessageID;
  op.RFCMessageID = rfc_message_id;
  op.BatchID = batch_id;
  return op;
}

// Files the row under the target and then marks it done. Callers run this only after the server
// move is queued, so a message whose move could not be queued stays where it was.
Error FileEmailLocally(db::Database& db, const std::string& email_id, const db::Folder& target) {
  if (Error e = db::MoveEmailLocal(db, email_id, target.ID, target.RemoteName)) return Wrap("local move", e);
  if (Error e = db::MarkEmailDone(db, email_id)) return Wrap("mark done", e);
  return {};
}

// Gives an empty name when the folder cannot be read, so the move is still queued.
std::string SourceFolderName(db::Database& db, int64_t folder_id) {
  auto f = db::GetFolderByID(db, folder_id);
  return f ? f->RemoteName : "";
}

}  // namespace

// Turns the selection into the ids to move, each once and in the order first met. If m1 and m2 are
// selected from a conversation of m1, m2 and m3, the result holds three ids, not six.
std::vector<std::string> SendService::expandMoveSelection(const mailbox::MoveToFolderRequest& req) {
  db::Database& db = *opts_.db;
  std::vector<int64_t> filter = AccountFilter(db, req.GroupID);
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  auto take = [&](const std::string& id) {
    if (!id.empty() && taken.insert(id).second) out.push_back(id);
  };
  for (const auto& id : req.EmailIDs) {
    if (!req.Threads) {
      take(id);
      continue;
    }
    auto e = db::GetEmail(db, id);
    // Stays unset when the message cannot be read, has no thread, or its thread gives no messages
    // under the filter. The selected id is then taken by itself.
    std::optional<std::vector<db::Email>> members;
    if (e && e->ThreadID && !e->ThreadID->empty()) {
      if (auto m = db::GetThreadMessages(db, *e->ThreadID, filter); m && !m->empty()) members = std::move(*m);
    }
    if (!members) {
      take(id);
      continue;
    }
    for (const auto& m : *members) {
      auto f = db::GetFolderByID(db, m.FolderID);
      // A folder that is unknown or has no type counts as an ordinary one, so its messages move.
      std::string type = f && f->FolderType ? *f->FolderType : "";
      // Sent mail, trash and drafts stay put when a conversation moves, even if the selected
      // message is itself one of them. A conversation made up only of these adds nothing. Without
      // Threads this check is not made.
      if (type == "sent" || type == "trash" || type == "drafts") continue;
      take(m.ID);
    }
  }
  return out;
}

// Moves one message: resolve the target, record the synced change if one is due, queue the server
// move, then file the row locally. The early returns come before the record and the queue, so a
// refused or needless move leaves neither behind.
Error SendService::moveEmailToNamedFolder(const std::string& email_id, const mailbox::MoveToFolderRequest& req,
                                          const std::string& folder, const std::string& batch_id,
                                          mailbox::ActionClock* action) {
  db::Database& db = *opts_.db;
  auto e = db::GetEmail(db, email_id);
  // A row that is gone (dropped or replaced since the page listed it)
  // leaves nothing to move.
  if (!e && Is(e.error(), db::kErrNoRows)) return {};
  if (!e) return Wrap("get email", e.error());
  auto account = db::GetAccount(db, e->AccountID);
  if (!account) return Wrap("get account " + std::to_string(e->AccountID), account.error());
  // Keeping the message in the inbox means adding a label, which an account with plain folders
  // cannot do.
  if (req.KeepInInbox && !HasLabels(*account))
    return Errorf("%s has folders, not labels: use Move", account->Email.c_str());
  auto target = operations::ensureLocalMoveFolder(db, *account, folder, req.Create);
  if (!target) return target.error();
  // Already in the target, so nothing is recorded or queued.
  if (e->FolderID == target->ID) return {};
  // A filing's record first: its clock goes to the hub with the move. Only
  // a label added in place is no change of the message's folder.
  std::string clock;
  if (!req.KeepInInbox && account->CloudMode && opts_.ops->options().Synced) {
    // In a conversation move, the action's clock from earlier messages is passed in and the
    // returned one is handed back through Took, which ties the messages together. Without an
    // action an empty clock is passed.
    clock = opts_.ops->options().Synced->enqueueSyncedChange(
        email_id, operations::kChangeEmailFolder, operations::namedFolderChangePayload(folder), false,
        action ? action->clock : "");
    if (action) action->Took(clock);
  }
  // The source name comes from the folder the message was in when it was read, before
  // FileEmailLocally changes the row. The server move needs the old place, not the new one.
  db::Operation op = NamedMoveOp(*e, SourceFolderName(db, e->FolderID), folder, req.Create, req.KeepInInbox,
                                 e->MessageID.value_or(""), batch_id, clock);
  if (Error err = opts_.ops->enqueueOp(std::move(op))) return Wrap("enqueue move op", err);
  // A label added in place leaves the local folder and the done state as they are.
  if (req.KeepInInbox) return {};
  return FileEmailLocally(db, email_id, *target);
}

// Name and account checks cover the whole request before anything is queued. After that, each
// message succeeds or fails by itself, and one failure does not stop the rest.
Error SendService::MoveEmailsToFolder(const mailbox::MoveToFolderRequest& req) {
  auto folder = ValidateFolderName(req.Folder);
  if (!folder) return folder.error();
  // Mail of an account another device removed from the sync server moves
  // nowhere: the selection, or any conversation of it, is refused whole.
  if (Error err = mailbox::RefuseIfRemovedElsewhere(*opts_.db, req.EmailIDs)) return err;
  if (req.Threads) {
    for (const auto& id : req.EmailIDs) {
      auto e = db::GetEmail(*opts_.db, id);
      // A message that cannot be read has no conversation to check here. It is dealt with when its
      // own move is tried.
      if (!e || !e->ThreadID) continue;
      if (Error err = mailbox::RefuseIfRemovedElsewhereInThread(*opts_.db, *e->ThreadID, req.GroupID)) return err;
    }
  }
  std::vector<std::string> ids = expandMoveSelection(req);
  if (ids.empty()) return {};
  // Shared by all the moves of this call, so the queued operations can be recognised as one batch.
  std::string batch_id = NewUUID();
  // Whole conversations move as one action (see mailbox::ActionClock).
  mailbox::ActionClock conversations;
  int failed = 0;
  Error first;
  for (const auto& id : ids) {
    // Only conversation moves share a clock. With separately picked messages, nullptr leaves each
    // move with its own.
    if (Error err = moveEmailToNamedFolder(id, req, *folder, batch_id, req.Threads ? &conversations : nullptr)) {
      Logf("move to folder %s: skip %s: %s", Quote(*folder).c_str(), id.c_str(), err.Message().c_str());
      if (!failed) first = err;
      ++failed;
    }
  }
  // Sent even when some moves failed, because the others have already been filed and the page has
  // to show them.
  emit("emails:new", {{"refresh", true}});
  // The total counts expanded ids, not selected ones: one selected conversation of five movable
  // messages with two failures reports "2 of 5 failed".
  if (failed) {
    // The first failure stays recognisable (a rejected target, a name).
    return Error::WithCause("move to " + Quote(*folder) + ": " + std::to_string(failed) + " of " +
                                std::to_string(ids.size()) + " failed (first: " + first.Message() + ")",
                            first);
  }
  return {};
}

// Applies a folder move that arrives as a CloudMoveRequest, with the same target lookup, queueing
// and local filing as moveEmailToNamedFolder. It records no synced change, and the queued move
// carries neither clock nor batch id.
Error SendService::applyCloudMoveToFolder(int64_t account_id, const db::EmailDB& email,
                                          const std::string& current_folder, const CloudMoveRequest& req) {
  db::Database& db = *opts_.db;
  auto folder = ValidateFolderName(req.TargetFolder);
  if (!folder) {
    // A bad folder name, like a label request on an account without labels, carries
    // errCloudTriageRejected as its cause. Callers can thus tell a request that was turned down
    // from a failure to read the account or queue the move.
    return Error::WithCause(operations::errCloudTriageRejected.Message() + ": " + folder.error().Message(),
                            operations::errCloudTriageRejected);
  }
  auto account = db::GetAccount(db, account_id);
  if (!account) return Wrap("cloud triage: account " + std::to_string(account_id), account.error());
  if (req.KeepSource && !HasLabels(*account)) {
    return Error::WithCause(
        operations::errCloudTriageRejected.Message() + ": " + account->Email + " has folders, not labels",
        operations::errCloudTriageRejected);
  }
  auto target = operations::ensureLocalMoveFolder(db, *account, *folder, req.CreateTarget);
  if (!target) return target.error();
  if (email.FolderID == target->ID) return {};
  // The source folder is the name the caller passed in, not one looked up from the message's row.
  db::Operation op =
      NamedMoveOp(email, current_folder, *folder, req.CreateTarget, req.KeepSource, req.RFCMessageID, "");
  if (Error err = opts_.ops->enqueueOp(std::move(op))) return Wrap("cloud triage enqueue move-folder op", err);
  if (req.KeepSource) return {};
  if (Error err = FileEmailLocally(db, email.ID, *target)) return Wrap("cloud triage", err);
  return {};
}

}  // namespace kestiva::services::send

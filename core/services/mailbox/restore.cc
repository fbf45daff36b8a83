// Deleting a message for good, bringing mail back to the inbox, and
// recomputing one message's tab after something it depends on changed.
#include "core/base/json.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/message_state.h"
#include "core/db/messages/trash_origins.h"
#include "core/db/operations/operations.h"
#include "core/db/operations/payloads.h"
#include "core/db/tabs/thread_tabs.h"
#include "core/db/views/participants.h"
#include "core/services/mailbox/internal.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/operations/service.h"
#include "core/services/tabs/resolve/resolve.h"
#include "core/services/tabs/resolve/settle.h"
#include "core/services/tabs/resolve/split_inbox.h"

namespace kestiva::services::mailbox {

namespace {

// The folder a trashed message goes back to: where it was trashed from, when
// that folder still exists in the message's account and is not a Trash.
std::optional<db::Folder> trashOrigin(db::Database& db, const db::EmailDB& e) {
  auto origin = db::TrashOriginOf(db, e.ID);
  if (!origin) {
    Warnf("restore %s: read where it came from: %s", C(e.ID), C(origin.error()));
    return std::nullopt;
  }
  if (!*origin) return std::nullopt;
  auto f = db::GetFolderByID(db, **origin);
  if (!f || f->AccountID != e.AccountID || f->FolderType.value_or("") == "trash") return std::nullopt;
  return *f;
}

}  // namespace

Result<RecatResult> recategorizeOneEmailResult(db::Database& db, const std::string& email_id) {
  auto e = db::GetEmail(db, email_id);
  if (!e) return Fail(Around("load email: ", e.error()));
  auto folder = db::GetFolderByID(db, e->FolderID);
  if (!folder) return Fail(Around("load folder: ", folder.error()));
  db::Account account;
  if (auto a = db::GetAccount(db, e->AccountID)) {
    account = *a;
  } else {
    // Without the account: the built-in tabs without the group's rules.
    account.ID = e->AccountID;
    account.GroupID = 0;
  }
  tabs::catContext ctx = tabs::loadCatContext(db, account);
  std::vector<std::string> labels = tabs::parseLabelsJSON(e->Labels);
  tabs::ResolveResult res = ctx.resolve(labels, *e, *folder);
  std::optional<std::string> want = TabOf(res.tab);
  RecatResult out;
  out.Category = want.value_or("");
  if (want == TabOf(e->SplitInboxID)) return out;
  if (Error err = db::UpdateEmailSplitInbox(db, email_id, want)) return Fail(err);
  out.Changed = true;
  return out;
}

Error MailboxActions::PermanentlyDeleteEmail(const std::string& email_id) {
  auto e = db::GetEmail(DB(), email_id);
  if (!e) return Around("get email: ", e.error());
  // Deleted already, its deletion on its way: nothing more to do to it.
  if (e->IsDeleted) return MessageGoneMeanwhile();
  if (Error err = refuseForMessage(e->ID)) return err;
  auto folder = db::GetFolderByID(DB(), e->FolderID);
  if (!folder) return Around("get folder: ", folder.error());
  // The deletion's record first: its clock goes to the hub with the delete.
  std::string clock;
  auto account = db::GetAccount(DB(), e->AccountID);
  if ((account && account->CloudMode) || opts_.server_primary) clock = recordSynced(*e, "email_folder", "", true);
  db::Operation op;
  op.Kind = db::kOpDelete;
  op.Payload = db::DeletePayloadJSON(clock);
  op.EmailID = e->ID;
  op.AccountID = e->AccountID;
  op.SourceRemote = folder->RemoteName;
  op.ProviderMsgID = e->ProviderMessageID;
  op.RFCMessageID = e->MessageID.value_or("");
  if (auto r = db::AppendOperation(DB(), op); !r) return Around("enqueue delete op: ", r.error());
  wakeDrainer();
  // Hidden, not gone, until the server has deleted it: a deletion the
  // server refuses for good shows the message again as the server has it,
  // and the drainer removes the row once the server confirms.
  if (Error err = db::MarkEmailDeleted(DB(), email_id)) return Around("delete email: ", err);
  return Error();
}

Error MailboxActions::RestoreToInbox(const std::string& email_id) {
  if (Error err = refuseForMessage(email_id)) return err;
  return restoreToInbox(email_id, nullptr);
}

Error MailboxActions::restoreToInbox(const std::string& email_id, ActionClock* action) {
  auto e = db::GetEmail(DB(), email_id);
  if (!e) return Around("get email: ", e.error());
  auto inbox = operations::resolveFolderByType(DB(), e->AccountID, "inbox");
  if (!inbox) return Errorf("account %lld has no inbox folder", (long long)e->AccountID);
  if (e->FolderID == inbox->ID) return Error();
  return restoreInto(*e, *inbox, "inbox", "", action);
}

Error MailboxActions::RestoreFromTrash(const std::string& email_id) {
  if (Error err = refuseForMessage(email_id)) return err;
  return restoreFromTrash(email_id, nullptr);
}

Error MailboxActions::restoreFromTrash(const std::string& email_id, ActionClock* action) {
  auto e = db::GetEmail(DB(), email_id);
  if (!e) return Around("get email: ", e.error());
  std::optional<db::Folder> origin = trashOrigin(DB(), *e);
  if (!origin || origin->FolderType.value_or("") == "inbox") return restoreToInbox(email_id, action);
  if (e->FolderID == origin->ID) return db::ForgetTrashOrigin(DB(), email_id);
  // The account's folder of a kind (Archive, Junk) is named by its kind, as
  // every other move to it is; the user's own folders by name ("custom"
  // names no one folder).
  const std::string type = origin->FolderType.value_or("");
  auto of_type = type.empty() || type == "custom" ? std::nullopt
                                                  : operations::resolveFolderByType(DB(), e->AccountID, type);
  if (of_type && of_type->ID == origin->ID) return restoreInto(*e, *origin, type, "", action);
  return restoreInto(*e, *origin, "", origin->RemoteName, action);
}

// The server move is queued before the local one: a failed local move is
// returned and the queued move still runs.
Error MailboxActions::restoreInto(const db::EmailDB& e, const db::Folder& target, const std::string& folder_type,
                                  const std::string& folder, ActionClock* action) {
  auto source = db::GetFolderByID(DB(), e.FolderID);
  if (!source) return Around("get source folder: ", source.error());
  // As every other move: the record first, its clock with the move, for a
  // cloud-mode device's restore and for the hub's own (a snooze it wakes).
  std::string clock;
  auto account = db::GetAccount(DB(), e.AccountID);
  if ((account && account->CloudMode) || opts_.server_primary) {
    clock = recordSynced(e, "email_folder",
                         folder.empty() ? operations::folderChangePayload(folder_type, false)
                                        : operations::namedFolderChangePayload(folder),
                         false, action);
  }
  db::Operation op;
  op.Kind = db::kOpMove;
  op.EmailID = e.ID;
  op.AccountID = e.AccountID;
  op.Payload = folder.empty() ? db::MovePayloadJSON(folder_type, false, clock)
                              : db::MoveToFolderPayloadJSON(folder, false, false, clock);
  op.SourceRemote = source->RemoteName;
  op.ProviderMsgID = e.ProviderMessageID;
  op.RFCMessageID = e.MessageID.value_or("");
  if (auto r = db::AppendOperation(DB(), op); !r) return Around("enqueue restore move op: ", r.error());
  wakeDrainer();
  // A row held in its folder while a move of it away waits is there
  // already.
  if (e.FolderID != target.ID) {
    if (Error err = db::MoveEmailLocal(DB(), e.ID, target.ID, target.RemoteName)) return Around("local move: ", err);
  }
  if (Error err = db::ForgetTrashOrigin(DB(), e.ID)) Warnf("restore %s: %s", C(e.ID), C(err));
  if (target.FolderType.value_or("") == "inbox") {
    settleBackInInbox(DB(), e.ID);
    return Error();
  }
  retabAfterChange(DB(), e.ID);
  return Error();
}

void retabAfterChange(db::Database& db, const std::string& email_id) {
  if (auto r = recategorizeOneEmailResult(db, email_id); !r)
    Warnf("recategorize after restore %s: %s", C(email_id), C(r.error()));
  tabs::settleEmailThread(&db, email_id);
}

void settleBackInInbox(db::Database& db, const std::string& email_id) {
  // Put back in the inbox, the message is active again: a Done mark left
  // from its archiving would keep it out of every tab.
  if (Error err = db::MarkEmailUndone(db, email_id)) Warnf("back in the inbox %s: %s", C(email_id), C(err));
  retabAfterChange(db, email_id);
}

Error MailboxActions::RestoreThreadFromTrash(const std::string& thread_id, GroupArg group) {
  if (Error err = RefuseIfRemovedElsewhereInThread(DB(), thread_id, group)) return err;
  auto members = db::GetThreadMessages(DB(), thread_id, resolveAccounts(group));
  if (!members) return Around("get thread messages: ", members.error());
  ActionClock action;
  for (const auto& m : *members) {
    auto f = db::GetFolderByID(DB(), m.FolderID);
    if (!f || f->FolderType.value_or("") != "trash") continue;
    if (Error err = restoreFromTrash(m.ID, &action)) Warnf("restore thread message %s: %s", C(m.ID), C(err));
  }
  return Error();
}

Error MailboxActions::RestoreThreadToInbox(const std::string& thread_id, GroupArg group) {
  if (Error err = RefuseIfRemovedElsewhereInThread(DB(), thread_id, group)) return err;
  auto members = db::GetThreadMessages(DB(), thread_id, resolveAccounts(group));
  if (!members) return Around("get thread messages: ", members.error());
  ActionClock action;
  for (const auto& m : *members) {
    auto f = db::GetFolderByID(DB(), m.FolderID);
    if (!f || !f->FolderType || !IsOneOf(*f->FolderType, {"archive", "trash"})) continue;
    if (Error err = restoreToInbox(m.ID, &action)) Warnf("restore thread message %s: %s", C(m.ID), C(err));
  }
  return Error();
}

Error MailboxActions::RecategorizeEmail(const std::string& email_id) {
  if (email_id.empty()) return Error::New("RecategorizeEmail: empty emailID");
  if (auto r = recategorizeOneEmailResult(DB(), email_id); !r) return Around("recategorize email: ", r.error());
  tabs::settleEmailThread(&DB(), email_id);
  emitRefresh();
  return Error();
}

Result<RecatResult> MailboxActions::RecategorizeEmailResult(const std::string& email_id) {
  if (email_id.empty()) return Fail(Error::New("RecategorizeEmailResult: empty emailID"));
  auto r = recategorizeOneEmailResult(DB(), email_id);
  if (!r) return Fail(Around("recategorize email: ", r.error()));
  emitRefresh();
  return r;
}

}  // namespace kestiva::services::mailbox

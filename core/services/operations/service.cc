// The executors, the queueing entries and the failed-operation methods of
// the mail service. See service.h.
#include "core/services/operations/service.h"

#include <map>
#include <set>

#include "core/base/attempt.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folder_tombstones.h"
#include "core/db/messages/cloud_copies.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/mailbox_writes.h"
#include "core/db/messages/message_state.h"
#include "core/db/messages/removed_accounts.h"
#include "core/db/messages/sent_placeholders.h"
#include "core/db/operations/rsvp_replies.h"
#include "core/db/operations/sends.h"
#include "core/mailprovider/factory/factory.h"
#include "core/net/transient.h"
#include "core/services/operations/drainer.h"
#include "core/services/operations/errors.h"
#include "core/services/operations/failures.h"
#include "core/services/operations/named_folder.h"
#include "core/services/sync/conn/deadline.h"
#include "core/smtp/smtp_client.h"

namespace kestiva::services::operations {
namespace {

using sync::errIMAPOpStalled;
using sync::runIMAPWithDeadline;

bool IsNoRow(const Error& err) { return Is(err, db::kErrNoRows) || Is(err, kErrNotFound); }

// A connection that was cut from outside is not given back as healthy.
bool HealthyAfter(const Error& err) {
  return !err || !(Is(err, errIMAPOpStalled) || Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded));
}

// The provider call of propagateWithDeadline: under `limit`, named
// "propagate <name>".
Error PropagateWithDeadline(const Context& ctx, const sync::ProviderPtr& provider, Duration limit,
                            const std::string& name, std::function<Error()> fn) {
  return runIMAPWithDeadline(ctx, provider, limit, "propagate " + name, std::move(fn), errIMAPOpStalled);
}

}  // namespace

bool isTargetFolderGoneErr(const Error& err) {
  if (!err) return false;
  std::string upper = err.Message();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The folder the message is taken from is gone, not the one it goes to.
  if (upper.find("SELECT FOLDER") != std::string::npos) return false;
  for (const char* t : {"TRYCREATE", "NONEXISTENT", "NO FOLDER", "UNKNOWN MAILBOX", "MAILBOX DOES NOT EXIST"}) {
    if (upper.find(t) != std::string::npos) return true;
  }
  return false;
}

bool isSourceFolderGoneErr(const Error& err) { return err && sourceFolderGone(err.Message()); }

bool isPlaceholderProviderID(const std::string& provider_msgid) {
  size_t colon = provider_msgid.rfind(':');
  return colon != std::string::npos && colon + 1 < provider_msgid.size() && provider_msgid[colon + 1] == '-';
}

int64_t parseUIDFromProviderID(const std::string& provider_msgid) {
  size_t colon = provider_msgid.find(':');
  if (colon == std::string::npos || provider_msgid.find(':', colon + 1) != std::string::npos) return 0;
  std::string_view digits = std::string_view(provider_msgid).substr(colon + 1);
  if (digits.empty() || digits.size() > 18) return 0;
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

OperationsService::OperationsService(ServiceOptions opts) : opts_(std::move(opts)) {}

void OperationsService::SetDrainer(std::shared_ptr<OperationDrainer> drainer) {
  std::lock_guard lk(drainer_mu_);
  drainer_ = drainer;
}

std::shared_ptr<OperationDrainer> OperationsService::Drainer() const {
  std::lock_guard lk(drainer_mu_);
  return drainer_.lock();
}

uint64_t OperationsService::SettledCount() const {
  std::lock_guard lk(settled_mu_);
  return settled_;
}

void OperationsService::noteSettled() {
  {
    std::lock_guard lk(settled_mu_);
    ++settled_;
  }
  settled_cv_.notify_all();
}

bool OperationsService::WaitForSettled(const Context& ctx, uint64_t seen) {
  auto reg = ctx.OnCancel([this] {
    { std::lock_guard lk(settled_mu_); }
    settled_cv_.notify_all();
  });
  std::unique_lock lk(settled_mu_);
  settled_cv_.wait(lk, [&] { return settled_ != seen || ctx.Done(); });
  return settled_ != seen;
}

void OperationsService::wake() {
  if (auto d = Drainer()) d->Wake();
}

bool OperationsService::accountCloudMode(int64_t account_id) {
  auto acc = db::GetAccount(DB(), account_id);
  return acc && acc->CloudMode;
}

bool OperationsService::heldForSend(const db::Operation& op) {
  if (op.Kind != db::kOpMove && op.Kind != db::kOpDelete && op.Kind != db::kOpSetFlag) return false;
  if (op.RFCMessageID.empty()) return false;
  auto held = db::HasUnsentSend(DB(), op.AccountID, op.RFCMessageID);
  return held && *held;
}

Error OperationsService::waitsForItsAccount(const db::Operation& op) {
  if (opts_.ServerPrimary) return {};
  auto account = db::GetAccount(DB(), op.AccountID);
  if (!account) return {};
  // A send too: nothing here can hand it to the mail server, and its bytes
  // wait for the sign-in rather than failing for want of one.
  if (db::RemovedElsewhere(*account)) return Wrap(account->Email, errWaitingForSignIn);
  if (op.Kind == db::kOpSend || op.Kind == db::kOpAppendSent) return {};
  if (account->CloudMode || account->AuthMethod.value_or("") == db::kHubMadeAuthMethod) return {};
  if (op.Kind == db::kOpMove || op.Kind == db::kOpDelete) {
    if (!op.ProviderMsgID.empty()) return {};
    // A move out of Sent or Drafts is of this computer's own copy of a send,
    // which waits there for the server's by design: no mail the sync server
    // gave.
    if (auto from = db::GetFolderByRemoteName(DB(), op.AccountID, op.SourceRemote)) {
      const std::string type = from->FolderType.value_or("");
      if (type == "sent" || type == "drafts") return {};
    }
    // Its row gone meanwhile (deleted for good here), the change finds its
    // message by the Message-ID it was queued with.
    auto row = db::GetEmailWithoutBody(DB(), op.EmailID);
    if ((!row || row->IsDeleted) && !op.RFCMessageID.empty()) return Wrap(account->Email, errWaitingForMatch);
  }
  std::vector<std::string> ids{op.EmailID};
  if (op.Kind == db::kOpSetFlagBulk) {
    auto p = db::ParseBulkFlagPayload(op.Payload);
    if (p) ids = p->EmailIDs;
  }
  auto unmatched = db::UnmatchedAccountOfEmails(DB(), ids);
  if (unmatched && !unmatched->empty()) return Wrap(*unmatched, errWaitingForMatch);
  return {};
}

db::Operation OperationsService::followStandingCopy(const db::Operation& op) {
  if (op.Kind != db::kOpMove && op.Kind != db::kOpDelete && op.Kind != db::kOpSetFlag) return op;
  auto to = db::FollowStandingCopy(DB(), op.ID, op.EmailID);
  if (!to) {
    Logf("drainer: op %s (%s): find the copy that stands for %s: %s", op.ID.c_str(), op.Kind.c_str(),
         op.EmailID.c_str(), to.error().Message().c_str());
    return op;
  }
  if (!*to) return op;
  Logf("drainer: op %s (%s): message %s was stored anew as %s meanwhile; the change goes on with it", op.ID.c_str(),
       op.Kind.c_str(), op.EmailID.c_str(), (*to)->c_str());
  db::Operation out = op;
  out.EmailID = **to;
  return out;
}

// ---------------------------------------------------------------- providers

Result<sync::ProviderPtr> OperationsService::newSendProvider(int64_t account_id) {
  Result<std::unique_ptr<mailprovider::MailProvider>> built =
      opts_.Providers ? opts_.Providers(account_id) : mailprovider::factory::NewForAccount(opts_.DB, account_id);
  if (!built) return Fail(built.error());
  return sync::ProviderPtr(std::move(*built));
}

Result<ProviderHandle> OperationsService::acquireProviderBackground(const Context& ctx, int64_t account_id) {
  if (!opts_.ServerPrimary) {
    auto acc = db::GetAccount(DB(), account_id);
    if (acc && acc->CloudMode) return Fail(Wrap(acc->Email, errAccountCloudSynced));
  }
  if (opts_.Pool) {
    auto lease = opts_.Pool->LeaseBackground(ctx, account_id);
    if (!lease) return Fail(Wrap("lease imap conn (bg)", lease.error()));
    std::shared_ptr<sync::Lease> held(std::move(*lease));
    return ProviderHandle{held->Provider, [held](bool healthy) { held->Done(healthy); }};
  }
  auto built = newSendProvider(account_id);
  if (!built) return Fail(Wrap("build mail provider", built.error()));
  sync::ProviderPtr provider = *built;
  if (Error err = sync::connectBounded(ctx, *provider)) {
    Ignore(provider->Close());
    return Fail(Wrap("provider connect", err));
  }
  return ProviderHandle{provider, [provider](bool) { Ignore(provider->Close()); }};
}

std::optional<std::string> ManagedFolderFor(const std::string& folder_type) {
  if (folder_type == "archive") return "Kestiva/Done";
  if (folder_type == "blocked") return "Kestiva/Blocked";
  if (folder_type == "snoozed") return "Kestiva/Snoozed";
  return std::nullopt;
}

std::string ManagedFolderType(std::string_view remote_name) {
  for (const char* type : {"archive", "blocked", "snoozed"}) {
    if (EqualFoldASCII(remote_name, *ManagedFolderFor(type))) return type;
  }
  return "";
}

db::Folder WithManagedType(db::Database& db, db::Folder folder) {
  const std::string type = ManagedFolderType(folder.RemoteName);
  const std::string stored = folder.FolderType.value_or("");
  if (type.empty() || (stored != "custom" && !stored.empty())) return folder;
  if (Error err = db::UpdateFolderType(db, folder.ID, type)) {
    Logf("warn: folder %s: set its type %s: %s", Quote(folder.RemoteName).c_str(), type.c_str(), err.Message().c_str());
    return folder;
  }
  folder.FolderType = type;
  return folder;
}

std::optional<db::Folder> resolveFolderByType(db::Database& db, int64_t account_id, const std::string& folder_type) {
  auto folders = db::ListFoldersByAccount(db, account_id);
  if (!folders) {
    Logf("warn: resolveFolderByType account %lld: %s", static_cast<long long>(account_id),
         folders.error().Message().c_str());
    return std::nullopt;
  }
  for (const auto& f : *folders) {
    if (f.FolderType && *f.FolderType == folder_type) return f;
  }
  return std::nullopt;
}

std::optional<db::Folder> OperationsService::resolveFolderByType(int64_t account_id, const std::string& folder_type) {
  return operations::resolveFolderByType(DB(), account_id, folder_type);
}

std::optional<db::Folder> OperationsService::ensureCustomFolder(const Context& ctx, int64_t account_id,
                                                                const std::string& name) {
  auto existing = db::GetFolderByRemoteName(DB(), account_id, name);
  if (existing) return WithManagedType(DB(), *existing);
  auto [lctx, cancel] = WithTimeout(ctx, kLeaseWait);
  auto handle = acquireProviderBackground(lctx, account_id);
  cancel();
  if (!handle) {
    Logf("drainer: create folder %s: %s", Quote(name).c_str(), handle.error().Message().c_str());
    return std::nullopt;
  }
  sync::ProviderPtr provider = handle->Provider;
  Error err = PropagateWithDeadline(ctx, provider, kPropagateCall, "create folder",
                                    [provider, ctx, name] { return provider->CreateFolder(ctx, name); });
  handle->Release(HealthyAfter(err));
  // A folder that exists on the server already is what we wanted.
  std::string lower = ToLowerASCII(err.Message());
  if (err && lower.find("alreadyexists") == std::string::npos && lower.find("already exists") == std::string::npos) {
    Logf("drainer: create folder %s: %s", Quote(name).c_str(), err.Message().c_str());
    return std::nullopt;
  }
  db::Folder f;
  f.AccountID = account_id;
  f.RemoteName = name;
  // A managed folder is found by its type from then on, here and on every
  // device that mirrors this store: typed "custom", each move to it would
  // look for it again, and a device would take the message's new row there
  // for a place other than where its own move sends it.
  const std::string managed = ManagedFolderType(name);
  f.FolderType = managed.empty() ? "custom" : managed;
  auto created = db::CreateFolder(DB(), f);
  if (!created) {
    Logf("drainer: store folder %s: %s", Quote(name).c_str(), created.error().Message().c_str());
    return std::nullopt;
  }
  return *created;
}

std::optional<db::Folder> OperationsService::resolveOrProvisionFolderType(const Context& ctx, int64_t account_id,
                                                                          const std::string& folder_type) {
  if (auto f = resolveFolderByType(account_id, folder_type)) return f;
  auto managed = ManagedFolderFor(folder_type);
  if (!managed) return std::nullopt;
  return ensureCustomFolder(ctx, account_id, *managed);
}

Result<ProviderHandle> OperationsService::leaseForPropagation(const Context& ctx, int64_t account_id,
                                                              const std::string& name) {
  auto [lctx, cancel] = WithTimeout(ctx, kLeaseWait);
  auto handle = acquireProviderBackground(lctx, account_id);
  cancel();
  if (!handle && Is(handle.error(), errAccountCloudSynced)) {
    Debugf("propagate %s: account %lld: %s — dropping op (no device provider, no cloud route)", name.c_str(),
           static_cast<long long>(account_id), handle.error().Message().c_str());
    return Fail(errTargetGone);
  }
  return handle;
}

void OperationsService::recordMovedLocation(const std::string& email_id, int64_t account_id, const db::Folder& target,
                                            const std::string& new_id) {
  std::lock_guard landing(landing_mu_);
  const int64_t uid = parseUIDFromProviderID(new_id);
  // A later move of the message, queued while this one was on its way, has
  // put the row where the user wants it; bringing it back here would undo
  // that until the later move lands (and shows the message back here to
  // every device meanwhile). The later move goes from here instead. The
  // row is filed only while no such move is open, in the statement that
  // files it: one queued after the look for it (the hub's triage queues a
  // device's move and then moves its copy, while this answer is being
  // taken) holds the filing back, and is re-addressed at the next look.
  for (int look = 0; look < 3; ++look) {
    auto later = db::ReaddressWaitingMoves(DB(), email_id, target.RemoteName, new_id);
    if (!later) {
      Logf("warn: propagate move %s: re-address later moves: %s", email_id.c_str(), later.error().Message().c_str());
    }
    if (later && *later > 0) {
      dropCopyStoredAcross(email_id, account_id, target, uid);
      return;
    }
    // A hub's row that could not be filed ahead of the answer leaves its
    // folder only now; the hub's store tells the devices that mirror it, as
    // of any move.
    auto filed = db::UpdateEmailLocationLanded(DB(), email_id, target.ID, new_id, uid);
    if (filed && *filed) return;
    if (filed) continue;
    // The server's move succeeded either way; what is left is local.
    auto other = db::FindEmailIDByLocation(DB(), account_id, target.ID, uid);
    if (!other || other->empty() || *other == email_id) {
      Logf("warn: propagate move %s: update location: %s", email_id.c_str(), filed.error().Message().c_str());
      return;
    }
    // A message filed here ahead of its own queued move holds the slot only
    // by the UID it kept from its source folder: it is another message, not
    // a copy of this one. It takes this row's provisional UID (or, when this
    // row could not be filed here ahead of the answer, one above every UID of
    // the folder), and its own move's answer gives it its real one.
    bool beside = false;
    if (auto open = db::OpenMoveSourceRemote(DB(), *other); open && !open->empty()) {
      // The row can leave the folder meanwhile (a later change of it applied
      // at the same moment): the swap then finds them apart.
      auto self = db::GetEmail(DB(), email_id);
      const bool swapped = self && self->FolderID == target.ID && !db::SwapEmailUIDs(DB(), email_id, *other);
      if (Error aside = swapped ? Error() : db::MoveEmailUIDAside(DB(), *other)) {
        Logf("warn: propagate move %s: make room beside %s: %s", email_id.c_str(), other->c_str(),
             aside.Message().c_str());
        return;
      }
      beside = true;
    } else if (Error del = db::DeleteEmail(DB(), *other)) {
      Logf("warn: propagate move %s: drop duplicate %s: %s", email_id.c_str(), other->c_str(), del.Message().c_str());
      return;
    }
    auto again = db::UpdateEmailLocationLanded(DB(), email_id, target.ID, new_id, uid);
    if (!again && beside) {
      Logf("warn: propagate move %s: update location beside %s: %s", email_id.c_str(), other->c_str(),
           again.error().Message().c_str());
    } else if (!again) {
      Logf("warn: propagate move %s: update location after dedup: %s", email_id.c_str(),
           again.error().Message().c_str());
    }
    if (!again) return;
    if (*again) return;
  }
}

void OperationsService::dropCopyStoredAcross(const std::string& email_id, int64_t account_id,
                                             const db::Folder& target, int64_t uid) {
  // A pass over the target folder that ran while this answer was on its
  // way stored the message there as a row of its own: the open moves still
  // named its old address, so nothing held it back. The later move takes
  // the message on from here, and that copy would stay behind it (shown to
  // every device) until a reconcile of the folder.
  auto other = db::FindEmailIDByLocation(DB(), account_id, target.ID, uid);
  if (!other || other->empty() || *other == email_id) return;
  auto self = db::GetEmail(DB(), email_id);
  auto copy = db::GetEmail(DB(), *other);
  if (!self || !copy || self->MessageID.value_or("").empty() || copy->MessageID != self->MessageID) return;
  if (auto open = db::OpenMoveSourceRemote(DB(), *other); !open || !open->empty()) return;
  if (Error del = db::DeleteEmail(DB(), *other)) {
    Logf("warn: propagate move %s: drop the copy a pass stored across it %s: %s", email_id.c_str(), other->c_str(),
         del.Message().c_str());
  }
}

Result<std::optional<mailprovider::MessageLocation>> OperationsService::findOnServer(
    const Context& ctx, const sync::ProviderPtr& provider, int64_t account_id, const std::string& email_id,
    const std::string& queued_message_id, const std::string& folder) {
  // The row may be gone already (a delete on the hub removes it at once).
  std::string message_id = queued_message_id;
  if (auto e = db::GetEmailWithoutBody(DB(), email_id); e && e->MessageID && !TrimSpace(*e->MessageID).empty()) {
    message_id = *e->MessageID;
  }
  if (TrimSpace(message_id).empty()) {
    return Fail(Error::New("the message has no Message-ID to find it by; it waits for the folder to be listed again"));
  }
  // Where the change expected it first, then every other folder the
  // account keeps mail in: another device, or another mail program, may
  // have moved it meanwhile. A copy in Sent or Drafts is another message
  // of the user's own.
  std::vector<std::string> boxes;
  if (!folder.empty()) boxes.push_back(folder);
  if (auto folders = db::ListFoldersByAccount(DB(), account_id)) {
    for (const db::Folder& f : *folders) {
      const std::string type = f.FolderType.value_or("");
      if (f.IsExcluded || type == "sent" || type == "drafts" || f.RemoteName == folder) continue;
      boxes.push_back(f.RemoteName);
    }
  }
  if (boxes.empty()) return std::optional<mailprovider::MessageLocation>();
  auto found = runIMAPWithDeadline<std::optional<mailprovider::MessageLocation>>(
      ctx, provider, kPropagateCall, "propagate find by message-id",
      [provider, ctx, message_id, boxes] { return provider->FindByRFCMessageID(ctx, message_id, boxes); },
      errIMAPOpStalled);
  if (!found) return Fail(found.error());
  if (*found) {
    Logf("drainer: message %s is %s in %s on the server now", email_id.c_str(), (*found)->MessageID.c_str(),
         Quote((*found)->Folder).c_str());
  }
  return *found;
}

Result<std::optional<mailprovider::MessageLocation>> OperationsService::refindAfterRenumbering(
    const Context& ctx, const sync::ProviderPtr& provider, int64_t account_id, const std::string& email_id,
    const std::string& queued_message_id, const std::string& folder) {
  if (opts_.FolderRenumbered) opts_.FolderRenumbered(account_id);
  return findOnServer(ctx, provider, account_id, email_id, queued_message_id, folder);
}

std::string OperationsService::renamedSource(const Context& ctx, const sync::ProviderPtr& provider,
                                            int64_t account_id, const std::string& source_folder,
                                            const std::string& provider_msgid, const char* what,
                                            const std::string& email_id) {
  const size_t colon = provider_msgid.find(':');
  if (colon == std::string::npos || colon == 0) return std::string();
  const std::string validity = provider_msgid.substr(0, colon);
  auto listed = runIMAPWithDeadline<std::vector<mailprovider::ProviderFolder>>(
      ctx, provider, kPropagateCall, "propagate list folders", [provider, ctx] { return provider->ListFolders(ctx); },
      errIMAPOpStalled);
  if (!listed) return std::string();
  auto local = db::ListFoldersByAccount(DB(), account_id);
  if (!local) return std::string();
  std::vector<std::string> known;
  for (const db::Folder& f : *local) known.push_back(f.RemoteName);
  // A folder keeps its UIDVALIDITY (and so its UIDs) across a rename: one
  // folder this device has not met yet, under the same UIDVALIDITY, is the
  // one it knew under the old name. Two or more say nothing.
  const auto* to = mailprovider::SoleFolderWithIdentity(mailprovider::FoldersNotKnown(*listed, known), validity);
  if (!to) return std::string();
  const std::string found = to->Name;
  // The operation goes from the new name, and the folder is listed again
  // for the row to follow.
  Logf("drainer: %s is %s on the server now; the %s of %s goes from there", Quote(source_folder).c_str(),
       Quote(found).c_str(), what, email_id.c_str());
  if (opts_.FolderRenumbered) opts_.FolderRenumbered(account_id);
  return found;
}

Error OperationsService::propagateMoveToServer(const Context& ctx, const std::string& email_id, int64_t account_id,
                                               const std::string& source_folder, const std::string& provider_msgid,
                                               const db::Folder& target, const std::string& message_id) {
  auto handle = leaseForPropagation(ctx, account_id, "move");
  if (!handle) return handle.error();
  sync::ProviderPtr provider = handle->Provider;
  std::string to = target.RemoteName;
  auto move = [&](const std::string& from, const std::string& id) {
    return runIMAPWithDeadline<std::string>(
        ctx, provider, kPropagateCall, "propagate move",
        [provider, ctx, from, id, to] { return provider->MoveMessage(ctx, from, id, to); }, errIMAPOpStalled);
  };
  auto moved = move(source_folder, provider_msgid);
  if (!moved && Is(moved.error(), mailprovider::ErrStaleUIDValidity)) {
    // The UID names another message now: the move goes to this one's new
    // UID, or from where the server keeps it now; it is moot only when no
    // folder holds the message any more.
    auto now_at = refindAfterRenumbering(ctx, provider, account_id, email_id, message_id, source_folder);
    if (now_at && !*now_at) {
      handle->Release(true);
      return errTargetGone;
    }
    if (now_at && (*now_at)->Folder == to) {
      recordMovedLocation(email_id, account_id, target, (*now_at)->MessageID);
      handle->Release(true);
      return {};
    }
    if (now_at) moved = move((*now_at)->Folder, (*now_at)->MessageID);
  }
  // Renamed on the server before a pass could follow.
  if (!moved && isSourceFolderGoneErr(moved.error())) {
    std::string renamed = renamedSource(ctx, provider, account_id, source_folder, provider_msgid, "move", email_id);
    if (!renamed.empty()) moved = move(renamed, provider_msgid);
  }
  if (!moved) {
    handle->Release(HealthyAfter(moved.error()));
    Logf("warn: propagate move %s: %s", email_id.c_str(), moved.error().Message().c_str());
    return moved.error();
  }
  if (!moved->empty()) recordMovedLocation(email_id, account_id, target, *moved);
  dropCopiesTheServerLacks(ctx, provider, account_id, email_id, message_id);
  handle->Release(true);
  return {};
}

void OperationsService::dropCopiesTheServerLacks(const Context& ctx, const sync::ProviderPtr& provider,
                                                 int64_t account_id, const std::string& email_id,
                                                 const std::string& queued_message_id) {
  if (!opts_.ServerPrimary) return;
  std::string message_id = queued_message_id;
  if (auto e = db::GetEmail(DB(), email_id); e && e->MessageID && !TrimSpace(*e->MessageID).empty()) {
    message_id = *e->MessageID;
  }
  if (TrimSpace(message_id).empty()) return;
  // Live copies outside Sent, once nothing else of the message is on its
  // way (an open move accounts for a copy still). Each is asked after in
  // its own folder, so a label account's row per label stays.
  auto rows = DB().Query(
      "SELECT e.id, f.remote_name FROM emails e JOIN folders f ON f.id = e.folder_id "
      "WHERE e.account_id = ? AND e.message_id = ? AND e.is_deleted = 0 AND lower(COALESCE("
      "f.folder_type, '')) != 'sent' AND NOT EXISTS (SELECT 1 FROM operations o JOIN emails x ON x.id = "
      "o.email_id WHERE x.account_id = e.account_id AND x.message_id = e.message_id AND x.id != ? AND o.kind IN "
      "('move', 'delete') AND o.state IN ('pending', 'inflight')) AND (SELECT COUNT(*) FROM operations o WHERE "
      "o.email_id = ? AND o.kind IN ('move', 'delete') AND o.state IN ('pending', 'inflight')) <= 1",
      {account_id, message_id, email_id, email_id});
  if (!rows) return;
  std::vector<std::pair<std::string, std::string>> copies;
  while (rows->Next()) copies.emplace_back(rows->Text(0), rows->Text(1));
  if (copies.size() < 2) return;
  for (const auto& [id, folder] : copies) {
    auto found = runIMAPWithDeadline<std::optional<mailprovider::MessageLocation>>(
        ctx, provider, kPropagateCall, "settle copies by message-id",
        [provider, ctx, message_id, folder = folder] { return provider->FindByRFCMessageID(ctx, message_id, {folder}); },
        errIMAPOpStalled);
    // Only the server's word that the folder lacks it removes a copy; a
    // search that failed leaves it to the folder's next reconcile.
    if (!found || found->has_value()) continue;
    Logf("drainer: %s is not in %s on the server; its copy there goes", Quote(message_id).c_str(),
         Quote(folder).c_str());
    if (Error del = db::DeleteEmail(DB(), id)) {
      Logf("warn: settle copies of %s: %s", Quote(message_id).c_str(), del.Message().c_str());
    }
  }
}

Error OperationsService::propagateDeleteToServer(const Context& ctx, const std::string& email_id, int64_t account_id,
                                                 const std::string& source_folder, const std::string& provider_msgid,
                                                 const std::string& message_id) {
  auto handle = leaseForPropagation(ctx, account_id, "delete");
  if (!handle) return handle.error();
  sync::ProviderPtr provider = handle->Provider;
  auto expunge = [&](const std::string& folder, const std::string& id) {
    return PropagateWithDeadline(ctx, provider, kPropagateCall, "delete", [provider, ctx, folder, id] {
      return provider->DeleteMessage(ctx, folder, id);
    });
  };
  Error err = expunge(source_folder, provider_msgid);
  if (err && Is(err, mailprovider::ErrStaleUIDValidity)) {
    auto now_at = refindAfterRenumbering(ctx, provider, account_id, email_id, message_id, source_folder);
    if (now_at && !*now_at) {
      handle->Release(true);
      return errTargetGone;
    }
    if (now_at) err = expunge((*now_at)->Folder, (*now_at)->MessageID);
  }
  if (err && isSourceFolderGoneErr(err)) {
    std::string renamed = renamedSource(ctx, provider, account_id, source_folder, provider_msgid, "delete", email_id);
    if (!renamed.empty()) err = expunge(renamed, provider_msgid);
  }
  if (!err) dropCopiesTheServerLacks(ctx, provider, account_id, email_id, message_id);
  handle->Release(HealthyAfter(err));
  return err;
}

Result<uint64_t> OperationsService::propagateFlagToServer(const Context& ctx, const std::string& email_id,
                                                          const std::string& flag, bool value) {
  auto e = db::GetEmail(DB(), email_id);
  if (!e) return IsNoRow(e.error()) ? Fail(errTargetGone) : Fail(e.error());
  if (e->UID < 0 || e->ProviderMessageID.empty()) return Fail(errTargetGone);
  auto folder = db::GetFolderByID(DB(), e->FolderID);
  if (!folder) return IsNoRow(folder.error()) ? Fail(errTargetGone) : Fail(folder.error());
  if (flag != "read" && flag != "flagged") return Fail(Errorf("unknown flag kind %s", Quote(flag).c_str()));
  // The row's folder is wrong for the server until its queued move lands,
  // and the same UID there may be another message; not knowing is retried.
  auto open_move = db::OpenMoveSourceRemote(DB(), email_id);
  if (!open_move) return Fail(Wrap("find open move", open_move.error()));
  const std::string where = open_move->empty() ? folder->RemoteName : *open_move;

  auto handle = leaseForPropagation(ctx, e->AccountID, flag == "read" ? "mark_read" : "mark_flagged");
  if (!handle) return Fail(handle.error());
  sync::ProviderPtr provider = handle->Provider;
  const bool read = flag == "read";
  auto mark = [&](const std::string& where, const std::string& id) {
    return runIMAPWithDeadline<uint64_t>(
        ctx, provider, kPropagateCall, read ? "propagate mark_read" : "propagate mark_flagged",
        [provider, ctx, where, id, read, value]() -> Result<uint64_t> {
          if (auto* m = dynamic_cast<mailprovider::modSeqMarker*>(provider.get())) {
            return read ? m->MarkReadModSeq(ctx, where, id, value) : m->MarkFlaggedModSeq(ctx, where, id, value);
          }
          Error err = read ? provider->MarkRead(ctx, where, id, value) : provider->MarkFlagged(ctx, where, id, value);
          if (err) return Fail(err);
          return uint64_t{0};
        },
        errIMAPOpStalled);
  };
  auto done = mark(where, e->ProviderMessageID);
  if (!done && Is(done.error(), mailprovider::ErrStaleUIDValidity)) {
    auto now_at = refindAfterRenumbering(ctx, provider, e->AccountID, email_id, "", where);
    if (now_at && !*now_at) {
      handle->Release(true);
      return Fail(errTargetGone);
    }
    if (now_at) done = mark((*now_at)->Folder, (*now_at)->MessageID);
  }
  handle->Release(HealthyAfter(done ? Error() : done.error()));
  return done;
}

void OperationsService::applyBulkReadLocally(int64_t account_id, const std::vector<std::string>& email_ids,
                                             bool value) {
  if (email_ids.empty()) return;
  const bool cloud = accountCloudMode(account_id);
  for (const auto& id : email_ids) {
    if (Error e = db::SetEmailReadState(DB(), id, value)) {
      Logf("arrive-as-read: set read state %s: %s", id.c_str(), e.Message().c_str());
      continue;
    }
    if (cloud && opts_.Synced) opts_.Synced->enqueueSyncedChange(id, kChangeEmailRead, boolValuePayload(value), false);
  }
}

// ---------------------------------------------------------------- executors

Result<std::optional<mailprovider::MessageLocation>> OperationsService::whereTheServerKeeps(
    const Context& ctx, const db::Operation& op, const db::Folder& target) {
  using Where = std::optional<mailprovider::MessageLocation>;
  auto handle = leaseForPropagation(ctx, op.AccountID, "move");
  if (!handle) return Fail(handle.error());
  auto found = findOnServer(ctx, handle->Provider, op.AccountID, op.EmailID, op.RFCMessageID, op.SourceRemote);
  handle->Release(HealthyAfter(found ? Error() : found.error()));
  if (!found) {
    // Without a Message-ID the row's own address is the best word on it:
    // tried from the folder the move was queued from, where the server
    // refuses it (its folder numbered anew) rather than move another.
    auto e = db::GetEmailWithoutBody(DB(), op.EmailID);
    if (e && TrimSpace(e->MessageID.value_or("")).empty() && TrimSpace(op.RFCMessageID).empty()) {
      return Where(mailprovider::MessageLocation{op.SourceRemote, e->ProviderMessageID});
    }
    return Fail(found.error());
  }
  if (!*found) {
    Logf("drainer: op %s (move): message %s is in no folder on the server any more", op.ID.c_str(),
         op.EmailID.c_str());
    return Fail(errTargetGone);
  }
  if ((*found)->Folder == target.RemoteName) {
    Logf("drainer: op %s (move): message %s is in %s on the server already", op.ID.c_str(), op.EmailID.c_str(),
         Quote(target.RemoteName).c_str());
    recordMovedLocation(op.EmailID, op.AccountID, target, (*found)->MessageID);
    return Where();
  }
  return found;
}


Error OperationsService::runMoveOp(const Context& ctx, const db::Operation& op) {
  if (opts_.CrossDevice) {
    auto [taken, err] = opts_.CrossDevice->routeCloudTriage(op);
    if (taken) return err;
  }
  if (isPlaceholderProviderID(op.ProviderMsgID)) return errTargetGone;
  // The row was given another address since the move was queued (the
  // matching after a sign-in here gave it its first, a move of it landed,
  // its folder was numbered anew): the address the move carries no longer
  // says where the message is. It still stands, so the move goes from
  // where the server keeps it now, and is moot only when no folder holds it.
  bool readdressed = false;
  if (auto e = db::GetEmailWithoutBody(DB(), op.EmailID);
      e && !e->ProviderMessageID.empty() && e->ProviderMessageID != op.ProviderMsgID) {
    readdressed = true;
  }
  auto payload = db::ParseMovePayload(op.Payload);
  if (!payload) return Error::New("bad move payload: not a move payload object");
  if (!payload->TargetFolder.empty()) {
    if (opts_.MoveToNamedFolder) return opts_.MoveToNamedFolder(ctx, op, *payload);
    return runMoveToNamedFolderOp(*this, ctx, op, *payload);
  }
  auto target = resolveOrProvisionFolderType(ctx, op.AccountID, payload->TargetFolderType);
  if (!target) {
    return Errorf("account %lld has no %s folder", static_cast<long long>(op.AccountID),
                  Quote(payload->TargetFolderType).c_str());
  }
  std::string from = op.SourceRemote, at = op.ProviderMsgID;
  if (readdressed) {
    auto where = whereTheServerKeeps(ctx, op, *target);
    if (!where) return where.error();
    if (!*where) return {};  // already where the move takes it
    from = (*where)->Folder;
    at = (*where)->MessageID;
  }
  Error err = propagateMoveToServer(ctx, op.EmailID, op.AccountID, from, at, *target, op.RFCMessageID);
  if (err && isTargetFolderGoneErr(err)) {
    auto pruned = db::DeleteFolderByID(DB(), target->ID);
    if (pruned) {
      Logf(
          "runMoveOp: target %s gone on server — pruned stale local folder (id=%lld, %lld cached email(s)); "
          "retrying",
          Quote(target->RemoteName).c_str(), static_cast<long long>(target->ID), static_cast<long long>(*pruned));
    }
    auto again = resolveOrProvisionFolderType(ctx, op.AccountID, payload->TargetFolderType);
    if (again && again->ID != target->ID) {
      err = propagateMoveToServer(ctx, op.EmailID, op.AccountID, from, at, *again, op.RFCMessageID);
    }
    // Provisioned anew and still refused: waiting makes no folder.
    if (err && isTargetFolderGoneErr(err)) {
      return Wrap("target folder " + Quote(target->RemoteName) + " does not exist", err);
    }
  }
  return err;
}

Result<uint64_t> OperationsService::runFlagOp(const Context& ctx, const db::Operation& op) {
  if (opts_.CrossDevice) {
    auto [taken, err] = opts_.CrossDevice->routeCloudTriage(op);
    if (taken) {
      if (err) return Fail(err);
      return uint64_t{0};
    }
  }
  auto payload = db::ParseSetFlagPayload(op.Payload);
  if (!payload) return Fail(Error::New("bad set_flag payload: not a set_flag payload object"));
  return propagateFlagToServer(ctx, op.EmailID, payload->Flag == "flagged" ? "flagged" : "read", payload->Value);
}

Error OperationsService::runDeleteOp(const Context& ctx, const db::Operation& op) {
  if (opts_.CrossDevice) {
    auto [taken, err] = opts_.CrossDevice->routeCloudTriage(op);
    if (taken) return err;
  }
  if (isPlaceholderProviderID(op.ProviderMsgID)) return errTargetGone;
  return propagateDeleteToServer(ctx, op.EmailID, op.AccountID, op.SourceRemote, op.ProviderMsgID, op.RFCMessageID);
}

Error OperationsService::runBulkFlagOp(const Context& ctx, const db::Operation& op) {
  auto payload = db::ParseBulkFlagPayload(op.Payload);
  if (!payload) return Error::New("bad set_flag_bulk payload: not a bulk flag payload object");
  if (payload->Flag != "seen") return Errorf("unsupported bulk flag %s", Quote(payload->Flag).c_str());
  if (payload->EmailIDs.empty()) return errTargetGone;

  struct FolderWork {
    std::vector<std::string> provider_ids, email_ids;
  };
  std::map<std::string, FolderWork> by_folder;
  std::map<int64_t, std::optional<std::string>> folder_names;
  for (const auto& asked : payload->EmailIDs) {
    // A row the mirror replaced meanwhile: the mark goes to the copy that
    // stands for its message now.
    std::string id = asked;
    auto e = db::GetEmail(DB(), id);
    if (!e && IsNoRow(e.error())) {
      if (auto standing = db::CopyStandingFor(DB(), asked); standing && *standing) {
        id = **standing;
        e = db::GetEmail(DB(), id);
      }
    }
    if (!e || e->IsRead == payload->Value || e->ProviderMessageID.empty() || e->UID < 0) continue;
    // As for a single flag change: a message whose move is still queued is
    // marked in the move's source, where the server has it.
    auto open_move = db::OpenMoveSourceRemote(DB(), id);
    if (!open_move) return Wrap("find open move", open_move.error());
    auto& name = folder_names[e->FolderID];
    if (!name) {
      auto f = db::GetFolderByID(DB(), e->FolderID);
      if (!f) continue;
      name = f->RemoteName;
    }
    auto& work = by_folder[open_move->empty() ? *name : *open_move];
    work.provider_ids.push_back(e->ProviderMessageID);
    work.email_ids.push_back(id);
  }
  if (by_folder.empty()) return errTargetGone;

  auto handle = leaseForPropagation(ctx, op.AccountID, "bulk_read");
  if (!handle) return handle.error();
  sync::ProviderPtr provider = handle->Provider;
  const bool value = payload->Value;
  std::vector<std::string> done_ids;
  for (const auto& [folder, work] : by_folder) {
    std::vector<std::string> ids = work.provider_ids;
    std::string where = folder;
    Error err = PropagateWithDeadline(ctx, provider, kPropagateCall, "mark_read_bulk",
                                      [provider, ctx, where, ids, value]() -> Error {
                                        if (auto* bulk = dynamic_cast<mailprovider::bulkReadMarker*>(provider.get())) {
                                          return bulk->MarkReadBulk(ctx, where, ids, value);
                                        }
                                        for (const auto& id : ids) {
                                          if (Error e = provider->MarkRead(ctx, where, id, value)) return e;
                                        }
                                        return {};
                                      });
    if (err) {
      // A renumbered folder is listed again first; the retry then has the
      // messages' new ids.
      const bool renumbered = Is(err, mailprovider::ErrStaleUIDValidity);
      if (renumbered && opts_.FolderRenumbered) opts_.FolderRenumbered(op.AccountID);
      handle->Release(renumbered);
      applyBulkReadLocally(op.AccountID, done_ids, value);
      return Wrap("bulk mark " + payload->Flag + " in " + Quote(folder), err);
    }
    done_ids.insert(done_ids.end(), work.email_ids.begin(), work.email_ids.end());
  }
  handle->Release(true);
  applyBulkReadLocally(op.AccountID, done_ids, value);
  return {};
}

Error OperationsService::runAppendSentOp(const Context& ctx, const db::Operation& op) {
  auto payload = db::ParseAppendSentPayload(op.Payload);
  if (!payload) return Error::New("bad append_sent payload: not an append_sent payload object");
  if (opts_.CrossDevice && accountCloudMode(op.AccountID)) {
    Files().deleteOutboxRaw(payload->RawRef);
    return {};  // the hub keeps the Sent copy
  }
  if (payload->SentFolder.empty()) return {};
  auto raw = Files().loadOutboxRaw(payload->RawRef);
  if (raw && ((opts_.CarriesNoticeMarkers && opts_.CarriesNoticeMarkers(*raw)) ||
              (opts_.IsNoticeMessageID && opts_.IsNoticeMessageID(op.RFCMessageID)))) {
    Files().deleteOutboxRaw(payload->RawRef);
    return errJoinNoticeRefused;
  }
  // Without its file the copy can only be one that is already in Sent (the
  // file goes once the server has the copy, and a program that ended just
  // then never confirmed it): that is looked for before anything fails.
  if (!raw && op.RFCMessageID.empty()) return Wrap("load pending sent", raw.error());
  auto built = newSendProvider(op.AccountID);
  if (!built) return Wrap("build provider", built.error());
  sync::ProviderPtr provider = *built;
  struct Closer {
    sync::ProviderPtr p;
    ~Closer() { Ignore(p->Close()); }
  } closer{provider};
  if (Error err = sync::connectBounded(ctx, *provider)) return Wrap("connect", err);

  std::string folder = payload->SentFolder, msgid = op.RFCMessageID;
  if (!msgid.empty()) {
    auto found = runIMAPWithDeadline<std::optional<mailprovider::MessageLocation>>(
        ctx, provider, kSentSearch, "appendsent find",
        [provider, ctx, msgid, folder] {
          return provider->FindByRFCMessageID(ctx, msgid, std::vector<std::string>{folder});
        },
        errIMAPOpStalled);
    if (found && *found) {
      Files().deleteOutboxRaw(payload->RawRef);
      return {};
    }
    // Not knowing whether it is there, a copy without its file waits.
    if (!found && !raw) return Wrap("look in Sent for a copy whose file is gone", found.error());
  }
  if (!raw) return Wrap("load pending sent", raw.error());
  std::string bytes = std::move(*raw);
  Error err = runIMAPWithDeadline(
      ctx, provider, kAppendSentCall, "appendsent",
      [provider, ctx, folder, bytes] { return provider->AppendToSent(ctx, folder, bytes); }, errIMAPOpStalled);
  if (err) return err;
  Files().deleteOutboxRaw(payload->RawRef);
  return {};
}

Error OperationsService::runSendOp(const Context& ctx, const db::Operation& op) {
  auto payload = db::ParseSendPayload(op.Payload);
  if (!payload) return Error::New("bad send payload: not a send payload object");
  if (payload->HubHeld) return Error::New(std::string(kHubHeldSendRetry));
  std::vector<std::string> recipients = payload->Recipients.value_or(std::vector<std::string>{});
  if (recipients.empty()) return Error::New("send op: no recipients");
  const std::string& msgid = op.RFCMessageID;
  const std::string& raw_ref = payload->RawRef;

  // An invitation's reply goes out only while the invitation holds the
  // answer it carries, whichever way it came here (its first try, the
  // user's retry, a requeue after a sign-in, a re-arm): an answer its own
  // failure undid is put back as it goes, and one a later answer replaced
  // is never mailed.
  std::string reply_key;
  struct LeaveTurn {
    OperationsService* svc;
    const std::string& key;
    ~LeaveTurn() {
      if (!key.empty()) svc->leaveReplyTurn(key);
    }
  } leave_turn{this, reply_key};
  if (payload->RSVP) {
    const db::SendRSVPRef& ref = *payload->RSVP;
    std::string key = std::to_string(ref.AccountID) + "|" + ref.ICalUID + "|" + ref.RecurrenceID;
    if (!enterReplyTurn(key)) return errWaitingForSend;
    reply_key = std::move(key);
    auto turn = db::TakeRSVPReplyTurn(DB(), op);
    if (!turn) return Wrap("check the invitation's answer", turn.error());
    if (turn->Turn == db::RSVPReplyTurn::kMoot) {
      Logf("send[%lld]: %s: the reply to %s is not mailed \xE2\x80\x94 %s", static_cast<long long>(op.AccountID),
           msgid.c_str(), ref.ICalUID.c_str(), turn->Why.c_str());
      Files().deleteOutboxRaw(raw_ref);
      return errTargetGone;
    }
    if (turn->Turn == db::RSVPReplyTurn::kApplied) {
      Logf("send[%lld]: %s: %s reads %s again as its reply is mailed", static_cast<long long>(op.AccountID),
           msgid.c_str(), ref.ICalUID.c_str(), turn->Ref ? turn->Ref->Partstat.c_str() : ref.Partstat.c_str());
      if (opts_.CalendarRSVPApplied && turn->Ref) opts_.CalendarRSVPApplied(*turn->Ref);
    }
  }

  if (!msgid.empty()) {
    auto delivered = db::SentCopyDelivered(DB(), op.AccountID, msgid);
    if (delivered && *delivered) {
      Files().deleteOutboxRaw(raw_ref);
      emitSent(op.AccountID, msgid, "");
      return {};
    }
  }

  if (opts_.CrossDevice && accountCloudMode(op.AccountID)) {
    if (payload->Structured) {
      if (Error err = opts_.CrossDevice->SendStructuredViaServer(ctx, op.AccountID, msgid, *payload->Structured)) {
        return err;
      }
      recordHubAccepted(op);
      Files().deleteOutboxRaw(raw_ref);
      emitSent(op.AccountID, msgid, "");
      return {};
    }
    // Without its bytes the message cannot go; it must not count as sent.
    auto raw = Files().loadOutboxRaw(raw_ref);
    if (!raw) return Wrap("send: load outbox", raw.error());
    if (Error err = opts_.CrossDevice->SendRawViaServer(op.AccountID, recipients, *raw, msgid, payload->SentFolder,
                                                        payload->RSVP)) {
      return err;
    }
    recordHubAccepted(op);
    // A reply keeps its bytes while the hub may yet report that it could
    // not send it: the hub then drops its copy, and this device, which holds
    // the invitation's answer, sends the reply again with the answer it
    // puts back (the file goes with the row).
    if (!payload->RSVP) Files().deleteOutboxRaw(raw_ref);
    emitSent(op.AccountID, msgid, "");
    return {};
  }

  auto built = newSendProvider(op.AccountID);
  if (!built && Is(built.error(), mailprovider::factory::ErrNoDeviceCredential) && opts_.CrossDevice &&
      opts_.CrossDevice->FetchCloudCredentialIfMissing(op.AccountID)) {
    built = newSendProvider(op.AccountID);
  }
  if (!built) return Wrap("build provider", built.error());
  sync::ProviderPtr provider = *built;
  struct Closer {
    sync::ProviderPtr p;
    ~Closer() { Ignore(p->Close()); }
  } closer{provider};

  if (op.Interrupted) return checkInterruptedSend(ctx, op, *payload, provider);

  auto raw = Files().loadOutboxRaw(raw_ref);
  // A send that was handed to a worker before (a requeue or re-arm after an
  // unclear failure, the user's retry) may already be with the server: look
  // in Sent before sending again, whatever attempts says.
  const bool maybe_sent_before = op.Attempts > 0 || op.Claims > 1 || !raw;
  if (!msgid.empty() && maybe_sent_before) {
    if (Error err = sync::connectBounded(ctx, *provider)) return Wrap("connect", err);
    std::string folder = payload->SentFolder;
    if (folder.empty()) {
      if (auto sent = resolveFolderByType(op.AccountID, "sent")) folder = sent->RemoteName;
    }
    if (!folder.empty()) {
      auto found = runIMAPWithDeadline<std::optional<mailprovider::MessageLocation>>(
          ctx, provider, kSentSearch, "send dup-check",
          [provider, ctx, msgid, folder] {
            return provider->FindByRFCMessageID(ctx, msgid, std::vector<std::string>{folder});
          },
          errIMAPOpStalled);
      if (found && *found) {
        Files().deleteOutboxRaw(raw_ref);
        emitSent(op.AccountID, msgid, "");
        return {};
      }
      // Not knowing whether it went, it waits for the incoming server
      // (away, or busy and asking for later) rather than going a second
      // time.
      if (!found && (awayServer(found.error()) != AwayServer::kNone ||
                     net::attemptEndOf(found.error()) == net::AttemptEnd::kLater)) {
        return found.error();
      }
    }
  }
  if (raw && ((opts_.CarriesNoticeMarkers && opts_.CarriesNoticeMarkers(*raw)) ||
              (opts_.IsNoticeMessageID && opts_.IsNoticeMessageID(msgid)))) {
    Files().deleteOutboxRaw(raw_ref);
    return errJoinNoticeRefused;
  }
  if (!raw) return Wrap("load pending send", raw.error());

  // The request gives up after 120 s of the execution; the wait for it
  // ignores the execution's end so that a message already being handed over
  // is not abandoned mid-way, and stops only at 130 s.
  auto [req_ctx, cancel_req] = WithTimeout(ctx, kSendRequest);
  // Once the whole message is with the mail server, that is on record
  // before its answer is read: a program that ends while the answer is on
  // its way then knows at its next start that the message went out.
  Context send_ctx = smtp::WithDataEndedHook(req_ctx, [db = opts_.DB, id = op.ID, account = op.AccountID, msgid] {
    if (Error e = db::MarkSendDataEnded(*db, id)) {
      Logf("send[%lld]: %s: the message reached the mail server, but the record of it failed: %s",
           static_cast<long long>(account), msgid.c_str(), e.Message().c_str());
    }
  });
  std::string bytes = std::move(*raw);
  Context wait_ctx = WithClock(Context(), ctx.clock());
  auto sent = runIMAPWithDeadline<std::string>(
      wait_ctx, provider, kSendCall, "send message",
      [provider, send_ctx, recipients, bytes, msgid] {
        return provider->SendMessage(send_ctx, recipients, bytes, msgid, "");
      },
      errIMAPOpStalled);
  cancel_req();
  noteOutgoingServer(op.AccountID, sent ? Error() : sent.error());
  if (!sent) {
    if (Is(sent.error(), smtp::ErrDeliveryOutcomeUnknown) || Is(sent.error(), errIMAPOpStalled)) {
      Logf("send[%lld]: %s: outcome unknown: %s", static_cast<long long>(op.AccountID), msgid.c_str(),
           sent.error().Message().c_str());
      // The client's record says the message had gone out whole; a call cut
      // by its bound may have got as far, and is recorded so too.
      AttemptOutcome unknown;
      unknown.protocol = AttemptOutcome::Protocol::kSMTP;
      if (const AttemptOutcome* o = OutcomeOf(sent.error()); o && OutcomeUnknown(*o)) unknown = *o;
      unknown.handed = true;
      return WithOutcome(errSendOutcomeUnknown, std::move(unknown));
    }
    return sent.error();
  }
  // The server took the message. Nothing comes before recording that: from
  // here on the send is sent whatever happens to this process, and the copy
  // for Sent is queued in the same write.
  std::optional<db::Operation> copy = sentCopyOf(op, *payload);
  if (Error e = db::RecordSendAccepted(DB(), op.ID, copy)) {
    Logf("send[%lld]: %s: delivered, but the record of it failed: %s", static_cast<long long>(op.AccountID),
         msgid.c_str(), e.Message().c_str());
    if (copy) {
      if (Error qe = enqueueOp(*copy)) {
        Logf("send[%lld]: delivered but could not queue Sent copy: %s", static_cast<long long>(op.AccountID),
             qe.Message().c_str());
        copy.reset();
      }
    }
  } else if (copy) {
    wake();
  }
  if (!copy) Files().deleteOutboxRaw(raw_ref);
  const std::string& server_id = *sent;
  if (!server_id.empty() && server_id != msgid) {
    if (Error e = db::RepointSentPlaceholder(DB(), op.AccountID, msgid, server_id)) {
      Logf("send[%lld]: repoint sent placeholder: %s", static_cast<long long>(op.AccountID), e.Message().c_str());
    }
  }
  emitSent(op.AccountID, msgid, server_id);
  return {};
}

bool OperationsService::enterReplyTurn(const std::string& key) {
  std::unique_lock lk(replies_mu_);
  // The one holding it is checking its own turn (a moment) or handing its
  // message over (seconds, rarely more); past the wait, the reply is tried
  // again later without spending an attempt.
  if (!replies_cv_.wait_for(lk, kReplyTurnWait, [&] { return !replies_mailing_.contains(key); })) return false;
  replies_mailing_.insert(key);
  return true;
}

void OperationsService::leaveReplyTurn(const std::string& key) {
  {
    std::lock_guard lk(replies_mu_);
    replies_mailing_.erase(key);
  }
  replies_cv_.notify_all();
}

void OperationsService::recordHubAccepted(const db::Operation& op) {
  if (Error e = db::RecordSendAccepted(DB(), op.ID, std::nullopt)) {
    Logf("send[%lld]: %s: the sync server took it, but the record of it failed: %s",
         static_cast<long long>(op.AccountID), op.RFCMessageID.c_str(), e.Message().c_str());
  }
}

std::optional<db::Operation> OperationsService::sentCopyOf(const db::Operation& send,
                                                          const db::SendPayload& payload) const {
  if (payload.SentFolder.empty() || payload.RawRef.empty()) return std::nullopt;
  db::Operation copy;
  copy.EmailID = send.RFCMessageID + ":sent";
  copy.AccountID = send.AccountID;
  copy.Kind = db::kOpAppendSent;
  copy.Payload = db::AppendSentPayloadJSON(payload.SentFolder, payload.RawRef);
  copy.RFCMessageID = send.RFCMessageID;
  return copy;
}

Error OperationsService::checkInterruptedSend(const Context& ctx, const db::Operation& op,
                                              const db::SendPayload& payload, const sync::ProviderPtr& provider) {
  const std::string& msgid = op.RFCMessageID;
  if (op.DataEnded && !msgid.empty()) {
    // The whole message reached the mail server before the program ended:
    // it went out. Its copy for Sent is made now; that copy looks in Sent
    // by Message-ID first and is appended only when it is missing.
    Logf("send[%lld]: %s had reached the mail server whole when the program ended — counted as sent; its copy "
         "goes to Sent unless it is there",
         static_cast<long long>(op.AccountID), msgid.c_str());
    std::optional<db::Operation> copy = sentCopyOf(op, payload);
    if (Error e = db::RecordSendAccepted(DB(), op.ID, copy)) return Wrap("record interrupted send", e);
    if (copy) {
      wake();
    } else {
      Files().deleteOutboxRaw(payload.RawRef);
    }
    emitSent(op.AccountID, msgid, "");
    return {};
  }
  Logf("send[%lld]: %s was being handed over when the program ended — looking in Sent, never sending again",
       static_cast<long long>(op.AccountID), msgid.c_str());
  std::string folder = payload.SentFolder;
  if (folder.empty()) {
    if (auto sent = resolveFolderByType(op.AccountID, "sent")) folder = sent->RemoteName;
  }
  // Nothing to look in: the user decides.
  if (msgid.empty() || folder.empty()) return errSendOutcomeUnknown;
  // A check that cannot run now is tried again later; if it never can, the
  // send still ends as one whose outcome is unknown.
  auto unsure = [](const Error& err) {
    return Error::WithCause(errSendOutcomeUnknown.Message() + " (the Sent check failed: " + err.Message() + ")", err);
  };
  if (Error err = sync::connectBounded(ctx, *provider)) return unsure(Wrap("connect", err));
  auto found = runIMAPWithDeadline<std::optional<mailprovider::MessageLocation>>(
      ctx, provider, kSentSearch, "send interrupted-check",
      [provider, ctx, msgid, folder] {
        return provider->FindByRFCMessageID(ctx, msgid, std::vector<std::string>{folder});
      },
      errIMAPOpStalled);
  if (!found) return unsure(found.error());
  if (!*found) return errSendOutcomeUnknown;
  Files().deleteOutboxRaw(payload.RawRef);
  emitSent(op.AccountID, msgid, "");
  return {};
}

// ---------------------------------------------------------------- queueing

Error OperationsService::enqueueOp(db::Operation op) {
  auto stored = db::AppendOperation(DB(), op);
  if (!stored) {
    Logf("enqueueOp FAILED kind=%s email=%s: %s — change will not propagate", op.Kind.c_str(), op.EmailID.c_str(),
         stored.error().Message().c_str());
    return stored.error();
  }
  wake();
  return {};
}

Error OperationsService::enqueueOutboxOp(const std::string& raw_ref, std::string_view raw, db::Operation op) {
  if (Error err = Files().saveOutboxRaw(raw_ref, raw)) return Wrap("save outbox file", err);
  if (Error err = enqueueOp(std::move(op))) {
    Files().deleteOutboxRaw(raw_ref);
    return err;
  }
  return {};
}

Error OperationsService::enqueueFlagOp(const std::string& email_id, const std::string& flag, bool value) {
  auto e = db::GetEmail(DB(), email_id);
  if (!e) return {};
  const std::string message_id = e->MessageID.value_or("");
  std::string clock;
  if (accountCloudMode(e->AccountID)) {
    if (message_id.empty()) return {};
    if (opts_.Synced) {
      clock = opts_.Synced->enqueueSyncedChange(email_id, flag == "flagged" ? kChangeEmailFlagged : kChangeEmailRead,
                                                boolValuePayload(value), false);
    }
  } else if (e->ProviderMessageID.empty() || e->UID < 0) {
    return {};
  }
  db::Operation op;
  op.EmailID = email_id;
  op.AccountID = e->AccountID;
  op.Kind = db::kOpSetFlag;
  op.Payload = db::SetFlagPayloadJSON(flag, value, clock);
  op.RFCMessageID = message_id;
  return enqueueOp(op);
}

void OperationsService::noteOutgoingServer(int64_t account_id, const Error& err) {
  const AttemptOutcome* o = err ? OutcomeOf(err) : nullptr;
  // Only the SMTP client's record speaks of the outgoing server; a send
  // through a provider's API has none of its own address to tell of.
  if (err && (o == nullptr || o->protocol != AttemptOutcome::Protocol::kSMTP)) return;
  const bool foreign = o != nullptr && o->said == AttemptOutcome::Said::kForeign;
  {
    std::lock_guard lk(outgoing_mu_);
    if (foreign) {
      foreign_outgoing_.insert(account_id);
    } else if (foreign_outgoing_.erase(account_id) == 0) {
      return;
    }
  }
  events::Emitter* ev = Events();
  if (!ev) return;
  Json payload = {{"account_id", account_id}, {"foreign", foreign}};
  if (foreign) {
    payload["error"] = err.Message();
    payload["outcome"] = OutcomeJSON(err);
  }
  ev->Emit("smtp:foreign", payload);
}

void OperationsService::emitSent(int64_t account_id, const std::string& message_id,
                                 const std::string& server_message_id) {
  events::Emitter* ev = Events();
  if (!ev) return;
  Json payload = {{"accountId", account_id}, {"messageId", message_id}};
  if (!server_message_id.empty() && server_message_id != message_id) payload["serverMessageId"] = server_message_id;
  ev->Emit("email:sent", payload);
}

// ---------------------------------------------------------------- failures

Result<OutboxStatusInfo> OperationsService::OutboxStatus() {
  auto c = db::OutboxCounts(DB());
  if (!c) return Fail(c.error());
  return OutboxStatusInfo{c->Pending, c->Inflight, c->Failed};
}

FailedOpInfo OperationsService::opInfo(const db::Operation& op, std::string summary) {
  FailedOpInfo info;
  info.ID = op.ID;
  info.Kind = opKindLabel(op.Kind);
  info.Summary = std::move(summary);
  info.Detail = op.LastError;
  if (auto e = db::GetEmail(DB(), op.EmailID)) {
    info.Subject = e->Subject;
  } else if ((op.Kind == db::kOpSend || op.Kind == db::kOpAppendSent) && !op.RFCMessageID.empty()) {
    // A send's row and its Sent copy's name the Message-ID, not a stored
    // message: the subject is that of the local copy in Sent.
    if (auto copy = db::SentPlaceholderForMessageID(DB(), op.AccountID, op.RFCMessageID); copy && *copy) {
      if (auto e = db::GetEmail(DB(), (*copy)->ID)) info.Subject = e->Subject;
    }
  }
  info.Attempts = op.Attempts;
  if (op.Kind == db::kOpSend) info.MessageID = op.RFCMessageID;
  return info;
}

Result<std::vector<FailedOpInfo>> OperationsService::FailedOperations() {
  auto failed = db::ListAllFailedOperations(DB(), 50);
  if (!failed) return Fail(failed.error());
  std::vector<FailedOpInfo> out;
  out.reserve(failed->size());
  for (const auto& op : *failed) {
    auto reply = op.Kind == db::kOpSend ? db::ParseSendPayload(op.Payload) : std::nullopt;
    if (reply && reply->RSVP) {
      // An invitation's reply: what became of the answer, under the
      // invitation's title (it has no stored message to be named by).
      FailedOpInfo info = opInfo(op, rsvpReplyFailureMessage(reply->RSVP->Summary, op.LastError, op.Outcome));
      if (info.Subject.empty()) info.Subject = reply->RSVP->Summary;
      out.push_back(std::move(info));
      continue;
    }
    out.push_back(opInfo(op, failureMessage(op.Kind, op.LastError, op.Outcome)));
  }
  return out;
}

namespace {

// What the Outbox says of a change or send on its way that waits for no
// server in particular: not tried yet, being tried, or waiting out the
// back-off after a try its server answered otherwise than for good.
std::string onItsWayMessage(const db::Operation& op) {
  const bool send = op.Kind == db::kOpSend;
  if (op.State == db::kOpInflight) {
    if (send && op.DataEnded) return std::string(kAwaitingSendAnswer);
    return send ? "Being sent now." : "Being made on the server now.";
  }
  if (op.LastError.empty()) return send ? "Waiting to be sent." : "Waiting to be made on the server.";
  if (op.LastError == errWaitingForSend.Message()) return "Waiting for its message to be sent first.";
  if (op.LastError == errWaitingForMatch.Message()) {
    return "Waiting for the message to be found on the mail server after the sign-in here.";
  }
  if (std::string later = askedLaterMessage(op.LastError); !later.empty()) return later;
  std::string why = send ? sendTrouble(op.LastError) : changeTrouble(op.LastError);
  if (why.empty()) return "Waiting to try again \xE2\x80\x94 the last try failed.";
  return "Waiting to try again \xE2\x80\x94 " + why + ".";
}

}  // namespace

Result<std::vector<FailedOpInfo>> OperationsService::WaitingOperations() {
  auto waiting = db::ListOpenOperations(DB(), kWaitingListed);
  if (!waiting) return Fail(waiting.error());
  std::vector<FailedOpInfo> out;
  out.reserve(waiting->size());
  for (const auto& op : *waiting) {
    if (op.WaitingServer == 0) {
      FailedOpInfo info = opInfo(op, onItsWayMessage(op));
      info.WaitsFor = op.State == db::kOpPending && !op.LastError.empty() ? "retry" : "queued";
      if (op.State == db::kOpPending && op.NextAttemptAt > op.UpdatedAt) info.RetryAt = op.NextAttemptAt;
      out.push_back(std::move(info));
      continue;
    }
    if (op.WaitingServer == db::kWaitsForSignIn) {
      FailedOpInfo info = opInfo(op, waitingForSignInMessage(op.Kind, op.LastError, op.Outcome));
      info.WaitsFor = "signin";
      out.push_back(std::move(info));
      continue;
    }
    const bool hub = op.WaitingServer == db::kWaitsForSyncServer;
    // A server that answered and asked for a later try: what it said, and
    // (in the page) when the next try is.
    const std::string later = askedLaterMessage(op.LastError, op.Outcome);
    FailedOpInfo info = opInfo(op, !later.empty() ? later
                                                  : waitingForServerMessage(op.Kind, hub ? AwayServer::kSyncServer
                                                                                         : AwayServer::kMailServer));
    info.WaitsFor = hub ? "sync" : "mail";
    if (!later.empty() && op.NextAttemptAt > op.UpdatedAt) info.RetryAt = op.NextAttemptAt;
    out.push_back(std::move(info));
  }
  return out;
}

Result<int64_t> OperationsService::RetryFailedOperations() {
  // What the list of changes that failed shows, and nothing else: a failed
  // send has its own Retry, which warns first when it may have been
  // delivered. Each change goes in the window again as it goes (see
  // applyAgain).
  auto n = db::RequeueFailedChanges(DB());
  if (!n) return Fail(n.error());
  if (*n > 0) {
    wake();
    if (events::Emitter* ev = Events()) ev->Emit("operations:changed", Json{{"retried", *n}});
    Logf("drainer: user retried %lld failed op(s) → pending", static_cast<long long>(*n));
  }
  return *n;
}

Error OperationsService::DismissFailedOperation(const std::string& id) {
  if (TrimSpace(id).empty()) return Error::New("dismiss failed operation: id required");
  auto n = dismissFailedOps(id);
  return n ? Error() : n.error();
}

Result<int64_t> OperationsService::DismissAllFailedOperations() { return dismissFailedOps(""); }

Result<int64_t> OperationsService::dismissFailedOps(const std::string& id) {
  auto taken = db::TakeFailedOperations(DB(), id);
  if (!taken) return Fail(taken.error());
  discardTaken(*taken, "dismiss send");
  int64_t n = static_cast<int64_t>(taken->size());
  if (n > 0) {
    if (events::Emitter* ev = Events()) ev->Emit("operations:changed", Json{{"dismissed", n}});
    Logf("drainer: user dismissed %lld failed op(s)", static_cast<long long>(n));
  }
  return n;
}

void OperationsService::discardTaken(const std::vector<db::Operation>& taken, const char* why) {
  std::vector<db::OpSendRef> sends;
  for (const auto& op : taken) {
    if (op.Kind == db::kOpSend) {
      if (auto p = db::ParseSendPayload(op.Payload); p && !p->RawRef.empty()) Files().deleteOutboxRaw(p->RawRef);
      db::OpSendRef ref{op.AccountID, op.RFCMessageID};
      if (!op.RFCMessageID.empty() && std::find(sends.begin(), sends.end(), ref) == sends.end()) sends.push_back(ref);
    } else if (op.Kind == db::kOpAppendSent) {
      if (auto p = db::ParseAppendSentPayload(op.Payload); p && !p->RawRef.empty()) {
        Files().deleteOutboxRaw(p->RawRef);
      }
    }
  }
  for (const auto& ref : sends) {
    auto removed = db::DiscardUnsentCopy(DB(), ref.AccountID, ref.RFCMessageID);
    if (!removed) {
      Logf("drainer: %s %s: remove unsent copy: %s", why, ref.RFCMessageID.c_str(), removed.error().Message().c_str());
      continue;
    }
    if (opts_.AfterSendDiscarded) opts_.AfterSendDiscarded(ref.RFCMessageID, *removed);
  }
}

void OperationsService::dropHandedReply(const db::Operation& op) {
  // The row is still in flight, where no requeue looks: it goes from there.
  if (Error e = db::DeleteOperation(DB(), op.ID)) {
    Logf("drainer: drop handed reply %s: %s", op.ID.c_str(), e.Message().c_str());
    return;
  }
  discardTaken({op}, "drop handed reply");
}

}  // namespace kestiva::services::operations

#include "core/services/operations/named_folder.h"

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/mailprovider/factory/factory.h"
#include "core/mailprovider/mailprovider.h"
#include "core/services/operations/errors.h"
#include "core/services/operations/service.h"
#include "core/services/sync/conn/deadline.h"

namespace kestiva::services::operations {

namespace {

bool NoSuchFolder(const Error& err) { return Is(err, db::kErrNoRows) || Is(err, kErrNotFound); }

// Runs `work` on a background provider of the account under the provider
// deadline; the lease is handed back healthy exactly when the work
// succeeded. A cloud-synced account has no provider here: the operation is
// moot on this device.
Error WithBackgroundProvider(OperationsService& svc, const Context& ctx, int64_t account_id, const std::string& label,
                             const std::function<Error(const Context&, mailprovider::MailProvider&)>& work) {
  auto [lctx, cancel] = WithTimeout(ctx, kLeaseWait);
  auto handle = svc.acquireProviderBackground(lctx, account_id);
  cancel();
  if (!handle) {
    if (Is(handle.error(), errAccountCloudSynced)) {
      Debugf("propagate %s: account %lld: %s — dropping op (no device provider, no cloud route)", label.c_str(),
             static_cast<long long>(account_id), handle.error().Message().c_str());
      return errTargetGone;
    }
    return handle.error();
  }
  sync::ProviderPtr provider = handle->Provider;
  Error err = sync::runIMAPWithDeadline(
      ctx, provider, kPropagateCall, "propagate " + label, [provider, ctx, work] { return work(ctx, *provider); },
      sync::errIMAPOpStalled);
  handle->Release(!err);
  return err;
}

}  // namespace

Result<db::Folder> ensureLocalMoveFolder(db::Database& db, const db::Account& account, const std::string& name,
                                         bool create) {
  auto found = db::GetFolderByRemoteName(db, account.ID, name);
  if (found) return WithManagedType(db, *found);
  if (!NoSuchFolder(found.error())) return Fail(Wrap("get folder " + Quote(name), found.error()));
  if (!create) {
    return Fail(Error::WithCause(
        errCloudTriageRejected.Message() + ": account " + account.Email + " has no folder " + Quote(name),
        errCloudTriageRejected));
  }
  db::Folder f;
  f.AccountID = account.ID;
  f.RemoteName = name;
  const std::string managed = ManagedFolderType(name);
  f.FolderType = managed.empty() ? "custom" : managed;
  // A label is not a place mail lives in: syncing it would list every
  // labelled message a second time.
  f.IsExcluded = mailprovider::factory::CapabilitiesFor(&account).Labels;
  auto created = db::CreateFolder(db, f);
  if (!created) return Fail(Wrap("create folder " + Quote(name), created.error()));
  return *created;
}

Result<std::string> MoveCreatingManagedFolderPayload(const db::EmailDB& email, const std::string& folder_type,
                                                     bool mark_done, bool awaits_match) {
  const std::string managed = ManagedFolderFor(folder_type).value_or("");
  if ((email.ProviderMessageID.empty() || email.UID < 0) && !awaits_match) {
    return Fail(Errorf("move to %s: no %s folder and the message is not on the server yet", folder_type.c_str(),
                       managed.c_str()));
  }
  db::MovePayload p;
  p.TargetFolderType = folder_type;
  p.MarkDone = mark_done;
  p.TargetFolder = managed;
  p.CreateTarget = true;
  return db::EncodeMovePayload(p);
}

Error runMoveToNamedFolderOp(OperationsService& svc, const Context& ctx, const db::Operation& op,
                             const db::MovePayload& payload) {
  auto account = db::GetAccount(svc.DB(), op.AccountID);
  if (!account) return Errorf("account %lld not found", static_cast<long long>(op.AccountID));
  const std::string& name = payload.TargetFolder;
  // A folder this move creates gets its row only once the server has it:
  // a row made before would take the moves filed meanwhile into a folder
  // the server lacks, which the folder pass then finds gone and prunes,
  // rows and all.
  auto target = ensureLocalMoveFolder(svc.DB(), *account, name, false);
  const bool to_create = !target && payload.CreateTarget && Is(target.error(), errCloudTriageRejected);
  if (!target && !to_create) return target.error();
  // A folder made here for another move that is still to create it may be
  // missing at the server yet: this move makes it as well.
  bool create = payload.CreateTarget;
  if (!create) {
    auto ahead = db::FolderAheadOfServer(svc.DB(), *target);
    create = ahead && *ahead;
  }

  if (create || payload.KeepSource) {
    const std::string provider_id = op.ProviderMsgID;
    const bool label = payload.KeepSource;
    Error err = WithBackgroundProvider(
        svc, ctx, op.AccountID, "move-folder",
        [name, provider_id, create, label](const Context& c, mailprovider::MailProvider& p) -> Error {
          if (create) {
            if (Error e = p.CreateFolder(c, name)) return Wrap("create folder " + Quote(name), e);
          }
          if (label) {
            auto* adder = dynamic_cast<mailprovider::LabelAdder*>(&p);
            if (!adder) return Wrap("add label " + Quote(name), mailprovider::ErrNotSupported);
            if (Error e = adder->AddLabel(c, provider_id, name)) return Wrap("add label " + Quote(name), e);
          }
          return {};
        });
    if (err) return err;
    if (to_create) {
      target = ensureLocalMoveFolder(svc.DB(), *account, name, true);
      if (!target) return target.error();
    }
    if (payload.KeepSource) return {};
  }

  Error err = svc.propagateMoveToServer(ctx, op.EmailID, op.AccountID, op.SourceRemote, op.ProviderMsgID, *target,
                                        op.RFCMessageID);
  if (err && isTargetFolderGoneErr(err)) return Wrap("target folder " + Quote(name) + " does not exist", err);
  return err;
}

}  // namespace kestiva::services::operations

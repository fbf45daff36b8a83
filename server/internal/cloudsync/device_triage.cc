// A device's triage of a message the hub holds: the provider operation is
// queued first, then the hub's copy changes at once; the drainer carries
// the change to the provider later.
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/message_state.h"
#include "core/db/messages/resolve.h"
#include "core/services/send/send.h"
#include "server/internal/cloudsync/device.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

Error applyCloudTriage(services::send::SendService& send, db::Database& d, int64_t account_id,
                       const wire::CloudTriageRequest& req) {
  if (TrimSpace(req.RFCMessageID).empty()) return Error::New("cloud triage: missing rfc message-id");
  auto account = db::GetAccount(d, account_id);
  if (!account) return Wrap("cloud triage: account " + std::to_string(account_id), account.error());
  auto id = db::ResolveEmailIDByMessage(d, account->Email, req.RFCMessageID);
  if (!id) return Wrap("cloud triage resolve", id.error());
  if (!*id) return api::ErrTriageNotYetOnServer;
  auto row = db::GetEmail(d, **id);
  if (!row) return Wrap("cloud triage get email", row.error());
  std::string current;
  if (auto f = db::GetFolderByID(d, row->FolderID)) current = f->RemoteName;
  auto op = [&](const char* kind, std::string payload) {
    db::Operation o;
    o.EmailID = row->ID;
    o.AccountID = account_id;
    o.Kind = kind;
    o.Payload = std::move(payload);
    o.SourceRemote = current;
    o.ProviderMsgID = row->ProviderMessageID;
    o.RFCMessageID = req.RFCMessageID;
    return send.Queue().enqueueOp(std::move(o));
  };
  auto& ops = send.Queue();
  if (req.Kind == "flag") {
    const std::string flag = req.Flag == "flagged" ? "flagged" : "seen";
    if (Error err = op(db::kOpSetFlag, nlohmann::json{{"flag", flag}, {"value", req.Value}}.dump())) {
      return Wrap("cloud triage enqueue flag op", err);
    }
    return flag == "seen" ? db::SetEmailReadState(d, row->ID, req.Value) : db::MarkEmailImportant(d, row->ID, req.Value);
  }
  if (req.Kind == "move") {
    auto target = ops.resolveOrProvisionFolderType(Context::Background(), account_id, req.FolderType);
    if (!target) {
      if (req.MarkDone) return db::MarkEmailDone(d, row->ID);
      return db::MoveEmailToFolderTypeLocal(d, row->ID, req.FolderType);
    }
    if (target->ID != row->FolderID) {
      if (Error err = op(db::kOpMove,
                         nlohmann::json{{"target_folder_type", req.FolderType}, {"mark_done", req.MarkDone}}.dump())) {
        return Wrap("cloud triage enqueue move op", err);
      }
      if (Error err = db::MoveEmailLocal(d, row->ID, target->ID, target->RemoteName)) {
        return Wrap("cloud triage local move", err);
      }
    }
    if (req.MarkDone) Ignore(db::MarkEmailDone(d, row->ID));
    return {};
  }
  if (req.Kind == "delete") {
    if (Error err = op(db::kOpDelete, "{}")) return Wrap("cloud triage enqueue delete op", err);
    auto del = d.Exec("DELETE FROM emails WHERE id = ?", {row->ID});
    return del ? Error() : del.error();
  }
  if (req.Kind == "move_folder") {
    services::send::CloudMoveRequest m{req.RFCMessageID, req.TargetFolder, req.CreateTarget, req.KeepSource};
    return send.applyCloudMoveToFolder(account_id, *row, current, m);
  }
  return Errorf("cloud triage: unknown kind %s", Quote(req.Kind).c_str());
}

Error ApplyTriage(Engine& e, const std::string& user_id, const std::string& address,
                  const wire::CloudTriageRequest& req) {
  auto us = e.getUserSync(user_id);
  if (!us) return us.error();
  auto a = db::GetAccountByEmail(*(*us)->db, address);
  if (!a) return Wrap("triage: account " + Quote(address), a.error());
  Error err = applyCloudTriage(*(*us)->send, *(*us)->db, a->ID, req);
  if (!err || Is(err, api::ErrTriageNotYetOnServer)) return err;
  nlohmann::json detail = {{"kind", req.Kind}, {"error", err.Message()}};
  (*us)->emit("triage_error", "error", address, "triage " + req.Kind + " failed", &detail);
  return err;
}

}  // namespace kestiva::server::cloudsync

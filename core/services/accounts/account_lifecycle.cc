// Deleting, switching off and on, downloading again and moving accounts.
//
// Order matters on delete: the account's background work (detached tasks,
// and the sync engine's seed and history passes) is cancelled and its
// session stopped before any row goes, so that nothing writes rows for the
// account after it is gone; its cached files are removed after the rows,
// so a failed delete never leaves rows pointing at missing files.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/wipes.h"
#include "core/db/attachments/attachments.h"
#include "core/services/accounts/account_service.h"
#include "core/services/detached/detached.h"

namespace kestiva::services::accounts {

namespace {

// The window of a re-download, in days.
constexpr int kResyncWindowDays = 30;

}  // namespace

Result<std::vector<std::string>> AccountService::AccountFiles(int64_t account_id) {
  auto rows = db().Query(
      "SELECT local_path, preview_path FROM attachments WHERE account_id = ? AND "
      "(local_path IS NOT NULL OR preview_path IS NOT NULL)",
      {account_id});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> paths;
  while (rows->Next()) {
    for (int i = 0; i < 2; ++i) {
      if (rows->IsNull(i)) continue;
      std::string p = rows->Text(i);
      // Only files inside the attachment cache are ours to remove.
      if (auto real = db::AttachmentPathInCache(db(), p)) paths.push_back(*real);
    }
  }
  if (Error err = rows->Err()) return Fail(err);
  return paths;
}

void AccountService::RemoveAccountFiles(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (std::remove(p.c_str()) != 0 && errno != ENOENT) {
      Logf("account: remove cached file: %s", std::strerror(errno));
    }
  }
}

Error AccountService::DeleteAccount(int64_t account_id, const std::string& confirmation) {
  auto a = db::GetAccount(db(), account_id);
  if (!a) return Wrap("load account", a.error());
  std::string_view confirm = TrimSpace(confirmation);
  if (confirm != "DELETE" && !EqualFoldASCII(confirm, TrimSpace(a->Email))) {
    return Errorf("confirmation does not match — type \"DELETE\" or the account email (%s) to confirm",
                  a->Email.c_str());
  }
  CancelDetached(AccountScope(account_id));
  if (Sync) {
    Sync->CancelAccountWork(account_id);
    Sync->StopAccount(account_id);
  }
  const bool cloud = a->CloudMode;
  // Listed before the rows go; removed only once they are gone.
  auto files = AccountFiles(account_id);
  if (!files)
    return Errorf("delete account %lld: %s", static_cast<long long>(account_id), files.error().Message().c_str());
  if (Error err = db::DeleteAccountAndData(db(), account_id)) {
    return Wrap("delete account " + std::to_string(account_id), err);
  }
  RemoveAccountFiles(*files);
  if (Sync) Sync->MarkAllViewsDirty();
  EmitRefresh();
  Emit("accounts:changed", Json{{"reason", "deleted"}});
  Logf("account[%lld]: hard-deleted (%s)", static_cast<long long>(account_id), a->Email.c_str());
  if (cloud && CloudAccountDeleted) CloudAccountDeleted(a->Email);

  auto left = db::ListAccounts(db());
  if (!left) {
    Logf("account[%lld]: list accounts after delete: %s", static_cast<long long>(account_id),
         left.error().Message().c_str());
  } else if (left->empty()) {
    auto mark = db::GetAppSetting(db(), kLocalHubAdoptedSetting);
    if (mark && !TrimSpace(mark->value).empty()) {
      if (Error err = db::SetAppSetting(db(), kLocalHubAdoptedSetting, "", false)) {
        Logf("upgrade: could not clear the adoption mark after the last account was deleted: %s",
             err.Message().c_str());
      } else {
        Logf("upgrade: the last account was deleted — the adoption mark of the earlier install's sync server is "
             "cleared (its data is kept)");
      }
    }
  }
  return {};
}

Error AccountService::SetAccountEnabled(int64_t account_id, bool enabled) {
  auto a = db::GetAccount(db(), account_id);
  if (!a) return Wrap("load account", a.error());
  if (auto r =
          db().Exec("UPDATE accounts SET is_active = ?, sync_enabled = ? WHERE id = ?", {enabled, enabled, account_id});
      !r) {
    return Wrap("set account active", r.error());
  }
  if (Sync) {
    if (enabled) {
      Sync->RestartAccount(account_id);
    } else {
      Sync->StopAccount(account_id);
    }
    Sync->MarkAllViewsDirty();
  }
  EmitRefresh();
  Emit("accounts:changed", Json{{"reason", "enabled-toggled"}});
  Logf("account[%lld]: %s (%s)", static_cast<long long>(account_id), enabled ? "enabled" : "disabled (soft-delete)",
       a->Email.c_str());
  return {};
}

Error AccountService::ResyncAccount(int64_t account_id) {
  auto a = db::GetAccount(db(), account_id);
  if (!a) return Wrap("load account", a.error());
  if (!Sync) return Error::New("re-sync unavailable: sync service not wired");
  CancelDetached(AccountScope(account_id));
  Sync->CancelAccountWork(account_id);
  Sync->StopAccount(account_id);
  if (Error err = db::ClearAccountSyncedData(db(), account_id)) {
    return Wrap("clear synced data for account " + std::to_string(account_id), err);
  }
  Sync->MarkAllViewsDirty();
  EmitRefresh();
  Emit("accounts:changed", Json{{"reason", "resync"}});

  // The task holds what it uses, so a late finish after the service is gone
  // touches nothing freed. The seed runs under the task's own context: a
  // delete (or another re-sync) cancels the scope and with it the seed.
  std::shared_ptr<SyncControl> sync = Sync;
  std::shared_ptr<events::Emitter> events = Events;
  GoDetached(AccountScope(account_id), "resync re-download", [sync, events, account_id](const Context& ctx) {
    if (ctx.Done()) return;
    if (Error err = sync->RediscoverFolders(ctx, account_id)) {
      Logf("account[%lld]: re-sync bootstrap: %s", static_cast<long long>(account_id), err.Message().c_str());
      return;
    }
    if (ctx.Done()) {
      Logf("account[%lld]: re-sync stopped before the seed (cancelled)", static_cast<long long>(account_id));
      return;
    }
    if (Error err = sync->SeedHistory(ctx, account_id, kResyncWindowDays)) {
      Logf("account[%lld]: re-sync seed: %s", static_cast<long long>(account_id), err.Message().c_str());
    }
    if (ctx.Done()) return;
    if (events) events->Emit("emails:new", Json{{"refresh", true}});
  });
  Logf("account[%lld]: re-sync started (%s)", static_cast<long long>(account_id), a->Email.c_str());
  return {};
}

Error AccountService::UpdateAccountGroup(int64_t account_id, int64_t group_id) {
  if (Error err = db::UpdateAccountGroup(db(), account_id, group_id)) return err;
  if (Error err = ReconcileGroupSync(account_id)) {
    return Wrap("the account moved, but its cloud sync needs attention", err);
  }
  return {};
}

Error AccountService::BackfillSync() {
  if (!Metasync) return {};
  auto groups = db::ListAccountGroups(db());
  if (!groups) return groups.error();
  for (const auto& g : *groups) Metasync->EnqueueGroupRecord(g.ID, false);
  if (Error err = BackfillAliases()) return err;
  return BackfillComposeSettings();
}

Error AccountService::BackfillAliases() {
  if (!Metasync) return {};
  auto accounts = db::ListAccounts(db());
  if (!accounts) return accounts.error();
  for (const auto& a : *accounts) {
    auto e = db::AccountAliasEntries(db(), a.ID);
    if (!e) continue;  // the next backfill or resend tries this account again
    for (const auto& alias : e->Addresses) EnqueueAliasSync(a.ID, alias, false);
    for (const auto& d : e->Domains) EnqueueAliasSync(a.ID, "@" + d, false);
  }
  return {};
}

Result<bool> AccountService::ResendAccountAliasesOnce() {
  return resendOnce(kAliasResendSetting, [this] { return BackfillAliases(); });
}

}  // namespace kestiva::services::accounts

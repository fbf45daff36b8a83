/*
 * Renames two legacy folders on each account's mail server and brings the local folder rows into
 * line. The start-up pass queues one task per account. Each task checks a preference latch, leases
 * a provider, lists the folders, renames what it finds, and then lists again to add missing rows
 * and ask for a sync. The latch is written last and only if no rename failed, so an interrupted or
 * failed run is repeated at the next start. Errors are logged and never reach the caller.
 */
#include "core/services/send/managed_folders.h"

#include <set>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/accounts/settings.h"
#include "core/mailprovider/factory/factory.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/operations/errors.h"
#include "core/services/sync/conn/deadline.h"

namespace kestiva::services::send {

namespace {

// Longest wait for the lease on a provider; each server call after it has its own limit, kCall.
constexpr Duration kLease = std::chrono::seconds(30);
constexpr Duration kCall = std::chrono::seconds(15);

struct RenamePair {
  const char* legacy;
  const char* current;
};
constexpr RenamePair kPairs[] = {{"TovrinMail/Snoozed", "Kestiva/Snoozed"}, {"TovrinMail/Done", "Kestiva/Done"}};

// True if name is the last part of lower, right after a "/" or ".". An equal string gives false,
// since no separator is left to look at; callers test equality themselves. Both arguments must be
// in lower case.
bool EndsWithUnder(const std::string& lower, const std::string& name) {
  if (lower.size() <= name.size()) return false;
  char sep = lower[lower.size() - name.size() - 1];
  return (sep == '/' || sep == '.') && lower.compare(lower.size() - name.size(), name.size(), name) == 0;
}

Result<std::vector<mailprovider::ProviderFolder>> ListServerFolders(const Context& ctx,
                                                                    const sync::ProviderPtr& provider) {
  // The lambda holds its own copies of provider and ctx, so it does not depend on the locals of
  // this frame.
  return sync::runIMAPWithDeadline<std::vector<mailprovider::ProviderFolder>>(
      ctx, provider, kCall, "propagate list_folders", [provider, ctx] { return provider->ListFolders(ctx); },
      sync::errIMAPOpStalled);
}

}  // namespace

std::string ManagedFoldersLatchKey(int64_t account_id) {
  return "managed_folders_v2_migrated:" + std::to_string(account_id);
}

std::optional<std::string> managedRenameTarget(const std::string& folder, const std::string& legacy_lower,
                                               const std::string& current) {
  std::string lower = ToLowerASCII(folder);
  if (lower == legacy_lower) return current;
  // For "INBOX/TovrinMail/Done" the legacy name is 15 of 21 characters, so the first 6, "INBOX/",
  // are kept and the result is "INBOX/Kestiva/Done". The prefix comes from folder, not lower, to
  // keep its case.
  if (EndsWithUnder(lower, legacy_lower)) return folder.substr(0, folder.size() - legacy_lower.size()) + current;
  return std::nullopt;
}

void MigrateManagedFolders(const Context& ctx, operations::OperationsService& ops, int64_t account_id,
                           const std::function<Error(int64_t account_id)>& trigger_sync) {
  db::Database& db = ops.DB();
  const std::string latch = ManagedFoldersLatchKey(account_id);
  // A latch that cannot be read counts as unset. Running again does no harm, because a folder
  // already renamed no longer matches.
  if (auto p = db::GetPreference(db, latch, std::nullopt); p && p->Value == "1") return;

  auto [lctx, cancel] = WithTimeout(ctx, kLease);
  auto handle = ops.acquireProviderBackground(lctx, account_id);
  // The time limit covers only the wait for the lease; the calls below run under ctx.
  cancel();
  if (!handle) {
    // Both errors mean that this account has no mail session of its own on this device. That is
    // normal, so it goes to the debug log only.
    if (Is(handle.error(), operations::errAccountCloudSynced) ||
        Is(handle.error(), mailprovider::factory::ErrNoDeviceCredential)) {
      Debugf("MigrateManagedFolders account %lld: %s", static_cast<long long>(account_id),
             handle.error().Message().c_str());
    } else {
      Logf("warn: MigrateManagedFolders account %lld: acquire provider: %s", static_cast<long long>(account_id),
           handle.error().Message().c_str());
    }
    return;
  }
  sync::ProviderPtr provider = handle->Provider;
  auto listed = ListServerFolders(ctx, provider);
  if (!listed) {
    Logf("warn: MigrateManagedFolders account %lld: list: %s", static_cast<long long>(account_id),
         listed.error().Message().c_str());
    // From here on, each way out has to release the lease. The argument tells whether the work on
    // the provider went well.
    handle->Release(false);
    return;
  }
  std::set<std::string> names;
  for (const auto& f : *listed) names.insert(ToLowerASCII(f.Name));

  bool renamed = false, failed = false;
  for (const auto& pair : kPairs) {
    const std::string legacy = ToLowerASCII(pair.legacy), current = ToLowerASCII(pair.current);
    std::string from, to;
    // The first match in server order wins, so at most one folder is renamed for each pair.
    for (const auto& f : *listed) {
      if (auto target = managedRenameTarget(f.Name, legacy, pair.current)) {
        from = f.Name;
        to = *target;
        break;
      }
    }
    if (from.empty()) continue;
    bool both = false;
    // The current name is looked for under any parent, not just the one where the legacy folder
    // sits.
    for (const auto& n : names) both = both || n == current || EndsWithUnder(n, current);
    if (both) {
      Logf("MigrateManagedFolders account %lld: both %s and %s exist — leaving legacy in place",
           static_cast<long long>(account_id), Quote(from).c_str(), Quote(to).c_str());
      // Not counted as a failure: the latch can still be set, and the two folders are not looked
      // at again.
      continue;
    }
    Error err = sync::runIMAPWithDeadline(
        ctx, provider, kCall, "propagate rename_folder",
        [provider, ctx, from, to] { return provider->RenameFolder(ctx, from, to); }, sync::errIMAPOpStalled);
    if (err) {
      Logf("warn: MigrateManagedFolders account %lld: rename %s -> %s: %s", static_cast<long long>(account_id),
           Quote(from).c_str(), Quote(to).c_str(), err.Message().c_str());
      // One failed pair does not stop the other, but it keeps the latch unset so that the next
      // start tries again.
      failed = true;
      continue;
    }
    Logf("MigrateManagedFolders account %lld: renamed %s -> %s", static_cast<long long>(account_id),
         Quote(from).c_str(), Quote(to).c_str());
    renamed = true;
  }

  if (renamed) {
    // The server is asked again, so the new rows carry the names it now reports. If this listing
    // fails, no rows are added, but the sync below is still requested.
    if (auto again = ListServerFolders(ctx, provider)) {
      std::set<std::string> have;
      if (auto stored = db::ListFoldersByAccount(db, account_id)) {
        for (const auto& f : *stored) have.insert(f.RemoteName);
      }
      for (const auto& pf : *again) {
        // Skips folders that already have a row, by exact name. Any other folder without a row is
        // added too, not just the renamed ones.
        if (have.contains(pf.Name)) continue;
        db::Folder f;
        f.AccountID = account_id;
        f.RemoteName = pf.Name;
        f.FolderType = mailbox::classifyManagedFolderType(pf.Name);
        if (auto r = db::CreateFolder(db, f); !r) {
          Logf("MigrateManagedFolders account %lld: add folder %s: %s", static_cast<long long>(account_id),
               Quote(pf.Name).c_str(), r.error().Message().c_str());
        }
      }
    }
    if (trigger_sync) {
      if (Error err = trigger_sync(account_id)) {
        Logf("warn: MigrateManagedFolders account %lld: trigger sync: %s", static_cast<long long>(account_id),
             err.Message().c_str());
      }
    }
  }
  if (!failed) {
    if (Error err = db::SetPreference(db, latch, std::nullopt, "1")) {
      Logf("warn: MigrateManagedFolders account %lld: set guard: %s", static_cast<long long>(account_id),
           err.Message().c_str());
    }
  }
  handle->Release(!failed);
}

void MigrateManagedFoldersAtStart(operations::OperationsService& ops, const BackgroundRunner& run,
                                  const std::function<Error(int64_t account_id)>& trigger_sync) {
  auto accounts = db::ListAccounts(ops.DB());
  if (!accounts) {
    Logf("warn: MigrateManagedFolders: list accounts: %s", accounts.error().Message().c_str());
    return;
  }
  for (const auto& a : *accounts) {
    if (a.CloudMode) continue;
    operations::OperationsService* svc = &ops;
    int64_t id = a.ID;
    // The task keeps a bare pointer to ops, which must outlive every task given to run. The
    // account id and trigger_sync are copied.
    run("account:" + std::to_string(id), "migrate managed folders",
        [svc, id, trigger_sync](const Context& ctx) { MigrateManagedFolders(ctx, *svc, id, trigger_sync); });
  }
}

}  // namespace kestiva::services::send

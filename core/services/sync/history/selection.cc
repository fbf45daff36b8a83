// Folder selection in the account settings: the folder list with stored
// counts, and taking a folder out of sync or bringing it back. A folder
// brought back is seeded at once with its default window, on a connection
// of its own, so it fills without waiting for the next pass.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/sqlite/database.h"
#include "core/services/sync/conn/deadline.h"
#include "core/services/sync/history/history.h"
#include "core/services/sync/history/internal.h"

namespace kestiva::services::sync::history {

using internal::ll;
using internal::typeOf;

nlohmann::ordered_json ToJSON(const FolderSettingsRow& r) {
  return nlohmann::ordered_json{{"id", r.ID},
                                {"remote_name", r.RemoteName},
                                {"folder_type", r.FolderType},
                                {"is_excluded", r.IsExcluded},
                                {"total_messages", r.TotalMessages},
                                {"local_email_count", r.LocalEmailCount}};
}

// A failed folder query fails the call, but a failed message count costs just its own row, which
// is then listed with a local count of 0.
Result<std::vector<FolderSettingsRow>> HistoryService::ListAccountFolders(int64_t accountID) {
  auto rows = db::ListFoldersByAccount(db(), accountID);
  if (!rows) return Fail(Wrap("list folders", rows.error()));
  auto rank = [](const db::Folder& f) {
    const std::string t = typeOf(f);
    return t == "inbox" ? 0 : t == "sent" ? 1 : 2;
  };
  // Orders inbox (rank 0) before sent (1) before the rest (2), then by name inside a rank.
  // Archive, Zeta and alpha, all of rank 2, come out in that order, because bytes put Z (90)
  // before a (97).
  std::stable_sort(rows->begin(), rows->end(), [&](const db::Folder& a, const db::Folder& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return a.RemoteName < b.RemoteName;  // byte order: capitals first
  });
  std::vector<FolderSettingsRow> out;
  for (const auto& f : *rows) {
    FolderSettingsRow r{f.ID, f.RemoteName, typeOf(f), f.IsExcluded, f.TotalMessages.value_or(0), 0};
    if (auto n = db::CountEmailsInFolder(db(), f.ID)) {
      r.LocalEmailCount = *n;
    } else {
      Logf("ListAccountFolders: count emails in folder %lld: %s", ll(f.ID), n.error().Message().c_str());
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Writes the flag first and then acts on it, so an error returned after that write leaves the
// folder in its new state. Excluding may delete the local mail. Including starts the hub for a
// cloud account and seeds from the mail server for the others.
Error HistoryService::SetFolderExcluded(int64_t accountID, int64_t folderID, bool excluded, bool deleteLocal) {
  auto folder = db::GetFolderByID(db(), folderID);
  if (!folder) return Wrap("get folder", folder.error());
  // Checked before the first write, so a mismatched pair of ids changes nothing.
  if (folder->AccountID != accountID) {
    return Errorf("folder %lld does not belong to account %lld", ll(folderID), ll(accountID));
  }
  if (Error err = db::UpdateFolderExcluded(db(), folderID, excluded)) return Wrap("update folder excluded", err);
  // Not checked yet: excluding goes on without the account and just skips the hub call, while
  // including cannot do without it and fails further down.
  auto acc = db::GetAccount(db(), accountID);

  if (excluded) {
    if (acc && acc->CloudMode && PostFolderExcluded) {
      if (Error err = PostFolderExcluded(acc->Email, folder->RemoteName, true, deleteLocal)) {
        Logf("SetFolderExcluded: hub stop-sync for folder %s failed: %s", Quote(folder->RemoteName).c_str(),
             err.Message().c_str());
      }
    }
    if (!deleteLocal) return {};
    // Tombstones go with the rows, so other devices drop them too.
    if (auto gone = db::DeleteFolderEmailsForReset(db(), folderID, {}); !gone) {
      return Wrap("delete local emails for folder " + std::to_string(folderID), gone.error());
    }
    return {};
  }

  if (!acc) return Wrap("get account", acc.error());
  if (acc->CloudMode) {
    if (PostFolderExcluded) {
      if (Error err = PostFolderExcluded(acc->Email, folder->RemoteName, false, false)) {
        Logf("SetFolderExcluded: hub start-sync for folder %s failed: %s", Quote(folder->RemoteName).c_str(),
             err.Message().c_str());
      }
    }
    if (sync_.CloudPullNudge) sync_.CloudPullNudge();
    return {};
  }
  auto built = sync_.newProvider(accountID);
  if (!built) return Wrap("build mail provider", built.error());
  ProviderPtr provider = *built;
  const Context ctx = sync_.baseContext();
  if (Error err = connectBounded(ctx, *provider)) {
    // The guard that closes the provider is set up after this point, so a failed connect closes it
    // by hand.
    Ignore(provider->Close());
    return Wrap("provider connect", err);
  }
  // Closes the provider on each return below, after the seed has finished with it.
  struct Close {
    ProviderPtr& p;
    ~Close() { Ignore(p->Close()); }
  } close{provider};
  // The row read at the top predates the flag update, so the seed gets a new copy that carries the
  // stored change.
  auto fresh = db::GetFolderByID(db(), folderID);
  if (!fresh) return Wrap("refresh folder after include", fresh.error());
  SeedOutcome seeded = seedFolders(ctx, provider, *acc, {*fresh}, 0, false, false);
  // A failed seed is logged and the call still succeeds, because the folder is back in sync by its
  // stored flag.
  if (seeded.err) {
    Logf("SetFolderExcluded: re-include seed for folder %lld failed: %s", ll(folderID), seeded.err.Message().c_str());
  }
  return {};
}

}  // namespace kestiva::services::sync::history

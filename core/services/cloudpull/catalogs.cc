// The hub's folder list mirrored for cloud accounts: folder views, totals
// and the per-folder exclude switch work as for other accounts; a switch
// flipped here is sent to the hub, which owns the sync.
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/folders.h"
#include "core/services/cloudpull/internal.h"
#include "core/services/cloudpull/puller.h"
#include "core/services/operations/service.h"

namespace kestiva::services::cloudpull {

namespace {

constexpr Duration kCatalogEvery = std::chrono::minutes(5);

}  // namespace

bool CloudPuller::connected() { return Host->SyncEnabled() && !Host->Bearer().empty() && !Host->BaseURL().empty(); }

std::optional<nlohmann::json> CloudPuller::fetchFolderCatalog(const Context& ctx) {
  if (!connected()) return std::nullopt;
  auto body = Host->Requester()->Get(ctx, "/mail/folders", "");
  if (!body) {
    if (Is(body.error(), hubclient::kErrHubUnreachable)) Host->setReachErr(body.error());
    Logf("cloudpull: folder catalog: %s", body.error().Message().c_str());
    return std::nullopt;
  }
  auto j = ParseJSON(*body);
  if (!j || !j->is_object()) return std::nullopt;
  return *j;
}

void CloudPuller::applyFolderCatalog(const nlohmann::json& catalog, const db::Account& account) {
  auto it = catalog.find(account.Email);
  if (it == catalog.end() || !it->is_array()) return;
  for (const auto& row : *it) {
    if (!row.is_object()) continue;
    const std::string name = Field<std::string>(row, "remote_name");
    if (name.empty()) continue;
    const std::string type = Field<std::string>(row, "folder_type");
    const bool excluded = Field<bool>(row, "is_excluded");
    const int64_t total = Field<int64_t>(row, "total_messages");
    auto local = db::GetFolderByRemoteName(*DB, account.ID, name);
    if (!local) {
      db::Folder f;
      f.AccountID = account.ID;
      f.RemoteName = name;
      f.IsExcluded = excluded;
      if (!type.empty()) f.FolderType = type;
      if (const std::string managed = operations::ManagedFolderType(name); !managed.empty()) f.FolderType = managed;
      if (total > 0) f.TotalMessages = total;
      auto made = db::CreateFolder(*DB, f);
      if (!made) {
        Logf("cloudpull: folder catalog create %s: %s", Quote(name).c_str(), made.error().Message().c_str());
        continue;
      }
      // A merge into a row made meanwhile keeps its flag; the hub's wins.
      if (made->IsExcluded != excluded) Ignore(db::UpdateFolderExcluded(*DB, made->ID, excluded));
      continue;
    }
    if (local->IsExcluded != excluded) {
      if (Error err = db::UpdateFolderExcluded(*DB, local->ID, excluded)) {
        Logf("cloudpull: folder catalog excl %s: %s", Quote(name).c_str(), err.Message().c_str());
      }
    }
    if (Error err = db::UpdateFolderTotalMessages(*DB, local->ID, total)) {
      Logf("cloudpull: folder catalog total %s: %s", Quote(name).c_str(), err.Message().c_str());
    }
  }
}

void CloudPuller::pullFolderCatalogs(const Context& ctx, const std::vector<db::Account>& accounts) {
  if (accounts.empty()) return;
  if (!probeDue(catalogDue.load(), catalogAtNano.load(), kCatalogEvery)) return;
  auto catalog = fetchFolderCatalog(ctx);
  if (!catalog) return;
  catalogDue.store(false);
  catalogAtNano.store(Nanos(clock->Now()));
  for (const auto& a : accounts) applyFolderCatalog(*catalog, a);
}

Error CloudPuller::PostFolderExcluded(const std::string& address, const std::string& remote_name, bool excluded,
                                      bool delete_local) {
  if (!connected()) return {};
  catalogDue.store(true);
  nlohmann::json body{
      {"account", address}, {"remoteName", remote_name}, {"excluded", excluded}, {"deleteLocal", delete_local}};
  auto got = Host->Requester()->Post(Context::Background(), "/mail/folder-excluded", address, body.dump());
  return got ? Error() : got.error();
}

}  // namespace kestiva::services::cloudpull

#include "core/services/sync/history/history.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

// Onboarding and history of the sync engine: seeding a new account,
// widening its history, folder selection, mailbox loads and the download
// status, part of the sync service's face.
void BindHistoryService(shell::Registry& r, const BoundServices& s) {
  using services::sync::history::HistoryService;
  namespace history = services::sync::history;
  HistoryService* h = s.history;
  auto need = [h]() -> Error { return h ? Error() : NotRunning("history"); };
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "SyncService", method, fn); };
  auto page = [](const auto& got) -> Result<Json> {
    if (!got) return Fail(got.error());
    return Json(history::ToJSON(*got));
  };
  bind("InitializeAccountSync", [h, need, page](int64_t account_id) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    return page(h->InitializeAccountSync(account_id));
  });
  bind("BootstrapAccountFolders", [h, need, page](int64_t account_id) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    return page(h->BootstrapAccountFolders(account_id));
  });
  bind("SeedAccountWithWindow",
       [h, need, page](int64_t account_id, int64_t window_days, bool skip_trash_spam) -> Result<Json> {
         if (Error err = need()) return Fail(err);
         return page(h->SeedAccountWithWindow(account_id, static_cast<int>(window_days), skip_trash_spam));
       });
  bind("FinalizeCloudOnboarding", [h, need](int64_t account_id) -> Error {
    if (Error err = need()) return err;
    return h->FinalizeCloudOnboarding(account_id);
  });
  bind("SetOnboardingHistoryCeiling", [h, need](int64_t account_id, int64_t days) -> Error {
    if (Error err = need()) return err;
    return h->SetOnboardingHistoryCeiling(account_id, static_cast<int>(days));
  });
  bind("EstimateExtendCounts", [h, need](int64_t account_id, std::vector<int64_t> windows) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    std::vector<int> w(windows.begin(), windows.end());
    auto [got, err] = h->EstimateExtendCounts(account_id, w);
    if (err) return Fail(err);
    return Json(history::ToJSON(got));
  });
  bind("CancelExtendInitialSync", [s](int64_t account_id) {
    if (s.sync) s.sync->CancelExtendInitialSync(account_id);
  });
  bind("ListAccountFolders", [h, need](int64_t account_id) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    auto got = h->ListAccountFolders(account_id);
    if (!got) return Fail(got.error());
    Json out = Json::array();
    for (const auto& row : *got) out.push_back(Json(history::ToJSON(row)));
    return out;
  });
  bind("SetFolderExcluded",
       [h, need](int64_t account_id, int64_t folder_id, bool excluded, bool delete_local) -> Error {
         if (Error err = need()) return err;
         return h->SetFolderExcluded(account_id, folder_id, excluded, delete_local);
       });
  bind("LoadMailboxRecent", [h, need](int64_t group_id, std::string scope) -> Error {
    if (Error err = need()) return err;
    return h->LoadMailboxRecent(group_id, scope);
  });
  bind("CancelMailboxLoad", [h](int64_t group_id) {
    if (h) h->CancelMailboxLoad(group_id);
  });
  bind("HistoryDownloadStatus", [h, need, page](int64_t group_id) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    return page(h->HistoryDownloadStatus(group_id));
  });
  bind("SetHistoryAutoDownload", [h, need](int64_t group_id, bool enabled) -> Error {
    if (Error err = need()) return err;
    return h->SetHistoryAutoDownload(group_id, enabled);
  });
  bind("GroupHistoryState", [h, need, page](int64_t group_id, std::string scope) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    return page(h->GroupHistoryStateFor(group_id, scope));
  });
  bind("EstimateGroupExtendCounts", [h, need, page](int64_t group_id, std::vector<int64_t> windows) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    std::vector<int> w(windows.begin(), windows.end());
    return page(h->EstimateGroupExtendCounts(group_id, w));
  });
  bind("CancelGroupHistory", [h](int64_t group_id) {
    if (h) h->CancelGroupHistory(group_id);
  });
  bind("ExtendGroupHistory", [h, need, page](int64_t group_id, int64_t budget, std::string scope) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    return page(h->ExtendGroupHistory(group_id, budget, scope));
  });
  bind("RefreshAll", [h, s, need, page]() -> Result<Json> {
    if (Error err = need()) return Fail(err);
    // Under the engine's own context, so shutdown cuts a refresh short.
    return page(h->RefreshAll(s.sync ? s.sync->baseContext() : Context()));
  });
  bind("RecategorizeAccount", [h, need, page](int64_t account_id) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    return page(h->RecategorizeAccount(account_id));
  });
}

}  // namespace kestiva::desktop

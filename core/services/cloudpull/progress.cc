// What the desktop shows of a cloud account's download while the hub
// fetches its history: a 30 s cache of the hub's per-account progress,
// refreshed in the background so that no caller waits on the hub, and the
// summary of the setup screen with what keeps the hub from the mail; and
// the history depth set at the hub.
#include <algorithm>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/folders.h"
#include "core/db/crossdevice/groups.h"
#include "core/services/cloudpull/internal.h"
#include "core/services/cloudpull/puller.h"
#include "core/services/detached/detached.h"
#include "core/services/sync/conn/status.h"

namespace kestiva::services::cloudpull {

namespace {

constexpr Duration kProgressLife = std::chrono::seconds(30);
constexpr Duration kProgressLimit = std::chrono::seconds(5);
constexpr Duration kCeilingLimit = std::chrono::seconds(30);

CloudDownloadProgress ReadProgress(const nlohmann::json& j) {
  CloudDownloadProgress p;
  p.Email = Field<std::string>(j, "email");
  p.WindowDays = Field<int64_t>(j, "window_days");
  p.TargetDays = Field<int64_t>(j, "target_days");
  p.ServerMessageCount = Field<int64_t>(j, "server_message_count");
  p.Complete = Field<bool>(j, "complete");
  p.LastActivity = Field<std::string>(j, "last_activity");
  p.FirstPass = Field<std::string>(j, "first_pass");
  p.FirstPassComplete = Field<bool>(j, "first_pass_complete");
  p.FirstPassAttempts = Field<int64_t>(j, "first_pass_attempts");
  p.FirstPassError = Field<std::string>(j, "first_pass_error");
  p.FirstPassNextRetryAt = Field<std::string>(j, "first_pass_next_retry_at");
  p.FirstPassCompletedAt = Field<std::string>(j, "first_pass_completed_at");
  p.BackfillError = Field<std::string>(j, "backfill_error");
  return p;
}

}  // namespace

nlohmann::json SyncSetupProgressJSON(const SyncSetupProgressInfo& p) {
  nlohmann::json problems = nlohmann::json::array();
  for (const auto& x : p.Problems) problems.push_back({{"email", x.Email}, {"state", x.State}, {"error", x.Error}});
  return nlohmann::json{{"accountsTotal", p.AccountsTotal},   {"accountsReady", p.AccountsReady},
                        {"messagesServer", p.MessagesServer}, {"messagesLocal", p.MessagesLocal},
                        {"complete", p.Complete},             {"serverReachable", p.ServerReachable},
                        {"problems", std::move(problems)}};
}

std::optional<CloudAccountProblem> CloudPuller::cloudAccountProblem(const db::Account& account,
                                                                    const std::optional<CloudDownloadProgress>& p,
                                                                    bool p_current) {
  // A dead sign-in has its own prompt; everything else the hub reports
  // about the account's mail server is told here, once the hub said it
  // since it last went out of reach.
  auto live = CloudAccountHealth(account.Email);
  if (live && live->State == sync::kConnAuthError) return std::nullopt;
  if (live && live->outage != outages_->load()) live.reset();
  if (auto h = CloudSyncHealth(account.Email); h && h->Incident() && h->State != sync::kHealthAuthError) {
    return CloudAccountProblem{account.Email, h->State, !h->LastError.empty() ? h->LastError : live ? live->LastError : ""};
  }
  if (live && live->State == sync::kConnError && !TrimSpace(live->LastError).empty()) {
    return CloudAccountProblem{account.Email, sync::kConnError, live->LastError};
  }
  if (!p_current) return std::nullopt;
  if (p && !p->FirstPassComplete && !TrimSpace(p->FirstPassError).empty()) {
    return CloudAccountProblem{account.Email, sync::kConnError, p->FirstPassError};
  }
  if (p && !p->Complete && !TrimSpace(p->BackfillError).empty()) {
    return CloudAccountProblem{account.Email, "backfill", p->BackfillError};
  }
  return std::nullopt;
}

void CloudPuller::refreshCloudProgress(const Context& parent, const std::shared_ptr<hubclient::CloudHost>& host,
                                       ProgressCache& cache, const std::atomic<uint64_t>& outages) {
  const uint64_t asked_in = outages.load();
  auto [ctx, cancel] = WithTimeout(parent, kProgressLimit);
  auto body = host->Requester()->Get(ctx, "/mail/download-status", "");
  cancel();
  if (!body) {
    if (Is(body.error(), hubclient::kErrHubUnreachable)) host->setReachErr(body.error());
    return;
  }
  auto j = ParseJSON(*body);
  if (!j || !j->is_object()) return;
  std::vector<CloudDownloadProgress> list;
  if (auto it = j->find("accounts"); it != j->end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_object()) list.push_back(ReadProgress(a));
    }
  }
  std::lock_guard lk(cache.mu);
  cache.list = std::move(list);
  cache.outage = asked_in;
}

bool CloudPuller::progressCurrent() {
  std::lock_guard lk(progress_->mu);
  return progress_->outage == outages_->load();
}

std::vector<CloudDownloadProgress> CloudPuller::cachedCloudProgress() {
  std::lock_guard lk(progress_->mu);
  const TimePoint now = clock->Now();
  if (progress_->at != TimePoint{} && now - progress_->at < kProgressLife) return progress_->list;
  progress_->at = now;
  if (!connected()) {
    progress_->list.clear();
    return {};
  }
  // Callers never wait for the hub: the next call after the refresh sees
  // its list. The task holds the host and the cache, not the puller, which
  // may be gone before the hub answers.
  services::GoDetached("global", "cloudpull: download progress",
                       [host = Host, cache = progress_, outages = outages_](const Context& ctx) {
                         refreshCloudProgress(ctx, host, *cache, *outages);
                       });
  return progress_->list;
}

std::optional<CloudDownloadProgress> CloudPuller::ServerDownloadProgress(const std::string& address) {
  if (address.empty()) return std::nullopt;
  for (auto& p : cachedCloudProgress()) {
    if (EqualFoldASCII(p.Email, address)) return p;
  }
  return std::nullopt;
}

SyncSetupProgressInfo CloudPuller::SyncSetupProgress() {
  SyncSetupProgressInfo out;
  if (!DB) return out;
  auto accounts = db::CloudModeAccounts(*DB);
  if (!accounts) return out;
  bool all_complete = !accounts->empty();
  // Progress the hub told before it last went out of reach is where its
  // download stood then, not word from a hub that answers now.
  const bool current = progressCurrent();
  for (const auto& a : *accounts) {
    ++out.AccountsTotal;
    int64_t local = 0;
    if (auto n = db::CountEmailsByAccount(*DB, a.ID)) local = *n;
    auto p = ServerDownloadProgress(a.Email);
    if (auto problem = cloudAccountProblem(a, p, current)) out.Problems.push_back(std::move(*problem));
    if (!p) {
      out.MessagesLocal += local;
      all_complete = false;
      continue;
    }
    out.ServerReachable = out.ServerReachable || current;
    out.MessagesServer += p->ServerMessageCount;
    // This computer also holds what only it has (its own sends waiting for
    // their Sent copy, local drafts): of the hub's messages it holds at
    // most all of them.
    out.MessagesLocal += std::min(local, p->ServerMessageCount);
    if (p->Complete) ++out.AccountsReady;
    else all_complete = false;
  }
  out.Complete = all_complete;
  return out;
}

Error CloudPuller::postCeiling(const std::string& address, const nlohmann::json& body) {
  if (address.empty()) return Error::New("set-backfill-ceiling: account email required");
  if (Host->BaseURL().empty()) return hubclient::kErrHubUnreachable;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kCeilingLimit);
  auto got = Host->Requester()->Post(ctx, "/mail/set-backfill-ceiling", "", body.dump());
  cancel();
  return got ? Error() : got.error();
}

Error CloudPuller::SetBackfillCeiling(const std::string& address, int64_t days) {
  return postCeiling(address, nlohmann::json{{"account", address}, {"days", std::max<int64_t>(days, 0)}});
}

Error CloudPuller::deepenBackfillCeiling(const std::string& address) {
  return postCeiling(address, nlohmann::json{{"account", address}, {"days", 0}, {"deepen", true}});
}

}  // namespace kestiva::services::cloudpull

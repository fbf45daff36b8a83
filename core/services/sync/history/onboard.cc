// Onboarding: folder rows from the server's listing, the first seed, and
// the account's set-up marks.
//
// The seed registers itself as the account's one history run. A newer seed
// cancels it, and the older one still completes the set-up with what it
// stored. A cancel that did not come from a newer seed (the account is being
// deleted or stopped, or the caller's task ended) leaves the account as it
// was: no set-up marks and no session, so a delete that waits for the seed
// finds nothing left to race with.
#include <nlohmann/json.hpp>

#include "core/base/attempt.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/sqlite/database.h"
#include "core/mailprovider/factory/factory.h"
#include "core/services/allowlist/allowlist.h"
#include "core/services/sync/account_hooks.h"
#include "core/services/sync/conn/deadline.h"
#include "core/services/sync/folders/folders.h"
#include "core/services/sync/history/history.h"
#include "core/services/sync/history/internal.h"

namespace kestiva::services::sync::history {

using internal::ll;

namespace {

std::optional<int64_t> parseIdentity(const std::string& s) {
  if (s.empty()) return std::nullopt;
  size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return s[0] == '-' ? -v : v;
}

FolderSummary summary(const db::Folder& f) {
  return FolderSummary{f.ID, f.RemoteName, f.FolderType.value_or(""), f.IsExcluded, f.TotalMessages.value_or(0)};
}

nlohmann::json onboarded(int64_t id) { return nlohmann::json{{"reason", "onboarded"}, {"accountId", id}}; }

}  // namespace

nlohmann::ordered_json ToJSON(const FolderSummary& s) {
  return nlohmann::ordered_json{{"id", s.ID},
                                {"remote_name", s.RemoteName},
                                {"folder_type", s.FolderType},
                                {"is_excluded", s.IsExcluded},
                                {"total_messages", s.TotalMessages}};
}

nlohmann::ordered_json ToJSON(const BootstrapResult& r) {
  nlohmann::ordered_json folders = nlohmann::ordered_json::array();
  for (const auto& f : r.Folders) folders.push_back(ToJSON(f));
  return nlohmann::ordered_json{{"folder_count", r.FolderCount}, {"folders", std::move(folders)}};
}

nlohmann::ordered_json ToJSON(const InitResult& r) {
  nlohmann::ordered_json j{{"folder_count", r.FolderCount}, {"email_count", r.EmailCount}};
  if (!r.TruncatedFolders.empty()) j["truncated_folders"] = r.TruncatedFolders;
  return j;
}

HistoryService::HistoryService(SyncService& sync) : sync_(sync) {}
HistoryService::~HistoryService() = default;

db::Database& HistoryService::db() const { return *sync_.DB; }

bool HistoryService::sleep(const Context& ctx, Duration d) const {
  return seedSleeper ? seedSleeper(ctx, d) : pacingSleep(ctx, d);
}

Sleeper HistoryService::sleeper() const { return seedSleeper ? seedSleeper : Sleeper(pacingSleep); }

void HistoryService::emit(const std::string& name, const nlohmann::json& payload) const { sync_.emit(name, payload); }

// ---- Entry points -----------------------------------------------------------------

// The first sync's calls tell the page when the server stops answering (and
// when it answers again), as the live session's calls do: a set-up that
// stands still is news long before a call's own limit cuts it. When the
// set-up ends, its silence is no longer news: the session that follows has
// a watch of its own.
namespace {
class SetupStallWatch {
 public:
  SetupStallWatch(std::function<void(ServerStall)> tell, const Context& ctx)
      : watch_(std::make_shared<StallWatch>(std::move(tell))), ctx_(WithStallWatch(ctx, watch_)) {}
  ~SetupStallWatch() { watch_->Answered(); }
  const Context& ctx() const { return ctx_; }

 private:
  std::shared_ptr<StallWatch> watch_;
  Context ctx_;
};
}  // namespace

std::function<void(ServerStall)> HistoryService::tellSetupStalled(int64_t accountID) const {
  return [this, accountID](ServerStall stall) { emit("sync:stalled", StallEvent(accountID, stall, " of the set-up")); };
}

Result<InitResult> HistoryService::InitializeAccountSync(int64_t accountID) {
  claimOnboarding(accountID);
  auto acc = db::GetAccount(db(), accountID);
  if (!acc || !acc->CloudMode) {
    SetupStallWatch watch(tellSetupStalled(accountID), sync_.baseContext());
    auto boot = bootstrapAccountFoldersWith(watch.ctx(), accountID, false);
    if (!boot) return Fail(boot.error());
    auto seeded = seedAccountWithWindow(watch.ctx(), accountID, 30, !sync_.IncludeTrashSpam, true);
    if (!seeded) return Fail(seeded.error());
    InitResult out = seeded->result;
    out.FolderCount = boot->FolderCount;
    return out;
  }
  return completeCloudModeOnboarding(*acc, 30);
}

bool HistoryService::claimOnboarding(int64_t accountID) {
  std::lock_guard lk(onboardingMu_);
  return onboarding_.insert(accountID).second;
}

void HistoryService::ResumeIncompleteOnboarding(const Context& ctx) {
  auto pending = db::ListIncompleteSetupAccounts(db());
  if (!pending) {
    Logf("sync: resume onboarding: list accounts: %s", pending.error().Message().c_str());
    return;
  }
  for (const auto& acc : *pending) {
    if (ctx.Done()) return;
    // A hub-synced account is brought up by the hub and the page; an
    // account the user turned off stays off.
    if (!acc.IsActive || acc.CloudMode || !claimOnboarding(acc.ID)) continue;
    Logf("sync[%lld]: set-up did not complete (step %s); resuming onboarding", ll(acc.ID),
         acc.SetupStep.value_or("none").c_str());
    emit("accounts:changed", nlohmann::json{{"reason", "onboarding_resumed"}, {"accountId", acc.ID}});
    SetupStallWatch watch(tellSetupStalled(acc.ID), ctx);
    if (Error err = resumeOnboarding(watch.ctx(), acc)) {
      if (ctx.Done()) return;
      Logf("sync[%lld]: resume onboarding: %s", ll(acc.ID), err.Message().c_str());
      emit("sync:error",
           nlohmann::json{{"account_id", acc.ID}, {"error", err.Message()}, {"outcome", OutcomeJSON(err)}});
    }
  }
}

Error HistoryService::resumeOnboarding(const Context& ctx, const db::Account& account) {
  // The folder rows are all written before the step is recorded, so a
  // bootstrapped account goes straight to its seed.
  bool bootstrapped = account.SetupStep.value_or("") == "folders_bootstrapped";
  if (bootstrapped) {
    auto rows = db::ListFoldersByAccount(db(), account.ID);
    bootstrapped = rows && !rows->empty();
  }
  if (!bootstrapped) {
    if (auto boot = bootstrapAccountFoldersWith(ctx, account.ID, false); !boot) return boot.error();
  }
  auto seeded = seedAccountWithWindow(ctx, account.ID, 30, !sync_.IncludeTrashSpam, true);
  if (!seeded) return seeded.error();
  return {};
}

Result<BootstrapResult> HistoryService::BootstrapAccountFolders(int64_t accountID) {
  return bootstrapAccountFoldersWith(sync_.baseContext(), accountID, false);
}

Result<InitResult> HistoryService::SeedAccountWithWindow(int64_t accountID, int windowDays, bool skipTrashSpam) {
  auto seeded = seedAccountWithWindow(sync_.baseContext(), accountID, windowDays, skipTrashSpam, true);
  if (!seeded) return Fail(seeded.error());
  return seeded->result;
}

Error HistoryService::FinalizeCloudOnboarding(int64_t accountID) {
  auto acc = db::GetAccount(db(), accountID);
  if (!acc) return Wrap("get account", acc.error());
  if (Error err = db::MarkAccountSetupCompleted(db(), accountID)) return Wrap("mark setup completed", err);
  if (sync_.CloudPullNudge) sync_.CloudPullNudge();
  emit("accounts:changed", onboarded(accountID));
  return {};
}

Error HistoryService::SetOnboardingHistoryCeiling(int64_t accountID, int days) {
  auto acc = db::GetAccount(db(), accountID);
  if (!acc) return Wrap("set onboarding history ceiling: get account", acc.error());
  // Ten years or more means everything.
  if (days < 1 || days > 3649) days = 0;
  // A hub-synced account keeps its ceiling on the hub; that client is wired
  // by the cross-device service, which stores it there itself.
  return db::SetAccountBackfillCeiling(db(), accountID, days);
}

// ---- Folder bootstrap ---------------------------------------------------------------

Result<BootstrapResult> HistoryService::bootstrapAccountFoldersWith(const Context& ctx_in, int64_t accountID,
                                                                    bool useLease) {
  const Context ctx = ctx_in;
  auto acc = db::GetAccount(db(), accountID);
  if (!acc) return Fail(Wrap("get account", acc.error()));

  if (acc->CloudMode) {
    // The hub syncs this account: nothing to ask a server; the rows come
    // from the hub's mirror.
    if (sync_.CloudPullNudge) sync_.CloudPullNudge();
    if (Error err = db::UpdateAccountSyncEnabled(db(), accountID, true)) return Fail(Wrap("enable sync", err));
    if (Error err = db::UpdateAccountLastSync(db(), accountID)) {
      Logf("sync: update last_sync (cloud bootstrap): %s", err.Message().c_str());
    }
    if (Error err = db::RaiseAccountHistoryWindow(db(), accountID, 30)) {
      Logf("sync: raise history window (cloud bootstrap) for account %lld: %s", ll(accountID), err.Message().c_str());
    }
    emit("accounts:changed", onboarded(accountID));
    if (Error err = db::UpdateAccountSetupStep(db(), accountID, "folders_bootstrapped")) {
      Logf("sync: update setup_step (cloud bootstrap) for account %lld: %s", ll(accountID), err.Message().c_str());
    }
    auto rows = db::ListFoldersByAccount(db(), accountID);
    if (!rows) return Fail(Wrap("list folders", rows.error()));
    BootstrapResult out;
    out.FolderCount = static_cast<int>(rows->size());
    for (const auto& f : *rows) out.Folders.push_back(summary(f));
    return out;
  }

  ProviderPtr provider;
  std::function<void(bool)> release;
  if (useLease) {
    auto bp = sync_.acquireProviderBackground(ctx, accountID);
    if (!bp) return Fail(bp.error());
    provider = bp->provider;
    release = bp->Done;
  } else {
    auto p = sync_.newProvider(accountID);
    if (!p) return Fail(Wrap("build mail provider", p.error()));
    provider = *p;
    if (Error err = connectBounded(ctx, *provider)) {
      Ignore(provider->Close());
      return Fail(Wrap("provider connect", err));
    }
    release = [provider](bool) { Ignore(provider->Close()); };
  }
  bool healthy = false;
  struct Release {
    std::function<void(bool)>& fn;
    bool& healthy;
    ~Release() { fn(healthy); }
  } guard{release, healthy};

  auto listed = runIMAPWithDeadline<std::vector<mailprovider::ProviderFolder>>(
      ctx, provider, std::chrono::seconds(60), "bootstrap list folders",
      [provider, ctx] { return provider->ListFolders(ctx); }, errIMAPOpStalled);
  if (!listed) return Fail(Wrap("list folders", listed.error()));
  auto rows = bootstrapFolders(*acc, *listed);
  if (!rows) return Fail(Wrap("bootstrap folders", rows.error()));
  noteFirstPassProgress(ctx, static_cast<int64_t>(rows->size()) + 1);
  if (Error err = db::UpdateAccountSetupStep(db(), accountID, "folders_bootstrapped")) {
    Logf("sync: update setup_step for account %lld: %s", ll(accountID), err.Message().c_str());
  }
  healthy = true;
  BootstrapResult out;
  out.FolderCount = static_cast<int>(rows->size());
  for (const auto& f : *rows) out.Folders.push_back(summary(f));
  return out;
}

Result<std::vector<db::Folder>> HistoryService::bootstrapFolders(
    const db::Account& account, const std::vector<mailprovider::ProviderFolder>& folders) {
  const bool labels = mailprovider::factory::CapabilitiesFor(&account).Labels;
  std::vector<db::Folder> out;
  for (const auto& pf : folders) {
    if (!pf.Error.empty()) {
      Logf("sync[%lld]: folder %s reported error during stat: %s", ll(account.ID), Quote(pf.Name).c_str(),
           pf.Error.c_str());
      continue;
    }
    db::Folder row;
    row.AccountID = account.ID;
    row.RemoteName = pf.Name;
    row.FolderType = classifyFolder(pf.Name);
    const std::string& t = *row.FolderType;
    // On a label mailbox these views repeat mail that other folders hold:
    // they start out of sync until the user includes them.
    row.IsExcluded = labels && (t == "custom" || t == "starred" || t == "all_mail" || t == "important");
    row.UIDValidity = parseIdentity(pf.State.Identity);
    if (int64_t next = folders::parseUIDFromProviderID(pf.State.NextCursor); next > 0) row.UIDNextWatermark = next;
    row.TotalMessages = pf.State.MessageCount;
    auto made = db::CreateFolder(db(), row);
    if (!made) {
      auto read = db::GetFolderByRemoteName(db(), account.ID, pf.Name);
      if (!read) return Fail(Wrap("create folder " + Quote(pf.Name), made.error()));
      made = std::move(read);
    }
    out.push_back(std::move(*made));
  }
  return out;
}

// ---- The first seed -----------------------------------------------------------------

namespace {
// Pauses between the rounds of a first sync whose connections were cut.
constexpr Duration kSeedRoundPauses[] = {std::chrono::seconds(5),   std::chrono::seconds(15),
                                         std::chrono::seconds(30),  std::chrono::seconds(60),
                                         std::chrono::seconds(120), std::chrono::seconds(300)};

std::string JoinQuoted(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + Quote(n);
  return out;
}
}  // namespace

Error HistoryService::markSetupComplete(int64_t accountID, bool enableSync) {
  if (enableSync) {
    if (Error err = db::UpdateAccountSyncEnabled(db(), accountID, true)) return Wrap("enable sync", err);
  }
  if (Error err = db::MarkAccountSetupCompleted(db(), accountID)) return Wrap("mark setup completed", err);
  return {};
}

Result<HistoryService::SeedAccountOutcome> HistoryService::seedAccountWithWindow(const Context& parent,
                                                                                 int64_t accountID, int windowDays,
                                                                                 bool skipTrashSpam,
                                                                                 bool startSession,
                                                                                 bool everyFolder) {
  if (windowDays <= 0) return Fail(Errorf("seed account: windowDays must be > 0, got %d", windowDays));
  auto acc = db::GetAccount(db(), accountID);
  if (!acc) return Fail(Wrap("get account", acc.error()));
  if (acc->CloudMode) {
    auto r = completeCloudModeOnboarding(*acc, windowDays);
    if (!r) return Fail(r.error());
    return SeedAccountOutcome{*r, {}};
  }

  auto [ctx, token] = sync_.beginExtend(parent, accountID);
  struct End {
    SyncService& svc;
    int64_t id;
    uint64_t token;
    ~End() { svc.endExtend(id, token); }
  } end{sync_, accountID, token};

  auto rows = db::ListFoldersByAccount(db(), accountID);
  if (!rows) return Fail(Wrap("list folders", rows.error()));

  // Messages a cut connection kept back are fetched again on a new one,
  // after a pause that grows; what was stored stays. The account's live
  // session starts after the first round either way, so new mail flows
  // while the rest comes.
  SeedOutcome seeded;
  int64_t stored = 0;
  for (size_t round = 0;; ++round) {
    auto bp = sync_.acquireProviderBackground(ctx, accountID);
    if (!bp) {
      if (round == 0) return Fail(bp.error());
      seeded.err = bp.error();
    } else {
      seeded = seedFolders(ctx, bp->provider, *acc, *rows, windowDays, skipTrashSpam, true, everyFolder);
      bp->Done(!seeded.err);
    }
    stored += seeded.stored;
    if (!seeded.err || seeded.missingFolders.empty() || ctx.Done() || round >= std::size(kSeedRoundPauses)) break;
    Logf("sync[%lld]: first sync round %zu left %lld message(s) of %s to fetch (%s); trying again in %s",
         ll(accountID), round + 1, ll(seeded.missing), JoinQuoted(seeded.missingFolders).c_str(),
         seeded.err.Message().c_str(), FormatDuration(kSeedRoundPauses[round]).c_str());
    emit("sync:setup_incomplete", nlohmann::json{{"account_id", accountID},
                                                 {"missing", seeded.missing},
                                                 {"folders", seeded.missingFolders},
                                                 {"retrying", true}});
    if (round == 0 && startSession) sync_.startLoop(accountID);
    if (!sleeper()(ctx, kSeedRoundPauses[round])) break;
    if (auto again = db::ListFoldersByAccount(db(), accountID)) *rows = std::move(*again);
  }
  seeded.stored = stored;
  Error partial;
  if (seeded.err) {
    if (Is(seeded.err, kErrCanceled) || Is(seeded.err, kErrDeadlineExceeded)) {
      Logf("sync: SeedAccountWithWindow cancelled for account %lld at %lld messages", ll(accountID), ll(seeded.stored));
    } else {
      Logf("sync: SeedAccountWithWindow partially failed for account %lld (window=%dd): %s", ll(accountID), windowDays,
           seeded.err.Message().c_str());
    }
    partial = seeded.err;
  } else if (ctx.Done()) {
    partial = ctx.Err();
  }

  // Only a newer seed of the same account may cut this one short and still
  // have it bring the account up. Any other end (the account is being
  // deleted or stopped, the caller's task ended) leaves the set-up alone.
  if (ctx.Done() && !sync_.extendSuperseded(accountID, token)) {
    return Fail(Wrap("seed account: stopped before set-up", ctx.Err()));
  }
  if (auto still = db::GetAccount(db(), accountID); !still) {
    return Fail(Wrap("get account", still.error()));
  }

  if (AllowList) {
    if (Error err = AllowList->bootstrapFeedFromInbox(&*acc)) {
      Logf("sync: bootstrap feed-from-inbox for account %lld: %s", ll(accountID), err.Message().c_str());
    }
  }
  if (!seeded.missingFolders.empty() && !ctx.Done()) {
    // The set-up is not complete while its window is not: the page says
    // what is missing, and the next start takes it up again.
    Logf("sync[%lld]: first sync left %lld message(s) of %s unfetched; set-up stays open", ll(accountID),
         ll(seeded.missing), JoinQuoted(seeded.missingFolders).c_str());
    if (Error err = db::UpdateAccountSyncEnabled(db(), accountID, true)) return Fail(Wrap("enable sync", err));
    emit("sync:setup_incomplete", nlohmann::json{{"account_id", accountID},
                                                 {"missing", seeded.missing},
                                                 {"folders", seeded.missingFolders},
                                                 {"retrying", false}});
  } else if (Error err = markSetupComplete(accountID, true)) {
    return Fail(err);
  }
  if (Error err = db::UpdateAccountLastSync(db(), accountID)) {
    Logf("sync: update last_sync: %s", err.Message().c_str());
  }
  if (Error err = db::RaiseAccountHistoryWindow(db(), accountID, windowDays)) {
    Logf("sync: raise history window (seed) for account %lld: %s", ll(accountID), err.Message().c_str());
  }
  // The page's lists are rebuilt with the seeded mail.
  sync_.markDirty(accountID);
  if (startSession) sync_.startLoop(accountID);
  emit("accounts:changed", onboarded(accountID));

  SeedAccountOutcome out;
  out.result.FolderCount = static_cast<int>(rows->size());
  out.result.EmailCount = seeded.stored;
  out.result.TruncatedFolders = std::move(seeded.truncated);
  out.partial = partial;
  return out;
}

Result<InitResult> HistoryService::completeCloudModeOnboarding(const db::Account& account, int windowDays) {
  if (sync_.CloudPullNudge) sync_.CloudPullNudge();
  if (Error err = markSetupComplete(account.ID, true)) return Fail(err);
  if (Error err = db::UpdateAccountLastSync(db(), account.ID)) {
    Logf("sync: update last_sync (cloud onboard): %s", err.Message().c_str());
  }
  if (Error err = db::RaiseAccountHistoryWindow(db(), account.ID, windowDays)) {
    Logf("sync: raise history window (cloud onboard) for account %lld: %s", ll(account.ID), err.Message().c_str());
  }
  emit("accounts:changed", onboarded(account.ID));
  auto rows = db::ListFoldersByAccount(db(), account.ID);
  if (!rows) return Fail(Wrap("list folders", rows.error()));
  InitResult out;
  out.FolderCount = static_cast<int>(rows->size());
  return out;
}

}  // namespace kestiva::services::sync::history

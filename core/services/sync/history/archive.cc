// Archived Gmail mail: a message the user archived has no label left and
// lies only in the all-mail folder, which the first sync leaves out. The
// archive walk goes backwards through that folder with the extension
// engine's step, storing only what the account does not already hold under
// another label, and without a tab. Progress lives in the store: the
// folder's oldest stored message is the next frontier, and its
// history-complete mark ends the walks.
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/sqlite/database.h"
#include "core/services/sync/history/history.h"
#include "core/services/sync/history/internal.h"

namespace kestiva::services::sync::history {

using internal::ll;
using internal::typeOf;

namespace {

constexpr int kArchivePassRung = 3650;
constexpr char kArchiveScope[] = "gmail_archive";

struct archiveLimits {
  historyPacing pacing;
  int steps = 0;
  int64_t messages = 0;
};

// The hub walks in small bites between its other work; the desktop takes
// bigger ones while the user waits for a wider window.
archiveLimits limitsFor(bool unattended) {
  if (unattended) return {unattendedHistoryPacing(), 2, 800};
  return {interactiveHistoryPacing(), 4, 2000};
}

}  // namespace

nlohmann::ordered_json ToJSON(const ArchiveBackfillResult& r) {
  return nlohmann::ordered_json{{"stored", r.Stored}, {"complete", r.Complete}, {"skipped", r.Skipped}};
}

std::optional<db::Folder> HistoryService::accountArchiveSource(int64_t accountID) {
  auto rows = db::ListFoldersByAccount(db(), accountID);
  if (!rows) return std::nullopt;
  for (auto& f : *rows) {
    if (typeOf(f) == "all_mail") return std::move(f);
  }
  return std::nullopt;
}

Result<ArchiveBackfillResult> HistoryService::BackfillArchivePass(const Context& ctx, int64_t accountID) {
  std::optional<db::Folder> source = accountArchiveSource(accountID);
  if (!source) return ArchiveBackfillResult{0, true, true};
  if (source->HistoryComplete) return ArchiveBackfillResult{0, true, false};
  auto acc = db::GetAccount(db(), accountID);
  if (!acc) return Fail(Wrap("archive backfill: get account", acc.error()));
  auto bp = sync_.acquireProviderBackground(ctx, accountID);
  if (!bp) return Fail(Wrap("archive backfill", bp.error()));
  ArchiveBackfillResult out;
  out.Stored = backfillGmailArchive(ctx, bp->provider, *acc, kArchivePassRung);
  std::optional<db::Folder> after = accountArchiveSource(accountID);
  out.Complete = after && after->HistoryComplete;
  // A pass that got nothing while there is more to get and nobody stopped
  // it points at a bad connection: do not hand it to the next user.
  bp->Done(!(out.Stored == 0 && !out.Complete && !ctx.Done()));
  return out;
}

int64_t HistoryService::backfillGmailArchive(const Context& ctx, const ProviderPtr& provider,
                                             const db::Account& account, int rungDays) {
  if (!provider || account.ID == 0 || ctx.Done()) return 0;
  std::optional<db::Folder> source = accountArchiveSource(account.ID);
  if (!source || source->HistoryComplete) return 0;
  archiveLimits limits = limitsFor(sync_.UnattendedSeed);

  const TimePoint now = sync_.clockRef().Now();
  TimePoint frontier = now;
  if (auto o = db::FolderOldestTimestamp(db(), account.ID, source->ID); o && o->Found) frontier = o->Time;
  const TimePoint floor = std::max(now - std::chrono::hours(24) * rungDays, historyFloor(now));

  int64_t stored = 0;
  for (int left = limits.steps;
       left > 0 && !ctx.Done() && stored < limits.messages && !accountFullyComplete(account.ID, kArchiveScope);
       --left) {
    TimePoint since = frontier - std::chrono::hours(24) * accountStepDays(account.ID, limits.pacing.stepBudget);
    if (since < floor) since = floor;
    extendStep step = extendAccountStep(ctx, provider, account, since, stored, kArchiveScope, limits.messages - stored,
                                        limits.pacing);
    stored += step.stored;
    frontier = since;
    if (step.lost || since <= floor) break;
    if (!sleep(ctx, limits.pacing.stepPause)) break;
  }
  if (stored > 0) {
    Logf("sync[%lld]: archive backfill stored %lld message(s) from %s (rung %dd)", ll(account.ID), ll(stored),
         Quote(source->RemoteName).c_str(), rungDays);
  }
  return stored;
}

}  // namespace kestiva::services::sync::history

// Seeding an account's folders: the first sync of a new account, the
// extension of its history window, and the re-inclusion of one folder.
//
// The inbox goes first, so the account's launch catch-up completes and the
// list is readable as soon as the inbox is stored; Sent follows (the
// allow-list needs it), then the rest. Each folder lists the ids of its
// window, keeps the newest up to its cap, fetches them in batches of 500
// and stores each batch at once. In an extension a folder that already
// holds mail is deepened from its floor instead of listed again.
//
// A folder counts as seeded to a window only when it finished without
// error: a stopped or failed folder keeps its old window and floor, so the
// next pass takes it up again instead of skipping mail it never stored.
#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/sqlite/database.h"
#include "core/net/transient.h"
#include "core/services/allowlist/allowlist.h"
#include "core/services/monitoring/monitoring.h"
#include "core/services/sync/conn/deadline.h"
#include "core/services/sync/folders/folders.h"
#include "core/services/sync/history/history.h"
#include "core/services/sync/history/internal.h"

namespace kestiva::services::sync::history {

using internal::ll;
using internal::typeOf;

namespace {

constexpr size_t kSeedFetchBatch = 500;
// Tries of one batch on fresh connections before it counts as missing.
constexpr int kSeedBatchTries = 3;
constexpr Duration kPostSyncHookSpacing = std::chrono::seconds(3);
constexpr Duration kRecoveryGiveUp = std::chrono::seconds(120);
constexpr Duration kRecoveryMaxWait = std::chrono::seconds(60);

}  // namespace

WindowCap seedWindowAndCap(const std::string& type, int window, bool first_sync) {
  WindowCap wc;
  if (type == "sent") {
    wc = {90, 500};
  } else if (type == "inbox" || type == "custom") {
    wc = first_sync ? WindowCap{365, 1000} : WindowCap{30, 200};
  } else {
    wc = {30, 50};
  }
  const bool firstSyncOwn = first_sync && (type == "inbox" || type == "custom");
  if (window > 0 && !firstSyncOwn) {
    if (type == "spam" || type == "junk") {
      wc = {std::min(window, 30), 1000};
    } else {
      wc = {window, 10000};
    }
  }
  return wc;
}

bool seedSkipsFolder(const db::Folder& folder, bool skip_trash_spam, bool first_sync) {
  const std::string t = typeOf(folder);
  if (folder.IsExcluded) return true;
  if (t == "important" || t == "starred" || t == "all_mail") return true;
  if (skip_trash_spam && (t == "trash" || t == "spam")) return true;
  if (first_sync && (t == "junk" || t == "sent" || t == "spam" || t == "trash" || t == "drafts" || t == "archive")) {
    return true;
  }
  return false;
}

std::vector<db::Folder> seedOrder(std::vector<db::Folder> folders) {
  auto rank = [](const db::Folder& f) {
    const std::string t = typeOf(f);
    return t == "inbox" ? 0 : t == "sent" ? 1 : 2;
  };
  std::stable_sort(folders.begin(), folders.end(),
                   [&](const db::Folder& a, const db::Folder& b) { return rank(a) < rank(b); });
  return folders;
}

SeedOutcome HistoryService::seedFolders(const Context& ctx_in, const ProviderPtr& provider, const db::Account& account,
                                        const std::vector<db::Folder>& given, int windowDays, bool skipTrashSpam,
                                        bool firstSync, bool everyFolder) {
  SeedOutcome out;
  seedCompletionDeferral deferral;
  Context ctx = firstSync ? internal::WithDeferral(ctx_in, &deferral) : ctx_in;
  const int64_t id = account.ID;
  const bool unattended = sync_.UnattendedSeed;
  const size_t chunk = unattended ? 100 : 0;
  const Duration chunkPause = unattended ? std::chrono::milliseconds(150) : Duration::zero();
  const Duration folderPause = unattended ? std::chrono::seconds(2) : Duration::zero();

  std::vector<db::Folder> folders = seedOrder(given);

  if (AllowList) {
    if (firstSync) {
      AllowList->bootstrapAllowListFromSentScan(ctx, provider, &account, folders, allowlist::kFirstSyncScan);
    } else if (windowDays > 0) {
      AllowList->bootstrapAllowListFromSentScan(ctx, provider, &account, folders, allowlist::ExtensionScan(windowDays));
    }
  }

  const bool extension = windowDays > 0 && !firstSync;
  // The first sync's own depths and folder choice, unless the window is to
  // hold for every folder.
  const bool firstSyncCaps = firstSync && !everyFolder;
  bool inboxOK = true, inboxSeen = false, catchupDone = false;
  std::optional<TimePoint> lastHook;
  const int budget = reconnectBudget(folders.size());
  int reconnects = 0;
  const bool ranged = dynamic_cast<mailprovider::rangeFetcher*>(provider.get()) != nullptr;

  // After a stalled or dead connection: reconnect within the call's budget.
  // Network outages (resolver, unreachable host) wait with growing pauses
  // and do not spend the budget.
  auto recover = [&](const Error& err) -> bool {
    if (!isStallOrDead(err)) return false;
    Duration wait = std::chrono::seconds(1), waited = Duration::zero();
    while (waited < kRecoveryGiveUp) {
      if (reconnects >= budget || !sleep(ctx, wait)) return false;
      Ignore(provider->Close());
      Error cerr = connectBounded(ctx, *provider);
      if (!cerr) {
        ++reconnects;
        Logf("sync[%lld]: seed reconnected after stall (%d/%d)", ll(id), reconnects, budget);
        return true;
      }
      if (!net::isEnvTransientErr(cerr)) {
        ++reconnects;
        Logf("sync[%lld]: seed reconnect %d/%d after stall failed: %s", ll(id), reconnects, budget,
             cerr.Message().c_str());
        return false;
      }
      Logf("sync[%lld]: seed reconnect held off %s (environment transient, budget untouched at %d/%d): %s", ll(id),
           FormatDuration(wait).c_str(), reconnects, budget, cerr.Message().c_str());
      waited += wait;
      wait = std::min(wait * 2, kRecoveryMaxWait);
    }
    Logf(
        "sync[%lld]: seed giving up this pass after %s of environment failure — resuming from the folder cursor "
        "next pass",
        ll(id), FormatDuration(waited).c_str());
    return false;
  };

  // `covered`: everything of the window is stored (not cut by the cap).
  // `days`: how deep the folder is now known to be seeded; the window
  // unless told otherwise.
  auto finish = [&](const db::Folder& f, bool ok, int64_t floor, bool covered = true, int days = 0) {
    if (typeOf(f) == "inbox" && !ok) inboxOK = false;
    if (ok && covered && extension) {
      if (Error err = db::RaiseFolderSeedWindow(db(), f.ID, days > 0 ? days : windowDays)) {
        Logf("sync[%lld]: record seed window for %s: %s", ll(id), Quote(f.RemoteName).c_str(), err.Message().c_str());
      }
      if (floor > 0) {
        if (Error err = db::LowerFolderOldestUID(db(), f.ID, floor)) {
          Logf("sync[%lld]: record deepen floor for %s: %s", ll(id), Quote(f.RemoteName).c_str(),
               err.Message().c_str());
        }
      }
    }
    if (folderPause > Duration::zero()) Ignore(sleep(ctx, folderPause));
  };

  auto progress = [&](size_t index, const db::Folder& f) {
    if (windowDays <= 0 || !sync_.Events) return;
    emit("extend:progress", nlohmann::json{{"account_id", id},
                                           {"folder_index", index + 1},
                                           {"folder_total", folders.size()},
                                           {"folder_name", f.RemoteName},
                                           {"messages_so_far", out.stored}});
  };

  auto begin = [&](const db::Folder& f) { return Monitor ? Monitor->Begin(id, f.ID, "seed") : monitoring::Recorder{}; };

  for (size_t index = 0; index < folders.size(); ++index) {
    const db::Folder& f = folders[index];
    const std::string type = typeOf(f);
    if (type == "inbox") {
      inboxSeen = true;
    } else if (inboxSeen && !catchupDone && inboxOK) {
      sync_.completeLaunchCatchup(id);
      catchupDone = true;
    }
    if (seedSkipsFolder(f, skipTrashSpam, firstSyncCaps)) continue;
    if (extension && f.SeedWindowDays >= windowDays) continue;
    if (extension && folderHistoryEnded(ctx, provider, account, f)) {
      // Nothing older exists on the server: the wider window is covered.
      finish(f, true, 0);
      continue;
    }
    progress(index, f);
    const WindowCap wc = seedWindowAndCap(type, windowDays, firstSyncCaps);
    monitoring::Recorder rec = begin(f);

    // ---- Deepening from the floor.
    if (ranged && extension && wc.days == windowDays) {
      std::set<int64_t> local;
      if (auto l = db::FolderLocalUIDs(db(), id, f.ID)) {
        local = std::move(*l);
      } else {
        Logf("sync[%lld]: deepen local uids %s: %s", ll(id), Quote(f.RemoteName).c_str(), l.error().Message().c_str());
      }
      if (f.OldestUID.value_or(0) > 0 || !local.empty()) {
        auto seal = deepenSealFloor(ctx, provider, account, windowDays, local, f);
        if (!seal) {
          rec.Err = seal.error();
          rec.Commit();
          Logf("sync[%lld]: deepen seal %s: %s", ll(id), Quote(f.RemoteName).c_str(), seal.error().Message().c_str());
          recover(seal.error());
          finish(f, false, 0);
          continue;
        }
        if (seal->found) {
          DeepenOutcome d = deepenFolder(ctx, provider, account, windowDays, f, seal->floor, chunk, chunkPause, &rec,
                                         recover, [&](int64_t n) {
                                           out.stored += n;
                                           progress(index, f);
                                         });
          rec.Added = d.stored;
          if (d.err) {
            rec.Err = d.err;
            if (!out.err) out.err = d.err;
          }
          rec.Commit();
          if (d.ok && !d.finished) out.truncated.push_back(f.RemoteName);
          // Deepening keeps nothing past the account's ceiling, so a wider
          // window is covered only down to it.
          const int reach = account.BackfillCeilingDays > 0 && account.BackfillCeilingDays < windowDays
                                ? static_cast<int>(account.BackfillCeilingDays)
                                : windowDays;
          finish(f, d.ok && d.finished && !d.err, 0, true, reach);
          continue;
        }
      }
    }

    // ---- Listing the window.
    const int limit = firstSync ? wc.cap + 1 : 0;
    auto listed = runIMAPWithDeadline<Attempted<std::vector<std::string>>>(
        ctx, provider, std::chrono::seconds(60), "seed list " + Quote(f.RemoteName),
        [snooze = sleeper(), ctx, provider, name = f.RemoteName, days = wc.days, limit,
         id]() -> Result<Attempted<std::vector<std::string>>> {
          auto r = seedFolderListRecentLimitedWithRetry(ctx, provider, name, days, limit, id, snooze);
          if (r.err) return Fail(r.err);
          return r;
        },
        errIMAPOpStalled);
    if (!listed) {
      rec.Err = listed.error();
      rec.Commit();
      Logf("sync[%lld]: seed %s: %s", ll(id), Quote(f.RemoteName).c_str(), listed.error().Message().c_str());
      // A folder the connection broke off in is not seeded; one the server
      // refuses to list is left to the passes.
      if (isStallOrDead(listed.error())) {
        out.missingFolders.push_back(f.RemoteName);
        if (!out.err) out.err = listed.error();
      }
      recover(listed.error());
      finish(f, false, 0);
      continue;
    }
    rec.Attempts = listed->attempts;
    std::vector<std::string> ids = std::move(listed->value);
    noteFirstPassProgress(ctx, static_cast<int64_t>(ids.size()) + 1);
    if (ids.empty()) {
      rec.Commit();
      if (extension && wc.days >= 3650) {
        if (Error err = db::MarkFolderHistoryComplete(db(), id, f.ID)) {
          Logf("sync[%lld]: mark history complete %s: %s", ll(id), Quote(f.RemoteName).c_str(), err.Message().c_str());
        }
      }
      finish(f, true, 0);
      continue;
    }
    bool covered = true;
    if (ids.size() > static_cast<size_t>(wc.cap)) {
      covered = false;
      const bool firstSyncOwn = firstSyncCaps && (type == "inbox" || type == "custom");
      if (windowDays > 0 && !firstSyncOwn) out.truncated.push_back(f.RemoteName);
      std::stable_sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
        return folders::parseUIDFromProviderID(a) > folders::parseUIDFromProviderID(b);
      });
      ids.resize(wc.cap);
    }
    int64_t lowest = 0;
    for (const auto& pid : ids) {
      int64_t uid = folders::parseUIDFromProviderID(pid);
      if (uid > 0 && (lowest == 0 || uid < lowest)) lowest = uid;
    }
    // A first sync taken up again after a crash keeps what it stored then
    // and fetches only the rest; the stored ones still count for the cursor.
    int64_t storedHighest = 0;
    if (firstSync) {
      if (auto l = db::FolderLocalUIDs(db(), id, f.ID); l && !l->empty()) {
        std::vector<std::string> rest;
        for (auto& pid : ids) {
          const int64_t uid = folders::parseUIDFromProviderID(pid);
          if (uid > 0 && l->count(uid)) {
            storedHighest = std::max(storedHighest, uid);
          } else {
            rest.push_back(std::move(pid));
          }
        }
        ids = std::move(rest);
      }
    }

    // ---- Fetching and storing.
    bool ok = true;
    int attempts = 0;
    int64_t total = 0, highest = 0;
    Error lastFetchErr;
    struct BatchFetch {
      Error err;
      bool cut = false;
      int attempts = 0;
      Messages got;
    };
    auto fetchBatch = [&ctx, &provider, name = f.RemoteName, id, snooze = sleeper(), &ids](size_t start) -> BatchFetch {
      const size_t end = std::min(ids.size(), start + kSeedFetchBatch);
      auto batchIDs = std::make_shared<std::vector<std::string>>(ids.begin() + start, ids.begin() + end);
      const std::string span = "[" + std::to_string(start) + "-" + std::to_string(end) + "]";
      auto fetched = std::make_shared<Attempted<Messages>>();
      BatchFetch b;
      b.err = runIMAPWithDeadline(
          ctx, provider, std::chrono::seconds(120), "seed fetch " + Quote(name) + " " + span,
          [snooze, ctx, provider, name, batchIDs, fetched, id]() -> Error {
            *fetched = seedFolderFetchWithRetry(ctx, provider, name, *batchIDs, id, snooze);
            return fetched->err;
          },
          errIMAPOpStalled);
      // A call cut off by its deadline keeps running on its own task: its
      // slot is not read.
      b.cut = b.err && !fetched->err;
      if (!b.cut) b.got = std::move(fetched->value);
      b.attempts = b.cut ? 1 : fetched->attempts;
      return b;
    };
    // While a first sync stores one batch the next is already on its way:
    // its storing defers thread completion, so it never uses the connection
    // the fetch runs on.
    std::future<BatchFetch> ahead;
    // A batch whose fetch failed is fetched again on the new connection; one
    // that still fails counts as missing, and the folder as not seeded.
    int batchTries = 0;
    size_t missing = 0;
    for (size_t start = 0; start < ids.size();) {
      const size_t end = std::min(ids.size(), start + kSeedFetchBatch);
      const std::string span = "[" + std::to_string(start) + "-" + std::to_string(end) + "]";
      BatchFetch b = ahead.valid() ? ahead.get() : fetchBatch(start);
      const Error ferr = b.err;
      Messages got = std::move(b.got);
      attempts += b.attempts;
      bool reconnected = false;
      bool again = false;
      if (ferr) {
        lastFetchErr = ferr;
        Logf("sync[%lld]: seed fetch %s batch %s (%zu msgs): %s", ll(id), Quote(f.RemoteName).c_str(), span.c_str(),
             end - start, ferr.Message().c_str());
        reconnected = recover(ferr);
        again = reconnected && ++batchTries <= kSeedBatchTries && got.size() < end - start;
        if (!again) {
          ok = false;
          if (got.size() < end - start) missing += end - start - got.size();
        }
      } else {
        noteFirstPassProgress(ctx, static_cast<int64_t>(got.size()) + 1);
      }
      if (!got.empty()) {
        if (!ferr && end < ids.size() && internal::DeferralOf(ctx)) {
          try {
            ahead = std::async(std::launch::async, fetchBatch, end);
          } catch (const std::system_error& e) {
            // No thread to spare: the next batch is fetched after this one.
            Logf("sync[%lld]: seed fetch ahead: %s", ll(id), e.what());
          }
        }
        PersistOutcome p = seedPersistChunked(ctx, provider, account, std::move(got), f, chunk, chunkPause);
        total += p.stored;
        out.stored += p.stored;
        highest = std::max(highest, p.highestUID);
        if (p.err) {
          rec.Err = p.err;
          if (!out.err) out.err = p.err;
          Logf("sync[%lld]: seed upsert for %s: %s", ll(id), Quote(f.RemoteName).c_str(), p.err.Message().c_str());
          ok = false;
          break;
        }
        progress(index, f);
      } else if (ferr && !reconnected) {
        // Nothing more comes over this connection: the rest is missing.
        missing += ids.size() - end;
        break;
      }
      if (again) continue;
      batchTries = 0;
      start = end;
    }
    if (missing > 0) {
      out.missing += static_cast<int64_t>(missing);
      out.missingFolders.push_back(f.RemoteName);
      // Part of the folder stored is not the folder seeded.
      if (!out.err) out.err = lastFetchErr ? lastFetchErr : Errorf("%zu message(s) not fetched", missing);
    }
    // A batch fetched ahead of a failed store is not stored; the connection
    // is free again only once its fetch has ended.
    if (ahead.valid()) attempts += ahead.get().attempts;
    rec.Attempts += attempts;
    if (storedHighest > highest) {
      highest = storedHighest;
      if (total == 0) {
        if (Error err = db::UpdateFolderSyncState(db(), f.ID, highest, f.UIDValidity.value_or(0))) {
          Logf("sync[%lld]: update folder state for %s: %s", ll(id), Quote(f.RemoteName).c_str(),
               err.Message().c_str());
        }
      }
    }

    if (total == 0) {
      if (lastFetchErr) {
        rec.Err = lastFetchErr;
        Logf("sync[%lld]: seed fetch %s stored nothing: %s", ll(id), Quote(f.RemoteName).c_str(),
             lastFetchErr.Message().c_str());
        if (!out.err) out.err = lastFetchErr;
      }
      rec.Commit();
      finish(f, ok, lowest, covered);
      continue;
    }
    if (highest > 0) {
      if (Error err = db::UpdateFolderSyncState(db(), f.ID, highest, f.UIDValidity.value_or(0))) {
        Logf("sync[%lld]: update folder state for %s: %s", ll(id), Quote(f.RemoteName).c_str(), err.Message().c_str());
      }
    }
    rec.Added = total;
    rec.LastUID = highest;
    rec.UIDValidity = f.UIDValidity;
    rec.Commit();
    if (type == "sent" && AllowList) {
      auto grown = AllowList->bootstrapAllowListFromSent(&account);
      if (!grown) {
        Logf("sync[%lld]: bootstrap allow-list from Sent: %s", ll(id), grown.error().Message().c_str());
      } else {
        AllowList->refileForAllowlistGrowth(&account, *grown);
      }
      AllowList->autoDiscoverDisplayName(id);
    }
    finish(f, ok, lowest, covered);
    if (firstSync && sync_.PostSyncHook) {
      TimePoint now = sync_.clockRef().Now();
      if (!lastHook || now - *lastHook >= kPostSyncHookSpacing) {
        sync_.PostSyncHook(id);
        lastHook = now;
      }
    }
  }

  if (!ctx.Done() && !catchupDone && inboxSeen && inboxOK) sync_.completeLaunchCatchup(id);
  if (firstSync) runDeferredSeedCompletion(ctx, provider, account, &deferral);
  return out;
}

}  // namespace kestiva::services::sync::history

// The backwards walk through an account's older mail, for every account of
// a group at once.
//
// Each account walks back in date windows ("steps") from the newest of its
// folders' oldest stored messages. A step lists each folder's ids in the
// window, drops what is stored already, fetches the rest in pages and
// stores them through the short ingest path (no notices, no arrival steps:
// this is old mail). A folder whose server holds nothing older than the
// window is latched complete. Nothing else remembers progress: a run that
// stops for any reason resumes from the stored mail next time.
//
// One history pass per account runs at a time (the sync service's slot):
// an interactive run stops an unattended one, an unattended run leaves an
// account with a pass running alone.
#include <date/date.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/db/messages/emails.h"
#include "core/db/sqlite/database.h"
#include "core/db/sqlite/store_util.h"
#include "core/services/ingest/batch/batch.h"
#include "core/services/sync/conn/deadline.h"
#include "core/services/sync/folders/folders.h"
#include "core/services/sync/history/history.h"
#include "core/services/sync/history/internal.h"

namespace kestiva::services::sync::history {

using internal::ll;
using internal::typeOf;

namespace {

constexpr int kDefaultStepBudget = 1500;
constexpr int kDefaultFetchPage = 1000;
constexpr int kStepLimit = 500;
constexpr int kMaxConnLosses = 5;
constexpr Duration kReconnectWait = std::chrono::seconds(3);
constexpr Duration kListLimit = std::chrono::seconds(60);
constexpr int64_t kUnlimitedBudget = int64_t{1} << 30;
constexpr int kUnlimitedAccountBudget = 1500;
// The messages one step of a download of all older mail aims at. Every
// step costs the server a listing, an end-of-history probe (each with its
// own SELECT) and a first fetch, about a second on a 10,000-message
// maildir whatever the step holds: steps of 1,500 spent most of a
// download's time there. The pages within a step stay at fetchPage.
constexpr int kEverythingStepBudget = 20000;
constexpr Duration kAutoExtendSpacing = std::chrono::minutes(15);

bool isInboxFolder(const db::Folder& f) { return typeOf(f) == "inbox" || f.RemoteName == "INBOX"; }

// Inbox folders first, all-mail folders last, the store's order otherwise.
std::vector<db::Folder> stepOrder(std::vector<db::Folder> folders) {
  auto rank = [](const db::Folder& f) { return isInboxFolder(f) ? 0 : typeOf(f) == "all_mail" ? 2 : 1; };
  std::stable_sort(folders.begin(), folders.end(),
                   [&](const db::Folder& a, const db::Folder& b) { return rank(a) < rank(b); });
  return folders;
}

int stepLimit(const historyPacing& p) { return p.maxSteps >= 1 && p.maxSteps < kStepLimit ? p.maxSteps : kStepLimit; }

}  // namespace

historyPacing interactiveHistoryPacing() {
  historyPacing p;
  p.stepBudget = 1500;
  p.fetchPage = 1000;
  p.maxSteps = 500;
  p.emitProgress = true;
  return p;
}

historyPacing unattendedHistoryPacing() {
  historyPacing p;
  p.auto_ = true;
  p.stepBudget = 400;
  p.fetchPage = 200;
  p.listCap = 800;
  p.maxSteps = 3;
  p.writeChunk = 100;
  p.writeYield = std::chrono::milliseconds(150);
  p.stepPause = std::chrono::seconds(2);
  p.probeWhenEmptyOnly = true;
  return p;
}

int stepDaysFor(const std::optional<db::MessageStats>& stats, int stepBudget) {
  if (!stats || stats->Count <= 0 || stats->Oldest == TimePoint{} || stats->Newest <= stats->Oldest) return 456;
  const double span = std::chrono::duration<double, std::ratio<3600>>(stats->Newest - stats->Oldest).count() / 24.0;
  const double rate = static_cast<double>(stats->Count) / std::max(span, 1.0);
  const int budget = stepBudget <= 0 ? kDefaultStepBudget : stepBudget;
  const double days = std::trunc(budget / rate);
  return static_cast<int>(std::clamp(days, 7.0, 1825.0));
}

TimePoint historyFloor(TimePoint now) {
  const auto day = date::floor<date::days>(now);
  date::year_month_day ymd{day};
  ymd -= date::years(25);
  if (!ymd.ok()) ymd = ymd.year() / ymd.month() / date::last;  // 29 February
  return date::sys_days(ymd) + (now - day);
}

bool imapFatal(const Context& ctx, const Error& err) {
  return ctx.Done() || (err && (isConnClosedErr(err) || Is(err, errIMAPOpStalled)));
}

// ---- Facts read from the store -----------------------------------------------------

bool HistoryService::accountFullyComplete(int64_t accountID, const std::string& scope) {
  return accountHistoryFacts(accountID, scope).Complete;
}

std::optional<TimePoint> HistoryService::accountFrontier(int64_t accountID, const std::string& scope) {
  // Per open folder, how far back it is stored without a hole: its covered
  // part where one is known, else its oldest stored message. The walk goes
  // on from the newest of these.
  auto rows = db::ListFoldersByAccount(db(), accountID);
  if (!rows) return std::nullopt;
  std::optional<TimePoint> frontier;
  for (const auto& folder : *rows) {
    if (!folderInScope(folder, scope) || folder.HistoryComplete) continue;
    auto oldest = db::FolderOldestTimestamp(db(), accountID, folder.ID);
    if (!oldest || !oldest->Found) continue;
    TimePoint reach = oldest->Time;
    if (auto covered = db::FolderHistoryCoveredSince(db(), folder.ID); covered && *covered) reach = **covered;
    if (!frontier || reach > *frontier) frontier = reach;
  }
  return frontier;
}

int HistoryService::accountStepDays(int64_t accountID, int stepBudget) {
  auto stats = db::AccountMessageStats(db(), accountID);
  return stepDaysFor(stats ? std::optional<db::MessageStats>(*stats) : std::nullopt, stepBudget);
}

void HistoryService::emitExtendPhase(const db::Account& account, const std::string& phase, int attempt,
                                     historyPacing pacing) {
  if (!pacing.emitProgress || !sync_.Events || account.ID == 0) return;
  emit("extend:progress",
       nlohmann::json{{"account_id", account.ID}, {"email", account.Email}, {"phase", phase}, {"attempt", attempt}});
}

// ---- The group and the account runs -------------------------------------------------

Result<InitResult> HistoryService::ExtendGroupHistory(int64_t groupID, int64_t budget, const std::string& scope) {
  downloadRecord r;
  r.budget = budget <= 0 || budget >= kUnlimitedBudget ? 0 : budget;
  r.scope = scope.empty() ? "inbox" : scope;
  return runDownload(groupID, std::move(r), Context());
}

// ---- The user's download, kept on record ------------------------------------------

namespace {

std::string downloadKey(int64_t groupID) { return "history.download." + std::to_string(groupID); }

}  // namespace

std::optional<HistoryService::downloadRecord> HistoryService::readDownload(int64_t groupID) {
  auto v = db::GetAppSetting(db(), downloadKey(groupID));
  if (!v || v->value.empty()) return std::nullopt;
  // "<run>|<budget>|<stored>|<scope>"
  std::vector<std::string> parts;
  std::string_view rest = v->value;
  for (int i = 0; i < 3; ++i) {
    size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    parts.emplace_back(rest.substr(0, bar));
    rest.remove_prefix(bar + 1);
  }
  downloadRecord r;
  r.run = parts[0];
  r.budget = std::atoll(parts[1].c_str());
  r.stored = std::atoll(parts[2].c_str());
  r.scope = std::string(rest);
  if (r.run.empty() || r.budget < 0 || r.stored < 0 || r.scope.empty()) return std::nullopt;
  return r;
}

void HistoryService::writeDownload(int64_t groupID, const downloadRecord& r) {
  const std::string value = r.run + "|" + std::to_string(r.budget) + "|" + std::to_string(r.stored) + "|" + r.scope;
  if (Error err = db::SetAppSetting(db(), downloadKey(groupID), value, false)) {
    Logf("history download of group %lld: record it: %s", ll(groupID), err.Message().c_str());
  }
}

Result<InitResult> HistoryService::runDownload(int64_t groupID, downloadRecord r, const Context& stop) {
  std::shared_ptr<ConnPool> pool = sync_.Pool;
  if (pool) pool->BeginUserForeground();
  struct End {
    std::shared_ptr<ConnPool> pool;
    ~End() {
      if (pool) pool->EndUserForeground();
    }
  } end{pool};
  r.run = std::to_string(UnixMillis(RealClock().Now())) + "-" + std::to_string(++downloadRuns_);
  {
    std::lock_guard lk(downloadMu_);
    writeDownload(groupID, r);
  }
  // Only the run on record writes it: a newer run of the group has taken
  // its place otherwise.
  auto current = [this, groupID, run = r.run] {
    auto now = readDownload(groupID);
    return now && now->run == run;
  };
  historyPacing pacing = interactiveHistoryPacing();
  if (r.budget > 0) {
    auto stored = std::make_shared<std::atomic<int64_t>>(r.stored);
    pacing.onStored = [this, groupID, r, stored, current](int64_t n) {
      downloadRecord now = r;
      now.stored = stored->fetch_add(n) + n;
      std::lock_guard lk(downloadMu_);
      if (current()) writeDownload(groupID, now);
    };
  }
  auto out = extendGroupHistoryCore(groupID, r.budget > 0 ? std::max<int64_t>(r.budget - r.stored, 1) : 0, r.scope,
                                    pacing, stop);
  // Cut by the program's end (or the end of the task that took it up): it
  // carries on at the next start. Any other end settles it.
  if (!sync_.baseContext().Done() && !stop.Done()) {
    std::lock_guard lk(downloadMu_);
    if (current()) {
      if (Error err = db::DeleteAppSetting(db(), downloadKey(groupID))) {
        Logf("history download of group %lld: settle it: %s", ll(groupID), err.Message().c_str());
      }
    }
  }
  return out;
}

void HistoryService::ResumeHistoryDownloads(const Context& ctx) {
  auto groups = db::ListAccountGroups(db());
  if (!groups) {
    Logf("history download: list groups: %s", groups.error().Message().c_str());
    return;
  }
  for (const auto& g : *groups) {
    if (ctx.Done()) return;
    auto r = readDownload(g.ID);
    if (!r) continue;
    if (r->budget > 0 && r->stored >= r->budget) {
      Ignore(db::DeleteAppSetting(db(), downloadKey(g.ID)));
      continue;
    }
    Logf("history download of group %lld was cut short (%lld stored); carrying on", ll(g.ID), ll(r->stored));
    auto done = runDownload(g.ID, *r, ctx);
    if (!done) Logf("history download of group %lld: %s", ll(g.ID), done.error().Message().c_str());
  }
}

Result<InitResult> HistoryService::extendGroupHistoryCore(int64_t groupID, int64_t budget, std::string scope,
                                                          historyPacing pacing, const Context& stop) {
  if (scope.empty()) scope = "inbox";
  auto ids = db::ListActiveAccountIDsByGroup(db(), groupID);
  if (!ids) return Fail(Wrap("extend group history: list accounts", ids.error()));
  const bool unlimited = budget <= 0 || budget >= kUnlimitedBudget;

  std::vector<int64_t> device;
  bool cloudSeen = false;
  for (int64_t id : *ids) {
    auto acc = db::GetAccount(db(), id);
    if (!acc || !acc->CloudMode) {
      device.push_back(id);
      continue;
    }
    cloudSeen = true;
    if (!pacing.auto_ && RaiseCloudBackfillCeiling) {
      if (Error err = RaiseCloudBackfillCeiling(*acc, unlimited)) {
        Logf("extend group history: raise backfill ceiling for %s: %s", acc->Email.c_str(), err.Message().c_str());
      }
    }
  }
  if (cloudSeen && sync_.CloudPullNudge) sync_.CloudPullNudge();

  std::vector<int64_t> incomplete;
  for (int64_t id : device) {
    if (!accountFullyComplete(id, scope)) incomplete.push_back(id);
  }
  InitResult out;
  if (incomplete.empty()) return out;
  int64_t perAccount = kUnlimitedAccountBudget;
  if (!unlimited) {
    perAccount = budget / static_cast<int64_t>(incomplete.size());
    if (perAccount < 1) perAccount = budget;
  }

  std::mutex mu;  // guards out
  std::vector<std::thread> tasks;
  for (int64_t id : incomplete) {
    if (pacing.auto_ && extendInFlight(id)) continue;
    tasks.emplace_back([&, id] {
      try {
        int64_t n = extendAccountBudget(id, perAccount, unlimited, scope, pacing, stop);
        recordHistoryPass(id, n, pacing.auto_);
        {
          std::lock_guard lk(mu);
          out.EmailCount += n;
        }
        if (n > 0 || !pacing.auto_) sync_.markDirty(id);
      } catch (const std::exception& e) {
        Logf("extend group history: account %lld recovered panic: %s", ll(id), e.what());
      }
    });
  }
  for (auto& t : tasks) t.join();
  return out;
}

int64_t HistoryService::extendAccountBudget(int64_t accountID, int64_t budget, bool unlimited, const std::string& scope,
                                            historyPacing pacing, const Context& stop) {
  auto acc = db::GetAccount(db(), accountID);
  if (!acc) {
    Logf("extend account %lld: get account: %s", ll(accountID), acc.error().Message().c_str());
    return 0;
  }
  if (unlimited && !pacing.auto_) pacing.stepBudget = std::max(pacing.stepBudget, kEverythingStepBudget);
  // The run belongs to no caller: only a newer pass of the account, the
  // caller's stop or the service's shutdown end it.
  Context base = sync_.baseContext();
  if (pacing.auto_) base = mailprovider::WithBackgroundPriority(base);
  auto [linked, cancelLinked] = WithCancel(base);
  CancelRegistration reg = stop.OnCancel(cancelLinked);
  auto [ctx, token] = sync_.beginExtend(linked, accountID);
  struct End {
    SyncService& svc;
    int64_t id;
    uint64_t token;
    CancelFunc cancel;
    ~End() {
      svc.endExtend(id, token);
      cancel();
    }
  } end{sync_, accountID, token, cancelLinked};

  const TimePoint now = sync_.clockRef().Now();
  TimePoint frontier = accountFrontier(accountID, scope).value_or(now);
  const TimePoint floor = historyFloor(now);
  emitExtendPhase(*acc, "connecting", 0, pacing);

  int64_t stored = 0;
  int losses = 0;
  const int limit = stepLimit(pacing);
  for (int i = 0; i < limit && !ctx.Done() && (unlimited || stored < budget) && !accountFullyComplete(accountID, scope);
       ++i) {
    if (i > 0 && !sleep(ctx, pacing.stepPause)) break;
    const TimePoint since = frontier - std::chrono::hours(24) * accountStepDays(accountID, pacing.stepBudget);
    if (since < floor) break;
    extendStep step =
        extendAccountStepPooled(ctx, accountID, *acc, since, stored, scope, unlimited ? -1 : budget - stored, pacing);
    stored += step.stored;
    if (step.lost) {
      if (ctx.Done()) break;
      if (++losses > kMaxConnLosses) {
        Logf("extend account %lld: stopping — %d consecutive connection losses (resume by clicking again)",
             ll(accountID), losses);
        break;
      }
      Logf("extend account %lld: connection lost — reconnecting and continuing (attempt %d/%d)", ll(accountID), losses,
           kMaxConnLosses);
      emitExtendPhase(*acc, "connecting", losses, pacing);
      if (!sleep(ctx, kReconnectWait)) break;
    } else {
      losses = 0;
    }
    frontier = since;
  }
  return stored;
}

extendStep HistoryService::extendAccountStepPooled(const Context& ctx, int64_t accountID, const db::Account& account,
                                                   TimePoint since, int64_t storedSoFar, const std::string& scope,
                                                   int64_t budgetLeft, historyPacing pacing) {
  auto bp = sync_.acquireProviderBackground(ctx, accountID);
  if (!bp) {
    Logf("extend account %lld: lease: %s", ll(accountID), bp.error().Message().c_str());
    return {0, true};
  }
  extendStep step = extendAccountStep(ctx, bp->provider, account, since, storedSoFar, scope, budgetLeft, pacing);
  bp->Done(!step.lost);
  return step;
}

// ---- One step ---------------------------------------------------------------------

extendStep HistoryService::extendAccountStep(const Context& ctx, const ProviderPtr& provider,
                                             const db::Account& account, TimePoint since, int64_t storedSoFar,
                                             const std::string& scope, int64_t budgetLeft, historyPacing pacing) {
  const int64_t id = account.ID;
  extendStep out;
  auto rows = db::ListFoldersByAccount(db(), id);
  if (!rows) {
    Logf("extend step %lld: list folders: %s", ll(id), rows.error().Message().c_str());
    return out;
  }
  std::vector<db::Folder> folders = stepOrder(std::move(*rows));
  int total = 0;
  for (const auto& f : folders) total += folderInScope(f, scope) && !f.HistoryComplete;
  const size_t page = static_cast<size_t>(pacing.fetchPage < 1 ? kDefaultFetchPage : pacing.fetchPage);
  const bool haveBudget = budgetLeft >= 0;

  auto list = [&](const db::Folder& f, TimePoint from, TimePoint to, const char* label) {
    return runIMAPWithDeadline<std::vector<std::string>>(
        ctx, provider, kListLimit, std::string(label) + " " + Quote(f.RemoteName),
        [ctx, provider, name = f.RemoteName, from, to] { return provider->ListMessageIDsRange(ctx, name, from, to); },
        errIMAPOpStalled);
  };
  auto progress = [&](nlohmann::json payload) {
    if (!pacing.emitProgress || !sync_.Events) return;
    payload["account_id"] = id;
    payload["email"] = account.Email;
    payload["messages_so_far"] = storedSoFar + out.stored;
    payload["phase"] = "downloading";
    emit("extend:progress", payload);
  };

  int index = 0;
  for (const auto& folder : folders) {
    if (ctx.Done()) return {out.stored, true};
    if (!folderInScope(folder, scope) || folder.HistoryComplete) continue;
    ++index;
    const bool allMail = typeOf(folder) == "all_mail";

    // The "already stored" filter of this folder.
    std::optional<archiveDedup> dedup;
    std::optional<std::set<int64_t>> local;
    if (allMail) {
      dedup = newArchiveDedup(db(), provider, id, folder.ID, folder.RemoteName);
    } else if (auto uids = db::FolderLocalUIDs(db(), id, folder.ID)) {
      local = std::move(*uids);
    } else {
      Logf("extend step %lld: local uids %s: %s", ll(id), Quote(folder.RemoteName).c_str(),
           uids.error().Message().c_str());
    }
    auto unseen = [&](const std::vector<std::string>& ids) {
      if (dedup) return dedup->unseenIDs(ids);
      if (!local) return ids;
      std::vector<std::string> kept;
      for (const auto& x : ids) {
        if (!local->count(folders::parseUIDFromProviderID(x))) kept.push_back(x);
      }
      return kept;
    };

    // The window runs from `since` up to where the folder is known to be
    // stored without a hole. The oldest stored message says nothing about
    // that (thread completion stores ancestors from years before the first
    // sync's window), so until a listing without an upper bound has been
    // stored whole the window has none; the filter drops what is stored.
    std::optional<TimePoint> covered;
    if (auto c = db::FolderHistoryCoveredSince(db(), folder.ID)) {
      covered = *c;
    } else {
      Logf("extend step %lld: coverage %s: %s", ll(id), Quote(folder.RemoteName).c_str(), c.error().Message().c_str());
    }
    // Everything from `since` on is stored already: nothing to list.
    const bool coveredToSince = covered && *covered <= since;
    std::vector<std::string> listedIDs;
    if (!coveredToSince) {
      emitExtendPhase(account, "listing", 0, pacing);
      // Servers compare search dates by whole days: the window reaches to
      // the end of the covered part's day, so mail of that day is not lost
      // between two windows.
      const TimePoint until = covered ? *covered + std::chrono::hours(24) : TimePoint{};
      auto listed = list(folder, since, until, "extend list");
      if (!listed) {
        if (imapFatal(ctx, listed.error())) return {out.stored, true};
        Logf("extend step %lld: list %s: %s", ll(id), Quote(folder.RemoteName).c_str(),
             listed.error().Message().c_str());
        continue;
      }
      listedIDs = std::move(*listed);
    }
    std::vector<std::string> ids = unseen(listedIDs);
    if (ids.size() < listedIDs.size()) {
      Logf("extend step %lld: %s — %zu/%zu already local, fetching %zu new", ll(id), Quote(folder.RemoteName).c_str(),
           listedIDs.size() - ids.size(), listedIDs.size(), ids.size());
    }

    bool capped = false;
    // A page that failed or was not stored whole leaves mail of the window
    // behind: the folder must not be latched complete in this step.
    bool shortfall = false;
    int64_t folderStored = 0;
    if (!ids.empty()) {
      std::stable_sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
        return folders::parseUIDFromProviderID(a) > folders::parseUIDFromProviderID(b);
      });
      if (pacing.listCap > 0 && static_cast<size_t>(pacing.listCap) < ids.size()) {
        ids.resize(static_cast<size_t>(pacing.listCap));
        capped = true;
        Logf("extend step %lld: %s — capping this pass at %d id(s); the rest follows next pass", ll(id),
             Quote(folder.RemoteName).c_str(), pacing.listCap);
      }
      // With no budget to keep, the next page is fetched while this one is
      // stored; every way out of the loop waits for that fetch first.
      struct Prefetch {
        std::thread task;
        size_t start = 0;
        Attempted<Messages> got;
        ~Prefetch() { wait(); }
        void wait() {
          if (task.joinable()) task.join();
        }
      } next;
      for (size_t start = 0; start < ids.size(); start += page) {
        if (ctx.Done()) return {out.stored, true};
        size_t end = std::min(ids.size(), start + page);
        if (haveBudget) {
          const int64_t left = budgetLeft - out.stored;
          if (left < 1) return out;
          if (static_cast<size_t>(left) < end - start) end = start + static_cast<size_t>(left);
        }
        std::vector<std::string> chunk(ids.begin() + start, ids.begin() + end);
        Attempted<Messages> fetched;
        if (next.task.joinable() && next.start == start) {
          next.wait();
          fetched = std::move(next.got);
        } else {
          fetched = extendFetchPage(ctx, provider, folder.RemoteName, id, chunk, sleeper());
        }
        if (fetched.err && fetched.value.empty()) {
          if (imapFatal(ctx, fetched.err)) return {out.stored, true};
          Logf("extend step %lld: fetch %s: %s", ll(id), Quote(folder.RemoteName).c_str(),
               fetched.err.Message().c_str());
          shortfall = true;
          break;
        }
        if (fetched.err) shortfall = true;
        Messages messages = std::move(fetched.value);
        if (dedup) {
          dedup->observe(chunk);
          const size_t before = messages.size();
          messages = dedup->dropAlreadyStored(std::move(messages));
          if (messages.size() < before) {
            Logf("extend step %lld: %s — %zu/%zu already stored under another label, keeping %zu", ll(id),
                 Quote(folder.RemoteName).c_str(), before - messages.size(), before, messages.size());
          }
        }
        if (!haveBudget && end < ids.size()) {
          next.start = end;
          next.got = {};
          std::vector<std::string> ahead(ids.begin() + end, ids.begin() + std::min(ids.size(), end + page));
          next.task = std::thread([&next, ctx, provider, name = folder.RemoteName, id, ahead = std::move(ahead),
                                   snooze = sleeper()] {
            next.got = extendFetchPage(ctx, provider, name, id, ahead, snooze);
          });
        }
        const size_t given = messages.size();
        const int64_t n = persistExtendBatch(ctx, account, std::move(messages), folder, pacing);
        if (n > 0 && pacing.onStored) pacing.onStored(n);
        if (static_cast<size_t>(n) < given) shortfall = true;
        out.stored += n;
        folderStored += n;
        if (n > 0) progress({{"folder_name", folder.RemoteName}});
        if (haveBudget && out.stored >= budgetLeft) return out;
      }
    }

    if (capped || shortfall) continue;
    if (!coveredToSince) {
      if (Error err = db::LowerFolderHistoryCoveredSince(db(), folder.ID, since)) {
        Logf("extend step %lld: record coverage %s: %s", ll(id), Quote(folder.RemoteName).c_str(),
             err.Message().c_str());
        continue;
      }
    }
    if (pacing.probeWhenEmptyOnly && folderStored > 0) continue;
    // Complete only when nothing older is left and the stored part reaches
    // down to `since` without a hole: the server's mail is all stored.
    auto older = list(folder, TimePoint{}, since, "extend probe");
    if (older) {
      if (unseen(*older).empty()) {
        if (Error err = db::ExecError(db().Exec(
                "UPDATE folders SET history_complete = 1 WHERE id = ? AND account_id = ?", {folder.ID, id}))) {
          Logf("extend step %lld: mark complete %s: %s", ll(id), Quote(folder.RemoteName).c_str(),
               err.Message().c_str());
        }
      }
    } else if (imapFatal(ctx, older.error())) {
      return {out.stored, true};
    }
    progress({{"folder_index", index}, {"folder_total", total}, {"folder_name", folder.RemoteName}});
  }
  return out;
}

int64_t HistoryService::persistExtendBatch(const Context& ctx, const db::Account& account, Messages messages,
                                           const db::Folder& folder, historyPacing pacing) {
  if (messages.empty()) return 0;
  const size_t chunk = pacing.writeChunk <= 0 || static_cast<size_t>(pacing.writeChunk) >= messages.size()
                           ? messages.size()
                           : static_cast<size_t>(pacing.writeChunk);
  const bool allMail = typeOf(folder) == "all_mail";
  int64_t stored = 0;
  for (size_t start = 0; start < messages.size() && !ctx.Done(); start += chunk) {
    const size_t end = std::min(messages.size(), start + chunk);
    Messages part(std::make_move_iterator(messages.begin() + start), std::make_move_iterator(messages.begin() + end));
    ingest::Rows rows = ingest::translateAndCategorize(db(), account, part, false, folder, sync_.clockRef().Now());
    // Archived mail belongs to no tab.
    if (allMail) {
      for (auto& r : rows) r.SplitInboxID.reset();
    }
    if (Error err = db::BulkUpsertEmails(ctx, db(), rows)) {
      Logf("extend step %lld: upsert %s: %s", ll(account.ID), Quote(folder.RemoteName).c_str(), err.Message().c_str());
    } else {
      mirrorAttachmentsToTable(db(), rows);
      ingest::healOrphanedDescendantsForBatch(ctx, db(), account.ID, rows);
      ingest::threadRepliesBySubjectForBatch(db(), account.ID, rows);
      ingest::unifyThreadCategoriesForBatch(db(), account.ID, rows);
      stored += static_cast<int64_t>(rows.size());
    }
    if (end < messages.size() && !sleep(ctx, pacing.writeYield)) return stored;
  }
  return stored;
}

// ---- The idle pass ------------------------------------------------------------------

int64_t HistoryService::AutoExtendIdle(const Context& stop) {
  {
    std::lock_guard lk(autoExtendMu_);
    const TimePoint now = sync_.clockRef().Now();
    if (autoExtendNextAt_ && now < *autoExtendNextAt_) return 0;
    autoExtendNextAt_ = now + kAutoExtendSpacing;
  }
  // The next pass waits 15 minutes from the end of this one, however long
  // it ran.
  struct Rearm {
    HistoryService& h;
    ~Rearm() {
      std::lock_guard lk(h.autoExtendMu_);
      h.autoExtendNextAt_ = h.sync_.clockRef().Now() + kAutoExtendSpacing;
    }
  } rearm{*this};
  if (sync_.Events && sync_.Events->IsAppFocused()) return 0;
  auto groups = db::ListAccountGroups(db());
  if (!groups) {
    Logf("auto-extend idle: list groups: %s", groups.error().Message().c_str());
    return 0;
  }
  for (const auto& g : *groups) {
    if (stop.Done()) return 0;
    if (!groupAutoExtendEnabled(g.ID) || !groupHasHistoryLeft(g.ID, "inbox")) continue;
    auto r = extendGroupHistoryCore(g.ID, 400, "inbox", unattendedHistoryPacing(), stop);
    if (!r) {
      Logf("auto-extend idle: group %lld: %s", ll(g.ID), r.error().Message().c_str());
      continue;
    }
    if (r->EmailCount > 0) {
      Logf("auto-extend idle: group %lld downloaded %lld older email(s)", ll(g.ID), ll(r->EmailCount));
      emit("emails:new", nlohmann::json{{"reason", "auto_extend"}, {"group_id", g.ID}, {"count", r->EmailCount}});
    }
    return r->EmailCount;
  }
  return 0;
}

}  // namespace kestiva::services::sync::history

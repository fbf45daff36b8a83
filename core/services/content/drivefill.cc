/*
 * Drives a background worker that fills in drive links for queued accounts, one account after
 * another. A kick only adds ids to pending_ and starts a worker when none is active; the worker
 * then takes ids until the set is empty, so later kicks join the run in progress. Each account is
 * walked in passes whose window shrinks when a pass runs out of budget and grows again after a
 * success, and its cursor is kept so that a later run resumes there. Queue state is shared under
 * mu_, which is not held during a pass, a sleep or an emit.
 */
#include "core/services/content/drivefill.h"

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/db/sqlite/database.h"
#include "core/events/emitter.h"
#include "core/services/detached/detached.h"

namespace kestiva::services::content {
namespace {

constexpr int kLargestWindow = 2000;
constexpr int kSmallestWindow = 100;
constexpr int kMostFilledPerPass = 200;
constexpr int kFailuresToGiveUp = 3;
constexpr Duration kDefaultPause = std::chrono::milliseconds(250);

}  // namespace

bool sleepCtx(const Context& ctx, Duration d) { return !ctx.WaitFor(d); }

void DriveLinkFiller::kickDriveLinkFill(const std::vector<int64_t>& account_ids) {
  std::lock_guard lk(mu_);
  for (int64_t id : account_ids) {
    // An account that gave up or was stopped is not in done_, so a later kick queues it again;
    // duplicate ids merge in the set.
    if (!done_.count(id)) pending_.insert(id);
  }
  if (!running_ && !pending_.empty()) startDriveLinkFillLocked();
}

void DriveLinkFiller::Stop() {
  CancelFunc stop;
  {
    std::lock_guard lk(mu_);
    stop = stop_;
  }
  if (stop) stop();
}

bool DriveLinkFiller::WaitIdle(Duration limit) {
  std::unique_lock lk(mu_);
  return idle_cv_.wait_for(lk, limit, [this] { return !running_; });
}

// The caller holds mu_. running_ is set before the launch so that a second kick cannot start a
// second worker, and the runner must not run the task inline, since the task locks mu_ itself.
void DriveLinkFiller::startDriveLinkFillLocked() {
  running_ = true;
  auto [stop_ctx, stop] = WithCancel(Context::Background());
  stop_ = stop;
  std::weak_ptr<DriveLinkFiller> weak = weak_from_this();
  auto task = [weak, stop_ctx = stop_ctx, stop = stop](const Context& task_ctx) {
    auto self = weak.lock();
    if (!self) return;
    auto [run_ctx, cancel_run] = WithCancel(task_ctx);
    // Either context ends the run: the runner's through the parent, Stop() through this
    // registration, which must live until the run returns.
    CancelRegistration reg = stop_ctx.OnCancel(cancel_run);
    self->runDriveLinkFill(run_ctx);
    cancel_run();
    stop();
  };
  if (RunDetached) {
    RunDetached("global", "drive-links-fill", task);
  } else {
    GoDetached("global", "drive-links-fill", task);
  }
}

bool DriveLinkFiller::next(int64_t* account_id) {
  std::lock_guard lk(mu_);
  if (pending_.empty()) return false;
  *account_id = *pending_.begin();
  pending_.erase(pending_.begin());
  return true;
}

void DriveLinkFiller::markDone(int64_t account_id) {
  std::lock_guard lk(mu_);
  done_.insert(account_id);
  cursor_.erase(account_id);
}

int64_t DriveLinkFiller::getCursor(int64_t account_id) {
  std::lock_guard lk(mu_);
  auto it = cursor_.find(account_id);
  return it == cursor_.end() ? 0 : it->second;
}

void DriveLinkFiller::setCursor(int64_t account_id, int64_t cursor) {
  std::lock_guard lk(mu_);
  cursor_[account_id] = cursor;
}

Duration DriveLinkFiller::passPause() { return pause > Duration::zero() ? pause : kDefaultPause; }

void DriveLinkFiller::runDriveLinkFill(const Context& ctx) {
  std::vector<int64_t> filled;
  bool normal = false;
  try {
    int64_t account = 0;
    while (next(&account)) {
      if (ctx.Done()) continue;  // dropped: neither pending nor done
      if (db::DriveLinksDrained(*DB, account)) {
        markDone(account);
        continue;
      }
      auto [any, finished] = fillDriveLinksAccount(ctx, account);
      if (any) filled.push_back(account);
      if (!finished) continue;
      // A failed mark is only logged: done_ still keeps this process from walking the account
      // again, but another process would.
      if (Error err = db::MarkDriveLinksDrained(*DB, account)) {
        Logf("[drive-links] mark drained %lld: %s", static_cast<long long>(account), err.Message().c_str());
      }
      markDone(account);
    }
    normal = true;
  } catch (const std::exception& e) {
    Logf("[drive-links] background fill stopped: %s", e.what());
  }
  // Sent before running_ is cleared, so once WaitIdle returns true the event is already out.
  if (!filled.empty() && Emitter && !ctx.Done()) {
    Emitter->Emit("drive_links:filled", nlohmann::json{{"accountIds", filled}});
  }
  std::lock_guard lk(mu_);
  running_ = false;
  stop_ = nullptr;
  // Accounts queued after the loop last looked get a run of their own.
  if (normal && !pending_.empty() && !ctx.Done()) startDriveLinkFillLocked();
  if (!running_) idle_cv_.notify_all();
}

std::pair<bool, bool> DriveLinkFiller::fillDriveLinksAccount(const Context& ctx, int64_t account_id) {
  int window = kLargestWindow;
  int failures = 0;
  bool any = false;
  while (!ctx.Done()) {
    if (WaitForForegroundIdle) WaitForForegroundIdle(ctx);
    if (ctx.Done()) break;
    DB->YieldToForegroundWrites();
    db::DriveLinksFillPass pass{getCursor(account_id), window, kMostFilledPerPass};
    auto r = Pass ? Pass(ctx, account_id, pass) : db::FillMissingDriveLinks(ctx, *DB, {account_id}, pass);
    if (!r) {
      if (ctx.Done()) break;
      if (Is(r.error(), db::ErrDriveLinksFillOutOfBudget)) {
        // Retried at once with half the window: 2000, 1000, 500, 250, 125, then 100 as the floor
        // instead of 62. At the floor it waits RetryWait; none of this counts as a failure.
        if (window > kSmallestWindow) {
          window = std::max(kSmallestWindow, window / 2);
          continue;
        }
        if (!sleepCtx(ctx, RetryWait)) break;
        continue;
      }
      if (++failures >= kFailuresToGiveUp) {
        bool first;
        {
          std::lock_guard lk(mu_);
          first = gave_up_.insert(account_id).second;
        }
        if (first) {
          Logf(
              "[drive-links] background fill account %lld: giving up for this run after %d errors (the next Files "
              "open retries): %s",
              static_cast<long long>(account_id), failures, r.error().Message().c_str());
        }
        break;
      }
      if (!sleepCtx(ctx, RetryWait)) break;
      continue;
    }
    // Saved before the sleep, so a run stopped there resumes after this pass.
    setCursor(account_id, r->Next);
    if (r->Filled > 0) any = true;
    if (r->Done) return {any, true};
    if (!sleepCtx(ctx, passPause())) break;
    window = std::min(kLargestWindow, window * 2);
    failures = 0;
  }
  return {any, false};
}

std::shared_ptr<DriveLinkFiller> ContentService::driveFill() {
  std::call_once(drive_once_, [this] {
    auto f = std::make_shared<DriveLinkFiller>();
    f->DB = DB;
    f->Emitter = Emitter;
    f->RunDetached = RunDetached;
    // The filler is owned by the service, so its callback holds the service weakly; a shared
    // pointer here would keep both alive forever.
    std::weak_ptr<ContentService> weak = weak_from_this();
    f->WaitForForegroundIdle = [weak](const Context& ctx) {
      if (auto self = weak.lock()) self->waitForForegroundIdle(ctx);
    };
    drive_fill_ = std::move(f);
  });
  return drive_fill_;
}

void ContentService::kickDriveLinkFill(const std::vector<int64_t>& account_ids) {
  driveFill()->kickDriveLinkFill(account_ids);
}

}  // namespace kestiva::services::content

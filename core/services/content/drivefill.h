// The background fill of cloud-document link lists: a message whose body
// was stored while its `drive_links` column stayed NULL is missing from the
// drive-link browser. Every listing of the browser kicks this filler with
// the accounts it lists; one run at a time walks each account's stored
// bodies once, newest first, in small passes bounded in time and size,
// waiting for the user's own work before each pass. An account whose walk
// reached its oldest body is marked in the database and never walked again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/attachments/drive_links.h"
#include "core/services/content/content_service.h"

namespace kestiva::services::content {

class DriveLinkFiller : public std::enable_shared_from_this<DriveLinkFiller> {
 public:
  using PassFunc = std::function<Result<db::DriveLinksFillResult>(const Context& ctx, int64_t account_id,
                                                                  const db::DriveLinksFillPass& pass)>;

  std::shared_ptr<db::Database> DB;          // required
  std::shared_ptr<events::Emitter> Emitter;  // "drive_links:filled"; may be absent
  // Waits until background work need not yield to the user.
  std::function<void(const Context& ctx)> WaitForForegroundIdle;
  DetachedRunner RunDetached;  // unset: the process's detached registry
  PassFunc Pass;               // unset: the store's bounded pass
  Duration pause{};            // between successful passes; 0 or less: 250 ms
  Duration RetryWait = std::chrono::seconds(5);

  // Queues the accounts not yet finished in this process and starts a run
  // when none is active. Never fails and never waits.
  void kickDriveLinkFill(const std::vector<int64_t>& account_ids);
  // Ends the current run (its unprocessed accounts are dropped).
  void Stop();
  // Waits at most `limit` for no run to be active; true when none is.
  bool WaitIdle(Duration limit);

  // One run over the pending accounts.
  void runDriveLinkFill(const Context& ctx);
  // (anything filled, walk finished) for one account.
  std::pair<bool, bool> fillDriveLinksAccount(const Context& ctx, int64_t account_id);

 private:
  void startDriveLinkFillLocked();
  bool next(int64_t* account_id);
  void markDone(int64_t account_id);
  int64_t getCursor(int64_t account_id);
  void setCursor(int64_t account_id, int64_t cursor);
  Duration passPause();

  std::mutex mu_;  // guards everything below
  std::condition_variable idle_cv_;
  bool running_ = false;
  std::set<int64_t> pending_;
  std::set<int64_t> done_;
  std::map<int64_t, int64_t> cursor_;
  std::set<int64_t> gave_up_;
  CancelFunc stop_;
};

// Whether the context may still wait `d`; false when it ended first.
bool sleepCtx(const Context& ctx, Duration d);

}  // namespace kestiva::services::content

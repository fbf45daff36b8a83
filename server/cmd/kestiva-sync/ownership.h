// Which users' mail engines this process runs. On a store that several
// processes share, a process runs the users whose advisory lock it holds,
// records where the others reach it beside the lock (engine_owners), and
// hands every other user's engine requests to that user's owner. A sweep
// takes the users no live process holds (new ones, a dead owner's or one
// cut from the database, once its lease ran out) up to this process's
// share, and hands idle users over while it holds more than that; apart
// from the sweep, the hold is watched, and everything here stops at once
// when the session holding the locks is lost or its lease was not renewed
// in time, before another process can take them. The embedded store has
// one process: it owns every user.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/json.h"
#include "server/internal/store/store.h"

namespace kestiva::server::cli {

class EngineOwnership {
 public:
  struct Hooks {
    // Runs the user's engine here (its accounts resume from the user's
    // mail database); on the sweep's thread.
    std::function<void(const std::string& user_id)> start;
    // Stops it here and waits for it.
    std::function<void(const std::string& user_id)> stop;
  };
  explicit EngineOwnership(store::Store* store);

  // Set once, before Run.
  void SetHooks(Hooks hooks);
  // Where the other processes reach this one ("host:port"); written into
  // the rows of the users it owns.
  void SetAddress(const std::string& address);
  const std::string& process() const { return process_; }

  // Whether this process runs the user's engine (no store access).
  bool Owns(const std::string& user_id);
  // The user's engine is here (taken now if no live process holds it), or
  // runs at `address`; neither ("" and not here) while its owner is
  // changing.
  struct Owner {
    bool here = false;
    std::string address;
  };
  Owner Route(const std::string& user_id);
  // The owner Route named did not answer (`why`: what the caller met, for
  // the log): ask the store again next time.
  void Unreachable(const std::string& user_id, const std::string& why = "");
  // Where the other processes running users' engines listen (a moment
  // old at most).
  std::vector<std::string> Peers();

  // One round; Run does it every `every` until ctx ends, and starts the
  // users taken in between within a moment; meanwhile it looks at the
  // hold every 200 ms.
  void Sweep();
  void Run(const Context& ctx, Duration every);
  // Clears this process's rows (a clean stop); the locks go with the store.
  void Forget();

  // The owners as `status` and `stats` show them: this process, and every
  // process with the users it runs.
  OrderedJson Status();

  // A user just given back is not taken again on demand for this long, so
  // that another process gets it.
  static constexpr Duration kGiveBackPause = std::chrono::seconds(10);
  // Only a user without engine requests for this long is handed over: a
  // device at work is not cut off mid-way.
  static constexpr Duration kIdleBeforeHandOver = std::chrono::seconds(30);
  // How long a looked-up owner is believed without asking the store.
  static constexpr Duration kOwnerCacheFor = std::chrono::seconds(3);
  // A user that cannot be served is said so in the log, with why and who
  // holds its lock, at most this often: its devices retry every few
  // seconds.
  static constexpr Duration kUnservedReportEvery = std::chrono::minutes(1);

 private:
  // Stops every user here once the store says the hold on them is lost
  // (its session gone, or not renewed in time); asks nothing of the store.
  void checkHold();
  // Runs again the users stopped on a reported loss whose locks this
  // process still holds (or takes now, being free); how many.
  size_t reclaim(store::SharedState& sh, const std::set<std::string>& present);
  // Logs why the user has no owner now (and, with `ask`, who holds its
  // lock), once per kUnservedReportEvery for each user.
  void unserved(const std::string& user_id, std::string why, store::SharedState* ask = nullptr);
  // Runs the user here from now on; false when it did already.
  bool adopt(const std::string& user_id);
  // adopt, for a request that found the user run nowhere: counted until
  // the next sweep says so.
  void adoptOnRequest(const std::string& user_id);
  // How many users run here now.
  size_t running();
  void giveBack(const std::string& user_id);
  void startQueued();

  store::Store* const store_;
  const std::string process_;
  Hooks hooks_;

  std::mutex mu_;  // guards everything below
  std::string address_;
  std::set<std::string> owned_;
  std::set<std::string> releasing_;
  std::map<std::string, TimePoint> paused_;     // given back: until when
  // Stopped when the hold was reported lost: a session that replaced the
  // lost one before the report may hold their locks all the same.
  std::set<std::string> stopped_on_loss_;
  std::map<std::string, TimePoint> last_used_;  // owned: the last engine request here
  std::deque<std::string> to_start_;
  size_t taken_on_request_ = 0;  // since the last sweep's report (or the last loss)
  struct Cached {
    std::string address;
    TimePoint until;
  };
  std::map<std::string, Cached> cache_;
  int over_share_sweeps_ = 0;
  std::map<std::string, TimePoint> unserved_said_;  // a user's last line on why it cannot be served
  std::vector<std::string> peers_;
  TimePoint peers_until_{};
};

}  // namespace kestiva::server::cli

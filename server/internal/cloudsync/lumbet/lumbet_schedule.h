// The hub's phone glance, per user: kicks from sync passes, replayed
// settings, calendar writes and phone commands turn into a paced sequence
// of builds (at most one per user at a time, a kick during a build causing
// exactly one more, spacing that follows the build's own cost), each build
// sealed with the user's data key and stored as the user's one snapshot,
// and the mail worth announcing handed to the push sender. The AI text of
// the glance comes from the hub AI's caches only; a background refresh runs
// the models after a build that found stale text.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/services/lumbet/builder.h"
#include "core/wire/lumbet.h"
#include "server/internal/cloudsync/lumbet/lumbet.h"
#include "server/internal/cloudsync/lumbet/lumbet_important.h"

namespace kestiva::server::cloudsync {

inline constexpr Duration kLumbetFirstDelay = std::chrono::seconds(1);
inline constexpr Duration kLumbetGap = std::chrono::seconds(3);
inline constexpr Duration kLumbetSeedingGap = std::chrono::seconds(15);
inline constexpr Duration kLumbetMaxGap = std::chrono::seconds(30);
// After a change a user made on a device, the next build waits only as
// long as the last one took (at least 1 s, at most this): the phone shows
// the change within seconds, also while a first sync keeps the hub's own
// kicks coming.
inline constexpr Duration kLumbetSoonMaxGap = std::chrono::seconds(5);
inline constexpr Duration kLumbetBuildDeadline = std::chrono::seconds(60);
inline constexpr Duration kLumbetUnchangedFor = std::chrono::seconds(600);
inline constexpr Duration kLumbetStartupPause = std::chrono::seconds(5);
inline constexpr int kLumbetStartupAttempts = 12;
inline constexpr Duration kLumbetAIBackoff = std::chrono::seconds(120);
inline constexpr Duration kLumbetAIDeadline = std::chrono::seconds(60);
inline constexpr int64_t kHubLeaseMs = 120000;
extern const char kHubLeaseOwner[];     // "kestiva-hub"
extern const char kProactiveBudgetUsed[];  // "agent: proactive budget used"

// The hub's capability words in the order the phone reads them.
const std::vector<std::string>& LumbetHubCaps();

// One user's schedule; every field but `build` is guarded by the
// scheduler's lumbetMu.
struct lumbetUserSched {
  std::mutex build;  // held for the whole of one build of this user
  bool scheduled = false;
  bool running = false;
  bool dirty = false;
  // The pending build (armed, or due after the running one) answers a
  // change a user made, and when the armed timer falls due; a timer that
  // fires with another number than `timer` was replaced by an earlier one.
  bool soon = false;
  TimePoint due{};
  uint64_t timer = 0;
  TimePoint lastEnd{};
  Duration lastDur{};
  bool aiRunning = false;
  TimePoint aiFailed{};
  bool seeding = false;
  std::array<uint8_t, 32> lastHash{};
  int64_t lastStamp = 0;
  TimePoint lastStoreAt{};

  // How long from `now` until the next scheduled build may start; `soon`
  // for one that answers a change a user made.
  Duration delay(TimePoint now, bool soon = false) const;
};

// What the snapshot needs of the hub AI. Every member may be unset: a hub
// without AI has no model for any group, an empty cache and no findings.
struct LumbetHubAI {
  // Whether the group has a model.
  std::function<bool(const std::string& user_id, int64_t group_id)> HasModel;
  // Why the group has none, in the user's words ("" when it has one).
  std::function<std::string(const std::string& user_id, int64_t group_id)> NoModelReason;
  // The cached recap and highlights of the group with the signature they
  // were made for; nullopt when nothing is cached.
  std::function<std::optional<std::pair<std::string, wire::LumbetSummary>>(const std::string& user_id,
                                                                           int64_t group_id)>
      CachedSummary;
  std::function<std::optional<std::pair<std::string, services::triage::InboxHighlightsResult>>(
      const std::string& user_id, int64_t group_id)>
      CachedHighlights;
  // The group's current inbox and directive signatures.
  std::function<std::string(const std::string& user_id, int64_t group_id)> InboxSig;
  std::function<std::string(const std::string& user_id, int64_t group_id)> DirectiveSig;
  // Whether a proactive run of the key would be allowed now (asking uses
  // no budget).
  std::function<bool(const std::string& user_id, const std::string& key)> ProactiveAllowed;
  // Runs the recap, then the highlights, of one group in proactive mode
  // (the cache answers while its signature matches).
  std::function<Error(const Context& ctx, const std::string& user_id, int64_t group_id)> RefreshSummary;
  std::function<Error(const Context& ctx, const std::string& user_id, int64_t group_id)> RefreshHighlights;
  // The group's recent watch findings and its waiting memories.
  std::function<std::vector<wire::LumbetCaught>(const std::string& user_id, int64_t group_id, TimePoint now)> Caught;
  std::function<int64_t(const std::string& user_id, int64_t group_id)> MemoryWaiting;
};

// Background work that is joined, not abandoned, when its owner goes.
class lumbetTasks {
 public:
  ~lumbetTasks() { Wait(); }
  // Runs fn on a thread of its own; an exception it throws is logged.
  void Go(const char* what, std::function<void()> fn);
  void Wait();

 private:
  std::mutex mu_;  // guards threads_, done_
  std::list<std::thread> threads_;
  std::vector<std::thread::id> done_;
};

class LumbetSnapshots {
 public:
  explicit LumbetSnapshots(Lumbet& lumbet);
  // Stops the timers and the start-up refresh and waits for the builds.
  ~LumbetSnapshots();
  LumbetSnapshots(const LumbetSnapshots&) = delete;
  LumbetSnapshots& operator=(const LumbetSnapshots&) = delete;

  // ---- Set before EnableLumbetSnapshots (the AI also later: the hub AI
  // may come up after the snapshots).
  LumbetHubAI AI;
  void SetAI(LumbetHubAI ai);
  // The account entries' sync health of the user (account id -> record),
  // for accounts whose state is not "ok"; unset: none.
  std::function<std::map<int64_t, OrderedJson>(const std::string& user_id)> SyncHealth;
  // Whether the handler behind a capability word is wired on this hub;
  // unset: none is, and the snapshot carries no "caps".
  std::function<bool(const std::string& word)> CapWired;
  // Publishes a to-do whose calendar slot was dropped.
  std::function<void(const std::string& user_id, int64_t group_id, const db::ChecklistItem& item)> OnTaskReverted;
  // Replacements for tests.
  std::function<bool(const std::string& user_id)> lumbetBuildFn;
  std::function<void(Duration, std::function<void()>)> lumbetAfter;
  std::function<bool(const std::string& user_id)> lumbetSeedingFn;
  // How many builds may run at once in the whole process.
  int MaxBuilds = DefaultMaxBuilds();
  static int DefaultMaxBuilds();

  // ---- Scheduling.
  void EnableLumbetSnapshots(Lumbet::Logger log);
  bool lumbetSnapshotsOn() { return lumbet_.snapshotsOn(); }
  // `soon`: the kick follows a change a user made on a device (an action,
  // a decision), which the phone shows within seconds.
  void kickLumbetSnapshot(const std::string& user_id, bool soon = false);
  // With lumbetMu held: the timer to arm, if any.
  struct lumbetArm {
    Duration delay{};
    bool arm = false;
    uint64_t timer = 0;
  };
  lumbetArm armLumbetLocked(const std::string& user_id, TimePoint now, bool soon);
  // The timer's callback: the user's build, unless an earlier timer took
  // this one's place.
  void lumbetTimerFired(const std::string& user_id, uint64_t timer);
  void runScheduledLumbetBuild(const std::string& user_id);
  bool buildLumbetSerial(const std::string& user_id, bool force);
  // The phone's "refresh": a build on the caller's task that always stores.
  void buildAndStoreLumbetSnapshot(const std::string& user_id);
  bool userSeeding(const std::string& user_id);
  void lumbetAfterFunc(Duration d, std::function<void()> fn);

  // ---- One build.
  bool buildLumbetSnapshot(const std::string& user_id, bool force);
  void claimHubLease(const std::string& user_id);
  static std::optional<std::array<uint8_t, 32>> lumbetSnapshotHash(std::string_view key,
                                                                   const wire::LumbetSnapshot& snap);
  bool lumbetSnapshotUnchanged(const std::string& user_id, const std::array<uint8_t, 32>& hash);
  void lumbetSnapshotStored(const std::string& user_id, int64_t stamp, const std::array<uint8_t, 32>& hash);

  // ---- The AI refresh.
  // The cache-only hooks of one build; `wanted` records whether a refresh
  // would be worth doing.
  void lumbetCachedAIHooks(const std::string& user_id, services::lumbet::LumbetSources& src,
                           std::shared_ptr<std::atomic<bool>> wanted);
  void startLumbetAIRefresh(const std::string& user_id);
  // (refreshed, had error).
  std::pair<bool, bool> refreshLumbetAI(const std::string& user_id);

  ImportantChoice& important() { return important_; }
  // The user's schedule (created when missing).
  std::shared_ptr<lumbetUserSched> sched(const std::string& user_id);
  // A copy of the schedule's flags and times, read under lumbetMu.
  struct schedState {
    bool scheduled = false, running = false, dirty = false, aiRunning = false, soon = false;
    TimePoint lastEnd{}, aiFailed{};
    Duration lastDur{};
  };
  schedState state(const std::string& user_id);

 private:
  std::shared_ptr<lumbetUserSched> schedLocked(const std::string& user_id);
  void submitBuild(const std::string& user_id);
  void buildWorker();
  void startupRefresh(const Context& ctx);

  Lumbet& lumbet_;
  ImportantChoice important_;

  LumbetHubAI currentAI();
  std::mutex aiMu_;  // guards AI once the snapshots are on

  std::mutex lumbetMu;  // the schedules (all fields but `build`)
  std::map<std::string, std::shared_ptr<lumbetUserSched>> lumbetSched;

  // The process-wide bound on scheduled builds: timers hand their user to
  // these workers.
  std::mutex poolMu_;  // guards queue_, workers_, closing_
  std::condition_variable poolCv_;
  std::deque<std::string> queue_;
  std::vector<std::thread> workers_;
  bool closing_ = false;
  // What reaches the scheduler from outside (timers, the component's kick
  // and build actions) holds the gate, not the scheduler: once it is shut,
  // a late timer or kick does nothing, and shutting it waits for calls
  // already inside.
  struct liveGate {
    std::mutex mu;  // guards open, inside
    std::condition_variable cv;
    bool open = true;
    int inside = 0;
    bool Enter();
    void Leave();
    void Shut();
  };
  std::shared_ptr<liveGate> gate_ = std::make_shared<liveGate>();
  // fn run through the gate; nothing once it is shut.
  template <class F>
  static void Through(const std::shared_ptr<liveGate>& gate, F&& fn) {
    if (!gate->Enter()) return;
    struct leave {
      liveGate* g;
      ~leave() { g->Leave(); }
    } l{gate.get()};
    fn();
  }

  Context life_;
  CancelFunc stop_;
  lumbetTasks tasks_;
};

}  // namespace kestiva::server::cloudsync

// The sync service and the persistent session of each account.
//
// SyncService is the mail sync engine of one database: the desktop makes
// one, the hub one per user. It keeps one PersistentSession per account that
// is not in cloud mode, brings them up one after another (the group the user
// looks at first), tracks which accounts were stale at launch, and offers
// the operations through which the page, the account service and the wake
// recovery nudge, restart and stop sessions.
//
// A PersistentSession keeps its account connected for as long as it runs:
// connect, catch up once, then IDLE on the Inbox (push) or poll every 2 min,
// with full reconciles on a cadence that grows with the folder count. A
// failure waits on the account's reconnect schedule and tries again; a dead
// sign-in (revoked token, no credential on this device, a password the
// server keeps refusing) parks the session until the user signs in again.
// Other tasks steer a session only through one-slot signals (a send while
// one is pending is dropped, so repeated requests coalesce) and read it only
// through Snapshot.
//
// Like its record form elsewhere, the service has no constructor to speak
// of: start-up fills the public fields, then calls operations. Every hook
// may stay unset.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/sync.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/accounts/sync_events.h"
#include "core/mailprovider/mailprovider.h"
#include "core/services/sync/conn/backoff.h"
#include "core/services/sync/conn/deadline.h"
#include "core/services/sync/conn/health.h"
#include "core/services/sync/conn/pool.h"
#include "core/services/sync/conn/status.h"
#include "core/services/sync/folders/folders.h"
#include "core/services/sync/folders/reconcile.h"

namespace kestiva::db {
class Database;
}
namespace kestiva::events {
class Emitter;
}

namespace kestiva::services::sync {

class SyncService;

// Returned by the loops when the reconnect signal arrives.
extern const Error errReconnectRequested;  // "reconnect requested"

// A closed or dead connection: end of stream, broken pipe, reset, a network
// timeout, a provider that is not connected, or those words in the text.
bool isConnClosedErr(const Error& err);
// A pass error that must drop the connection: a stalled folder step or a
// closed connection.
bool syncPassFatal(const Error& err);
// isConnClosedErr, or the stall of any other bounded provider call.
bool isStallOrDead(const Error& err);
// True for the errors after which a session parks until re-authorisation.
bool isDeadSignIn(const Error& err);

// Fixed values of the loops.
inline constexpr Duration kPollInterval = std::chrono::seconds(120);
inline constexpr Duration kBaseReconcileCadence = std::chrono::minutes(5);
inline constexpr Duration kMaxReconcileCadence = std::chrono::minutes(20);
inline constexpr Duration kSessionConnectBound = std::chrono::seconds(30);
// A watch signs in on a connection of its own, which the server may be
// slow to answer.
inline constexpr Duration kWatchStartBound = std::chrono::seconds(60) + mailprovider::kSignInAnswerBound;
inline constexpr Duration kSocketReconcileLimit = std::chrono::seconds(120);
inline constexpr Duration kSocketlessReconcileLimit = std::chrono::seconds(180);
inline constexpr Duration kSentForwardSyncSpacing = std::chrono::seconds(120);
inline constexpr Duration kInitialReconcileWait = std::chrono::seconds(45);
inline constexpr Duration kStopSyncWait = std::chrono::seconds(180);
// While something of the account waits for a later try, a connected
// session asks its connection this often whether the server still answers
// (and gives it this long): a link that went away under a quiet session is
// found out by the look, and its return by the look's answer or the
// reconnect that follows, not at the end of a wait timed by something else.
inline constexpr Duration kLookWhileWaiting = std::chrono::seconds(15);
inline constexpr Duration kLookBound = std::chrono::seconds(20);
// Signs of an account's server answering again closer together than this
// bring its waiting changes forward once.
inline constexpr Duration kAnswersAgainSpacing = std::chrono::seconds(5);

// The reconcile cadence for `background_folders` folders that count (see
// reconcileCadence): 5 min per started dozen, at most 20 min.
Duration CadenceForFolders(int64_t background_folders);

// ---- Persistent session ------------------------------------------------------

class PersistentSession : public std::enable_shared_from_this<PersistentSession> {
 public:
  // Nothing starts until Run. `svc` outlives the session's Run.
  PersistentSession(SyncService& svc, int64_t account_id);
  ~PersistentSession();
  PersistentSession(const PersistentSession&) = delete;
  PersistentSession& operator=(const PersistentSession&) = delete;

  // Blocks until ctx ends or Stop is called; always ends "disconnected".
  void Run(const Context& ctx);
  // Cancels Run (also one that has not installed its context yet) and waits
  // for it to return.
  void Stop();
  // Cancels without waiting.
  void Cancel();
  // Waits (real time) for Run to return; true when it has.
  bool WaitDone(std::chrono::steady_clock::duration d);

  // The one-slot signals. The first three also wake a back-off wait.
  void TriggerSync();
  void TriggerReconcile();
  void Reconnect();
  void Reauthorized();
  // Another connection of the account signed in (a send, a Sent copy, a
  // queued change): a session parked after refused sign-ins tries once
  // more, and parks again at the first refusal. Nothing for a session that
  // is not parked.
  void SignedInElsewhere();
  void RequestUnreadSweep();

  StatusSnapshot Snapshot() const;
  SyncHealth syncHealth() const;
  // The first connection attempt has finished one way or another.
  bool initialCatchupDone() const;
  // The session waits (connected, or parked for a sign-in) with no signal,
  // event or fired timer pending: nothing more happens until one arrives
  // (tests wait on it).
  bool waitingIdle() const;
  int64_t accountID() const { return account_id_; }

  // Test hooks, set before Run.
  std::function<bool(const Context&, Duration)> sleeper;  // replaces the back-off wait
  std::function<TimePoint()> now;                         // replaces the clock of the bookkeeping

 private:
  friend class SyncService;
  enum class Wake {
    kNone,
    kDone,
    kReconnect,
    kEvent,
    kEventsClosed,
    kTrigger,
    kReconcileNow,
    kInitial,
    kCadence,
    kPoll,
    kLook
  };
  // Everything the loop waits on, shared with the timers and the event pump
  // so that a late one never touches a finished session.
  struct Mailbox {
    std::mutex mu;  // guards every field below
    std::condition_variable cv;
    bool trigger = false, reconcile_now = false, reauth = false, reconnect = false;
    // The reauth came from another connection's sign-in, not the user's.
    bool reauth_elsewhere = false;
    uint64_t generation = 0;  // of the running loop; stale timers compare it
    bool cadence = false, poll = false, initial = false, events_closed = false, look = false;
    bool idle = false;  // the loop or a park is blocked waiting
    std::deque<mailprovider::ProviderEventPtr> events;
    void Notify();
  };

  Error runOnce(const Context& ctx);
  Error runLoop(const Context& ctx, const ProviderPtr& provider, std::shared_ptr<mailprovider::EventQueue> queue);
  Wake waitAny(const Context& ctx, bool push, mailprovider::ProviderEventPtr* event);
  bool takeSignal(bool Mailbox::*flag);
  static void raise(const std::shared_ptr<Mailbox>& box, bool Mailbox::*flag);
  bool park(const Context& ctx, const Error& err);
  bool backoffSleep(const Context& ctx, Duration delay);
  void noteReconnected();
  TimePoint clock() const;

  Duration reconcileCadence();
  Error reconcileAllBounded(const Context& ctx, const ProviderPtr& provider);
  Result<folders::counts> reconcileFolderBounded(const Context& ctx, const ProviderPtr& provider,
                                                 const db::Folder& folder);
  Error handleEvent(const Context& ctx, const ProviderPtr& provider, const mailprovider::ProviderEvent& event);
  Error pickWatchFolders(std::vector<std::string>* names, std::vector<int64_t>* ids);
  void markIDLEWatched(const std::vector<int64_t>& ids);
  void servicePendingPush(const Context& ctx, const ProviderPtr& provider);
  void maybeForwardSyncSentFolders(const Context& ctx, const ProviderPtr& provider,
                                   const std::vector<db::Folder>& sent);
  Duration initialReconcileWait(const ProviderPtr& provider);
  void markReconciled();
  void noteSyncHealth(const Error& err);
  void setState(const std::string& state, const std::string& last_error);
  // With the record of the error's try kept beside its text.
  void setState(const std::string& state, const Error& err);
  void setWatchedFolders(std::vector<std::string> names);
  void emitNew(const nlohmann::json& payload);

  SyncService& svc_;
  const int64_t account_id_;
  const std::shared_ptr<Mailbox> box_ = std::make_shared<Mailbox>();
  std::shared_ptr<reconnectState> reconn_;
  std::unique_ptr<folders::Reconciler> rec_;

  std::mutex run_mu_;  // guards cancel_, stopped_, running_
  CancelFunc cancel_;
  bool stopped_ = false;
  bool running_ = false;
  std::mutex done_mu_;  // guards done_
  std::condition_variable done_cv_;
  bool done_ = false;

  // Only the session's task touches these.
  bool didInitialReconcile_ = false;
  std::optional<TimePoint> lastSentForwardSyncAt_;
  Context conn_ctx_;  // the current connection's context (for the reconcile hooks)
  ProviderPtr conn_provider_;

  std::atomic<int64_t> reconcileCadenceNanos_{0};

  mutable std::mutex stateMu_;  // guards the five fields below
  std::string connState_ = kConnConnecting;
  std::string lastError_;
  std::string lastOutcome_;  // the record of lastError_'s try
  std::optional<TimePoint> lastReconciledAt_;
  std::vector<std::string> watchedFolders_;
  syncHealthTracker health_;
};

// ---- Staggered bring-up and launch catch-up ----------------------------------

struct queuedStart {
  int64_t accountID = 0;
  int64_t groupID = 0;
  bool operator==(const queuedStart&) const = default;
};

// Account ids grouped by group, the preferred group first, then the others
// in the order they first appear; accounts keep their listed order.
std::vector<std::vector<int64_t>> groupsInPriorityOrder(const std::vector<db::Account>& accounts,
                                                        int64_t preferred_group);
std::vector<queuedStart> startPlan(const std::vector<db::Account>& accounts, int64_t preferred_group);

class startQueue {
 public:
  void reset(std::vector<queuedStart> plan);
  std::optional<queuedStart> next();
  // Moves the group's starts to the front (stable); how many moved.
  int prioritize(int64_t group_id);
  std::vector<queuedStart> pending() const;

 private:
  mutable std::mutex mu_;  // guards pending_
  std::vector<queuedStart> pending_;
};

struct CatchupAccountStatus {
  int64_t AccountID = 0;
  int64_t GroupID = 0;
  int64_t StalenessSeconds = 0;
  bool StalenessKnown = false;
  bool InCatchup = false;
  bool Done = false;
};

struct CatchupStatus {
  bool InCatchup = false;
  bool Done = false;
  bool Expired = false;
  int64_t Accounts = 0;
  int64_t Remaining = 0;
  int64_t StalestSeconds = 0;
  std::vector<CatchupAccountStatus> AccountStates;
};
std::string CatchupStatusJSON(const CatchupStatus& s);

inline constexpr Duration kStaleAfter = std::chrono::minutes(15);
inline constexpr Duration kCatchupExpiry = std::chrono::minutes(5);
inline constexpr Duration kGroupSettleWait = std::chrono::seconds(45);
inline constexpr Duration kRethreadSpacing = std::chrono::minutes(10);

// ---- The service -------------------------------------------------------------

// A connected provider for one piece of background work; Done(keep) exactly
// once hands it back (kept for reuse, or closed).
struct BackgroundProvider {
  ProviderPtr provider;
  std::function<void(bool keep)> Done;
};

class SyncService {
 public:
  SyncService();
  ~SyncService();
  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

  // ---- Wiring: filled at start-up, before the first operation (the folder
  // passes take DB, Events, Ingest, OpenOps, Monitor and clock when the
  // first session or pass starts).
  std::shared_ptr<db::Database> DB;
  std::shared_ptr<events::Emitter> Events;                      // null: events are dropped
  bool Monitor = false;                                         // record sync events for the monitoring view
  // Writes a recorded event (the monitoring service: error code, live
  // event); unset: the row is stored as it is.
  std::function<void(db::SyncEvent ev)> RecordSyncEvent;
  std::function<void(int64_t account_id)> MarkDirtyForAccount;  // the cached list views
  std::function<void(int64_t account_id)> PostSyncHook;
  // Runs inside the write with which the matching of mail the sync server
  // gave with the mail server's copies (after a sign-in here) gives the
  // rows their addresses, just before it commits: a program test holds the
  // matching open there to act in the middle of it. Unset otherwise; set
  // before the first pass.
  std::function<void(int64_t account_id)> MatchingHoldForTesting;
  // An account's session connected and caught up: its mail server answers
  // (again). Runs on the session's task.
  std::function<void(int64_t account_id)> OnServerAnswered;
  std::function<void(int64_t account_id, int64_t count)> BackfillKick;
  std::shared_ptr<ConnPool> Pool;
  // Replaces the provider factory (NewForAccount on DB).
  std::function<Result<std::unique_ptr<mailprovider::MailProvider>>(int64_t account_id)> ProviderFactory;
  std::shared_ptr<folders::Ingest> Ingest;    // null: the store's bulk upsert
  std::shared_ptr<folders::OpenOps> OpenOps;  // null: the store's operations table
  std::function<void()> CloudPullNudge;
  std::function<std::optional<CloudAccountHealthAnswer>(const std::string& address)> CloudAccountHealth;
  std::function<std::string()> CloudReachError;
  std::function<std::optional<SyncHealth>(const std::string& address)> CloudSyncHealth;
  std::function<void(int64_t account_id, const SyncHealth& health)> OnSyncHealthChange;
  // Widens an account's history (the quiet backfill after clean reconciles);
  // unset: no quiet backfill.
  std::function<Error(const Context& ctx, int64_t account_id, int64_t days)> ExtendInitialSync;
  // The sessions' sweep of mail that ended up in no tab: its candidates, the
  // account's tab walk (loaded once per sweep) and the step that keeps the
  // filed conversations whole in VIP-only mode. Unset: no sweep.
  std::function<Result<std::vector<std::string>>(int64_t account_id, int64_t limit)> UncategorizedTabRowIDs;
  std::function<Result<folders::TabResolver>(int64_t account_id)> CategorizeContext;
  std::function<Error(int64_t account_id, const std::vector<std::string>& thread_ids)> UnifyFiledThreads;
  // Takes up the onboarding of the accounts whose set-up did not complete
  // (a crash during the first sync); run once per process, on a task of its
  // own, when the sessions are first started. Unset: nothing is resumed.
  std::function<void(const Context& ctx)> ResumeIncompleteSetup;
  bool IncludeTrashSpam = false;
  bool OwnsHistoryBackfill = false;
  bool UnattendedSeed = false;
  // Tells apart the scopes of detached tasks when one process serves many
  // databases (the hub): empty on the desktop.
  std::string ScopeKey;
  // Time for sessions, timers and the catch-up; the real clock when null.
  Clock* clock = nullptr;

  // ---- Frontend operations.
  Error StartAllSyncLoops(int64_t preferred_group_id);
  Error TriggerSync(int64_t account_id);
  // A service was refused an id because a folder of the account was
  // renumbered on the server: the account's live session passes over its
  // folders now, which lists such a folder afresh. Never waits for the pass;
  // without a live session the account's next pass finds out.
  void RequestFolderListing(int64_t account_id);
  Error StopSync(int64_t account_id);
  Error SyncNowForGroup(int64_t group_id);
  Error PrioritizeGroup(int64_t group_id);
  CatchupStatus GetCatchupStatus();
  Result<AccountSyncStatus> GetAccountSyncStatus(int64_t account_id);
  Result<std::vector<AccountSyncStatus>> ListAccountSyncStatuses();
  std::vector<int64_t> ActiveSyncAccountIDs();
  // Ends the account's reconnect wait now (once 30 s have passed since its
  // last attempt, see waitReconnect); a no-op for an account that waits for
  // nothing.
  void WakeReconnect(int64_t account_id);
  // The computer's network came up (a link, an address, a route): every
  // session that waits to reconnect tries now, as early as its spacing
  // allows.
  void WakeAllReconnects() { reconnStates_.WakeAll(); }
  // ctx carrying the account's watch of its mail server, the one its
  // session's calls are made under: a call under it that nothing answers
  // tells the page that the server is not answering (after 15 s, as for
  // the session's own calls), whoever made it, and the next answer takes
  // that down. A session idling on a connection that hears nothing from a
  // server gone silent thus learns of it from the first change the user
  // makes meanwhile.
  Context WithServerWatch(const Context& ctx, int64_t account_id);
  // A sign that the account's mail server answers again after it did not
  // (the first answer after an unanswered or slow call under its watch):
  // its session, if it waits to reconnect, tries now (as early as its
  // spacing allows), and OnServerAnswered brings forward what waits for
  // the server. Signs closer together than kAnswersAgainSpacing count once.
  void ServerAnswersAgain(int64_t account_id);
  // The pace of every session's reconnect back-off (ReconnectStates::
  // SetPace) and of the wait before a new connection's first reconcile;
  // for program tests, 1 otherwise.
  void SetReconnectPace(double pace) { reconnStates_.SetPace(pace); }
  double ReconnectPace() { return reconnStates_.Pace(); }

  // ---- Operations of the other services.
  // Merges the account's conversations split across thread ids (by
  // references, then by Gmail thread) in the detached task "auto-rethread",
  // at most once every 10 minutes per account. True when it started the
  // task.
  bool MaybeRethreadByReferences(int64_t account_id);
  // After the account's cloud mode changed: a session runs for it only
  // when this computer syncs it itself (not in cloud mode, and switched
  // on, as the start-up brings up only such accounts).
  void ApplyAccountMode(int64_t account_id);
  void RestartAccountSession(int64_t account_id);
  // Another connection of the account signed in to its mail server (see
  // PersistentSession::SignedInElsewhere).
  void SignedInElsewhere(int64_t account_id);
  int ReconnectAll();

  // ---- Engine internals shared with the sessions (and tests).
  void startLoop(int64_t account_id);
  std::shared_ptr<PersistentSession> session(int64_t account_id);
  Result<ProviderPtr> newProvider(int64_t account_id);
  Result<BackgroundProvider> acquireProviderBackground(const Context& ctx, int64_t account_id);
  // One full pass on a background connection (an account without a session).
  Error syncOnce(int64_t account_id);
  Error syncOnce(const Context& ctx, int64_t account_id);

  // History seeds and extensions in flight, one per account: a new run
  // cancels the older one. beginExtend gives the run's context (a child of
  // ctx) and a token for endExtend, which leaves a newer run's entry alone.
  std::pair<Context, uint64_t> beginExtend(const Context& ctx, int64_t account_id);
  void endExtend(int64_t account_id, uint64_t token);
  bool extendInFlight(int64_t account_id);
  // A newer run of the account has replaced the one holding `token`.
  bool extendSuperseded(int64_t account_id, uint64_t token);
  // Cancels the account's run and waits (at most `wait`) until it ended.
  void CancelExtendInitialSync(int64_t account_id, Duration wait = std::chrono::seconds(30));
  std::pair<std::function<void()>, bool> acquireInitialSyncSlot(const Context& ctx);
  std::shared_ptr<reconnectState> reconnectStateFor(int64_t account_id);
  folders::FolderSync& folderSync();
  void emit(const std::string& name, const nlohmann::json& payload);
  void markDirty(int64_t account_id);
  void beginActivity(int64_t account_id, const std::string& label);
  void endActivity(int64_t account_id);
  // Several entries under one lock and one "sync:active"; empty: nothing.
  void beginActivityBatch(const std::map<int64_t, std::string>& labels);
  void endActivityBatch(const std::vector<int64_t>& account_ids);
  // The cloud pull's accounts being fetched (active) or finished: each is
  // labelled with its address, or generically when it cannot be read.
  void MarkPullActivity(const std::vector<int64_t>& account_ids, bool active);
  std::string accountScope(int64_t account_id) const;
  Clock& clockRef() const { return clock ? *clock : RealClock(); }
  Context baseContext() const;

  void beginLaunchCatchup(const std::vector<db::Account>& accounts);
  bool inLaunchCatchup(int64_t account_id);
  void completeLaunchCatchup(int64_t account_id);
  void abandonLaunchCatchup(int64_t account_id);
  void expireLaunchCatchup();
  bool groupSettled(const std::vector<int64_t>& account_ids);
  void waitForGroupSettle(const Context& ctx, const std::vector<int64_t>& account_ids, Duration timeout);
  startQueue& startQ() { return startQ_; }

  // Ends the engine's work without waiting for it: every session, pass,
  // seed and history download sees its context end, and nothing new
  // starts. Shutdown waits for them afterwards.
  void BeginStop();
  // Stops every session (waiting at most `wait` in all) and the watchdog.
  // False when something was still running at the end of the wait.
  bool Shutdown(Duration wait);

 private:
  struct catchupAccount {
    int64_t groupID = 0;
    Duration staleness{0};
    bool known = false, loud = false, inCatchup = false, completed = false;
  };
  struct catchupRun {
    std::map<int64_t, catchupAccount> accounts;
    int64_t total = 0, pending = 0;
    Duration stalest{0};
    bool done = false, expired = false, started = false;
  };
  void finishCatchup(int64_t account_id, bool abandoned);
  void startWatchdog();

  std::mutex mu_;  // guards sessions_, threads_
  std::map<int64_t, std::shared_ptr<PersistentSession>> sessions_;
  std::vector<std::pair<std::shared_ptr<PersistentSession>, std::thread>> threads_;

  ReconnectStates reconnStates_;

  std::mutex watchMu_;  // guards serverWatches_, answeredAgainAt_
  std::map<int64_t, std::shared_ptr<StallWatch>> serverWatches_;
  std::map<int64_t, TimePoint> answeredAgainAt_;

  std::once_flag folderSyncOnce_;
  std::unique_ptr<folders::FolderSync> folderSync_;

  std::once_flag initialSyncGateOnce_;
  std::mutex gateMu_;  // guards gateUsed_
  std::condition_variable gateCv_;
  int gateCap_ = 1;
  int gateUsed_ = 0;

  std::once_flag stallWatchdogOnce_;
  std::thread watchdog_;
  CancelFunc stopWatchdog_;

  struct extendRun {
    uint64_t token = 0;
    CancelFunc cancel;
    bool ended = false;
  };
  std::mutex extendMu_;  // guards extendRuns_, nextExtendToken_
  std::condition_variable extendCv_;
  std::map<int64_t, std::shared_ptr<extendRun>> extendRuns_;
  uint64_t nextExtendToken_ = 1;

  std::mutex rethreadRefsMu_;  // guards rethreadRefsLast_
  std::map<int64_t, TimePoint> rethreadRefsLast_;

  std::mutex activeMu_;  // guards activeByAccount_
  std::map<int64_t, std::string> activeByAccount_;

  std::mutex catchupMu_;  // guards catchup_
  std::optional<catchupRun> catchup_;
  std::shared_ptr<Timer> catchupExpiry_;
  // Cleared by the destructor so that a late expiry timer does nothing.
  std::shared_ptr<std::atomic<SyncService*>> self_;

  startQueue startQ_;
  // Bring-up tasks still running; Shutdown stops and waits for them, as
  // they call into this service.
  std::atomic<bool> stopping_{false};
  WaitGroup bringups_;
  // The resumed onboarding: started once, cancelled and awaited by Shutdown.
  std::atomic<bool> resumeStarted_{false};
  WaitGroup resumes_;

  CancelFunc stopAll_;
  Context root_;
};

}  // namespace kestiva::services::sync

// The sync service: the session registry, provider access, triggers, the
// initial-sync gate, the activity indicator and the account status.
#include <algorithm>
#include <cstdlib>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/messages/rethread.h"
#include "core/db/sqlite/database.h"
#include "core/events/emitter.h"
#include "core/mailprovider/factory/factory.h"
#include "core/services/detached/detached.h"
#include "core/services/sync/account_hooks.h"
#include "core/services/sync/internal.h"
#include "core/services/sync/sync_service.h"

namespace kestiva::services::sync {

using internal::ll;

namespace {

// KESTIVA_INITIAL_SYNC_CONCURRENCY, trimmed; anything but a positive
// decimal gives 1.
int initialSyncCapacity() {
  const char* raw = std::getenv("KESTIVA_INITIAL_SYNC_CONCURRENCY");
  if (!raw) return 1;
  std::string_view v = TrimSpace(raw);
  // Nine digits at most keep the value below 1,000,000,000, which fits a 32-bit int, so the loop
  // below cannot overflow.
  if (v.empty() || v.size() > 9) return 1;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 1;
    // "12" is built as 0 * 10 + 1 = 1, then 1 * 10 + 2 = 12.
    n = n * 10 + (c - '0');
  }
  return n > 0 ? n : 1;
}
}  // namespace

// self_ is a shared cell that points back to the service. A callback that may outlive the service
// holds the cell instead of a bare pointer and finds null once destruction has begun. root_ is the
// context that stopAll_ cancels.
SyncService::SyncService() : self_(std::make_shared<std::atomic<SyncService*>>(this)) {
  auto [root, cancel] = WithCancel(Context());
  root_ = root;
  stopAll_ = cancel;
}

// The cell is cleared before the wait, so a callback that loads it from here on gets null instead
// of a service that is being torn down.
SyncService::~SyncService() {
  self_->store(nullptr);
  Shutdown(std::chrono::seconds(5));
}

// Contexts derived from this one end when BeginStop cancels root_; a clock set on the service
// travels with them.
Context SyncService::baseContext() const { return clock ? WithClock(root_, *clock) : root_; }

// Names the group of detached jobs of one account. StopSync cancels by this string, so work
// started for the account has to use the same one. With a ScopeKey of "b" it ends in "@b", which
// keeps equal account ids of differently keyed services apart.
std::string SyncService::accountScope(int64_t account_id) const {
  std::string scope = AccountScope(account_id);
  if (!ScopeKey.empty()) scope += "@" + ScopeKey;
  return scope;
}

void SyncService::emit(const std::string& name, const nlohmann::json& payload) {
  if (Events) Events->Emit(name, payload);
}

void SyncService::markDirty(int64_t account_id) {
  if (MarkDirtyForAccount) MarkDirtyForAccount(account_id);
}

// Built once, on first use. DB, Ingest, Pool and clock are read at that moment, so they have to be
// set before the first call; a later change does not reach the built object. The hooks wrapped in
// lambdas are looked up at each call and may be set later.
folders::FolderSync& SyncService::folderSync() {
  std::call_once(folderSyncOnce_, [this] {
    folders::Env env;
    env.db = DB;
    env.ingest = Ingest;
    env.open_ops = OpenOps;
    // A plain pointer without ownership: Events has to stay in place for as long as folderSync_
    // uses it.
    env.emitter = Events.get();
    env.clock = clock;
    env.mark_views_dirty = [this](int64_t id) { markDirty(id); };
    env.post_sync_hook = [this](int64_t id) {
      if (PostSyncHook) PostSyncHook(id);
    };
    env.begin_activity = [this](int64_t id, const std::string& label) { beginActivity(id, label); };
    env.end_activity = [this](int64_t id) { endActivity(id); };
    env.record_sync_events = Monitor;
    env.record_sync_event = RecordSyncEvent;
    env.pool = Pool;
    env.classify_folder = [](const std::string& name) { return classifyFolder(name); };
    env.before_match_commit = [this](int64_t id) {
      if (MatchingHoldForTesting) MatchingHoldForTesting(id);
    };
    folderSync_ = std::make_unique<folders::FolderSync>(std::move(env));
  });
  return *folderSync_;
}

std::shared_ptr<reconnectState> SyncService::reconnectStateFor(int64_t account_id) {
  return reconnStates_.For(account_id);
}

void SyncService::WakeReconnect(int64_t account_id) { reconnStates_.WakeReconnect(account_id); }

// Contexts made for one account share a single watch, so what one operation learns about the
// server counts for the others too. The watch is created on the first request and kept in
// serverWatches_.
Context SyncService::WithServerWatch(const Context& ctx, int64_t account_id) {
  std::shared_ptr<StallWatch> watch;
  {
    std::lock_guard lk(watchMu_);
    auto& held = serverWatches_[account_id];
    if (!held) {
      held = std::make_shared<StallWatch>(
          [this, account_id](ServerStall stall) { emit("sync:stalled", StallEvent(account_id, stall, "")); },
          [self = self_, account_id] {
            // Goes through the shared cell, so an answer that arrives after destruction has begun
            // is dropped.
            if (SyncService* svc = self->load()) svc->ServerAnswersAgain(account_id);
          });
    }
    watch = held;
  }
  return WithStallWatch(ctx, std::move(watch));
}

// Wakes the account's reconnect wait and tells OnServerAnswered, at most once per
// kAnswersAgainSpacing for each account. The lock covers only the time stamps and is released
// before the hooks run, so they may call back into the service.
void SyncService::ServerAnswersAgain(int64_t account_id) {
  {
    std::lock_guard lk(watchMu_);
    const TimePoint now = clockRef().Now();
    // try_emplace leaves an existing stamp alone, so first is true only for an account that has
    // not been announced before.
    auto [it, first] = answeredAgainAt_.try_emplace(account_id, now);
    if (!first) {
      if (now - it->second < kAnswersAgainSpacing) return;
      // The stamp moves only when an announcement goes out. Calls that are turned away do not
      // extend the pause, so a steady stream still gets through once per interval.
      it->second = now;
    }
  }
  Logf("session[%lld]: the mail server answers again", static_cast<long long>(account_id));
  WakeReconnect(account_id);
  if (OnServerAnswered) OnServerAnswered(account_id);
}

// ---- Activity ----------------------------------------------------------------------

namespace {
constexpr char kDefaultActivity[] = "Checking for mail…";

// The map is ordered by account id, so the overall label is that of the lowest id: with 3 "A" and
// 7 "B" active, label is "A" and accounts lists both. With nothing active, running is false and
// the default label is sent.
Json activityPayload(const std::map<int64_t, std::string>& active) {
  Json accounts = Json::array();
  for (const auto& [id, label] : active) accounts.push_back(Json{{"accountId", id}, {"label", label}});
  return Json{{"running", !active.empty()},
              {"label", active.empty() ? std::string(kDefaultActivity) : active.begin()->second},
              {"accounts", std::move(accounts)}};
}
}  // namespace

// Each event carries the full set of active accounts, not just the change. The set is copied under
// the lock and sent after it is released, so a listener can call back into the service without
// blocking on activeMu_.
void SyncService::beginActivity(int64_t account_id, const std::string& label) {
  std::map<int64_t, std::string> copy;
  {
    std::lock_guard lk(activeMu_);
    activeByAccount_[account_id] = label.empty() ? kDefaultActivity : label;
    copy = activeByAccount_;
  }
  emit("sync:active", activityPayload(copy));
}

// Ending an account that is not active changes nothing in the map, but the current state is still
// sent.
void SyncService::endActivity(int64_t account_id) {
  std::map<int64_t, std::string> copy;
  {
    std::lock_guard lk(activeMu_);
    activeByAccount_.erase(account_id);
    copy = activeByAccount_;
  }
  emit("sync:active", activityPayload(copy));
}

// Applies the whole batch under one lock and sends one event, so listeners do not see it arrive
// account by account. An empty batch sends nothing.
void SyncService::beginActivityBatch(const std::map<int64_t, std::string>& labels) {
  if (labels.empty()) return;
  std::map<int64_t, std::string> copy;
  {
    std::lock_guard lk(activeMu_);
    for (const auto& [id, label] : labels) activeByAccount_[id] = label.empty() ? kDefaultActivity : label;
    copy = activeByAccount_;
  }
  emit("sync:active", activityPayload(copy));
}

void SyncService::endActivityBatch(const std::vector<int64_t>& account_ids) {
  if (account_ids.empty()) return;
  std::map<int64_t, std::string> copy;
  {
    std::lock_guard lk(activeMu_);
    for (int64_t id : account_ids) activeByAccount_.erase(id);
    copy = activeByAccount_;
  }
  emit("sync:active", activityPayload(copy));
}

void SyncService::MarkPullActivity(const std::vector<int64_t>& account_ids, bool active) {
  if (account_ids.empty()) return;
  if (!active) {
    endActivityBatch(account_ids);
    return;
  }
  std::map<int64_t, std::string> labels;
  for (int64_t id : account_ids) {
    // A missing database is turned into a failed result, so it takes the same generic label as an
    // account that cannot be read.
    auto acc = DB ? db::GetAccount(*DB, id) : Result<db::Account>(Fail(Error::New("no database")));
    labels[id] = acc ? "Syncing " + acc->Email + "…" : std::string("Checking for new mail…");
  }
  beginActivityBatch(labels);
}

std::vector<int64_t> SyncService::ActiveSyncAccountIDs() {
  std::lock_guard lk(activeMu_);
  std::vector<int64_t> out;
  for (const auto& [id, label] : activeByAccount_) out.push_back(id);
  return out;
}

// ---- Provider access -------------------------------------------------------------

Result<ProviderPtr> SyncService::newProvider(int64_t account_id) {
  // ProviderFactory, when set, replaces the default factory; this is how tests put a fake server
  // behind an account.
  Result<std::unique_ptr<mailprovider::MailProvider>> built =
      ProviderFactory ? ProviderFactory(account_id) : mailprovider::factory::NewForAccount(DB, account_id);
  if (!built) return Fail(built.error());
  return ProviderPtr(std::move(*built));
}

// Gives pooled and unpooled providers the same shape: the caller uses the provider, then calls
// Done. With a pool, keep is passed on to the lease; without one, a new provider is built and
// connected here, and Done closes it whatever keep says.
Result<BackgroundProvider> SyncService::acquireProviderBackground(const Context& ctx, int64_t account_id) {
  if (Pool) {
    auto lease = Pool->LeaseBackground(ctx, account_id);
    if (!lease) return Fail(Wrap("lease imap conn (bg)", lease.error()));
    // Shared ownership lets the Done callback hold the lease for as long as the callback exists.
    std::shared_ptr<Lease> held(std::move(*lease));
    ProviderPtr p = held->Provider;
    return BackgroundProvider{p, [held](bool keep) { held->Done(keep); }};
  }
  auto p = newProvider(account_id);
  if (!p) return Fail(Wrap("build mail provider", p.error()));
  ProviderPtr provider = *p;
  if (Error err = connectBounded(ctx, *provider)) {
    // The caller gets no Done on failure, so the provider has to be closed here.
    Ignore(provider->Close());
    return Fail(Wrap("provider connect", err));
  }
  return BackgroundProvider{provider, [provider](bool) { Ignore(provider->Close()); }};
}

Error SyncService::syncOnce(int64_t account_id) { return syncOnce(baseContext(), account_id); }

Error SyncService::syncOnce(const Context& ctx, int64_t account_id) {
  auto bp = acquireProviderBackground(ctx, account_id);
  if (!bp) return bp.error();
  Error err = folderSync().syncOnceWithProvider(ctx, account_id, bp->provider);
  // The error of the pass decides whether the connection is fit for further use; the caller gets
  // that same error either way.
  bp->Done(!syncPassFatal(err));
  return err;
}

std::pair<std::function<void()>, bool> SyncService::acquireInitialSyncSlot(const Context& ctx) {
  // The capacity is read once per service; a later change of the environment variable has no
  // effect.
  std::call_once(initialSyncGateOnce_, [this] { gateCap_ = initialSyncCapacity(); });
  // The canceller takes gateMu_ for a moment before it notifies. A waiter holds that mutex from
  // its check of ctx until it sleeps, so the wake-up cannot fall between the two and get lost.
  auto reg = ctx.OnCancel([this] {
    { std::lock_guard lk(gateMu_); }
    gateCv_.notify_all();
  });
  std::unique_lock lk(gateMu_);
  gateCv_.wait(lk, [&] { return gateUsed_ < gateCap_ || ctx.Done(); });
  // Capacity is tested here, not ctx: a slot that is free is granted even if ctx was cancelled
  // meanwhile. If the gate is still full, only a cancel can have ended the wait, and the caller
  // gets false with a release that does nothing.
  if (gateUsed_ >= gateCap_) return {[] {}, false};
  ++gateUsed_;
  // Copies of the release function share this flag, so calling it twice gives back one slot, not
  // two.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return {[this, released] {
            if (released->exchange(true)) return;
            {
              std::lock_guard lk2(gateMu_);
              --gateUsed_;
            }
            gateCv_.notify_all();
          },
          true};
}

// ---- Seeds and extensions in flight ------------------------------------------------

std::pair<Context, uint64_t> SyncService::beginExtend(const Context& ctx, int64_t account_id) {
  // An account has at most one registered history run, and a new one replaces the older. While run
  // 4 is active, a new call gets token 5 and cancels 4; from then on extendSuperseded is true for
  // 4.
  auto [run_ctx, cancel] = WithCancel(ctx);
  auto run = std::make_shared<extendRun>();
  run->cancel = cancel;
  std::shared_ptr<extendRun> older;
  {
    std::lock_guard lk(extendMu_);
    run->token = nextExtendToken_++;
    auto& slot = extendRuns_[account_id];
    // The older run is taken out under the lock but cancelled after it, so its cancel callbacks do
    // not run with extendMu_ held.
    older = std::move(slot);
    slot = run;
  }
  if (older) older->cancel();
  return {run_ctx, run->token};
}

// Removes the run only if the token still matches. A replaced run that ends late therefore leaves
// its successor registered: endExtend with 4 does nothing to a slot that holds 5.
void SyncService::endExtend(int64_t account_id, uint64_t token) {
  CancelFunc cancel;
  {
    std::lock_guard lk(extendMu_);
    auto it = extendRuns_.find(account_id);
    if (it != extendRuns_.end() && it->second->token == token) {
      cancel = it->second->cancel;
      extendRuns_.erase(it);
    }
  }
  extendCv_.notify_all();
  if (cancel) cancel();
}

bool SyncService::extendInFlight(int64_t account_id) {
  std::lock_guard lk(extendMu_);
  return extendRuns_.count(account_id) > 0;
}

// False also when no run is registered: a run counts as superseded only while another one holds
// the slot.
bool SyncService::extendSuperseded(int64_t account_id, uint64_t token) {
  std::lock_guard lk(extendMu_);
  auto it = extendRuns_.find(account_id);
  return it != extendRuns_.end() && it->second->token != token;
}

// Cancels the run found at the time of the call and waits until it has left the slot, by ending or
// by being replaced, but no longer than wait. A run that is still going after that is logged and
// left to finish.
void SyncService::CancelExtendInitialSync(int64_t account_id, Duration wait) {
  std::shared_ptr<extendRun> run;
  {
    std::lock_guard lk(extendMu_);
    auto it = extendRuns_.find(account_id);
    if (it == extendRuns_.end()) return;
    run = it->second;
  }
  run->cancel();
  std::unique_lock lk(extendMu_);
  bool ended = extendCv_.wait_for(lk, wait, [&] {
    auto it = extendRuns_.find(account_id);
    // Compared by pointer. The local copy keeps the old run alive, so a new run cannot get the
    // same address and be taken for it.
    return it == extendRuns_.end() || it->second != run;
  });
  if (!ended) {
    Logf("sync[%lld]: history pass still running %s after its cancel", ll(account_id), FormatDuration(wait).c_str());
  }
}

// ---- Sessions ------------------------------------------------------------------------

std::shared_ptr<PersistentSession> SyncService::session(int64_t account_id) {
  // The returned pointer shares ownership, so the session stays valid for the caller even if
  // StopSync removes it meanwhile.
  std::lock_guard lk(mu_);
  auto it = sessions_.find(account_id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Starts one watchdog thread per service, on the first startLoop that registers a session; later
// calls do nothing.
void SyncService::startWatchdog() {
  std::call_once(stallWatchdogOnce_, [this] {
    auto [ctx, cancel] = WithCancel(baseContext());
    stopWatchdog_ = cancel;
    watchdog_ = std::thread([this, ctx = ctx] {
      StallWatchdog dog([this] {
        // Sessions are copied under mu_ and asked for their snapshots after it is released, so mu_
        // is not held while a session takes locks of its own.
        std::vector<std::shared_ptr<PersistentSession>> list;
        {
          std::lock_guard lk(mu_);
          for (const auto& [id, s] : sessions_) list.push_back(s);
        }
        std::vector<WatchedSession> out;
        for (const auto& s : list) {
          out.push_back(WatchedSession{s->accountID(), s->Snapshot(), [s] { s->Reconnect(); }});
        }
        return out;
      });
      dog.Run(ctx);
    });
  });
}

// Registers a session and starts its thread; a cloud account or one that already has a session is
// left alone.
void SyncService::startLoop(int64_t account_id) {
  if (DB) {
    if (auto acc = db::GetAccount(*DB, account_id); acc && acc->CloudMode) return;
  }
  if (session(account_id)) return;
  auto s = std::make_shared<PersistentSession>(*this, account_id);
  {
    std::lock_guard lk(mu_);
    // Looked up again under the lock: of two callers that both got past the first check, one
    // registers its session and the other drops its own unstarted.
    if (sessions_.count(account_id)) return;
    sessions_[account_id] = s;
    // Threads of sessions that ended are joined here rather than piling up.
    for (auto it = threads_.begin(); it != threads_.end();) {
      // A wait of zero only asks whether the session is done, so a running one is skipped instead
      // of holding up this caller.
      if (it->first->WaitDone(std::chrono::seconds(0))) {
        it->second.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  startWatchdog();
  Context ctx = baseContext();
  // The thread owns a share of the session, so removing it from sessions_ does not destroy it
  // while Run is active.
  std::thread t([s, ctx] { s->Run(ctx); });
  std::lock_guard lk(mu_);
  threads_.emplace_back(s, std::move(t));
}

// Takes one of three routes. A cloud account gets a nudge of the cloud pull, a live session gets a
// request, and both return success before any result is known. Without a session the pass runs on
// the caller's thread and its error is returned.
Error SyncService::TriggerSync(int64_t account_id) {
  if (DB) {
    if (auto acc = db::GetAccount(*DB, account_id); acc && acc->CloudMode) {
      if (CloudPullNudge) CloudPullNudge();
      return Error();
    }
  }
  if (auto s = session(account_id)) {
    s->TriggerSync();
    return Error();
  }
  return syncOnce(account_id);
}

void SyncService::RequestFolderListing(int64_t account_id) {
  if (auto s = session(account_id)) s->TriggerSync();
}

// Removes the session from the registry first, so lookups no longer find it, then cancels it and
// waits up to kStopSyncWait. Its thread stays in threads_ for a later startLoop or Shutdown to
// join. Returns success even when the session is slow to stop.
Error SyncService::StopSync(int64_t account_id) {
  std::shared_ptr<PersistentSession> s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(account_id);
    if (it != sessions_.end()) {
      s = it->second;
      sessions_.erase(it);
    }
  }
  // Runs before the session check, so detached jobs are cancelled for an account without a session
  // too.
  CancelDetached(accountScope(account_id));
  if (!s) return Error();
  s->Cancel();
  if (!s->WaitDone(kStopSyncWait)) {
    Logf("StopSync[%lld]: session did not stop within %s — continuing without it", ll(account_id),
         FormatDuration(kStopSyncWait).c_str());
  }
  return Error();
}

// Returns true when a merge job was handed off, not when it merged something. The time stamp is
// set before the work, so repeated calls within kRethreadSpacing return false while the first job
// may still be running.
bool SyncService::MaybeRethreadByReferences(int64_t account_id) {
  TimePoint now = clockRef().Now();
  {
    std::lock_guard lk(rethreadRefsMu_);
    auto it = rethreadRefsLast_.find(account_id);
    if (it != rethreadRefsLast_.end() && now - it->second < kRethreadSpacing) return false;
    rethreadRefsLast_[account_id] = now;
  }
  if (!DB) return false;
  // The job gets its own copies and no pointer to the service; the shared pointer keeps the
  // database alive until the job ends.
  std::shared_ptr<db::Database> store = DB;
  auto mark = MarkDirtyForAccount;
  GoDetached(accountScope(account_id), "auto-rethread", [store, mark, account_id](const Context& ctx) {
    if (ctx.Done()) return;
    auto refs = db::RethreadAccountByReferences(*store, account_id);
    if (!refs) {
      Logf("auto-rethread[%lld]: reference merge failed: %s", ll(account_id), refs.error().Message().c_str());
      return;
    }
    // Stays 0 if the second merge fails, so rows joined by references still count: refs = 2 with a
    // failed Gmail merge gives 2, and the views are marked dirty.
    int64_t gmail = 0;
    if (auto g = db::RethreadAccountByGmailThreadID(*store, account_id); g) {
      gmail = *g;
    } else {
      Logf("auto-rethread[%lld]: gmail-thread merge failed: %s", ll(account_id), g.error().Message().c_str());
    }
    if (*refs + gmail < 1) return;
    Logf("auto-rethread[%lld]: merge unified %lld row(s) (refs=%lld, gmail=%lld)", ll(account_id), ll(*refs + gmail),
         ll(*refs), ll(gmail));
    if (mark) mark(account_id);
  });
  return true;
}

// Brings the running state in line with the stored account and can be repeated: StopSync without a
// session and startLoop with one both leave the registry as it is.
void SyncService::ApplyAccountMode(int64_t account_id) {
  if (!DB) return;
  auto acc = db::GetAccount(*DB, account_id);
  if (!acc) return;
  if (acc->CloudMode || !acc->SyncEnabled) {
    Ignore(StopSync(account_id));
  } else {
    startLoop(account_id);
  }
}

// A live session is kept and told about the new sign-in instead of being replaced.
void SyncService::RestartAccountSession(int64_t account_id) {
  if (auto s = session(account_id)) {
    s->Reauthorized();
    return;
  }
  startLoop(account_id);
}

void SyncService::SignedInElsewhere(int64_t account_id) {
  if (auto s = session(account_id)) s->SignedInElsewhere();
}

int SyncService::ReconnectAll() {
  std::vector<std::shared_ptr<PersistentSession>> list;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : sessions_) list.push_back(s);
  }
  if (Pool) {
    // Every account is marked before the first reconnect, so the pool knows of the load before any
    // of them dials.
    for (const auto& s : list) Pool->MarkAccountPressure(s->accountID(), std::chrono::seconds(45));
  }
  Context ctx = baseContext();
  // The first session reconnects at once and the rest follow 200 ms apart, on the caller's thread:
  // five sessions take about 0.8 s. The loop ends early when the service is stopping.
  for (size_t i = 0; i < list.size(); ++i) {
    // Spaced so that every account does not dial at the same instant.
    if (i > 0 && !SleepFor(ctx, std::chrono::milliseconds(200))) break;
    list[i]->Reconnect();
  }
  if (!list.empty()) emit("inbox:refresh", Json{{"reason", "wake"}});
  return static_cast<int>(list.size());
}

Error SyncService::SyncNowForGroup(int64_t group_id) {
  if (group_id <= 0 || !DB) return Error();
  auto accounts = db::ListSyncableAccounts(*DB);
  if (!accounts) return accounts.error();
  // Only a flag is needed, as one nudge serves all cloud accounts of the group. Local accounts
  // without a live session are passed over.
  bool cloud = false;
  std::vector<std::shared_ptr<PersistentSession>> live;
  for (const auto& a : *accounts) {
    if (a.GroupID != group_id) continue;
    if (a.CloudMode) {
      cloud = true;
    } else if (auto s = session(a.ID)) {
      live.push_back(s);
    }
  }
  for (const auto& s : live) {
    s->RequestUnreadSweep();
    s->TriggerReconcile();
    s->TriggerSync();
  }
  bool nudged = cloud && CloudPullNudge;
  if (nudged) CloudPullNudge();
  Logf("sync: sync-now group %lld — %d live session(s) nudged, cloud=%s", ll(group_id), static_cast<int>(live.size()),
       nudged ? "true" : "false");
  return Error();
}

Result<AccountSyncStatus> SyncService::GetAccountSyncStatus(int64_t account_id) {
  if (!DB) return Fail(Error::New("sync: no database"));
  StatusSources src;
  // Looks the session up when asked, so the status reflects the live state; no session gives
  // nullopt.
  src.session_snapshot = [this](int64_t id) -> std::optional<StatusSnapshot> {
    auto s = session(id);
    if (!s) return std::nullopt;
    return s->Snapshot();
  };
  src.cloud_account_health = CloudAccountHealth;
  src.cloud_reach_error = CloudReachError;
  src.cloud_sync_health = CloudSyncHealth;
  return sync::GetAccountSyncStatus(*DB, account_id, src);
}

Result<std::vector<AccountSyncStatus>> SyncService::ListAccountSyncStatuses() {
  if (!DB) return Fail(Error::New("sync: no database"));
  StatusSources src;
  src.session_snapshot = [this](int64_t id) -> std::optional<StatusSnapshot> {
    auto s = session(id);
    if (!s) return std::nullopt;
    return s->Snapshot();
  };
  src.cloud_account_health = CloudAccountHealth;
  src.cloud_reach_error = CloudReachError;
  src.cloud_sync_health = CloudSyncHealth;
  return sync::ListAccountSyncStatuses(*DB, src);
}

// Only signals and does not wait. Cancelling root_ reaches the sessions and the watchdog, whose
// contexts derive from it. Shutdown calls this too, so an earlier call just lets the threads begin
// winding down sooner.
void SyncService::BeginStop() {
  stopping_.store(true);
  startQ_.reset({});
  if (stopAll_) stopAll_();
}

// Returns true only if everything ended in time. The lists are emptied on the first call, so a
// second one, as from the destructor after an explicit Shutdown, has no session threads left to
// wait for.
bool SyncService::Shutdown(Duration wait) {
  bool all = true;
  BeginStop();
  // One budget for every wait below: a step that runs out of it leaves
  // none to the next, so the waits cannot add up.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
  auto left = [&until] {
    // Never negative: with a wait of 5 s and 3 s spent on the bring-up, the later steps share 2 s,
    // and once it is used up they only check.
    return std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0));
  };
  if (!bringups_.WaitFor(std::min<Duration>(std::chrono::seconds(5), left()))) {
    Logf("sync: staggered bring-up still running at shutdown");
    all = false;
  }
  std::vector<std::pair<std::shared_ptr<PersistentSession>, std::thread>> threads;
  {
    // The threads move to a local list so that the joins below run without mu_, which the
    // watchdog's callback needs in order to finish.
    std::lock_guard lk(mu_);
    sessions_.clear();
    threads.swap(threads_);
  }
  // All sessions are cancelled before any is waited for, so they wind down side by side within the
  // shared budget.
  for (auto& [s, t] : threads) s->Cancel();
  if (!resumes_.WaitFor(left())) {
    Logf("sync: resumed onboarding still running at shutdown");
    all = false;
  }
  if (stopWatchdog_) stopWatchdog_();
  // Not joinable when no session was ever started, since the watchdog thread begins with the first
  // one.
  if (watchdog_.joinable()) watchdog_.join();
  for (auto& [s, t] : threads) {
    if (s->WaitDone(left())) {
      t.join();
    } else {
      // It holds the session by shared ownership; it ends on its own once
      // its stuck call returns.
      Logf("sync: session[%lld] did not stop within %s at shutdown", ll(s->accountID()), FormatDuration(wait).c_str());
      t.detach();
      all = false;
    }
  }
  {
    std::lock_guard lk(catchupMu_);
    if (catchupExpiry_) catchupExpiry_->Stop();
  }
  return all;
}

}  // namespace kestiva::services::sync

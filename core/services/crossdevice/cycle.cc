// The run loop and one sync cycle: push the outbox, pull the other devices'
// records page by page from the stored cursor, apply or park each; on a
// 60 s timer, on a nudge, after a wake, backing off while the hub cannot
// be reached.
#include <tuple>

#include "core/base/log.h"
#include "core/db/accounts/settings.h"
#include "core/db/crossdevice/outbox.h"
#include "core/events/emitter.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/crossdevice/router.h"
#include "core/services/crossdevice/sealing.h"
#include "core/services/cloudpull/puller.h"
#include "core/services/crossdevice/service.h"
#include "core/services/detached/detached.h"

namespace kestiva::services::crossdevice {

namespace {

// Drives syncing: a loop thread sleeps until a timer, a nudge or a cancel, pairs if there is no
// session, exchanges records through syncNow and then lets the cloud-mail mirror take its step.
// What a turn finds, such as a hub that is away, a recent wake or mail left to pull, decides how
// long the next sleep lasts. SyncNow and drainOutbox enter syncNow from outside the loop, so a
// mutex admits one exchange at a time. Other background work runs on owned threads, and Stop
// cancels and joins these as well as the loop's.
constexpr Duration kTurn = std::chrono::seconds(60);
// Doubling ends once the backoff has reached or passed this, so the value itself can be larger: 60
// s grows to 120, 240 and 480, and stays there.
constexpr Duration kMaxBackoffDoubling = std::chrono::seconds(300);
// Used twice: as the hold after a failed attempt and as the longest sleep while a reach error
// stands.
constexpr Duration kReachRetry = std::chrono::seconds(30);
constexpr Duration kCycleLimit = std::chrono::seconds(30);
constexpr int kDrainTurns = 200;

// Drops fractions and leading units that are zero: 45 s gives "45s", 90 s gives "1m30s", 3600 s
// gives "1h0m0s".
std::string DurationText(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  std::string out;
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  if (s >= 60) out += std::to_string((s / 60) % 60) + "m";
  out += std::to_string(s % 60) + "s";
  return out;
}

}  // namespace

// Stop ends with stopUploads again; by then the worker is no longer joinable, so the second call
// has nothing to join.
CrossDeviceSyncService::~CrossDeviceSyncService() {
  alive_.reset();
  stopUploads();
  Router().Release(this);
  Stop();
}

void CrossDeviceSyncService::stopUploads() {
  {
    std::lock_guard lk(upload_mu_);
    upload_stop_ = true;
  }
  upload_cv_.notify_all();
  // Once stopped, no push starts another worker, so the field is settled.
  if (upload_worker_.joinable()) upload_worker_.join();
}

// The list is swapped out under the lock and joined outside it, so a thread that needs threads_mu_
// can still finish. Don't call this from one of those threads, since a thread can't join itself.
void CrossDeviceSyncService::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(threads_mu_);
    if (stop_) stop_();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  stopOwned();
  stopUploads();
}

// Starts fn on a thread that stopOwned will cancel and join. The name is kept as a bare pointer,
// so it must outlive the task; a string literal does. All tasks share one context, made on first
// use.
void CrossDeviceSyncService::runOwned(const char* name, std::function<void(const Context&)> fn) {
  std::lock_guard lk(owned_mu_);
  if (owned_stopped_) {
    Logf("crossdevice: %s not started: the service is stopping", name);
    return;
  }
  if (!owned_cancel_) std::tie(owned_ctx_, owned_cancel_) = WithCancel(services::BackgroundContext());
  // Those that ended are joined here, so the list stays as long as the
  // work still running.
  std::erase_if(owned_, [](OwnedTask& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  bg_.fetch_add(1);
  owned_.push_back({std::thread([this, name, done, fn = std::move(fn), ctx = owned_ctx_] {
                      try {
                        fn(ctx);
                      } catch (const std::exception& e) {
                        Logf("crossdevice: %s: %s", name, e.what());
                      }
                      bg_.fetch_sub(1);
                      // Set last, after fn and its logging, so joining a thread marked done under
                      // owned_mu_ hardly waits.
                      done->store(true);
                    }),
                    done});
}

void CrossDeviceSyncService::stopOwned() {
  std::vector<OwnedTask> tasks;
  {
    std::lock_guard lk(owned_mu_);
    // Set in the same locked section as the swap, so no task can slip in afterwards and go
    // unjoined.
    owned_stopped_ = true;
    if (owned_cancel_) owned_cancel_();
    tasks.swap(owned_);
  }
  for (auto& t : tasks) {
    // Stop from within one of them (its work ended the service) leaves that
    // one to end by itself.
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();
    } else {
      t.thread.join();
    }
  }
}

bool CrossDeviceSyncService::Enabled() { return DB && SyncEnabled(); }

bool CrossDeviceSyncService::shouldSync() { return !Bearer().empty() && Enabled(); }

Result<int64_t> CrossDeviceSyncService::OutboxDepth() {
  if (!DB) return Fail(Error::New("crossdevice: no database"));
  return db::CountOutboxPending(*DB);
}

// Nudges set a flag and aren't counted: several before the loop wakes lead to a single turn.
void CrossDeviceSyncService::nudge() {
  DropStreamIfSilentFor(std::chrono::seconds(75));
  auto sig = signal_;
  {
    std::lock_guard lk(sig->mu);
    sig->trigger = true;
  }
  sig->cv.notify_all();
}

bool CrossDeviceSyncService::TakeTrigger() {
  std::lock_guard lk(signal_->mu);
  return std::exchange(signal_->trigger, false);
}

// Takes effect once per object; later calls do nothing, even after Stop. The lock is held until
// all three threads are listed, so a concurrent Stop can't miss one.
void CrossDeviceSyncService::start(const Context& ctx) {
  std::call_once(start_once_, [&] {
    auto [loop_ctx, cancel] = WithCancel(ctx);
    {
      std::lock_guard lk(threads_mu_);
      stop_ = cancel;
      threads_.emplace_back([this, c = loop_ctx] {
        publishManifest();
        auto [pin_ctx, done] = WithTimeout(c, std::chrono::seconds(10));
        ensureLoopbackPin(pin_ctx);
        done();
      });
      threads_.emplace_back([this, c = loop_ctx] { runLoop(c); });
      threads_.emplace_back([this, c = loop_ctx] { notifyLoop(c); });
    }
    startJoinBackground(loop_ctx);
    startJoinWatch(loop_ctx);
  });
}

void CrossDeviceSyncService::runLoop(const Context& ctx) {
  Clock& clock = *EngineClock;
  Cloud->clock = &clock;
  auto sig = signal_;
  auto woken = ctx.OnCancel([sig] {
    { std::lock_guard lk(sig->mu); }
    sig->cv.notify_all();
  });
  Duration backoff = kTurn;
  std::optional<TimePoint> last_attempt;
  // The first turn comes a full 60 s after the start, unless a nudge brings it forward.
  Duration wait = kTurn;
  uint64_t generation = 0;
  for (;;) {
    // Each sleep has its own number, so a timer from an earlier turn that fires late doesn't match
    // and can't end this one.
    const uint64_t gen = ++generation;
    auto timer = clock.AfterFunc(wait, [sig, gen] {
      {
        std::lock_guard lk(sig->mu);
        sig->fired = gen;
      }
      sig->cv.notify_all();
    });
    {
      std::unique_lock lk(sig->mu);
      loop_waiting_.store(true);
      sig->cv.wait(lk, [&] { return sig->trigger || sig->fired == gen || ctx.Done(); });
      loop_waiting_.store(false);
      // Cleared before the work starts, so a nudge that arrives during the cycle survives and
      // brings the next turn at once.
      sig->trigger = false;
    }
    timer->Stop();
    if (ctx.Done()) return;

    const TimePoint now = clock.Now();
    observeSuspend(now);
    settleWakeGrace(now);
    const bool forced = force_probe_.exchange(false);
    const bool grace = inWakeGrace(now);
    if (forced || grace) backoff = kTurn;
    if (forced) {
      Cloud->headProbeDue.store(true);
      Cloud->catalogDue.store(true);
      Requester()->CloseIdleConnections();
      HubTransportClient().CloseIdleConnections();
    } else if (grace && (wakeHeldErr() || !reachErr().empty())) {
      Requester()->CloseIdleConnections();
    }
    wait = kTurn;
    // Sleeps for the current backoff and doubles it for the next failure; any success sets it back
    // to 60 s. While a reach error stands, the sleep is cut to 30 s further down.
    auto failed = [&](const Error& err) {
      setReachErr(err);
      wait = backoff;
      if (backoff < kMaxBackoffDoubling) backoff *= 2;
    };

    if (Enabled()) {
      if (last_attempt) {
        // The backoff is never below 60 s, so the hold is 30 s. With an attempt at 0 s that
        // failed, a nudge at 10 s finds 20 s left, sleeps for those and skips the whole turn, mail
        // mirror included.
        const Duration remain = std::min(backoff, kReachRetry) - (now - *last_attempt);
        // The hold keeps nudges from hammering a hub that is away; once it
        // has answered again (its stream opened, a request got through)
        // since that attempt, it holds nothing back.
        const bool answered_since = answered_at_ns_.load() >= last_attempt->time_since_epoch().count();
        if (remain > Duration::zero() && !reachErr().empty() && !forced && !grace && !answered_since) {
          wait = remain;
          continue;
        }
      }
      // Recorded before pairing, so a failed PairNew is held back like a failed sync.
      last_attempt = now;
      bool paired = true;
      if (Bearer().empty()) {
        auto code = PairNew(ctx);
        if (!code) {
          failed(code.error());
          paired = false;
        } else {
          setReachErr({});
          backoff = kTurn;
        }
      }
      if (paired) {
        maybeSendPresence(ctx);
        auto got = syncNow(ctx);
        cycles_run_.fetch_add(1);
        if (ctx.Done()) return;
        if (!got) {
          failed(got.error());
        } else {
          setReachErr({});
          if (got->Applied > 0 && Events) {
            Events->Emit("emails:new", Json{{"reason", "crossdevice_sync"}, {"count", got->Applied}});
          }
          backoff = kTurn;
        }
      }
    }
    // The mirror of cloud-mode accounts runs on every turn; it gates itself
    // on the session and the switch.
    {
      const cloudpull::CycleResult cloud = Cloud->pullCloudMailCycle(ctx);
      if (ctx.Done()) return;
      // Counts just what hasn't been announced yet: a total of 12 with 10 announced emits 2.
      if (cloud.total - cloud.announced > 0 && Events) {
        Events->Emit("emails:new", Json{{"reason", "cloud_pull"}, {"count", cloud.total - cloud.announced}});
      }
      for (const auto& r : cloud.results) {
        Debugf("cloudpull: account %s: cursor %lld, %lld applied", r.Email.c_str(), static_cast<long long>(r.Cursor),
               static_cast<long long>(r.Ingested));
      }
      reportCloudDebug(ctx, cloud.results);
      // Remaining mail shortens the sleep to 1 s, and a running backfill to 15 ms, so big
      // mailboxes don't advance one step a minute.
      if (!cloud.caughtUp) wait = std::min<Duration>(wait, std::chrono::seconds(1));
      if (Cloud->cloudBackfilling.load()) wait = std::min<Duration>(wait, std::chrono::milliseconds(15));
    }
    if (!reachErr().empty()) wait = std::min(wait, kReachRetry);

    const TimePoint now2 = clock.Now();
    if (inWakeGrace(now2)) {
      const bool held = wakeHeldErr() || !reachErr().empty();
      TimePoint until;
      {
        std::lock_guard lk(wake_.mu);
        until = wake_.until;
      }
      const Duration left = std::chrono::duration_cast<Duration>(until - now2);
      const Duration cap = held ? std::min<Duration>(wait, std::chrono::seconds(3)) : wait;
      // Lands a turn just after the grace window closes, where settleWakeGrace runs again. With 8
      // s left, a 60 s wait becomes 9 s; with an error held it becomes 3 s, to retry quickly while
      // the network returns.
      wait = left > Duration::zero() ? std::min<Duration>(cap, left + std::chrono::seconds(1)) : cap;
      if (held) backoff = kTurn;
    }
  }
}

Result<CrossDeviceSyncService::SyncResult> CrossDeviceSyncService::SyncNow() {
  return syncNow(services::BackgroundContext());
}

// Runs one exchange, bounded to 30 s. A missing session is an error, but a missing key is an empty
// success, so callers can't take success to mean that the outbox was sent.
Result<CrossDeviceSyncService::SyncResult> CrossDeviceSyncService::syncNow(const Context& ctx) {
  std::lock_guard lk(sync_mu_);
  if (ctx.Done()) return Fail(ctx.Err());
  const std::string base = BaseURL();
  if (base.empty() || Bearer().empty()) return Fail(Error::New("not paired yet"));
  auto [bounded, cancel] = WithTimeout(ctx, kCycleLimit);
  syncKeys(bounded);
  auto key = dek();
  // Nothing goes out or comes in before the group's key is here.
  if (!key) {
    cancel();
    return SyncResult{};
  }
  metasync::HTTPClient http(base, [this] { return Bearer(); });
  // The fallback shared_ptr owns nothing: it only points at the router, which must not be deleted
  // when the client goes.
  http.WithTransport(HubTransport ? HubTransport : std::shared_ptr<net::RoundTripper>(std::shared_ptr<void>(), &Router()));
  const Context& refresh_ctx = bounded;
  // Holds a reference to this call's context, so the client must not be used after syncNow
  // returns.
  http.Reauth = [this, &refresh_ctx](const std::string& refused) { return refreshSession(refresh_ctx, refused); };
  EncryptingClient sealing(http, *key);
  auto got = exchangeRecords(bounded, sealing);
  cancel();
  if (!got) return got;
  // Reached only after a successful exchange, as is the last-sync time. The credential retry gets
  // the caller's context, because the bounded one is cancelled by now.
  retryPendingSecretDeletions();
  retryPendingCredentialDeletions(ctx);
  Ignore(db::SetAppSetting(*DB, "crossdevice.last_sync", std::to_string(metasync::NowMillis()), false));
  return got;
}

// The caller's context is tested first: cancelling it ends the bounded one too, and that should be
// reported as a cancel, not as a slow upload.
Error CrossDeviceSyncService::drainStopErr(const Context& outer, const Context& bounded, Duration budget) {
  if (outer.Done()) return outer.Err();
  if (!bounded.Done()) return {};
  auto n = OutboxDepth();
  return Error::New("still uploading " + std::to_string(n ? *n : 0) + " change(s) after " + DurationText(budget) +
                    " \xE2\x80\x94 check your connection and try again");
}

// Syncs until the outbox is empty. The budget covers all turns together, and each turn keeps its
// own 30 s limit within it. The cap on turns ends the loop when cycles succeed without lowering
// the count, as they do without a key.
Error CrossDeviceSyncService::drainOutbox(const Context& ctx, Duration budget) {
  auto [bounded, cancel] = WithTimeout(ctx, budget);
  for (int turn = 0; turn < kDrainTurns; ++turn) {
    if (Error e = drainStopErr(ctx, bounded, budget)) return e;
    auto n = OutboxDepth();
    if (!n) return n.error();
    if (*n == 0) return {};
    auto got = syncNow(bounded);
    if (!got) {
      // If the budget ran out during the sync, its error is just the timeout; the count of changes
      // left tells the user more.
      if (Error e = drainStopErr(ctx, bounded, budget)) return e;
      return got.error();
    }
  }
  // Counted once more, because the last turn may have sent the rest.
  auto n = OutboxDepth();
  if (!n) return n.error();
  if (*n == 0) return {};
  return Error::New(std::to_string(*n) +
                    " change(s) still uploading \xE2\x80\x94 check your connection and try again");
}

}  // namespace kestiva::services::crossdevice

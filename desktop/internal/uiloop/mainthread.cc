/*
 * Finds out whether the GTK main loop still runs jobs, and keeps callers from hanging when it
 * doesn't. AwaitMainThread queues an empty job as a barrier; one worker passes it to the loop and
 * closes its latch, while the caller waits for that latch with a bound. A barrier that misses the
 * bound is kept as abandoned: until it drains, new barriers and bounded calls are refused at once,
 * and a watcher thread logs the recovery. InvokeBounded runs its function on a detached thread and
 * waits in the same way. Ending ctx releases these waits for the shutdown.
 */
#include "desktop/internal/uiloop/mainthread.h"

#include <exception>
#include <mutex>
#include <thread>

#include "core/base/log.h"
#include "core/base/sync.h"
#include "core/base/text.h"
#include "desktop/internal/uiloop/latch.h"
#include "desktop/internal/uiloop/liveness.h"

namespace kestiva::uiloop {

namespace {

// Shared by the caller, the worker and, after a timeout, the guard and its watcher. Name and start
// are set before it is queued and only read afterwards.
struct Barrier {
  std::string name;  // the event that queued it
  TimePoint started;
  std::shared_ptr<Latch> done = std::make_shared<Latch>();
};

// Needs a non-null pointer, as rethrowing a null one is undefined; the callers pass
// current_exception() from inside a catch block.
std::string Describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// The worker and the watcher hold a plain pointer to this, so both must be joined before it is
// freed.
struct MainThreadGuard::State {
  MainThreadOptions opts;
  Clock* clock = nullptr;
  // Ends when the guard is destroyed: unblocks every wait of its own tasks.
  Context ctx;
  CancelFunc cancel;
  // Capacity 1 and one worker: barriers run in the order of deliveries.
  Channel<std::shared_ptr<Barrier>> barriers{1};
  std::once_flag worker_once;
  std::jthread worker;
  // Bounded calls still parked on the main loop; shared with their tasks,
  // which can outlive the guard.
  std::shared_ptr<WaitGroup> bounded = std::make_shared<WaitGroup>();

  mutable std::mutex mu;  // guards abandoned, watcher, stats
  std::shared_ptr<Barrier> abandoned;
  std::jthread watcher;
  std::function<EmitStats()> stats;

  EmitStats Stats() {
    std::function<EmitStats()> fn;
    {
      // Only the copy is made under mu. The callback runs unlocked, so it may take locks of its
      // own or call back into the guard.
      std::lock_guard lk(mu);
      fn = stats;
    }
    return fn ? fn() : EmitStats{};
  }

  void RunBarrier(const std::shared_ptr<Barrier>& b) {
    try {
      if (opts.invoke_sync) opts.invoke_sync([] {});
    } catch (...) {
      Logf("events: main-thread barrier panicked (%s) — treating it as drained",
           Describe(std::current_exception()).c_str());
    }
    // Closed after an exception too; otherwise the caller would wait out its bound and the barrier
    // would then count as a wedge that never ends.
    b->done->Close();
  }

  void ReportStall(const Barrier& b) {
    EmitStats s = Stats();
    int n = std::max(1, opts.live_tasks());
    Logf("[main-thread-stall] emit %s waited %s on the main thread (timeout %s) — the GTK main loop has not "
         "drained a g_idle_add job. Emit queue %zu/%zu, %d live task(s), %llu total drop(s); every emit is "
         "dropped until the barrier returns, and the dispatch worker stays alive.",
         Quote(b.name).c_str(), FormatDuration(RoundToMillis(clock->Since(b.started))).c_str(),
         FormatDuration(opts.timeout).c_str(), s.queue_length, s.queue_capacity,
         n, static_cast<unsigned long long>(s.drops));
    opts.stack_profile(n, "main-thread-stall");
  }

  void WatchRecovery(std::shared_ptr<Barrier> b) {
    if (!Latch::Wait(b->done, *clock, Duration::zero(), ctx)) return;  // guard going away
    {
      std::lock_guard lk(mu);
      // Once b has drained, the guard no longer counts as wedged, so another barrier may time out
      // and take this place before the lock is taken here. That newer one must stay.
      if (abandoned == b) abandoned.reset();
    }
    Logf("[main-thread-recovered] the GTK main loop drained the abandoned barrier after %s (emit %s); emit "
         "dispatch resumes — %llu total drop(s) recorded",
         FormatDuration(RoundToMillis(clock->Since(b->started))).c_str(), Quote(b->name).c_str(),
         static_cast<unsigned long long>(Stats().drops));
  }
};

MainThreadGuard::MainThreadGuard(MainThreadOptions options) : st_(std::make_unique<State>()) {
  st_->opts = std::move(options);
  st_->clock = st_->opts.clock ? st_->opts.clock : &RealClock();
  // ReportStall calls both functions without checking them, so empty ones are replaced here.
  if (!st_->opts.live_tasks) st_->opts.live_tasks = LiveTaskCount;
  if (!st_->opts.stack_profile) st_->opts.stack_profile = LogStackProfile;
  std::tie(st_->ctx, st_->cancel) = WithCancel(Context::Background());
}

// Cancelling comes first, since the watcher may be waiting without a bound. It does not interrupt
// a barrier already inside invoke_sync: joining the worker lasts until that call returns.
MainThreadGuard::~MainThreadGuard() {
  st_->cancel();
  st_->barriers.Close();
  if (st_->worker.joinable()) st_->worker.join();
  std::jthread watcher;
  {
    std::lock_guard lk(st_->mu);
    // Taken out under the lock but joined outside it, because WatchRecovery locks mu itself and a
    // join under the lock could deadlock.
    watcher = std::move(st_->watcher);
  }
  if (watcher.joinable()) watcher.join();
  // Detached calls get up to 3 s to finish; one that takes longer goes on with what it shares.
  st_->bounded->WaitFor(std::chrono::seconds(3));
}

Duration MainThreadGuard::timeout() const { return st_->opts.timeout; }

// There is no way back: ctx stays ended, so InvokeBounded then refuses further functions without
// running them.
void MainThreadGuard::ReleaseWaiters() { st_->cancel(); }

void MainThreadGuard::SetEmitStats(std::function<EmitStats()> stats) {
  std::lock_guard lk(st_->mu);
  st_->stats = std::move(stats);
}

bool MainThreadGuard::MainThreadWedged() const {
  std::shared_ptr<Barrier> b;
  {
    std::lock_guard lk(st_->mu);
    b = st_->abandoned;
  }
  // A closed latch already counts as recovered, even if the watcher has not yet cleared abandoned.
  return b && !b->done->Closed();
}

// True means the loop ran the barrier's job; false means it is wedged, the bound passed or the
// guard is shutting down.
bool MainThreadGuard::AwaitMainThread(const std::string& name) {
  State* st = st_.get();
  std::call_once(st->worker_once, [st] {
    st->worker = std::jthread([st] {
      while (auto b = st->barriers.Recv(st->ctx)) st->RunBarrier(*b);
    });
  });
  // The worker is still held by the abandoned barrier, so a new one would only queue behind it and
  // cost this caller another full timeout.
  if (MainThreadWedged()) return false;

  auto b = std::make_shared<Barrier>();
  b->name = name;
  // Taken before Send, so a stall report includes time spent waiting for room in the channel; the
  // timeout itself starts only after Send.
  b->started = st->clock->Now();
  if (!st->barriers.Send(b, st->ctx)) return false;  // the guard is going away

  const Duration timeout = st->opts.timeout;
  if (timeout <= Duration::zero()) return Latch::Wait(b->done, *st->clock, Duration::zero(), st->ctx);
  if (Latch::Wait(b->done, *st->clock, timeout, st->ctx)) return true;
  // A wait cut short by the shutdown is no stall and must not mark the loop as wedged.
  if (st->ctx.Done()) return false;
  if (b->done->Closed()) return true;  // drained just as the bound passed

  std::jthread previous;
  {
    std::lock_guard lk(st->mu);
    // Set before the report, so that other callers are turned away while the stack profile is
    // still being taken.
    st->abandoned = b;
    previous = std::move(st->watcher);
  }
  st->ReportStall(*b);
  // An earlier watcher has seen its barrier drain (or we would still be
  // wedged), so joining it is short.
  if (previous.joinable()) previous.join();
  // Started after ReportStall, so the recovery line can't precede its stall line. If b has drained
  // meanwhile, the watcher logs at once and ends.
  std::jthread watcher([st, b] { st->WatchRecovery(b); });
  {
    std::lock_guard lk(st->mu);
    st->watcher = std::move(watcher);
  }
  return false;
}

bool MainThreadGuard::InvokeBounded(const std::string& name, std::function<void()> fn) {
  if (!fn) return true;
  State* st = st_.get();
  if (st->ctx.Done()) return false;  // released for the shutdown
  if (MainThreadWedged()) {
    Logf("events: skipped %s — the main thread is wedged; a main-thread call would only park on it",
         name.c_str());
    return false;
  }
  auto done = std::make_shared<Latch>();
  auto bounded = st->bounded;
  // Counted before the thread starts, or the destructor could find nothing to wait for while a
  // call is about to begin.
  bounded->Add();
  // The task may stay parked on the loop after the caller is released, even
  // past the guard's life; it holds only what it shares.
  std::thread([fn = std::move(fn), done, bounded, name] {
    try {
      fn();
    } catch (...) {
      Logf("events: %s panicked (%s) — treating it as complete", name.c_str(),
           Describe(std::current_exception()).c_str());
    }
    done->Close();
    bounded->Done();
  }).detach();

  const Duration timeout = st->opts.timeout;
  if (timeout <= Duration::zero()) {
    Latch::Wait(done, *st->clock, Duration::zero(), st->ctx);
    return true;
  }
  // The second look at the latch catches a call that finished just after Wait gave up.
  if (Latch::Wait(done, *st->clock, timeout, st->ctx) || done->Closed()) return true;
  if (st->ctx.Done()) return false;
  // A late call is only logged: it does not set abandoned, so later calls are still tried until a
  // barrier times out.
  Logf("[main-thread-stall] %s did not return in %s — the main loop has not drained its job; the caller is "
       "released and the call completes on its own if the loop comes back",
       name.c_str(), FormatDuration(timeout).c_str());
  return false;
}

}  // namespace kestiva::uiloop

/*
 * Carries events from any thread to the page through one bounded queue and one worker thread. Emit
 * decides on the caller's thread whether an event is queued, merged into the waiting values of its
 * name, or dropped; the worker then delivers queued events one by one. The worker's start time for
 * the running delivery feeds back into that decision, as a slow delivery marks the page as behind.
 * All of this lives in a shared State, which throttle timers and the statistics callback hold
 * weakly, so that they do nothing once the emitter is gone.
 */
#include "desktop/internal/uiloop/emitter.h"

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/sync.h"
#include "core/base/text.h"
#include "desktop/internal/uiloop/merge.h"

namespace kestiva::uiloop {

namespace {

constexpr Duration kThrottleWindow = std::chrono::milliseconds(100);
constexpr int kFloodLimit = 25;

const std::set<std::string, std::less<>> kCoalesced = {
    "operations:changed", "emails:new",          "extend:progress",        "mailbox:loading",
    "set_aside:changed",  "bundles:changed",     "split_inboxes:changed",  "sync:event",
    "accounts:changed",   "tasks:update",        "search:server-progress", "view:invalidated",
};
const std::set<std::string, std::less<>> kDiscrete = {"sync:active", "inbox:refresh"};

struct DispatchJob {
  std::string name;
  Payloads data;
};

int64_t UnixNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// One value is written as it is, several as an array: {5} gives 5, and {5, 6} gives [5,6].
std::string PayloadText(const Payloads& data) {
  if (data.size() == 1) return DumpJSON(data[0]);
  return DumpJSON(Json(data));
}

}  // namespace

struct ShellEmitter::State {
  EmitterSettings settings;
  MainThreadGuard* guard = nullptr;
  Clock* clock = nullptr;
  LiveTaskCounter live_tasks;

  Channel<DispatchJob> queue;
  std::once_flag worker_once;
  std::jthread worker;
  // Makes the worker leave at the next job it receives, instead of delivering what is still
  // queued.
  std::atomic<bool> stopping{false};

  std::mutex deliver_mu;  // guards deliver
  Deliver deliver;
  std::mutex observer_mu;  // guards observer
  // Shared so that Emit can copy the pointer under the lock and call the observer after releasing
  // it. An observer replaced meanwhile stays alive until that call ends.
  std::shared_ptr<const std::function<void(const std::string&)>> observer;

  // The coalescing lock. Merges run under it and may record a drop (lock
  // order: coalescing, then drop). Nothing is enqueued while it is held.
  std::mutex co_mu;
  std::map<std::string, TimePoint, std::less<>> last_sent;
  std::map<std::string, Payloads, std::less<>> pending;
  std::map<std::string, std::shared_ptr<Timer>, std::less<>> flush_timers;  // presence: flush scheduled

  std::mutex breaker_mu;  // guards breaker_open, parked; never held with co_mu
  bool breaker_open = false;
  int parked = 0;

  mutable std::mutex drop_mu;  // guards drops
  uint64_t drops = 0;

  std::atomic<int64_t> dispatch_start_ns{0};  // 0 while no delivery runs
  std::atomic<bool> focused{false};

  std::mutex flood_mu;  // guards flood_start, flood_counts
  TimePoint flood_start{};
  std::map<std::string, int, std::less<>> flood_counts;

  explicit State(size_t capacity) : queue(capacity) {}

  // Captures this without owning it, so the recorder must not be kept beyond the merge call it is
  // passed to.
  DropRecorder Dropper() {
    return [this](const std::string& name, const std::string& reason) { RecordDrop(name, reason); };
  }

  void RecordDrop(const std::string& name, const std::string& reason) {
    uint64_t total;
    {
      std::lock_guard lk(drop_mu);
      total = ++drops;
    }
    // Logs drops 1, 100, 200 and so on. The total was taken under the lock, so each number belongs
    // to one caller and no line is written twice.
    if (total == 1 || total % 100 == 0) {
      Logf("events: dropped %llu emit(s) [%s] (latest %s) — drops cap the pile-up of main-thread calls while the "
           "page is behind",
           static_cast<unsigned long long>(total), reason.c_str(), Quote(name).c_str());
    }
  }

  uint64_t Drops() const {
    std::lock_guard lk(drop_mu);
    return drops;
  }

  int LiveTasks() const { return std::max(1, live_tasks()); }

  bool Stalled() const {
    if (settings.stall <= Duration::zero()) return false;
    int64_t start = dispatch_start_ns.load();
    // A start of 0 means nothing is being delivered. With a limit of 250 ms, a delivery begun 300
    // ms ago counts as stalled. The difference is in nanoseconds, so Duration must count in
    // nanoseconds as well.
    return start != 0 && UnixNanos(clock->Now()) - start >= settings.stall.count();
  }

  bool Behind() const {
    if (Stalled()) return true;
    if (guard->MainThreadWedged()) return true;
    // A threshold of 0 or less turns this test off. The comparison is strict: with 175, the page
    // is behind from 176 tasks on.
    return settings.breaker_tasks > 0 && LiveTasks() > settings.breaker_tasks;
  }

  void Enqueue(const std::string& name, Payloads data) {
    // The worker starts with the first queued event, and call_once keeps simultaneous first
    // callers from starting two.
    std::call_once(worker_once, [this] {
      worker = std::jthread([this] {
        while (auto job = queue.Recv()) {
          if (stopping.load()) break;
          RunDispatchJob(*job);
        }
      });
    });
    // Does not wait for room: when the queue is full the new event is dropped and the older ones
    // keep their places.
    if (!queue.TrySend(DispatchJob{name, std::move(data)})) RecordDrop(name, "queue-full");
  }

  void RunDispatchJob(const DispatchJob& job) {
    // Checked again here because the main thread may have become wedged while the job was waiting
    // in the queue.
    if (guard->MainThreadWedged()) {
      RecordDrop(job.name, "main-thread-wedged");
      return;
    }
    LogEmitRate(job.name);
    // The time runs over both the delivery and the wait for the main loop, so a slow loop counts
    // as a stall too. It is cleared after the catch blocks, so a delivery that throws does not
    // leave the emitter stalled.
    dispatch_start_ns.store(UnixNanos(clock->Now()));
    try {
      Deliver d;
      {
        std::lock_guard lk(deliver_mu);
        // Copied so that the lock is not held during the delivery; SetDeliver would otherwise have
        // to wait for a slow page.
        d = deliver;
      }
      if (d) {  // without the window shell there is nobody to tell
        d(job.name, PayloadText(job.data));
        guard->AwaitMainThread(job.name);
      }
    } catch (const std::exception& e) {
      Logf("events: emit dispatch panicked (%s) — dropped %s and continuing", e.what(), Quote(job.name).c_str());
    } catch (...) {
      Logf("events: emit dispatch panicked (unknown exception) — dropped %s and continuing", Quote(job.name).c_str());
    }
    dispatch_start_ns.store(0);
  }

  void LogEmitRate(const std::string& name) {
    if (!settings.debug) return;
    std::lock_guard lk(flood_mu);
    TimePoint now = clock->Now();
    // One window serves all names: the first emit at least a second after its start opens a new
    // one and clears every count.
    if (flood_start == TimePoint{} || now - flood_start >= std::chrono::seconds(1)) {
      flood_start = now;
      flood_counts.clear();
    }
    // Equality, not "at least", gives one line per name and window: the 25th emit logs and the
    // 26th is silent.
    if (++flood_counts[name] == kFloodLimit) {
      Logf("events: FLOOD %s hit %d emits within ~1s — floods like this drive the page into a re-render storm",
           Quote(name).c_str(), kFloodLimit);
    }
  }

  // The caller must hold co_mu. The new values are merged behind those already waiting, and values
  // the merge discards are counted as drops.
  void StashPendingLocked(const std::string& name, const Payloads& values) {
    auto it = pending.find(name);
    Payloads merged = MergeCoalescable(name, it == pending.end() ? Payloads{} : it->second, values, Dropper());
    pending[name] = std::move(merged);
  }

  // True when the emit was parked because the page is behind.
  bool BreakerGate(const std::string& name, const Payloads& values) {
    // Evaluated before breaker_mu is taken, so the lock covers just the switch of state.
    const bool behind = Behind();
    bool was_open = false;
    int count = 0;
    {
      std::lock_guard lk(breaker_mu);
      if (behind) {
        breaker_open = true;
        ++parked;
      } else {
        // Reading and resetting in one locked step means that a single caller sees the breaker as
        // open, and so the log line and the flush happen once per closing.
        was_open = breaker_open;
        count = parked;
        breaker_open = false;
        parked = 0;
      }
    }
    if (behind) {
      std::lock_guard lk(co_mu);
      StashPendingLocked(name, values);
      return true;
    }
    if (was_open) {
      Logf("events: emit breaker closed after dropping %d coalescable emit(s) while the webview was behind — "
           "flushing latest",
           count);
      // The flush comes before the current emit goes on, and it stamps last_sent for the names it
      // sends. If this emit's name was parked, the emit therefore lands inside a fresh window and
      // follows the older values instead of overtaking them.
      FlushAllPending();
    }
    return false;
  }

  void EmitCoalesced(const std::shared_ptr<State>& self, const std::string& name, Payloads values) {
    if (BreakerGate(name, values)) return;
    Payloads out;
    {
      std::lock_guard lk(co_mu);
      const TimePoint now = clock->Now();
      auto last = last_sent.find(name);
      // Example: a name sent at 0 ms and emitted again at 30 ms is stashed, and a timer is set for
      // the remaining 70 ms. One more emit at 50 ms joins the stash and leaves that timer alone.
      if (last != last_sent.end() && now - last->second < kThrottleWindow) {
        const Duration elapsed = now - last->second;
        StashPendingLocked(name, values);
        if (!flush_timers.contains(name)) {
          std::weak_ptr<State> weak = self;
          flush_timers[name] = clock->AfterFunc(kThrottleWindow - elapsed, [weak, name] {
            if (auto st = weak.lock()) st->FlushCoalesced(name);
          });
        }
        return;
      }
      last_sent[name] = now;
      auto p = pending.find(name);
      // Values can still be waiting here if the window has passed but its timer has not yet run.
      // They are merged into this emit, and the late timer then finds nothing to send.
      out = MergeCoalescable(name, p == pending.end() ? Payloads{} : p->second, values, Dropper());
      if (p != pending.end()) pending.erase(p);
    }
    Enqueue(name, std::move(out));
  }

  void FlushCoalesced(const std::string& name) {
    Payloads taken;
    bool had = false;
    {
      std::lock_guard lk(co_mu);
      if (auto it = pending.find(name); it != pending.end()) {
        had = true;
        taken = std::move(it->second);
        pending.erase(it);
      }
      // Removed even when nothing was pending; a leftover entry would keep later emits of this
      // name from arming a timer.
      flush_timers.erase(name);
      // Stamped just when something is sent, so an empty flush does not start a new window.
      if (had) last_sent[name] = clock->Now();
    }
    if (had) Enqueue(name, std::move(taken));
  }

  void FlushAllPending() {
    std::vector<std::string> names;
    {
      std::lock_guard lk(co_mu);
      // The names are copied first because FlushCoalesced locks co_mu itself and erases from the
      // map being walked here.
      for (const auto& [name, values] : pending) names.push_back(name);
    }
    for (const auto& name : names) FlushCoalesced(name);
  }
};

// A configured size of zero or less becomes 1, so the queue can hold at least one event.
ShellEmitter::ShellEmitter(ShellEmitterOptions options)
    : st_(std::make_shared<State>(options.settings.queue > 0 ? options.settings.queue : 1)) {
  st_->settings = options.settings;
  st_->guard = options.main_thread;
  st_->clock = options.clock ? options.clock : &RealClock();
  st_->live_tasks = options.live_tasks ? std::move(options.live_tasks) : LiveTaskCounter(LiveTaskCount);
  std::weak_ptr<State> weak = st_;
  st_->guard->SetEmitStats([weak] {
    EmitStats s;
    if (auto st = weak.lock()) {
      s.queue_length = st->queue.Size();
      s.queue_capacity = st->queue.Capacity();
      s.drops = st->Drops();
    }
    return s;
  });
}

// The statistics callback goes first, while the guard is known to exist. The stop flag is set
// before the queue closes, so that a worker woken by the closing sees it. Waiting merged values
// are discarded.
ShellEmitter::~ShellEmitter() {
  st_->guard->SetEmitStats(nullptr);
  st_->stopping.store(true);
  st_->queue.Close();
  if (st_->worker.joinable()) st_->worker.join();
  std::map<std::string, std::shared_ptr<Timer>, std::less<>> timers;
  {
    std::lock_guard lk(st_->co_mu);
    timers.swap(st_->flush_timers);
  }
  // Stopped without co_mu held, since a timer callback that is just running takes that lock in
  // FlushCoalesced.
  for (auto& [name, t] : timers) t->Stop();
}

void ShellEmitter::Emit(const std::string& name, const nlohmann::json& payload) {
  std::shared_ptr<const std::function<void(const std::string&)>> observer;
  {
    std::lock_guard lk(st_->observer_mu);
    observer = st_->observer;
  }
  // Runs on the caller's thread before any decision about the event, so it also hears of dropped
  // ones, and a slow observer delays the caller.
  if (observer && *observer) (*observer)(name);

  const auto& s = st_->settings;
  if (s.hard_ceiling > 0 && st_->LiveTasks() > s.hard_ceiling) {
    st_->RecordDrop(name, "hard-ceiling");
    return;
  }
  // Comes before the test for a page that is behind, because coalesced events are parked in that
  // case and not dropped.
  if (kCoalesced.contains(name)) {
    st_->EmitCoalesced(st_, name, Payloads{payload});
    return;
  }
  if (kDiscrete.contains(name) && st_->Behind()) {
    st_->RecordDrop(name, "discrete-behind");
    return;
  }
  st_->Enqueue(name, Payloads{payload});
}

bool ShellEmitter::IsAppFocused() const { return st_->focused.load(); }
void ShellEmitter::SetAppFocused(bool focused) { st_->focused.store(focused); }

void ShellEmitter::SetDeliver(Deliver deliver) {
  std::lock_guard lk(st_->deliver_mu);
  st_->deliver = std::move(deliver);
}

void ShellEmitter::SetEmitObserver(std::function<void(const std::string&)> observer) {
  // An empty function is stored as a null pointer, which Emit skips.
  auto p = observer ? std::make_shared<const std::function<void(const std::string&)>>(std::move(observer)) : nullptr;
  std::lock_guard lk(st_->observer_mu);
  st_->observer = std::move(p);
}

size_t ShellEmitter::EmitQueueSize() const { return st_->queue.Capacity(); }
size_t ShellEmitter::EmitQueueLength() const { return st_->queue.Size(); }
uint64_t ShellEmitter::DropCount() const { return st_->Drops(); }
void ShellEmitter::RecordEmitDrop(const std::string& name, const std::string& reason) { st_->RecordDrop(name, reason); }
bool ShellEmitter::EmitStalled() const { return st_->Stalled(); }
bool ShellEmitter::WebviewBehind() const { return st_->Behind(); }

}  // namespace kestiva::uiloop

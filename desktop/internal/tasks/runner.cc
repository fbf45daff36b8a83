/*
 * Runs submitted tasks on worker threads and keeps a record of each one's state. Submit stores a
 * queued state and passes the job through queue_ to Work, whose RunJob marks it running, calls its
 * Run and writes the outcome. State changes are announced by EmitState, which copies the state
 * under mu_ and calls the emitter after letting go. The same lock covers the state, order, cancel
 * and emit-time tables, and neither a task's Run nor the emitter is called with it held.
 */
#include "desktop/internal/tasks/runner.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "core/base/json.h"
#include "core/base/log.h"
#include "desktop/internal/tasks/ids.h"

namespace kestiva::tasks {

namespace {

bool Finished(const Status& s) { return s == kSuccess || s == kError || s == kCanceled; }
bool Active(const Status& s) { return s == kQueued || s == kRunning; }

}  // namespace

void to_json(nlohmann::json& j, const State& s) {
  j = Json::object();
  j["id"] = s.ID;
  j["kind"] = s.Kind;
  j["title"] = s.Title;
  j["status"] = s.Status;
  j["progress"] = s.Progress;
  if (!s.Note.empty()) j["note"] = s.Note;
  if (s.StartedAt) j["startedAt"] = FormatLocalRFC3339Nano(*s.StartedAt);
  if (s.EndedAt) j["endedAt"] = FormatLocalRFC3339Nano(*s.EndedAt);
  if (!s.Error.empty()) j["error"] = s.Error;
}

// RunJob keeps this object on its stack, so a task may use the reference only until its Run
// returns.
class Runner::ProgressImpl final : public tasks::Progress {
 public:
  ProgressImpl(Runner* r, std::string id) : r_(r), id_(std::move(id)) {}
  void Note(const std::string& text) override {
    r_->Update(id_, [&](State& s) { s.Note = text; });
  }
  void Set(double fraction) override {
    double f = fraction;
    // Written as a negated comparison because every comparison with NaN is false. -0.2 and NaN
    // give 0, and 1.5 ends as 1.
    if (!(f >= 0)) f = 0;  // also NaN
    if (f > 1) f = 1;
    r_->Update(id_, [&](State& s) { s.Progress = f; });
  }

 private:
  Runner* r_;
  std::string id_;
};

Runner::Runner(size_t queue_size, int workers, EventEmitter emit, Duration progress_emit_min,
               int max_state_retained, Clock* clock)
    : queue_(queue_size),
      workers_(workers),
      emit_(std::move(emit)),
      clock_(clock ? clock : &RealClock()),
      progress_emit_min_(progress_emit_min),
      max_state_retained_(max_state_retained) {}

Runner::~Runner() {
  {
    std::unique_lock lk(mu_);
    if (root_ctx_ && stop_) {
      stop_();
      stop_ = nullptr;
    }
  }
  std::vector<std::jthread> threads;
  {
    std::unique_lock lk(mu_);
    // The threads are joined without mu_ held, since a worker finishing its job needs that lock to
    // record the result.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void Runner::Start(const Context& ctx) {
  std::unique_lock lk(mu_);
  // root_ctx_ stays set after Stop, which is what makes a later Start do nothing.
  if (root_ctx_) return;
  auto [root, cancel] = WithCancel(ctx);
  root_ctx_ = root;
  stop_ = cancel;
  // New workers block in Work on mu_ until Start has returned.
  for (int i = 0; i < workers_; ++i) threads_.emplace_back([this] { Work(); });
}

void Runner::Stop() {
  CancelFunc stop;
  {
    std::unique_lock lk(mu_);
    stop = std::move(stop_);
    stop_ = nullptr;
  }
  if (stop) stop();
}

std::string Runner::NewID() {
  std::string id = RandomHexOrEmpty(16);
  if (!id.empty()) return id;
  Logf("tasks: rand.Read failed: %s", std::strerror(errno));
  return "ts-" + std::to_string(UnixNanos(clock_->Now()));
}

std::string Runner::Submit(Task task) {
  // Folding drops the new task whole, its title, Silent flag and Run included. An empty kind never
  // folds.
  if (task.CoalesceByKind && !task.Kind.empty()) {
    std::shared_lock lk(mu_);
    for (const auto& [id, s] : states_) {
      if (s.Kind == task.Kind && Active(s.Status)) return id;
    }
  }
  // Two folding submissions can both miss each other above; the second
  // look under the write lock keeps a kind from being queued twice.
  std::string id = NewID();
  {
    std::unique_lock lk(mu_);
    if (task.CoalesceByKind && !task.Kind.empty()) {
      for (const auto& [other, s] : states_) {
        if (s.Kind == task.Kind && Active(s.Status)) return other;
      }
    }
    State s;
    s.ID = id;
    s.Kind = task.Kind;
    s.Title = task.Title;
    s.Status = kQueued;
    s.Silent = task.Silent;
    states_[id] = std::move(s);
    order_.push_back(id);
    TrimLocked();
  }
  // Announced before the job enters the queue, so a fast worker cannot send "running" ahead of
  // "queued".
  EmitState(id);
  if (!queue_.TrySend(Job{id, std::move(task)})) {
    Update(id, [&](State& s) {
      s.Status = kError;
      s.Error = "task queue full";
      s.Progress = 0;
      s.EndedAt = clock_->Now();
    });
  }
  return id;
}

bool Runner::Cancel(const std::string& id) {
  CancelFunc cancel;
  {
    std::shared_lock lk(mu_);
    // The function is copied out so that it can be called after the lock is released.
    if (auto it = cancels_.find(id); it != cancels_.end()) cancel = it->second;
  }
  if (cancel) {
    // The status changes when Run returns, as its result says.
    cancel();
    return true;
  }
  {
    std::unique_lock lk(mu_);
    auto it = states_.find(id);
    if (it == states_.end() || it->second.Status != kQueued) return false;
    // The job itself stays in queue_, taking up its slot, until a worker receives it and RunJob
    // drops it.
    it->second.Status = kCanceled;
    it->second.EndedAt = clock_->Now();
  }
  EmitState(id);
  return true;
}

std::vector<State> Runner::List() const {
  std::shared_lock lk(mu_);
  std::vector<State> out;
  for (const auto& id : order_) {
    auto it = states_.find(id);
    if (it != states_.end() && !it->second.Silent) out.push_back(it->second);
  }
  return out;
}

int Runner::ActiveCount() const {
  std::shared_lock lk(mu_);
  int n = 0;
  for (const auto& [id, s] : states_) {
    if (!s.Silent && Active(s.Status)) ++n;
  }
  return n;
}

void Runner::Work() {
  Context root;
  {
    std::shared_lock lk(mu_);
    root = *root_ctx_;
  }
  for (;;) {
    auto job = queue_.Recv(root);
    if (!job || root.Done()) return;  // a job taken as the runner stops is never run
    RunJob(*job);
  }
}

void Runner::RunJob(Job& job) {
  Context ctx;
  CancelFunc cancel;
  {
    std::unique_lock lk(mu_);
    auto it = states_.find(job.id);
    // A task cancelled while queued may even have lost its state to trimming before its job is
    // taken.
    if (it == states_.end() || it->second.Status == kCanceled) return;
    it->second.Status = kRunning;
    it->second.StartedAt = clock_->Now();
    // As a child of the root context, ctx ends on Stop, while Cancel ends just this one task.
    std::tie(ctx, cancel) = WithCancel(*root_ctx_);
    cancels_[job.id] = cancel;
  }
  EmitState(job.id);

  ProgressImpl progress(this, job.id);
  kestiva::Error err;
  try {
    // A task without a Run counts as a success.
    if (job.task.Run) err = job.task.Run(ctx, progress);
  } catch (const std::exception& e) {
    // An exception leaving a thread function would terminate the process, so it becomes the task's
    // error.
    err = kestiva::Error::New(std::string("panic: ") + e.what());
  } catch (...) {
    err = kestiva::Error::New("panic: unknown exception");
  }

  const TimePoint ended = clock_->Now();
  {
    std::unique_lock lk(mu_);
    cancels_.erase(job.id);
    if (auto it = states_.find(job.id); it != states_.end()) {
      State& s = it->second;
      s.EndedAt = ended;
      // Tested before the general error case, because a cancellation is an error too. Error stays
      // empty here and Progress keeps its last value.
      if (Is(err, kErrCanceled)) {
        s.Status = kCanceled;
      } else if (err) {
        s.Status = kError;
        s.Error = err.Message();
      } else {
        s.Status = kSuccess;
        s.Progress = 1;
      }
    }
  }
  cancel();
  EmitState(job.id);
}

void Runner::Update(const std::string& id, const std::function<void(State&)>& change) {
  {
    std::unique_lock lk(mu_);
    auto it = states_.find(id);
    if (it == states_.end()) return;  // trimmed
    // The callback runs with mu_ held exclusively and must not call back into methods that lock
    // it.
    change(it->second);
  }
  EmitState(id);
}

void Runner::EmitState(const std::string& id) {
  if (!emit_) return;
  State copy;
  {
    std::unique_lock lk(mu_);
    auto it = states_.find(id);
    if (it == states_.end() || it->second.Silent) return;
    const TimePoint now = clock_->Now();
    if (it->second.Status == kRunning) {
      // A throttled update is dropped, not delayed: the next one that passes
      // (at the latest the final state) carries everything.
      auto last = last_emit_at_.find(id);
      // With a 150 ms minimum and an update sent at 0, one at 100 ms is dropped and one at 150 ms
      // passes. The queued update counts as well, so "running" itself can be dropped.
      if (last != last_emit_at_.end() && now - last->second < progress_emit_min_) return;
    }
    last_emit_at_[id] = now;
    copy = it->second;
  }
  try {
    emit_("tasks:update", Json(copy));
  } catch (...) {
    // The frontend missing one update must not take a worker down.
  }
}

// The caller must hold mu_ exclusively. Queued and running tasks are neither counted nor removed:
// with a limit of 50 and 51 finished states, the one that ended first goes.
void Runner::TrimLocked() {
  if (max_state_retained_ <= 0) return;
  std::vector<std::string> finished;
  for (const auto& id : order_) {
    if (auto it = states_.find(id); it != states_.end() && Finished(it->second.Status)) finished.push_back(id);
  }
  if (finished.size() <= static_cast<size_t>(max_state_retained_)) return;
  std::stable_sort(finished.begin(), finished.end(), [&](const std::string& a, const std::string& b) {
    const auto& ea = states_[a].EndedAt;
    const auto& eb = states_[b].EndedAt;
    // A state without an end time sorts as the oldest; equal times keep submission order.
    if (!ea || !eb) return !ea && eb;
    return *ea < *eb;
  });
  const size_t surplus = finished.size() - static_cast<size_t>(max_state_retained_);
  for (size_t i = 0; i < surplus; ++i) {
    // cancels_ needs no cleanup here, as a finished task has no entry left in it.
    states_.erase(finished[i]);
    last_emit_at_.erase(finished[i]);
    order_.erase(std::find(order_.begin(), order_.end(), finished[i]));
  }
}

}  // namespace kestiva::tasks

// The background task runner: the desktop's named background jobs (cache
// warm-up, body and attachment caching, indexing, sweeps) on a fixed pool of
// workers, with a short history of their states for the frontend's task view.
//
// Each state change of a visible task is sent as "tasks:update" with the
// task's state as payload. A task submitted with CoalesceByKind folds into a
// queued or running one of the same kind, so a kind never runs twice at
// once. Progress updates of a running task are sent at most once per
// progressEmitMin; the final state always is.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/sync.h"

namespace kestiva::tasks {

// The kind of a job ("prewarm", "backfill-body", ...): the key for folding.
using Kind = std::string;
// "queued", "running", "success", "error" or "canceled".
using Status = std::string;
inline const Status kQueued = "queued";
inline const Status kRunning = "running";
inline const Status kSuccess = "success";
inline const Status kError = "error";
inline const Status kCanceled = "canceled";

// (event name, one payload): bound to the shell emitter's Emit.
using EventEmitter = std::function<void(const std::string& name, const nlohmann::json& payload)>;

// Handed to a task's Run; callable from any thread.
class Progress {
 public:
  virtual ~Progress() = default;
  // A short line of detail.
  virtual void Note(const std::string& text) = 0;
  // The completed fraction, clamped to 0..1.
  virtual void Set(double fraction) = 0;
};

struct Task {
  tasks::Kind Kind;
  std::string Title;  // words for the user
  bool CoalesceByKind = false;
  bool Silent = false;  // never reported and never listed
  // The work. Returning the context's cancellation (kErrCanceled, also
  // wrapped) ends the task as "canceled".
  std::function<kestiva::Error(const Context& ctx, tasks::Progress& progress)> Run;
};

// One retained task; also the payload of "tasks:update" and the element of
// List. Written as JSON with "id", "kind", "title", "status", "progress",
// and, when set, "note", "startedAt", "endedAt", "error".
struct State {
  std::string ID;
  tasks::Kind Kind;
  std::string Title;
  tasks::Status Status;
  double Progress = 0;
  std::string Note;
  std::optional<TimePoint> StartedAt;
  std::optional<TimePoint> EndedAt;
  std::string Error;
  bool Silent = false;
};
void to_json(nlohmann::json& j, const State& s);

class Runner {
 public:
  // queue_size jobs may wait; `workers` run at once. emit may be empty.
  // max_state_retained finished states are kept (0 or less: all).
  Runner(size_t queue_size, int workers, EventEmitter emit, Duration progress_emit_min, int max_state_retained,
         Clock* clock = nullptr);
  // Stops and joins the workers.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The first call starts the workers under a child of ctx; later calls, also
  // after Stop, do nothing.
  void Start(const Context& ctx);
  // Cancels the runner's context once: workers exit, running tasks see their
  // contexts end, queued jobs never run (they stay "queued").
  void Stop();

  // Returns the id of the new task, or of the queued or running task of the
  // same kind it folded into. Jobs may be submitted before Start. A full
  // queue ends the task at once as "error" with "task queue full".
  std::string Submit(Task task);
  // True when id named a running task (its context is cancelled) or a queued
  // one (it becomes "canceled" and never runs).
  bool Cancel(const std::string& id);
  // Copies of the retained states of non-silent tasks, oldest first.
  std::vector<State> List() const;
  // Non-silent tasks that are queued or running.
  int ActiveCount() const;

 private:
  class ProgressImpl;
  struct Job {
    std::string id;
    Task task;
  };

  std::string NewID();
  void Work();
  void RunJob(Job& job);
  void EmitState(const std::string& id);
  void TrimLocked();
  void Update(const std::string& id, const std::function<void(State&)>& change);

  Channel<Job> queue_;
  const int workers_;
  const EventEmitter emit_;
  Clock* const clock_;
  const Duration progress_emit_min_;
  const int max_state_retained_;

  mutable std::shared_mutex mu_;  // guards everything below
  std::map<std::string, State> states_;
  std::vector<std::string> order_;
  std::map<std::string, CancelFunc> cancels_;
  std::map<std::string, TimePoint> last_emit_at_;
  std::optional<Context> root_ctx_;
  CancelFunc stop_;
  std::vector<std::jthread> threads_;
};

}  // namespace kestiva::tasks

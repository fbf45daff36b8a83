// The mailbox action queue: the user's actions on a set of messages
// (archive, trash, mark read, snooze, ...) answered at once with an action id
// and carried out one after another on a single worker, off the thread of
// the frontend call. Each action is reported as "action:enqueued", then
// "action:done" or "action:failed".
//
// Includes the JSON header: only the action service and the start-up use it.
#pragma once

#include <atomic>
#include <map>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/sync.h"
#include "desktop/internal/tasks/runner.h"

namespace kestiva::tasks {

// Fixed errors of Enqueue; the unknown-kind error is wrapped with the kind.
extern const kestiva::Error kErrUnknownKind;  // "actions: unknown kind"
extern const kestiva::Error kErrNoEmailIDs;   // "actions: no email ids"
extern const kestiva::Error kErrQueueFull;    // "actions: queue full"

// JSON: "id", "kind", "emailIds", "params" (left out when empty),
// "submittedAt".
struct Action {
  std::string ID;
  tasks::Kind Kind;
  std::vector<std::string> EmailIDs;
  Json Params = Json::object();  // kind-specific options, read by the handler
  TimePoint SubmittedAt{};
};
void to_json(Json& j, const Action& a);
void from_json(const Json& j, Action& a);

using Handler = std::function<kestiva::Error(const Action& action)>;

class Queue {
 public:
  // Room for 200 actions. An empty emit sends nothing.
  explicit Queue(EventEmitter emit, Clock* clock = nullptr);
  // Ends the worker (if started) and joins it.
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Files handler under kind, replacing an earlier one.
  void Register(const tasks::Kind& kind, Handler handler);
  // The action id, or kErrUnknownKind (wrapped with the kind), kErrNoEmailIDs,
  // or kErrQueueFull after waiting 200 ms for room. An empty ID gets a new
  // one, a zero SubmittedAt the current time.
  Result<std::string> Enqueue(Action action);
  // Actions queued and not yet taken by the worker.
  int64_t Depth() const { return depth_.load(); }
  // Starts the one worker, which runs until ctx ends; later calls do nothing.
  void Start(const Context& ctx);

 private:
  struct Entry {
    Action action;
    // Closed once "action:enqueued" is out, so that the worker's report of
    // the same action cannot overtake it.
    std::shared_ptr<Signal> announced;
  };
  void Work(const Context& ctx);
  void Run(const Action& action);
  Json Payload(const Action& action) const;
  void Send(const std::string& name, const Json& payload) const;

  Channel<Entry> ch_;
  std::map<tasks::Kind, Handler> handlers_;
  EventEmitter emit_;
  std::atomic<int64_t> depth_{0};
  mutable std::shared_mutex regMu_;  // guards handlers_
  Clock* clock_;
  std::once_flag started_;
  CancelFunc stop_;
  std::jthread worker_;
};

}  // namespace kestiva::tasks

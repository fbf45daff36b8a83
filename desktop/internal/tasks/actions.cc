/*
 * Takes actions from any number of callers and carries them out one at a time. Enqueue checks the
 * action, fills in its id and time, puts it in a bounded channel and emits "action:enqueued"; the
 * worker takes entries in order, waits for that event to be out, and Run calls the handler and
 * emits the outcome. Actions may be queued before Start and wait in the channel until then.
 * Handlers must be registered before the first Enqueue of their kind.
 */
#include "desktop/internal/tasks/actions.h"

#include <mutex>

#include "core/base/log.h"
#include "core/base/text.h"
#include "desktop/internal/tasks/ids.h"

namespace kestiva::tasks {

const kestiva::Error kErrUnknownKind = kestiva::Error::New("actions: unknown kind");
const kestiva::Error kErrNoEmailIDs = kestiva::Error::New("actions: no email ids");
const kestiva::Error kErrQueueFull = kestiva::Error::New("actions: queue full");

namespace {

constexpr size_t kCapacity = 200;
constexpr Duration kRoomWait = std::chrono::milliseconds(200);

}  // namespace

void to_json(Json& j, const Action& a) {
  j = Json::object();
  j["id"] = a.ID;
  j["kind"] = a.Kind;
  j["emailIds"] = a.EmailIDs;
  if (a.Params.is_object() && !a.Params.empty()) j["params"] = a.Params;
  j["submittedAt"] = FormatLocalRFC3339Nano(a.SubmittedAt);
}

// Starts from an empty action, so nothing of the old value survives. A missing or null id, kind or
// emailIds keeps its default, but a wrong type there throws; unusable params or an unreadable time
// are ignored.
void from_json(const Json& j, Action& a) {
  a = Action{};
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) a.ID = it->get<std::string>();
  if (auto it = j.find("kind"); it != j.end() && !it->is_null()) a.Kind = it->get<std::string>();
  if (auto it = j.find("emailIds"); it != j.end() && !it->is_null()) a.EmailIDs = it->get<std::vector<std::string>>();
  if (auto it = j.find("params"); it != j.end() && it->is_object()) a.Params = *it;
  if (auto it = j.find("submittedAt"); it != j.end() && it->is_string()) {
    if (auto t = ParseRFC3339(it->get<std::string>())) a.SubmittedAt = *t;
  }
}

Queue::Queue(EventEmitter emit, Clock* clock)
    : ch_(kCapacity), emit_(std::move(emit)), clock_(clock ? clock : &RealClock()) {}

Queue::~Queue() {
  // Cancelling comes before the join, because the worker leaves its loop only when its context
  // ends. A handler still running is waited for. Without Start both steps are skipped.
  if (stop_) stop_();
  if (worker_.joinable()) worker_.join();
}

void Queue::Register(const tasks::Kind& kind, Handler handler) {
  std::unique_lock lk(regMu_);
  handlers_[kind] = std::move(handler);
}

Result<std::string> Queue::Enqueue(Action action) {
  {
    // The lock covers only the lookup, so a caller waiting for room below does not hold up
    // Register.
    std::shared_lock lk(regMu_);
    if (!handlers_.contains(action.Kind)) {
      return Fail(kestiva::Error::WithCause(kErrUnknownKind.Message() + ": " + action.Kind, kErrUnknownKind));
    }
  }
  if (action.EmailIDs.empty()) return Fail(kErrNoEmailIDs);
  if (action.ID.empty()) {
    // Eight bytes give 16 hex digits; if the random source fails, the id is "a" followed by the
    // clock's nanoseconds.
    action.ID = RandomHexOrEmpty(8);
    if (action.ID.empty()) action.ID = "a" + std::to_string(UnixNanos(clock_->Now()));
  }
  if (action.SubmittedAt == TimePoint{}) action.SubmittedAt = clock_->Now();

  // Taken now, because the second send attempt moves the action away.
  const Json payload = Payload(action);
  const std::string id = action.ID;
  auto announced = std::make_shared<Signal>();
  // Released on every way out, also when the emit throws.
  struct Announce {
    std::shared_ptr<Signal> s;
    ~Announce() { s->Notify(); }
  } announce{announced};
  // Counted before it becomes visible to the worker, which counts it down.
  depth_.fetch_add(1);
  // This attempt gets a copy, so the action is still whole if the channel is full and the timed
  // attempt follows.
  bool queued = ch_.TrySend(Entry{action, announced});
  if (!queued) {
    // The timeout runs on the queue's own clock, so a fake clock controls the wait.
    auto [ctx, cancel] = WithTimeout(WithClock(Context::Background(), *clock_), kRoomWait);
    queued = ch_.Send(Entry{std::move(action), announced}, ctx);
    cancel();
  }
  if (!queued) {
    depth_.fetch_sub(1);
    return Fail(kErrQueueFull);
  }
  Send("action:enqueued", payload);
  return id;
}

void Queue::Start(const Context& ctx) {
  std::call_once(started_, [&] {
    // A child context lets the destructor end the worker without ending the caller's context.
    auto [child, cancel] = WithCancel(ctx);
    stop_ = cancel;
    worker_ = std::jthread([this, child] { Work(child); });
  });
}

void Queue::Work(const Context& ctx) {
  Logf("actions: queue worker started");
  for (;;) {
    auto entry = ch_.Recv(ctx);
    // Once the context has ended no further action is started, not even one just received.
    if (!entry || ctx.Done()) break;
    depth_.fetch_sub(1);
    entry->announced->Wait();
    Run(entry->action);
  }
  Logf("actions: queue worker stopping");
}

void Queue::Run(const Action& action) {
  // Copied out under the lock and called without it, so a slow handler does not block Register and
  // a replacement applies from the next action on.
  Handler handler;
  {
    std::shared_lock lk(regMu_);
    if (auto it = handlers_.find(action.Kind); it != handlers_.end()) handler = it->second;
  }
  Json payload = Payload(action);
  // Enqueue refuses unknown kinds and nothing removes one, so this is reached when an empty
  // function was registered.
  if (!handler) {
    payload["error"] = "no handler for " + action.Kind;
    Send("action:failed", payload);
    return;
  }
  const TimePoint start = clock_->Now();
  kestiva::Error err;
  // An exception leaving the worker thread would end the whole process; here it becomes a failed
  // action and the worker goes on.
  try {
    err = handler(action);
  } catch (const std::exception& e) {
    err = kestiva::Error::New(std::string("panic: ") + e.what());
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - start).count();
  if (err) {
    Logf("actions: %s id=%s failed in %lldms: %s", action.Kind.c_str(), action.ID.c_str(),
         static_cast<long long>(took), err.Message().c_str());
    payload["error"] = err.Message();
    Send("action:failed", payload);
    return;
  }
  Send("action:done", payload);
}

Json Queue::Payload(const Action& action) const {
  Json p = Json::object();
  p["id"] = action.ID;
  p["kind"] = action.Kind;
  p["emailCount"] = action.EmailIDs.size();
  if (action.Params.is_object() && !action.Params.empty()) p["params"] = action.Params;
  return p;
}

void Queue::Send(const std::string& name, const Json& payload) const {
  if (emit_) emit_(name, payload);
}

}  // namespace kestiva::tasks

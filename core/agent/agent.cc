// The agent engine; see agent.h.
#include "core/agent/agent.h"

#include <cstdarg>
#include <semaphore>
#include <thread>

#include "core/base/text.h"
#include "core/db/agent/agent.h"

namespace kestiva::agent {

namespace {

// The most requests one Drain claims; what is left waits for a later call.
constexpr int kDrainBatch = 32;
// Must stay well above RunLimit, or a request still running could be taken for an abandoned one
// and started again.
constexpr auto kStaleAfter = std::chrono::minutes(30);

// Whole milliseconds, with the fraction dropped: 1999.9 ms gives 1999. The result is negative when
// the wall clock was set back between the two points.
int64_t MillisBetween(TimePoint a, TimePoint b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

}  // namespace

// Without a body function, three ids give Requested 3 and Skipped 3, so Complete() is false; an
// empty list still counts as complete.
BodyResult Deps::EnsureBodies(const Context& ctx, const std::vector<std::string>& ids) const {
  if (Bodies) return Bodies(ctx, ids);
  BodyResult r;
  r.Requested = r.Skipped = static_cast<int>(ids.size());
  return r;
}

Registry::Registry(const std::vector<ProducerPtr>& producers) {
  for (const auto& p : producers) Register(p);
}

void Registry::Register(ProducerPtr p) {
  // A null producer is ignored. std::move is only a cast here: p is emptied inside the assignment,
  // after Kind() has supplied the key.
  if (p) by_kind_[p->Kind()] = std::move(p);
}

// Null for an unknown kind. The returned pointer shares ownership, so a producer in use survives
// being replaced in the registry.
ProducerPtr Registry::Get(const std::string& kind) const {
  auto it = by_kind_.find(kind);
  return it == by_kind_.end() ? nullptr : it->second;
}

// In alphabetical order, as the map keeps its keys sorted.
std::vector<std::string> Registry::Kinds() const {
  std::vector<std::string> out;
  for (const auto& [k, p] : by_kind_) out.push_back(k);
  return out;
}

// A line longer than 2047 characters is cut. Without a logger nothing is formatted at all.
void Engine::Logf(const char* fmt, ...) {
  if (!Log) return;
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  Log(buf);
}

TimePoint Engine::Clock() const { return Now ? Now() : std::chrono::system_clock::now(); }

// Only two pairs own a group: mode "local" on host "device", and mode "server" on host "server".
// Any other value, an empty one included, means the group is not run here.
bool Engine::Owns(int64_t group_id) const {
  if (!Mode) return false;
  const std::string mode = Mode(group_id);
  return (mode == "local" && Host == "device") || (mode == "server" && Host == "server");
}

bool Engine::HasCompleterFor(int64_t group_id) const { return Complete && Complete(group_id) != nullptr; }

// Built anew for each run, so Complete is asked for the group's model each time. DB is a borrowed
// pointer; the engine must outlive the run.
Deps Engine::DepsFor(int64_t group_id) const {
  Deps d;
  d.DB = DB.get();
  if (Complete) d.Complete = Complete(group_id);
  d.Bodies = Bodies;
  d.Log = Log;
  return d;
}

// p must be the producer that For() chose, not the registered one, because the kind and prompt
// version stored with the output are read from it.
Result<int64_t> Engine::Write(int64_t group_id, const Producer& p, const Artifact& a) {
  db::AgentOutput out;
  out.GroupID = group_id;
  out.Kind = p.Kind();
  out.SubjectKey = a.SubjectKey;
  out.Payload = DumpJSON(a.Payload);
  out.SourceMessageIDs = a.SourceMessageIDs.empty() ? "[]" : DumpJSON(OrderedJson(a.SourceMessageIDs));
  out.Model = a.Model;
  out.PromptVersion = p.PromptVersion();
  out.ProducedBy = Host;
  out.CreatedAt = db::AgentTime(Clock());
  if (a.ExpiresAt) out.ExpiresAt = db::AgentTime(*a.ExpiresAt);
  return db::PutAgentOutput(*DB, out);
}

// Stores one event for a run. Model, provider and token counts come from the last artifact alone,
// with no summing over the others, and stay unset for a failed run.
void Engine::Record(TimePoint start, int64_t group_id, const std::string& kind, const std::string& request_id,
                    const Artifact* last, const Error& err) {
  const TimePoint now = Clock();
  db::AgentEvent ev;
  ev.GroupID = group_id;
  ev.Kind = kind;
  ev.RequestID = request_id;
  ev.Status = err ? "failed" : "success";
  ev.ErrorMessage = err ? err.Message() : "";
  ev.DurationMS = MillisBetween(start, now);
  ev.StartedAt = db::AgentTime(start);
  ev.CompletedAt = db::AgentTime(now);
  if (last && !err) {
    ev.Model = last->Model;
    ev.Provider = last->Provider;
    ev.PromptTokens = last->PromptTokens;
    ev.CompletionTokens = last->CompletionTokens;
  }
  // A failure to store the event is only logged, so it does not change the result of the run it
  // describes.
  if (Error e = db::RecordAgentEvent(*DB, ev)) Logf("agent: record event: %s", e.Message().c_str());
}

Counted Engine::Produce(const Context& ctx, int64_t group_id, const std::string& kind,
                      const std::optional<OrderedJson>& params) {
  // Tested before the kind, so an unknown kind in a group run elsewhere gives 0 and no error.
  if (!Owns(group_id)) return {};
  ProducerPtr p = Producers.Get(kind);
  if (!p) return {0, Errorf("agent: no producer for kind %s", Quote(kind).c_str())};
  const std::string raw = params ? DumpJSON(*params) : "{}";
  const TimePoint start = Clock();
  const Deps deps = DepsFor(group_id);
  // chosen may refer to *p or to something p holds, so p has to stay in scope until the last use
  // of chosen.
  const Producer& chosen = p->For(deps);
  Result<std::vector<Artifact>> arts;
  try {
    arts = chosen.Run(ctx, group_id, raw, deps);
  } catch (const std::exception& e) {
    // The caller's thread is a bound call or a task: a producer's crash
    // ends this run only.
    Logf("agent: producer %s panicked: %s", Quote(kind).c_str(), e.what());
    // Turned into an ordinary error, so a throwing producer is recorded and returned by the same
    // path as one that reports a failure.
    arts = Fail(Errorf("agent: producer %s failed unexpectedly: %s", Quote(kind).c_str(), e.what()));
  }
  if (!arts) {
    Record(start, group_id, kind, "", nullptr, arts.error());
    return {0, arts.error()};
  }
  int stored = 0;
  for (const Artifact& a : *arts) {
    auto id = Write(group_id, chosen, a);
    if (!id) {
      // Outputs already written stay. If the second of three fails, the caller gets a count of 1
      // and the error, and the third is not tried.
      Record(start, group_id, kind, "", nullptr, id.error());
      return {stored, id.error()};
    }
    ++stored;
  }
  Record(start, group_id, kind, "", arts->empty() ? nullptr : &arts->back(), Error());
  return {stored, Error()};
}

Error Engine::Enqueue(int64_t group_id, const std::string& kind, const std::string& request_id,
                      const std::optional<OrderedJson>& params) {
  // An error here, where Produce returns 0 quietly: Drain skips groups this host does not own, so
  // the request would sit in this host's queue without being run.
  if (!Owns(group_id)) return Errorf("agent: this host does not run group %lld", static_cast<long long>(group_id));
  if (!Producers.Get(kind)) return Errorf("agent: no producer for kind %s", Quote(kind).c_str());
  db::AgentRequest req;
  req.RequestID = request_id;
  req.GroupID = group_id;
  req.Kind = kind;
  req.Params = params ? DumpJSON(*params) : "{}";
  req.CreatedAt = db::AgentTime(Clock());
  return db::EnqueueAgentRequest(*DB, req);
}

bool Engine::RunOne(const Context& parent, const db::AgentRequest& req) {
  const TimePoint start = Clock();
  ProducerPtr p = Producers.Get(req.Kind);
  // Enqueue checked the kind, but the queue is durable and may be drained by a process with other
  // producers. The request is finished with an error so that it does not stay claimed.
  if (!p) {
    Error err = Errorf("no producer for kind %s", Quote(req.Kind).c_str());
    Ignore(db::FinishAgentRequest(*DB, req.ID, 0, err));
    Record(start, req.GroupID, req.Kind, req.RequestID, nullptr, err);
    return false;
  }
  auto [ctx, cancel] = WithTimeout(parent, RunLimit);
  // Calls cancel on each way out, early returns and exceptions included, so the timeout's context
  // is released with the run.
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};
  try {
    const Deps deps = DepsFor(req.GroupID);
    const Producer& chosen = p->For(deps);
    auto arts = chosen.Run(ctx, req.GroupID, req.Params, deps);
    if (!arts) {
      Ignore(db::FinishAgentRequest(*DB, req.ID, 0, arts.error()));
      Record(start, req.GroupID, req.Kind, req.RequestID, nullptr, arts.error());
      return false;
    }
    // The finished request keeps the id of the last output written, or 0 when the producer
    // returned no artifacts, which still counts as success.
    int64_t last_id = 0;
    for (const Artifact& a : *arts) {
      auto id = Write(req.GroupID, chosen, a);
      if (!id) {
        Ignore(db::FinishAgentRequest(*DB, req.ID, 0, id.error()));
        Record(start, req.GroupID, req.Kind, req.RequestID, nullptr, id.error());
        return false;
      }
      last_id = *id;
    }
    Ignore(db::FinishAgentRequest(*DB, req.ID, last_id, Error()));
    Record(start, req.GroupID, req.Kind, req.RequestID, arts->empty() ? nullptr : &arts->back(), Error());
    return true;
  } catch (const std::exception& e) {
    // This runs on a worker thread, where an exception that got out would terminate the process.
    Logf("agent: producer %s panicked: %s", Quote(req.Kind).c_str(), e.what());
    Ignore(db::FinishAgentRequest(*DB, req.ID, 0, Errorf("producer panicked: %s", e.what())));
    return false;
  }
}

Counted Engine::Drain(const Context& ctx, int64_t group_id) {
  if (!Owns(group_id)) return {};
  {
    // The lock covers only the flag, not the whole drain, so a second caller returns at once
    // instead of waiting. The flag is shared by all groups of the engine.
    std::lock_guard lk(mu_);
    if (draining_) return {};
    draining_ = true;
  }
  // Clears the flag on each way out. It is declared before the workers and so destroyed after
  // them, when no run of this drain is left.
  struct ClearOnExit {
    Engine* e;
    ~ClearOnExit() {
      std::lock_guard lk(e->mu_);
      e->draining_ = false;
    }
  } clear_on_exit{this};

  // Done before claiming, so that recovered requests can be picked up by this same drain. A
  // failure is logged and the drain goes on.
  auto recovered = db::RecoverStaleAgentRequests(*DB, Clock() - kStaleAfter);
  if (!recovered) {
    Logf("agent: recover stale requests: %s", recovered.error().Message().c_str());
  } else if (*recovered > 0) {
    Logf("agent: recovered %lld request(s) left running by a previous process", static_cast<long long>(*recovered));
  }

  const int slots = Concurrency < 1 ? 2 : Concurrency;
  // This, count_mu and ran are used by the workers by reference, so they must be declared before
  // the vector, whose destructor joins the threads.
  std::counting_semaphore<> free_slots(slots);
  std::mutex count_mu;  // guards ran
  int ran = 0;
  std::vector<std::jthread> workers;
  Error claim_err;
  for (int i = 0; i < kDrainBatch && !ctx.Done(); ++i) {
    auto claimed = db::ClaimAgentRequest(*DB, group_id, Clock());
    if (!claimed) {
      claim_err = claimed.error();
      break;
    }
    if (!*claimed) break;
    // Waits after the claim: with 2 slots, a third request is already claimed while it waits here
    // for a run to end.
    free_slots.acquire();
    // The request is moved into the thread because claimed ends with this loop pass; the rest is
    // captured by reference and lives until the join.
    workers.emplace_back([this, &ctx, &free_slots, &count_mu, &ran, req = std::move(**claimed)] {
      bool counted = RunOne(ctx, req);
      if (counted) {
        std::lock_guard lk(count_mu);
        ++ran;
      }
      free_slots.release();
    });
  }
  workers.clear();  // joins
  // ran needs no lock now that the workers have ended. If one of five claimed requests fails, the
  // count is 4 with no error, since the error reports only a failed claim.
  return {ran, claim_err};
}

}  // namespace kestiva::agent

// The agent engine: runs the system's AI producers for one mailbox group
// and stores what they return as agent outputs, recording each run as an
// agent event.
//
// A producer is a unit of AI work with a kind name ("ask.rank",
// "thread.summary"); the registry maps kinds to producers. Each group's AI
// work is done by exactly one host, the desktop for an ordinary group and
// the sync server for a cloud group: Owns() tells, from the engine's Host
// and its Mode function, and a host that does not own a group does nothing
// for it.
//
// Two entries. Produce runs one kind for one group on the caller's thread
// and reports how many artifacts it stored (every feature uses it).
// Enqueue and Drain form the durable queue of agent_requests: Drain claims
// up to 32 of a group's pending requests and runs them on a few workers,
// at most one Drain per engine at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/llm/llm.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {
struct AgentRequest;
}  // namespace kestiva::db

namespace kestiva::agent {

// What a body download did: ids asked for, ids that had a body, bodies
// fetched now, fetches that failed, ids not attempted.
struct BodyResult {
  int Requested = 0;
  int AlreadyHad = 0;
  int Fetched = 0;
  int Failed = 0;
  int Skipped = 0;
  bool Complete() const { return Failed == 0 && Skipped == 0; }
};
using BodyFunc = std::function<BodyResult(const Context&, const std::vector<std::string>& ids)>;
using Logger = std::function<void(const std::string& line)>;
using CompleterPtr = std::shared_ptr<const llm::Completer>;

// One result of a run.
struct Artifact {
  std::string SubjectKey;  // a thread key, a sender, "" for the group
  OrderedJson Payload;     // stored as its JSON text
  std::vector<std::string> SourceMessageIDs;
  std::optional<TimePoint> ExpiresAt;  // none: never expires
  std::string Model;
  std::string Provider;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
};

// What a producer may use for one run.
struct Deps {
  db::Database* DB = nullptr;
  CompleterPtr Complete;  // null: the group has no model
  BodyFunc Bodies;
  Logger Log;
  // Bodies, or, without it, every id reported as asked for and skipped.
  BodyResult EnsureBodies(const Context& ctx, const std::vector<std::string>& ids) const;
};

class Producer {
 public:
  virtual ~Producer() = default;
  virtual std::string Kind() const = 0;
  virtual int PromptVersion() const = 0;
  // params is the raw JSON text of an object ("{}" when the caller gave
  // none). Must stop when ctx ends.
  virtual Result<std::vector<Artifact>> Run(const Context& ctx, int64_t group_id, const std::string& params,
                                            const Deps& deps) const = 0;
  // The producer that runs for a group with these dependencies, and whose
  // prompt version its outputs carry: one that chooses between others (by
  // whether the group has a model) answers the one it chose.
  virtual const Producer& For(const Deps&) const { return *this; }
};
using ProducerPtr = std::shared_ptr<const Producer>;

class Registry {
 public:
  Registry() = default;
  explicit Registry(const std::vector<ProducerPtr>& producers);
  // Files the producer under its kind, replacing an earlier one.
  void Register(ProducerPtr p);
  ProducerPtr Get(const std::string& kind) const;
  std::vector<std::string> Kinds() const;

 private:
  std::map<std::string, ProducerPtr> by_kind_;
};

// How many were stored or run, and the error that stopped the work (the
// count is what was done before it).
struct Counted {
  int count = 0;
  Error err;
};

class Engine {
 public:
  // ---- Set once before the first call.
  std::shared_ptr<db::Database> DB;
  Registry Producers;
  // The group's model client; null when the group has none.
  std::function<CompleterPtr(int64_t group_id)> Complete;
  BodyFunc Bodies;
  std::string Host;  // "device" or "server"; also each output's producer
  Logger Log;        // none: the engine logs nothing
  // "local" (the device runs the group) or "server"; none: no group is owned.
  std::function<std::string(int64_t group_id)> Mode;
  int Concurrency = 0;  // Drain's workers; below 1 means 2
  std::function<TimePoint()> Now;
  // A drained request's run ends after this, well before a later Drain
  // counts it stale (30 min), so no request ever runs twice at once.
  Duration RunLimit = std::chrono::minutes(10);

  bool Owns(int64_t group_id) const;
  bool HasCompleterFor(int64_t group_id) const;
  // Runs one kind now. A group this host does not run is no error (0).
  Counted Produce(const Context& ctx, int64_t group_id, const std::string& kind,
                const std::optional<OrderedJson>& params = std::nullopt);
  // Queues a request; a request id already stored changes nothing.
  Error Enqueue(int64_t group_id, const std::string& kind, const std::string& request_id,
                const std::optional<OrderedJson>& params = std::nullopt);
  // Runs up to 32 of the group's pending requests; 0 at once while another
  // Drain runs on this engine.
  Counted Drain(const Context& ctx, int64_t group_id);

 private:
  TimePoint Clock() const;
  Deps DepsFor(int64_t group_id) const;
  Result<int64_t> Write(int64_t group_id, const Producer& p, const Artifact& a);
  void Record(TimePoint start, int64_t group_id, const std::string& kind, const std::string& request_id,
              const Artifact* last, const Error& err);
  // Whether the request counts as run.
  bool RunOne(const Context& ctx, const db::AgentRequest& req);
  void Logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  std::mutex mu_;  // guards draining_
  bool draining_ = false;
};

}  // namespace kestiva::agent

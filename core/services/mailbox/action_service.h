// The page's queued mailbox actions: `ActionService` hands an action (a
// kind, message ids and params) to the desktop's action queue and returns
// its id at once; the queue's single worker runs the handler of the kind,
// registered here, which calls the mailbox actions.
//
// The queue itself lives with the desktop program; this package sees it
// through ActionQueueHooks, and registers its handlers through a plain
// registrar, so that the store of actions and their events stay there.
//
// Params arrive as JSON, so every handler reads them with a strict type
// test: a text only when it is a JSON string, a flag only when it is a JSON
// boolean, "group_id" only when it is a JSON number (truncated toward
// zero). Anything else, null included, is absent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/services/mailbox/mailbox.h"

namespace kestiva::services::mailbox {

struct EnqueueRequest {
  std::string Kind;                   // "kind"
  std::vector<std::string> EmailIDs;  // "emailIds"
  Json Params = Json::object();       // "params", left out when empty
};

struct EnqueueResult {
  std::string ActionID;  // "actionId"
};

// What a handler receives of the queued action.
struct QueuedAction {
  std::string ID;
  std::string Kind;
  std::vector<std::string> EmailIDs;
  Json Params = Json::object();
};

using ActionHandler = std::function<Error(const QueuedAction&)>;

struct ActionQueueHooks {
  // The queue's Enqueue: an empty id (the queue makes one), the kind, the
  // ids, the params; the assigned id or the queue's own error.
  std::function<Result<std::string>(const std::string& kind, const std::vector<std::string>& ids, const Json& params)>
      enqueue;
  // Actions accepted and not yet taken by the worker.
  std::function<int64_t()> depth;
};

class ActionService {
 public:
  // Hooks with an empty enqueue stand for a queue that is not wired.
  explicit ActionService(ActionQueueHooks queue) : queue_(std::move(queue)) {}

  Result<EnqueueResult> Enqueue(const EnqueueRequest& req);
  int64_t QueueDepth() const;

 private:
  ActionQueueHooks queue_;
};

// Registers the seventeen kinds, in their fixed order, through `reg`.
void registerActionHandlers(const std::function<void(const std::string& kind, ActionHandler)>& reg,
                            MailboxActions& mail);

// The JSON forms of the request and result.
void from_json(const Json& j, EnqueueRequest& r);
void to_json(Json& j, const EnqueueResult& r);

}  // namespace kestiva::services::mailbox

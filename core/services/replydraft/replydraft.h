// Reply drafts: the thread (oldest first, at most the newest 10 messages
// and about 40,000 bytes of text), who the user is, how the user usually
// answers this sender and what is known about the people in the thread go
// to the group's model, whose text comes back for the composer. Nothing is
// sent or stored here but bodies fetched on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/agent/llm/llm.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"
#include "core/services/hubagent/hubagent.h"

namespace kestiva::services::replydraft {

using ReplyDraft = hubagent::ReplyDraft;

class ReplyDraftService {
 public:
  std::shared_ptr<db::Database> DB;
  std::function<std::shared_ptr<const agent::llm::Completer>(int64_t group_id)> CompleterFor;
  std::shared_ptr<const agent::llm::Completer> Override;  // the hub's own model
  std::shared_ptr<hubagent::HubAgent> Cross;                // absent on the hub
  // Fetches missing bodies of those messages (the content service).
  std::function<Error(const Context&, const std::vector<std::string>&)> EnsureBodies;

  // ---- Bound method.
  Result<ReplyDraft> Draft(const Context& ctx, const std::string& email_id, const std::string& instruction);

  // ---- Steps.
  // The thread text over ids given newest first, written oldest first, and
  // how many messages it holds.
  std::pair<std::string, int> threadForReply(const std::vector<std::string>& ids);
  std::string relationshipHint(int64_t account_id, const std::string& email_id);
  std::shared_ptr<const agent::llm::Completer> completer(int64_t group_id);
};

// "5 Mar 09:07" in the offset stored with the time; the text unchanged when
// it does not read as RFC 3339.
std::string replyTime(const std::string& stored);

}  // namespace kestiva::services::replydraft

// Tasks from highlighted mail: of the picks the ranking made, the ones the
// user has a stated reason to care about (a private note about the sender,
// or a standing directive that fits sender and subject) are read in full,
// and the group's model lists the concrete things to do or track in them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/llm/llm.h"
#include "core/base/context.h"
#include "core/db/assistant/directives.h"
#include "core/db/checklist/checklist.h"
#include "core/db/sqlite/database.h"
#include "core/services/triage/highlights.h"

namespace kestiva::services::triage {

// A message shown to the ranking: the fields the later steps read.
struct highlightCandidate {
  std::string EmailID;
  std::string Timestamp;
  bool vip = false;
  std::string noteText;  // the user's private note about the sender
  std::string ThreadKey;
  std::string Subject;
  std::string SenderName;
  std::string SenderEmail;
};

// The first directive with a matcher piece (comma-separated, trimmed, more
// than 2 characters) found in the sender and subject, without case.
const db::Directive* directiveMatch(const std::vector<db::Directive>& directives, std::string_view sender,
                                    std::string_view subject);
// Why the user cares about a pick: the note, else the matching directive.
std::optional<std::string> matchReason(std::string_view note, const std::vector<db::Directive>& directives,
                                       std::string_view sender, std::string_view subject);

// The picks with a reason are read, the senders the user acts on first
// (a score below -1 is never read), with at most 4 model calls; a message
// without a readable body costs no call. Model errors and unreadable
// answers skip that message. `candidates` are the picks' candidates, in
// pick order. The items are not stored.
std::vector<db::ChecklistItem> extractTasks(const Context& ctx, db::Database& database,
                                            const agent::llm::Completer* completer,
                                            const std::vector<InboxHighlight>& picks,
                                            const std::map<std::string, int64_t>& scores,
                                            const std::vector<highlightCandidate>& candidates,
                                            const std::vector<db::Directive>& directives);

}  // namespace kestiva::services::triage

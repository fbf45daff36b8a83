// The JSON forms of the action box's records (the page's and the phone
// snapshot's contract).
#pragma once

#include <optional>
#include <vector>

#include "core/base/json.h"
#include "core/db/agent/agent.h"
#include "core/services/actionbox/records.h"
#include "core/services/actionbox/suggestions.h"
#include "core/services/actionbox/tags.h"

namespace kestiva::services::actionbox {

OrderedJson ActionAskJSON(const ActionAsk& a);
OrderedJson ActionAsksJSON(const std::vector<ActionAsk>& list);
// The record under its field names (it has no wire names of its own);
// null when there is none.
OrderedJson AgentOutputJSON(const std::optional<db::AgentOutput>& o);
OrderedJson TagChipsJSON(const std::vector<TagChip>& chips);
// An object keyed by email id.
OrderedJson DueMarksJSON(const std::map<std::string, DueMark>& marks);
OrderedJson InboxSuggestionJSON(const InboxSuggestionDTO& s);
OrderedJson InboxSuggestionsJSON(const std::vector<InboxSuggestionDTO>& list);

}  // namespace kestiva::services::actionbox

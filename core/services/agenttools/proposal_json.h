// The JSON values of proposals, for the tool layer and for the answers
// that carry proposals (include only where JSON is used).
#pragma once

#include "core/base/json.h"
#include "core/services/agenttools/proposal.h"

namespace kestiva::services::agenttools {

OrderedJson ToJSON(const ActionArgs& a);
OrderedJson ToJSON(const ActionProposal& p);
// Nested calendar records keep their members in the order they came.
Result<ActionProposal> ActionProposalFromJSON(const OrderedJson& j);

}  // namespace kestiva::services::agenttools

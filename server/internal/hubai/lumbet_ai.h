// The phone glance's view of the hub AI: whether a group has a model, the
// cached recap and highlights with their signatures, the proactive budget,
// and the proactive runs of the glance's background refresh.
#pragma once

#include <memory>

#include "server/internal/cloudsync/lumbet/lumbet_schedule.h"
#include "server/internal/hubai/hubai.h"

namespace kestiva::server::hubai {

// The AI may stop first: every call then answers as a hub without AI.
// `host` is the glance's own view of the users.
cloudsync::LumbetHubAI LumbetAI(const std::shared_ptr<HubAI>& ai, std::shared_ptr<AIHost> host);

}  // namespace kestiva::server::hubai

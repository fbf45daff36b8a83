// Helpers shared by the relay agent's files.
#pragma once

#include <string>

#include "core/base/error.h"
#include "core/net/http_client.h"
#include "core/relaytunnel/relaytunnel.h"
#include "server/internal/relayagent/relayagent.h"

namespace kestiva::server::relayagent {

using relaytunnel::EndpointURL;
using relaytunnel::QueryEscape;
using relaytunnel::StatusLine;
using RelayParts = relaytunnel::RelayParts;
using RelayAuth = relaytunnel::RelayAuth;
using TaskGroup = relaytunnel::TaskGroup;

// Fails with ErrRelayNotAbsolute without a scheme or host.
Result<RelayParts> SplitRelayURL(const std::string& url);
// POSTs JSON with the Bearer header and X-Hub-Id, as the one-off requests
// do.
Result<net::Response> PostHub(const Context& ctx, const net::Client& client, const std::string& url,
                              const std::string& body, const Config& cfg);

}  // namespace kestiva::server::relayagent

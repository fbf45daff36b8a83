#include "server/cmd/kestiva-sync/engine.h"

#include "core/base/log.h"
#include "core/tz/tz.h"

namespace kestiva::server::cli {

std::unique_ptr<api::EngineAPI> NewEngine(store::Store*, vault::Sealer*, const std::string&, const EngineWiring&,
                                          const StartBackground&) {
  // The hub's mail engine is not part of this build yet.
  return nullptr;
}

void EnableRelayPush(api::EngineAPI*, const std::string&, const StartBackground&) {}

void WireJoinHooks(api::Server& server, const relayagent::Config& cfg, const std::string& hub_url) {
  server.JoinAnswer = [cfg](const Context& ctx, const std::string& rid, const std::string& blob,
                            const std::string& phase) { return relayagent::PostJoinAnswer(ctx, rid, blob, phase, cfg); };
  server.JoinRelease = [cfg](const Context& ctx, const std::string& rid) {
    return relayagent::PostJoinRelease(ctx, rid, cfg);
  };
  server.JoinHubURL = hub_url;
  server.JoinLocation = tz::Local().Name();
}

}  // namespace kestiva::server::cli

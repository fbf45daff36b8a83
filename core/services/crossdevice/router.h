// The transport of every hub client of the engine: requests to a remote hub
// travel sealed to its pinned identity key (one route per hub), requests to
// this computer's own hub and to hosts without a route go plain. Two public
// paths of a sealed hub go plain too: its key configuration and the relay's
// live-signal stream. A request to a sealed hub never falls back to plain.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/e2e/transport.h"
#include "core/net/round_tripper.h"

namespace kestiva::services::crossdevice {

class CrossDeviceSyncService;

// "scheme://host[:port]/path", lower-cased but the path, trailing "/"
// dropped, query and fragment dropped; text that is no URL lower-cased.
std::string hubKey(std::string_view url);

class HubRouter final : public net::RoundTripper {
 public:
  // `base` carries everything not sealed and every sealed transport's
  // outer requests; `stream` carries plain streaming answers (no overall
  // limit).
  HubRouter(std::shared_ptr<net::RoundTripper> base, std::shared_ptr<net::RoundTripper> stream);

  struct Route {
    std::string key, base;
    std::mutex mu;  // guards the fields below
    CrossDeviceSyncService* svc = nullptr;
    std::shared_ptr<e2e::Transport> tr;
    std::string tr_for;
    std::string legacy_bearer;
  };
  std::shared_ptr<Route> Register(CrossDeviceSyncService* svc, const std::string& url);
  // Drops the route's cached sealed transport (its pin changed).
  void Reset(const std::string& key);
  std::shared_ptr<Route> Match(const std::string& url);
  // The service is going: its routes keep no pointer to it.
  void Release(CrossDeviceSyncService* svc);
  Result<net::Response> RoundTrip(const Context& ctx, net::Request req) override;
  const std::shared_ptr<net::RoundTripper>& base() const { return base_; }

 private:
  Result<net::Response> RouteTrip(Route& r, const Context& ctx, net::Request req);
  Result<std::shared_ptr<e2e::Transport>> Sealed(Route& r);

  std::shared_ptr<net::RoundTripper> base_, stream_;
  std::shared_mutex mu_;  // guards routes_
  std::map<std::string, std::shared_ptr<Route>> routes_;
};

// The hub's signed key configuration, fetched plain within 10 s.
Result<e2e::Config> fetchHubConfig(const Context& ctx, net::RoundTripper& rt, const std::string& hub);

// The process's router, over the shared plain hub transport.
HubRouter& Router();
// The shared plain hub transport's client (idle connections closed after a
// wake).
const net::Client& HubTransportClient();

}  // namespace kestiva::services::crossdevice

// One HTTP exchange behind an interface, so that a client can be handed a
// different way to the same peer: the sealed channel wraps every request
// in an envelope, and the sync client is routed through it.
#pragma once

#include <utility>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/net/http_client.h"

namespace kestiva::net {

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends one request and returns its answer; any HTTP status is an
  // answer, failures below HTTP are errors.
  virtual Result<Response> RoundTrip(const Context& ctx, Request req) = 0;
};

// The plain exchange over a Client.
class ClientRoundTripper : public RoundTripper {
 public:
  explicit ClientRoundTripper(Client client) : client_(std::move(client)) {}
  Result<Response> RoundTrip(const Context& ctx, Request req) override { return client_.Do(ctx, std::move(req)); }
  const Client& client() const { return client_; }

 private:
  Client client_;
};

}  // namespace kestiva::net

// How a request reached the hub: from a program on the same machine, inside
// the sealed end-to-end channel, through the relay tunnel, or directly over
// the network. The class decides which routes may be served in the clear,
// whether the same-machine token counts and whether a body is charged
// against the in-flight budget.
//
// A class is attached to the request's context by whoever knows how the
// request arrived (the relay agent, the sealed dispatcher); everything else
// is classified from the peer address and the forwarding headers. Once a
// layer has attached the class it computed, every later Classify of the
// same request agrees with it.
#pragma once

#include <string>

#include "core/base/context.h"
#include "core/net/http_handler.h"

namespace kestiva::server::transport {

enum class Class : int {
  kNone = 0,          // nothing attached
  kLoopback = 1,      // a loopback peer that forwards for nobody
  kSealed = 2,        // the inner request of a sealed envelope
  kRelay = 3,         // came through the relay tunnel
  kDirectRemote = 4,  // everything else
};

// "unknown", "loopback", "sealed", "relay", "direct-remote"; "unknown" for
// any other value.
std::string String(Class c);
// Loopback and sealed only.
bool Private(Class c);

// A child of ctx that carries the class; a later With on a descendant
// replaces it for that descendant.
Context With(const Context& ctx, Class c);
// The class ctx carries, or kNone.
Class From(const Context& ctx);

// The attached class when there is one; else loopback for a loopback peer
// without a non-empty forwarding header ("X-Forwarded-For",
// "X-Forwarded-Host", "Forwarded", "X-Real-Ip", "Cf-Connecting-Ip"), else
// direct-remote. Never sealed or relay by itself.
Class Classify(const net::ServerRequest& r);

// Serves every request with the class relay attached.
net::Handler MarkRelay(net::Handler next);

}  // namespace kestiva::server::transport

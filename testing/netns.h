// A real network link for tests of a network that goes away: a veth pair
// whose far end lives in a network namespace of its own, so that a peer
// reached at the far end's address is reached over the kernel's own link,
// with its retransmissions and time-outs, and the link can be dropped
// (iptables DROP in the namespace, every packet either way, live
// connections kept) or lose its carrier (the far end set down) and come
// back, as a network does. The program under test dials the far address
// from the test's own namespace; what listens there is a socket made in the
// namespace (ListenFar), typically handed to a TcpProxy that relays to a
// peer on loopback.
//
// The near end is made in the test's own namespace, which a test binary
// using this gets from kestiva_own_network (cmake/KestivaPackage.cmake):
// made in the machine's, the link's comings and goings would be seen by
// every test running beside it.
//
// It needs the rights to make namespaces and links (root, as the tests run
// on their machines) and iptables. Where the kernel refuses either, Start
// fails with an error that carries NetworkRefused; a test fails its set-up
// with NetworkSetUpFailure's words then, so that a run on a machine that
// cannot give it a network says so instead of passing without it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/base/error.h"

namespace kestiva::testing {

// Carried by Start's error when the kernel refused the namespace, the link
// or the packet filter (no rights, no support), not when a tool is missing.
struct NetworkRefused {
  std::string why;
};

// The words a test fails with when Start failed: what the machine lacks
// and what the run needs, or Start's own error for any other failure.
std::string NetworkSetUpFailure(const Error& start_failure);

class VethLink {
 public:
  static Result<std::unique_ptr<VethLink>> Start();
  // Removes the namespace and the link (and with them every rule and socket
  // of the namespace).
  ~VethLink();
  VethLink(const VethLink&) = delete;
  VethLink& operator=(const VethLink&) = delete;

  // The far end's address (in the namespace), which the program dials, and
  // the near end's (here).
  const std::string& far_address() const { return far_; }
  const std::string& near_address() const { return near_; }

  // A TCP socket listening on the far address (port 0: any free one), made
  // in the namespace; the caller owns it (a TcpProxy adopts it).
  Result<int> ListenFar(uint16_t port = 0);

  // Every packet into and out of the namespace dropped (true) or let
  // through again (false). Live connections stay open on both sides.
  Error Drop(bool on);
  // The far end's link up or down: the near end loses its carrier, and the
  // kernel here announces the change, as a network that goes and comes back
  // does.
  Error Carrier(bool up);

 private:
  VethLink() = default;
  std::string ns_, near_dev_, far_dev_, near_, far_;
};

}  // namespace kestiva::testing

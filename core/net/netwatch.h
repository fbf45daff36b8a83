// The computer's own network coming up: a link whose carrier returns (a
// cable plugged in, a Wi-Fi joined again), an address or a route added (a
// network that gave this computer its address, a VPN that came up). The
// kernel tells of each on a route netlink socket; NetworkWatch reads it on
// a task of its own and tells its caller, a moment after the last of a run
// of such changes, that servers out of reach a moment ago may answer now.
// Links going down and things removed are not told: nothing answers sooner
// for them. The loopback link is left out.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "core/base/clock.h"
#include "core/base/error.h"

namespace kestiva::net {

class NetworkWatch {
 public:
  // `came_up` runs on the watch's task, once per run of changes that ends
  // with `settle` of quiet. An error when the kernel gives no route netlink
  // socket (the caller goes on without).
  static Result<std::unique_ptr<NetworkWatch>> Start(std::function<void()> came_up,
                                                     Duration settle = std::chrono::seconds(1));
  // Stops the task and waits for it (and for a `came_up` under way).
  ~NetworkWatch();
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;

 private:
  NetworkWatch() = default;
  void Run();

  int sock_ = -1;
  int stop_ = -1;  // an eventfd: written to stop the task
  Duration settle_{0};
  std::function<void()> came_up_;
  std::thread task_;
};

}  // namespace kestiva::net

// A scripted provider for the pool and deadline tests: Connect, Ping and
// Close do what the test says and count their calls; every mail operation
// answers ErrNotSupported.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/mailprovider/unsupported_provider_test.h"

namespace kestiva::services::sync::testing {

using namespace mailprovider;

struct FakeScript {
  std::atomic<int> connects{0};
  std::atomic<int> closes{0};
  std::atomic<int> pings{0};
  Error connect_err;  // set before use
  Error ping_err;
};

class FakeProvider : public mailprovider::testing::UnsupportedProvider, public SocketlessProvider, public AuthFailedReporter {
 public:
  explicit FakeProvider(std::shared_ptr<FakeScript> script, bool socketless = false)
      : script_(std::move(script)), socketless_(socketless) {}

  std::atomic<bool> auth_failed{false};
  std::atomic<int> closes{0};

  bool Socketless() const override { return socketless_; }
  bool AuthFailed() const override { return auth_failed.load(); }

  kestiva::Error Connect(const Context&) override {
    ++script_->connects;
    return script_->connect_err;
  }
  kestiva::Error Ping(const Context&) override {
    ++script_->pings;
    return script_->ping_err;
  }
  kestiva::Error Close() override {
    ++script_->closes;
    ++closes;
    return {};
  }

 private:
  std::shared_ptr<FakeScript> script_;
  const bool socketless_;
};

}  // namespace kestiva::services::sync::testing

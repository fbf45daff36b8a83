// Shared fixture of the Graph provider's tests: a provider on a loopback
// fake Graph server, token sources to script, and a pump that drives a
// fake clock while an operation runs on another thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/mailprovider/graph/provider.h"
#include "core/net/http_client.h"
#include "core/oauth/oauth.h"
#include "testing/fake_graph/fake_graph.h"

namespace kestiva::mailprovider::graph {

// AccessToken hands out `current`; ForceRefresh switches to `refreshed`
// (or fails with `refresh_error`).
class ScriptedTokens : public TokenSource, public ForceRefresher {
 public:
  Result<std::string> AccessToken(const Context&) override {
    std::lock_guard lock(mu);
    ++access_calls;
    return current;
  }
  Result<std::string> ForceRefresh(const Context&) override {
    std::lock_guard lock(mu);
    ++force_calls;
    if (refresh_error) return Fail(refresh_error);
    current = refreshed;
    return current;
  }
  std::mutex mu;
  std::string current = "graph-token";
  std::string refreshed = "graph-token";
  Error refresh_error;
  int access_calls = 0;
  int force_calls = 0;
};

// A source that cannot force a refresh.
class PlainTokens : public TokenSource {
 public:
  Result<std::string> AccessToken(const Context&) override { return token; }
  std::string token = "graph-token";
};

class GraphFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::FakeGraphServer::Start();
    ASSERT_OK(s);
    fake = std::move(*s);
  }

  // Each provider gets a mailbox of its own: the folder cache is per
  // mailbox and process-wide.
  std::unique_ptr<Provider> Make(std::shared_ptr<TokenSource> src, std::shared_ptr<Governor> gov = nullptr,
                                 std::string base_url = "") {
    static std::atomic<int> n{0};
    ProviderOptions o;
    o.base_url = base_url.empty() ? fake->BaseURL() : base_url;
    // Unless a test drives the governor's clock, it runs on real time so
    // that token waits end by themselves.
    o.governor = gov ? gov : Governor::New("test", GovernorConfig{});
    net::ClientOptions c = net::Transport();
    c.control = nullptr;  // the fake is on loopback
    o.client = c;
    return std::make_unique<Provider>("user" + std::to_string(n++) + "@example.com", std::move(src), o);
  }

  Context Ctx() const { return WithClock(Context::Background(), const_cast<FakeClock&>(clock)); }

  // Runs fn on another thread and advances the fake clock in 10 ms steps
  // whenever something waits on it; returns fn's result and the fake time
  // that passed. The HTTP client's own timers count as waiting, so the
  // time of a request in flight shows up too (a few steps).
  template <class F>
  auto Pump(F fn, Duration* elapsed = nullptr) {
    TimePoint start = clock.Now();
    auto fut = std::async(std::launch::async, fn);
    while (fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (clock.PendingTimers() > 0) clock.Advance(std::chrono::milliseconds(10));
    }
    if (elapsed) *elapsed = clock.Now() - start;
    return fut.get();
  }

  FakeClock clock;
  std::unique_ptr<testing::FakeGraphServer> fake;
};

}  // namespace kestiva::mailprovider::graph

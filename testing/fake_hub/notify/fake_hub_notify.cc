#include "testing/fake_hub/notify/fake_hub_notify.h"

#include <nlohmann/json.hpp>

#include "core/net/http_handler.h"

namespace kestiva::testing {

std::shared_ptr<FakeHubNotify> FakeHubNotify::Attach(FakeHub& hub, std::chrono::milliseconds comment_every) {
  std::shared_ptr<FakeHubNotify> n(new FakeHubNotify());
  n->comment_every_ = comment_every;
  std::weak_ptr<FakeHubNotify> weak = n;
  hub.HandleStream("GET", "/notify", [weak](const FakeHub::Request&, net::ResponseWriter& w, const Context& ctx) {
    auto self = weak.lock();
    if (!self) return;
    w.SetHeader("Content-Type", "text/event-stream");
    w.SetHeader("Cache-Control", "no-cache");
    if (w.Write("retry: 2000\n: connected\n\n") || w.Flush()) return;
    int64_t seen = 0, pinged = 0;
    {
      std::lock_guard lk(self->mu_);
      seen = self->signals_;
      pinged = self->pings_;
      ++self->open_;
      ++self->opened_;
    }
    self->cv_.notify_all();
    auto wake = ctx.OnCancel([self] {
      { std::lock_guard lk(self->mu_); }
      self->cv_.notify_all();
    });
    for (;;) {
      std::string out;
      {
        std::unique_lock lk(self->mu_);
        self->cv_.wait_for(lk, self->comment_every_,
                           [&] { return self->signals_ != seen || self->pings_ != pinged || ctx.Done(); });
        if (ctx.Done()) break;
        if (self->signals_ != seen) {
          for (; seen < self->signals_; ++seen) out += "event: changed\ndata: 1\n\n";
        } else {
          pinged = self->pings_;
          out = ": keep-alive\n\n";
        }
      }
      if (w.Write(out) || w.Flush()) break;
    }
    std::lock_guard lk(self->mu_);
    --self->open_;
  });
  hub.Handle("POST", "/notify/ticket", [weak](const FakeHub::Request&) {
    FakeHub::Response r;
    auto self = weak.lock();
    if (!self) return r;
    std::lock_guard lk(self->mu_);
    ++self->tickets_;
    r.body = nlohmann::json{{"ticket", "ticket " + std::to_string(self->tickets_)}, {"expiresAt", "2030-01-01T00:00:00Z"}}
                 .dump();
    return r;
  });
  return n;
}

void FakeHubNotify::Signal() {
  {
    std::lock_guard lk(mu_);
    ++signals_;
  }
  cv_.notify_all();
}

void FakeHubNotify::Ping() {
  {
    std::lock_guard lk(mu_);
    ++pings_;
  }
  cv_.notify_all();
}

int64_t FakeHubNotify::Open() {
  std::lock_guard lk(mu_);
  return open_;
}

int64_t FakeHubNotify::Opened() {
  std::lock_guard lk(mu_);
  return opened_;
}

bool FakeHubNotify::WaitOpened(int64_t n) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return opened_ >= n; });
}

}  // namespace kestiva::testing

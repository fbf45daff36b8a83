#include "core/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kestiva {

// A cancellable node owns its end state. Value-only and clock-only nodes
// delegate everything about ending to `owner`, the nearest cancellable
// ancestor (or the background root), so they cost no registration.
struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;
  State* owner = this;  // node that holds the end state for this context
  bool cancellable = false;
  Clock* clock = nullptr;  // inherited from parent when null
  const void* key = nullptr;
  std::any value;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  Error err;
  Error cause;
  std::optional<TimePoint> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  std::shared_ptr<Timer> timer;
  CancelRegistration parent_reg;
  // The end runs the callbacks one by one, outside the lock. Those it took
  // and has not started wait in `firing`, where a Stop still removes them;
  // a Stop of the one running (`firing_now`, on `firing_thread`) waits on
  // `fired` until it has returned, so that nothing it points at is freed
  // under it.
  std::map<uint64_t, std::function<void()>> firing;
  uint64_t firing_now = 0;
  std::thread::id firing_thread;
  std::condition_variable fired;

  void End(Error e, Error c) {
    std::shared_ptr<Timer> t;
    CancelRegistration reg;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = std::move(e);
      cause = c ? std::move(c) : err;
      firing.swap(callbacks);
      firing_thread = std::this_thread::get_id();
      t = std::move(timer);
      reg = std::move(parent_reg);
    }
    cv.notify_all();
    if (t) t->Stop();
    reg.Stop();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu);
        firing_now = 0;
        if (!firing.empty()) {
          auto next = firing.extract(firing.begin());
          firing_now = next.key();
          fn = std::move(next.mapped());
        }
      }
      fired.notify_all();
      if (!fn) break;
      fn();
    }
  }

  // Stop of the registration `id`: true when its callback had not run and
  // now never will. A callback running on another thread is waited for;
  // one that stops its own registration is not.
  bool Unregister(uint64_t id) {
    std::unique_lock lk(mu);
    if (callbacks.erase(id) > 0 || firing.erase(id) > 0) return true;
    if (firing_now == id && firing_thread != std::this_thread::get_id()) {
      fired.wait(lk, [&] { return firing_now != id; });
    }
    return false;
  }
};

namespace {

std::shared_ptr<Context::State> BackgroundState() {
  static const std::shared_ptr<Context::State> s = [] {
    auto st = std::make_shared<Context::State>();
    st->clock = &RealClock();
    return st;
  }();
  return s;
}

Context::State* Owner(const std::shared_ptr<Context::State>& s) { return s->owner; }

}  // namespace

bool CancelRegistration::Stop() {
  if (!stop_) return false;
  auto f = std::move(stop_);
  stop_ = nullptr;
  return f();
}

Context::Context() : s_(BackgroundState()) {}

bool Context::Done() const {
  State* o = Owner(s_);
  std::lock_guard lk(o->mu);
  return static_cast<bool>(o->err);
}

Error Context::Err() const {
  State* o = Owner(s_);
  std::lock_guard lk(o->mu);
  return o->err;
}

Error Context::Cause() const {
  State* o = Owner(s_);
  std::lock_guard lk(o->mu);
  return o->cause;
}

std::optional<TimePoint> Context::Deadline() const {
  State* o = Owner(s_);
  std::lock_guard lk(o->mu);
  return o->deadline;
}

Clock& Context::clock() const {
  for (State* s = s_.get(); s; s = s->parent.get()) {
    if (s->clock) return *s->clock;
  }
  return RealClock();
}

void Context::Wait() const {
  State* o = Owner(s_);
  std::unique_lock lk(o->mu);
  o->cv.wait(lk, [&] { return static_cast<bool>(o->err); });
}

bool Context::WaitFor(std::chrono::steady_clock::duration d) const {
  State* o = Owner(s_);
  std::unique_lock lk(o->mu);
  return o->cv.wait_for(lk, d, [&] { return static_cast<bool>(o->err); });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  State* o = Owner(s_);
  if (!o->cancellable) return {};  // the background never ends
  uint64_t id;
  {
    std::lock_guard lk(o->mu);
    if (!o->err) {
      id = o->next_id++;
      o->callbacks.emplace(id, std::move(fn));
      std::weak_ptr<State> w = o->shared_from_this();
      return CancelRegistration([w, id] {
        auto st = w.lock();
        return st ? st->Unregister(id) : false;
      });
    }
  }
  fn();
  return {};
}

const std::any* Context::Value(const void* key) const {
  for (State* s = s_.get(); s; s = s->parent.get()) {
    if (s->key == key && s->value.has_value()) return &s->value;
  }
  return nullptr;
}

std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent) {
  auto st = std::make_shared<Context::State>();
  st->parent = parent.s_;
  st->cancellable = true;
  st->owner = st.get();
  Context::State* po = parent.s_->owner;
  {
    std::lock_guard lk(po->mu);
    st->deadline = po->deadline;
  }
  std::weak_ptr<Context::State> w = st;
  // Registration may run the callback at once when the parent has ended.
  CancelRegistration reg = parent.OnCancel([w, po] {
    if (auto c = w.lock()) {
      Error e, cause;
      {
        std::lock_guard lk(po->mu);
        e = po->err;
        cause = po->cause;
      }
      c->End(e, cause);
    }
  });
  {
    std::lock_guard lk(st->mu);
    if (!st->err) st->parent_reg = std::move(reg);
  }
  auto cancel = [w](Error cause) {
    if (auto c = w.lock()) c->End(kErrCanceled, std::move(cause));
  };
  return {Context(st), cancel};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  return {ctx, [cancel = std::move(cancel)] { cancel(Error()); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancelCause(parent);
  Context::State* st = ctx.s_.get();
  Clock& clock = ctx.clock();
  Duration left = deadline - clock.Now();
  {
    std::lock_guard lk(st->mu);
    st->deadline = deadline;
  }
  if (left <= Duration::zero()) {
    st->End(kErrDeadlineExceeded, {});
  } else {
    std::weak_ptr<Context::State> w = ctx.s_;
    auto t = clock.AfterFunc(left, [w] {
      if (auto c = w.lock()) c->End(kErrDeadlineExceeded, {});
    });
    bool ended;
    {
      std::lock_guard lk(st->mu);
      ended = static_cast<bool>(st->err);
      if (!ended) st->timer = t;
    }
    if (ended) t->Stop();
  }
  return {ctx, [cancel = std::move(cancel)] { cancel(Error()); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, parent.clock().Now() + d);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto st = std::make_shared<Context::State>();
  st->parent = parent.s_;
  st->owner = parent.s_->owner;
  st->key = key;
  st->value = std::move(value);
  return Context(st);
}

Context WithClock(const Context& parent, Clock& clock) {
  auto st = std::make_shared<Context::State>();
  st->parent = parent.s_;
  st->owner = parent.s_->owner;
  st->clock = &clock;
  return Context(st);
}

Context WithoutCancel(const Context& parent) {
  auto st = std::make_shared<Context::State>();
  st->parent = parent.s_;
  st->owner = BackgroundState().get();
  return Context(st);
}

}  // namespace kestiva

// The per-mailbox request governor; see governor.h.
#include "core/graphlimit/governor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>

#include "core/base/log.h"
#include "core/base/text.h"

namespace kestiva::graphlimit {

struct GovernorRelease::State {
  std::atomic<bool> done{false};
  std::function<void()> fn;
};

GovernorRelease::GovernorRelease(std::function<void()> fn) : state_(std::make_shared<State>()) {
  state_->fn = std::move(fn);
}

void GovernorRelease::operator()() const {
  // The exchange lets one caller through even when copies of the handle are called at the same
  // time, so the slots are given back once.
  if (!state_ || state_->done.exchange(true)) return;
  state_->fn();
}

namespace {

// Later arithmetic relies on these bounds: RatePerSec is a divisor, and ForegroundSlots below
// Concurrency leaves background work at least one slot.
GovernorConfig Clamp(GovernorConfig c) {
  if (c.Concurrency < 1) c.Concurrency = 1;
  if (c.ForegroundSlots < 0 || c.ForegroundSlots >= c.Concurrency) c.ForegroundSlots = 0;
  if (c.RatePerSec <= 0) c.RatePerSec = 1;
  if (c.Burst < 1) c.Burst = 1;
  return c;
}

// Rounded up, so that a waiter's timer never fires a hair before the
// tokens it waits for have accrued.
Duration SecondsToDuration(double s) { return std::chrono::ceil<Duration>(std::chrono::duration<double>(s)); }

}  // namespace

Governor::Governor(std::string name, GovernorConfig cfg, Clock& clock)
    : cfg_(Clamp(cfg)), name_(std::move(name)), clock_(clock), tokens_(cfg_.Burst), last_(clock.Now()) {}

std::shared_ptr<Governor> Governor::New(std::string name, GovernorConfig cfg, Clock& clock) {
  return std::shared_ptr<Governor>(new Governor(std::move(name), cfg, clock));
}

int Governor::MaxSlots(bool background) const {
  if (!background) return cfg_.Concurrency;
  return std::max(1, cfg_.Concurrency - cfg_.ForegroundSlots);
}

// Needs mu_ held. At 12 tokens a second, half a second adds 6, but never beyond Burst.
void Governor::RefillLocked(TimePoint now) {
  double elapsed = std::chrono::duration<double>(now - last_).count();
  if (elapsed > 0) tokens_ = std::min(cfg_.Burst, tokens_ + elapsed * cfg_.RatePerSec);
  last_ = now;
}

// The counter matters as much as the notify: Acquire drops mu_ while arming its timer, and a
// changed generation_ tells it about a broadcast it missed then.
void Governor::BroadcastLocked() {
  ++generation_;
  changed_.notify_all();
}

void Governor::ReleaseSlots(int slots) {
  std::lock_guard lock(mu_);
  in_use_ -= slots;
  BroadcastLocked();
}

Result<GovernorRelease> Governor::Acquire(const Context& ctx, GovernorRequest req) {
  const bool bg = req.Background;
  const int cap = MaxSlots(bg);
  // Oversized requests are cut down, as they could otherwise never be admitted. With Concurrency 4
  // and ForegroundSlots 1, a background request for 6 slots takes 3.
  const int slots = std::clamp(req.Slots, 1, cap);
  const double cost = std::clamp(req.Cost, 1.0, cfg_.Burst);
  // Background work leaves BackgroundFloor tokens for the foreground, or less when the cost is
  // high, so that cost plus reserve still fits: Burst 20, floor 8 and cost 15 give a reserve of 5.
  const double reserve = bg ? std::max(0.0, std::min(cfg_.BackgroundFloor, cfg_.Burst - cost)) : 0.0;
  const int limit = bg ? cfg_.Concurrency - cfg_.ForegroundSlots : cfg_.Concurrency;

  std::unique_lock lock(mu_);
  bool counted = !bg;
  if (counted) ++fg_wait_;
  auto self = shared_from_this();
  for (;;) {
    TimePoint now = clock_.Now();
    RefillLocked(now);
    TimePoint pause_end = bg ? std::max(paused_, bg_paused_) : paused_;
    Duration wait{0};
    bool can = true;
    if (now < pause_end) {
      can = false;
      wait = pause_end - now;
    } else if (bg && fg_wait_ > 0) {
      // No wait is set here or for missing slots: the passing of time alone would not help, so the
      // waiter depends on a broadcast.
      can = false;
    } else if (in_use_ + slots > limit) {
      can = false;
    } else if (tokens_ - reserve < cost) {
      can = false;
      // Cost 1 with a reserve of 8 and 3 tokens lacks 6; at 12 a second the timer is set to 0.5 s.
      wait = SecondsToDuration((cost + reserve - tokens_) / cfg_.RatePerSec);
    }
    if (can) {
      tokens_ -= cost;
      in_use_ += slots;
      max_in_use_ = std::max(max_in_use_, in_use_);
      if (counted) --fg_wait_;
      std::weak_ptr<Governor> weak = self;
      return GovernorRelease([weak, slots] {
        if (auto g = weak.lock()) g->ReleaseSlots(slots);
      });
    }

    // Sleep until a broadcast, our own timer or the end of ctx. The timer
    // and the cancel callback take mu_, so they are armed with it released.
    const uint64_t gen = generation_;
    // New for each pass, so a late callback from an earlier pass cannot end this wait.
    auto fired = std::make_shared<std::atomic<bool>>(false);
    lock.unlock();
    auto wake = [self, fired] {
      fired->store(true);
      std::lock_guard l(self->mu_);
      self->changed_.notify_all();
    };
    std::shared_ptr<Timer> timer;
    if (wait > Duration::zero()) timer = clock_.AfterFunc(std::max<Duration>(wait, std::chrono::milliseconds(1)), wake);
    CancelRegistration reg = ctx.OnCancel(wake);
    lock.lock();
    // Any of the three may have happened while mu_ was free, so they are tested before sleeping;
    // waking without a cancel only means that the loop checks again.
    changed_.wait(lock, [&] { return generation_ != gen || fired->load() || ctx.Done(); });
    lock.unlock();
    if (timer) timer->Stop();
    reg.Stop();
    lock.lock();
    if (ctx.Done()) {
      if (counted) {
        --fg_wait_;
        BroadcastLocked();  // background waiters held back by us re-check
      }
      return Fail(ctx.Err());
    }
  }
}

// Zero or negative becomes 2 s and anything above 300 s becomes 300 s; the adjusted pause is
// returned.
Duration Governor::Throttled(Duration d, const std::string& reason) {
  TimePoint now = clock_.Now();
  if (d <= Duration::zero()) d = std::chrono::seconds(2);
  if (d > std::chrono::seconds(300)) d = std::chrono::seconds(300);
  TimePoint fg_end = now + d;
  // With a pause of 10 s and BackgroundExtraPause 0.5, foreground resumes after 10 s and
  // background after 15 s.
  TimePoint bg_end =
      fg_end + Duration(static_cast<Duration::rep>(static_cast<double>(d.count()) * cfg_.BackgroundExtraPause));
  std::string line;
  {
    std::lock_guard lock(mu_);
    bool already = now < paused_;
    // Pauses only grow: a shorter hint arriving later must not cut a longer one.
    if (fg_end > paused_) paused_ = fg_end;
    if (bg_end > bg_paused_) bg_paused_ = bg_end;
    tokens_ = 0;
    last_ = now;
    if (already) {
      ++window_hits_;
    } else {
      std::string prefix;
      // Here window_hits_ still counts the previous window, whose first hit was already logged, so
      // a lone hit adds no prefix.
      if (window_hits_ >= 2) {
        prefix = "graph: mailbox " + name_ + ": previous throttle window absorbed " + std::to_string(window_hits_) +
                 " throttled responses; ";
      }
      Duration rounded = std::chrono::round<std::chrono::milliseconds>(d);
      line = prefix + "graph: mailbox " + name_ + " throttled (" + reason + ") — pausing all requests " +
             FormatDuration(rounded);
      window_hits_ = 1;
    }
    BroadcastLocked();
  }
  if (!line.empty()) Logf("%s", line.c_str());
  return d;
}

Duration Governor::PausedFor() const {
  std::lock_guard lock(mu_);
  Duration left = paused_ - clock_.Now();
  return left > Duration::zero() ? left : Duration::zero();
}

int Governor::MaxInFlight() const {
  std::lock_guard lock(mu_);
  return max_in_use_;
}

double Governor::TokensForTest() const {
  std::lock_guard lock(mu_);
  const_cast<Governor*>(this)->RefillLocked(clock_.Now());
  return tokens_;
}

int Governor::InUseForTest() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

int Governor::ForegroundWaitingForTest() const {
  std::lock_guard lock(mu_);
  return fg_wait_;
}

namespace {

std::mutex governors_mu;  // guards governors
// Allocated once and never freed, so it stays usable while other static objects are destroyed at
// exit.
std::map<std::string, std::shared_ptr<Governor>>& Governors() {
  static auto* m = new std::map<std::string, std::shared_ptr<Governor>>();
  return *m;
}

// Case and surrounding spaces are dropped so that two spellings of an address share one governor
// and its limits.
std::string MailboxKey(const std::string& address) { return ToLowerASCII(TrimSpace(address)); }

}  // namespace

std::shared_ptr<Governor> For(const std::string& address) {
  std::string key = MailboxKey(address);
  std::lock_guard lock(governors_mu);
  auto& slot = Governors()[key];
  if (!slot) slot = Governor::New(key, GovernorConfig{4, 1, 12, 20, 8, 0.5});
  return slot;
}

std::shared_ptr<Governor> ExistingGovernor(const std::string& address) {
  std::string key = MailboxKey(address);
  std::lock_guard lock(governors_mu);
  auto it = Governors().find(key);
  return it == Governors().end() ? nullptr : it->second;
}

}  // namespace kestiva::graphlimit

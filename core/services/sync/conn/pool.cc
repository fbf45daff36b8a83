// The connection pool: account pools with their slot semaphores, idle
// lists, shared socketless handles, rate-limit caps and pressure signals.
#include "core/services/sync/conn/pool.h"

#include <algorithm>
#include <condition_variable>

#include "core/base/attempt.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/mailprovider/factory/factory.h"

namespace kestiva::services::sync {

using mailprovider::MailProvider;

const Error errPoolClosed = Error::New("imap_pool: closed");
// Also returned when a background slot was free but no physical one was; see the kTry branch of
// leaseMode.
const Error errNoBackgroundSlot = Error::New("imap_pool: no background slot free");
const Error errTryLeaseForeground = Error::New("imap_pool: try-lease is background-only");
// leaseMode attaches this as the cause of a longer message, so callers should match it with Is and
// not compare the text.
const Error errLeaseWaitTimedOut = Error::New("imap_pool: timed out waiting for a connection slot");

namespace {

// Upper bound on what testing a parked connection may add to a lease.
constexpr Duration kWarmPingBound = std::chrono::seconds(1);
constexpr Duration kRecentRateLimit = std::chrono::seconds(90);
constexpr Duration kSlowLeaseLog = std::chrono::milliseconds(500);
constexpr Duration kStalledLease = std::chrono::seconds(20);
constexpr Duration kSlowFetch = std::chrono::seconds(3);
constexpr Duration kVerySlowFetch = std::chrono::seconds(6);
// Dead parked connections in a row, with no warm lease succeeding between them, before backfill is
// paused.
constexpr int kDeadLeaseSpiral = 3;

// Times are kept as nanosecond counts so that they fit into atomics. In those fields 0 stands for
// "never" or "not set".
int64_t nanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

long long ll(int64_t v) { return static_cast<long long>(v); }

// Rounds to the nearest millisecond: adding 500 us before the truncation turns 1499.6 ms into 1500
// ms, while 1499.4 ms stays 1499 ms.
std::string ms(Duration d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d + std::chrono::microseconds(500)));
}

// A provider that does not implement SocketlessProvider counts as one with a socket, and so does a
// null pointer, since dynamic_cast then yields null.
bool isSocketless(MailProvider* p) {
  auto* s = dynamic_cast<mailprovider::SocketlessProvider*>(p);
  return s != nullptr && s->Socketless();
}

void closeQuietly(const ProviderPtr& p) {
  if (p) Ignore(p->Close());
}

// Raises an atomic end time; never lowers it.
void raiseTo(std::atomic<int64_t>& end, int64_t v) {
  // A failed exchange reloads cur, so the loop ends either when v is stored or when another thread
  // has already stored a time at least as late.
  int64_t cur = end.load();
  while (cur < v && !end.compare_exchange_weak(cur, v)) {
  }
}

// A counting semaphore with capacity, non-waiting take and put, and a wait
// that ends with its context.
class slotSemaphore {
 public:
  explicit slotSemaphore(int cap) : cap_(cap), avail_(cap) {}
  bool TryTake() {
    std::lock_guard lk(mu_);
    if (avail_ == 0) return false;
    --avail_;
    return true;
  }
  // Waits for a slot or for the end of ctx. A free slot wins even if ctx has ended as well; false
  // means that no slot was taken.
  bool Take(const Context& ctx) {
    // The callback takes and drops mu_ before it notifies. Without that, a cancel could fall
    // between the waiter's check of its condition and its going to sleep, and the wake-up would be
    // lost.
    auto reg = ctx.OnCancel([this] {
      { std::lock_guard lk(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return avail_ > 0 || ctx.Done(); });
    if (avail_ == 0) return false;
    --avail_;
    return true;
  }
  // False when the semaphore is full already.
  bool TryPut() {
    {
      std::lock_guard lk(mu_);
      // Keeps avail_ from exceeding cap_, so one put too many cannot create a slot.
      if (avail_ >= cap_) return false;
      ++avail_;
    }
    cv_.notify_one();
    return true;
  }
  int Capacity() const { return cap_; }
  int Available() const {
    std::lock_guard lk(mu_);
    return avail_;
  }

 private:
  const int cap_;
  mutable std::mutex mu_;  // guards avail_
  std::condition_variable cv_;
  int avail_;
};

// The bookkeeping of one semaphore's shrunk capacity.
struct capState {
  std::mutex mu;  // guards the fields below
  int base = 0;
  int drained = 0;
  int pending = 0;
  TimePoint last_change{};
  int effective() const { return base - drained - pending; }
};

}  // namespace

// A parked connection; last_used is the time it was handed back, from which reapIdle counts its
// age.
struct pooledConn {
  ProviderPtr provider;
  TimePoint last_used;
};

// All state of one account. Every lease holds one phys token, and a background lease holds a bg
// token too, so background work cannot fill the account: with gmail's budget of 11 and 7, four
// physical slots stay out of its reach. Leases share ownership of this object, so it outlives its
// removal from the map until the last one is handed back.
class accountPool {
 public:
  accountPool(int64_t id, ProviderBudget b, ProviderFactory f, Clock* clock)
      : account_id(id), factory(std::move(f)), clock(clock), phys(b.phys), bg(b.bg), hard_limit(b.hard_limit) {
    bg_cap.base = b.bg;
    phys_cap.base = b.phys;
  }

  const int64_t account_id;
  const ProviderFactory factory;
  Clock* const clock;
  slotSemaphore phys;
  slotSemaphore bg;
  const int hard_limit;
  // Once true, release parks nothing more. Setting it must be followed by emptying idle under mu,
  // so that a connection parked just before is still found.
  std::atomic<bool> closed{false};

  std::mutex mu;  // guards idle
  std::vector<pooledConn> idle;

  std::mutex shared_dial_mu;  // serialises dialling the shared handle; taken before shared_mu
  std::mutex shared_mu;       // guards shared, kind_known, socketless
  ProviderPtr shared;
  bool kind_known = false;
  bool socketless = false;

  std::atomic<int> waiters{0};
  std::atomic<int> rate_limit_count{0};
  std::atomic<int64_t> last_rate_limit_at{0};
  std::atomic<int64_t> pressure_until{0};
  std::atomic<int> dead_lease_streak{0};
  std::atomic<int> fg_slow_streak{0};

  capState bg_cap;
  capState phys_cap;

  TimePoint now() const { return clock->Now(); }

  // The lease takes a share in the pool, which keeps the semaphores alive for its later hand-back.
  static LeasePtr newLease(std::shared_ptr<accountPool> ap, ProviderPtr p, bool background, bool shared) {
    return LeasePtr(new sync::Lease(std::move(ap), std::move(p), background, shared));
  }

  // Only ever extends the pause: a short mark made during a longer one changes nothing.
  void markPressure(Duration d) { raiseTo(pressure_until, nanos(now() + d)); }

  void returnToken(capState& cs, slotSemaphore& sem) {
    {
      std::lock_guard lk(cs.mu);
      // A shrink is still owed, so this token is kept out of the semaphore. The effective cap
      // stays the same, as pending falls by one and drained rises by one.
      if (cs.pending > 0) {
        --cs.pending;
        ++cs.drained;
        return;
      }
    }
    sem.TryPut();
  }
  void returnPhysToken() { returnToken(phys_cap, phys); }
  void returnBgToken() { returnToken(bg_cap, bg); }

  // Hands back a lease on a connection of its own: parks it or closes it, then returns its tokens.
  void release(const ProviderPtr& p, bool keep, bool background) {
    bool kept = false;
    if (keep) {
      // Under mu: an account pool retired meanwhile keeps nothing.
      std::lock_guard lk(mu);
      if (!closed.load()) {
        idle.push_back(pooledConn{p, now()});
        kept = true;
      }
    }
    // The close comes before the tokens go back, so that the next holder of the slot does not dial
    // while the old connection is still open.
    if (!kept) closeQuietly(p);
    returnPhysToken();
    if (background) returnBgToken();
  }

  // Hands back a lease on the shared handle. Other leases may be using the same handle, so a plain
  // discard leaves it in place; only a handle that reports a failed sign-in is dropped, and the
  // next lease then dials a new one.
  void releaseShared(const ProviderPtr& p, bool keep, bool background) {
    if (!keep) {
      auto* af = dynamic_cast<mailprovider::AuthFailedReporter*>(p.get());
      if (af != nullptr && af->AuthFailed()) {
        bool dropped = false;
        {
          std::lock_guard lk(shared_mu);
          // Two leases can discard the same handle. The second finds shared empty or already
          // replaced, so the handle is closed once and a newer one is left alone.
          if (shared == p) {
            shared.reset();
            dropped = true;
          }
        }
        if (dropped) {
          closeQuietly(p);
          Logf("imap_pool: acct=%lld dropped the shared socketless provider (auth error)", ll(account_id));
        }
      }
    }
    returnPhysToken();
    if (background) returnBgToken();
  }

  // The physical slots in use, for the rate-limit classification.
  int physInUse() {
    std::lock_guard lk(phys_cap.mu);
    return std::max(0, phys_cap.base - phys_cap.drained - phys_cap.pending - phys.Available());
  }

  void shrinkBgOne() {
    std::lock_guard lk(bg_cap.mu);
    int eff = bg_cap.effective();
    // The last background slot is never taken away, so background work slows down but does not
    // stop.
    if (eff < 2) {
      Logf("imap_pool: acct=%lld at bg floor (%d), not shrinking further", ll(account_id), eff);
      return;
    }
    // A free token is taken out at once. If all are leased, the shrink is recorded as owed and
    // returnToken settles it.
    if (bg.TryTake()) {
      ++bg_cap.drained;
    } else {
      ++bg_cap.pending;
    }
    bg_cap.last_change = now();
    Logf(
        "imap_pool: acct=%lld bg cap shrunk %d \xE2\x86\x92 %d (drained=%d, pending=%d) \xE2\x80\x94 rate-limit "
        "response",
        ll(account_id), eff, bg_cap.effective(), bg_cap.drained, bg_cap.pending);
  }

  void shrinkPhysOne() {
    int bg_base = bg_cap.base;  // fixed after creation
    std::lock_guard lk(phys_cap.mu);
    int eff = phys_cap.effective();
    // The floor leaves the foreground's share plus one background slot: 11 - 7 + 1 = 5 for gmail,
    // 5 - 3 + 1 = 3 for the default budget.
    int floor = std::max(phys_cap.base - bg_base + 1, 1);
    if (floor >= eff) {
      Logf("imap_pool: acct=%lld at phys floor (%d), not shrinking further", ll(account_id), eff);
      return;
    }
    if (phys.TryTake()) {
      ++phys_cap.drained;
    } else {
      ++phys_cap.pending;
    }
    phys_cap.last_change = now();
    Logf(
        "imap_pool: acct=%lld PHYS cap shrunk %d \xE2\x86\x92 %d (drained=%d, pending=%d) \xE2\x80\x94 "
        "external-contention response",
        ll(account_id), eff, phys_cap.effective(), phys_cap.drained, phys_cap.pending);
  }

  // Reacts to a connect that was refused for load. The background cap always gives way; the
  // physical cap does so only when the account's own use is too low to explain the refusal.
  void recordRateLimit(const Error& err, int in_use) {
    int count = ++rate_limit_count;
    last_rate_limit_at.store(nanos(now()));
    int own = in_use + 2;
    // With gmail's limit of 15, ten slots in use give own = 12, below 13, so the contention counts
    // as external. Eleven in use give 13, which counts as self-inflicted.
    bool external = own < hard_limit - 2;
    Logf(
        "imap_pool: RATE LIMIT acct=%lld count=%d kind=%s (own\xE2\x89\x88%d/%d) err=%s \xE2\x80\x94 shrinking bg cap "
        "+ "
        "pausing backfill",
        ll(account_id), count, external ? "external-contention" : "self-inflicted", own, hard_limit,
        err.Message().c_str());
    shrinkBgOne();
    markPressure(kPressureWindow);
    if (external) shrinkPhysOne();
  }

  // Gives back at most one slot per call, and only after a full cooldown since both the last
  // change of this cap and the last rate limit. A cap shrunk by three therefore needs at least
  // three cooldowns to recover.
  void maybeGrow(capState& cs, slotSemaphore& sem, TimePoint tick, bool physical) {
    std::lock_guard lk(cs.mu);
    if (cs.drained == 0 && cs.pending == 0) return;
    if (tick - cs.last_change < kCapCooldown) return;
    int64_t last_rl = last_rate_limit_at.load();
    if (last_rl != 0 && nanos(tick) - last_rl < kCapCooldown.count()) return;
    int before = cs.effective();
    // An owed shrink is cancelled first: its token is still with a lease and will now return to
    // the semaphore normally.
    if (cs.pending > 0) {
      --cs.pending;
    } else if (sem.TryPut()) {
      --cs.drained;
    } else {
      Logf(!physical ? "imap_pool: acct=%lld grow skipped \xE2\x80\x94 bgSem full unexpectedly (drained=%d, pending=%d)"
                     : "imap_pool: acct=%lld phys grow skipped \xE2\x80\x94 physSem full unexpectedly (drained=%d, "
                       "pending=%d)",
           ll(account_id), cs.drained, cs.pending);
      return;
    }
    cs.last_change = tick;
    Logf("imap_pool: acct=%lld %s cap grew %d \xE2\x86\x92 %d (drained=%d, pending=%d) \xE2\x80\x94 cooldown recovery",
         ll(account_id), physical ? "PHYS" : "bg", before, cs.effective(), cs.drained, cs.pending);
  }

  // Closes connections parked longer than kIdleMaxAge, but leaves one so that the next lease can
  // still try a warm one.
  void reapIdle(TimePoint tick) {
    std::vector<pooledConn> old;
    {
      std::lock_guard lk(mu);
      std::vector<pooledConn> keep;
      for (auto& c : idle) {
        if (tick - c.last_used <= kIdleMaxAge) {
          keep.push_back(std::move(c));
        } else {
          old.push_back(std::move(c));
        }
      }
      // All were too old: the last in the list, the most recently parked, is spared.
      if (keep.empty() && !old.empty()) {
        keep.push_back(std::move(old.back()));
        old.pop_back();
      }
      idle = std::move(keep);
    }
    // Closing happens outside mu, so leases and hand-backs do not wait for it.
    for (auto& c : old) closeQuietly(c.provider);
  }

  // Empties the list in one step under mu; the caller then owns the connections and has to close
  // them.
  std::vector<pooledConn> takeIdle() {
    std::lock_guard lk(mu);
    return std::exchange(idle, {});
  }
};

Lease::Lease(std::shared_ptr<accountPool> pool, ProviderPtr provider, bool background, bool shared)
    : Provider(std::move(provider)), pool_(std::move(pool)), background_(background), shared_(shared) {}

// A lease that goes out of scope without Release counts as discarded, so a connection left in an
// unknown state by an early return is not reused.
Lease::~Lease() { handBack(false); }
void Lease::Release() { handBack(true); }
void Lease::Discard() { handBack(false); }

void Lease::handBack(bool keep) {
  // The first hand-back wins. Release followed by the destructor returns the tokens once, not
  // twice.
  if (done_.exchange(true)) return;
  if (shared_) {
    pool_->releaseShared(Provider, keep, background_);
  } else {
    pool_->release(Provider, keep, background_);
  }
}

// Physical slots, background slots and the limit that recordRateLimit compares with. Unknown
// names, the empty one included, get the last row.
ProviderBudget BudgetFor(const std::string& provider) {
  if (provider == "gmail") return {11, 7, 15};
  if (provider == "icloud") return {7, 5, 15};
  if (provider == "outlook") return {16, 12, 20};
  return {5, 3, 15};
}

// Judges by the recorded outcome alone: an error without a record is no rate limit, whatever its
// text says.
bool isRateLimitError(const Error& err) {
  const AttemptOutcome* o = err ? OutcomeOf(err) : nullptr;
  return o != nullptr && SessionRefusedForLoad(*o);
}

std::shared_ptr<ConnPool> ConnPool::NewConnPool(std::shared_ptr<db::Database> db, ConnPoolOptions opts) {
  std::shared_ptr<ConnPool> pool(new ConnPool(std::move(db), std::move(opts)));
  return pool;
}

ConnPool::ConnPool(std::shared_ptr<db::Database> db, ConnPoolOptions opts)
    : db_(std::move(db)), clock_(opts.clock ? opts.clock : &RealClock()), stall_dump_(std::move(opts.stall_dump)) {
  // The factory is copied into every account pool, and leases can keep those alive after this
  // object is gone. A weak pointer keeps such a copy from holding the database open.
  std::weak_ptr<db::Database> weak_db = db_;
  factory_ = [weak_db](int64_t account_id) -> Result<std::unique_ptr<MailProvider>> {
    auto d = weak_db.lock();
    if (!d) return Fail(Error::New("imap_pool: database closed"));
    return mailprovider::factory::NewForAccount(d, account_id);
  };
  if (opts.start_reaper) {
    auto [ctx, cancel] = WithCancel(WithClock(Context::Background(), *clock_));
    stop_reaper_ = cancel;
    // Started last, since the thread uses this object's members. Close stops and joins it, which
    // the destructor relies on.
    reaper_ = std::thread([this, ctx = ctx] { reaperLoop(ctx); });
  }
}

ConnPool::~ConnPool() { Close(); }

TimePoint ConnPool::now() const { return clock_->Now(); }

// Takes effect for account pools created later; existing ones keep the factory they copied. An
// empty function is ignored.
void ConnPool::SetProviderFactory(ProviderFactory factory) {
  if (!factory) return;
  std::lock_guard lk(mu_);
  factory_ = std::move(factory);
}

Result<std::shared_ptr<accountPool>> ConnPool::getOrCreate(int64_t account_id) {
  ProviderFactory factory;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(errPoolClosed);
    if (auto it = per_acct_.find(account_id); it != per_acct_.end()) return it->second;
    factory = factory_;
  }
  // The account is read without mu_, so a slow database does not block other accounts. If the read
  // fails, the default budget is used and stays with this account pool.
  ProviderBudget budget = BudgetFor("");
  Result<db::Account> acct = db_ ? db::GetAccount(*db_, account_id) : Fail(Error::New("no database"));
  if (acct) {
    budget = BudgetFor(acct->Provider);
  } else {
    Logf("imap_pool: GetAccount(%lld) failed, using default budget (%d/%d): %s", ll(account_id), 5, 2,
         acct.error().Message().c_str());
  }
  auto ap = std::make_shared<accountPool>(account_id, budget, std::move(factory), clock_);
  std::lock_guard lk(mu_);
  // Checked again because Close may have run during the database read; a pool added now would be
  // missed by its clean-up.
  if (closed_) return Fail(errPoolClosed);
  // Two callers may both get this far. emplace keeps the first entry, and both use that one.
  auto [it, inserted] = per_acct_.emplace(account_id, ap);
  return it->second;
}

// Lookup that creates nothing, so mere queries about an account do not add it to the map.
std::shared_ptr<accountPool> ConnPool::existing(int64_t account_id) {
  std::lock_guard lk(mu_);
  auto it = per_acct_.find(account_id);
  return it == per_acct_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<accountPool>> ConnPool::all() {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<accountPool>> out;
  for (auto& [id, ap] : per_acct_) out.push_back(ap);
  return out;
}

Result<LeasePtr> ConnPool::Lease(const Context& ctx, int64_t account_id) {
  return leaseMode(ctx, account_id, Mode::kForeground);
}
Result<LeasePtr> ConnPool::LeaseBackground(const Context& ctx, int64_t account_id) {
  return leaseMode(ctx, account_id, Mode::kBackground);
}
Result<LeasePtr> ConnPool::TryLeaseBackground(const Context& ctx, int64_t account_id) {
  return leaseMode(ctx, account_id, Mode::kTry);
}

namespace {

// Builds, connects and adopts providers for one lease whose slot tokens
// are already held.
class leaseBuilder {
 public:
  leaseBuilder(std::shared_ptr<accountPool> ap, bool background, TimePoint start,
               const std::function<void(const std::string&)>& stall_dump)
      : ap_(std::move(ap)), background_(background), start_(start), stall_dump_(stall_dump) {}

  // Tries the cheapest way first: the shared handle, then a parked connection, then a new dial.
  // The caller must already hold the tokens; they pass to the lease on success and are given back
  // by dial on failure.
  Result<LeasePtr> obtain(const Context& ctx) {
    // A filled optional may hold a failure as well. It must be returned at once, because dial has
    // then given the tokens back and another attempt would run without a slot.
    if (auto l = leaseShared(ctx)) return std::move(*l);
    if (auto l = warmIdle(ctx)) return std::move(*l);
    auto fresh = dial(ctx);
    if (!fresh) return Fail(fresh.error());
    return adoptFresh(*fresh);
  }

 private:
  // Gives the held tokens straight back after a failed attempt.
  void giveBackTokens() {
    ap_->phys.TryPut();
    if (background_) ap_->bg.TryPut();
  }

  LeasePtr make(ProviderPtr p, bool shared, const char* path) {
    // Measured from the start of leaseMode, so it covers the wait for a slot as well as ping and
    // dial.
    Duration waited = ap_->now() - start_;
    if (waited >= kSlowLeaseLog) {
      std::string w = ms(waited);
      const char* mode = background_ ? "bg" : "fg";
      Logf("imap_pool: slow lease acct=%lld mode=%s path=%s wait=%s", ll(ap_->account_id), mode, path, w.c_str());
      if (waited >= kStalledLease && stall_dump_) {
        stall_dump_("imap pool lease stalled acct=" + std::to_string(ap_->account_id) + " mode=" + mode +
                    " path=" + path + " wait=" + w);
      }
    }
    return accountPool::newLease(ap_, std::move(p), background_, shared);
  }

  // Empty when the account is not known to be socketless.
  std::optional<Result<LeasePtr>> leaseShared(const Context& ctx) {
    {
      std::lock_guard lk(ap_->shared_mu);
      if (!ap_->kind_known || !ap_->socketless) return std::nullopt;
      if (ap_->shared) return Result<LeasePtr>(make(ap_->shared, true, "shared-socketless"));
    }
    // Only one caller dials the shared handle. The others wait here and find it in the second
    // check below instead of each opening their own.
    std::lock_guard dial_lk(ap_->shared_dial_mu);
    {
      std::lock_guard lk(ap_->shared_mu);
      if (ap_->shared) return Result<LeasePtr>(make(ap_->shared, true, "shared-socketless"));
    }
    auto fresh = dial(ctx);
    if (!fresh) return Result<LeasePtr>(Fail(fresh.error()));
    return adoptFresh(*fresh);
  }

  std::optional<Result<LeasePtr>> warmIdle(const Context& ctx) {
    std::optional<pooledConn> conn;
    {
      std::lock_guard lk(ap_->mu);
      if (ap_->idle.empty()) return std::nullopt;
      // The most recently parked connection comes first, as it is the likeliest to be alive. It
      // leaves the list before the ping, so no other lease can pick it and mu is not held during
      // network traffic.
      conn = std::move(ap_->idle.back());
      ap_->idle.pop_back();
    }
    if (isSocketless(conn->provider.get())) {
      ap_->dead_lease_streak.store(0);
      return Result<LeasePtr>(make(conn->provider, false, "warm-socketless"));
    }
    WatchedCall watched(ctx, kWarmPingBound);
    auto [pctx, cancel] = WithTimeout(ctx, kWarmPingBound);
    Error ping = conn->provider->Ping(pctx);
    cancel();
    // A ping cut short because the caller's own context ended says nothing about the link, so it
    // is not reported.
    if (!ctx.Done()) watched.Ended(ping);
    if (!ping) {
      ap_->dead_lease_streak.store(0);
      return Result<LeasePtr>(make(conn->provider, false, "warm-idle"));
    }
    closeQuietly(conn->provider);
    // If the newest parked connection is dead, the older ones are presumed dead too. Dropping them
    // all spares later leases a failed ping of up to 1 s each.
    std::vector<pooledConn> rest = ap_->takeIdle();
    for (auto& c : rest) closeQuietly(c.provider);
    if (!rest.empty()) {
      Logf("imap_pool: acct=%lld idle conn dead on lease \xE2\x80\x94 drained %d more stale conn(s), dialing fresh",
           ll(ap_->account_id), static_cast<int>(rest.size()));
    }
    // Only a successful warm lease resets the streak; a fresh dial does not. Three dead finds in a
    // row therefore mark pressure even if every dial after them worked.
    int streak = ++ap_->dead_lease_streak;
    if (streak >= kDeadLeaseSpiral) {
      ap_->markPressure(kPressureWindow);
      Logf("imap_pool: acct=%lld dead-on-lease spiral (streak=%d) \xE2\x80\x94 pausing background backfill for %s",
           ll(ap_->account_id), streak, FormatDuration(kPressureWindow).c_str());
    }
    return std::nullopt;
  }

  // Steps build and connect; the tokens go back on failure.
  Result<ProviderPtr> dial(const Context& ctx) {
    auto built = ap_->factory ? ap_->factory(ap_->account_id) : Fail(Error::New("no provider factory"));
    if (!built) {
      giveBackTokens();
      return Fail(Wrap("imap_pool: build provider", built.error()));
    }
    ProviderPtr p(std::move(*built));
    if (Error err = connectBounded(ctx, *p)) {
      closeQuietly(p);
      bool rate_limited = isRateLimitError(err);
      // Read before the tokens go back, so that the refused attempt counts its own slot.
      int in_use = rate_limited ? ap_->physInUse() : 0;
      // Done before recordRateLimit, so that its shrink can usually take the slot just freed
      // instead of leaving it owed.
      giveBackTokens();
      if (rate_limited) ap_->recordRateLimit(err, in_use);
      return Fail(Wrap("imap_pool: connect", err));
    }
    return p;
  }

  // Records which kind of provider the account has, which is what lets later leases use
  // leaseShared. The first leases of an account may dial side by side while the kind is unknown;
  // for a socketless one the first handle to arrive is shared, and the others are closed in its
  // favour.
  Result<LeasePtr> adoptFresh(const ProviderPtr& p) {
    bool sl = isSocketless(p.get());
    ProviderPtr use = p;
    {
      std::lock_guard lk(ap_->shared_mu);
      ap_->kind_known = true;
      ap_->socketless = sl;
      if (sl) {
        if (!ap_->shared) {
          ap_->shared = p;
        } else {
          use = ap_->shared;
        }
      }
    }
    if (!sl) return make(p, false, "fresh-dial");
    if (use != p) closeQuietly(p);
    return make(use, true, "fresh-dial-shared");
  }

  std::shared_ptr<accountPool> ap_;
  const bool background_;
  const TimePoint start_;
  const std::function<void(const std::string&)>& stall_dump_;
};

}  // namespace

// Takes the slots for a lease, then lets leaseBuilder find or open the connection. kTry never
// waits for a slot, though its ping or dial may still take time.
Result<LeasePtr> ConnPool::leaseMode(const Context& ctx, int64_t account_id, Mode mode) {
  TimePoint start = now();
  auto got = getOrCreate(account_id);
  if (!got) return Fail(got.error());
  std::shared_ptr<accountPool> ap = *got;
  bool background = mode != Mode::kForeground;

  if (mode == Mode::kTry) {
    if (!ap->bg.TryTake()) return Fail(errNoBackgroundSlot);
    if (!ap->phys.TryTake()) {
      // The background token must go back when no physical slot is free, or each failed try would
      // lose one for good.
      ap->bg.TryPut();
      return Fail(errNoBackgroundSlot);
    }
  } else {
    Context wctx = ctx;
    CancelFunc wcancel = [] {};
    // A caller without a deadline gets a default bound, for the slot wait only: the dial below
    // runs under the original ctx.
    if (!ctx.Deadline()) std::tie(wctx, wcancel) = WithTimeout(ctx, kLeaseWaitDefault);
    ++ap->waiters;
    // Background comes first. In the other order, background callers queuing for a bg slot would
    // sit on physical slots the foreground needs.
    bool got_bg = !background || ap->bg.Take(wctx);
    bool got_phys = got_bg && ap->phys.Take(wctx);
    --ap->waiters;
    wcancel();
    if (!got_phys) {
      if (background && got_bg) ap->bg.TryPut();
      // If the caller's own context ended, its error is returned; otherwise the default bound ran
      // out.
      if (ctx.Done()) return Fail(ctx.Err());
      return Fail(Error::WithCause(errLeaseWaitTimedOut.Message() + " after " + FormatDuration(kLeaseWaitDefault) +
                                       " (account " + std::to_string(account_id) +
                                       ", bg=" + (background ? "true" : "false") + ")",
                                   errLeaseWaitTimedOut));
    }
  }
  return leaseBuilder(ap, background, start, stall_dump_).obtain(ctx);
}

// Order matters: new leases are refused first, then the reaper is stopped and joined, then parked
// and shared connections are closed. Leases still out are not waited for; on hand-back they find
// closed set and close their connection. A second call does nothing.
void ConnPool::Close() {
  std::vector<std::shared_ptr<accountPool>> pools;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [id, ap] : per_acct_) pools.push_back(ap);
  }
  if (stop_reaper_) stop_reaper_();
  if (reaper_.joinable()) reaper_.join();
  for (auto& ap : pools) {
    ap->closed.store(true);
    for (auto& c : ap->takeIdle()) closeQuietly(c.provider);
    ProviderPtr shared;
    {
      std::lock_guard lk(ap->shared_mu);
      shared = std::exchange(ap->shared, nullptr);
    }
    closeQuietly(shared);
  }
}

// Closes parked connections only. Leased ones and the shared socketless handles stay.
int ConnPool::DrainAll() {
  auto pools = all();
  int total = 0;
  for (auto& ap : pools) {
    auto conns = ap->takeIdle();
    for (auto& c : conns) closeQuietly(c.provider);
    total += static_cast<int>(conns.size());
  }
  if (total > 0) {
    Logf("imap_pool: DrainAll closed %d idle conn(s) across %d account(s)", total, static_cast<int>(pools.size()));
  }
  return total;
}

// Forgets the account: a later lease builds a new pool with a freshly read budget. Leases still
// out keep the old pool alive and close their connections when handed back.
int ConnPool::RetireAccount(int64_t account_id) {
  std::shared_ptr<accountPool> ap;
  {
    std::lock_guard lk(mu_);
    auto it = per_acct_.find(account_id);
    if (it == per_acct_.end()) return 0;
    ap = std::move(it->second);
    per_acct_.erase(it);
  }
  std::vector<pooledConn> closing;
  {
    std::lock_guard lk(ap->mu);
    ap->closed.store(true);
    closing = std::exchange(ap->idle, {});
  }
  ProviderPtr shared;
  {
    std::lock_guard lk(ap->shared_mu);
    shared = std::exchange(ap->shared, nullptr);
  }
  for (auto& c : closing) closeQuietly(c.provider);
  closeQuietly(shared);
  // Three parked connections and a shared handle give 4. shared still points to the closed
  // provider here, so the test works after the close.
  const int n = static_cast<int>(closing.size()) + (shared ? 1 : 0);
  if (n > 0) Logf("imap_pool: RetireAccount(%lld) closed %d idle conn(s)", ll(account_id), n);
  return n;
}

int ConnPool::DrainAccount(int64_t account_id) {
  auto ap = existing(account_id);
  if (!ap) return 0;
  std::vector<pooledConn> closing;
  {
    std::lock_guard lk(ap->mu);
    std::vector<pooledConn> keep;
    // Socketless providers have no connection that could go stale, so they stay parked.
    for (auto& c : ap->idle) (isSocketless(c.provider.get()) ? keep : closing).push_back(std::move(c));
    ap->idle = std::move(keep);
  }
  for (auto& c : closing) closeQuietly(c.provider);
  if (!closing.empty()) {
    Logf("imap_pool: DrainAccount(%lld) closed %d idle conn(s)", ll(account_id), static_cast<int>(closing.size()));
  }
  return static_cast<int>(closing.size());
}

bool ConnPool::AccountSocketless(int64_t account_id) {
  auto ap = existing(account_id);
  if (!ap) return false;
  std::lock_guard lk(ap->shared_mu);
  return ap->kind_known && ap->socketless;
}

bool ConnPool::RecentlyRateLimited(int64_t account_id) {
  auto ap = existing(account_id);
  if (!ap) return false;
  int64_t last = ap->last_rate_limit_at.load();
  return last != 0 && nanos(now()) - last < kRecentRateLimit.count();
}

// Creates the account pool if needed, so that a mark set before the first lease is not lost.
void ConnPool::MarkAccountPressure(int64_t account_id, Duration d) {
  auto ap = getOrCreate(account_id);
  if (ap) (*ap)->markPressure(d);
}

void ConnPool::ClearAccountPressure(int64_t account_id) {
  if (auto ap = existing(account_id)) ap->pressure_until.store(0);
}

bool ConnPool::AccountUnderPressure(int64_t account_id) {
  auto ap = existing(account_id);
  return ap && ap->pressure_until.load() > nanos(now());
}

Duration ConnPool::AccountPressureLeft(int64_t account_id) {
  auto ap = existing(account_id);
  if (!ap) return Duration::zero();
  const int64_t left = ap->pressure_until.load() - nanos(now());
  return left > 0 ? Duration(left) : Duration::zero();
}

// Under 3 s resets the streak, and 6 s or more marks pressure at once. In between, two in a row
// are needed: 4 s, 2 s, 4 s does nothing, while 4 s, 4 s pauses backfill.
void ConnPool::RecordForegroundFetchLatency(int64_t account_id, Duration d) {
  auto got = getOrCreate(account_id);
  if (!got) return;
  accountPool& ap = **got;
  if (d < kSlowFetch) {
    ap.fg_slow_streak.store(0);
    return;
  }
  if (d >= kVerySlowFetch) {
    ap.fg_slow_streak.store(0);
    ap.markPressure(kPressureWindow);
    Logf(
        "imap_pool: acct=%lld foreground very-slow fetch (%s \xE2\x89\xA5%s) \xE2\x80\x94 pausing optional backfill %s "
        "to relieve the throttled account",
        ll(account_id), ms(d).c_str(), FormatDuration(kVerySlowFetch).c_str(), FormatDuration(kPressureWindow).c_str());
    return;
  }
  if (++ap.fg_slow_streak >= 2) {
    ap.fg_slow_streak.store(0);
    ap.markPressure(kPressureWindow);
    Logf(
        "imap_pool: acct=%lld foreground slow-fetch spiral (%d consecutive \xE2\x89\xA5%s) \xE2\x80\x94 pausing "
        "optional "
        "backfill %s to relieve the throttled account",
        ll(account_id), 2, FormatDuration(kSlowFetch).c_str(), FormatDuration(kPressureWindow).c_str());
  }
}

// Must be paired with EndUserForeground; UserForegroundActive stays true while any begin is still
// open.
void ConnPool::BeginUserForeground() { ++user_fg_active_; }

void ConnPool::EndUserForeground() {
  // The time is stored before the count drops. The other way round, a reader could see a count of
  // zero with an old time and miss the grace period.
  user_fg_last_nano_.store(nanos(now()));
  --user_fg_active_;
}

bool ConnPool::UserForegroundActive(Duration grace) {
  if (user_fg_active_.load() > 0) return true;
  int64_t last = user_fg_last_nano_.load();
  if (last == 0) return false;
  return nanos(now()) - last < grace.count();
}

// A shorter request cannot cut a longer suppression that is already running.
void ConnPool::SuppressBackfillFor(Duration d) { raiseTo(backfill_suppress_until_nano_, nanos(now() + d)); }

bool ConnPool::BackfillSuppressed() { return backfill_suppress_until_nano_.load() > nanos(now()); }

// Reads each value under its own lock or atomic, so the numbers of one account may be moments
// apart.
std::vector<AccountPoolSnapshot> ConnPool::Snapshot() {
  std::vector<AccountPoolSnapshot> out;
  int64_t now_ns = nanos(now());
  for (auto& ap : all()) {
    AccountPoolSnapshot s;
    s.AccountID = ap->account_id;
    {
      std::lock_guard lk(ap->mu);
      s.IdleConns = static_cast<int>(ap->idle.size());
    }
    s.PhysSlotsTotal = ap->phys.Capacity();
    s.PhysSlotsInUse = std::max(0, s.PhysSlotsTotal - ap->phys.Available());
    s.BgSlotsTotal = ap->bg.Capacity();
    s.BgSlotsInUse = std::max(0, s.BgSlotsTotal - ap->bg.Available());
    s.Waiters = ap->waiters.load();
    s.RateLimitCount = ap->rate_limit_count.load();
    int64_t last = ap->last_rate_limit_at.load();
    // -1 means never rate limited. Otherwise whole seconds, rounded down: 4.9 s gives 4.
    s.LastRateLimitAgoSecs = (s.RateLimitCount == 0 || last == 0) ? -1 : (now_ns - last) / 1000000000;
    {
      std::lock_guard lk(ap->bg_cap.mu);
      s.BgSlotsEffective = ap->bg_cap.effective();
    }
    {
      std::lock_guard lk(ap->phys_cap.mu);
      s.PhysSlotsEffective = ap->phys_cap.effective();
    }
    out.push_back(s);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.AccountID < b.AccountID; });
  return out;
}

// One round of upkeep with the time passed in. It works on a copy of the account list, so mu_ is
// not held while connections are closed.
void ConnPool::ReapTick(TimePoint tick) {
  for (auto& ap : all()) {
    ap->reapIdle(tick);
    ap->maybeGrow(ap->bg_cap, ap->bg, tick, false);
    ap->maybeGrow(ap->phys_cap, ap->phys, tick, true);
  }
}

// Ends when Close cancels ctx, which also cuts a running sleep short.
void ConnPool::reaperLoop(Context ctx) {
  while (SleepFor(ctx, kReaperPeriod)) ReapTick(now());
}

}  // namespace kestiva::services::sync

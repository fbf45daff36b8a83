// The connection pool: budgets, slot waits, idle reuse, shared handles,
// rate-limit caps and their regrowth, pressure signals; on a fake clock with
// scripted providers and a real account table.
#include "core/services/sync/conn/pool.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/base/attempt.h"
#include "core/db/accounts/accounts.h"
#include "core/db/testing/store_fixture_test.h"
#include "core/services/sync/conn/fake_provider_test.h"

namespace kestiva::services::sync {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::FakeScript;

// Tests share one scripted provider state and one fake clock. Pool() builds the pool on first use,
// its factory hands out FakeProviders that share script_, and Snap() reads the counters back.
// Because the script is shared, closes, connects and pings add up over the connections of a test,
// not per connection.
class PoolTest : public db::StoreTest {
 protected:
  void SetUp() override {
    db::StoreTest::SetUp();
    auto g = db::CreateAccountGroup(db(), {"Mail"});
    ASSERT_OK(g);
    group_ = g->ID;
  }
  void TearDown() override {
    // The pool was built on db_, so it goes before the base fixture takes the store down.
    pool_.reset();
    db::StoreTest::TearDown();
  }
  // The running number keeps addresses distinct when a test makes several accounts. A failed
  // insert is reported without stopping the test, and the caller then gets id 0.
  int64_t Account(const std::string& provider) {
    auto a = db::CreateAccount(
        db(), {group_, "user" + std::to_string(++n_) + "@example.org", provider, "imap.example.org", 993});
    EXPECT_OK(a);
    return a ? a->ID : 0;
  }
  // Built on first use, so a test may put its own pool into pool_ beforehand and later calls will
  // return that one. The pool stays the same after Close() too, which lets tests probe a closed
  // pool through the same call.
  ConnPool& Pool() {
    if (!pool_) {
      pool_ = ConnPool::NewConnPool(db_, ConnPoolOptions{&clock_, false, nullptr});
      pool_->SetProviderFactory([this](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
        ++built_;
        // socketless_ is read when a provider is built, not when the pool is, so a test has to set
        // it before its first lease.
        return std::unique_ptr<mailprovider::MailProvider>(std::make_unique<FakeProvider>(script_, socketless_));
      });
    }
    return *pool_;
  }
  // Finds the account only if the pool already knows it, so a test must lease or mark pressure for
  // an id first. An unknown id is a test failure and yields a default snapshot.
  AccountPoolSnapshot Snap(int64_t id) {
    for (const auto& s : Pool().Snapshot()) {
      if (s.AccountID == id) return s;
    }
    ADD_FAILURE() << "no pool for account " << id;
    return {};
  }
  // A failed lease is reported but does not end the test. The result is then null, so code that
  // calls through it directly relies on the lease having succeeded.
  LeasePtr Must(Result<LeasePtr> r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? std::move(*r) : nullptr;
  }
  // Waits (real time) until `n` callers wait for a slot of the account.
  void AwaitWaiters(int64_t id, int n) {
    while (Snap(id).Waiters < n) std::this_thread::yield();
  }

  FakeClock clock_;
  // Initialised from clock_, so it has to stay declared after it. Deadlines made from this context
  // move with clock_.Advance().
  Context ctx_ = WithClock(Context(), clock_);
  std::shared_ptr<FakeScript> script_ = std::make_shared<FakeScript>();
  bool socketless_ = false;
  // Atomic because tests also lease from other threads, and the factory may run there.
  std::atomic<int> built_{0};
  std::shared_ptr<ConnPool> pool_;
  int64_t group_ = 0;
  int n_ = 0;
};

TEST_F(PoolTest, BudgetFollowsTheProviderKind) {
  struct Case {
    std::string provider;
    int phys, bg;
  };
  // The kind is matched exactly: "Gmail" with a capital gets the default 5 and 3, just like an
  // empty or unlisted kind.
  const Case cases[] = {{"gmail", 11, 7}, {"icloud", 7, 5}, {"outlook", 16, 12},
                        {"Gmail", 5, 3},  {"", 5, 3},       {"imap", 5, 3}};
  for (const auto& c : cases) {
    int64_t id = Account(c.provider);
    // Marking pressure is enough to make the pool create its record of the account, so Snap()
    // finds it without a lease.
    Pool().MarkAccountPressure(id, 1s);
    AccountPoolSnapshot s = Snap(id);
    EXPECT_EQ(s.PhysSlotsTotal, c.phys) << c.provider;
    EXPECT_EQ(s.BgSlotsTotal, c.bg) << c.provider;
    EXPECT_EQ(s.PhysSlotsEffective, c.phys) << c.provider;
    // -1 stands for no rate limit so far. The pressure marked above does not count as one.
    EXPECT_EQ(s.LastRateLimitAgoSecs, -1) << c.provider;
  }
  Pool().MarkAccountPressure(9999, 1s);  // no account row: the default budget
  EXPECT_EQ(Snap(9999).PhysSlotsTotal, 5);
  auto all = Pool().Snapshot();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto& a, auto& b) { return a.AccountID < b.AccountID; }));
}

TEST_F(PoolTest, EighthBackgroundLeaseWaitsWhileForegroundLeasesSucceed) {
  int64_t id = Account("gmail");
  std::vector<LeasePtr> bg, fg;
  // Seven leases use up the background share of a gmail account and leave 11 - 7 = 4 physical
  // slots, which the foreground loop below takes.
  for (int i = 0; i < 7; ++i) bg.push_back(Must(Pool().LeaseBackground(ctx_, id)));
  auto eighth = std::async(std::launch::async, [&] { return Pool().LeaseBackground(ctx_, id); });
  // The foreground leases must start only once the eighth is queued. Otherwise the test would not
  // show that a waiting background lease leaves the physical slots alone.
  AwaitWaiters(id, 1);
  for (int i = 0; i < 4; ++i) fg.push_back(Must(Pool().Lease(ctx_, id)));
  // 7 background and 4 foreground leases make 11. The queued eighth adds nothing to either count.
  EXPECT_EQ(Snap(id).PhysSlotsInUse, 11);
  EXPECT_EQ(Snap(id).BgSlotsInUse, 7);

  // All eleven taken: another foreground lease waits too, until its deadline.
  auto [short_ctx, cancel] = WithTimeout(ctx_, 5s);
  auto twelfth = std::async(std::launch::async, [&, c = short_ctx] { return Pool().Lease(c, id); });
  AwaitWaiters(id, 2);
  // Moving the fake clock to the 5 s deadline ends the twelfth lease. The eighth has no deadline
  // of its own and has used only 5 s of the pool's two-minute wait, so it stays queued.
  clock_.Advance(5s);
  auto late = twelfth.get();
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), kErrDeadlineExceeded)) << late.error().Message();
  EXPECT_NE(eighth.wait_for(0s), std::future_status::ready);

  // This gives back a background slot and a physical one together. The eighth needs both, since
  // all eleven physical slots are out.
  bg[0]->Release();
  auto got = eighth.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE((*got)->background());
  // Still 7, because the slot passed from the released lease to the waiter.
  EXPECT_EQ(Snap(id).BgSlotsInUse, 7);
  EXPECT_EQ(Snap(id).Waiters, 0);
  cancel();
}

TEST_F(PoolTest, TryLeaseNeverWaitsAndLeavesNothingHeld) {
  int64_t id = Account("imap");
  std::vector<LeasePtr> fg;
  // Five foreground leases take all physical slots while the three background slots stay free. The
  // attempt below therefore gets past the background cap and fails on the physical one, which is
  // the path that has to undo a slot already taken.
  for (int i = 0; i < 5; ++i) fg.push_back(Must(Pool().Lease(ctx_, id)));
  auto r = Pool().TryLeaseBackground(ctx_, id);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errNoBackgroundSlot));
  EXPECT_EQ(Snap(id).BgSlotsInUse, 0) << "the background slot went back";
  fg.clear();  // dropped leases are discarded: slots back, handles closed
  EXPECT_EQ(Snap(id).PhysSlotsInUse, 0);
  EXPECT_EQ(script_->closes.load(), 5);
  std::vector<LeasePtr> bg;
  // Now the other cap is the one that bites: three background leases leave two physical slots
  // free, yet the fourth is refused.
  for (int i = 0; i < 3; ++i) bg.push_back(Must(Pool().TryLeaseBackground(ctx_, id)));
  EXPECT_TRUE(Is(Pool().TryLeaseBackground(ctx_, id).error(), errNoBackgroundSlot));
}

TEST_F(PoolTest, SlotWaitGivesUpAfterTwoMinutesOrWithTheCaller) {
  int64_t id = 7;  // no account row: 5 physical, 3 background
  std::vector<LeasePtr> held;
  for (int i = 0; i < 5; ++i) held.push_back(Must(Pool().Lease(ctx_, id)));
  // Both kinds run into the physical cap, as the five held leases stay out. The background round
  // also takes a background slot before it waits, so it checks that the slot is returned on
  // timeout.
  for (bool background : {false, true}) {
    auto f = std::async(std::launch::async,
                        [&] { return background ? Pool().LeaseBackground(ctx_, id) : Pool().Lease(ctx_, id); });
    // The clock may move only after the lease has begun to wait. Time advanced earlier would not
    // count towards its two minutes, and f.get() would then hang.
    AwaitWaiters(id, 1);
    clock_.Advance(120s);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), std::string("imap_pool: timed out waiting for a connection slot after 2m0s "
                                               "(account 7, bg=") +
                                       (background ? "true" : "false") + ")");
    EXPECT_TRUE(Is(r.error(), errLeaseWaitTimedOut));
    EXPECT_EQ(Snap(id).BgSlotsInUse, 0) << "a background slot taken while waiting goes back";
  }
  // The clock stands still here, so cancellation alone ends the wait. The error must then be the
  // caller's own and must not match the pool's timeout error, as callers can tell the two apart.
  auto [cctx, cancel] = WithCancel(ctx_);
  auto f = std::async(std::launch::async, [&, c = cctx] { return Pool().Lease(c, id); });
  AwaitWaiters(id, 1);
  cancel();
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrCanceled));
  EXPECT_FALSE(Is(r.error(), errLeaseWaitTimedOut));
}

TEST_F(PoolTest, IdleConnectionsAreReusedAndDeadOnesReplaced) {
  int64_t id = Account("imap");
  {
    auto a = Must(Pool().Lease(ctx_, id));
    a->Release();
    a->Discard();  // the first hand-back counts
  }
  // No close shows that the Discard after the Release did nothing. Had it counted, the idle
  // connection would be gone.
  EXPECT_EQ(script_->closes.load(), 0);
  EXPECT_EQ(Snap(id).IdleConns, 1);
  EXPECT_EQ(Snap(id).PhysSlotsInUse, 0);

  auto warm = Must(Pool().Lease(ctx_, id));
  EXPECT_EQ(script_->connects.load(), 1) << "the idle connection was reused";
  // An idle connection is pinged before it is handed out again, hence one ping and no new connect.
  EXPECT_EQ(script_->pings.load(), 1);
  // The only idle connection is out as warm, so this one has to dial. Releasing both afterwards
  // leaves two idle connections for the next step.
  auto second = Must(Pool().Lease(ctx_, id));
  EXPECT_EQ(script_->connects.load(), 2);
  warm->Release();
  second->Release();

  // Both idle connections are dead: the first one checked takes the other
  // with it, and a fresh one is dialled.
  script_->ping_err = Error::New("write: broken pipe");
  auto fresh = Must(Pool().Lease(ctx_, id));
  // Two closes for one lease: the failed ping costs both idle connections, and the third connect
  // is the replacement.
  EXPECT_EQ(script_->closes.load(), 2);
  EXPECT_EQ(script_->connects.load(), 3);
  EXPECT_EQ(Snap(id).IdleConns, 0);
  fresh->Release();
  // One lease has met a dead connection so far, so the streak is 1 and no window opens.
  EXPECT_FALSE(Pool().AccountUnderPressure(id));

  // Three dead leases in a row open a pressure window; a good reuse in
  // between starts the count again.
  auto dead_lease = [&] {
    // Each call needs an idle connection to find dead, and leaves one behind for the next call by
    // releasing its fresh one.
    auto l = Must(Pool().Lease(ctx_, id));
    l->Release();
  };
  dead_lease();  // streak 2
  // An empty Error makes the ping succeed, so the next lease is a warm reuse.
  script_->ping_err = Error();
  dead_lease();  // warm reuse: streak 0
  script_->ping_err = Error::New("read: EOF");
  dead_lease();
  dead_lease();
  // The two leases since the reset bring the streak to 2. Without the reset it would stand at 4
  // and the window would be open already.
  EXPECT_FALSE(Pool().AccountUnderPressure(id));
  // The third in a row opens the window.
  dead_lease();
  EXPECT_TRUE(Pool().AccountUnderPressure(id));
  // The clock stood still until now, so 61 s is counted from the moment the window opened.
  clock_.Advance(61s);
  EXPECT_FALSE(Pool().AccountUnderPressure(id));
}

TEST_F(PoolTest, FailedBuildOrConnectGivesTheSlotsBack) {
  int64_t id = Account("imap");
  script_->connect_err = Error::New("dial tcp: connection refused");
  auto r = Pool().LeaseBackground(ctx_, id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "imap_pool: connect: dial tcp: connection refused");
  // The provider had been built before its connect failed, so the pool has to close it as well as
  // return both slots.
  EXPECT_EQ(script_->closes.load(), 1);
  EXPECT_EQ(Snap(id).PhysSlotsInUse, 0);
  EXPECT_EQ(Snap(id).BgSlotsInUse, 0);
  // A refused dial says nothing about load, so it leaves the rate-limit count and the caps alone.
  EXPECT_EQ(Snap(id).RateLimitCount, 0);

  Pool().SetProviderFactory(
      [](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> { return Fail(Error::New("no password")); });
  int64_t other = Account("imap");  // a new account pool takes the new factory
  auto b = Pool().Lease(ctx_, other);
  ASSERT_FALSE(b);
  // Here no provider exists yet, so there is nothing to close, but the slot taken for the lease
  // still has to go back.
  EXPECT_EQ(b.error().Message(), "imap_pool: build provider: no password");
  EXPECT_EQ(Snap(other).PhysSlotsInUse, 0);
}

// A lease made for someone who tells the account's watch (a queued change,
// while the account's session idles on a connection that hears nothing):
// a dial that nothing answers, or an idle connection that no longer
// answers its check, is news for the user 15 s after it began, long before
// the connect gives up; the next answer takes it down.
TEST_F(PoolTest, ALeaseThatNothingAnswersTellsTheWatchItWasMadeFor) {
  // Connects that wait out their bound while `silent` holds, as a dial into
  // a network that drops every packet does; `dialling` counts those begun.
  auto silent = std::make_shared<std::atomic<bool>>(true);
  // Shared ownership, because the pool and its factory live on until TearDown, after the locals of
  // this test are gone.
  auto dialling = std::make_shared<std::atomic<int>>(0);
  class Dial : public FakeProvider {
   public:
    Dial(std::shared_ptr<FakeScript> s, std::shared_ptr<std::atomic<bool>> silent,
         std::shared_ptr<std::atomic<int>> dialling)
        : FakeProvider(std::move(s)), silent_(std::move(silent)), dialling_(std::move(dialling)) {}
    kestiva::Error Connect(const Context& c) override {
      if (!silent_->load()) return FakeProvider::Connect(c);
      // Counted before the wait begins, so the test can see that a dial is under way and only then
      // move the clock.
      ++*dialling_;
      // Blocks until the context ends. What Connect returns is then the context's own error, which
      // is why the lease fails with a deadline error.
      c.Wait();
      return c.Err();
    }

   private:
    std::shared_ptr<std::atomic<bool>> silent_;
    std::shared_ptr<std::atomic<int>> dialling_;
  };
  // Set up here instead of through Pool(), so that the factory building Dial is in place before
  // the first lease. Later Pool() calls find pool_ set and return this pool.
  pool_ = ConnPool::NewConnPool(db_, ConnPoolOptions{&clock_, false, nullptr});
  pool_->SetProviderFactory([this, silent, dialling](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
    return std::unique_ptr<mailprovider::MailProvider>(std::make_unique<Dial>(script_, silent, dialling));
  });
  auto dialled = [&](int n) {
    // Bounded in real time, as the fake clock stands still here. A lease that fails to dial then
    // fails the test after 30 s instead of hanging it.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (dialling->load() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return dialling->load() >= n;
  };
  // The lease runs on a thread of its own, so the list its watch fills is guarded against the
  // reads in seen().
  std::mutex mu;
  std::vector<bool> told;
  auto watch = std::make_shared<StallWatch>([&](ServerStall stall) {
    std::lock_guard lk(mu);
    // True is a notice raised, false a notice taken down, so the list shows the order of news as
    // well as its count.
    told.push_back(stall != ServerStall::kNone);
  });
  auto seen = [&] {
    std::lock_guard lk(mu);
    return told;
  };
  const Context ctx = WithStallWatch(ctx_, watch);
  const int64_t id = Account("imap");

  // The dial: told once it has waited 15 s, and failed at 20 s.
  auto dial = std::async(std::launch::async, [&] { return Pool().LeaseBackground(ctx, id); });
  ASSERT_TRUE(dialled(1)) << "the lease never dialled";
  // One second short of the notice time, which pins the lower edge: nothing may be told yet.
  clock_.Advance(kStallNoticeAfter - 1s);
  EXPECT_TRUE(seen().empty());
  clock_.Advance(1s);
  EXPECT_EQ(seen(), std::vector<bool>{true});
  // The clock already stands at 15 s, so this adds the remaining 5 s up to the 20 s connect bound.
  clock_.Advance(kConnectBound - kStallNoticeAfter);
  auto failed = dial.get();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), kErrDeadlineExceeded)) << failed.error().Message();
  // The failure itself brings no second notice and does not take the first one down, since the
  // server still has not answered.
  EXPECT_EQ(seen(), std::vector<bool>{true});

  // The server answers again: the next lease takes the notice down.
  silent->store(false);
  // The released connection stays idle in the pool. The next step needs it there, to have
  // something whose check can fail.
  Must(Pool().LeaseBackground(ctx, id))->Release();
  EXPECT_EQ(seen(), (std::vector<bool>{true, false}));

  // It goes silent with a connection idle in the pool: the connection's
  // check fails, and nothing has answered 15 s after.
  silent->store(true);
  script_->ping_err = Error::New("read tcp 127.0.0.1:993: i/o timeout");
  auto again = std::async(std::launch::async, [&] { return Pool().LeaseBackground(ctx, id); });
  // The failed check leads to a fresh dial, which hangs like the first. That makes two in the
  // count.
  ASSERT_TRUE(dialled(2)) << "the second lease never dialled";
  clock_.Advance(kStallNoticeAfter);
  EXPECT_EQ(seen(), (std::vector<bool>{true, false, true}));
  clock_.Advance(kConnectBound);
  EXPECT_FALSE(again.get());
  // The lease has failed, but the last entry stays true because no answer came in between.
  EXPECT_EQ(seen(), (std::vector<bool>{true, false, true}));

  // A lease made for nobody's watch tells nothing.
  silent->store(false);
  script_->ping_err = Error();
  Must(Pool().LeaseBackground(ctx_, id))->Release();
  // This lease does reach the server, yet no false is added. A notice is taken down through the
  // watch in the lease's context, and ctx_ carries none.
  EXPECT_EQ(seen(), (std::vector<bool>{true, false, true}));
}

// A sign-in the server turned down for its load, as the IMAP client records
// it.
Error LoadRefusal(const char* text, AttemptOutcome::Said said, const char* reason) {
  // The record set here is what the pool judges by, while the text only ends up in the error
  // message.
  AttemptOutcome o;
  o.said = said;
  o.protocol = AttemptOutcome::Protocol::kIMAP;
  o.stage = AttemptOutcome::Stage::kSignIn;
  o.status = "NO";
  o.reason = reason;
  return WithOutcome(Error::New(text), o);
}

TEST_F(PoolTest, RateLimitsShrinkTheCapsByWhoCausedThem) {
  const Error limit =
      LoadRefusal("imap: NO [LIMIT] Too many simultaneous connections", AttemptOutcome::Said::kAnswer, "LIMIT");
  struct Case {
    const char* name;
    int held;
    int want_bg, want_phys;
  };
  // Gmail: 11 physical, 7 background, hard limit 15.
  const Case cases[] = {{"few of ours in use: someone else crowds the account", 1, 6, 10},
                        {"eleven of ours in use: our own doing", 10, 6, 11}};
  for (const auto& c : cases) {
    // A fresh account per case, so that both caps start at their full size.
    int64_t id = Account("gmail");
    std::vector<LeasePtr> held;
    for (int i = 0; i < c.held; ++i) held.push_back(Must(Pool().Lease(ctx_, id)));
    script_->connect_err = limit;
    // The refused lease holds a slot itself while it dials. One held lease therefore means 2 in
    // use, and ten mean 11.
    auto r = Pool().Lease(ctx_, id);
    // Cleared before the asserts and the next case, whose held leases dial through the same script
    // and would fail too.
    script_->connect_err = Error();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "imap_pool: connect: " + limit.Message());
    AccountPoolSnapshot s = Snap(id);
    // The background cap drops by one in both cases, 7 to 6. The physical cap drops to 10 only
    // when few of our own connections were open, since then others must be using up the account's
    // limit.
    EXPECT_EQ(s.BgSlotsEffective, c.want_bg) << c.name;
    EXPECT_EQ(s.PhysSlotsEffective, c.want_phys) << c.name;
    EXPECT_EQ(s.RateLimitCount, 1) << c.name;
    EXPECT_EQ(s.LastRateLimitAgoSecs, 0) << c.name;
    EXPECT_TRUE(Pool().RecentlyRateLimited(id)) << c.name;
    EXPECT_TRUE(Pool().AccountUnderPressure(id)) << c.name;
  }
}

TEST_F(PoolTest, CapsStopAtTheirFloorsAndRegrowOneSlotPerCooldown) {
  int64_t id = Account("gmail");
  script_->connect_err =
      LoadRefusal("imap: NO [UNAVAILABLE] rate limit exceeded", AttemptOutcome::Said::kLater, "UNAVAILABLE");
  // More refusals than needed. One slot per refusal would take the caps from 7 to 1 and from 11 to
  // 5 in six steps, so the rest show that the floors hold.
  for (int i = 0; i < 20; ++i) Ignore(Pool().Lease(ctx_, id));
  script_->connect_err = Error();
  AccountPoolSnapshot s = Snap(id);
  EXPECT_EQ(s.BgSlotsEffective, 1);
  // The reserve is 11 - 7 = 4 slots that background work can't take. With one background slot that
  // makes 5.
  EXPECT_EQ(s.PhysSlotsEffective, 5) << "the foreground reserve plus one";
  EXPECT_EQ(s.PhysSlotsInUse, 11 - 5) << "withdrawn slots count as in use";

  // A shrunk pool still serves: one background lease, then none.
  auto one = Must(Pool().TryLeaseBackground(ctx_, id));
  EXPECT_TRUE(Is(Pool().TryLeaseBackground(ctx_, id).error(), errNoBackgroundSlot));
  one->Release();

  // The clock has not moved since the refusals, so this is also the time of the last rate limit,
  // from which the ticks below are counted.
  TimePoint last = clock_.Now();
  struct Tick {
    Duration at;
    int bg, phys;
  };
  // Growth needs 90 s since the last change. 60 s is too early, 90 s gives one slot, 120 s is only
  // 30 s after that, and 180 s and 270 s give one more each.
  const Tick ticks[] = {{60s, 1, 5}, {90s, 2, 6}, {120s, 2, 6}, {180s, 3, 7}, {270s, 4, 8}};
  for (const auto& t : ticks) {
    // The times in the table are counted from last, so only the difference is advanced: 60, 30,
    // 30, 60 and 90 s.
    clock_.Advance(last + t.at - clock_.Now());
    Pool().ReapTick(clock_.Now());
    s = Snap(id);
    EXPECT_EQ(s.BgSlotsEffective, t.bg) << t.at.count();
    EXPECT_EQ(s.PhysSlotsEffective, t.phys) << t.at.count();
  }
  // A new rate limit holds regrowth back for another 90 s.
  script_->connect_err = LoadRefusal("imap: NO [LIMIT] too many concurrent connections", AttemptOutcome::Said::kAnswer,
                                     "LIMIT");
  Ignore(Pool().Lease(ctx_, id));
  script_->connect_err = Error();
  s = Snap(id);
  int bg = s.BgSlotsEffective;
  clock_.Advance(60s);
  Pool().ReapTick(clock_.Now());
  EXPECT_EQ(Snap(id).BgSlotsEffective, bg);
  // 60 s and 30 s make up one full cooldown, which returns a single slot.
  clock_.Advance(30s);
  Pool().ReapTick(clock_.Now());
  EXPECT_EQ(Snap(id).BgSlotsEffective, bg + 1);
}

TEST_F(PoolTest, ShrinkWhileAllSlotsAreOutTakesEffectOnReturn) {
  int64_t id = Account("imap");  // 5 physical, 3 background
  std::vector<LeasePtr> bg;
  for (int i = 0; i < 3; ++i) bg.push_back(Must(Pool().LeaseBackground(ctx_, id)));
  // The record carries no reason code. That the server said to come back later at sign-in is
  // enough to shrink the caps.
  script_->connect_err = LoadRefusal("imap: BYE busy, try later", AttemptOutcome::Said::kLater, "");
  Ignore(Pool().Lease(ctx_, id));
  script_->connect_err = Error();
  // The cap falls to 2 at once although three background leases are still out, and none of them is
  // called back.
  EXPECT_EQ(Snap(id).BgSlotsEffective, 2);
  bg[0]->Release();  // this token leaves circulation
  // Two leases are still held against a cap of 2, so the slot just returned must not be handed out
  // again.
  EXPECT_TRUE(Is(Pool().TryLeaseBackground(ctx_, id).error(), errNoBackgroundSlot));
  bg[1]->Release();
  // With one lease left out of a cap of 2, a slot is free again.
  EXPECT_TRUE(Pool().TryLeaseBackground(ctx_, id));
}

TEST_F(PoolTest, ReaperClosesOldIdleConnectionsButKeepsTheNewest) {
  int64_t id = Account("imap");
  std::vector<LeasePtr> ls;
  // All four are held at the same time so that four connections get dialled. Releasing each before
  // the next lease would reuse a single one.
  for (int i = 0; i < 4; ++i) ls.push_back(Must(Pool().Lease(ctx_, id)));
  for (auto& l : ls) {
    l->Release();
    clock_.Advance(1s);
  }
  clock_.Advance(88s);  // returned 92, 91, 90 and 89 s ago: the first two go
  Pool().ReapTick(clock_.Now());
  // The one returned exactly 90 s ago is kept, so a connection has to be idle for longer than that
  // to be closed.
  EXPECT_EQ(Snap(id).IdleConns, 2);
  clock_.Advance(10min);
  Pool().ReapTick(clock_.Now());
  // Both are far too old by now, but the newest survives, so that a quiet account keeps one warm
  // connection.
  EXPECT_EQ(Snap(id).IdleConns, 1);
  EXPECT_EQ(script_->closes.load(), 3);
  // The count returned is that of idle connections closed. Unlike the reaper, a drain does not
  // spare the last one.
  EXPECT_EQ(Pool().DrainAll(), 1);
  EXPECT_EQ(Snap(id).IdleConns, 0);
}

TEST_F(PoolTest, SocketlessAccountsShareOneHandle) {
  socketless_ = true;
  int64_t id = Account("gmail");
  // The pool learns this from a provider it has built, so the answer is false until the first
  // lease.
  EXPECT_FALSE(Pool().AccountSocketless(id));
  auto a = Must(Pool().Lease(ctx_, id));
  auto b = Must(Pool().LeaseBackground(ctx_, id));
  EXPECT_TRUE(Pool().AccountSocketless(id));
  EXPECT_TRUE(a->shared());
  EXPECT_EQ(a->Provider, b->Provider);
  EXPECT_EQ(built_.load(), 1);
  a->Discard();  // no auth failure: the shared handle stays
  EXPECT_EQ(script_->closes.load(), 0);
  // Leases of a shared handle still take slots of their own: a's went back on Discard, and b's is
  // still out.
  EXPECT_EQ(Snap(id).PhysSlotsInUse, 1);

  // The cast holds because the fixture's factory builds nothing but FakeProviders.
  static_cast<FakeProvider*>(b->Provider.get())->auth_failed = true;
  b->Discard();
  EXPECT_EQ(script_->closes.load(), 1) << "a handle whose sign-in failed is dropped";
  auto c = Must(Pool().Lease(ctx_, id));
  EXPECT_EQ(built_.load(), 2) << "the next lease dials a new shared handle";
  // A shared handle is not an idle connection, so draining finds nothing to close and c keeps
  // working.
  EXPECT_EQ(Pool().DrainAccount(id), 0);
  c->Release();
  Pool().Close();
  EXPECT_EQ(script_->closes.load(), 2) << "closing the pool closes the shared handle";
}

TEST_F(PoolTest, ForegroundSignalsAndBackfillSuppression) {
  int64_t id = Account("imap");
  struct Case {
    std::vector<Duration> fetches;
    bool pressure;
  };
  // One fetch of 6.2 s is enough by itself, while 3.5 s counts as slow only when two come in a
  // row. The 1 s fetch in the third case breaks the run, and a single 3.5 s is not enough.
  const Case cases[] = {{{6200ms}, true}, {{3500ms, 3500ms}, true}, {{3500ms, 1s, 3500ms}, false}, {{3500ms}, false}};
  for (const auto& c : cases) {
    // The clock does not move between cases, so a window opened by one would otherwise still be
    // open in the next.
    Pool().ClearAccountPressure(id);
    Pool().RecordForegroundFetchLatency(id, 1s);  // resets the streak
    for (Duration d : c.fetches) Pool().RecordForegroundFetchLatency(id, d);
    EXPECT_EQ(Pool().AccountUnderPressure(id), c.pressure) << c.fetches.size();
  }

  EXPECT_FALSE(Pool().UserForegroundActive(1500ms));
  Pool().BeginUserForeground();
  EXPECT_TRUE(Pool().UserForegroundActive(1500ms));
  Pool().EndUserForeground();
  clock_.Advance(1s);
  // 1 s after the end is inside the 1.5 s grace. The next check, at 2 s, is past it.
  EXPECT_TRUE(Pool().UserForegroundActive(1500ms)) << "within the grace";
  clock_.Advance(1s);
  EXPECT_FALSE(Pool().UserForegroundActive(1500ms));

  Pool().SuppressBackfillFor(60s);
  Pool().SuppressBackfillFor(10s);  // never lowers the end
  clock_.Advance(30s);
  // At 30 s the shorter request would have run out, so a true answer shows that the 60 s end was
  // kept.
  EXPECT_TRUE(Pool().BackfillSuppressed());
  clock_.Advance(31s);
  EXPECT_FALSE(Pool().BackfillSuppressed());
}

TEST_F(PoolTest, ClosedPoolRefusesLeasesAndClosesWhatComesBack) {
  int64_t id = Account("imap");
  auto held = Must(Pool().Lease(ctx_, id));
  auto idle = Must(Pool().Lease(ctx_, id));
  idle->Release();
  Pool().Close();
  EXPECT_EQ(script_->closes.load(), 1) << "idle connections are closed";
  // The three ways to lease, one after the other, have to refuse with the same error.
  for (int mode = 0; mode < 3; ++mode) {
    auto r = mode == 0   ? Pool().Lease(ctx_, id)
             : mode == 1 ? Pool().LeaseBackground(ctx_, id)
                         : Pool().TryLeaseBackground(ctx_, id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), errPoolClosed)) << mode;
  }
  // On a closed pool the mark is dropped, so no pressure shows afterwards.
  Pool().MarkAccountPressure(id, 60s);
  EXPECT_FALSE(Pool().AccountUnderPressure(id));
  held->Release();
  EXPECT_EQ(script_->closes.load(), 2) << "a lease handed back after the close is closed, not kept";
  // The slot is given back as usual even though the connection is not kept.
  EXPECT_EQ(Snap(id).PhysSlotsInUse, 0);
}

TEST_F(PoolTest, ConcurrentLeasesNeverExceedTheCaps) {
  int64_t id = Account("gmail");
  // Built before the threads start, because the lazy creation in Pool() has no lock. The threads
  // go through pool_ directly.
  Pool();
  std::atomic<int> bg_now{0}, all_now{0}, bg_max{0}, all_max{0};
  // Raises the maximum without a lock. A failed exchange loads the current value into m, so the
  // loop ends once v is stored or another thread has stored something at least as high.
  auto raise = [](std::atomic<int>& max, int v) {
    int m = max.load();
    while (v > m && !max.compare_exchange_weak(m, v)) {
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      // 12 threads lease in the background and 4 in the foreground, so both caps, 7 and 11, have
      // more takers than slots.
      bool background = t % 4 != 0;
      for (int i = 0; i < 200; ++i) {
        auto r = background ? pool_->LeaseBackground(Context(), id) : pool_->Lease(Context(), id);
        ASSERT_TRUE(r) << r.error().Message();
        // Counted after the lease is granted and taken off before it is handed back. The counters
        // can therefore lag behind the leases really held but not run ahead of them, so a maximum
        // above the cap would be a real breach.
        int a = ++all_now;
        raise(all_max, a);
        if (background) raise(bg_max, ++bg_now);
        std::this_thread::yield();
        if (background) --bg_now;
        --all_now;
        (i % 7 == 0) ? (*r)->Discard() : (*r)->Release();
      }
    });
  }
  // The leases are all back once the threads have ended, so the counters below must be at zero.
  for (auto& th : threads) th.join();
  EXPECT_LE(bg_max.load(), 7);
  EXPECT_LE(all_max.load(), 11);
  AccountPoolSnapshot s = Snap(id);
  EXPECT_EQ(s.PhysSlotsInUse, 0);
  EXPECT_EQ(s.BgSlotsInUse, 0);
  EXPECT_EQ(s.Waiters, 0);
  EXPECT_LE(s.IdleConns, 11);
}

// A server turns sessions down for its load as the record of the try says,
// never by its words: a refusal that speaks of rates or of being busy is
// no such thing.
TEST(RateLimitRecord, Classification) {
  auto recorded = [](AttemptOutcome::Said said, AttemptOutcome::Protocol p, AttemptOutcome::Stage stage, int code,
                     std::string reason, const char* text) {
    AttemptOutcome o;
    o.said = said;
    o.protocol = p;
    o.stage = stage;
    o.code = code;
    o.reason = std::move(reason);
    return WithOutcome(Error::New(text), o);
  };
  using Said = AttemptOutcome::Said;
  using P = AttemptOutcome::Protocol;
  using Stage = AttemptOutcome::Stage;
  // LIMIT counts as an answer to a request, and so does a server that says later at greeting or
  // sign-in, or an HTTP 429. An SMTP 451 does not count although it also says later, and an error
  // with no record does not count even with the LIMIT wording in its text.
  const std::pair<Error, bool> cases[] = {
      {recorded(Said::kAnswer, P::kIMAP, Stage::kRequest, 0, "LIMIT", "imap: NO [LIMIT] Too many simultaneous"), true},
      {recorded(Said::kLater, P::kIMAP, Stage::kGreeting, 0, "", "greeting: imap: BYE Server is busy"), true},
      {recorded(Said::kLater, P::kIMAP, Stage::kSignIn, 0, "", "failed to login: imap: BYE Maximum number"), true},
      {recorded(Said::kLater, P::kHTTP, Stage::kRequest, 429, "", "googleapi: Error 429"), true},
      {recorded(Said::kAnswer, P::kIMAP, Stage::kSignIn, 0, "AUTHENTICATIONFAILED", "imap: NO failed"), false},
      {recorded(Said::kAnswer, P::kSMTP, Stage::kRequest, 554, "", "smtp data close: 554 rate limit exceeded"),
       false},
      {recorded(Said::kAnswer, P::kIMAP, Stage::kRequest, 0, "", "imap: NO Server busy, rate limit"), false},
      {recorded(Said::kLater, P::kSMTP, Stage::kRequest, 451, "", "smtp rcpt to: 451 Greylisted"), false},
      {Error::New("imap: NO [LIMIT] Too many simultaneous connections (words only)"), false},
      {Error(), false},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(isRateLimitError(err), want) << err.Message();
}

}  // namespace
}  // namespace kestiva::services::sync

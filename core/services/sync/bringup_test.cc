// Staggered bring-up order, the launch catch-up's events and status, and
// the gate on concurrent initial syncs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/services/sync/fixture_test.h"

namespace kestiva::services::sync {
namespace {

using namespace testing;

// Tests the start order, the catch-up's events and status, the spacing of automatic rethreading,
// and the slots for initial syncs. CatchupTest gives the service a fake clock, so staleness,
// expiry and the ten-minute spacing move only when a test advances it. The rethreading itself runs
// apart from the caller, so that test polls with Eventually. Named returns the events gathered
// since the test began, so expected counts are totals and an unchanged count proves that nothing
// new was sent.
db::Account Acct(int64_t id, int64_t group) {
  db::Account a;
  a.ID = id;
  a.GroupID = group;
  return a;
}

std::vector<int64_t> Ids(const std::vector<queuedStart>& q) {
  std::vector<int64_t> out;
  for (const auto& s : q) out.push_back(s.accountID);
  return out;
}

TEST(StartPlanTest, PreferredGroupFirstThenFirstSeenOrder) {
  const std::vector<db::Account> accounts = {Acct(1, 10), Acct(2, 10), Acct(3, 20)};
  struct Case {
    int64_t preferred;
    std::vector<int64_t> want;
  };
  // In turn: a group moved ahead, no preference, a group without accounts, and a group that is
  // first anyway.
  for (const Case& c : {Case{20, {3, 1, 2}}, Case{0, {1, 2, 3}}, Case{99, {1, 2, 3}}, Case{10, {1, 2, 3}}}) {
    EXPECT_EQ(Ids(startPlan(accounts, c.preferred)), c.want) << "preferred " << c.preferred;
  }
  // Interleaved groups are gathered, each in its accounts' order.
  EXPECT_EQ(Ids(startPlan({Acct(5, 2), Acct(6, 1), Acct(7, 2), Acct(8, 1)}, 1)), (std::vector<int64_t>{6, 8, 5, 7}));
}

TEST(StartPlanTest, PrioritizeMovesAGroupToTheFrontStably) {
  startQueue q;
  q.reset(startPlan({Acct(1, 10), Acct(2, 10), Acct(3, 20)}, 20));  // 3, 1, 2
  // Two accounts of group 10 move ahead of account 3 and keep their order, so 3, 1, 2 becomes 1,
  // 2, 3.
  EXPECT_EQ(q.prioritize(10), 2);
  EXPECT_EQ(Ids(q.pending()), (std::vector<int64_t>{1, 2, 3}));
  // A group with nothing queued reports 0 and leaves the order as it was.
  EXPECT_EQ(q.prioritize(77), 0);
  EXPECT_EQ(Ids(q.pending()), (std::vector<int64_t>{1, 2, 3}));
  auto first = q.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->accountID, 1);
  EXPECT_EQ(first->groupID, 10);
  // Taking an account removes it, so it can't be started twice or moved again.
  EXPECT_EQ(Ids(q.pending()), (std::vector<int64_t>{2, 3}));
}

class CatchupTest : public SyncServiceTest {
 protected:
  void SetUp() override {
    SyncServiceTest::SetUp();
    // The base set-up has to run first, since svc_ is used here.
    svc_->clock = &clock_;
  }
  // Sync times are set back from the fake clock, because the service measures staleness by that
  // same clock.
  void Synced(int64_t account, Duration ago) { ASSERT_OK(db::MarkAccountSynced(db(), account, clock_.Now() - ago)); }
  std::vector<db::Account> Accounts() {
    auto all = db::ListAccounts(db());
    EXPECT_OK(all);
    // A failed listing is reported above and yields an empty list, so the error result is never
    // dereferenced.
    return all ? *all : std::vector<db::Account>{};
  }
  FakeClock clock_;
};

TEST_F(CatchupTest, StaleAccountsAreReportedAsTheyFinish) {
  // The status lists accounts by ascending id, so the indexes 0, 1 and 2 below stand for fresh,
  // stale and never, in the order the accounts were made.
  int64_t fresh = account_;
  int64_t stale = AddAccount("stale@example.com");
  int64_t never = AddAccount("never@example.com");
  // Ten and sixteen minutes lie on either side of the staleness limit.
  Synced(fresh, std::chrono::minutes(10));
  Synced(stale, std::chrono::minutes(16));

  svc_->beginLaunchCatchup(Accounts());
  auto started = emitter_->Named("catchup:started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].payload["accounts"], 2);
  EXPECT_EQ(started[0].payload["stalest_seconds"], 16 * 60) << "the account never synced has no known staleness";
  EXPECT_FALSE(svc_->inLaunchCatchup(fresh));
  EXPECT_TRUE(svc_->inLaunchCatchup(stale));
  EXPECT_TRUE(svc_->inLaunchCatchup(never));

  CatchupStatus st = svc_->GetCatchupStatus();
  EXPECT_TRUE(st.InCatchup);
  EXPECT_EQ(st.Remaining, 2);
  ASSERT_EQ(st.AccountStates.size(), 3u);
  EXPECT_EQ(st.AccountStates[0].AccountID, fresh);
  EXPECT_FALSE(st.AccountStates[0].InCatchup);
  EXPECT_TRUE(st.AccountStates[2].InCatchup);
  EXPECT_FALSE(st.AccountStates[2].StalenessKnown);

  svc_->completeLaunchCatchup(stale);
  svc_->completeLaunchCatchup(stale);  // a second completion says nothing
  svc_->completeLaunchCatchup(fresh);  // was never in the catch-up
  // Three calls but one event: the first brings the count from 2 to 1, the other two find nothing
  // to finish.
  auto per_account = emitter_->Named("catchup:account");
  ASSERT_EQ(per_account.size(), 1u);
  EXPECT_EQ(per_account[0].payload["account_id"], stale);
  EXPECT_EQ(per_account[0].payload["remaining"], 1);
  EXPECT_FALSE(per_account[0].payload.contains("abandoned"));
  EXPECT_TRUE(emitter_->Named("catchup:done").empty());

  // The last pending account is given up, which still brings the count to 0 and ends the catch-up
  // as not expired.
  svc_->abandonLaunchCatchup(never);
  per_account = emitter_->Named("catchup:account");
  ASSERT_EQ(per_account.size(), 2u);
  EXPECT_EQ(per_account[1].payload["remaining"], 0);
  EXPECT_EQ(per_account[1].payload["abandoned"], true);
  auto done = emitter_->Named("catchup:done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload, (Json{{"accounts", 2}, {"expired", false}, {"pending", 0}}));

  st = svc_->GetCatchupStatus();
  EXPECT_FALSE(st.InCatchup);
  EXPECT_TRUE(st.Done);
  EXPECT_TRUE(st.AccountStates[1].Done);
  EXPECT_FALSE(st.AccountStates[2].Done) << "abandoned is not done";

  // Once per process.
  svc_->beginLaunchCatchup(Accounts());
  EXPECT_EQ(emitter_->Named("catchup:started").size(), 1u);
  // Nothing fires later.
  clock_.Advance(std::chrono::minutes(6));
  // Six minutes is past the expiry, so the timer has had its chance; it sees the finished catch-up
  // and sends nothing.
  EXPECT_EQ(emitter_->Named("catchup:done").size(), 1u);
}

TEST_F(CatchupTest, ExpiresAfterFiveMinutesAndLaterCompletionsStillReport) {
  Synced(account_, std::chrono::hours(3));
  svc_->beginLaunchCatchup(Accounts());
  clock_.Advance(std::chrono::minutes(4));
  EXPECT_TRUE(emitter_->Named("catchup:done").empty());
  // Four minutes plus one lands exactly on the expiry, which is enough to fire it.
  clock_.Advance(std::chrono::minutes(1));
  auto done = emitter_->Named("catchup:done");
  ASSERT_EQ(done.size(), 1u);
  // The one stale account never finished, so it's reported as still pending.
  EXPECT_EQ(done[0].payload, (Json{{"accounts", 1}, {"expired", true}, {"pending", 1}}));
  EXPECT_TRUE(svc_->GetCatchupStatus().Expired);

  svc_->completeLaunchCatchup(account_);
  auto per_account = emitter_->Named("catchup:account");
  ASSERT_EQ(per_account.size(), 1u);
  EXPECT_EQ(per_account[0].payload["remaining"], 0);
  // The late completion takes the count to 0 without a second done event, since the expiry has
  // sent it.
  EXPECT_EQ(emitter_->Named("catchup:done").size(), 1u);
}

TEST_F(CatchupTest, NothingStaleStartsNothing) {
  Synced(account_, std::chrono::minutes(1));
  svc_->beginLaunchCatchup(Accounts());
  // Twice the expiry time, to show that no timer was set when nothing was stale.
  clock_.Advance(std::chrono::minutes(10));
  EXPECT_TRUE(emitter_->Named("catchup:started").empty());
  EXPECT_TRUE(emitter_->Named("catchup:done").empty());
  CatchupStatus st = svc_->GetCatchupStatus();
  // Nothing was caught up, so the run is neither in progress nor done.
  EXPECT_FALSE(st.InCatchup);
  EXPECT_FALSE(st.Done);
  // Searching backwards from position 0 can match just at the start, so this is a prefix test. It
  // pins the order of the keys as well as their values.
  EXPECT_EQ(CatchupStatusJSON(st).rfind("{\"in_catchup\":false,\"done\":false,\"expired\":false,\"accounts\":0,", 0),
            0u)
      << CatchupStatusJSON(st);
}

TEST_F(CatchupTest, AutoRethreadRunsAtMostEveryTenMinutesPerAccount) {
  // Atomic because the callback may run on the task's thread while the test reads the count.
  std::atomic<int> dirty{0};
  svc_->MarkDirtyForAccount = [&](int64_t) { ++dirty; };
  auto thread_of = [&](const std::string& id) { return Col(id, "thread_id"); };
  Insert({.id = "p1", .message_id = "<p1>", .thread_id = "T1"});
  // A reply that names p1 as its parent but sits in another thread: the split that rethreading has
  // to join.
  Insert({.id = "r1", .message_id = "<r1>", .in_reply_to = "<p1>", .thread_id = "T2"});

  EXPECT_TRUE(svc_->MaybeRethreadByReferences(account_));
  ASSERT_TRUE(Eventually([&] { return thread_of("r1") == thread_of("p1"); })) << thread_of("r1");
  ASSERT_TRUE(Eventually([&] { return dirty.load() == 1; }));

  // A split conversation again, five minutes later: left for the next run.
  Insert({.id = "p2", .message_id = "<p2>", .thread_id = "T3"});
  Insert({.id = "r2", .message_id = "<r2>", .in_reply_to = "<p2>", .thread_id = "T4"});
  clock_.Advance(std::chrono::minutes(5));
  EXPECT_FALSE(svc_->MaybeRethreadByReferences(account_)) << "no task within ten minutes of the last";
  // This can be checked at once, without polling, because the refused call started no task.
  EXPECT_NE(thread_of("r2"), thread_of("p2"));
  EXPECT_EQ(dirty.load(), 1);

  // The skipped call did not restart the ten minutes.
  clock_.Advance(std::chrono::minutes(5));
  // Five and five minutes make exactly ten since the first run, and the limit lets that through.
  EXPECT_TRUE(svc_->MaybeRethreadByReferences(account_));
  EXPECT_TRUE(Eventually([&] { return thread_of("r2") == thread_of("p2"); }));
  EXPECT_TRUE(Eventually([&] { return dirty.load() == 2; }));
}

TEST(InitialSyncGateTest, CapacityFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    int capacity;
  };
  // Zero, negative and non-numeric values fall back to one slot, and spaces around a number are
  // ignored.
  for (const Case& c : {Case{nullptr, 1}, Case{"", 1}, Case{"0", 1}, Case{"-2", 1}, Case{"x", 1}, Case{" 3 ", 3}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("KESTIVA_INITIAL_SYNC_CONCURRENCY", c.value, 1);
    } else {
      ::unsetenv("KESTIVA_INITIAL_SYNC_CONCURRENCY");
    }
    // Created after the variable is set, and anew for each case, or it would keep an earlier
    // capacity.
    SyncService svc;  // the capacity is read once per service
    std::vector<std::function<void()>> releases;
    for (int i = 0; i < c.capacity; ++i) {
      auto [release, ok] = svc.acquireInitialSyncSlot(Context());
      ASSERT_TRUE(ok);
      releases.push_back(release);
    }
    // Full: a caller whose context ends gets a release that frees nothing.
    auto [ctx, cancel] = WithCancel(Context());
    // Cancelled before the calls, so a full gate answers at once instead of blocking the test.
    cancel();
    auto [noop, ok] = svc.acquireInitialSyncSlot(ctx);
    EXPECT_FALSE(ok);
    noop();
    auto [again, ok2] = svc.acquireInitialSyncSlot(ctx);
    EXPECT_FALSE(ok2) << "the no-op release freed a slot";
    releases[0]();
    releases[0]();  // a second release of the same slot frees nothing more
    // The context has ended, yet a free slot is still granted. One success followed by one failure
    // shows that the two releases above freed exactly one slot.
    auto [one, ok3] = svc.acquireInitialSyncSlot(ctx);
    EXPECT_TRUE(ok3);
    auto [two, ok4] = svc.acquireInitialSyncSlot(ctx);
    EXPECT_FALSE(ok4);
  }
  ::unsetenv("KESTIVA_INITIAL_SYNC_CONCURRENCY");
}

}  // namespace
}  // namespace kestiva::services::sync

// The task entry points of the sync hooks, with a runner and a detached
// starter that record what they are handed.
#include <gtest/gtest.h>

#include "core/db/testing/mail_fixture_test.h"
#include "core/services/content/content_service.h"

namespace kestiva::services::content {
namespace {

// Records what the service hands out and runs none of it: tasks are kept whole so a test can call
// Run itself, while of a detached job only scope and name are kept.
class EntryPointsTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    // Must be held by a shared_ptr: the jobs keep a weak_from_this() pointer and do nothing if it
    // can't be locked.
    svc_ = std::make_shared<ContentService>();
    svc_->DB = db_;
    svc_->RunDetached = [this](const std::string& scope, const std::string& name, std::function<void(const Context&)>) {
      detached_.push_back(scope + "/" + name);
    };
    runner_ = [this](BackgroundTask t) { tasks_.push_back(std::move(t)); };
  }
  std::shared_ptr<ContentService> svc_;
  TaskSubmitter runner_;
  std::vector<BackgroundTask> tasks_;
  std::vector<std::string> detached_;
};

TEST_F(EntryPointsTest, ArrivalsStartAWarmUpWhenFewAndAlwaysABackfill) {
  struct Case {
    int64_t arrivals;
    bool warm, backfill;
  };
  // Covers both sides of each limit: below 1 nothing starts, 5 is the last count that gets a
  // warm-up, and 6 gets the backfill alone.
  const Case cases[] = {{0, false, false}, {-3, false, false}, {1, true, true}, {5, true, true}, {6, false, true}};
  for (const Case& c : cases) {
    tasks_.clear();
    detached_.clear();
    svc_->kickBackfillForArrival(runner_, account_, c.arrivals);
    EXPECT_EQ(detached_.size(), c.warm ? 1u : 0u) << c.arrivals;
    if (c.warm && !detached_.empty()) {
      EXPECT_EQ(detached_[0], "account:" + std::to_string(account_) + "/warm recent bodies");
    }
    ASSERT_EQ(tasks_.size(), c.backfill ? 1u : 0u) << c.arrivals;
  }
  // The lists are cleared at the start of each round, so the task from the last case, 6 arrivals,
  // is still here.
  const BackgroundTask& t = tasks_.back();
  EXPECT_EQ(t.Kind, "backfill-body");
  EXPECT_EQ(t.Title, "Caching email bodies \u2014 me@example.com");
  EXPECT_TRUE(t.CoalesceByKind);
  EXPECT_FALSE(t.Silent);

  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  FuncProgress progress(nullptr, nullptr);
  EXPECT_TRUE(Is(t.Run(ctx, progress), kErrCanceled)) << "the task runs the pass under its context";
}

TEST_F(EntryPointsTest, BackfillSubmissions) {
  svc_->submitBackfillBodies(nullptr, {account_});
  svc_->submitBackfillBodies(runner_, {});
  EXPECT_TRUE(tasks_.empty());
  // Two arrivals are few enough for a warm-up, which is started before the missing runner stops
  // the backfill.
  svc_->kickBackfillForArrival(nullptr, account_, 2);
  EXPECT_EQ(detached_.size(), 1u) << "the warm-up needs no runner";
  EXPECT_TRUE(tasks_.empty());

  svc_->submitBackfillBodies(runner_, {account_, 9999});
  ASSERT_EQ(tasks_.size(), 1u);
  EXPECT_EQ(tasks_[0].Title, "Caching email bodies \u2014 me@example.com");
  svc_->submitBackfillBodies(runner_, {9998, 9999});
  ASSERT_EQ(tasks_.size(), 2u);
  EXPECT_EQ(tasks_[1].Title, "Caching email bodies") << "no account known: no scope";

  std::vector<std::string> notes;
  FuncProgress progress([&notes](const std::string& n) { notes.push_back(n); }, nullptr);
  // Accounts that don't exist are no error: the pass still reports its scan and ends well.
  ASSERT_OK(tasks_[1].Run(Context(), progress));
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.front(), "scanning for emails missing bodies");
}

}  // namespace
}  // namespace kestiva::services::content

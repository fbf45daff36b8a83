// The sender panel's single flights with latches in the slow parts: a
// newer panel cancels the older one's statistics, two panels of one sender
// share one computation of each slow part, a fault in the suggestion is
// reported and the next call computes again, and two databases whose
// groups have the same id share nothing. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/services/senders/fixture_test.h"
#include "core/services/senders/profile.h"

namespace kestiva::services::senders {
namespace {

// Opened by the test; the slow parts wait on it (or on their context).
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // False when ctx ended first.
  bool Pass(const Context& ctx) {
    auto reg = ctx.OnCancel([this] {
      { std::lock_guard lk(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_ || ctx.Done(); });
    return open_;
  }

 private:
  std::mutex mu_;  // guards open_
  std::condition_variable cv_;
  bool open_ = false;
};

class PanelTest : public SendersStoreTest {
 protected:
  void SetUp() override {
    SendersStoreTest::SetUp();
    Wire(svc_, db_);
  }
  void TearDown() override {
    sh_->gate.Open();  // no computation stays held after the test
    SendersStoreTest::TearDown();
  }
  // The stand-ins hold only what they share with the test, so a flight's
  // task that ends after the test touches nothing of it.
  struct Shared {
    Gate gate;
    std::atomic<int> stats_runs{0}, suggestion_runs{0};
    std::mutex mu;  // for started
    std::condition_variable started;
    void Started() {
      { std::lock_guard lk(mu); }
      started.notify_all();
    }
  };
  void Wire(SenderProfileService& svc, std::shared_ptr<db::Database> db) {
    svc.DB = db;
    svc.RunDetached = [](const std::string&, const std::string&, std::function<void(const Context&)>) {};
    std::shared_ptr<Shared> sh = sh_;
    svc.computeStats = [sh](const Context& ctx, int64_t, const std::string& addr) -> Result<SenderStatsDTO> {
      ++sh->stats_runs;
      sh->Started();
      if (!sh->gate.Pass(ctx)) return Fail(ctx.Err());
      SenderStatsDTO s;
      s.Stats.EmailCount = static_cast<int64_t>(addr.size());
      return s;
    };
    svc.computeSuggestion = [sh](int64_t, int64_t, const std::string& addr)
        -> Result<std::optional<SenderSuggestionDTO>> {
      int run = ++sh->suggestion_runs;
      sh->Started();
      sh->gate.Pass(Context::Background());
      if (addr == "boom@x.example" && run == 1) throw std::runtime_error("boom");
      SenderSuggestionDTO d;
      d.Kind = "make_vip";
      d.Target = addr;
      return std::optional<SenderSuggestionDTO>(d);
    };
  }

  // Blocks until both slow parts have started `n` computations in all.
  void WaitStarted(int n) {
    std::unique_lock lk(sh_->mu);
    sh_->started.wait(lk, [&] { return sh_->stats_runs.load() + sh_->suggestion_runs.load() >= n; });
  }

  std::shared_ptr<Shared> sh_ = std::make_shared<Shared>();
  Gate& gate_ = sh_->gate;
  std::atomic<int>& stats_runs_ = sh_->stats_runs;
  std::atomic<int>& suggestion_runs_ = sh_->suggestion_runs;
  SenderProfileService svc_;
};

TEST_F(PanelTest, ANewerPanelCancelsTheOlderStatistics) {
  auto a = svc_.GetSenderPanel(group_, account_, "a@x.example", "");
  ASSERT_OK(a);
  EXPECT_TRUE(a->StatsPending);
  EXPECT_TRUE(a->SuggestionPending);
  auto b = svc_.GetSenderPanel(group_, account_, "b@x.example", "");
  ASSERT_OK(b);
  auto a_stats = svc_.SenderPanelStats(group_, "a@x.example");
  ASSERT_FALSE(a_stats);
  EXPECT_EQ(a_stats.error().Message(), "context canceled");
  gate_.Open();
  auto b_stats = svc_.SenderPanelStats(group_, "b@x.example");
  ASSERT_OK(b_stats);
  ASSERT_TRUE(*b_stats);
  EXPECT_EQ((*b_stats)->Stats.EmailCount, 11);
  auto a_sug = svc_.SenderPanelSuggestion(group_, account_, "a@x.example");
  ASSERT_OK(a_sug);
  EXPECT_EQ((*a_sug)->Target, "a@x.example") << "suggestions are never cancelled";
}

TEST_F(PanelTest, TwoPanelsOfOneSenderShareEachComputation) {
  std::optional<Result<SenderPanelDTO>> first, second;
  std::thread t1([&] { first = svc_.GetSenderPanel(group_, account_, "Same <SAME@x.example>", ""); });
  std::thread t2([&] { second = svc_.GetSenderPanel(group_, account_, "same@x.example", ""); });
  t1.join();
  t2.join();
  ASSERT_OK(*first);
  ASSERT_OK(*second);
  EXPECT_TRUE((*second)->StatsPending && (*second)->SuggestionPending);
  // Both computations have started and are held; nothing else can start
  // one until the panels are asked again.
  WaitStarted(2);
  EXPECT_EQ(stats_runs_.load(), 1);
  EXPECT_EQ(suggestion_runs_.load(), 1);
  gate_.Open();
  ASSERT_OK(svc_.SenderPanelStats(group_, "same@x.example"));
  ASSERT_OK(svc_.SenderPanelSuggestion(group_, account_, "same@x.example"));
  // Finished flights leave no cache: a later panel computes afresh.
  const int before = stats_runs_.load();
  auto again = svc_.GetSenderPanel(group_, account_, "same@x.example", "");
  ASSERT_OK(again);
  std::optional<SenderStatsDTO> st = again->Stats;
  if (again->StatsPending) st = *svc_.SenderPanelStats(group_, "same@x.example");
  ASSERT_TRUE(st);
  EXPECT_EQ(stats_runs_.load(), before + 1);
  EXPECT_EQ(st->Stats.EmailCount, 14);
}

TEST_F(PanelTest, AFaultInTheSuggestionIsReportedAndTheNextCallComputesAgain) {
  gate_.Open();
  auto first = svc_.SenderPanelSuggestion(group_, account_, "boom@x.example");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "sender suggestion: panic: boom");
  auto second = svc_.SenderPanelSuggestion(group_, account_, "boom@x.example");
  ASSERT_OK(second);
  EXPECT_EQ((*second)->Kind, "make_vip");
  EXPECT_EQ(suggestion_runs_.load(), 2);
  // Without an account or a group there is no suggestion at all.
  auto none = svc_.GetSenderPanel(group_, 0, "boom@x.example", "");
  ASSERT_OK(none);
  EXPECT_FALSE(none->SuggestionPending);
  EXPECT_FALSE(none->Suggestion);
  EXPECT_FALSE(none->Preference);
}

TEST_F(PanelTest, TwoDatabasesWithTheSameGroupIdShareNothing) {
  db::TestDir other_dir;
  auto other = db::OpenMailDatabase(other_dir.path());
  ASSERT_OK(other);
  SenderProfileService second;
  Wire(second, *other);
  ASSERT_OK(svc_.GetSenderPanel(1, 1, "shared@x.example", ""));
  ASSERT_OK(second.GetSenderPanel(1, 1, "shared@x.example", ""));
  WaitStarted(4);
  EXPECT_EQ(suggestion_runs_.load(), 2);
  EXPECT_EQ(stats_runs_.load(), 2);
  // Each database has its own latest statistics: neither cancelled the
  // other's.
  gate_.Open();
  EXPECT_OK(svc_.SenderPanelStats(1, "shared@x.example"));
  EXPECT_OK(second.SenderPanelStats(1, "shared@x.example"));

  // The model's answers are kept apart the same way.
  struct Counting : SuggestionAI {
    std::atomic<int> asked{0};
    Result<std::string> NameTab(const Context&, int64_t, const std::string&, const std::vector<std::string>&) override {
      ++asked;
      return std::string("Research");
    }
    Result<std::string> PickExistingTab(const Context&, int64_t, const std::string&, const std::string&,
                                        const std::vector<std::string>&,
                                        const std::vector<SuggestTabOption>&) override {
      return std::string();
    }
  };
  auto ai = std::make_shared<Counting>();
  svc_.AI = ai;
  second.AI = ai;
  EXPECT_EQ(svc_.aiTabName(1, "domain:x.example", "mail", {}, "x.example"),
            (std::pair<std::string, bool>{"Research", true}));
  EXPECT_EQ(svc_.aiTabName(1, "domain:x.example", "mail", {}, "x.example").first, "Research");
  EXPECT_EQ(second.aiTabName(1, "domain:x.example", "mail", {}, "x.example").first, "Research");
  EXPECT_EQ(ai->asked.load(), 2);
  (void)(*other)->Close();
}

}  // namespace
}  // namespace kestiva::services::senders

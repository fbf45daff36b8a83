// The learning distiller over a real mail database on a fake clock: which
// signal patterns become proposals, what is already known, the 60-day
// window, and the debounce of nudges.
#include "core/services/learning/distiller.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/agent/agent.h"
#include "core/db/senders/decisions.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::services::learning {
namespace {

// One fake clock sets the age of the signals, the reference of the window and the debounce timers,
// so no test has to wait out real delays.
class DistillerTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    d_ = std::make_shared<LearningDistiller>();
    d_->DB = db_;
    d_->Now = [this] { return clock_.Now(); };
    d_->Timers = &clock_;
  }
  // A signal `days_ago` days before the fake clock's now.
  void Signal(const std::string& action, const std::string& sender, int days_ago = 1, const std::string& detail = "") {
    // Inserted directly because the tests need a created_at in the past. The age is in whole days
    // of 24 hours, the same measure the window uses.
    ASSERT_OK(db_->Exec(
        "INSERT INTO agent_signals (group_id, sender, email_id, action, detail, created_at) VALUES (?, ?, '', ?, ?, ?)",
        {group_, sender, action, detail, db::AgentTime(clock_.Now() - std::chrono::hours(24 * days_ago))}));
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    auto all = db::ListLearnings(*db_, group_, "");
    for (const auto& l : *all) out.push_back(l.Text);
    return out;
  }

  FakeClock clock_;
  std::shared_ptr<LearningDistiller> d_;
};

TEST_F(DistillerTest, FiveEngagementsMakeOneVIPProposalAndOldSignalsDoNotCount) {
  for (const char* a : {"done", "reply", "done", "reply"}) Signal(a, "boss@x.com");
  // If the window were ignored, this would be the fifth action and a proposal would appear too
  // early. The open on the next line must not count towards the five either.
  Signal("done", "boss@x.com", 61);
  Signal("open", "boss@x.com");
  ASSERT_OK(d_->runGroup(group_));
  EXPECT_TRUE(Texts().empty()) << "four in the window, one 61 days old";
  // At 59 days this one is just inside the window and brings the count to five.
  Signal("done", "boss@x.com", 59);
  auto stored = d_->runGroup(group_);
  ASSERT_OK(stored);
  ASSERT_EQ(stored->size(), 1u);
  auto got = db::ListLearnings(*db_, group_, "");
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().Text, "Mail from boss@x.com is important to me.");
  EXPECT_EQ(got->front().Status, "proposed");
  EXPECT_EQ(got->front().Source, "agent");
  EXPECT_EQ(got->front().Action, R"({"kind":"vip_sender","value":"boss@x.com","key":"vip:boss@x.com"})");
  // Known from now on, whatever the user does with it.
  ASSERT_OK(db::SetLearningStatus(*db_, group_, got->front().ID, "dismissed"));
  // The five signals are still in the window, so only the stored key and text keep the proposal
  // from coming back.
  EXPECT_TRUE(d_->runGroup(group_)->empty());
}

TEST_F(DistillerTest, CandidatesInTheirOrder) {
  using C = db::AgentSignalCount;
  const std::vector<C> counts = {
      {"dismiss", "news@shop.example", "", 4},
      {"dismiss", "quiet@shop.example", "", 4},
      {"done", "Boss Person", "", 5},  // a display name where an address belongs
      {"done", "vip@x.example", "", 5},
      {"open", "quiet@shop.example", "", 1},
      {"reply", "ann@x.example", "", 5},
      {"summary_missed", "", "", 1},
      {"summary_too_long", "", "", 2},
      {"watch_miss", "", R"({"watch":"7","title":"Invoices","subject":"Your receipt"})", 1},
      {"watch_miss", "", R"({"watch":"7","subject":"Your receipt"})", 1},
      {"watch_miss", "", R"({"watch":"3","title":"Travel","subject":"A"})", 1},
      {"watch_miss", "", R"({"watch":"3","title":"Travel","subject":"B"})", 1},
      {"watch_miss", "", R"({"watch":"3","title":"Travel","subject":"C"})", 1},
      {"watch_miss", "", "not json", 9},
      {"work_not_useful", "", R"({"job":"j1","title":"Weekly","note":"Too Long"})", 1},
      {"work_not_useful", "", R"({"job":"j1","title":"Weekly","note":"too long"})", 1},
      {"work_not_useful", "", R"({"job":"j0","title":"Daily","note":"Skip ads"})", 1},
  };
  auto c = distillCandidates(counts, {"vip@x.example"});
  std::vector<std::string> keys;
  for (const auto& p : c) keys.push_back(p.Key);
  const std::string work_j1 = "work_note:j1:" + shortHash("too long");
  // The j1 key is expected twice because candidates are not reduced to distinct keys here;
  // distillNew does that. Watch 3 comes before 7 and j0 before j1 by key, whatever the row order.
  EXPECT_EQ(keys, (std::vector<std::string>{"summary_too_long", "watch_miss:3", "watch_miss:7",
                                            "work_note:j0:" + shortHash("skip ads"), work_j1, work_j1,
                                            "vip:ann@x.example", "low:news@shop.example"}));
  // Only the first two of the three subjects are quoted. Watch 7 below has two misses of one
  // subject, so it quotes that subject once, and its title comes from the only row that has one.
  EXPECT_EQ(c[1].Text, R"(For the watch "Travel", mail like "A" and "B" is not a match.)");
  EXPECT_EQ(c[2].Text, R"(For the watch "Invoices", mail like "Your receipt" is not a match.)");
  // The text keeps the spelling of the first row, although the key is made from the lower-cased
  // note.
  EXPECT_EQ(c[4].Text, R"(For the Work job "Weekly": Too Long)");
  EXPECT_EQ(c[7].Text, "Mail from news@shop.example is seldom important. Do not show it in Worth a look.");
  EXPECT_EQ(shortHash("abc"), "a9993e364706");
}

TEST_F(DistillerTest, TwoPerRunAndTheRestNextTime) {
  for (const char* a : {"summary_too_long", "summary_too_long", "summary_missed", "summary_missed", "summary_wrong",
                        "summary_wrong"}) {
    Signal(a, "");
  }
  // The three patterns reach their threshold together. The first run stores the summary_too_long
  // and summary_missed proposals, the second finds those known and stores summary_wrong, and the
  // third has nothing left.
  ASSERT_EQ(d_->runGroup(group_)->size(), 2u);
  ASSERT_EQ(d_->runGroup(group_)->size(), 1u);
  EXPECT_TRUE(d_->runGroup(group_)->empty());
  EXPECT_EQ(Texts().size(), 3u);
  // A learning whose text the user already has, in another case, counts as
  // known too.
  ASSERT_OK(db_->Exec("DELETE FROM agent_learnings"));
  // The action is empty, so there is no key to match and the text alone must identify it. The run
  // skips this candidate and still fills its two places with the other summary proposals.
  ASSERT_OK(db::AddLearning(*db_, group_, "KEEP SUMMARIES SHORT: TWO SENTENCES AND AT MOST THREE POINTS.", "", "", ""));
  auto again = d_->runGroup(group_);
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0].Key, "summary_missed");
}

// The last nudge comes at 18 s, so the run is due at 48 s. The check at 47 s is well past the 30 s
// of the first nudge and would catch a timer that was not replaced.
TEST_F(DistillerTest, TenNudgesMakeOneRunAfterTheyGoQuiet) {
  Signal("summary_wrong", "");
  Signal("summary_wrong", "");
  // Ten nudges within 18 s.
  for (int i = 0; i < 10; ++i) {
    if (i) clock_.Advance(std::chrono::seconds(2));
    d_->nudge(group_);
  }
  EXPECT_EQ(d_->Runs(), 0);
  clock_.Advance(std::chrono::seconds(29));
  EXPECT_EQ(d_->Runs(), 0) << "the debounce counts from the last nudge";
  clock_.Advance(std::chrono::seconds(1));
  // The timer only starts a thread, so the run may not have begun when Advance returns. Waiting
  // for idle comes before the count and the stored texts are read.
  ASSERT_TRUE(d_->WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(d_->Runs(), 1);
  EXPECT_EQ(Texts(), std::vector<std::string>{"In summaries, state only what the messages say. If you are not sure, "
                                              "leave it out."});
  // A group id of zero is ignored, so no timer may be left on the clock.
  d_->nudge(0);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(DistillerTest, TheBackgroundTaskRunsEveryGroupAfterTwoMinutes) {
  Signal("summary_wrong", "");
  Signal("summary_wrong", "");
  // The task sleeps on the clock its context carries, so the fake clock has to be put into the
  // context; setting the distiller's own timer clock does not affect these waits.
  auto [ctx, cancel] = WithCancel(WithClock(Context(), clock_));
  std::jthread task = StartLearningDistiller(ctx, d_);
  // The task must already be in its first sleep before the clock moves. If time advanced earlier,
  // the two minutes would be counted from the later instant and the pass would not come.
  clock_.BlockUntilPending(1);
  clock_.Advance(std::chrono::minutes(2));
  clock_.BlockUntilPending(1);  // the hourly wait has begun: the first pass is over
  EXPECT_EQ(d_->Runs(), 1);
  EXPECT_EQ(Texts().size(), 1u);
  // Ends the hourly wait through the context, so the task's thread can be joined when it goes out
  // of scope.
  cancel();
}

}  // namespace
}  // namespace kestiva::services::learning

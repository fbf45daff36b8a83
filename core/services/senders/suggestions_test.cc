// The suggestion service over a store file with a fake clock and a scripted
// model: a newsletter's offer, the quiet after a tidy-up dismissal (and
// make_vip outside it), answers for good, stops and resumes across two
// accounts, the model's tab pick, the model's errors cached for an hour but
// "no model" never, and no offer at all when the answers cannot be read.
#include <gtest/gtest.h>

#include <atomic>

#include "core/agent/llm/llm.h"
#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/senders/features.h"
#include "core/db/senders/suggestion_answers.h"
#include "core/db/tabs/tabs.h"
#include "core/services/senders/fixture_test.h"
#include "core/services/senders/profile.h"

namespace kestiva::services::senders {
namespace {

constexpr char kPat[] = "pat@corp.example";

// Counts the calls so that tests can tell a cached answer from a fresh one. NameTab ignores error;
// only the tab pick can fail.
class ScriptedModel : public SuggestionAI {
 public:
  Result<std::string> NameTab(const Context&, int64_t, const std::string&, const std::vector<std::string>&) override {
    ++names;
    return std::string("Corp Mail");
  }
  Result<std::string> PickExistingTab(const Context&, int64_t, const std::string&, const std::string&,
                                      const std::vector<std::string>&, const std::vector<SuggestTabOption>&) override {
    // Counted before the error check, so a failed call shows in picks too.
    ++picks;
    if (error) return Fail(*error);
    return answer;
  }
  std::string answer;
  std::optional<Error> error;
  std::atomic<int> names{0}, picks{0};
};

// Wires a service to the fixture's store and outbox. AI stays unset, so the offers come from the
// rules alone until a test supplies a model.
class SuggestionsTest : public SendersStoreTest {
 protected:
  void SetUp() override {
    SendersStoreTest::SetUp();
    svc_.DB = db_;
    svc_.Metasync = outbox_;
    svc_.clock = &clock_;
    // Drops background work, so nothing outside the test touches the store or the outbox.
    svc_.RunDetached = [](const std::string&, const std::string&, std::function<void(const Context&)>) {};
    // Ten newsletters of the last days, each its own conversation, none read.
    TimePoint real = RealClock().Now();
    // Gives p0 a day of age and p9 ten days. The mail is dated by the real clock because the
    // service passes no time to SenderMailEvidenceFor; moving the fake clock does not age this
    // evidence.
    for (int i = 0; i < 10; ++i) {
      Mail m;
      m.id = "p" + std::to_string(i);
      m.sender = kPat;
      m.timestamp = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(real - std::chrono::hours(24 * (i + 1))));
      m.thread = "pt" + std::to_string(i);
      m.tab = "imbox";
      m.list_unsubscribe = "<https://corp.example/u>";
      m.subject = "Corp news " + std::to_string(i);
      Put(m);
    }
    Machine();
  }
  // The sender's features as of the fake clock: a bulk sender never
  // answered.
  void Machine() {
    db::SenderFeatures f;
    f.GroupID = group_;
    f.SenderEmail = kPat;
    f.MessageCount = 40;
    f.ThreadCount = 40;
    f.ReplyRateSamples = 10;
    // Both times follow the fake clock, which is why tests that advance it call Machine again
    // before asking.
    f.LastSeen = f.ComputedAt = FormatRFC3339(clock_.Now());
    ASSERT_OK(db::UpsertSenderFeatures(db(), {f}));
  }
  // Overwrites the same sender's row with that of a correspondent: nine of ten answered, far above
  // the 0.1 reply rate at which the bulk checks give up.
  void Person() {
    db::SenderFeatures f;
    f.GroupID = group_;
    f.SenderEmail = kPat;
    f.MessageCount = 20;
    f.ThreadCount = 12;
    f.ReplyRateSamples = 10;
    f.ReplyRate = 0.9;
    f.UserReplyLatencySamples = 5;
    f.UserReplyLatencyMinutes = 30;
    f.LastSeen = f.ComputedAt = FormatRFC3339(clock_.Now());
    ASSERT_OK(db::UpsertSenderFeatures(db(), {f}));
  }
  // Returns "" for no offer and for an error alike; EXPECT_OK tells them apart. Account 0 here
  // means the fixture's own account and never reaches the service.
  std::string Kind(int64_t account = 0) {
    auto got = svc_.GetSenderSuggestion(group_, account ? account : account_, kPat);
    EXPECT_OK(got);
    return got && *got ? (*got)->Kind : "";
  }
  // An OK result does not prove that something was stored, since malformed answers also succeed.
  // Tests that care count the rows.
  Error Answer(const std::string& kind, const std::string& state, const std::string& target = kPat) {
    return svc_.AnswerSenderSuggestion({account_, target, kind, state});
  }

  // Starts at the real time so that it agrees with the mail's dates, in whole seconds so that
  // formatted stamps lose nothing. It stands before svc_, which keeps a pointer to it: members are
  // destroyed in reverse order, so the clock outlives the service.
  FakeClock clock_{std::chrono::floor<std::chrono::seconds>(RealClock().Now())};
  SenderProfileService svc_;
};

TEST_F(SuggestionsTest, TheOfferOfANewsletter) {
  // Asked with a display name and mixed case; the Target below shows that the address was
  // normalised first.
  auto got = svc_.GetSenderSuggestion(group_, account_, "PAT <pat@CORP.example>");
  ASSERT_OK(got);
  ASSERT_TRUE(*got);
  const SenderSuggestionDTO& s = **got;
  EXPECT_EQ(s.Kind, "unsubscribe");
  EXPECT_EQ(s.Target, kPat);
  EXPECT_EQ(s.EmailID, "p0") << "the newest message with an unsubscribe link";
  EXPECT_EQ(s.Evidence, "10 emails in the last 30 days, and you opened none of them.");
  EXPECT_EQ(s.Headline, "Unsubscribe from pat@corp.example?");
  EXPECT_EQ(s.NotForLabel, "Don't suggest this for pat@corp.example");
  EXPECT_EQ(s.StopLabel, "Turn off unsubscribe suggestions");
  EXPECT_FALSE(s.AI);
  // No feature row, no offer; account 0 asks nothing.
  auto none = svc_.GetSenderSuggestion(group_, account_, "stranger@corp.example");
  ASSERT_OK(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(*svc_.GetSenderSuggestion(group_, 0, kPat));
}

TEST_F(SuggestionsTest, ADismissedTidyUpQuietsTheOthersFor90DaysButNotVIP) {
  ASSERT_OK(Answer("bundle_sender", "dismissed"));
  EXPECT_EQ(RecordLines(*outbox_), (std::vector<std::string>{"sender_suggestion account-" + std::to_string(account_) +
                                                             "|pat@corp.example|bundle_sender"}));
  // A dismissed tidy-up is learned as "kept", and the target is an address, so a signal is due.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_signals WHERE action = 'suggestion_kept' AND sender = ?", {kPat}), 1);
  EXPECT_EQ(Kind(), "");
  // A person is offered VIP during the quiet: make_vip is no tidy-up.
  ASSERT_TRUE(db().Exec("UPDATE emails SET list_unsubscribe = NULL WHERE sender_email = ?", {kPat}));
  // The mail and the features both have to change: isMachineSender looks at the mail,
  // machineByBehavior at the features.
  Person();
  EXPECT_EQ(Kind(), "make_vip");
  ASSERT_TRUE(db().Exec("UPDATE emails SET list_unsubscribe = '<https://corp.example/u>' WHERE sender_email = ?",
                        {kPat}));
  // On day 89 the dismissal still lies after the cutoff, which is 90 days before now. Two more
  // days bring it to day 91 and end the quiet.
  clock_.Advance(std::chrono::hours(24 * 89));
  Machine();
  EXPECT_EQ(Kind(), "");
  clock_.Advance(std::chrono::hours(24 * 2));
  Machine();
  EXPECT_EQ(Kind(), "unsubscribe") << "the quiet is over";
  // Answers are for good: with unsubscribe and feed taken, the dismissed
  // bundle never comes back.
  ASSERT_OK(Answer("unsubscribe", "accepted"));
  ASSERT_OK(Answer("move_to_feed", "accepted"));
  // One signal each for unsubscribe and move_to_feed; the earlier dismissal was recorded under
  // another action.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_signals WHERE action = 'suggestion_tidied'"), 2);
  EXPECT_EQ(Kind(), "");
  // Malformed answers change nothing and report success.
  ASSERT_OK(Answer("make_vip", "Accepted"));
  ASSERT_OK(Answer("teleport", "accepted"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sender_suggestion_state WHERE kind IN ('make_vip', 'teleport')"), 0);
}

TEST_F(SuggestionsTest, StopAndResumeAKindAcrossTheGroupsAccounts) {
  int64_t second = AddAccount("me2@example.com");
  // Leaves only the records of the stop to be compared below.
  outbox_->Clear();
  ASSERT_OK(svc_.StopSuggestionKind(group_, "unsubscribe"));
  auto stopped = svc_.ListStoppedSuggestionKinds(group_);
  ASSERT_OK(stopped);
  EXPECT_EQ(*stopped, (std::vector<std::string>{"unsubscribe"}));
  auto lines = RecordLines(*outbox_);
  // The order in which the accounts are walked is not part of what is tested.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "sender_suggestion account-" + std::to_string(account_) + "|*|unsubscribe",
                       "sender_suggestion account-" + std::to_string(second) + "|*|unsubscribe"}));
  // A stop brings no quiet, so the next best kind moves up at once, in both accounts.
  EXPECT_EQ(Kind(), "move_to_feed");
  EXPECT_EQ(Kind(second), "move_to_feed");
  ASSERT_OK(svc_.ResumeSuggestionKind(group_, "unsubscribe"));
  EXPECT_TRUE(svc_.ListStoppedSuggestionKinds(group_)->empty());
  // The deletions carry the same keys as the stops, so two records remain and not four.
  EXPECT_EQ(RecordLines(*outbox_).size(), 2u);
  EXPECT_EQ(Kind(second), "unsubscribe");
  EXPECT_EQ(svc_.StopSuggestionKind(group_, "Unsubscribe").Message(), "unknown suggestion kind \"Unsubscribe\"");
  // The kind is valid here; it is group 0 that is refused, with the same message.
  EXPECT_EQ(svc_.StopSuggestionKind(0, "unsubscribe").Message(), "unknown suggestion kind \"unsubscribe\"");
}

TEST_F(SuggestionsTest, TheModelsTabPickAndItsCache) {
  db::SplitInbox tab;
  tab.ID = "custom.00000000000000aa";
  tab.Name = "Shopping";
  tab.Description = "Shops and deals";
  ASSERT_OK(db::CreateSplitInbox(db(), tab));
  ASSERT_OK(db::UpsertAccountGroupSplitInbox(db(), group_, tab.ID, true, std::nullopt, 10));
  // Two opened in a month: no unsubscribe, but Feed would be offered.
  ASSERT_TRUE(db().Exec("UPDATE emails SET is_read = 1 WHERE id IN ('p1', 'p2')"));
  auto model = std::make_shared<ScriptedModel>();
  // The model answers with the tab's id, which aiExistingTab must find among the group's custom
  // tabs.
  model->answer = "custom.00000000000000aa";
  svc_.AI = model;
  auto got = svc_.GetSenderSuggestion(group_, account_, kPat);
  ASSERT_OK(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->Kind, "move_to_tab");
  EXPECT_EQ((*got)->Evidence, "This looks like Shopping mail.");
  EXPECT_EQ((*got)->TabID, "custom.00000000000000aa");
  EXPECT_EQ((*got)->Headline, "Move mail from pat@corp.example to Shopping?");
  EXPECT_TRUE((*got)->AI);
  EXPECT_EQ(Kind(), "move_to_tab");
  // Two offers were asked for, but only the first reached the model.
  EXPECT_EQ(model->picks.load(), 1) << "the answer is cached";

  // A model error: the rule's own offer, and the failure is kept an hour.
  model->error = Error::New("llm: provider returned 500");
  // Long enough for the cached pick to lapse, so the next call reaches the model and meets the
  // error.
  clock_.Advance(std::chrono::hours(24 * 8));
  Machine();
  EXPECT_EQ(Kind(), "move_to_feed");
  EXPECT_EQ(Kind(), "move_to_feed");
  // Of the two calls above only one reached the model; the second was served by the remembered
  // failure.
  EXPECT_EQ(model->picks.load(), 2);
  // One minute past the hour for which a failure is kept, so the third pick is due.
  clock_.Advance(std::chrono::minutes(61));
  Machine();
  EXPECT_EQ(Kind(), "move_to_feed");
  EXPECT_EQ(model->picks.load(), 3);
  // No model configured: asked every time, never cached.
  model->error = agent::llm::ErrNoCompleter;
  clock_.Advance(std::chrono::minutes(61));
  Machine();
  EXPECT_EQ(Kind(), "move_to_feed");
  EXPECT_EQ(Kind(), "move_to_feed");
  // Both calls went through this time: three picks before, two more now.
  EXPECT_EQ(model->picks.load(), 5);
}

TEST_F(SuggestionsTest, NoOfferWhenTheAnswersCannotBeRead) {
  ASSERT_OK(Answer("unsubscribe", "accepted"));
  // The control: with readable answers there is an offer, and accepting unsubscribe starts no
  // quiet. The empty result further down therefore comes from the failed read.
  EXPECT_EQ(Kind(), "move_to_feed");
  ASSERT_TRUE(db().Exec("ALTER TABLE sender_suggestion_state RENAME TO answers_gone"));
  auto got = svc_.GetSenderSuggestion(group_, account_, kPat);
  // Put back before the assertions, since a failing ASSERT leaves the test at once and the table
  // would keep the wrong name.
  ASSERT_TRUE(db().Exec("ALTER TABLE answers_gone RENAME TO sender_suggestion_state"));
  ASSERT_OK(got);
  EXPECT_FALSE(*got) << "an offer answered for good must not come back";
}

TEST_F(SuggestionsTest, SyncedAnswersApplyOnceByAccountAddress) {
  // The account is named by address, as in the keys that enqueueSenderSuggestionSync builds, and
  // has to be matched to the local account.
  const std::string key = "me@example.com|pat@corp.example|unsubscribe";
  ASSERT_OK(ApplySyncedSenderSuggestion(db(), key, R"({"state":"dismissed","decided_at":"2024-01-02T00:00:00Z"})",
                                        false));
  auto a = db::GetSenderSuggestionState(db(), account_, kPat, "unsubscribe");
  ASSERT_OK(a);
  ASSERT_TRUE(*a);
  // The time is the one from the record, not that of its arrival, so the quiet is measured from
  // the user's decision.
  EXPECT_EQ((*a)->DecidedAt, "2024-01-02T00:00:00Z");
  // A deletion needs no payload; the key alone finds the row to remove.
  ASSERT_OK(ApplySyncedSenderSuggestion(db(), key, "", true));
  EXPECT_FALSE(*db::GetSenderSuggestionState(db(), account_, kPat, "unsubscribe"));
  // An Error is true when it holds a failure, so this expects the record to be refused.
  EXPECT_TRUE(ApplySyncedSenderSuggestion(db(), "nobody@x.example|a@b.example|unsubscribe", "{}", false));
}

}  // namespace
}  // namespace kestiva::services::senders

#include "core/services/actionbox/suggestions.h"

#include <gtest/gtest.h>

#include "core/db/senders/suggestion_answers.h"
#include "core/db/tabs/tabs.h"
#include "core/services/actionbox/fixture_test.h"
#include "core/services/senders/ai_tabs.h"
#include "core/services/patterns/patterns.h"
#include "core/services/senders/profile.h"

namespace kestiva::services::actionbox {
namespace {

class NamingModel final : public senders::SuggestionAI {
 public:
  Result<std::string> NameTab(const Context&, int64_t, const std::string& what, const std::vector<std::string>&) override {
    asked = what;
    return std::string("Ops List");
  }
  Result<std::string> PickExistingTab(const Context&, int64_t, const std::string&, const std::string&,
                                      const std::vector<std::string>&,
                                      const std::vector<senders::SuggestTabOption>&) override {
    return std::string();
  }
  std::string asked;
};

// One mailbox where every kind of suggestion applies to the message the
// user reads: a question the user sent that got no answer, and a busy
// conversation on a mailing list, started by a VIP the user never answers,
// that landed in a tab whose mail nobody opens.
class InboxSuggestionsTest : public ActionBoxTest {
 protected:
  void SetUp() override {
    ActionBoxTest::SetUp();
    Put({.id = "fu", .thread = "t-fu", .from = "me@example.com", .subject = "Contract",
         .preview = "Did you get a chance to sign it?", .at = Ago(days(4) + hours(1)), .to = {"bob@client.example"},
         .folder = sent_});
    const std::string list = "ops@lists.example";
    const char* senders[] = {vip_.c_str(), "xia@client.example", "yul@client.example"};
    for (int i = 0; i < 10; ++i) {
      Put({.id = "m" + std::to_string(i), .thread = "t-mute", .from = senders[i % 3], .name = "Vera Ip",
           .subject = "Incident review", .preview = "Notes from the review.",
           .at = Ago(hours(10 - i)), .to = {list, "me@example.com"}, .tab = i == 9 ? "news" : "imbox"});
    }
    ASSERT_TRUE(db().Exec("UPDATE emails SET sender_email = ? WHERE id = 'm9'", {vip_}));
    ASSERT_TRUE(db().Exec("UPDATE emails SET is_read = 1 WHERE id IN ('m0', 'm1')"));
    VIP(vip_);
    db::SenderFeatures f;
    f.SenderEmail = vip_;
    f.ReplyRateSamples = 6;
    f.ReplyRate = 0.1;
    f.ArchiveUnreadSamples = 6;
    f.ArchiveUnreadRate = 0.8;
    Features(f);
    db::SplitInbox news;
    news.ID = "news";
    news.Name = "News";
    ASSERT_OK(db::CreateSplitInbox(db(), news));
    ASSERT_OK(db::UpsertAccountGroupSplitInbox(db(), group_, "news", true, std::nullopt, 10));
    for (int i = 0; i < 20; ++i) {
      Put({.id = "n" + std::to_string(i), .thread = "t-n" + std::to_string(i), .from = "letters@news.example",
           .subject = "Daily", .at = Ago(days(5)), .tab = "news"});
    }
    ASSERT_TRUE(db().Exec("UPDATE emails SET is_read = 1 WHERE id = 'n0'"));
    // A rule for another list whose address ends the same way.
    ASSERT_OK(db::UpsertSplitInboxRule(db(), group_, "news", "to:devops@lists.example"));

    profiles_.DB = db_;
    profiles_.AI = model_;
    profiles_.clock = &clock_;
    sug_.DB = db_;
    sug_.Profiles = &profiles_;
    sug_.clock = &clock_;
    // The sender's own offer: unsubscribe until answered, then a bundle
    // (held back behind the inbox's own kinds) until that is answered.
    sug_.SenderSuggestion = [this](int64_t, int64_t account, const std::string& sender)
        -> Result<std::optional<senders::SenderSuggestionDTO>> {
      for (const char* kind : {"unsubscribe", "bundle_sender"}) {
        auto st = db::GetSenderSuggestionState(db(), account, sender, kind);
        if (st && *st) continue;
        senders::SenderSuggestionDTO d;
        d.Kind = kind;
        d.Target = sender;
        d.Evidence = std::string("offer ") + kind;
        return std::optional(d);
      }
      return std::optional<senders::SenderSuggestionDTO>();
    };
  }

  std::string Open(const std::string& id) {
    auto got = sug_.GetEmailSuggestion(group_, id);
    EXPECT_OK(got);
    if (!got || !*got) return "none";
    const InboxSuggestionDTO& s = **got;
    return s.Kind + " " + s.Target + " | " + s.Evidence + (s.SplitName.empty() ? "" : " | " + s.SplitName) +
           (s.AI ? " (ai)" : "") + " | " + s.Headline;
  }
  void Answer(int64_t account, const std::string& target, const std::string& kind) {
    ASSERT_OK(db::SetSenderSuggestionState(db(), account, target, kind, "dismissed", Ago(minutes(1))));
  }

  const std::string vip_ = "vera@partner.example";
  std::shared_ptr<NamingModel> model_ = std::make_shared<NamingModel>();
  senders::SenderProfileService profiles_;
  InboxSuggestions sug_;
};

// The best suggestion for the message, and what comes next once it is
// answered: each answer silences exactly its account, target and kind.
TEST_F(InboxSuggestionsTest, OneMessageOffersTheBestSuggestionInPriorityOrder) {
  EXPECT_EQ(Open("fu"), "follow_up t-fu | You asked bob@client.example 4 days ago. No reply yet. | "
                        "Follow up on \xE2\x80\x9C" "Contract\xE2\x80\x9D?");
  struct Row {
    std::string want;
    int64_t account;
    std::string target, kind;  // the answer given after the row
  };
  const std::vector<Row> rows = {
      {"remove_vip " + vip_ + " | A VIP, but you answered 1 of their last 6 threads. | Remove Vera Ip from VIP?",
       account_, vip_, "remove_vip"},
      {"unsubscribe " + vip_ + " | offer unsubscribe", account_, vip_, "unsubscribe"},
      {"mute_thread t-mute | 10 messages from 3 people in 2 weeks. You opened 2. | Mute this conversation?", account_,
       "t-mute", "mute_thread"},
      // The devops@ rule does not name ops@: the list still gets its offer,
      // with the model's name for the tab.
      {"list_tab ops@lists.example | 10 emails from 3 people reached you through this list in 2 months. | Ops List (ai) "
       "| Make a \xE2\x80\x9COps List\xE2\x80\x9D tab for mail to ops@lists.example?",
       account_, "ops@lists.example", "list_tab"},
      {"bundle_sender " + vip_ + " | offer bundle_sender", account_, vip_, "bundle_sender"},
      {"arrive_as_read tab:news | You opened 1 of 20 News emails this month. | Mark News mail as read when it arrives?",
       account_, "tab:news", "arrive_as_read"},
      {"none", 0, "", ""},
  };
  for (const Row& r : rows) {
    std::string got = Open("m9");
    // Offers of the per-sender kinds carry the copy of their own service.
    if (r.want.find(" | offer ") != std::string::npos) got = got.substr(0, got.rfind(" | "));
    EXPECT_EQ(got, r.want);
    if (r.account) Answer(r.account, r.target, r.kind);
  }
  EXPECT_EQ(model_->asked, "mail sent to the mailing list ops@lists.example");
  // The follow-up was never answered: it still stands for its own message.
  EXPECT_EQ(Open("fu").substr(0, 15), "follow_up t-fu ");
}

TEST_F(InboxSuggestionsTest, TheGroupListAndItsSilences) {
  auto kinds = [&]() {
    auto got = sug_.GetInboxSuggestions(group_);
    EXPECT_OK(got);
    std::vector<std::string> out;
    if (got) {
      for (const auto& s : *got) out.push_back(s.Kind + (s.SplitName.empty() ? "" : "=" + s.SplitName));
    }
    return out;
  };
  EXPECT_EQ(kinds(), (std::vector<std::string>{"follow_up", "remove_vip", "mute_thread", "list_tab=ops", "arrive_as_read"}));
  auto none = sug_.GetInboxSuggestions(0);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  // A tab rule that names the list's own address, as a whole term.
  EXPECT_FALSE(sug_.queryAlreadySplit(group_, "ops@lists.example"));
  ASSERT_OK(db::UpsertSplitInboxRule(db(), group_, "news", "to:ops@lists.example OR to:devops@lists.example"));
  EXPECT_TRUE(sug_.queryAlreadySplit(group_, "OPS@lists.example"));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"follow_up", "remove_vip", "mute_thread", "arrive_as_read"}));
  // "Stop" for a kind: a dismissal under "*" silences every target of it.
  Answer(account_, "*", "follow_up");
  EXPECT_TRUE(sug_.answered(account_, "t-anything", "follow_up"));
  EXPECT_FALSE(sug_.answered(account_, "t-anything", "mute_thread"));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"remove_vip", "mute_thread", "arrive_as_read"}));
}

// The list candidates are read once a minute at most (each opened message
// asks for them); a list that no longer qualifies goes within that minute.
TEST_F(InboxSuggestionsTest, ListCandidatesLastAMinute) {
  const std::set<std::string> own = {"me@example.com"};
  auto targets = [&] {
    std::vector<std::string> out;
    for (const auto& s : sug_.listTabs(group_, own, nullptr)) out.push_back(s.Target);
    return out;
  };
  EXPECT_EQ(targets(), std::vector<std::string>{"ops@lists.example"});
  ASSERT_TRUE(db().Exec("UPDATE emails SET is_deleted = 1 WHERE thread_id = 't-mute'"));
  EXPECT_EQ(targets(), std::vector<std::string>{"ops@lists.example"});
  clock_.Advance(std::chrono::seconds(61));
  EXPECT_EQ(targets(), std::vector<std::string>{});
}

// Follow-ups ask a real question of a few people, and a day count cut down.
TEST(FollowUpRules, SubjectsAndPeers) {
  EXPECT_FALSE(followUpSubjectAsks("FWD: the plan"));
  EXPECT_FALSE(followUpSubjectAsks(" Accepted: Standup"));
  EXPECT_TRUE(followUpSubjectAsks("Plan for Q3"));
  db::UnansweredSent m;
  m.ToAddrs = R"(["Me <me@example.com>", "Bob <bob@x.com>", "bob@x.com"])";
  m.CcAddrs = R"(["cy@x.com"])";
  EXPECT_EQ(followUpPeers({"me@example.com"}, m), (std::vector<std::string>{"bob@x.com", "bob@x.com", "cy@x.com"}));
  EXPECT_FALSE(patterns::asksAQuestion("see https://x.example/a?b=1 thanks"));
}

}  // namespace
}  // namespace kestiva::services::actionbox

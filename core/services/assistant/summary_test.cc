// The inbox summary over a real store: today's conversations of the inbox
// tabs with the invitations line first, the scope, and the learnings the
// summary offers.
#include <gtest/gtest.h>

#include <mutex>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/assistant/assistant.h"
#include "core/db/calendar/calendar.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/ai/persona.h"
#include "core/services/assistant/ask_service.h"
#include "core/services/triage/summary.h"

namespace kestiva::services::assistant {
namespace {

// Gives the same reply to each request and logs what it was asked. The reply ends in a newline so
// that a test can see the summary being trimmed.
class Recorder : public agent::llm::Completer {
 public:
  Result<agent::llm::CompletionResp> Complete(const Context&, const agent::llm::CompletionReq& req) const override {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    agent::llm::CompletionResp r;
    r.Content = "* **Budget (Ann):** send the form by Friday.\n";
    r.Model = "sum-model";
    return r;
  }
  std::vector<agent::llm::CompletionReq> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<agent::llm::CompletionReq> requests_;  // guarded by mu_
};

// Wires the service to the recording model and fixes one time for the whole test, from which the
// mail and event times are derived.
class InboxSummaryTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    model_ = std::make_shared<Recorder>();
    svc_.DB = db_;
    svc_.CompleterFor = [this](int64_t) { return model_; };
    now_ = std::chrono::floor<std::chrono::seconds>(db().clock().Now());
  }
  // Today's mail is stamped now, so no test run straddles midnight.
  std::string Ago(int) { return FormatRFC3339(now_); }
  // Without a thread each message becomes a conversation of its own, "t-" plus its id. Passing the
  // thread of an earlier message joins the two, as "t-v0" does for the message v0.
  void Mail(const std::string& id, const std::string& tab, const std::string& ts, const std::string& thread = "") {
    Insert({.id = id, .thread_id = thread.empty() ? "t-" + id : thread, .split_inbox_id = tab,
            .subject = "About " + id, .sender = id + "@example.com", .timestamp = ts});
  }
  EmailAskService svc_;
  std::shared_ptr<Recorder> model_;
  TimePoint now_;
};

// Four VIP and eight Imbox conversations make exactly 12. The extra messages each test one reason
// for being left out: the same conversation, another tab, or an earlier day.
TEST_F(InboxSummaryTest, TwelveConversationsOfVipAndImboxWithTheInvitationLineFirst) {
  for (int i = 0; i < 4; ++i) Mail("v" + std::to_string(i), "vip", Ago(1 + i));
  for (int i = 0; i < 8; ++i) Mail("i" + std::to_string(i), "imbox", Ago(10 + i));
  Mail("dup", "imbox", Ago(20), "t-v0");             // v0's conversation again
  Mail("f1", "feed", Ago(5));                        // not read: 12 already
  Mail("old", "imbox", FormatRFC3339(now_ - std::chrono::hours(24 * 3)));  // not today
  db::CalendarEvent e;
  e.AccountID = account_;
  e.ICalUID = "plan";
  e.StartKind = "utc";
  e.StartUTC = FormatRFC3339(now_ + std::chrono::hours(48));
  // The first 19 characters are the date and time up to the seconds, without the zone suffix.
  e.StartLocal = e.StartUTC->substr(0, 19);
  e.DTStamp = "2024-01-01T00:00:00Z";
  e.Method = "REQUEST";
  // Unanswered and two days ahead, the event counts as an open invitation.
  e.MyPartStat = "NEEDS-ACTION";
  e.OrganizerEmail = "me@example.com";  // the user's own: never a VIP's
  ASSERT_OK(db::UpsertCalendarEvents(db(), {e}));

  auto got = svc_.SummarizeInbox(Context::Background(), group_, false);
  ASSERT_OK(got);
  EXPECT_EQ(got->Scope, "VIP + Imbox");
  // A count of 13 or more would mean that the duplicate, the feed message or the old one had
  // slipped in.
  EXPECT_EQ(got->Total, 12);
  EXPECT_EQ(got->Considered, 12);
  EXPECT_FALSE(got->Partial);
  EXPECT_EQ(got->Model, "sum-model");
  EXPECT_EQ(got->Summary, "* **Budget (Ann):** send the form by Friday.");
  auto reqs = model_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string user = reqs[0].Messages[0].Content;
  // The match is tied to position 0, so it fixes the order: invitation line, blank line, heading,
  // and then a VIP message before the Imbox ones.
  EXPECT_EQ(user.rfind("OPEN INVITATIONS: 1 invitation needs an answer\n\nTODAY'S EMAILS:\n\nFrom: v", 0), 0u) << user;
  EXPECT_NE(user.find("From: v0@example.com <v0@example.com>\nSubject: About v0\n[VIP]\n"), std::string::npos);
  EXPECT_EQ(user.find("About f1"), std::string::npos);
  EXPECT_EQ(user.find("About old"), std::string::npos);
  EXPECT_EQ(user.find("About dup"), std::string::npos);
  EXPECT_EQ(reqs[0].MaxTokens, 1200);
}

// The only message is three days old, so the summary returns before any model call. With VIP and
// Imbox both empty the scope reads "all inboxes".
TEST_F(InboxSummaryTest, NoMailTodayNeedsNoModel) {
  Mail("old", "imbox", FormatRFC3339(now_ - std::chrono::hours(24 * 3)));
  auto got = svc_.SummarizeInbox(Context::Background(), group_, false);
  ASSERT_OK(got);
  EXPECT_EQ(got->Summary, "");
  EXPECT_EQ(got->Total, 0);
  EXPECT_EQ(got->Scope, "all inboxes");
  EXPECT_TRUE(model_->Requests().empty());
}

// Calls the formatter directly with a fixed time, so the dates in the cases stay in the past or
// the future whenever the test runs.
TEST_F(InboxSummaryTest, InvitationLinesCountOpenOnesAndVIPs) {
  const TimePoint now = *ParseRFC3339("2025-03-05T10:00:00Z");
  // Builds an unanswered invitation; the self flag marks the user as its organizer.
  auto invite = [](const std::string& org, const std::string& start, bool self = false) {
    db::CalendarEvent e;
    e.MyPartStat = "NEEDS-ACTION";
    e.StartUTC = start;
    e.OrganizerEmail = org;
    e.API.OrganizerSelf = self;
    return e;
  };
  auto vip = [](const std::string& a) { return a == "boss@example.com"; };
  db::CalendarEvent cancelled = invite("boss@example.com", "2025-03-06T10:00:00Z");
  // It starts in the future and is unanswered, so the method alone keeps it out of the count.
  cancelled.Method = "CANCEL";
  struct Case {
    std::vector<db::CalendarEvent> events;
    const char* want;
  };
  // The cases cover no line at all, one VIP, and several. In the last, the user's own event counts
  // as open but not as a VIP's despite the address, while the cancelled one and the one that
  // started on 4 March, before the fixed time, are left out. That leaves one.
  const Case cases[] = {
      {{}, ""},
      {{invite("boss@example.com", "2025-03-06T10:00:00Z"), invite("ann@example.com", "2025-03-07T10:00:00Z")},
       "OPEN INVITATIONS: 2 invitations need an answer (1 from a VIP)"},
      {{invite("boss@example.com", "2025-03-06T10:00:00Z"), invite("boss@example.com", "2025-03-07T10:00:00Z")},
       "OPEN INVITATIONS: 2 invitations need an answer (2 from VIPs)"},
      {{invite("boss@example.com", "2025-03-06T10:00:00Z", true), cancelled,
        invite("boss@example.com", "2025-03-04T10:00:00Z")},
       "OPEN INVITATIONS: 1 invitation needs an answer"},
  };
  for (const Case& c : cases) EXPECT_EQ(triage::formatInvitationLine(c.events, vip, now), c.want);
}

// Twenty learnings are stored, numbered 0 to 19, with number 2 blank. The first 15 are 0 to 14, so
// 14 texts are offered: rule 14 is in and rule 15 is not, because the blank one uses up a place.
TEST_F(InboxSummaryTest, TheFirstFifteenLearningsAreOfferedWithoutTheBlankOnes) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_OK(db::AddLearning(db(), group_, i == 2 ? "placeholder" : "rule " + std::to_string(i), "user", "active", ""));
  }
  // Blanking the text afterwards leaves the learning active and in its place among the first 15.
  ASSERT_OK(db().Exec("UPDATE agent_learnings SET text = '  ' WHERE text = 'placeholder'"));
  // The persona completer wraps the recording model, so the log shows the system prompt after
  // persona and learnings have been added. Its own list, "all", must not appear there.
  auto persona = std::make_shared<ai::PersonaCompleter>(model_, "I run a bakery.", std::vector<std::string>{"all"});
  svc_.CompleterFor = [persona](int64_t) { return persona; };
  // One message from today is needed, or the summary would return early and there would be no
  // request to look at.
  Mail("a", "imbox", Ago(1));
  ASSERT_OK(svc_.SummarizeInbox(Context::Background(), group_, false));
  const std::string system = model_->Requests().back().SystemPrompt;
  EXPECT_NE(system.find("I run a bakery."), std::string::npos);
  EXPECT_NE(system.find("rule 14"), std::string::npos);
  EXPECT_EQ(system.find("rule 15"), std::string::npos);
  EXPECT_EQ(system.find("- all"), std::string::npos) << "the completer's own list is replaced";
  size_t lines = 0;
  // Counts each "rule " in the system prompt, moving on one character after each hit. Text added
  // to the summary prompt that contains this word and a blank would change the count.
  for (size_t at = system.find("rule "); at != std::string::npos; at = system.find("rule ", at + 1)) ++lines;
  EXPECT_EQ(lines, 14u);
}

}  // namespace
}  // namespace kestiva::services::assistant

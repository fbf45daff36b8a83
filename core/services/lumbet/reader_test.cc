// The hub's reader helpers: which unsubscribe method a message's headers
// allow and what carrying it out tells the phone, the invitation card, and
// one synced tidy-up answer applied to the mail database.
#include "core/services/lumbet/reader.h"

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/db/calendar/parts.h"
#include "core/db/senders/suggestion_answers.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/email/email_service.h"
#include "core/services/email/invitation.h"

namespace kestiva::services::lumbet {
namespace {

class LumbetReaderTest : public db::MailStoreTest {
 protected:
  void Msg(const std::string& id, const std::optional<std::string>& header, const std::optional<std::string>& post) {
    db::TestMsg m;
    m.id = id;
    m.split_inbox_id = "feed";
    Insert(m);
    ASSERT_OK(db().Exec("UPDATE emails SET list_unsubscribe = ?, list_unsubscribe_post = ? WHERE id = ?",
                        {header, post, id}));
  }
};

TEST_F(LumbetReaderTest, TheHeadersDecideTheUnsubscribeMethod) {
  const std::string one_click = "List-Unsubscribe=One-Click";
  struct Case {
    std::string id;
    std::optional<std::string> header, post;
    UnsubscribePlan want;
    mailbox::UnsubscribeResult result;  // with a one-click that fails, and no mail sent
  } cases[] = {
      {"none", std::nullopt, std::nullopt, {}, {"none", "", false}},
      {"blank", " ", std::nullopt, {}, {"none", "", false}},
      {"url-only", "<https://list.example/u?x=1>", std::nullopt, {"url", "https://list.example/u?x=1", "", ""},
       {"url", "https://list.example/u?x=1", false}},
      {"url-no-post-mailto", "<https://list.example/u>, <mailto:off@list.example?subject=stop>", std::nullopt,
       {"mailto", "", "mailto:off@list.example?subject=stop", ""}, {"mailto", "", true}},
      {"one-click", "<https://list.example/u>", one_click, {"one-click", "https://list.example/u", "", one_click},
       {"url", "https://list.example/u", false}},
      {"one-click-mailto", "<mailto:off@list.example>, <https://list.example/u>", one_click,
       {"one-click", "https://list.example/u", "mailto:off@list.example", one_click}, {"mailto", "", true}},
      {"http-only", "<http://list.example/u>", one_click, {"url", "http://list.example/u", "", ""},
       {"url", "http://list.example/u", false}},
      {"mailto-no-address", "<mailto:?subject=x>", std::nullopt, {}, {"none", "", false}},
  };
  std::vector<mailbox::ComposeRequest> sent;
  mailbox::Options o;
  o.db = db_;
  o.send_compose = [&](const mailbox::ComposeRequest& r) {
    sent.push_back(r);
    return Error();
  };
  mailbox::MailboxActions actions(std::move(o));
  for (const auto& c : cases) {
    Msg(c.id, c.header, c.post);
    const auto plan = PlanUnsubscribe(&db(), c.id);
    EXPECT_EQ(plan.method, c.want.method) << c.id;
    EXPECT_EQ(plan.url, c.want.url) << c.id;
    EXPECT_EQ(plan.mailto, c.want.mailto) << c.id;
    EXPECT_EQ(plan.post, c.want.post) << c.id;

    const size_t before = sent.size();
    int posts = 0;
    auto got = UnsubscribeFromLumbet(&actions, c.id, [&](const std::string&) {
      ++posts;
      return false;
    });
    ASSERT_OK(got);
    EXPECT_EQ(got->Method, c.result.Method) << c.id;
    EXPECT_EQ(got->URL, c.result.URL) << c.id;
    EXPECT_EQ(got->Done, c.result.Done) << c.id;
    EXPECT_EQ(posts, c.want.method == "one-click" ? 1 : 0) << c.id;
    EXPECT_EQ(sent.size() - before, c.result.Method == "mailto" ? 1u : 0u) << c.id;
  }
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].To, std::vector<std::string>{"off@list.example"});
  EXPECT_EQ(sent[0].Subject, "stop");
  EXPECT_EQ(sent[0].AccountID, account_);

  auto ok = UnsubscribeFromLumbet(&actions, "one-click", [](const std::string&) { return true; });
  ASSERT_OK(ok);
  EXPECT_EQ(ok->Method, "one-click");
  EXPECT_TRUE(ok->Done);
  auto missing = UnsubscribeFromLumbet(&actions, "no-such", nullptr);
  ASSERT_OK(missing);
  EXPECT_EQ(missing->Method, "none");
  EXPECT_EQ(PlanUnsubscribe(&db(), "  ").method, "");
  EXPECT_EQ(PlanUnsubscribe(nullptr, "url-only").method, "");
}

TEST_F(LumbetReaderTest, ASenderSuggestionRecordIsAppliedOnce) {
  const std::string key = "Me@Example.com | News@Shop.Example |unsubscribe";
  const std::string accepted = R"({"state":"accepted","decided_at":"2026-12-18T10:00:00Z"})";
  struct Case {
    const char* name;
    std::string key, payload;
    bool deleted;
    bool want;
  } cases[] = {
      {"one bar", "me@example.com|unsubscribe", accepted, false, false},
      {"empty sender", "me@example.com||unsubscribe", accepted, false, false},
      {"unknown account", "you@example.com|news@shop.example|unsubscribe", accepted, false, false},
      {"accepted", key, accepted, false, true},
      {"the same again", key, accepted, false, false},
      {"another state", key, R"({"state":"maybe","decided_at":"2026-12-18T11:00:00Z"})", false, false},
      {"dismissed later", key, R"({"state":"dismissed","decided_at":"2026-12-18T12:00:00Z"})", false, true},
      {"deleted", key, "", true, true},
      {"deleted again", key, "", true, false},
  };
  for (const auto& c : cases) {
    auto got = ApplySenderSuggestionRecord(&db(), c.key, c.payload, c.deleted);
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  ASSERT_OK(ApplySenderSuggestionRecord(&db(), key, accepted, false));
  auto stored = db::GetSenderSuggestionState(db(), account_, "news@shop.example", "unsubscribe");
  ASSERT_OK(stored);
  ASSERT_TRUE(*stored);
  EXPECT_EQ((*stored)->State, "accepted");
  EXPECT_EQ((*stored)->DecidedAt, "2026-12-18T10:00:00Z");
  EXPECT_FALSE(*ApplySenderSuggestionRecord(nullptr, key, accepted, false));
}

// The card from a scripted calendar source: replies (in any letter case)
// and events that are over get none; a cancellation gets one that says so.
class ScriptedCalendar : public email::CalendarSource {
 public:
  std::vector<email::CalendarEvent> rows;
  Result<std::vector<email::CalendarEvent>> ListCalendarEventsBySourceEmails(const std::vector<std::string>&) override {
    return rows;
  }
  std::string OrganizerAddress(const std::string& stored) override {
    return ToLowerASCII(TrimSpace(stored));
  }
  std::string RuleLabel(const std::string&) override { return "weekly"; }
  std::pair<bool, std::string> Answerable(const std::string&, const email::CalendarEvent& ev) override {
    return ev.Location == "Hall" ? std::pair<bool, std::string>{false, "the organizer's own event"}
                                 : std::pair<bool, std::string>{true, ""};
  }
  Result<std::map<std::string, email::CalendarConflict>> ConflictsFor(const std::vector<int64_t>&,
                                                                      const std::vector<email::CalendarEvent>&,
                                                                      TimePoint) override {
    return std::map<std::string, email::CalendarConflict>{};
  }
};

TEST_F(LumbetReaderTest, TheInvitationCardOfAMessage) {
  db::TestMsg m;
  m.id = "invite";
  m.split_inbox_id = "calendar";
  Insert(m);
  auto cal = std::make_shared<ScriptedCalendar>();
  FakeClock clock(*ParseRFC3339("2026-12-19T12:00:00Z"));
  email::EmailService svc;
  svc.DB = db_;
  svc.Calendar = cal;
  svc.clock = &clock;
  email::CalendarEvent ev;
  ev.AccountID = account_;
  ev.ICalUID = "uid-7";
  ev.Summary = "Planning";
  ev.Start = "2026-12-21T09:30:00Z";
  ev.End = "2026-12-21T10:00:00Z";
  ev.Organizer = "mailto:Boss@Example.com";
  ev.Method = "REQUEST";
  ev.PartStat = "accepted";
  ev.SourceEmailID = "invite";

  struct Case {
    const char* name;
    std::function<void(email::CalendarEvent&)> change;
    std::string want;  // the card's JSON, "" for none
  } cases[] = {
      {"request", [](email::CalendarEvent&) {},
       R"({"accountId":ACCT,"icalUid":"uid-7","summary":"Planning","startUtc":"2026-12-21T09:30:00Z",)"
       R"("endUtc":"2026-12-21T10:00:00Z","organizer":"boss@example.com","scope":"event","answer":"ACCEPTED",)"
       R"("answerable":true})"},
      {"named organizer, own event, an occurrence",
       [](email::CalendarEvent& e) {
         e.OrganizerName = " Kim Boss ";
         e.Location = "Hall";
         e.RecurrenceID = "20261221T093000Z";
       },
       R"({"accountId":ACCT,"icalUid":"uid-7","recurrenceId":"20261221T093000Z","summary":"Planning",)"
       R"("location":"Hall","startUtc":"2026-12-21T09:30:00Z","endUtc":"2026-12-21T10:00:00Z",)"
       R"("organizer":"Kim Boss","scope":"occurrence","answer":"ACCEPTED","answerable":false,)"
       R"("reason":"the organizer's own event"})"},
      {"reply in lower case", [](email::CalendarEvent& e) { e.Method = "reply"; }, ""},
      // A cancellation says so and offers nothing to answer.
      {"cancel", [](email::CalendarEvent& e) { e.Method = "Cancel"; },
       R"({"accountId":ACCT,"icalUid":"uid-7","summary":"Planning","startUtc":"2026-12-21T09:30:00Z",)"
       R"("endUtc":"2026-12-21T10:00:00Z","organizer":"boss@example.com","scope":"event","answerable":false,)"
       R"("cancelled":true})"},
      {"cancelled row", [](email::CalendarEvent& e) { e.Cancelled = true; },
       R"({"accountId":ACCT,"icalUid":"uid-7","summary":"Planning","startUtc":"2026-12-21T09:30:00Z",)"
       R"("endUtc":"2026-12-21T10:00:00Z","organizer":"boss@example.com","scope":"event","answerable":false,)"
       R"("cancelled":true})"},
      {"over", [](email::CalendarEvent& e) {
         e.Start = "2026-12-18T09:00:00Z";
         e.End = "2026-12-18T10:00:00Z";
       }, ""},
  };
  for (const auto& c : cases) {
    email::CalendarEvent e = ev;
    c.change(e);
    cal->rows = {e};
    auto card = LumbetInvitationForEmail(&svc, &db(), "invite");
    if (c.want.empty()) {
      EXPECT_FALSE(card) << c.name;
      continue;
    }
    ASSERT_TRUE(card) << c.name;
    std::string want = c.want;
    want.replace(want.find("ACCT"), 4, std::to_string(account_));
    EXPECT_EQ(ToJSON(*card).dump(), want) << c.name;
  }
  cal->rows.clear();
  EXPECT_FALSE(LumbetInvitationForEmail(&svc, &db(), "invite"));
}

// A message without a card may still hold an invitation only while its
// calendar parts are to be read: never read, or read again after a failed
// read. Once read, what was found stands.
TEST_F(LumbetReaderTest, AMessageWithoutACardIsPendingOnlyUntilItsCalendarPartsAreRead) {
  const std::string ics_list = R"([{"filename":"invite.ics","mime_type":"text/calendar","size":300,"part_num":"2"}])";
  struct Case {
    const char* id;
    const char* tab;
    const char* attachments;  // nullptr: none
    const char* read;         // the parse record's state; nullptr: never read
    bool pending;
  } cases[] = {
      {"tab-unread", "calendar", nullptr, nullptr, true},
      {"ics-unread", "imbox", ics_list.c_str(), nullptr, true},
      {"read-failed", "calendar", nullptr, "error", true},
      {"parsed", "calendar", nullptr, "parsed", false},
      {"no-calendar-part", "calendar", nullptr, "unparseable", false},
      {"plain-mail", "imbox", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    db::TestMsg m;
    m.id = c.id;
    m.split_inbox_id = c.tab;
    Insert(m);
    if (c.attachments) {
      ASSERT_OK(db().Exec("UPDATE emails SET attachment_metadata = ? WHERE id = ?", {c.attachments, c.id}));
    }
    if (c.read) {
      ASSERT_OK(db::MarkCalendarPart(db(), c.id, account_, c.read, 0, ""));
    }
    EXPECT_EQ(LumbetInvitationPending(&db(), c.id), c.pending) << c.id;
  }
  EXPECT_FALSE(LumbetInvitationPending(&db(), "gone"));
}

}  // namespace
}  // namespace kestiva::services::lumbet

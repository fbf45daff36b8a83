/*
 * Runs approvals and dismissals through AgentActionService over a real test database, with
 * FakeCalendar standing in for the calendar so that each write shows up as a line of text. The
 * tests build a proposal, approve or dismiss it, then compare three things: the error or result,
 * the fake's recorded calls, and the rows left in the database. Stored answers are keyed by
 * proposal id, so a test that wants a fresh card from the shared helper must give it a new id.
 */
#include "core/services/agentactions/actions.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/base/assert_ok.h"
#include "core/db/open.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/agentactions/fake_calendar_test.h"

namespace kestiva::services::agentactions {
namespace {

// Holds one service wired to the fixture's database and to a fake calendar that the test can also
// read. The base SetUp has to run first, because the service takes its database from there.
class AgentActionsTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    cal_ = std::make_shared<FakeCalendar>();
    svc_.DB = db_;
    svc_.Calendar = cal_;
  }
  agenttools::ActionProposal Event(int guests) {
    agenttools::ActionProposal p;
    p.ID = "a1b2c3d4e5f60718";
    p.Tool = "event_create";
    p.Risk = "outward";
    p.GroupID = group_;
    p.Args.AccountEmail = "ME@example.com";
    p.Args.CalendarID = "primary";
    Json ev{{"summary", "Review"}, {"start", "2026-03-02T09:00:00Z"}, {"end", "2026-03-02T09:30:00Z"}};
    ev["attendees"] = Json::array();
    for (int i = 0; i < guests; ++i) ev["attendees"].push_back({{"email", "g" + std::to_string(i) + "@x.com"}});
    p.Args.Event = ev.dump();
    return p;
  }
  // Answers -1 when the query fails, so a broken query cannot pass for the zero rows that some
  // tests expect.
  int64_t Signals(const std::string& action) {
    db::Row r = db().QueryRow("SELECT COUNT(*) FROM agent_signals WHERE action = ?", {action});
    return r.ok() ? r.Int64(0) : -1;
  }
  std::shared_ptr<FakeCalendar> cal_;
  AgentActionService svc_;
};

TEST_F(AgentActionsTest, AnApprovedEventIsWrittenOnceAndRecorded) {
  agenttools::ActionProposal p = Event(0);
  Json ev = Json::parse(p.Args.Event);
  // The two guests differ only in case, so the event that reaches the calendar must carry one.
  ev["attendees"] = Json::array({{{"email", "A@x.com"}}, {{"email", "a@x.com"}}});
  p.Args.Event = ev.dump();
  auto got = svc_.Approve(p);
  ASSERT_OK(got);
  EXPECT_TRUE(got->OK);
  EXPECT_EQ(got->Say, "Event created.");
  // Comparing the whole list also shows that no other calendar call was made.
  EXPECT_EQ(cal_->calls, (std::vector<std::string>{"create " + std::to_string(account_)}));
  EXPECT_EQ(cal_->last_event["attendees"].size(), 1u) << "one guest, however spelled";
  db::Row sig = db().QueryRow("SELECT detail FROM agent_signals WHERE action = 'tool_accepted'");
  ASSERT_OK(sig.Err());
  // The stored detail holds the risk and the tool only; nothing of the event's title, times or
  // guests goes into the signal.
  EXPECT_EQ(sig.Text(0), R"({"risk":"outward","tool":"event_create"})");
  EXPECT_EQ(DumpJSON(ToJSON(*got)), R"({"ok":true,"tool":"event_create","say":"Event created.","event":{"did":"create )" +
                                        std::to_string(account_) + R"("}})");

  // The same id again is refused before the calendar is reached, and it adds no second signal.
  auto again = svc_.Approve(p);
  ASSERT_FALSE(again);
  EXPECT_EQ(cal_->calls.size(), 1u);
  EXPECT_EQ(Signals("tool_accepted"), 1);
}

// Two services over one database file, as two runs of the program (or two
// windows) see it: an approval made by one is refused by the other, also
// when both press at once; a failed approval can be made again, and a
// dismissed card is not carried out later.
TEST_F(AgentActionsTest, AnAnswerHoldsForEveryServiceOverTheDatabase) {
  // A second database object over the same directory shares nothing in memory with the first, so a
  // refusal here can come only from the stored answer.
  auto other_db = db::OpenMailDatabase(dir_.path());
  ASSERT_OK(other_db);
  auto other_cal = std::make_shared<FakeCalendar>();
  AgentActionService other;
  other.DB = *other_db;
  other.Calendar = other_cal;

  agenttools::ActionProposal p = Event(1);
  ASSERT_OK(svc_.Approve(p));
  auto again = other.Approve(p);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "this action was already carried out");
  EXPECT_TRUE(other_cal->calls.empty()) << "the guests are not invited a second time";
  auto kept = other.Decisions({p.ID, "unknown"});
  // Only answered ids get an entry. The size is checked before the lookups below, since operator[]
  // on a map would add a missing id.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[p.ID].State, "approved");
  EXPECT_EQ(kept[p.ID].Say, "Event created.");

  // Both at once: one of them writes the event.
  agenttools::ActionProposal q = Event(1);
  q.ID = "0f1e2d3c4b5a6978";
  Result<ActionResult> a, b;
  {
    // Each thread writes its own result and can reach only its own fake calendar; the join comes
    // before either result is read.
    std::thread t([&] { a = svc_.Approve(q); });
    b = other.Approve(q);
    t.join();
  }
  // Exactly one may succeed: two successes or two failures would both make the sides equal.
  EXPECT_NE(a.has_value(), b.has_value());
  // Which service wins is not fixed, so the calls are added up: one for p, already in cal_, and
  // one for q in either fake.
  EXPECT_EQ(cal_->calls.size() + other_cal->calls.size(), 2u) << "p once, q once";

  // A failure takes the approval back; the retry runs it.
  agenttools::ActionProposal r = Event(0);
  r.ID = "1111222233334444";
  // The fake still records a failing call, so this has to come after the count above. The text is
  // used up by one call.
  cal_->fail_next = "calendar: the provider refused the event";
  EXPECT_EQ(svc_.Approve(r).error().Message(), "calendar: the provider refused the event");
  EXPECT_TRUE(other.Decisions({r.ID}).empty());
  ASSERT_OK(other.Approve(r));

  agenttools::ActionProposal d = Event(0);
  d.ID = "5555666677778888";
  svc_.Dismiss(d);
  EXPECT_EQ(other.Approve(d).error().Message(), "this action was dismissed");
  EXPECT_EQ(other.Decisions({d.ID})[d.ID].State, "dismissed");
  (void)(*other_db)->Close();
}

// The page may edit or forge a card: approval checks it again.
TEST_F(AgentActionsTest, EditedOrForgedCardsAreCheckedAgain) {
  struct Case {
    const char* name;
    // Runs on a fresh Event(0) and may replace the whole proposal, id included.
    std::function<void(agenttools::ActionProposal&)> edit;
    const char* error;
  };
  const Case kCases[] = {
      {"21 guests", [&](agenttools::ActionProposal& p) { p = Event(21); }, "an event can invite at most 20 guests"},
      {"a guest that is not an address",
       [&](agenttools::ActionProposal& p) {
         p = Event(1);
         Json ev = Json::parse(p.Args.Event);
         // One string holding two addresses: taken as a single guest, it would invite a second
         // person unseen.
         ev["attendees"][0]["email"] = "boss@x.com, all@x.com";
         p.Args.Event = ev.dump();
       },
       "not an address: \"boss@x.com, all@x.com\""},
      {"a tool that is not a write tool", [&](agenttools::ActionProposal& p) { p.Tool = "delete_everything"; },
       "unknown action \"delete_everything\""},
      {"another account", [&](agenttools::ActionProposal& p) { p.Args.AccountEmail = "x@elsewhere.example"; },
       "the calendar account for this event is not here"},
      {"no mailbox", [&](agenttools::ActionProposal& p) { p.GroupID = 0; }, "the action names no mailbox"},
      {"a mailbox that is gone", [&](agenttools::ActionProposal& p) { p.GroupID = 999; },
       "the action's mailbox is not here"},
      {"no event", [&](agenttools::ActionProposal& p) { p.Args.Event.clear(); }, "the action carries no event"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    agenttools::ActionProposal p = Event(0);
    c.edit(p);
    // Set after the edit, which may have put the helper's fixed id back. With an id per case, an
    // answer stored for one case could not be the reason another is refused.
    p.ID = "card-" + std::to_string(++n);
    auto got = svc_.Approve(p);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }
  EXPECT_TRUE(cal_->calls.empty());
  EXPECT_EQ(Signals("tool_accepted"), 0);
  // A refused card can be corrected and approved.
  agenttools::ActionProposal fixed = Event(20);
  // The id of the 21-guest case. Its refusal must have left no stored approval, and exactly 20
  // guests must pass.
  fixed.ID = "card-1";
  ASSERT_OK(svc_.Approve(fixed));
}

TEST_F(AgentActionsTest, ProposalsFromElsewhereFindTheirMessageAndToDo) {
  Insert({.id = "local-1", .message_id = "<c2@example.com>"});
  agenttools::ActionProposal p;
  p.Tool = "task_add";
  p.GroupID = group_;
  // No message here has this row id, so the to-do can only be found through the Message-ID, which
  // leads to local-1.
  p.EmailID = "hub-row-9";
  p.MessageID = "<c2@example.com>";
  p.Args.Title = "Send the notice";
  ASSERT_OK(svc_.Approve(p));
  EXPECT_EQ(cal_->calls.back(), "task_add local-1 Send the notice");
  p.MessageID.clear();
  auto lost = svc_.Approve(p);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "the email for this action is not on this device");

  ASSERT_OK(db().Exec("INSERT INTO checklist_items (group_id, dedupe_key, uid, text, state, created_at, updated_at) "
                      "VALUES (?, 'k', 'uid-1', 'Renew', 'open', 'x', 'x')",
                      {group_}));
  int64_t task_id = db().QueryRow("SELECT id FROM checklist_items WHERE uid = 'uid-1'").Int64(0);
  agenttools::ActionProposal t;
  t.Tool = "task_schedule";
  t.GroupID = group_;
  t.Args.TaskUID = "uid-unknown";
  // The row number is valid on this device but the uid is not. The uid decides, as a row number
  // from another device could point at a different to-do.
  t.Args.TaskID = task_id;
  auto refused = svc_.Approve(t);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "that to-do is not here any more");
  t.Args.TaskUID = "uid-1";
  t.Args.TaskID = 0;
  ASSERT_OK(svc_.Approve(t));
  EXPECT_EQ(cal_->calls.back(), "schedule " + std::to_string(task_id));

  // p has lost its Message-ID by now, so the copies left unedited cannot be matched to a message
  // here, yet they are kept.
  std::vector<agenttools::ActionProposal> seven(7, p);
  seven[1].Tool = " ";
  seven[2].MessageID = "<c2@example.com>";
  seven[3].Args.TaskUID = "uid-1";
  auto moved = ReaddressActions(db_.get(), group_, seven);
  // The blank tool drops out, leaving six, and the list is cut to five. The entries after it move
  // up by one, so seven[2] is moved[1] and seven[3] is moved[2].
  ASSERT_EQ(moved.size(), 5u);
  EXPECT_EQ(moved[1].EmailID, "local-1");
  EXPECT_EQ(moved[2].Args.TaskID, task_id);
  for (const auto& m : moved) EXPECT_EQ(m.GroupID, group_);
}

// Approving needs the mailbox to exist, but a dismissal is recorded under the proposal's own group
// id, here 999, without it.
TEST_F(AgentActionsTest, DismissRecordsEvenForAMailboxThatIsGone) {
  agenttools::ActionProposal p = Event(0);
  p.GroupID = 999;
  svc_.Dismiss(p);
  db::Row sig = db().QueryRow("SELECT group_id, detail FROM agent_signals WHERE action = 'tool_dismissed'");
  ASSERT_OK(sig.Err());
  EXPECT_EQ(sig.Int64(0), 999);
  EXPECT_TRUE(cal_->calls.empty());
}

}  // namespace
}  // namespace kestiva::services::agentactions

// Proposed actions, work items and watches in the real window (see
// page_harness.h) over the program's assistant, work, watch and agent
// action services, the assistant's calendar tools, a model fake on loopback
// and a calendar that records its writes: an event the assistant proposes
// is approved from its card, a job started from a message reaches "done"
// with its report and card, and a watch added in the panel finds a message
// on "Check now" that then opens; approved free times fill a reply.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "core/agent/llm/llm.h"
#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/calendar/lists.h"
#include "core/db/open.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/services/agentactions/actions.h"
#include "core/services/agentactions/fake_calendar_test.h"
#include "core/services/agentactions/tools.h"
#include "core/services/agenttools/proposal.h"
#include "core/services/assistant/ask_service.h"
#include "core/services/watch/watch_service.h"
#include "core/services/work/work_service.h"
#include "desktop/bindings.h"
#include "desktop/frontend/e2e/page_harness.h"
#include "desktop/internal/shell/app.h"
#include "testing/fake_model/fake_model.h"

namespace kestiva {
namespace {

using pagetest::Eval;
using pagetest::StartPageOn;
using pagetest::WaitFor;

// The tests seed a database, give the fake model an answer for each phrase they expect in its
// requests, start the page on that database and poll the DOM with scripts until the wanted state
// shows. The services are globals because main binds them to the page, and each page start points
// them at the current test's database through main's wire function. A test that overrides a
// service therefore does so after StartPageOn, or the start would undo it. What was really carried
// out is read from the calls list of the calendar fake, which SetUp clears along with the model's
// rules.
std::unique_ptr<testing::FakeModelServer> g_model;
services::assistant::EmailAskService g_ask;
services::agentactions::AgentActionService g_actions;
std::shared_ptr<services::agentactions::FakeCalendar> g_calendar;
services::watch::WatchService g_watches;
// Held by plain pointer: main creates it before the page runs and the shutdown hook deletes it,
// while the other services are destroyed with the globals.
services::work::WorkService* g_work = nullptr;  // lives until the process ends
// The invitation cards of the tests' messages, by message id.
std::map<std::string, services::email::EmailInvitation> g_invitations;

using pagetest::Until;

// Cuts the real time to whole seconds, so the seeded rows carry timestamps with no fraction and
// count as mail that has just arrived.
std::string Now() { return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(RealClock().Now())); }

class AgentWorkPageTest : public db::ListsTest {
 protected:
  // The base fixture goes first because it prepares the database and account the tests write to.
  // The model and calendar fakes outlive a test, so the last test's rules and recorded calls have
  // to go, or the exact comparisons of the calls list would see them. g_invitations is not
  // cleared, so an entry stays for later tests and message ids in it should not be reused.
  void SetUp() override {
    db::ListsTest::SetUp();
    g_model->Reset();
    g_calendar->calls.clear();
  }
  // The account's primary calendar, which the account may write.
  void WritableCalendar() {
    // Write access is given twice, as the role on the calendar itself and as WriteGranted on the
    // account's state. The event test seeds both before the page starts.
    db::CalendarListEntry e;
    e.AccountID = account_;
    e.CalendarID = "primary";
    e.AccessRole = "owner";
    e.Provider = "google";
    e.Name = "Me";
    e.Primary = true;
    ASSERT_OK(db::ReplaceCalendarList(db(), account_, {e}));
    db::CalendarListAccount la;
    la.AccountID = account_;
    la.Provider = "google";
    la.State = "ok";
    la.WriteGranted = true;
    ASSERT_OK(db::PutCalendarListAccount(db(), la));
  }
  // Finds the place by its visible name and clicks the button around it; null makes Until try
  // again while the sidebar is still rendering. An ASSERT in a helper returns from the helper
  // alone, so after a failure here the calling test goes on and fails at its next step too.
  void Open(const std::string& place) {
    ASSERT_EQ(Until("const b = byText('.sidebar .place .name', " + pagetest::Quoted(place) +
                    "); return b ? click(b.closest('button')) : null;"),
              true);
  }
};

// The conversation takes three model turns: the question leads to free_slots, its result to
// event_create, and the note that a proposal was made to the closing answer. The card is checked
// before and after the approval, so the test shows both that proposing does nothing and that
// approving acts once.
TEST_F(AgentWorkPageTest, AnEventTheAssistantProposesIsCreatedOnApproval) {
  WritableCalendar();
  Put({.id = "intro", .message_id = std::string("<i@example.com>"), .thread_id = std::string("t-intro"),
       .subject = "Shall we meet?", .ts = Now()});
  // The rule's phrase need only be part of what is sent: the user types "Find us a time with Ann".
  // The slots come first because the event_create arguments below carry no time of their own, just
  // a slotIndex into this result.
  g_model->When("Find us a time", {.content = R"({"tool":{"name":"free_slots","args":{"count":9}}})"});
  // The same guest is given twice in different case. The card has to fold the two into one
  // lower-case address.
  g_model->When("TOOL free_slots RESULT",
                {.content = R"({"tool":{"name":"event_create","args":{"summary":"Intro call","slotIndex":1,)"
                            R"("attendees":["Ann@example.com","ann@example.com"]}}})"});
  g_model->When("PROPOSED (id", {.content = R"({"answer":"I proposed an intro call with Ann."})"});
  StartPageOn(db_, group_);
  Open("Assistant");
  ASSERT_EQ(Until(R"JS(
    const i = document.querySelector('.assistant-panel .ask-form input');
    if (!i) return null;
    type(i, 'Find us a time with Ann');
    return true;)JS"),
            true);
  ASSERT_EQ(Until("const b = document.querySelector('.assistant-panel .ask-form button[type=submit]');"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  // Yields null until the card is there, then its sentence and whether it carries a risk note,
  // both read in one script so that they belong to the same rendering.
  Json say = Until(R"JS(
    const c = document.querySelector('.assistant-panel .action-card[data-tool="event_create"]');
    return c ? [c.querySelector('.action-say').textContent, !!c.querySelector('.action-risk')] : null;)JS");
  ASSERT_TRUE(say.is_array()) << say;
  // The time in the middle of the sentence depends on the clock, so the sentence is checked in two
  // pieces. rfind with position 0 matches at the very start and nowhere else.
  EXPECT_EQ(say[0].get<std::string>().rfind("Create the event \xE2\x80\x9CIntro call\xE2\x80\x9D, ", 0), 0u) << say;
  EXPECT_NE(say[0].get<std::string>().find(", and invite ann@example.com."), std::string::npos) << say;
  EXPECT_EQ(say[1], true) << "a guest is invited: the card says others will see it";
  EXPECT_TRUE(g_calendar->calls.empty()) << "nothing happens before the approval";

  ASSERT_EQ(Until("const c = document.querySelector('.assistant-panel .action-card');"
                  "const b = c && byText('button', 'Approve', c); return b ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("const r = document.querySelector('.assistant-panel .action-card .action-result');"
                  "return r ? r.textContent : null;"),
            "Event created.");
  // Comparing the whole list, not just looking for the entry, also rules out a second create or
  // any other recorded write.
  EXPECT_EQ(g_calendar->calls, (std::vector<std::string>{"create " + std::to_string(account_)}));
  // The detail column is compared as text, so the JSON must keep this key order and have no
  // spaces.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_signals WHERE action = 'tool_accepted' AND "
                  "detail = '{\"risk\":\"outward\",\"tool\":\"event_create\"}'"),
            1);
  EXPECT_EQ(Until("const c = document.querySelector('.assistant-panel .action-card');"
                  "return c && !byText('button', 'Approve', c) ? true : null;"),
            true)
      << "an answered card cannot be approved again";
}

// "Which decisions are open?": the model lists the mail tagged decision
// and answers from what that listing gave it.
TEST_F(AgentWorkPageTest, TheAssistantListsTheMailCarryingATag) {
  // Two messages are stored and one is tagged below; "lunch" is the counterexample that must stay
  // out of the listing.
  Put({.id = "pick", .message_id = std::string("<pick@example.com>"), .thread_id = std::string("t-pick"),
       .sender = "ann@example.com", .sender_name = "Ann", .subject = "Pick the venue", .ts = Now()});
  Put({.id = "lunch", .message_id = std::string("<lunch@example.com>"), .thread_id = std::string("t-lunch"),
       .subject = "Lunch?", .ts = Now()});
  // The stored tag is "ai:decision" while the model asks for "decision", so the tool has to bridge
  // the two forms to find this row.
  ASSERT_OK(db().Exec("INSERT INTO classifications (email_id, family, tag, classified_at) "
                      "VALUES ('pick', 'ai', 'ai:decision', ?)",
                      {Now()}));
  g_model->When("Which decisions are open",
                {.content = R"({"tool":{"name":"emails_with_tag","args":{"tag":"decision"}}})"});
  // The answer marks a phrase as bold. Reading it back from a strong element further down shows
  // that the panel renders the markup instead of printing the asterisks.
  g_model->When("TOOL emails_with_tag RESULT", {.content = R"({"answer":"Ann asks you to **pick the venue**."})"});
  StartPageOn(db_, group_);
  Open("Assistant");
  ASSERT_EQ(Until(R"JS(
    const i = document.querySelector('.assistant-panel .ask-form input');
    if (!i) return null;
    type(i, 'Which decisions are open?');
    return true;)JS"),
            true);
  ASSERT_EQ(Until("const b = document.querySelector('.assistant-panel .ask-form button[type=submit]');"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("const a = document.querySelector('.assistant-panel .ask-answer strong');"
                  "return a ? a.textContent : null;"),
            "pick the venue");
  // What the tool gave the model: the tagged message, not the other one.
  std::string listing;
  // Searches the requests the fake received for the message that begins with the tool's result.
  // The prefix test passes over messages that merely mention the tool, and a later match replaces
  // an earlier one, so listing ends as the last result sent.
  for (const auto& r : g_model->Completions()) {
    const Json body = Json::parse(r.body);
    for (const Json& m : body["messages"]) {
      const std::string text = m.value("content", "");
      if (text.rfind("TOOL emails_with_tag RESULT", 0) == 0) listing = text;
    }
  }
  ASSERT_FALSE(listing.empty()) << "the model never got the tag listing";
  // The listing puts the message id before the subject, which gives the model an id it can pass to
  // other tools.
  EXPECT_NE(listing.find("emailId pick: Pick the venue"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("Lunch?"), std::string::npos) << listing;
}

// A mailbox with no model chosen: the assistant's answer says where one is
// chosen and takes the user there, not the back end's "no completer".
TEST_F(AgentWorkPageTest, WithoutAModelTheAssistantPointsToSettingsAI) {
  StartPageOn(db_, group_);
  // Set after the start, which wires the model back for the other tests.
  g_ask.CompleterFor = [](int64_t) { return std::shared_ptr<const agent::llm::Completer>(); };
  Open("Assistant");
  ASSERT_EQ(Until(R"JS(
    const i = document.querySelector('.assistant-panel .ask-form input');
    if (!i) return null;
    type(i, 'What is new?');
    return true;)JS"),
            true);
  ASSERT_EQ(Until("const b = document.querySelector('.assistant-panel .ask-form button[type=submit]');"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("const a = document.querySelector('.assistant-panel .ask-no-model p'); return a ? a.textContent : null;"),
            "The assistant needs an AI model for this mailbox. Choose one in Settings › AI.");
  // The answer is already on screen, so one read is enough. A script that fails gives null here,
  // which is not equal to false, so the check cannot pass by accident.
  EXPECT_EQ(Eval("return document.querySelector('.assistant-panel').textContent.includes('completer');").value_or(Json()),
            false);
  ASSERT_EQ(Until("const b = byText('.assistant-panel .ask-no-model button', 'Open Settings › AI');"
                  "return b ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("const h = document.querySelector('.settings-body h2'); return h ? h.textContent : null;"), "AI");
}

// An invitation the user already accepted from the reader: asked to accept
// it, the assistant is told so and proposes nothing to send.
TEST_F(AgentWorkPageTest, AnInvitationAlreadyAcceptedIsNotProposedAgain) {
  Put({.id = "inv-1", .message_id = std::string("<inv-1@example.com>"), .thread_id = std::string("t-inv"),
       .subject = "Invitation: Design review", .ts = Now()});
  services::email::EmailInvitation inv;
  inv.Summary = "Design review";
  // Three days ahead of the current hour, so the invitation lies in the future whenever the test
  // runs.
  inv.StartUTC = FormatRFC3339(std::chrono::floor<std::chrono::hours>(RealClock().Now()) + std::chrono::hours(72));
  inv.OrganizerEmail = "olga@example.com";
  inv.Answerable = true;
  // The stored answer is upper case and the model asks for "accepted", so the tool must see the
  // two as the same answer to refuse the repeat.
  inv.Answer = "ACCEPTED";
  // The lookup that main hands to the action tools reads this map by message id, so the key has to
  // equal the id given to Put and the emailId in the model's call.
  g_invitations["inv-1"] = inv;
  g_model->When("Accept the design review",
                {.content = R"({"tool":{"name":"rsvp","args":{"emailId":"inv-1","answer":"accepted"}}})"});
  // This phrase comes from the tool's refusal, not from the user. If the tool made a proposal
  // instead, the rule would not fire and the expected answer would not appear.
  g_model->When("you already accepted this invitation",
                {.content = R"({"answer":"You accepted the design review already."})"});
  StartPageOn(db_, group_);
  Open("Assistant");
  ASSERT_EQ(Until(R"JS(
    const i = document.querySelector('.assistant-panel .ask-form input');
    if (!i) return null;
    type(i, 'Accept the design review');
    return true;)JS"),
            true);
  ASSERT_EQ(Until("const b = document.querySelector('.assistant-panel .ask-form button[type=submit]');"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("const a = document.querySelector('.assistant-panel .ask-answer'); return a ? a.textContent : null;"),
            "You accepted the design review already.");
  // Counted after the answer is shown, when the turn is over; before that, zero cards would prove
  // nothing.
  EXPECT_EQ(Eval("return document.querySelectorAll('.assistant-panel .action-card').length;").value_or(Json()), 0);
}

// Approved free times go into a reply to the message; nothing is sent.
TEST_F(AgentWorkPageTest, ApprovedFreeTimesGoIntoAReplyThatIsNotSent) {
  Put({.id = "meet", .message_id = std::string("<m@example.com>"), .thread_id = std::string("t-meet"),
       .subject = "Meet next week?", .ts = Now()});
  // Asks for two times and gives no length; the "30 minutes" on the card below is therefore the
  // tool's own default.
  g_model->When("Offer Ann some times",
                {.content = R"({"tool":{"name":"reply_with_availability","args":{"emailId":"meet","count":2}}})"});
  g_model->When("PROPOSED (id", {.content = R"({"answer":"I put two free times into a reply."})"});
  StartPageOn(db_, group_);
  Open("Assistant");
  ASSERT_EQ(Until(R"JS(
    const i = document.querySelector('.assistant-panel .ask-form input');
    if (!i) return null;
    type(i, 'Offer Ann some times');
    return true;)JS"),
            true);
  ASSERT_EQ(Until("const b = document.querySelector('.assistant-panel .ask-form button[type=submit]');"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  Json say = Until("const c = document.querySelector('.action-card[data-tool=\"reply_with_availability\"]');"
                   "return c ? c.querySelector('.action-say').textContent : null;");
  EXPECT_EQ(say, "Put 2 free times (30 minutes) into a reply to \xE2\x80\x9CMeet next week?\xE2\x80\x9D. Nothing is sent.");
  ASSERT_EQ(Until("const c = document.querySelector('.action-card');"
                  "const b = c && byText('button', 'Approve', c); return b ? click(b) : null;"),
            true);
  // The setup holds no such sentence: it must come from carrying out the approved action, and the
  // page then has to open the composer with it. Since the composer may open some time after the
  // click, the script polls for the text.
  EXPECT_EQ(Until("const c = document.querySelector('.composer-body');"
                  "return c && c.textContent.includes('I am free on Tuesday at 10:00.') ? true : null;"),
            true);
  // One availability call for this message and no other entry: approving created no event and ran
  // once.
  EXPECT_EQ(g_calendar->calls, (std::vector<std::string>{"availability meet"}));
}

// The message is opened first so that the job form can refer to it. The job then runs on the work
// service's own worker, and the test follows it through the page until it is done.
TEST_F(AgentWorkPageTest, AJobFromTheOpenMessageReachesDoneWithItsReport) {
  Put({.id = "bill", .message_id = std::string("<b@example.com>"), .thread_id = std::string("t-bill"),
       .subject = "Invoice 42", .ts = Now()});
  ASSERT_OK(db().Exec("INSERT INTO email_bodies (email_id, content) VALUES ('bill', 'Please pay invoice 42 by Friday.')"));
  // A job ends with a "report" key where the assistant's conversation ends with "answer". The tool
  // call comes first, so the finished job has both a report and a card.
  g_model->When("THE JOB", {.content = R"({"tool":{"name":"task_add_note","args":{"text":"Pay invoice 42"}}})"});
  g_model->When("PROPOSED (id", {.content = R"({"report":"The invoice is **due Friday**; a to-do is proposed."})"});
  StartPageOn(db_, group_);
  ASSERT_EQ(WaitFor(pagetest::kRowBy + "const r = rowBy('Invoice 42'); if (!r) return null; r.click(); return true;"),
            true);
  ASSERT_EQ(Until("const h = document.querySelector('.reader .title-row h2'); return h ? h.textContent : null;"),
            "Invoice 42");
  Open("Work");
  // Waits for the line naming the open message as well as for the input. Submitting before it
  // shows could start a job tied to no message, and the source_email_id check at the end would
  // fail.
  ASSERT_EQ(Until(R"JS(
    const i = document.querySelector('.work-panel .work-form input');
    if (!i || !document.querySelector('.work-panel .work-about')) return null;
    type(i, 'What do I owe and when?');
    return true;)JS"),
            true);
  ASSERT_EQ(Until("const b = document.querySelector('.work-panel .work-form button[type=submit]');"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  // Selecting on the done status makes the poll wait for the worker, and requiring the card keeps
  // it from reading an item that is half drawn. The four texts then come from one moment.
  Json done = Until(R"JS(
    const w = document.querySelector('.work-panel .work-item[data-status="done"]');
    const card = w && w.querySelector('.action-card .action-say');
    return card ? [w.querySelector('.work-title').textContent, w.querySelector('.work-status').textContent,
                   w.querySelector('.work-report strong').textContent, card.textContent] : null;)JS");
  ASSERT_TRUE(done.is_array()) << done;
  // The title is the message's subject, not the question typed into the form.
  EXPECT_EQ(done[0], "Invoice 42");
  EXPECT_EQ(done[1], "Done");
  EXPECT_EQ(done[2], "due Friday");
  EXPECT_EQ(done[3], "Add the to-do \xE2\x80\x9CPay invoice 42\xE2\x80\x9D to this week.");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM work_items WHERE status = 'done' AND source_email_id = 'bill'"), 1);
}

// A job's card approved once stays approved: after the page starts again
// the card shows what was done and offers no Approve, and another service
// over the same database file (the next run of the program) refuses it.
TEST_F(AgentWorkPageTest, AnApprovedCardIsCarriedOutOnceAcrossRestarts) {
  // The proposal is built by hand and used twice: stored in the work item for the page to show,
  // and later given straight to a second service. Both uses carry the same ID, so they are the
  // same action.
  services::agenttools::ActionProposal p;
  p.ID = "9a8b7c6d5e4f3021";
  p.Tool = "task_add_note";
  p.Say = "Add the to-do \xE2\x80\x9CPay invoice 42\xE2\x80\x9D to this week.";
  p.Risk = "low";
  p.GroupID = group_;
  p.Args.Text = "Pay invoice 42";
  // The item is inserted as already done, so neither a worker nor the model takes part and the
  // test is about the card alone.
  ASSERT_OK(db().Exec(
      "INSERT INTO work_items (group_id, title, prompt, status, report, actions_json, created_at, updated_at) "
      "VALUES (?, 'Invoice 42', 'What do I owe?', 'done', 'Pay it by Friday.', ?, ?, ?)",
      {group_, services::agenttools::ActionProposalsJSON({p}), Now(), Now()}));
  // Ends by declaring c, which may be null; each script below goes on from there and has to allow
  // for that.
  const std::string card = "const c = document.querySelector('.work-panel .work-item[data-status=\"done\"] .action-card');";
  StartPageOn(db_, group_);
  Open("Work");
  ASSERT_EQ(Until(card + "const b = c && byText('button', 'Approve', c); return b ? click(b) : null;"), true);
  EXPECT_EQ(Until(card + "const r = c?.querySelector('.action-result'); return r ? r.textContent : null;"),
            "To-do added.");
  // To-dos are recorded by the same fake as calendar writes, so this list covers the card's action
  // too.
  EXPECT_EQ(g_calendar->calls, (std::vector<std::string>{"task_add_note Pay invoice 42"}));

  // The page is new but g_actions is the same object, so this step shows what the page displays
  // after a start. That the mark lives in the database is shown by the separate service further
  // down.
  StartPageOn(db_, group_);
  Open("Work");
  Json shown = Until(card + "const r = c?.querySelector('.action-result');"
                            "return r ? [r.textContent, !!byText('button', 'Approve', c), c.dataset.state] : null;");
  EXPECT_EQ(shown, Json({"To-do added.", false, "approved"}));

  // Opens the same directory a second time, as the program's next run would. The new service
  // shares the calendar fake, so a repeated to-do would show up as a second entry in calls.
  auto next_run = db::OpenMailDatabase(dir_.path());
  ASSERT_OK(next_run);
  services::agentactions::AgentActionService again;
  again.DB = *next_run;
  again.Calendar = g_calendar;
  // Receives the original proposal, which says nothing of the earlier approval, so the refusal has
  // to come from what the first service stored.
  auto refused = again.Approve(p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "this action was already carried out");
  EXPECT_EQ(g_calendar->calls.size(), 1u) << "the to-do was added once";
  (void)(*next_run)->Close();
}

// The watch service is given a database and no model in main, so the finding comes from matching
// words: "contract" and "signed" both occur in the body, though not side by side.
TEST_F(AgentWorkPageTest, AWatchFindsAMessageOnCheckNowThatOpens) {
  Put({.id = "deal", .message_id = std::string("<d@example.com>"), .thread_id = std::string("t-deal"),
       .subject = "We signed", .ts = Now()});
  ASSERT_OK(db().Exec("INSERT INTO email_bodies (email_id, content) VALUES ('deal', 'The contract was signed today.')"));
  StartPageOn(db_, group_);
  Open("Watches");
  ASSERT_EQ(Until(R"JS(
    const i = document.querySelector('.watches-panel .watch-form input');
    if (!i) return null;
    type(i, 'contract signed');
    return true;)JS"),
            true);
  ASSERT_EQ(Until("const b = document.querySelector('.watches-panel .watch-form button[type=submit]');"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  // The form's click returns before the watch is saved. Without this wait, "Check now" could run
  // with no watch stored and find nothing.
  ASSERT_TRUE(pagetest::Settles("the watch stored", [&] { return Count("SELECT COUNT(*) FROM watch_prompts"); }, 1));
  ASSERT_EQ(Until("const b = byText('.watches-panel button', 'Check now'); return b ? click(b) : null;"), true);
  Json found = Until("const f = document.querySelector('.watches-panel .watch-finding .finding-open');"
                     "return f ? f.textContent : null;");
  EXPECT_EQ(found, "mentions contract, signed");
  ASSERT_EQ(Until("const f = document.querySelector('.watches-panel .finding-open'); return f ? click(f) : null;"), true);
  EXPECT_EQ(Until("const h = document.querySelector('.reader .title-row h2'); return h ? h.textContent : null;"),
            "We signed");
}

}  // namespace
}  // namespace kestiva

// The order matters: the fake model must listen before the client can take its address, and the
// tools and the work service must exist before the page binds them.
int main(int argc, char** argv) {
  using namespace kestiva;
  ::testing::InitGoogleTest(&argc, argv);
  auto model = kestiva::testing::FakeModelServer::Start();
  if (!model) {
    std::fprintf(stderr, "fake model: %s\n", model.error().Message().c_str());
    return 1;
  }
  g_model = std::move(*model);
  auto client = std::make_shared<agent::llm::OpenAICompatible>();
  client->BaseURL = g_model->BaseURL();
  client->Model = "page-model";
  std::shared_ptr<const agent::llm::Completer> completer = client;
  g_calendar = std::make_shared<services::agentactions::FakeCalendar>();
  services::agentactions::ActionToolDeps deps;
  // Looks in the map at the time of the call, so a test may add an invitation long after the tools
  // were registered. A message without an entry has no invitation.
  deps.Invitation = [](const std::string& id) -> std::optional<services::email::EmailInvitation> {
    auto it = g_invitations.find(id);
    if (it == g_invitations.end()) return std::nullopt;
    return it->second;
  };
  // Registers in the default registry, which the whole process shares, so it is done once here and
  // not in a fixture.
  services::agentactions::RegisterActionTools(services::agenttools::ToolRegistry::Default(), deps);
  // An event raised while no app is running is dropped, since there is no page to receive it.
  auto emit = [](const std::string& name, const Json& payload) {
    if (pagetest::g_app) pagetest::g_app->Emit(name, DumpJSON(payload));
  };
  g_work = new services::work::WorkService();
  // Runs at binding and again whenever the page moves to another database. Every service with a
  // store has to be repointed here; one left out would go on reading the previous test's data. It
  // also puts back the completer that a test may have replaced.
  auto wire = [completer, emit](const std::shared_ptr<db::Database>& database) {
    g_ask.DB = database;
    g_ask.CompleterFor = [completer](int64_t) { return completer; };
    g_actions.DB = database;
    g_actions.Calendar = g_calendar;
    g_watches.DB = database;
    // Set while its workers wait: they read the store only after a job is added.
    g_work->DB = database;
    g_work->CompleterFor = g_ask.CompleterFor;
    g_work->Emit = emit;
  };
  pagetest::PageExtras extras;
  // Wires before handing out the pointers, so the page never sees a service without a database.
  // The page gets plain pointers, which means the services must outlive it.
  extras.bind = [wire](desktop::BoundServices& bound, const std::shared_ptr<db::Database>& initial) {
    wire(initial);
    bound.ask = &g_ask;
    bound.agent_actions = &g_actions;
    bound.watches = &g_watches;
    bound.work = g_work;
  };
  extras.use_database = wire;
  extras.shutdown = [] { delete g_work; };
  int rc = pagetest::RunPageTests("frontend_agentwork_test", std::move(extras));
  // Stops the fake after the run, when no service asks it for anything more, instead of leaving it
  // to the destruction of globals.
  g_model.reset();
  return rc;
}

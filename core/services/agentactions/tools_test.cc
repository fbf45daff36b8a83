// The calendar and to-do tools through the dispatcher, as the model calls
// them: a free slot proposed as an event and approved, the write tools'
// refusals and sentences, the read tools' bounds, free/busy through the
// hub, and to-dos made by an approval marked as the assistant's.
#include "core/services/agentactions/tools.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/checklist/checklist.h"
#include "core/services/agentactions/actions.h"
#include "core/services/agentactions/calendar_tools.h"
#include "core/services/agentactions/fake_calendar_test.h"
#include "core/services/agentactions/tool_host.h"
#include "core/services/calendar/fixture_test.h"
#include "core/services/calendar/service.h"
#include "core/services/calendar/working_hours.h"

namespace kestiva::services::agentactions {
namespace {

using agenttools::agentToolRun;

// Monday 2 March 2026, 08:00 in Berlin.
const TimePoint kMonday = *ParseRFC3339("2026-03-02T07:00:00Z");

// Fixture that registers the tools against a clock stopped at kMonday. The dependencies capture
// this, so a test steers them through write_on_ and invitations_ even after registration.
class ActionToolsTest : public calendar::testing::HubCalendarTest {
 protected:
  // The base set-up has to run first, because Calendars below needs account_. The local deps ends
  // with this method, so what the tools need later has to be copied out of it.
  void SetUp() override {
    HubCalendarTest::SetUp();
    ActionToolDeps deps;
    // Reads write_on_ when a tool asks, not when the tools are registered, so the refusal table
    // can switch editing off for a single row.
    deps.WriteEnabled = [this] { return write_on_; };
    // Looks the invitation up by message id. An id without an entry gives nullopt, which the tools
    // report as an email that carries no invitation.
    deps.Invitation = [this](const std::string& id) -> std::optional<email::EmailInvitation> {
      auto it = invitations_.find(id);
      if (it == invitations_.end()) return std::nullopt;
      return it->second;
    };
    // Berlin is fixed here and again in Run, so the labels the tests expect, such as CET and 4:00
    // PM for 15:00Z, follow from the test data.
    deps.Zones = [] { return calendar::CalendarZones{std::nullopt, *tz::Load("Europe/Berlin")}; };
    RegisterActionTools(registry_, deps);
    Calendars(account_, {{"primary", "owner"}});
  }
  // Builds a fresh run with no proposals and no listed slots. The run points at clock_ and
  // registry_ and so must not outlive the fixture. A non-empty focus is the message the tools use
  // when the arguments name none.
  std::unique_ptr<agentToolRun> Run(const std::string& focus = "") {
    agenttools::ToolEnvDeps d;
    d.clock = &clock_;
    agenttools::ToolEnv env = agenttools::newToolEnv(db_.get(), group_, focus, "Europe/Berlin", d);
    env.Registry = &registry_;
    env.Host = host_;
    return std::make_unique<agentToolRun>(std::move(env), 8);
  }
  // Sends one tool call through the dispatcher and returns the text the model would read. A
  // refusal or an unknown tool name still counts as handled; the difference shows in the text.
  static std::string Call(agentToolRun& run, const std::string& name, const std::string& args) {
    agenttools::agentToolCall call{false, name, args};
    auto [text, handled] = run.dispatchAgentAction(Context(), nullptr, &call);
    EXPECT_TRUE(handled);
    return text;
  }
  // Adds a to-do in the week of kMonday and returns its id. A failed insert fails the test and
  // returns 0, an id the to-do tools refuse. Both the result and the optional inside it must hold
  // a value.
  int64_t Task(const std::string& text, const std::string& state = "open") {
    db::ChecklistItem t;
    t.UID = db::NewChecklistUID();
    t.Text = text;
    t.State = state;
    t.WeekOf = "2026-03-02";
    auto got = db::AddManualChecklistTask(db(), group_, t);
    EXPECT_TRUE(got && *got);
    return got && *got ? (*got)->ID : 0;
  }

  FakeClock clock_{kMonday};
  agenttools::ToolRegistry registry_;
  // Null unless a test sets it before calling Run, which copies it into the environment. With no
  // host the free_busy tool is missing from the list.
  std::shared_ptr<agenttools::AgentToolHost> host_;
  bool write_on_ = true;
  std::map<std::string, email::EmailInvitation> invitations_;
};

// Follows one event from the slot list through the proposal to the approval, then checks that
// neither a repeated nor an oversized approval reaches the calendar.
TEST_F(ActionToolsTest, AFreeSlotBecomesOneOutwardEventThatIsApprovedOnce) {
  auto run = Run();
  // Asks for more slots than the tool gives, so the cap of five shows both in the text and in the
  // stored list.
  std::string slots = Call(*run, "free_slots", R"({"count":9})");
  ASSERT_NE(slots.find("slotIndex 5: "), std::string::npos) << slots;
  EXPECT_EQ(slots.find("slotIndex 6: "), std::string::npos) << "a count of 9 lists at most 5";
  // This JSON is what event_create reads its slotIndex from, so the chosen slot can be compared
  // with the event made from it.
  auto listed = Json::parse(run->env().slots);
  ASSERT_EQ(listed.size(), 5u);

  // The two spellings are one guest after lower-casing. Having a guest is also what turns the risk
  // from the registered low into outward.
  std::string text = Call(*run, "event_create",
                          R"({"summary":"Intro call","slotIndex":1,"attendees":["A@x.com","a@x.com"]})");
  ASSERT_EQ(text.rfind("PROPOSED (id ", 0), 0u) << text;
  ASSERT_EQ(run->proposals().size(), 1u);
  // A reference into the run's own list, so run has to stay alive for as long as p is used, down
  // to the approvals at the end.
  const agenttools::ActionProposal& p = run->proposals()[0];
  EXPECT_EQ(p.Tool, "event_create");
  EXPECT_EQ(p.Risk, "outward");
  EXPECT_EQ(p.GroupID, group_);
  EXPECT_EQ(p.Args.AccountEmail, "me@example.com");
  EXPECT_EQ(p.Args.CalendarID, "primary");
  Json ev = Json::parse(p.Args.Event);
  EXPECT_EQ(ev["attendees"], Json::parse(R"([{"email":"a@x.com","name":""}])"));
  // slotIndex counts from 1, so index 1 is listed[0]. Both sides are parsed, so the test compares
  // instants and not the way they are written.
  EXPECT_EQ(*ParseRFC3339(ev["start"].get<std::string>()), *ParseRFC3339(listed[0]["start"].get<std::string>()));
  EXPECT_EQ(ev["timeZone"], "Europe/Berlin");
  // The slot's own label is the reply's wording; the proposal's is the
  // tool's: weekday, day, a range without the end's day, and the zone.
  EXPECT_EQ(p.Say.rfind("Create the event \xE2\x80\x9CIntro call\xE2\x80\x9D, ", 0), 0u) << p.Say;
  // The range is followed by the zone and then the guests in their lower-cased form, which is the
  // spelling the invitation goes to.
  EXPECT_NE(p.Say.find(" CET, and invite a@x.com."), std::string::npos) << p.Say;

  // The same event again is the same proposal.
  EXPECT_EQ(Call(*run, "event_create", R"({"summary":"Intro call","slotIndex":1,"attendees":["a@x.com"]})")
                .rfind("PROPOSED already (id " + p.ID, 0),
            0u);

  // The fake records the calls it gets, so the test can count what an approval really asked of the
  // calendar.
  auto fake = std::make_shared<FakeCalendar>();
  AgentActionService svc;
  svc.DB = db_;
  svc.Calendar = fake;
  auto done = svc.Approve(p);
  ASSERT_OK(done);
  EXPECT_EQ(done->Say, "Event created.");
  // The proposal names the account by its address, while the recorded call carries account_. The
  // approval therefore has to turn the address back into the local account.
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"create " + std::to_string(account_)}));
  // The signal holds the risk and the tool name and no title, guest or time. The comparison is
  // with the exact text, so an added field would fail here.
  db::Row sig = db().QueryRow("SELECT detail FROM agent_signals WHERE action = 'tool_accepted'");
  ASSERT_OK(sig.Err());
  EXPECT_EQ(sig.Text(0), R"({"risk":"outward","tool":"event_create"})");
  // A proposal that was carried out once is refused the second time, so a repeated tap cannot
  // create a second event.
  EXPECT_FALSE(svc.Approve(p));
  agenttools::ActionProposal edited = p;
  // The new ID matters: under the old one the refusal could come from the repeat and would prove
  // nothing about the guest limit.
  edited.ID = "edited";
  Json many = Json::parse(p.Args.Event);
  many["attendees"] = Json::array();
  // Makes g0 to g20, which is 21 guests, one over the limit. The approval has to count again,
  // because the arguments may differ from what the tool proposed.
  for (int i = 0; i < 21; ++i) many["attendees"].push_back({{"email", "g" + std::to_string(i) + "@x.com"}});
  edited.Args.Event = many.dump();
  EXPECT_FALSE(svc.Approve(edited));
  // Still the one call from the first approval, so both refusals came before the calendar was
  // asked.
  EXPECT_EQ(fake->calls.size(), 1u);
}

// Runs each write tool call against the refusal it should give, with a few accepted rows that mark
// the near side of a limit.
TEST_F(ActionToolsTest, WriteToolsRefuseWhatTheyCannotPropose) {
  // One to-do can serve several rows because proposing does not change it: it is still open when
  // the row that asks for open is refused.
  int64_t open = Task("Call the bank");
  std::string guests21 = "[";
  // Builds JSON text by hand with g0 to g20; the comma goes in front of each entry but the first.
  for (int i = 0; i < 21; ++i) guests21 += (i ? ",\"g" : "\"g") + std::to_string(i) + "@x.com\"";
  guests21 += "]";
  std::string guests25 = "[";  // 20 people, five of them twice
  // Entries 0 to 19 are g0 to g19 and entries 20 to 24 are G0 to G4. They are the same people
  // after lower-casing, so 25 entries leave exactly 20 guests.
  for (int i = 0; i < 25; ++i) guests25 += (i ? ",\"" : "\"") + std::string(i >= 20 ? "G" : "g") + std::to_string(i % 20) + "@x.com\"";
  guests25 += "]";
  struct Case {
    const char* tool;
    std::string args;
    std::string refusal;  // "" when it is proposed
    bool write_on = true;
  };
  // Refusals are matched as beginnings, so a row may stop where the rest is the decoder's own
  // wording. The lengths 3 and 481 are refused, while 480 is the last one accepted.
  const Case kCases[] = {
      {"event_create", R"({"summary":"X","slotIndex":1})",
       "call free_slots first, then pass one of its numbers as slotIndex"},
      {"event_create", R"({"summary":"X","when":"Tuesday 3pm","durationMin":3})", "durationMin must be between 5 and 480"},
      {"event_create", R"({"summary":"X","when":"Tuesday 3pm","durationMin":481})", "durationMin must be between 5 and 480"},
      {"event_create", R"({"summary":"X","when":"Tuesday 3pm","durationMin":480})", ""},
      {"event_create", R"({"summary":"X","when":"Tuesday"})",
       "\"Tuesday\" has no time of day; say it like \"Tuesday 3pm\", or use a slotIndex from free_slots"},
      {"event_create", R"({"summary":"X","when":"Tuesday 3pm","attendees":)" + guests21 + "}", "at most 20 guests"},
      {"event_create", R"({"summary":"X","when":"Tuesday 3pm","attendees":)" + guests25 + "}", ""},
      {"event_create", R"({"summary":"X","when":"Tuesday 3pm","attendees":["boss@x.com, all@x.com"]})",
       "\"boss@x.com, all@x.com\" is not an email address"},
      {"event_create", R"({"summary":" "})", "give the event a summary (its title)"},
      {"event_create", R"({"summary":"X","when":"Tuesday 3pm"})", "calendar editing is not turned on", false},
      {"event_create", R"({"summary":"X","when":"Tuesday 3pm","durationMin":"long"})",
       "the args are not valid for this tool ("},
      {"event_update", R"({"eventId":"nope","fields":{"summary":"Y"}})",
       "Kestiva cannot edit this event (not found, or the user does not organize it)"},
      {"task_set_state", R"({"taskId":)" + std::to_string(open) + R"(,"state":"later"})",
       "state must be done, open or dismissed"},
      {"task_set_state", R"({"taskId":)" + std::to_string(open) + R"(,"state":"open"})", "the to-do is already open"},
      {"task_set_state", R"({"taskId":0,"state":"done"})", "give a taskId from tasks_week"},
      {"task_set_state", R"({"taskId":99999,"state":"done"})", "there is no such to-do in this mailbox"},
      {"task_add_note", R"({"text":"  "})", "give the to-do a text"},
      {"working_hours_set", R"({"workingHours":{"days":[{"day":1,"on":true,"start":"09:00","end":"17:00"}],"timeZone":"Local"}})",
       "\"Local\" is not a time zone name"},
      {"working_hours_set", R"({})", "give workingHours with its days (see working_hours_get)"},
      {"rsvp", R"({"answer":"sure","emailId":"m1"})", "answer must be accepted, tentative or declined"},
  };
  for (const Case& c : kCases) {
    // Set again for each row, so the row that turns editing off does not affect those after it.
    write_on_ = c.write_on;
    // With a run of its own, a row cannot find slots or proposals left by an earlier one; the
    // first row depends on there being no slots.
    auto run = Run();
    std::string text = Call(*run, c.tool, c.args);
    if (c.refusal.empty()) {
      EXPECT_EQ(text.rfind("PROPOSED (id ", 0), 0u) << c.tool << " " << c.args << ": " << text;
      // Among the accepted rows only the one with repeated guests has attendees, and its 25
      // entries must have become 20.
      if (std::string(c.tool) == "event_create" && c.args.find("attendees") != std::string::npos) {
        EXPECT_EQ(Json::parse(run->proposals()[0].Args.Event)["attendees"].size(), 20u);
      }
    } else {
      EXPECT_EQ(text.rfind(std::string("TOOL ") + c.tool + " could not be proposed: " + c.refusal, 0), 0u)
          << c.args << ": " << text;
      // A refusal has to leave nothing behind that the user could still approve.
      EXPECT_TRUE(run->proposals().empty());
    }
  }
}

// Checks the exact sentence the user reads before approving, then the fields that the approval
// works from.
TEST_F(ActionToolsTest, WriteToolsSayWhatTheyPropose) {
  int64_t bank = Task("Call the bank");
  // The reply prefix and the mixed-case sender are there on purpose: the sentence shows the
  // subject without "Re:", and the proposal carries the sender in lower case.
  Insert({.id = "m1", .message_id = "<m1@x.example>", .subject = "Re: Quarterly numbers", .sender = "Ann@X.example"});
  // The event has no end, which lets the update below show that it counts as 30 minutes long.
  db::CalendarEvent e = db::Timed("sync-1", "2026-03-03T09:00:00Z", std::nullopt, account_);
  db::APICalendarRow row = db::Provider(e, "primary", "ev-1");
  row.Event.Summary = "Weekly sync";
  row.Event.Location = "Room 4";
  // The update tool's refusal names events the user does not organize, so this one is marked as
  // the user's own.
  row.OrganizerSelf = true;
  PutAPI({row});
  email::EmailInvitation inv;
  inv.Summary = "Design review";
  inv.StartUTC = "2026-03-05T15:00:00Z";
  inv.OrganizerEmail = "team@x.example";
  // Without this flag the rsvp row would be refused before a sentence is made.
  inv.Answerable = true;
  invitations_["m1"] = inv;

  const char* q = "\xE2\x80\x9C";
  const char* u = "\xE2\x80\x9D";
  struct Case {
    const char* tool;
    std::string args;
    std::string say;
  };
  // Literals are split after the dash because a hex escape takes in the hex digits that follow:
  // "\x93" directly before 3:30 would be read as a longer escape. In the working hours row only
  // days 1 and 5 are sent, and Tuesday to Thursday appear with their defaults.
  const Case kCases[] = {
      {"task_set_state", R"({"taskId":)" + std::to_string(bank) + R"(,"state":"DONE "})",
       std::string("Check off the to-do ") + q + "Call the bank" + u + "."},
      {"task_add_note", R"({"text":"Renew the passport"})",
       std::string("Add the to-do ") + q + "Renew the passport" + u + " to this week."},
      {"task_add_note", R"({"text":"Renew the passport","weekOf":"next week"})",
       std::string("Add the to-do ") + q + "Renew the passport" + u + " to the week of Mon, Mar 9."},
      {"task_suggest_dismiss", R"({"emailId":"m1"})",
       std::string("Stop offering a to-do for ") + q + "Quarterly numbers" + u + "."},
      {"rsvp", R"({"emailId":"m1","answer":"Maybe"})",
       std::string("Answer Maybe to the invitation ") + q + "Design review" + u + " on Thu, Mar 5, 4:00 PM (team@x.example is told)."},
      {"task_schedule", R"({"taskId":)" + std::to_string(bank) + R"(,"when":"Tuesday 3pm"})",
       std::string("Put the to-do ") + q + "Call the bank" + u + " on the calendar, Tue, Mar 3, 3:00\xE2\x80\x93" "3:30 PM CET."},
      {"event_create", R"({"summary":"Offsite","allDay":true,"when":"2026-03-09","endWhen":"2026-03-11"})",
       std::string("Create the event ") + q + "Offsite" + u + ", Mon, Mar 9 to Wed, Mar 11 (all day)."},
      {"event_update", R"({"eventId":"ev-1","fields":{"location":"","durationMin":45}})",
       std::string("Change the event ") + q + "Weekly sync" + u + ": set the place to " + q + u + ", make it 45 minutes."},
      {"working_hours_set",
       R"({"workingHours":{"days":[{"day":1,"on":true,"start":"09:00","end":"17:00"},{"day":5,"on":true,"start":"10:00","end":"16:00"}],"timeZone":"Europe/Berlin","meetingMinutes":30}})",
       "Set the working hours to Mon 09:00\xE2\x80\x93" "17:00, Tue 09:00\xE2\x80\x93" "17:00, Wed 09:00\xE2\x80\x93" "17:00, "
       "Thu 09:00\xE2\x80\x93" "17:00, Fri 10:00\xE2\x80\x93" "16:00 (Europe/Berlin), meetings 30 minutes."},
  };
  for (const Case& c : kCases) {
    // A run per row keeps the expected count at exactly one proposal.
    auto run = Run();
    std::string text = Call(*run, c.tool, c.args);
    ASSERT_EQ(run->proposals().size(), 1u) << c.tool << ": " << text;
    EXPECT_EQ(run->proposals()[0].Say, c.say) << c.tool;
  }
  // The event's change keeps its guests and its notes unless told.
  auto run = Run();
  // Changes only the length, so the start and the notes have to come from the stored event.
  Call(*run, "event_update", R"({"eventId":"ev-1","fields":{"durationMin":45}})");
  ASSERT_EQ(run->proposals().size(), 1u);
  Json ev = Json::parse(run->proposals()[0].Args.Event);
  EXPECT_EQ(ev["end"], "2026-03-03T09:45:00Z") << "a missing end counts as 30 minutes, then 45";
  // The flag tells the hub side to leave the notes alone; it turns false only when the call
  // changes the description.
  EXPECT_EQ(ev["keepDescription"], true);
  EXPECT_EQ(run->proposals()[0].Args.EventID, "ev-1");
  // The message's proposal carries what finds it on another device.
  auto dismiss = Run();
  Call(*dismiss, "task_suggest_dismiss", R"({"emailId":"m1"})");
  EXPECT_EQ(dismiss->proposals()[0].MessageID, "<m1@x.example>");
  EXPECT_EQ(dismiss->proposals()[0].Sender, "ann@x.example");
}

// An invitation the user already answered: the same answer is not proposed
// again (the organizer would get a second reply); another one says it
// changes the earlier answer.
TEST_F(ActionToolsTest, AnAnsweredInvitationIsNotAnsweredTheSameWayAgain) {
  Insert({.id = "m1", .message_id = "<m1@x.example>", .subject = "Design review"});
  email::EmailInvitation inv;
  inv.Summary = "Design review";
  inv.OrganizerEmail = "team@x.example";
  inv.Answerable = true;
  // Upper case on purpose: the stored answer is lower-cased before it is compared, and "yes" has
  // to come out as the same "accepted".
  inv.Answer = "ACCEPTED";
  invitations_["m1"] = inv;
  const char* q = "\xE2\x80\x9C";
  const char* u = "\xE2\x80\x9D";
  struct Case {
    std::string answer, refusal, say;
  } cases[] = {
      {"yes", "you already accepted this invitation; there is nothing to send", ""},
      {"declined", "", std::string("Change your answer (accepted) and decline the invitation ") + q + "Design review" + u +
                           " (team@x.example is told)."},
  };
  // No start time is set on the invitation, so the expected sentence goes from the title straight
  // to the organizer.
  for (const Case& c : cases) {
    auto run = Run();
    std::string text = Call(*run, "rsvp", R"({"emailId":"m1","answer":")" + c.answer + R"("})");
    if (!c.refusal.empty()) {
      // Compares the whole text, so nothing may follow the refusal.
      EXPECT_EQ(text, "TOOL rsvp could not be proposed: " + c.refusal) << c.answer;
      EXPECT_TRUE(run->proposals().empty());
      continue;
    }
    ASSERT_EQ(run->proposals().size(), 1u) << text;
    EXPECT_EQ(run->proposals()[0].Say, c.say);
  }
}

TEST_F(ActionToolsTest, ReadToolsBoundWhatTheyList) {
  // The week listing stops at 30 lines, so 31 to-dos leave exactly the "1 more" that is expected
  // below.
  for (int i = 0; i < 31; ++i) Task("To-do " + std::to_string(i));
  auto run = Run();
  std::string week = Call(*run, "tasks_week", "");
  // The listed week runs from Sunday to Saturday, so the Monday clock falls on its second day.
  EXPECT_NE(week.find("To-dos of the week 2026-03-01 to 2026-03-07 (today is Mon, Mar 2):\n"), std::string::npos)
      << week;
  EXPECT_NE(week.find("\n\xE2\x80\xA6 and 1 more\n"), std::string::npos) << week;
  EXPECT_NE(Call(*run, "tasks_week", R"({"from":"someday"})").find("Kestiva cannot read the day \"someday\""),
            std::string::npos);

  struct Range {
    std::string args;
    std::string header;
  };
  // With no arguments the range starts today and ends a week later. A longer one is cut to 14 days
  // counting both ends, 4 to 17 March, and an end before the start becomes the single first day.
  const Range kRanges[] = {
      {"", "Events from Mon, Mar 2 to Mon, Mar 9:"},
      {R"({"from":"2026-03-04","to":"2026-03-04"})", "Events from Wed, Mar 4 to Wed, Mar 4:"},
      {R"({"from":"2026-03-04","to":"2026-04-04"})", "Events from Wed, Mar 4 to Tue, Mar 17:"},
      {R"({"from":"2026-03-04","to":"2026-03-01"})", "Events from Wed, Mar 4 to Wed, Mar 4:"},
  };
  for (const Range& r : kRanges) {
    auto agenda = Run();
    EXPECT_NE(Call(*agenda, "agenda", r.args).find("TOOL agenda RESULT:\n\n" + r.header + "\n"), std::string::npos)
        << r.args;
  }

  // Nothing was saved in this test, so the tool shows the default hours and says so. Its JSON is
  // the shape working_hours_set takes back.
  std::string hours = Call(*run, "working_hours_get", "{}");
  EXPECT_NE(hours.find("saved by the user: false\n"), std::string::npos) << hours;
  EXPECT_NE(hours.find("as JSON: {\"days\":[{\"day\":0,"), std::string::npos) << hours;
  // Without a host that can read free/busy the tool is not there.
  EXPECT_NE(Call(*run, "free_busy", R"({"emails":["a@x.com"]})").find("There is no tool named \"free_busy\""),
            std::string::npos);

  // The tag listing is the seventh row, between the agenda and the
  // invitation, and answers from the group's tags.
  std::vector<std::string> names;
  // Positions count from 0, so names[6] is the seventh tool. Adding or moving a registration
  // before it changes these numbers.
  for (const agenttools::Tool& t : agenttools::agentTools(run->env())) names.push_back(t.Name);
  ASSERT_GE(names.size(), 8u);
  EXPECT_EQ(names[5], "agenda");
  EXPECT_EQ(names[6], "emails_with_tag");
  EXPECT_EQ(names[7], "invitation");
  EXPECT_EQ(Call(*run, "emails_with_tag", R"({"tag":"decision"})"),
            "TOOL emails_with_tag RESULT:\n\nEmails tagged \"decision\" (newest first, at most 20):\n(none)\n");
}

TEST_F(ActionToolsTest, InvitationsAndAgendaLinesReadAsTheModelSeesThem) {
  Insert({.id = "inv", .message_id = "<inv@x.example>"});
  // Each row edits the same answerable, timed invitation and lists what the text must and must not
  // contain.
  struct Case {
    const char* name;
    std::function<void(email::EmailInvitation&)> edit;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  const Case kCases[] = {
      {"timed and answerable", [](email::EmailInvitation&) {},
       {"invitation: Design review\n", "when: Thu, Mar 5 2026 4:00 PM CET\n", "organizer: team@x.example\n",
        "your answer so far: none\n", "it can be answered with rsvp\n"},
       {"clash"}},
      {"all day",
       [](email::EmailInvitation& i) {
         // The start is a date at midnight UTC. Neither AM nor PM may appear, since that would
         // present midnight as a real time.
         i.AllDay = true;
         i.StartUTC = "2026-03-05T00:00:00Z";
       },
       {"when: Thu, Mar 5 2026 (all day)\n"}, {"AM", "PM"}},
      {"cancelled and over",
       [](email::EmailInvitation& i) {
         // Both flags are set, and being cancelled is the one reported: the text must not say it
         // is over, nor offer rsvp.
         i.Cancelled = true;
         i.Past = true;
       },
       {"the organizer cancelled it\n"}, {"it is over", "rsvp"}},
      {"a clash, no title", [](email::EmailInvitation& i) {
         // A title of one space counts as none, and an invitation that cannot be answered still
         // shows its clash.
         i.Summary = " ";
         i.ConflictSummary = "Dentist";
         i.Answerable = false;
       },
       {"invitation: (no title)\n", "Kestiva cannot answer it (not answerable)\n", "clash: Dentist\n"}, {}},
  };
  for (const Case& c : kCases) {
    email::EmailInvitation inv;
    inv.Summary = "Design review";
    inv.StartUTC = "2026-03-05T15:00:00Z";
    inv.OrganizerEmail = "team@x.example";
    inv.Answerable = true;
    c.edit(inv);
    invitations_["inv"] = inv;
    // The call has empty arguments, so the message is found through the run's focus.
    auto run = Run("inv");
    std::string text = Call(*run, "invitation", "");
    for (const auto& h : c.has) EXPECT_NE(text.find(h), std::string::npos) << c.name << ": " << text;
    for (const auto& l : c.lacks) EXPECT_EQ(text.find(l), std::string::npos) << c.name << ": " << text;
  }
  // The email stays in the database but its invitation is gone, which separates a missing
  // invitation from a missing message.
  invitations_.clear();
  EXPECT_NE(Call(*Run("inv"), "invitation", "").find("This email carries no invitation."), std::string::npos);

  // An editable provider event names the ids event_update takes.
  db::CalendarEvent e = db::Timed("sync-2", "2026-03-03T09:00:00Z", std::string("2026-03-03T09:30:00Z"), account_);
  db::APICalendarRow row = db::Provider(e, "primary", "ev-2");
  row.Event.Summary = "Weekly sync";
  row.Event.Location = "Room 4";
  row.OrganizerSelf = true;
  PutAPI({row});
  // 09:00Z is 10:00 in Berlin. The second check covers the ids in the line, which the model must
  // copy into event_update to change this event.
  std::string agenda = Call(*Run(), "agenda", "");
  EXPECT_NE(agenda.find("- Tue, Mar 3 10:00 AM\xE2\x80\x93" "10:30 AM Weekly sync @ Room 4"), std::string::npos) << agenda;
  EXPECT_NE(agenda.find("[eventId=ev-2 calendarId=primary editable]\n"), std::string::npos) << agenda;
}

// Uses the real calendar service against the test hub, first for whether the tool is offered and
// then for its limits on people and days.
TEST_F(ActionToolsTest, FreeBusyAsksTheHubForTheFirstTenPeople) {
  auto cal = std::make_shared<calendar::CalendarService>();
  cal->DB = db_;
  cal->Hub = client_;
  auto host = std::make_shared<CalendarToolHost>();
  host->Calendar = cal;
  std::string hub_url;
  // The address is read through a reference at each question, so assigning hub_url below is enough
  // to make the host available.
  host->HubURL = [&] { return hub_url; };
  // Has to be set before Run, which hands host_ to the environment; a run made earlier would not
  // have the tool.
  host_ = host;
  EXPECT_FALSE(host->FreeBusyAvailable(group_)) << "no hub address";
  hub_url = hub_->BaseURL();
  EXPECT_TRUE(host->FreeBusyAvailable(group_));

  auto run = Run();
  // Two spellings of one person and one entry that is no address: the call still succeeds for the
  // one usable person.
  std::string people = R"("Ann@x.com","ann@x.com","not-an-address")";
  std::string text = Call(*run, "free_busy", "{\"emails\":[" + people + "],\"from\":\"tomorrow\"}");
  // The hub gives nothing for this person, and the text says so instead of showing them as free.
  // From tomorrow the range covers seven days, 3 to 9 March.
  EXPECT_NE(text.find("Busy times from Tue, Mar 3 to Mon, Mar 9:\n- ann@x.com: cannot read their calendar (not available)\n"),
            std::string::npos)
      << text;
  std::string twelve;
  // Makes p10 to p21, so the first ten end at p19 and p20 is the first one left out.
  for (int i = 0; i < 12; ++i) twelve += (i ? ",\"p" : "\"p") + std::to_string(i + 10) + "@x.com\"";
  text = Call(*run, "free_busy", "{\"emails\":[" + twelve + "]}");
  EXPECT_NE(text.find("p19@x.com"), std::string::npos) << text;
  EXPECT_EQ(text.find("p20@x.com"), std::string::npos) << "the first ten only";
  // From 2 March to 15 May is 74 days, over the limit of 62. This range is refused, whereas the
  // agenda shortens one that is too long.
  EXPECT_NE(Call(*run, "free_busy", R"({"emails":["a@x.com"],"to":"2026-05-15"})").find("at most 62 days at once"),
            std::string::npos);
  EXPECT_NE(Call(*run, "free_busy", R"({"emails":["nobody"]})").find("name at least one person by email address"),
            std::string::npos);
}

// To-dos an approval makes are the assistant's, through the real calendar
// service.
TEST_F(ActionToolsTest, ApprovedToDosAreMarkedAsTheAssistants) {
  Insert({.id = "m2", .message_id = "<m2@x.example>", .subject = "Send the contract"});
  auto cal = std::make_shared<calendar::CalendarService>();
  cal->DB = db_;
  // The service has its own clock, and without this one "this_week" would be worked out from the
  // real date.
  cal->clock = &clock_;
  // The adapter takes the place the fake has in the first test, so these approvals write real
  // checklist rows.
  auto tools = std::make_shared<CalendarServiceTools>();
  tools->Service = cal;
  AgentActionService svc;
  svc.DB = db_;
  svc.Calendar = tools;
  agenttools::ActionProposal note;
  // The two proposals need different IDs, because an ID that was already approved is refused.
  note.ID = "n1";
  note.Tool = "task_add_note";
  note.GroupID = group_;
  note.Args.Text = "Book the venue";
  ASSERT_OK(svc.Approve(note));
  agenttools::ActionProposal from_mail;
  from_mail.ID = "n2";
  from_mail.Tool = "task_add";
  from_mail.GroupID = group_;
  from_mail.EmailID = "m2";
  from_mail.Args.Title = "Send the contract";
  from_mail.Args.Placement = "this_week";
  ASSERT_OK(svc.Approve(from_mail));
  // Ordered by id, the rows come back in the order of the approvals. The source column is what
  // marks both as the assistant's, the typed note as well as the one made from an email.
  auto rows = db().Query("SELECT text, source FROM checklist_items ORDER BY id");
  ASSERT_OK(rows);
  std::vector<std::string> got;
  while (rows->Next()) got.push_back(rows->Text(0) + "/" + rows->Text(1));
  EXPECT_EQ(got, (std::vector<std::string>{"Book the venue/ai", "Send the contract/ai"}));
}

}  // namespace
}  // namespace kestiva::services::agentactions

// The to-dos of the calendar's week: the tray, the moves between states,
// scheduling into a provider calendar through the hub (once, however often
// it is asked), reopening when the event is cancelled, and the records for
// the other devices.
#include "core/services/calendar/tasks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/base/json.h"
#include "core/services/calendar/fixture_test.h"
#include "core/services/calendar/service.h"

namespace kestiva::services::calendar {
namespace {

// Runs a CalendarService with a recording emitter and outbox, a fixed clock and UTC for both
// zones, so that dates, announcements and records can be compared exactly.
class TasksTest : public testing::HubCalendarTest {
 protected:
  void SetUp() override {
    testing::HubCalendarTest::SetUp();
    HubCalendars({{"me@example.com", "owner"}});
    Calendars(account_, {{"me@example.com", "owner"}});
    events_ = std::make_shared<testing::RecordingEmitter>();
    svc_.DB = db_;
    svc_.Hub = client_;
    svc_.Outbox = &outbox_;
    svc_.Events = events_;
    svc_.clock = &clock_;
    svc_.Zones = [] { return CalendarZones{tz::Zone::UTC(), tz::Zone::UTC()}; };
  }
  // A failed ASSERT leaves a test early, past its own unsetenv. Clearing the variable here keeps
  // it from reaching the next test.
  void TearDown() override { ::unsetenv("KESTIVA_CALENDAR_WRITE"); }
  db::ChecklistItem Add(const std::string& text, const std::string& week = "") {
    auto got = svc_.AddTask(group_, text, week);
    EXPECT_OK(got);
    return got && *got ? **got : db::ChecklistItem{};
  }
  // Writes each to-do as "text/state", with "/rolled" for one carried over from an earlier week,
  // so a single comparison covers order, state and rolling.
  std::vector<std::string> Tray(const std::string& from) {
    auto got = svc_.ListWeekTasks(group_, from, from);
    EXPECT_OK(got);
    std::vector<std::string> out;
    if (!got) return out;
    for (const auto& t : got->Tasks) out.push_back(t.Text + "/" + t.State + (t.Rolled ? "/rolled" : ""));
    return out;
  }
  // Reads the database directly, so a test checks what was stored and not what a service call
  // returned.
  db::ChecklistItem Stored(int64_t id) {
    auto got = db::GetChecklistItem(db(), group_, id);
    EXPECT_OK(got);
    return got && *got ? **got : db::ChecklistItem{};
  }

  // Wednesday.
  FakeClock clock_{*ParseRFC3339("2025-03-05T12:00:00Z")};
  std::shared_ptr<testing::RecordingEmitter> events_;
  outbox::RecordingOutbox outbox_;
  // Declared last and so destroyed first: it holds plain pointers to clock_ and outbox_.
  CalendarService svc_;
};

TEST_F(TasksTest, TheWeeksTrayAndItsMoves) {
  // The tab, the run of spaces and the outer blanks exercise the collapsing; the missing week must
  // become the clock's day.
  const auto rent = Add("  Pay\tthe   rent ");
  EXPECT_EQ(rent.Text, "Pay the rent");
  EXPECT_EQ(rent.WeekOf, "2025-03-05");
  EXPECT_EQ(rent.State, "open");
  EXPECT_EQ(rent.Source, "manual");
  EXPECT_EQ(events_->Take(), std::vector<std::string>{"checklist:changed"});
  ASSERT_EQ(outbox_.Records().size(), 1u);
  EXPECT_EQ(outbox_.Records()[0].ns, "checklist_task");
  EXPECT_EQ(outbox_.Records()[0].key, "group-" + std::to_string(group_) + "|" + rent.UID);
  // One character over the limit is cut off. This to-do stays in the store and turns up again in
  // the first tray below.
  EXPECT_EQ(Add(std::string(201, 'x')).Text, std::string(200, 'x'));
  // Both fall in the week of 2025-02-16 to 2025-02-22. The one left open must roll into the
  // current week, while the finished one stays in its own.
  const auto old = Add("Old errand", "2025-02-20");
  const auto done_then = Add("Filed taxes", "2025-02-19");
  ASSERT_OK(svc_.SetTaskState(group_, done_then.ID, "done"));

  struct Case {
    std::string name, from;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"this week from any of its days, with the open one of an earlier week",
       "2025-03-07",
       {"Old errand/open/rolled", "Pay the rent/open", std::string(200, 'x') + "/open"}},
      {"a past week shows what was done", "2025-02-18", {"Filed taxes/done"}},
      {"a future week shows no rolled to-do", "2025-03-12", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tray(c.from), c.want) << c.name;

  // States: done and back, dismissed; anything else is ignored.
  ASSERT_OK(svc_.SetTaskState(group_, old.ID, "done"));
  EXPECT_EQ(Stored(old.ID).State, "done");
  ASSERT_OK(svc_.SetTaskState(group_, old.ID, "open"));
  ASSERT_OK(svc_.SetTaskState(group_, rent.ID, "dismissed"));
  // Emptied so that the final check sees only what the three ignored calls recorded, which must be
  // nothing.
  outbox_.Clear();
  // Each of these succeeds without any effect: "scheduled" cannot be set this way, "DONE" does not
  // match "done", and 9999 is no to-do.
  ASSERT_OK(svc_.SetTaskState(group_, rent.ID, "scheduled"));
  ASSERT_OK(svc_.SetTaskState(group_, rent.ID, "DONE"));
  ASSERT_OK(svc_.SetTaskState(group_, 9999, "done"));
  EXPECT_EQ(Stored(rent.ID).State, "dismissed");
  EXPECT_TRUE(outbox_.Records().empty());

  // Refusals.
  struct Refusal {
    std::string text, week, error;
  };
  // February has no 30th, so the second case shows that a date must exist and not merely have the
  // right shape.
  for (const auto& r : std::vector<Refusal>{{" \t ", "", "add task: the task is empty"},
                                            {"x", "2025-02-30", "add task: \"2025-02-30\" is not a YYYY-MM-DD date"}}) {
    auto got = svc_.AddTask(group_, r.text, r.week);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), r.error);
  }
  EXPECT_EQ(svc_.AddTask(0, "x", "").error().Message(), "add task: no group");
  EXPECT_EQ(svc_.ListWeekTasks(group_, "2025-03", "2025-03-05").error().Message(),
            "list week tasks: from and to must be YYYY-MM-DD dates");
  // The "x" shows that `to` plays no part once `from` is a day. The next line starts on a Sunday,
  // which has to open its own week.
  EXPECT_EQ(trayWeekBounds("2025-03-05", "x"), std::make_pair(std::string("2025-03-02"), std::string("2025-03-08")));
  EXPECT_EQ(trayWeekBounds("2025-03-02", "x"), std::make_pair(std::string("2025-03-02"), std::string("2025-03-08")));
}

TEST_F(TasksTest, SchedulingMakesOneEventAndACancelledEventReopens) {
  const auto task = Add("Call the plumber");
  auto tray = svc_.ListWeekTasks(group_, "2025-03-05", "2025-03-05");
  ASSERT_OK(tray);
  EXPECT_TRUE(tray->CanSchedule);

  // A double click: both calls come back with the one scheduled to-do.
  auto slow = Missing();
  slow.missing = false;
  // The slow answer makes the two calls overlap, so that one of them has to wait on the claim.
  slow.latency = std::chrono::milliseconds(300);
  hub_->SetMode("/calendar/event", slow);
  // Both start out as failures, so a result that was never assigned cannot pass the checks below.
  Result<std::optional<db::ChecklistItem>> a = Fail(Error::New("not run")), b = Fail(Error::New("not run"));
  // The ends differ, one before the start and one empty, but both lead to 10:30. The checks
  // therefore hold whichever thread gets the claim first.
  std::thread first([&] { a = svc_.ScheduleTask(group_, task.ID, "2025-03-06T10:00:00Z", "2025-03-06T09:00:00Z", ""); });
  std::thread second([&] { b = svc_.ScheduleTask(group_, task.ID, "2025-03-06T10:00:00Z", "", "Europe/Berlin"); });
  // Both threads are joined before `a` and `b` are read, as nothing else guards them.
  first.join();
  second.join();
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(hub_->Count("/calendar/event"), 1u);
  ASSERT_TRUE(*a && *b);
  EXPECT_EQ((*a)->State, "scheduled");
  EXPECT_EQ((*a)->SchedEvent, (*b)->SchedEvent);
  EXPECT_EQ((*a)->SchedAccount, "me@example.com");
  EXPECT_EQ((*a)->SchedCalendar, "me@example.com");
  EXPECT_EQ((*a)->SchedSource, "google");
  EXPECT_EQ((*a)->SchedStart, "2025-03-06T10:00:00Z");
  // An end before the start gives half an hour.
  Json sent = Json::parse(hub_->Requests().back().body);
  EXPECT_EQ(sent["event"]["summary"], "Call the plumber");
  EXPECT_EQ(sent["event"]["end"], "2025-03-06T10:30:00Z");
  // The to-do's key: another device scheduling the same to-do at the same
  // time gets this event from the hub instead of a second one.
  EXPECT_EQ(sent["event"]["clientKey"], "checklist:" + task.UID + "@2025-03-06T10:00:00Z");
  EXPECT_EQ(outbox_.Records().back().ns, "checklist_task");
  EXPECT_NE(outbox_.Records().back().payload.find(R"("schedEvent":")" + (*a)->SchedEvent), std::string::npos);

  // The event is cancelled on the calendar: the next tray reopens the
  // to-do and tells the other devices.
  hub_->ClearModes();
  // Cancelled in the local store, because that is where ReconcileScheduledTasks looks; it does not
  // ask the hub.
  ASSERT_OK(db::CancelAPICalendarEvents(db(), account_, "google", {(*a)->SchedEvent}));
  outbox_.Clear();
  EXPECT_EQ(Tray("2025-03-05"), std::vector<std::string>{"Call the plumber/open"});
  const auto reopened = Stored(task.ID);
  EXPECT_EQ(reopened.SchedEvent, "");
  EXPECT_EQ(reopened.SchedAccount, "");
  ASSERT_EQ(outbox_.Records().size(), 1u);
  // The record of a reopened to-do has no schedEvent field at all, not even an empty one.
  EXPECT_EQ(outbox_.Records()[0].payload.find("schedEvent"), std::string::npos);
}

TEST_F(TasksTest, SchedulingRefusals) {
  const auto task = Add("Book the venue");
  EXPECT_EQ(svc_.ScheduleTask(group_, 9999, "2025-03-06T10:00:00Z", "", "").error().Message(),
            "schedule task: no such task");
  EXPECT_EQ(svc_.ScheduleTask(group_, task.ID, "tomorrow", "", "").error().Message(),
            "schedule task: start must be RFC3339");
  // A refusal of the hub leaves the to-do open and free to try again.
  hub_->SetMode("/calendar/event", Refusing("write_scope_missing", "", 403));
  EXPECT_EQ(svc_.ScheduleTask(group_, task.ID, "2025-03-06T10:00:00Z", "", "").error().Message(),
            "needs re-authorize for calendar editing");
  EXPECT_EQ(Stored(task.ID).State, "open");
  hub_->ClearModes();
  ::setenv("KESTIVA_CALENDAR_WRITE", "off", 1);
  // The refused attempt above already reached the hub; without this the zero count below would
  // fail.
  hub_->ClearRequests();
  EXPECT_EQ(svc_.ScheduleTask(group_, task.ID, "2025-03-06T10:00:00Z", "", "").error().Message(),
            "calendar editing is not turned on");
  // The switch is tested before anything is sent, so the hub hears nothing of this attempt.
  EXPECT_EQ(hub_->Count("/calendar/event"), 0u);
  auto tray = svc_.ListWeekTasks(group_, "2025-03-05", "2025-03-05");
  ASSERT_OK(tray);
  EXPECT_FALSE(tray->CanSchedule);
  ::unsetenv("KESTIVA_CALENDAR_WRITE");
  // The same to-do that was turned down before goes through now, which also shows that each failed
  // call gave up its claim.
  auto ok = svc_.ScheduleTask(group_, task.ID, "2025-03-06T10:00:00Z", "", "");
  ASSERT_OK(ok);
  EXPECT_EQ((*ok)->State, "scheduled");
  // Reopening by hand clears the schedule and keeps the event.
  ASSERT_OK(svc_.SetTaskState(group_, task.ID, "open"));
  EXPECT_EQ(Stored(task.ID).SchedEvent, "");
  // The event id comes from the earlier result, since the stored to-do has just lost it.
  auto row = db::GetAPICalendarRowByEventID(db(), account_, "google", (*ok)->SchedEvent);
  ASSERT_OK(row);
  ASSERT_TRUE(*row);
  EXPECT_FALSE((*row)->Event.Cancelled);
}

TEST_F(TasksTest, WhichCalendarATaskGoesTo) {
  const int64_t second = AddAccount("work@corp.example");
  // The first calendar is only readable and so never a candidate, which leaves "team" and "board".
  Calendars(second, {{"work@corp.example", "reader"}, {"team", "writer"}, {"board", "owner"}});
  // The first account may not write: the second's first writable calendar
  // in list order.
  Calendars(account_, {{"me@example.com", "owner"}}, false);
  auto t = TaskScheduleTarget(&db(), group_, nullptr, true);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->account_id, second);
  // Position counts before the id: sorted by name alone, "board" would have won.
  EXPECT_EQ(t->calendar_id, "team");
  // A to-do from a message of the first account tries it first.
  Calendars(account_, {{"me@example.com", "owner"}});
  Message("m1", "ann@example.com", {}, "2025-03-01T10:00:00Z", second);
  db::ChecklistItem from_mail;
  from_mail.SourceEmailID = "m1";
  t = TaskScheduleTarget(&db(), group_, &from_mail, true);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->account_id, second);
  // Without a to-do no account is moved to the front, so the group's own order decides and
  // account_ comes first.
  t = TaskScheduleTarget(&db(), group_, nullptr, true);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->account_id, account_);
  EXPECT_EQ(t->calendar_id, "me@example.com");
  // Group ids start above zero, so 0 gives no target even though both accounts could take an
  // event.
  EXPECT_FALSE(TaskScheduleTarget(&db(), 0, nullptr, true));
}

}  // namespace
}  // namespace kestiva::services::calendar

// Event reminders on a fake clock with a recording sender: when notices go
// out, what they say, what a restart remembers, and what makes the loop
// plan again.
#include "core/services/calendar/reminders.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "core/db/accounts/settings.h"
#include "core/services/calendar/fixture_test.h"
#include "core/services/calendar/notify.h"

namespace kestiva::services::calendar {
namespace {

using namespace std::chrono;
using db::Provider;
using db::Timed;

TimePoint At(const char* text) { return *ParseRFC3339(text); }

class RemindersTest : public testing::CalendarTest {
 protected:
  std::shared_ptr<EventReminderService> NewService() {
    auto s = std::make_shared<EventReminderService>();
    s->DB = db_;
    s->clock = &clock_;
    s->DisplayZone = [] { return tz::Zone::UTC(); };
    s->Zones = [] { return CalendarZones{tz::Zone::UTC(), tz::Zone::UTC()}; };
    s->Monotonic = [this] {
      std::lock_guard lk(mu_);
      return mono_;
    };
    s->Sender = [this](const EventReminderNotice& n) {
      std::lock_guard lk(mu_);
      sent_.push_back(n);
      cv_.notify_all();
      return Error();
    };
    s->OnWait = [this](Duration) {
      std::lock_guard lk(mu_);
      ++waits_;
      cv_.notify_all();
    };
    return s;
  }
  void Event(const std::string& uid, const char* start, const std::string& reminders = "") {
    auto e = Timed(uid, start, FormatRFC3339(At(start) + hours(1)), account_);
    e.MyPartStat = "ACCEPTED";
    e.Summary = "Meeting " + uid;
    e.Location = "Room 4";
    if (reminders.empty()) {
      Put({e});
    } else {
      auto row = Provider(e, "me@example.com", "ev-" + uid);
      row.Reminders = reminders;
      PutAPI({row});
    }
  }
  std::vector<EventReminderNotice> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  // Sets the wall clock and the elapsed time forward, then lets the loop's
  // timers (on a clock of their own, so that the loop never reads a wall
  // clock halfway through the move) run `timers` forward, and waits for the
  // loop to arm its next wait.
  void Step(Duration wall, Duration mono, Duration timers) {
    int before;
    {
      std::lock_guard lk(mu_);
      before = waits_;
      mono_ += duration_cast<steady_clock::duration>(mono);
    }
    clock_.Advance(wall);
    timers_.Advance(timers);
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, seconds(20), [&] { return waits_ > before; }));
  }
  void WaitForWaits(int n) {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, seconds(20), [&] { return waits_ >= n; }));
  }

  FakeClock clock_{At("2025-03-04T14:00:00Z")};
  FakeClock timers_{At("2025-03-04T14:00:00Z")};
  std::mutex mu_;  // guards sent_, waits_, mono_
  std::condition_variable cv_;
  std::vector<EventReminderNotice> sent_;
  int waits_ = 0;
  steady_clock::time_point mono_{};
};

TEST_F(RemindersTest, OneNoticeAtTheLeadAndNoneAfterARestart) {
  Event("standup", "2025-03-04T15:00:00Z");
  auto svc = NewService();
  clock_.Advance(minutes(49) + seconds(59));
  svc->step();
  EXPECT_TRUE(Sent().empty());
  clock_.Advance(seconds(1));
  svc->step();
  svc->step();
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].Title, "Meeting standup");
  EXPECT_EQ(Sent()[0].Subtitle, "in 10 min \xC2\xB7 3:00 PM");
  EXPECT_EQ(Sent()[0].Body, "Room 4");
  EXPECT_TRUE(Sent()[0].Important);
  EXPECT_TRUE(svc->EventReminderFor(Sent()[0].ID));
  // Started again at 14:55: the stored fired set remembers the reminder.
  clock_.Advance(minutes(5));
  auto restarted = NewService();
  restarted->step();
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(RemindersTest, LeadsDueTogetherGiveOneNotice) {
  Event("review", "2025-03-04T16:00:00Z", "10,60,1440");
  auto svc = NewService();
  svc->step();
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].Subtitle, "in 2 hr \xC2\xB7 4:00 PM");
  // The 60-minute reminder follows at 15:00.
  clock_.Advance(hours(1));
  svc->step();
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[1].Subtitle, "in 1 hr \xC2\xB7 4:00 PM");
}

TEST_F(RemindersTest, ProviderListsAndSkippedEvents) {
  struct Case {
    const char* uid;
    std::string reminders;
    bool declined;
    size_t notices;
  };
  const std::vector<Case> cases = {
      {"none", "none", false, 0},  {"too-far", "20000", false, 0}, {"garbled", "abc", false, 1},
      {"declined", "", true, 0},
  };
  for (const auto& c : cases) {
    auto e = Timed(c.uid, "2025-03-04T14:05:00Z", "2025-03-04T15:00:00Z", account_);
    e.MyPartStat = c.declined ? "DECLINED" : "ACCEPTED";
    auto row = Provider(e, "me@example.com", std::string("ev-") + c.uid);
    row.Reminders = c.reminders;
    PutAPI({row});
  }
  auto svc = NewService();
  svc->step();
  std::map<std::string, size_t> by_event;
  for (const auto& n : Sent()) ++by_event[n.EventID.substr(7, n.EventID.find('\0') - 7)];
  for (const auto& c : cases) EXPECT_EQ(by_event[c.uid], c.notices) << c.uid;
}

TEST_F(RemindersTest, AClockJumpAndNewCalendarDataReplan) {
  auto svc = NewService();
  auto [ctx, cancel] = WithCancel(WithClock(Context(), timers_));
  std::thread loop([&, c = ctx] { RunEventReminders(c, svc); });
  struct Join {
    std::function<void()> cancel;
    std::thread& t;
    ~Join() {
      cancel();
      t.join();
    }
  } join{cancel, loop};
  WaitForWaits(1);
  Step(seconds(1), seconds(1), seconds(1));  // the first plan: nothing yet
  // An event written without a word to the loop, then the clock set ten
  // minutes forward while little time passed: the loop plans again.
  Event("jump", "2025-03-04T14:15:00Z");
  Step(minutes(10), seconds(30), seconds(30));
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].Subtitle, "in 5 min \xC2\xB7 2:15 PM");
  // A new invitation wakes the loop: it plans 2 s later, not at its next
  // regular tick.
  Event("invite", "2025-03-04T14:16:00Z");
  NotifyCalendarDataChanged();
  WaitForWaits(4);  // the wake re-arms for 2 s
  Step(seconds(2), seconds(2), seconds(2));
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[1].Subtitle, "in 6 min \xC2\xB7 2:16 PM");
}

TEST(ReminderTexts, MinutesAndLinks) {
  struct Minutes {
    int64_t in;
    const char* want;
  };
  for (const auto& c : std::vector<Minutes>{
           {0, "1 min"}, {10, "10 min"}, {90, "1 hr 30 min"}, {120, "2 hr"}, {1500, "25 hr"}, {2880, "2 days"},
           {1440, "1 day"}}) {
    EXPECT_EQ(reminderMinutesText(c.in), c.want) << c.in;
  }
  reminderEvent e;
  e.Location = "https://us02web.zoom.us/j/123, then coffee";
  EXPECT_EQ(meetingLink(e), "https://us02web.zoom.us/j/123");
  EXPECT_EQ(meetingHostName(meetingLink(e)), "Zoom");
  e.VideoURL = "https://video.example/room";
  EXPECT_EQ(meetingLink(e), "https://video.example/room");
  EXPECT_EQ(meetingHostName(e.VideoURL), "");
  plannedReminder r{"k", e, 10, {}};
  r.Event.Start = At("2025-03-04T13:57:00Z");
  auto n = reminderNotice(At("2025-03-04T14:00:00Z"), r, tz::Zone::UTC());
  EXPECT_EQ(n.Subtitle, "Started 3 min ago \xC2\xB7 1:57 PM");
  EXPECT_EQ(n.Body, "https://us02web.zoom.us/j/123, then coffee \xC2\xB7 Join the meeting");
}

TEST_F(RemindersTest, SettingsMethods) {
  auto svc = NewService();
  EXPECT_TRUE(svc->GetEventReminderSettings().Enabled);
  EXPECT_EQ(svc->GetEventReminderSettings().LeadMinutes, 10);
  ASSERT_OK(db::SetAppSetting(db(), kReminderLeadKey, "7", false));
  EXPECT_EQ(svc->GetEventReminderSettings().LeadMinutes, 10);
  Error bad = svc->SetEventReminderLead(7);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Message(), "lead must be one of [5 10 15 30] minutes");
  ASSERT_OK(svc->SetEventReminderLead(15));
  EXPECT_EQ(svc->GetEventReminderSettings().LeadMinutes, 15);
  svc->Authorize = [] { return false; };
  auto on = svc->SetEventRemindersEnabled(true);
  ASSERT_OK(on);
  EXPECT_FALSE(*on);
  ASSERT_OK(svc->SetEventRemindersEnabled(false));
  EXPECT_FALSE(svc->GetEventReminderSettings().Enabled);
}

}  // namespace
}  // namespace kestiva::services::calendar

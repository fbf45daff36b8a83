// The calendar screens in the real window (see page_harness.h) over the
// program's calendar services and a database on disk: an invitation
// answered from the reader's card leaves the invitations panel; a to-do
// added and ticked stays so; the reader's to-do suggestion adds or
// dismisses; offered times go into a reply already being written; changed
// working hours change the offered times; the event editor shows the sync
// server's refusal; provider calendars come through an in-process sync
// server with their colours, and an answer from the card reaches the
// provider.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/calendar/calendar.h"
#include "core/db/accounts/accounts.h"
#include "core/db/checklist/checklist.h"
#include "core/db/calendar/lists.h"
#include "core/db/calendar/provider.h"
#include "core/db/calendar/sync_state.h"
#include "core/db/open.h"
#include "core/db/sqlite/test_dir.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/services/email/email_service.h"
#include "core/services/operations/service.h"
#include "desktop/bindings.h"
#include "desktop/frontend/e2e/page_harness.h"
#include "desktop/internal/calendarwiring/calendarwiring.h"
#include "core/calendarapi/clients/google.h"
#include "core/db/accounts/user_settings.h"
#include "core/netguard/netguard.h"
#include "server/internal/api/hub_test.h"
#include "server/internal/cloudsync/calendar/calendar_api.h"
#include "server/internal/cloudsync/replay/replay.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/oauth_refresher.h"
#include "server/internal/cloudsync/testing/fakes.h"
#include "server/internal/cloudsync/user_sync.h"
#include "server/internal/hubcalendar/fixture_test.h"
#include "server/internal/hubmail/mail_engine.h"
#include "testing/fake_gcal/fake_gcal.h"
#include "testing/fake_hub/calendar/fake_hub_calendar.h"
#include "testing/tempdir.h"

namespace kestiva {
namespace {

using pagetest::StartPageOn;
using pagetest::Until;

calendarwiring::Wiring g_cal;


// From the Imbox: the message, its invitation card, Accept; the card says
// so.
void AcceptFromTheCard(const std::string& subject) {
  ASSERT_EQ(Until("const b = byText('.sidebar .place .name', 'Imbox'); return b ? click(b.closest('button')) : null;"),
            true);
  ASSERT_EQ(Until("const r = [...document.querySelectorAll('.scroller .row')].find((x) => "
                  "x.querySelector('.subject')?.textContent === " + Json(subject).dump() + "); return r ? click(r) : null;"),
            true);
  ASSERT_EQ(Until("const c = document.querySelector('.invitation-card'); const b = c && byText('button', 'Accept', c);"
                  "return b ? click(b) : null;"),
            true);
  Json answered = Until("const a = document.querySelector('.invitation-card .inv-answer'); return a ? a.textContent : null;");
  EXPECT_EQ(answered, "You accepted.");
}

// A probe's first step: when `start` falls in a later week than today (the
// page's weeks start on Sunday, in its zone), the week view moves on once,
// so a run late on a Saturday still finds the event.
std::string InWeekOf(TimePoint start) {
  return "const startMs = " + std::to_string(UnixMillis(start)) + ";" + R"JS(
    const sow = (ms) => { const s = new Date(ms); s.setHours(0, 0, 0, 0); s.setDate(s.getDate() - s.getDay()); return s.getTime(); };
    if (sow(startMs) > sow(Date.now()) && !window.__movedLater) {
      window.__movedLater = true;
      click(document.querySelector('.calendar .toolbar button[aria-label=Later]'));
      return null;
    })JS";
}

class CalendarPageTest : public db::ListsTest {
 protected:
  // An invitation in mail three days from now, with the message it came in.
  void Invitation(const std::string& uid, const std::string& summary) {
    Put({.id = "msg-" + uid, .thread_id = "t-" + uid, .sender = "olga@corp.example", .subject = "Invitation: " + summary});
    const auto start = std::chrono::floor<std::chrono::hours>(RealClock().Now()) + std::chrono::hours(72);
    db::CalendarEvent e;
    e.AccountID = account_;
    e.ICalUID = uid;
    e.Sequence = 0;
    e.DTStamp = db::FormatCalendarTime(RealClock().Now());
    e.Method = "REQUEST";
    e.Summary = summary;
    e.OrganizerEmail = "olga@corp.example";
    e.OrganizerName = "Olga";
    e.StartKind = "utc";
    e.StartUTC = db::FormatCalendarTime(start);
    e.EndUTC = db::FormatCalendarTime(start + std::chrono::hours(1));
    e.StartLocal = e.StartUTC->substr(0, 19);
    e.EndLocal = e.EndUTC->substr(0, 19);
    e.MyPartStat = "NEEDS-ACTION";
    e.SourceEmailID = "msg-" + uid;
    ASSERT_OK(db::UpsertCalendarEvents(db(), {e}));
  }
};

TEST_F(CalendarPageTest, AnsweringFromTheCardTakesTheInvitationOffThePanel) {
  Invitation("plan-1", "Quarterly planning");
  StartPageOn(db_, group_);
  // The sidebar's calendar shows the invitation waiting in its panel.
  ASSERT_EQ(Until("const b = byText('.sidebar .place .name', 'My calendar'); return b ? click(b.closest('button')) : null;"),
            true);
  Json listed = Until(R"JS(
    const items = [...document.querySelectorAll('.cal-invitations .invitation .inv-title')].map((e) => e.textContent);
    return items.length ? items : null;)JS");
  EXPECT_EQ(listed, Json({"Quarterly planning"}));
  // Back to mail: the invitation's message, its card, Accept.
  ASSERT_NO_FATAL_FAILURE(AcceptFromTheCard("Invitation: Quarterly planning"));
  db::Row row = db().QueryRow("SELECT my_partstat FROM calendar_events WHERE ical_uid = 'plan-1'");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row.Text(0), "ACCEPTED");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations WHERE kind = 'send'"), 1);
  // The panel no longer lists it.
  ASSERT_EQ(Until("const b = byText('.sidebar .place .name', 'My calendar'); return b ? click(b.closest('button')) : null;"),
            true);
  Json empty = Until(R"JS(
    const p = document.querySelector('.cal-invitations');
    if (!p) return null;
    return p.querySelectorAll('.invitation').length === 0 ? p.querySelector('.hint')?.textContent ?? '' : null;)JS");
  EXPECT_EQ(empty, "No invitation waits for an answer.");
}

// An invitation whose zone no zone list knows has no instant: the grid
// cannot place it, and the side panel lists it with the time and zone it
// came with; one with a known zone is not listed there.
TEST_F(CalendarPageTest, AnEventWithAnUnknownZoneIsListedBesideTheGrid) {
  Invitation("plan-2", "Known zone");
  db::CalendarEvent e;
  e.AccountID = account_;
  e.ICalUID = "lost-1";
  e.DTStamp = db::FormatCalendarTime(RealClock().Now());
  e.Method = "REQUEST";
  e.Summary = "Standup on Mars";
  e.OrganizerEmail = "olga@corp.example";
  e.StartKind = "zoned";
  e.StartTZID = "Mars/Olympus_Mons";
  e.TZKnown = false;
  e.StartLocal = "2031-05-06T09:30:00";
  e.EndLocal = "2031-05-06T10:00:00";
  ASSERT_OK(db::UpsertCalendarEvents(db(), {e}));
  StartPageOn(db_, group_);
  ASSERT_EQ(Until("const b = byText('.sidebar .place .name', 'My calendar'); return b ? click(b.closest('button')) : null;"),
            true);
  Json listed = Until(R"JS(
    const items = [...document.querySelectorAll('.cal-unplaced .unplaced')].map((e) =>
      e.querySelector('.inv-title').textContent + ' / ' + e.querySelector('.inv-when').textContent);
    return items.length ? items : null;)JS");
  EXPECT_EQ(listed, Json({"Standup on Mars / 2031-05-06 09:30 (Mars/Olympus_Mons)"}));
}

TEST_F(CalendarPageTest, AToDoAddedAndTickedStaysTickedAfterAReload) {
  StartPageOn(db_, group_);
  ASSERT_EQ(Until("const b = byText('.sidebar .place .name', 'My calendar'); return b ? click(b.closest('button')) : null;"),
            true);
  ASSERT_EQ(Until(R"JS(
    const f = document.querySelector('.cal-tasks form.task-add');
    if (!f) return null;
    type(f.querySelector('input[name=task-text]'), '  Buy   milk ');
    f.requestSubmit();
    return true;)JS"),
            true);
  ASSERT_EQ(Until(R"JS(
    const t = [...document.querySelectorAll('.cal-tasks .task')].find((x) => x.querySelector('.task-text')?.textContent === 'Buy milk');
    return t ? click(t.querySelector('input[name=task-done]')) : null;)JS"),
            true);
  EXPECT_TRUE(pagetest::Settles(
      "the to-do ticked off as done",
      [&] { return Count("SELECT COUNT(*) FROM checklist_items WHERE text = 'Buy milk' AND state = 'done'"); }, 1));
  StartPageOn(db_, group_);
  ASSERT_EQ(Until("const b = byText('.sidebar .place .name', 'My calendar'); return b ? click(b.closest('button')) : null;"),
            true);
  Json ticked = Until(R"JS(
    const t = [...document.querySelectorAll('.cal-tasks .task')].find((x) => x.querySelector('.task-text')?.textContent === 'Buy milk');
    return t ? t.querySelector('input[name=task-done]').checked : null;)JS");
  EXPECT_EQ(ticked, true);
}

TEST_F(CalendarPageTest, ChangedWorkingHoursChangeTheOfferedTimes) {
  StartPageOn(db_, group_);
  ASSERT_EQ(Until("const b = document.querySelector('button.open-settings'); return b ? click(b) : null;"), true);
  ASSERT_EQ(Until("const b = byText('.settings-nav button', 'Working hours'); return b ? click(b) : null;"), true);
  Json before = Until(R"JS(
    const l = [...document.querySelectorAll('.free-slots li')].map((x) => x.textContent);
    return l.length ? l : null;)JS");
  ASSERT_TRUE(before.is_array());
  // Every day on, 13:00 to 15:00, on the 24-hour clock.
  ASSERT_EQ(Until(R"JS(
    const rows = [...document.querySelectorAll('.working-days tr')];
    if (rows.length !== 7) return null;
    for (const r of rows) {
      const on = r.querySelector('input[type=checkbox]');
      if (!on.checked) click(on);
    }
    return true;)JS"),
            true);
  ASSERT_EQ(Until(R"JS(
    const rows = [...document.querySelectorAll('.working-days tr')];
    if (rows.some((r) => r.querySelector('input[name^=start-]').disabled)) return null;
    for (const r of rows) {
      type(r.querySelector('input[name^=start-]'), '13:00');
      type(r.querySelector('input[name^=end-]'), '15:00');
    }
    const c = document.querySelector('input[name=clock24h]');
    if (!c.checked) click(c);
    return true;)JS"),
            true);
  ASSERT_EQ(Until(R"JS(
    const rows = [...document.querySelectorAll('.working-days tr')];
    const c = document.querySelector('input[name=clock24h]');
    if (!c.checked || rows.some((r) => r.querySelector('input[name^=start-]').value !== '13:00')) return null;
    return click(byText('.settings-panel button', 'Save'));)JS"),
            true);
  Json after = Until(R"JS(
    const l = [...document.querySelectorAll('.free-slots li')].map((x) => x.textContent);
    return l.length && l.every((x) => /, 1[34]:[03]0\u2013(1[345]):[03]0$/.test(x)) ? l : null;)JS");
  ASSERT_TRUE(after.is_array());
  EXPECT_NE(after, before);
  db::Row row = db().QueryRow("SELECT value FROM user_settings WHERE key = 'calendar.working_hours'");
  ASSERT_TRUE(row.ok());
  EXPECT_NE(row.Text(0).find(R"("start":"13:00","end":"15:00")"), std::string::npos);
}

// Opens the message with that subject in the reader.
void OpenMessage(const std::string& subject) {
  ASSERT_EQ(Until("const r = [...document.querySelectorAll('.scroller .row')].find((x) => "
                  "x.querySelector('.subject')?.textContent === " + Json(subject).dump() + "); return r ? click(r) : null;"),
            true);
}

TEST_F(CalendarPageTest, TheToDoSuggestionAddsOrDismisses) {
  const std::string now = FormatRFC3339(RealClock().Now());
  Put({.id = "slides", .message_id = std::string("<slides@corp.example>"), .thread_id = "t-slides",
       .subject = "Please send the slides by Friday", .ts = now});
  Put({.id = "report", .message_id = std::string("<report@corp.example>"), .thread_id = "t-report",
       .subject = "Re: The report is due by Friday", .ts = now});
  StartPageOn(db_, group_);
  OpenMessage("Please send the slides by Friday");
  ASSERT_EQ(Until(R"JS(
    const c = document.querySelector('.task-suggestion-card');
    if (!c) return null;
    type(c.querySelector('input[name=task-suggestion-title]'), 'Send the slides');
    return click(byText('button', 'This week', c));)JS"),
            true);
  EXPECT_EQ(Until("const d = document.querySelector('.task-suggestion-done'); return d ? d.textContent : null;"),
            "Added to your to-dos.");
  db::Row added = db().QueryRow(
      "SELECT text, state, source_email_id, message_id FROM checklist_items WHERE source_email_id = 'slides'");
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added.Text(0), "Send the slides");
  EXPECT_EQ(added.Text(1), "open");
  EXPECT_EQ(added.Text(3), "<slides@corp.example>");

  OpenMessage("Re: The report is due by Friday");
  ASSERT_EQ(Until(R"JS(
    const c = document.querySelector('.task-suggestion-card');
    if (!c || c.querySelector('input[name=task-suggestion-title]').value !== 'The report is due by Friday') return null;
    return click(byText('button', 'Dismiss', c));)JS"),
            true);
  EXPECT_EQ(Until("const d = document.querySelector('.task-suggestion-done'); return d ? d.textContent : null;"),
            "Suggestion dismissed.");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM checklist_items WHERE message_id = '<report@corp.example>' AND "
                  "state = 'dismissed'"),
            1);
}

// An answer the user has begun: "Offer times" puts the times into it, after
// what was written and before the quote.
TEST_F(CalendarPageTest, OfferedTimesGoIntoTheReplyBeingWritten) {
  Put({.id = "meet", .thread_id = "t-meet", .subject = "Can we meet next week?",
       .ts = FormatRFC3339(RealClock().Now())});
  StartPageOn(db_, group_);
  OpenMessage("Can we meet next week?");
  ASSERT_EQ(Until("const b = byText('.reader .toolbar button', 'Reply'); return b ? click(b) : null;"), true);
  ASSERT_EQ(Until(R"JS(
    const ed = document.querySelector('.composer .editor-text');
    // Typed once the reply has its quote, as a user sees it.
    if (!ed || !ed.innerText.includes('wrote:')) return null;
    ed.focus();
    const sel = getSelection(); sel.selectAllChildren(ed); sel.collapseToStart();
    document.execCommand('insertText', false, 'Hi Ann, happy to.');
    return true;)JS"),
            true);
  ASSERT_EQ(Until("const c = document.querySelector('.meeting-request-card'); const b = c && byText('button', 'Offer times', c);"
                  "return b ? click(b) : null;"),
            true);
  Json text = Until(R"JS(
    const all = document.querySelectorAll('.composer');
    const ed = all.length === 1 && all[0].querySelector('.editor-text');
    const t = ed ? ed.innerText : '';
    return t.includes('Hi Ann, happy to.') && t.includes('Here are some times that work for me') ? t : null;)JS");
  ASSERT_TRUE(text.is_string());
  const std::string t = text.get<std::string>();
  const size_t greeting = t.find("Hi Ann, happy to."), times = t.find("Here are some times"), quote = t.find("wrote:");
  EXPECT_LT(greeting, times) << t;
  EXPECT_LT(times, quote) << t;
  EXPECT_NE(t.find("\xE2\x80\xA2 ", times), std::string::npos) << t;
}

// Without a sync server no event can be written: "New event" says so before
// any form, and offers the way to set one up.
TEST_F(CalendarPageTest, WithoutASyncServerNewEventSaysWhatIsNeededFirst) {
  StartPageOn(db_, group_);
  ASSERT_EQ(Until("const b = byText('.sidebar .place .name', 'My calendar'); return b ? click(b.closest('button')) : null;"),
            true);
  ASSERT_EQ(Until("const b = byText('.calendar .toolbar button', 'New event'); return b ? click(b) : null;"), true);
  Json said = Until("const p = document.querySelector('.event-editor .needs-sync-server p'); return p ? p.textContent : null;");
  ASSERT_TRUE(said.is_string());
  EXPECT_NE(said.get<std::string>().find("sync server"), std::string::npos) << said;
  EXPECT_EQ(Until("return document.querySelector('.event-editor input[name=summary]') ? 'form' : 'no form';"), "no form");
  ASSERT_EQ(Until("const b = byText('.event-editor button', 'Set up a sync server'); return b ? click(b) : null;"), true);
  EXPECT_EQ(Until("const h = document.querySelector('.settings-body h2'); return h ? h.textContent : null;"),
            "Cross Device Sync");
}

// With a sync server the editor opens, one field a line under its name.
TEST_F(CalendarPageTest, TheNewEventFormHasOneFieldALine) {
  ASSERT_OK(db::SetAppSetting(db(), "crossdevice.server_url", "http://127.0.0.1:9", false));
  ASSERT_OK(db::SetAppSetting(db(), "crossdevice.access_token", "t", false));
  StartPageOn(db_, group_);
  ASSERT_EQ(Until("const b = byText('.sidebar .place .name', 'My calendar'); return b ? click(b.closest('button')) : null;"),
            true);
  ASSERT_EQ(Until("const b = byText('.calendar .toolbar button', 'New event'); return b ? click(b) : null;"), true);
  Json lines = Until(R"JS(
    const f = document.querySelector('.event-editor form');
    if (!f || !f.querySelector('input[name=summary]')) return null;
    const names = ['summary', 'start', 'end', 'time-zone', 'location', 'attendees', 'description'];
    const boxes = names.map((n) => f.querySelector(`[name="${n}"]`).getBoundingClientRect());
    let below = true;
    for (let i = 1; i < boxes.length; i++) if (boxes[i].top < boxes[i - 1].bottom) below = false;
    const left = f.getBoundingClientRect().left;
    return { below, oneColumn: boxes.every((b) => Math.abs(b.left - boxes[0].left) < 2 && b.left - left < 40) };)JS");
  ASSERT_TRUE(lines.is_object());
  EXPECT_EQ(lines["below"], true) << "each field below the one before";
  EXPECT_EQ(lines["oneColumn"], true) << "the fields line up under their names";
}

TEST_F(CalendarPageTest, TheEditorShowsTheHubsRefusal) {
  auto hub = kestiva::testing::FakeHub::Start();
  ASSERT_OK(hub);
  db::TestDir hub_dir;
  auto store = db::OpenMailDatabase(hub_dir.path());
  ASSERT_OK(store);
  auto routes = kestiva::testing::FakeHubCalendar::Attach(**hub, *store);
  const int64_t hub_account = routes->AddAccount("me@example.com");
  std::vector<db::CalendarListEntry> list(2);
  list[0].CalendarID = "me@example.com";
  list[0].AccessRole = "owner";
  list[0].Primary = true;
  list[1].CalendarID = "team";
  list[1].Name = "Team";
  list[1].AccessRole = "reader";
  list[1].Position = 1;
  for (auto& c : list) c.Provider = "google";
  routes->SetCalendars(hub_account, list);
  // Someone else's meeting on the calendar the user only reads: in an hour,
  // or an hour ago when in an hour is already tomorrow, so that it is on
  // today's grid at any time of day.
  const auto now = std::chrono::floor<std::chrono::minutes>(RealClock().Now());
  auto start = now + std::chrono::hours(1);
  {
    const time_t a = std::chrono::system_clock::to_time_t(now), b = std::chrono::system_clock::to_time_t(start);
    struct tm ta {}, tb {};
    localtime_r(&a, &ta);
    localtime_r(&b, &tb);
    if (ta.tm_yday != tb.tm_yday) start = now - std::chrono::hours(1);
  }
  db::APICalendarRow row;
  row.Event.ICalUID = "standup";
  row.Event.Summary = "Team standup";
  row.Event.OrganizerEmail = "boss@corp.example";
  row.Event.StartKind = "utc";
  row.Event.StartUTC = db::FormatCalendarTime(start);
  row.Event.EndUTC = db::FormatCalendarTime(start + std::chrono::minutes(15));
  row.Event.StartLocal = row.Event.StartUTC->substr(0, 19);
  row.Event.EndLocal = row.Event.EndUTC->substr(0, 19);
  row.Event.DTStamp = db::FormatCalendarTime(RealClock().Now());
  row.APISource = "google";
  row.APICalendarID = "team";
  row.APIEventID = "ev-standup";
  routes->PutRows(hub_account, {row});
  // The desktop holds the same list and row, and knows the hub.
  for (auto& c : list) c.AccountID = account_;
  ASSERT_OK(db::ReplaceCalendarList(db(), account_, list));
  db::CalendarListAccount la;
  la.AccountID = account_;
  la.Provider = "google";
  la.State = "ok";
  la.WriteGranted = true;
  ASSERT_OK(db::PutCalendarListAccount(db(), la));
  row.Event.AccountID = account_;
  ASSERT_OK(db::UpsertAPICalendarRows(db(), {row}));
  ASSERT_OK(db::SetAppSetting(db(), "crossdevice.server_url", (*hub)->BaseURL(), false));
  ASSERT_OK(db::SetAppSetting(db(), "crossdevice.access_token", (*hub)->token(), false));

  StartPageOn(db_, group_);
  ASSERT_EQ(Until("const b = byText('.sidebar .place .name', 'My calendar'); return b ? click(b.closest('button')) : null;"),
            true);
  ASSERT_EQ(Until(R"JS(
    const b = [...document.querySelectorAll('.cal-grid .cal-open')].find((x) => x.querySelector('.cal-title')?.textContent === 'Team standup');
    return b ? click(b) : null;)JS"),
            true);
  ASSERT_EQ(Until(R"JS(
    const e = document.querySelector('.event-editor');
    if (!e) return null;
    type(e.querySelector('input[name=summary]'), 'Team standup, moved');
    return click(byText('button', 'Save', e));)JS"),
            true);
  Json said = Until("const p = document.querySelector('.event-editor .error'); return p ? p.textContent : null;");
  EXPECT_EQ(said, "Kestiva couldn't save the event. You can't change this event.");
  EXPECT_EQ((*hub)->Count("/calendar/event"), 1u);
}

// ---- Provider calendars through a sync server running in this process:
// the hub's own mail routes and per-user engine over fake_gcal, the desktop
// paired with it as with its local hub. The hub syncs the provider's
// calendars and the desktop's calendar pull brings them over, so the week
// shows the provider's events in their calendars' colours; Accept on the
// invitation card goes through the hub to the provider.

const char kToken[] = "page-local-token";

bool Eventually(const std::function<bool()>& cond) {
  return e2e::PollUntil(std::chrono::seconds(30), cond, std::chrono::milliseconds(10));
}

// fake_gcal's resource of a timed event.
nlohmann::json Event(const std::string& id, const std::string& summary, TimePoint start, Duration length,
                     nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json e = {{"id", id},
                      {"iCalUID", id + "@google.com"},
                      {"status", "confirmed"},
                      {"summary", summary},
                      {"start", {{"dateTime", FormatRFC3339(start)}}},
                      {"end", {{"dateTime", FormatRFC3339(start + length)}}},
                      {"updated", FormatRFC3339(RealClock().Now())}};
  for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
  return e;
}

class HubCalendarPageTest : public db::ListsTest {
 protected:
  void SetUp() override {
    db::ListsTest::SetUp();
    netguard::SetAllowPrivateForTesting(true);
    auto g = kestiva::testing::FakeGoogleCalendar::Start("me@example.com");
    ASSERT_OK(g);
    gcal_ = std::move(*g);
    gcal_->AddCalendar({{"id", "me@example.com"},
                        {"summary", "Me"},
                        {"primary", true},
                        {"accessRole", "owner"},
                        {"backgroundColor", "#9fe1e7"}});
    gcal_->AddCalendar(
        {{"id", "team"}, {"summary", "Team"}, {"accessRole", "reader"}, {"selected", true}, {"backgroundColor", "#f691b2"}});
    server::cloudsync::calendarProviderFactory =
        [this](std::shared_ptr<calendarapi::TokenSource>,
               const server::hubcalendar::CalendarCredential& c) -> std::shared_ptr<calendarapi::Provider> {
      auto p = std::make_shared<calendarapi::Google>();
      p->Tokens = std::make_shared<server::hubcalendar::fixture::FixedToken>("gcal-token");
      p->BaseURL = gcal_->BaseURL();
      p->AccountEmail = c.address;
      return p;
    };
    engine_ = std::make_unique<server::cloudsync::Engine>(&hub_store_, &sealer_, engine_dir_.path(), nullptr);
    server::cloudsync::installCalendarHooks(*engine_);
    server::cloudsync::AttachReplay(*engine_);
    mail_ = server::hubmail::New(*engine_);
    hub_ = std::make_unique<server::api::TestHub>(server::api::HubOptions{.local_token = kToken});
    hub_->configure = [this](server::api::Server& s) { s.Mail = mail_.get(); };
    hub_->Restart();
  }
  void TearDown() override {
    hub_.reset();
    if (engine_) engine_->Shutdown();
    engine_.reset();
    mail_.reset();
    server::cloudsync::calendarProviderFactory = nullptr;
    gcal_.reset();
    netguard::SetAllowPrivateForTesting(false);
    db::ListsTest::TearDown();
  }

  // The hub's user (the one its local token names) with the Gmail account
  // whose calendars the hub syncs; returns once the hub holds `rows` of
  // them.
  void HubSyncs(size_t rows) {
    auto us = engine_->getUserSync(hub_->server().LocalUserID);
    ASSERT_OK(us);
    std::shared_ptr<server::cloudsync::userSync> u = *us;
    server::cloudsync::StandinCredential c;
    c.AccountEmail = "me@example.com";
    c.Provider = "gmail";
    c.AuthType = "oauth2";
    auto row = u->ensureAccount(c);
    ASSERT_OK(row);
    server::cloudsync::accountSession s;
    s.session = std::make_shared<services::sync::PersistentSession>(*u->svc, row->ID);
    s.cancel = [] {};
    s.email = c.AccountEmail;
    {
      std::lock_guard lk(u->mu);
      u->sessions[row->ID] = s;
      u->creds[row->ID] = {c, "refresh-1"};
      u->refreshers[row->ID] = std::make_shared<server::cloudsync::oauthRefresher>("refresh-1", "gmail");
    }
    // A grant with calendar write, as the hub records it at the first token
    // refresh (this test's provider takes a fixed token).
    ASSERT_OK(db::SetCalendarAPIWriteGranted(*u->db, row->ID, "google", true));
    server::cloudsync::kickCalendarAPISync(u, row->ID, true);
    ASSERT_TRUE(Eventually([&] {
      auto got = u->db->QueryRow("SELECT COUNT(*) FROM calendar_events WHERE api_event_id != ''", {});
      return got.ok() && static_cast<size_t>(got.Int(0)) >= rows;
    })) << "calendarList=" << gcal_->Count("calendarList") << " events.list=" << gcal_->Count("events.list")
        << " requests=" << gcal_->Requests().size();
  }

  // The desktop's account is a cloud-mode account of this hub; one round of
  // the program's calendar pull.
  void DesktopPulls() {
    ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {account_}));
    ASSERT_OK(db::SetAppSetting(db(), "crossdevice.server_url", hub_->url(), false));
    ASSERT_OK(db::SetAppSetting(db(), "crossdevice.access_token", kToken, false));
    ASSERT_OK(db::SetUserSetting(db(), "global", "crossdevice_sync.enabled", "1"));
    g_cal.puller->PullCloudAccounts(Context::Background());
  }

  std::unique_ptr<kestiva::testing::FakeGoogleCalendar> gcal_;
  server::cloudsync::testing::FakeHubStore hub_store_;
  server::cloudsync::testing::FakeSealer sealer_;
  kestiva::testing::TempDir engine_dir_{"page-hub-engine"};
  std::unique_ptr<server::cloudsync::Engine> engine_;
  std::unique_ptr<server::api::HubMailEngine> mail_;
  std::unique_ptr<server::api::TestHub> hub_;
};

TEST_F(HubCalendarPageTest, TheProvidersEventsShowInTheirCalendarsColoursAndAnRSVPReachesIt) {
  const auto start = std::chrono::floor<std::chrono::hours>(RealClock().Now()) + std::chrono::hours(2);
  gcal_->PutEvent("team", Event("standup", "Team standup", start, std::chrono::minutes(15)));
  gcal_->PutEvent("me@example.com",
                  Event("plan", "Quarterly planning", start + std::chrono::minutes(30), std::chrono::minutes(30),
                        {{"organizer", {{"email", "olga@corp.example"}, {"displayName", "Olga"}}},
                         {"attendees",
                          {{{"email", "olga@corp.example"}, {"organizer", true}, {"responseStatus", "accepted"}},
                           {{"email", "me@example.com"}, {"self", true}, {"responseStatus", "needsAction"}}}}}));
  HubSyncs(2);
  // The invitation also came by mail; its card answers through the hub.
  Put({.id = "msg-plan", .thread_id = "t-plan", .sender = "olga@corp.example", .subject = "Invitation: Quarterly planning"});
  db::CalendarEvent inv;
  inv.AccountID = account_;
  inv.ICalUID = "plan@google.com";
  inv.DTStamp = db::FormatCalendarTime(RealClock().Now());
  inv.Method = "REQUEST";
  inv.Summary = "Quarterly planning";
  inv.OrganizerEmail = "olga@corp.example";
  inv.OrganizerName = "Olga";
  inv.StartKind = "utc";
  inv.StartUTC = db::FormatCalendarTime(start + std::chrono::minutes(30));
  inv.EndUTC = db::FormatCalendarTime(start + std::chrono::hours(1));
  inv.StartLocal = inv.StartUTC->substr(0, 19);
  inv.EndLocal = inv.EndUTC->substr(0, 19);
  inv.MyPartStat = "NEEDS-ACTION";
  inv.SourceEmailID = "msg-plan";
  ASSERT_OK(db::UpsertCalendarEvents(db(), {inv}));

  // The program's services follow the test's database once the page
  // starts on it; then one round of its calendar pull.
  StartPageOn(db_, group_);
  DesktopPulls();
  ASSERT_EQ(Count("SELECT COUNT(*) FROM calendar_events WHERE api_event_id != ''"), 2);
  ASSERT_EQ(Until("const b = byText('.sidebar .place .name', 'My calendar'); return b ? click(b.closest('button')) : null;"),
            true);
  // Each event in its provider calendar's colour.
  Json colours = Until(InWeekOf(start) + R"JS(
    const out = {};
    for (const li of document.querySelectorAll('.cal-grid li[data-event-id]')) {
      const t = li.querySelector('.cal-title')?.textContent;
      if (t) out[t] = getComputedStyle(li).borderLeftColor;
    }
    return out['Team standup'] && out['Quarterly planning'] ? out : null;)JS");
  EXPECT_EQ(colours["Team standup"], "rgb(246, 145, 178)") << colours.dump();
  EXPECT_EQ(colours["Quarterly planning"], "rgb(159, 225, 231)") << colours.dump();

  // Accept on the invitation's card: the provider hears it from the hub.
  ASSERT_NO_FATAL_FAILURE(AcceptFromTheCard("Invitation: Quarterly planning"));
  ASSERT_TRUE(Eventually([&] {
    auto e = gcal_->Event("me@example.com", "plan");
    if (!e) return false;
    for (const auto& a : (*e)["attendees"]) {
      if (a.value("self", false)) return a.value("responseStatus", "") == "accepted";
    }
    return false;
  })) << "the provider never heard the acceptance: "
       << gcal_->Event("me@example.com", "plan").value_or(nlohmann::json("(no such event)")).dump() << " sends="
       << Count("SELECT COUNT(*) FROM operations WHERE kind = 'send'") << " write="
       << [&] { auto a = db::GetCalendarListAccount(db(), account_); return a && a->found ? int(a->account.WriteGranted) : -1; }()
       << " patches=" << gcal_->Count("events.patch");
  EXPECT_EQ(gcal_->Count("events.patch"), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations WHERE kind = 'send'"), 0) << "no reply mail: the calendar took it";
}

// One to-do on two desktops, each with its own database (the second got it
// as the first one's record), both cloud-mode clients of this hub.
struct Desk {
  std::shared_ptr<db::Database> db;
  calendarwiring::Wiring w;
  int64_t group = 0, account = 0, task = 0;
};

class TwoDesksTest : public HubCalendarPageTest {
 protected:
  // The desktops' services go before the hub and the first database.
  void TearDown() override {
    a_ = Desk{};
    b_ = Desk{};
    HubCalendarPageTest::TearDown();
  }
  void MakeDesks(const std::chrono::system_clock::time_point start) {
    auto second = db::OpenMailDatabase(second_dir_.path());
    ASSERT_OK(second);
    a_.db = db_;
    b_.db = *second;
    a_.group = group_;
    a_.account = account_;
    db::NewAccountGroup ng;
    ng.Name = "Personal";
    auto g = db::CreateAccountGroup(*b_.db, ng);
    ASSERT_OK(g);
    b_.group = g->ID;
    db::NewAccount na;
    na.GroupID = b_.group;
    na.Email = "me@example.com";
    na.Provider = "gmail";
    auto acc = db::CreateAccount(*b_.db, na);
    ASSERT_OK(acc);
    b_.account = acc->ID;
    std::string uid;
    for (Desk* d : {&a_, &b_}) {
      db::Database& ddb = *d->db;
      ASSERT_OK(ddb.Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {d->account}));
      ASSERT_OK(db::SetAppSetting(ddb, "crossdevice.server_url", hub_->url(), false));
      ASSERT_OK(db::SetAppSetting(ddb, "crossdevice.access_token", kToken, false));
      ASSERT_OK(db::SetUserSetting(ddb, "global", "crossdevice_sync.enabled", "1"));
      db::CalendarListEntry primary;
      primary.AccountID = d->account;
      primary.CalendarID = "me@example.com";
      primary.Name = "Me";
      primary.AccessRole = "owner";
      primary.Primary = true;
      primary.Provider = "google";
      ASSERT_OK(db::ReplaceCalendarList(ddb, d->account, {primary}));
      db::CalendarListAccount la;
      la.AccountID = d->account;
      la.Provider = "google";
      la.State = "ok";
      la.WriteGranted = true;
      ASSERT_OK(db::PutCalendarListAccount(ddb, la));
      services::operations::ServiceOptions o;
      o.DB = d->db;
      o.Files = services::operations::Outbox::InDir(d == &a_ ? outbox_a_.path() : outbox_b_.path());
      calendarwiring::Deps deps;
      deps.db = d->db;
      deps.ops = std::make_shared<services::operations::OperationsService>(std::move(o));
      d->w = calendarwiring::Wire(deps);
      auto added = d->w.calendar->AddTask(d->group, "Renew the passport", db::FormatCalendarTime(start).substr(0, 10));
      ASSERT_OK(added);
      ASSERT_TRUE(*added);
      d->task = (*added)->ID;
      // The second desktop holds the first one's to-do, as its record brought it.
      if (uid.empty()) {
        uid = (*added)->UID;
      } else {
        ASSERT_OK(ddb.Exec("UPDATE checklist_items SET uid = ? WHERE id = ?", {uid, d->task}));
      }
    }
  }
  // A restart of the hub program: everything it held in memory is gone, its
  // users' stores on disk stay.
  void RestartHub() {
    hub_->Stop();
    engine_->Shutdown();
    engine_.reset();
    mail_.reset();
    engine_ = std::make_unique<server::cloudsync::Engine>(&hub_store_, &sealer_, engine_dir_.path(), nullptr);
    server::cloudsync::installCalendarHooks(*engine_);
    server::cloudsync::AttachReplay(*engine_);
    mail_ = server::hubmail::New(*engine_);
    hub_->Start();
    for (Desk* d : {&a_, &b_}) ASSERT_OK(db::SetAppSetting(*d->db, "crossdevice.server_url", hub_->url(), false));
  }

  kestiva::testing::TempDir second_dir_{"second-desktop"}, outbox_a_{"desk-a-outbox"}, outbox_b_{"desk-b-outbox"};
  Desk a_, b_;
};

// Both put it on the calendar before either hears of the other's schedule.
// The provider gets one event, and both to-dos name it.
TEST_F(TwoDesksTest, AToDoScheduledOnTwoDesktopsIsOneEvent) {
  const auto start = std::chrono::floor<std::chrono::hours>(RealClock().Now()) + std::chrono::hours(26);
  gcal_->PutEvent("me@example.com", Event("other", "Something else", start + std::chrono::hours(3), std::chrono::minutes(30)));
  HubSyncs(1);
  // Slow enough that the two creates are at the hub at the same time.
  gcal_->SetDelay(std::chrono::milliseconds(300));
  ASSERT_NO_FATAL_FAILURE(MakeDesks(start));

  const std::string at = FormatRFC3339(start);
  Result<std::optional<db::ChecklistItem>> ra = Fail(Error::New("not run")), rb = Fail(Error::New("not run"));
  std::thread ta([&] { ra = a_.w.calendar->ScheduleTask(a_.group, a_.task, at, "", ""); });
  std::thread tb([&] { rb = b_.w.calendar->ScheduleTask(b_.group, b_.task, at, "", ""); });
  ta.join();
  tb.join();
  ASSERT_OK(ra);
  ASSERT_OK(rb);
  ASSERT_TRUE(*ra && *rb);
  EXPECT_EQ(gcal_->Count("events.insert"), 1u);
  EXPECT_EQ((*ra)->State, "scheduled");
  EXPECT_EQ((*rb)->State, "scheduled");
  EXPECT_FALSE((*ra)->SchedEvent.empty());
  EXPECT_EQ((*ra)->SchedEvent, (*rb)->SchedEvent);
}

// The second desktop asks after the hub restarted: still one event.
TEST_F(TwoDesksTest, AToDoScheduledOnTwoDesktopsAcrossAHubRestartIsOneEvent) {
  const auto start = std::chrono::floor<std::chrono::hours>(RealClock().Now()) + std::chrono::hours(26);
  gcal_->PutEvent("me@example.com", Event("other", "Something else", start + std::chrono::hours(3), std::chrono::minutes(30)));
  HubSyncs(1);
  ASSERT_NO_FATAL_FAILURE(MakeDesks(start));
  const std::string at = FormatRFC3339(start);
  auto ra = a_.w.calendar->ScheduleTask(a_.group, a_.task, at, "", "");
  ASSERT_OK(ra);
  ASSERT_TRUE(*ra);
  ASSERT_NO_FATAL_FAILURE(RestartHub());
  HubSyncs(2);
  auto rb = b_.w.calendar->ScheduleTask(b_.group, b_.task, at, "", "");
  ASSERT_OK(rb);
  ASSERT_TRUE(*rb);
  EXPECT_EQ(gcal_->Count("events.insert"), 1u);
  EXPECT_EQ((*rb)->State, "scheduled");
  EXPECT_FALSE((*ra)->SchedEvent.empty());
  EXPECT_EQ((*ra)->SchedEvent, (*rb)->SchedEvent);
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  using namespace kestiva;
  ::testing::InitGoogleTest(&argc, argv);
  static std::string data_dir;
  // Every database gets its own outbox folder; all go when the run ends.
  static std::vector<std::string> data_dirs;
  pagetest::PageExtras extras;
  auto wire = [](const std::shared_ptr<db::Database>& database) {
    // Answers are queued; nothing drains them here.
    char tmpl[] = "/tmp/kestiva-calendar-page-XXXXXX";
    data_dir = mkdtemp(tmpl);
    data_dirs.push_back(data_dir);
    services::operations::ServiceOptions o;
    o.DB = database;
    o.Files = services::operations::Outbox::InDir(data_dir);
    auto ops = std::make_shared<services::operations::OperationsService>(std::move(o));
    calendarwiring::Deps deps;
    deps.db = database;
    deps.ops = ops;
    auto w = calendarwiring::Wire(deps);
    // The bound objects stay the same; their fields follow the database.
    if (!g_cal.agenda) {
      g_cal = w;
    } else {
      *g_cal.agenda = *w.agenda;
      g_cal.calendar->DB = database;
      g_cal.calendar->Hub = w.hub;
      g_cal.calendar->Puller = w.puller.get();
      g_cal.puller = w.puller;
      g_cal.rsvp->DB = database;
      g_cal.rsvp->Ops = ops;
      g_cal.rsvp->Hub = w.hub;
      g_cal.reminders->DB = database;
    }
    pagetest::g_email->Calendar = w.source;
  };
  extras.bind = [wire](desktop::BoundServices& bound, const std::shared_ptr<db::Database>& initial) {
    wire(initial);
    bound.agenda = g_cal.agenda.get();
    bound.calendar = g_cal.calendar.get();
    bound.reminders = g_cal.reminders.get();
    bound.rsvp = g_cal.rsvp.get();
  };
  extras.use_database = wire;
  extras.shutdown = [] {
    for (const auto& d : data_dirs) std::filesystem::remove_all(d);
  };
  return pagetest::RunPageTests("frontend_calendar_test", std::move(extras));
}

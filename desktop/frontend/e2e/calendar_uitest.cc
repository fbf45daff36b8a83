// The calendar screens in the real window (see page_harness.h) over the
// program's calendar services and a database on disk: an invitation
// answered from the reader's card leaves the invitations panel.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/calendar/calendar.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/services/email/email_service.h"
#include "core/services/operations/service.h"
#include "desktop/bindings.h"
#include "desktop/frontend/e2e/page_harness.h"
#include "desktop/internal/calendarwiring/calendarwiring.h"

namespace kestiva {
namespace {

using pagetest::StartPageOn;
using pagetest::WaitFor;

calendarwiring::Wiring g_cal;

Json Until(const std::string& probe) { return WaitFor(std::string(pagetest::kPageHelpers) + probe); }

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
  ASSERT_EQ(Until("const b = byText('.sidebar .place .name', 'Imbox'); return b ? click(b.closest('button')) : null;"),
            true);
  ASSERT_EQ(Until("const r = [...document.querySelectorAll('.scroller .row')].find((x) => "
                  "x.querySelector('.subject')?.textContent === 'Invitation: Quarterly planning'); return r ? click(r) : null;"),
            true);
  ASSERT_EQ(Until("const c = document.querySelector('.invitation-card'); const b = c && byText('button', 'Accept', c);"
                  "return b ? click(b) : null;"),
            true);
  Json answered = Until("const a = document.querySelector('.invitation-card .inv-answer'); return a ? a.textContent : null;");
  EXPECT_EQ(answered, "You accepted.");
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

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  using namespace kestiva;
  ::testing::InitGoogleTest(&argc, argv);
  static std::string data_dir;
  pagetest::PageExtras extras;
  auto wire = [](const std::shared_ptr<db::Database>& database) {
    // Answers are queued; nothing drains them here.
    char tmpl[] = "/tmp/kestiva-calendar-page-XXXXXX";
    data_dir = mkdtemp(tmpl);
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
  return pagetest::RunPageTests("frontend_calendar_test", std::move(extras));
}

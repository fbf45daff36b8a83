// The calendar's bound services: the agenda and invitations, the calendar
// service, event reminders, and the mail service's invitation answers.
#include "core/services/calendar/agenda.h"
#include "core/services/calendar/invitations.h"
#include "core/services/calendar/reminders.h"
#include "core/services/calendar/rsvp.h"
#include "core/services/calendar/service.h"
#include "core/services/calendar/wire.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

namespace {

namespace cal = services::calendar;

Json AsPage(const OrderedJson& j) { return Json(j); }

void BindAgenda(shell::Registry& r, cal::AgendaService* a) {
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "AgendaService", method, fn); };
  auto need = [a]() -> Error { return a ? Error() : NotRunning("the agenda"); };
  bind("ListAgenda", [a, need](std::optional<int64_t> group, std::optional<int64_t> account,
                               std::optional<std::vector<int64_t>> hidden, std::string from,
                               std::string to) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = a->ListAgenda(group, account, hidden.value_or(std::vector<int64_t>{}), from, to);
    if (!got) return Fail(got.error());
    return AsPage(cal::AgendaEventsJSON(*got));
  });
  bind("ListAgendaWithHidden", [a, need](std::optional<int64_t> group, std::optional<int64_t> account,
                                         std::optional<std::vector<int64_t>> hidden, std::string from,
                                         std::string to) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = a->ListAgendaWithHidden(group, account, hidden.value_or(std::vector<int64_t>{}), from, to);
    if (!got) return Fail(got.error());
    return AsPage(cal::AgendaEventsJSON(*got));
  });
  bind("ListInvitations", [a, need](std::optional<int64_t> group, std::optional<int64_t> account,
                                    std::optional<std::vector<int64_t>> hidden) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    if (!a->DB) return Json::array();
    auto got = cal::ListInvitations(*a->DB, group.value_or(0), account.value_or(0),
                                    hidden.value_or(std::vector<int64_t>{}), a->now(), a->zones());
    if (!got) return Fail(got.error());
    return AsPage(cal::InvitationsJSON(*got));
  });
}

void BindCalendar(shell::Registry& r, cal::CalendarService* c) {
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "CalendarService", method, fn); };
  auto need = [c]() -> Error { return c ? Error() : NotRunning("the calendar"); };
  bind("ListCalendars", [c, need](std::optional<int64_t> group) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = c->ListCalendars(group);
    if (!got) return Fail(got.error());
    return AsPage(cal::CalendarAccountsJSON(*got));
  });
}

void BindReminders(shell::Registry& r, cal::EventReminderService* s) {
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "EventReminderService", method, fn); };
  bind("GetEventReminderSettings", [s]() -> Result<Json> {
    return AsPage(cal::ReminderSettingsJSON(s ? s->GetEventReminderSettings() : cal::EventReminderSettings{}));
  });
  bind("SetEventRemindersEnabled", [s](bool on) -> Result<bool> {
    if (!s) return Fail(Error::New("event reminders not initialised"));
    return s->SetEventRemindersEnabled(on);
  });
  bind("SetEventReminderLead", [s](int64_t minutes) -> Error {
    if (!s) return Error::New("event reminders not initialised");
    return s->SetEventReminderLead(static_cast<int>(minutes));
  });
}

void BindRSVP(shell::Registry& r, cal::RSVPService* s) {
  shell::Bind(r, "services", "EmailService", "SendCalendarRSVP", [s](Json request) -> Result<Json> {
    if (!s) return Fail(NotRunning("the calendar answers"));
    auto req = cal::ParseRSVPRequest(request);
    if (!req) return Fail(req.error());
    auto got = s->SendCalendarRSVP(&*req);
    if (!got) return Fail(got.error());
    return AsPage(cal::RSVPResultJSON(*got));
  });
}

}  // namespace

void BindCalendarServices(shell::Registry& r, const BoundServices& s) {
  BindAgenda(r, s.agenda);
  BindCalendar(r, s.calendar);
  BindReminders(r, s.reminders);
  BindRSVP(r, s.rsvp);
}

}  // namespace kestiva::desktop

// The calendar's bound services: the agenda and invitations, the calendar
// service, event reminders, and the mail service's invitation answers.
#include "core/services/calendar/agenda.h"
#include "core/services/calendar/invitations.h"
#include "core/services/calendar/reminders.h"
#include "core/services/calendar/rsvp.h"
#include "core/services/calendar/service.h"
#include "core/services/calendar/wire.h"
#include "core/wire/calendar.h"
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
  bind("ListEventsWithUnknownZone", [a, need](std::optional<int64_t> group) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = a->ListEventsWithUnknownZone(group);
    if (!got) return Fail(got.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& e : *got) out.push_back(e);
    return AsPage(out);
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
  auto written = [](const Result<std::optional<cal::AgendaEvent>>& got) -> Result<Json> {
    if (!got) return Fail(got.error());
    if (!*got) return Json();
    return AsPage(cal::AgendaEventJSON(**got));
  };
  bind("CreateEvent", [c, need, written](Json request) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto req = cal::ParseEventRequest(request);
    if (!req) return Fail(req.error());
    return written(c->CreateEvent(*req));
  });
  bind("UpdateEvent", [c, need, written](Json request) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto req = cal::ParseEventRequest(request);
    if (!req) return Fail(req.error());
    return written(c->UpdateEvent(*req));
  });
  // "" when events can be written now, else why not (the texts of the
  // writes' own refusals).
  bind("EventWritesBlocked", [c, need]() -> Result<std::string> {
    if (Error e = need()) return Fail(e);
    Error blocked = c->EventWritesBlocked();
    return blocked ? blocked.Message() : std::string();
  });
  bind("DeleteEvent", [c, need](int64_t account, std::string calendar, std::string event) -> Error {
    if (Error e = need()) return e;
    return c->DeleteEvent(account, calendar, event);
  });
  bind("FreeBusy", [c, need](int64_t account, std::vector<std::string> emails, std::string from,
                             std::string to) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = c->FreeBusy(account, emails, from, to);
    if (!got) return Fail(got.error());
    return AsPage(cal::FreeBusyResultsJSON(*got));
  });
  bind("RefreshFromHub", [c, need](int64_t group) -> Result<bool> {
    if (Error e = need()) return Fail(e);
    return c->RefreshFromHub(group);
  });
  bind("SetCalendarVisible", [c, need](int64_t account, std::string calendar, bool visible) -> Error {
    if (Error e = need()) return e;
    return c->SetCalendarVisible(account, calendar, visible);
  });
  bind("SetDayLabel", [c, need](std::string day, std::string label) -> Error {
    if (Error e = need()) return e;
    return c->SetDayLabel(day, label);
  });
  bind("ListDayLabels", [c](std::string from, std::string to) -> Result<Json> {
    if (!c) return Json::array();
    auto got = c->ListDayLabels(from, to);
    if (!got) return Fail(got.error());
    return AsPage(cal::DayLabelsJSON(*got));
  });
  bind("GetWorkingHours", [c]() -> Result<Json> {
    return AsPage(cal::WorkingHoursJSON(c ? c->GetWorkingHours() : cal::DefaultWorkingHours()));
  });
  bind("SetWorkingHours", [c, need](Json hours) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto h = cal::ParseWorkingHours(hours);
    if (!h) return Fail(h.error());
    auto got = c->SetWorkingHours(*h);
    if (!got) return Fail(got.error());
    return AsPage(cal::WorkingHoursJSON(*got));
  });
  bind("FreeSlotsForGroup", [c](int64_t group, int64_t count, int64_t duration) -> Result<Json> {
    if (!c) return Json::array();
    auto got = c->FreeSlotsForGroup(group, static_cast<int>(count), static_cast<int>(duration));
    if (!got) return Fail(got.error());
    return AsPage(cal::FreeSlotsJSON(*got));
  });
  bind("FreeSlotsForEmail", [c](std::string email, int64_t count, int64_t duration) -> Result<Json> {
    if (!c) return Json::array();
    auto got = c->FreeSlotsForEmail(email, static_cast<int>(count), static_cast<int>(duration));
    if (!got) return Fail(got.error());
    return AsPage(cal::FreeSlotsJSON(*got));
  });
  bind("ReplyAvailabilityText", [c](std::string email) -> Result<Json> {
    if (!c) return AsPage(cal::ReplyAvailabilityJSON({}));
    auto got = c->ReplyAvailabilityText(email);
    if (!got) return Fail(got.error());
    return AsPage(cal::ReplyAvailabilityJSON(*got));
  });
  bind("ListWeekTasks", [c](int64_t group, std::string from, std::string to) -> Result<Json> {
    if (!c) return AsPage(cal::TaskTrayJSON({}));
    auto got = c->ListWeekTasks(group, from, to);
    if (!got) return Fail(got.error());
    return AsPage(cal::TaskTrayJSON(*got));
  });
  auto item = [](const Result<std::optional<db::ChecklistItem>>& got) -> Result<Json> {
    if (!got) return Fail(got.error());
    if (!*got) return Json();
    return AsPage(cal::ChecklistItemJSON(**got));
  };
  bind("AddTask", [c, need, item](int64_t group, std::string text, std::string week) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    return item(c->AddTask(group, text, week));
  });
  bind("SetTaskState", [c, need](int64_t group, int64_t id, std::string state) -> Error {
    if (Error e = need()) return e;
    return c->SetTaskState(group, id, state);
  });
  bind("ScheduleTask", [c, need, item](int64_t group, int64_t id, std::string start, std::string end,
                                       std::string zone) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    return item(c->ScheduleTask(group, id, start, end, zone));
  });
  bind("SuggestTaskForEmail", [c](std::string email) -> Result<Json> {
    if (!c) return Fail(Error::New("calendar service not ready"));
    auto got = c->SuggestTaskForEmail(email);
    if (!got) return Fail(got.error());
    return AsPage(cal::EmailTaskSuggestionJSON(*got));
  });
  bind("AddTaskFromEmail", [c](std::string email, std::string title, std::string placement,
                               std::string when) -> Result<Json> {
    if (!c) return Fail(Error::New("calendar service not ready"));
    auto got = c->AddTaskFromEmail(email, title, placement, when);
    if (!got) return Fail(got.error());
    return AsPage(cal::ChecklistItemJSON(*got));
  });
  bind("DismissTaskSuggestion", [c](std::string email) -> Error {
    if (!c) return Error::New("calendar service not ready");
    return c->DismissTaskSuggestion(email);
  });
  bind("IsMeetingRequest", [c](std::string email) -> Result<Json> {
    if (!c) return AsPage(cal::MeetingRequestJSON({}));
    auto got = c->IsMeetingRequest(email);
    if (!got) return Fail(got.error());
    return AsPage(cal::MeetingRequestJSON(*got));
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

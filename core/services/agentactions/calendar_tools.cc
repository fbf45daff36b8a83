/*
 * Carries approved actions into the calendar service and turns its answers into the JSON records
 * that results hold. Each method first checks that the service or hook it depends on is set, and
 * passes errors on unchanged so that the approval can be taken back. Event writes take one more
 * step on the way in, where the proposal's event is rebuilt as a calendar request.
 */
#include "core/services/agentactions/calendar_tools.h"

#include "core/db/checklist/checklist.h"
#include "core/services/calendar/availability.h"
#include "core/services/calendar/service.h"
#include "core/services/calendar/wire.h"
#include "core/services/calendar/working_hours.h"

namespace kestiva::services::agentactions {

namespace {

const Error kNotReady = Error::New("calendar service not ready");

// Turns an error into null as well as a missing to-do, so a caller for whom the error matters must
// test it first.
OrderedJson TaskOrNull(const Result<std::optional<db::ChecklistItem>>& got) {
  return got && *got ? calendar::ChecklistItemJSON(**got) : OrderedJson(nullptr);
}

// The proposal's CalendarEventIn as the calendar write's request: its
// "start" and "end" are the request's UTC times.
Result<calendar::CalendarEventRequest> Request(const EventWrite& w, bool create) {
  Json j = w.Event;
  Json req = Json::object();
  for (const char* k : {"summary", "location", "description", "allDay", "startDate", "endDate", "timeZone",
                        "attendees", "addVideoCall", "keepDescription"}) {
    // Copies listed keys only, and leaves an absent key absent instead of null. An update with
    // just "summary" and "start" becomes {"summary", "startUtc"}.
    if (j.contains(k)) req[k] = j[k];
  }
  if (j.contains("start")) req["startUtc"] = j["start"];
  if (j.contains("end")) req["endUtc"] = j["end"];
  if (!create) req.erase("attendees");  // an update never changes the guests
  if (create) req.erase("keepDescription");
  auto r = calendar::ParseEventRequest(req);
  if (!r) return Fail(r.error());
  // Set after parsing, so the account, calendar and event id come from the EventWrite and not from
  // anything inside the event's JSON.
  r->AccountID = w.AccountID;
  r->CalendarID = w.CalendarID;
  r->EventID = create ? "" : w.EventID;
  r->SetAttendees = false;
  return r;
}

// A write that succeeds without an event to show is still a success, with null as its record.
Result<OrderedJson> EventResult(Result<std::optional<calendar::AgendaEvent>> got) {
  if (!got) return Fail(got.error());
  return *got ? calendar::AgendaEventJSON(**got) : OrderedJson(nullptr);
}

}  // namespace

Result<OrderedJson> CalendarServiceTools::AddTaskFromEmail(const std::string& email_id, const std::string& title,
                                                           const std::string& placement, const std::string& date) {
  if (!Service) return Fail(kNotReady);
  auto got = Service->addTaskFromEmailSource(email_id, title, placement, date, "ai");
  if (!got) return Fail(got.error());
  return calendar::ChecklistItemJSON(*got);
}

Result<OrderedJson> CalendarServiceTools::AddTask(int64_t group_id, const std::string& text, const std::string& week_of) {
  if (!Service) return Fail(kNotReady);
  auto got = Service->addTaskSource(group_id, text, week_of, "ai");
  // Must come before TaskOrNull, which would turn the failure into a null record and let the
  // action count as done.
  if (!got) return Fail(got.error());
  return TaskOrNull(got);
}

Error CalendarServiceTools::DismissTaskSuggestion(const std::string& email_id) {
  if (!Service) return kNotReady;
  return Service->DismissTaskSuggestion(email_id);
}

Result<OrderedJson> CalendarServiceTools::SetTaskState(int64_t group_id, int64_t task_id, const std::string& state) {
  if (!Service || !Service->DB) return Fail(kNotReady);
  if (Error e = Service->SetTaskState(group_id, task_id, state)) return Fail(e);
  // The state has already changed here. A failed read gives null instead of an error, since an
  // error would take back the approval of a change that was made.
  return TaskOrNull(db::GetChecklistItem(*Service->DB, group_id, task_id));
}

Result<OrderedJson> CalendarServiceTools::ScheduleTask(int64_t group_id, int64_t task_id, const std::string& start_utc,
                                                       const std::string& end_utc, const std::string& zone) {
  if (!Service) return Fail(kNotReady);
  auto got = Service->ScheduleTask(group_id, task_id, start_utc, end_utc, zone);
  if (!got) return Fail(got.error());
  return TaskOrNull(got);
}

Result<OrderedJson> CalendarServiceTools::CreateEvent(const EventWrite& w) {
  if (!Service) return Fail(kNotReady);
  auto req = Request(w, true);
  if (!req) return Fail(req.error());
  return EventResult(Service->CreateEvent(*req));
}

Result<OrderedJson> CalendarServiceTools::UpdateEvent(const EventWrite& w) {
  if (!Service) return Fail(kNotReady);
  auto req = Request(w, false);
  if (!req) return Fail(req.error());
  return EventResult(Service->UpdateEvent(*req));
}

Result<OrderedJson> CalendarServiceTools::SetWorkingHours(const Json& hours) {
  if (!Service) return Fail(kNotReady);
  // Hours that do not parse stop here, before anything is stored. The record is built from what
  // the service returns, not from the input.
  auto parsed = calendar::ParseWorkingHours(hours);
  if (!parsed) return Fail(parsed.error());
  auto got = Service->SetWorkingHours(calendar::NormalizeWorkingHours(*parsed));
  if (!got) return Fail(got.error());
  return calendar::WorkingHoursJSON(*got);
}

Result<OrderedJson> CalendarServiceTools::ReplyAvailability(const std::string& email_id, int64_t count,
                                                            int64_t duration_min) {
  if (!Service || !Service->DB) return Fail(kNotReady);
  // The current time and the time zones come from the service and are not looked up here.
  auto [got, err] = calendar::AvailabilityForEmailAt(Service->DB.get(), email_id, Service->now(), static_cast<int>(count),
                                                     static_cast<int>(duration_min), "", Service->zones());
  if (err) return Fail(err);
  return calendar::ReplyAvailabilityJSON(got);
}

// Needs only the hook, so it can answer even when Service is unset.
Result<OrderedJson> CalendarServiceTools::SendRSVP(const std::string& email_id, const std::string& answer) {
  if (!RSVP) return Fail(kNotReady);
  return RSVP(email_id, answer);
}

}  // namespace kestiva::services::agentactions

/*
 * Creates, changes, deletes and queries calendar events through the sync server, and brings the
 * local database in line. A write first passes its checks, then goes to the hub, and touches local
 * rows once the hub has answered. A local database error after that point is logged, since the
 * provider already has the change, and emitChanged announces the new state. CreateEvent and
 * UpdateEvent share writeEvent; DeleteEvent follows the same order by itself.
 */
#include "core/services/calendar/writes.h"

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/calendar/calendar.h"
#include "core/oauth/oauth.h"
#include "core/services/calendar/context.h"
#include "core/services/calendar/hub_errors.h"
#include "core/services/calendar/notify.h"
#include "core/services/calendar/service.h"
#include "core/services/calendar/working_hours.h"

namespace kestiva::services::calendar {

namespace {

using namespace std::chrono;

Duration kFreeBusySpan = hours(24 * 62);

}  // namespace

// The op changes three fields. A create forces SetAttendees on and is the only op that carries
// ClientKey; KeepDescription counts for an update alone, so a create that asks for it sends false.
hubclient::CalendarEventIn EventInFrom(const std::string& op, const CalendarEventRequest& req) {
  hubclient::CalendarEventIn in;
  in.Summary = req.Summary;
  in.Location = req.Location;
  in.Description = req.Description;
  in.AllDay = req.AllDay;
  in.Start = req.StartUTC;
  in.End = req.EndUTC;
  in.StartDate = req.StartDate;
  in.EndDate = req.EndDate;
  in.TimeZone = req.TimeZone;
  in.Attendees = req.Attendees;
  in.SetAttendees = req.SetAttendees || op == "create";
  in.AddVideoCall = req.AddVideoCall;
  in.KeepDescription = op == "update" && req.KeepDescription;
  if (op == "create") in.ClientKey = req.ClientKey;
  return in;
}

// Trims texts, parses the times and leaves the remaining rules to Validate. writeEvent calls it
// for the verdict alone and sends the EventInFrom form, so trimming here does not change what the
// hub gets.
Result<EventInput> ToInput(const hubclient::CalendarEventIn& in) {
  EventInput out;
  out.Summary = std::string(TrimSpace(in.Summary));
  out.Location = std::string(TrimSpace(in.Location));
  out.TimeZone = std::string(TrimSpace(in.TimeZone));
  out.Description = in.Description;
  out.KeepDescription = in.KeepDescription;
  out.AllDay = in.AllDay;
  out.StartDate = in.StartDate;
  out.EndDate = in.EndDate;
  out.SetAttendees = in.SetAttendees;
  out.AddVideoCall = in.AddVideoCall;
  // All-day events carry StartDate and EndDate, so Start and End are not parsed for them and may
  // be blank.
  if (!in.AllDay) {
    auto s = ParseRFC3339(in.Start);
    auto e = ParseRFC3339(in.End);
    if (!s || !e) return Fail(Error::New("start and end must be RFC3339"));
    out.Start = *s;
    out.End = *e;
  }
  for (const auto& a : in.Attendees) {
    std::string addr(TrimSpace(a.Email));
    // An entry without an address is dropped, not refused.
    if (!addr.empty()) out.Attendees.push_back({addr, std::string(TrimSpace(a.Name))});
  }
  if (Error err = out.Validate()) return Fail(err);
  return out;
}

// Copies the row's API columns into the event's API part, where code that works on a CalendarEvent
// can see them. A new column needs a line here.
db::CalendarEvent EventOfRow(const db::APICalendarRow& row) {
  db::CalendarEvent e = row.Event;
  e.API.Source = row.APISource;
  e.API.CalendarID = row.APICalendarID;
  e.API.EventID = row.APIEventID;
  e.API.Attendees = row.Attendees;
  e.API.Description = row.Description;
  e.API.VideoURL = row.VideoURL;
  e.API.Transparent = row.Transparent;
  e.API.OrganizerSelf = row.OrganizerSelf;
  e.API.Reminders = row.Reminders;
  return e;
}

// Returns the row when the event exists, is not cancelled and the calendar context calls it
// editable. The first source that has the id decides, so a cancelled google row ends the search
// without trying graph.
std::optional<db::APICalendarRow> HubEditableEvent(db::Database* db, int64_t account_id, const std::string& event_id) {
  std::string id(TrimSpace(event_id));
  if (!db || account_id <= 0 || id.empty()) return std::nullopt;
  for (const char* source : {"google", "graph"}) {
    auto row = db::GetAPICalendarRowByEventID(*db, account_id, source, id);
    // A failed lookup is passed over like a missing row here; findLocalRow reports it instead.
    if (!row || !*row) continue;
    if ((*row)->Event.Cancelled) return std::nullopt;
    db::CalendarEvent e = EventOfRow(**row);
    e.AccountID = account_id;
    CalendarCtx ctx = loadCalendarCtxFor(db, {account_id}, false);
    if (ctx.editable(e)) return **row;
    return std::nullopt;
  }
  return std::nullopt;
}

// ---- The service's writes.

Result<std::string> CalendarService::hubAccount(int64_t account_id) {
  // These tests come first because the callers go on to use DB and Hub without testing them again,
  // so this has to run before PostEvent or FreeBusy. The result is the account's email address,
  // which the hub calls take.
  if (!DB) return Fail(Error::New("calendar service not ready"));
  if (!Hub || Hub->session().BaseURL().empty()) return Fail(kErrNoSyncServer);
  auto a = db::GetAccount(*DB, account_id);
  if (!a) return Fail(Errorf("unknown account %lld", static_cast<long long>(account_id)));
  return a->Email;
}

// Sends two signals: NotifyCalendarDataChanged, which carries no account, and an event naming the
// account. Call it after the local rows are updated, or a listener that reads them again could get
// the old state.
void CalendarService::emitChanged(int64_t account_id) {
  NotifyCalendarDataChanged();
  emit("calendar:events-changed", nlohmann::json{{"accountId", account_id}});
}

// A failure means the lookup broke; success with an empty optional means neither source has the
// event.
Result<std::optional<db::APICalendarRow>> CalendarService::findLocalRow(int64_t account_id,
                                                                        const std::string& event_id) {
  for (const char* source : {"google", "graph"}) {
    auto row = db::GetAPICalendarRowByEventID(*DB, account_id, source, event_id);
    if (!row) return Fail(row.error());
    if (*row) return row;
  }
  return std::optional<db::APICalendarRow>{};
}

// An empty Error means neither the write switch nor a missing sync server stands in the way. No
// account is looked up.
Error CalendarService::EventWritesBlocked() {
  if (!oauth::CalendarWriteEnabled()) return kErrWriteOff;
  if (!Hub || Hub->session().BaseURL().empty()) return kErrNoSyncServer;
  return {};
}

Result<std::optional<AgendaEvent>> CalendarService::writeEvent(const std::string& op, const CalendarEventRequest& req) {
  if (!oauth::CalendarWriteEnabled()) return Fail(kErrWriteOff);
  auto address = hubAccount(req.AccountID);
  if (!address) return Fail(address.error());
  std::string calendar_id(TrimSpace(req.CalendarID));
  CalendarCtx ctx = loadCalendarCtxFor(DB.get(), {req.AccountID}, true);
  if (calendar_id.empty()) calendar_id = ctx.primaryOf(req.AccountID);
  hubclient::CalendarEventWire wire;
  wire.Op = op;
  wire.CalendarID = calendar_id;
  wire.EventID = req.EventID;
  wire.Event = EventInFrom(op, req);
  // The check runs before the network call, so a request with unreadable times never reaches the
  // hub.
  if (auto checked = ToInput(*wire.Event); !checked) return Fail(checked.error());
  auto result = Hub->PostEvent(Context::Background(), *address, wire);
  if (!result) return Fail(calendarHubError(result.error()));
  if (!result->Event) return Fail(Error::New("calendar: the sync server returned no event"));
  db::APICalendarRow row = *result->Event;
  row.Event.AccountID = req.AccountID;
  row.Event.SourceEmailID.reset();
  // The provider holds the change once the hub answered: a local failure
  // from here on is logged, never reported as a failed write.
  db::CalendarEvent shown = EventOfRow(row);
  // At this point shown holds the hub's answer, so there is an event to return if storing fails.
  // After a successful store the row is read back by account, iCal UID and recurrence id, and the
  // stored version takes its place.
  if (auto n = db::UpsertAPICalendarRows(*DB, {row}); !n) {
    Logf("calendar: keep the written event %s: %s", row.APIEventID.c_str(), n.error().Message().c_str());
  } else if (auto back = db::GetCalendarEvent(*DB, req.AccountID, row.Event.ICalUID, row.Event.RecurrenceID);
             back && *back) {
    shown = **back;
  } else {
    Logf("calendar: read back the new event %s: %s", row.APIEventID.c_str(),
         back ? "not stored" : back.error().Message().c_str());
  }
  emitChanged(req.AccountID);
  auto items = inviteAgendaEventsCtx({shown}, {}, &ctx);
  if (items.empty()) return Fail(Error::New("calendar: the new event has no start"));
  return std::optional<AgendaEvent>(items.front());
}

Result<std::optional<AgendaEvent>> CalendarService::CreateEvent(const CalendarEventRequest& req) {
  return writeEvent("create", req);
}

Result<std::optional<AgendaEvent>> CalendarService::UpdateEvent(const CalendarEventRequest& req) {
  // Checked here and not in writeEvent, since a create has no event id yet.
  if (TrimSpace(req.EventID).empty()) return Fail(Error::New("update event: missing eventId"));
  return writeEvent("update", req);
}

// Reports failure only up to the hub's answer; a failed local cancel after it is logged and the
// call still succeeds.
Error CalendarService::DeleteEvent(int64_t account_id, const std::string& calendar_id, const std::string& event_id) {
  if (TrimSpace(event_id).empty()) return Error::New("delete event: missing eventId");
  if (!oauth::CalendarWriteEnabled()) return kErrWriteOff;
  auto address = hubAccount(account_id);
  if (!address) return address.error();
  std::string cal = calendar_id;
  if (cal.empty()) cal = loadCalendarCtxFor(DB.get(), {account_id}, true).primaryOf(account_id);
  hubclient::CalendarEventWire wire;
  wire.Op = "delete";
  wire.CalendarID = cal;
  wire.EventID = event_id;
  auto result = Hub->PostEvent(Context::Background(), *address, wire);
  if (!result) return calendarHubError(result.error());
  // The local cancel needs the source. It comes from the hub's answer or, failing that, from the
  // stored row; if neither has it, the local step is skipped and the change is still announced.
  std::string source;
  if (result->Event) {
    source = result->Event->APISource;
  } else if (auto local = findLocalRow(account_id, event_id); local && *local) {
    source = (*local)->APISource;
  }
  if (!source.empty()) {
    if (auto n = db::CancelAPICalendarEvents(*DB, account_id, source, {event_id}); !n) {
      Logf("calendar: cancel the deleted event %s: %s", event_id.c_str(), n.error().Message().c_str());
    }
  }
  emitChanged(account_id);
  return {};
}

// Needs the hub but does not test the write switch, so it can run while event writes are off. A
// span of exactly 62 days passes, and nothing is stored.
Result<std::vector<hubclient::FreeBusyResult>> CalendarService::FreeBusy(int64_t account_id,
                                                                         const std::vector<std::string>& emails,
                                                                         const std::string& from,
                                                                         const std::string& to) {
  auto address = hubAccount(account_id);
  if (!address) return Fail(address.error());
  auto f = ParseRFC3339(TrimSpace(from));
  auto t = ParseRFC3339(TrimSpace(to));
  if (!f || !t || *t <= *f) return Fail(Error::New("free/busy: from and to must be RFC3339 with to after from"));
  if (*t - *f > kFreeBusySpan) return Fail(Error::New("free/busy: at most 62 days at once"));
  hubclient::FreeBusyWire wire{emails, FormatRFC3339(*f), FormatRFC3339(*t)};
  auto got = Hub->FreeBusy(Context::Background(), *address, wire);
  if (!got) return Fail(calendarHubError(got.error()));
  return std::move(*got);
}

}  // namespace kestiva::services::calendar

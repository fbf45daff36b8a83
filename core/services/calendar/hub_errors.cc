#include "core/services/calendar/hub_errors.h"

#include "core/services/hubclient/calendar.h"

namespace kestiva::services::calendar {

const Error kErrWriteOff = Error::New("calendar editing is turned off on this device");
const Error kErrNoSyncServer = Error::New("no sync server: calendar changes go through your sync server");
const Error kErrNotAllowed = Error::New("you can't change this event");
const Error kErrNoCalendarAPI = Error::New("this account has no calendar to edit");
const Error kErrReadScope = Error::New("needs re-authorize to read the calendar");
const Error kErrWriteScope = Error::New("needs re-authorize for calendar editing");
const Error kErrFreeBusyScope = Error::New("re-authorize this account to find free times");

Error calendarHubError(const Error& err) {
  const hubclient::HubStatus* st = hubclient::FindHubStatus(err);
  if (!st) return err;
  hubclient::HubErrorBody body = hubclient::ParseHubErrorBody(st->body);
  if (body.code == "not_allowed") return kErrNotAllowed;
  if (body.code == "no_calendar_api") return kErrNoCalendarAPI;
  if (body.code == "read_scope_missing") return kErrReadScope;
  if (body.code == "write_scope_missing") return kErrWriteScope;
  if (body.code == "freebusy_scope_missing") return kErrFreeBusyScope;
  if (st->status == 404 && body.code.empty()) {
    return Wrap("your sync server does not support calendar editing yet (update it)", err);
  }
  if (!body.message.empty()) return Error::WithCause("calendar: " + body.message, err);
  return err;
}

}  // namespace kestiva::services::calendar

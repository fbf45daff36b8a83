// The sentences the calendar shows for its calls to the sync server: the
// fixed refusals of this device, and the hub's calendar error codes turned
// into words for the user. Each is one value, compared by identity.
#pragma once

#include "core/base/error.h"

namespace kestiva::services::calendar {

extern const Error kErrWriteOff;       // "calendar editing is turned off on this device"
extern const Error kErrNoSyncServer;   // "no sync server: calendar changes go through your sync server"
extern const Error kErrNotAllowed;     // "you can't change this event"
extern const Error kErrNoCalendarAPI;  // "this account has no calendar to edit"
extern const Error kErrReadScope;      // "needs re-authorize to read the calendar"
extern const Error kErrWriteScope;     // "needs re-authorize for calendar editing"
extern const Error kErrFreeBusyScope;  // "re-authorize this account to find free times"

// A failure without a hub status passes unchanged. A listed code gives its
// sentence whatever the status; a 404 without a code is a hub from before
// these routes; otherwise the hub's message ("calendar: <message>"), else
// the plain status failure.
Error calendarHubError(const Error& err);

}  // namespace kestiva::services::calendar

// Switching one of an account's calendars on or off from a device or the
// phone: the switch is checked against the account's calendar list, kept
// as a synced "calendar_visibility" record (live: hidden) written under the
// user's data key, applied to the hub's own calendar list, and followed by
// a forced calendar pass of the account.
#pragma once

#include <memory>
#include <string>

#include "core/base/error.h"
#include "core/db/accounts/accounts.h"

namespace kestiva::server::cloudsync {

class Engine;
class userSync;

// The phone's own words for its failures, compared by identity.
extern const Error ErrCalendarNotFound;     // "Kestiva cannot find this calendar."
extern const Error ErrPrimaryCalendarOff;   // "the primary calendar cannot be switched off"
extern const Error ErrCalendarSwitchNotNow; // "Kestiva cannot do that now. Try again later."

// The phone's calendar switch: "invitations" or a calendar of the
// account's list; the primary calendar is never hidden.
Error setCalendarVisible(const std::shared_ptr<userSync>& us, const db::Account& account,
                         const std::string& calendar_id, bool visible);

// POST /calendar/visibility: the same, its failures as the calendar
// grid's errors (not_found, bad_request, not_now).
Error CalendarSetVisible(Engine& engine, const std::string& user_id, const std::string& address,
                         const std::string& calendar_id, bool visible);

}  // namespace kestiva::server::cloudsync

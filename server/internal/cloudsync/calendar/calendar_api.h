// The engine's side of the hub calendar: each user's calendar loop
// (server/internal/hubcalendar) with the engine as its host, started with
// every account session, and the change feed the device routes serve.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "server/internal/hubcalendar/calendar_grid.h"
#include "server/internal/hubcalendar/calendar_loop.h"

namespace kestiva::services::calendar {
class CalendarIngest;
}
namespace kestiva::services::email {
class CalendarSource;
}

namespace kestiva::server::cloudsync {

class Engine;
class userSync;

// Builds the calendar client of a credential (tests point it at fakes).
// Unset: Google or Graph at their public hosts, except on an engine whose
// mail endpoints point elsewhere (a test's fakes), which gets none.
extern hubcalendar::CalendarProviderFactory calendarProviderFactory;

// Gives the engine its calendar (EngineCalendar): a loop with every account
// session, kicks after passes, answers through the provider and the push
// channels' ends. Once; a second call keeps the first.
void AttachCalendar(Engine& engine);
// Attaches the calendar and sets the engine's calendar hooks (a device's
// visibility switch kicks a forced pass of the account; the receivers'
// calendar pushes).
void installCalendarHooks(Engine& engine);

// The user's calendar loop, made on first use.
std::shared_ptr<hubcalendar::CalendarLoop> calendarOf(const std::shared_ptr<userSync>& us);
// Runs until the account session's context ends.
void runCalendarAPILoop(const std::shared_ptr<userSync>& us, const Context& ctx, int64_t account_id);
void kickCalendarAPISync(const std::shared_ptr<userSync>& us, int64_t account_id, bool force);
// After a mail sync pass: the account's invitations are read into the
// calendar in the background, at most every 10 minutes.
void kickCalendarIngest(const std::shared_ptr<userSync>& us, int64_t account_id);
// The user's invitation ingest, made on first use; none without a
// database or a connection pool.
std::shared_ptr<services::calendar::CalendarIngest> calendarIngestOf(const std::shared_ptr<userSync>& us);
// The calendar behind the invitation cards of the user's phone: the user's
// calendar store, in which a message that looks like calendar mail and was
// never read for its calendar parts is read on the spot from its raw
// message at the provider, as a desktop's card reads it. A card waits for
// that read at most `wait`; a read that takes longer runs on, stores what
// it finds and tells the user's devices, and a card of the same message
// asked for meanwhile waits for that read rather than starting another.
std::shared_ptr<services::email::CalendarSource> calendarCardSource(const std::shared_ptr<userSync>& us,
                                                                    Duration wait);

// The account's provider rows above the cursor (found false: not an
// account of the user).
Result<hubcalendar::CalendarFeedPage> CalendarAPIChanges(Engine& engine, const std::string& user_id,
                                                         const std::string& address, int64_t cursor, int limit);
// The account's highest provider revision; 0 when unknown.
int64_t CalendarAPIHead(Engine& engine, const std::string& user_id, const std::string& address);

// The device calendar grid (GET /calendar/calendars, POST /calendar/freebusy
// and /calendar/event); failures devices should see carry a
// hubcalendar::CalendarGridError (FindGridError).
// False: not an account of the user.
Result<bool> CalendarList(Engine& engine, const std::string& user_id, const std::string& address,
                          services::hubclient::CalendarListWire* out);
Result<std::vector<services::hubclient::FreeBusyResult>> CalendarFreeBusy(
    Engine& engine, const Context& ctx, const std::string& user_id, const std::string& address,
    const std::vector<std::string>& emails, const std::string& from, const std::string& to);
Result<std::optional<db::APICalendarRow>> CalendarWriteEvent(
    Engine& engine, const Context& ctx, const std::string& user_id, const std::string& address, const std::string& op,
    const std::string& calendar_id, const std::string& event_id,
    const std::optional<services::hubclient::CalendarEventIn>& event);
// POST /calendar/event with op "rsvp": the answer through the provider.
Result<std::vector<db::APICalendarRow>> CalendarRSVP(Engine& engine, const Context& ctx, const std::string& user_id,
                                                     const std::string& address, const std::string& uid,
                                                     const std::string& recurrence_id, const std::string& answer);

}  // namespace kestiva::server::cloudsync

// The Microsoft Graph v1.0 calendar client of one Microsoft 365 or Outlook
// mailbox: the calendar list, event sync (a delta of the default calendar,
// window listings of the others), event writes, free/busy, answers to
// invitations and change-notification subscriptions.
//
// Every request of a mailbox passes its request governor, the one the Graph
// mail provider of the same mailbox uses, so calendar and mail share one
// budget and one throttling pause. Reads run at background priority,
// writes, free/busy and replies at foreground priority.
//
// The token goes only to the service root's origin: a next or delta link
// that names another origin fails its page unread, and a stored delta link
// of another origin is dropped so the window is listed afresh.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/clock.h"
#include "core/calendarapi/calendarapi.h"
#include "core/net/http_client.h"

namespace kestiva::calendarapi {

inline constexpr const char* kGraphRoot = "https://graph.microsoft.com/v1.0";

class Graph : public Provider, public Writer, public FreeBusyReader, public Responder, public PushWatcher {
 public:
  std::shared_ptr<TokenSource> Tokens;
  std::string BaseURL;                        // "": kGraphRoot
  std::shared_ptr<const net::Client> Client;  // absent: DefaultClient()
  std::string Mailbox;                        // names the governor; "": none
  Clock* clock = nullptr;                     // subscription expiry bounds; null: the real clock

  std::string Name() const override { return "graph"; }
  CalendarList ListCalendars(const Context& ctx) override;
  Result<SyncResult> SyncEvents(const Context& ctx, const std::string& calendar_id, const std::string& token,
                                const Window& window) override;

  Result<Event> CreateEvent(const Context& ctx, const std::string& calendar_id, const EventInput& in) override;
  Error DeleteEvent(const Context& ctx, const std::string& calendar_id, const std::string& event_id) override;
  Result<Event> UpdateEvent(const Context& ctx, const std::string& calendar_id, const std::string& event_id,
                            const EventInput& in) override;
  Result<std::vector<calendarapi::FreeBusy>> FreeBusy(const Context& ctx, const std::vector<std::string>& emails,
                                                      TimePoint from, TimePoint to) override;
  Error RespondToEvent(const Context& ctx, const std::string& calendar_id, const std::string& event_id,
                       bool whole_series, const std::vector<std::string>& own_addresses,
                       const std::string& answer) override;
  Result<RenewResult> RenewCalendarWatch(const Context& ctx, const PushChannel& channel, TimePoint expires) override;
  Error StopCalendarWatch(const Context& ctx, const PushChannel& channel) override;
  Result<PushChannel> WatchCalendar(const Context& ctx, const std::string& calendar_id, const std::string& channel_id,
                                    const std::string& address, const std::string& client_state,
                                    TimePoint expires) override;

  // Pieces, public for the tests.
  std::string base() const;
  Error Do(const Context& ctx, const std::string& method, const std::string& url, const nlohmann::json* body,
           nlohmann::json* out, bool background);
  // Whether a link may carry the token: its origin is the service root's.
  bool SameOrigin(std::string_view url) const;
  TimePoint clampExpiry(TimePoint wanted) const;

 private:
  Result<SyncResult> walk(const Context& ctx, const std::string& first, bool full);
  std::string masterUID(const Context& ctx, std::map<std::string, std::string>& cache, const std::string& master,
                        const std::string& fallback);
  std::string eventsURL(const std::string& calendar_id) const;
  TimePoint now() const;
};

Error classifyGraph(int status, std::string_view body);
// A "Retry-After" value: whole seconds, or an HTTP date in the future
// (measured from `now`); 0 for none.
Duration retryAfterHeader(std::string_view value, TimePoint now);
std::string graphPartStat(std::string_view response);
// A Graph dateTime record ({"dateTime", "timeZone"}) as a Time.
Time parseGraphTime(const nlohmann::json& value, bool all_day);
Event normalizeGraph(const nlohmann::json& event);
nlohmann::json graphEventBody(const nlohmann::json& known_attendees, bool create, const EventInput& in);
// "me/events" for the default calendar, else "me/calendars/<id>/events".
std::string GraphEventResource(const std::string& calendar_id);

}  // namespace kestiva::calendarapi

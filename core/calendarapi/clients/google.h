// The Google Calendar API v3 client of one Gmail account signed in with
// OAuth: the calendar list, event sync by window or sync token, event
// writes, free/busy, answers to invitations and push channels.
//
// Every request asks the token source first and sends the token as a
// bearer token; Google's error answers become the package's fixed errors
// (classifyGoogle) or an HTTPError.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/clock.h"
#include "core/calendarapi/calendarapi.h"
#include "core/net/http_client.h"

namespace kestiva::calendarapi {

// The public root: Google's API address and "/calendar/v3".
inline constexpr const char* kGoogleCalendarRoot = "https://www.googleapis.com/calendar/v3";

class Google : public Provider, public Writer, public FreeBusyReader, public Responder, public PushWatcher {
 public:
  std::shared_ptr<TokenSource> Tokens;
  std::string BaseURL;                       // "": kGoogleCalendarRoot
  std::shared_ptr<const net::Client> Client;  // absent: DefaultClient()
  std::string AccountEmail;
  Clock* clock = nullptr;  // the watch expiry's "now"; null: the real clock

  std::string Name() const override { return "google"; }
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
                                    const std::string& address, const std::string& token,
                                    TimePoint expires) override;

  // Pieces, public for the tests.
  std::string base() const;
  // One request: `body` sent as JSON when given, the answer decoded into
  // `out` when given and not blank.
  Error Do(const Context& ctx, const std::string& method, const std::string& url, const nlohmann::json* body,
           nlohmann::json* out);
  Calendar primaryOnly() const;

 private:
  Result<SyncResult> walk(const Context& ctx, const std::string& calendar_id, const std::string& token,
                          const Window& window);
  std::string eventsURL(const std::string& calendar_id) const;
  TimePoint now() const;
};

Error classifyGoogle(int status, std::string_view body);
Time parseGoogleTime(std::string_view date_time, std::string_view date, std::string_view zone,
                     std::string_view calendar_zone);
// A Google event resource as an Event; Reminders stays empty.
Event normalizeGoogle(const nlohmann::json& event, std::string_view calendar_zone);
// The create or update body of an input:
// `existing` holds the event's attendee objects on an update with
// SetAttendees.
nlohmann::json googleEventBody(const EventInput& in, const nlohmann::json& existing, bool create);

}  // namespace kestiva::calendarapi

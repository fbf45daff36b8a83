// The hub's single view of a provider's calendar service: the records the
// provider clients produce and take, the interfaces through which the rest
// of the hub calendar talks to any provider, the fixed errors every client
// maps provider failures to, and the helpers the clients share.
//
// A caller holds a client as a Provider and finds its further abilities by
// a dynamic_cast to Writer, FreeBusyReader, Responder or PushWatcher. Both
// clients (Google, Graph) implement all of them.
//
// Clients make one attempt per request and read at most 16 MiB of an
// answer; retries and back-off belong to their callers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"

namespace kestiva::calendarapi {

struct Calendar {
  std::string ID{};
  std::string Name{};
  bool Primary = false;
  bool Selected = false;
  std::string Color{};       // "#rrggbb" or ""
  std::string AccessRole;  // the provider's words: owner, writer, reader, freeBusyReader

  // "owner" or "writer", exactly.
  bool CanWrite() const { return AccessRole == "owner" || AccessRole == "writer"; }
};

struct Time {
  TimePoint Instant{};  // for an all-day value midnight UTC of the date
  std::string Local;    // YYYY-MM-DDTHH:MM:SS in TZID (UTC when empty); YYYY-MM-DD all-day
  std::string TZID;
  bool AllDay = false;

  bool IsZero() const { return Local.empty() && Instant == TimePoint{}; }
};

struct Window {
  TimePoint From{};
  TimePoint To{};
};

struct Attendee {
  std::string Email;  // trimmed, lower-case
  std::string Name;
  std::string PartStat{};  // ACCEPTED, DECLINED, TENTATIVE or NEEDS-ACTION
  bool Self = false;
};

struct Event {
  std::string ID;
  std::string ICalUID;
  std::string SeriesID;
  Time OriginalStart;
  std::string Status;  // CONFIRMED, TENTATIVE or CANCELLED
  bool Cancelled = false;
  std::string Summary;
  std::string Location;
  std::string OrganizerEmail;
  std::string OrganizerName;
  Time Start;
  Time End;
  int64_t Sequence = 0;
  TimePoint Updated{};
  std::string MyPartStat;
  std::vector<Attendee> Attendees;  // rooms and other resources left out
  std::string Description;          // PlainText, at most 8192 bytes
  std::string VideoURL;
  bool Transparent = false;
  bool OrganizerSelf = false;
  std::string Reminders;  // the reminders text: "", "none" or "10,30"
};

struct SyncResult {
  std::vector<Event> Events;
  std::vector<std::string> Removed;
  std::string NextToken;
  bool Full = false;  // the whole window: events it does not hold are gone
};

struct BusyInterval {
  TimePoint Start{};
  TimePoint End{};
  std::string Status;
};

struct FreeBusy {
  std::string Email;
  std::vector<BusyInterval> Busy;
  std::string Error;  // the provider's reason for no answer ("notFound")
};

struct PushChannel {
  std::string ID;
  std::string ResourceID;
  TimePoint ExpiresAt{};
};

inline constexpr size_t kMaxDescriptionBytes = 8192;

struct EventInput {
  std::string Summary{};
  std::string Location{};
  std::string Description{};
  bool KeepDescription = false;
  bool AllDay = false;
  TimePoint Start{};
  TimePoint End{};
  std::string StartDate;
  std::string EndDate;  // exclusive
  std::string TimeZone{};
  std::vector<Attendee> Attendees{};
  bool SetAttendees = false;
  bool AddVideoCall = false;

  // The first rule broken, or nothing.
  Error Validate() const;
};

// A provider failure that fits none of the fixed errors; found along an
// error's chain with FindHTTPError.
struct HTTPError {
  int Status = 0;
  std::string Body;
};
// "calendar api: http %d: <first 300 bytes of the body>".
Error MakeHTTPError(int status, std::string body);
const HTTPError* FindHTTPError(const Error& err);

extern const Error ErrScopeMissing;
extern const Error ErrCalendarListIncomplete;
extern const Error ErrSyncTokenExpired;
extern const Error ErrNotAllowed;
extern const Error ErrAPIDisabled;
extern const Error ErrRateLimited;
extern const Error ErrUnauthorized;
extern const Error ErrTooManyPages;
extern const Error ErrNotAGuest;

// ---- Interfaces.

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<std::string> AccessToken(const Context& ctx) = 0;
};

// The calendars of an account and what went wrong: an error that wraps
// ErrCalendarListIncomplete comes with a usable list (the primary calendar
// at least); any other error with none.
struct CalendarList {
  std::vector<Calendar> Calendars;
  Error Err;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Primary first.
  virtual CalendarList ListCalendars(const Context& ctx) = 0;
  virtual std::string Name() const = 0;
  // With a token the changes since it; without one, or when the provider no
  // longer takes it, the full listing of the window.
  virtual Result<SyncResult> SyncEvents(const Context& ctx, const std::string& calendar_id, const std::string& token,
                                        const Window& window) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<Event> CreateEvent(const Context& ctx, const std::string& calendar_id, const EventInput& in) = 0;
  // An event already gone counts as deleted.
  virtual Error DeleteEvent(const Context& ctx, const std::string& calendar_id, const std::string& event_id) = 0;
  virtual Result<Event> UpdateEvent(const Context& ctx, const std::string& calendar_id, const std::string& event_id,
                                    const EventInput& in) = 0;
};

class FreeBusyReader {
 public:
  virtual ~FreeBusyReader() = default;
  // One answer per distinct address asked for.
  virtual Result<std::vector<calendarapi::FreeBusy>> FreeBusy(const Context& ctx, const std::vector<std::string>& emails,
                                                 TimePoint from, TimePoint to) = 0;
};

class Responder {
 public:
  virtual ~Responder() = default;
  // `answer`: ACCEPTED, DECLINED or TENTATIVE in any case; `whole_series`
  // answers the series' master where the event is one of its instances.
  virtual Error RespondToEvent(const Context& ctx, const std::string& calendar_id, const std::string& event_id,
                               bool whole_series, const std::vector<std::string>& own_addresses,
                               const std::string& answer) = 0;
};

struct RenewResult {
  PushChannel Channel;
  bool Renews = false;  // false: the provider renews nothing; open a new channel
};

class PushWatcher {
 public:
  virtual ~PushWatcher() = default;
  // Renews false (and no error) when the provider renews nothing; an error
  // is a failed renewal of a provider that renews in place.
  virtual Result<RenewResult> RenewCalendarWatch(const Context& ctx, const PushChannel& channel,
                                                 TimePoint expires) = 0;
  // A channel the provider no longer knows counts as ended.
  virtual Error StopCalendarWatch(const Context& ctx, const PushChannel& channel) = 0;
  virtual Result<PushChannel> WatchCalendar(const Context& ctx, const std::string& calendar_id,
                                            const std::string& channel_id, const std::string& address,
                                            const std::string& token, TimePoint expires) = 0;
};

// ---- Shared helpers.

// The recurrence-id text of an instance: 20240309T073000Z for a timed
// value, 20240309 for an all-day one, "" for a zero one.
std::string RecurrenceIDFor(const Time& t);
// Trimmed, lower-cased, empty and repeated ones dropped, first-seen order.
std::vector<std::string> normalizeEmails(const std::vector<std::string>& emails);
// A description or its HTML as plain text, at most 8192 bytes.
std::string PlainText(std::string_view text);
// A stable palette colour for a calendar without one of its own.
std::string FallbackColor(std::string_view calendar_id);
// "#rrggbb" in lower case, or "".
std::string normalizeHex(std::string_view color);
// "" when not known, "none" when nothing is kept, else ascending minutes
// (0..40320, once each) joined by ",".
std::string FormatReminders(bool known, const std::vector<int64_t>& minutes);
struct ProviderReminder {
  std::string Method;
  int64_t Minutes = 0;
};
std::vector<int64_t> popupMinutes(const std::vector<ProviderReminder>& reminders);
struct GoogleReminderBlock {
  bool UseDefault = false;
  std::vector<ProviderReminder> Overrides;
};
std::string googleEventReminders(const std::optional<GoogleReminderBlock>& block,
                                 const std::vector<ProviderReminder>& calendar_defaults);
std::string graphEventReminders(std::optional<bool> reminder_on, std::optional<int64_t> minutes);
// A timed Time in the zone when it loads (and is not UTC), else in UTC.
Time zonedTime(TimePoint at, std::string_view zone);
// The attendee list a write sends: the wanted attendees (existing entries
// reused for them, so an answer survives), then the existing entries the
// keep test holds for. `existing` and the result are JSON arrays of
// provider attendee objects.
nlohmann::json mergeAttendees(const nlohmann::json& existing, const std::vector<Attendee>& wanted,
                              const std::string& email_key, bool (*keep)(const nlohmann::json& entry),
                              const std::string& name_key);
// 24 lower-case hex digits from the system's random source.
std::string randomID();

// YYYY-MM-DD with a four-digit year and two-digit month and day, a real
// date.
bool readDate(std::string_view text, TimePoint* midnight_utc);
// UTC RFC 3339 with whole seconds and "Z".
std::string formatUTC(TimePoint t);

}  // namespace kestiva::calendarapi

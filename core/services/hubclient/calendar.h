// The hub's calendar routes and the calendar parts of mail it holds, as the
// desktop calls them: event writes and invitation answers, free/busy, a
// calendar's visibility, the paged feed of provider events by revision, an
// account's calendar list, and the iCalendar parts of a message that only
// the hub can read.
//
// The records are the wire shapes of those routes; their JSON forms (keys
// in the order listed, fields marked "omitted" left out when empty) are
// shared with the hub through the fixtures in testing/fixtures/hub/calendar.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/calendar/lists.h"
#include "core/db/calendar/provider.h"
#include "core/services/hubclient/requester.h"

namespace kestiva::services::hubclient {

struct CalendarAttendeeInput {
  std::string Email;
  std::string Name;
};

// The event as the hub writes it at the provider.
struct CalendarEventIn {
  std::string Summary;
  std::string Location;
  std::string Description;
  bool AllDay = false;
  std::string Start;  // RFC 3339 (timed)
  std::string End;
  std::string StartDate;  // YYYY-MM-DD (all-day)
  std::string EndDate;    // exclusive
  std::string TimeZone;
  std::vector<CalendarAttendeeInput> Attendees;
  bool SetAttendees = false;
  bool AddVideoCall = false;
  bool KeepDescription = false;  // omitted when false
  // A create that several devices may make for one thing (a to-do put on
  // the calendar): the hub makes one event per key and answers the others
  // with it. Omitted when empty.
  std::string ClientKey;
};

// POST /calendar/event: "create", "update", "delete" or "rsvp".
struct CalendarEventWire {
  std::string Op;
  std::string CalendarID;
  std::string EventID;
  std::optional<CalendarEventIn> Event;  // omitted when absent
  std::string ICalUID;                   // omitted when empty (rsvp only)
  std::string RecurrenceID;              // omitted when empty
  std::string Answer;                    // omitted when empty
};

struct CalendarEventResult {
  std::optional<db::APICalendarRow> Event;
  std::vector<db::APICalendarRow> Events;
};

struct FreeBusyWire {
  std::vector<std::string> Emails;
  std::string From;
  std::string To;
};

struct BusyBlock {
  std::string StartUTC;
  std::string EndUTC;
  std::string Status;
};

struct FreeBusyResult {
  std::string Email;
  std::vector<BusyBlock> Busy;
  std::string Error;  // why this person's times are missing
};

struct CalendarVisibilityWire {
  std::string CalendarID;
  bool Visible = false;
};

// GET /calendar/api-events?limit=&since=
struct CalendarAPIPage {
  std::vector<db::APICalendarRow> Events;
  int64_t Next = 0;
  bool More = false;
};

// GET /calendar/calendars
struct CalendarListWire {
  std::string Provider;
  std::string State;
  bool WriteGranted = false;
  std::string LastError;
  std::vector<db::CalendarListEntry> Calendars;
};

// ---- JSON forms (the hub's fake and its contract tests read them too).
std::string EncodeEventIn(const CalendarEventIn& e);
std::string EncodeEventWire(const CalendarEventWire& w);
Result<CalendarEventWire> ParseEventWire(const std::string& text);
std::string EncodeEventResult(const CalendarEventResult& r);
Result<CalendarEventResult> ParseEventResult(const std::string& text);
std::string EncodeFreeBusyWire(const FreeBusyWire& w);
Result<FreeBusyWire> ParseFreeBusyWire(const std::string& text);
std::string EncodeFreeBusyResults(const std::vector<FreeBusyResult>& results);
// An answer without "results" is an empty list.
Result<std::vector<FreeBusyResult>> ParseFreeBusyResults(const std::string& text);
std::string EncodeVisibilityWire(const CalendarVisibilityWire& w);
Result<CalendarVisibilityWire> ParseVisibilityWire(const std::string& text);
std::string EncodeAPIPage(const CalendarAPIPage& p);
Result<CalendarAPIPage> ParseAPIPage(const std::string& text);
std::string EncodeCalendarList(const CalendarListWire& l);
Result<CalendarListWire> ParseCalendarList(const std::string& text);
// {"parts": [standard base64 of each part]}; parts that are not base64 are
// left out.
std::string EncodeCalendarParts(const std::vector<std::string>& parts);
Result<std::vector<std::string>> ParseCalendarParts(const std::string& text);
// {"error": code, "message": text}; both empty when the body is no such
// object.
struct HubErrorBody {
  std::string code;
  std::string message;
};
HubErrorBody ParseHubErrorBody(const std::string& body);
std::string EncodeHubErrorBody(const std::string& code, const std::string& message);

class HubCalendarClient {
 public:
  explicit HubCalendarClient(std::shared_ptr<HubRequester> requester);

  Result<CalendarEventResult> PostEvent(const Context& ctx, const std::string& account,
                                        const CalendarEventWire& wire) const;
  Result<std::vector<FreeBusyResult>> FreeBusy(const Context& ctx, const std::string& account,
                                               const FreeBusyWire& wire) const;
  Error PostVisibility(const Context& ctx, const std::string& account, const CalendarVisibilityWire& wire) const;
  Result<CalendarAPIPage> APIEvents(const Context& ctx, const std::string& account, int64_t since,
                                    int limit) const;
  Result<CalendarListWire> Calendars(const Context& ctx, const std::string& account) const;
  // GET /mail/calendar-parts?messageId=: the decoded parts.
  Result<std::vector<std::string>> CalendarParts(const Context& ctx, const std::string& account,
                                                 const std::string& message_id) const;

  HubSession& session() const { return requester_->session(); }
  const HubRequester& requester() const { return *requester_; }

 private:
  std::shared_ptr<HubRequester> requester_;
};

}  // namespace kestiva::services::hubclient

#include "core/services/hubclient/calendar.h"

#include <exception>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/wire/calendar.h"

namespace kestiva::services::hubclient {

namespace {

template <class T>
void Read(const Json& j, const char* key, T& out) {
  wire::ReadKey(j, key, out);
}

// Parses `text` as a JSON object and reads it with `fn`; a value of the
// wrong type fails with the area's prefix.
template <class T, class Fn>
Result<T> ParseWith(const std::string& text, const char* what, Fn fn) {
  auto j = ParseJSON(text);
  if (!j) return Fail(Wrap(what, j.error()));
  if (!j->is_object()) return Fail(Errorf("%s: not a JSON object", what));
  T out{};
  try {
    fn(*j, out);
  } catch (const std::exception& e) {
    return Fail(Errorf("%s: %s", what, e.what()));
  }
  return out;
}

Result<db::APICalendarRow> RowFrom(const Json& j) { return wire::ParseAPICalendarRow(DumpJSON(j)); }

std::vector<db::APICalendarRow> RowsFrom(const Json& j, const char* key) {
  std::vector<db::APICalendarRow> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  out.reserve(it->size());
  for (const Json& x : *it) {
    auto r = RowFrom(x);
    if (!r) throw std::runtime_error(r.error().Message());
    out.push_back(std::move(*r));
  }
  return out;
}

OrderedJson EventInJSON(const CalendarEventIn& e) {
  OrderedJson j = OrderedJson::object();
  j["summary"] = e.Summary;
  j["location"] = e.Location;
  j["description"] = e.Description;
  j["allDay"] = e.AllDay;
  j["start"] = e.Start;
  j["end"] = e.End;
  j["startDate"] = e.StartDate;
  j["endDate"] = e.EndDate;
  j["timeZone"] = e.TimeZone;
  OrderedJson att = OrderedJson::array();
  for (const auto& a : e.Attendees) att.push_back({{"email", a.Email}, {"name", a.Name}});
  j["attendees"] = att;
  j["setAttendees"] = e.SetAttendees;
  j["addVideoCall"] = e.AddVideoCall;
  if (e.KeepDescription) j["keepDescription"] = true;
  if (!e.ClientKey.empty()) j["clientKey"] = e.ClientKey;
  return j;
}

CalendarEventIn EventInFrom(const Json& j) {
  CalendarEventIn e;
  Read(j, "summary", e.Summary);
  Read(j, "location", e.Location);
  Read(j, "description", e.Description);
  Read(j, "allDay", e.AllDay);
  Read(j, "start", e.Start);
  Read(j, "end", e.End);
  Read(j, "startDate", e.StartDate);
  Read(j, "endDate", e.EndDate);
  Read(j, "timeZone", e.TimeZone);
  if (auto it = j.find("attendees"); it != j.end() && it->is_array()) {
    for (const Json& a : *it) {
      CalendarAttendeeInput in;
      Read(a, "email", in.Email);
      Read(a, "name", in.Name);
      e.Attendees.push_back(std::move(in));
    }
  }
  Read(j, "setAttendees", e.SetAttendees);
  Read(j, "addVideoCall", e.AddVideoCall);
  Read(j, "keepDescription", e.KeepDescription);
  Read(j, "clientKey", e.ClientKey);
  return e;
}

}  // namespace

std::string EncodeEventIn(const CalendarEventIn& e) { return DumpJSON(EventInJSON(e)); }

std::string EncodeEventWire(const CalendarEventWire& w) {
  OrderedJson j = OrderedJson::object();
  j["op"] = w.Op;
  j["calendarId"] = w.CalendarID;
  j["eventId"] = w.EventID;
  if (w.Event) j["event"] = EventInJSON(*w.Event);
  if (!w.ICalUID.empty()) j["icalUid"] = w.ICalUID;
  if (!w.RecurrenceID.empty()) j["recurrenceId"] = w.RecurrenceID;
  if (!w.Answer.empty()) j["answer"] = w.Answer;
  return DumpJSON(j);
}

Result<CalendarEventWire> ParseEventWire(const std::string& text) {
  return ParseWith<CalendarEventWire>(text, "calendar event request", [](const Json& j, CalendarEventWire& w) {
    Read(j, "op", w.Op);
    Read(j, "calendarId", w.CalendarID);
    Read(j, "eventId", w.EventID);
    if (auto it = j.find("event"); it != j.end() && it->is_object()) w.Event = EventInFrom(*it);
    Read(j, "icalUid", w.ICalUID);
    Read(j, "recurrenceId", w.RecurrenceID);
    Read(j, "answer", w.Answer);
  });
}

std::string EncodeEventResult(const CalendarEventResult& r) {
  OrderedJson j = OrderedJson::object();
  if (r.Event) j["event"] = OrderedJson(*r.Event);
  if (!r.Events.empty()) j["events"] = OrderedJson(r.Events);
  return DumpJSON(j);
}

Result<CalendarEventResult> ParseEventResult(const std::string& text) {
  return ParseWith<CalendarEventResult>(text, "calendar event answer", [](const Json& j, CalendarEventResult& r) {
    if (auto it = j.find("event"); it != j.end() && it->is_object()) {
      auto row = RowFrom(*it);
      if (!row) throw std::runtime_error(row.error().Message());
      r.Event = std::move(*row);
    }
    r.Events = RowsFrom(j, "events");
  });
}

std::string EncodeFreeBusyWire(const FreeBusyWire& w) {
  OrderedJson j = OrderedJson::object();
  j["emails"] = w.Emails;
  j["from"] = w.From;
  j["to"] = w.To;
  return DumpJSON(j);
}

Result<FreeBusyWire> ParseFreeBusyWire(const std::string& text) {
  return ParseWith<FreeBusyWire>(text, "free/busy request", [](const Json& j, FreeBusyWire& w) {
    Read(j, "emails", w.Emails);
    Read(j, "from", w.From);
    Read(j, "to", w.To);
  });
}

std::string EncodeFreeBusyResults(const std::vector<FreeBusyResult>& results) {
  OrderedJson list = OrderedJson::array();
  for (const auto& r : results) {
    OrderedJson busy = OrderedJson::array();
    for (const auto& b : r.Busy) busy.push_back({{"startUtc", b.StartUTC}, {"endUtc", b.EndUTC}, {"status", b.Status}});
    list.push_back({{"email", r.Email}, {"busy", busy}, {"error", r.Error}});
  }
  return DumpJSON(OrderedJson{{"results", list}});
}

Result<std::vector<FreeBusyResult>> ParseFreeBusyResults(const std::string& text) {
  return ParseWith<std::vector<FreeBusyResult>>(
      text, "free/busy answer", [](const Json& j, std::vector<FreeBusyResult>& out) {
        auto it = j.find("results");
        if (it == j.end() || !it->is_array()) return;
        for (const Json& x : *it) {
          FreeBusyResult r;
          Read(x, "email", r.Email);
          Read(x, "error", r.Error);
          if (auto b = x.find("busy"); b != x.end() && b->is_array()) {
            for (const Json& y : *b) {
              BusyBlock block;
              Read(y, "startUtc", block.StartUTC);
              Read(y, "endUtc", block.EndUTC);
              Read(y, "status", block.Status);
              r.Busy.push_back(std::move(block));
            }
          }
          out.push_back(std::move(r));
        }
      });
}

std::string EncodeVisibilityWire(const CalendarVisibilityWire& w) {
  OrderedJson j = OrderedJson::object();
  j["calendarId"] = w.CalendarID;
  j["visible"] = w.Visible;
  return DumpJSON(j);
}

Result<CalendarVisibilityWire> ParseVisibilityWire(const std::string& text) {
  return ParseWith<CalendarVisibilityWire>(text, "visibility request", [](const Json& j, CalendarVisibilityWire& w) {
    Read(j, "calendarId", w.CalendarID);
    Read(j, "visible", w.Visible);
  });
}

std::string EncodeAPIPage(const CalendarAPIPage& p) {
  OrderedJson j = OrderedJson::object();
  j["events"] = OrderedJson(p.Events);
  if (p.Events.empty()) j["events"] = OrderedJson::array();
  j["next"] = p.Next;
  j["more"] = p.More;
  return DumpJSON(j);
}

Result<CalendarAPIPage> ParseAPIPage(const std::string& text) {
  return ParseWith<CalendarAPIPage>(text, "calendar feed page", [](const Json& j, CalendarAPIPage& p) {
    p.Events = RowsFrom(j, "events");
    Read(j, "next", p.Next);
    Read(j, "more", p.More);
  });
}

std::string EncodeCalendarList(const CalendarListWire& l) {
  OrderedJson j = OrderedJson::object();
  j["provider"] = l.Provider;
  j["state"] = l.State;
  j["writeGranted"] = l.WriteGranted;
  j["lastError"] = l.LastError;
  j["calendars"] = l.Calendars.empty() ? OrderedJson::array() : OrderedJson(l.Calendars);
  return DumpJSON(j);
}

Result<CalendarListWire> ParseCalendarList(const std::string& text) {
  return ParseWith<CalendarListWire>(text, "calendar list", [](const Json& j, CalendarListWire& l) {
    Read(j, "provider", l.Provider);
    Read(j, "state", l.State);
    Read(j, "writeGranted", l.WriteGranted);
    Read(j, "lastError", l.LastError);
    if (auto it = j.find("calendars"); it != j.end() && it->is_array()) {
      for (const Json& x : *it) {
        auto e = wire::ParseCalendarListEntry(DumpJSON(x));
        if (!e) throw std::runtime_error(e.error().Message());
        l.Calendars.push_back(std::move(*e));
      }
    }
  });
}

std::string EncodeCalendarParts(const std::vector<std::string>& parts) {
  OrderedJson list = OrderedJson::array();
  for (const auto& p : parts) list.push_back(encryption::Base64Encode(p));
  return DumpJSON(OrderedJson{{"parts", list}});
}

Result<std::vector<std::string>> ParseCalendarParts(const std::string& text) {
  return ParseWith<std::vector<std::string>>(text, "calendar parts", [](const Json& j, std::vector<std::string>& out) {
    auto it = j.find("parts");
    if (it == j.end() || !it->is_array()) return;
    for (const Json& x : *it) {
      if (!x.is_string()) continue;
      auto bytes = encryption::Base64Decode(x.get<std::string>());
      if (bytes) out.push_back(std::move(*bytes));
    }
  });
}

HubErrorBody ParseHubErrorBody(const std::string& body) {
  HubErrorBody out;
  auto j = ParseJSON(body);
  if (!j || !j->is_object()) return out;
  if (auto it = j->find("error"); it != j->end() && it->is_string()) out.code = it->get<std::string>();
  if (auto it = j->find("message"); it != j->end() && it->is_string()) out.message = it->get<std::string>();
  return out;
}

std::string EncodeHubErrorBody(const std::string& code, const std::string& message) {
  OrderedJson j = OrderedJson::object();
  j["error"] = code;
  j["message"] = message;
  return DumpJSON(j);
}

HubCalendarClient::HubCalendarClient(std::shared_ptr<HubRequester> requester) : requester_(std::move(requester)) {}

Result<CalendarEventResult> HubCalendarClient::PostEvent(const Context& ctx, const std::string& account,
                                                         const CalendarEventWire& wire) const {
  auto body = requester_->Post(ctx, "/calendar/event", account, EncodeEventWire(wire));
  if (!body) return Fail(body.error());
  return ParseEventResult(*body);
}

Result<std::vector<FreeBusyResult>> HubCalendarClient::FreeBusy(const Context& ctx, const std::string& account,
                                                                const FreeBusyWire& wire) const {
  auto body = requester_->Post(ctx, "/calendar/freebusy", account, EncodeFreeBusyWire(wire));
  if (!body) return Fail(body.error());
  return ParseFreeBusyResults(*body);
}

Error HubCalendarClient::PostVisibility(const Context& ctx, const std::string& account,
                                        const CalendarVisibilityWire& wire) const {
  auto body = requester_->Post(ctx, "/calendar/visibility", account, EncodeVisibilityWire(wire));
  return body ? Error() : body.error();
}

Result<CalendarAPIPage> HubCalendarClient::APIEvents(const Context& ctx, const std::string& account, int64_t since,
                                                     int limit) const {
  // Keys in sorted order, as the hub's other clients write them.
  std::string path = "/calendar/api-events?limit=" + std::to_string(limit) + "&since=" + std::to_string(since);
  auto body = requester_->Get(ctx, path, account);
  if (!body) return Fail(body.error());
  return ParseAPIPage(*body);
}

Result<CalendarListWire> HubCalendarClient::Calendars(const Context& ctx, const std::string& account) const {
  auto body = requester_->Get(ctx, "/calendar/calendars", account);
  if (!body) return Fail(body.error());
  return ParseCalendarList(*body);
}

Result<std::vector<std::string>> HubCalendarClient::CalendarParts(const Context& ctx, const std::string& account,
                                                                  const std::string& message_id) const {
  auto body = requester_->Get(ctx, "/mail/calendar-parts?messageId=" + QueryEscape(message_id), account);
  if (!body) return Fail(body.error());
  return ParseCalendarParts(*body);
}

}  // namespace kestiva::services::hubclient

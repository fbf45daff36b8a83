/*
 * Converts calendar records into the JSON the page reads, and the page's request objects back into
 * typed structs. The functions share no state. List forms call the single-record form for their
 * elements, so an event or invitation looks the same alone and inside a list. Free/busy results,
 * day labels, checklist items and working hours take keys from encoders that belong to those
 * types. The parsers return a failed Result when a field has the wrong type, and they check shape
 * more than meaning: ToInput and NormalizeWorkingHours deal with times, zones and ranges.
 */
#include "core/services/calendar/wire.h"

#include <exception>
#include <stdexcept>

#include "core/wire/calendar.h"
#include "core/wire/wire.h"

namespace kestiva::services::calendar {

namespace {

// Shared by events and invitations, so a key added here shows up in both. Starting from array()
// matters: a default-made JSON value is null, and an empty attendee list has to reach the page as
// [].
OrderedJson Attendees(const std::vector<AgendaAttendee>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& a : list) {
    OrderedJson j = OrderedJson::object();
    j["email"] = a.Email;
    j["name"] = a.Name;
    j["partStat"] = a.PartStat;
    j["self"] = a.Self;
    j["organizer"] = a.Organizer;
    out.push_back(std::move(j));
  }
  return out;
}

OrderedJson Texts(const std::vector<std::string>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

}  // namespace

// The key strings are the contract with the page. A new AgendaEvent field stays invisible to the
// page until it gets a line here.
OrderedJson AgendaEventJSON(const AgendaEvent& e) {
  OrderedJson j = OrderedJson::object();
  j["id"] = e.ID;
  j["source"] = e.Source;
  j["startUtc"] = e.StartUTC;
  j["endUtc"] = e.EndUTC;
  j["allDay"] = e.AllDay;
  j["tzid"] = e.TZID;
  j["startLocal"] = e.StartLocal;
  j["summary"] = e.Summary;
  j["location"] = e.Location;
  j["organizerName"] = e.OrganizerName;
  j["organizerEmail"] = e.OrganizerEmail;
  // A plain list of strings, whereas attendees further down is a list of objects; the two come
  // from separate fields and are not compared here.
  j["participants"] = Texts(e.Participants);
  j["partStat"] = e.PartStat;
  j["recurring"] = e.Recurring;
  j["recurrenceLabel"] = e.RecurrenceLabel;
  j["cancelled"] = e.Cancelled;
  j["accountId"] = e.AccountID;
  j["sourceEmailId"] = e.SourceEmailID;
  j["quote"] = e.Quote;
  j["confidence"] = e.Confidence;
  j["senderName"] = e.SenderName;
  j["senderEmail"] = e.SenderEmail;
  j["subject"] = e.Subject;
  j["calendarId"] = e.CalendarID;
  j["calendarColor"] = e.CalendarColor;
  j["apiSource"] = e.APISource;
  j["apiEventId"] = e.APIEventID;
  j["icalUid"] = e.ICalUID;
  j["recurrenceId"] = e.RecurrenceID;
  j["description"] = e.Description;
  j["videoUrl"] = e.VideoURL;
  j["attendees"] = Attendees(e.Attendees);
  j["busy"] = e.Busy;
  j["editable"] = e.Editable;
  j["pending"] = e.Pending;
  j["calendarHidden"] = e.CalendarHidden;
  return j;
}

OrderedJson AgendaEventsJSON(const std::vector<AgendaEvent>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& e : list) out.push_back(AgendaEventJSON(e));
  return out;
}

// Uses the same key names as AgendaEventJSON where both records have the field, so a change to one
// of those keys belongs in both functions. There is no top-level partStat here; answers appear
// inside the attendees entries.
OrderedJson InvitationJSON(const AgendaInvitation& i) {
  OrderedJson j = OrderedJson::object();
  j["id"] = i.ID;
  j["accountId"] = i.AccountID;
  j["icalUid"] = i.ICalUID;
  j["recurrenceId"] = i.RecurrenceID;
  j["sequence"] = i.Sequence;
  j["startUtc"] = i.StartUTC;
  j["endUtc"] = i.EndUTC;
  j["allDay"] = i.AllDay;
  j["tzid"] = i.TZID;
  j["startLocal"] = i.StartLocal;
  j["summary"] = i.Summary;
  j["location"] = i.Location;
  j["organizerName"] = i.OrganizerName;
  j["organizerEmail"] = i.OrganizerEmail;
  j["participants"] = Texts(i.Participants);
  j["recurring"] = i.Recurring;
  j["recurrenceLabel"] = i.RecurrenceLabel;
  j["sourceEmailId"] = i.SourceEmailID;
  j["conflictSummary"] = i.ConflictSummary;
  j["conflictStartUtc"] = i.ConflictStartUTC;
  j["conflictEndUtc"] = i.ConflictEndUTC;
  j["scope"] = i.Scope;
  j["answerable"] = i.Answerable;
  j["unanswerableReason"] = i.UnanswerableReason;
  j["unread"] = i.Unread;
  j["calendarId"] = i.CalendarID;
  j["calendarColor"] = i.CalendarColor;
  j["apiSource"] = i.APISource;
  j["apiEventId"] = i.APIEventID;
  j["description"] = i.Description;
  j["videoUrl"] = i.VideoURL;
  j["attendees"] = Attendees(i.Attendees);
  j["pending"] = i.Pending;
  return j;
}

OrderedJson InvitationsJSON(const std::vector<AgendaInvitation>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& i : list) out.push_back(InvitationJSON(i));
  return out;
}

// Builds one object per account with its calendars nested inside. An account without calendars
// still appears, with calendars as [].
OrderedJson CalendarAccountsJSON(const std::vector<CalendarAccountInfo>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& a : list) {
    OrderedJson cals = OrderedJson::array();
    for (const auto& c : a.Calendars) {
      OrderedJson j = OrderedJson::object();
      j["id"] = c.ID;
      j["name"] = c.Name;
      j["color"] = c.Color;
      j["primary"] = c.Primary;
      j["provider"] = c.Provider;
      j["accessRole"] = c.AccessRole;
      j["visible"] = c.Visible;
      j["writable"] = c.Writable;
      j["synthetic"] = c.Synthetic;
      j["syncState"] = c.SyncState;
      j["syncError"] = c.SyncError;
      cals.push_back(std::move(j));
    }
    OrderedJson j = OrderedJson::object();
    j["accountId"] = a.AccountID;
    j["accountEmail"] = a.AccountEmail;
    j["provider"] = a.Provider;
    j["state"] = a.State;
    j["lastError"] = a.LastError;
    j["writeEnabled"] = a.WriteEnabled;
    j["writeGranted"] = a.WriteGranted;
    j["needsReauthForWrite"] = a.NeedsReauthForWrite;
    j["calendars"] = std::move(cals);
    out.push_back(std::move(j));
  }
  return out;
}

OrderedJson RSVPResultJSON(const SendCalendarRSVPResult& r) {
  OrderedJson j = OrderedJson::object();
  j["messageId"] = r.MessageID;
  j["partStat"] = r.PartStat;
  j["scope"] = r.Scope;
  j["organizer"] = r.Organizer;
  j["via"] = r.Via;
  return j;
}

OrderedJson ReminderSettingsJSON(const EventReminderSettings& s) {
  OrderedJson j = OrderedJson::object();
  j["enabled"] = s.Enabled;
  j["leadMinutes"] = s.LeadMinutes;
  j["leadChoices"] = s.LeadChoices;
  return j;
}

// The hub's own form of the results, which the page reads as it is.
OrderedJson FreeBusyResultsJSON(const std::vector<hubclient::FreeBusyResult>& list) {
  // The encoder returns text, so it is parsed again and the value under "results" is taken out of
  // the wrapping object. Key names and nesting follow EncodeFreeBusyResults: a change there
  // reaches the page with no edit here.
  return OrderedJson::parse(hubclient::EncodeFreeBusyResults(list))["results"];
}

OrderedJson DayLabelsJSON(const std::vector<db::CalendarDayLabel>& list) {
  OrderedJson out = OrderedJson::array();
  // The element goes through the JSON conversion defined for the database type, so its keys are
  // set there and not in this function.
  for (const auto& l : list) out.push_back(OrderedJson(l));
  return out;
}

OrderedJson ChecklistItemJSON(const db::ChecklistItem& t) { return OrderedJson(t); }

OrderedJson TaskTrayJSON(const TaskTray& t) {
  OrderedJson tasks = OrderedJson::array();
  for (const auto& item : t.Tasks) tasks.push_back(OrderedJson(item));
  OrderedJson j = OrderedJson::object();
  j["tasks"] = std::move(tasks);
  j["canSchedule"] = t.CanSchedule;
  return j;
}

OrderedJson EmailTaskSuggestionJSON(const EmailTaskSuggestion& s) {
  OrderedJson j = OrderedJson::object();
  j["emailId"] = s.EmailID;
  j["groupId"] = s.GroupID;
  j["title"] = s.Title;
  j["dueDate"] = s.DueDate;
  j["dueLabel"] = s.DueLabel;
  j["dueText"] = s.DueText;
  j["alreadyAdded"] = s.AlreadyAdded;
  j["taskId"] = s.TaskID;
  j["dismissed"] = s.Dismissed;
  j["ask"] = s.Ask;
  j["source"] = s.Source;
  j["dueSource"] = s.DueSource;
  return j;
}

// Begins with the text workingHoursWire would store, so days, timeZone, meetingMinutes and
// clock24h cannot drift from the saved form. FromJSON does not look at the three keys added after
// it, so the page may send the whole object back.
OrderedJson WorkingHoursJSON(const WorkingHours& h) {
  OrderedJson j = OrderedJson::parse(workingHoursWire(h));
  j["effectiveTimeZone"] = h.EffectiveTimeZone;
  j["timeZoneLabel"] = h.TimeZoneLabel;
  j["saved"] = h.Saved;
  return j;
}

OrderedJson FreeSlotsJSON(const std::vector<FreeSlot>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& s : list) {
    OrderedJson j = OrderedJson::object();
    j["start"] = s.Start;
    j["end"] = s.End;
    j["label"] = s.Label;
    out.push_back(std::move(j));
  }
  return out;
}

OrderedJson ReplyAvailabilityJSON(const ReplyAvailability& a) {
  OrderedJson j = OrderedJson::object();
  j["text"] = a.Text;
  j["tzLabel"] = a.TZLabel;
  j["timeZone"] = a.TimeZone;
  j["slots"] = FreeSlotsJSON(a.Slots);
  j["durationMin"] = a.DurationMin;
  j["groupId"] = a.GroupID;
  return j;
}

OrderedJson MeetingRequestJSON(const MeetingRequestResult& m) {
  OrderedJson j = OrderedJson::object();
  j["isRequest"] = m.IsRequest;
  j["phrase"] = m.Phrase;
  j["source"] = m.Source;
  return j;
}

// Reads the page's object without judging the values: a blank id or an unreadable time passes here
// and is met by UpdateEvent, writeEvent or ToInput. ClientKey is not read from the object and
// keeps the struct's own default.
Result<CalendarEventRequest> ParseEventRequest(const Json& j) {
  if (!j.is_object()) return Fail(Error::New("calendar event: want an object"));
  CalendarEventRequest r;
  try {
    wire::ReadKey(j, "accountId", r.AccountID);
    wire::ReadKey(j, "calendarId", r.CalendarID);
    wire::ReadKey(j, "eventId", r.EventID);
    wire::ReadKey(j, "summary", r.Summary);
    wire::ReadKey(j, "location", r.Location);
    wire::ReadKey(j, "description", r.Description);
    wire::ReadKey(j, "allDay", r.AllDay);
    wire::ReadKey(j, "startUtc", r.StartUTC);
    wire::ReadKey(j, "endUtc", r.EndUTC);
    wire::ReadKey(j, "startDate", r.StartDate);
    wire::ReadKey(j, "endDate", r.EndDate);
    wire::ReadKey(j, "timeZone", r.TimeZone);
    wire::ReadKey(j, "setAttendees", r.SetAttendees);
    wire::ReadKey(j, "addVideoCall", r.AddVideoCall);
    wire::ReadKey(j, "keepDescription", r.KeepDescription);
    // A missing or null attendees key leaves the list empty and is not an error. It does not touch
    // SetAttendees, which has a key of its own, so on an update an empty list means different
    // things with that flag on and off.
    if (auto it = j.find("attendees"); it != j.end() && !it->is_null()) {
      // Thrown to reach the shared handler below, so one bad entry rejects the whole request and
      // no partly filled list gets out. The exception's own text is dropped there.
      if (!it->is_array()) throw std::invalid_argument("attendees");
      for (const Json& a : *it) {
        if (!a.is_object()) throw std::invalid_argument("attendee");
        hubclient::CalendarAttendeeInput in;
        wire::ReadKey(a, "email", in.Email);
        wire::ReadKey(a, "name", in.Name);
        r.Attendees.push_back(std::move(in));
      }
    }
  } catch (const std::exception&) {
    return Fail(Error::New("calendar event: want an object whose fields have the right types"));
  }
  return r;
}

// Goes through text so that page input and stored values pass the same decoder. The result is
// decoded, not normalised: a start of "25:00" gets through here, and NormalizeWorkingHours is what
// switches that day off. An empty object is accepted too and yields hours with no days.
Result<WorkingHours> ParseWorkingHours(const Json& j) {
  auto h = workingHoursFromRaw(j.dump());
  if (!h) return Fail(Error::New("set working hours: want days, timeZone, meetingMinutes and clock24h"));
  return *h;
}

// Checks types and nothing more; whether the answer is a known one or the event exists is not
// looked at here.
Result<SendCalendarRSVPRequest> ParseRSVPRequest(const Json& j) {
  if (!j.is_object()) return Fail(Error::New("rsvp: nil request"));
  SendCalendarRSVPRequest r;
  try {
    wire::ReadKey(j, "accountId", r.AccountID);
    wire::ReadKey(j, "icalUid", r.ICalUID);
    wire::ReadKey(j, "recurrenceId", r.RecurrenceID);
    wire::ReadKey(j, "answer", r.Answer);
  } catch (const std::exception&) {
    return Fail(Error::New("rsvp: want an object whose fields have the right types"));
  }
  return r;
}

}  // namespace kestiva::services::calendar

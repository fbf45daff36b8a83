#include "core/services/calendar/wire.h"

#include <exception>

#include "core/wire/wire.h"

namespace kestiva::services::calendar {

namespace {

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

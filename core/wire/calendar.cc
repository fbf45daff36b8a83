// The JSON forms of calendar and checklist records. See calendar.h.
#include "core/wire/calendar.h"

#include <exception>

namespace kestiva::wire {

// Writes the same 27 keys for any event. The two UTC times and the source mail id become null when
// absent, while the other fields are written as they stand, even when empty or false. ReadEvent
// reads the same keys back, so a key that is added or renamed here must change there as well.
void to_json(OrderedJson& j, const db::CalendarEvent& e) {
  j = OrderedJson::object();
  j["accountId"] = e.AccountID;
  j["icalUid"] = e.ICalUID;
  j["recurrenceId"] = e.RecurrenceID;
  j["sequence"] = e.Sequence;
  j["dtstamp"] = e.DTStamp;
  j["method"] = e.Method;
  j["status"] = e.Status;
  j["cancelled"] = e.Cancelled;
  j["summary"] = e.Summary;
  j["location"] = e.Location;
  j["organizerEmail"] = e.OrganizerEmail;
  j["organizerName"] = e.OrganizerName;
  j["startKind"] = e.StartKind;
  j["startTzid"] = e.StartTZID;
  j["tzKnown"] = e.TZKnown;
  j["startLocal"] = e.StartLocal;
  j["endLocal"] = e.EndLocal;
  j["startUtc"] = OrNull(e.StartUTC);
  j["endUtc"] = OrNull(e.EndUTC);
  j["allDay"] = e.AllDay;
  j["rrule"] = e.RRule;
  j["exdates"] = e.ExDates;
  j["rdates"] = e.RDates;
  j["recurrenceRange"] = e.RecurrenceRange;
  j["myPartStat"] = e.MyPartStat;
  j["sourceEmailId"] = OrNull(e.SourceEmailID);
  j["updatedAt"] = e.UpdatedAt;
}

// As with events, the key set is fixed and a missing source mail id becomes null.
void to_json(OrderedJson& j, const db::CalendarReply& r) {
  j = OrderedJson::object();
  j["accountId"] = r.AccountID;
  j["icalUid"] = r.ICalUID;
  j["recurrenceId"] = r.RecurrenceID;
  j["attendeeEmail"] = r.AttendeeEmail;
  j["attendeeName"] = r.AttendeeName;
  j["partStat"] = r.PartStat;
  j["sequence"] = r.Sequence;
  j["dtstamp"] = r.DTStamp;
  j["isSelf"] = r.IsSelf;
  j["sourceEmailId"] = OrNull(r.SourceEmailID);
  j["updatedAt"] = r.UpdatedAt;
}

void to_json(OrderedJson& j, const db::APICalendarAttendee& a) {
  // All elements are pairs that begin with a string, so nlohmann turns the list into an object.
  j = {{"email", a.Email}, {"name", a.Name}, {"partStat", a.PartStat}, {"self", a.Self}};
}

// A provider row is the event's object with the provider's keys appended at the same level. The
// event must be written first because its to_json replaces j with a new object.
void to_json(OrderedJson& j, const db::APICalendarRow& r) {
  to_json(j, r.Event);
  j["apiSource"] = r.APISource;
  j["apiCalendarId"] = r.APICalendarID;
  j["apiEventId"] = r.APIEventID;
  // An empty attendee list is written as null, not []. Both arms are wrapped in OrderedJson to
  // give the conditional a single type.
  j["attendees"] = r.Attendees.empty() ? OrderedJson(nullptr) : OrderedJson(r.Attendees);
  j["rev"] = r.Rev;
  // From here on a key appears only when it carries something, with the exact value true for the
  // flags. A row without a description or reminders therefore has neither key, and reading it back
  // leaves those fields at their defaults.
  if (!r.Description.empty()) j["description"] = r.Description;
  if (!r.VideoURL.empty()) j["videoUrl"] = r.VideoURL;
  if (r.Transparent) j["transparent"] = true;
  if (r.OrganizerSelf) j["organizerSelf"] = true;
  if (!r.Reminders.empty()) j["reminders"] = r.Reminders;
}

void to_json(OrderedJson& j, const db::CalendarConflict& c) { j = {{"a", c.A}, {"b", c.B}}; }

// CalendarID travels as "id". The entry's AccountID is not written, so whoever receives the entry
// must know the account from elsewhere. The last three keys are left out when false or empty.
void to_json(OrderedJson& j, const db::CalendarListEntry& e) {
  j = OrderedJson::object();
  j["id"] = e.CalendarID;
  j["provider"] = e.Provider;
  j["name"] = e.Name;
  j["color"] = e.Color;
  j["primary"] = e.Primary;
  j["accessRole"] = e.AccessRole;
  j["position"] = e.Position;
  if (e.Unselected) j["unselected"] = true;
  if (!e.SyncState.empty()) j["syncState"] = e.SyncState;
  if (!e.SyncError.empty()) j["syncError"] = e.SyncError;
}

void to_json(OrderedJson& j, const db::CalendarDayLabel& l) { j = {{"day", l.Day}, {"label", l.Label}}; }

// All 22 keys are written even when their fields are empty, so a reader need not tell a missing
// key from an empty text.
void to_json(OrderedJson& j, const db::ChecklistItem& it) {
  j = OrderedJson::object();
  j["id"] = it.ID;
  j["groupId"] = it.GroupID;
  j["listId"] = it.ListID;
  j["sourceEmailId"] = it.SourceEmailID;
  j["sender"] = it.Sender;
  j["subject"] = it.Subject;
  j["text"] = it.Text;
  j["due"] = it.Due;
  j["amount"] = it.Amount;
  j["state"] = it.State;
  j["uid"] = it.UID;
  j["source"] = it.Source;
  j["messageId"] = it.MessageID;
  j["weekOf"] = it.WeekOf;
  j["dueAt"] = it.DueAt;
  j["schedAccount"] = it.SchedAccount;
  j["schedCalendar"] = it.SchedCalendar;
  j["schedEvent"] = it.SchedEvent;
  j["schedSource"] = it.SchedSource;
  j["schedStart"] = it.SchedStart;
  j["updatedAt"] = it.UpdatedAt;
  j["rolled"] = it.Rolled;
}

namespace {

// The reading side of the CalendarEvent form, kept apart because a provider row holds the event's
// keys at its own top level. It fills e in place and does not clear it first, so e should be
// freshly constructed.
void ReadEvent(const Json& j, db::CalendarEvent& e) {
  ReadKey(j, "accountId", e.AccountID);
  ReadKey(j, "icalUid", e.ICalUID);
  ReadKey(j, "recurrenceId", e.RecurrenceID);
  ReadKey(j, "sequence", e.Sequence);
  ReadKey(j, "dtstamp", e.DTStamp);
  ReadKey(j, "method", e.Method);
  ReadKey(j, "status", e.Status);
  ReadKey(j, "cancelled", e.Cancelled);
  ReadKey(j, "summary", e.Summary);
  ReadKey(j, "location", e.Location);
  ReadKey(j, "organizerEmail", e.OrganizerEmail);
  ReadKey(j, "organizerName", e.OrganizerName);
  ReadKey(j, "startKind", e.StartKind);
  ReadKey(j, "startTzid", e.StartTZID);
  ReadKey(j, "tzKnown", e.TZKnown);
  ReadKey(j, "startLocal", e.StartLocal);
  ReadKey(j, "endLocal", e.EndLocal);
  ReadKey(j, "startUtc", e.StartUTC);
  ReadKey(j, "endUtc", e.EndUTC);
  ReadKey(j, "allDay", e.AllDay);
  ReadKey(j, "rrule", e.RRule);
  ReadKey(j, "exdates", e.ExDates);
  ReadKey(j, "rdates", e.RDates);
  ReadKey(j, "recurrenceRange", e.RecurrenceRange);
  ReadKey(j, "myPartStat", e.MyPartStat);
  ReadKey(j, "sourceEmailId", e.SourceEmailID);
  ReadKey(j, "updatedAt", e.UpdatedAt);
}

// Turns text into a T in three steps, each with its own failure: the text must parse, it must be
// an object, and read must accept the values. T has to be named by the caller and be default
// constructible; Fn is deduced from the lambda. The word in what starts the error message, as in
// "calendar feed row: not an object".
template <class T, class Fn>
Result<T> ParseObject(const std::string& text, const char* what, Fn read) {
  auto j = ParseJSON(text);
  if (!j) return Fail(Wrap(what, j.error()));
  // Valid JSON of another shape, such as [], is refused here before read looks for keys in it.
  if (!j->is_object()) return Fail(Errorf("%s: not an object", what));
  T out;
  // Readers report a wrongly typed value by throwing. Catching it here makes {"rev":"not a
  // number"} a failed Result, and since out is local, a half-filled record does not reach the
  // caller.
  try {
    read(*j, out);
  } catch (const std::exception& e) {
    return Fail(Errorf("%s: %s", what, e.what()));
  }
  return out;
}

}  // namespace

Result<db::APICalendarRow> ParseAPICalendarRow(const std::string& text) {
  return ParseObject<db::APICalendarRow>(text, "calendar feed row", [](const Json& j, db::APICalendarRow& r) {
    ReadEvent(j, r.Event);
    ReadKey(j, "apiSource", r.APISource);
    ReadKey(j, "apiCalendarId", r.APICalendarID);
    ReadKey(j, "apiEventId", r.APIEventID);
    // The null that to_json writes for an empty list is not an array, so the loop is skipped and
    // Attendees stays empty.
    if (auto a = j.find("attendees"); a != j.end() && a->is_array()) {
      for (const Json& x : *a) {
        // A new attendee for each element keeps a missing key from inheriting the previous
        // attendee's value.
        db::APICalendarAttendee att;
        ReadKey(x, "email", att.Email);
        ReadKey(x, "name", att.Name);
        ReadKey(x, "partStat", att.PartStat);
        ReadKey(x, "self", att.Self);
        r.Attendees.push_back(std::move(att));
      }
    }
    ReadKey(j, "rev", r.Rev);
    ReadKey(j, "description", r.Description);
    ReadKey(j, "videoUrl", r.VideoURL);
    ReadKey(j, "transparent", r.Transparent);
    ReadKey(j, "organizerSelf", r.OrganizerSelf);
    ReadKey(j, "reminders", r.Reminders);
  });
}

// Reads the form written by to_json for the same type. No key carries the account, so AccountID
// keeps its default in the result and the caller has to supply it.
Result<db::CalendarListEntry> ParseCalendarListEntry(const std::string& text) {
  return ParseObject<db::CalendarListEntry>(text, "calendar list entry", [](const Json& j, db::CalendarListEntry& e) {
    ReadKey(j, "id", e.CalendarID);
    ReadKey(j, "provider", e.Provider);
    ReadKey(j, "name", e.Name);
    ReadKey(j, "color", e.Color);
    ReadKey(j, "primary", e.Primary);
    ReadKey(j, "accessRole", e.AccessRole);
    ReadKey(j, "position", e.Position);
    ReadKey(j, "unselected", e.Unselected);
    ReadKey(j, "syncState", e.SyncState);
    ReadKey(j, "syncError", e.SyncError);
  });
}

}  // namespace kestiva::wire

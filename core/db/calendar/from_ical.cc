/*
 * Copies one parsed iCalendar event into a store row without touching the database. Moments become
 * optional UTC texts and lists become newline-joined text; UpdatedAt and the provider fields keep
 * their defaults.
 */
#include "core/db/calendar/from_ical.h"

namespace kestiva::db {

namespace {

std::optional<std::string> Instant(const ical::Moment& m) {
  if (!m.HasUTC) return std::nullopt;
  return FormatCalendarTime(m.UTC);
}

// Entries are separated, not ended, by a newline: "a" and "b" give "a\nb", and no entries give "".
std::string Lines(const std::vector<std::string>& entries) {
  std::string out;
  for (const std::string& e : entries) {
    if (!out.empty()) out.push_back('\n');
    out += e;
  }
  return out;
}

}  // namespace

CalendarEvent CalendarEventFromICal(const ical::Event& e, int64_t account_id, const std::string& my_partstat,
                                    const std::optional<std::string>& source_email_id) {
  CalendarEvent row;
  row.AccountID = account_id;
  row.ICalUID = e.UID;
  row.RecurrenceID = e.RecurrenceID;
  row.Sequence = e.Sequence;
  row.DTStamp = Instant(e.DTStamp).value_or("");
  row.Method = e.Method;
  row.Status = e.Status;
  // Either sign is enough: an object sent with method CANCEL counts as cancelled even when its
  // status says CONFIRMED.
  row.Cancelled = e.Status == "CANCELLED" || e.Method == "CANCEL";
  row.Summary = e.Summary;
  row.Location = e.Location;
  row.OrganizerEmail = e.OrganizerEmail;
  row.OrganizerName = e.OrganizerName;
  row.StartKind = e.Start.Kind;
  row.StartTZID = e.Start.TZID;
  // Only a zoned start can have an unknown zone. For the other kinds the parser's flag is ignored
  // and the value is true.
  row.TZKnown = e.Start.Kind != ical::kKindZoned || e.Start.TZKnown;
  row.StartLocal = e.Start.Local;
  row.EndLocal = e.End.Local;
  row.StartUTC = Instant(e.Start);
  row.EndUTC = Instant(e.End);
  row.AllDay = e.AllDay;
  row.RRule = e.RRule;
  row.ExDates = Lines(e.ExDates);
  row.RDates = Lines(e.RDates);
  row.RecurrenceRange = e.RecurrenceRange;
  row.MyPartStat = my_partstat;
  row.SourceEmailID = source_email_id;
  return row;
}

}  // namespace kestiva::db

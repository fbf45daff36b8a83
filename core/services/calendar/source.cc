/*
 * Converts stored calendar rows into the event shape an invitation card shows, and converts that
 * shape back into rows for the agenda's tests. CardEvent and RowOf are the two directions: listing
 * uses the first, while answerability and clashes go through the second. A failed listing or clash
 * test is passed on as an error instead of an empty result.
 */
#include "core/services/calendar/source.h"

#include "core/db/calendar/queries.h"
#include "core/db/messages/emails.h"
#include "core/ical/ical.h"
#include "core/services/calendar/invitations.h"
#include "core/services/calendar/series.h"

namespace kestiva::services::calendar {

namespace {

email::CalendarEvent CardEvent(const db::CalendarEvent& e) {
  email::CalendarEvent c;
  c.AccountID = e.AccountID;
  c.ICalUID = e.ICalUID;
  c.RecurrenceID = e.RecurrenceID;
  c.Summary = e.Summary;
  c.Location = e.Location;
  c.VideoURL = e.API.VideoURL;
  c.Start = e.StartUTC.value_or("");
  c.End = e.EndUTC.value_or("");
  c.AllDay = e.AllDay;
  c.OrganizerName = e.OrganizerName;
  c.Organizer = e.OrganizerEmail;
  c.RRule = e.RRule;
  c.ProviderSeries = e.API.Series;
  c.Method = e.Method;
  c.Cancelled = e.Cancelled;
  c.PartStat = e.MyPartStat;
  c.SourceEmailID = e.SourceEmailID.value_or("");
  return c;
}

// Carries back fewer fields than CardEvent fills. Location, video link, organizer name, series,
// method and source email keep their defaults, so a test given this row cannot rely on them.
db::CalendarEvent RowOf(const email::CalendarEvent& c) {
  db::CalendarEvent e;
  e.AccountID = c.AccountID;
  e.ICalUID = c.ICalUID;
  e.RecurrenceID = c.RecurrenceID;
  e.Summary = c.Summary;
  e.OrganizerEmail = c.Organizer;
  e.RRule = c.RRule;
  e.AllDay = c.AllDay;
  // An empty string is the card's form of "no time", so the optional stays unset instead of
  // holding an empty time.
  if (!c.Start.empty()) e.StartUTC = c.Start;
  if (!c.End.empty()) e.EndUTC = c.End;
  e.Cancelled = c.Cancelled;
  e.MyPartStat = c.PartStat;
  return e;
}

}  // namespace

StoreCalendarSource::StoreCalendarSource(std::shared_ptr<db::Database> db, std::shared_ptr<CalendarIngest> ingest,
                                         std::function<CalendarZones()> zones)
    : db_(std::move(db)), ingest_(std::move(ingest)), zones_(std::move(zones)) {}

Result<std::vector<email::CalendarEvent>> StoreCalendarSource::ListCalendarEventsBySourceEmails(
    const std::vector<std::string>& ids) {
  auto rows = db::ListCalendarEventsBySourceEmails(*db_, ids);
  if (!rows) return Fail(rows.error());
  std::vector<email::CalendarEvent> out;
  for (const auto& r : *rows) out.push_back(CardEvent(r));
  return out;
}

std::string StoreCalendarSource::OrganizerAddress(const std::string& stored) { return ical::Address(stored); }

std::string StoreCalendarSource::RuleLabel(const std::string& rrule) {
  std::string label = recurrenceLabel(rrule);
  // A label that only says "repeats" names no pattern, so it becomes empty.
  return label == "repeats" ? "" : label;
}

std::pair<bool, std::string> StoreCalendarSource::Answerable(const std::string& self_address,
                                                             const email::CalendarEvent& event) {
  return answerable(*db_, self_address, RowOf(event), AnswerPlace::kCard);
}

Result<std::map<std::string, email::CalendarConflict>> StoreCalendarSource::ConflictsFor(
    const std::vector<int64_t>& account_ids, const std::vector<email::CalendarEvent>& candidates, TimePoint now) {
  std::vector<db::CalendarEvent> rows;
  for (const auto& c : candidates) rows.push_back(RowOf(c));
  // The zones callback may be null, as it is by default; LocalZones then stands in.
  auto got = conflictsFor(*db_, account_ids, rows, now, zones_ ? zones_() : LocalZones());
  if (!got) return Fail(got.error());
  std::map<std::string, email::CalendarConflict> out;
  for (const auto& [id, row] : *got) {
    out[id] = email::CalendarConflict{row.Summary, row.StartUTC.value_or(""), row.EndUTC.value_or("")};
  }
  return out;
}

bool StoreCalendarSource::EnsureCalendarForEmail(const std::string& email_id) {
  if (!ingest_) return false;
  auto msg = db::GetEmail(*db_, email_id);
  // False covers a message that cannot be loaded and one whose read is not due, as well as a
  // failed read below.
  if (!msg || !calendarReadDue(*db_, *msg)) return false;
  return ingest_->ensureCalendarForEmail(email_id).has_value();
}

}  // namespace kestiva::services::calendar

/*
 * Takes an invitation answer from wire form to stored state: the wire event is checked and
 * normalised, the uid and recurrence id are matched to live provider rows, and the answer is then
 * written to those rows and to the calendar store. The target's Rows are in the form the marking
 * step accepts, so resolving comes before marking. No state is kept between calls; everything
 * shared lives in the database.
 */
#include "core/services/hubcalendar/calendar_rsvp_api.h"

#include <algorithm>

#include "core/base/text.h"
#include "core/ical/reply.h"
#include "core/services/calendar/invitations.h"
#include "core/services/calendar/rsvp.h"
#include "core/tz/tz.h"

namespace kestiva::services::hubcalendar {

const Error ErrNotOnSyncedCalendar = Error::New("rsvp: this invitation is not on a synced provider calendar");

namespace {

// Accepts the 15-character form such as 20240312T090000. The UTC form with its trailing Z has 16
// characters and a bare date has 8, so both are refused.
bool floatingRecurrence(const std::string& id) {
  if (id.size() != 15 || id[8] != 'T') return false;
  return std::all_of(id.begin(), id.end(), [&](char c) { return c == 'T' || (c >= '0' && c <= '9'); });
}

// A floating recurrence id read in the series' zone, as the UTC id the
// provider rows carry; "" when it cannot be read.
std::string floatingAsUTC(db::Database& db, int64_t account_id, const std::string& uid, const std::string& id) {
  auto row = db::GetCalendarEvent(db, account_id, uid, id);
  if (!row || !*row) return "";
  auto ref = calendar::rsvpRecurrenceRef(db, **row);
  if (!ref || ref->TZID.empty()) return "";
  auto zone = tz::Load(ref->TZID);
  if (!zone) return "";
  std::tm tm{};
  tm.tm_year = std::stoi(id.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(id.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(id.substr(6, 2));
  tm.tm_hour = std::stoi(id.substr(9, 2));
  tm.tm_min = std::stoi(id.substr(11, 2));
  tm.tm_sec = std::stoi(id.substr(13, 2));
  // timegm reads the fields as if they were UTC, which keeps the host's own zone out of it;
  // FromLocal then applies the series' offset. In a zone one hour ahead, 20240312T100000 becomes
  // 20240312T090000Z.
  const auto local = tz::LocalSeconds(std::chrono::seconds(timegm(&tm)));
  const std::string utc = FormatRFC3339(zone->FromLocal(local));  // 2024-03-12T09:00:00Z
  if (utc.size() < 20) return "";
  return utc.substr(0, 4) + utc.substr(5, 2) + utc.substr(8, 2) + "T" + utc.substr(11, 2) + utc.substr(14, 2) +
         utc.substr(17, 2) + "Z";
}

}  // namespace

Result<RSVPAnswer> RSVPWireAnswer(const hubclient::CalendarEventWire& wire) {
  RSVPAnswer out;
  out.uid = std::string(TrimSpace(wire.ICalUID));
  if (out.uid.empty()) return Fail(Error::New("icalUid required"));
  auto [answer, ok] = ical::NormalisePartStat(wire.Answer);
  if (!ok) return Fail(Error::New("unsupported answer " + Quote(wire.Answer)));
  out.answer = answer;
  return out;
}

Result<RSVPTarget> ResolveRSVPTarget(db::Database& db, int64_t account_id, const std::string& uid,
                                     const std::string& recurrence_id) {
  auto rows = db::ListAPICalendarRowsByUID(db, account_id, uid);
  if (!rows) return Fail(rows.error());
  std::vector<db::APICalendarRow> live;
  for (auto& r : *rows) {
    // Cancelled rows and rows without a provider source cannot be answered; if nothing else
    // remains, the lookup fails.
    if (!r.APISource.empty() && !r.Event.Cancelled) live.push_back(std::move(r));
  }
  if (live.empty()) return Fail(ErrNotOnSyncedCalendar);
  // An empty recurrence id sorts first, and the front row no longer depends on the order the
  // database returned.
  std::sort(live.begin(), live.end(),
            [](const auto& a, const auto& b) { return a.Event.RecurrenceID < b.Event.RecurrenceID; });

  RSVPTarget t;
  const std::string rid(TrimSpace(recurrence_id));
  const db::APICalendarRow* target = nullptr;
  if (!rid.empty()) {
    // Both spellings are tried, as the id given may be floating while the provider row holds UTC.
    // A failed conversion leaves just the id as given.
    std::vector<std::string> wanted{rid};
    if (floatingRecurrence(rid)) {
      if (auto utc = floatingAsUTC(db, account_id, uid, rid); !utc.empty()) wanted.push_back(utc);
    }
    for (const auto& r : live) {
      if (std::find(wanted.begin(), wanted.end(), r.Event.RecurrenceID) != wanted.end()) {
        target = &r;
        break;
      }
    }
    // An unknown instance is an error and does not fall back to the series, which would answer
    // more than was asked.
    if (!target) return Fail(ErrNotOnSyncedCalendar);
    t.Rows = {*target};
  } else {
    for (const auto& r : live) {
      if (r.Event.RecurrenceID.empty()) {
        target = &r;
        break;
      }
    }
    if (target) {
      t.Rows = {*target};
    } else {
      target = &live.front();
      t.Series = true;
      // Copied, not moved: target still points into live and is read below.
      t.Rows = live;
    }
  }
  t.Source = target->APISource;
  t.CalendarID = target->APICalendarID;
  t.EventID = target->APIEventID;
  return t;
}

// Works on copies, so the caller's rows stay unchanged. `out` must not be the same vector as
// `rows`, because it is cleared first.
Error MarkRSVPOnAPIRows(db::Database& db, const std::vector<db::APICalendarRow>& rows, const std::string& answer,
                        const std::string& address, std::vector<db::APICalendarRow>* out) {
  out->clear();
  if (rows.empty()) return {};
  const std::string self = ToLowerASCII(TrimSpace(address));
  for (auto r : rows) {
    r.Event.MyPartStat = answer;
    // Self flags take precedence over the address, so a flagged attendee listed under an alias is
    // still marked. The address is compared only when no attendee is flagged.
    const bool marked = std::any_of(r.Attendees.begin(), r.Attendees.end(), [](const auto& a) { return a.Self; });
    for (auto& a : r.Attendees) {
      if (marked ? a.Self : ToLowerASCII(TrimSpace(a.Email)) == self) a.PartStat = answer;
    }
    r.Event.SourceEmailID.reset();
    out->push_back(std::move(r));
  }
  auto n = db::UpsertAPICalendarRows(db, *out);
  return n ? Error{} : n.error();
}

void RecordCalendarSelfAnswer(const std::shared_ptr<db::Database>& db, int64_t account_id, const std::string& uid,
                              const std::string& recurrence_id, const std::string& address,
                              const std::string& answer, TimePoint at) {
  int64_t sequence = 0;
  // The sequence stays 0 when the row is absent or cannot be read, and the reply is still
  // recorded.
  if (auto row = db::GetCalendarEvent(*db, account_id, uid, recurrence_id); row && *row) sequence = (*row)->Sequence;
  calendar::RSVPService svc;
  svc.DB = db;
  db::SendRSVPRef ref;
  ref.AccountID = account_id;
  ref.ICalUID = uid;
  ref.RecurrenceID = recurrence_id;
  ref.AttendeeEmail = ToLowerASCII(TrimSpace(address));
  ref.Partstat = answer;
  svc.recordLocalRSVP(ref, sequence, at);
}

}  // namespace kestiva::services::hubcalendar

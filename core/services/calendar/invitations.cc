/*
 * Builds the list of unanswered invitations from stored calendar rows and decides whether an
 * answer can be sent to the organiser. ListInvitations drives the rest: it resolves the accounts
 * in scope, loads their open rows and the replies to them, has conflictsFor look for clashes, then
 * makes an entry for a row whose start can be read. Replies and clashes are joined to entries
 * through strings, a NUL-joined uid and recurrence id for guest names and an "invitation:" id for
 * clashes, so both sides must build them identically. No state is kept here between calls.
 */
#include "core/services/calendar/invitations.h"

#include <algorithm>
#include <set>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/calendar/queries.h"
#include "core/db/views/lists.h"
#include "core/ical/ical.h"
#include "core/services/calendar/series.h"
#include "core/services/email/invitation.h"

namespace kestiva::services::calendar {

namespace {

using namespace std::chrono;

// The NUL keeps the two halves apart: ("ab", "c") and ("a", "bc") would both give "abc" if simply
// joined.
std::string NulKey(const std::string& a, const std::string& b) { return a + std::string(1, '\0') + b; }

std::optional<TimePoint> TimeOf(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return email::parseActionTime(*s);
}

// An empty status counts as busy, so an event that records no answer of the user's can still
// clash. A status such as NEEDS-ACTION or DECLINED does not block the time.
bool Committed(const db::CalendarEvent& e) {
  std::string s = ToLowerASCII(TrimSpace(e.MyPartStat));
  return s.empty() || s == "accepted" || s == "tentative";
}

}  // namespace

const Error kErrRSVPZone = Error::New("this occurrence's zone cannot be resolved from the stored series");

// The recurrence id is tested first: a row with both a recurrence id and a series flag is a single
// occurrence, and an answer to it must not be taken as one for the series.
std::string invitationScope(const db::CalendarEvent& row) {
  if (!TrimSpace(row.RecurrenceID).empty()) return "occurrence";
  if (!TrimSpace(row.RRule).empty() || row.API.Series) return "series";
  return "event";
}

// Works out how a reply names the occurrence. An empty result means the whole event. A date such
// as 20250310 or a UTC stamp such as 20250310T090000Z stands by itself; a local stamp such as
// 20250310T090000 needs the zone of its series, so it costs a database read and can fail.
Result<ical::RecurrenceRef> rsvpRecurrenceRef(db::Database& db, const db::CalendarEvent& row) {
  ical::RecurrenceRef ref;
  std::string rid(TrimSpace(row.RecurrenceID));
  if (rid.empty()) return ref;
  if (ical::DateRecurrence(rid)) {
    ref.ID = rid;
    ref.Date = true;
    return ref;
  }
  if (!ical::FloatingRecurrence(rid)) {
    ref.ID = rid;
    return ref;
  }
  // The empty recurrence id asks for the row of the series itself, whose start zone gives the
  // local stamp its meaning.
  auto master = db::GetCalendarEvent(db, row.AccountID, row.ICalUID, "");
  if (!master) return Fail(master.error());
  if (*master && (*master)->StartKind == ical::kKindZoned && (*master)->TZKnown &&
      !TrimSpace((*master)->StartTZID).empty()) {
    ref.ID = rid;
    ref.TZID = (*master)->StartTZID;
    return ref;
  }
  // A floating master has no zone to give the reply either, and the reply
  // builder refuses a local stamp without one: such an occurrence is not
  // answerable, the same as one whose zone is unknown.
  return Fail(kErrRSVPZone);
}

// The checks run in order and the first that fails gives the reason, worded for the card or for
// the list. A reference that cannot be built, whether for want of a zone or because the lookup
// failed, gives the same reason.
std::pair<bool, std::string> answerable(db::Database& db, const std::string& own_address, const db::CalendarEvent& row,
                                        AnswerPlace place) {
  const bool card = place == AnswerPlace::kCard;
  if (ical::Address(row.OrganizerEmail).empty()) {
    return {false, card ? "This invitation names no organiser, so Kestiva cannot send an answer. You can reply to its "
                          "sender instead."
                        : "no organiser address \xE2\x80\x94 open the invitation to answer"};
  }
  if (TrimSpace(own_address).empty()) {
    return {false, card ? "This account has no address to answer from." : "this account has no address to answer from"};
  }
  if (!rsvpRecurrenceRef(db, row)) {
    return {false, card ? "Kestiva cannot tell the organiser which occurrence this is, so it cannot send an answer "
                          "for it."
                        : "this occurrence cannot be identified to the organiser \xE2\x80\x94 open the invitation"};
  }
  return {true, ""};
}

// Collects up to eight names per event or occurrence, in the order of the replies. Names are
// compared without regard to ASCII case, so "Ann" and "ann" give one entry, spelled as first met.
std::map<std::string, std::vector<std::string>> inviteGuestNames(const std::vector<db::CalendarReply>& replies) {
  std::map<std::string, std::vector<std::string>> out;
  std::map<std::string, std::set<std::string>> seen;
  for (const auto& r : replies) {
    if (r.IsSelf || EqualFoldASCII(TrimSpace(r.PartStat), "DECLINED")) continue;
    std::string name(TrimSpace(r.AttendeeName));
    if (name.empty()) name = std::string(TrimSpace(r.AttendeeEmail));
    if (name.empty()) continue;
    const std::string key = NulKey(r.ICalUID, r.RecurrenceID);
    auto& list = out[key];
    if (list.size() >= 8) continue;
    if (seen[key].insert(ToLowerASCII(name)).second) list.push_back(name);
  }
  return out;
}

// Matches uid and recurrence id exactly, so a reply to one occurrence does not show on the series
// row. The first reply of an address wins, which makes the order of the replies passed in
// significant.
std::vector<AgendaAttendee> answeredFor(const std::vector<db::CalendarReply>& replies, const db::CalendarEvent& row) {
  std::vector<AgendaAttendee> out;
  std::set<std::string> seen;
  for (const auto& r : replies) {
    if (r.IsSelf || r.ICalUID != row.ICalUID || r.RecurrenceID != row.RecurrenceID) continue;
    std::string addr = LowerTrim(r.AttendeeEmail);
    if (addr.empty() || !seen.insert(addr).second) continue;
    std::string stat(TrimSpace(r.PartStat));
    for (char& c : stat) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out.push_back(AgendaAttendee{addr, std::string(TrimSpace(r.AttendeeName)), stat, false, false});
  }
  return out;
}

// Maps an invitation's id to the earliest-starting committed event that overlaps it. All-day rows
// take no part on either side, nor do invitations starting more than 60 days after now.
Result<std::map<std::string, db::CalendarEvent>> conflictsFor(db::Database& db, const std::vector<int64_t>& account_ids,
                                                              const std::vector<db::CalendarEvent>& invitations,
                                                              TimePoint now, const CalendarZones& zones) {
  std::map<std::string, db::CalendarEvent> out;
  const TimePoint horizon = now + hours(24 * 60);
  // Grows to the latest end among the invitations considered, so the queries reach no further than
  // needed. With now at 2 March and a sole invitation on 10 March from 09:00 to 10:00, it ends at
  // 10 March 10:00. If it stays at now, there is nothing to compare.
  TimePoint window_end = now;
  for (const auto& inv : invitations) {
    if (inv.AllDay) continue;
    auto s = TimeOf(inv.StartUTC);
    if (!s || *s > horizon) continue;
    auto e = TimeOf(inv.EndUTC);
    window_end = std::max(window_end, e ? *e : *s);
  }
  if (window_end <= now || account_ids.empty()) return out;
  const db::AccountScope scope = db::AccountScope::Only(account_ids);
  const db::CalendarWindow window{db::FormatCalendarTime(now), db::FormatCalendarTime(window_end), zones.viewer};
  auto stored = db::ListCalendarEventsBetween(db, scope, window, false, 1000);
  if (!stored) return Fail(stored.error());
  auto masters = db::ListRecurringCalendarSeries(db, scope, window.to, false, 400);
  if (!masters) return Fail(masters.error());
  std::vector<db::CalendarEvent> rows = std::move(*stored);
  if (!masters->empty()) {
    auto overrides = db::ListCalendarSeriesOverrides(db, scope, seriesUIDs(*masters), 0);
    if (!overrides) return Fail(overrides.error());
    Expansion ex = expandCalendarSeries(*masters, *overrides, now, window_end, 200, 2000, zones.floating);
    // Masters the expansion handled leave before their occurrences are added; otherwise a series
    // could be compared both as its stored row and as its occurrences.
    rows = dropHandledMasters(std::move(rows), ex.handled);
    for (auto& r : ex.rows) rows.push_back(std::move(r));
  }
  // Runs after the expansion so that generated occurrences pass the same filter as stored rows.
  rows = loadCalendarCtxFor(&db, account_ids, true).dropHidden(std::move(rows));
  struct Span {
    const db::CalendarEvent* row;
    TimePoint start, end;
  };
  // The spans point into rows, so rows must not be resized or reordered from here on.
  std::vector<Span> spans;
  for (const auto& r : rows) {
    if (r.AllDay || r.Cancelled || !Committed(r)) continue;
    auto s = TimeOf(r.StartUTC);
    auto e = TimeOf(r.EndUTC);
    if (!s || !e || *e <= *s) continue;
    spans.push_back({&r, *s, *e});
  }
  // The start order is what lets the search below stop early and makes its first hit the earliest
  // clash.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  for (const auto& inv : invitations) {
    if (inv.AllDay) continue;
    auto s = TimeOf(inv.StartUTC);
    auto e = TimeOf(inv.EndUTC);
    if (!s || *s > horizon || !e || *e <= *s) continue;
    // Must stay the same expression as the id in ListInvitations, including the reformatted start,
    // or the clash is not found there.
    const std::string id = "invitation:" + occurrenceID(db::FormatCalendarTime(*s), inv);
    for (const auto& sp : spans) {
      // Touching ends do not clash. For an invitation from 10:00 to 11:00, an event ending at
      // 10:00 is passed over and one starting at 11:00 ends the search. Rows with the invitation's
      // own uid are skipped so that it cannot clash with itself or its series.
      if (sp.start >= *e) break;
      if (sp.end <= *s || sp.row->ICalUID == inv.ICalUID) continue;
      out.emplace(id, *sp.row);
      break;
    }
  }
  return out;
}

// Database failures while loading accounts in scope, rows, replies or clashes fail the call; a
// failed lookup of one account's address or of the read states leaves the list standing.
Result<std::vector<AgendaInvitation>> ListInvitations(db::Database& db, int64_t group_id, int64_t account_id,
                                                      const std::vector<int64_t>& hidden_accounts, TimePoint now,
                                                      const CalendarZones& zones) {
  std::vector<AgendaInvitation> out;
  auto ids = scopeAccountIDs(db, group_id, account_id, hidden_accounts);
  if (!ids) return Fail(ids.error());
  if (ids->empty()) return out;
  auto rows = db::ListUnansweredInvitations(db, db::AccountScope::Only(*ids), db::FormatCalendarTime(now), 60);
  if (!rows) return Fail(rows.error());
  CalendarCtx ctx = loadCalendarCtxFor(&db, *ids, true);
  std::vector<db::CalendarEvent> open = ctx.dropHidden(std::move(*rows));
  std::vector<db::CalendarReply> replies;
  if (!open.empty()) {
    auto got = db::ListCalendarRepliesForUIDs(db, db::AccountScope::Only(*ids), seriesUIDs(open), 0);
    if (!got) return Fail(got.error());
    replies = std::move(*got);
  }
  auto guests = inviteGuestNames(replies);
  std::map<int64_t, std::string> own;
  for (int64_t id : *ids) {
    // An account that cannot be loaded gets no address here, and its invitations are then listed
    // as not answerable.
    if (auto a = db::GetAccount(db, id)) own[id] = LowerTrim(a->Email);
  }
  auto clashes = conflictsFor(db, *ids, open, now, zones);
  if (!clashes) return Fail(clashes.error());
  for (const auto& row : open) {
    auto start = TimeOf(row.StartUTC);
    // The id and the shown start both derive from this time, so a row without one is left out.
    if (!start) continue;
    AgendaInvitation inv;
    const std::string start_text = db::FormatCalendarTime(*start);
    inv.ID = "invitation:" + occurrenceID(start_text, row);
    inv.AccountID = row.AccountID;
    inv.ICalUID = row.ICalUID;
    inv.RecurrenceID = row.RecurrenceID;
    inv.Sequence = row.Sequence;
    inv.StartUTC = start_text;
    inv.AllDay = row.AllDay;
    inv.TZID = row.StartTZID;
    inv.StartLocal = row.StartLocal;
    inv.Summary = row.Summary;
    inv.Location = row.Location;
    inv.OrganizerName = row.OrganizerName;
    inv.OrganizerEmail = ical::Address(row.OrganizerEmail);
    inv.Recurring = !TrimSpace(row.RRule).empty() || row.API.Series;
    inv.RecurrenceLabel = recurrenceLabel(row.RRule);
    inv.Scope = invitationScope(row);
    inv.CalendarID = ctx.calendarOf(row);
    inv.CalendarColor = ctx.color(row.AccountID, inv.CalendarID);
    inv.APISource = row.API.Source;
    inv.APIEventID = row.API.EventID;
    inv.Description = row.API.Description;
    inv.VideoURL = row.API.VideoURL;
    inv.Attendees = agendaAttendees(answeredFor(replies, row), row);
    if (auto g = guests.find(NulKey(row.ICalUID, row.RecurrenceID)); g != guests.end()) inv.Participants = g->second;
    // A series whose replies all name single occurrences has no guests under its own key, so it
    // borrows those of the occurrence met first among the replies.
    if (inv.Participants.empty() && inv.Scope == "series") {
      for (const auto& r : replies) {
        if (r.ICalUID != row.ICalUID || r.RecurrenceID.empty()) continue;
        if (auto g = guests.find(NulKey(r.ICalUID, r.RecurrenceID)); g != guests.end()) inv.Participants = g->second;
        break;
      }
    }
    if (auto end = TimeOf(row.EndUTC)) inv.EndUTC = db::FormatCalendarTime(*end);
    if (row.SourceEmailID) inv.SourceEmailID = *row.SourceEmailID;
    if (auto c = clashes->find(inv.ID); c != clashes->end()) {
      inv.ConflictSummary = email::eventTitle(c->second.Summary);
      if (auto t = TimeOf(c->second.StartUTC)) inv.ConflictStartUTC = db::FormatCalendarTime(*t);
      if (auto t = TimeOf(c->second.EndUTC)) inv.ConflictEndUTC = db::FormatCalendarTime(*t);
    }
    auto o = own.find(row.AccountID);
    auto [ok, reason] = answerable(db, o == own.end() ? "" : o->second, row);
    inv.Answerable = ok;
    inv.UnanswerableReason = reason;
    out.push_back(std::move(inv));
  }
  std::vector<std::string> msg_ids;
  for (const auto& inv : out) {
    if (!inv.SourceEmailID.empty()) msg_ids.push_back(inv.SourceEmailID);
  }
  if (!msg_ids.empty()) {
    auto states = db::ReadStatesByIDs(db, msg_ids);
    // Read state is an extra: if the lookup fails, a warning is printed and the invitations are
    // still returned.
    if (!states) {
      std::printf("warn: ListInvitations read-state lookup: %s\n", states.error().Message().c_str());
    } else {
      for (auto& inv : out) {
        auto it = states->find(inv.SourceEmailID);
        // A message the lookup does not return is not shown as unread.
        inv.Unread = it != states->end() && !it->second;
      }
    }
  }
  return out;
}

}  // namespace kestiva::services::calendar

/*
 * Builds the agenda of a time window from two sources: stored calendar events and times found in
 * the text of mail. listAgenda drives the work: agendaCalendarRowsOpt reads rows and replies,
 * inviteAgendaEventsCtx turns them into items, parsedAgendaEvents searches the mail and
 * mergeAgenda joins both lists. Duplicates go at three stages: copies of one API event among the
 * rows, the same occurrence among the items, and mail items too close to a calendar item. Start
 * times are compared as text in several places, so they have to go through FormatCalendarTime
 * first.
 */
#include "core/services/calendar/agenda.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/base/text.h"
#include "core/db/calendar/queries.h"
#include "core/db/actionbox/actionbox.h"
#include "core/services/calendar/series.h"
#include "core/services/dates/dates.h"
#include "core/services/patterns/patterns.h"

namespace kestiva::services::calendar {

namespace {

using namespace std::chrono;

// 92 days. A longer request is not refused; listAgenda moves its end forward to fit.
constexpr Duration kMaxWindow = hours(24 * 92);
constexpr int kSeriesLimit = 400;
constexpr int kPerSeries = 200;
constexpr int kTotalOccurrences = 2000;
// Applied by mergeAgenda after sorting, so the latest items are the ones cut.
constexpr size_t kMaxItems = 1200;
// Counts messages handed to the date finder, not messages looked at.
constexpr int kFinderBudget = 600;

// Missing, empty and unreadable times all give nullopt, so callers need to handle just one case.
std::optional<TimePoint> UTCOf(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  auto t = ParseRFC3339(*s);
  if (!t) return std::nullopt;
  return *t;
}

// The NUL between parts keeps {"ab", "c"} and {"a", "bc"} apart. The flag, rather than a test for
// empty output, makes sure an empty first part still gets its separator.
std::string NulKey(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out += '\0';
    out.append(p);
    first = false;
  }
  return out;
}

// An event without a calendar ID counts as being on the primary calendar.
bool OnPrimary(const CalendarCtx& ctx, const db::CalendarEvent& e) {
  return e.API.CalendarID.empty() || e.API.CalendarID == ctx.primaryOf(e.AccountID);
}

}  // namespace

CalendarZones LocalZones() {
  tz::Zone local = tz::Local();
  return CalendarZones{local, local};
}

// The newest usable reply of the user to exactly this occurrence wins over the answer stored in
// the row. The result is trimmed and in upper case either way, and can be empty.
std::string UserAnswerOfRow(const db::CalendarEvent& row, const std::vector<db::CalendarReply>& replies) {
  const db::CalendarReply* own = nullptr;
  for (const auto& r : replies) {
    if (!r.IsSelf || r.AccountID != row.AccountID || r.ICalUID != row.ICalUID || r.RecurrenceID != row.RecurrenceID) {
      continue;
    }
    const std::string said = UpperTrim(r.PartStat);
    // A reply to an earlier revision no longer counts: one with sequence 1 is skipped when the row
    // is at 2, while an equal sequence is accepted.
    if (said.empty() || said == "NEEDS-ACTION" || r.Sequence < row.Sequence) continue;
    if (!own || r.UpdatedAt > own->UpdatedAt) own = &r;
  }
  return UpperTrim(own ? own->PartStat : row.MyPartStat);
}

Result<CalendarRows> agendaCalendarRowsOpt(db::Database& db, const CalendarCtx& ctx,
                                           const std::vector<int64_t>& account_ids, TimePoint from, int row_limit,
                                           TimePoint to, bool with_hidden, const CalendarZones& zones) {
  CalendarRows out;
  const db::AccountScope scope = db::AccountScope::Only(account_ids);
  const db::CalendarWindow window{db::FormatCalendarTime(from), db::FormatCalendarTime(to), zones.viewer};
  auto stored = db::ListCalendarEventsBetween(db, scope, window, false, row_limit);
  if (!stored) return Fail(stored.error());
  // Only the end of the window is passed, because a series that began long before it may still
  // recur inside it.
  auto masters = db::ListRecurringCalendarSeries(db, scope, window.to, false, kSeriesLimit);
  if (!masters) return Fail(masters.error());
  std::vector<db::CalendarEvent> rows = std::move(*stored);
  std::vector<std::string> expanded_uids;
  if (!masters->empty()) {
    auto overrides = db::ListCalendarSeriesOverrides(db, scope, seriesUIDs(*masters), 0);
    if (!overrides) return Fail(overrides.error());
    Expansion ex = expandCalendarSeries(*masters, *overrides, from, to, kPerSeries, kTotalOccurrences, zones.floating);
    // The handled masters leave the stored rows before their occurrences are added, so that a
    // series is not listed both as itself and as its occurrences.
    rows = dropHandledMasters(std::move(rows), ex.handled);
    // Has to come before the loop below, which moves the rows out of ex.
    expanded_uids = seriesUIDs(ex.rows);
    for (auto& r : ex.rows) rows.push_back(std::move(r));
  }
  // Runs after the expansion so that stored rows and expanded occurrences are compared together.
  rows = dropSupersededAPICopies(std::move(rows));
  if (!with_hidden) rows = ctx.dropHidden(std::move(rows));
  if (!rows.empty()) {
    auto replies = db::ListCalendarRepliesBetween(db, scope, window, 0);
    if (!replies) return Fail(replies.error());
    out.replies = std::move(*replies);
  }
  // Replies to a series need not fall inside the window, so those are fetched by UID as well. The
  // same reply may then be in the list twice; inviteAgendaEventsCtx keeps one entry per address.
  if (!expanded_uids.empty()) {
    auto replies = db::ListCalendarRepliesForUIDs(db, scope, expanded_uids, 0);
    if (!replies) return Fail(replies.error());
    for (auto& r : *replies) out.replies.push_back(std::move(r));
  }
  out.rows = std::move(rows);
  return out;
}

// Keeps one row for each combination of account, source, calendar and API event ID. Rows without a
// source or event ID are not compared and stay. Survivors keep their order.
std::vector<db::CalendarEvent> dropSupersededAPICopies(std::vector<db::CalendarEvent> rows) {
  std::vector<bool> keep(rows.size(), true);
  std::map<std::string, size_t> seen;
  for (size_t i = 0; i < rows.size(); ++i) {
    const db::CalendarEvent& r = rows[i];
    if (r.API.Source.empty() || r.API.EventID.empty()) continue;
    std::string key = NulKey({std::to_string(r.AccountID), r.API.Source, r.API.CalendarID, r.API.EventID});
    auto [it, fresh] = seen.emplace(key, i);
    if (fresh) continue;
    const db::CalendarEvent& e = rows[it->second];
    bool later_wins;
    // Being live outweighs being newer: a live copy with an older stamp still beats a cancelled
    // one with a later stamp. The stamps decide only between two live or two cancelled copies.
    if (r.Cancelled != e.Cancelled) {
      later_wins = !r.Cancelled;
    } else if (r.DTStamp != e.DTStamp) {
      later_wins = r.DTStamp > e.DTStamp;
    } else if (r.UpdatedAt != e.UpdatedAt) {
      later_wins = r.UpdatedAt > e.UpdatedAt;
    } else {
      later_wins = r.ICalUID > e.ICalUID;
    }
    if (later_wins) {
      // The map entry moves to the winner, so a third copy is compared with the best so far.
      keep[it->second] = false;
      it->second = i;
    } else {
      keep[i] = false;
    }
  }
  // Rows are moved only in this second pass, since the first still reads earlier rows for its
  // comparisons.
  std::vector<db::CalendarEvent> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (keep[i]) out.push_back(std::move(rows[i]));
  }
  return out;
}

// Tells whether n should replace e, which already holds the place. The first test that differs
// decides, down to the lower account ID. Without a ctx the tests for the user's involvement and
// the primary calendar are skipped. A full tie gives false, so the row met first stays.
bool beatsInvite(const CalendarCtx* ctx, const db::CalendarEvent& n, const db::CalendarEvent& e) {
  if (n.Cancelled != e.Cancelled) return !n.Cancelled;
  if (ctx) {
    bool ns = ctx->involvesSelf(n), es = ctx->involvesSelf(e);
    if (ns != es) return ns;
    bool np = OnPrimary(*ctx, n), ep = OnPrimary(*ctx, e);
    if (np != ep) return np;
  }
  bool nsrc = !n.API.Source.empty(), esrc = !e.API.Source.empty();
  if (nsrc != esrc) return nsrc;
  return n.AccountID < e.AccountID;
}

std::vector<AgendaAttendee> agendaAttendees(const std::vector<AgendaAttendee>& reply_attendees,
                                            const db::CalendarEvent& row) {
  const std::string org = LowerTrim(row.OrganizerEmail);
  std::vector<AgendaAttendee> out;
  // Attendees from the API replace those gathered from replies; the two lists are not combined.
  if (!row.API.Attendees.empty()) {
    for (const auto& a : row.API.Attendees) {
      AgendaAttendee x;
      x.Email = LowerTrim(a.Email);
      x.Name = a.Name;
      x.PartStat = a.PartStat;
      x.Self = a.Self;
      out.push_back(std::move(x));
    }
  } else {
    out = reply_attendees;
  }
  // Both sides are already trimmed and lower-cased. The test for an empty address keeps attendees
  // without one from matching a row without an organizer.
  for (auto& a : out) a.Organizer = !a.Email.empty() && a.Email == org;
  return out;
}

// Works in two passes: replies are first grouped by UID and recurrence ID, then each row becomes
// an item and competes with any item for the same occurrence. ctx may be null, in which case
// colour and editability keep their defaults.
std::vector<AgendaEvent> inviteAgendaEventsCtx(const std::vector<db::CalendarEvent>& rows,
                                               const std::vector<db::CalendarReply>& replies, const CalendarCtx* ctx) {
  std::map<std::string, std::vector<AgendaAttendee>> attendees;
  std::map<std::string, std::set<std::string>> attendee_seen;
  std::map<std::string, std::vector<std::string>> names;
  std::map<std::string, std::set<std::string>> name_seen;
  for (const auto& r : replies) {
    if (r.IsSelf) continue;
    const std::string key = NulKey({r.ICalUID, r.RecurrenceID});
    const std::string addr = LowerTrim(r.AttendeeEmail);
    // The first reply from an address wins; later ones are ignored even if their answer differs,
    // so the order of replies matters.
    if (!addr.empty() && attendee_seen[key].insert(addr).second) {
      attendees[key].push_back(AgendaAttendee{addr, std::string(TrimSpace(r.AttendeeName)), UpperTrim(r.PartStat), false,
                                              false});
    }
    // The short name list has its own rules: people who declined are left out though they stay
    // among the attendees, "Ann" and "ann" count once, and it stops at eight names.
    if (!EqualFoldASCII(TrimSpace(r.PartStat), "DECLINED")) {
      std::string name(TrimSpace(r.AttendeeName));
      if (name.empty()) name = std::string(TrimSpace(r.AttendeeEmail));
      if (name.empty()) continue;
      auto& list = names[key];
      if (list.size() >= 8) continue;
      if (name_seen[key].insert(ToLowerASCII(name)).second) list.push_back(name);
    }
  }

  std::vector<AgendaEvent> items;
  // Points into rows, parallel to items, so that beatsInvite can compare the original rows.
  std::vector<const db::CalendarEvent*> sources;
  std::map<std::string, size_t> index;
  for (const auto& row : rows) {
    auto start = UTCOf(row.StartUTC);
    if (!start) continue;
    AgendaEvent it;
    it.Source = "invite";
    // Written in one format so that equal instants give equal text, which the index keys below and
    // sortAgenda depend on.
    it.StartUTC = db::FormatCalendarTime(*start);
    const std::string occ = occurrenceID(it.StartUTC, row);
    it.ID = "invite:" + occ;
    it.AllDay = row.AllDay;
    it.TZID = row.StartTZID;
    it.StartLocal = row.StartLocal;
    it.Summary = row.Summary;
    it.Location = row.Location;
    it.OrganizerName = row.OrganizerName;
    it.OrganizerEmail = row.OrganizerEmail;
    it.PartStat = row.MyPartStat;
    it.Cancelled = row.Cancelled;
    it.AccountID = row.AccountID;
    it.ICalUID = row.ICalUID;
    it.RecurrenceID = row.RecurrenceID;
    const std::string key = NulKey({row.ICalUID, row.RecurrenceID});
    if (auto n = names.find(key); n != names.end()) it.Participants = n->second;
    it.Recurring = !TrimSpace(row.RRule).empty();
    it.RecurrenceLabel = recurrenceLabel(row.RRule);
    it.APISource = row.API.Source;
    it.APIEventID = row.API.EventID;
    it.Description = row.API.Description;
    it.VideoURL = row.API.VideoURL;
    it.Busy = !row.API.Transparent;
    auto att = attendees.find(key);
    it.Attendees = agendaAttendees(att == attendees.end() ? std::vector<AgendaAttendee>{} : att->second, row);
    if (auto end = UTCOf(row.EndUTC)) it.EndUTC = db::FormatCalendarTime(*end);
    if (row.SourceEmailID) it.SourceEmailID = *row.SourceEmailID;
    // The store reads the user's answer into the row (its own reply, or
    // for an occurrence the whole series'), so the row alone says.
    it.Pending = !row.Cancelled && EqualFoldASCII(TrimSpace(row.MyPartStat), "NEEDS-ACTION");
    if (ctx) {
      it.CalendarID = ctx->calendarOf(row);
      it.CalendarColor = ctx->color(row.AccountID, it.CalendarID);
      it.Editable = ctx->editable(row);
    } else {
      it.CalendarID = row.API.CalendarID;
    }
    const std::string k1 = occ;
    // A match on either key marks the same event. This one joins copies that share UID and start,
    // for example in two accounts, even where the occurrence IDs differ.
    const std::string k2 = NulKey({row.ICalUID, it.StartUTC});
    auto hit = index.find(k1);
    if (hit == index.end()) hit = index.find(k2);
    if (hit != index.end()) {
      size_t at = hit->second;
      if (beatsInvite(ctx, row, *sources[at])) {
        // The names stay those of the first row met; the rest, attendees included, comes from the
        // winner.
        it.Participants = items[at].Participants;
        items[at] = std::move(it);
        sources[at] = &row;
        // The loser's keys remain in the index too, so a later row that matches only those still
        // finds this item.
        index[k1] = at;
        index[k2] = at;
      }
      continue;
    }
    index[k1] = items.size();
    index[k2] = items.size();
    items.push_back(std::move(it));
    sources.push_back(&row);
  }
  return items;
}

std::string displayNameOf(const db::EmailDB& msg) {
  std::string name(TrimSpace(msg.SenderName));
  return name.empty() ? std::string(TrimSpace(msg.SenderEmail)) : name;
}

// Gives at most one item per message, and only for a time inside the window. Candidates are taken
// in the order given until the budget runs out.
std::vector<AgendaEvent> parsedAgendaEvents(const std::vector<db::EmailDB>& candidates, TimePoint from,
                                             TimePoint to, const tz::Zone& zone) {
  std::vector<AgendaEvent> out;
  int budget = kFinderBudget;
  const auto& hint = *patterns::T().agendaTime;
  for (const auto& msg : candidates) {
    if (budget <= 0) break;
    std::string subject(TrimSpace(msg.Subject));
    std::string text = subject;
    if (!msg.Preview.empty()) text = std::string(TrimSpace(subject + "\n" + msg.Preview));
    // A cheap pattern test first, so that the budget goes to texts that at least hint at a time.
    if (text.empty() || !patterns::Search(hint, text)) continue;
    auto sent = ParseRFC3339(TrimSpace(msg.Timestamp));
    if (!sent) continue;
    dates::DateFindOptions opts;
    // Times are read relative to when the mail was sent, not to today: "tomorrow" in a mail sent
    // on a Monday means Tuesday, whenever the agenda is opened.
    opts.Now = dates::ZonedTime{*sent, zone};
    opts.MinConfidence = 0.75;
    opts.MaxHits = 4;
    auto hits = dates::FindDates(text, opts);
    --budget;
    for (const auto& h : hits) {
      if (h.Precision != dates::kPrecisionTime || h.Ambiguous || h.When.IsZero()) continue;
      // A time equal to from is in the window, one equal to to is not.
      if (h.When.At < from || h.When.At >= to) continue;
      AgendaEvent it;
      it.Source = "parsed";
      it.StartUTC = db::FormatCalendarTime(h.When.At);
      it.ID = "parsed:" + msg.ID + ":" + it.StartUTC;
      it.AccountID = msg.AccountID;
      it.SourceEmailID = msg.ID;
      it.Quote = h.Text;
      it.Confidence = h.Confidence;
      it.SenderName = displayNameOf(msg);
      it.SenderEmail = std::string(TrimSpace(msg.SenderEmail));
      it.Subject = msg.Subject;
      it.Summary = msg.Subject;
      out.push_back(std::move(it));
      // Takes the first hit that passes; asking for up to four leaves room for hits rejected
      // above.
      break;
    }
  }
  return out;
}

// At the same start, calendar items come before mail items; within one source the ID decides, so
// the order does not depend on the input.
void sortAgenda(std::vector<AgendaEvent>& items) {
  std::stable_sort(items.begin(), items.end(), [](const AgendaEvent& a, const AgendaEvent& b) {
    if (a.StartUTC != b.StartUTC) return a.StartUTC < b.StartUTC;
    if (a.Source == b.Source) return a.ID < b.ID;
    return a.Source == "invite";
  });
}

// Calendar items have priority. A mail item is dropped when a calendar item already came from the
// same message, or when one starts close to it.
std::vector<AgendaEvent> mergeAgenda(std::vector<AgendaEvent> calendar_items, std::vector<AgendaEvent> mail_items) {
  std::set<std::string> from_mail;
  std::vector<TimePoint> starts;
  for (const auto& it : calendar_items) {
    if (!it.SourceEmailID.empty()) from_mail.insert(it.SourceEmailID);
    if (auto t = ParseRFC3339(it.StartUTC)) starts.push_back(*t);
  }
  std::sort(starts.begin(), starts.end());
  for (auto& m : mail_items) {
    if (from_mail.count(m.SourceEmailID)) continue;
    auto t = ParseRFC3339(m.StartUTC);
    if (!t) continue;
    // Any calendar item within 30 minutes (inclusive) hides the mail item.
    auto lo = std::lower_bound(starts.begin(), starts.end(), *t - minutes(30));
    // lo is the earliest start not before the lower bound, so checking it alone is enough. With a
    // calendar item at 10:30, mail times from 10:00 to 11:00 are hidden and 11:01 stays. Mail
    // items do not hide each other, as starts holds calendar times only.
    if (lo != starts.end() && *lo <= *t + minutes(30)) continue;
    calendar_items.push_back(std::move(m));
  }
  sortAgenda(calendar_items);
  if (calendar_items.size() > kMaxItems) calendar_items.resize(kMaxItems);
  return calendar_items;
}

TimePoint AgendaService::now() const { return (clock ? *clock : RealClock()).Now(); }

CalendarZones AgendaService::zones() const { return Zones ? Zones() : LocalZones(); }

// Leaves out hidden calendars; ListAgendaWithHidden returns their items too, marked as hidden. In
// both, an absent group or account is passed on as 0.
Result<std::vector<AgendaEvent>> AgendaService::ListAgenda(std::optional<int64_t> group_id,
                                                           std::optional<int64_t> account_id,
                                                           const std::vector<int64_t>& hidden_accounts,
                                                           const std::string& from, const std::string& to) {
  return listAgenda(group_id.value_or(0), account_id.value_or(0), hidden_accounts, from, false, to);
}

Result<std::vector<AgendaEvent>> AgendaService::ListAgendaWithHidden(std::optional<int64_t> group_id,
                                                                     std::optional<int64_t> account_id,
                                                                     const std::vector<int64_t>& hidden_accounts,
                                                                     const std::string& from, const std::string& to) {
  return listAgenda(group_id.value_or(0), account_id.value_or(0), hidden_accounts, from, true, to);
}

// No database and no matching accounts both give an empty list, not an error.
Result<std::vector<db::CalendarEvent>> AgendaService::ListEventsWithUnknownZone(std::optional<int64_t> group_id) {
  std::vector<db::CalendarEvent> none;
  if (!DB) return none;
  auto ids = scopeAccountIDs(*DB, group_id.value_or(0), 0, {});
  if (!ids) return Fail(ids.error());
  if (ids->empty()) return none;
  return db::ListCalendarEventsWithUnknownZone(*DB, db::AccountScope::Only(*ids), 0);
}

Result<std::vector<AgendaEvent>> AgendaService::listAgenda(int64_t group_id, int64_t account_id,
                                                           const std::vector<int64_t>& hidden_accounts,
                                                           const std::string& from_text, bool with_hidden,
                                                           const std::string& to_text) {
  // Both bounds are read before anything else, so unreadable text is an error even without a
  // database, while an empty or reversed window just gives no items.
  auto from = ParseRFC3339(TrimSpace(from_text));
  if (!from) return Fail(Wrap("agenda: bad from", from.error()));
  auto to = ParseRFC3339(TrimSpace(to_text));
  if (!to) return Fail(Wrap("agenda: bad to", to.error()));
  std::vector<AgendaEvent> empty;
  if (!DB || *to <= *from) return empty;
  // In a non-leap year, a window opening on 1 January ends on 3 April at the latest.
  if (*to - *from > kMaxWindow) *to = *from + kMaxWindow;
  auto ids = scopeAccountIDs(*DB, group_id, account_id, hidden_accounts);
  if (!ids) return Fail(ids.error());
  if (ids->empty()) return empty;
  const CalendarZones z = zones();
  CalendarCtx ctx = loadCalendarCtxFor(DB.get(), *ids, true);
  auto got = agendaCalendarRowsOpt(*DB, ctx, *ids, *from, 1000, *to, with_hidden, z);
  if (!got) return Fail(got.error());
  std::vector<AgendaEvent> items = inviteAgendaEventsCtx(got->rows, got->replies, &ctx);
  std::vector<AgendaEvent> set_aside;
  // Items of hidden calendars are set aside before the merge, so that they neither hide mail items
  // nor use up the item limit.
  if (with_hidden) {
    std::vector<AgendaEvent> shown;
    for (auto& it : items) {
      if (ctx.on(it.AccountID, it.CalendarID)) {
        shown.push_back(std::move(it));
      } else {
        it.CalendarHidden = true;
        set_aside.push_back(std::move(it));
      }
    }
    items = std::move(shown);
  }
  // Counting back from the earlier of now and from serves both directions: a past window gets the
  // mail of the 45 days before it, and a future one still gets recent mail. With now at 20 March
  // and from at 1 March, the search starts on 15 January in a non-leap year.
  const TimePoint base = std::min(now(), *from);
  auto candidates = db::ActionBoxCandidates(*DB, *ids, db::FormatCalendarTime(base - hours(24 * 45)), 4000);
  if (!candidates) return Fail(candidates.error());
  auto merged = mergeAgenda(std::move(items), parsedAgendaEvents(*candidates, *from, *to, z.viewer));
  // These join after the limit was applied, so the list can exceed kMaxItems, and it has to be
  // sorted again.
  if (!set_aside.empty()) {
    for (auto& it : set_aside) merged.push_back(std::move(it));
    sortAgenda(merged);
  }
  return merged;
}

}  // namespace kestiva::services::calendar

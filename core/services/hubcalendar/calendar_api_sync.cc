/*
 * Copies a provider's calendars into the local store and keeps two kinds of progress record, one
 * row per account and one per calendar. An account pass goes through the back-off gate, the
 * provider's calendar list, the choice of calendars, the retirement of stored calendars left out
 * of that choice, one sync per chosen calendar and finally the account row. A pushed change enters
 * at the single-calendar sync instead, working from the stored list. A calendar's row with its new
 * token is written last, after its events are stored, so a sync that fails halfway is asked for
 * again from the old token. Errors may carry a state, which decides whether the failure stays with
 * its calendar or ends the pass.
 */
#include "core/services/hubcalendar/calendar_api_sync.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/services/calendar/context.h"

namespace kestiva::services::hubcalendar {

namespace ca = calendarapi;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxSyncedCalendars = 25;
constexpr Duration kDay = 24h;
// How long a stored sync token may be used, counted from the last full result. Incremental syncs
// do not move that time, so the token ages however often passes run.
constexpr Duration kAnchorLife = 24h;
// 720 hours are 30 days, counted from the calendar's last successful sync and not from the moment
// it was switched off.
constexpr Duration kOffKeep = 720h;

// Travels inside an Error, so that calendarFailureState can read the state back after the error
// has been wrapped with a calendar's name.
struct failurePayload {
  std::string state;
};

// Folds ASCII letters only. Addresses are put in this form before they are looked up among the
// account's own, so the entries there must have the same form to match.
std::string lowerTrim(std::string_view s) { return ToLowerASCII(TrimSpace(s)); }

TimePoint truncSeconds(TimePoint t) { return std::chrono::time_point_cast<std::chrono::seconds>(t); }

// Tells a refusal to show events from other failures. Only a refusal may lead to the free/busy
// question; a 500 must stay an error, or readable events would be replaced by "Busy" blocks.
bool eventsRefused(const Error& err) {
  if (Is(err, ca::ErrNotAllowed)) return true;
  const auto* h = ca::FindHTTPError(err);
  return h && (h->Status == 403 || h->Status == 404);
}

// A missing or unreadable LastSyncAt counts as expired. Exactly 30 days is still kept, since the
// comparison is strict. For a calendar last synced on 1 March, a pass 10 days later keeps the rows
// and one 31 days later does not.
bool offCalendarExpired(const db::CalendarAPISync& row, TimePoint now) {
  auto t = ParseRFC3339(row.LastSyncAt);
  return !t || now - *t > kOffKeep;
}

// On a calendar other than the primary one the provider's "self" is that
// calendar's owner, not the account: the account's own part is found by
// its addresses instead.
void ownCopy(ca::Event& ev, bool primary, const std::set<std::string>& own) {
  if (primary) return;
  ev.MyPartStat.clear();
  bool found = false;
  for (auto& a : ev.Attendees) {
    // Set for each attendee, so the provider's own flag is overwritten in both directions.
    a.Self = own.count(lowerTrim(a.Email)) > 0;
    // When several of the account's addresses are invited, the first in the attendee list gives
    // the answer, and later ones are still marked as self.
    if (a.Self && !found) {
      ev.MyPartStat = a.PartStat;
      found = true;
    }
  }
  // Can only take the organizer flag away: an event the provider did not mark is not promoted,
  // even if its organizer has one of the account's addresses.
  if (ev.OrganizerSelf) ev.OrganizerSelf = own.count(lowerTrim(ev.OrganizerEmail)) > 0;
}

// The zero byte keeps the two parts apart, so "ab" with "c" and "a" with "bc" give different keys.
// It is built with a count because a plain "\0" literal would append nothing. The keys read by
// heldElsewhereTest must have the same form.
std::string rowKey(const db::APICalendarRow& r) { return r.Event.ICalUID + std::string(1, '\0') + r.Event.RecurrenceID; }

// Whether a row of `cal` must be left to the calendar that holds its key:
// only a holder synced in this pass keeps it, and only when this calendar
// ranks no better. The keys are read at the first row asked about, so an
// incremental sync that brings nothing reads none.
using skipFn = std::function<Result<bool>(const std::string& key)>;

skipFn heldElsewhereTest(db::Database& db, int64_t account_id, std::string provider, std::string calendar_id,
                         const std::map<std::string, int>& ranks, int rank) {
  // Held through a shared pointer because std::function may copy the closure and its call operator
  // is const: the copies then share one read. The optional tells "not read yet" from "read, and
  // nothing is held elsewhere". The database is captured by reference and must outlive the test.
  auto held = std::make_shared<std::optional<std::map<std::string, std::string>>>();
  return [&db, account_id, provider = std::move(provider), calendar_id = std::move(calendar_id), held, ranks,
          rank](const std::string& key) -> Result<bool> {
    if (!*held) {
      auto got = db::APICalendarKeysHeldElsewhere(db, account_id, provider, calendar_id);
      if (!got) return Fail(got.error());
      *held = std::move(*got);
    }
    auto h = (*held)->find(key);
    if (h == (*held)->end()) return false;
    auto r = ranks.find(h->second);
    // With the holder at rank 1, a calendar at rank 1 or 2 leaves the row alone and the primary at
    // rank 0 takes it. A holder missing from the ranks, such as a switched-off calendar, blocks
    // nobody.
    return r != ranks.end() && rank >= r->second;
  };
}

// The row comes in as it was stored, and only identity, name, state and error text are
// overwritten. Its token, anchor and last sync time survive, so the next pass can go on from where
// the last good sync ended. A failed write is logged and does not stop the pass.
void recordCalendarFailure(db::Database& db, int64_t account_id, const std::string& provider,
                           const ca::Calendar& cal, db::CalendarAPISync row, const std::string& state,
                           const Error& err) {
  row.AccountID = account_id;
  row.CalendarID = cal.ID;
  row.Provider = provider;
  row.Name = cal.Name;
  row.State = state;
  row.LastError = calendarFailureText(state, err);
  if (auto e = db::PutCalendarAPISync(db, row)) {
    Logf("calendar api: account=%lld: record calendar %s failure: %s", static_cast<long long>(account_id),
         Quote(cal.ID).c_str(), e.Message().c_str());
  }
}

// What stays the same for the calendars of one pass. It is built before the first event listing,
// so `began` precedes each of them. The members are references, so the database, the provider and
// the address set must outlive it.
struct calendarRun {
  db::Database& db;
  int64_t account_id;
  ca::Provider& provider;
  TimePoint now;
  const std::set<std::string>& own;
  // When the pass began, by the store's clock (the one its cancellations
  // are stamped with).
  std::string began = db::FormatCalendarTime(db.clock().Now());
};

// One calendar; `*count` holds the rows changed so far, also on failure.
Error syncCalendar(const Context& ctx, const calendarRun& run, const ca::Calendar& cal, db::CalendarAPISync row,
                   const skipFn& skip, int64_t* count) {
  *count = 0;
  const std::string name = run.provider.Name();
  auto anchored = ParseRFC3339(row.AnchoredAt);
  // An empty or unreadable anchor is not fresh, which drops the token and asks for a full listing.
  // syncCalendars uses this by clearing AnchoredAt. An anchor exactly 24 hours old still counts as
  // fresh.
  const bool fresh = anchored && run.now - *anchored <= kAnchorLife;
  const std::string token = fresh ? row.SyncToken : "";
  ca::Window window{run.now - 30 * kDay, run.now + 180 * kDay};

  auto* reader = dynamic_cast<ca::FreeBusyReader*>(&run.provider);
  // The free/busy question needs a provider that answers it and an ID shaped like an address. The
  // primary calendar and writable ones are left out, so a refusal there stays a failure.
  const bool fallback = reader && !cal.Primary && !cal.CanWrite() && cal.ID.find('@') != std::string::npos;
  // Saves a listing that was refused before. The empty token matters: a freeBusyReader calendar
  // whose listing works is also stored as "busy", but if it has a token it goes on being listed.
  const bool skipListing = fallback && row.State == "busy" && row.SyncToken.empty() && fresh;

  Result<ca::SyncResult> res;
  if (!skipListing) res = run.provider.SyncEvents(ctx, cal.ID, token, window);
  bool busy = false;
  // The order of the tests matters: after a skipped listing `res` holds no answer yet and must not
  // be looked at. If the free/busy question fails too, its error replaces the refusal and decides
  // the calendar's state.
  if (fallback && (skipListing || (!res && eventsRefused(res.error())))) {
    res = busyBlocks(ctx, *reader, run.now, cal);
    busy = res.has_value();
  }
  if (!res) return Wrap("calendar " + Quote(cal.Name), res.error());
  if (cal.AccessRole == "freeBusyReader") busy = true;

  // `seen` holds each ID in the answer and shields it from the stale sweep of a full listing.
  // `live` leaves out the cancelled ones and shields occurrences when their series is cancelled.
  std::set<std::string> seen, live;
  std::vector<std::string> cancel, masters;
  std::vector<db::APICalendarRow> rows;
  for (ca::Event ev : res->Events) {
    seen.insert(ev.ID);
    if (!ev.Cancelled) live.insert(ev.ID);
    if (ev.Cancelled) {
      cancel.push_back(ev.ID);
      // A cancelled event that belongs to no series may itself be one. Its stored occurrences have
      // IDs of their own, so they are looked up after the upsert.
      if (ev.SeriesID.empty() && name == "google") masters.push_back(ev.ID);
      // Without a UID and a start no row can be built, so the ID in the cancel list has to do.
      // With both, the cancelled event goes on to be stored as a row as well.
      if (ev.ICalUID.empty() || ev.Start.IsZero()) continue;
    }
    ownCopy(ev, cal.Primary, run.own);
    if (cal.AccessRole == "freeBusyReader") {
      if (ev.ICalUID.empty() && !ev.ID.empty()) ev.ICalUID = "freebusy-" + ev.ID + "@" + cal.ID;
      if (TrimSpace(ev.Summary).empty()) ev.Summary = "Busy";
    }
    db::APICalendarRow r;
    if (!apiEventRow(run.account_id, name, cal.ID, run.now, ev, &r)) continue;
    if (skip) {
      auto held = skip(rowKey(r));
      // Nothing of this calendar has been written yet at this point, so the stored rows and the
      // token stay as they were.
      if (!held) return held.error();
      if (*held) continue;
    }
    rows.push_back(std::move(r));
  }

  // A listing that left before a device deleted one of its events would
  // bring the event back until the next pass (and a to-do scheduled into it
  // would stay scheduled): what was cancelled here since the pass began stays
  // cancelled; the next pass's listing tells whether the provider has it.
  // The store asks inside its write, which a delete committing meanwhile
  // cannot slip past.
  auto up = db::UpsertAPICalendarRows(run.db, rows, run.began);
  if (!up) return up.error();
  *count += *up;

  for (const auto& id : res->Removed) cancel.push_back(id);
  for (const auto& m : masters) {
    auto inst = db::ListAPICalendarSeriesEventIDs(run.db, run.account_id, name, cal.ID, m);
    if (!inst) return inst.error();
    for (auto& id : *inst) {
      // An occurrence that the same answer brings as live is spared. With m_1 and m_2 stored for
      // series m and m_2 live in the answer, only m_1 is cancelled.
      if (!live.count(id)) cancel.push_back(std::move(id));
    }
  }
  // Cancelling comes after the upsert, so an ID that appears both as a row and as removed ends up
  // cancelled.
  if (!cancel.empty()) {
    auto n = db::CancelAPICalendarEventsIn(run.db, run.account_id, name, cal.ID, cancel);
    if (!n) return n.error();
    *count += *n;
  }
  auto sup = db::CancelSupersededAPICalendarRows(run.db, run.account_id, name, cal.ID);
  if (!sup) return sup.error();
  *count += *sup;

  row.AccountID = run.account_id;
  row.CalendarID = cal.ID;
  row.Provider = name;
  row.Name = cal.Name;
  // Busy blocks bring no token. The empty value stored here is what lets the next sync skip the
  // refused listing.
  row.SyncToken = res->NextToken;
  row.LastSyncAt = ca::formatUTC(run.now);
  row.State = busy ? "busy" : "ok";
  row.LastError.clear();
  // A full result names what exists in the window, so a stored event there that it does not name
  // is gone. Rows outside the window are left alone. An incremental answer names only changes, and
  // the same sweep would then cancel nearly everything.
  if (res->Full) {
    const std::string from = ca::formatUTC(window.From), to = ca::formatUTC(window.To);
    auto ids = db::ListAPICalendarEventIDs(run.db, run.account_id, name, cal.ID, from, to);
    if (!ids) return ids.error();
    std::vector<std::string> stale;
    for (auto& id : *ids) {
      if (!seen.count(id)) stale.push_back(std::move(id));
    }
    if (!stale.empty()) {
      auto n = db::CancelAPICalendarEventsIn(run.db, run.account_id, name, cal.ID, stale);
      if (!n) return n.error();
      *count += *n;
    }
    row.WindowFrom = from;
    row.WindowTo = to;
    row.AnchoredAt = ca::formatUTC(run.now);
  }
  // Storing the row is the last step on purpose. An earlier return keeps the old token, and the
  // provider is asked for the same changes again.
  return db::PutCalendarAPISync(run.db, row);
}

// An account without an entry gives an empty set, which means no switch was touched; only a failed
// read is an error.
Result<std::set<std::string>> switchSet(db::Database& db, int64_t account_id, bool hidden) {
  auto got = hidden ? db::HiddenCalendars(db, db::AccountScope::Only({account_id}))
                    : db::ShownCalendars(db, db::AccountScope::Only({account_id}));
  if (!got) return Fail(got.error());
  auto it = got->find(account_id);
  return it == got->end() ? std::set<std::string>{} : it->second;
}

std::set<std::string> ownAddresses(db::Database& db, int64_t account_id) {
  auto acc = db::GetAccount(db, account_id);
  // An account that cannot be read gives no addresses instead of an error. The pass goes on, but
  // on calendars other than the primary no attendee is then recognised as the account.
  if (!acc) return {};
  return calendar::calendarOwnAddresses(db, *acc);
}

// Also serves as the test for "chosen in this pass", so it must be built from the list after the
// cut to the maximum.
std::map<std::string, int> ranksOf(const std::vector<ca::Calendar>& cals) {
  std::map<std::string, int> out;
  for (const auto& c : cals) out[c.ID] = calendarRank(c);
  return out;
}

}  // namespace

// ---- Helpers.

Duration calendarAPIBackoff(int failures) {
  Duration d = 15min;
  // Doubles once per failure after the first: 1 failure gives 15 minutes, 5 give 4 hours, and 6
  // reach 8 hours, which the last line cuts to 6. Stopping at 6 hours also keeps a large count
  // from overflowing the duration.
  for (int i = 1; i < failures && d < 6h; ++i) d *= 2;
  return std::min<Duration>(d, 6h);
}

int calendarRank(const ca::Calendar& cal) {
  // Asked before the access role, so a primary calendar ranks best even when the account cannot
  // write to it.
  if (cal.Primary) return 0;
  return cal.CanWrite() ? 1 : 2;
}

Error calendarFailure(std::string state, Error err) {
  // Copied before the error is moved into the call below, because the order in which arguments are
  // evaluated is not fixed.
  std::string text = err.Message();
  return Error::WithPayload(std::move(text), failurePayload{std::move(state)}, std::move(err));
}

std::string calendarFailureState(const Error& err) {
  // A state attached by calendarFailure wins over what the status would say, so a missing
  // free/busy permission stays with its calendar.
  if (const auto* f = FindPayload<failurePayload>(err)) return f->state;
  if (Is(err, ca::ErrNotAllowed) || Is(err, ca::ErrTooManyPages)) return "error";
  if (const auto* h = ca::FindHTTPError(err)) {
    // These statuses concern one calendar, and the others can still be synced. A 500 is not among
    // them and gives the empty state, which ends the pass and starts the account's back-off.
    if (h->Status == 400 || h->Status == 403 || h->Status == 404 || h->Status == 410) return "error";
  }
  return "";
}

std::string calendarFailureText(const std::string& state, const Error& err) {
  // Decided by state before the error is examined, because the underlying error would give a text
  // that does not tell the user what to do.
  if (state == "needs_reconsent") return "Sign in again to let Kestiva read this calendar's busy times.";
  if (Is(err, ca::ErrTooManyPages)) return "This calendar has too many events to sync.";
  const auto* h = ca::FindHTTPError(err);
  if (Is(err, ca::ErrNotAllowed) || (h && (h->Status == 403 || h->Status == 404))) {
    return "This calendar is not shared with this account (" + err.Message() + ").";
  }
  return err.Message();
}

std::vector<ca::Calendar> calendarsToSync(const std::vector<ca::Calendar>& calendars,
                                          const std::set<std::string>& hidden, const std::set<std::string>& shown) {
  std::vector<ca::Calendar> primary, on, rest;
  for (const auto& c : calendars) {
    // Comes before the hidden test, so hiding the primary calendar does not stop its sync. For the
    // others hidden beats shown, and shown beats the provider's own selection. A calendar neither
    // shown nor selected is dropped.
    if (c.Primary) {
      primary.push_back(c);
    } else if (hidden.count(c.ID)) {
      continue;
    } else if (shown.count(c.ID)) {
      on.push_back(c);
    } else if (c.Selected) {
      rest.push_back(c);
    }
  }
  std::vector<ca::Calendar> out = std::move(primary);
  for (auto* group : {&on, &rest}) {
    for (auto& c : *group) out.push_back(std::move(c));
  }
  // The cut comes after the grouping, so the calendars that fall out are the last of the
  // provider's selection before any the user switched on.
  if (out.size() > kMaxSyncedCalendars) out.resize(kMaxSyncedCalendars);
  return out;
}

// Makes the same choice as an account pass but from the stored list, without a request to the
// provider. It therefore knows only the calendars that the last stored list named.
Result<std::vector<ca::Calendar>> SyncedCalendars(db::Database& db, int64_t account_id) {
  auto list = db::ListCalendarLists(db, db::AccountScope::Only({account_id}));
  if (!list) return Fail(list.error());
  std::vector<ca::Calendar> cals;
  for (const auto& e : *list) {
    ca::Calendar c;
    c.ID = e.CalendarID;
    c.Name = e.Name;
    c.Primary = e.Primary;
    // Turns the stored flag back into the provider's form, the reverse of calendarListEntries. The
    // primary counts as selected in both directions.
    c.Selected = e.Primary || !e.Unselected;
    c.Color = e.Color;
    c.AccessRole = e.AccessRole;
    cals.push_back(std::move(c));
  }
  auto hidden = switchSet(db, account_id, true);
  if (!hidden) return Fail(hidden.error());
  auto shown = switchSet(db, account_id, false);
  if (!shown) return Fail(shown.error());
  return calendarsToSync(cals, *hidden, *shown);
}

bool apiEventRow(int64_t account_id, const std::string& provider, const std::string& calendar_id, TimePoint now,
                 const ca::Event& ev, db::APICalendarRow* out) {
  // `out` is written only at the very end, so a refused event leaves the caller's row untouched.
  if (ev.ICalUID.empty() || ev.Start.Instant == TimePoint{}) return false;
  db::APICalendarRow r;
  auto& e = r.Event;
  e.AccountID = account_id;
  e.ICalUID = ev.ICalUID;
  e.RecurrenceID = ca::RecurrenceIDFor(ev.OriginalStart);
  e.Sequence = ev.Sequence;
  if (ev.Updated != TimePoint{}) e.DTStamp = ca::formatUTC(ev.Updated);
  e.Status = ev.Status;
  e.Cancelled = ev.Cancelled;
  e.Summary = ev.Summary;
  e.Location = std::string(TrimSpace(ev.Location));
  e.OrganizerEmail = ev.OrganizerEmail;
  e.OrganizerName = ev.OrganizerName;
  // All-day is asked first, so a zone on an all-day event does not make it "zoned". A timed event
  // without a zone, such as a busy block, becomes "utc".
  e.StartKind = ev.Start.AllDay ? "date" : (ev.Start.TZID.empty() ? "utc" : "zoned");
  if (e.StartKind == "zoned") e.StartTZID = ev.Start.TZID;
  e.TZKnown = true;
  e.StartLocal = ev.Start.Local;
  e.EndLocal = ev.End.Local;
  e.StartUTC = ca::formatUTC(ev.Start.Instant);
  // An event without an end keeps this field unset instead of getting the text of a zero time.
  if (ev.End.Instant != TimePoint{}) e.EndUTC = ca::formatUTC(ev.End.Instant);
  e.AllDay = ev.Start.AllDay;
  e.MyPartStat = ev.MyPartStat;
  e.UpdatedAt = ca::formatUTC(now);
  r.APISource = provider;
  r.APICalendarID = calendar_id;
  r.APIEventID = ev.ID;
  for (const auto& a : ev.Attendees) r.Attendees.push_back({a.Email, a.Name, a.PartStat, a.Self});
  r.Description = ev.Description;
  r.VideoURL = ev.VideoURL;
  r.Transparent = ev.Transparent;
  r.OrganizerSelf = ev.OrganizerSelf;
  r.Reminders = ev.Reminders;
  *out = std::move(r);
  return true;
}

std::vector<db::CalendarListEntry> calendarListEntries(const std::string& provider,
                                                       const std::vector<ca::Calendar>& calendars) {
  std::vector<db::CalendarListEntry> out;
  out.reserve(calendars.size());
  for (const auto& c : calendars) {
    db::CalendarListEntry e;
    e.CalendarID = c.ID;
    e.Provider = provider;
    e.Name = c.Name;
    e.Color = c.Color.empty() ? ca::FallbackColor(c.ID) : c.Color;
    e.Primary = c.Primary;
    e.AccessRole = c.AccessRole;
    e.Unselected = !c.Primary && !c.Selected;
    out.push_back(std::move(e));
  }
  return out;
}

// Returns either blocks for the whole span or an error. A result missing one chunk would still be
// marked full, and syncCalendar would then cancel the stored blocks of the missing part.
Result<ca::SyncResult> busyBlocks(const Context& ctx, ca::FreeBusyReader& reader, TimePoint now,
                                  const ca::Calendar& cal) {
  // 1440 hours are 60 days, so the 120 days below take two requests.
  constexpr Duration kChunk = 1440h;
  const TimePoint from = now - 30 * kDay, to = now + 90 * kDay;
  std::vector<ca::BusyInterval> all;
  for (TimePoint t = from; t < to; t += kChunk) {
    const TimePoint end = std::min(t + kChunk, to);
    auto got = reader.FreeBusy(ctx, {cal.ID}, t, end);
    if (!got) {
      // Marked with a state so that the failure stays on this calendar. The same error unmarked
      // would reach SyncAccount and park the whole account.
      if (Is(got.error(), ca::ErrScopeMissing)) return Fail(calendarFailure("needs_reconsent", Wrap("free/busy", got.error())));
      return Fail(got.error());
    }
    // No answer is not the same as no busy time: taken as an empty calendar, it would cancel the
    // stored blocks.
    if (got->empty()) return Fail(calendarFailure("error", Error::New("free/busy: no answer for the calendar")));
    const auto& first = got->front();
    if (!first.Error.empty()) {
      return Fail(calendarFailure("error", Error::New("the calendar is not shared with this account (" + first.Error + ")")));
    }
    all.insert(all.end(), first.Busy.begin(), first.Busy.end());
  }
  // The merge below compares with the last block only, which needs the intervals in order of their
  // start.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.Start < b.Start; });
  std::vector<std::pair<TimePoint, TimePoint>> blocks;
  for (const auto& iv : all) {
    if (!(iv.End > iv.Start)) continue;
    // Blocks that touch are joined too: 09:00-10:00, 09:30-11:00 and 11:00-12:00 become
    // 09:00-12:00. The maximum keeps the later end when an interval lies inside the block before
    // it.
    if (!blocks.empty() && iv.Start <= blocks.back().second) {
      blocks.back().second = std::max(blocks.back().second, iv.End);
    } else {
      blocks.emplace_back(iv.Start, iv.End);
    }
  }
  ca::SyncResult out;
  out.Full = true;
  for (const auto& [s, e] : blocks) {
    const auto secs = [](TimePoint t) {
      return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
    };
    ca::Event ev;
    // The ID is made from both ends. An unchanged block gets the same ID in the next pass, while a
    // moved one gets a new ID and its old row falls to the stale sweep.
    ev.ID = "busy_" + std::to_string(secs(s)) + "_" + std::to_string(secs(e));
    ev.ICalUID = "freebusy-" + ev.ID + "@" + cal.ID;
    ev.Status = "CONFIRMED";
    ev.Summary = "Busy";
    ev.Start.Instant = s;
    // The first 19 characters are the date and time without the "Z".
    ev.Start.Local = ca::formatUTC(s).substr(0, 19);
    ev.End.Instant = e;
    ev.End.Local = ca::formatUTC(e).substr(0, 19);
    out.Events.push_back(std::move(ev));
  }
  return out;
}

std::vector<std::string> CalendarOwnAddressList(db::Database& db, const db::Account& account) {
  auto own = calendar::calendarOwnAddresses(db, account);
  std::vector<std::string> out;
  const std::string self = lowerTrim(account.Email);
  if (!self.empty()) out.push_back(self);
  for (const auto& a : own) {
    // The account's address was put first already and must not appear twice. When it is empty,
    // this leaves out empty entries as well.
    if (a != self) out.push_back(a);
  }
  return out;
}

// ---- The syncer.

TimePoint CalendarAPISyncer::now() const { return truncSeconds(Now ? Now() : RealClock().Now()); }

Error CalendarAPISyncer::SyncAccount(const Context& ctx, int64_t account_id, ca::Provider& provider, bool force,
                                     CalendarAPISyncReport* report) {
  *report = {};
  const TimePoint t = now();
  auto got = db::GetCalendarAPIAccount(*DB, account_id);
  if (!got) return got.error();
  db::CalendarAPIAccount acc = got->account;
  acc.AccountID = account_id;
  acc.Provider = provider.Name();
  const std::string was = acc.State;
  // A time that cannot be read does not hold the account back, and at exactly the stored time the
  // pass runs. A skipped pass reports the stored state and writes nothing.
  if (!force && !acc.NextAttemptAt.empty()) {
    auto next = ParseRFC3339(acc.NextAttemptAt);
    if (next && t < *next) {
      report->Skipped = true;
      report->State = acc.State;
      return {};
    }
  }

  Error err = syncCalendars(ctx, account_id, provider, report);
  const auto id = static_cast<long long>(account_id);
  if (err) {
    if (Is(err, ca::ErrScopeMissing)) {
      acc.State = "needs_reconsent";
      acc.NextAttemptAt = ca::formatUTC(t + 24h);
      // Logged only when the state changes, so an account that stays parked does not repeat the
      // message at each attempt.
      if (was != acc.State) {
        Logf("calendar api: account=%lld (%s): token lacks the calendar scope — keeping invitation-derived events; "
             "re-authorize the account to grant it",
             id, acc.Provider.c_str());
      }
    } else if (Is(err, ca::ErrAPIDisabled)) {
      acc.State = "api_disabled";
      acc.NextAttemptAt = ca::formatUTC(t + 12h);
      if (was != acc.State) {
        Logf("calendar api: account=%lld (%s): calendar API not enabled for the OAuth client", id,
             acc.Provider.c_str());
      }
    } else {
      acc.State = "error";
      // Only this branch counts failures. A missing scope or a disabled API waits a fixed time, so
      // neither lengthens a later back-off.
      acc.Failures++;
      acc.NextAttemptAt = ca::formatUTC(t + calendarAPIBackoff(acc.Failures));
    }
    acc.LastError = err.Message();
    // A failed write is ignored here so that the caller gets the error of the sync itself.
    Ignore(db::PutCalendarAPIAccount(*DB, acc));
    report->State = acc.State;
    return err;
  }
  acc.State = "ok";
  acc.Failures = 0;
  acc.LastError.clear();
  acc.NextAttemptAt.clear();
  acc.LastSyncAt = ca::formatUTC(t);
  if (auto e = db::PutCalendarAPIAccount(*DB, acc)) return e;
  report->State = "ok";
  return {};
}

Error CalendarAPISyncer::syncCalendars(const Context& ctx, int64_t account_id, ca::Provider& provider,
                                       CalendarAPISyncReport* report) {
  const auto id = static_cast<long long>(account_id);
  const std::string name = provider.Name();
  auto list = provider.ListCalendars(ctx);
  bool partial = false;
  if (list.Err) {
    // A list cut short is still useful when it names at least one calendar. Any other list error
    // ends the pass before a stored row is touched.
    if (!Is(list.Err, ca::ErrCalendarListIncomplete) || list.Calendars.empty()) return list.Err;
    partial = true;
    Logf("calendar api: account=%lld (%s): %s — syncing the calendars it named, removing none", id, name.c_str(),
         list.Err.Message().c_str());
  } else if (auto e = db::ReplaceCalendarList(*DB, account_id, calendarListEntries(name, list.Calendars))) {
    Logf("calendar api: account=%lld: store calendar list: %s", id, e.Message().c_str());
  }

  auto hidden = switchSet(*DB, account_id, true);
  if (!hidden) return hidden.error();
  auto shown = switchSet(*DB, account_id, false);
  if (!shown) return shown.error();
  const auto chosen = calendarsToSync(list.Calendars, *hidden, *shown);
  const auto own = ownAddresses(*DB, account_id);
  auto stored = db::ListCalendarAPISyncs(*DB, account_id);
  if (!stored) return stored.error();
  const auto ranks = ranksOf(chosen);

  // Only a row that turns "off" or goes counts: a calendar that stays off
  // must not cost every later pass a full listing.
  bool retired = false;
  // A calendar missing from an incomplete list may well exist, so its absence proves nothing and
  // no calendar is retired.
  if (!partial) {
    for (auto row : *stored) {
      if (ranks.count(row.CalendarID) || row.Provider != name) continue;
      const auto cal = std::find_if(list.Calendars.begin(), list.Calendars.end(),
                                    [&](const ca::Calendar& c) { return c.ID == row.CalendarID; });
      // Off means that the provider still lists the calendar but the switches or its selection
      // leave it out. One that merely fell behind the maximum is not off, and its rows are
      // cancelled at once.
      const bool off = cal != list.Calendars.end() && !cal->Primary &&
                       (hidden->count(row.CalendarID) || (!shown->count(row.CalendarID) && !cal->Selected));
      if (off && !offCalendarExpired(row, now())) {
        if (row.State == "off") continue;
        row.State = "off";
        row.LastError.clear();
        if (auto e = db::PutCalendarAPISync(*DB, row)) return e;
        retired = true;
        continue;
      }
      // Reached by calendars that are gone, fell behind the maximum or have been off too long.
      // Deleting the sync row drops the token, so a calendar that comes back starts with a full
      // listing.
      auto n = db::CancelAPICalendar(*DB, account_id, name, row.CalendarID);
      if (!n) return n.error();
      report->Changed += *n;
      Ignore(DB->Exec("DELETE FROM calendar_api_sync WHERE account_id = ? AND calendar_id = ?",
                      {account_id, row.CalendarID}));
      retired = true;
    }
  }

  std::map<std::string, db::CalendarAPISync> rows;
  for (auto& r : *stored) rows[r.CalendarID] = r;
  const calendarRun run{*DB, account_id, provider, now(), own};
  Error first;
  for (const auto& cal : chosen) {
    if (ctx.Done()) return ctx.Err();
    db::CalendarAPISync row;
    if (auto it = rows.find(cal.ID); it != rows.end()) row = it->second;
    // A retired calendar may have held events that the others passed over. Their incremental
    // answers would not bring those events again, so each chosen calendar is listed in full once.
    if (retired) row.AnchoredAt.clear();
    skipFn skip;
    // With one calendar in the ranks no other could hold a row against it, so the keys need not be
    // read.
    if (chosen.size() > 1) {
      skip = heldElsewhereTest(*DB, account_id, name, cal.ID, ranks, calendarRank(cal));
    }
    int64_t n = 0;
    Error err = syncCalendar(ctx, run, cal, row, skip, &n);
    // Added before the error is looked at, since rows may have been stored before the failure.
    report->Changed += n;
    if (err) {
      const std::string state = calendarFailureState(err);
      // A cancelled context can look like a calendar's own failure, so it is not recorded against
      // the calendar.
      if (state.empty() || ctx.Done()) return err;
      auto base = rows.count(cal.ID) ? rows[cal.ID] : db::CalendarAPISync{};
      recordCalendarFailure(*DB, account_id, name, cal, base, state, err);
      Logf("calendar api: account=%lld (%s): %s — the other calendars still sync", id, name.c_str(),
           err.Message().c_str());
      report->Failed++;
      if (!first) first = err;
      continue;
    }
    report->Synced++;
  }
  // One synced calendar is enough for the account to count as "ok". When each attempt failed, the
  // first error is returned and the account backs off.
  if (report->Synced == 0 && report->Failed > 0) return first;
  if (partial) {
    auto have = db::ListCalendarLists(*DB, db::AccountScope::Only({account_id}));
    // The incomplete list is stored only where there is none yet. That gives SyncedCalendars
    // something to work with and does not shorten a list stored earlier.
    if (have && have->empty()) {
      if (auto e = db::ReplaceCalendarList(*DB, account_id, calendarListEntries(name, list.Calendars))) {
        Logf("calendar api: account=%lld: store partial calendar list: %s", id, e.Message().c_str());
      }
    }
  }
  return {};
}

Error CalendarAPISyncer::SyncOneCalendar(const Context& ctx, int64_t account_id, ca::Provider& provider,
                                         const std::string& calendar_id, CalendarAPISyncReport* report) {
  *report = {};
  auto got = db::GetCalendarAPIAccount(*DB, account_id);
  if (!got) return got.error();
  report->State = got->account.State;
  // Parked accounts are not asked, as the provider would refuse them. The state "error" does not
  // stop a push, so it may succeed during the back-off.
  if (report->State == "needs_reconsent" || report->State == "api_disabled") {
    report->Skipped = true;
    return {};
  }
  auto cals = SyncedCalendars(*DB, account_id);
  if (!cals) return cals.error();
  const auto cal = std::find_if(cals->begin(), cals->end(), [&](const ca::Calendar& c) { return c.ID == calendar_id; });
  // The calendar may be unknown, switched off or behind the maximum. A push for it is skipped, not
  // failed.
  if (cal == cals->end()) {
    report->Skipped = true;
    return {};
  }
  const std::string name = provider.Name();
  auto stored = db::ListCalendarAPISyncs(*DB, account_id);
  if (!stored) return stored.error();
  // Without a stored row this stays blank, and its empty anchor leads to a full listing.
  db::CalendarAPISync row;
  for (const auto& r : *stored) {
    if (r.CalendarID == calendar_id) row = r;
  }
  skipFn skip;
  if (cals->size() > 1) {
    skip = heldElsewhereTest(*DB, account_id, name, calendar_id, ranksOf(*cals), calendarRank(*cal));
  }
  const auto own = ownAddresses(*DB, account_id);
  const calendarRun run{*DB, account_id, provider, now(), own};
  int64_t n = 0;
  Error err = syncCalendar(ctx, run, *cal, row, skip, &n);
  report->Changed = n;
  if (err) {
    const std::string state = calendarFailureState(err);
    if (state.empty() || ctx.Done()) return err;
    recordCalendarFailure(*DB, account_id, name, *cal, row, state, err);
    Logf("calendar api: account=%lld (%s): push pass: %s", static_cast<long long>(account_id), name.c_str(),
         err.Message().c_str());
    report->Failed = 1;
    // A contained failure is reported through the count and the calendar's row, not as an error.
    // The state in the report stays that of the account.
    return {};
  }
  report->Synced = 1;
  return {};
}

}  // namespace kestiva::services::hubcalendar

// Range, series and attention queries; see queries.h.
#include "core/db/calendar/queries.h"

#include <algorithm>
#include <chrono>

#include "core/base/text.h"
#include "core/db/calendar/internal.h"

namespace kestiva::db {

namespace {

using std::chrono::hours;

// Zero and negative limits both mean the default: Or(0, 500) and Or(-3, 500) give 500, Or(20, 500)
// gives 20. A positive limit has no ceiling here.
int Or(int limit, int def) { return limit > 0 ? limit : def; }

// The window's bounds: the timed bounds as given, the viewer's first and
// last calendar day, and a start range wide enough for both kinds of row
// (all-day rows start within 14 hours of their first day's midnight UTC).
struct Bounds {
  // first_day and last_day are both inclusive dates, while lower and upper only bound the index
  // scan. WindowRule makes the exact decision, so lower and upper may be too wide but must not be
  // too narrow.
  std::string from, to, first_day, last_day, lower, upper;
};

// For a viewer at UTC+2 and a window from 2024-03-04T22:00:00Z to 2024-03-05T22:00:00Z, both days
// come out as 2024-03-05. The lower bound is then 2024-03-04T08:00:00Z and the upper one
// 2024-03-06T14:00:00Z.
Bounds BoundsOf(const CalendarWindow& w) {
  // These values stand when either bound does not parse: the days are the first ten characters of
  // the texts, and the scan range is the window itself with no margin. No error is raised.
  Bounds b{w.from, w.to, w.from.substr(0, 10), w.to.substr(0, 10), w.from, w.to};
  auto f = ParseRFC3339(w.from);
  auto t = ParseRFC3339(w.to);
  if (!f || !t) return b;
  auto day_of = [&](TimePoint at) {
    // The shifted wall-clock time is formatted as if it were UTC, so the first ten characters are
    // the viewer's local date.
    return FormatRFC3339(TimePoint(w.viewer.ToLocal(at).time_since_epoch())).substr(0, 10);
  };
  b.first_day = day_of(*f);
  // The window's end is exclusive. Without the second taken off, a window ending at the viewer's
  // midnight would also claim the following day.
  b.last_day = day_of(*t - std::chrono::seconds(1));
  TimePoint first_midnight = *ParseRFC3339(b.first_day + "T00:00:00Z");
  TimePoint after_last = *ParseRFC3339(b.last_day + "T00:00:00Z") + hours(24);
  // East of UTC the viewer's day begins before midnight UTC of the same date, west of it after.
  // Taking the earlier of the two here, and the later one for the upper bound, covers timed and
  // all-day rows in either case.
  b.lower = FormatCalendarTime(std::min(*f, first_midnight) - hours(14));
  b.upper = FormatCalendarTime(std::max(*t, after_last) + hours(14));
  return b;
}

// The window rule for a row under alias `a` ("e.").
std::string WindowRule(const std::string& a, const Bounds& b, Args& args) {
  // NULLIF turns an empty local text into NULL, so both a missing and an empty local time fall
  // back to the UTC date.
  std::string start_day = "COALESCE(NULLIF(substr(" + a + "start_local, 1, 10), ''), substr(" + a + "start_utc, 1, 10))";
  std::string end_day = "COALESCE(NULLIF(substr(" + a + "end_local, 1, 10), ''), substr(" + a + "end_utc, 1, 10))";
  // The end day is exclusive and compared as text, which works for year-first dates. An event from
  // 2024-03-05 to 2024-03-07 covers the 5th and 6th. A missing end, or one not after the start,
  // takes the ELSE branch and lasts one day.
  std::string end_excl = "CASE WHEN " + end_day + " > " + start_day + " THEN " + end_day + " ELSE date(" + start_day +
                         ", '+1 day') END";
  // The order must match the placeholders in the text below: three for the timed half, then two
  // for the all-day half.
  args.insert(args.end(), {b.to, b.from, b.from, b.last_day, b.first_day});
  // A timed row that ends exactly at the window's start is out, but one that starts there is in
  // even with no length. The bounds of the timed half are UTC texts, those of the all-day half are
  // dates.
  return "(" + a + "start_utc IS NOT NULL AND ((" + a + "all_day = 0 AND " + a + "start_utc < ? AND (" + a +
         "start_utc >= ? OR COALESCE(" + a + "end_utc, " + a + "start_utc) > ?)) OR (" + a + "all_day <> 0 AND " +
         start_day + " <= ? AND " + end_excl + " > ?)))";
}

// The two disjoint start ranges of a windowed read, each served by an
// index: rows starting near the window, and the few that started earlier
// and are still running. `select_from` names the events table "@events".
std::string WindowedUnion(const std::string& select_from, const std::string& alias, const AccountScope& scope,
                          const Bounds& b, const std::string& extra, Args& args) {
  // Part 0 takes starts in [lower, upper) and part 1 starts before lower, so no row can match both
  // and UNION ALL needs no duplicate removal. The extra text goes into both parts and has no
  // arguments of its own, so it must not contain placeholders.
  std::string out;
  for (int part = 0; part < 2; ++part) {
    Args part_args;
    // Arguments are gathered in the order of the WHERE text: account, start range, window rule.
    // Moving a condition means moving its arguments too.
    std::string where = AccountCondition(scope, alias, part_args);
    if (part == 0) {
      where += " AND " + alias + "start_utc >= ? AND " + alias + "start_utc < ?";
      part_args.insert(part_args.end(), {b.lower, b.upper});
    } else {
      where += " AND " + alias + "start_utc < ? AND " + alias + "end_utc > ?";
      part_args.insert(part_args.end(), {b.lower, b.lower});
    }
    where += " AND " + WindowRule(alias, b, part_args) + " AND " + NotShadowed(alias) + extra;
    // The planner has no statistics to tell the two ranges apart; each part
    // names the index its range is written for.
    std::string from = select_from;
    // The caller's text must contain the marker, whose length is the 7 below. The replacement
    // fixes the table's alias as e, so the alias passed in has to be "e.".
    size_t at = from.find("@events");
    from.replace(at, 7,
                 part == 0 ? "calendar_events e INDEXED BY idx_calendar_events_start"
                           : "calendar_events e INDEXED BY idx_calendar_events_end");
    if (part) out += " UNION ALL ";
    out += from + " WHERE " + where;
    args.insert(args.end(), part_args.begin(), part_args.end());
  }
  return out;
}

// The SQL must select the columns of CalendarEventColsOf, which the scan is paired with. The label
// is put only on a failure to start the query; what the scan returns is passed on unchanged.
Result<std::vector<CalendarEvent>> QueryEvents(Database& db, const std::string& sql, const Args& args,
                                               const char* what) {
  auto rows = db.Query(sql, args);
  if (!rows) return Fail(Wrap(what, rows.error()));
  return scanCalendarEvents(*rows);
}

Result<std::vector<CalendarReply>> QueryReplies(Database& db, const std::string& sql, const Args& args,
                                                const char* what) {
  auto rows = db.Query(sql, args);
  if (!rows) return Fail(Wrap(what, rows.error()));
  return scanCalendarReplies(*rows);
}

// Open relative to `now` (one argument), for a row under alias `a`: the
// user's answer to it is still to give.
std::string OpenRule(const std::string& a) {
  // The text holds one placeholder, so each use needs its own `now` pushed at the matching place.
  // The test is on the worked-out answer from UserAnswerOf, not directly on the stored status.
  return "(" + a + "cancelled = 0 AND " + a + "start_utc IS NOT NULL AND " + a + "start_utc >= ? AND " +
         UserAnswerOf(a) + " = 'NEEDS-ACTION')";
}

}  // namespace

Result<std::vector<CalendarEvent>> ListCalendarEventsBetween(Database& db, const AccountScope& accounts,
                                                             const CalendarWindow& window, bool include_cancelled,
                                                             int limit) {
  Args args;
  // The window's rows are ranked and cut by their row ids and starts alone;
  // only the rows that make the page are read whole. (The orders of a
  // compound read name its result columns by alias.)
  std::string page = WindowedUnion("SELECT e.rowid AS row, e.start_utc AS window_start FROM @events", "e.", accounts,
                                   BoundsOf(window), include_cancelled ? "" : " AND e.cancelled = 0", args);
  // The sort and limit apply to both parts together, so the earliest rows are kept. Cancelled rows
  // were filtered inside the union and cannot use up places on the page.
  page += " ORDER BY window_start LIMIT ?";
  args.push_back(int64_t{Or(limit, 500)});
  // IN does not preserve the order of the inner read, so the outer query has to sort again.
  std::string sql = "SELECT " + CalendarEventColsOf("e.") + " FROM calendar_events e WHERE e.rowid IN (SELECT row FROM (" +
                    page + ")) ORDER BY e.start_utc";
  return QueryEvents(db, sql, args, "list calendar events between");
}

// There is no lower bound on the start, because a series that began long ago may still have
// occurrences now. When the limit cuts, the series with the earliest starts are lost.
Result<std::vector<CalendarEvent>> ListRecurringCalendarSeries(Database& db, const AccountScope& accounts,
                                                               const std::string& before, bool include_cancelled,
                                                               int limit) {
  Args args;
  std::string where = AccountCondition(accounts, "e.", args);
  // These two terms are the series index's own condition.
  where += " AND e.recurrence_id = '' AND (e.rrule <> '' OR e.rdates <> '') AND e.start_utc IS NOT NULL AND "
           "e.start_utc < ? AND " +
           NotShadowed("e.");
  args.push_back(before);
  if (!include_cancelled) where += " AND e.cancelled = 0";
  args.push_back(int64_t{Or(limit, 200)});
  return QueryEvents(db,
                     "SELECT " + CalendarEventColsOf("e.") + " FROM calendar_events e WHERE " + where +
                         " ORDER BY e.start_utc DESC LIMIT ?",
                     args, "list recurring calendar series");
}

Result<std::vector<CalendarEvent>> ListCalendarSeriesOverrides(Database& db, const AccountScope& accounts,
                                                               const std::vector<std::string>& uids, int limit) {
  if (uids.empty()) return std::vector<CalendarEvent>();
  Args args;
  std::string where = AccountCondition(accounts, "e.", args);
  where += " AND e.recurrence_id <> '' AND e.ical_uid IN (SELECT value FROM json_each(?))";
  // The UIDs travel as one JSON argument, so the statement keeps the same text and placeholder
  // count for a list of any length.
  args.push_back(JSONList(uids));
  // The limit counts rows over all the UIDs together, so a cut falls on the last UIDs in sort
  // order.
  args.push_back(int64_t{Or(limit, 1000)});
  return QueryEvents(db,
                     "SELECT " + CalendarEventColsOf("e.") + " FROM calendar_events e WHERE " + where +
                         " ORDER BY e.ical_uid, e.recurrence_id LIMIT ?",
                     args, "list calendar series overrides");
}

Result<std::vector<CalendarReply>> ListCalendarRepliesForUIDs(Database& db, const AccountScope& accounts,
                                                              const std::vector<std::string>& uids, int limit) {
  if (uids.empty()) return std::vector<CalendarReply>();
  Args args;
  std::string where = AccountCondition(accounts, "r.", args);
  where += " AND r.ical_uid IN (SELECT value FROM json_each(?))";
  args.push_back(JSONList(uids));
  args.push_back(int64_t{Or(limit, 2000)});
  return QueryReplies(db,
                      "SELECT " + prefixCols(kCalendarReplyCols, "r.") + " FROM calendar_event_replies r WHERE " +
                          where + " ORDER BY r.ical_uid, r.updated_at DESC LIMIT ?",
                      args, "list calendar replies for uids");
}

Result<std::vector<CalendarReply>> ListCalendarRepliesBetween(Database& db, const AccountScope& accounts,
                                                              const CalendarWindow& window, int limit) {
  Args args;
  // The two extra columns exist for the final ORDER BY and come after the reply columns. Joining
  // on the recurrence id as well ties a reply to its own occurrence, so a reply to a whole series
  // is placed by the master row's start.
  std::string sql = WindowedUnion("SELECT " + prefixCols(kCalendarReplyCols, "r.") +
                                      ", e.start_utc AS event_start, r.updated_at AS reply_updated FROM "
                                      "@events JOIN calendar_event_replies r ON e.account_id = r.account_id AND e.ical_uid = r.ical_uid AND "
                                      "e.recurrence_id = r.recurrence_id",
                                  "e.", accounts, BoundsOf(window), " AND e.cancelled = 0", args);
  sql += " ORDER BY event_start, reply_updated DESC LIMIT ?";
  args.push_back(int64_t{Or(limit, 2000)});
  return QueryReplies(db, sql, args, "list calendar replies between");
}

Result<std::vector<CalendarEvent>> ListCalendarEventsWithUnknownZone(Database& db, const AccountScope& accounts,
                                                                     int limit) {
  Args args;
  // Nothing is asked of start_utc or cancelled, so rows without a UTC start and cancelled rows are
  // listed too.
  std::string where = "e.tz_known = 0 AND " + NotShadowed("e.") + " AND " + AccountCondition(accounts, "e.", args);
  args.push_back(int64_t{Or(limit, 200)});
  return QueryEvents(db,
                     "SELECT " + CalendarEventColsOf("e.") + " FROM calendar_events e WHERE " + where +
                         " ORDER BY e.start_local LIMIT ?",
                     args, "list calendar events with unknown zone");
}

Result<std::vector<CalendarEvent>> ListCalendarEventsBySourceEmails(Database& db, const std::vector<std::string>& ids) {
  std::vector<std::string> kept;
  for (const std::string& id : ids) {
    // Trimming only decides whether an id is blank; the id is kept and matched as given.
    if (!TrimSpace(id).empty()) kept.push_back(id);
  }
  if (kept.empty()) return std::vector<CalendarEvent>();
  return QueryEvents(db,
                     "SELECT " + CalendarEventColsOf("e.") +
                         " FROM calendar_events e WHERE e.source_email_id IS NOT NULL AND e.source_email_id IN (SELECT value FROM "
                         "json_each(?)) "
                         "ORDER BY e.cancelled, CASE WHEN e.recurrence_id = '' THEN 0 ELSE 1 END, e.updated_at DESC "
                         "LIMIT 20",
                     {JSONList(kept)}, "list calendar events by source");
}

Result<std::vector<CalendarEvent>> ListUnansweredInvitations(Database& db, const AccountScope& accounts,
                                                             const std::string& now, int limit) {
  Args args;
  // The arguments run: account, `now` for this bound, `now` for the row's OpenRule, `now` for the
  // earlier occurrence's OpenRule, then the limit.
  std::string where = AccountCondition(accounts, "e.", args) + " AND e.start_utc >= ?";
  args.push_back(now);
  where += " AND " + OpenRule("e.");
  args.push_back(now);
  where += " AND " + NotShadowed("e.");
  // Of a provider series, its first open occurrence only.
  where +=
      " AND NOT (e.api_source <> '' AND e.recurrence_id <> '' AND EXISTS (SELECT 1 FROM calendar_events o WHERE "
      "o.account_id = e.account_id AND o.ical_uid = e.ical_uid AND o.api_source <> '' AND o.recurrence_id <> '' AND " +
      OpenRule("o.") +
      " AND (o.start_utc < e.start_utc OR (o.start_utc = e.start_utc AND o.recurrence_id < e.recurrence_id))))";
  // With open occurrences on 5, 12 and 19 March, only the 5th has no earlier open one and stays;
  // once it is answered, the 12th takes its place. Equal starts are settled by recurrence id, so
  // exactly one is left.
  args.push_back(now);
  args.push_back(int64_t{Or(limit, 100)});
  auto out = QueryEvents(db,
                         "SELECT " + CalendarEventColsOf("e.") + " FROM calendar_events e WHERE " + where +
                             " ORDER BY e.start_utc LIMIT ?",
                         args, "list unanswered invitations");
  if (!out) return out;
  for (CalendarEvent& e : *out) {
    if (e.API.Source.empty() || e.RecurrenceID.empty()) continue;
    // The count uses the same conditions as the EXISTS test above, and the two must stay in step.
    // It includes the row itself, so 1 means a lone occurrence, which keeps its recurrence id.
    Row r = db.QueryRow("SELECT COUNT(*) FROM calendar_events o WHERE o.account_id = ? AND o.ical_uid = ? AND "
                        "o.api_source <> '' AND o.recurrence_id <> '' AND " +
                            OpenRule("o."),
                        {e.AccountID, e.ICalUID, now});
    if (!r.ok()) return Fail(Wrap("list unanswered invitations: series", r.Err()));
    if (r.Int64(0) > 1) {
      // Only the returned copy changes. It still carries the start of the first open occurrence.
      e.RecurrenceID = "";
      e.API.Series = true;
    }
  }
  return out;
}

Result<std::vector<CalendarConflict>> FindCalendarConflicts(Database& db, const AccountScope& accounts,
                                                            const std::string& from, const std::string& to,
                                                            int limit) {
  Args args;
  // Both sides of a pair must pass this. Rows without an end are left out because the overlap test
  // compares ends.
  auto live = [](const std::string& a) {
    return a + "start_utc IS NOT NULL AND " + a + "end_utc IS NOT NULL AND " + a + "cancelled = 0 AND " + a +
           "all_day = 0 AND " + UserAnswerOf(a) + " <> 'DECLINED' AND " + NotShadowed(a);
  };
  std::string where = AccountCondition(accounts, "a.", args);
  where += " AND " + AccountCondition(accounts, "b.", args);
  where += " AND a.start_utc >= ? AND a.start_utc < ?";
  // The bounds apply to A's start alone. The overlap is strict, so 09:00 to 10:00 and 10:00 to
  // 11:00 do not clash. The row id comparison stops an event from pairing with itself and gives
  // each pair once.
  args.insert(args.end(), {from, to});
  where += " AND " + live("a.") + " AND " + live("b.") +
           " AND a.start_utc < b.end_utc AND b.start_utc < a.end_utc AND a.rowid < b.rowid";
  args.push_back(int64_t{Or(limit, 100)});
  auto rows = db.Query("SELECT " + CalendarBaseColsOf("a.") + ", " + CalendarBaseColsOf("b.") +
                           " FROM calendar_events a JOIN calendar_events b ON b.account_id = a.account_id WHERE " +
                           where + " ORDER BY a.start_utc LIMIT ?",
                       args);
  if (!rows) return Fail(Wrap("find calendar conflicts", rows.error()));
  // A's columns start at index 0 and B's at 27, right after them. The offset must change whenever
  // the number of columns from CalendarBaseColsOf does.
  std::vector<CalendarConflict> out;
  while (rows->Next()) out.push_back({scanCalendarBase(*rows, 0), scanCalendarBase(*rows, 27)});
  // Next() also ends the loop on a failed read, so the error is checked before the pairs are
  // returned; a partial list is dropped.
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

}  // namespace kestiva::db

/*
 * Checks which calendar rows the queries return for a time window, an account scope, a set of uids
 * or source messages, and how the user's answers change the status they report. A test stores mail
 * rows with Put and provider rows with PutAPI, adds replies where it needs them, then runs the
 * queries and mostly compares the results as strings of the form uid or uid/recurrence id. Rows
 * with the same uid in account_ and other_ tell a scoped read from a read over both accounts.
 * Later steps in a test build on the rows stored before them, so their order matters.
 */
#include "core/db/calendar/queries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/db/calendar/fixture_test.h"
#include "core/db/calendar/parts.h"

namespace kestiva::db {
namespace {

class CalendarQueriesTest : public CalendarStoreTest {
 protected:
  // The window of one local calendar day for a viewer at a fixed offset.
  static CalendarWindow Day(const std::string& day, int offset_hours) {
    // The zone travels with the window because the two UTC instants alone do not say which
    // calendar day the viewer means, and all-day rows are matched by that day.
    tz::Zone z = offset_hours == 0 ? tz::Zone::UTC()
                                   : tz::Zone::Fixed("fixed", std::chrono::hours(offset_hours));
    // Local midnight is UTC midnight minus the offset. For the 15th at +2 the window runs from
    // 2024-03-14T22:00:00Z to 2024-03-15T22:00:00Z; at -10 it starts at 2024-03-15T10:00:00Z.
    TimePoint midnight = *ParseRFC3339(day + "T00:00:00Z") - std::chrono::hours(offset_hours);
    return {FormatCalendarTime(midnight), FormatCalendarTime(midnight + std::chrono::hours(24)), z};
  }
  // The false leaves cancelled rows out; a test that wants them calls the query itself with true.
  std::vector<std::string> Between(const CalendarWindow& w, const AccountScope& scope) {
    return UIDs(ListCalendarEventsBetween(db(), scope, w, false, 0));
  }
};

// Windows are half-open: a row that ends at the window start or starts at the window end is
// outside. All-day rows follow the same idea in whole days, with the stored end day excluded.
TEST_F(CalendarQueriesTest, WindowsForTimedAndAllDayRows) {
  // "three-days" covers the 13th, 14th and 15th, since its end, the 16th, is exclusive.
  // "fifth-open" has no end and must behave like "fifth", which ends on the 16th. "long" starts in
  // February, so it is found only if the query looks at ends as well as starts.
  Put({Timed("nine-ten", "2024-03-05T09:00:00Z", "2024-03-05T10:00:00Z", account_),
       Timed("no-end", "2024-03-05T12:00:00Z", std::nullopt, account_),
       AllDay("fifth", "2024-03-15", "2024-03-16", account_), AllDay("fifth-open", "2024-03-15", "", account_),
       AllDay("three-days", "2024-03-13", "2024-03-16", account_),
       Timed("long", "2024-02-20T09:00:00Z", "2024-03-05T09:30:00Z", account_)});
  auto w = [](const char* from, const char* to) { return CalendarWindow{from, to, tz::Zone::UTC()}; };
  struct Case {
    const char* name;
    CalendarWindow window;
    std::vector<std::string> want;
  };
  // A row with no end counts as a single instant: at 12:00 it is in the window 12:00 to 13:00 but
  // not in 11:00 to 12:00. For the 16th at UTC+2 the window opens at 2024-03-15T22:00:00Z, two
  // hours before the UTC midnight that ends "fifth", so comparing all-day rows as UTC instants
  // would list it a day too long.
  const Case cases[] = {
      {"starts when the event ends", w("2024-03-05T10:00:00Z", "2024-03-05T11:00:00Z"), {}},
      {"inside the event", w("2024-03-05T09:30:00Z", "2024-03-05T09:45:00Z"), {"nine-ten"}},
      {"no end, starting at the window start", w("2024-03-05T12:00:00Z", "2024-03-05T13:00:00Z"), {"no-end"}},
      {"no end, starting at the window end", w("2024-03-05T11:00:00Z", "2024-03-05T12:00:00Z"), {}},
      {"a long event still running", w("2024-03-05T09:15:00Z", "2024-03-05T09:20:00Z"), {"long", "nine-ten"}},
      // All-day rows by the viewer's own calendar days: the 15th is the 15th
      // at every offset, with or without a stored end.
      {"UTC+2, the 15th", Day("2024-03-15", 2), {"three-days", "fifth", "fifth-open"}},
      {"UTC+2, the 14th", Day("2024-03-14", 2), {"three-days"}},
      {"UTC+2, the 16th", Day("2024-03-16", 2), {}},
      {"UTC+12, the 15th", Day("2024-03-15", 12), {"three-days", "fifth", "fifth-open"}},
      {"UTC+12, the 16th", Day("2024-03-16", 12), {}},
      {"UTC+14, the 16th", Day("2024-03-16", 14), {}},
      {"UTC-10, the 15th", Day("2024-03-15", -10), {"three-days", "fifth", "fifth-open"}},
      {"UTC-10, the 16th", Day("2024-03-16", -10), {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got = Between(c.window, Mine());
    std::vector<std::string> want = c.want;
    // Both sides are sorted, so the table checks membership alone; the order of the result has its
    // own check after the loop.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.name;
  }
  // Earliest start first.
  EXPECT_EQ(Between(w("2024-03-05T00:00:00Z", "2024-03-06T00:00:00Z"), Mine()).front(), "long");
}

// A provider row replaces the mail row with the same uid in its own account, and cancelled rows
// appear on request.
TEST_F(CalendarQueriesTest, AccountsShadowsAndCancellations) {
  CalendarEvent invitation = Timed("meet", "2024-03-05T09:00:00Z", "2024-03-05T10:00:00Z", account_);
  invitation.RRule = "FREQ=WEEKLY";
  // The same uid is stored in two accounts, with the weekly rule on the row of account_ alone.
  // That lets the checks below see whether hiding stays within one account.
  Put({invitation, Timed("meet", "2024-03-05T09:00:00Z", "2024-03-05T10:00:00Z", other_)});
  CalendarEvent occurrence = Timed("meet", "2024-03-05T09:00:00Z", "2024-03-05T10:00:00Z", account_);
  occurrence.RecurrenceID = "20240305T090000Z";
  // The provider stores a single occurrence here, not a master, and that is enough to hide the
  // mail master "meet" of account_.
  PutAPI({Provider(occurrence, "primary", "ev_1")});
  CalendarEvent gone = Timed("gone", "2024-03-05T11:00:00Z", "2024-03-05T12:00:00Z", account_);
  gone.Cancelled = true;
  Put({gone});
  CalendarWindow day{"2024-03-05T00:00:00Z", "2024-03-06T00:00:00Z", tz::Zone::UTC()};

  // The provider row hides the mail row of its account only.
  EXPECT_EQ(Between(day, Mine()), std::vector<std::string>{"meet/20240305T090000Z"});
  // The two rows are the provider occurrence in account_ and the plain mail row in other_.
  EXPECT_EQ(Between(day, AccountScope::All()).size(), 2u);
  // An empty account list means no accounts, not all of them; All() is the separate way to ask for
  // everything.
  EXPECT_TRUE(Between(day, AccountScope::Only({})).empty());
  EXPECT_TRUE(Between(day, AccountScope::Only({99999})).empty());
  // With cancelled rows requested, "gone" at 11:00 follows the occurrence at 09:00.
  EXPECT_EQ(UIDs(ListCalendarEventsBetween(db(), Mine(), day, true, 0)),
            (std::vector<std::string>{"meet/20240305T090000Z", "gone"}));
  // The shadowed master is no series either; the other account's is none
  // (no rule).
  EXPECT_TRUE(UIDs(ListRecurringCalendarSeries(db(), AccountScope::All(), "2025-01-01T00:00:00Z", false, 0)).empty());
}

// Covers the reads that let a caller expand a series: the masters, their overrides, the rows whose
// zone is unknown, and the replies to either level.
TEST_F(CalendarQueriesTest, SeriesOverridesAndReplies) {
  CalendarEvent weekly = Timed("weekly", "2024-01-01T09:00:00Z", "2024-01-01T10:00:00Z", account_);
  weekly.RRule = "FREQ=WEEKLY";
  // Extra dates without a rule are enough to make a row a recurring series.
  CalendarEvent rdates = Timed("rdates", "2024-02-01T09:00:00Z", std::nullopt, account_);
  rdates.RDates = "20240301T090000Z";
  // Starts after the 2025-01-01 bound used below, so it must not be listed although it has a rule.
  CalendarEvent later = Timed("later", "2025-06-01T09:00:00Z", std::nullopt, account_);
  later.RRule = "FREQ=DAILY";
  CalendarEvent moved = Timed("weekly", "2024-01-08T11:00:00Z", "2024-01-08T12:00:00Z", account_);
  moved.RecurrenceID = "20240108T090000Z";
  // The copy keeps the moved start time; the new recurrence id makes it a different override of
  // the same series.
  CalendarEvent dropped = moved;
  dropped.RecurrenceID = "20240115T090000Z";
  dropped.Cancelled = true;
  CalendarEvent unknown = Timed("lost", "2024-01-01T09:00:00Z", std::nullopt, account_);
  unknown.StartKind = "zoned";
  unknown.StartTZID = "Nowhere";
  unknown.TZKnown = false;
  // A start in an unknown zone has no UTC instant, so this row can match no window and needs its
  // own query.
  unknown.StartUTC.reset();
  unknown.RRule = "FREQ=DAILY";
  Put({weekly, rdates, later, moved, dropped, unknown});

  // "rdates" comes before "weekly" although it starts a month later, so this list is not ordered
  // by start. "lost" is absent despite its daily rule, as it has no UTC start to compare with the
  // bound.
  EXPECT_EQ(UIDs(ListRecurringCalendarSeries(db(), Mine(), "2025-01-01T00:00:00Z", false, 0)),
            (std::vector<std::string>{"rdates", "weekly"}));
  // The cancelled override is returned as well, with no flag to ask for it: whoever expands the
  // series needs it to leave out the occurrence of the 15th.
  EXPECT_EQ(UIDs(ListCalendarSeriesOverrides(db(), Mine(), {"weekly", "rdates"}, 0)),
            (std::vector<std::string>{"weekly/20240108T090000Z", "weekly/20240115T090000Z"}));
  // An empty uid list gives an empty result, neither an error nor the overrides of every series.
  EXPECT_TRUE(ListCalendarSeriesOverrides(db(), Mine(), {}, 0)->empty());
  EXPECT_EQ(UIDs(ListCalendarEventsWithUnknownZone(db(), Mine(), 0)), std::vector<std::string>{"lost"});
  // Despite its name the window spans the whole of 2024, so a row without a UTC start cannot be
  // missing just because the range was too short.
  CalendarWindow jan{"2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z", tz::Zone::UTC()};
  std::vector<std::string> year = Between(jan, Mine());
  EXPECT_EQ(std::count(year.begin(), year.end(), "lost"), 0);

  CalendarReply a;
  a.AccountID = account_;
  a.ICalUID = "weekly";
  a.RecurrenceID = "20240108T090000Z";
  a.AttendeeEmail = "bob@x.example";
  a.PartStat = "ACCEPTED";
  CalendarReply b = a;
  // An empty recurrence id makes this an answer to the series as a whole, while the first reply is
  // for the occurrence of the 8th alone.
  b.RecurrenceID = "";
  b.AttendeeEmail = "cat@x.example";
  ASSERT_OK(UpsertCalendarReplies(db(), {a, b}));
  // Lookup by uid returns both levels of answer.
  EXPECT_EQ(ListCalendarRepliesForUIDs(db(), Mine(), {"weekly"}, 0)->size(), 2u);
  CalendarWindow eighth{"2024-01-08T00:00:00Z", "2024-01-09T00:00:00Z", tz::Zone::UTC()};
  // Replies are chosen by when their event row starts. The override for the 8th was moved to 11:00
  // that day, which is inside the window.
  auto between = ListCalendarRepliesBetween(db(), Mine(), eighth, 0);
  ASSERT_OK(between);
  // The series-wide answer belongs to the master, which starts on the 1st.
  ASSERT_EQ(between->size(), 1u);
  EXPECT_EQ((*between)[0].AttendeeEmail, "bob@x.example");
}

// Checks which rows survive when the messages hold more than the 20 that are returned.
TEST_F(CalendarQueriesTest, RowsOfMessages) {
  std::vector<CalendarEvent> rows;
  // Of the 25 rows, the 13 even ones are masters and the 12 odd ones overrides. Rows 0, 1 and 2
  // are cancelled, which leaves 11 live masters and 11 live overrides.
  for (int i = 0; i < 25; ++i) {
    CalendarEvent e = Timed("s" + std::to_string(i), "2024-03-05T09:00:00Z", std::nullopt, account_);
    // Adding 10 keeps the seconds at two digits, from 11 for row 1 to 33 for row 23, so the ids
    // stay well formed and distinct.
    if (i % 2) e.RecurrenceID = "20240305T0900" + std::to_string(10 + i) + "Z";
    e.Cancelled = i < 3;
    e.SourceEmailID = "msg";
    rows.push_back(e);
  }
  Put(rows);
  auto got = ListCalendarEventsBySourceEmails(db(), {"msg", "  "});
  ASSERT_OK(got);
  // The 20 places go to the 11 live masters and 9 of the live overrides, so the last row is an
  // override. The blank message id adds nothing and causes no error.
  ASSERT_EQ(got->size(), 20u);
  // Live masters, then live overrides; the cancelled rows do not fit.
  EXPECT_FALSE((*got)[0].Cancelled);
  EXPECT_EQ((*got)[0].RecurrenceID, "");
  EXPECT_FALSE(got->back().Cancelled);
  EXPECT_NE(got->back().RecurrenceID, "");
  EXPECT_TRUE(ListCalendarEventsBySourceEmails(db(), {" ", ""})->empty());
}

// The list holds invitations still to be answered that start at or after the given time, with a
// provider series folded into one entry.
TEST_F(CalendarQueriesTest, UnansweredInvitations) {
  const std::string now = "2024-03-01T12:00:00Z";
  auto invite = [&](const std::string& uid, const std::string& start) {
    CalendarEvent e = Timed(uid, start, std::nullopt, account_);
    e.MyPartStat = "NEEDS-ACTION";
    return e;
  };
  // The four rows differ in one respect each: starting exactly at now is still open, a second
  // earlier is past, "answered" gets a reply below, and "mail-series" started a month ago.
  Put({invite("at-now", now), invite("a-second-early", "2024-03-01T11:59:59Z"), invite("answered", "2024-03-02T09:00:00Z"),
       invite("mail-series", "2024-02-01T09:00:00Z")});
  CalendarEvent known = invite("known", "2024-03-03T09:00:00Z");
  // An empty status means no answer is known to be wanted, so this future row must stay out of the
  // list; it takes NEEDS-ACTION to be in it.
  known.MyPartStat = "";
  Put({known});
  ASSERT_OK(SetCalendarMyPartStat(db(), account_, "answered", "", "ACCEPTED"));
  // A provider series with three open occurrences shows once, as the
  // earliest; two share a start and the smaller recurrence id wins.
  std::vector<APICalendarRow> series;
  for (const char* rid : {"20240310T090000Z", "20240305T090000Z", "20240305T090000A"}) {
    // The start is rebuilt from the recurrence id: 20240310T090000Z gives 2024-03-10T09:00:00Z.
    // The ids ending in Z and A give the same start on the 5th, which creates the tie.
    CalendarEvent occ = invite("series", std::string(rid).substr(0, 4) + "-" + std::string(rid).substr(4, 2) + "-" +
                                             std::string(rid).substr(6, 2) + "T09:00:00Z");
    occ.RecurrenceID = rid;
    series.push_back(Provider(occ, "primary", std::string("ev_") + rid));
  }
  PutAPI(series);
  auto got = ListUnansweredInvitations(db(), Mine(), now, 0);
  ASSERT_OK(got);
  EXPECT_EQ(UIDs(got), (std::vector<std::string>{"at-now", "series"}));
  const CalendarEvent& s = got->back();
  // Series marks an entry that stands for several open occurrences. The event id is still that of
  // one real occurrence, the one whose id ends in A, since A sorts before Z.
  EXPECT_TRUE(s.API.Series);
  EXPECT_EQ(s.API.EventID, "ev_20240305T090000A");

  // A series-level own reply hides every provider occurrence.
  CalendarReply self;
  // RecurrenceID is left empty, which makes this a reply to the whole series.
  self.AccountID = account_;
  self.ICalUID = "series";
  self.AttendeeEmail = "me@example.com";
  self.PartStat = "TENTATIVE";
  self.IsSelf = true;
  ASSERT_OK(UpsertCalendarReplies(db(), {self}));
  EXPECT_EQ(UIDs(ListUnansweredInvitations(db(), Mine(), now, 0)), std::vector<std::string>{"at-now"});
  // With one open occurrence left, it is listed as itself.
  ASSERT_OK(DeleteCalendarReply(db(), account_, "series", "", "me@example.com"));
  // The reply is deleted first, because while it exists it hides the remaining occurrence too. The
  // pattern then answers both occurrences of the 5th and leaves the 10th as the one open row.
  ASSERT_OK(db().Exec("UPDATE calendar_events SET my_partstat = 'ACCEPTED' WHERE ical_uid = 'series' AND "
                      "recurrence_id LIKE '20240305%'"));
  got = ListUnansweredInvitations(db(), Mine(), now, 0);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->back().RecurrenceID, "20240310T090000Z");
  // A single open occurrence is not folded, so it keeps its own recurrence id and is not marked as
  // a series.
  EXPECT_FALSE(got->back().API.Series);
  EXPECT_TRUE(ListUnansweredInvitations(db(), AccountScope::Only({}), now, 0)->empty());
}

// A weekly invitation whose object also moves one occurrence an hour later,
// answered the ways a user answers (the own reply row and the row's status,
// as an answer given here or on another device is stored), and then changed
// by its organiser: every read gives the same answer for each row, and the
// invitation list asks for exactly the rows whose answer is still to give.
TEST_F(CalendarQueriesTest, TheAnswerToASeriesAnswersItsOccurrences) {
  // Earlier than every start used here, so a row is missing from the invitation list because of
  // its answer and not because it is past.
  const std::string now = "2024-03-01T00:00:00Z";
  const std::string sent = "2024-02-01T00:00:00Z";  // the invitation's DTSTAMP
  const std::string rid = "20240312T090000Z";
  auto series = [&](const std::string& uid, int64_t sequence, const std::string& dtstamp) {
    CalendarEvent master = Timed(uid, "2024-03-05T09:00:00Z", "2024-03-05T10:00:00Z", account_);
    master.RRule = "FREQ=WEEKLY";
    master.Sequence = sequence;
    master.DTStamp = dtstamp;
    master.MyPartStat = "NEEDS-ACTION";
    master.SourceEmailID = "msg-" + uid;
    return master;
  };
  // Built from the master, so both share SEQUENCE, DTSTAMP and source message. The recurrence id
  // keeps the original 09:00 slot while the start and end, in UTC and local form, move to 10:00
  // and 11:00.
  auto moved = [&](const std::string& uid, int64_t sequence, const std::string& dtstamp) {
    CalendarEvent occ = series(uid, sequence, dtstamp);
    occ.RRule.clear();
    occ.RecurrenceID = rid;
    occ.StartUTC = "2024-03-12T10:00:00Z";
    occ.EndUTC = "2024-03-12T11:00:00Z";
    occ.StartLocal = "2024-03-12T10:00:00";
    occ.EndLocal = "2024-03-12T11:00:00";
    return occ;
  };
  // The user's answer to (uid, recurrence id) at `at`, under the row's
  // SEQUENCE then.
  auto answer = [&](const std::string& uid, const std::string& r, const std::string& partstat, int64_t sequence,
                    const std::string& at) {
    // An answer touches two places: the user's own reply row, which records SEQUENCE and time, and
    // the status of the one event row named by uid and recurrence id. An answer to the series
    // therefore leaves the stored status of the moved occurrence as it was.
    CalendarReply self;
    self.AccountID = account_;
    self.ICalUID = uid;
    self.RecurrenceID = r;
    self.AttendeeEmail = "me@example.com";
    self.PartStat = partstat;
    self.Sequence = sequence;
    self.DTStamp = at;
    self.UpdatedAt = at;
    self.IsSelf = true;
    ASSERT_OK(UpsertCalendarReplies(db(), {self}));
    ASSERT_OK(SetCalendarMyPartStat(db(), account_, uid, r, partstat));
  };
  // The function given runs after the invitation is stored at SEQUENCE 0. The two strings are the
  // status that reads must then report for the master and for the moved occurrence.
  struct Case {
    std::string uid;
    std::function<void(const std::string& uid)> given;
    std::string series, occurrence;  // the answer each read gives
  };
  const std::vector<Case> cases = {
      {"accepted-series",
       [&](const std::string& u) { answer(u, "", "ACCEPTED", 0, "2024-02-02T00:00:00Z"); }, "ACCEPTED", "ACCEPTED"},
      {"occurrence-declined-then-series-accepted",
       [&](const std::string& u) {
         // The series answer comes a day later, yet the occurrence keeps its own: the more
         // specific answer wins over the newer one.
         answer(u, rid, "DECLINED", 0, "2024-02-02T00:00:00Z");
         answer(u, "", "ACCEPTED", 0, "2024-02-03T00:00:00Z");
       },
       "ACCEPTED", "DECLINED"},
      {"series-then-occurrence",
       [&](const std::string& u) {
         answer(u, "", "TENTATIVE", 0, "2024-02-02T00:00:00Z");
         answer(u, rid, "ACCEPTED", 0, "2024-02-03T00:00:00Z");
       },
       "TENTATIVE", "ACCEPTED"},
      // Some programs number a moved occurrence above its series in the
      // same object: the answer given after it still covers it.
      {"occurrence-numbered-higher",
       [&](const std::string& u) {
         // SEQUENCE rises to 1 but DTSTAMP stays at 1 February, before the answer of the 2nd, so
         // the user had this version in hand when answering.
         Put({moved(u, 1, sent)});
         answer(u, "", "ACCEPTED", 0, "2024-02-02T00:00:00Z");
       },
       "ACCEPTED", "ACCEPTED"},
      // The same invitation mailed again answers nothing anew.
      {"series-delivered-again",
       [&](const std::string& u) {
         // Here DTSTAMP is newer than the answer but SEQUENCE is still 0, so nothing about the
         // event has changed and the answer stands.
         answer(u, "", "DECLINED", 0, "2024-02-02T00:00:00Z");
         Put({series(u, 0, "2024-02-05T00:00:00Z"), moved(u, 0, "2024-02-05T00:00:00Z")});
       },
       "DECLINED", "DECLINED"},
      // A new time for the occurrence after the answer is asked again.
      {"occurrence-moved-after-the-answer",
       [&](const std::string& u) {
         // Both conditions hold now: SEQUENCE went from 0 to 1 and DTSTAMP, 5 February, is after
         // the answer of the 2nd. Either one alone, as in the two cases before, does not reopen
         // the question.
         answer(u, "", "ACCEPTED", 0, "2024-02-02T00:00:00Z");
         Put({moved(u, 1, "2024-02-05T00:00:00Z")});
       },
       "ACCEPTED", "NEEDS-ACTION"},
      // So is the whole series changed after the answer (SEQUENCE + 1):
      // the stored row reads NEEDS-ACTION and every read says so too.
      {"series-changed-after-the-answer",
       [&](const std::string& u) {
         // Both levels are answered first, so the test also shows that an occurrence's own answer
         // lapses when its row changes.
         answer(u, "", "ACCEPTED", 0, "2024-02-02T00:00:00Z");
         answer(u, rid, "DECLINED", 0, "2024-02-02T00:00:00Z");
         Put({series(u, 1, "2024-02-05T00:00:00Z"), moved(u, 1, "2024-02-05T00:00:00Z")});
       },
       "NEEDS-ACTION", "NEEDS-ACTION"},
  };
  // The cases share one database and one pair of time slots; their uids keep them apart, so one
  // round of reads below can serve them all.
  for (const Case& c : cases) {
    Put({series(c.uid, 0, sent), moved(c.uid, 0, sent)});
    c.given(c.uid);
  }

  const CalendarWindow march{"2024-03-01T00:00:00Z", "2024-04-01T00:00:00Z", tz::Zone::UTC()};
  auto between = ListCalendarEventsBetween(db(), Mine(), march, false, 0);
  // The end of the window is the bound, so series that start before April are listed.
  auto masters = ListRecurringCalendarSeries(db(), Mine(), march.to, false, 0);
  std::vector<std::string> uids;
  std::vector<std::string> sources;
  for (const Case& c : cases) {
    uids.push_back(c.uid);
    sources.push_back("msg-" + c.uid);
  }
  auto overrides = ListCalendarSeriesOverrides(db(), Mine(), uids, 0);
  // The iterator pair builds a list with the first message id alone, so the "message" entries
  // exist for accepted-series and no other case.
  auto of_messages = ListCalendarEventsBySourceEmails(db(), {sources.begin(), sources.begin() + 1});
  auto open = ListUnansweredInvitations(db(), Mine(), now, 0);
  ASSERT_OK(between);
  ASSERT_OK(masters);
  ASSERT_OK(overrides);
  ASSERT_OK(of_messages);
  ASSERT_OK(open);
  // "read: uid/rid" -> the answer that read gives.
  std::map<std::string, std::string> said;
  auto note = [&](const std::string& read, const std::vector<CalendarEvent>& rows) {
    // A master has an empty recurrence id, so its key ends in a slash, as in "window:
    // accepted-series/".
    for (const CalendarEvent& e : rows) said[read + ": " + e.ICalUID + "/" + e.RecurrenceID] = e.MyPartStat;
  };
  note("window", *between);
  note("series", *masters);
  note("overrides", *overrides);
  note("message", *of_messages);
  std::set<std::string> listed;
  for (const CalendarEvent& e : *open) listed.insert(e.ICalUID + "/" + e.RecurrenceID);
  for (const Case& c : cases) {
    const std::string master = c.uid + "/", occ = c.uid + "/" + rid;
    // Looking up a missing key yields an empty string, so a row that a read failed to return shows
    // up as a mismatch and not as a crash.
    EXPECT_EQ(said["window: " + master], c.series) << c.uid;
    EXPECT_EQ(said["series: " + master], c.series) << c.uid;
    EXPECT_EQ(said["window: " + occ], c.occurrence) << c.uid;
    EXPECT_EQ(said["overrides: " + occ], c.occurrence) << c.uid;
    // Master and occurrence are listed independently: when the series changes both are asked, when
    // just the occurrence moves it is asked alone.
    EXPECT_EQ(listed.count(master), c.series == "NEEDS-ACTION" ? 1u : 0u) << c.uid;
    EXPECT_EQ(listed.count(occ), c.occurrence == "NEEDS-ACTION" ? 1u : 0u) << c.uid;
  }
  // The occurrence reads ACCEPTED here while the point read below still finds NEEDS-ACTION in
  // storage: the series answer is applied when rows are read, not copied to the occurrences.
  EXPECT_EQ(said["message: accepted-series/"], "ACCEPTED");
  EXPECT_EQ(said["message: accepted-series/" + rid], "ACCEPTED");
  // The point read gives the row as stored.
  EXPECT_EQ(Get("accepted-series", rid).MyPartStat, "NEEDS-ACTION");

  // A declined series clashes with nothing, its moved occurrence included.
  Put({series("declined", 0, sent), moved("declined", 0, sent),
       Timed("standup", "2024-03-12T10:00:00Z", "2024-03-12T10:30:00Z", account_)});
  answer("declined", "", "DECLINED", 0, "2024-02-02T00:00:00Z");
  auto clashes = FindCalendarConflicts(db(), Mine(), "2024-03-12T00:00:00Z", "2024-03-13T00:00:00Z", 0);
  ASSERT_OK(clashes);
  // The moved rows of the other cases share the 10:00 slot with "standup" and may clash with it,
  // so the check is that no pair names "declined", not that the list is empty.
  for (const auto& c : *clashes) {
    EXPECT_NE(c.A.ICalUID, "declined");
    EXPECT_NE(c.B.ICalUID, "declined");
  }
}

// A conflict needs two timed events of one account that truly overlap, neither of them declined.
TEST_F(CalendarQueriesTest, Conflicts) {
  auto ev = [&](const std::string& uid, const char* from, const char* to, int64_t account = 0) {
    // An account of 0 stands for account_, so just the row in other_ has to name its account.
    return Timed(uid, from, std::string(to), account ? account : account_);
  };
  CalendarEvent declined = ev("declined", "2024-03-05T09:00:00Z", "2024-03-05T12:00:00Z");
  declined.MyPartStat = "DECLINED";
  CalendarEvent all_day = AllDay("all-day", "2024-03-05", "2024-03-06", account_);
  // "a" ends at 10:00 as "b" begins, which is no overlap. "c", from 09:59 to 10:30, overlaps "a"
  // by one minute and "b" by thirty. "elsewhere" has the same hours as "a" but lies in another
  // account, so it pairs with nothing even in a scope over all accounts.
  Put({ev("early", "2024-03-04T23:00:00Z", "2024-03-05T09:30:00Z"), ev("a", "2024-03-05T09:00:00Z", "2024-03-05T10:00:00Z"),
       ev("b", "2024-03-05T10:00:00Z", "2024-03-05T11:00:00Z"), ev("c", "2024-03-05T09:59:00Z", "2024-03-05T10:30:00Z"),
       ev("elsewhere", "2024-03-05T09:00:00Z", "2024-03-05T10:00:00Z", other_), declined, all_day});
  auto got = FindCalendarConflicts(db(), AccountScope::All(), "2024-03-05T00:00:00Z", "2024-03-06T00:00:00Z", 0);
  ASSERT_OK(got);
  std::vector<std::string> pairs;
  for (const auto& c : *got) pairs.push_back(c.A.ICalUID + "+" + c.B.ICalUID);
  // "early" starts before the window: its pair with "a" is not returned.
  EXPECT_EQ(pairs, (std::vector<std::string>{"a+c", "b+c"}));
  EXPECT_TRUE((*got)[0].A.API.Source.empty());
}

// Follows messages from candidate to done: which ones are offered for calendar parsing, and how
// marks change that.
TEST_F(CalendarQueriesTest, IngestBookkeeping) {
  int64_t spam = AddFolder(account_, "Junk", "spam");
  int64_t blocked = AddFolder(account_, "Blocked", "custom");
  Insert({.id = "ics", .timestamp = "2024-03-03T00:00:00Z"});
  // Has no calendar attachment; it qualifies through its split inbox alone, while "plain" has
  // neither and is never offered.
  Insert({.id = "tab", .split_inbox_id = std::string("calendar"), .timestamp = "2024-03-02T00:00:00Z"});
  Insert({.id = "plain", .timestamp = "2024-03-04T00:00:00Z"});
  Insert({.id = "spam", .folder = spam, .timestamp = "2024-03-05T00:00:00Z"});
  Insert({.id = "blocked", .folder = blocked, .timestamp = "2024-03-06T00:00:00Z"});
  // The upper-case name checks that the match on the file ending ignores case. "spam" and
  // "blocked" get the same attachment, so it is their folder that keeps them out.
  ASSERT_OK(db().Exec("UPDATE emails SET attachment_metadata = '[{\"filename\":\"INVITE.ICS\"}]' WHERE id IN "
                      "('ics', 'spam', 'blocked')"));
  auto ids = [&](const std::string& since = "") {
    auto c = ListCalendarCandidates(db(), Mine(), since, 0);
    // EXPECT_OK is used because the lambda returns a value, and a fatal gtest assertion can only
    // be used where the function returns void.
    EXPECT_OK(c);
    std::vector<std::string> out;
    for (const auto& x : *c) out.push_back(x.EmailID + ":" + std::to_string(x.Attempts));
    return out;
  };
  // Newest message first; neither has been tried yet.
  EXPECT_EQ(ids(), (std::vector<std::string>{"ics:0", "tab:0"}));
  // The lower bound is inclusive, as "ics" has exactly this timestamp.
  EXPECT_EQ(ids("2024-03-03T00:00:00Z"), std::vector<std::string>{"ics:0"});
  // Each error mark adds one attempt and leaves the message a candidate, so after two marks it is
  // listed as ics:2.
  ASSERT_OK(MarkCalendarPart(db(), "ics", account_, "error", 0, std::string(600, 'e')));
  ASSERT_OK(MarkCalendarPart(db(), "ics", account_, "error", 0, ""));
  EXPECT_EQ(ids(), (std::vector<std::string>{"ics:2", "tab:0"}));
  ASSERT_OK(MarkCalendarPart(db(), "ics", account_, "parsed", 3, ""));
  // A parsed mark ends the retries but keeps the count at 2, and its empty error text is stored as
  // NULL.
  EXPECT_EQ(Count("SELECT attempts FROM email_calendar_parts WHERE email_id = 'ics'"), 2);
  EXPECT_EQ(Count("SELECT error IS NULL FROM email_calendar_parts WHERE email_id = 'ics'"), 1);
  ASSERT_OK(MarkCalendarPart(db(), "tab", account_, "Error", 0, std::string(600, 'x')));
  EXPECT_TRUE(ids().empty());  // "Error" is no error mark: done
  EXPECT_EQ(Count("SELECT length(error) FROM email_calendar_parts WHERE email_id = 'tab'"), 500);
  for (int i = 0; i < 3; ++i) ASSERT_OK(MarkCalendarPart(db(), "plain", account_, "error", 0, ""));
  EXPECT_EQ(CalendarPartState(db(), "ics")->state, "parsed");
  // A message that was never marked is reported through found, not as an error.
  EXPECT_FALSE(CalendarPartState(db(), "never")->found);
  // An Error tests true when it holds a failure, so this expects an empty message id to be
  // refused.
  EXPECT_TRUE(MarkCalendarPart(db(), "", account_, "parsed", 0, ""));
}

}  // namespace
}  // namespace kestiva::db

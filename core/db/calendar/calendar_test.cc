#include "core/db/calendar/calendar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/db/calendar/fixture_test.h"
#include "core/db/calendar/from_ical.h"
#include "core/db/calendar/queries.h"
#include "core/ical/ical.h"

namespace kestiva::db {
namespace {

class MailEventsTest : public CalendarStoreTest {};

// One invitation delivered again and again: which copy wins, what it
// changes, and what each write hands out from the revision counter.
TEST_F(MailEventsTest, WinnerRules) {
  struct Step {
    const char* name;
    int64_t sequence;
    const char* dtstamp;
    bool cancelled;
    const char* summary;
    int64_t want_changed;
    bool want_cancelled;
    const char* want_summary;
  };
  const Step steps[] = {
      {"first copy", 1, "2024-01-01T00:00:00Z", false, "v1", 1, false, "v1"},
      {"the same copy again", 1, "2024-01-01T00:00:00Z", false, "v1", 1, false, "v1"},
      {"an older stamp", 1, "2023-12-31T00:00:00Z", false, "old", 0, false, "v1"},
      {"a cancellation at sequence 2", 2, "2024-01-02T00:00:00Z", true, "v2", 1, true, "v2"},
      {"a live copy at sequence 2", 2, "2024-01-03T00:00:00Z", false, "v2b", 1, true, "v2b"},
      {"sequence 3 restores", 3, "2024-01-01T00:00:00Z", false, "v3", 1, false, "v3"},
  };
  for (const Step& s : steps) {
    CalendarEvent e = Timed("inv", "2024-02-01T10:00:00Z", "2024-02-01T11:00:00Z", account_);
    e.Sequence = s.sequence;
    e.DTStamp = s.dtstamp;
    e.Cancelled = s.cancelled;
    e.Summary = s.summary;
    auto n = UpsertCalendarEvents(db(), {e});
    ASSERT_OK(n) << s.name;
    EXPECT_EQ(*n, s.want_changed) << s.name;
    CalendarEvent got = Get("inv");
    EXPECT_EQ(got.Cancelled, s.want_cancelled) << s.name;
    EXPECT_EQ(got.Summary, s.want_summary) << s.name;
  }
  // Skipped rows cost nothing; a batch of only those commits and counts 0.
  CalendarEvent no_account = Timed("x", "2024-02-01T10:00:00Z", std::nullopt, 0);
  CalendarEvent no_uid = Timed("", "2024-02-01T10:00:00Z", std::nullopt, account_);
  EXPECT_EQ(*UpsertCalendarEvents(db(), {no_account, no_uid}), 0);
  EXPECT_EQ(*UpsertCalendarEvents(db(), {}), 0);
}

TEST_F(MailEventsTest, ProviderRowsAndRevisions) {
  // A provider row at revision 41.
  CalendarEvent base = Timed("shared", "2024-02-01T10:00:00Z", "2024-02-01T11:00:00Z", account_);
  base.Sequence = 2;
  APICalendarRow p = Provider(base, "primary", "ev1");
  p.Description = "from the provider";
  PutAPI({p});
  ASSERT_OK(db().Exec("UPDATE calendar_events SET api_rev = 41"));
  // Mail at the same SEQUENCE never overwrites it.
  CalendarEvent same = base;
  same.Summary = "mail";
  same.DTStamp = "2030-01-01T00:00:00Z";
  EXPECT_EQ(*UpsertCalendarEvents(db(), {same}), 0);
  EXPECT_EQ(Get("shared").Summary, "");
  // A higher SEQUENCE does: provider columns kept, fingerprint emptied, a
  // new revision. Three changed rows spend 42, 43 and 44; the two new mail
  // rows keep revision 0.
  CalendarEvent higher = same;
  higher.Sequence = 3;
  EXPECT_EQ(*UpsertCalendarEvents(db(), {Timed("m1", "2024-02-02T10:00:00Z", std::nullopt, account_), higher,
                                         Timed("m2", "2024-02-03T10:00:00Z", std::nullopt, account_)}),
            3);
  CalendarEvent got = Get("shared");
  EXPECT_EQ(got.Summary, "mail");
  EXPECT_EQ(got.API.Source, "google");
  EXPECT_EQ(got.API.Description, "from the provider");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM calendar_events WHERE ical_uid = 'shared' AND api_hash = ''"), 1);
  EXPECT_EQ(Rev("shared"), 43);
  EXPECT_EQ(Rev("m1"), 0);
  // The next batch starts above every stored revision.
  CalendarEvent higher_again = higher;
  higher_again.Sequence = 4;
  EXPECT_EQ(*UpsertCalendarEvents(db(), {higher_again}), 1);
  EXPECT_EQ(Rev("shared"), 44);

  // A message's invitation heals the provider rows of its UID.
  CalendarEvent linked = Timed("shared", "2024-02-01T10:00:00Z", std::nullopt, account_);
  linked.RecurrenceID = "20240201T100000Z";
  linked.SourceEmailID = "msg-1";
  Put({linked});
  EXPECT_EQ(Get("shared").SourceEmailID, std::optional<std::string>("msg-1"));
}

// The user's answer survives a re-delivery of the same invitation; a new
// SEQUENCE (the organiser changed the event) asks again.
TEST_F(MailEventsTest, ARedeliveryKeepsTheAnswer) {
  CalendarEvent e = Timed("ask", "2024-02-01T10:00:00Z", "2024-02-01T11:00:00Z", account_);
  e.Sequence = 1;
  e.MyPartStat = "NEEDS-ACTION";
  Put({e});
  ASSERT_TRUE(*SetCalendarMyPartStat(db(), account_, "ask", "", "ACCEPTED"));
  CalendarReply self;
  self.AccountID = account_;
  self.ICalUID = "ask";
  self.AttendeeEmail = "Me@Example.com";
  self.PartStat = "ACCEPTED";
  self.Sequence = 1;
  self.IsSelf = true;
  ASSERT_OK(UpsertCalendarReplies(db(), {self}));
  Put({e});
  EXPECT_EQ(Get("ask").MyPartStat, "ACCEPTED");
  e.Sequence = 2;
  Put({e});
  EXPECT_EQ(Get("ask").MyPartStat, "NEEDS-ACTION");

  // Without an own reply row a re-delivery states the answer again.
  CalendarEvent other = Timed("other", "2024-02-01T10:00:00Z", std::nullopt, account_);
  other.MyPartStat = "NEEDS-ACTION";
  Put({other});
  ASSERT_TRUE(*SetCalendarMyPartStat(db(), account_, "other", "", "DECLINED"));
  Put({other});
  EXPECT_EQ(Get("other").MyPartStat, "NEEDS-ACTION");

  EXPECT_FALSE(SetCalendarMyPartStat(db(), 0, "ask", "", "ACCEPTED"));
  EXPECT_EQ(*SetCalendarMyPartStat(db(), account_, "missing", "", "ACCEPTED"), false);
}

// The answer another device gave: it replaces the own reply whatever that
// one's SEQUENCE and DTSTAMP (the devices ordered the answers already),
// taking it back removes the reply and restores the status, and an
// invitation read only afterwards takes the answer unless the organiser
// changed it since.
TEST_F(MailEventsTest, AnAnswerFromAnotherDevice) {
  CalendarEvent e = Timed("ask", "2024-02-01T10:00:00Z", "2024-02-01T11:00:00Z", account_);
  e.Sequence = 2;
  e.MyPartStat = "NEEDS-ACTION";
  Put({e});
  auto own = [&](const std::string& uid) {
    auto r = ListCalendarReplies(db(), account_, uid, "");
    EXPECT_OK(r);
    return r && r->size() == 1 ? (*r)[0].PartStat + "/" + std::to_string((*r)[0].Sequence) + "/" + (*r)[0].DTStamp
                               : std::to_string(r ? r->size() : 0) + " replies";
  };
  CalendarReply newer;
  newer.AccountID = account_;
  newer.ICalUID = "ask";
  newer.AttendeeEmail = "me@example.com";
  newer.PartStat = "ACCEPTED";
  newer.Sequence = 3;
  newer.DTStamp = "2024-01-20T00:00:00Z";
  newer.IsSelf = true;
  ASSERT_OK(UpsertCalendarReplies(db(), {newer}));

  OwnAnswer declined{"DECLINED", std::string("DECLINED"), 2, "2024-01-10T00:00:00Z"};
  EXPECT_EQ(*SetOwnCalendarAnswer(db(), account_, "ask", "", "Me@Example.com", declined), true);
  EXPECT_EQ(own("ask"), "DECLINED/2/2024-01-10T00:00:00Z");
  EXPECT_EQ(Get("ask").MyPartStat, "DECLINED");
  EXPECT_EQ(*SetOwnCalendarAnswer(db(), account_, "ask", "", "me@example.com", declined), false) << "the same again";

  OwnAnswer back{"", std::string("NEEDS-ACTION"), 0, ""};
  EXPECT_EQ(*SetOwnCalendarAnswer(db(), account_, "ask", "", "me@example.com", back), true);
  EXPECT_EQ(own("ask"), "0 replies");
  EXPECT_EQ(Get("ask").MyPartStat, "NEEDS-ACTION");
  EXPECT_EQ(*SetOwnCalendarAnswer(db(), account_, "ask", "", "me@example.com", back), false);
  EXPECT_FALSE(SetOwnCalendarAnswer(db(), account_, "ask", "", " ", back));

  // Answered before this device read the invitation: the row takes the
  // answer, but not a later SEQUENCE of it.
  OwnAnswer accepted{"ACCEPTED", std::string("ACCEPTED"), 1, "2024-01-10T00:00:00Z"};
  EXPECT_EQ(*SetOwnCalendarAnswer(db(), account_, "early", "", "me@example.com", accepted), true);
  CalendarEvent early = Timed("early", "2024-02-01T10:00:00Z", std::nullopt, account_);
  early.Sequence = 1;
  early.MyPartStat = "NEEDS-ACTION";
  CalendarEvent changed = Timed("later", "2024-02-01T10:00:00Z", std::nullopt, account_);
  changed.Sequence = 2;
  changed.MyPartStat = "NEEDS-ACTION";
  ASSERT_OK(SetOwnCalendarAnswer(db(), account_, "later", "", "me@example.com", accepted));
  Put({early, changed});
  EXPECT_EQ(Get("early").MyPartStat, "ACCEPTED");
  EXPECT_EQ(Get("later").MyPartStat, "NEEDS-ACTION");
}

TEST_F(MailEventsTest, RepliesAndPointReads) {
  CalendarReply r;
  r.AccountID = account_;
  r.ICalUID = "u";
  r.AttendeeEmail = "Bob@X.example";
  r.PartStat = "ACCEPTED";
  r.Sequence = 1;
  r.DTStamp = "2024-01-02T00:00:00Z";
  EXPECT_EQ(*UpsertCalendarReplies(db(), {r}), 1);
  CalendarReply lower = r;
  lower.AttendeeEmail = "bob@x.example";
  lower.PartStat = "DECLINED";
  lower.DTStamp = "2024-01-03T00:00:00Z";
  CalendarReply stale = r;
  stale.PartStat = "TENTATIVE";
  stale.DTStamp = "2023-01-01T00:00:00Z";
  EXPECT_EQ(*UpsertCalendarReplies(db(), {lower, stale}), 1);
  auto listed = ListCalendarReplies(db(), account_, "u", "");
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].AttendeeEmail, "bob@x.example");
  EXPECT_EQ((*listed)[0].PartStat, "DECLINED");
  EXPECT_FALSE((*listed)[0].SourceEmailID);
  ASSERT_OK(DeleteCalendarReply(db(), account_, "u", "", "BOB@x.example"));
  EXPECT_TRUE(ListCalendarReplies(db(), account_, "u", "")->empty());
  ASSERT_OK(DeleteCalendarReply(db(), account_, "u", "", "bob@x.example"));
  EXPECT_TRUE(DeleteCalendarReply(db(), account_, "u", "", ""));

  EXPECT_FALSE(*GetCalendarEvent(db(), account_, "nothing", ""));
  Put({Timed("att", "2024-02-01T10:00:00Z", std::nullopt, account_)});
  ASSERT_OK(db().Exec("UPDATE calendar_events SET api_attendees = '[]' WHERE ical_uid = 'att'"));
  EXPECT_TRUE(Get("att").API.Attendees.empty());
  ASSERT_OK(db().Exec("UPDATE calendar_events SET api_attendees = '{broken' WHERE ical_uid = 'att'"));
  EXPECT_EQ(Get("att").ICalUID, "att");
}

TEST(CalendarText, RemindersAndSQLText) {
  struct Case {
    const char* text;
    std::vector<int> minutes;
    bool known;
  };
  const Case cases[] = {
      {"  ", {}, false},       {"none", {}, true},           {"NONE", {}, false},
      {"10, 30,x,-5,40321", {10, 30}, true}, {"40320,0,10,10", {40320, 0, 10, 10}, true},
  };
  for (const Case& c : cases) {
    Reminders r = ParseReminders(c.text);
    EXPECT_EQ(r.minutes, c.minutes) << c.text;
    EXPECT_EQ(r.known, c.known) << c.text;
  }
  EXPECT_EQ(inClause("ical_uid", 3), "ical_uid IN (?,?,?)");
  EXPECT_EQ(prefixCols(" a, b ,c", "e."), "e.a, e.b, e.c");
  EXPECT_EQ(nowUTCString().size(), 20u);
}

// An invitation's life in the store as the parser reads it: an Outlook
// request, a cancellation at the same SEQUENCE, a stray older copy, and a
// new SEQUENCE that brings the event back.
TEST_F(MailEventsTest, InvitationLifecycle) {
  auto object = [](const std::string& method, int seq, const std::string& stamp, const std::string& status) {
    return "\xEF\xBB\xBF" "BEGIN:VCALENDAR\rMETHOD:" + method +
           "\rBEGIN:VEVENT\rORGANIZER;CN=\"Lee, Ann: Sales\":MAILTO:ann@corp.example\r"
           "ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE;CN=Me:mailto:me@example.com\r"
           "UID:040000008200E00074C5B7101A82E008\rSUMMARY:Quarterly\r  review\r"
           "DTSTART;TZID=W. Europe Standard Time:20240701T100000\r"
           "DTEND;TZID=W. Europe Standard Time:20240701T110000\r"
           "SEQUENCE:" + std::to_string(seq) + "\rDTSTAMP:" + stamp + "\r" +
           (status.empty() ? "" : "STATUS:" + status + "\r") + "END:VEVENT\rEND:VCALENDAR\r";
  };
  auto ingest = [&](const std::string& text, const std::string& email_id) {
    ical::ParseResult parsed = ical::Parse(text);
    EXPECT_OK(parsed.err);
    const ical::Event& e = parsed.calendar->Events.at(0);
    auto self = e.SelfAttendee({"me@example.com"});
    return UpsertCalendarEvents(db(), {CalendarEventFromICal(e, account_, self ? self->PartStat : "", email_id)});
  };
  const std::string uid = "040000008200E00074C5B7101A82E008";
  ASSERT_OK(ingest(object("REQUEST", 0, "20240620T120000Z", ""), "m1"));
  CalendarEvent row = Get(uid);
  EXPECT_EQ(row.StartUTC, std::optional<std::string>("2024-07-01T08:00:00Z"));
  EXPECT_EQ(row.StartTZID, "W. Europe Standard Time");
  EXPECT_EQ(row.Summary, "Quarterly review");
  EXPECT_EQ(row.OrganizerName, "Lee, Ann: Sales");
  EXPECT_EQ(row.MyPartStat, "NEEDS-ACTION");
  // 08:00Z lies in the viewer's 1 July in Berlin (10:00) and in Los
  // Angeles (01:00).
  for (const char* zone : {"Europe/Berlin", "America/Los_Angeles"}) {
    tz::Zone z = *tz::Load(zone);
    auto day = [&](const char* wall) {
      return FormatCalendarTime(z.FromLocal(tz::LocalSeconds(std::chrono::seconds(
          std::chrono::floor<std::chrono::seconds>(ParseRFC3339(std::string(wall) + "Z")->time_since_epoch())))));
    };
    CalendarWindow w{day("2024-07-01T00:00:00"), day("2024-07-02T00:00:00"), z};
    EXPECT_EQ(UIDs(ListCalendarEventsBetween(db(), Mine(), w, false, 0)), std::vector<std::string>{uid})
        << zone;
  }

  // The user accepts; the same invitation arrives again and keeps it.
  ASSERT_OK(SetCalendarMyPartStat(db(), account_, uid, "", "ACCEPTED"));
  CalendarReply self;
  self.AccountID = account_;
  self.ICalUID = uid;
  self.AttendeeEmail = "me@example.com";
  self.PartStat = "ACCEPTED";
  self.IsSelf = true;
  ASSERT_OK(UpsertCalendarReplies(db(), {self}));
  ASSERT_OK(ingest(object("REQUEST", 0, "20240620T120000Z", ""), "m1"));
  EXPECT_EQ(Get(uid).MyPartStat, "ACCEPTED");

  // A cancellation at the same SEQUENCE with a newer stamp cancels; a copy
  // of the request that arrives later does not undo it.
  EXPECT_EQ(*ingest(object("CANCEL", 0, "20240621T080000Z", "CANCELLED"), "m2"), 1);
  EXPECT_TRUE(Get(uid).Cancelled);
  ASSERT_OK(ingest(object("REQUEST", 0, "20240622T080000Z", ""), "m3"));
  EXPECT_TRUE(Get(uid).Cancelled);
  // The organiser's next SEQUENCE restores the event.
  ASSERT_OK(ingest(object("REQUEST", 1, "20240623T080000Z", ""), "m4"));
  EXPECT_FALSE(Get(uid).Cancelled);
  EXPECT_EQ(Get(uid).SourceEmailID, std::optional<std::string>("m4"));
}

}  // namespace
}  // namespace kestiva::db

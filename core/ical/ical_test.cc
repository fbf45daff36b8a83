/*
 * Checks the iCalendar reader from whole objects down to single values. Small helpers wrap a few
 * property lines into a complete object, parse it and hand back its one event, so a test states
 * just the lines it is about. Line splitting, moments, zone names and durations are also called
 * directly where a table of inputs is clearer than full objects. Table rows carry their input or a
 * name into the failure message. The tests keep no state between them and may run in any order.
 */
#include "core/ical/ical.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/ical/internal.h"

namespace kestiva::ical {
namespace {

// The body must end with its own newline; otherwise END:VCALENDAR would be glued to the last
// property and the object would count as never closed.
std::string Obj(const std::string& body) { return "BEGIN:VCALENDAR\nVERSION:2.0\n" + body + "END:VCALENDAR\n"; }

// Parses one VEVENT with a fixed UID, because events without a UID are dropped. When there is not
// exactly one event it records a failure and returns an empty Event, so the caller's own checks go
// on without touching a missing calendar.
Event One(const std::string& vevent_body, const std::optional<tz::Zone>& reader = std::nullopt) {
  ParseResult r = Parse(Obj("BEGIN:VEVENT\nUID:u1\n" + vevent_body + "END:VEVENT\n"), reader);
  EXPECT_OK(r.err);
  if (!r.calendar || r.calendar->Events.size() != 1) {
    ADD_FAILURE() << "want one event";
    return {};
  }
  return r.calendar->Events[0];
}

// The dash keeps "no instant was derived" apart from a real instant, since UTC holds some value
// even when HasUTC is false.
std::string UTCText(const Moment& m) { return m.HasUTC ? FormatRFC3339(m.UTC) : "-"; }

// An invitation as Outlook writes it: byte-order mark, CR-only line ends,
// a Windows zone name, a folded description, a CN holding a comma and a
// colon inside quotes, and an alarm whose DESCRIPTION must not leak.
TEST(Parse, OutlookShapedInvitation) {
  // The byte-order mark is a literal of its own: a hex escape takes in all hex digits that follow,
  // so joined to BEGIN it would swallow the B and the E.
  std::string text =
      "\xEF\xBB\xBF"
      "BEGIN:VCALENDAR\r"
      "METHOD:request\r"
      "PRODID:Microsoft Exchange Server 2010\r"
      "VERSION:2.0\r"
      "BEGIN:VTIMEZONE\r"
      "TZID:W. Europe Standard Time\r"
      "BEGIN:STANDARD\rDTSTART:16010101T030000\rTZOFFSETFROM:+0200\rTZOFFSETTO:+0100\r"
      "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=10\rEND:STANDARD\r"
      "END:VTIMEZONE\r"
      "BEGIN:VEVENT\r"
      "ORGANIZER;CN=\"Lee, Ann: Sales\":MAILTO:Ann.Lee@Corp.example\r"
      "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE;CN=\"Roe, Sam\":mailto:sam@x.example\r"
      "ATTENDEE;CN=Room;PARTSTAT=accepted;PARTSTAT=DECLINED:urn:uuid:1234\r"
      "DESCRIPTION;LANGUAGE=en-US:Agenda:\\n1. budget\\, plan\r"
      "  and more\r"
      "UID:040000008200E00074C5B7101A82E008\r"
      "SUMMARY;LANGUAGE=en-US:Quarterly review\r"
      "DTSTART;TZID=W. Europe Standard Time:20240701T100000\r"
      "DTEND;TZID=W. Europe Standard Time:20240701T110000\r"
      "SEQUENCE:0\r"
      "DTSTAMP:20240620T120000Z\r"
      "BEGIN:VALARM\rACTION:DISPLAY\rDESCRIPTION:REMINDER\rTRIGGER;RELATED=START:-PT15M\rEND:VALARM\r"
      "END:VEVENT\r"
      "END:VCALENDAR\r";
  ParseResult r = Parse(text);
  ASSERT_OK(r.err);
  ASSERT_TRUE(r.calendar);
  EXPECT_EQ(r.calendar->Method, "REQUEST");
  EXPECT_EQ(r.calendar->ProdID, "Microsoft Exchange Server 2010");
  ASSERT_EQ(r.calendar->Events.size(), 1u);
  const Event& e = r.calendar->Events[0];
  EXPECT_EQ(e.Method, "REQUEST");
  // The scheme is removed whatever its letter case, and the address is lowered, so that later
  // comparisons by address match.
  EXPECT_EQ(e.OrganizerEmail, "ann.lee@corp.example");
  EXPECT_EQ(e.OrganizerName, "Lee, Ann: Sales");
  ASSERT_EQ(e.Attendees.size(), 1u);  // the urn:uuid attendee has no address
  EXPECT_EQ(e.Attendees[0].Email, "sam@x.example");
  EXPECT_EQ(e.Attendees[0].Name, "Roe, Sam");
  EXPECT_EQ(e.Attendees[0].Role, "REQ-PARTICIPANT");
  EXPECT_TRUE(e.Attendees[0].RSVP);
  // The fold removes the line end and one space; the second space of the continuation stays and
  // separates "plan" from "and". The escaped newline and comma are decoded, and the alarm's
  // REMINDER has not replaced the text.
  EXPECT_EQ(e.Description, "Agenda:\n1. budget, plan and more");
  EXPECT_EQ(e.Start.Kind, "zoned");
  EXPECT_EQ(e.Start.Local, "2024-07-01T10:00:00");
  // Berlin is two hours ahead of UTC in July, so 10:00 becomes 08:00. The winter offset would give
  // 09:00.
  EXPECT_EQ(UTCText(e.Start), "2024-07-01T08:00:00Z");
  EXPECT_EQ(UTCText(e.End), "2024-07-01T09:00:00Z");
  // No warning shows that the Windows zone name was resolved and that both times gave an instant
  // in the right order.
  EXPECT_TRUE(e.Warnings.empty());
  auto self = e.SelfAttendee({"sam@x.example"});
  ASSERT_TRUE(self);
  EXPECT_EQ(self->PartStat, "NEEDS-ACTION");
  EXPECT_FALSE(e.SelfAttendee({"other@x.example"}));
}

TEST(Parse, LinesParametersAndText) {
  // A tab continues a line without the tab; an empty line between does
  // not break the fold.
  EXPECT_EQ(One("SUMMARY:Team\n\n\t sync\n").Summary, "Team sync");
  // Escaped comma and newline are decoded, while an unknown escape and a lone backslash at the end
  // of the value stay as written.
  EXPECT_EQ(One("SUMMARY:a\\,b\\nc\\x\\\n").Summary, "a,b\nc\\x\\");
  // Eight attendees, of which four are kept. Addresses holding a comma, a space, an escaped line
  // break or a semicolon are dropped, since such text could pass for more than one address or for
  // another property once written out.
  Event e = One(
      "ATTENDEE;PARTSTAT=TENTATIVE;PARTSTAT=DECLINED:mailto:a@x.example\n"
      "ATTENDEE;PARTSTAT=accepted:MAILTO:B@X.example\n"
      "ATTENDEE:Bob <Bob@X.example>\n"
      "ATTENDEE:mailto:c,d@x.example\n"
      "ATTENDEE:mailto:e f@x.example\n"
      "ATTENDEE:mailto:evil@x.example\\nBCC:all@x.example\n"
      "ATTENDEE:mailto:semi;x@x.example\n"
      "ATTENDEE;CN=\"\":mailto:plain@x.example\n"
      "METHOD:CANCEL\n");
  ASSERT_EQ(e.Attendees.size(), 4u);
  // When a parameter is repeated the first value counts: TENTATIVE, not DECLINED.
  EXPECT_EQ(e.Attendees[0].PartStat, "TENTATIVE");
  EXPECT_EQ(e.Attendees[1].PartStat, "ACCEPTED");
  EXPECT_EQ(e.Attendees[1].Email, "b@x.example");
  EXPECT_EQ(e.Attendees[2].Email, "bob@x.example");
  // An attendee without PARTSTAT gets this default instead of an empty state.
  EXPECT_EQ(e.Attendees[2].PartStat, "NEEDS-ACTION");
  EXPECT_EQ(e.Attendees[3].Email, "plain@x.example");
  EXPECT_EQ(e.Method, "");  // METHOD inside a VEVENT is ignored

  Event dates = One(
      "RDATE;VALUE=date;TZID=Europe/Berlin:20240105\n"
      "RDATE: 20240106 \n"
      "EXDATE;TZID=Europe/Berlin:20240105T100000,20240112T100000\n"
      "EXDATE:\n");
  // Parameters are written back in a fixed order with VALUE in upper case, and the value is
  // trimmed. A line without parameters yields the bare value.
  EXPECT_EQ(dates.RDates, (std::vector<std::string>{"VALUE=DATE;TZID=Europe/Berlin:20240105", "20240106"}));
  // A comma list stays one entry together with its TZID, which applies to both dates in it. The
  // blank EXDATE adds nothing.
  EXPECT_EQ(dates.ExDates, (std::vector<std::string>{"TZID=Europe/Berlin:20240105T100000,20240112T100000"}));

  EXPECT_EQ(One("SEQUENCE:-1\n").Sequence, 0);
  EXPECT_EQ(One("SEQUENCE:abc\n").Sequence, 0);
  // An unreadable later line does not reset the number already read.
  EXPECT_EQ(One("SEQUENCE:3\nSEQUENCE:oops\n").Sequence, 3);
  // Beyond 64 bits is unreadable, never wrapped.
  EXPECT_EQ(One("SEQUENCE:99999999999999999999\n").Sequence, 0);
  EXPECT_EQ(One("SEQUENCE:9223372036854775807\n").Sequence, 9223372036854775807);

  // Texts are cut to their limits on a character boundary.
  std::string long_summary(4095, 'x');
  // The two-byte character takes up bytes 4096 and 4097. A cut between them would leave half a
  // character, so the text must end at 4095.
  long_summary += "\xC3\xA9tail";
  EXPECT_EQ(One("SUMMARY:" + long_summary + "\n").Summary, std::string(4095, 'x'));
  Event rec = One("RECURRENCE-ID;RANGE=thisandfuture;TZID=X:20240105T100000 \n");
  // The zone parameter is not part of the identifier, and the trailing space is gone.
  EXPECT_EQ(rec.RecurrenceID, "20240105T100000");
  EXPECT_EQ(rec.RecurrenceRange, "THISANDFUTURE");
}

TEST(Parse, ComponentWalkAndItsErrors) {
  struct Case {
    const char* name;
    std::string text;
    // Null means the parse must succeed. Otherwise the error is matched with Is and not by its
    // text, because a message can carry details such as a size.
    const Error* err;
    size_t events;
    std::vector<std::string> calendar_warnings;
  };
  std::string vevent = "BEGIN:VEVENT\nUID:a\nDTSTART:20240105T100000Z\nEND:VEVENT\n";
  std::string no_uid = "BEGIN:VEVENT\nSUMMARY:x\nEND:VEVENT\n";
  std::string many;
  // One event more than the 500 that are kept, each with its own UID so that none is dropped for
  // another reason.
  for (int i = 0; i < 501; ++i) many += "BEGIN:VEVENT\nUID:e" + std::to_string(i) + "\nEND:VEVENT\n";
  const Case cases[] = {
      {"plain", Obj(vevent), nullptr, 1, {}},
      {"no VCALENDAR", vevent, &kErrNotICalendar, 0, {}},
      {"empty", "\n\n", &kErrNotICalendar, 0, {}},
      {"never closed", "BEGIN:VCALENDAR\n" + vevent, nullptr, 1, {"truncated: VCALENDAR never closed"}},
      {"event never closed", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:a\n", nullptr, 1,
       {"truncated: VCALENDAR,VEVENT never closed"}},
      {"only events without UID", Obj(no_uid + no_uid), &kErrNoVEvent, 0, {"dropped 2 VEVENT(s) with no UID"}},
      {"the 501st event is ignored", Obj(many), nullptr, 500, {}},
      {"a VTODO is skipped", Obj("BEGIN:VTODO\nUID:t\nEND:VTODO\n" + vevent), nullptr, 1, {}},
  };
  for (const Case& c : cases) {
    ParseResult r = Parse(c.text);
    if (c.err) {
      EXPECT_TRUE(Is(r.err, *c.err)) << c.name << ": " << r.err.Message();
    } else {
      EXPECT_OK(r.err) << c.name;
    }
    size_t events = r.calendar ? r.calendar->Events.size() : 0;
    EXPECT_EQ(events, c.events) << c.name;
    // The expected warnings are compared when a calendar came back; a failed parse need not return
    // one.
    if (r.calendar) {
      EXPECT_EQ(r.calendar->Warnings, c.calendar_warnings) << c.name;
    }
  }
  ParseResult open = Parse("BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:a\n");
  // The event carries its own warning besides the calendar's, so code that sees just the event
  // still learns that it was cut off.
  EXPECT_EQ(open.calendar->Events[0].Warnings, std::vector<std::string>{"truncated: VEVENT never closed"});

  // END:VEVENT while the alarm is open closes the event and both.
  ParseResult alarm = Parse(Obj("BEGIN:VEVENT\nUID:a\nDESCRIPTION:mine\nBEGIN:VALARM\nDESCRIPTION:alarm\n"
                                "END:VEVENT\nSUMMARY:outside\n"));
  ASSERT_OK(alarm.err);
  EXPECT_EQ(alarm.calendar->Events[0].Description, "mine");
  // SUMMARY comes after the event has been closed, so it must not be written into it.
  EXPECT_EQ(alarm.calendar->Events[0].Summary, "");

  // One byte more than 1 MiB (1,048,576). The size alone decides here: the text is no calendar
  // either, yet the error is about the size.
  std::string big(1048577, 'x');
  ParseResult too_large = Parse(big);
  EXPECT_TRUE(Is(too_large.err, kErrTooLarge));
  EXPECT_EQ(too_large.err.Message(), "ical: object too large: 1048577 bytes");
  EXPECT_FALSE(too_large.calendar);
}

TEST(Moments, ValuesKindsAndZones) {
  struct Case {
    std::string params;  // ";VALUE=DATE" and the like
    std::string value;
    const char* kind;
    const char* local;
    const char* utc;
    bool tz_known;
  };
  auto ny = tz::Load("America/New_York");
  ASSERT_OK(ny);
  // The rows pin the precedence of the forms. VALUE=DATE drops a time that follows, a trailing Z
  // overrides TZID, and seconds may be missing without a Z. An unknown zone keeps its kind and
  // wall clock but has no instant, while an impossible date, hour 25 or the year 1500 gives an
  // empty moment.
  const Case cases[] = {
      {";VALUE=DATE", "20240105", "date", "2024-01-05", "2024-01-05T00:00:00Z", true},
      {"", "20240105", "date", "2024-01-05", "2024-01-05T00:00:00Z", true},
      {";VALUE=DATE", "20240105T100000", "date", "2024-01-05", "2024-01-05T00:00:00Z", true},
      {"", "20240230", "", "", "-", false},
      {"", "20240105T100000z", "utc", "2024-01-05T10:00:00", "2024-01-05T10:00:00Z", true},
      {";TZID=Europe/Berlin", "20240105T100000Z", "utc", "2024-01-05T10:00:00", "2024-01-05T10:00:00Z", true},
      {"", "20240105T1000", "floating", "2024-01-05T10:00:00", "2024-01-05T10:00:00Z", true},
      {";TZID=Europe/Berlin", "20240701T100000", "zoned", "2024-07-01T10:00:00", "2024-07-01T08:00:00Z", true},
      {";TZID=Nowhere/Special", "20240701T100000", "zoned", "2024-07-01T10:00:00", "-", false},
      {";TZID=\"W.  europe standard TIME\"", "20240701T100000", "zoned", "2024-07-01T10:00:00",
       "2024-07-01T08:00:00Z", true},
      {"", "20240105T250000", "", "", "-", false},
      {"", "15000105T100000Z", "", "", "-", false},
  };
  for (const Case& c : cases) {
    std::string text = "DTSTART" + c.params + ":" + c.value;  // the line's views point into it
    auto line = parseLine(text);
    ASSERT_TRUE(line);
    Moment m = parseMoment("DTSTART", line->params, line->value, std::nullopt);
    EXPECT_EQ(m.Kind, c.kind) << c.params << c.value;
    EXPECT_EQ(m.Local, c.local) << c.params << c.value;
    EXPECT_EQ(UTCText(m), c.utc) << c.params << c.value;
    EXPECT_EQ(m.TZKnown, c.tz_known) << c.params << c.value;
  }
  // A time without a zone is read in the reader's zone: 10:00 in New York in January, five hours
  // behind UTC, is 15:00Z.
  Moment floating = parseMoment("DTSTART", Params{}, "20240105T100000", *ny);
  EXPECT_EQ(UTCText(floating), "2024-01-05T15:00:00Z");

  struct Zone {
    const char* tzid;
    const char* want;  // zone name; "" when not found
    // Zero skips the offset check. It also marks zones whose offset is no whole hour and so does
    // not fit this field.
    int offset_hours_jan;
  };
  // The rows follow the fallbacks of LoadLocation: plain names, Windows names, the last two parts
  // of a longer path, then an offset found in the text. Two quotes mean UTC while an empty string
  // is not found. UTC+15 exceeds the 14-hour limit, and 75 is no valid minute count.
  const Zone zones[] = {
      {"Europe/Berlin", "Europe/Berlin", 1},
      {"W. Europe Standard Time", "Europe/Berlin", 1},
      {"/vendor/tz/2005/America/New_York", "America/New_York", -5},
      {"/America/New_York", "America/New_York", -5},
      {"(UTC+05:30) Chennai, Kolkata, Mumbai, New Delhi", "(UTC+05:30) Chennai, Kolkata, Mumbai, New Delhi", 0},
      {"GMT+0530", "GMT+0530", 0},
      {"zulu", "UTC", 0},
      {"\"\"", "UTC", 0},
      {"UTC+00:00", "UTC", 0},
      {"Mountain Standard Time (Mexico)", "America/Mazatlan", -7},
      {"India Standard Time", "Asia/Calcutta", 0},
      {"UTC-11", "Etc/GMT+11", -11},
      {"UTC+15", "", 0},
      {"UTC+05:75", "", 0},
      {"Customized Time Zone", "", 0},
      {"../../etc/passwd", "", 0},
      {"", "", 0},
  };
  TimePoint jan = *ParseRFC3339("2024-01-15T12:00:00Z");
  for (const Zone& z : zones) {
    auto got = LoadLocation(z.tzid);
    if (std::string(z.want).empty()) {
      EXPECT_FALSE(got) << z.tzid;
      continue;
    }
    ASSERT_TRUE(got) << z.tzid;
    EXPECT_EQ(got->Name(), z.want) << z.tzid;
    if (z.offset_hours_jan) {
      EXPECT_EQ(got->OffsetAt(jan), std::chrono::hours(z.offset_hours_jan)) << z.tzid;
    }
  }
  // 330 minutes is +05:30, which the whole-hour column above cannot express.
  EXPECT_EQ(LoadLocation("GMT+0530")->OffsetAt(jan), std::chrono::minutes(330));
  // Pins the size of the table, so a row lost or added by accident shows up here.
  EXPECT_EQ(WindowsZoneRows().size(), 139u);
}

TEST(Moments, DurationsAndFinishing) {
  using std::chrono::hours;
  using std::chrono::minutes;
  EXPECT_EQ(ParseDuration("PT1H30M"), Duration(minutes(90)));
  EXPECT_EQ(ParseDuration("p1w"), Duration(hours(168)));
  EXPECT_EQ(ParseDuration("-P1D"), Duration(-hours(24)));
  // A T with nothing after it is accepted once some amount has been read; "PT" alone is refused
  // below.
  EXPECT_EQ(ParseDuration("P1DT"), Duration(hours(24)));
  // A repeated unit adds up instead of replacing the first.
  EXPECT_EQ(ParseDuration("PT1M1M"), Duration(minutes(2)));
  // The others lack an amount, a unit or the leading P, put a unit on the wrong side of the T,
  // repeat the T, or use eleven digits where ten are the limit.
  for (const char* bad : {"P", "PT", "P1H", "PT1D", "P1", "1D", "P12345678901D", "", "PT1HT", "P9999999999W"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;  // the last overflows 64 bits of nanoseconds
  }

  struct Case {
    std::string props;
    const char* end_local;
    const char* end_utc;
    std::vector<std::string> warnings;
  };
  // Without DTEND and DURATION a date lasts one day and a timed event ends when it starts. In the
  // row with the unknown zone the end is not clamped, because a start without an instant cannot be
  // compared.
  const Case cases[] = {
      {"DTSTART;VALUE=DATE:20240105\n", "2024-01-06", "2024-01-06T00:00:00Z", {}},
      {"DTSTART;TZID=Europe/Berlin:20240105T100000\n", "2024-01-05T10:00:00", "2024-01-05T09:00:00Z", {}},
      {"DTSTART:20240105T100000Z\nDURATION:PT1H30M\n", "2024-01-05T11:30:00", "2024-01-05T11:30:00Z", {}},
      {"DTSTART:20240105T100000Z\nDURATION:P1X\n", "2024-01-05T10:00:00", "2024-01-05T10:00:00Z",
       {"unparseable DURATION \"P1X\""}},
      {"DTSTART:20240105T100000Z\nDTEND:20240105T090000Z\n", "2024-01-05T10:00:00", "2024-01-05T10:00:00Z",
       {"DTEND precedes DTSTART; end clamped to start"}},
      {"DTSTART;TZID=Nowhere/Special:20240105T100000\nDTEND:20240105T090000Z\n", "2024-01-05T09:00:00",
       "2024-01-05T09:00:00Z",
       {"unknown TZID \"Nowhere/Special\": no instant derived for DTSTART"}},
      // Elapsed time across the change: the wall clock moves one hour more.
      {"DTSTART;TZID=Europe/Berlin:20240330T100000\nDURATION:PT24H\n", "2024-03-31T11:00:00",
       "2024-03-31T09:00:00Z", {}},
      // 230 years: a valid duration whose end no instant holds.
      {"DTSTART:20240105T100000Z\nDURATION:P11999W\n", "2024-01-05T10:00:00", "2024-01-05T10:00:00Z", {}},
  };
  for (const Case& c : cases) {
    Event e = One(c.props);
    EXPECT_EQ(e.End.Local, c.end_local) << c.props;
    EXPECT_EQ(UTCText(e.End), c.end_utc) << c.props;
    // Compares the whole list, so an unexpected extra warning fails as well.
    EXPECT_EQ(e.Warnings, c.warnings) << c.props;
  }
}

// A TZID that no name resolves takes the offsets of the object's own
// VTIMEZONE, summer and winter.
TEST(Moments, CustomZoneFromTheObject) {
  // The rules put the change to +0200 on the last Sunday of March and the change back on the last
  // Sunday of October. The onsets lie in 1601, before the earliest instant InstantOf accepts, so
  // they have to be handled as plain wall-clock seconds.
  std::string zone =
      "BEGIN:VTIMEZONE\nTZID:Customized Time Zone\n"
      "BEGIN:STANDARD\nDTSTART:16010101T030000\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0100\n"
      "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\nEND:STANDARD\n"
      "BEGIN:DAYLIGHT\nDTSTART:16010101T020000\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\n"
      "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\nEND:DAYLIGHT\nEND:VTIMEZONE\n";
  auto parse = [&](const char* when) {
    ParseResult r = Parse(Obj(zone + "BEGIN:VEVENT\nUID:c\nDTSTART;TZID=Customized Time Zone:" + std::string(when) +
                              "\nEND:VEVENT\n"));
    EXPECT_OK(r.err);
    return r.calendar->Events.at(0);
  };
  // One date on each side of the changes: 10:00 less two hours is 08:00Z in July, and 10:00 less
  // one hour is 09:00Z in January. A fixed offset would fail one of them.
  Event summer = parse("20240701T100000"), winter = parse("20240115T100000");
  EXPECT_EQ(UTCText(summer.Start), "2024-07-01T08:00:00Z");
  EXPECT_EQ(UTCText(winter.Start), "2024-01-15T09:00:00Z");
  EXPECT_TRUE(summer.Start.TZKnown);
  EXPECT_TRUE(summer.Warnings.empty());
  // A zone the object does not define stays unknown, with its warning.
  ParseResult other = Parse(Obj(zone + "BEGIN:VEVENT\nUID:d\nDTSTART;TZID=Other:20240701T100000\nEND:VEVENT\n"));
  // The TZIDs must match; a VTIMEZONE under another name is not borrowed.
  EXPECT_FALSE(other.calendar->Events[0].Start.TZKnown);
  EXPECT_EQ(other.calendar->Events[0].Warnings.size(), 1u);
}

}  // namespace
}  // namespace kestiva::ical

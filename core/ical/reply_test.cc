/*
 * Checks the text BuildReply produces and the line helpers beside it, first against exact lines
 * and then through two parsers. Most cases start from the valid input of Base(), change a field or
 * a few, and look for whole lines in the reply, so a failure points at that change. Refusals are
 * compared by full message and by the error they must match. The last test sends a reply with line
 * breaks in its names through this project's Parse and through a Python process, which needs the
 * icalendar module.
 */
#include "core/ical/reply.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/ical/ical.h"
#include "core/ical/python_peer_test.h"

namespace kestiva::ical {
namespace {

// Dereferences the parse result unchecked, so pass only literals that are valid RFC 3339.
TimePoint T(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

// A valid input whose fields are not yet in output form: the UID has outer spaces, one address
// sits inside a display name, the other has a mailto: prefix, and the answer is "accept". Each
// test that starts here therefore also runs through the normalising steps.
ReplyInput Base() {
  ReplyInput in;
  in.UID = " uid-1@corp.example ";
  in.Sequence = 2;
  // The offset matters: 03:04:05 at +01:00 is 02:04:05 UTC, which WritesTheReply expects as
  // 20240102T020405Z.
  in.DTStamp = T("2024-01-02T03:04:05+01:00");
  in.OrganizerEmail = "Ann Lee <Ann@Corp.example>";
  in.OrganizerName = "Ann Lee";
  in.AttendeeEmail = "mailto:Sam@X.example";
  in.AttendeeName = "Sam";
  in.PartStat = "accept";
  in.Summary = "Team sync";
  in.Start = T("2024-01-05T10:00:00Z");
  in.End = T("2024-01-05T11:00:00Z");
  return in;
}

// Splits at CR LF without unfolding, so a folded line comes back as several entries and each
// continuation keeps its leading space. Empty text gives no entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_NE(end, std::string::npos) << "every line ends in CR LF";
    // Leaving here drops the unterminated tail. Without it npos + 2 would wrap to 1 and the loop
    // would start over from there without end.
    if (end == std::string::npos) break;
    out.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

// Comparing the full list fixes the order of the lines as well as their content, and fails on any
// extra line. The longest, ATTENDEE, is 72 octets, so nothing here is folded.
TEST(BuildReply, WritesTheReply) {
  auto got = BuildReply(Base());
  ASSERT_OK(got);
  EXPECT_EQ(Lines(*got), (std::vector<std::string>{
                             "BEGIN:VCALENDAR",
                             "VERSION:2.0",
                             "PRODID:-//Kestiva//Kestiva Calendar//EN",
                             "CALSCALE:GREGORIAN",
                             "METHOD:REPLY",
                             "BEGIN:VEVENT",
                             "UID:uid-1@corp.example",
                             "DTSTAMP:20240102T020405Z",
                             "SEQUENCE:2",
                             "DTSTART:20240105T100000Z",
                             "DTEND:20240105T110000Z",
                             "ORGANIZER;CN=Ann Lee:mailto:ann@corp.example",
                             "ATTENDEE;CUTYPE=INDIVIDUAL;PARTSTAT=ACCEPTED;CN=Sam:mailto:sam@x.example",
                             "SUMMARY:Team sync",
                             "END:VEVENT",
                             "END:VCALENDAR",
                         }));
}

TEST(BuildReply, TimesRecurrenceAndRefusals) {
  struct Case {
    const char* name;
    // Changes one row's copy of Base(); fields it leaves alone keep their valid values.
    std::function<void(ReplyInput&)> edit;
    // Matched against unfolded pieces as Lines returns them, so a wanted line has to fit in 75
    // octets.
    std::vector<std::string> has;     // lines that must be present
    // "DTSTART" rules out both the dated and the timed form, while "DTSTART:" rules out just the
    // timed one.
    std::vector<std::string> lacks;   // line prefixes that must be absent
    // Empty means the reply must be built.
    std::string error;                // whole error text when it fails
  };
  // In the all-day rows Start and End stay set from Base(), so these rows also show that the flag
  // wins: with StartDate "2024-01-05" no DTSTART appears, not even the timed one. Unusable event
  // times are left out and the reply is still built, whereas an unusable occurrence refuses the
  // whole reply, since it is part of what the reply identifies.
  const Case cases[] = {
      {"all day", [](ReplyInput& in) { in.AllDay = true, in.StartDate = "20240105", in.EndDate = "20240106"; },
       {"DTSTART;VALUE=DATE:20240105", "DTEND;VALUE=DATE:20240106"}, {"DTSTART:"}, ""},
      {"all day, end not after start",
       [](ReplyInput& in) { in.AllDay = true, in.StartDate = "20240105", in.EndDate = "20240105"; },
       {"DTSTART;VALUE=DATE:20240105"}, {"DTEND"}, ""},
      {"all day, bad start", [](ReplyInput& in) { in.AllDay = true, in.StartDate = "2024-01-05"; }, {}, {"DTSTART", "DTEND"},
       ""},
      {"end equal to start", [](ReplyInput& in) { in.End = in.Start; }, {"DTSTART:20240105T100000Z"}, {"DTEND"}, ""},
      {"no start", [](ReplyInput& in) { in.Start = {}; }, {}, {"DTSTART", "DTEND"}, ""},
      {"sequence 0", [](ReplyInput& in) { in.Sequence = 0; }, {"SEQUENCE:0"}, {}, ""},
      {"organiser in capitals", [](ReplyInput& in) { in.OrganizerEmail = "MAILTO:Ann@Corp.Example"; },
       {"ORGANIZER;CN=Ann Lee:mailto:ann@corp.example"}, {}, ""},
      {"maybe", [](ReplyInput& in) { in.PartStat = " maybe "; },
       {"ATTENDEE;CUTYPE=INDIVIDUAL;PARTSTAT=TENTATIVE;CN=Sam:mailto:sam@x.example"}, {}, ""},
      {"date occurrence", [](ReplyInput& in) { in.Recurrence = {"20240105", "", true}; },
       {"RECURRENCE-ID;VALUE=DATE:20240105"}, {}, ""},
      {"zoned occurrence", [](ReplyInput& in) { in.Recurrence = {"20240105T100000", "Europe/Berlin", false}; },
       {"RECURRENCE-ID;TZID=Europe/Berlin:20240105T100000"}, {}, ""},
      {"utc occurrence", [](ReplyInput& in) { in.Recurrence = {"20240105T090000Z", "", false}; },
       {"RECURRENCE-ID:20240105T090000Z"}, {}, ""},
      {"zone name needing quotes", [](ReplyInput& in) { in.Recurrence = {"20240105T100000", "Zone; \"odd\"", false}; },
       {"RECURRENCE-ID;TZID=\"Zone; odd\":20240105T100000"}, {}, ""},
      {"blank summary", [](ReplyInput& in) { in.Summary = "  "; }, {}, {"SUMMARY"}, ""},
      {"summary escaped", [](ReplyInput& in) { in.Summary = "a;b\r\nc, d\\"; }, {"SUMMARY:a\\;b\\nc\\, d\\\\"}, {}, ""},
      {"blank UID", [](ReplyInput& in) { in.UID = " "; }, {}, {}, "ical: cannot build REPLY: no UID"},
      {"long UID", [](ReplyInput& in) { in.UID = std::string(4097, 'u'); }, {}, {},
       "ical: cannot build REPLY: UID is 4097 bytes"},
      {"no organiser", [](ReplyInput& in) { in.OrganizerEmail = "urn:uuid:x"; }, {}, {},
       "ical: invitation has no organiser address"},
      {"organiser with a line break", [](ReplyInput& in) { in.OrganizerEmail = "a@x.example\r\nBCC:b@x.example"; }, {},
       {}, "ical: invitation has no organiser address"},
      {"no attendee", [](ReplyInput& in) { in.AttendeeEmail = "Sam"; }, {}, {},
       "ical: cannot build REPLY: no attendee address"},
      {"needs-action", [](ReplyInput& in) { in.PartStat = "needs-action"; }, {}, {},
       "ical: cannot build REPLY: unsupported PARTSTAT \"needs-action\""},
      {"negative sequence", [](ReplyInput& in) { in.Sequence = -1; }, {}, {},
       "ical: cannot build REPLY: negative SEQUENCE -1"},
      {"no stamp", [](ReplyInput& in) { in.DTStamp = {}; }, {}, {}, "ical: cannot build REPLY: no DTSTAMP"},
      {"date with zone", [](ReplyInput& in) { in.Recurrence = {"20240105", "Europe/Berlin", true}; }, {}, {},
       "ical: cannot build REPLY: RECURRENCE-ID date carries TZID \"Europe/Berlin\""},
      {"date flag on a stamp", [](ReplyInput& in) { in.Recurrence = {"20240105T100000", "", true}; }, {}, {},
       "ical: cannot build REPLY: RECURRENCE-ID \"20240105T100000\" is not a date"},
      {"date without the flag", [](ReplyInput& in) { in.Recurrence = {"20240105", "", false}; }, {}, {},
       "ical: cannot build REPLY: RECURRENCE-ID \"20240105\" looks like a date but Date is false"},
      {"utc with zone", [](ReplyInput& in) { in.Recurrence = {"20240105T090000Z", "UTC", false}; }, {}, {},
       "ical: cannot build REPLY: RECURRENCE-ID is UTC but carries TZID \"UTC\""},
      {"bad utc stamp", [](ReplyInput& in) { in.Recurrence = {"2024-01-05Z", "", false}; }, {}, {},
       "ical: cannot build REPLY: RECURRENCE-ID \"2024-01-05Z\" is not a timestamp"},
      {"lower-case z", [](ReplyInput& in) { in.Recurrence = {"20240105T090000z", "", false}; }, {}, {},
       "ical: cannot build REPLY: RECURRENCE-ID \"20240105T090000z\" is not a recognised value"},
      {"floating stamp", [](ReplyInput& in) { in.Recurrence = {"20240105T100000", "", false}; }, {}, {},
       "ical: cannot build REPLY: RECURRENCE-ID \"20240105T100000\" has no zone"},
  };
  for (const Case& c : cases) {
    // A fresh input for each row keeps one edit from reaching the next.
    ReplyInput in = Base();
    c.edit(in);
    auto got = BuildReply(in);
    if (!c.error.empty()) {
      // The next checks read the error, so this must be an ASSERT; when it fires, the remaining
      // rows are not run.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      // The missing organiser has an error of its own with a fixed message. The other refusals add
      // a detail to theirs, such as ": no UID", and must still match kErrCannotBuildReply through
      // Is.
      bool organiser = c.error == kErrNoOrganizer.Message();
      EXPECT_TRUE(Is(got.error(), organiser ? kErrNoOrganizer : kErrCannotBuildReply)) << c.name;
      continue;
    }
    ASSERT_OK(got) << c.name;
    std::vector<std::string> lines = Lines(*got);
    for (const std::string& want : c.has) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << c.name << ": " << want << "\n" << *got;
    }
    for (const std::string& prefix : c.lacks) {
      // With a start position of 0, rfind can match at the beginning only, so a result of 0 means
      // the line starts with the prefix.
      for (const std::string& l : lines) EXPECT_NE(l.rfind(prefix, 0), 0u) << c.name << ": " << l;
    }
  }
}

TEST(BuildReply, NamesAndFolding) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A comma or colon brings quotes around the value. A double quote is dropped, a line break
  // becomes a space, other control characters vanish and an invalid byte turns into U+FFFD. The
  // cut is at 256 characters before quoting: "a:" leaves room for 254 of the 300 b's.
  const Case names[] = {
      {"Lee, Ann", "\"Lee, Ann\""},
      {"Ann \"The\" Lee", "Ann The Lee"},
      {"Ann\nLee", "Ann Lee"},
      {"Ann\x01\x7FLee", "AnnLee"},
      {"  ", ""},
      // Still quoted when the colon was cut off.
      {std::string(300, 'a') + ":", "\"" + std::string(256, 'a') + "\""},
      {"a:" + std::string(300, 'b'), "\"a:" + std::string(254, 'b') + "\""},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : names) {
    EXPECT_EQ(paramValue(c.in), c.want) << c.in.substr(0, 20);
  }
  // The CR LF does not count towards the 75 octets, so a line of exactly 75 stays whole; one octet
  // more starts a continuation with a single space.
  EXPECT_EQ(foldLine(std::string(75, 'x')), std::string(75, 'x') + "\r\n");
  EXPECT_EQ(foldLine(std::string(76, 'x')), std::string(75, 'x') + "\r\n x\r\n");
  // A character straddling octet 75 starts the continuation instead.
  std::string straddle = std::string(74, 'x') + "\xE2\x82\xAC" + "yz";
  // The three-octet character would fill octets 75 to 77, so the first line stops at 74.
  EXPECT_EQ(foldLine(straddle), std::string(74, 'x') + "\r\n \xE2\x82\xACyz\r\n");
  std::string long_line = std::string(200, 'q');
  // Lines keeps the leading space of a continuation, so that space counts towards the limit too.
  for (const std::string& l : Lines(foldLine(long_line))) EXPECT_LE(l.size(), 75u);

  // The summary is trimmed, and a blank one leaves the verb alone. Lower-case "accepted" gets no
  // verb, so callers should pass the form NormalisePartStat returns, which itself takes input such
  // as "Yes".
  EXPECT_EQ(ReplySummary("TENTATIVE", " Team sync "), "Tentatively accepted: Team sync");
  EXPECT_EQ(ReplySummary("ACCEPTED", "  "), "Accepted");
  EXPECT_EQ(ReplySummary("accepted", "Team sync"), "Team sync");
  EXPECT_EQ(NormalisePartStat("Yes"), std::make_pair(std::string("ACCEPTED"), true));
  EXPECT_EQ(NormalisePartStat("DELEGATED"), std::make_pair(std::string(""), false));
  EXPECT_TRUE(DateRecurrence(" 20240105 "));
  // Seven digits; a date needs eight.
  EXPECT_FALSE(DateRecurrence("2024015"));
  EXPECT_TRUE(FloatingRecurrence("20240105T100000"));
  // The trailing Z makes the stamp UTC, so it no longer depends on a zone.
  EXPECT_FALSE(FloatingRecurrence("20240105T100000Z"));
}

// A reply whose names carry CR, LF and ";" re-parses, with our reader and
// with python3-icalendar, to one event with one attendee, the same UID,
// occurrence and answer, and names that added no line or parameter.
TEST(BuildReply, ReparsesWithOurReaderAndWithIcalendar) {
  ReplyInput in = Base();
  // If the CR LF got through, the rest would read as a second ATTENDEE line and the attendee
  // counts below would be 2.
  in.OrganizerName = "Lee; Ann\r\nATTENDEE:mailto:x@evil.example";
  in.AttendeeName = "Roe, Sam;ROLE=CHAIR\nX";
  // This is 222 octets but 221 characters, as the accented letter takes two octets in UTF-8.
  // Python's len counts characters, hence the 221 at the end of its output. The line is long
  // enough to be folded, so both readers must unfold it.
  in.Summary = std::string(120, 's') + "\xC3\xA9" + std::string(100, 't');
  in.Recurrence = {"20240105T100000", "Europe/Berlin", false};
  in.PartStat = "declined";
  auto text = BuildReply(in);
  ASSERT_OK(text);
  for (const std::string& l : Lines(*text)) EXPECT_LE(l.size(), 75u) << l;

  ParseResult ours = Parse(*text);
  ASSERT_OK(ours.err);
  // Must stop the test on failure, because Events[0] is read next.
  ASSERT_EQ(ours.calendar->Events.size(), 1u);
  const Event& e = ours.calendar->Events[0];
  EXPECT_EQ(ours.calendar->Method, "REPLY");
  EXPECT_EQ(e.UID, "uid-1@corp.example");
  EXPECT_EQ(e.RecurrenceID, "20240105T100000");
  EXPECT_EQ(e.OrganizerEmail, "ann@corp.example");
  // CR and LF each become a space, which is why there are two here and just one in the attendee's
  // name, where the input had a lone LF.
  EXPECT_EQ(e.OrganizerName, "Lee; Ann  ATTENDEE:mailto:x@evil.example");
  ASSERT_EQ(e.Attendees.size(), 1u);
  EXPECT_EQ(e.Attendees[0].Email, "sam@x.example");
  EXPECT_EQ(e.Attendees[0].PartStat, "DECLINED");
  // An empty role shows that ";ROLE=CHAIR" stayed inside the quoted CN value and was not read as a
  // parameter.
  EXPECT_EQ(e.Attendees[0].Role, "");
  EXPECT_EQ(e.Attendees[0].Name, "Roe, Sam;ROLE=CHAIR X");
  // Equality with the input shows that folding is fully undone and no octet of the accented letter
  // was lost.
  EXPECT_EQ(e.Summary, in.Summary);

  // Prints seven lines that are compared word for word below. ATTENDEE comes back as a list only
  // when there are several, so a single one is wrapped before counting. An absent ROLE prints as
  // None.
  const std::string script = R"py(
import sys, icalendar
cal = icalendar.Calendar.from_ical(sys.stdin.buffer.read())
events = [c for c in cal.walk() if c.name == 'VEVENT']
print(len(events))
ev = events[0]
print(ev.get('UID'))
rid = ev.get('RECURRENCE-ID')
print(rid.to_ical().decode(), rid.params.get('TZID'))
att = ev.get('ATTENDEE')
atts = att if isinstance(att, list) else [att]
print(len(atts))
print(str(atts[0]), atts[0].params.get('PARTSTAT'), atts[0].params.get('CN'), atts[0].params.get('ROLE'))
org = ev.get('ORGANIZER')
print(str(org), org.params.get('CN'))
print(len(ev.get('SUMMARY')))
)py";
  // The reply is the script's standard input, read as bytes so that Python does not translate the
  // line endings.
  auto run = RunPython(script, *text);
  ASSERT_OK(run);
  // WEXITSTATUS has meaning only after a normal exit, so WIFEXITED is tested first. The output is
  // shown on failure.
  ASSERT_TRUE(WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0) << run->out;
  EXPECT_EQ(run->out,
            "1\n"
            "uid-1@corp.example\n"
            "20240105T100000 Europe/Berlin\n"
            "1\n"
            "mailto:sam@x.example DECLINED Roe, Sam;ROLE=CHAIR X None\n"
            "mailto:ann@corp.example Lee; Ann  ATTENDEE:mailto:x@evil.example\n"
            "221\n");
}

}  // namespace
}  // namespace kestiva::ical

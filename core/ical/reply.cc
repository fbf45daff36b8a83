// The reply builder; see reply.h.
#include "core/ical/reply.h"

#include <cctype>
#include <cstdio>

#include "core/base/text.h"
#include "core/ical/ical.h"
#include "core/ical/internal.h"

namespace kestiva::ical {

const Error kErrCannotBuildReply = Error::New("ical: cannot build REPLY");
const Error kErrNoOrganizer = Error::New("ical: invitation has no organiser address");

namespace {

// Puts the detail into the text and keeps kErrCannotBuildReply as the cause, so the specific
// message stays tied to the general error.
Error BuildError(const std::string& detail) {
  return Error::WithCause(kErrCannotBuildReply.Message() + ": " + detail, kErrCannotBuildReply);
}

// Checks shape only: exactly n digits, with no test of month or day ranges. The cast is needed
// because isdigit is undefined for negative char values, which UTF-8 bytes can be.
bool allDigits(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The size test comes first, so the index and both substrings stay in range.
bool isLocalStamp(std::string_view s) {
  return s.size() == 15 && allDigits(s.substr(0, 8), 8) && s[8] == 'T' && allDigits(s.substr(9), 6);
}

// Drops fractions of a second, then strips the separators: 2024-01-03T09:00:00Z becomes
// 20240103T090000Z.
std::string formatUTC(TimePoint t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::string r = FormatRFC3339(secs);  // 2006-01-02T15:04:05Z
  std::string out;
  for (char c : r) {
    if (c != '-' && c != ':') out.push_back(c);
  }
  return out;
}

std::string cnParam(std::string_view name) {
  std::string v = paramValue(name);
  return v.empty() ? "" : ";CN=" + v;
}

// The recurrence line, or "" for none.
Result<std::string> recurrenceLine(const RecurrenceRef& r) {
  std::string id(TrimUnicodeSpace(r.ID));
  std::string tzid(TrimUnicodeSpace(r.TZID));
  if (id.empty()) return std::string();
  // The Date flag and the shape of the id must agree, and a mismatch is refused instead of guessed
  // at. Ids that pass hold just digits, T and Z, so they go into the line without escaping.
  if (r.Date) {
    if (!allDigits(id, 8)) return Fail(BuildError("RECURRENCE-ID " + Quote(id) + " is not a date"));
    if (!tzid.empty()) return Fail(BuildError("RECURRENCE-ID date carries TZID " + Quote(tzid)));
    return "RECURRENCE-ID;VALUE=DATE:" + id;
  }
  if (allDigits(id, 8)) return Fail(BuildError("RECURRENCE-ID " + Quote(id) + " looks like a date but Date is false"));
  if (id.back() == 'Z') {
    if (!isLocalStamp(std::string_view(id).substr(0, id.size() - 1))) {
      return Fail(BuildError("RECURRENCE-ID " + Quote(id) + " is not a timestamp"));
    }
    if (!tzid.empty()) return Fail(BuildError("RECURRENCE-ID is UTC but carries TZID " + Quote(tzid)));
    return "RECURRENCE-ID:" + id;
  }
  // A local stamp names an instant only together with a zone, so it needs a TZID, whereas the UTC
  // and date forms must not have one.
  if (isLocalStamp(id)) {
    if (tzid.empty()) return Fail(BuildError("RECURRENCE-ID " + Quote(id) + " has no zone"));
    return "RECURRENCE-ID;TZID=" + paramValue(tzid) + ":" + id;
  }
  return Fail(BuildError("RECURRENCE-ID " + Quote(id) + " is not a recognised value"));
}

}  // namespace

bool RecurrenceRef::IsZero() const { return TrimUnicodeSpace(ID).empty(); }

// The flag is false for any other answer, the empty one included, and BuildReply then refuses to
// build a reply.
std::pair<std::string, bool> NormalisePartStat(std::string_view answer) {
  std::string a = UpperASCII(TrimUnicodeSpace(answer));
  if (a == "YES" || a == "ACCEPT" || a == "ACCEPTED") return {"ACCEPTED", true};
  if (a == "NO" || a == "DECLINE" || a == "DECLINED") return {"DECLINED", true};
  if (a == "MAYBE" || a == "TENTATIVE") return {"TENTATIVE", true};
  return {"", false};
}

// Expects the upper-case values that NormalisePartStat returns; anything else gives an empty verb,
// and ReplySummary then leaves the summary without a prefix.
std::string ReplyVerb(std::string_view partstat) {
  if (partstat == "ACCEPTED") return "Accepted";
  if (partstat == "DECLINED") return "Declined";
  if (partstat == "TENTATIVE") return "Tentatively accepted";
  return "";
}

std::string ReplySummary(std::string_view partstat, std::string_view summary) {
  std::string s(TrimUnicodeSpace(summary));
  std::string verb = ReplyVerb(partstat);
  if (verb.empty()) return s;
  return s.empty() ? verb : verb + ": " + s;
}

bool DateRecurrence(std::string_view id) { return allDigits(TrimUnicodeSpace(id), 8); }

bool FloatingRecurrence(std::string_view id) { return isLocalStamp(TrimUnicodeSpace(id)); }

// Makes text fit for a parameter value. Double quotes are dropped, since such a value cannot
// contain them even when quoted, and line breaks become spaces so that the text cannot start a new
// line. Colon, semicolon and comma make the result quoted: Room "A", east becomes "Room A, east".
std::string paramValue(std::string_view text) {
  std::string_view t = TrimUnicodeSpace(text);
  if (t.empty()) return "";
  std::string out;
  bool marked = false;
  for (size_t i = 0; i < t.size();) {
    size_t len = 1;
    char32_t r = DecodeRune(t, i, &len);
    i += len;
    if (r == '"') continue;
    if (r == '\r' || r == '\n' || r == '\t') {
      out.push_back(' ');
      continue;
    }
    if (r < 0x20 || r == 0x7F) continue;
    if (r == ':' || r == ';' || r == ',') marked = true;
    AppendRune(out, r);
  }
  // The cut comes before the quotes are added, so a long value cannot lose its closing quote.
  std::string cut(TrimUnicodeSpace(CutUTF8(out, 256)));
  if (cut.empty()) return "";
  return marked ? "\"" + cut + "\"" : cut;
}

// CR is dropped and LF becomes a backslash and n, so CRLF turns into one escaped break.
std::string escapeText(std::string_view text) {
  if (text.find_first_of("\\;,\r\n") == std::string_view::npos) return std::string(text);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t r = DecodeRune(text, i, &len);
    i += len;
    switch (r) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        break;
      case ',':
        out += "\\,";
        break;
      case ';':
        out += "\\;";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        AppendRune(out, r);
        break;
    }
  }
  return out;
}

// Splits a line into pieces of at most 75 octets without breaking a UTF-8 character. The leading
// space of a continuation counts, which leaves 74 for content: 200 ASCII octets become pieces of
// 75, 74 and 51.
std::string foldLine(std::string_view line) {
  auto is_cont = [&](size_t i) { return i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80; };
  // The cut at most `max` octets after `from`, moved back so that the octet
  // after it starts a character; `from` itself when none fits.
  auto cut_at = [&](size_t from, size_t max) {
    size_t cut = from + max;
    while (cut > from && is_cont(cut)) --cut;
    return cut;
  };
  if (line.size() <= 75) return std::string(line) + "\r\n";
  std::string out;
  size_t first = cut_at(0, 75);
  // Reached when octets 1 to 75 are all continuation bytes, which valid UTF-8 never contains; the
  // line then goes out unfolded.
  if (first == 0) return std::string(line) + "\r\n";
  out.append(line.substr(0, first)).append("\r\n");
  size_t pos = first;
  while (line.size() - pos >= 75) {
    size_t cut = cut_at(pos, 74);
    if (cut == pos) break;  // no character fits: the rest is one segment
    out.append(" ").append(line.substr(pos, cut - pos)).append("\r\n");
    pos = cut;
  }
  if (pos < line.size()) out.append(" ").append(line.substr(pos)).append("\r\n");
  return out;
}

// All checks, the recurrence line included, run before the first line is emitted, so a failure
// never yields partial text.
Result<std::string> BuildReply(const ReplyInput& in) {
  std::string uid(TrimUnicodeSpace(in.UID));
  if (uid.empty()) return Fail(BuildError("no UID"));
  if (uid.size() > 4096) return Fail(BuildError("UID is " + std::to_string(uid.size()) + " bytes"));
  std::string organizer = Address(in.OrganizerEmail);
  if (organizer.empty()) return Fail(kErrNoOrganizer);
  std::string attendee = Address(in.AttendeeEmail);
  if (attendee.empty()) return Fail(BuildError("no attendee address"));
  auto [partstat, accepted] = NormalisePartStat(in.PartStat);
  if (!accepted) return Fail(BuildError("unsupported PARTSTAT " + Quote(in.PartStat)));
  if (in.Sequence < 0) return Fail(BuildError("negative SEQUENCE " + std::to_string(in.Sequence)));
  // The epoch stands for an unset time, here and for Start below.
  if (in.DTStamp == TimePoint{}) return Fail(BuildError("no DTSTAMP"));
  auto recurrence = recurrenceLine(in.Recurrence);
  if (!recurrence) return Fail(recurrence.error());

  std::string out;
  auto emit = [&](std::string_view line) { out += foldLine(line); };
  emit("BEGIN:VCALENDAR");
  emit("VERSION:2.0");
  emit("PRODID:" + escapeText(kReplyProdID));
  emit("CALSCALE:GREGORIAN");
  emit("METHOD:REPLY");
  emit("BEGIN:VEVENT");
  emit("UID:" + escapeText(uid));
  emit("DTSTAMP:" + formatUTC(in.DTStamp));
  if (!recurrence->empty()) emit(*recurrence);
  emit("SEQUENCE:" + std::to_string(in.Sequence));
  if (in.AllDay) {
    std::string start(TrimUnicodeSpace(in.StartDate));
    if (allDigits(start, 8)) {
      emit("DTSTART;VALUE=DATE:" + start);
      std::string end(TrimUnicodeSpace(in.EndDate));
      // Both strings are eight digits, so comparing them as text orders them as dates. An end that
      // is not later is left out, and a malformed start drops both lines while the reply is still
      // built.
      if (allDigits(end, 8) && end > start) emit("DTEND;VALUE=DATE:" + end);
    }
  } else if (in.Start != TimePoint{}) {
    emit("DTSTART:" + formatUTC(in.Start));
    if (in.End > in.Start) emit("DTEND:" + formatUTC(in.End));
  }
  emit("ORGANIZER" + cnParam(in.OrganizerName) + ":mailto:" + organizer);
  emit("ATTENDEE;CUTYPE=INDIVIDUAL;PARTSTAT=" + partstat + cnParam(in.AttendeeName) + ":mailto:" + attendee);
  std::string summary(TrimUnicodeSpace(in.Summary));
  // Cutting before escaping keeps the cut from splitting a backslash from the character it
  // escapes.
  if (!summary.empty()) emit("SUMMARY:" + escapeText(CutUTF8(summary, 512)));
  emit("END:VEVENT");
  emit("END:VCALENDAR");
  return out;
}

}  // namespace kestiva::ical

// The iCalendar reader: unfolding, content lines, the component walk and
// the properties of VEVENTs, with the limits that bound hostile input.
#include <algorithm>
#include <cctype>

#include "core/base/text.h"
#include "core/ical/internal.h"

namespace kestiva::ical {

// Parse turns the bytes of an iCalendar object into a Calendar. It joins folded lines, splits each
// into name, parameters and value, and keeps a stack of open components so that a line is handled
// according to the innermost one. Event properties are applied as they arrive, while VTIMEZONE
// definitions are gathered on the side. Work that needs the whole object, such as resolving custom
// zones, copying METHOD and dropping events with no UID, waits until the last line has been read,
// because those lines may come in any order.
const Error kErrTooLarge = Error::New("ical: object too large");
const Error kErrNotICalendar = Error::New("ical: not an iCalendar object");
const Error kErrNoVEvent = Error::New("ical: no VEVENT found");

namespace {

// The one limit whose excess fails the parse. Going past the others cuts a text or ignores the
// surplus.
constexpr size_t kMaxInput = 1048576;
constexpr size_t kMaxLines = 50000;
constexpr size_t kMaxEvents = 500;
constexpr size_t kMaxAttendees = 500;
// For an event's RDATE and EXDATE this counts property lines, not dates: one line with a comma
// list is one entry.
constexpr size_t kMaxDateEntries = 200;
constexpr size_t kMaxText = 4096;
constexpr size_t kMaxName = 256;
constexpr size_t kMaxAddress = 320;
// Zones an object defines for itself: enough for any real invitation.
constexpr size_t kMaxCustomZones = 32;
constexpr size_t kMaxObservances = 16;

}  // namespace

// ---- Text.

std::string truncate(std::string_view s, size_t max_bytes) { return std::string(CutUTF8(s, max_bytes)); }

// Changes the bytes a to z and nothing else, whatever the locale, so UTF-8 sequences pass through
// intact.
std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string_view Trim(std::string_view s) { return TrimUnicodeSpace(s); }

// The whole text must be an optional sign and digits. A lone sign, a space or an overflow gives
// nullopt, so callers trim first.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return std::nullopt;
  int64_t n = 0;
  for (; i < s.size(); ++i) {
    if (!isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    int digit = s[i] - '0';
    // Negative numbers are built downwards: "-53" goes 0, -5, -53. This way the smallest int64_t
    // can be read, which negating a positive total at the end could not do.
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, negative ? -digit : digit, &n)) {
      return std::nullopt;
    }
  }
  return n;
}

std::string unescapeText(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has no partner and is copied as it stands; the length test also
    // keeps s[i + 1] in range.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char n = s[i + 1];
    switch (n) {
      case ',':
      case ';':
        out.push_back(n);
        break;
      case 'n':
      case 'N':
        out.push_back('\n');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        // An unknown escape keeps both characters, so no input text is lost.
        out.push_back('\\');
        out.push_back(n);
        break;
    }
    // Steps over the escaped character too. Otherwise the second of two backslashes would start a
    // new escape, and a following n would become a line break.
    ++i;
  }
  return out;
}

std::string Params::get(std::string_view name) const {
  // An absent parameter and an empty one both give "". The lookup name is uppercased because
  // parseLine stores its keys that way.
  if (!present) return "";
  auto it = values.find(UpperASCII(name));
  return it == values.end() ? "" : it->second;
}

// ---- Content lines.

std::vector<std::string_view> unfold(std::string_view text, std::string& storage) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  storage.clear();
  // The result cannot be longer than the input, so this one reservation covers all the appends
  // below.
  storage.reserve(text.size());
  std::vector<std::pair<size_t, size_t>> spans;  // into storage
  bool open = false;
  size_t open_start = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = pos;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    std::string_view piece = text.substr(pos, end - pos);
    pos = end;
    // CRLF counts as one line break, and so does a CR or an LF alone.
    if (pos < text.size()) pos += (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
    // Input past the line limit is ignored without an error.
    if (spans.size() >= kMaxLines) break;
    // A blank line does not close the open line, so a continuation after it is still joined.
    if (piece.empty()) continue;
    // Exactly one leading space or tab is removed: "SUMMARY:Team" followed by a line of two spaces
    // and "lunch" becomes "SUMMARY:Team lunch". A continuation before any line is dropped.
    if (piece.front() == ' ' || piece.front() == '\t') {
      if (open) storage.append(piece.substr(1));
      continue;
    }
    // A line is complete only once the next one starts, since continuations may still follow it;
    // the last is closed after the loop.
    if (open) spans.emplace_back(open_start, storage.size() - open_start);
    open = true;
    open_start = storage.size();
    storage.append(piece);
  }
  if (open) spans.emplace_back(open_start, storage.size() - open_start);
  std::vector<std::string_view> lines;
  lines.reserve(spans.size());
  // The views point into `storage`, so the caller must keep it alive and unchanged while it uses
  // them.
  for (const auto& [at, len] : spans) lines.emplace_back(storage.data() + at, len);
  return lines;
}

// Separators inside double quotes do not split, and an unclosed quote protects the rest of the
// text. Quotes and empty pieces are kept. There is at least one piece even for empty input, which
// lets callers read element 0.
std::vector<std::string_view> splitUnquoted(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') quoted = !quoted;
    if (s[i] == sep && !quoted) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

std::string unquoteParam(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return std::string(s.substr(1, s.size() - 2));
  return std::string(s);
}

// The value starts after the first colon outside quotes: X;CN="a:b":c gives the name X, CN as a:b
// and the value c. A line with no such colon or no name gives nullopt, and Parse skips it.
std::optional<ContentLine> parseLine(std::string_view line) {
  size_t colon = std::string_view::npos;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view head = line.substr(0, colon);
  ContentLine out;
  out.value = line.substr(colon + 1);
  std::vector<std::string_view> pieces = splitUnquoted(head, ';');
  out.name = std::string(Trim(pieces[0]));
  if (out.name.empty()) return std::nullopt;
  if (pieces.size() > 1) {
    out.params.present = true;
    for (size_t i = 1; i < pieces.size(); ++i) {
      size_t eq = pieces[i].find('=');
      if (eq == std::string_view::npos) continue;
      std::string key = UpperASCII(Trim(pieces[i].substr(0, eq)));
      // When a parameter is repeated, the first one wins.
      if (key.empty() || out.params.values.count(key)) continue;
      std::string_view v = Trim(pieces[i].substr(eq + 1));
      // Of a comma list only the first value is kept; a comma within quotes belongs to the value.
      out.params.values.emplace(std::move(key), unquoteParam(splitUnquoted(v, ',')[0]));
    }
  }
  return out;
}

// Folds the parameters that matter into the text, as in "VALUE=DATE:20240102" or
// "TZID=Europe/Paris:20240102T090000". parseDateList in recur.cc reads this form, so the two must
// change together.
std::string dateListValue(const Params& params, std::string_view value) {
  std::string_view v = Trim(value);
  if (v.empty()) return "";
  std::string kind = UpperASCII(Trim(params.get("VALUE")));
  std::string tzid(Trim(params.get("TZID")));
  std::string prefix;
  if (!kind.empty()) prefix = "VALUE=" + kind;
  if (!tzid.empty()) prefix += (prefix.empty() ? "" : ";") + std::string("TZID=") + tzid;
  if (prefix.empty()) return std::string(v);
  return prefix + ":" + std::string(v);
}

// Reduces an address value to a lowercase bare address, or "" when it is unusable. A scheme other
// than mailto is refused, and a display name with angle brackets is stripped.
std::string Address(std::string_view text) {
  std::string s(Trim(unescapeText(text)));
  size_t colon = s.find(':');
  if (colon != std::string::npos) {
    if (UpperASCII(s.substr(0, colon)) != "MAILTO") return "";
    s = s.substr(colon + 1);
  }
  s = std::string(Trim(s));
  // Searches from the end, so a '<' inside the display name does not mislead it.
  size_t lt = s.rfind('<');
  if (lt != std::string::npos) {
    size_t gt = s.find('>', lt + 1);
    if (gt != std::string::npos) s = s.substr(lt + 1, gt - lt - 1);
  }
  s = ToLowerASCII(Trim(s));
  if (s.find('@') == std::string::npos) return "";
  // A line break or a separator inside an address could add a line or a
  // parameter wherever the address is written again.
  if (s.find_first_of(" \t\",\r\n;:<>") != std::string::npos) return "";
  return truncate(s, kMaxAddress);
}

// Only the attendee's side is lowercased, so the entries of `own` must already be lowercase. The
// first match is returned.
std::optional<Attendee> Event::SelfAttendee(const std::set<std::string>& own) const {
  for (const Attendee& a : Attendees) {
    if (!a.Email.empty() && own.count(ToLowerASCII(a.Email))) return a;
  }
  return std::nullopt;
}

// ---- The component walk.

namespace {

// A repeated property overwrites the earlier value, except RDATE, EXDATE and ATTENDEE, which
// collect up to their limits.
void ApplyEventProp(Event& e, const ContentLine& l, const std::optional<tz::Zone>& reader) {
  std::string name = UpperASCII(l.name);
  std::string_view v = l.value;
  if (name == "UID") {
    e.UID = truncate(Trim(unescapeText(v)), kMaxText);
  } else if (name == "SEQUENCE") {
    // A negative or unreadable number leaves the earlier value in place.
    if (auto n = ParseInt(Trim(v)); n && *n >= 0) e.Sequence = *n;
  } else if (name == "DTSTAMP") {
    e.DTStamp = parseMoment(name, l.params, v, reader);
  } else if (name == "DTSTART") {
    e.Start = parseMoment(name, l.params, v, reader);
    e.AllDay = e.Start.Kind == kKindDate;
    if (e.Start.Kind == kKindZoned && !e.Start.TZKnown) {
      // ResolveCustomZones rebuilds this exact text to find and remove the warning, so both
      // strings must stay identical.
      e.Warnings.push_back("unknown TZID " + Quote(e.Start.TZID) + ": no instant derived for DTSTART");
    }
  } else if (name == "DTEND") {
    e.End = parseMoment(name, l.params, v, reader);
  } else if (name == "DURATION") {
    // DURATION and DTEND share this field, and the later line wins. The duration stays as text
    // because DTSTART may not have been read yet.
    e.End = Moment{};
    e.End.Kind = kKindDuration;
    e.End.Local = std::string(Trim(v));
  } else if (name == "RECURRENCE-ID") {
    e.RecurrenceID = std::string(Trim(v));
    e.RecurrenceRange = UpperASCII(Trim(l.params.get("RANGE")));
  } else if (name == "RRULE") {
    e.RRule = truncate(Trim(v), kMaxText);
  } else if (name == "RDATE" || name == "EXDATE") {
    std::string entry = dateListValue(l.params, v);
    auto& list = name == "RDATE" ? e.RDates : e.ExDates;
    if (!entry.empty() && list.size() < kMaxDateEntries) list.push_back(std::move(entry));
  } else if (name == "STATUS") {
    e.Status = UpperASCII(Trim(v));
  } else if (name == "SUMMARY") {
    // Unescaping comes before the cut, so the limit applies to the final bytes and cannot split an
    // escape.
    e.Summary = truncate(unescapeText(v), kMaxText);
  } else if (name == "LOCATION") {
    e.Location = truncate(unescapeText(v), kMaxText);
  } else if (name == "DESCRIPTION") {
    e.Description = truncate(unescapeText(v), kMaxText);
  } else if (name == "ORGANIZER") {
    e.OrganizerEmail = Address(v);
    e.OrganizerName = truncate(unescapeText(l.params.get("CN")), kMaxName);
  } else if (name == "ATTENDEE") {
    if (e.Attendees.size() >= kMaxAttendees) return;
    Attendee a;
    a.Email = Address(v);
    // An attendee without a usable address is dropped, not stored blank.
    if (a.Email.empty()) return;
    a.Name = truncate(unescapeText(l.params.get("CN")), kMaxName);
    a.PartStat = UpperASCII(Trim(l.params.get("PARTSTAT")));
    if (a.PartStat.empty()) a.PartStat = "NEEDS-ACTION";
    a.Role = UpperASCII(Trim(l.params.get("ROLE")));
    a.RSVP = UpperASCII(Trim(l.params.get("RSVP"))) == "TRUE";
    e.Attendees.push_back(std::move(a));
  }
}

// A VTIMEZONE being read.
struct ZoneBuild {
  // Stays false for a zone beyond kMaxCustomZones, which makes the walk ignore all its lines.
  bool open = false;
  CustomZone zone;
  bool in_observance = false;
  Observance current;

  void Reset() { *this = ZoneBuild(); }
};

void ApplyObservanceProp(Observance& o, const ContentLine& l) {
  std::string name = UpperASCII(l.name);
  std::string_view v = Trim(l.value);
  if (name == "DTSTART") {
    if (auto wall = ReadBasicDateTime(v, true)) o.onset = *wall;
    else if (auto day = ReadBasicDate(v)) o.onset = *day;
  } else if (name == "TZOFFSETFROM") {
    if (auto off = ParseUTCOffset(v)) o.offset_from = *off;
  } else if (name == "TZOFFSETTO") {
    if (auto off = ParseUTCOffset(v)) {
      o.offset_to = *off;
      // Set by TZOFFSETTO alone; Parse discards an observance that never had a readable one.
      o.ok = true;
    }
  } else if (name == "RRULE") {
    o.has_rule = ParseObservanceRule(v, o);
  } else if (name == "RDATE" && o.rdates.size() < kMaxDateEntries) {
    for (std::string_view item : splitUnquoted(v, ',')) {
      if (auto wall = ReadBasicDateTime(Trim(item), true)) o.rdates.push_back(*wall);
    }
  }
}

// Gives zoned times whose TZID no zone name resolves the instant that the
// object's own VTIMEZONE of that TZID defines.
void ResolveCustomZones(Event& e, const std::vector<CustomZone>& zones) {
  // Returns true only if it filled in the instant. The first zone with the same TZID decides; if
  // that one gives no offset, no other is tried.
  auto resolve = [&](Moment& m) {
    if (m.Kind != kKindZoned || m.TZKnown) return false;
    for (const CustomZone& z : zones) {
      if (z.tzid != m.TZID) continue;
      auto wall = ReadLocalText(m.Local, false);
      if (!wall) return false;
      auto offset = z.OffsetAtLocal(*wall);
      if (!offset) return false;
      // UTC is the wall clock minus the offset: 09:00 at +02:00 is 07:00.
      auto instant = InstantOf(*wall - *offset);
      if (!instant) return false;
      m.UTC = *instant;
      m.HasUTC = m.TZKnown = true;
      return true;
    }
    return false;
  };
  // The start now has an instant, so the warning from ApplyEventProp no longer holds.
  if (resolve(e.Start)) {
    std::string warning = "unknown TZID " + Quote(e.Start.TZID) + ": no instant derived for DTSTART";
    auto it = std::find(e.Warnings.begin(), e.Warnings.end(), warning);
    if (it != e.Warnings.end()) e.Warnings.erase(it);
  }
  resolve(e.End);
  resolve(e.DTStamp);
}

}  // namespace

ParseResult Parse(std::string_view data, const std::optional<tz::Zone>& reader) {
  ParseResult out;
  if (data.size() > kMaxInput) {
    out.err = Error::WithCause("ical: object too large: " + std::to_string(data.size()) + " bytes", kErrTooLarge);
    return out;
  }
  std::string storage;
  std::vector<std::string_view> lines = unfold(data, storage);
  if (lines.empty()) {
    out.err = kErrNotICalendar;
    return out;
  }
  Calendar cal;
  std::vector<std::string> stack;
  std::optional<Event> current;
  size_t collected = 0;
  bool began = false;
  std::vector<CustomZone> zones;
  ZoneBuild zone;
  for (std::string_view raw : lines) {
    auto line = parseLine(raw);
    if (!line) continue;
    std::string name = UpperASCII(line->name);
    if (name == "BEGIN") {
      std::string comp = UpperASCII(Trim(line->value));
      // Unknown components are pushed too. That keeps the DESCRIPTION of a VALARM nested in an
      // event from overwriting the event's own.
      stack.push_back(comp);
      if (comp == "VEVENT") {
        // Past the limit `current` stays empty, so the event's lines are skipped.
        if (collected < kMaxEvents) current.emplace();
      } else if (comp == "VCALENDAR") {
        began = true;
      } else if (comp == "VTIMEZONE") {
        zone.Reset();
        zone.open = zones.size() < kMaxCustomZones;
      } else if ((comp == "STANDARD" || comp == "DAYLIGHT") && zone.open && stack.size() >= 2 &&
                 stack[stack.size() - 2] == "VTIMEZONE") {
        zone.in_observance = true;
        zone.current = Observance();
      }
      continue;
    }
    if (name == "END") {
      std::string comp = UpperASCII(Trim(line->value));
      if (!stack.empty() && stack.back() == comp) {
        stack.pop_back();
      } else {
        // An END that does not match the innermost component closes everything down to its
        // partner: with VCALENDAR, VEVENT, VALARM open, END:VEVENT leaves VCALENDAR. Without a
        // partner the stack is unchanged.
        for (size_t i = stack.size(); i-- > 0;) {
          if (stack[i] == comp) {
            stack.resize(i);
            break;
          }
        }
      }
      if (comp == "VEVENT" && current) {
        cal.Events.push_back(std::move(*current));
        current.reset();
        ++collected;
      } else if ((comp == "STANDARD" || comp == "DAYLIGHT") && zone.open && zone.in_observance) {
        if (zone.current.ok && zone.zone.observances.size() < kMaxObservances) {
          zone.zone.observances.push_back(std::move(zone.current));
        }
        zone.in_observance = false;
      } else if (comp == "VTIMEZONE" && zone.open) {
        // A zone is of use only with both a TZID to match and an observance to give an offset.
        if (!zone.zone.tzid.empty() && !zone.zone.observances.empty()) zones.push_back(std::move(zone.zone));
        zone.Reset();
      }
      continue;
    }
    if (stack.empty()) continue;
    const std::string& top = stack.back();
    if (top == "VEVENT") {
      if (current) ApplyEventProp(*current, *line, reader);
    } else if (top == "VCALENDAR") {
      if (name == "METHOD") {
        cal.Method = UpperASCII(Trim(unescapeText(line->value)));
      } else if (name == "PRODID") {
        cal.ProdID = truncate(unescapeText(line->value), kMaxText);
      }
    } else if (top == "VTIMEZONE" && zone.open && name == "TZID") {
      zone.zone.tzid = std::string(Trim(line->value));
    } else if ((top == "STANDARD" || top == "DAYLIGHT") && zone.open && zone.in_observance) {
      ApplyObservanceProp(zone.current, *line);
    }
  }
  if (!began) {
    out.err = kErrNotICalendar;
    return out;
  }
  // An event cut off by the end of the input is kept, with a warning.
  if (current) {
    current->Warnings.push_back("truncated: VEVENT never closed");
    cal.Events.push_back(std::move(*current));
  }
  if (!stack.empty()) {
    std::string names;
    for (size_t i = 0; i < stack.size(); ++i) names += (i ? "," : "") + stack[i];
    cal.Warnings.push_back("truncated: " + names + " never closed");
  }
  std::vector<Event> kept;
  kept.reserve(cal.Events.size());
  int dropped = 0;
  for (Event& e : cal.Events) {
    if (Trim(e.UID).empty()) {
      ++dropped;
      continue;
    }
    // Set here because METHOD may follow the events.
    e.Method = cal.Method;
    // A VTIMEZONE may also follow the events that use it. It must be resolved before FinishTimes,
    // which is to see the final instants.
    if (!zones.empty()) ResolveCustomZones(e, zones);
    FinishTimes(e, reader);
    kept.push_back(std::move(e));
  }
  cal.Events = std::move(kept);
  if (dropped > 0) cal.Warnings.push_back("dropped " + std::to_string(dropped) + " VEVENT(s) with no UID");
  // The calendar is still returned with this error, so its method and warnings remain readable.
  if (cal.Events.empty()) out.err = kErrNoVEvent;
  out.calendar = std::move(cal);
  return out;
}

}  // namespace kestiva::ical

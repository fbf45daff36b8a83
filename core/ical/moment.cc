// Moments (DTSTART, DTEND, DTSTAMP), zone names and durations.
//
// Wall-clock readings are counted in seconds like Unix time without a zone;
// only readings that a TimePoint can hold (years 1700 to 2250) become
// instants, so a hostile year never overflows the clock type.
#include <date/date.h>

#include <cctype>
#include <climits>
#include <unordered_map>

#include "core/base/text.h"
#include "core/ical/internal.h"

namespace kestiva::ical {

namespace {

// Both bounds are inclusive. They are applied to wall-clock readings as well as to instants,
// before any conversion to the clock type.
constexpr int64_t kMinInstant = -8520336000;  // 1700-01-01T00:00:00Z
constexpr int64_t kMaxInstant = 8835955199;   // 2249-12-31T23:59:59Z

// False for an empty string, so a true result means DigitsValue has at least one digit to read.
// The cast matters because isdigit is undefined for negative char values.
bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Expects digits only and does not check for overflow; the callers check the characters first and
// pass at most four.
int DigitsValue(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// Turns calendar fields into seconds, checking them on the way: 30 February, month 0 and second 60
// all give nullopt. For example 2024-01-05 is day 19727, which makes 1704412800. Years before 1970
// give negative counts.
std::optional<int64_t> CivilSeconds(int y, int m, int d, int hh, int mm, int ss) {
  date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(m)), date::day(static_cast<unsigned>(d))};
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  int64_t days = date::sys_days(ymd).time_since_epoch().count();
  return days * 86400 + hh * 3600 + mm * 60 + ss;
}

tz::Zone ReaderOrUTC(const std::optional<tz::Zone>& reader) { return reader ? *reader : tz::Zone::UTC(); }

// The range check comes first, so the zone conversion never sees a reading far outside the years
// an instant can hold.
std::optional<TimePoint> WallIn(const tz::Zone& zone, int64_t wall) {
  if (wall < kMinInstant || wall > kMaxInstant) return std::nullopt;
  return zone.FromLocal(tz::LocalSeconds(std::chrono::seconds(wall)));
}

int64_t WallOfInstant(const tz::Zone& zone, TimePoint t) {
  return zone.ToLocal(t).time_since_epoch().count();
}

}  // namespace

std::optional<int64_t> ReadBasicDate(std::string_view s) {
  if (s.size() != 8 || !Digits(s)) return std::nullopt;
  return CivilSeconds(DigitsValue(s.substr(0, 4)), DigitsValue(s.substr(4, 2)), DigitsValue(s.substr(6, 2)), 0, 0, 0);
}

std::optional<int64_t> ReadBasicDateTime(std::string_view s, bool allow_no_seconds) {
  bool full = s.size() == 15;
  // The length is settled before any character is indexed; the fixed positions below rely on it.
  if (!full && !(allow_no_seconds && s.size() == 13)) return std::nullopt;
  if (s[8] != 'T' || !Digits(s.substr(0, 8)) || !Digits(s.substr(9))) return std::nullopt;
  return CivilSeconds(DigitsValue(s.substr(0, 4)), DigitsValue(s.substr(4, 2)), DigitsValue(s.substr(6, 2)),
                      DigitsValue(s.substr(9, 2)), DigitsValue(s.substr(11, 2)), full ? DigitsValue(s.substr(13, 2)) : 0);
}

std::optional<int64_t> ReadLocalText(std::string_view s, bool date_only) {
  if (s.size() != (date_only ? 10u : 19u) || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!Digits(s.substr(0, 4)) || !Digits(s.substr(5, 2)) || !Digits(s.substr(8, 2))) return std::nullopt;
  int hh = 0, mm = 0, ss = 0;
  if (!date_only) {
    if (s[10] != 'T' || s[13] != ':' || s[16] != ':' || !Digits(s.substr(11, 2)) || !Digits(s.substr(14, 2)) ||
        !Digits(s.substr(17, 2))) {
      return std::nullopt;
    }
    hh = DigitsValue(s.substr(11, 2));
    mm = DigitsValue(s.substr(14, 2));
    ss = DigitsValue(s.substr(17, 2));
  }
  return CivilSeconds(DigitsValue(s.substr(0, 4)), DigitsValue(s.substr(5, 2)), DigitsValue(s.substr(8, 2)), hh, mm,
                      ss);
}

std::string FormatLocalDate(int64_t wall) {
  // Rounds down, not towards zero. For wall = -1 this gives day -1, 1969-12-31, where plain
  // division would give 1970-01-01.
  auto days = date::sys_days(date::days(wall >= 0 ? wall / 86400 : (wall - 86399) / 86400));
  date::year_month_day ymd(days);
  char buf[32];
  snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
           static_cast<unsigned>(ymd.day()));
  return buf;
}

std::string FormatLocalDateTime(int64_t wall) {
  int64_t day = wall >= 0 ? wall / 86400 : (wall - 86399) / 86400;
  // With the day rounded down, the rest lies between 0 and 86399 even before 1970: -1 becomes
  // T23:59:59 of the day before.
  int64_t tod = wall - day * 86400;
  char buf[16];
  snprintf(buf, sizeof buf, "T%02d:%02d:%02d", static_cast<int>(tod / 3600), static_cast<int>(tod / 60 % 60),
           static_cast<int>(tod % 60));
  return FormatLocalDate(wall) + buf;
}

std::optional<TimePoint> InstantOf(int64_t unix_seconds) {
  if (unix_seconds < kMinInstant || unix_seconds > kMaxInstant) return std::nullopt;
  return TimePoint(std::chrono::seconds(unix_seconds));
}

// Floor keeps times before 1970 in the right second: half a second before the epoch is -1, where a
// plain cast would give 0.
int64_t UnixSeconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

// Tries the forms in order: date, UTC time, then zoned or floating time. Text that cannot be read
// gives an empty Moment and no warning, so the caller has to test for it.
Moment parseMoment(std::string_view, const Params& params, std::string_view raw, const std::optional<tz::Zone>& reader) {
  std::string_view value = Trim(raw);
  if (value.empty()) return {};
  std::string kind_param = UpperASCII(Trim(params.get("VALUE")));
  std::string tzid(Trim(params.get("TZID")));
  Moment m;
  // Eight digits count as a date even without VALUE=DATE. With that parameter only the first eight
  // characters are read, so 20240105T100000 is the date 2024-01-05.
  if (kind_param == "DATE" || (value.size() == 8 && Digits(value))) {
    if (value.size() < 8) return {};
    auto wall = ReadBasicDate(value.substr(0, 8));
    if (!wall) return {};
    auto instant = InstantOf(*wall);
    if (!instant) return {};
    m.Kind = kKindDate;
    m.Local = FormatLocalDate(*wall);
    // A date gets midnight UTC as its instant, whatever the reader's zone, so that it can be
    // compared and sorted.
    m.UTC = *instant;
    m.HasUTC = m.TZKnown = true;
    return m;
  }
  // Tested before TZID is looked at, so a trailing Z wins over a zone parameter. This form must
  // have seconds.
  if (value.back() == 'Z' || value.back() == 'z') {
    while (!value.empty() && (value.back() == 'Z' || value.back() == 'z')) value.remove_suffix(1);
    auto wall = ReadBasicDateTime(value, false);
    if (!wall) return {};
    auto instant = InstantOf(*wall);
    if (!instant) return {};
    m.Kind = kKindUTC;
    m.Local = FormatLocalDateTime(*wall);
    m.UTC = *instant;
    m.HasUTC = m.TZKnown = true;
    return m;
  }
  auto wall = ReadBasicDateTime(value, true);
  if (!wall) return {};
  m.Local = FormatLocalDateTime(*wall);
  if (!tzid.empty()) {
    m.Kind = kKindZoned;
    m.TZID = tzid;
    // If the name does not load, the moment still keeps its kind, TZID and wall clock, with
    // TZKnown and HasUTC false. That leaves enough to resolve it by other means or to warn about
    // it.
    if (auto zone = LoadLocation(tzid)) {
      if (auto instant = WallIn(*zone, *wall)) {
        m.TZKnown = m.HasUTC = true;
        m.UTC = *instant;
      }
    }
    return m;
  }
  m.Kind = kKindFloating;
  // No zone was named, so none is unknown. Without a reader's zone the instant is worked out as if
  // in UTC.
  m.TZKnown = true;
  if (auto instant = WallIn(ReaderOrUTC(reader), *wall)) {
    m.UTC = *instant;
    m.HasUTC = true;
  }
  return m;
}

std::optional<std::string_view> windowsZone(std::string_view name) {
  // Built once and never freed. It holds views, so the row texts must outlive it. Keys have to be
  // in lower case with single spaces, because the lookup brings names into that form.
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, std::string_view>();
    for (const auto& [win, iana] : WindowsZoneRows()) t->emplace(win, iana);
    return t;
  }();
  auto look = [&](std::string_view key) -> std::optional<std::string_view> {
    auto it = table->find(key);
    if (it == table->end()) return std::nullopt;
    return it->second;
  };
  // Lowers the letters and squeezes runs of white space, so "W.  europe standard TIME" finds "w.
  // europe standard time".
  std::string collapsed;
  for (char c : name) {
    if (isspace(static_cast<unsigned char>(c))) {
      if (!collapsed.empty() && collapsed.back() != ' ') collapsed.push_back(' ');
    } else {
      collapsed.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
    }
  }
  std::string key(Trim(collapsed));
  if (auto hit = look(key)) return hit;
  // Display names put an offset in parentheses first; the text after the closing one is looked up
  // as the name.
  if (!key.empty() && key.front() == '(') {
    size_t close = key.find(')');
    if (close != std::string::npos) return look(Trim(std::string_view(key).substr(close + 1)));
  }
  return std::nullopt;
}

// Finds UTC or GMT anywhere in the name and reads the offset after it, so "(UTC+05:30) Chennai"
// gives 19800 seconds. The zone keeps the full name it was given.
std::optional<tz::Zone> fixedOffsetZone(std::string_view name) {
  std::string up = UpperASCII(name);
  size_t at = up.find("UTC");
  if (at == std::string::npos) at = up.find("GMT");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = Trim(std::string_view(up).substr(at + 3));
  if (rest.empty()) return tz::Zone::UTC();
  int sign = rest.front() == '+' ? 1 : rest.front() == '-' ? -1 : 0;
  if (sign == 0) return std::nullopt;
  std::string digits;
  // Collects up to four digits, skips colons and stops at other characters, which lets text follow
  // the offset.
  for (size_t i = 1; i < rest.size() && digits.size() < 4; ++i) {
    if (rest[i] == ':') continue;
    if (!isdigit(static_cast<unsigned char>(rest[i]))) break;
    digits.push_back(rest[i]);
  }
  if (digits.empty()) return std::nullopt;
  int hours = 0, minutes = 0;
  // One or two digits are hours, three are one hour digit and the minutes ("530" is 5:30), and
  // four are two of each.
  if (digits.size() <= 2) {
    hours = DigitsValue(digits);
  } else if (digits.size() == 3) {
    hours = DigitsValue(digits.substr(0, 1));
    minutes = DigitsValue(digits.substr(1));
  } else {
    hours = DigitsValue(digits.substr(0, 2));
    minutes = DigitsValue(digits.substr(2));
  }
  if (hours > 14 || minutes > 59) return std::nullopt;
  int offset = sign * (hours * 3600 + minutes * 60);
  if (offset == 0) return tz::Zone::UTC();
  return tz::Zone::Fixed(std::string(name), std::chrono::seconds(offset));
}

// Goes from exact to loose: the name itself, aliases of UTC, path endings, Windows names, then an
// offset in the text. The order matters, since the last step accepts a great many names and would
// hide better matches if it ran earlier.
std::optional<tz::Zone> LoadLocation(std::string_view tzid) {
  std::string_view name = Trim(tzid);
  if (name.empty()) return std::nullopt;
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  // Reached when the name consisted of quotes alone, which counts as UTC; a blank name was refused
  // above.
  if (name.empty()) return tz::Zone::UTC();
  if (auto z = tz::Load(name)) return *z;
  std::string up = UpperASCII(name);
  for (const char* utc : {"Z", "GMT", "UCT", "UTC", "ZULU", "UNIVERSAL"}) {
    if (up == utc) return tz::Zone::UTC();
  }
  if (name.front() == '/') {
    name.remove_prefix(1);
    if (auto z = tz::Load(name)) return *z;
  }
  size_t last = name.rfind('/');
  // A slash at position 0 is excluded, because last - 1 would wrap around.
  if (last != std::string_view::npos && last > 0) {
    size_t before = name.rfind('/', last - 1);
    // Keeps the last two parts: "vendor/tz/2005/America/New_York" becomes "America/New_York".
    std::string_view two = before == std::string_view::npos ? name : name.substr(before + 1);
    if (auto z = tz::Load(two)) return *z;
  }
  // Before the offset reading, so that UTC-11 becomes Etc/GMT+11 from the table and not a fixed
  // zone.
  if (auto iana = windowsZone(name)) {
    if (auto z = tz::Load(*iana)) return *z;
  }
  return fixedOffsetZone(name);
}

// Adds up number and unit pairs in nanoseconds: PT1H30M is 3600 + 1800 seconds. Anything malformed
// or too large gives nullopt, never a partial sum.
std::optional<Duration> ParseDuration(std::string_view text) {
  std::string s = UpperASCII(Trim(text));
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  // Steps over either sign and remembers whether it was a minus.
  if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
  if (i >= s.size() || s[i] != 'P') return std::nullopt;
  ++i;
  bool time_part = false, any = false;
  int64_t pending = 0;
  int digits = 0;
  int64_t total = 0;  // nanoseconds
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (isdigit(static_cast<unsigned char>(c))) {
      // Ten digits keep the running number far inside 64 bits, so only the product below needs an
      // overflow check.
      if (++digits > 10) return std::nullopt;
      pending = pending * 10 + (c - '0');
      continue;
    }
    if (c == 'T') {
      if (digits > 0 || time_part) return std::nullopt;
      time_part = true;
      continue;
    }
    if (digits == 0) return std::nullopt;
    // Zero marks a unit on the wrong side of the T. M counts as minutes after it, and months are
    // not supported.
    int64_t unit = 0;
    constexpr int64_t kSecond = 1000000000;
    switch (c) {
      case 'W':
        unit = time_part ? 0 : 7 * 24 * 3600 * kSecond;
        break;
      case 'D':
        unit = time_part ? 0 : 24 * 3600 * kSecond;
        break;
      case 'H':
        unit = time_part ? 3600 * kSecond : 0;
        break;
      case 'M':
        unit = time_part ? 60 * kSecond : 0;
        break;
      case 'S':
        unit = time_part ? kSecond : 0;
        break;
      default:
        return std::nullopt;
    }
    if (unit == 0) return std::nullopt;
    int64_t part = 0;
    // 64 bits of nanoseconds hold 15250 weeks but not 15251.
    if (__builtin_mul_overflow(pending, unit, &part) || __builtin_add_overflow(total, part, &total)) {
      return std::nullopt;
    }
    pending = 0;
    digits = 0;
    any = true;
  }
  // Refuses a number left without a unit, as in "P1", and a text without any amount, as in "P" or
  // "PT".
  if (digits > 0 || !any) return std::nullopt;
  return Duration(negative ? -total : total);
}

// Moves a moment by elapsed time: the wall clock is turned into an instant, moved and read back in
// its zone, so a change of offset shows in Local. A result outside the supported years gives an
// empty Moment.
Moment shift(const Moment& m, Duration d, const std::optional<tz::Zone>& reader) {
  if (m.IsZero()) return m;
  Moment out = m;
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  auto moved = [&](int64_t wall) -> std::optional<int64_t> {
    int64_t r = 0;
    if (__builtin_add_overflow(wall, secs, &r) || r < kMinInstant || r > kMaxInstant) return std::nullopt;
    return r;
  };
  // A date has no zone; its calendar day is moved directly.
  if (m.Kind == kKindDate) {
    auto wall = ReadLocalText(m.Local, true);
    if (!wall) return {};
    auto r = moved(*wall);
    if (!r) return {};
    out.Local = FormatLocalDate(*r);
  } else {
    // UTC stays in use for an unknown zone, where the wall clock then moves by exactly the
    // duration.
    tz::Zone zone = tz::Zone::UTC();
    if (m.Kind == kKindZoned && m.TZKnown) {
      zone = LoadLocation(m.TZID).value_or(tz::Zone::UTC());
    } else if (m.Kind == kKindFloating) {
      zone = ReaderOrUTC(reader);
    }
    auto wall = ReadLocalText(m.Local, false);
    if (!wall) return {};
    auto instant = WallIn(zone, *wall);
    if (!instant) return {};
    auto r = moved(UnixSeconds(*instant));
    if (!r) return {};
    out.Local = FormatLocalDateTime(WallOfInstant(zone, *InstantOf(*r)));
  }
  // Moves the stored instant itself instead of deriving it from Local again. A moment that had
  // none stays without one.
  if (m.HasUTC) {
    auto r = moved(UnixSeconds(m.UTC));
    if (!r) return {};
    out.UTC = *InstantOf(*r);
  }
  return out;
}

// Settles the end of an event after its properties have been read, since DURATION may come before
// DTSTART. Until then a DURATION waits in End as raw text under its own kind. The steps depend on
// their order: the duration first, then the default for a missing end, then the check against the
// start.
void FinishTimes(Event& e, const std::optional<tz::Zone>& reader) {
  if (e.End.Kind == kKindDuration) {
    if (auto d = ParseDuration(e.End.Local)) {
      e.End = shift(e.Start, *d, reader);
    } else {
      e.Warnings.push_back("unparseable DURATION " + Quote(e.End.Local));
      e.End = Moment{};
    }
  }
  // Also catches a duration that was unreadable or led out of range, because both leave End empty.
  if (e.End.IsZero() && !e.Start.IsZero()) {
    e.End = e.Start.Kind == kKindDate ? shift(e.Start, std::chrono::hours(24), reader) : e.Start;
  }
  // Needs both instants, as wall clocks from different zones cannot be compared. Equal times pass.
  if (e.Start.HasUTC && e.End.HasUTC && e.End.UTC < e.Start.UTC) {
    e.Warnings.push_back("DTEND precedes DTSTART; end clamped to start");
    e.End = e.Start;
  }
}

}  // namespace kestiva::ical

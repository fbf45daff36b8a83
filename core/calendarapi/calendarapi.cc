/*
 * Converts between provider data and the shared calendar records: dates, zoned times, addresses,
 * descriptions, colours, reminder texts and attendee lists, plus the errors clients report.
 * Nothing here sends a request; the helpers work from their arguments, with zone lookups and
 * random ids as the outside inputs. A client calls Validate before a write, builds the guest list
 * with mergeAttendees, and runs the answer through zonedTime, PlainText and the reminder
 * functions. Reminder texts all end in FormatReminders, so the range, order and "none" rules live
 * in one place.
 */
#include "core/calendarapi/calendarapi.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/base/random.h"
#include "core/base/text.h"
#include "core/base/unicode_text.h"
#include "core/html/entities.h"
#include "core/tz/tz.h"

namespace kestiva::calendarapi {

using namespace std::chrono;
using json = nlohmann::json;

// Clients return these objects directly or as the cause of a longer error, and code recognises
// them with Is, so the message around them may vary.
const Error ErrScopeMissing = Error::New("calendar api: token lacks the calendar scope");
const Error ErrCalendarListIncomplete = Error::New("calendar api: calendar list incomplete");
const Error ErrSyncTokenExpired = Error::New("calendar api: sync token expired");
const Error ErrNotAllowed = Error::New("calendar api: not allowed to change this event");
const Error ErrAPIDisabled = Error::New("calendar api: API not enabled for this OAuth client");
const Error ErrRateLimited = Error::New("calendar api: rate limited");
const Error ErrUnauthorized = Error::New("calendar api: unauthorized");
const Error ErrTooManyPages = Error::New("calendar api: listing has too many pages");
const Error ErrNotAGuest = Error::New("calendar api: the account is not a guest on this event");

namespace {

std::string Lower(std::string_view s) { return ToLowerASCII(TrimSpace(s)); }

// FallbackColor picks an entry by hash modulo the length, so adding, removing or moving a colour
// recolours calendars that have none of their own.
constexpr const char* kPalette[] = {"#4f7fe0", "#33a37a", "#e0803a", "#9b6ad6", "#d65a7f",
                                    "#2f9fb5", "#c9a227", "#d65a4a", "#6b8e23", "#7a7f8c"};
constexpr int64_t kMaxReminderMinutes = 40320;  // 28 days

// The wall clock of an instant in a zone as YYYY-MM-DDTHH:MM:SS.
std::string WallClock(tz::LocalSeconds local) {
  // floor rounds down before 1970 too, where a truncating cast would round up, so the time of day
  // taken from local - day is never negative.
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

bool IsUTCName(std::string_view zone) { return EqualFoldASCII(TrimSpace(zone), "UTC"); }

}  // namespace

Error MakeHTTPError(int status, std::string body) {
  // Copied before body is moved into the payload on the return line; the payload keeps the full
  // text, the message only this head.
  const std::string head = body.substr(0, 300);  // a cut by bytes
  char prefix[48];
  std::snprintf(prefix, sizeof prefix, "calendar api: http %d: ", status);
  return Error::WithPayload(prefix + head, HTTPError{status, std::move(body)});
}

const HTTPError* FindHTTPError(const Error& err) { return FindPayload<HTTPError>(err); }

bool readDate(std::string_view text, TimePoint* midnight) {
  // The length test comes first because it makes the fixed indexes below valid.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  // With digits proven here, std::stoi cannot throw, and signs or spaces it would accept are
  // refused.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const int y = std::stoi(std::string(text.substr(0, 4)));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))));
  const unsigned d = static_cast<unsigned>(std::stoi(std::string(text.substr(8, 2))));
  const year_month_day ymd{year{y}, month{m}, day{d}};
  // Rejects dates that have the right shape but do not exist, such as 2024-02-30. The output is
  // written only after this, and may be null when just the check is wanted.
  if (!ymd.ok()) return false;
  if (midnight) *midnight = sys_days{ymd};
  return true;
}

// Fractions are floored, so 07:30:00.900 becomes 07:30:00Z.
std::string formatUTC(TimePoint t) { return FormatRFC3339(floor<seconds>(t)); }

Error EventInput::Validate() const {
  if (AllDay) {
    TimePoint s, e;
    if (!readDate(StartDate, &s) || !readDate(EndDate, &e)) {
      return Error::New("calendar api: an all-day event needs startDate and endDate as YYYY-MM-DD");
    }
    if (e <= s) return Error::New("calendar api: endDate must be after startDate (it is exclusive)");
  } else {
    // The epoch value doubles as "not set", so a timed event starting or ending exactly at
    // 1970-01-01T00:00:00Z is refused as well.
    if (Start == TimePoint{} || End == TimePoint{}) return Error::New("calendar api: a timed event needs a start and an end");
    if (End <= Start) return Error::New("calendar api: the end must be after the start");
  }
  // An empty zone passes, and any spelling of "utc" passes without a zone lookup, matching how
  // zonedTime treats that name.
  if (!TimeZone.empty() && !IsUTCName(TimeZone) && !tz::Load(TimeZone)) {
    return Errorf("calendar api: unknown time zone %s", Quote(TimeZone).c_str());
  }
  if (Description.size() > kMaxDescriptionBytes) {
    return Errorf("calendar api: description longer than %zu bytes", kMaxDescriptionBytes);
  }
  return {};
}

std::string RecurrenceIDFor(const Time& t) {
  if (t.IsZero()) return "";
  if (t.AllDay) {
    // Drops the dashes by position: 2024-03-09 gives 2024, 03 and 09. Without a usable Local the
    // date comes from Instant, which is midnight UTC for all-day values.
    if (t.Local.size() >= 10) return t.Local.substr(0, 4) + t.Local.substr(5, 2) + t.Local.substr(8, 2);
    const std::string d = formatUTC(t.Instant);
    return d.substr(0, 4) + d.substr(5, 2) + d.substr(8, 2);
  }
  // Built from the instant, not from Local, so the same moment shown in two zones yields the same
  // id.
  const std::string s = formatUTC(t.Instant);  // 2024-03-09T07:30:00Z
  return s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2) + "T" + s.substr(11, 2) + s.substr(14, 2) +
         s.substr(17, 2) + "Z";
}

std::vector<std::string> normalizeEmails(const std::vector<std::string>& emails) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : emails) {
    std::string v = Lower(e);
    if (v.empty() || !seen.insert(v).second) continue;
    out.push_back(std::move(v));
  }
  return out;
}

std::string PlainText(std::string_view in) {
  // The \b keeps longer names apart from the short ones: <pre> does not match as p and is removed
  // by kTag without a line break.
  static const re2::RE2 kBlock(R"((?i)<\s*(br|/?p|/?div|li|/li|/h[1-6]|/tr)\b[^>]*>)");
  static const re2::RE2 kTag(R"((?s)<[^>]*>)");
  static const re2::RE2 kBlankRun("\n{3,}");
  if (TrimSpace(in).empty()) return "";
  std::string s = ToValidUTF8(in);
  if (s.find('<') != std::string::npos || s.find('&') != std::string::npos) {
    // Block tags must be replaced before kTag runs, which would otherwise delete them and join the
    // lines they separate.
    re2::RE2::GlobalReplace(&s, kBlock, "\n");
    re2::RE2::GlobalReplace(&s, kTag, "");
    // Entities are decoded after the tags are gone, so text written as &lt;b&gt; survives as a
    // visible <b>.
    s = html::UnescapeString(s);
  }
  std::string t;
  t.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    // C2 A0 is the UTF-8 form of the non-breaking space, which &nbsp; decodes to. As a plain space
    // it is also trimmed at line ends below.
    if (static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xA0) {
      t += ' ';
      ++i;
      continue;
    }
    t += s[i];
  }
  std::string lines;
  size_t start = 0;
  while (true) {
    size_t nl = t.find('\n', start);
    std::string_view line(t.data() + start, (nl == std::string::npos ? t.size() : nl) - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    lines.append(line);
    if (nl == std::string::npos) break;
    lines += '\n';
    start = nl + 1;
  }
  // Runs after trailing blanks are cut, so lines holding only spaces count as empty. Three or more
  // breaks become two, leaving one blank line.
  re2::RE2::GlobalReplace(&lines, kBlankRun, "\n\n");
  std::string out(TrimSpace(lines));
  if (out.size() > kMaxDescriptionBytes) {
    // out[cut] is the first byte that would be lost. While it is a continuation byte the cut moves
    // back, so no character is split; the result may be a little shorter than the limit.
    size_t cut = kMaxDescriptionBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

std::string FallbackColor(std::string_view calendar_id) {
  // A 32-bit FNV-1a hash, with unsigned wrap-around as part of the method. An empty id keeps the
  // start value, and 2166136261 % 10 = 1 selects the second colour.
  uint32_t h = 2166136261u;
  for (unsigned char c : ToLowerUnicode(calendar_id)) {
    h ^= c;
    h *= 16777619u;
  }
  return kPalette[h % (sizeof kPalette / sizeof kPalette[0])];
}

std::string normalizeHex(std::string_view color) {
  std::string_view c = TrimSpace(color);
  if (!c.empty() && c.front() == '#') c.remove_prefix(1);
  if (c.size() != 6) return "";
  std::string out = "#";
  for (char ch : c) {
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return "";
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return out;
}

std::string FormatReminders(bool known, const std::vector<int64_t>& minutes) {
  if (!known) return "";
  // The set sorts and removes repeats. Values out of range are dropped, not clamped, so {30, 10,
  // 30, -5, 50000} gives "10,30".
  std::set<int64_t> kept;
  for (int64_t m : minutes) {
    if (m >= 0 && m <= kMaxReminderMinutes) kept.insert(m);
  }
  if (kept.empty()) return "none";
  std::string out;
  for (int64_t m : kept) {
    if (!out.empty()) out += ",";
    out += std::to_string(m);
  }
  return out;
}

std::vector<int64_t> popupMinutes(const std::vector<ProviderReminder>& reminders) {
  std::vector<int64_t> out;
  for (const auto& r : reminders) {
    if (EqualFoldASCII(r.Method, "popup")) out.push_back(r.Minutes);
  }
  return out;
}

std::string googleEventReminders(const std::optional<GoogleReminderBlock>& block,
                                 const std::vector<ProviderReminder>& calendar_defaults) {
  if (!block) return "";
  // Passing true marks the reminders as known, so a block whose entries are all e-mail reminders
  // yields "none", while a missing block yields "".
  return FormatReminders(true, popupMinutes(block->UseDefault ? calendar_defaults : block->Overrides));
}

std::string graphEventReminders(std::optional<bool> reminder_on, std::optional<int64_t> minutes) {
  if (!reminder_on) return "";
  if (!*reminder_on) return "none";
  // Switched on but without a time is treated as unknown, not as "none".
  if (!minutes) return "";
  return FormatReminders(true, {*minutes});
}

Time zonedTime(TimePoint at, std::string_view zone) {
  Time t;
  t.Instant = at;
  if (!TrimSpace(zone).empty() && !IsUTCName(zone)) {
    // A zone that does not load falls through to the UTC lines with TZID left empty, so Local and
    // TZID always agree.
    if (auto z = tz::Load(zone)) {
      t.Local = WallClock(z->ToLocal(at));
      t.TZID = std::string(zone);
      return t;
    }
  }
  t.Local = WallClock(tz::Zone::UTC().ToLocal(at));
  return t;
}

json mergeAttendees(const json& existing, const std::vector<Attendee>& wanted, const std::string& email_key,
                    bool (*keep)(const json& entry), const std::string& name_key) {
  auto email_of = [&](const json& e) -> std::string {
    if (!e.is_object()) return "";
    auto it = e.find(email_key);
    return it != e.end() && it->is_string() ? Lower(it->get<std::string>()) : "";
  };
  // Holds pointers into `existing`, which stays unchanged while the map is in use.
  std::map<std::string, const json*> by_email;
  if (existing.is_array()) {
    for (const auto& e : existing) {
      std::string k = email_of(e);
      if (!k.empty() && !by_email.count(k)) by_email[k] = &e;
    }
  }
  json out = json::array();
  std::set<std::string> taken;
  for (const auto& a : wanted) {
    std::string k = Lower(a.Email);
    if (k.empty() || !taken.insert(k).second) continue;
    if (auto it = by_email.find(k); it != by_email.end()) {
      // Copies the whole provider entry, so fields unknown to Attendee, and the original spelling
      // of the address, go back as they came.
      out.push_back(*it->second);
    } else {
      json e = json::object();
      e[email_key] = k;
      if (!a.Name.empty()) e[name_key] = a.Name;
      out.push_back(std::move(e));
    }
  }
  if (existing.is_array()) {
    for (const auto& e : existing) {
      // Entries without an address have the key "", which is never in `taken`, so the keep test
      // decides on them. A null keep drops all remaining entries.
      if (taken.count(email_of(e))) continue;
      if (keep && keep(e)) out.push_back(e);
    }
  }
  return out;
}

std::string randomID() { return RandomHex(12); }

}  // namespace kestiva::calendarapi

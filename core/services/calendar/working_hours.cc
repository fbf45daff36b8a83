/*
 * Decodes, normalises, stores and labels the user's working hours, and finds the time zone they
 * apply to. Text becomes a loosely checked WorkingHours in workingHoursFromRaw,
 * NormalizeWorkingHours brings it into a canonical form, and workingHoursWire turns it into text
 * again. Because equal normalised hours give equal text, writeWorkingHours can detect a change by
 * comparing strings. LoadWorkingHours runs this path for readers and adds zone, label and Saved,
 * while ApplySyncedWorkingHours runs it for a synced record.
 */
#include "core/services/calendar/working_hours.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/accounts/user_settings.h"

namespace kestiva::services::calendar {

namespace {

// "Local" is refused because it stands for whatever zone the process runs in, so it would mean
// different zones on different computers.
bool Loads(const std::string& name) { return !name.empty() && name != "Local" && tz::Load(name).has_value(); }

// Turns the rows round once, on first use, into a map from zone name to label. Zones with the same
// standard offset can still need separate rows: Phoenix keeps no daylight saving time while Denver
// does. A name listed twice would take the label of the later row.
const std::map<std::string, std::string>& LabelTable() {
  static const std::map<std::string, std::string> table = [] {
    const std::vector<std::pair<const char*, std::vector<const char*>>> rows = {
        {"Pacific Time", {"America/Los_Angeles", "America/Vancouver", "America/Tijuana", "US/Pacific", "PST8PDT"}},
        {"Mountain Time", {"America/Denver", "America/Boise", "America/Edmonton", "US/Mountain", "MST7MDT"}},
        {"Arizona Time", {"America/Phoenix"}},
        {"Central Time", {"America/Chicago", "America/Winnipeg", "US/Central", "CST6CDT"}},
        {"Mexico City Time", {"America/Mexico_City"}},
        {"Eastern Time", {"America/New_York", "America/Toronto", "America/Detroit", "US/Eastern", "EST5EDT"}},
        {"Atlantic Time", {"America/Halifax"}},
        {"Newfoundland Time", {"America/St_Johns"}},
        {"Alaska Time", {"America/Anchorage"}},
        {"Hawaii Time", {"Pacific/Honolulu", "US/Hawaii"}},
        {"Bras\xC3\xADlia Time", {"America/Sao_Paulo"}},
        {"UK Time", {"Europe/London"}},
        {"Irish Time", {"Europe/Dublin"}},
        {"Portugal Time", {"Europe/Lisbon"}},
        {"Central European Time",
         {"Europe/Paris", "Europe/Berlin", "Europe/Madrid", "Europe/Rome", "Europe/Amsterdam", "Europe/Brussels",
          "Europe/Zurich", "Europe/Vienna", "Europe/Stockholm", "Europe/Oslo", "Europe/Copenhagen", "Europe/Warsaw",
          "Europe/Prague"}},
        {"Eastern European Time",
         {"Europe/Athens", "Europe/Helsinki", "Europe/Kiev", "Europe/Kyiv", "Europe/Bucharest"}},
        {"Turkey Time", {"Europe/Istanbul"}},
        {"Moscow Time", {"Europe/Moscow"}},
        {"Gulf Time", {"Asia/Dubai"}},
        {"Pakistan Time", {"Asia/Karachi"}},
        {"India Time", {"Asia/Kolkata", "Asia/Calcutta"}},
        {"Nepal Time", {"Asia/Kathmandu"}},
        {"Bangladesh Time", {"Asia/Dhaka"}},
        {"Indochina Time", {"Asia/Bangkok"}},
        {"Western Indonesia Time", {"Asia/Jakarta"}},
        {"Singapore Time", {"Asia/Singapore"}},
        {"Hong Kong Time", {"Asia/Hong_Kong"}},
        {"China Time", {"Asia/Shanghai"}},
        {"Taipei Time", {"Asia/Taipei"}},
        {"Philippine Time", {"Asia/Manila"}},
        {"Korea Time", {"Asia/Seoul"}},
        {"Japan Time", {"Asia/Tokyo"}},
        {"Western Australia Time", {"Australia/Perth"}},
        {"Central Australia Time", {"Australia/Adelaide"}},
        {"Brisbane Time", {"Australia/Brisbane"}},
        {"Sydney Time", {"Australia/Sydney"}},
        {"Melbourne Time", {"Australia/Melbourne"}},
        {"New Zealand Time", {"Pacific/Auckland"}},
        {"West Africa Time", {"Africa/Lagos"}},
        {"South Africa Time", {"Africa/Johannesburg"}},
        {"East Africa Time", {"Africa/Nairobi"}},
        {"Egypt Time", {"Africa/Cairo"}},
        {"UTC", {"UTC", "Etc/UTC"}},
        {"GMT", {"GMT", "Etc/GMT"}},
    };
    std::map<std::string, std::string> out;
    for (const auto& [label, names] : rows) {
      for (const char* n : names) out[n] = label;
    }
    return out;
  }();
  return table;
}

// Gives the two-digit form, 570 as "09:30" and 1440 as "24:00", so "9:30" and "09:30" end up
// stored alike.
std::string ClockText(int minutes) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", minutes / 60, minutes % 60);
  return buf;
}

// Strict about types, lenient about values: a wrong type rejects the whole record, while odd
// numbers and clock texts are left for NormalizeWorkingHours to settle. At the top level null
// counts as missing; inside a day it is a wrong type.
std::optional<WorkingHours> FromJSON(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  WorkingHours h;
  auto days = j.find("days");
  if (days != j.end() && !days->is_null()) {
    if (!days->is_array()) return std::nullopt;
    for (const Json& d : *days) {
      if (!d.is_object()) return std::nullopt;
      WorkingDay w;
      if (auto it = d.find("day"); it != d.end()) {
        if (!it->is_number_integer()) return std::nullopt;
        int64_t v = it->get<int64_t>();
        // A day number too big for int becomes -1 rather than being cut down to some valid
        // weekday; NormalizeWorkingHours skips it.
        w.Day = v < INT_MIN || v > INT_MAX ? -1 : static_cast<int>(v);
      }
      if (auto it = d.find("on"); it != d.end()) {
        if (!it->is_boolean()) return std::nullopt;
        w.On = it->get<bool>();
      }
      for (auto [key, field] : {std::pair{"start", &w.Start}, std::pair{"end", &w.End}}) {
        if (auto it = d.find(key); it != d.end()) {
          if (!it->is_string()) return std::nullopt;
          *field = it->get<std::string>();
        } else {
          // WorkingDay starts out with 09:00 and 17:00, so a missing time has to be cleared. Empty
          // text fails parseClock and the day ends up off, instead of silently counting as nine to
          // five.
          field->clear();
        }
      }
      h.Days.push_back(std::move(w));
    }
  }
  if (auto it = j.find("timeZone"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    h.TimeZone = it->get<std::string>();
  }
  if (auto it = j.find("meetingMinutes"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    int64_t v = it->get<int64_t>();
    h.MeetingMinutes = v > 100000 ? 100000 : v < -100000 ? -100000 : static_cast<int>(v);
  } else {
    h.MeetingMinutes = 0;
  }
  if (auto it = j.find("clock24h"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    h.Clock24h = it->get<bool>();
  }
  return h;
}

}  // namespace

// Day d sits at index d, which NormalizeWorkingHours relies on when it writes by index. Monday to
// Friday are on.
WorkingHours DefaultWorkingHours() {
  WorkingHours h;
  for (int d = 0; d < 7; ++d) h.Days.push_back(WorkingDay{d, d >= 1 && d <= 5, "09:00", "17:00"});
  return h;
}

// "9:30" gives 9 * 60 + 30 = 570. Minutes need two digits, so "9:5" fails, and 24:00 is the last
// time accepted: "24:01" makes 1441 and is refused.
std::optional<int> parseClock(std::string_view text) {
  text = TrimSpace(text);
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  int hour = 0;
  for (char c : text.substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    hour = hour * 10 + (c - '0');
    // Stops a long run of digits before hour can overflow.
    if (hour > 1000) return std::nullopt;
  }
  std::string_view mins = text.substr(colon + 1);
  if (mins.size() != 2 || mins[0] < '0' || mins[0] > '9' || mins[1] < '0' || mins[1] > '9') return std::nullopt;
  int minute = (mins[0] - '0') * 10 + (mins[1] - '0');
  if (minute > 59) return std::nullopt;
  int total = hour * 60 + minute;
  if (total > 1440) return std::nullopt;
  return total;
}

// Builds on the defaults, so days missing from the input keep their default and the result has
// seven entries in order. If a day occurs twice, the later entry wins. The output-only fields are
// not copied, so a caller has to set Saved and the zone label after this call.
WorkingHours NormalizeWorkingHours(const WorkingHours& in) {
  WorkingHours out = DefaultWorkingHours();
  for (const WorkingDay& d : in.Days) {
    if (d.Day < 0 || d.Day > 6) continue;
    auto s = parseClock(d.Start), e = parseClock(d.End);
    // Start must lie before end, so a shift over midnight such as 22:00 to 06:00 turns the day off
    // with the default times, as does an unreadable time.
    if (s && e && *s < *e) {
      out.Days[d.Day] = WorkingDay{d.Day, d.On, ClockText(*s), ClockText(*e)};
    } else {
      out.Days[d.Day] = WorkingDay{d.Day, false, "09:00", "17:00"};
    }
  }
  std::string zone(TrimSpace(in.TimeZone));
  // A zone this computer cannot load is dropped, and resolveZone then goes on to the hint.
  out.TimeZone = Loads(zone) ? zone : "";
  int m = in.MeetingMinutes;
  if (m <= 0) m = 30;
  if (m < 15) m = 15;
  if (m > 240) m = 240;
  // Rounds to the nearest quarter hour: 22 gives 29 / 15 = 1, so 15, and 23 gives 30 / 15 = 2, so
  // 30. The limits before it keep the result within 15 to 240.
  out.MeetingMinutes = (m + 7) / 15 * 15;
  out.Clock24h = in.Clock24h;
  return out;
}

std::string workingHoursWire(const WorkingHours& h) {
  OrderedJson days = OrderedJson::array();
  for (const auto& d : h.Days) {
    OrderedJson j = OrderedJson::object();
    j["day"] = d.Day;
    j["on"] = d.On;
    j["start"] = d.Start;
    j["end"] = d.End;
    days.push_back(std::move(j));
  }
  OrderedJson j = OrderedJson::object();
  j["days"] = std::move(days);
  j["timeZone"] = h.TimeZone;
  j["meetingMinutes"] = h.MeetingMinutes;
  j["clock24h"] = h.Clock24h;
  return DumpJSON(j);
}

std::pair<std::string, WorkingHours> WorkingHoursPayload(const WorkingHours& h) {
  WorkingHours n = NormalizeWorkingHours(h);
  return {workingHoursWire(n), n};
}

// Blank text, broken JSON and wrong types give the same nullopt, so callers cannot tell cleared
// hours from damaged ones.
std::optional<WorkingHours> workingHoursFromRaw(std::string_view raw) {
  if (TrimSpace(raw).empty()) return std::nullopt;
  auto j = ParseJSON(raw);
  if (!j) return std::nullopt;
  return FromJSON(*j);
}

std::pair<tz::Zone, std::string> resolveZone(const std::string& stored, const std::string& hint) {
  for (const std::string& candidate : {stored, hint}) {
    std::string name(TrimSpace(candidate));
    if (!Loads(name)) continue;
    return {*tz::Load(name), name};
  }
  std::string sys = SystemTimeZoneName();
  if (Loads(sys)) return {*tz::Load(sys), sys};
  return {tz::Local(), ""};
}

// Tries TZ, the zone the tz library reports, the /etc/localtime link, then /etc/timezone, and
// takes the first name that loads.
std::string SystemTimeZoneName() {
  if (const char* env = std::getenv("TZ")) {
    std::string v(TrimSpace(env));
    // POSIX allows a leading colon, as in ":Europe/Paris".
    if (!v.empty() && v.front() == ':') v.erase(0, 1);
    if (Loads(v)) return v;
  }
  const std::string local = tz::Local().Name();
  // A plain "UTC" is held back here, as the two files below may name a more exact zone; it is
  // returned at the end if they do not.
  if (local != "Local" && local != "UTC" && Loads(local)) return local;
  std::error_code ec;
  // Follows the link to a path such as /usr/share/zoneinfo/Europe/Paris, where the name is what
  // comes after "zoneinfo/". A copied file has no such path and falls through. The error code form
  // keeps a missing file from throwing.
  auto target = std::filesystem::canonical("/etc/localtime", ec);
  if (!ec) {
    std::string t = target.string();
    size_t at = t.find("zoneinfo/");
    if (at != std::string::npos) {
      std::string name = t.substr(at + 9);
      if (Loads(name)) return name;
    }
  }
  std::ifstream f("/etc/timezone");
  if (f) {
    std::string line;
    std::getline(f, line);
    std::string name(TrimSpace(line));
    if (Loads(name)) return name;
  }
  if (local == "UTC") return "UTC";
  return "";
}

// Uses the table first, then the last part of the name, so America/Argentina/Buenos_Aires gives
// "Buenos Aires time", then the offset at the given moment, which daylight saving can change.
std::string TimeZoneLabel(const std::string& name, const tz::Zone& zone, TimePoint at) {
  const auto& table = LabelTable();
  if (auto it = table.find(name); it != table.end()) return it->second;
  if (size_t slash = name.rfind('/'); slash != std::string::npos && slash + 1 < name.size()) {
    std::string part = name.substr(slash + 1);
    for (char& c : part) {
      if (c == '_') c = ' ';
    }
    return part + " time";
  }
  int64_t off = std::chrono::duration_cast<std::chrono::minutes>(zone.OffsetAt(at)).count();
  char buf[48];
  // The sign is printed by itself because -30 / 60 is 0 and would lose it; -210 minutes gives
  // UTC-03:30.
  std::snprintf(buf, sizeof buf, "UTC%s%02lld:%02lld", off < 0 ? "-" : "+", static_cast<long long>(std::llabs(off) / 60),
                static_cast<long long>(std::llabs(off) % 60));
  return buf;
}

// A null database, a failed read and an undecodable value end alike in the defaults with Saved
// false; none of them is reported.
std::pair<WorkingHours, tz::Zone> LoadWorkingHours(db::Database* db, const std::string& hint, TimePoint now) {
  WorkingHours h = DefaultWorkingHours();
  if (db) {
    auto stored = db::GetUserSetting(*db, "global", kWorkingHoursKey);
    if (stored && stored->found) {
      if (auto decoded = workingHoursFromRaw(stored->value)) {
        h = NormalizeWorkingHours(*decoded);
        if (decoded->Days.empty()) h.Days = DefaultWorkingHours().Days;
        h.Saved = true;
      }
    }
  }
  auto [zone, name] = resolveZone(h.TimeZone, hint);
  h.EffectiveTimeZone = name;
  h.TimeZoneLabel = TimeZoneLabel(name, zone, now);
  return {h, zone};
}

// Expects normalised hours, because the comparison is on text. A failed read counts as different
// and leads to the write, whose error is the one reported.
Result<bool> writeWorkingHours(db::Database& db, const WorkingHours& h) {
  const std::string text = workingHoursWire(h);
  auto stored = db::GetUserSetting(db, "global", kWorkingHoursKey);
  if (stored && stored->found && stored->value == text) return false;
  if (Error err = db::SetUserSetting(db, "global", kWorkingHoursKey, text)) return Fail(err);
  return true;
}

// Returns whether the stored value changed. Another key, a payload that does not decode, or one
// without days gives false and no error, so such a record leaves the current hours alone.
Result<bool> ApplySyncedWorkingHours(db::Database* db, const std::string& key, const std::string& payload,
                                     bool deleted) {
  if (!db || TrimSpace(key) != "user") return false;
  if (deleted) {
    auto stored = db::GetUserSetting(*db, "global", kWorkingHoursKey);
    if (!stored || !stored->found || stored->value.empty()) return false;
    if (Error err = db::SetUserSetting(*db, "global", kWorkingHoursKey, "")) return Fail(err);
    return true;
  }
  auto decoded = workingHoursFromRaw(payload);
  if (!decoded || decoded->Days.empty()) return false;
  return writeWorkingHours(*db, NormalizeWorkingHours(*decoded));
}

}  // namespace kestiva::services::calendar

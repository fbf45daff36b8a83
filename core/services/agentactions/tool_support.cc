/*
 * Turns a tool's JSON arguments into typed values and moments into the day and clock texts the
 * tools print. DecodeArgs parses the object and lends it to an ArgReader, which keeps the first
 * type error for the caller. Day keys of the form YYYY-MM-DD link the date helpers: DayKey makes
 * them from a moment, AddDays moves them and DayStart turns them back into a moment. The text
 * renderings share CivilOf, which does the zone conversion once.
 */
#include "core/services/agentactions/tool_support.h"

#include <chrono>
#include <cstdio>

#include "core/base/text.h"
#include "core/services/calendar/context.h"

namespace kestiva::services::agentactions::internal {

namespace {

using namespace std::chrono;

const char* TypeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error WrongType(const char* key, const Json& v, const char* want) {
  return Errorf("json: cannot unmarshal %s into field %s of type %s", TypeName(v), key, want);
}

struct Civil {
  year_month_day ymd;
  weekday wd;
  int hour = 0;
  int minute = 0;
};

Civil CivilOf(TimePoint t, const tz::Zone& z) {
  tz::LocalSeconds ls = z.ToLocal(t);
  // floor rounds down also before 1970, so the time left over within the day is never negative.
  auto day = floor<days>(ls);
  // The local day count is reinterpreted as a system day only to get at the calendar fields; no
  // second zone shift takes place.
  Civil c{year_month_day{sys_days(day.time_since_epoch())}, weekday{sys_days(day.time_since_epoch())}};
  hh_mm_ss hms{ls - day};
  c.hour = static_cast<int>(hms.hours().count());
  c.minute = static_cast<int>(hms.minutes().count());
  return c;
}

std::string DayPart(const Civil& c) {
  char buf[32];
  // c_encoding counts from Sunday as 0, so the name table must start with Sunday; months count
  // from 1, hence the minus one.
  std::snprintf(buf, sizeof buf, "%s, %s %u", calendar::kShortWeekdays[c.wd.c_encoding()],
                calendar::kShortMonths[static_cast<unsigned>(c.ymd.month()) - 1], static_cast<unsigned>(c.ymd.day()));
  return buf;
}

std::string ClockPart(const Civil& c) {
  char buf[16];
  // Hours 0 and 12 both show as 12: 00:05 is "12:05 AM", 12:05 is "12:05 PM" and 16:05 is "4:05
  // PM".
  std::snprintf(buf, sizeof buf, "%d:%02d %s", c.hour % 12 == 0 ? 12 : c.hour % 12, c.minute, c.hour < 12 ? "AM" : "PM");
  return buf;
}

}  // namespace

void ArgReader::Text(const char* key, std::string& out) {
  const Json* v = MemberFold(obj_, key);
  // A missing or null value leaves `out` as the caller set it, which is how defaults work. After a
  // first error nothing more is read, so that error is the one reported.
  if (!v || v->is_null() || err) return;
  if (!v->is_string()) {
    err = WrongType(key, *v, "string");
    return;
  }
  out = v->get<std::string>();
}

void ArgReader::Int(const char* key, int64_t& out) {
  const Json* v = MemberFold(obj_, key);
  if (!v || v->is_null() || err) return;
  // A number that does not fit an integer exactly is an error, not rounded.
  auto n = ExactInteger<int64_t>(*v);
  if (!n) {
    err = WrongType(key, *v, "int");
    return;
  }
  out = *n;
}

void ArgReader::Bool(const char* key, bool& out) {
  const Json* v = MemberFold(obj_, key);
  if (!v || v->is_null() || err) return;
  if (!v->is_boolean()) {
    err = WrongType(key, *v, "bool");
    return;
  }
  out = v->get<bool>();
}

void ArgReader::Raw(const char* key, std::string& out) {
  const Json* v = MemberFold(obj_, key);
  if (!v || v->is_null()) return;
  // A string keeps its JSON quotes here, unlike in Text. No type is refused; the caller has to
  // parse the result.
  out = DumpJSON(*v);
}

void ArgReader::Texts(const char* key, std::vector<std::string>& out) {
  const Json* v = MemberFold(obj_, key);
  if (!v || v->is_null() || err) return;
  if (!v->is_array()) {
    err = WrongType(key, *v, "[]string");
    return;
  }
  // Items before a wrong one stay in `out`, so callers must check the decode error before using
  // the list.
  for (const Json& x : *v) {
    if (!x.is_string()) {
      err = WrongType(key, x, "string");
      return;
    }
    out.push_back(x.get<std::string>());
  }
}

bool ArgReader::Has(const char* key) const {
  const Json* v = MemberFold(obj_, key);
  return v && !v->is_null();
}

Error DecodeArgs(std::string_view raw, const std::function<void(ArgReader&)>& fill) {
  return agenttools::toolArgs(raw, [&](std::string_view json) -> Error {
    auto j = ParseJSON(json);
    if (!j) return j.error();
    if (!j->is_object()) return Errorf("json: cannot unmarshal %s into the arguments (an object)", TypeName(*j));
    // The reader holds only a reference to the parsed value, so it must not be kept after `fill`
    // returns.
    ArgReader r(*j);
    fill(r);
    return r.err;
  });
}

Result<std::optional<agenttools::emailRef>> EmailRefOf(std::string_view raw) {
  std::string value;
  Error e = DecodeArgs(raw, [&](ArgReader& r) { r.Raw("emailId", value); });
  if (e) return Fail(e);
  return agenttools::ParseEmailRef(value);
}

Result<db::EmailDB> Message(const agenttools::ToolEnv& env, std::string_view raw) {
  auto ref = EmailRefOf(raw);
  if (!ref) return Fail(ref.error());
  return agenttools::email(env, *ref);
}

Error CannotReadDay(std::string_view phrase) { return Error::New("Kestiva cannot read the day " + Quote(phrase)); }

tz::Zone EnvZone(const agenttools::ToolEnv& env) {
  if (env.Zone.empty()) return tz::Zone::UTC();
  auto z = tz::Load(env.Zone);
  return z ? *z : tz::Zone::UTC();
}

dates::ZonedTime EnvNow(const agenttools::ToolEnv& env) { return {env.Now, EnvZone(env)}; }

std::string DayKey(TimePoint t, const tz::Zone& zone) {
  Civil c = CivilOf(t, zone);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(c.ymd.year()), static_cast<unsigned>(c.ymd.month()),
                static_cast<unsigned>(c.ymd.day()));
  return buf;
}

std::optional<TimePoint> DayStart(std::string_view day, const tz::Zone& zone) {
  // The fixed positions and the number parsing below rely on this check; stoi would throw on other
  // text.
  if (!agenttools::validDayKey(day)) return std::nullopt;
  int y = std::stoi(std::string(day.substr(0, 4)));
  unsigned m = static_cast<unsigned>(std::stoi(std::string(day.substr(5, 2))));
  unsigned d = static_cast<unsigned>(std::stoi(std::string(day.substr(8, 2))));
  // Written out in full because the parameter `day` hides the chrono type of that name.
  sys_days sd{year{y} / month{m} / ::std::chrono::day{d}};
  return zone.FromLocal(tz::LocalSeconds(sd.time_since_epoch()));
}

std::string AddDays(std::string_view day, int n) {
  if (!agenttools::validDayKey(day)) return std::string(day);
  // Counted in UTC, where each day has 24 hours; in a zone with clock changes, adding 24 hours
  // could miss the next date. "2026-02-28" plus 1 gives "2026-03-01".
  auto start = DayStart(day, tz::Zone::UTC());
  return DayKey(*start + hours(24 * n), tz::Zone::UTC());
}

std::string ShortDay(TimePoint t, const tz::Zone& z) { return DayPart(CivilOf(t, z)); }
std::string Clock12(TimePoint t, const tz::Zone& z) { return ClockPart(CivilOf(t, z)); }
std::string ShortDayTime(TimePoint t, const tz::Zone& z) {
  Civil c = CivilOf(t, z);
  return DayPart(c) + " " + ClockPart(c);
}
std::string LongDay(TimePoint t, const tz::Zone& z) {
  Civil c = CivilOf(t, z);
  return DayPart(c) + " " + std::to_string(static_cast<int>(c.ymd.year()));
}
std::string LongDayTime(TimePoint t, const tz::Zone& z) {
  Civil c = CivilOf(t, z);
  std::string out = DayPart(c) + " " + std::to_string(static_cast<int>(c.ymd.year())) + " " + ClockPart(c);
  // A zone without an abbreviation at that moment leaves no trailing space.
  if (std::string abbr = z.AbbreviationAt(t); !abbr.empty()) out += " " + abbr;
  return out;
}

std::string quoteTitle(std::string_view title) { return "\xE2\x80\x9C" + std::string(title) + "\xE2\x80\x9D"; }

std::optional<std::string> DayPhrase(const agenttools::ToolEnv& env, std::string_view phrase) {
  // Stands in when the environment brings no dates of its own; built once and then shared by later
  // calls.
  static const agenttools::CalendarDates kDates;
  return agenttools::resolveDayPhrase(phrase, env.Now, env.Zone, env.Dates ? *env.Dates : kDates);
}

calendar::CalendarZones ZonesOf(const ActionToolDeps& deps) {
  return deps.Zones ? deps.Zones() : calendar::LocalZones();
}

}  // namespace kestiva::services::agentactions::internal

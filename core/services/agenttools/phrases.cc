/*
 * Turns a written day or time phrase into a YYYY-MM-DD key or an instant ahead of now. Both
 * resolvers try exact forms first and only then go to resolvePhraseHit, which puts several
 * wordings of the phrase to a DateFinder. CalendarDates is the finder backed by the dates library,
 * and it converts hits and zones between the two interfaces. No state is kept: the moment and the
 * zone name come in with each call, so "today" means the user's day at that moment.
 */
#include "core/services/agenttools/phrases.h"

#include <chrono>
#include <cstdio>

#include "core/base/text.h"
#include "core/services/dates/dates.h"
#include "core/tz/tz.h"

namespace kestiva::services::agenttools {

namespace {

std::string DayKey(std::chrono::sys_days d) {
  std::chrono::year_month_day ymd(d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

std::optional<std::chrono::sys_days> ParseDayKey(std::string_view s) {
  // The shape and digit checks must come before std::stoi, which throws on text without a number
  // and would accept a sign or a leading space, as in "2025-+1-05".
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  int y = std::stoi(std::string(s.substr(0, 4)));
  unsigned m = static_cast<unsigned>(std::stoi(std::string(s.substr(5, 2))));
  unsigned d = static_cast<unsigned>(std::stoi(std::string(s.substr(8, 2))));
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // Catches well-shaped dates that do not exist. Without it 2025-02-30 would roll over to 2 March
  // in the conversion below.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

// Counts calendar days rather than hours, so clock changes do not matter and months roll over:
// "2025-01-29" plus 7 is "2025-02-05". A key that does not parse comes back unchanged.
std::string AddDays(const std::string& day, int n) {
  auto d = ParseDayKey(day);
  if (!d) return day;
  return DayKey(*d + std::chrono::days(n));
}

tz::Zone ZoneNamed(const std::string& name) {
  if (!name.empty()) {
    if (auto z = tz::Load(name)) return *z;
  }
  return tz::Local();
}

}  // namespace

std::vector<DateHit> CalendarDates::FindDates(std::string_view text, TimePoint now, const std::string& zone,
                                              const DateFindOptions& opts) const {
  dates::DateFindOptions o;
  o.Now = dates::ZonedTime{now, ZoneNamed(zone)};
  o.MinConfidence = opts.MinConfidence;
  o.DeadlinesOnly = opts.DeadlinesOnly;
  o.SkipMasking = opts.SkipMasking;
  std::vector<DateHit> out;
  for (auto& h : dates::FindDates(text, o)) {
    DateHit hit;
    hit.Text = h.Text;
    if (!h.When.IsZero()) hit.When = h.When.At;
    hit.Precision = h.Precision;
    hit.Kind = h.Kind;
    hit.Ambiguous = h.Ambiguous;
    hit.Confidence = h.Confidence;
    out.push_back(std::move(hit));
  }
  return out;
}

std::string CalendarDates::DayOf(TimePoint t, const std::string& zone) const {
  // The shift to local time has to precede the rounding: 23:30 UTC is already the next day in a
  // zone two hours ahead. floor, unlike a truncating cast, also picks the right day before 1970.
  auto local = ZoneNamed(zone).ToLocal(t);
  return DayKey(std::chrono::floor<std::chrono::days>(local));
}

bool validDayKey(std::string_view s) {
  auto d = ParseDayKey(s);
  return d && DayKey(*d) == s;
}

std::string normalizeWhenPhrase(std::string_view phrase) {
  std::string p = ToLowerASCII(TrimSpace(phrase));
  // Only the first matching lead is replaced, once: "about 2 hours" becomes "in 2 hours", but
  // "after about 2 hours" becomes "in about 2 hours".
  for (std::string_view lead : {"after ", "in about ", "about "}) {
    if (p.starts_with(lead)) return "in " + p.substr(lead.size());
  }
  return p;
}

std::optional<DateHit> resolvePhraseHit(std::string_view phrase, TimePoint now, const std::string& zone,
                                        const DateFinder& dates) {
  std::string p = normalizeWhenPhrase(phrase);
  std::string today = dates.DayOf(now, zone);
  DateFindOptions opts;
  opts.MinConfidence = 0.3;
  opts.SkipMasking = true;
  for (const std::string& candidate : {p, "by " + p, "on " + p}) {
    for (const auto& hit : dates.FindDates(candidate, now, zone, opts)) {
      // Skipping hits without an instant lets callers dereference When on whatever is returned.
      if (!hit.When) continue;
      if (*hit.When > now) return hit;
      // A hit earlier today still counts, so that a phrase naming today resolves even if its
      // instant is midnight. Callers that need a future instant must therefore check again.
      if (dates.DayOf(*hit.When, zone) == today) return hit;
    }
  }
  return std::nullopt;
}

std::optional<std::string> resolveDayPhrase(std::string_view phrase, TimePoint now, const std::string& zone,
                                            const DateFinder& dates) {
  std::string p(TrimSpace(phrase));
  if (p.empty()) return std::nullopt;
  // A day key or an RFC 3339 time is taken even when it lies in the past; only phrases read by the
  // finder are held to today or later.
  if (validDayKey(p)) return p;
  std::string lower = ToLowerASCII(p);
  std::string today = dates.DayOf(now, zone);
  if (lower == "today" || lower == "this week") return today;
  if (lower == "tomorrow") return AddDays(today, 1);
  // Seven days on from today, not the start of a week: on 2025-03-26 it gives 2025-04-02.
  if (lower == "next week") return AddDays(today, 7);
  if (auto t = ParseRFC3339(p)) return dates.DayOf(*t, zone);
  if (auto hit = resolvePhraseHit(p, now, zone, dates)) return dates.DayOf(*hit->When, zone);
  return std::nullopt;
}

Result<TimePoint> resolveInstantPhrase(std::string_view phrase, TimePoint now, const std::string& zone,
                                       const DateFinder& dates) {
  std::string p(TrimSpace(phrase));
  if (p.empty()) return Fail(Error::New("say when (a day and a time)"));
  if (auto t = ParseRFC3339(p)) {
    if (*t > now) return *t;
    return Fail(Error::New("that time is in the past"));
  }
  auto hit = resolvePhraseHit(p, now, zone, dates);
  if (!hit) return Fail(Error::New("Kestiva cannot read the time " + Quote(p) + "; say it like \"Tuesday 3pm\""));
  if (hit->Precision == "time") {
    // Needed because resolvePhraseHit lets earlier times of the current day through: "3pm" read at
    // 16:00 as today ends in the error below.
    if (*hit->When > now) return *hit->When;
    return Fail(Error::New("that time is in the past"));
  }
  return Fail(Error::New(Quote(p) + " has no time of day; say it like \"Tuesday 3pm\", or use a slotIndex from free_slots"));
}

}  // namespace kestiva::services::agenttools

// The twelve recognisers: calendar dates (ISO, named months, numeric dates,
// "the 5th") and readings relative to the reference moment (phrases,
// weekdays, "in N units", clock times). Each gets one match of its pattern
// and returns one candidate or none; overlaps between them are the
// finder's to settle.
#include <cctype>
#include <map>

#include "core/base/text.h"
#include "core/services/dates/internal.h"
#include "core/services/patterns/patterns.h"

namespace kestiva::services::dates {

namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Rule names, priorities and time-only flags.
struct RuleDef {
  // Reported as the hit's Rule. Both clock rules use "time", so callers can't tell them apart by
  // name.
  const char* name;
  // Lower wins when two candidates overlap in FindDates.
  int priority;
  // Marks a reading that has a clock but no day of its own, which mergeDateAndTime may attach to a
  // neighbouring date.
  bool time_only;
};
// Below every other priority, so a clock with a part of the day wins over the relative phrase
// inside it.
constexpr RuleDef kRuleTimeDaypart{"time", -1, true};
constexpr RuleDef kRuleISO{"iso", 0, false};
constexpr RuleDef kRuleRelative{"relative", 0, false};
constexpr RuleDef kRuleDayMonth{"day-month", 1, false};
constexpr RuleDef kRuleMonthDay{"month-day", 1, false};
constexpr RuleDef kRuleNumeric{"numeric", 1, false};
constexpr RuleDef kRuleNumericShort{"numeric-short", 2, false};
constexpr RuleDef kRuleWeekday{"weekday", 2, false};
constexpr RuleDef kRuleWeekdayAbbrev{"weekday-abbrev", 2, false};
constexpr RuleDef kRuleInN{"in-n", 2, false};
// Weaker than the named-month rules, so an ordinal that is part of a fuller date such as "5th of
// May" yields to that date.
constexpr RuleDef kRuleDayOfMonth{"day-of-month", 3, false};
constexpr RuleDef kRuleTime{"time", 4, true};

// Fills in what every candidate shares. Kind, Marker and Ambiguous stay at their defaults for the
// recogniser to set; the span covers the whole match, including parts the recogniser ignored.
dateCand Cand(const DateMatch& m, const RuleDef& rule, ZonedTime when, const char* precision, double confidence) {
  dateCand c;
  c.start = m.Start();
  c.end = m.End();
  c.priority = rule.priority;
  c.rule = rule.name;
  c.timeOnly = rule.time_only;
  c.hit.When = when;
  c.hit.Precision = precision;
  c.hit.Confidence = confidence;
  return c;
}

// Keeps the stated clock beside the moment, so 14:30 is stored as 870. DayAt prefers it when the
// time is moved to another day, where today's daylight-saving shift must not carry over.
dateCand Clock(dateCand c, int hour, int minute) {
  c.clock = hour * 60 + minute;
  return c;
}

// The digits of a group as a number; -1 when the group is absent or not
// digits (the patterns allow at most four).
int Num(std::string_view s) {
  // The length limit keeps the result at 9999 or less, so the sum can't overflow. Callers rely on
  // -1 failing their range checks instead of testing for a missing group.
  if (s.empty() || s.size() > 4) return -1;
  int n = 0;
  for (char c : s) {
    if (!isdigit(static_cast<unsigned char>(c))) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string Lower(std::string_view s) { return ToLowerASCII(s); }

// Keys are lower case, so callers lower the matched word before looking it up.
const std::map<std::string, int, std::less<>>& Months() {
  static const auto* m = new std::map<std::string, int, std::less<>>{
      {"jan", 1},  {"january", 1}, {"feb", 2},  {"february", 2}, {"mar", 3},       {"march", 3},
      {"apr", 4},  {"april", 4},   {"may", 5},  {"jun", 6},      {"june", 6},      {"jul", 7},
      {"july", 7}, {"aug", 8},     {"august", 8}, {"sep", 9},    {"sept", 9},      {"september", 9},
      {"oct", 10}, {"october", 10}, {"nov", 11}, {"november", 11}, {"dec", 12},    {"december", 12}};
  return *m;
}

// Numbered like weekdayOf, with Sunday as 0, because the values go straight into the weekday
// arithmetic.
const std::map<std::string, int, std::less<>>& Weekdays() {
  static const auto* m = new std::map<std::string, int, std::less<>>{
      {"monday", 1},   {"mon", 1},   {"tuesday", 2}, {"tue", 2},      {"tues", 2},   {"wednesday", 3},
      {"wed", 3},      {"weds", 3},  {"thursday", 4}, {"thu", 4},     {"thur", 4},   {"thurs", 4},
      {"friday", 5},   {"fri", 5},   {"saturday", 6}, {"sat", 6},     {"sunday", 0}, {"sun", 0}};
  return *m;
}

bool IsAlnum(char c) { return isalnum(static_cast<unsigned char>(c)) != 0; }

// The match is a number token of its own: nothing number-like glued to it.
bool numericTokenOK(std::string_view text, int start, int end) {
  // The two sides differ: a dot before the number rejects it, but a dot after it is allowed
  // because it may end the sentence. "1/2/2024." passes, while "#1/2/2024" and "1/2/2024-7" don't.
  if (start > 0) {
    char b = text[start - 1];
    if (IsAlnum(b) || b == '/' || b == '-' || b == '.' || b == '#') return false;
  }
  if (end < static_cast<int>(text.size())) {
    char a = text[end];
    if (IsAlnum(a) || a == '/' || a == '-') return false;
  }
  return true;
}

// The chosen reading, and whether the opposite order would have given a different valid date.
struct Picked {
  ZonedTime when;
  bool ambiguous = false;
};

// Month first, or day first with the flag; the other reading when the
// preferred one is impossible.
template <class Trial>
std::optional<Picked> pickNumericOrder(int first, int second, bool day_first, const Trial& trial) {
  // The trial takes month, then day. Both orders are tried whatever the preference, because
  // ambiguity can only be known from both results.
  std::optional<ZonedTime> r1 = trial(first, second);
  std::optional<ZonedTime> r2 = trial(second, first);
  // 3/4 is ambiguous, as both orders exist. 5/5 isn't, since both orders name the same day, and
  // 25/12 isn't, since there is no month 25.
  bool ambiguous = r1 && r2 && first != second;
  const auto& preferred = day_first ? r2 : r1;
  const auto& other = day_first ? r1 : r2;
  if (preferred) return Picked{*preferred, ambiguous};
  if (other) return Picked{*other, false};
  return std::nullopt;
}

// Midnight of the reference day, the base for readings counted in whole days.
ZonedTime Today(const DateFindOptions& o) { return startOfDateDay(o.Now); }

bool Matches(const re2::RE2& re, std::string_view s) {
  return re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re);
}

// A window of up to n bytes of text ending at `end`, starting on a
// character.
std::string_view WindowBefore(std::string_view text, size_t end, size_t n) {
  // When the window starts inside a UTF-8 character, the loop below moves the start forward, so
  // the result may be slightly shorter than n bytes.
  size_t from = end > n ? end - n : 0;
  while (from < end && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return text.substr(from, end - from);
}

}  // namespace

// ---- Calendar dates.

std::optional<dateCand> candISO(const DateMatch& m, const DateFindOptions& o) {
  if (!numericTokenOK(m.text, m.Start(), m.End())) return std::nullopt;
  // A group that isn't a number arrives as -1, and makeDateDay turns it down along with impossible
  // dates such as 30 February.
  auto day = makeDateDay(Num(m.Group(1)), Num(m.Group(2)), Num(m.Group(3)), o.Now.Zone);
  if (!day) return std::nullopt;
  if (m.Has(4)) {
    int h = Num(m.Group(4)), mi = Num(m.Group(5));
    // A clock out of range doesn't spoil the date: the reading falls back to the whole day at the
    // same confidence, and its span still covers the clock text.
    if (h >= 0 && h <= 23 && mi >= 0 && mi <= 59) {
      return Cand(m, kRuleISO, atDateClock(*day, h, mi), kPrecisionTime, 0.95);
    }
  }
  return Cand(m, kRuleISO, *day, kPrecisionDay, 0.95);
}

namespace {

// Shared by both word orders. The caller says which groups hold the day and the month; the year is
// group 4 in both patterns.
std::optional<dateCand> NamedMonth(const DateMatch& m, const DateFindOptions& o, const RuleDef& rule, int day_group,
                                   int month_group) {
  int day = Num(m.Group(day_group));
  auto month = Months().find(Lower(m.Group(month_group)));
  if (month == Months().end() || day < 0) return std::nullopt;
  std::optional<int> year;
  // A year that can't be read leaves the optional empty, so the date is resolved as if no year had
  // been written and gets the lower confidence.
  if (m.Has(4)) year = parseDateYear(m.Group(4));
  auto when = resolveMonthDay(o.Now, year.value_or(0), year.has_value(), month->second, day);
  if (!when) return std::nullopt;
  return Cand(m, rule, *when, kPrecisionDay, year ? 0.95 : 0.9);
}

}  // namespace

std::optional<dateCand> candDayMonth(const DateMatch& m, const DateFindOptions& o) {
  return NamedMonth(m, o, kRuleDayMonth, 1, 3);
}

std::optional<dateCand> candMonthDay(const DateMatch& m, const DateFindOptions& o) {
  return NamedMonth(m, o, kRuleMonthDay, 2, 1);
}

std::optional<dateCand> candNumeric(const DateMatch& m, const DateFindOptions& o) {
  if (!numericTokenOK(m.text, m.Start(), m.End())) return std::nullopt;
  // Both separators must be the same character, so "1/2-2024" isn't a date.
  if (m.Group(2) != m.Group(4)) return std::nullopt;
  auto year = parseDateYear(m.Group(5));
  if (!year) return std::nullopt;
  // With 25/12/2024 the month-first trial fails on month 25 and the day-first one gives 25
  // December, so the result is unambiguous even when DayFirst is off.
  auto picked = pickNumericOrder(Num(m.Group(1)), Num(m.Group(3)), o.DayFirst,
                                 [&](int month, int day) { return makeDateDay(*year, month, day, o.Now.Zone); });
  if (!picked) return std::nullopt;
  dateCand c = Cand(m, kRuleNumeric, picked->when, kPrecisionDay, picked->ambiguous ? 0.7 : 0.85);
  // The flag costs a further 0.1 in FindDates, so an ambiguous date without a marker ends at 0.6.
  c.hit.Ambiguous = picked->ambiguous;
  return c;
}

// Two bare numbers are weak evidence of a date, so the tests go from ruling out other meanings to
// demanding support from the text before the match. Only then are the numbers resolved.
std::optional<dateCand> candShortNumeric(const DateMatch& m, const DateFindOptions& o) {
  std::string_view text = m.text;
  int start = m.Start(), end = m.End();
  if (!numericTokenOK(text, start, end)) return std::nullopt;
  // A decimal or a list of numbers: "1/2.5", "3/4,5".
  if (end + 2 <= static_cast<int>(text.size()) && (text[end] == '.' || text[end] == ',') &&
      isdigit(static_cast<unsigned char>(text[end + 1]))) {
    return std::nullopt;
  }
  int first = Num(m.Group(1)), second = Num(m.Group(2));
  // "24/7" is the common phrase, not 24 July.
  if (first == 24 && second == 7) return std::nullopt;
  if (Matches(*patterns::T().shortNumericAfter, text.substr(end))) return std::nullopt;
  std::string marker = deadlineMarkerBefore(text, start);
  // Without a deadline word before it, the pair is accepted only if the weekday pattern matches
  // within the 16 bytes before it.
  if (marker.empty() && !Matches(*patterns::T().shortNumericWeekdayBefore, WindowBefore(text, start, 16))) {
    return std::nullopt;
  }
  // "cut by 1/2": a fraction.
  if (marker == "by" && first < second && (second == 2 || second == 3 || second == 4 || second == 8)) {
    return std::nullopt;
  }
  auto picked = pickNumericOrder(first, second, o.DayFirst, [&](int month, int day) -> std::optional<ZonedTime> {
    // Range check ahead of resolveMonthDay, so an impossible month or day fails this order and
    // leaves the other one to be tried.
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    return resolveMonthDay(o.Now, 0, false, month, day);
  });
  if (!picked) return std::nullopt;
  dateCand c = Cand(m, kRuleNumericShort, picked->when, kPrecisionDay, picked->ambiguous ? 0.65 : 0.75);
  c.hit.Ambiguous = picked->ambiguous;
  return c;
}

// Reads a bare ordinal as the nearest such day from today on. Its confidence is the lowest of the
// recognisers, as an ordinal often counts something else.
std::optional<dateCand> candDayOfMonth(const DateMatch& m, const DateFindOptions& o) {
  int d = Num(m.Group(1));
  if (d < 1 || d > 31) return std::nullopt;
  const char* want = "th";
  // 11, 12 and 13 take "th" in spite of their last digit; 21, 22 and 23 go through the switch and
  // take "st", "nd" and "rd".
  if (d % 100 < 11 || d % 100 > 13) {
    switch (d % 10) {
      case 1:
        want = "st";
        break;
      case 2:
        want = "nd";
        break;
      case 3:
        want = "rd";
        break;
      default:
        break;
    }
  }
  // A suffix that doesn't fit the number, as in "2th", drops the match.
  if (Lower(m.Group(2)) != want) return std::nullopt;
  std::string_view after = m.text.substr(m.End());
  if (after.size() > 24) after = after.substr(0, 24);
  // The words that follow can show that the ordinal isn't a day, so a match of this pattern gives
  // up the candidate.
  if (Matches(*patterns::T().ordinalDayAfter, after)) return std::nullopt;
  ZonedTime today = Today(o);
  CivilDate now = civilDateOf(today);
  // Three months are enough to reach a valid day. On 31 January 2023, "the 30th" has passed in
  // January and doesn't exist in February, so 30 March is taken.
  for (int i = 0; i < 3; ++i) {
    // Counting months from zero lets the division carry the year: from December, i = 1 gives 12,
    // which is month 1 of the next year.
    int month0 = now.month - 1 + i;
    auto day = makeDateDay(now.year + month0 / 12, month0 % 12 + 1, d, o.Now.Zone);
    // Today itself counts, as both sides are midnights in the same zone.
    if (day && day->At >= today.At) return Cand(m, kRuleDayOfMonth, *day, kPrecisionDay, 0.5);
  }
  return std::nullopt;
}

// ---- Readings relative to the reference moment.

std::optional<dateCand> candRelative(const DateMatch& m, const DateFindOptions& o) {
  // Lower-cased, runs of white space as one blank.
  std::string phrase;
  for (char c : m.Group(0)) {
    if (isspace(static_cast<unsigned char>(c))) {
      if (!phrase.empty() && phrase.back() != ' ') phrase.push_back(' ');
      continue;
    }
    phrase.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
  }
  while (!phrase.empty() && phrase.back() == ' ') phrase.pop_back();
  // Prefix tests accept words after the phrase, and a phrase shorter than the prefix simply
  // doesn't match.
  auto begins = [&](std::string_view p) { return phrase.compare(0, p.size(), p) == 0; };
  auto ends = [&](std::string_view p) {
    return phrase.size() >= p.size() && phrase.compare(phrase.size() - p.size(), p.size(), p) == 0;
  };
  ZonedTime today = Today(o);
  // Deadline phrases use their own normalised text as the marker. FindDates then skips its search
  // before the span and adds the deadline bonus.
  auto make = [&](ZonedTime when, const char* precision, double confidence, bool deadline = false) {
    dateCand c = Cand(m, kRuleRelative, when, precision, confidence);
    if (deadline) {
      c.hit.Kind = kKindDeadline;
      c.hit.Marker = phrase;
    }
    return std::optional<dateCand>(c);
  };
  if (phrase == "today") return make(today, kPrecisionDay, 0.95);
  if (phrase == "tomorrow") return make(addDateDays(today, 1), kPrecisionDay, 0.95);
  if (phrase == "yesterday") return make(addDateDays(today, -1), kPrecisionDay, 0.9);
  // Tested by ending, so a leading "the" makes no difference.
  if (ends("day after tomorrow")) return make(addDateDays(today, 2), kPrecisionDay, 0.9);
  if (phrase == "tonight" || phrase == "this evening") {
    return make(atDateClock(today, o.EveningHour, 0), kPrecisionImplied, 0.9);
  }
  if (phrase == "this morning") return make(atDateClock(today, o.MorningHour, 0), kPrecisionImplied, 0.9);
  if (phrase == "this afternoon") return make(atDateClock(today, o.AfternoonHour, 0), kPrecisionImplied, 0.9);
  if (phrase == "first thing" || phrase == "in the morning") {
    // Passes the reference moment itself and not midnight, so the current clock time isn't lost to
    // nextMorning.
    return make(nextMorning(o.Now, o.MorningHour), kPrecisionImplied, 0.55);
  }
  if (phrase == "first thing tomorrow") {
    return make(atDateClock(addDateDays(today, 1), o.MorningHour, 0), kPrecisionImplied, 0.8);
  }
  if (phrase == "eod" || phrase == "cob" || phrase == "close of business" || begins("end of day") ||
      begins("end of the day") || begins("end of business day") || begins("end of the business day")) {
    return make(atDateClock(today, o.EndOfDayHour, 0), kPrecisionImplied, 0.9, true);
  }
  if (phrase == "eow" || begins("end of week") || begins("end of the week")) {
    return make(atDateClock(endOfWorkWeek(today), o.EndOfDayHour, 0), kPrecisionImplied, 0.85, true);
  }
  if (phrase == "eom" || begins("end of month") || begins("end of the month")) {
    return make(atDateClock(endOfMonth(today), o.EndOfDayHour, 0), kPrecisionImplied, 0.85, true);
  }
  // The same moment as "end of week", but with no marker and a much lower confidence, because the
  // phrase names a span and not a limit.
  if (phrase == "this week") return make(atDateClock(endOfWorkWeek(today), o.EndOfDayHour, 0), kPrecisionImplied, 0.55);
  if (phrase == "next week") return make(startOfNextWeek(today), kPrecisionDay, 0.6);
  if (phrase == "next month") return make(startOfNextMonth(today), kPrecisionDay, 0.55);
  if (phrase == "next business day") return make(nextBusinessDay(today), kPrecisionDay, 0.8);
  // A phrase the pattern lets through but the chain doesn't know gives no candidate, so a new
  // phrase must be added here as well as to the pattern.
  return std::nullopt;
}

std::optional<dateCand> candWeekday(const DateMatch& m, const DateFindOptions& o, bool abbreviated) {
  std::string qualifier = Lower(m.Group(1));
  auto wd = Weekdays().find(Lower(m.Group(2)));
  if (wd == Weekdays().end()) return std::nullopt;
  ZonedTime today = Today(o);
  const RuleDef& rule = abbreviated ? kRuleWeekdayAbbrev : kRuleWeekday;
  dateCand c;
  // "last" looks back and "next" goes to next week; any other qualifier, or none, takes the
  // forward reading, which is also the most confident at 0.8.
  if (qualifier == "last") {
    c = Cand(m, rule, weekdayBack(today, wd->second), kPrecisionDay, 0.7);
  } else if (qualifier == "next") {
    c = Cand(m, rule, weekdayNextWeek(today, wd->second), kPrecisionDay, 0.7);
  } else {
    c = Cand(m, rule, weekdayForward(today, wd->second), kPrecisionDay, 0.8);
  }
  // In the abbreviated form the deadline word is part of the match, as in "by fri". FindDates
  // searches only before the span and would miss it, so it is recorded here.
  if (abbreviated && (qualifier == "by" || qualifier == "until" || qualifier == "before")) {
    c.hit.Kind = kKindDeadline;
    c.hit.Marker = qualifier;
  }
  return c;
}

std::optional<dateCand> candInN(const DateMatch& m, const DateFindOptions& o) {
  static const std::map<std::string, int, std::less<>> kWords = {
      {"a", 1},    {"an", 1},  {"one", 1},   {"two", 2},   {"three", 3}, {"four", 4},
      {"five", 5}, {"six", 6}, {"seven", 7}, {"eight", 8}, {"nine", 9},  {"ten", 10}};
  int n = Num(m.Group(2));
  // Not digits, so the group is looked up as a number word. A written "0" isn't negative; it skips
  // the lookup and fails the range check below.
  if (n < 0) {
    auto w = kWords.find(Lower(m.Group(2)));
    n = w == kWords.end() ? -1 : w->second;
  }
  if (n < 1 || n > 365) return std::nullopt;
  // Only the day branch uses this; with other units the word has no effect.
  bool business = !TrimSpace(m.Group(3)).empty();
  std::string unit = Lower(m.Group(4));
  ZonedTime today = Today(o);
  // Prefix tests cover singular, plural and short forms, so "min", "mins" and "minutes" all take
  // the first branch.
  auto starts = [&](std::string_view p) { return unit.compare(0, p.size(), p) == 0; };
  dateCand c;
  if (starts("min")) {
    // Minutes and hours count from the exact reference moment and have time precision. Days, weeks
    // and months count from midnight and have day precision.
    c = Cand(m, kRuleInN, addDateDuration(o.Now, std::chrono::minutes(n)), kPrecisionTime, 0.85);
  } else if (starts("hour") || starts("hr")) {
    c = Cand(m, kRuleInN, addDateDuration(o.Now, std::chrono::hours(n)), kPrecisionTime, 0.85);
  } else if (starts("day")) {
    ZonedTime d = today;
    if (business) {
      // Goes one business day at a time, so non-business days on the way aren't counted towards n.
      for (int i = 0; i < n; ++i) d = nextBusinessDay(d);
    } else {
      d = addDateDays(today, n);
    }
    c = Cand(m, kRuleInN, d, kPrecisionDay, 0.85);
  } else if (starts("week")) {
    c = Cand(m, kRuleInN, addDateDays(today, 7 * n), kPrecisionDay, 0.85);
  } else if (starts("month")) {
    // A day the target month lacks runs on: one month from 31 January 2023 is 3 March.
    c = Cand(m, kRuleInN, addDateMonths(today, n), kPrecisionDay, 0.85);
  } else {
    return std::nullopt;
  }
  // "within" lies inside the match, where the search before the span can't find it, so the marker
  // is set here.
  if (Lower(m.Group(1)) == "within") {
    c.hit.Kind = kKindDeadline;
    c.hit.Marker = "within";
  }
  return c;
}

// The groups present show which form matched: group 3 for a 12-hour clock, group 5 for a 24-hour
// clock, group 6 for a word. Each result is placed on today and stays time-only, so a neighbouring
// date can replace the day.
std::optional<dateCand> candClock(const DateMatch& m, const DateFindOptions& o) {
  ZonedTime today = Today(o);
  if (m.Has(3)) {
    int h = Num(m.Group(1)), mi = m.Has(2) ? Num(m.Group(2)) : 0;
    if (h < 1 || h > 12 || mi < 0 || mi > 59) return std::nullopt;
    // The remainder turns 12 into 0 before the afternoon is added: 12 am is 0, 12 pm is 12 and 3
    // pm is 15.
    int hour = h % 12 + (tolower(static_cast<unsigned char>(m.Group(3)[0])) == 'p' ? 12 : 0);
    return Clock(Cand(m, kRuleTime, atDateClock(today, hour, mi), kPrecisionTime, 0.7), hour, mi);
  }
  if (m.Has(5)) {
    int h = Num(m.Group(4)), mi = Num(m.Group(5));
    if (h < 0 || h > 23 || mi < 0 || mi > 59) return std::nullopt;
    return Clock(Cand(m, kRuleTime, atDateClock(today, h, mi), kPrecisionTime, 0.7), h, mi);
  }
  if (m.Has(6)) {
    if (Lower(m.Group(6)) == "midnight") {
      // Standing alone, midnight means the coming one, the start of tomorrow, so the day is moved
      // on although the stored clock is 0.
      return Clock(Cand(m, kRuleTime, addDateDays(today, 1), kPrecisionImplied, 0.75), 0, 0);
    }
    return Clock(Cand(m, kRuleTime, atDateClock(today, 12, 0), kPrecisionTime, 0.75), 12, 0);
  }
  return std::nullopt;
}

std::optional<dateCand> candClockDaypart(const DateMatch& m, const DateFindOptions& o) {
  int h = Num(m.Group(1)), mi = m.Has(2) ? Num(m.Group(2)) : 0;
  if (h < 1 || h > 12 || mi < 0 || mi > 59) return std::nullopt;
  // Every part of the day except "morning" adds 12 hours: "8 in the morning" is 8:00 and "8 in the
  // evening" is 20:00.
  int hour = h % 12 + (Lower(m.Group(3)) == "morning" ? 0 : 12);
  return Clock(Cand(m, kRuleTimeDaypart, atDateClock(Today(o), hour, mi), kPrecisionTime, 0.75), hour, mi);
}

}  // namespace kestiva::services::dates

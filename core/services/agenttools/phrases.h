// Day and instant phrases as the model writes them in tool arguments
// ("tomorrow", "next Friday", "Tuesday 3pm", a date, an RFC 3339 time),
// read against the question's current moment in the user's zone.
//
// The reading of dates in text is the calendar data's date finder; this
// package takes it through DateFinder, which also says which calendar day
// an instant falls on in a zone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"

namespace kestiva::services::agenttools {

// One date or time the finder read in a text.
struct DateHit {
  std::string Text;
  std::optional<TimePoint> When;  // unset when the text names none
  std::string Precision;          // "time" when a time of day is known
  std::string Kind;               // "deadline" or "mention"
  bool Ambiguous = false;
  double Confidence = 0;
};

struct DateFindOptions {
  double MinConfidence = 0;
  bool DeadlinesOnly = false;
  bool SkipMasking = false;  // read the text as given
};

class DateFinder {
 public:
  virtual ~DateFinder() = default;
  // The hits of `text` in text order, relative phrases counted from `now`
  // read in `zone`.
  virtual std::vector<DateHit> FindDates(std::string_view text, TimePoint now, const std::string& zone,
                                         const DateFindOptions& opts) const = 0;
  // The calendar day (YYYY-MM-DD) of `t` in `zone`.
  virtual std::string DayOf(TimePoint t, const std::string& zone) const = 0;
};

// The calendar data's date finder, with zones by their IANA names (an
// empty or unknown name: this machine's zone).
class CalendarDates final : public DateFinder {
 public:
  std::vector<DateHit> FindDates(std::string_view text, TimePoint now, const std::string& zone,
                                 const DateFindOptions& opts) const override;
  std::string DayOf(TimePoint t, const std::string& zone) const override;
};

// A text that reads as YYYY-MM-DD and prints back the same.
bool validDayKey(std::string_view s);

// The day a phrase names, YYYY-MM-DD in `zone`; nullopt when it names none.
std::optional<std::string> resolveDayPhrase(std::string_view phrase, TimePoint now, const std::string& zone,
                                            const DateFinder& dates);
// The instant a phrase names, which must lie after now and carry a time of
// day; the errors are the texts for the model.
Result<TimePoint> resolveInstantPhrase(std::string_view phrase, TimePoint now, const std::string& zone,
                                       const DateFinder& dates);
// The first usable hit of the phrase, tried as it is, after "by " and after
// "on ".
std::optional<DateHit> resolvePhraseHit(std::string_view phrase, TimePoint now, const std::string& zone,
                                        const DateFinder& dates);

// A phrase trimmed, lower-cased, with a leading "after ", "in about " or
// "about " made "in ".
std::string normalizeWhenPhrase(std::string_view phrase);

}  // namespace kestiva::services::agenttools

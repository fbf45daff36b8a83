// The date and deadline finder: the dates, times and deadlines in a piece of
// English text ("by Friday at 5pm", "EOD", "3/4", "2025-03-04", "within 3
// business days"), each resolved against a reference moment in its zone.
//
// FindDates masks what the sender did not write about this message (quoted
// replies, forwards, the signature, footers) and the tokens that look like
// dates but are none (addresses, versions, phone and reference numbers),
// runs twelve recognisers, settles overlapping readings by rule priority,
// joins a date and an adjacent clock time, marks deadlines, scores and
// filters. It keeps no state, never fails, and reads at most MaxBytes of the
// text. Any number of threads may call it at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/tz/tz.h"

namespace kestiva::services::dates {

// An instant together with the zone whose calendar it is read in. The
// epoch itself counts as the zero moment (an unset message time).
struct ZonedTime {
  TimePoint At{};
  tz::Zone Zone;

  bool IsZero() const { return At == TimePoint{}; }
};

using DatePrecision = std::string;
inline constexpr const char* kPrecisionDay = "day";          // a calendar day; When is its midnight
inline constexpr const char* kPrecisionTime = "time";        // a clock time the text gave, or an exact offset
inline constexpr const char* kPrecisionImplied = "implied";  // a time of day the finder chose

using DateKind = std::string;
inline constexpr const char* kKindDeadline = "deadline";
inline constexpr const char* kKindMention = "mention";

struct DateFindOptions {
  ZonedTime Now;               // the reference moment; zero: nothing is found
  bool DayFirst = false;       // read all-numeric dates day first when both orders are valid
  int EndOfDayHour = 0;        // 1..23, else 17
  int MorningHour = 0;         // 1..23, else 9
  int AfternoonHour = 0;       // 1..23, else 14
  int EveningHour = 0;         // 1..23, else 20
  bool DeadlinesOnly = false;  // only hits whose kind is "deadline"
  double MinConfidence = 0;    // drop hits below this final confidence
  int MaxHits = 0;             // > 0, else 8
  int MaxBytes = 0;            // > 0, else 8192
  bool SkipMasking = false;    // read the text as given
};

struct DateHit {
  std::string Text;  // cut from the caller's text at [Start, End)
  int Start = 0;
  int End = 0;
  ZonedTime When;  // in the zone of Now
  DatePrecision Precision;
  DateKind Kind;
  std::string Marker;  // the deadline word; empty for a mention
  double Confidence = 0;
  bool Ambiguous = false;  // an all-numeric date whose two readings differ
  std::string Rule;
};

// The findings in order of Start; empty when there are none.
std::vector<DateHit> FindDates(std::string_view text, DateFindOptions opts);

// The finder's masking of a mail body: what this sender did not write about
// this message, then addresses, then the number-like tokens, blanked byte
// for byte (line feeds kept), so offsets into the result are offsets into
// the text. (patterns::maskNonBody is only the token steps.)
std::string MaskForDates(std::string_view text);
// The lighter masking that keeps the number-like tokens, for reading asks
// and the user's name in the sender's own prose.
std::string MaskForProse(std::string_view text);

}  // namespace kestiva::services::dates

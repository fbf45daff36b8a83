// The reader's and the builders' own routines, shared by the package's
// files and its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ical/ical.h"

namespace kestiva::ical {

// ---- Text.

// Byte cut that never splits a character.
std::string truncate(std::string_view s, size_t max_bytes);
std::string unescapeText(std::string_view s);
std::string UpperASCII(std::string_view s);
std::string_view Trim(std::string_view s);
// A decimal integer with an optional sign; nullopt when not a number or
// beyond 64 bits (never wrapped).
std::optional<int64_t> ParseInt(std::string_view s);

// ---- Content lines.

// The logical lines of an object: byte-order mark dropped, CR LF, CR and LF
// all end a line, folded lines joined, at most 50,000 lines (plus the one
// being built). The views point into `storage`.
std::vector<std::string_view> unfold(std::string_view text, std::string& storage);

struct ContentLine {
  std::string name;  // letter case kept
  Params params;
  std::string_view value;  // untouched
};
std::optional<ContentLine> parseLine(std::string_view line);
std::vector<std::string_view> splitUnquoted(std::string_view s, char sep);
std::string unquoteParam(std::string_view s);
// One RDATE or EXDATE entry: "VALUE=...;TZID=...:" and the trimmed value,
// or the value alone; empty for a blank value.
std::string dateListValue(const Params& params, std::string_view value);

// ---- Moments.

// Wall-clock seconds (like Unix time, no zone) of "YYYYMMDD",
// "YYYYMMDDTHHMMSS" or "YYYYMMDDTHHMM".
std::optional<int64_t> ReadBasicDate(std::string_view s);
std::optional<int64_t> ReadBasicDateTime(std::string_view s, bool allow_no_seconds);
// "YYYY-MM-DD" and "YYYY-MM-DDTHH:MM:SS" back to wall-clock seconds.
std::optional<int64_t> ReadLocalText(std::string_view s, bool date_only);
std::string FormatLocalDate(int64_t wall);
std::string FormatLocalDateTime(int64_t wall);
// An instant from Unix seconds, when it lies within what a TimePoint holds
// (years 1700 to 2250).
std::optional<TimePoint> InstantOf(int64_t unix_seconds);
int64_t UnixSeconds(TimePoint t);

std::optional<std::string_view> windowsZone(std::string_view name);
std::optional<tz::Zone> fixedOffsetZone(std::string_view name);
Moment shift(const Moment& m, Duration d, const std::optional<tz::Zone>& reader);
const std::vector<std::pair<std::string_view, std::string_view>>& WindowsZoneRows();

// ---- Zones an object defines itself (VTIMEZONE), for TZIDs that no zone
// name resolves.

struct Observance {
  int64_t onset = 0;  // DTSTART, wall clock before the change
  int offset_from = 0;
  int offset_to = 0;
  bool has_rule = false;
  int rule_month = 0;       // BYMONTH
  int rule_ordinal = 0;     // BYDAY ordinal: 1..5 or -1..-5
  int rule_weekday = 0;     // Sunday 0
  int64_t rule_until = 0;   // UTC seconds; 0 when none
  std::vector<int64_t> rdates;  // wall clock
  bool ok = false;          // has both offsets and an onset
};

struct CustomZone {
  std::string tzid;
  std::vector<Observance> observances;

  // The UTC offset in force at a wall-clock reading; nullopt when no
  // observance is usable.
  std::optional<int> OffsetAtLocal(int64_t wall) const;
};

// "+0100", "-0500", "+053000" as seconds.
std::optional<int> ParseUTCOffset(std::string_view s);
// The yearly rule of an observance ("FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU");
// false when the rule is of another shape.
bool ParseObservanceRule(std::string_view rule, Observance& o);

}  // namespace kestiva::ical

// Time zones: the zones of the system's time-zone database by IANA name,
// fixed UTC offsets, and the one rule by which a wall-clock reading becomes
// an instant.
//
// Names are only ever looked up in the database's list of zones, never
// turned into a path, so a name from mail or a peer cannot reach a file.
// The list is read once (Init, at start-up; the first lookup otherwise).
//
// Wall clock to instant: a reading that occurs twice (the hour repeated when
// clocks go back) is its earlier instant; a reading that does not occur (the
// hour skipped when clocks go forward) moves forward by the length of the
// gap, so 02:30 on a spring-forward night with a one-hour gap is 03:30.
//
// A Zone is a small value: copy it freely, share it between threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/error.h"

namespace date {
class time_zone;
}

namespace kestiva::tz {

// Seconds of wall-clock time, counted like Unix time but with no zone: the
// reading of a clock, not an instant.
using LocalSeconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

// "tz: unknown zone"; Load wraps it with the name.
extern const Error kErrUnknownZone;

class Zone {
 public:
  // UTC.
  Zone();
  static Zone UTC();
  // A zone that is always `offset` away from UTC, under `name`.
  static Zone Fixed(std::string name, std::chrono::seconds offset);

  // The IANA name, the fixed zone's name, or "UTC".
  const std::string& Name() const;
  bool IsUTC() const { return zone_ == nullptr && offset_.count() == 0; }

  // The zone's offset from UTC at instant t (east positive).
  std::chrono::seconds OffsetAt(TimePoint t) const;
  // The wall clock at instant t, to the second.
  LocalSeconds ToLocal(TimePoint t) const;
  // The database's abbreviation at instant t ("CET", "EDT"); a fixed zone's
  // name, "UTC" for UTC.
  std::string AbbreviationAt(TimePoint t) const;
  // The instant of a wall-clock reading, by the rule above.
  TimePoint FromLocal(LocalSeconds local) const;

  // Same zone: the same database entry, or the same fixed offset.
  bool operator==(const Zone& o) const { return zone_ == o.zone_ && offset_ == o.offset_; }

 private:
  friend Result<Zone> Load(std::string_view name);
  const date::time_zone* zone_ = nullptr;  // null: fixed offset_
  std::chrono::seconds offset_{0};
  std::shared_ptr<const std::string> name_;
};

// Reads the zone list. Later calls answer the first outcome.
Error Init();

// The zone named `name` exactly as the database lists it (links included:
// "US/Eastern" is a listed name). Unknown names give kErrUnknownZone.
Result<Zone> Load(std::string_view name);

// This machine's zone: TZ when it names a listed zone, else the system's
// configured zone, else UTC.
Zone Local();

}  // namespace kestiva::tz

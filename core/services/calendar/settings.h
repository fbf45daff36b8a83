// The user's calendar settings that travel to the other devices: which
// calendars are switched on (also told to the hub) and the labels of days,
// with the appliers of their records and the test for a day key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::services::calendar {

inline constexpr const char* kVisibilityKind = "calendar_visibility";
inline constexpr const char* kDayLabelKind = "calendar_day_label";

// YYYY-MM-DD that reads as a date and prints back the same.
bool validDayKey(std::string_view text);
// White space collapsed, at most 40 characters.
std::string NormalizeDayLabel(std::string_view text);

struct VisibilityApplied {
  int64_t account_id = 0;
  bool changed = false;
  bool handled = false;
};
// "<address>|<calendar id>"; hidden = the record is live.
Result<VisibilityApplied> ApplySyncedCalendarVisibility(db::Database* db, const std::string& key, bool hidden);
Result<bool> ApplySyncedDayLabel(db::Database* db, const std::string& key, const std::string& payload, bool deleted);

}  // namespace kestiva::services::calendar

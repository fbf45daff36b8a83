// The user's labels of calendar days: at most one short label per day for
// the whole store (not per account). The calendar service checks the day's
// form and normalises the label; the store neither trims nor checks.
#pragma once

#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct CalendarDayLabel {
  std::string Day;  // YYYY-MM-DD
  std::string Label;
};

// An empty label removes the day's label. True when anything changed; an
// empty day writes nothing.
Result<bool> SetCalendarDayLabel(Database& db, const std::string& day, const std::string& label);
// Days within the bounds (each inclusive, each only when given), by day.
Result<std::vector<CalendarDayLabel>> ListCalendarDayLabels(Database& db, const std::string& first,
                                                            const std::string& last);

}  // namespace kestiva::db

/*
 * Passes named events on to the page and lists a group's calendars; without a store the list is
 * empty, and without an emitter an event is dropped.
 */
#include "core/services/calendar/service.h"

#include <nlohmann/json.hpp>

namespace kestiva::services::calendar {

void CalendarService::emit(const std::string& name, const nlohmann::json& payload) const {
  if (Events) Events->Emit(name, payload);
}

Result<std::vector<CalendarAccountInfo>> CalendarService::ListCalendars(std::optional<int64_t> group_id) {
  if (!DB) return std::vector<CalendarAccountInfo>{};
  auto ids = scopeAccountIDs(*DB, group_id.value_or(0), 0, {});
  if (!ids) return Fail(ids.error());
  return listCalendarInfos(DB.get(), *ids, true);
}

}  // namespace kestiva::services::calendar

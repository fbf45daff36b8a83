// The calendar service the page calls: the calendar list, and (with the
// writes, visibility, labels, working hours, free slots and to-dos) the
// user's calendar features. It holds the store, the page's event emitter,
// the record outbox for the user's other devices and the hub client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"
#include "core/events/emitter.h"
#include "core/services/calendar/agenda.h"
#include "core/services/calendar/context.h"
#include "core/services/hubclient/calendar.h"
#include "core/services/outbox/record_outbox.h"

namespace kestiva::services::calendar {

class CalendarService {
 public:
  std::shared_ptr<db::Database> DB;
  std::shared_ptr<events::Emitter> Events;  // may be absent
  // Where records for the user's other devices go; absent: none.
  outbox::RecordOutbox* Outbox = nullptr;
  // The hub's calendar routes; absent: no hub client on this device.
  std::shared_ptr<hubclient::HubCalendarClient> Hub;
  Clock* clock = nullptr;
  std::function<CalendarZones()> Zones;  // unset: LocalZones()

  // The group's active accounts with their calendars.
  Result<std::vector<CalendarAccountInfo>> ListCalendars(std::optional<int64_t> group_id);

  TimePoint now() const { return (clock ? *clock : RealClock()).Now(); }
  CalendarZones zones() const { return Zones ? Zones() : LocalZones(); }
  void emit(const std::string& name, const nlohmann::json& payload) const;
};

}  // namespace kestiva::services::calendar

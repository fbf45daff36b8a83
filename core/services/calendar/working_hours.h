// The user's working hours: on which weekdays and between which clock times
// the user takes meetings, the default meeting length, the zone the hours
// are meant in and whether times show on a 24-hour clock. One set per user
// (the global user setting "calendar.working_hours"), synced to the user's
// other devices as the record "calendar_working_hours" with key "user".
//
// Also the zone helpers the calendar features share: the effective zone
// (the stored zone, else the caller's hint, else this computer's), this
// computer's zone name, and a readable label for a zone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"
#include "core/services/outbox/record_outbox.h"
#include "core/tz/tz.h"

namespace kestiva::services::calendar {

inline constexpr const char* kWorkingHoursKey = "calendar.working_hours";
inline constexpr const char* kWorkingHoursKind = "calendar_working_hours";

struct WorkingDay {
  int Day = 0;  // 0 Sunday .. 6 Saturday
  bool On = false;
  std::string Start = "09:00";
  std::string End = "17:00";
};

struct WorkingHours {
  std::vector<WorkingDay> Days;
  std::string TimeZone;
  int MeetingMinutes = 30;
  bool Clock24h = false;
  // Output only.
  std::string EffectiveTimeZone;
  std::string TimeZoneLabel;
  bool Saved = false;
};

WorkingHours DefaultWorkingHours();
// "H:MM" or "HH:MM" up to 24:00 -> minutes since midnight.
std::optional<int> parseClock(std::string_view text);
WorkingHours NormalizeWorkingHours(const WorkingHours& in);
// The stored, synced form: {"days", "timeZone", "meetingMinutes", "clock24h"}.
std::string workingHoursWire(const WorkingHours& h);
// The record's payload and the normalised hours.
std::pair<std::string, WorkingHours> WorkingHoursPayload(const WorkingHours& h);
// nullopt for a value that is not the stored form.
std::optional<WorkingHours> workingHoursFromRaw(std::string_view raw);
// The stored hours with their effective zone and label; the zone is never
// absent.
std::pair<WorkingHours, tz::Zone> LoadWorkingHours(db::Database* db, const std::string& hint, TimePoint now);
// The zone and its name ("" when only the process's zone was left).
std::pair<tz::Zone, std::string> resolveZone(const std::string& stored, const std::string& hint);
std::string SystemTimeZoneName();
std::string TimeZoneLabel(const std::string& name, const tz::Zone& zone, TimePoint at);
// Writes the hours unless the stored value is the same; whether it changed.
Result<bool> writeWorkingHours(db::Database& db, const WorkingHours& h);
Result<bool> ApplySyncedWorkingHours(db::Database* db, const std::string& key, const std::string& payload,
                                     bool deleted);

}  // namespace kestiva::services::calendar

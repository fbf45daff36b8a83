// The calendar area of the program: what the user's other devices tell of
// their calendars and of the answers to invitations. The calendar's
// services are made in calendarwiring.
#include <nlohmann/json.hpp>

#include "core/db/sqlite/database.h"
#include "core/events/emitter.h"
#include "core/services/calendar/answers.h"
#include "core/services/calendar/settings.h"
#include "core/services/calendar/working_hours.h"
#include "core/services/crossdevice/service.h"
#include "desktop/main_wiring.h"

namespace kestiva::desktop {

void InstallCalendarAppliers(services::crossdevice::CrossDeviceSyncService& crossdevice,
                             std::shared_ptr<db::Database> database, std::shared_ptr<events::Emitter> events) {
  using Outcome = services::crossdevice::CrossDeviceSyncService::ApplyOutcome;
  std::shared_ptr<db::Database> cal_db = database;
  crossdevice.InstallApplier("calendar_visibility", [cal_db, events](const metasync::SyncRecord& r) {
    auto got = services::calendar::ApplySyncedCalendarVisibility(cal_db.get(), r.LogicalKey, !r.Deleted);
    if (!got) return Outcome::kFailed;
    if (!got->handled) return Outcome::kHeld;
    if (got->changed) events->Emit("calendars:changed", {{"accountId", got->account_id}});
    return Outcome::kApplied;
  });
  crossdevice.InstallApplier("calendar_day_label", [cal_db, events](const metasync::SyncRecord& r) {
    auto got = services::calendar::ApplySyncedDayLabel(cal_db.get(), r.LogicalKey, r.Payload, r.Deleted);
    if (!got) return Outcome::kFailed;
    if (*got) events->Emit("calendar:day-labels-changed", {{"day", r.LogicalKey}});
    return Outcome::kApplied;
  });
  // An answer given or taken back on another device: the invitation's
  // card, the calendar and the action box read it here too.
  crossdevice.InstallApplier(services::calendar::kAnswerKind, [cal_db, events](const metasync::SyncRecord& r) {
    switch (services::calendar::ApplyAnswerRecord(cal_db.get(), events.get(), r.LogicalKey, r.Payload, r.Deleted)) {
      case services::calendar::AnswerRecordOutcome::kApplied:
        return Outcome::kApplied;
      case services::calendar::AnswerRecordOutcome::kHeld:
        return Outcome::kHeld;
      case services::calendar::AnswerRecordOutcome::kFailed:
        break;
    }
    return Outcome::kFailed;
  });
  crossdevice.InstallApplier(services::calendar::kWorkingHoursKind, [cal_db, events](const metasync::SyncRecord& r) {
    auto got = services::calendar::ApplySyncedWorkingHours(cal_db.get(), r.LogicalKey, r.Payload, r.Deleted);
    if (!got) return Outcome::kFailed;
    if (*got) events->Emit("calendar:working-hours-changed", nlohmann::json::object());
    return Outcome::kApplied;
  });
}

}  // namespace kestiva::desktop

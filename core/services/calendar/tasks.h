// The group's to-dos on the calendar: the week's tray, adding, ticking off,
// dismissing and reopening, scheduling a to-do into a provider calendar
// through the hub, and reopening to-dos whose event was cancelled. The rows
// live in the checklist store; every change goes to the user's other
// devices as a "checklist_task" record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/db/checklist/checklist.h"
#include "core/db/sqlite/database.h"
#include "core/services/outbox/record_outbox.h"

namespace kestiva::services::calendar {

struct TaskTray {
  std::vector<db::ChecklistItem> Tasks;
  bool CanSchedule = false;
};

// White space collapsed, at most 200 characters.
std::string NormalizeTaskText(std::string_view text);
// The Sunday on or before `from` and the Saturday after it; the pair
// unchanged when `from` is no day.
std::pair<std::string, std::string> trayWeekBounds(const std::string& from, const std::string& to);

struct ScheduleTarget {
  int64_t account_id = 0;
  std::string calendar_id;
};
// The calendar a to-do goes to: an account of the group that may write (the
// one of the to-do's message first), its primary calendar when the user owns
// or writes it, else its first such calendar. `switch_flag` applies this
// device's calendar-write switch.
std::optional<ScheduleTarget> TaskScheduleTarget(db::Database* db, int64_t group_id, const db::ChecklistItem* item,
                                                 bool switch_flag);
// Reopens scheduled to-dos whose provider event was cancelled; the reopened
// ones. A to-do whose event is not stored stays scheduled.
std::vector<db::ChecklistItem> ReconcileScheduledTasks(db::Database* db, int64_t group_id);
// Fills a missing local message of to-dos that came with a Message-ID.
void resolveTaskEmailLinks(db::Database& db, int64_t group_id, std::vector<db::ChecklistItem>& items);

}  // namespace kestiva::services::calendar

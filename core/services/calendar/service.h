// The calendar service the page calls: the calendar list, and (with the
// writes, visibility, labels, working hours, free slots and to-dos) the
// user's calendar features. It holds the store, the page's event emitter,
// the record outbox for the user's other devices and the hub client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/calendar/day_labels.h"
#include "core/db/sqlite/database.h"
#include "core/events/emitter.h"
#include "core/services/calendar/agenda.h"
#include "core/services/calendar/availability.h"
#include "core/services/calendar/context.h"
#include "core/services/calendar/email_tasks.h"
#include "core/services/calendar/meeting_request.h"
#include "core/services/calendar/pull.h"
#include "core/services/calendar/tasks.h"
#include "core/services/calendar/working_hours.h"
#include "core/services/calendar/writes.h"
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
  // The pull whose pacing a refresh or a visibility change resets; may be
  // absent.
  CalendarPuller* Puller = nullptr;
  // Runs work off the caller's thread; unset: a detached thread.
  std::function<void(const std::string&, std::function<void(const Context&)>)> RunBackground;

  // The group's active accounts with their calendars.
  Result<std::vector<CalendarAccountInfo>> ListCalendars(std::optional<int64_t> group_id);

  // Provider event writes through the hub; the written event as the agenda
  // shows it.
  Result<std::optional<AgendaEvent>> CreateEvent(const CalendarEventRequest& req);
  Result<std::optional<AgendaEvent>> UpdateEvent(const CalendarEventRequest& req);
  Error DeleteEvent(int64_t account_id, const std::string& calendar_id, const std::string& event_id);
  // Why no event can be written from here now, before the user fills in a
  // form: the switch's or the missing sync server's fixed error; none when
  // writes can go.
  Error EventWritesBlocked();
  Result<std::vector<hubclient::FreeBusyResult>> FreeBusy(int64_t account_id, const std::vector<std::string>& emails,
                                                          const std::string& from, const std::string& to);

  // Visibility, day labels and a refresh from the hub.
  Error SetCalendarVisible(int64_t account_id, const std::string& calendar_id, bool visible);
  Error SetDayLabel(const std::string& day, const std::string& label);
  Result<std::vector<db::CalendarDayLabel>> ListDayLabels(const std::string& from, const std::string& to);
  Result<bool> RefreshFromHub(int64_t group_id);

  // Working hours, free slots and meeting requests.
  WorkingHours GetWorkingHours();
  Result<WorkingHours> SetWorkingHours(const WorkingHours& hours);
  Result<std::vector<FreeSlot>> FreeSlotsForGroup(int64_t group_id, int count, int duration);
  Result<std::vector<FreeSlot>> FreeSlotsForEmail(const std::string& email_id, int count, int duration);
  Result<ReplyAvailability> ReplyAvailabilityText(const std::string& email_id);
  Result<MeetingRequestResult> IsMeetingRequest(const std::string& email_id);

  // The group's to-dos of a week and their moves.
  Result<TaskTray> ListWeekTasks(int64_t group_id, const std::string& from, const std::string& to);
  Result<std::optional<db::ChecklistItem>> AddTask(int64_t group_id, const std::string& text, const std::string& week);
  // The same with the to-do's source: "ai" marks the assistant's, anything
  // else is stored as "manual".
  Result<std::optional<db::ChecklistItem>> addTaskSource(int64_t group_id, const std::string& text,
                                                         const std::string& week, const std::string& source);
  Error SetTaskState(int64_t group_id, int64_t id, const std::string& state);
  Result<std::optional<db::ChecklistItem>> ScheduleTask(int64_t group_id, int64_t id, const std::string& start,
                                                        const std::string& end, const std::string& zone);

  // To-dos from mail: the reader's suggestion, adding it ("this_week",
  // "next_week", "due_date" or "date" with its day) and dismissing it.
  Result<EmailTaskSuggestion> SuggestTaskForEmail(const std::string& email_id);
  Result<db::ChecklistItem> AddTaskFromEmail(const std::string& email_id, const std::string& title,
                                             const std::string& placement, const std::string& when);
  Result<db::ChecklistItem> addTaskFromEmailSource(const std::string& email_id, const std::string& title,
                                                   const std::string& placement, const std::string& when,
                                                   const std::string& source);
  Error DismissTaskSuggestion(const std::string& email_id);

  TimePoint now() const { return (clock ? *clock : RealClock()).Now(); }
  CalendarZones zones() const { return Zones ? Zones() : LocalZones(); }
  void emit(const std::string& name, const nlohmann::json& payload) const;

 private:
  Result<std::string> hubAccount(int64_t account_id);
  void emitChanged(int64_t account_id);
  Result<std::optional<db::APICalendarRow>> findLocalRow(int64_t account_id, const std::string& event_id);
  Result<std::optional<AgendaEvent>> writeEvent(const std::string& op, const CalendarEventRequest& req);
  void runBackground(const std::string& name, std::function<void(const Context&)> fn);
  void enqueueCalendarVisibilitySync(int64_t account_id, const std::string& calendar_id, bool visible);
  Error pushCalendarVisibility(const Context& ctx, int64_t account_id, const std::string& calendar_id, bool visible);
  std::string today() const;  // the viewer's date
  void tasksChanged(int64_t group_id);
};

}  // namespace kestiva::services::calendar

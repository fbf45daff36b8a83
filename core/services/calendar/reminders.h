// Reminders of upcoming events as desktop notifications: how soon the event
// starts, at what time and where, with a button that joins the video
// meeting when the event has a link.
//
// One loop per process keeps a plan of reminder times for the next week,
// fires the due ones, remembers which fired (also across restarts, in the
// app setting "notifications.event_reminders_fired") and re-plans when
// calendar data change, when the clock jumps, and at least every 15
// minutes. Each (occurrence, lead) pair fires once; several leads due at
// once give one notice.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/calendar/calendar.h"
#include "core/db/sqlite/database.h"
#include "core/services/calendar/agenda.h"
#include "core/services/calendar/context.h"
#include "core/tz/tz.h"

namespace kestiva::services::calendar {

struct EventReminderNotice {
  std::string ID;  // "event-reminder:" + 20 hex digits of the fired key's SHA-256
  std::string Title;
  std::string Subtitle;
  std::string Body;
  std::string JoinURL;
  bool Important = false;
  std::string EventID;
  std::string StartUTC;
};

struct EventReminderSettings {
  bool Enabled = true;
  int LeadMinutes = 10;
  std::vector<int> LeadChoices{5, 10, 15, 30};
};

struct reminderEvent {
  std::string ID;  // "invite:" + occurrence id
  std::string Summary;
  std::string Location;
  std::string Description;
  std::string VideoURL;
  TimePoint Start{};
  std::optional<TimePoint> End;
  bool AllDay = false;
  bool Cancelled = false;
  std::string PartStat;
  bool Organizer = false;
  std::string Reminders;
};

struct plannedReminder {
  std::string Key;
  reminderEvent Event;
  int Lead = 0;
  TimePoint FireAt{};
};

inline constexpr const char* kRemindersEnabledKey = "notifications.event_reminders_enabled";
inline constexpr const char* kReminderLeadKey = "notifications.event_reminder_lead_minutes";
inline constexpr const char* kRemindersFiredKey = "notifications.event_reminders_fired";

class EventReminderService : public std::enable_shared_from_this<EventReminderService> {
 public:
  std::shared_ptr<db::Database> DB;
  // Delivers a notice; absent: nothing is sent.
  std::function<Error(const EventReminderNotice&)> Sender;
  // May notifications be shown (may ask the user once)? Absent: yes.
  std::function<bool()> Authorize;
  Clock* clock = nullptr;  // null: the real clock
  // Elapsed time that does not jump with the wall clock; unset: the
  // steady clock.
  std::function<std::chrono::steady_clock::time_point()> Monotonic;
  // The zone of the start times in notices; unset: this machine's.
  std::function<tz::Zone()> DisplayZone;
  std::function<CalendarZones()> Zones;  // unset: LocalZones()
  // Told every wait the loop arms; tests step a fake clock by it.
  std::function<void(Duration wait)> OnWait;

  EventReminderSettings GetEventReminderSettings();
  Result<bool> SetEventRemindersEnabled(bool on);
  Error SetEventReminderLead(int minutes);

  // The loop; returns when ctx ends. Timers run on ctx's clock.
  void Run(const Context& ctx);
  std::optional<EventReminderNotice> EventReminderFor(const std::string& id);
  // Marks the plan stale and wakes the loop without waiting.
  void poke();

  // One step of the loop: re-plans when due, fires what is due; the wait
  // until the next step.
  Duration step();

 private:
  TimePoint now() const;
  void replan(TimePoint now);
  Result<std::vector<reminderEvent>> loadReminderEvents(TimePoint from, TimePoint to);
  std::string firedJSONLocked(TimePoint now);

  std::mutex mu_;  // guards every field below up to wake
  std::vector<plannedReminder> plan_;
  bool planned_ = false;
  TimePoint plannedAt_{};
  bool dirty_ = false;
  bool enabled_ = true;
  int defaultLead_ = 10;
  std::map<std::string, int64_t> fired_;
  bool firedLoaded_ = false;
  std::map<std::string, EventReminderNotice> shown_;
  std::vector<std::string> shownOrder_;

  std::mutex wake_mu_;  // guards wake_, timer_seq_, timer_fired_
  std::condition_variable wake_cv_;
  bool wake_ = false;
  uint64_t timer_seq_ = 0;
  bool timer_fired_ = false;
};

void RunEventReminders(const Context& ctx, const std::shared_ptr<EventReminderService>& service);

// ---- The pieces, public for the tests.
std::vector<reminderEvent> reminderEventsFrom(const std::vector<db::CalendarEvent>& rows,
                                              const std::vector<db::CalendarReply>& replies, const CalendarCtx* ctx);
std::vector<plannedReminder> planEventReminders(const std::vector<reminderEvent>& events, int default_lead,
                                                const std::map<std::string, int64_t>& fired, TimePoint now);
std::vector<int> reminderLeads(const reminderEvent& e, int default_lead);
std::string reminderMinutesText(int64_t minutes);
EventReminderNotice reminderNotice(TimePoint now, const plannedReminder& r, const tz::Zone& zone);
std::string meetingLink(const reminderEvent& e);
std::string meetingHostName(const std::string& url);
std::string firedKey(const reminderEvent& e, int lead);

}  // namespace kestiva::services::calendar

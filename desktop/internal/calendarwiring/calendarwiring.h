// How the desktop program wires the calendar: the session with the sync
// server and its calendar client, the pull of provider calendars, invitation ingest on the task runner, the
// store behind the reader's invitation cards, the agenda and calendar
// services, invitation answers on the operations queue, and the reminder
// loop with its notification clicks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/db/accounts/sync_events.h"
#include "core/db/sqlite/database.h"
#include "core/events/emitter.h"
#include "core/services/calendar/agenda.h"
#include "core/services/calendar/ingest.h"
#include "core/services/calendar/pull.h"
#include "core/services/calendar/reminders.h"
#include "core/services/calendar/rsvp.h"
#include "core/services/calendar/service.h"
#include "core/services/calendar/source.h"
#include "core/services/hubclient/calendar.h"
#include "core/services/hubclient/session.h"
#include "desktop/internal/shell/notifications.h"

namespace kestiva::services::content {
class ContentService;
}
namespace kestiva::services::operations {
class OperationsService;
}

namespace kestiva::calendarwiring {

struct Deps {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<events::Emitter> events;
  std::shared_ptr<services::operations::OperationsService> ops;
  std::shared_ptr<services::content::ContentService> content;
  std::function<void(db::SyncEvent)> record_sync_event;
  // Made before the operations queue, which calls its undo.
  std::shared_ptr<services::calendar::RSVPService> rsvp;
  // The program's session with the sync server (the cross-device engine);
  // null: one over the app settings.
  std::shared_ptr<services::hubclient::HubSession> session;
  // Installs what a wake-up of `session` also does (the calendar pull).
  std::function<void(std::function<void()>)> set_wake;
  // Where the calendar's synced changes go (to-dos, working hours, day
  // labels, calendar visibility, invitation answers) for the user's other
  // devices.
  services::outbox::RecordOutbox* outbox = nullptr;
};

struct Wiring {
  std::shared_ptr<services::hubclient::HubSession> session;
  std::shared_ptr<services::hubclient::HubCalendarClient> hub;
  std::shared_ptr<services::calendar::CalendarIngest> ingest;
  std::shared_ptr<services::calendar::StoreCalendarSource> source;
  std::shared_ptr<services::calendar::AgendaService> agenda;
  std::shared_ptr<services::calendar::CalendarService> calendar;
  // The pull of the cloud-mode accounts' provider calendars; the program
  // runs its loop, and a wake of the session runs a round at once.
  std::shared_ptr<services::calendar::CalendarPuller> puller;
  std::shared_ptr<services::calendar::RSVPService> rsvp;
  std::shared_ptr<services::calendar::EventReminderService> reminders;
};

Wiring Wire(Deps deps);

// The accounts whose invitations are read when the program starts: those
// not in cloud mode with a stored credential (or whose check fails).
std::vector<int64_t> StartupIngestAccounts(db::Database& db);
// The account holds calendar mail of the last 45 days that was never read.
bool HasUnreadCalendarMail(db::Database& db, int64_t account_id, TimePoint now);

// What a click on a reminder notification asks of the window.
struct ReminderClick {
  bool reminder = false;  // the id was an event reminder's
  std::string open_url;   // the "join" action with a meeting link: open it, and nothing else
  std::string event_id;   // otherwise: bring the window up and tell the page
  std::string start_utc;
};
ReminderClick ReminderResponse(services::calendar::EventReminderService* reminders,
                               const shell::NotificationResponse& r);

}  // namespace kestiva::calendarwiring

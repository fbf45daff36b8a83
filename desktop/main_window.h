// The window of the program (main_window.cc): its options, what starts
// once it is up and what stops, in order, when it goes, and what a click on
// a desktop notification does. main.cc makes the window over them.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "core/base/context.h"
#include "core/services/calendar/ingest.h"
#include "desktop/internal/calendarwiring/calendarwiring.h"
#include "desktop/internal/shell/app.h"
#include "desktop/internal/tray/tray.h"
#include "desktop/main_ai.h"
#include "desktop/main_core.h"

namespace kestiva {
namespace services::lumbet {
class LumbetService;
}
namespace services::shellaudit {
class LumbetShellAuditService;
}
namespace uiloop {
class MainThreadGuard;
}
}  // namespace kestiva

namespace kestiva::desktop {

// What the program's stop may wait, in all, for background work that does
// not end when told to: the user sees a stop of about this much at worst,
// and what is still running then is left to end with the process.
//
// A ThreadSanitizer build runs several times slower: its stop waits as much
// longer, so that a stop which ends in time there too is joined to the end,
// where the sanitizer checks that no thread outlives it, instead of being
// cut short by a budget meant for the plain program.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kStopWaitSlowdown = 8;
#else
inline constexpr int kStopWaitSlowdown = 1;
#endif
inline constexpr Duration kStopWaitBudget = std::chrono::milliseconds(1500) * kStopWaitSlowdown;

// What the window's hooks keep between its start and its end. Made before
// the window: the tray goes when the loop ends, while its panel icon can
// still be taken down on the main thread.
struct WindowState {
  // The page has loaded once (a reload keeps the zoom and the spell
  // checker).
  std::atomic<bool> runtime_seen{false};
  std::unique_ptr<tray::Windowing> tray_windowing;
  std::shared_ptr<tray::Tray> tray;
  std::atomic<tray::Tray*> tray_ptr{nullptr};
  tray::TrayService tray_service;
  // The program's stop waits for its background work out of one budget,
  // counted from the moment the stop began, so that waits which each run
  // out cannot add up to a stop the user sits through. Touched on the main
  // thread only.
  std::optional<std::chrono::steady_clock::time_point> stop_began;
  Duration StopWaitLeft(Duration cap);
};

// Everything the hooks reach lives in main's frame for the whole run; they
// hold it by pointer, so that nothing lives longer for being reachable
// from the window.
struct WindowDeps {
  shell::Registry* registry;
  shell::InstanceClaim* instance;
  const std::shared_ptr<db::Database>* database;
  std::optional<double> zoom;
  WindowState* state;
  const std::atomic<shell::App*>* app;
  uiloop::ShellEmitter* emitter;
  uiloop::MainThreadGuard* main_thread;
  const Context* background;
  const CancelFunc* stop_background;
  tasks::Runner* runner;
  tasks::Queue* actions;
  MailCore* core;
  AIArea* ai;
  calendarwiring::Wiring* calendar;
  const services::calendar::IngestSubmitter* ingest_tasks;
  std::jthread* calendar_reminder_loop;
  std::jthread* calendar_pull_loop;
  const std::shared_ptr<services::update::UpdateService>* updater;
  const std::shared_ptr<services::shellaudit::LumbetShellAuditService>* shell_audit;
  const std::shared_ptr<services::lumbet::LumbetService>* lumbet;
  bool local_subprocess;
  // The upgrade check adopted a hub an earlier installation ran.
  bool adopt_local_hub;
};

// The window's options: its look, its routes, and the hooks the shell
// calls as the window starts, gains focus, closes and shuts down.
shell::AppOptions WindowOptions(const WindowDeps& d);

// A click on a desktop notification brings the window up and tells the
// page which message or event it was about; a reminder's "Join" opens the
// meeting instead. A click on a mail notice withdraws it too.
void HookNotificationClicks(shell::App& app, uiloop::MainThreadGuard& main_thread, uiloop::ShellEmitter& emitter,
                            std::shared_ptr<services::senders::VIPNotifier> vip_notifier,
                            std::shared_ptr<services::calendar::EventReminderService> reminders);

}  // namespace kestiva::desktop

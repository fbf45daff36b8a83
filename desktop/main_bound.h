// The services the page binds (main_bound.cc), gathered from the areas
// that made them.
#pragma once

#include "desktop/bindings.h"
#include "desktop/internal/calendarwiring/calendarwiring.h"
#include "desktop/main_ai.h"
#include "desktop/main_core.h"

namespace kestiva {
namespace appservices {
class DebugLogger;
class SettingsService;
class TasksService;
}  // namespace appservices
namespace services::edition {
class EditionService;
}
namespace services::shellaudit {
class LumbetShellAuditService;
}
namespace tray {
class TrayService;
}
}  // namespace kestiva

namespace kestiva::desktop {

struct BoundDeps {
  MailCore* core;
  AIArea* ai;
  calendarwiring::Wiring* calendar;
  tray::TrayService* tray;
  appservices::SettingsService* settings;
  appservices::TasksService* tasks;
  appservices::LocalPushService* local_push;
  appservices::DebugLogger* debug_log;
  services::update::UpdateService* update;
  services::shellaudit::LumbetShellAuditService* shell_audit;
  services::lumbet::LumbetService* lumbet;
  services::edition::EditionService* edition;
  services::receipts::ReceiptsService* receipts;
};

// Every service the page calls, each where its area keeps it.
BoundServices BoundFor(const BoundDeps& d);

}  // namespace kestiva::desktop

// The program's areas, each made and hooked in a file of its own beside
// main.cc (main_<area>.cc), which keeps the order of start-up and shutdown.
// Whatever an area's hooks call lives in main's frame for the whole run:
// they hold it by pointer or share it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/base/context.h"
#include "core/services/calendar/ingest.h"
#include "core/services/ingest/batch/batch.h"
#include "core/services/mailbox/mailbox.h"
#include "desktop/internal/tray/tray.h"

namespace kestiva {
namespace db {
class Database;
}
namespace events {
class Emitter;
}
namespace shell {
class App;
}
namespace uiloop {
class ShellEmitter;
}
namespace views {
class Service;
}
namespace appservices {
class LocalPushService;
}
namespace localsync {
class LocalHub;
}
namespace pushdoorbell {
class Doorbell;
}
namespace services::accounts {
class AccountService;
}
namespace services::allowlist {
class AllowList;
}
namespace services::calendar {
class CalendarPuller;
class RSVPService;
}
namespace services::crossdevice {
class CrossDeviceSyncService;
class MetasyncService;
}  // namespace services::crossdevice
namespace services::monitoring {
class MonitoringService;
}
namespace services::operations {
class OperationDrainer;
class OperationsService;
class SyncedChanges;
}  // namespace services::operations
namespace services::receipts {
class ReceiptsPull;
class ReceiptsService;
}  // namespace services::receipts
namespace services::send {
class DraftService;
class SendService;
}  // namespace services::send
namespace services::senders {
class VIPNotifier;
}
namespace services::sync {
class ConnPool;
class SyncService;
}  // namespace services::sync
namespace services::sync::history {
class HistoryService;
}
namespace services::update {
class UpdateService;
}
}  // namespace kestiva

namespace kestiva::desktop {

// ---- Mail (main_mail.cc).

// The sync event log behind the monitoring view, its housekeeping running
// under `background`.
std::shared_ptr<services::monitoring::MonitoringService> MakeMonitoring(
    std::shared_ptr<db::Database> database, std::shared_ptr<events::Emitter> events, const std::string& data_dir,
    const std::string& log_path, std::shared_ptr<services::sync::ConnPool> pool, const Context& background);

struct IngestDeps {
  std::shared_ptr<db::Database> database;
  std::shared_ptr<services::monitoring::MonitoringService> monitoring;
  std::shared_ptr<services::senders::VIPNotifier> vip_notifier;
  std::shared_ptr<services::allowlist::AllowList> allow_list;
  // Made after ingest, once the queue exists; read at each arrival.
  const std::shared_ptr<services::mailbox::MailboxActions>* mailbox;
};
// What fetched mail runs through on its way to becoming rows: notices,
// the allow-list, blocked and muted senders, attachment rows.
services::ingest::Options IngestOptions(const IngestDeps& d);

struct MailboxDeps {
  std::shared_ptr<db::Database> database;
  events::Emitter* events;
  std::shared_ptr<services::sync::ConnPool> pool;
  std::shared_ptr<services::operations::OperationDrainer> drainer;
  services::operations::SyncedChanges* synced_changes;
  std::shared_ptr<services::crossdevice::MetasyncService> metasync;
  views::Service* list_views;
  std::shared_ptr<services::senders::VIPNotifier> vip_notifier;
  services::sync::SyncService* sync;
  services::send::DraftService* drafts;
  services::send::SendService* send;
};
// The mailbox actions' ways out: the queue, the lists, notices, sends.
services::mailbox::Options MailboxOptions(const MailboxDeps& m);

// ---- Calendar (main_calendar.cc).

// The calendar's settings records from the user's other devices.
void InstallCalendarAppliers(services::crossdevice::CrossDeviceSyncService& crossdevice,
                             std::shared_ptr<db::Database> database, std::shared_ptr<events::Emitter> events);

// ---- Hub and cross-device (main_hub.cc).

struct CloudMirrorDeps {
  std::shared_ptr<services::crossdevice::CrossDeviceSyncService> crossdevice;
  services::sync::SyncService* sync;
  services::sync::history::HistoryService* history;
  views::Service* list_views;
  std::shared_ptr<services::senders::VIPNotifier> vip_notifier;
  std::shared_ptr<db::Database> database;
  std::shared_ptr<services::calendar::CalendarIngest> calendar_ingest;
  std::shared_ptr<services::calendar::CalendarPuller> calendar_puller;
  services::calendar::IngestSubmitter ingest_tasks;
  std::shared_ptr<services::receipts::ReceiptsPull> receipts_pull;
  services::receipts::ReceiptsService* receipts;
  std::shared_ptr<services::calendar::RSVPService> calendar_rsvp;
};
// The mirror of cloud-mode accounts, run by the cross-device loop, and
// what the mail's services ask of the hub for those accounts.
void HookCloudMirror(const CloudMirrorDeps& in);

struct PushDoorbellDeps {
  std::shared_ptr<services::crossdevice::CrossDeviceSyncService> crossdevice;
  std::string data_dir;
  std::shared_ptr<db::Database> database;
  services::sync::SyncService* sync;
  appservices::LocalPushService* local_push;
  std::shared_ptr<localsync::LocalHub> local_hub;
  services::accounts::AccountService* accounts;
};
// Instant Gmail push: the doorbell runs while its conditions hold, and is
// looked at again whenever one of them may have changed (the local push
// switch, an account's mode, a new account, the local hub).
std::shared_ptr<pushdoorbell::Doorbell> WirePushDoorbell(const PushDoorbellDeps& in);

// What to do about this computer's own hub at start; `adopt`: the upgrade
// check adopted a hub an earlier installation ran.
void BootLocalHub(services::crossdevice::CrossDeviceSyncService& crossdevice, db::Database& database,
                  localsync::LocalHub& local_hub, bool local_subprocess, bool adopt);

// ---- Updates (main_updates.cc).

// Self-update: a restart into an update quits the window, whose normal
// shutdown runs while the successor waits for it.
std::shared_ptr<services::update::UpdateService> MakeUpdater(std::shared_ptr<db::Database> database,
                                                             std::shared_ptr<events::Emitter> events,
                                                             std::shared_ptr<localsync::LocalHub> local_hub,
                                                             const std::atomic<shell::App*>* app);
// The daily usage ping; a build that cannot update counts as a development
// build and sends nothing unless asked to.
void StartUsagePing(std::shared_ptr<db::Database> database);

// ---- The tray (main_tray.cc).

struct TrayDeps {
  tray::Windowing* windowing;
  std::shared_ptr<localsync::LocalHub> local_hub;
  services::sync::SyncService* sync;
  std::shared_ptr<db::Database> database;
  std::shared_ptr<services::update::UpdateService> updater;
  std::shared_ptr<services::crossdevice::CrossDeviceSyncService> crossdevice;
  std::shared_ptr<services::operations::OperationsService> operations;
  uiloop::ShellEmitter* emitter;
};
// The tray's status, its menu's actions and its settings.
tray::TrayConfig TrayConfigFor(const TrayDeps& t);

}  // namespace kestiva::desktop

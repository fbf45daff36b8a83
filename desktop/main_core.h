// The core of the program (main_core.cc): the mail chain from the server
// connections to the rows the page reads, and the sync with the user's
// other devices it rests on. main.cc holds it for the whole run; the other
// areas and the window are wired over it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/base/context.h"
#include "core/net/netwatch.h"
#include "core/services/accounts/account_service.h"
#include "core/services/autoconfig/autoconfig.h"
#include "core/services/content/content_service.h"
#include "core/services/content/filestore.h"
#include "core/services/content/handles.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/email/clip_service.h"
#include "core/services/email/email_service.h"
#include "core/services/ingest/batch/batch.h"
#include "core/services/mailbox/action_service.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/operations/synced_changes.h"
#include "core/services/search/search.h"
#include "core/services/send/drafts.h"
#include "core/services/send/send.h"
#include "core/services/senders/preferences.h"
#include "core/services/sync/history/history.h"
#include "core/services/sync/sync_service.h"
#include "core/services/tabs/bundles/bundles.h"
#include "desktop/internal/loops/loops.h"
#include "desktop/internal/synchooks/synchooks.h"
#include "desktop/internal/views/views.h"
#include "desktop/main_wiring.h"

namespace kestiva {
namespace services::calendar {
class RSVPService;
}
namespace services::cloudroute {
class HubRoute;
}
namespace services::crossdevice {
class CrossDeviceSyncService;
}
namespace services::hubimages {
class ImagePrivacyService;
}
namespace services::tabs {
class SplitInboxService;
}
namespace services::watch {
class WatchService;
}
namespace tasks {
class Queue;
class Runner;
}  // namespace tasks
}  // namespace kestiva

namespace kestiva::desktop {

// The core's services, in the order they are made (and go in reverse).
// Those made over options the chain computes as it goes are held in
// optionals, made where they were.
struct MailCore {
  explicit MailCore(views::Service::Emit emit) : list_views(std::move(emit)) {}
  MailCore(const MailCore&) = delete;
  MailCore& operator=(const MailCore&) = delete;

  std::shared_ptr<services::sync::ConnPool> pool;
  // Every change for the user's other devices goes through the one metasync
  // service: its clock, its outbox and its gates.
  std::shared_ptr<services::crossdevice::MetasyncService> metasync;
  std::shared_ptr<services::crossdevice::SyncedStore> synced_store;
  std::optional<services::operations::SyncedChanges> synced_changes;
  std::shared_ptr<services::crossdevice::CrossDeviceSyncService> crossdevice;
  std::shared_ptr<localsync::LocalHub> local_hub;
  std::shared_ptr<services::monitoring::MonitoringService> monitoring;
  services::sync::SyncService sync;
  std::shared_ptr<services::allowlist::AllowList> allow_list;
  std::shared_ptr<services::senders::VIPNotifier> vip_notifier;
  // Made once the queue exists; ingest reaches it through this.
  std::shared_ptr<services::mailbox::MailboxActions> mailbox;
  std::shared_ptr<services::ingest::IngestService> ingest;
  services::sync::history::HistoryService history{sync};
  services::accounts::AccountService accounts;
  std::shared_ptr<services::tabs::SplitInboxService> tabs;
  services::tabs::BundlesService bundles;
  services::autoconfig::AutoconfigService autoconfig;
  services::autoconfig::IMAPService imap;
  // The cached message lists, rebuilt under views_ctx.
  views::Service list_views;
  Context views_ctx;
  CancelFunc stop_views_ctx;
  services::email::EmailService email;
  std::shared_ptr<services::calendar::RSVPService> calendar_rsvp;
  std::shared_ptr<services::cloudroute::HubRoute> hub_route;
  // The send pipeline, once made: the queue's discarded sends go to it.
  services::send::SendService* sender = nullptr;
  std::shared_ptr<services::operations::OperationsService> operations;
  std::shared_ptr<services::operations::OperationDrainer> drainer;
  std::optional<services::send::SendService> send;
  std::optional<services::send::DraftService> drafts;
  services::senders::SenderPreferenceService sender_prefs;
  std::optional<services::mailbox::ActionService> action_service;
  std::optional<services::search::SearchService> search;
  services::email::ClipService clips;
  std::optional<services::content::FileStore> files;
  std::shared_ptr<services::content::ContentService> content;
  std::shared_ptr<services::hubimages::ImagePrivacyService> image_privacy;
  // Content's background work, on the shared task runner.
  services::content::TaskSubmitter content_tasks;
  std::shared_ptr<services::content::HandleService> handles;
  // What follows a pass and new mail; the calendar adds its own before the
  // hooks are set on the sync service.
  synchooks::Deps after_sync;
  std::shared_ptr<services::watch::WatchService> watches;
  std::shared_ptr<services::content::WatchSweeps> watch_sweeps;
  // Last, so that it stops first: its task reaches the sessions and the
  // queue above.
  std::unique_ptr<net::NetworkWatch> network_watch;
};

struct MailCoreDeps {
  std::shared_ptr<db::Database> database;
  std::string data_dir;
  std::string archive_dir;
  std::string log_path;
  std::shared_ptr<events::Emitter> events;
  uiloop::ShellEmitter* emitter;
  const std::atomic<shell::App*>* app;
  tasks::Runner* runner;
  // The queue's mailbox actions run here.
  tasks::Queue* actions;
  const Context* background;
  // How this computer's own hub runs, and the backup the upgrade check
  // left (empty: none).
  bool local_subprocess;
  std::string relay_env;
  std::string upgrade_backup_path;
};

// Makes the core's services in `c` (which stays where it is: their hooks
// point into it) and starts the queue's drainer and the list flusher. An
// error: the program cannot start (the file store cannot be used).
Error WireMailCore(MailCore& c, const MailCoreDeps& d);

// The timed loops' hooks into the core: wake recovery after a suspend, due
// snoozes and scheduled sends, idle passes and the database writer
// watchdog.
loops::Hooks TimedLoopHooks(MailCore& c, std::shared_ptr<db::Database> database,
                            const std::atomic<shell::App*>* app_ptr);

}  // namespace kestiva::desktop

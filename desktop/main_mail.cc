// The mail area of the program: the sync event log, the hooks fetched mail
// runs through, and the mailbox actions' ways out.
#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/sqlite/database.h"
#include "core/platform/open.h"
#include "core/services/allowlist/allowlist.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/detached/detached.h"
#include "core/services/ingest/bodies.h"
#include "core/services/monitoring/monitoring.h"
#include "core/services/operations/drainer.h"
#include "core/services/operations/service.h"
#include "core/services/send/drafts.h"
#include "core/services/send/send.h"
#include "core/services/senders/notifier.h"
#include "core/services/sync/conn/pool.h"
#include "core/services/sync/history/history.h"
#include "core/services/sync/sync_service.h"
#include "core/version/version.h"
#include "desktop/internal/agentctl/wiring.h"
#include "desktop/internal/views/views.h"
#include "desktop/main_wiring.h"

namespace kestiva::desktop {

namespace {

// When this copy of the program was built, as the monitoring view shows it:
// the time its file was written (a package keeps the build's time), in UTC;
// empty when the file cannot be read.
std::string BuildTimeOfProgram() {
  std::error_code ec;
  auto written = std::filesystem::last_write_time("/proc/self/exe", ec);
  if (ec) return "";
  auto at = std::chrono::file_clock::to_sys(written);
  return FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(at));
}

}  // namespace

std::shared_ptr<services::monitoring::MonitoringService> MakeMonitoring(
    std::shared_ptr<db::Database> database, std::shared_ptr<events::Emitter> events, const std::string& data_dir,
    const std::string& log_path, std::shared_ptr<services::sync::ConnPool> pool, const Context& background) {
  auto monitoring_svc = std::make_shared<services::monitoring::MonitoringService>();
  services::monitoring::MonitoringService& monitoring = *monitoring_svc;
  monitoring.DB = database;
  monitoring.Events = events;
  monitoring.LogsDir = data_dir + "/logs";
  monitoring.LogPath = log_path;
  monitoring.BuildTime = BuildTimeOfProgram();
  monitoring.BuildMode = "production";
  monitoring.Version = std::string(TrimSpace(version::Version()));
  if (monitoring.Version.empty()) monitoring.Version = "0.1.0";
  monitoring.OpenPath = platform::OpenPath;
  monitoring.PoolSnapshot = [pool] {
    Json out = Json::array();
    for (const auto& p : pool->Snapshot()) {
      out.push_back({{"accountId", p.AccountID},
                     {"physSlotsTotal", p.PhysSlotsTotal},
                     {"physSlotsInUse", p.PhysSlotsInUse},
                     {"bgSlotsTotal", p.BgSlotsTotal},
                     {"bgSlotsInUse", p.BgSlotsInUse},
                     {"idleConns", p.IdleConns},
                     {"waiters", p.Waiters},
                     {"rateLimitCount", p.RateLimitCount},
                     {"lastRateLimitAgoSecs", p.LastRateLimitAgoSecs},
                     {"bgSlotsEffective", p.BgSlotsEffective},
                     {"physSlotsEffective", p.PhysSlotsEffective}});
    }
    return out;
  };
  // Expired feed-edition outputs go with the periodic clean-ups.
  monitoring.PruneExpiredAgentOutputs = agentctl::EditionPruneHook(database);
  monitoring.RunHousekeeping(background);
  return monitoring_svc;
}

services::ingest::Options IngestOptions(const IngestDeps& d) {
  services::ingest::Options ingest_opts;
  ingest_opts.db = d.database;
  ingest_opts.record_sync_events = true;
  ingest_opts.record_sync_event = [monitoring_svc = d.monitoring](db::SyncEvent ev) {
    monitoring_svc->Record(std::move(ev));
  };
  ingest_opts.hooks.notify_new_mail = [vip_notifier = d.vip_notifier](const db::Account&,
                                                                      const services::ingest::Rows& rows) {
    vip_notifier->NotifyNewMail(rows);
  };
  ingest_opts.hooks.arrive_as_read = services::ingest::MakeArriveAsReadEnqueuer({d.database, false, nullptr});
  ingest_opts.hooks.grow_allow_list_from_sent = [allow_list = d.allow_list](const Context&, const db::Account& a,
                                                                            const services::ingest::Rows& rows) {
    allow_list->growAllowListFromSentBatch(a.ID, rows);
  };
  ingest_opts.hooks.derive_blocked_senders = [db = d.database](const Context&, const db::Account&,
                                                               const services::ingest::Rows& rows,
                                                               const db::Folder& folder) {
    services::allowlist::deriveBlockedSendersFromBatch(*db, rows, folder);
  };
  ingest_opts.hooks.enforce_blocked_sender = [mailbox = d.mailbox](int64_t account_id, const std::string& sender) {
    if (*mailbox) (*mailbox)->BlockSenderMail(account_id, sender);
  };
  ingest_opts.hooks.enforce_muted = [mailbox = d.mailbox, db = d.database](const db::Account& a,
                                                                           const services::ingest::Rows& rows) {
    if (!*mailbox) return;
    services::mailbox::enforceMutedArrivals(*db, a.ID, rows, [mailbox](int64_t account_id, const std::string& t) {
      (*mailbox)->EnforceMutedThreadNow(account_id, t);
    });
  };
  // New mail's attachment lists become attachment rows at once, as the
  // history download's do.
  ingest_opts.hooks.mirror_attachments = [db = d.database](const db::Account&, const services::ingest::Rows& rows) {
    services::sync::history::mirrorAttachmentsToTable(*db, rows);
  };
  return ingest_opts;
}

services::mailbox::Options MailboxOptions(const MailboxDeps& m) {
  services::mailbox::Options mailbox_opts;
  mailbox_opts.db = m.database;
  mailbox_opts.events = m.events;
  mailbox_opts.pool = m.pool;
  mailbox_opts.wake_drainer = [drainer = m.drainer] { drainer->Wake(); };
  mailbox_opts.synced_change = [synced = m.synced_changes](const db::EmailDB& e, const std::string& kind,
                                                           const std::string& payload, bool deleted,
                                                           const std::string& at) {
    return synced->enqueueSyncedChange(e.ID, kind, payload, deleted, at);
  };
  mailbox_opts.thread_mute_sync = [metasync = m.metasync](int64_t, const std::string& key, bool deleted) {
    metasync->EnqueueConfigChange("thread_mute", key, "", deleted);
  };
  mailbox_opts.mark_views_dirty = [views = m.list_views](const std::vector<int64_t>& account_ids) {
    if (account_ids.empty()) views->MarkAllDirty();
    for (int64_t id : account_ids) views->MarkDirtyForAccount(id);
  };
  mailbox_opts.dismiss_notification = [vip_notifier = m.vip_notifier](const std::string& id) {
    vip_notifier->DismissFor({id});
  };
  mailbox_opts.trigger_sync = [sync = m.sync](int64_t account_id) { return sync->TriggerSync(account_id); };
  mailbox_opts.send_draft = [drafts = m.drafts](const services::mailbox::ScheduledDraft& d) {
    return drafts->SendScheduledDraft(d);
  };
  mailbox_opts.send_compose = [send = m.send](const services::mailbox::ComposeRequest& r) {
    return services::send::SendPlainCompose(*send, r);
  };
  mailbox_opts.move_emails_to_folder = [send = m.send](const services::mailbox::MoveToFolderRequest& r) {
    return send->MoveEmailsToFolder(r);
  };
  mailbox_opts.delete_draft_server_copy = [send = m.send](const services::mailbox::ScheduledDraft& d) {
    send->deleteDraftServerCopy(services::BackgroundContext(), d.AccountID, d.MessageID);
  };
  return mailbox_opts;
}

}  // namespace kestiva::desktop

// The window of the program: its options, what starts once it is up and
// what stops, in order, when it goes, and what a click on a desktop
// notification does.
#include "desktop/main_window.h"

#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/sqlite/database.h"
#include "core/db/views/thread_heads.h"
#include "core/services/calendar/reminders.h"
#include "core/services/calendar/wire.h"
#include "core/services/compose/attachments.h"
#include "core/services/crossdevice/service.h"
#include "core/services/monitoring/monitoring.h"
#include "core/services/learning/distiller.h"
#include "core/services/detached/detached.h"
#include "core/services/operations/drainer.h"
#include "core/services/send/managed_folders.h"
#include "core/services/sync/conn/deadline.h"
#include "core/services/shellaudit/shellaudit.h"
#include "core/services/update/update.h"
#include "desktop/internal/localsync/localhub.h"
#include "desktop/internal/lumbetwiring/lumbetwiring.h"
#include "desktop/internal/shell/spell.h"
#include "desktop/internal/shell/startup.h"
#include "desktop/internal/tasks/actions.h"
#include "desktop/internal/tasks/runner.h"
#include "desktop/internal/tray/shell_windowing.h"
#include "desktop/internal/uiloop/emitter.h"
#include "desktop/internal/uiloop/mainthread.h"
#include "desktop/internal/wiring/senders.h"
#include "desktop/internal/wiring/wiring.h"

namespace kestiva::desktop {

namespace {

// What the window does once it is up: the task runner and the loops, the
// work the last run left, this computer's hub, the first lists, the tray.
void OnStarted(const WindowDeps& d) {
  const Context& background = *d.background;
  tasks::Runner& runner = *d.runner;
  MailCore& core = *d.core;
  AIArea& ai_area = *d.ai;
  calendarwiring::Wiring& calendar = *d.calendar;
  const std::shared_ptr<db::Database>& database = *d.database;
  WindowState& w = *d.state;
  runner.Start(background);
  ai_area.learning_distiller = services::learning::StartLearningDistiller(background, ai_area.wiring.distiller);
  calendar.ingest->submitCalendarIngest(*d.ingest_tasks, calendarwiring::StartupIngestAccounts(*database));
  *d.calendar_reminder_loop = std::jthread(
      [background = d.background, r = calendar.reminders] { services::calendar::RunEventReminders(*background, r); });
  *d.calendar_pull_loop = std::jthread([background = d.background, p = calendar.puller] { p->Run(*background); });
  d.actions->Start(background);
  (*d.updater)->Start(background);
  services::shellaudit::StartLumbetShellAudit(background, *d.shell_audit);
  (*d.lumbet)->start(background);
  // The daily usage ping.
  StartUsagePing(database);
  // Folders the program manages that still carry an old name are renamed
  // on the servers.
  services::send::MigrateManagedFoldersAtStart(*core.operations, services::GoDetached,
                                               [sync = &core.sync](int64_t id) { return sync->TriggerSync(id); });
  // Bodies and attachments the last run did not get to, and the
  // reference-text sweep, start with the program.
  if (auto all = db::ListAccounts(*database); all && !all->empty()) {
    std::vector<int64_t> ids;
    for (const auto& a : *all) ids.push_back(a.ID);
    const std::vector<int64_t> local = wiring::LocalAccountIDs(*database);
    // Senders blocked while this device was off, or whose mail came in
    // through another, have their mail moved now.
    for (int64_t id : local) {
      services::GoDetached(services::AccountScope(id), "reconcile blocked senders",
                           [mailbox = core.mailbox, id](const Context&) { mailbox->ReconcileBlockedSenders(id); });
    }
    core.content->submitBackfillBodies(core.content_tasks, ids);
    core.content->submitGmailAttachmentIndex(core.content_tasks, local);
    core.content->submitPrefetchAttachments(core.content_tasks, local);
  }
  services::content::HandleService::SubmitCanonicalBodySweep(core.handles, core.content_tasks);
  // What to do about this computer's own hub; every start runs on a
  // background task, so the window never waits for it.
  BootLocalHub(*core.crossdevice, *database, *core.local_hub, d.local_subprocess, d.adopt_local_hub);
  // The lists the page opens first are built before it asks for them.
  // Never folded: the message-text sweep shares its kind and runs long,
  // and folding into it would leave every list unbuilt.
  runner.Submit(tasks::Task{
      "prewarm", "Preparing your inbox", false, true, [d](const Context& ctx, tasks::Progress& progress) -> Error {
        MailCore& core = *d.core;
        const std::shared_ptr<db::Database>& database = *d.database;
        auto groups = db::ListAccountGroups(*database);
        if (!groups) return groups.error();
        auto query = [email = &core.email](const db::EmailFilter& f) {
          return email->GetEmails(Context::Background(), &f);
        };
        for (const auto& g : *groups) views::RegisterDefaultsForGroup(&core.list_views, query, g.ID);
        progress.Note("Loading your folders");
        if (auto accounts = db::ListAccounts(*database); accounts && !accounts->empty()) {
          std::vector<int64_t> ids;
          for (const auto& a : *accounts) ids.push_back(a.ID);
          db::PrewarmEmailCache(*database, ids);
        }
        std::vector<views::ViewKey> first;
        if (!groups->empty()) first = views::SplitInboxViewKeysForGroup(groups->front().ID);
        core.list_views.BootstrapPrioritized(ctx, first);
        progress.Set(1);
        return {};
      }});
  // Work left unfinished by the last run goes on.
  ai_area.work_items->RecoverAndRun();
  // Every group's watches once at start (groups without an active watch
  // are skipped by the sweep task).
  if (auto groups = db::ListAccountGroups(*database); groups && !groups->empty()) {
    std::vector<int64_t> ids;
    for (const auto& g : *groups) ids.push_back(g.ID);
    services::content::WatchSweeps::SubmitWatchSweep(core.watch_sweeps, core.content_tasks, ids);
  }
  w.tray_windowing = tray::NewShellWindowing(d.app->load(), d.main_thread);
  tray::TrayConfig tc = TrayConfigFor({w.tray_windowing.get(), core.local_hub, &core.sync, database, *d.updater,
                                       core.crossdevice, core.operations, d.emitter});
  w.tray = tray::Tray::Setup(std::move(tc));
  w.tray_ptr.store(w.tray.get());
  w.tray_service.Attach(w.tray);
}

}  // namespace

Duration WindowState::StopWaitLeft(Duration cap) {
  const auto now = std::chrono::steady_clock::now();
  if (!stop_began) stop_began = now;
  const Duration left = std::chrono::duration_cast<Duration>(*stop_began + kStopWaitBudget - now);
  return std::clamp(left, Duration::zero(), cap * kStopWaitSlowdown);
}

namespace {

// In a fixed order with bounded waits, so the shell's own shutdown can
// finish; the unwinding at the end of main() repeats some of these stops
// harmlessly.
void OnShutdown(const WindowDeps& d) {
  MailCore& core = *d.core;
  WindowState& w = *d.state;
  Logf("shutdown: stopping background work");
  if (!w.stop_began) w.stop_began = std::chrono::steady_clock::now();
  // This runs on the main loop: workers parked on a main-thread call are
  // let go now, or the joins below would wait out their timeout.
  d.main_thread->ReleaseWaiters();
  (*d.stop_background)();
  core.stop_views_ctx();
  // Nothing more is tried again for a network that comes up now.
  core.network_watch.reset();
  // The engine's sessions, passes and downloads end now, not after the
  // window: a call of the page that runs one (the history download) would
  // otherwise hold the window's end until it finished. A download cut here
  // carries on at the next start.
  core.sync.BeginStop();
  // Calls parked on a slow server (a large FETCH on a busy machine) would
  // keep their sessions past the wait below: their connections go now.
  services::sync::CutDeadlineCalls();
  services::ShutdownBackground(w.StopWaitLeft(std::chrono::seconds(3)));
  // Their loops end with the contexts just cancelled; joined here, none of
  // them is still running when the program's objects go.
  core.crossdevice->Stop();
  core.monitoring->StopHousekeeping();
  (*d.lumbet)->Stop();
  core.list_views.Stop();
  d.runner->Stop();
  core.drainer->Stop();
  w.tray_ptr.store(nullptr);
  w.tray_service.Attach(nullptr);
  w.tray.reset();
  core.local_hub->Shutdown();
}

}  // namespace

shell::AppOptions WindowOptions(const WindowDeps& d) {
  shell::AppOptions opts;
  opts.services = d.registry;
  opts.instance = d.instance;
  opts.assets = shell::ResourceAssets("/app/kestiva/frontend");
  opts.window.background = shell::WindowBackground(
      shell::readWindowTheme([db = *d.database](std::string_view scope, std::string_view key) -> Result<std::string> {
        auto v = db::GetUserSetting(*db, std::string(scope), std::string(key));
        if (!v) return Fail(v.error());
        return v->value;
      }));
  opts.on_runtime_ready = [d] {
    // Once per process: a page reload keeps the zoom and the spell checker.
    if (d.state->runtime_seen.exchange(true)) return;
    if (d.zoom) d.app->load()->SetZoom(*d.zoom);
    // A moment later: the dictionaries load on this thread for about a
    // tenth of a second, just when the page's first calls come back
    // through it.
    d.app->load()->PostAfter(std::chrono::seconds(1), [] { shell::EnableSpellChecking(); });
  };
  opts.on_focus = [emitter = d.emitter, list_views = &d.core->list_views, app = d.app](bool focused) {
    emitter->SetAppFocused(focused);
    if (!focused) return;
    list_views->OnWindowFocus();
    if (shell::App* a = app->load()) a->MaximiseWindow();
  };
  opts.on_close_request = [tray_ptr = &d.state->tray_ptr] {
    tray::Tray* t = tray_ptr->load();
    return t ? t->OnWindowClosing() : false;
  };
  opts.on_started = [d] { OnStarted(d); };
  opts.on_shutdown = [d] { OnShutdown(d); };
  // The page's calls still running when the loop ends share the stop's one
  // budget; one that outlasts it ends with the process (see main.cc).
  opts.calls_stop_wait = [state = d.state] { return state->StopWaitLeft(std::chrono::seconds(3)); };
  // Files dropped on the window go to the page with the element they were
  // dropped on (its data-file-drop-target); directories and paths that
  // cannot be read are left out.
  opts.on_files_dropped = [emitter = d.emitter](const shell::DroppedFiles& dropped) {
    if (dropped.paths.empty()) return;
    Json files = Json::array();
    for (const auto& f : services::compose::StatPickedFiles(dropped.paths)) {
      files.push_back({{"path", f.Path}, {"name", f.Name}, {"size", f.Size}});
    }
    emitter->Emit("kestiva:files-dropped", Json{{"files", files}, {"target", dropped.target}});
  };
  opts.attachment_route = [content = d.core->content](
                              const shell::AssetRouteRequest& req) -> std::optional<shell::Asset> {
    auto reply = content->Routes().Serve({req.path, req.method, req.range});
    if (!reply) return std::nullopt;
    shell::Asset a;
    a.status = reply->status;
    a.content_type = reply->content_type;
    a.body = std::move(reply->body);
    a.headers = std::move(reply->headers);
    return a;
  };
  return opts;
}

void HookNotificationClicks(shell::App& app, uiloop::MainThreadGuard& main_thread, uiloop::ShellEmitter& emitter,
                            std::shared_ptr<services::senders::VIPNotifier> vip_notifier,
                            std::shared_ptr<services::calendar::EventReminderService> reminders) {
  app.Notifications().OnResponse([app = &app, main_thread = &main_thread, emitter = &emitter,
                                  vip_notifier = std::move(vip_notifier),
                                  reminders = std::move(reminders)](const shell::NotificationResponse& r) {
    if (r.err) {
      Logf("notifier: response error: %s", r.err.Message().c_str());
      return;
    }
    calendarwiring::ReminderClick click = calendarwiring::ReminderResponse(reminders.get(), r);
    if (!click.open_url.empty()) {
      if (Error err = app->OpenURL(click.open_url)) Logf("notifier: open meeting link: %s", err.Message().c_str());
      return;
    }
    main_thread->InvokeBounded("window.show", [app] { app->InvokeSync([app] { app->ShowWindow(); }); });
    main_thread->InvokeBounded("window.focus", [app] { app->InvokeSync([app] { app->FocusWindow(); }); });
    if (click.reminder) {
      emitter->Emit("calendar:reminder-open",
                    nlohmann::json{{"eventId", click.event_id}, {"startUtc", click.start_utc}});
      return;
    }
    auto email_id = wiring::MailNoticeEmailID(r.id);
    if (!email_id) return;
    vip_notifier->DismissFor({*email_id});
    emitter->Emit("notification:open", nlohmann::json{{"emailId", *email_id}});
  });
}

}  // namespace kestiva::desktop

// The kestiva program: the desktop window over the bound services.
#include <malloc.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "core/base/context.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/open.h"
#include "core/db/sqlite/database.h"
#include "core/encryption/aes.h"
#include "core/encryption/keysource_keyring.h"
#include "core/services/cloudcontent/cloudcontent.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/crossdevice/service.h"
#include "core/services/detached/detached.h"
#include "core/services/edition/service.h"
#include "core/services/hubclient/requester.h"
#include "core/services/ingest/bodies.h"
#include "core/services/monitoring/monitoring.h"
#include "core/services/operations/drainer.h"
#include "core/services/patterns/patterns.h"
#include "core/services/receipts/pull.h"
#include "core/services/receipts/receipts.h"
#include "core/services/sync/conn/deadline.h"
#include "core/services/tabs/resolve/security.h"
#include "core/services/update/update.h"
#include "core/tz/tz.h"
#include "desktop/bindings.h"
#include "desktop/internal/appdirs/appdirs.h"
#include "desktop/internal/appservices/appservices.h"
#include "desktop/internal/appservices/debuglog.h"
#include "desktop/internal/boot/boot.h"
#include "desktop/internal/calendarwiring/calendarwiring.h"
#include "desktop/internal/localsync/localhub.h"
#include "desktop/internal/logging/logging.h"
#include "desktop/internal/loops/loops.h"
#include "desktop/internal/lumbetwiring/lumbetwiring.h"
#include "desktop/internal/shell/app.h"
#include "desktop/internal/shell/automation.h"
#include "desktop/internal/shell/bridge.h"
#include "desktop/internal/shell/notifier.h"
#include "desktop/internal/shell/pprof.h"
#include "desktop/internal/shell/sigguard.h"
#include "desktop/internal/shell/startup.h"
#include "desktop/internal/startenv/startenv.h"
#include "desktop/internal/synchooks/synchooks.h"
#include "desktop/internal/tasks/actions.h"
#include "desktop/internal/tasks/runner.h"
#include "desktop/internal/uiloop/emitter.h"
#include "desktop/internal/uiloop/liveness.h"
#include "desktop/internal/uiloop/mainthread.h"
#include "desktop/internal/wiring/backfill.h"
#include "desktop/internal/wiring/wiring.h"
#include "desktop/main_ai.h"
#include "desktop/main_bound.h"
#include "desktop/main_core.h"
#include "desktop/main_window.h"
#include "desktop/main_wiring.h"

using namespace kestiva;

namespace {

constexpr char kApplicationID[] = "app.kestiva.Kestiva";

// A start that fails must say so where the user started the program, not
// only in the log file that standard error now goes to.
int FailStart(const std::string& message) {
  Logf("%s", message.c_str());
  logging::TellTerminal("kestiva: " + message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the allocator keeps a few arenas rather than one per
  // busy thread (up to eight per core by default). Memory that a worker
  // frees stays with that worker's arena until a trim, so with the bound
  // calls' and the services' many threads a burst of work, such as opening
  // conversations one after another, left tens of MiB resident in arenas
  // that no thread was using any more.
  mallopt(M_ARENA_MAX, 4);
  if (shell::WantsVersion(argc, argv)) {
    shell::printVersion();
    return 0;
  }
  if (shell::WantsHelp(argc, argv)) {
    std::fputs(shell::UsageText().c_str(), stdout);
    return 0;
  }
  // A restart into an update starts this program while the old one still
  // shuts down: wait (bounded) until it has gone and left the claim.
  services::update::WaitForPrevious(argc, argv, kApplicationID);
  // The web engine reads its tuning only at process start: set it, and
  // start again once when anything changed.
  startenv::ApplyAndReexec(startenv::Compute([](const char* name) { return std::getenv(name); }), argv);
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland)) {
    std::fputs(
        "kestiva: no display to open the window on: set DISPLAY or WAYLAND_DISPLAY, "
        "or start it under xvfb-run\n",
        stderr);
    return 1;
  }
  // One program per session: a later start hands over to the running one
  // (which brings its window to the front) before it touches the data
  // folders, the log or the database.
  auto instance = shell::InstanceClaim::Claim(kApplicationID);
  if (!instance) {
    std::fprintf(stderr, "kestiva: %s\n", instance.error().Message().c_str());
    return 1;
  }
  if (!(*instance)->Primary()) {
    if (Error err = (*instance)->PresentPrimary()) {
      std::fprintf(stderr, "kestiva: %s\n", err.Message().c_str());
      return 1;
    }
    std::fputs("kestiva: already running; its window has been brought to the front\n", stderr);
    return 0;
  }
  shell::StartFrameRule();
  if (Error err = appdirs::MigrateLegacyDataDirs()) {
    Logf("warn: legacy data-dir migration failed (continuing at new path): %s", err.Message().c_str());
  }
  auto data_dir = appdirs::AppDataDir();
  if (!data_dir) {
    Logf("Failed to resolve app data directory: %s", data_dir.error().Message().c_str());
    return 1;
  }
  auto archive_dir = appdirs::ArchiveDir();
  if (!archive_dir) {
    Logf("Failed to resolve archive directory: %s", archive_dir.error().Message().c_str());
    return 1;
  }
  // A hub an earlier installation ran as a user service is kept, adopted
  // or cleared away before anything else touches the data directory.
  const bool local_subprocess = boot::SubprocessSwitch(std::getenv("KESTIVA_LOCAL_SYNC_SUBPROCESS"));
  const char* relay_env_raw = std::getenv("KESTIVA_RELAY_ENV");
  const std::string relay_env = relay_env_raw && TrimSpace(relay_env_raw) == "dev" ? "dev" : "prod";
  localsync::UpgradeCheckResult upgrade;
  if (!local_subprocess) {
    localsync::Config uc;
    uc.DataDir = *data_dir + "/kestiva-sync-data";
    localsync::ServiceManager upgrade_services(uc);
    upgrade = localsync::RunUpgradeCheck(*data_dir, *archive_dir, RealClock().Now(),
                                         *localsync::UpgradeView(upgrade_services), relay_env);
  }
  std::optional<logging::LogFile> log_file;
  if (auto lf = logging::Init(*data_dir + "/logs"); lf) {
    log_file = *lf;
  } else {
    Logf("warn: %s", lf.error().Message().c_str());
  }
  for (const auto& line : upgrade.Lines) Logf("%s", line.c_str());

  // The master key lives in the desktop keyring, with a key file in the data
  // directory as the fallback when no keyring can be used.
  auto key_source = std::make_shared<encryption::KeyringKeySource>();
  key_source->Service = "com.kestiva";
  key_source->Account = "master-key";
  key_source->LegacyService = "com.tovrin";
  key_source->FallbackDir = *data_dir + "/keys";
  encryption::SetKeySource(key_source);
  std::unique_ptr<shell::PprofEndpoint> pprof = shell::startPprofIfAsked(*data_dir);
  services::ingest::InstallStoreHooks();
  // Every text rule is compiled once, before any mail is read.
  if (Error err = services::patterns::Init()) return FailStart("text patterns: " + err.Message());
  // Before any service runs: the store and the conversation code ask it
  // whether a message is security-code mail.
  services::tabs::InstallSecurityCodeHook();
  auto database = db::OpenMailDatabase(*data_dir);
  if (!database) return FailStart("cannot open the database: " + database.error().Message());

  services::InitDetachedRegistry(Context());
  auto [background, stop_background] = WithCancel(services::BackgroundContext());
  std::jthread signal_guard = shell::StartWebKitSignalGuard(background);
  // The page pings once bound; until then the watchdog has nothing to judge.
  uiloop::UILiveness liveness;
  std::jthread webview_watchdog = uiloop::StartWebviewWatchdog(background, liveness);
  std::jthread mem_sampler = uiloop::StartMemSampler(background, uiloop::DebugSwitchFromEnv());
  // The store's page caches of idle connections go first: once the start's
  // reads and any bulk write are over, they are what keeps the most
  // resident.
  std::jthread heap_trimmer =
      uiloop::StartHeapTrimmer(background, [store = *database] { store->ReleaseIdleCaches(); });
  // Declared after the loops above so that it runs before their joins on
  // every way out, early failures included; otherwise those joins wait for
  // ever.
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_loops_on_exit{stop_background};

  std::optional<double> zoom;
  if (const char* raw = std::getenv("KESTIVA_UI_ZOOM")) zoom = shell::ParseUIZoom(raw);

  // Every event for the page goes through one emitter, whose dispatch worker
  // waits for the main loop to drain between deliveries. The window's
  // handlers are bound below, once the App exists.
  //
  // The App is made once its options exist (below) but lives here, before
  // everything that may still call it from another thread, so that it goes
  // last: once its loop has ended, its calls fail at once instead of
  // waiting for a loop that will not run again.
  std::optional<shell::App> app_storage;
  std::atomic<shell::App*> app_ptr{nullptr};
  uiloop::MainThreadOptions guard_opts;
  guard_opts.invoke_sync = [&app_ptr](const std::function<void()>& fn) {
    if (shell::App* a = app_ptr.load()) a->InvokeSync(fn);
  };
  uiloop::MainThreadGuard main_thread(std::move(guard_opts));
  uiloop::ShellEmitterOptions emitter_opts;
  emitter_opts.settings = uiloop::EmitterSettingsFromEnv();
  emitter_opts.main_thread = &main_thread;
  uiloop::ShellEmitter emitter(std::move(emitter_opts));
  auto emit = [&emitter](const std::string& name, const nlohmann::json& payload) { emitter.Emit(name, payload); };
  tasks::Runner runner(1024, 12, emit, std::chrono::milliseconds(150), 50);
  tasks::Queue actions(emit);

  // The services the page binds. Sessions start when the page asks
  // (StartAllSyncLoops), once its window is ready.
  std::shared_ptr<events::Emitter> events(&emitter, [](events::Emitter*) {});
  // The mail chain, from the server connections to the rows the page
  // reads, and the sync with the user's other devices it rests on.
  desktop::MailCore core(emit);
  if (Error err = desktop::WireMailCore(
          core, {*database, *data_dir, *archive_dir, log_file ? log_file->path : "", events, &emitter, &app_ptr,
                 &runner, &actions, &background, local_subprocess, relay_env, upgrade.BackupPath})) {
    return FailStart(err.Message());
  }
  // The calendar: invitations read on the task runner after passes and on
  // arrival, the reader's cards, answers, reminders, the hub's routes.
  calendarwiring::Wiring calendar = calendarwiring::Wire(
      {*database, events, core.operations, core.content,
       [monitoring = core.monitoring](db::SyncEvent ev) { monitoring->Record(std::move(ev)); }, core.calendar_rsvp,
       core.crossdevice,
       [crossdevice = core.crossdevice](std::function<void()> wake) { crossdevice->OnWake = std::move(wake); },
       core.metasync.get()});
  core.email.Calendar = calendar.source;
  // The calendar's settings records from the user's other devices.
  desktop::InstallCalendarAppliers(*core.crossdevice, *database, events);
  // The feed edition, and the receipts views over the copy of the hub's
  // receipts feed (the cloud-mode client runs its pull).
  services::edition::EditionService edition;
  edition.DB = *database;
  edition.Mail = &core.email;
  edition.WarmBody = [content = core.content](const Context&, const std::string& id) { Ignore(content->WarmBody(id)); };
  auto receipts_pull = std::make_shared<services::receipts::ReceiptsPull>();
  receipts_pull->DB = *database;
  receipts_pull->Events = events;
  receipts_pull->Feed = std::make_shared<services::receipts::SessionReceiptsFeed>(
      std::make_shared<services::hubclient::HubRequester>(calendar.session));
  receipts_pull->ZoneName = tz::Local().Name();
  services::receipts::ReceiptsService receipts;
  receipts.DB = *database;
  receipts.Syncing = [receipts_pull](int64_t account_id) { return receipts_pull->Syncing(account_id); };
  receipts.PickSavePath = [&app_ptr](const std::string& title, const std::string& name) -> Result<std::string> {
    shell::App* a = app_ptr.load();
    if (!a) return Fail(Error::New("save file: the window is not running"));
    return shell::ShellSaveFilePicker(a).PickSavePath(title, name);
  };
  services::calendar::IngestSubmitter ingest_tasks = [&runner](services::calendar::IngestTask t) {
    runner.Submit(tasks::Task{t.Kind, t.Title, false, t.Silent,
                              [run = std::move(t.Run)](const Context& ctx, tasks::Progress& p) -> Error {
                                return run(ctx, {[&p](const std::string& n) { p.Note(n); },
                                                 [&p](double f) { p.Set(f); }});
                              }});
  };
  core.after_sync.SubmitCalendarIngest = [ingest = calendar.ingest, ingest_tasks](const std::vector<int64_t>& ids) {
    ingest->submitCalendarIngest(ingest_tasks, ids);
  };
  core.after_sync.SubmitCalendarIngestOnArrival = [ingest = calendar.ingest, ingest_tasks, db = *database](int64_t id) {
    if (calendarwiring::HasUnreadCalendarMail(*db, id, RealClock().Now())) {
      ingest->submitCalendarIngest(ingest_tasks, {id});
    }
  };
  std::jthread calendar_reminder_loop;
  std::jthread calendar_pull_loop;
  core.sync.PostSyncHook = synchooks::PostSyncHook(core.after_sync);
  core.sync.BackfillKick = synchooks::ArrivalHook(core.after_sync);

  // The AI engine and its services: no model until the user saves and
  // assigns an endpoint in Settings › AI; the assistant, its tools and
  // connectors, work items, reply drafts and the command palette over it.
  desktop::AIArea ai_area;
  desktop::WireAI(ai_area, {*database, *data_dir, core.content, core.tabs, core.metasync, core.crossdevice, events,
                            &edition, &core.email, core.watches, calendar.session, calendar.calendar, calendar.rsvp,
                            &app_ptr});

  // The timed loops: wake recovery after a suspend, due snoozes and
  // scheduled sends, idle passes and the database writer watchdog.
  loops::Loops timed_loops(desktop::TimedLoopHooks(core, *database, &app_ptr));
  timed_loops.Start(background);
  // What switching sync on re-publishes, and each start's resends.
  const wiring::SyncedFeatures synced_features{database->get(),
                                               core.metasync.get(),
                                               &core.accounts,
                                               core.tabs.get(),
                                               &core.sender_prefs,
                                               ai_area.wiring.ai.get(),
                                               ai_area.wiring.learning.get(),
                                               &ai_area.connectors,
                                               core.watches.get(),
                                               &core.clips,
                                               &*core.synced_changes,
                                               ai_area.action_box.get(),
                                               ai_area.sender_profiles.get(),
                                               &core.bundles};
  wiring::InstallBackfillers(*core.crossdevice, synced_features);
  wiring::StartResends(synced_features, [](const std::string& name, std::function<void(const Context&)> fn) {
    services::GoDetached("global", name, std::move(fn));
  });
  // The mirror of cloud-mode accounts, run by the cross-device loop, and
  // what the mail's services ask of the hub for those accounts.
  desktop::HookCloudMirror({core.crossdevice, &core.sync, &core.history, &core.list_views, core.vip_notifier, *database,
                            calendar.ingest, calendar.puller, ingest_tasks, receipts_pull, &receipts,
                            core.calendar_rsvp});
  // The cross-device run loop: a cycle a minute, on each nudge and after a
  // wake.
  core.crossdevice->start(background);
  // Bodies of cloud-mode mail the feed did not bring, fetched in the
  // background (every 2 minutes and soon after new mail).
  services::GoDetached("global", "cloud-body-backfill",
                       [bodies = core.crossdevice->Bodies](const Context& ctx) {
                         bodies->runCloudBodyBackfillLoop(ctx);
                       });

  appservices::SettingsService settings;
  settings.DB = *database;
  settings.KeyStorage = [key_source] { return key_source->Storage(); };
  appservices::TasksService task_list;
  task_list.Runner = &runner;
  // Instant Gmail push: the doorbell runs while its conditions hold, and is
  // looked at again whenever one of them may have changed.
  appservices::LocalPushService local_push;
  local_push.DB = *database;
  local_push.Settings = &settings;
  // Held for the program's life, as its hooks hold it.
  const auto push_doorbell =
      desktop::WirePushDoorbell({core.crossdevice, *data_dir, *database, &core.sync, &local_push, core.local_hub,
                                 &core.accounts});

  // Self-update: started with the window; a restart into an update quits
  // through the normal shutdown below while the successor waits for it.
  std::shared_ptr<services::update::UpdateService> updater =
      desktop::MakeUpdater(*database, events, core.local_hub, &app_ptr);

  // The audit of the phone shell the relay serves for this desktop's hub.
  auto shell_audit = desktop::lumbetwiring::MakeShellAudit(*database, core.crossdevice, events);

  // The phone companion: its push and command loops answer the phone while
  // this computer holds the hub's responder lease.
  std::shared_ptr<services::lumbet::LumbetService> lumbet = desktop::lumbetwiring::MakeLumbetService(
      {*database, core.crossdevice, &ai_area.assistant, core.content, &core.email, core.mailbox, &*core.send,
       ai_area.action_box});
  if (core.local_hub) {
    // Settings › Phone says when the hub here has no public address for the
    // phone, and registers it again on request.
    lumbet->Relay = [local_hub = core.local_hub] { return local_hub->Relay(); };
    lumbet->RegisterRelay = [local_hub = core.local_hub] { return local_hub->RegisterRelay(); };
  }

  // The window, with what starts once it is up and what stops when it
  // goes.
  shell::Registry registry;
  desktop::WindowState window_state;
  shell::App& app = app_storage.emplace(desktop::WindowOptions(
      {&registry, instance->get(), &*database, zoom, &window_state, &app_ptr, &emitter, &main_thread, &background,
       &stop_background, &runner, &actions, &core, &ai_area, &calendar, &ingest_tasks, &calendar_reminder_loop,
       &calendar_pull_loop, &updater, &shell_audit, &lumbet, local_subprocess,
       upgrade.Action == localsync::UpgradeAction::kAdopt}));
  app_ptr = &app;
  std::unique_ptr<shell::Automation> automation = shell::StartAutomationIfAsked(app);
  if (const char* lead = std::getenv(shell::kAutomationClockLeadEnv); automation && lead && *lead) {
    int64_t ms = 0;
    const std::string_view text(lead);
    if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
        ec == std::errc() && end == text.data() + text.size()) {
      services::crossdevice::SetClockLeadForTesting(std::chrono::milliseconds(ms));
      Logf("automation: this desktop's sync clock runs %lld ms ahead for this run", static_cast<long long>(ms));
    }
  }
  if (const char* pace_text = std::getenv(shell::kAutomationRetryPaceEnv); automation && pace_text && *pace_text) {
    if (auto pace = services::operations::ParseRetryPace(pace_text)) {
      core.drainer->SetRetryPace(*pace);
      core.sync.SetReconnectPace(*pace);
      Logf("automation: mail changes are tried again and mail sessions connect again after %g of their usual waits "
           "for this run",
           *pace);
    } else {
      Logf("automation: %s ignored: \"%s\" is no factor from 0.01 to 1", shell::kAutomationRetryPaceEnv, pace_text);
    }
  }
  if (const char* hold = std::getenv(shell::kAutomationHoldMatchingEnv); automation && hold && std::string(hold) == "1") {
    core.sync.MatchingHoldForTesting = [db = *database](int64_t account_id) {
      Logf("automation: the matching of account %lld holds its write until a change of the user waits for it",
           static_cast<long long>(account_id));
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!db->ForegroundWritePending(Duration(0)) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      Logf("automation: the matching of account %lld goes on", static_cast<long long>(account_id));
    };
    Logf("automation: the matching after a sign-in here waits for a change of the user for this run");
  }
  emitter.SetEmitObserver(
      [&tray_service = window_state.tray_service](const std::string& name) { tray_service.ObserveEmit(name); });
  // Event reminders go out as native notifications with a "Join" action.
  shell::ShellNotifier reminder_notifier(&app.Notifications());
  calendar.reminders->Sender = [&reminder_notifier](const services::calendar::EventReminderNotice& n) {
    return reminder_notifier.SendEventReminder(
        shell::EventReminderNotice{n.ID, n.Title, n.Subtitle, n.Body, n.JoinURL, n.Important, n.EventID, n.StartUTC});
  };
  desktop::HookNotificationClicks(app, main_thread, emitter, core.vip_notifier, calendar.reminders);
  emitter.SetDeliver([&app](const std::string& name, const std::string& payload) { app.Emit(name, payload); });
  // The services the page calls, bound to it.
  appservices::DebugLogger debug_log(*archive_dir);
  const desktop::BoundServices bound =
      desktop::BoundFor({&core, &ai_area, &calendar, &window_state.tray_service, &settings, &task_list, &local_push,
                         &debug_log, updater.get(), shell_audit.get(), lumbet.get(), &edition, &receipts});
  if (Error err = desktop::BindServices(registry, &app, &liveness, bound)) {
    return FailStart(err.Message());
  }
  Error err = app.Run(argc, argv);
  core.network_watch.reset();
  stop_background();
  if (calendar_reminder_loop.joinable()) calendar_reminder_loop.join();
  if (calendar_pull_loop.joinable()) calendar_pull_loop.join();
  core.stop_views_ctx();
  core.list_views.Shutdown();
  // Each wait takes what is left of the stop's one budget (see
  // kStopWaitBudget), so waits that run out cannot add up.
  bool all_stopped = app.CallsStopped();
  all_stopped &= core.sync.Shutdown(window_state.StopWaitLeft(std::chrono::seconds(3)));
  core.drainer->Stop();
  // Provider calls that the sessions and the drainer gave up on are cut and
  // waited for: none is still inside a provider, or logging, when the store
  // and the program's objects go.
  all_stopped &= services::sync::ShutdownDeadlineCalls(window_state.StopWaitLeft(std::chrono::seconds(3)));
  core.pool->Close();
  runner.Stop();
  all_stopped &= services::ShutdownBackground(window_state.StopWaitLeft(std::chrono::seconds(3)));
  core.crossdevice->Stop();
  core.monitoring->StopHousekeeping();
  if (pprof) pprof->Stop();
  if (!all_stopped) {
    // Work that did not stop within the budget still holds the store and
    // the services: closing them under it would crash the process. It ends
    // with the process instead, as it would if the process were killed,
    // which the store survives (a commit is in its log file before it
    // returns, and an unfinished one rolls back at the next open); whatever
    // it had not finished is taken up at the next start.
    Logf("shutdown: done (work still running ends with the process)");
    if (log_file) log_file->Close();
    if (err) logging::TellTerminal("kestiva: " + err.Message());
    std::_Exit(err ? 1 : 0);
  }
  database->reset();
  Logf("shutdown: done");
  if (log_file) log_file->Close();
  if (err) return FailStart(err.Message() + " (the log in " + *data_dir + "/logs has the details)");
  return 0;
}

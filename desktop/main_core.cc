// The core of the program: the mail chain from the server connections to
// the rows the page reads, and the sync with the user's other devices it
// rests on.
#include "desktop/main_core.h"

#include <cstdlib>
#include <tuple>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/attachments/attachments.h"
#include "core/db/operations/operations.h"
#include "core/db/sqlite/database.h"
#include "core/db/watches/watches.h"
#include "core/join/notice.h"
#include "core/mailprovider/factory/factory.h"
#include "core/net/netwatch.h"
#include "core/oauth/oauth.h"
#include "core/platform/open.h"
#include "core/services/allowlist/allowlist.h"
#include "core/services/calendar/rsvp.h"
#include "core/services/cloudcontent/cloudcontent.h"
#include "core/services/cloudroute/route.h"
#include "core/services/compose/data_images.h"
#include "core/services/crossdevice/dispatch.h"
#include "core/services/crossdevice/router.h"
#include "core/services/crossdevice/service.h"
#include "core/base/stall.h"
#include "core/services/detached/detached.h"
#include "core/services/hubclient/requester.h"
#include "core/services/hubimages/privacy.h"
#include "core/services/ingest/privacy_pass.h"
#include "core/services/monitoring/monitoring.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/operations/drainer.h"
#include "core/services/operations/service.h"
#include "core/services/send/content_hooks.h"
#include "core/services/senders/notifier.h"
#include "core/services/sync/conn/pool.h"
#include "core/services/sync/self_identity.h"
#include "core/services/tabs/manage/split_inbox_service.h"
#include "core/services/watch/watch_service.h"
#include "desktop/internal/appservices/appservices.h"
#include "desktop/internal/boot/boot.h"
#include "desktop/internal/localsync/localhub.h"
#include "desktop/internal/localsync/relay.h"
#include "desktop/internal/loops/loops.h"
#include "desktop/internal/shell/app.h"
#include "desktop/internal/shell/notifier.h"
#include "desktop/internal/shell/notifications.h"
#include "desktop/internal/tasks/actions.h"
#include "desktop/internal/tasks/runner.h"
#include "desktop/internal/uiloop/emitter.h"
#include "desktop/internal/wiring/senders.h"
#include "desktop/internal/wiring/wiring.h"

namespace kestiva::desktop {

Error WireMailCore(MailCore& c, const MailCoreDeps& d) {
  // The chain reads as it did in one piece: each name below is the core's
  // own service, or what main() lends it for the whole run.
  const Context& background = *d.background;
  const std::shared_ptr<events::Emitter>& events = d.events;
  const std::atomic<shell::App*>& app_ptr = *d.app;
  uiloop::ShellEmitter& emitter = *d.emitter;
  tasks::Runner& runner = *d.runner;
  tasks::Queue& actions = *d.actions;
  const bool local_subprocess = d.local_subprocess;
  const std::string& relay_env = d.relay_env;
  auto& pool = c.pool;
  auto& metasync = c.metasync;
  auto& synced_store = c.synced_store;
  auto& crossdevice = c.crossdevice;
  auto& local_hub = c.local_hub;
  auto& monitoring_svc = c.monitoring;
  auto& sync = c.sync;
  auto& allow_list = c.allow_list;
  auto& vip_notifier = c.vip_notifier;
  auto& mailbox = c.mailbox;
  auto& ingest = c.ingest;
  auto& history = c.history;
  auto& accounts = c.accounts;
  auto& tabs = c.tabs;
  auto& bundles = c.bundles;
  auto& imap = c.imap;
  auto& list_views = c.list_views;
  auto& email = c.email;
  auto& calendar_rsvp = c.calendar_rsvp;
  auto& hub_route = c.hub_route;
  auto& sender = c.sender;
  auto& operations = c.operations;
  auto& drainer = c.drainer;
  auto& sender_prefs = c.sender_prefs;
  auto& clips = c.clips;
  auto& content = c.content;
  auto& image_privacy = c.image_privacy;
  auto& content_tasks = c.content_tasks;
  auto& handles = c.handles;
  auto& after_sync = c.after_sync;
  auto& watches = c.watches;
  auto& watch_sweeps = c.watch_sweeps;

  pool = services::sync::ConnPool::NewConnPool(d.database, wiring::PoolOptions());
  // Every change for the user's other devices goes through the one metasync
  // service: its clock, its outbox and its gates.
  metasync = std::make_shared<services::crossdevice::MetasyncService>(d.database);
  synced_store = std::make_shared<services::crossdevice::SyncedStore>(metasync);
  c.synced_changes.emplace(synced_store.get(), synced_store.get());
  auto& synced_changes = *c.synced_changes;
  // The engine is every area's session with the sync server; a recorded
  // change wakes its loop.
  crossdevice = std::make_shared<services::crossdevice::CrossDeviceSyncService>(d.database, metasync, events);
  // The engine holds the metasync service: a strong hold back would keep
  // both (and what they hold) alive past the program's end.
  metasync->SetNotify([weak = std::weak_ptr(crossdevice)] {
    if (auto cd = weak.lock()) cd->WakeSync();
  });
  // This computer's own hub: the engine reaches it only through the hooks
  // the local hub installs.
  {
    localsync::LocalHubOptions lo;
    lo.data_dir = d.data_dir;
    lo.crossdevice = crossdevice.get();
    lo.subprocess = local_subprocess;
    lo.relay_disabled = boot::SubprocessSwitch(std::getenv("KESTIVA_NO_RELAY"));
    const char* relay_url = std::getenv("KESTIVA_RELAY_URL");
    lo.relay_url = relay_url && !TrimSpace(relay_url).empty() ? std::string(TrimSpace(relay_url))
                                                              : localsync::kDefaultRelayURL;
    lo.relay_env = relay_env;
    if (const char* bin = std::getenv("KESTIVA_SYNC_BIN")) lo.cfg.BinPath = std::string(TrimSpace(bin));
    if (auto g = oauth::GoogleClientCredentials()) {
      lo.cfg.GoogleClientID = g->id;
      lo.cfg.GoogleClientSecret = g->secret;
    }
    if (auto m = oauth::MicrosoftClientCredentials()) {
      lo.cfg.MicrosoftClientID = m->id;
      lo.cfg.MicrosoftClientSecret = m->secret;
    }
    lo.cfg.GmailPushTopic = oauth::ResolvedGmailPushTopic();
    local_hub = std::make_shared<localsync::LocalHub>(std::move(lo));
    local_hub->Install();
    local_hub->DecideRelayAtStart();
    if (!d.upgrade_backup_path.empty()) {
      services::crossdevice::RecordCleanStart(crossdevice.get(), d.upgrade_backup_path);
    }
  }
  // The sync event log behind the monitoring view; every engine writes
  // its events through it.
  monitoring_svc =
      desktop::MakeMonitoring(d.database, events, d.data_dir, d.log_path, pool, background);
  sync.DB = d.database;
  sync.Events = events;
  // The account's line says that the hub is out of reach, in the same
  // words whatever the failure; the failure itself is the cross-device
  // status's to tell.
  sync.CloudReachError = [crossdevice] {
    return crossdevice->reachErr().empty() ? std::string() : std::string("Can't reach your sync server");
  };
  sync.CloudPullNudge = [crossdevice] { crossdevice->NudgeCloudPull(); };
  crossdevice->ApplySelfAliases = [db = d.database](const std::string& address,
                                                   const std::vector<db::SelfAddress>& list) {
    services::sync::ApplyHubSelfAliases(*db, address, list);
  };
  sync.Monitor = true;
  sync.RecordSyncEvent = [monitoring_svc](db::SyncEvent ev) { monitoring_svc->Record(std::move(ev)); };
  sync.Pool = pool;
  wiring::InstallTabSweep(sync);
  // The allow-list grows from the user's own Sent mail and feeds the tab
  // choice; ingest calls it for every Sent batch.
  allow_list = std::make_shared<services::allowlist::AllowList>();
  allow_list->DB = d.database;
  allow_list->AcquireProvider = [&sync](const Context& ctx, int64_t account_id) {
    return sync.acquireProviderBackground(ctx, account_id);
  };
  allow_list->IsAppFocused = [&emitter] { return emitter.IsAppFocused(); };
  // New mail raises desktop notices while the window is in the background
  // (VIP mail, security codes, and the tabs whose notify switch is on);
  // reading a message withdraws its notice.
  vip_notifier = std::make_shared<services::senders::VIPNotifier>();
  vip_notifier->DB = d.database;
  vip_notifier->Events = events;
  vip_notifier->Sender = wiring::ShellNativeNotifier([&app_ptr]() -> shell::NotificationService* {
    shell::App* a = app_ptr.load();
    return a ? &a->Notifications() : nullptr;
  });
  // The tabs whose notify switch is on add their notices to the same batch:
  // one burst cap, one notice per message.
  vip_notifier->MoreNotices = wiring::TabNotices(d.database);
  // Fetched mail becomes threaded, tabbed rows through one chain.
  // Made below, once the queue exists; ingest reaches it through this.
  ingest = services::ingest::NewIngestService(
      desktop::IngestOptions({d.database, monitoring_svc, vip_notifier, allow_list, &mailbox}));
  sync.Ingest = ingest;
  // Onboarding and history: seeding new accounts, widening history.
  history.Ingest = ingest;
  history.AllowList = allow_list;
  sync.ExtendInitialSync = [&history](const Context& ctx, int64_t account_id, int64_t days) -> Error {
    auto got = history.ExtendInitialSync(ctx, account_id, static_cast<int>(days));
    return got ? Error() : got.error();
  };
  accounts.DB = d.database;
  accounts.Events = events;
  accounts.Sync = std::make_shared<services::sync::history::HistorySyncControl>(sync, history);
  accounts.ContactIndexer = wiring::ContactIndexer(d.database);
  // A first sync cut off by a crash is taken up when the sessions start.
  sync.ResumeIncompleteSetup = [&history](const Context& ctx) {
    history.ResumeIncompleteOnboarding(ctx);
    history.ResumeHistoryDownloads(ctx);
  };
  accounts.Metasync = metasync;
  accounts.CrossDeviceSyncEnabled = [metasync] { return metasync->SyncEnabled(); };
  // AutoLocalSync is set with the push doorbell below, which it refreshes.
  accounts.Opener = [&app_ptr](const std::string& url) -> Error {
    shell::App* a = app_ptr.load();
    return a ? a->OpenURL(url) : Error::New("open url: the window is not running");
  };
  if (Error err = accounts.EnsureDefaultAccountGroups()) {
    Logf("accounts: ensure default groups: %s", err.Message().c_str());
  }
  tabs = std::make_shared<services::tabs::SplitInboxService>();
  tabs->DB = d.database;
  tabs->Events = events;
  tabs->Metasync = metasync;
  // Records from the user's other devices: the account service applies
  // signatures and default senders, the tab service custom tabs; waiting
  // per-message records land after each stored batch of mail.
  crossdevice->Accounts = &accounts;
  crossdevice->ApplySplitInboxDef = [tabs](const std::string& id, const std::string& payload, bool deleted) {
    return tabs->ApplySyncedDef(id, payload, deleted);
  };
  services::crossdevice::InstallPendingDrain();
  bundles.DB = d.database;
  bundles.Events = events;
  bundles.Metasync = metasync;
  imap.DB = d.database;
  oauth::SetGoogleCredentialOverride(
      [weak = std::weak_ptr<db::Database>(d.database)]() -> std::optional<oauth::ClientPair> {
        auto store = weak.lock();
        if (!store) return std::nullopt;
        auto pair = appservices::GoogleClientFromSettings(*store);
        if (!pair) return std::nullopt;
        return oauth::ClientPair{pair->first, pair->second};
      });

  // The cached message lists: services mark them dirty, the flusher
  // rebuilds what the page shows.
  // A deleted account, or one without a group, has no lists to mark.
  list_views.SetGroupResolver([db = d.database](int64_t account_id) -> std::optional<int64_t> {
    auto a = db::GetAccount(*db, account_id);
    if (!a || a->GroupID <= 0) return std::nullopt;
    return a->GroupID;
  });
  std::tie(c.views_ctx, c.stop_views_ctx) = WithCancel(background);
  list_views.Start(c.views_ctx);
  sync.MarkDirtyForAccount = [&list_views](int64_t account_id) { list_views.MarkDirtyForAccount(account_id); };

  email.DB = d.database;
  email.Events = events;
  email.Pool = pool;
  email.Metasync = metasync;
  email.MarkViewsDirtyForAccount = [&list_views](int64_t account_id) { list_views.MarkDirtyForAccount(account_id); };
  email.MarkAllViewsDirty = [&list_views] { list_views.MarkAllDirty(); };
  email.DismissNotifications = [vip_notifier](const std::vector<std::string>& ids) { vip_notifier->DismissFor(ids); };
  // A group made after the start gets its lists when the page first asks.
  list_views.SetUnknownKeyHook([&list_views, &email, db = d.database](const views::ViewKey& key) {
    auto group = views::GroupOfKey(key);
    if (!group) return;
    auto groups = db::ListAccountGroups(*db);
    if (!groups) return;
    for (const auto& g : *groups) {
      if (g.ID != *group) continue;
      views::RegisterDefaultsForGroup(
          &list_views, [&email](const db::EmailFilter& f) { return email.GetEmails(Context::Background(), &f); },
          g.ID);
    }
  });
  // Invitation answers go out through the queue, which undoes one whose
  // mail fails for good; the rest of the calendar is wired below.
  calendar_rsvp = std::make_shared<services::calendar::RSVPService>();
  // The durable queue of changes for the mail servers and its drainer.
  services::operations::ServiceOptions ops_opts;
  ops_opts.RevertCalendarRSVP = [calendar_rsvp](const db::SendPayload& p) {
    return calendar_rsvp->revertCalendarRSVP(p);
  };
  ops_opts.CalendarRSVPApplied = [calendar_rsvp](const db::SendRSVPRef& ref) {
    calendar_rsvp->calendarRSVPApplied(ref);
  };
  ops_opts.DB = d.database;
  ops_opts.Pool = pool;
  ops_opts.Files = services::operations::Outbox::InDir(d.data_dir);
  ops_opts.Synced = &synced_changes;
  // Changes and sends of accounts the hub syncs go to the hub.
  hub_route = std::make_shared<services::cloudroute::HubRoute>(
      d.database, crossdevice,
      std::shared_ptr<net::RoundTripper>(std::shared_ptr<void>(), &services::crossdevice::Router()));
  hub_route->NoteSelfTriage = [crossdevice] { crossdevice->noteSelfTriage(); };
  hub_route->FetchCredential = [crossdevice](int64_t account_id) {
    return crossdevice->FetchCloudCredentialIfMissing(account_id);
  };
  ops_opts.CrossDevice = hub_route.get();
  // A join notice is never sent, drafted or copied to Sent.
  ops_opts.CarriesNoticeMarkers = join::CarriesNoticeMarkers;
  ops_opts.IsNoticeMessageID = join::IsNoticeMessageID;
  // The send pipeline is made below, over this queue.
  // A folder renumbered on the server (a new UIDVALIDITY), or one it would
  // not open while making it again, is listed again as soon as a queued
  // change or a body fetch meets it.
  const auto relist = [&sync](int64_t account_id) { sync.RequestFolderListing(account_id); };
  ops_opts.FolderRenumbered = relist;
  ops_opts.WatchMailServer = [&sync](const Context& ctx, int64_t account_id) {
    return sync.WithServerWatch(ctx, account_id);
  };
  // A change undone after its server refused it, or applied again as its
  // retry goes: the message's tab and the cached lists follow.
  ops_opts.MessageChanged = [db = d.database, &list_views](int64_t account_id, const std::string& email_id,
                                                             bool retab) {
    if (retab) services::mailbox::retabAfterChange(*db, email_id);
    list_views.MarkDirtyForAccount(account_id);
  };
  ops_opts.AfterSendDiscarded = [&sender](const std::string& message_id, const db::DiscardedSend& removed) {
    if (sender) sender->afterSendDiscarded(message_id, removed);
  };
  // A send, a Sent copy or a change that signs in to the account's server
  // proves its password there: a session parked after the server refused
  // it tries again, and with it the sign-in prompt goes.
  ops_opts.SignedIn = [&sync](int64_t account_id) { sync.SignedInElsewhere(account_id); };
  operations = std::make_shared<services::operations::OperationsService>(std::move(ops_opts));
  operations->SetEvents(events.get());
  drainer = services::operations::OperationDrainer::New(operations);
  operations->SetDrainer(drainer);
  drainer->Start(background);
  // Changes of the hub's accounts that waited while the hub was away go
  // as soon as it answers, not at the end of their wait.
  crossdevice->OnHubAnswersAgain = [db = d.database, weak = std::weak_ptr(drainer)] {
    auto drain = weak.lock();
    auto accounts = db::AccountsWithPendingOperations(*db);
    if (!drain || !accounts) return;
    for (int64_t id : *accounts) {
      if (auto a = db::GetAccount(*db, id); a && a->CloudMode) drain->BringForwardWaiting(id);
    }
  };
  // A change the hub refused while the account was withdrawn from it waits
  // for a sign-in here, or for the hub to take the account back: that goes
  // as soon as the hub's record says so, not at the end of its wait.
  crossdevice->OnAccountServedAgain = [weak = std::weak_ptr(drainer)](int64_t account_id) {
    if (auto drain = weak.lock()) drain->AccountServedAgain(account_id);
  };
  // What waited for an account's mail server, or for its sign-in, goes as
  // soon as the account's session connects again (it signed in), not at
  // the end of a wait timed while the server was away or refused it.
  sync.OnServerAnswered = [weak = std::weak_ptr(drainer)](int64_t account_id) {
    if (auto drain = weak.lock()) drain->RequeueAfterSignIn(account_id, db::SignedInBy::kIncoming);
  };
  // The computer's network coming up (a link, an address, a route) is a
  // sign that servers out of reach a moment ago answer again: sessions
  // waiting to reconnect try, and what waits for a later try goes now.
  {
    auto watch = net::NetworkWatch::Start([&sync, db = d.database, weak = std::weak_ptr(drainer)] {
      Logf("network: a link, address or route came up â trying the servers again");
      sync.WakeAllReconnects();
      auto drain = weak.lock();
      auto accounts = db::AccountsWithPendingOperations(*db);
      if (!drain || !accounts) return;
      for (int64_t id : *accounts) drain->BringForwardWaiting(id);
    });
    if (watch) {
      c.network_watch = std::move(*watch);
    } else {
      Logf("network: not watched: %s", watch.error().Message().c_str());
    }
  }
  // What waited or failed for want of a sign-in here (a change the server
  // refused the password for, a send queued before another device removed
  // the account) goes once the user signs in again.
  accounts.SignedInAgain = [weak = std::weak_ptr(drainer)](int64_t account_id) {
    if (auto drain = weak.lock()) drain->RequeueAfterSignIn(account_id);
  };
  email.EnqueueFlagOp = [operations](const std::string& email_id, const std::string& flag, bool value) {
    return operations->enqueueFlagOp(email_id, flag, value);
  };

  // Sending: the pipeline with its duplicate-send guard and local Sent
  // copy, and drafts with scheduled sends.
  services::send::Options send_opts;
  send_opts.db = d.database;
  send_opts.ops = operations;
  send_opts.events = events.get();
  send_opts.cross_device = true;
  send_opts.recipients_written_to = [allow_list](int64_t account_id, const std::vector<std::string>& to) {
    allow_list->growAllowListFromSend(account_id, to);
  };
  if (auto dir = services::compose::InlineImageDir(d.data_dir)) send_opts.inline_image_dir = *dir;
  // A cancelled send's draft keeps its files here, out of the outbox.
  send_opts.draft_files_dir = d.data_dir + "/draft-files";
  send_opts.mark_views_dirty = [&list_views](int64_t account_id) { list_views.MarkDirtyForAccount(account_id); };
  send_opts.pick_files = [&app_ptr](const std::string& title) -> Result<std::vector<std::string>> {
    shell::App* a = app_ptr.load();
    if (!a) return Fail(Error::New("pick files: no application context"));
    return shell::ShellFilePicker(a).PickFiles(title);
  };
  send_opts.open_url = [&app_ptr](const std::string& url) -> Error {
    shell::App* a = app_ptr.load();
    return a ? a->OpenURL(url) : Error::New("open url: the window is not running");
  };
  c.send.emplace(std::move(send_opts));
  auto& send_service = *c.send;
  sender = &send_service;
  c.drafts.emplace(d.database, &send_service);
  auto& drafts = *c.drafts;
  drafts.SetBackground(services::GoDetached);
  // Before the window (and so any composer or cancel) exists, nothing is
  // writing into the drafts' folder: what no draft or unsent send names
  // there is left over.
  if (auto swept = drafts.SweepDraftFiles(); !swept) {
    Logf("drafts: %s", swept.error().Message().c_str());
  } else if (*swept > 0) {
    Logf("drafts: removed %d file(s) no draft or send refers to", *swept);
  }

  // Mailbox actions apply locally first and reach the server through the
  // queue.
  mailbox = std::make_shared<services::mailbox::MailboxActions>(desktop::MailboxOptions(
      {d.database, events.get(), pool, drainer, &synced_changes, metasync, &list_views, vip_notifier, &sync, &drafts,
       &send_service}));
  // Sender screening: a block moves the sender's mail to the Blocked
  // folder and an unblock brings it back, through the mailbox actions.
  sender_prefs.DB = d.database;
  sender_prefs.Events = events;
  sender_prefs.Metasync = metasync;
  sender_prefs.OnBlock = [mailbox](int64_t account_id, const std::string& sender, const std::string& clock) {
    mailbox->BlockSenderMailAt(account_id, sender, clock);
  };
  sender_prefs.OnUnblock = [mailbox](int64_t account_id, const std::string& sender) {
    mailbox->UnblockSenderMail(account_id, sender);
  };
  sender_prefs.MarkViewsDirty = [&list_views](int64_t account_id) { list_views.MarkDirtyForAccount(account_id); };
  c.action_service.emplace(services::mailbox::ActionQueueHooks{
      [&actions](const std::string& kind, const std::vector<std::string>& ids, const Json& params) {
         return actions.Enqueue(tasks::Action{"", kind, ids, params, {}});
       },
       [&actions] { return actions.Depth(); }});
  services::mailbox::registerActionHandlers(
      [&actions](const std::string& kind, services::mailbox::ActionHandler handler) {
        actions.Register(kind, [handler](const tasks::Action& a) {
          return handler(services::mailbox::QueuedAction{a.ID, a.Kind, a.EmailIDs, a.Params});
        });
      },
      *mailbox);

  services::search::Options search_opts;
  search_opts.db = d.database;
  search_opts.emitter = events.get();
  search_opts.pool = pool;
  // A cloud-mode account is searched by the hub, its hits stored here.
  search_opts.hub_search = services::cloudcontent::HubSearchFor(crossdevice->Bodies);
  c.search.emplace(std::move(search_opts));
  auto& search = *c.search;
  email.LocalSearch = [&search](const std::string& query, int limit,
                                std::optional<int64_t> group) -> Result<std::vector<db::Email>> {
    services::search::SearchRequest req;
    req.Query = query;
    req.Limit = limit;
    req.GroupID = group;
    auto got = search.Search(&req);
    if (!got) return Fail(got.error());
    std::vector<db::Email> out;
    for (auto& r : got->Results) out.push_back(std::move(r.Email));
    return out;
  };
  clips.DB = d.database;
  clips.Metasync = metasync;

  history.Monitor = monitoring_svc;
  // After widening a Gmail account's history, the archive's older mail
  // follows; every list reloads after a refresh of all accounts.
  history.BackfillGmailArchive = [&history](const Context& ctx, const auto& provider, const auto& account, int days) {
    return history.backfillGmailArchive(ctx, provider, account, days);
  };
  history.MarkAllDirty = [&list_views] { list_views.MarkAllDirty(); };

  // Message content: bodies on demand, attachments, previews, the file
  // store in the archive folder.
  auto made_files = services::content::NewFileStore(d.archive_dir);
  if (!made_files) return Error::New("Failed to initialize file store: " + made_files.error().Message());
  c.files.emplace(std::move(*made_files));
  services::content::SetDefaultFileStorePath(d.archive_dir);
  db::SetAttachmentCacheDir(*d.database, d.archive_dir);
  content = std::make_shared<services::content::ContentService>();
  content->DB = d.database;
  content->CrossDevice = crossdevice;
  content->Pool = pool;
  content->Emitter = events;
  content->Monitor = monitoring_svc;
  content->Files = *c.files;
  content->NewProvider = [db = d.database](int64_t account_id) {
    return mailprovider::factory::NewForAccount(db, account_id);
  };
  content->MarkViewsDirty = [&list_views](int64_t account_id) { list_views.MarkDirtyForAccount(account_id); };
  content->FolderRenumbered = relist;
  content->OpenFile = platform::OpenFile;
  content->OpenPath = platform::OpenPath;
  // Forwards carry the earlier messages' files and inline images.
  send_service.SetContentHooks(services::send::ContentHooksFrom(content));

  // Image privacy: the reader's remote images come through the hub, with a
  // disk cache of their own; a cloud-mode body warms it as it arrives.
  image_privacy = std::make_shared<services::hubimages::ImagePrivacyService>();
  image_privacy->DB = d.database.get();
  image_privacy->Hub = std::make_shared<services::hubclient::HubRequester>(crossdevice);
  image_privacy->Outbox = metasync.get();
  image_privacy->Events = events.get();
  image_privacy->Cache =
      std::make_shared<services::hubimages::HubImageCache>([dir = d.data_dir] { return dir + "/hub-images"; });
  image_privacy->PrefetchBackedOff = [crossdevice](const std::string& account) {
    return crossdevice->PrefetchBackoffRemaining(account) > Duration::zero();
  };
  image_privacy->Background = [&runner, weak = std::weak_ptr(image_privacy)](std::function<void()> fn) {
    runner.Submit(tasks::Task{"hub-images", "Remote images", false, true,
                              [fn = std::move(fn), keep = weak.lock()](const Context&, tasks::Progress&) -> Error {
                                if (keep) fn();
                                return Error();
                              }});
  };
  image_privacy->Init();
  content->WarmHubImages = [weak = std::weak_ptr(image_privacy)](const db::EmailDB& row, const std::string& html,
                                                                bool interactive) {
    if (auto s = weak.lock()) s->WarmHubImages(row, html, interactive);
  };

  // What follows a pass and new mail. Set before the sync loops start
  // (once the window is ready), so no engine task reads them half-set.
  // Content's background work runs on the shared task runner.
  content_tasks = [&runner](services::content::BackgroundTask t) {
    runner.Submit(tasks::Task{t.Kind, t.Title, t.CoalesceByKind, t.Silent,
                              [run = std::move(t.Run)](const Context& ctx, tasks::Progress& p) -> Error {
                                services::content::FuncProgress progress([&p](const std::string& n) { p.Note(n); },
                                                                         [&p](double f) { p.Set(f); });
                                return run(ctx, progress);
                              }});
  };
  handles = std::make_shared<services::content::HandleService>();
  handles->DB = d.database;
  content->Handles = handles;
  after_sync.GetAccount = [db = d.database](int64_t account_id) { return db::GetAccount(*db, account_id); };
  after_sync.SubmitPrefetchAttachments = [content, content_tasks](int64_t account_id) {
    content->submitPrefetchAttachments(content_tasks, {account_id});
  };
  after_sync.SubmitGmailAttachmentIndex = [content, content_tasks](int64_t account_id) {
    content->submitGmailAttachmentIndex(content_tasks, {account_id});
  };
  after_sync.SubmitBackfillBodies = [content, content_tasks](int64_t account_id) {
    content->submitBackfillBodies(content_tasks, {account_id});
  };
  after_sync.KickBackfillForArrival = [content, content_tasks](int64_t account_id, int64_t count) {
    content->kickBackfillForArrival(content_tasks, account_id, count);
  };
  after_sync.SubmitHandleSweepThrottled = [handles, content_tasks] {
    services::content::HandleService::SubmitHandleSweepThrottled(handles, content_tasks);
  };
  after_sync.MaybeRethreadByReferences = [&sync](int64_t account_id) { sync.MaybeRethreadByReferences(account_id); };
  // Watches: their sweep after a group's new mail and passes (at most once
  // per 5 minutes per group) and once per group at start. The service's
  // model and hub are set with the assistant's below, before any sync.
  watches = std::make_shared<services::watch::WatchService>();
  watches->DB = d.database;
  watch_sweeps = std::make_shared<services::content::WatchSweeps>();
  watch_sweeps->CountActivePrompts = [db = d.database](int64_t group_id) -> Result<int> {
    auto list = db::ListWatchPrompts(*db, group_id, true);
    if (!list) return Fail(list.error());
    return static_cast<int>(list->size());
  };
  watch_sweeps->SweepWatches = [watches](const Context& ctx, int64_t group_id, int64_t account_id, int limit) {
    return watches->SweepWatches(ctx, group_id, account_id, limit);
  };
  after_sync.SubmitWatchSweepThrottled = [watch_sweeps, content_tasks](int64_t group_id) {
    services::content::WatchSweeps::SubmitWatchSweepThrottled(watch_sweeps, content_tasks, group_id);
  };
  return Error();
}

loops::Hooks TimedLoopHooks(MailCore& c, std::shared_ptr<db::Database> database,
                            const std::atomic<shell::App*>* app_ptr) {
  loops::Hooks loop_hooks;
  loop_hooks.SuppressBackfillFor = [pool = c.pool](Duration d) { pool->SuppressBackfillFor(d); };
  loop_hooks.DrainAll = [pool = c.pool] { return pool->DrainAll(); };
  loop_hooks.ReconnectAll = [core = &c] { return core->sync.ReconnectAll(); };
  loop_hooks.MarkAllViewsDirty = [core = &c] { core->list_views.MarkAllDirty(); };
  loop_hooks.ProcessDueSnoozes = [mailbox = c.mailbox](const Context& ctx) {
    return mailbox->ProcessDueSnoozes(ctx);
  };
  loop_hooks.ProcessDueScheduledSends = [mailbox = c.mailbox](const Context& ctx) {
    return mailbox->ProcessDueScheduledSends(ctx);
  };
  loop_hooks.WindowFocused = [app_ptr] {
    shell::App* a = app_ptr->load();
    return a && a->WindowFocused();
  };
  loop_hooks.SentAllowListIdlePass = [allow_list = c.allow_list] { return allow_list->SentAllowListIdlePass(); };
  loop_hooks.AutoExtendIdle = [core = &c](const Context& ctx) { return core->history.AutoExtendIdle(ctx); };
  loop_hooks.PrivacyIdlePass = [db = database, app_ptr](const Context& ctx) {
    return services::ingest::RecomputeMissingPrivacy(ctx, *db, [app_ptr] {
      shell::App* a = app_ptr->load();
      return a && a->WindowFocused();
    });
  };
  loop_hooks.WriteConnAvailable = [db = database](const Context& ctx) { return db->WriteConnAvailable(ctx); };
  loop_hooks.DumpAllStacks = [](const std::string& reason) { return DumpAllStacks(reason); };
  loop_hooks.RecoverCrossDevice = [crossdevice = c.crossdevice] { crossdevice->RecoverAfterWake(); };
  return loop_hooks;
}

}  // namespace kestiva::desktop

// The hub and cross-device area of the program: the mirror of cloud-mode
// accounts, the push doorbell and the start of this computer's own hub.
#include "core/base/log.h"
#include "core/db/accounts/accounts.h"
#include "core/db/sqlite/database.h"
#include "core/mailprovider/mailprovider.h"
#include "core/oauth/oauth.h"
#include "core/services/accounts/account_service.h"
#include "core/services/calendar/pull.h"
#include "core/services/calendar/rsvp.h"
#include "core/services/cloudpull/puller.h"
#include "core/services/crossdevice/dispatch.h"
#include "core/services/crossdevice/service.h"
#include "core/services/detached/detached.h"
#include "core/services/receipts/pull.h"
#include "core/services/receipts/receipts.h"
#include "core/services/senders/notifier.h"
#include "core/services/sync/history/history.h"
#include "core/services/sync/sync_service.h"
#include "desktop/internal/appservices/appservices.h"
#include "desktop/internal/boot/boot.h"
#include "desktop/internal/localsync/localhub.h"
#include "desktop/internal/localsync/relay.h"
#include "desktop/internal/pushdoorbell/doorbell.h"
#include "desktop/internal/views/views.h"
#include "desktop/internal/wiring/wiring.h"
#include "desktop/main_wiring.h"

namespace kestiva::desktop {

// Sets hooks both ways: the mirror's hooks call into this computer's services, and sync, history
// and receipts get hooks that ask the mirror. It only stores functions and calls none of them, but
// it dereferences the engine, its Cloud and the history service at once, so these must exist
// before it runs.
void HookCloudMirror(const CloudMirrorDeps& in) {
  auto& cloud = *in.crossdevice->Cloud;
  // Captures copy the pointers out of `in` and never refer to `in` itself, because the hooks run
  // long after this call has returned.
  cloud.OnPullActivity = [sync = in.sync](const std::vector<int64_t>& ids, bool active) {
    sync->MarkPullActivity(ids, active);
  };
  cloud.MarkDirtyForAccount = [views = in.list_views](int64_t account_id) { views->MarkDirtyForAccount(account_id); };
  cloud.NotifyNewMail = [vip_notifier = in.vip_notifier](const std::vector<db::EmailDB>& rows) {
    vip_notifier->NotifyNewMail(rows);
  };
  cloud.OnCloudCategorizeNeeded = wiring::CloudCategorizeRepair(*in.history);
  // The calendar's ingest and puller and the receipts' pull reach the hub
  // through the engine, which holds the mirror: the mirror holds them
  // weakly, or the engine, they and all they hold would never go.
  cloud.OnCloudMailIngested = [weak = std::weak_ptr(in.calendar_ingest),
                               ingest_tasks = in.ingest_tasks](const std::vector<int64_t>& ids) {
    // Once the ingest has gone, the ids are dropped without a word.
    if (auto ingest = weak.lock()) ingest->submitCalendarIngest(ingest_tasks, ids);
  };
  cloud.PullCalendar = [weak = std::weak_ptr(in.calendar_puller)](const Context& ctx, const db::Account& a,
                                                                  int64_t head) {
    auto p = weak.lock();
    if (!p) return;
    // The head goes in under the account's ID before the pull for that account starts; swapped,
    // the pull would run without the head this call brought.
    p->SetCalendarHead(a.ID, head);
    p->pullCloudCalendar(ctx, a);
  };
  cloud.NoteReceiptHead = [weak = std::weak_ptr(in.receipts_pull)](int64_t id, int64_t head,
                                                                  const std::string& feed) {
    if (auto receipts_pull = weak.lock()) receipts_pull->NoteReceiptHead(id, head, feed);
  };
  cloud.PullReceipts = [weak = std::weak_ptr(in.receipts_pull)](const Context& ctx, const db::Account& a) {
    if (auto receipts_pull = weak.lock()) receipts_pull->PullReceipts(ctx, a);
  };
  // An invitation's reply the hub could not send undoes its answer, as one
  // that fails in this computer's own queue does.
  cloud.RevertCalendarRSVP = [weak = std::weak_ptr(in.calendar_rsvp)](const db::SendPayload& p) {
    auto rsvp = weak.lock();
    // With the RSVP service gone there is no answer left to undo, and the hook returns true. A
    // false can come only from revertCalendarRSVP itself.
    return !rsvp || rsvp->revertCalendarRSVP(p);
  };
  in.sync->CloudAccountHealth =
      [crossdevice =
           in.crossdevice](const std::string& address) -> std::optional<services::sync::CloudAccountHealthAnswer> {
    auto h = crossdevice->Cloud->CloudAccountHealth(address);
    // No health from the mirror stays an empty optional, so the caller can tell it from an answer
    // whose error text is empty.
    if (!h) return std::nullopt;
    return services::sync::CloudAccountHealthAnswer{h->State, h->LastError};
  };
  in.sync->CloudSyncHealth = [crossdevice = in.crossdevice](const std::string& address) {
    return crossdevice->Cloud->CloudSyncHealth(address);
  };
  in.history->PostFolderExcluded = [crossdevice = in.crossdevice](const std::string& address, const std::string& folder,
                                                                  bool excluded, bool delete_local) {
    return crossdevice->Cloud->PostFolderExcluded(address, folder, excluded, delete_local);
  };
  in.history->RaiseCloudBackfillCeiling = [crossdevice = in.crossdevice](const db::Account& a, bool unlimited) {
    // Unlimited is sent as a ceiling of 0. Otherwise no number is passed, and the mirror works out
    // the deeper ceiling itself.
    return unlimited ? crossdevice->Cloud->SetBackfillCeiling(a.Email, 0)
                     : crossdevice->Cloud->deepenBackfillCeiling(a.Email);
  };
  in.history->CloudDownloadProgress =
      [crossdevice = in.crossdevice](
          const std::string& address) -> std::optional<services::sync::history::HistoryService::CloudProgress> {
    auto p = crossdevice->Cloud->ServerDownloadProgress(address);
    if (!p) return std::nullopt;
    // The values are matched to CloudProgress by position, so a change in the order of its fields
    // must be repeated here. The two day counts are narrowed to int.
    return services::sync::history::HistoryService::CloudProgress{static_cast<int>(p->WindowDays),
                                                                  static_cast<int>(p->TargetDays),
                                                                  p->ServerMessageCount, p->Complete, p->LastActivity};
  };
  in.history->CloudEstimateCounts =
      [crossdevice = in.crossdevice](
          const std::string& address,
          const std::vector<int>& windows) -> Result<services::sync::history::EstimateResult> {
    // The mirror counts windows in 64 bits and history in int, so the windows are widened here and
    // the keys narrowed on the way back. Asked for {30, 90}, the mirror gets 30 and 90 as int64_t,
    // and its count under 90 lands in out.Counts[90].
    auto got = crossdevice->Cloud->ServerEstimateCounts(address, std::vector<int64_t>(windows.begin(), windows.end()));
    if (!got) return Fail(got.error());
    services::sync::history::EstimateResult out;
    for (const auto& [w, n] : got->Counts) out.Counts[static_cast<int>(w)] = n;
    for (const auto& [w, n] : got->TrashSpamCounts) out.TrashSpamCounts[static_cast<int>(w)] = n;
    out.GmailLabelOverlap = got->GmailLabelOverlap;
    return out;
  };
  // A new sign-in published to the hub clears an old "auth_error" at once.
  in.crossdevice->ForgetCloudHealth = [cloud = in.crossdevice->Cloud](const std::string& address) {
    cloud->forgetCloudHealth(address);
  };
  // A receipt whose mail is not here yet is fetched from the hub.
  in.receipts->FetchFromHub = [crossdevice = in.crossdevice](const Context& ctx, const std::string& message_id,
                                                             int64_t account_id) -> Result<std::string> {
    auto a = db::GetAccount(*crossdevice->DB, account_id);
    if (!a) return Fail(a.error());
    auto got = crossdevice->Cloud->fetchMailRowByMessageID(ctx, message_id, *a);
    if (!got) return Fail(got.error());
    // The fetch has two levels: an outer error means that the request failed, while a good result
    // holding nothing means that the mail was not found. The second becomes kErrNotHereYet, so
    // that the receipts can tell the two apart.
    if (!*got) return Fail(services::receipts::kErrNotHereYet);
    return **got;
  };
}

// Builds the doorbell and hands it to the hooks of local push, the local hub, the accounts and the
// engine. Nothing rings or starts here; the first refresh comes when one of those hooks is called.
// The hooks share ownership with the caller, so the doorbell lives on while any of them is set.
std::shared_ptr<pushdoorbell::Doorbell> WirePushDoorbell(const PushDoorbellDeps& in) {
  pushdoorbell::Config pc;
  pc.RelayURL = in.crossdevice->JoinRelayURL;  // empty when the relay is switched off
  pc.CredsPath = in.data_dir + "/relay-push.json";
  pc.Env = "push";
  pc.DB = in.database;
  pc.Topic = oauth::ResolvedGmailPushTopic();
  pc.Timeout = std::chrono::seconds(15);
  pc.Sync.TriggerSync = [sync = in.sync](int64_t id) { return sync->TriggerSync(id); };
  // Lends fn a background connection of the account. The 30 seconds cover both the wait for the
  // connection and fn's own work. Done comes after fn, which uses the provider until it returns,
  // and each way out cancels the context.
  auto with_provider = [sync = in.sync](const Context& ctx, int64_t id,
                                        const std::function<Error(mailprovider::MailProvider&, const Context&)>& fn) {
    auto [limited, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
    auto got = sync->acquireProviderBackground(limited, id);
    if (!got) {
      cancel();
      return got.error();
    }
    Error err = fn(*got->provider, limited);
    got->Done(true);
    cancel();
    return err;
  };
  pc.Sync.StartGmailWatch = [with_provider](const Context& ctx, int64_t id, const std::string& topic) {
    // The topic can be captured by reference because with_provider runs this function before it
    // returns.
    return with_provider(ctx, id, [&topic](mailprovider::MailProvider& p, const Context& c) {
      // The pointer cast gives null for a provider that has no watch, which is reported as
      // ErrNotSupported instead of throwing.
      auto* w = dynamic_cast<mailprovider::watchCapable*>(&p);
      if (!w) return mailprovider::ErrNotSupported;
      auto state = w->StartWatch(c, topic);
      return state ? Error() : state.error();
    });
  };
  pc.Sync.StopGmailWatch = [with_provider](const Context& ctx, int64_t id) {
    return with_provider(ctx, id, [](mailprovider::MailProvider& p, const Context& c) {
      auto* w = dynamic_cast<mailprovider::watchCapable*>(&p);
      return w ? w->StopWatch(c) : mailprovider::ErrNotSupported;
    });
  };
  pc.Register = [](const std::string& url, const std::string& path, const std::string& env,
                   Duration timeout) -> Result<std::pair<std::string, std::string>> {
    auto r = localsync::EnsureHubRegistration(url, path, env, timeout);
    if (!r) return Fail(r.error());
    return std::pair{r->id, r->token};
  };
  pc.Tunnel = pushdoorbell::RelayTunnel();
  // The config is moved away here, so every field and hook of it must be set above this line.
  auto doorbell = std::make_shared<pushdoorbell::Doorbell>(std::move(pc));
  pushdoorbell::RunConditions rc;
  // The relay's state is read once, now. The other conditions are functions, so they can be asked
  // again at a later refresh.
  rc.relay_disabled = in.crossdevice->JoinRelayURL.empty();
  rc.local_push_on = [local_push = in.local_push] { return local_push->enabledPref(); };
  // The engine holds the doorbell's refresh (its mode changes ring it), so
  // the doorbell holds the engine weakly.
  rc.cross_device_enabled = [weak = std::weak_ptr(in.crossdevice)] {
    auto cd = weak.lock();
    // An engine that has gone counts as sync switched off, and below as an empty plan.
    return cd && cd->SyncEnabled();
  };
  rc.hub_plan = [weak = std::weak_ptr(in.crossdevice)] {
    auto cd = weak.lock();
    return cd ? cd->HubPlan() : std::string();
  };
  // The conditions are copied in, so each copy of this function works alone, yet all of them act
  // on the same doorbell.
  std::function<void()> refresh_doorbell = [doorbell, rc] {
    pushdoorbell::Refresh(*doorbell, rc, services::BackgroundContext());
  };
  in.local_push->Start = [refresh_doorbell] {
    refresh_doorbell();
    return Error();
  };
  in.local_push->Stop = [doorbell] { return doorbell->Stop(); };
  in.local_push->Active = [doorbell] { return doorbell->Active(); };
  // The local hub's hook has no use for a result, so an error from Stop is dropped here, while
  // local push above gets it back.
  in.local_hub->StopDoorbell = [doorbell] { Ignore(doorbell->Stop()); };
  in.local_hub->RefreshDoorbell = refresh_doorbell;
  in.accounts->GroupSync = services::crossdevice::GroupSyncReconcilerOf(in.crossdevice);
  in.accounts->CloudCred = services::crossdevice::CloudCredentialRepublisherOf(in.crossdevice);
  in.accounts->CloudAccountDeleted = [crossdevice = in.crossdevice](const std::string& address) {
    crossdevice->WithdrawDeletedCloudAccount(address);
  };
  // Sync takes on the new mode before the doorbell is refreshed. The hook lives in the engine, so
  // it holds sync and the refresh, which knows the engine only weakly, but not the engine itself.
  in.crossdevice->OnAccountModeChanged = [sync = in.sync, refresh_doorbell](int64_t account_id) {
    sync->ApplyAccountMode(account_id);
    refresh_doorbell();
  };
  // With cross-device sync off, the account only needs the doorbell refreshed. With it on, the
  // account is provisioned instead, and a failure is logged and goes no further, as the hook
  // returns nothing.
  in.accounts->AutoLocalSync = [crossdevice = in.crossdevice, refresh_doorbell](int64_t account_id) {
    if (!crossdevice->SyncEnabled()) {
      refresh_doorbell();
      return;
    }
    if (Error err =
            services::crossdevice::AutoProvisionAccount(crossdevice.get(), services::BackgroundContext(), account_id)) {
      Logf("crossdevice: auto-provision[%lld]: %s", static_cast<long long>(account_id), err.Message().c_str());
    }
  };
  return doorbell;
}

// Gathers the mode, the number of accounts and the plan, lets decideBootHub choose, and passes the
// choice to Boot whatever it is. The plan is read once, so the decision and Boot work from the
// same value.
void BootLocalHub(services::crossdevice::CrossDeviceSyncService& crossdevice, db::Database& database,
                  localsync::LocalHub& local_hub, bool local_subprocess, bool adopt) {
  boot::BootInputs in;
  const auto mode = crossdevice.DeviceSyncMode();
  in.mode = mode.mode;
  in.hub_url = mode.url;
  // If the accounts cannot be listed, the count keeps the default from BootInputs and the boot
  // goes on.
  if (auto accounts = db::ListAccounts(database)) in.accounts = static_cast<int>(accounts->size());
  in.plan = crossdevice.HubPlan();
  in.subprocess = local_subprocess;
  boot::BootHub decision = boot::decideBootHub(in);
  // An empty line means there is nothing to log. The text goes through "%s" so that a percent sign
  // in it is not read as a format.
  if (std::string line = boot::BootLogLine(decision, in); !line.empty()) Logf("%s", line.c_str());
  local_hub.Boot(decision, in.plan, adopt);
}

}  // namespace kestiva::desktop

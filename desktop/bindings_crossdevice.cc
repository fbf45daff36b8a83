// The cross-device engine's bound methods: its status and switch, pairing,
// a cycle now, unlinking, the facts of the sync entry screen, whether this
// computer may host its own hub, the wait for the local hub before an
// account moves into cloud mode there, the devices linked to the sync user,
// the hub's Telegram alerts with its recent events, and the hub's calendar
// push per account.
#include "core/services/crossdevice/service.h"
#include "core/services/detached/detached.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

namespace {

using services::crossdevice::CrossDeviceSyncService;

constexpr char kAlertsUnavailable[] = "cross-device sync unavailable";  // alerts and secrets

Json SyncEntryJSON(const CrossDeviceSyncService::SyncEntryInfo& i) {
  return Json{{"rejoin", i.Rejoin},          {"evidence", i.Evidence},         {"selfHosted", i.SelfHosted},
              {"devices", i.Devices},        {"devicesKnown", i.DevicesKnown}};
}

}  // namespace

void BindCrossDeviceService(shell::Registry& r, const BoundServices& s) {
  CrossDeviceSyncService* cd = s.crossdevice;
  auto bind = [&](const char* method, auto fn) {
    shell::Bind(r, "services", "CrossDeviceSyncService", method, fn);
  };
  bind("SyncEntry", [cd]() -> Result<Json> {
    if (!cd) return SyncEntryJSON({});
    return SyncEntryJSON(cd->SyncEntry(services::BackgroundContext()));
  });
  bind("GetStatus", [cd]() -> Result<Json> {
    if (!cd) return Fail(Error::New("cross-device sync service is not configured"));
    auto st = cd->GetStatus();
    if (!st) return Fail(st.error());
    return Json::parse(st->dump());
  });
  bind("SetEnabled", [cd](bool on) -> Error {
    if (!cd) return Error::New("cross-device sync service is not configured");
    return cd->SetEnabled(on);
  });
  bind("EnableForJoin", [cd]() -> Error {
    if (!cd) return Error::New("cross-device sync service is not configured");
    return cd->EnableForJoin();
  });
  bind("SetServerURL", [cd](std::string url) -> Error {
    if (!cd) return Error::New("cross-device sync service is not configured");
    return cd->SetServerURL(url);
  });
  bind("GeneratePairingCode", [cd]() -> Result<std::string> {
    if (!cd) return Fail(Error::New("cross-device sync service is not configured"));
    return cd->GeneratePairingCode(services::BackgroundContext());
  });
  bind("Unpair", [cd]() -> Error {
    if (!cd) return Error::New("cross-device sync service is not configured");
    return cd->Unpair();
  });
  bind("SyncNow", [cd]() -> Result<Json> {
    if (!cd) return Fail(Error::New("cross-device sync service is not configured"));
    auto got = cd->SyncNow();
    if (!got) return Fail(got.error());
    return Json{{"pushed", got->Pushed}, {"pulled", got->Pulled}, {"applied", got->Applied}};
  });
  bind("UnlinkPreflight", [cd]() -> Json {
    CrossDeviceSyncService::UnlinkInfo i;
    if (cd) i = cd->UnlinkPreflight(services::BackgroundContext());
    return Json{{"devices", i.Devices}, {"others", i.Others}, {"selfHosted", i.SelfHosted}, {"known", i.Known}};
  });
  bind("UnlinkLastDevice", [cd]() -> Result<Json> {
    if (!cd) return Fail(Error::New("cross-device sync service is not configured"));
    auto got = cd->UnlinkLastDevice(services::BackgroundContext());
    if (!got) return Fail(got.error());
    return Json{{"erase", got->State}, {"message", got->Message}, {"details", got->Details}};
  });
  bind("HubTrust", [cd]() -> Json {
    CrossDeviceSyncService::HubTrustInfo t;
    if (cd) {
      t = cd->HubTrust();
    } else {
      t.Mode = "local_server";
      t.State = "local";
    }
    return Json{{"mode", t.Mode},          {"hubUrl", t.HubURL}, {"hubId", t.HubID},
                {"fingerprint", t.Fingerprint}, {"state", t.State},   {"pairAgain", t.PairAgain}};
  });
  bind("RepairHubWithLink", [cd](std::string link) -> Error {
    if (!cd) return Error::New("cross-device sync service is not configured");
    return cd->RepairHubWithLink(services::BackgroundContext(), link);
  });
  bind("HubProgressState", [cd]() -> Json {
    return services::crossdevice::HubProgressJSON(cd ? cd->HubProgressState() : services::crossdevice::HubProgress{});
  });
  bind("DismissCleanStartNotice", [cd]() -> Error {
    if (!cd) return Error::New("cross-device sync service is not configured");
    return cd->DismissCleanStartNotice();
  });
  bind("LogOnboarding", [cd](std::string line) {
    if (cd) cd->LogOnboarding(line);
  });
  bind("LocalHubStatus", [cd]() -> Json {
    if (!cd || !cd->LocalHubStatus) return Json{{"state", "stopped"}, {"lastError", ""}, {"baseUrl", ""}, {"service", false}};
    return cd->LocalHubStatus();
  });
  bind("LocalHubAllowed", [cd]() -> bool { return cd && cd->LocalHubAllowed(); });
  bind("EnsureLocalProvision", [cd](int64_t account_id) -> Result<bool> {
    if (!cd) return false;
    return cd->EnsureLocalProvision(services::BackgroundContext(), account_id);
  });

  // ---- Devices (Settings › Cross Device Sync).
  bind("ListDevices", [cd]() -> Result<Json> {
    if (!cd) return Json::array();
    auto list = cd->ListDevices(services::BackgroundContext());
    if (!list) return Fail(list.error());
    Json out = Json::array();
    for (const auto& d : *list) out.push_back(services::crossdevice::SyncDeviceJSON(d));
    return out;
  });
  bind("RenameDevice", [cd](std::string id, std::string name) -> Error {
    if (!cd) return Error::New("cross-device sync service is not configured");
    return cd->RenameDevice(services::BackgroundContext(), id, name);
  });
  bind("RevokeDevice", [cd](std::string id) -> Error {
    if (!cd) return Error::New("cross-device sync service is not configured");
    return cd->RevokeDevice(services::BackgroundContext(), id);
  });
  bind("StopSharing", [cd]() -> Result<int64_t> {
    if (!cd) return Fail(Error::New("cross-device sync service is not configured"));
    return cd->StopSharing(services::BackgroundContext());
  });

  // ---- Alerts and the hub's recent events.
  bind("SetTelegramConfig", [cd](std::string chat_id, std::string bot_token, bool enabled, std::string min_severity) -> Error {
    if (!cd) return Error::New(kAlertsUnavailable);
    return cd->SetTelegramConfig(services::BackgroundContext(), chat_id, bot_token, enabled, min_severity);
  });
  bind("GetTelegramConfig", [cd]() -> Result<Json> {
    if (!cd) return Fail(Error::New(kAlertsUnavailable));
    auto c = cd->GetTelegramConfig(services::BackgroundContext());
    if (!c) return Fail(c.error());
    return services::crossdevice::TelegramConfigJSON(*c);
  });
  bind("ClearTelegramConfig", [cd]() -> Error {
    if (!cd) return Error::New(kAlertsUnavailable);
    return cd->ClearTelegramConfig(services::BackgroundContext());
  });
  bind("TestTelegram", [cd]() -> Result<Json> {
    if (!cd) return Fail(Error::New(kAlertsUnavailable));
    auto r = cd->TestTelegram(services::BackgroundContext());
    if (!r) return Fail(r.error());
    return Json{{"ok", r->OK}, {"error", r->Error}};
  });
  bind("GetRecentSyncEvents", [cd](int64_t since, std::string severity) -> Result<Json> {
    if (!cd) return Fail(Error::New(kAlertsUnavailable));
    auto page = cd->GetRecentSyncEvents(services::BackgroundContext(), since, severity);
    if (!page) return Fail(page.error());
    return services::crossdevice::SyncServerEventsJSON(*page);
  });
  // The hub's calendar push per account, for the accounts' view: no hub
  // gives an empty list.
  bind("HubCalendarPush", [cd]() -> Result<Json> {
    Json out = Json::array();
    if (!cd) return out;
    auto list = cd->SyncServerStatus(services::BackgroundContext());
    if (!list) return Fail(list.error());
    for (const auto& a : *list) {
      if (!a.CalendarPush) continue;
      const auto& p = *a.CalendarPush;
      out.push_back(Json{{"email", a.Email},
                         {"mechanism", p.Mechanism},
                         {"state", p.State},
                         {"calendars", p.Calendars},
                         {"expiresAt", p.ExpiresAt ? Json(*p.ExpiresAt) : Json()},
                         {"lastError", p.LastError}});
    }
    return out;
  });

  // ---- The server: connecting with a link, inviting a device.
  bind("ParseConnectLink", [](std::string link) -> Json {
    return services::crossdevice::ConnectLinkJSON(services::crossdevice::parseConnectLink(link));
  });
  bind("GenerateConnectLink", [cd]() -> Result<std::string> {
    if (!cd) return Fail(Error::New("connectlink: nil cross-device service"));
    return cd->GenerateConnectLink(services::BackgroundContext());
  });
  bind("GenerateConnectInvite", [cd]() -> Result<Json> {
    if (!cd) return Fail(Error::New("connectlink: nil cross-device service"));
    auto invite = cd->GenerateConnectInvite(services::BackgroundContext());
    if (!invite) return Fail(invite.error());
    return Json{{"link", invite->Link}, {"fingerprint", invite->Fingerprint}};
  });
  bind("ProbeServer", [cd](std::string url, std::string token) -> Error {
    if (!cd) return Error::New("remotehub: nil cross-device service");
    return cd->ProbeServer(url, token);
  });
  bind("ConnectToHub", [cd](std::string url, std::string token) -> Error {
    if (!cd) return Error::New("remotehub: nil cross-device service");
    return cd->ConnectToHub(url, token);
  });
  bind("ConnectToHubWithCode", [cd](std::string url, std::string code) -> Error {
    if (!cd) return Error::New("remotehub: nil cross-device service");
    return cd->ConnectToHubWithPin(services::BackgroundContext(), url, code, "");
  });
  bind("ConnectToHubWithPin", [cd](std::string url, std::string code, std::string pin) -> Error {
    if (!cd) return Error::New("remotehub: nil cross-device service");
    return cd->ConnectToHubWithPin(services::BackgroundContext(), url, code, pin);
  });
  bind("SyncServerInfo", [cd]() -> Json {
    CrossDeviceSyncService::SyncServerInfoResult i{"local", "", "", "local_server"};
    if (cd) i = cd->SyncServerInfo();
    return Json{{"mode", i.Mode}, {"hubURL", i.HubURL}, {"hubID", i.HubID}, {"deviceSyncMode", i.DeviceSyncMode}};
  });
  bind("TestCurrentServer", [cd]() -> Error {
    if (!cd) return Error::New("remotehub: nil cross-device service");
    return cd->TestCurrentServer();
  });
  bind("EnsureRemoteProvision", [cd](int64_t account_id) -> Result<bool> {
    if (!cd) return Fail(Error::New("remotehub: nil cross-device service"));
    return cd->EnsureRemoteProvision(services::BackgroundContext(), account_id);
  });

  // ---- The server: this computer's own hub, a remote one, or off; moving
  // between hubs.
  bind("EnableCrossDevice", [cd]() -> Error {
    if (!cd) return Error::New("cross-device sync service is not configured");
    return cd->EnableCrossDevice(services::BackgroundContext());
  });
  bind("EnableCrossDeviceRemote", [cd](std::string link) -> Error {
    if (!cd) return Error::New("cross-device sync service is not configured");
    return cd->EnableCrossDeviceRemote(services::BackgroundContext(), link);
  });
  bind("DisableCrossDevice", [cd]() -> Error {
    if (!cd) return Error::New("cross-device sync service is not configured");
    return cd->DisableCrossDevice(services::BackgroundContext());
  });
  bind("SwitchHubWithLink", [cd](std::string link) -> Error {
    if (!cd) return Error::New("cross-device sync service is not configured");
    return cd->SwitchHubWithLink(services::BackgroundContext(), link);
  });
  bind("StopUsingHub", [cd]() -> Result<Json> {
    if (!cd) return Fail(Error::New("cross-device sync service is not configured"));
    auto r = cd->StopUsingHub(services::BackgroundContext());
    if (!r) return Fail(r.error());
    return Json{{"needsSignIn", services::crossdevice::AccountRefsJSON(r->NeedsSignIn)}};
  });
  bind("PreviousHub", [cd]() -> Json {
    return services::crossdevice::PreviousHubInfoJSON(cd ? cd->PreviousHub()
                                                          : CrossDeviceSyncService::PreviousHubInfo{});
  });
  bind("ForgetPreviousHub", [cd]() -> Error {
    if (!cd) return Error::New("cross-device sync service is not configured");
    return cd->ForgetPreviousHub();
  });
  bind("ReconnectPreviousHub", [cd]() -> Error {
    if (!cd) return Error::New("cross-device sync service is not configured");
    return cd->ReconnectPreviousHub(services::BackgroundContext());
  });

  // ---- Onboarding: start here or connect elsewhere.
  bind("ChooseStartHere", [cd]() -> Error {
    if (!cd) return Error::New("cross-device sync service is not configured");
    return cd->ChooseStartHere(false);
  });
  bind("ChooseStartHereAnyway", [cd]() -> Error {
    if (!cd) return Error::New("cross-device sync service is not configured");
    return cd->ChooseStartHere(true);
  });
  bind("ChooseConnectToHub", [cd]() -> Error {
    if (!cd) return Error::New("cross-device sync service is not configured");
    return cd->ChooseConnectToHub(false);
  });
  bind("ChooseConnectToHubFromAdopted", [cd]() -> Error {
    if (!cd) return Error::New("cross-device sync service is not configured");
    return cd->ChooseConnectToHub(true);
  });
  bind("EnsureHubProvision", [cd](int64_t account_id) -> Result<bool> {
    if (!cd) return Fail(Error::New("cross-device sync service is not configured"));
    return cd->EnsureHubProvision(services::BackgroundContext(), account_id);
  });
  bind("RetireStrayLocalHub", [cd]() -> Error {
    if (!cd) return Error::New("cross-device sync service is not configured");
    return cd->RetireStrayLocalHub();
  });

  // ---- The sync servers the relay lists for an account's address.
  bind("ListSyncServers", [cd](int64_t account_id) -> Json {
    if (!cd) return services::crossdevice::SyncServerListJSON({"error", "no such account", {}});
    return services::crossdevice::SyncServerListJSON(cd->ListSyncServers(account_id));
  });
  bind("RemoveSyncServers", [cd](int64_t account_id, std::vector<std::string> handles) -> Result<Json> {
    if (!cd) return Fail(Error::New("cross-device sync service is not configured"));
    auto r = cd->RemoveSyncServers(account_id, handles);
    if (!r) return Fail(r.error());
    return Json{{"removed", r->Removed}, {"live", r->Live}};
  });

  // ---- Joining the user's sync server by an account's address.
  bind("StartJoinRequest", [cd](int64_t account_id) -> Result<Json> {
    if (!cd) return Fail(Error::New("join: no service"));
    auto r = cd->StartJoinRequest(account_id);
    if (!r) return Fail(r.error());
    return services::crossdevice::JoinAttemptJSON(*r);
  });
  bind("StopJoinSearch", [cd](int64_t account_id) -> Result<int64_t> {
    if (!cd) return Fail(Error::New("join: no service"));
    auto r = cd->StopJoinSearch(account_id);
    if (!r) return Fail(r.error());
    return static_cast<int64_t>(*r);
  });
  bind("JoinStatus", [cd](std::string request_id) -> Result<Json> {
    if (!cd) return Fail(Error::New("join: no service"));
    auto r = cd->JoinStatus(request_id);
    if (!r) return Fail(r.error());
    return services::crossdevice::JoinAttemptJSON(*r);
  });
  bind("CancelJoin", [cd](std::string request_id) {
    if (cd) cd->CancelJoin(request_id);
  });
  bind("SubmitJoinCode", [cd](std::string request_id, std::string code) -> Result<Json> {
    if (!cd) return Fail(Error::New("join: no service"));
    auto r = cd->SubmitJoinCode(request_id, code);
    if (!r) return Fail(r.error());
    return services::crossdevice::JoinAttemptJSON(*r);
  });
  bind("CompleteJoin", [cd](std::string request_id) -> Error {
    if (!cd) return Error::New("join: no service");
    return cd->CompleteJoin(request_id);
  });
  bind("WaitForOtherDevice", [cd](std::string request_id) -> Result<Json> {
    if (!cd) return Fail(Error::New("join: no service"));
    auto r = cd->WaitForOtherDevice(request_id);
    if (!r) return Fail(r.error());
    return services::crossdevice::JoinAttemptJSON(*r);
  });
  bind("BackgroundJoin", [cd](std::string request_id) -> Result<Json> {
    if (!cd) return Fail(Error::New("join: no service"));
    auto r = cd->BackgroundJoin(request_id);
    if (!r) return Fail(r.error());
    return services::crossdevice::JoinAttemptJSON(*r);
  });
  bind("ListActiveJoinAttempts", [cd]() -> Result<Json> {
    if (!cd) return Fail(Error::New("join: no service"));
    auto r = cd->ListActiveJoinAttempts();
    if (!r) return Fail(r.error());
    Json out = Json::array();
    for (const auto& a : *r) out.push_back(services::crossdevice::JoinAttemptJSON(a));
    return out;
  });
  bind("AcceptMoveToFoundHub", [cd](std::string request_id) -> Result<Json> {
    if (!cd) return Fail(Error::New("join: no service"));
    auto r = cd->AcceptMoveToFoundHub(request_id);
    if (!r) return Fail(r.error());
    return services::crossdevice::JoinAttemptJSON(*r);
  });
  bind("DismissFoundHub", [cd](std::string request_id) -> Error {
    if (!cd) return Error::New("join: no service");
    return cd->DismissFoundHub(request_id);
  });

  // ---- Devices that joined through a join request, and held requests.
  bind("ListJoinedDevices", [cd]() -> Result<Json> {
    if (!cd) return Fail(Error::New("no sync server is connected"));
    auto r = cd->ListJoinedDevices();
    if (!r) return Fail(r.error());
    Json out = Json::array();
    for (const auto& d : *r) out.push_back(services::crossdevice::JoinedDeviceJSON(d));
    return out;
  });
  bind("RemoveJoinedDevice", [cd](std::string request_id) -> Error {
    if (!cd) return Error::New("no sync server is connected");
    return cd->RemoveJoinedDevice(request_id);
  });
  bind("DismissJoinedDevice", [cd](std::string request_id) -> Error {
    if (!cd) return Error::New("no sync server is connected");
    return cd->DismissJoinedDevice(request_id);
  });
  bind("ListHeldJoinRequests", [cd]() -> Result<Json> {
    if (!cd) return Fail(Error::New("no sync server is connected"));
    auto r = cd->ListHeldJoinRequests();
    if (!r) return Fail(r.error());
    Json out = Json::array();
    for (const auto& h : *r) out.push_back(services::crossdevice::HeldJoinRequestJSON(h));
    return out;
  });
  bind("FreeJoinAddress", [cd](std::string request_id) -> Error {
    if (!cd) return Error::New("no sync server is connected");
    return cd->FreeJoinAddress(request_id);
  });

  // ---- Secrets the hub keeps (the fetch stays in the back end).
  bind("UploadSecret", [cd](std::string key, std::string value) -> Error {
    if (!cd) return Error::New(kAlertsUnavailable);
    return cd->UploadSecret(key, value);
  });
  bind("SecretPresent", [cd](std::string key) -> bool { return cd && cd->SecretPresent(key); });
  bind("DeleteSecretBestEffort", [cd](std::string key) {
    if (cd) cd->DeleteSecretBestEffort(key);
  });

  // ---- Accounts: each group's cloud sync.
  bind("GroupSyncStatus", [cd](int64_t group_id) -> Result<Json> {
    if (!cd) return Fail(Error::New("cross-device sync service is not configured"));
    auto info = cd->GroupSyncStatus(group_id);
    if (!info) return Fail(info.error());
    return services::crossdevice::GroupSyncInfoJSON(*info);
  });
  bind("GroupSyncStatuses", [cd]() -> Result<Json> {
    if (!cd) return Fail(Error::New("cross-device sync service is not configured"));
    auto list = cd->GroupSyncStatuses();
    if (!list) return Fail(list.error());
    Json out = Json::array();
    for (const auto& g : *list) out.push_back(services::crossdevice::GroupSyncInfoJSON(g));
    return out;
  });
  bind("EnableGroupCloudSync", [cd](int64_t group_id) -> Result<Json> {
    if (!cd) return Fail(Error::New("cross-device sync service is not configured"));
    auto r = cd->EnableGroupCloudSync(services::BackgroundContext(), group_id);
    if (!r) return Fail(r.error());
    return services::crossdevice::GroupCloudSyncResultsJSON(*r);
  });
  bind("DisableGroupCloudSync", [cd](int64_t group_id) -> Result<Json> {
    if (!cd) return Fail(Error::New("cross-device sync service is not configured"));
    auto r = cd->DisableGroupCloudSync(services::BackgroundContext(), group_id);
    if (!r) return Fail(r.error());
    return services::crossdevice::GroupCloudSyncResultsJSON(*r);
  });
  bind("StartCloudSync", [cd](std::vector<int64_t> group_ids) -> Error {
    if (!cd) return Error::New("cross-device sync service is not configured");
    return cd->StartCloudSync(services::BackgroundContext(), group_ids);
  });
  bind("ReconcileAccountGroupSync", [cd](int64_t account_id) -> Error {
    if (!cd) return Error::New("cross-device sync service is not configured");
    return cd->ReconcileAccountGroupSync(services::BackgroundContext(), account_id);
  });

  // ---- Accounts: cloud mode for one account.
  bind("EnableCloudSync", [cd](int64_t account_id) -> Error {
    if (!cd) return Error::New("cross-device sync service is not configured");
    return cd->EnableCloudSync(services::BackgroundContext(), account_id);
  });
  bind("DisableCloudSync", [cd](int64_t account_id) -> Error {
    if (!cd) return Error::New("cross-device sync service is not configured");
    return cd->DisableCloudSync(services::BackgroundContext(), account_id);
  });
  bind("TeardownCloudSync", [cd](std::string scope) -> Error {
    if (!cd) return Error::New("cross-device sync service is not configured");
    return cd->TeardownCloudSync(services::BackgroundContext(), scope);
  });
  bind("CloudSyncedAccounts", [cd]() -> Result<std::vector<std::string>> {
    if (!cd) return std::vector<std::string>{};
    return cd->CloudSyncedAccounts(services::BackgroundContext());
  });
  bind("FetchCloudCredentialIfMissing", [cd](int64_t account_id) -> bool {
    return cd && cd->FetchCloudCredentialIfMissing(account_id);
  });
}

}  // namespace kestiva::desktop

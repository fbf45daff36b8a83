// The service record, its session with the hub and the content service's
// hub half. The refresh and reachability rules are in client.cc, the sync
// mode in mode.cc.
#include <cstdlib>
#include <string_view>

#include "core/services/cloudcontent/cloudcontent.h"
#include "core/services/cloudpull/puller.h"
#include "core/services/crossdevice/service.h"

#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/sqlite/database.h"
#include "core/services/crossdevice/internal.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/crossdevice/router.h"
#include "core/net/http_client.h"

namespace kestiva::services::crossdevice {

CrossDeviceSyncService::CrossDeviceSyncService(std::shared_ptr<db::Database> db,
                                               std::shared_ptr<MetasyncService> metasync,
                                               std::shared_ptr<events::Emitter> events)
    : DB(std::move(db)),
      Metasync(std::move(metasync)),
      Events(std::move(events)),
      // The puller must not keep the service alive: the service owns it.
      Cloud(std::make_shared<cloudpull::CloudPuller>(DB, std::shared_ptr<hubclient::CloudHost>(std::shared_ptr<void>(), this))),
      Bodies(std::make_shared<cloudcontent::CloudContent>(
          DB, std::shared_ptr<hubclient::CloudHost>(std::shared_ptr<void>(), this), Cloud)) {
  Cloud->clock = EngineClock;
  Bodies->SetClock(EngineClock);
  const char* debug = std::getenv("KESTIVA_DEBUG");
  CloudDebug = debug != nullptr && std::string_view(debug) == "1";
  Cloud->KickBodyWarmup = [bodies = Bodies.get()] { bodies->Kick(); };
  // The search's answer may take longer than other requests.
  auto search = std::make_shared<hubclient::HubRequester>(std::shared_ptr<hubclient::HubSession>(std::shared_ptr<void>(), this));
  search->SetRequestLimit(cloudcontent::kHubSearchLimit);
  Bodies->SearchRequester = std::move(search);
}

std::shared_ptr<hubclient::HubRequester> CrossDeviceSyncService::Requester() {
  std::call_once(requester_once_, [this] {
    // The requester must not keep the service alive: the service owns it.
    std::shared_ptr<hubclient::HubSession> self(std::shared_ptr<void>(), this);
    requester_ = std::make_shared<hubclient::HubRequester>(std::move(self));
  });
  return requester_;
}

std::shared_ptr<net::RoundTripper> CrossDeviceSyncService::Transport() {
  return std::shared_ptr<net::RoundTripper>(std::shared_ptr<void>(), &Router());
}

std::string CrossDeviceSyncService::Setting(const std::string& key) {
  if (!DB) return "";
  auto v = db::GetAppSetting(*DB, key);
  return v ? v->value : "";
}

std::string CrossDeviceSyncService::BaseURL() {
  std::string url(TrimSpace(Setting("crossdevice.server_url")));
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The configured hub always has its route before a request leaves.
  if (sealsHub(url)) Router().Register(this, url);
  return url;
}

// The session belongs to the hub that issued it: after the address moves
// to another hub the old bearer is not presented there.
std::string CrossDeviceSyncService::Bearer() {
  std::string token(TrimSpace(Setting("crossdevice.access_token")));
  if (token.empty() || !sessionBelongsTo(BaseURL())) return "";
  return token;
}

bool CrossDeviceSyncService::sessionBelongsTo(const std::string& base) {
  const std::string issuer(TrimSpace(Setting("crossdevice.token_origin")));
  // A session stored before origins were kept belongs to the hub configured
  // then, which SetServerURL records before it moves the address.
  if (issuer.empty()) return true;
  return issuer == urlOrigin(base);
}

Error CrossDeviceSyncService::Renew(const Context& ctx, const std::string& refused_token) {
  if (refreshSession(ctx, refused_token)) return {};
  return Error::New("crossdevice: the sync session was not renewed");
}

bool CrossDeviceSyncService::SyncEnabled() {
  if (Metasync) return Metasync->SyncEnabled();
  if (!DB) return false;
  auto v = db::GetUserSetting(*DB, "global", "crossdevice_sync.enabled");
  return v && v->value == "1";
}

Result<std::string> CrossDeviceSyncService::AccountAddress(int64_t account_id) {
  if (!DB) return Fail(Error::New("crossdevice: no database"));
  auto a = db::GetAccount(*DB, account_id);
  if (!a) return Fail(a.error());
  return a->Email;
}

void CrossDeviceSyncService::SetReachable(const Error& err) {
  if (!err) {
    std::lock_guard lk(refresh_mu_);
    // The hub answers, but refuses this device's session for good: the
    // user still has to link it again.
    if (refresh_rejected_) return;
  }
  setReachErr(err);
}

bool CrossDeviceSyncService::Reachable() { return reachErr().empty(); }

void CrossDeviceSyncService::WakeSync() {
  nudge();
  if (OnWake) OnWake();
}


Error CrossDeviceSyncService::storeTokens(const std::string& access, const std::string& refresh) {
  if (!DB) return Error::New("crossdevice: no database");
  if (Error e = db::SetAppSetting(*DB, "crossdevice.access_token", access, true)) return e;
  if (Error e = db::SetAppSetting(*DB, "crossdevice.refresh_token", refresh, true)) return e;
  if (Error e = db::SetAppSetting(*DB, "crossdevice.token_origin", urlOrigin(BaseURL()), false)) return e;
  if (!access.empty()) {
    Ignore(db::SetAppSetting(*DB, "crossdevice.paired_once", "1", false));
    Ignore(db::DeleteAppSetting(*DB, "crossdevice.unlinked"));
  }
  return {};
}

Error CrossDeviceSyncService::SetServerURL(const std::string& url) {
  if (!DB) return Error::New("crossdevice: no database");
  std::string clean(TrimSpace(url));
  while (!clean.empty() && clean.back() == '/') clean.pop_back();
  std::lock_guard lk(hub_url_mu_);
  // A session from before origins were kept stays with the hub it came from.
  if (TrimSpace(Setting("crossdevice.token_origin")).empty() &&
      !TrimSpace(Setting("crossdevice.access_token")).empty()) {
    if (std::string old = urlOrigin(BaseURL()); !old.empty()) {
      Ignore(db::SetAppSetting(*DB, "crossdevice.token_origin", old, false));
    }
  }
  return db::SetAppSetting(*DB, "crossdevice.server_url", clean, false);
}

Result<std::string> CrossDeviceSyncService::postWithoutSession(const Context& ctx, const std::string& base,
                                                               const std::string& path, const std::string& body) {
  net::Request req;
  req.method = "POST";
  req.url = base + path;
  req.timeout = hubclient::kPostLimit;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  req.body = body;
  // Through the router like every hub request: sealed to a remote hub,
  // which refuses anything else that does not come over loopback.
  auto resp = Router().RoundTrip(ctx, std::move(req));
  if (!resp) {
    // The sealed channel's trust errors keep their own sentence.
    if (FindPayload<hubclient::Unreachable>(resp.error())) return Fail(resp.error());
    return Fail(Error::WithPayload(hubclient::kErrHubUnreachable.Message(),
                                   hubclient::Unreachable{resp.error().Message()}, hubclient::kErrHubUnreachable));
  }
  if (resp->status < 200 || resp->status > 299) {
    return Fail(hubclient::StatusError(resp->status, resp->body, resp->headers.Get("Retry-After")));
  }
  return std::move(resp->body);
}

// ---- The content service's hub half for cloud-mode accounts.

content::HubClient::CloudBody CrossDeviceSyncService::FetchCloudBody(const Context& ctx, const std::string& account,
                                                                     const std::string& message_id, bool prefetch,
                                                                     bool priority) {
  return Bodies->FetchCloudBody(ctx, account, message_id, prefetch, priority);
}

Duration CrossDeviceSyncService::PrefetchBackoffRemaining(const std::string& account) {
  return Bodies->PrefetchBackoffRemaining(account);
}

void CrossDeviceSyncService::WaitForUserCloudOpen(Duration limit) { Bodies->WaitForUserCloudOpen(limit); }
void CrossDeviceSyncService::BeginUserCloudBodyOpen() { Bodies->BeginUserCloudBodyOpen(); }
void CrossDeviceSyncService::EndUserCloudBodyOpen() { Bodies->EndUserCloudBodyOpen(); }
void CrossDeviceSyncService::BeginPriorityWarm() { Bodies->BeginPriorityWarm(); }
void CrossDeviceSyncService::EndPriorityWarm() { Bodies->EndPriorityWarm(); }

content::HubClient::CloudAttachment CrossDeviceSyncService::FetchCloudAttachment(const std::string& account,
                                                                               const std::string& message_id,
                                                                               const std::string& part_num) {
  return Bodies->FetchCloudAttachment(account, message_id, part_num);
}

}  // namespace kestiva::services::crossdevice

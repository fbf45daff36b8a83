/*
 * Builds and reads the errors that stand for a hub's refusal or a hub out of reach, and implements
 * the session that takes its address and token from the database. StatusError and UnreachableError
 * attach payloads and an attempt outcome to an error; FindHubStatus, StatusCode and HubReason read
 * the status payload back. The session keeps no copy of address or token, so each call looks the
 * setting up again. The reachability flag is the state it tracks itself, under a mutex.
 */
#include "core/services/hubclient/session.h"

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/sqlite/database.h"
#include "core/events/emitter.h"
#include "core/net/transient.h"

namespace kestiva::services::hubclient {

const Error kErrHubUnreachable = Error::New("can't reach the sync server \xE2\x80\x94 is it running?");

Error UnreachableError(const Error& cause) {
  // The sync server out of reach by any path: nothing answered (or what
  // answered was not the hub), as the transport recorded it.
  AttemptOutcome o;
  // An outcome is taken over only when the transport recorded it as away; any other cause starts
  // from a blank one. After that kForeign survives, and every other value becomes kNothing.
  if (const AttemptOutcome* seen = OutcomeOf(cause); seen && EndOf(*seen) == AttemptEnd::kAway) o = *seen;
  o.protocol = AttemptOutcome::Protocol::kHub;
  if (o.said != AttemptOutcome::Said::kForeign) o.said = AttemptOutcome::Said::kNothing;
  return WithOutcome(
      Error::WithPayload(kErrHubUnreachable.Message(), Unreachable{cause.Message()}, kErrHubUnreachable), o);
}

const HubStatus* FindHubStatus(const Error& err) { return FindPayload<HubStatus>(err); }

int StatusCode(const Error& err) {
  const HubStatus* s = FindHubStatus(err);
  return s ? s->status : 0;
}

Error StatusError(int status, std::string body, std::string retry_after) {
  // A character that straddles the limit is dropped whole: 1,023 ASCII bytes followed by a
  // two-byte character leave 1,023 bytes.
  if (body.size() > 1024) body = std::string(CutUTF8(body, 1024));
  std::string text = "sync server returned " + std::to_string(status);
  // The hub's own word on when to come back, kept with the error for the
  // queue that weighs it, and in its words for the row that stores them.
  const Duration wait = net::ParseRetryAfter(retry_after, RealClock().Now(), std::chrono::hours(24));
  // Stays empty when no wait could be read. With status 503 and Retry-After "7" the text becomes
  // "sync server returned 503, retry after 7s", and the hint passed into the error below carries
  // the same 7 seconds.
  Error hint;
  if (wait > Duration(0)) {
    text += ", retry after " + FormatDuration(wait);
    hint = Error::WithPayload(text, net::RetryAfterHint{wait});
  }
  AttemptOutcome o = net::HTTPAnswerOutcome(status, wait, AttemptOutcome::Protocol::kHub);
  return WithOutcome(Error::WithPayload(text, HubStatus{status, std::move(body), std::move(retry_after)}, hint),
                     std::move(o));
}

std::string HubReason(const Error& err) {
  const HubStatus* s = FindHubStatus(err);
  if (!s) return "";
  const std::string body(TrimSpace(s->body));
  if (body.empty()) return "";
  if (body.front() == '{') {
    // Parses without exceptions: broken JSON gives a discarded value, which is no object. That
    // includes a JSON answer StatusError had to cut at 1,024 bytes, so a long one yields no
    // reason.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object()) return "";
    auto it = j.find("message");
    if (it == j.end() || !it->is_string()) return "";
    return std::string(TrimSpace(it->get<std::string>()));
  }
  // A page (a proxy's, a relay's) or several lines are no sentence.
  if (body.front() == '<' || body.size() > 300 || body.find('\n') != std::string::npos) return "";
  return body;
}

SettingsHubSession::SettingsHubSession(std::shared_ptr<db::Database> db, std::shared_ptr<events::Emitter> events)
    : db_(std::move(db)), events_(std::move(events)) {}

std::string SettingsHubSession::BaseURL() {
  if (!db_) return "";
  auto v = db::GetAppSetting(*db_, "crossdevice.server_url");
  if (!v) return "";
  std::string url(TrimSpace(v->value));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string SettingsHubSession::Bearer() {
  if (!db_) return "";
  auto v = db::GetAppSetting(*db_, "crossdevice.access_token");
  return v ? std::string(TrimSpace(v->value)) : "";
}

Error SettingsHubSession::Renew(const Context&, const std::string&) {
  if (Bearer().empty()) return Error::New("no session with the sync server");
  return {};
}

bool SettingsHubSession::SyncEnabled() {
  if (!db_) return false;
  auto v = db::GetUserSetting(*db_, "global", "crossdevice_sync.enabled");
  return v && v->value == "1";
}

Result<std::string> SettingsHubSession::AccountAddress(int64_t account_id) {
  if (!db_) return Fail(Error::New("no database"));
  auto a = db::GetAccount(*db_, account_id);
  if (!a) return Fail(a.error());
  return a->Email;
}

void SettingsHubSession::SetReachable(const Error& err) {
  bool now = !err;
  {
    std::lock_guard lk(mu_);
    // Only a change gets past here, so repeated failures are logged and emitted once, and a first
    // success is silent because the flag starts as true. The lock ends before the emit, so a
    // listener may call Reachable() without a deadlock.
    if (reachable_ == now) return;
    reachable_ = now;
  }
  std::string message;
  if (err) {
    const Unreachable* u = FindPayload<Unreachable>(err);
    message = err.Message();
    Logf("crossdevice: sync server unreachable: %s", u ? u->detail.c_str() : message.c_str());
  } else {
    Logf("crossdevice: sync server reachable again");
  }
  if (events_) events_->Emit("cloud:health", nlohmann::json{{"reachable", now}, {"message", message}});
}

bool SettingsHubSession::Reachable() {
  std::lock_guard lk(mu_);
  return reachable_;
}

void SettingsHubSession::WakeSync() {
  if (OnWake) OnWake();
}

bool SettingsHubSession::DropStreamIfSilentFor(Duration) { return false; }

}  // namespace kestiva::services::hubclient

// The session refresh with its latch, and the reachability state with the
// sentences the user sees.
#include <time.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/events/emitter.h"
#include "core/net/http_client.h"
#include "core/services/cloudpull/puller.h"
#include "core/services/crossdevice/internal.h"
#include "core/services/crossdevice/router.h"
#include "core/services/crossdevice/service.h"

namespace kestiva::services::crossdevice {

const Error kErrSessionLost = Error::New("this device lost its sync session \xE2\x80\x94 link it again");
const Error kErrUnlinked =
    Error::New("this computer was unlinked from your sync server \xE2\x80\x94 link it again");
const Error kErrHubIdentityChanged = Error::New(
    "your sync server's identity changed \xE2\x80\x94 sync is blocked. Pair this device again with a new "
    "connection link");
const Error kErrNoHubPin =
    Error::New("this device has no key for your sync server \xE2\x80\x94 pair it again with a connection link");
const Error kErrLegacySession = Error::New(
    "this device's session with your sync server is from before end-to-end encryption \xE2\x80\x94 pair it "
    "again with a connection link");
const Error kErrHubTooOld =
    Error::New("your sync server is too old for end-to-end encryption \xE2\x80\x94 update it");
const Error kErrLocalHubSilent = Error::New("this computer's sync server is not answering");

namespace {

constexpr char kLostSentence[] = "This device lost its sync session. Link it again to resume syncing.";
constexpr char kUnlinkedSentence[] =
    "This computer was unlinked from your sync server. Link it again with a connection link to resume syncing.";
constexpr char kRepairSentence[] = "This device must pair again with your sync server.";
constexpr char kTooOldSentence[] = "Your sync server is out of date. Update it to keep syncing securely.";
constexpr char kLocalHubSilentSentence[] =
    "This computer's sync server is not answering. You can go on reading and writing here: your changes wait and "
    "go once it answers. Kestiva waits for it and goes on by itself.";

struct Sentence {
  const Error* sentinel;
  const char* text;
};
// In the order the chain is checked.
const Sentence kSentences[] = {
    {&kErrSessionLost, kLostSentence},       {&kErrUnlinked, kUnlinkedSentence},
    {&kErrHubIdentityChanged, kRepairSentence}, {&kErrNoHubPin, kRepairSentence},
    {&kErrLegacySession, kRepairSentence},   {&kErrHubTooOld, kTooOldSentence},
    {&kErrLocalHubSilent, kLocalHubSilentSentence},
};

}  // namespace

int64_t IntMember(const Json& j, const char* name) {
  auto it = j.find(name);
  return it == j.end() ? 0 : ExactInteger<int64_t>(*it).value_or(0);
}

std::string FoldedText(const Json& j, std::string_view name) {
  if (!j.is_object()) return "";
  for (const auto& [k, v] : j.items()) {
    if (EqualFoldASCII(k, name) && v.is_string()) return v.get<std::string>();
  }
  return "";
}

Result<std::string> EncodeBody(const Json& j) {
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("crossdevice: encode request: ") + e.what()));
  }
}

std::string urlOrigin(std::string_view url) {
  std::string t(TrimSpace(url));
  size_t scheme = t.find("://");
  if (scheme == std::string::npos || scheme == 0) return "";
  std::string host = hubHost(t);
  if (host.empty() || host == t) return "";
  std::string out = t.substr(0, scheme) + "://" + host;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string ActionableReachMessage(const Error& err) {
  if (!err) return "";
  for (const auto& s : kSentences) {
    if (Is(err, *s.sentinel)) return s.text;
  }
  return "";
}

Duration RetryAfterHeader(std::string_view value, TimePoint now) {
  std::string v(TrimSpace(value));
  if (v.empty()) return Duration::zero();
  bool number = true;
  for (size_t i = 0; i < v.size(); ++i) {
    if (!(std::isdigit(static_cast<unsigned char>(v[i])) || (i == 0 && (v[i] == '-' || v[i] == '+')))) {
      number = false;
      break;
    }
  }
  if (number && v.size() > (v[0] == '-' || v[0] == '+' ? 1u : 0u)) {
    if (v[0] == '-') return Duration::zero();
    long long n = 0;
    for (char c : v) {
      if (c == '+') continue;
      n = n * 10 + (c - '0');
      if (n > 100LL * 365 * 24 * 3600) break;  // far enough; never overflow
    }
    return n > 0 ? Duration(std::chrono::seconds(n)) : Duration::zero();
  }
  // The preferred form, the obsolete one with a two-digit year, asctime.
  static const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
  for (const char* form : kForms) {
    struct tm tm {};
    const char* end = strptime(v.c_str(), form, &tm);
    if (end == nullptr || *end != '\0') continue;
    auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
    auto left = std::chrono::duration_cast<Duration>(at - now);
    return left > Duration::zero() ? left : Duration::zero();
  }
  return Duration::zero();
}

bool CrossDeviceSyncService::refreshSession(const Context& ctx, const std::string& used) {
  std::lock_guard lk(refresh_mu_);
  if (refresh_unsupported_ || refresh_rejected_) return false;
  const std::string current = Bearer();
  // Another caller refreshed while this one waited.
  if (!current.empty() && !used.empty() && current != used) return true;
  const std::string refresh(TrimSpace(Setting("crossdevice.refresh_token")));
  if (refresh.empty()) return false;
  const std::string base = BaseURL();
  // A refresh token goes to the hub that issued it and to no other.
  if (!sessionBelongsTo(base)) return false;

  net::Request req;
  req.method = "POST";
  req.url = base + "/session/refresh";
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  if (!current.empty()) req.headers.Set("Authorization", "Bearer " + current);
  req.body = DumpJSON(Json{{"refreshToken", refresh}});
  req.timeout = std::chrono::seconds(45);
  // Its own request, not the requester's (whose 401 renewal would wait on
  // this one), but through the router all the same: both tokens travel
  // sealed to a remote hub.
  auto resp = Router().RoundTrip(ctx, std::move(req));
  if (!resp) {
    if (Is(resp.error(), kErrLegacySession)) refresh_rejected_ = true;
    return false;  // unreachable: a later 401 tries again
  }
  if (resp->status == 401) {
    refresh_rejected_ = true;
    Logf("crossdevice: this computer was unlinked from the sync server \xE2\x80\x94 it refused this device's refresh "
         "token; link it again to resume syncing");
    markUnlinked();
    return false;
  }
  if (resp->status == 404 || resp->status == 405) {
    refresh_unsupported_ = true;
    Logf("crossdevice: sync server has no /session/refresh (older build) \xE2\x80\x94 session cannot be renewed");
    return false;
  }
  if (resp->status < 200 || resp->status > 299) return false;
  auto body = ParseJSON(resp->body);
  if (!body) return false;
  const std::string access = FoldedText(*body, "accessToken");
  const std::string next = FoldedText(*body, "refreshToken");
  if (access.empty() || next.empty()) return false;
  if (Error e = storeTokens(access, next)) {
    Logf("crossdevice: could not store the refreshed session: %s", e.Message().c_str());
    return false;
  }
  Logf("crossdevice: sync session refreshed");
  return true;
}

void CrossDeviceSyncService::resetRefreshLatch() {
  std::lock_guard lk(refresh_mu_);
  refresh_unsupported_ = false;
  refresh_rejected_ = false;
  unlinked_.store(false);
}

void CrossDeviceSyncService::LocalHubAnswering(bool answering) {
  const bool was_silent = local_hub_silent_.exchange(!answering);
  if (was_silent == !answering) return;
  if (!answering) {
    setReachErr(kErrLocalHubSilent);
  } else if (reachErr() == kErrLocalHubSilent.Message()) {
    setReachErr({});
  }
}

void CrossDeviceSyncService::setReachErr(const Error& reported) {
  // Once unlinked, what the user reads is that, whatever a request still
  // under way when the hub refused the session answers.
  if (unlinked_.load() && (!reported || reported.Message() != kErrUnlinked.Message())) return;
  // While this computer's own hub is known to be silent, that is why it
  // cannot be reached; a failure with a sentence of its own still says it.
  const bool silent_here = reported && local_hub_silent_.load() && ActionableReachMessage(reported).empty() &&
                           isLoopbackHost(BaseURL());
  const Error& err = silent_here ? kErrLocalHubSilent : reported;
  // The hub answered while the live stream is down: dial it now rather
  // than at the end of its back-off.
  if (!err) {
    answered_at_ns_.store(EngineClock->Now().time_since_epoch().count());
    if (!streamLive()) redialStream();
  }
  if (holdForWake(err)) return;
  if (!err) clearWakeHeld();
  const std::string text = err ? err.Message() : "";
  bool before = false;
  std::string was;
  {
    std::lock_guard lk(reach_mu_);
    before = !last_reach_err_.empty();
    was = std::exchange(last_reach_err_, text);
    // In the order of the transitions: what the hub said before it went
    // out of reach is not told as its present state.
    if (before != !text.empty()) {
      if (text.empty()) Cloud->hubBack();
      else Cloud->hubGone();
    }
  }
  const bool now = !text.empty();
  // One failure giving way to another is recorded silently, unless the
  // new one has a sentence of its own: the user is told why now.
  const bool retold = before && now && text != was && !ActionableReachMessage(err).empty();
  if (before == now && !retold) return;
  if (now) {
    const auto* u = FindPayload<hubclient::Unreachable>(err);
    Logf("crossdevice: sync server unreachable: %s", u ? (text + ": " + u->detail).c_str() : text.c_str());
  } else {
    Logf("crossdevice: sync server reachable again");
    if (OnHubAnswersAgain) OnHubAnswersAgain();
  }
  if (!Events) return;
  Json payload{{"reachable", !now}};
  if (now) {
    if (std::string sentence = ActionableReachMessage(err); !sentence.empty()) payload["message"] = sentence;
  }
  Events->Emit("cloud:health", payload);
}

std::string CrossDeviceSyncService::reachErr() {
  std::lock_guard lk(reach_mu_);
  return last_reach_err_;
}

std::string CrossDeviceSyncService::reachErrText() {
  const std::string text = reachErr();
  if (text.empty()) return "";
  for (const auto& s : kSentences) {
    if (text == s.sentinel->Message()) return s.text;
  }
  return text;
}

bool CrossDeviceSyncService::relinkRequired() {
  const std::string text = reachErr();
  return text == kErrSessionLost.Message() || text == kErrUnlinked.Message();
}

// Called with refresh_mu_ held (the refresh's own refusal).
void CrossDeviceSyncService::markUnlinked() {
  if (DB) {
    Ignore(db::SetAppSetting(*DB, "crossdevice.unlinked", "1", false));
    for (const char* key : {"crossdevice.access_token", "crossdevice.refresh_token"}) {
      Ignore(db::DeleteAppSetting(*DB, key));
    }
  }
  unlinked_.store(true);
  setReachErr(kErrUnlinked);
}

bool CrossDeviceSyncService::unlinked() { return unlinked_.load() || Setting("crossdevice.unlinked") == "1"; }

}  // namespace kestiva::services::crossdevice

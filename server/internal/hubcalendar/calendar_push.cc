/*
 * Turns push channels into stored text and back, makes and checks their secrets, and decides which
 * calendars want a channel. The settings document is the lasting record, while the router's
 * in-memory index is what an incoming notice is looked up in, so a channel missing from the index
 * gets no notice through. A notice goes from route lookup to secret check to the user's loop,
 * which queues the sync pass. An empty base address in the router means push is off.
 */
#include "server/internal/hubcalendar/calendar_push.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/calendar/sync_state.h"
#include "core/keys/bytes.h"
#include "core/services/hubcalendar/calendar_api_sync.h"
#include "server/internal/hubcalendar/calendar_loop.h"

namespace kestiva::server::hubcalendar {

namespace ca = calendarapi;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A time never set is written as the first instant of year 1, as the
// document's other readers expect.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

std::string timeText(TimePoint t) { return t == TimePoint{} ? kZeroTime : FormatRFC3339(t, true); }

TimePoint timeOf(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  const std::string s = it->get<std::string>();
  // The written form of an unset time reads back as TimePoint{}, so it survives a round trip. A
  // missing key, a value that is no string and text that does not parse give the same result.
  if (s.rfind("0001-01-01T00:00:00", 0) == 0) return {};
  auto t = ParseRFC3339(s);
  return t ? *t : TimePoint{};
}

std::string textOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string trimmed(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// The provider is part of the key, so equal ids from two providers stay separate entries.
std::string routeKey(const std::string& provider, const std::string& id) { return provider + ":" + id; }

}  // namespace

std::string CalPushDocJSON(const CalPushDoc& doc) {
  json channels = json::array();
  for (const auto& c : doc.Channels) {
    json r = {{"provider", c.Provider}, {"calendarId", c.CalendarID}, {"id", c.ID}};
    // Empty optional texts are left out; textOf gives "" for a missing key, so the parsed record
    // is the same.
    if (!c.ResourceID.empty()) r["resourceId"] = c.ResourceID;
    r["secretHash"] = c.SecretHash;
    r["expiresAt"] = timeText(c.ExpiresAt);
    r["createdAt"] = timeText(c.CreatedAt);
    r["notifyUrl"] = c.NotifyURL;
    channels.push_back(std::move(r));
  }
  json j = {{"channels", std::move(channels)}};
  if (!doc.State.empty()) j["state"] = doc.State;
  if (!doc.LastError.empty()) j["lastError"] = doc.LastError;
  j["checkedAt"] = timeText(doc.CheckedAt);
  // The replace handler swaps invalid UTF-8, which may come in with a provider's error text, for
  // the replacement character. The default handler would throw here.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

CalPushDoc ParseCalPushDoc(std::string_view text) {
  CalPushDoc doc;
  if (text.empty()) return doc;
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // ends as the empty document.
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return doc;
  if (auto it = j.find("channels"); it != j.end() && it->is_array()) {
    for (const auto& r : *it) {
      if (!r.is_object()) continue;
      CalPushRec c;
      c.Provider = textOf(r, "provider");
      c.CalendarID = textOf(r, "calendarId");
      c.ID = textOf(r, "id");
      c.ResourceID = textOf(r, "resourceId");
      c.SecretHash = textOf(r, "secretHash");
      c.ExpiresAt = timeOf(r, "expiresAt");
      c.CreatedAt = timeOf(r, "createdAt");
      c.NotifyURL = textOf(r, "notifyUrl");
      doc.Channels.push_back(std::move(c));
    }
  }
  doc.State = textOf(j, "state");
  doc.LastError = textOf(j, "lastError");
  doc.CheckedAt = timeOf(j, "checkedAt");
  return doc;
}

CalPushDoc loadCalPush(db::Database& db, int64_t account_id) {
  auto s = db::GetUserSetting(db, kCalendarPushScope, std::to_string(account_id));
  return s ? ParseCalPushDoc(s->value) : CalPushDoc{};
}

void saveCalPush(db::Database& db, int64_t account_id, const CalPushDoc* doc) {
  // A null doc stores "", which ParseCalPushDoc reads back as a document without channels.
  if (Error e = db::SetUserSetting(db, kCalendarPushScope, std::to_string(account_id), doc ? CalPushDocJSON(*doc) : "")) {
    Logf("cloudsync: persist calendar push (account %lld): %s", static_cast<long long>(account_id),
         e.Message().c_str());
  }
}

// The lifetime is what was granted at the last opening or renewal. With 168h a fifth is 33.6h, so
// the channel is due after 134.4h; with 70h a fifth is only 14h, so the 24h floor applies and it
// is due after 46h. An expired channel is due too, as its remainder is negative.
bool calPushDue(TimePoint now, const CalPushRec& rec) {
  const Duration lifetime = rec.ExpiresAt - rec.CreatedAt;
  return rec.ExpiresAt - now < std::max<Duration>(lifetime / 5, 24h);
}

std::string hashSecret(std::string_view secret) { return keys::Hex(keys::SHA256({secret})); }

// The presented secret is hashed first, so two hex digests are compared and the plain secret need
// not be kept. The empty check keeps a record without a hash from matching.
bool secretMatches(std::string_view stored_hash, std::string_view presented) {
  if (stored_hash.empty() || presented.empty()) return false;
  return keys::ConstantTimeEqual(hashSecret(presented), stored_hash);
}

std::string newChannelID() { return "ks-" + RandomHex(16); }

std::string newClientState() { return RandomHex(24); }

// This is the lifetime asked for; the record keeps the expiry the provider answers with. Any name
// but "google" gets 70h.
Duration calPushLifetime(const std::string& api_name) { return api_name == "google" ? Duration(168h) : Duration(70h); }

void CalendarPushRouter::Enable(std::string_view base, std::string_view env_switch) {
  std::string b = trimmed(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  std::string sw = trimmed(env_switch);
  std::transform(sw.begin(), sw.end(), sw.begin(), [](unsigned char c) { return std::tolower(c); });
  // The switch is trimmed and lower-cased by now, so " Off " counts as "off". Any other value, the
  // empty one included, leaves push on if there is a base.
  if (sw == "0" || sw == "no" || sw == "off" || sw == "false") b.clear();
  {
    std::lock_guard lk(mu_);
    base_ = b;
  }
  if (!b.empty()) {
    Logf("cloudsync: calendar push enabled (google → %s/gcal/notify, graph → %s/graph/notify)", b.c_str(), b.c_str());
  }
}

std::string CalendarPushRouter::base() const {
  std::lock_guard lk(mu_);
  return base_;
}

std::string CalendarPushRouter::notifyURL(const std::string& api_name) const {
  // One copy serves both the check and the result, so a concurrent Enable cannot change it in
  // between. base() takes mu_ itself, so the lock must not be held here.
  const std::string b = base();
  if (b.empty()) return "";
  return b + (api_name == "google" ? "/gcal/notify" : "/graph/notify");
}

void CalendarPushRouter::index(const std::string& user_id, int64_t account_id, const CalPushRec& rec) {
  std::lock_guard lk(mu_);
  // Assignment replaces an existing entry, so indexing a channel again is harmless. The expiry is
  // not copied: a route lasts until unindex is called.
  idx_[routeKey(rec.Provider, rec.ID)] =
      CalendarPushRoute{user_id, account_id, rec.Provider, rec.CalendarID, rec.ResourceID, rec.SecretHash};
}

void CalendarPushRouter::unindex(const std::string& provider, const std::string& channel_id) {
  std::lock_guard lk(mu_);
  idx_.erase(routeKey(provider, channel_id));
}

std::optional<CalendarPushRoute> CalendarPushRouter::route(const std::string& provider,
                                                           const std::string& channel_id) const {
  std::lock_guard lk(mu_);
  auto it = idx_.find(routeKey(provider, channel_id));
  if (it == idx_.end()) return std::nullopt;
  // Returns a copy, which stays valid when another thread unindexes the channel.
  return it->second;
}

bool CalendarPushRouter::known(const std::string& channel_id) const {
  if (channel_id.empty()) return false;
  std::lock_guard lk(mu_);
  for (const char* p : {"google", "graph"}) {
    if (idx_.count(routeKey(p, channel_id))) return true;
  }
  return false;
}

// An account that is missing or not "ok" gives ok = false, and ensurePush then leaves its channels
// alone. ok = true with an empty list means something else: no calendar wants a channel, and the
// open ones are stopped.
Result<CalendarPushWanted> calendarPushWanted(db::Database& db, int64_t account_id) {
  CalendarPushWanted out;
  auto acc = db::GetCalendarAPIAccount(db, account_id);
  if (!acc) return Fail(acc.error());
  if (!acc->found || acc->account.State != "ok") return out;
  auto synced = services::hubcalendar::SyncedCalendars(db, account_id);
  if (!synced) return Fail(synced.error());
  auto syncs = db::ListCalendarAPISyncs(db, account_id);
  if (!syncs) return Fail(syncs.error());
  std::map<std::string, std::string> state;
  for (const auto& s : *syncs) state[s.CalendarID] = s.State;
  for (const auto& c : *synced) {
    if (c.AccessRole == "freeBusyReader") continue;
    auto it = state.find(c.ID);
    // A calendar without a sync state yet is not in the map and still gets a channel.
    if (it != state.end() && (it->second == "busy" || it->second == "error" || it->second == "needs_reconsent")) {
      continue;
    }
    out.calendars.push_back(c);
  }
  out.ok = true;
  return out;
}

json CalendarPushStatusJSON(const CalendarPushStatus& s) {
  json j = {{"mechanism", s.mechanism}, {"state", s.state}, {"calendars", s.calendars}};
  if (s.expiresAt) j["expiresAt"] = FormatRFC3339(*s.expiresAt, true);
  if (!s.lastError.empty()) j["lastError"] = s.lastError;
  return j;
}

bool OnGoogleCalendarNotice(CalendarPushRouter& router, const CalendarLoopOf& loopOf, const std::string& channel_id,
                            const std::string& token, const std::string& resource_id,
                            const std::string& resource_state) {
  auto r = router.route("google", channel_id);
  if (!r || !secretMatches(r->secretHash, token)) return false;
  // Checked only if a resource id was recorded for the channel.
  if (!r->resourceID.empty() && !keys::ConstantTimeEqual(r->resourceID, resource_id)) return false;
  if (resource_state == "sync") return true;  // the greeting of a new channel
  if (resource_state != "exists" && resource_state != "not_exists") return false;
  // Without a loaded loop nothing is queued, yet the notice still counts as accepted.
  if (auto loop = loopOf ? loopOf(r->userID) : nullptr) loop->queuePushPass(r->accountID, r->calendarID);
  return true;
}

GraphCalendarNoticeResult OnGraphCalendarNotice(CalendarPushRouter& router, const CalendarLoopOf& loopOf,
                                                const std::string& subscription_id, const std::string& client_state,
                                                const std::string& lifecycle_event) {
  auto r = router.route("graph", subscription_id);
  // Both flags stay false: the subscription is not a calendar's, so the caller can tell it from
  // one that was refused.
  if (!r) return {};
  auto loop = loopOf ? loopOf(r->userID) : nullptr;
  if (!secretMatches(r->secretHash, client_state) || !loop) return {true, false};
  if (lifecycle_event == "subscriptionRemoved") {
    router.unindex("graph", subscription_id);
    // The record must go before the ensure run starts, or that run would find it unexpired and
    // could keep it instead of opening a new one. The pass queued last picks up changes made
    // around the removal.
    loop->forgetPushChannel(r->accountID, "graph", subscription_id);
    loop->ensurePushAsync(r->accountID, "");
    loop->queuePushPass(r->accountID, r->calendarID);
  } else if (lifecycle_event == "reauthorizationRequired") {
    // Passing the id forces a renewal even if the channel is not due yet.
    loop->ensurePushAsync(r->accountID, subscription_id);
  } else {
    loop->queuePushPass(r->accountID, r->calendarID);
  }
  return {true, true};
}

}  // namespace kestiva::server::hubcalendar

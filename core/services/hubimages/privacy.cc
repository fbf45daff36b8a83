/*
 * Tells the page what remote content a message holds and whether to show it, fetches single images
 * through the hub, stores the user's choices, fires trackers on request and warms the cache ahead
 * of reading. An image request goes from FetchHubImage or WarmHubImages to the Loader, which calls
 * back into fetchHubImageRaw when the hub has to be asked. Init() has to run first unless Cache
 * and Loader were set by the caller; without a Loader, image requests are answered with 501. The
 * ids in fired_ and warmed_ keep the same e-mail from being fired or warmed twice at once.
 */
#include "core/services/hubimages/privacy.h"

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/bodies.h"
#include "core/db/messages/emails.h"
#include "core/db/senders/sender_rules.h"
#include "core/events/emitter.h"
#include "core/imageprivacy/json.h"
#include "core/net/http_handler.h"
#include "core/services/hubclient/requester.h"
#include "core/services/hubclient/session.h"
#include "core/services/imageprefs/imageprefs.h"

namespace kestiva::services::hubimages {

namespace {

// The page also learns which references the message shows as pictures,
// the only ones it asks for.
Json Refs(const std::vector<imageprivacy::Ref>& refs) {
  // Starting from an array makes a message without references give [] and not null.
  Json out = Json::array();
  for (const auto& r : refs) {
    Json j = imageprivacy::ToJSON(r);
    if (r.Picture) j["picture"] = true;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

OrderedJson ToJSON(const ImagePrivacyInfo& i) {
  OrderedJson j;
  j["images"] = Refs(i.Images);
  j["trackers"] = Refs(i.Trackers);
  j["privacy"] = imageprivacy::ToJSON(i.Privacy);
  j["show"] = i.Show;
  j["globalEnabled"] = i.GlobalEnabled;
  j["senderAlwaysShow"] = i.SenderAlwaysShow;
  j["senderEmail"] = i.SenderEmail;
  j["senderName"] = i.SenderName;
  j["accountId"] = i.AccountID;
  j["trackersAllowed"] = i.TrackersAllowed;
  return j;
}

// A wait of 0 s is left out too, so the page cannot tell it from an answer that names no wait.
OrderedJson ToJSON(const HubImage& img) {
  OrderedJson j;
  j["status"] = img.Status;
  if (!img.DataURL.empty()) j["dataUrl"] = img.DataURL;
  if (img.RetryAfter != 0) j["retryAfter"] = img.RetryAfter;
  if (!img.Reason.empty()) j["reason"] = img.Reason;
  return j;
}

OrderedJson ToJSON(const TrackerFire& f) {
  OrderedJson j;
  j["status"] = f.Status;
  if (f.Fired != 0) j["fired"] = f.Fired;
  if (f.Deduped) j["deduped"] = true;
  return j;
}

OrderedJson ToJSON(const std::vector<ShowImagesSenderView>& views) {
  OrderedJson out = OrderedJson::array();
  for (const auto& v : views) {
    OrderedJson j;
    j["accountId"] = v.AccountID;
    j["accountEmail"] = v.AccountEmail;
    j["senderEmail"] = v.SenderEmail;
    j["addedAt"] = v.AddedAt;
    out.push_back(std::move(j));
  }
  return out;
}

void ImagePrivacyService::Init() {
  if (!Cache) Cache = std::make_shared<HubImageCache>([] { return std::string(); });
  if (!Loader) {
    Loader = std::make_shared<HubImageLoader>(
        Cache, [this](const std::string& a, const std::string& m, const std::string& k) { return fetchHubImageRaw(a, m, k); });
  }
}

// Read anew for each request, so signing out or turning sync off takes effect on the next one.
// Callers may use Hub without a null check after this returns true.
bool ImagePrivacyService::HubUsable() {
  if (!Hub) return false;
  hubclient::HubSession& s = Hub->session();
  return !s.Bearer().empty() && s.SyncEnabled() && !s.BaseURL().empty();
}

void ImagePrivacyService::Emit(const std::string& name, const Json& payload) {
  if (Events) Events->Emit(name, payload);
}

// HTML passed in wins over the stored body. A body that cannot be read is analysed as empty and is
// not an error; a missing database is.
Result<ImagePrivacyInfo> ImagePrivacyService::GetImagePrivacy(const std::string& email_id, const std::string& html) {
  ImagePrivacyInfo info;
  if (!DB) return Fail(Error::New("image privacy: no database"));
  std::string body = html;
  if (body.empty() && !email_id.empty()) {
    if (auto stored = db::GetEmailBodyHTML(*DB, email_id); stored && *stored) body = **stored;
  }
  imageprivacy::Analysis a = imageprivacy::Analyze(body);
  info.Images = a.Images;
  info.Trackers = a.Trackers;
  info.Privacy = a.Summary;
  if (!email_id.empty()) {
    // The stored summary replaces the one just computed, while the two lists still come from this
    // body, so the counts in one need not match the other.
    if (auto stored = db::GetEmailPrivacy(*DB, email_id); stored && *stored) info.Privacy = **stored;
    if (auto row = db::GetEmail(*DB, email_id)) {
      info.AccountID = row->AccountID;
      info.SenderEmail = row->SenderEmail;
      info.SenderName = row->SenderName;
    }
  }
  info.GlobalEnabled = imageprefs::RemoteImagesEnabled(DB);
  // Without a stored row the account stays 0 and no sender rule is read, which leaves the global
  // setting alone to decide Show.
  if (info.AccountID != 0 && !info.SenderEmail.empty()) {
    auto show = db::IsSenderShowImages(*DB, info.AccountID, info.SenderEmail);
    info.SenderAlwaysShow = show && *show;
    auto trackers = db::IsSenderAllowTrackers(*DB, info.AccountID, info.SenderEmail);
    info.TrackersAllowed = trackers && *trackers;
  }
  info.Show = info.GlobalEnabled || info.SenderAlwaysShow;
  return info;
}

// Malformed input is an error; other outcomes are a HubImage with a status: 501 without database
// or loader, 404 when the e-mail, its Message-ID or its account cannot be found. The key is
// trimmed and lower-cased first because GoodImageKey accepts lower case only.
Result<HubImage> ImagePrivacyService::FetchHubImage(const std::string& email_id, const std::string& raw_key) {
  const std::string key = ToLowerASCII(TrimSpace(raw_key));
  if (email_id.empty() || !GoodImageKey(key)) return Fail(Error::New("image privacy: bad emailID or key"));
  if (!DB || !Loader) return HubImage{501, "", 0, ""};
  auto row = db::GetEmail(*DB, email_id);
  if (!row || !row->MessageID || row->MessageID->empty()) return HubImage{404, "", 0, ""};
  auto account = db::GetAccount(*DB, row->AccountID);
  if (!account) return HubImage{404, "", 0, ""};
  return Loader->Load(account->Email, *row->MessageID, key, true);
}

ImagePrivacyService::HubRoute ImagePrivacyService::ImagesThroughHub(const std::string& email_id) {
  if (!DB || !Loader || !HubUsable()) return HubRoute::kNone;
  auto row = db::GetEmail(*DB, email_id);
  if (!row) return HubRoute::kNone;
  auto account = db::GetAccount(*DB, row->AccountID);
  // An account that cannot be read counts like one outside cloud mode and gives kIfHeld, not
  // kNone.
  return account && account->CloudMode ? HubRoute::kAccountOnHub : HubRoute::kIfHeld;
}

// The loader's fetch, run when the cache has no copy. It reports failures as statuses, since the
// loader's callback has no error to return.
HubImageRaw ImagePrivacyService::fetchHubImageRaw(const std::string& account, const std::string& message_id,
                                                  const std::string& key) {
  HubImageRaw out;
  if (!HubUsable()) {
    out.Image = {501, "", 0, "image privacy: no sync server"};
    return out;
  }
  // Both values are escaped: a Message-ID may contain "+" or "&", which would change the query.
  const std::string path = "/mail/image?key=" + hubclient::QueryEscape(key) +
                           "&messageId=" + hubclient::QueryEscape(message_id);
  auto resp = Hub->GetResponse(Context::Background(), path, account);
  if (!resp) {
    int status = hubclient::StatusCode(resp.error());
    // A status carried by the error is passed on as it is. An unreachable hub, or an error with
    // status 0, becomes 503 with a retry after 2 s.
    if (!Is(resp.error(), hubclient::kErrHubUnreachable) && status != 0) {
      out.Image = {status, "", 0, ""};
    } else {
      out.Image = {503, "", 2, ""};
    }
    return out;
  }
  return MapHubImageAnswer(resp->status, resp->headers.Get("Content-Type"), resp->headers.Get("Retry-After"),
                           resp->body, clock->Now());
}

bool ImagePrivacyService::RemoteImagesEnabled() { return imageprefs::RemoteImagesEnabled(DB); }

// The event follows a successful write, so a listener that reads the setting again finds the new
// value. A failed write emits nothing.
Error ImagePrivacyService::SetRemoteImagesEnabled(bool enabled) {
  if (Error e = imageprefs::SetRemoteImagesEnabled(DB, Outbox, enabled)) return e;
  Emit("image_prefs:changed", {{"global", true}});
  return {};
}

Error ImagePrivacyService::SetSenderShowImages(int64_t account_id, const std::string& sender, bool show) {
  if (Error e = imageprefs::SetSenderShowImages(DB, Outbox, account_id, sender, show)) return e;
  Emit("image_prefs:changed", {{"accountId", account_id}});
  return {};
}

Error ImagePrivacyService::SetSenderAllowTrackers(int64_t account_id, const std::string& sender, bool allow) {
  if (Error e = imageprefs::SetSenderAllowTrackers(DB, Outbox, account_id, sender, allow)) return e;
  // The extra "trackers" flag tells this change apart from one to the sender's show-images rule,
  // which uses the same event name.
  Emit("image_prefs:changed", {{"accountId", account_id}, {"trackers", true}});
  return {};
}

// Serves both sender lists. No database gives an empty list, a failed query an error.
Result<std::vector<ShowImagesSenderView>> ImagePrivacyService::Views(bool trackers) {
  std::vector<ShowImagesSenderView> out;
  if (!DB) return out;
  db::ShowImagesSenderList list = trackers ? db::ListAllowTrackersSenders(*DB) : db::ListShowImagesSenders(*DB);
  if (list.err) return Fail(list.err);
  // Looks up an address once per account: 50 senders in 2 accounts cost 2 reads. A failed lookup
  // is stored as "", so it is not repeated and the sender is still listed.
  std::map<int64_t, std::string> addresses;
  for (const auto& r : list.rows) {
    auto it = addresses.find(r.AccountID);
    if (it == addresses.end()) {
      auto acct = db::GetAccount(*DB, r.AccountID);
      it = addresses.emplace(r.AccountID, acct ? acct->Email : "").first;
    }
    out.push_back({r.AccountID, it->second, r.SenderEmail, r.AddedAt});
  }
  return out;
}

Result<std::vector<ShowImagesSenderView>> ImagePrivacyService::ListShowImagesSenders() { return Views(false); }
Result<std::vector<ShowImagesSenderView>> ImagePrivacyService::ListAllowTrackersSenders() { return Views(true); }

// The first value is the status the retry loop tests, the second the answer for the page; both
// carry the same status.
std::pair<int, TrackerFire> ImagePrivacyService::fireHubTrackers(const std::string& account,
                                                                 const std::string& message_id) {
  if (!HubUsable()) return {501, {501, 0, false}};
  auto resp = Hub->Post(Context::Background(), "/mail/trackers/fire", account,
                        DumpJSON(Json{{"messageId", message_id}}));
  if (!resp) {
    int status = hubclient::StatusCode(resp.error());
    // No usable status counts as a temporary outage, 503. A 405 means the hub does not offer this
    // route and is reported as 501, like having no hub.
    if (Is(resp.error(), hubclient::kErrHubUnreachable) || status == 0) status = 503;
    if (status == 405) status = 501;
    return {status, {status, 0, false}};
  }
  // The hub has accepted the request by now, so a body that does not parse still gives 200, with
  // fired 0 and deduped false.
  TrackerFire f{200, 0, false};
  if (auto j = ParseJSON(*resp); j && j->is_object()) {
    if (auto it = j->find("fired"); it != j->end() && it->is_number_integer()) f.Fired = it->get<int>();
    if (auto it = j->find("deduped"); it != j->end() && it->is_boolean()) f.Deduped = it->get<bool>();
  }
  return {200, f};
}

// Sends nothing unless the sender's rule allows trackers (204 otherwise). The id is claimed before
// the request, so a second call, even during the first one's waits, gets 208.
Result<TrackerFire> ImagePrivacyService::FireTrackers(const std::string& email_id) {
  if (email_id.empty()) return Fail(Error::New("trackers: no emailID"));
  if (!DB || !Hub) return TrackerFire{501, 0, false};
  auto row = db::GetEmail(*DB, email_id);
  if (!row || !row->MessageID || row->MessageID->empty()) return TrackerFire{404, 0, false};
  // Read from the database at each call, because the user may withdraw the rule while a retry is
  // waiting.
  auto allowed = [&] {
    auto a = db::IsSenderAllowTrackers(*DB, row->AccountID, row->SenderEmail);
    return a && *a;
  };
  if (!allowed()) return TrackerFire{204, 0, false};
  auto account = db::GetAccount(*DB, row->AccountID);
  if (!account) return TrackerFire{404, 0, false};
  {
    // The lock covers just the insertion; holding it through the request and the waits would block
    // firing for other e-mails.
    std::lock_guard lk(fired_mu_);
    if (!fired_.insert(email_id).second) return TrackerFire{208, 0, false};
  }
  auto [status, out] = fireHubTrackers(account->Email, *row->MessageID);
  // A 403 means the hub has not received the synced rule yet.
  for (Duration wait : FireRetries) {
    if (status != 403 || !allowed()) break;
    SleepFor(WithClock(Context::Background(), *clock), wait);
    std::tie(status, out) = fireHubTrackers(account->Email, *row->MessageID);
  }
  // Gives the id back after a failure, including a 403 that outlasted the retries, so a later call
  // can try again. After a 200 it stays claimed.
  if (status != 200) {
    std::lock_guard lk(fired_mu_);
    fired_.erase(email_id);
  }
  return out;
}

// Checks what needs no rule or account lookup here and leaves the rest to a background task.
// Without a cache root there is nowhere to keep the images, so warming would be wasted.
void ImagePrivacyService::WarmHubImages(const db::EmailDB& row, const std::string& html, bool interactive) {
  if (!DB || !Loader || !Hub || !Background || html.empty() || !row.MessageID || row.MessageID->empty()) return;
  if (!HubImageWarmEligible(row.Timestamp, clock->Now()) || Cache->root().empty()) return;
  // Claimed before the task is queued, so opening the same e-mail repeatedly queues one task.
  if (!warmed_.Add(row.ID)) return;
  // The row and HTML are copied because the task may run after the caller's references are gone.
  auto task = [this, row, html, interactive] {
    // Exits whose cause may pass, such as a rule that is off, an unusable hub or a backoff,
    // release the id so a later call can warm the e-mail.
    if (!imageprefs::ShouldShowRemoteImages(DB, row.AccountID, row.SenderEmail)) return warmed_.Remove(row.ID);
    auto account = db::GetAccount(*DB, row.AccountID);
    if (!HubUsable() || !account) return warmed_.Remove(row.ID);
    std::vector<std::string> keys = HubImageWarmKeys(imageprivacy::Analyze(html), *Cache);
    // Nothing is left to fetch, so the id stays and the HTML is not analysed again.
    if (keys.empty()) return;
    // The backoff holds back prefetching only; an interactive warm-up goes ahead.
    if (!interactive && PrefetchBackedOff && PrefetchBackedOff(account->Email)) return warmed_.Remove(row.ID);
    std::vector<std::thread> loads;
    for (const std::string& k : keys) {
      // One thread per key, 40 at most. The loader's slots, 8 foreground or 3 background, limit
      // how many ask the hub at once.
      loads.emplace_back([this, a = account->Email, m = *row.MessageID, k, interactive] {
        Ignore(Loader->Load(a, m, k, interactive));
      });
    }
    // The joins are required: destroying a std::thread that is still joinable ends the program.
    for (auto& t : loads) t.join();
  };
  Background(task);
}

}  // namespace kestiva::services::hubimages

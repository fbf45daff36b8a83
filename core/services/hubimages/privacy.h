// Image privacy on the desktop, as the reader and Settings › Privacy call
// it: the privacy view of one message, its remote images as data URLs
// through the hub (disk cache first), the firing of its trackers through
// the hub, the preferences, and the warm-up of recent cloud-mode messages'
// images. No remote image or tracker host is ever contacted from here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/imageprivacy/imageprivacy.h"
#include "core/services/hubimages/hubimages.h"

namespace kestiva::db {
class Database;
struct EmailDB;
}  // namespace kestiva::db
namespace kestiva::events {
class Emitter;
}
namespace kestiva::services::outbox {
class RecordOutbox;
}
namespace kestiva::services::hubclient {
class HubRequester;
}

namespace kestiva::services::hubimages {

struct ImagePrivacyInfo {
  std::vector<imageprivacy::Ref> Images, Trackers;
  imageprivacy::Summary Privacy;
  bool Show = true;
  bool GlobalEnabled = true;
  bool SenderAlwaysShow = false;
  std::string SenderEmail, SenderName;
  int64_t AccountID = 0;
  bool TrackersAllowed = false;
};
OrderedJson ToJSON(const ImagePrivacyInfo& info);
OrderedJson ToJSON(const HubImage& img);

struct TrackerFire {
  int Status = 0;
  int Fired = 0;
  bool Deduped = false;
  bool operator==(const TrackerFire&) const = default;
};
OrderedJson ToJSON(const TrackerFire& f);

struct ShowImagesSenderView {
  int64_t AccountID = 0;
  std::string AccountEmail, SenderEmail, AddedAt;
};
OrderedJson ToJSON(const std::vector<ShowImagesSenderView>& views);

class ImagePrivacyService {
 public:
  db::Database* DB = nullptr;
  // The hub; null: this desktop has none.
  std::shared_ptr<hubclient::HubRequester> Hub;
  outbox::RecordOutbox* Outbox = nullptr;
  events::Emitter* Events = nullptr;
  std::shared_ptr<HubImageLoader> Loader;  // built by Init when unset
  std::shared_ptr<HubImageCache> Cache;    // root "hub-images" in the data directory
  // Runs a warm-up task in the background; unset: no warm-up.
  std::function<void(std::function<void()>)> Background;
  // True while the hub asks the desktop to hold back its body prefetch
  // for the account (address).
  std::function<bool(const std::string& account)> PrefetchBackedOff;
  Clock* clock = &RealClock();
  // The waits between tracker firings the hub refused for want of the
  // rule (2 s, 4 s); tests shorten them.
  std::vector<Duration> FireRetries = {std::chrono::seconds(2), std::chrono::seconds(4)};

  // Builds the loader over the cache and the hub.
  void Init();

  Result<ImagePrivacyInfo> GetImagePrivacy(const std::string& email_id, const std::string& html);
  Result<HubImage> FetchHubImage(const std::string& email_id, const std::string& key);
  // Whether the message's images come through the hub's image proxy: never
  // without a hub to ask; always when the hub syncs the account's mail;
  // otherwise when the hub holds the message (it answers for its images).
  enum class HubRoute { kNone, kAccountOnHub, kIfHeld };
  HubRoute ImagesThroughHub(const std::string& email_id);
  bool RemoteImagesEnabled();
  Error SetRemoteImagesEnabled(bool enabled);
  Error SetSenderShowImages(int64_t account_id, const std::string& sender, bool show);
  Error SetSenderAllowTrackers(int64_t account_id, const std::string& sender, bool allow);
  Result<std::vector<ShowImagesSenderView>> ListShowImagesSenders();
  Result<std::vector<ShowImagesSenderView>> ListAllowTrackersSenders();
  Result<TrackerFire> FireTrackers(const std::string& email_id);
  // Starts fetching a cloud-mode message's images into the cache when its
  // images would show; returns at once.
  void WarmHubImages(const db::EmailDB& row, const std::string& html, bool interactive);

  // One hub request for one image.
  HubImageRaw fetchHubImageRaw(const std::string& account, const std::string& message_id, const std::string& key);

 private:
  bool HubUsable();
  void Emit(const std::string& name, const Json& payload);
  std::pair<int, TrackerFire> fireHubTrackers(const std::string& account, const std::string& message_id);
  Result<std::vector<ShowImagesSenderView>> Views(bool trackers);

  WarmedSet warmed_;
  std::mutex fired_mu_;  // guards fired_
  std::set<std::string> fired_;
};

}  // namespace kestiva::services::hubimages

// The desktop's side of remote images that come through the hub: the
// answer the frontend gets for one image, how a hub answer maps to it, a
// disk cache of every image obtained (files "KSIMG1 <type>\n<bytes>" under
// "hub-images", 256 MiB, 30 days), and the loader every image request
// goes through: cache first, then one shared hub fetch per image under a
// foreground (8) or background (3) slot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/sync.h"
#include "core/imageprivacy/imageprivacy.h"

namespace kestiva::services::hubimages {

// What the frontend gets for one image request (JSON: "status", "dataUrl",
// "retryAfter", "reason", the last three left out when empty).
struct HubImage {
  int Status = 0;
  std::string DataURL;
  int RetryAfter = 0;
  std::string Reason;
  bool operator==(const HubImage&) const = default;
};

// A hub answer with the media type and bytes that came with it.
struct HubImageRaw {
  HubImage Image;
  std::string MediaType;
  std::string Bytes;
};

inline constexpr size_t kMaxHubImageBytes = 12 * 1024 * 1024;

// 64 characters of 0-9 and a-f.
bool GoodImageKey(std::string_view key);
// A file's time on the system clock and back.
TimePoint FromFileTime(std::filesystem::file_time_type t);
std::filesystem::file_time_type ToFileTime(TimePoint t);

// The declared type when it is an image type, else the type sniffed from
// the bytes when that is one, else "".
std::string HubImageType(std::string_view declared, std::string_view bytes);
// Seconds to wait for a "Retry-After" value: a number (at most 300) or an
// HTTP-date (0 to 300 s from now); anything else 5.
int RetryAfterSeconds(std::string_view value, TimePoint now);
// The frontend's answer for one hub answer to GET /mail/image.
HubImageRaw MapHubImageAnswer(int status, std::string_view content_type, std::string_view retry_after,
                              std::string_view body, TimePoint now);
std::string DataURL(std::string_view media_type, std::string_view bytes);

class HubImageCache {
 public:
  static constexpr int64_t kBound = 256 * 1024 * 1024;
  // root() runs once, on first use; "" turns the cache off.
  explicit HubImageCache(std::function<std::string()> root, Clock& clock = RealClock());

  std::string root();
  // "" for a key that is not 64 characters of 0-9 and a-f.
  std::string path(std::string_view key);
  struct Hit {
    std::string MediaType, Bytes;
  };
  std::optional<Hit> get(std::string_view key);
  // Best effort: through a temporary file and a rename; the first write of
  // a run walks the cache, later ones when the bound is passed.
  void put(std::string_view key, std::string_view media_type, std::string_view bytes);
  // Ages out files unused for 30 days and temporary files older than an
  // hour, then trims the oldest to 80 % of the bound.
  void evict();

  int64_t total() const;
  void SetBoundForTesting(int64_t bound);

 private:
  std::function<std::string()> root_fn_;
  Clock* clock_;
  mutable std::mutex mu_;  // guards everything below
  bool rooted_ = false;
  std::string root_;
  int64_t total_ = 0;
  bool scanned_ = false;
  int64_t bound_ = kBound;
};

// The flight id of one image: 8 bytes of SHA-256 over the lower-cased
// account, a zero byte and the Message-ID, in hex, "|", the key.
std::string HubImageFlightID(std::string_view account, std::string_view message_id, std::string_view key);

class HubImageLoader {
 public:
  using Fetch = std::function<HubImageRaw(const std::string& account, const std::string& message_id,
                                          const std::string& key)>;
  HubImageLoader(std::shared_ptr<HubImageCache> cache, Fetch fetch);
  // The image from the disk cache, else from the hub (one fetch per image
  // at a time, shared by every caller).
  HubImage Load(const std::string& account, const std::string& message_id, const std::string& key, bool interactive);
  HubImageCache& cache() { return *cache_; }

 private:
  struct Call {
    Channel<int> done{1};  // closed when the fetch ends
    HubImage res;
  };
  std::shared_ptr<HubImageCache> cache_;
  Fetch fetch_;
  std::mutex mu_;  // guards flights_
  std::map<std::string, std::shared_ptr<Call>> flights_;
  Channel<int> foreground_{8}, background_{3};  // a value is a slot taken
};

// Warm-up limits: messages of the last 40 days, 40 uncached images each
// ("srcset" and "source" references and trackers never).
bool HubImageWarmEligible(std::string_view date, TimePoint now);
std::vector<std::string> HubImageWarmKeys(const imageprivacy::Analysis& a, HubImageCache& cache);

// The e-mails whose warm-up was started in this run (emptied at 2048).
class WarmedSet {
 public:
  // False when the id was already there.
  bool Add(const std::string& id);
  void Remove(const std::string& id);

 private:
  std::mutex mu_;  // guards ids_
  std::set<std::string> ids_;
};

}  // namespace kestiva::services::hubimages

/*
 * Loads mail images through the hub and keeps them in a size-bounded disk cache. HubImageLoader
 * looks in the cache first, joins a fetch already under way for the same image, and otherwise
 * fetches in a limited slot and stores a good answer. MapHubImageAnswer turns the hub's HTTP
 * answer into the status, wait and reason the loader passes on. A cached file's modification time
 * serves as its last use, which get() refreshes and evict() sorts by. The warm-up helpers choose
 * which images are worth fetching ahead.
 */
#include "core/services/hubimages/hubimages.h"

#include <openssl/sha.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/imageprivacy/sniff.h"
#include "core/services/searchlang/query.h"

namespace kestiva::services::hubimages {

namespace fs = std::filesystem;

namespace {

// A cache file is this mark, the media type, a line feed, then the raw image bytes: "KSIMG1
// image/png\n" and the data. get() treats a file without the mark as a miss, so changing it
// abandons what is stored.
constexpr std::string_view kMagic = "KSIMG1 ";
constexpr auto kAgeLimit = std::chrono::hours(24 * 30);
// Used twice: the least age at which a read refreshes a file's time, and the age after which
// evict() takes a temporary file for a leftover.
constexpr auto kTouchAfter = std::chrono::hours(1);

std::optional<TimePoint> ParseHTTPDate(std::string_view v) {
  // The three date forms HTTP allows. A form counts only when it consumes the whole string, and
  // the result is read as UTC.
  static const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
  std::string s(v);
  for (const char* f : kForms) {
    struct tm tm {};
    const char* end = strptime(s.c_str(), f, &tm);
    if (end && *end == '\0') return std::chrono::system_clock::from_time_t(timegm(&tm));
  }
  return std::nullopt;
}

TimePoint ModTime(const fs::path& p, std::error_code& ec) {
  auto t = fs::last_write_time(p, ec);
  return FromFileTime(t);
}

}  // namespace

// The key becomes a file name, so only 64 lowercase hex digits pass; separators, dots and
// uppercase letters never reach the path.
bool GoodImageKey(std::string_view key) {
  return key.size() == 64 &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The file clock may count from another epoch, so the time is carried over as a distance from now:
// ten minutes before the file clock's now becomes ten minutes before the system clock's.
TimePoint FromFileTime(fs::file_time_type t) {
  return std::chrono::time_point_cast<TimePoint::duration>(std::chrono::system_clock::now() +
                                                           (t - fs::file_time_type::clock::now()));
}

fs::file_time_type ToFileTime(TimePoint t) {
  return fs::file_time_type::clock::now() +
         std::chrono::duration_cast<fs::file_time_type::duration>(t - std::chrono::system_clock::now());
}

std::string DataURL(std::string_view media_type, std::string_view bytes) {
  return "data:" + std::string(media_type) + ";base64," + encryption::Base64Encode(bytes);
}

std::string HubImageType(std::string_view declared, std::string_view bytes) {
  // Parameters and case are dropped: "Image/PNG; x=1" gives "image/png". A declared type that is
  // no image falls through to sniffing the bytes.
  std::string t = ToLowerASCII(TrimSpace(declared.substr(0, declared.find(';'))));
  if (t.starts_with("image/")) return t;
  auto sniffed = imageprivacy::SniffImageType(bytes, "");
  return sniffed ? *sniffed : "";
}

int RetryAfterSeconds(std::string_view value, TimePoint now) {
  std::string_view v = TrimSpace(value);
  if (!v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // More than six digits skip the conversion, which could overflow an int. Shorter values are
    // capped: "120" gives 120, "900" gives 300.
    if (v.size() > 6) return 300;
    return std::min(300, std::stoi(std::string(v)));
  }
  if (auto at = ParseHTTPDate(v)) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*at - now).count();
    // A date already past gives 0, one far ahead 300.
    return static_cast<int>(std::clamp<int64_t>(secs, 0, 300));
  }
  return 5;
}

HubImageRaw MapHubImageAnswer(int status, std::string_view content_type, std::string_view retry_after,
                              std::string_view body, TimePoint now) {
  HubImageRaw out;
  switch (status) {
    case 200: {
      // A 200 whose body cannot be used becomes a 410 with a reason, so the loader neither shows
      // nor stores it.
      if (body.empty() || body.size() > kMaxHubImageBytes) {
        out.Image = {410, "", 0, "too_large"};
        return out;
      }
      std::string type = HubImageType(content_type, body);
      if (type.empty()) {
        out.Image = {410, "", 0, "bad_type"};
        return out;
      }
      out.Image = {200, DataURL(type, body), 0, ""};
      out.MediaType = type;
      out.Bytes = std::string(body);
      return out;
    }
    case 410: {
      std::string reason;
      // A body that does not parse leaves the reason empty; "reason" is preferred over "error".
      if (auto j = ParseJSON(body.substr(0, 4096)); j && j->is_object()) {
        auto text = [&](const char* k) {
          auto it = j->find(k);
          return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        reason = text("reason");
        if (reason.empty()) reason = text("error");
      }
      out.Image = {410, "", 0, reason};
      return out;
    }
    case 429:
    case 502:
    case 503:
      // Throttling and gateway failures share one status, 502, with a wait of 0 to 300 seconds; 5
      // when the header is missing or unreadable.
      out.Image = {502, "", RetryAfterSeconds(retry_after, now), ""};
      return out;
    case 501:
      out.Image = {501, "", 0, ""};
      return out;
    case 404:
    case 405:
      out.Image = {404, "", 0, ""};
      return out;
    default:
      out.Image = {502, "", 5, ""};
      return out;
  }
}

HubImageCache::HubImageCache(std::function<std::string()> root, Clock& clock) : root_fn_(std::move(root)), clock_(&clock) {}

std::string HubImageCache::root() {
  std::lock_guard lk(mu_);
  // The root is asked for once, on first use, and an empty answer sticks too: the cache then stays
  // off for this object's life. This takes mu_, so callers must not hold it already.
  if (!rooted_) {
    root_ = root_fn_ ? root_fn_() : "";
    rooted_ = true;
  }
  return root_;
}

std::string HubImageCache::path(std::string_view key) {
  std::string r = root();
  if (r.empty() || !GoodImageKey(key)) return "";
  // The first two digits name a subfolder, so a key starting "ab12" lies at root/ab/ab12….
  return (fs::path(r) / std::string(key.substr(0, 2)) / std::string(key)).string();
}

int64_t HubImageCache::total() const {
  std::lock_guard lk(mu_);
  return total_;
}

void HubImageCache::SetBoundForTesting(int64_t bound) {
  std::lock_guard lk(mu_);
  bound_ = bound;
}

std::optional<HubImageCache::Hit> HubImageCache::get(std::string_view key) {
  std::string p = path(key);
  if (p.empty()) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string data = std::move(buf).str();
  if (!std::string_view(data).starts_with(kMagic)) return std::nullopt;
  std::string_view rest = std::string_view(data).substr(kMagic.size());
  // Looks at 129 bytes at most, so a type of up to 128 bytes is found and a damaged file is not
  // searched to its end. For "image/png\n" lf is 9 and the image starts at 10.
  size_t lf = rest.substr(0, 129).find('\n');
  if (lf == std::string_view::npos || lf < 1 || lf > 128) return std::nullopt;
  std::string_view type = rest.substr(0, lf);
  if (!type.starts_with("image/") || lf + 1 >= rest.size()) return std::nullopt;
  std::error_code ec;
  TimePoint mod = ModTime(p, ec);
  TimePoint now = clock_->Now();
  // Marks the file as used, at most about once an hour to spare writes. A failed refresh does not
  // spoil the hit.
  if (!ec && now - mod > kTouchAfter) {
    fs::last_write_time(p, ToFileTime(now), ec);
  }
  return Hit{std::string(type), std::string(rest.substr(lf + 1))};
}

void HubImageCache::put(std::string_view key, std::string_view media_type, std::string_view bytes) {
  std::string p = path(key);
  // A line break inside the type would end the header line early, and get() would return the rest
  // of the type as image bytes.
  if (p.empty() || bytes.empty() || !media_type.starts_with("image/") ||
      media_type.find_first_of("\r\n") != std::string_view::npos) {
    return;
  }
  std::error_code ec;
  fs::path dir = fs::path(p).parent_path();
  fs::create_directories(dir, ec);
  if (ec) return;
  ::chmod(dir.c_str(), 0700);
  ::chmod(dir.parent_path().c_str(), 0700);
  std::string file;
  file.reserve(kMagic.size() + media_type.size() + 1 + bytes.size());
  file.append(kMagic).append(media_type).append("\n").append(bytes);
  if (WriteFileAtomic(p, file, 0600)) return;
  bool walk = false;
  {
    std::lock_guard lk(mu_);
    // A running estimate: replacing a file adds its full size again, until evict() sets the
    // counted sum. The first successful put always walks, since files from earlier runs are not
    // counted yet.
    total_ += static_cast<int64_t>(file.size());
    walk = !scanned_ || total_ > bound_;
  }
  if (walk) evict();
}

void HubImageCache::evict() {
  std::string r = root();
  if (r.empty()) return;
  struct Seen {
    fs::path path;
    int64_t size;
    TimePoint mod;
  };
  std::vector<Seen> files;
  int64_t sum = 0;
  const TimePoint now = clock_->Now();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(r, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code fec;
    if (it->is_directory(fec) || fec) continue;
    TimePoint mod = ModTime(it->path(), fec);
    auto size = it->file_size(fec);
    if (fec) continue;
    const std::string name = it->path().filename().string();
    const bool temp = name.starts_with(".tmp-") || (name.starts_with(".") && name.find(".tmp-") != std::string::npos);
    // Young temporary files are spared because a write may still be in progress; they count
    // towards the sum like the others.
    if (now - mod > kAgeLimit || (temp && now - mod > kTouchAfter)) {
      fs::remove(it->path(), fec);
      continue;
    }
    files.push_back({it->path(), static_cast<int64_t>(size), mod});
    sum += static_cast<int64_t>(size);
  }
  int64_t bound;
  {
    std::lock_guard lk(mu_);
    bound = bound_;
  }
  if (sum > bound) {
    std::sort(files.begin(), files.end(), [](const Seen& a, const Seen& b) { return a.mod < b.mod; });
    // Goes down to 80 percent of the bound, oldest use first, so that the next put does not walk
    // again at once: a bound of 1,000 bytes is cleared to 800 or less.
    const int64_t target = bound * 8 / 10;
    for (const Seen& f : files) {
      if (sum <= target) break;
      std::error_code rec;
      if (fs::remove(f.path, rec)) sum -= f.size;
    }
  }
  std::lock_guard lk(mu_);
  total_ = sum;
  scanned_ = true;
}

std::string HubImageFlightID(std::string_view account, std::string_view message_id, std::string_view key) {
  std::string in = ToLowerASCII(account);
  // The zero byte keeps the two fields apart; without it "ab" with "c" and "a" with "bc" would
  // hash alike.
  in.push_back('\0');
  in.append(message_id);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out + "|" + std::string(key);
}

HubImageLoader::HubImageLoader(std::shared_ptr<HubImageCache> cache, Fetch fetch)
    : cache_(std::move(cache)), fetch_(std::move(fetch)) {}

HubImage HubImageLoader::Load(const std::string& account, const std::string& message_id, const std::string& key,
                              bool interactive) {
  if (auto hit = cache_->get(key)) return HubImage{200, DataURL(hit->MediaType, hit->Bytes), 0, ""};
  const std::string id = HubImageFlightID(account, message_id, key);
  std::shared_ptr<Call> call;
  {
    std::unique_lock lk(mu_);
    if (auto it = flights_.find(id); it != flights_.end()) {
      call = it->second;
      // The lock must go before the wait, because finish() needs it to end the flight. The shared
      // pointer keeps the call alive after its map entry is erased.
      lk.unlock();
      call->done.Recv();
      return call->res;
    }
    call = std::make_shared<Call>();
    flights_[id] = call;
  }
  auto finish = [&](const HubImage& res) {
    // The result is written before the channel closes, so woken callers read it complete. Failures
    // reach those waiting but are not kept: the next call fetches again.
    call->res = res;
    {
      std::lock_guard lk(mu_);
      flights_.erase(id);
    }
    call->done.Close();
    return res;
  };
  // A flight that ended between the first look at the disk and the lock
  // stored its image before it left; without this look a late caller would
  // fetch the image from the hub a second time.
  if (auto hit = cache_->get(key)) return finish(HubImage{200, DataURL(hit->MediaType, hit->Bytes), 0, ""});
  Channel<int>& slots = interactive ? foreground_ : background_;
  // The channel counts slots: Send takes one and waits while all are taken, TryRecv gives one
  // back. Cache hits and joined callers take none, and interactive loads do not queue behind
  // background ones.
  slots.Send(1);
  HubImageRaw raw = fetch_(account, message_id, key);
  Ignore(slots.TryRecv());
  if (raw.Image.Status == 200 && !raw.Bytes.empty()) cache_->put(key, raw.MediaType, raw.Bytes);
  return finish(raw.Image);
}

bool HubImageWarmEligible(std::string_view date, TimePoint now) {
  auto t = searchlang::parseEmailTimestamp(date);
  // An unreadable date is not eligible; a date in the future is.
  return t && now - *t <= std::chrono::hours(24 * 40);
}

std::vector<std::string> HubImageWarmKeys(const imageprivacy::Analysis& a, HubImageCache& cache) {
  std::vector<std::string> keys;
  for (const auto& r : a.Images) {
    // Only chosen keys count towards the 40; trackers, skipped kinds and images already on disk do
    // not.
    if (keys.size() == 40) break;
    if (r.Tracker || r.Kind == "srcset" || r.Kind == "source") continue;
    std::string p = cache.path(r.Key);
    std::error_code ec;
    if (!p.empty() && fs::exists(p, ec)) continue;
    keys.push_back(r.Key);
  }
  return keys;
}

bool WarmedSet::Add(const std::string& id) {
  std::lock_guard lk(mu_);
  if (ids_.count(id)) return false;
  // Bounds memory by forgetting everything at 2,048 ids, so an earlier id may then be added, and
  // reported as new, a second time.
  if (ids_.size() >= 2048) ids_.clear();
  ids_.insert(id);
  return true;
}

void WarmedSet::Remove(const std::string& id) {
  std::lock_guard lk(mu_);
  ids_.erase(id);
}

}  // namespace kestiva::services::hubimages

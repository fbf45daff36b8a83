// One user's store of remote images on the hub: an SQLite index and one
// file per image, sharded by the first two characters of the image key.
//
// Besides the images fetched well, the index remembers refusals (never
// retried on a timer) and failures (retried after a growing back-off),
// which e-mails reference which images, and which e-mails prefetch has
// finished with. It keeps under a byte cap by evicting the least recently
// used images and repairs itself against the disk (Reconcile).
//
// Every method is safe from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"

namespace kestiva::db {
class Conn;
}

namespace kestiva::server::imageproxy {

// "image cache: bad key"
extern const Error ErrBadKey;

// 64 lower-case hexadecimal characters.
bool GoodKey(std::string_view key);

// One "images" row.
struct Entry {
  std::string Key, URL, Status, ContentType;
  int64_t Size = 0;
  TimePoint FetchedAt{}, LastAccess{};
  int FailCount = 0;
  std::optional<TimePoint> NextRetryAt;  // none for refusals and stored images
  std::string Reason;
};

class Cache {
 public:
  // Creates dir/blobs (0700) and opens dir/index.db (0600). max_bytes 0 or
  // less: no cap.
  static Result<std::unique_ptr<Cache>> OpenCache(const std::string& dir, int64_t max_bytes,
                                                  Clock& clock = RealClock());
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  Error Close();
  int64_t TotalBytes() const;

  // A bad key or no row: not found, no error.
  Result<std::optional<Entry>> Get(std::string_view key);
  // The bytes of an "ok" entry; a file gone behind our back removes the
  // row (not found). Touches last_access at most once an hour.
  Result<std::optional<std::string>> Read(const Entry& e);
  // Written through a temporary name, fsync and rename, then indexed; may
  // evict.
  Error PutOK(std::string_view key, std::string_view url, std::string_view content_type, std::string_view data);
  // Records a refusal or a failure (10 min x 4^(n-1) back-off, at most a
  // day); a stored image is never replaced. Returns the row as stored.
  Result<Entry> PutFailed(std::string_view key, std::string_view url, std::string_view reason, bool refused);
  Error LinkEmail(std::string_view email_id, const std::vector<std::string>& keys);
  Error MarkEmailDone(std::string_view email_id);
  bool EmailDone(std::string_view email_id);
  // Least recently used first, down to 90 % of the cap.
  int Evict();
  Result<std::vector<std::string>> LinkedEmailIDs(std::string_view after, int limit);
  Error ForgetEmails(const std::vector<std::string>& email_ids);
  // Refusals, failures and unreferenced images unused for `grace`: at most
  // 5000 per call.
  Result<int> DropOrphans(Duration grace);
  Result<int> ExpireIdle(Duration max_idle);
  // Stray files, old temporary files and rows without a file go.
  Result<int> Reconcile();

  const std::string& dir() const { return dir_; }

 private:
  Cache() = default;
  std::string BlobPath(std::string_view key) const;
  void remove(const std::string& key);
  int64_t NowSec() const;
  Result<std::vector<std::string>> SelectKeys(std::string_view sql, const std::vector<int64_t>& args);

  std::string dir_;
  int64_t max_bytes_ = 0;
  Clock* clock_ = nullptr;
  mutable std::mutex mu_;     // guards total_; makes read-then-write pairs atomic
  int64_t total_ = 0;
  mutable std::mutex db_mu_;  // guards conn_ (one connection; taken after mu_)
  std::unique_ptr<db::Conn> conn_;
};

}  // namespace kestiva::server::imageproxy

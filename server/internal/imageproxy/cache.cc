/*
 * Keeps fetched images as files under blobs and their state in an SQLite index, together with the
 * emails that use them. PutOK writes the file and then its row, PutFailed records a failure or
 * refusal, and Get followed by Read serves an image. Space is won back by size, idle time or lack
 * of links, and these paths all delete through remove. total_ mirrors the summed size of the "ok"
 * rows and is guarded by mu_, while db_mu_ guards the connection. Code that needs both takes mu_
 * first; the opposite order could deadlock.
 */
#include "server/internal/imageproxy/cache.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "core/base/files.h"
#include "core/db/sqlite/sqlite.h"

namespace kestiva::server::imageproxy {

namespace fs = std::filesystem;

const Error ErrBadKey = Error::New("image cache: bad key");

namespace {

// The seconds of 0001-01-01T00:00:00Z: a refusal's "no retry time".
constexpr int64_t kNoTime = -62135596800;
constexpr size_t kMaxReason = 200;

// No foreign keys tie the tables together, so a link may name a key that has no images row. The
// first index serves eviction in order of last_access. The index on email_images(key) serves the
// orphan check, which the primary key cannot do well because it starts with email_id.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS images (
  key TEXT PRIMARY KEY,
  url TEXT NOT NULL,
  status TEXT NOT NULL,
  content_type TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  fetched_at INTEGER NOT NULL DEFAULT 0,
  last_access INTEGER NOT NULL DEFAULT 0,
  fail_count INTEGER NOT NULL DEFAULT 0,
  next_retry_at INTEGER NOT NULL DEFAULT 0,
  reason TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_images_lru ON images(status, last_access);
CREATE TABLE IF NOT EXISTS email_images (
  email_id TEXT NOT NULL,
  key TEXT NOT NULL,
  PRIMARY KEY (email_id, key)
);
CREATE INDEX IF NOT EXISTS idx_email_images_key ON email_images(key);
CREATE TABLE IF NOT EXISTS email_done (
  email_id TEXT PRIMARY KEY,
  done_at INTEGER NOT NULL
);
)";

// Get reads these columns by position, so a change of order here must be made there too.
constexpr std::string_view kSelectEntry =
    "SELECT key, url, status, content_type, size, fetched_at, last_access, fail_count, next_retry_at, reason "
    "FROM images WHERE key = ?";

TimePoint FromSec(int64_t s) { return TimePoint(std::chrono::seconds(s)); }

// The wait grows fourfold per attempt: 10, 40, 160 and 640 minutes for attempts 1 to 4. Attempt 5
// would give 2560 minutes and is capped at 24 hours. The loop stops once d reaches a day, so a
// large attempt count cannot overflow it.
Duration Backoff(int attempt) {
  Duration d = std::chrono::minutes(10);
  for (int i = 1; i < attempt && d < std::chrono::hours(24); ++i) d *= 4;
  return std::min<Duration>(d, std::chrono::hours(24));
}

// A cut of at most n bytes that ends on a character boundary.
std::string CutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // s[end] is the first byte dropped. If it is a continuation byte, the cut falls inside a
  // character and moves back to that character's lead byte. With n = 200 and a three-byte
  // character at 199 to 201, end becomes 199 and the whole character is dropped. The early return
  // above keeps s[end] in range.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// A writer's temporary file (see WriteFileAtomic): hidden, with ".tmp-".
bool IsTempName(std::string_view name) {
  return name.starts_with(".tmp-") || (name.starts_with(".") && name.find(".tmp-") != std::string_view::npos);
}

}  // namespace

// Keys become path parts, so only 64 lowercase hex digits pass, which leaves no room for a slash
// or a dot. The put methods answer a bad key with ErrBadKey, Get and Read treat it as a miss, and
// LinkEmail skips it.
bool GoodKey(std::string_view key) {
  if (key.size() != 64) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::unique_ptr<Cache>> Cache::OpenCache(const std::string& dir, int64_t max_bytes, Clock& clock) {
  std::error_code ec;
  fs::path blobs = fs::path(dir) / "blobs";
  fs::create_directories(blobs, ec);
  if (!ec) {
    for (fs::path p = blobs; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
      ::chmod(p.c_str(), 0700);
      if (p == fs::path(dir)) break;
    }
  }
  if (ec || !fs::is_directory(blobs)) {
    return Fail(Error::WithCause("image cache dir: " + ec.message(), Error::New(ec.message())));
  }
  std::string index = (fs::path(dir) / "index.db").string();
  // NOMUTEX turns off SQLite's own locking of the connection, so each use of conn_ after opening
  // must hold db_mu_.
  auto conn = db::Conn::Open("file:" + index, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!conn) return Fail(conn.error());
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=5000", "PRAGMA synchronous=NORMAL"}) {
    auto r = (*conn)->Query(pragma);
    if (!r) return Fail(r.error());
    while (r->Next()) {
    }
  }
  if (Error e = (*conn)->ExecScript(kSchema)) return Fail(Wrap("image cache schema", e));
  ::chmod(index.c_str(), 0600);
  std::unique_ptr<Cache> c(new Cache());
  c->dir_ = dir;
  c->max_bytes_ = max_bytes;
  c->clock_ = &clock;
  // The running total starts from the rows, not from the files on disk; Reconcile is what compares
  // the two.
  db::Row total = (*conn)->QueryRow("SELECT COALESCE(SUM(size), 0) FROM images WHERE status = 'ok'");
  if (!total.ok()) return Fail(total.Err());
  c->total_ = total.Int64(0);
  c->conn_ = std::move(*conn);
  return c;
}

Cache::~Cache() { Ignore(Close()); }

// Taking db_mu_ waits for a statement in progress. Later calls find conn_ null: most answer
// kErrClosed, EmailDone answers false and remove does nothing. Closing twice is harmless, which
// the destructor relies on.
Error Cache::Close() {
  std::lock_guard lk(db_mu_);
  conn_.reset();
  return {};
}

int64_t Cache::TotalBytes() const {
  std::lock_guard lk(mu_);
  return total_;
}

int64_t Cache::NowSec() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
}

// The first two characters of the key name the shard directory, so a key starting with "ab" lies
// in blobs/ab under its full name. The key must have passed GoodKey.
std::string Cache::BlobPath(std::string_view key) const {
  return (fs::path(dir_) / "blobs" / std::string(key.substr(0, 2)) / std::string(key)).string();
}

Result<std::optional<Entry>> Cache::Get(std::string_view key) {
  if (!GoodKey(key)) return std::optional<Entry>();
  std::lock_guard lk(db_mu_);
  if (!conn_) return Fail(kErrClosed);
  db::Row r = conn_->QueryRow(kSelectEntry, {std::string(key)});
  if (!r.ok()) {
    // No row is an ordinary miss and gives an empty optional; any other database error is a
    // failure.
    if (Is(r.Err(), db::kErrNoRows)) return std::optional<Entry>();
    return Fail(r.Err());
  }
  Entry e;
  e.Key = r.Text(0);
  e.URL = r.Text(1);
  e.Status = r.Text(2);
  e.ContentType = r.Text(3);
  e.Size = r.Int64(4);
  e.FetchedAt = FromSec(r.Int64(5));
  e.LastAccess = FromSec(r.Int64(6));
  e.FailCount = r.Int(7);
  int64_t next = r.Int64(8);
  // Both 0, stored by PutOK, and kNoTime, stored for a refusal, leave NextRetryAt unset. A caller
  // therefore tells a refusal from a success by Status, not by the time.
  if (next != kNoTime && next != 0) e.NextRetryAt = FromSec(next);
  e.Reason = r.Text(9);
  return std::optional<Entry>(std::move(e));
}

// Expects an entry from Get. An empty optional means there is nothing to serve, while an error
// means the file is there, or may be, but could not be read. No lock is held during file access,
// so a slow disk does not hold up the index.
Result<std::optional<std::string>> Cache::Read(const Entry& e) {
  if (e.Status != "ok" || !GoodKey(e.Key)) return std::optional<std::string>();
  // Read in one piece into a buffer of the file's size: a cached image is
  // served again and again, and a stream copy through a string stream cost
  // a second pass over it each time.
  const std::string path = BlobPath(e.Key);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::error_code ec;
    // Only a file known to be gone costs the row, so the next Get misses and the image can be
    // fetched again. If the check itself fails, or the file exists but cannot be opened, the row
    // stays.
    if (!fs::exists(path, ec) && !ec) {
      remove(e.Key);
      return std::optional<std::string>();
    }
    return Fail(Errorf("image cache: read %s: %s", e.Key.c_str(), ec ? ec.message().c_str() : "cannot open"));
  }
  std::string data;
  bool read_ok = false;
  // The size is asked of the open descriptor, so it belongs to the file being read even if the
  // path has come to name another one.
  if (struct stat st{}; ::fstat(fd, &st) == 0) {
    data.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    read_ok = true;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      // A read interrupted by a signal is repeated, and a short read just moves got forward.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_ok = false;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
  }
  ::close(fd);
  if (!read_ok) return Fail(Errorf("image cache: read %s failed", e.Key.c_str()));
  // last_access is written at most about once an hour per image, which spares a write on each
  // read. The stored time can thus lag: after a recorded read at 10:00, one at 10:59 leaves 10:00
  // in place. A failed update is ignored because the data is already in hand.
  if (clock_->Now() - e.LastAccess >= std::chrono::hours(1)) {
    std::lock_guard lk(db_mu_);
    if (conn_) Ignore(conn_->Exec("UPDATE images SET last_access = ? WHERE key = ?", {NowSec(), e.Key}));
  }
  return std::optional<std::string>(std::move(data));
}

Error Cache::PutOK(std::string_view key, std::string_view url, std::string_view content_type, std::string_view data) {
  if (!GoodKey(key)) return ErrBadKey;
  std::string path = BlobPath(key);
  std::error_code ec;
  fs::path shard = fs::path(path).parent_path();
  fs::create_directory(shard, ec);
  if (ec) return Errorf("image cache: shard %s: %s", shard.c_str(), ec.message().c_str());
  ::chmod(shard.c_str(), 0700);
  // The file is written before the row, so an "ok" row never appears ahead of its data.
  if (Error e = WriteFileAtomic(path, data, 0600)) return e;
  Error write_err;
  {
    // mu_ is held over both the row write and the change of total_, so other holders of mu_ see
    // the two move together.
    std::lock_guard lk(mu_);
    std::lock_guard dk(db_mu_);
    if (!conn_) return kErrClosed;
    // Replacing an image counts only the difference: 130 bytes over an "ok" row of 100 adds 30. A
    // failed or refused row has no counted size, so previous stays 0 and the full size is added.
    int64_t previous = 0;
    db::Row prev = conn_->QueryRow("SELECT size FROM images WHERE key = ? AND status = 'ok'", {std::string(key)});
    if (prev.ok()) previous = prev.Int64(0);
    int64_t now = NowSec();
    auto r = conn_->Exec(
        "INSERT INTO images (key, url, status, content_type, size, fetched_at, last_access, fail_count, "
        "next_retry_at, reason) VALUES (?, ?, 'ok', ?, ?, ?, ?, 0, 0, '') "
        "ON CONFLICT(key) DO UPDATE SET url = excluded.url, status = 'ok', content_type = excluded.content_type, "
        "size = excluded.size, fetched_at = excluded.fetched_at, last_access = excluded.last_access, "
        "fail_count = 0, next_retry_at = 0, reason = ''",
        {std::string(key), std::string(url), std::string(content_type), static_cast<int64_t>(data.size()), now, now});
    if (r) {
      total_ += static_cast<int64_t>(data.size()) - previous;
    } else {
      write_err = r.error();
    }
  }
  // A failed row write leaves the file to Reconcile (no "ok" row names it).
  if (write_err) return write_err;
  // Evict takes the locks itself through TotalBytes, SelectKeys and remove, so it runs after the
  // block above has released them.
  Evict();
  return {};
}

Result<Entry> Cache::PutFailed(std::string_view key, std::string_view url, std::string_view reason, bool refused) {
  if (!GoodKey(key)) return Fail(ErrBadKey);
  auto existing = Get(key);
  if (!existing) return Fail(existing.error());
  // An image already stored is kept and returned as it is, so a failed new fetch does not take
  // away a usable copy.
  if (*existing && (*existing)->Status == "ok") return **existing;
  // The count carries on from an earlier failed or refused row, and each further failure lengthens
  // the wait. PutOK sets it back to 0.
  int attempt = *existing ? (*existing)->FailCount + 1 : 1;
  int64_t now = NowSec();
  int64_t next = refused ? kNoTime : now + std::chrono::duration_cast<std::chrono::seconds>(Backoff(attempt)).count();
  {
    std::lock_guard dk(db_mu_);
    if (!conn_) return Fail(kErrClosed);
    auto r = conn_->Exec(
        "INSERT INTO images (key, url, status, fetched_at, last_access, fail_count, next_retry_at, reason) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(key) DO UPDATE SET url = excluded.url, status = excluded.status, "
        "fetched_at = excluded.fetched_at, last_access = excluded.last_access, fail_count = excluded.fail_count, "
        "next_retry_at = excluded.next_retry_at, reason = excluded.reason",
        {std::string(key), std::string(url), refused ? "refused" : "failed", now, now, attempt, next,
         CutUTF8(reason, kMaxReason)});
    if (!r) return Fail(r.error());
  }
  // The row is read back so that the caller gets what was stored, with the shortened reason and
  // the retry time as Get presents it. Get takes db_mu_ itself, hence the inner block above.
  auto stored = Get(key);
  if (!stored) return Fail(stored.error());
  if (!*stored) return Fail(Errorf("image cache: row %s vanished", std::string(key).c_str()));
  return **stored;
}

// Adds links only and leaves those to other keys in place. The keys need not have an images row
// yet.
Error Cache::LinkEmail(std::string_view email_id, const std::vector<std::string>& keys) {
  if (email_id.empty() || keys.empty()) return {};
  std::lock_guard dk(db_mu_);
  if (!conn_) return kErrClosed;
  // A device shows the same images again and again: a link that is there
  // already costs a read, not a write transaction with its locks, which
  // every request of the user waited for in turn.
  std::vector<const std::string*> missing;
  for (const std::string& k : keys) {
    if (!GoodKey(k)) continue;
    db::Row r = conn_->QueryRow("SELECT 1 FROM email_images WHERE email_id = ? AND key = ?", {std::string(email_id), k});
    if (r.ok()) continue;
    if (!Is(r.Err(), db::kErrNoRows)) return r.Err();
    // These pointers refer to strings in the caller's vector, which outlives their use here. A key
    // given twice may be listed twice, and ON CONFLICT DO NOTHING absorbs the second insert.
    missing.push_back(&k);
  }
  if (missing.empty()) return {};
  auto tx = db::Tx::Begin(*conn_);
  if (!tx) return tx.error();
  for (const std::string* kp : missing) {
    const std::string& k = *kp;
    auto r = tx->Exec("INSERT INTO email_images (email_id, key) VALUES (?, ?) ON CONFLICT DO NOTHING",
                      {std::string(email_id), k});
    if (!r) {
      // One failed insert undoes the whole batch, so either all the missing links are stored or
      // none.
      Ignore(tx->Rollback());
      return r.error();
    }
  }
  return tx->Commit();
}

// Marking an email again only moves done_at forward to the current time.
Error Cache::MarkEmailDone(std::string_view email_id) {
  std::lock_guard dk(db_mu_);
  if (!conn_) return kErrClosed;
  auto r = conn_->Exec(
      "INSERT INTO email_done (email_id, done_at) VALUES (?, ?) "
      "ON CONFLICT(email_id) DO UPDATE SET done_at = excluded.done_at",
      {std::string(email_id), NowSec()});
  return r ? Error() : r.error();
}

bool Cache::EmailDone(std::string_view email_id) {
  std::lock_guard dk(db_mu_);
  if (!conn_) return false;
  db::Row r = conn_->QueryRow("SELECT 1 FROM email_done WHERE email_id = ?", {std::string(email_id)});
  // A query error also reads as not done, so the answer can err only towards doing the work again.
  return r.ok();
}

// Must be called without mu_ or db_mu_ held, since it takes both. It reports nothing: a missing
// row, a closed cache or a failed delete simply returns early and leaves total_ alone. Links in
// email_images stay, so an image stored again under the same key is still linked.
void Cache::remove(const std::string& key) {
  if (!GoodKey(key)) return;
  std::lock_guard lk(mu_);
  std::string status;
  int64_t size = 0;
  {
    std::lock_guard dk(db_mu_);
    if (!conn_) return;
    db::Row r = conn_->QueryRow("SELECT size, status FROM images WHERE key = ?", {key});
    if (!r.ok()) return;
    size = r.Int64(0);
    status = r.Text(1);
    if (!conn_->Exec("DELETE FROM images WHERE key = ?", {key})) return;
  }
  std::error_code ec;
  // The row goes first. If the file cannot be deleted, it is left without a row, and Reconcile
  // collects it later.
  fs::remove(BlobPath(key), ec);
  if (status == "ok") total_ = std::max<int64_t>(0, total_ - size);
}

// Collects all keys before returning, so db_mu_ is free again when the callers pass them to
// remove. The statement must select the key as its first column.
Result<std::vector<std::string>> Cache::SelectKeys(std::string_view sql, const std::vector<int64_t>& args) {
  db::Args a(args.begin(), args.end());
  std::lock_guard dk(db_mu_);
  if (!conn_) return Fail(kErrClosed);
  auto rows = conn_->Query(sql, a);
  if (!rows) return Fail(rows.error());
  std::vector<std::string> keys;
  while (rows->Next()) keys.push_back(rows->Text(0));
  if (rows->Err()) return Fail(rows->Err());
  return keys;
}

int Cache::Evict() {
  // A limit of 0 or less turns eviction off.
  if (max_bytes_ <= 0 || TotalBytes() <= max_bytes_) return 0;
  // Eviction goes down to nine tenths of the limit, so that the next few images do not each set it
  // off again. With a limit of 1000 bytes, a total of 1001 starts it and 900 ends it.
  const int64_t target = max_bytes_ * 9 / 10;
  int removed = 0;
  // Rows whose removal keeps failing come back in every batch: a batch that
  // frees nothing ends the loop.
  while (TotalBytes() > target) {
    auto keys = SelectKeys("SELECT key FROM images WHERE status = 'ok' ORDER BY last_access ASC LIMIT 100", {});
    if (!keys || keys->empty()) break;
    int64_t before = TotalBytes();
    for (const std::string& k : *keys) {
      remove(k);
      // Counts attempts: remove does not say whether the row was really deleted.
      ++removed;
      if (TotalBytes() <= target) return removed;
    }
    if (TotalBytes() >= before) break;
  }
  return removed;
}

// Pages by value, not by offset: the caller passes the last ID it received as after. The strict
// comparison keeps that ID from coming twice, and IDs removed between calls do not shift the page.
Result<std::vector<std::string>> Cache::LinkedEmailIDs(std::string_view after, int limit) {
  std::lock_guard dk(db_mu_);
  if (!conn_) return Fail(kErrClosed);
  auto rows = conn_->Query("SELECT DISTINCT email_id FROM email_images WHERE email_id > ? ORDER BY email_id LIMIT ?",
                           {std::string(after), limit});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> ids;
  while (rows->Next()) ids.push_back(rows->Text(0));
  if (rows->Err()) return Fail(rows->Err());
  return ids;
}

// Links and done marks of all the given emails go in one transaction. The images themselves stay;
// those left without a link fall to DropOrphans once its grace time has passed.
Error Cache::ForgetEmails(const std::vector<std::string>& email_ids) {
  if (email_ids.empty()) return {};
  std::lock_guard dk(db_mu_);
  if (!conn_) return kErrClosed;
  auto tx = db::Tx::Begin(*conn_);
  if (!tx) return tx.error();
  for (const std::string& id : email_ids) {
    for (const char* sql : {"DELETE FROM email_images WHERE email_id = ?", "DELETE FROM email_done WHERE email_id = ?"}) {
      if (auto r = tx->Exec(sql, {id}); !r) {
        Ignore(tx->Rollback());
        return r.error();
      }
    }
  }
  return tx->Commit();
}

// Failed and refused rows go by age even when linked, which also resets their attempt count; "ok"
// images go only when no email links them. The grace time matters because storing and linking are
// separate calls: without it, a new image could be dropped in between. One call handles at most
// 5000 keys, and the result counts the keys selected.
Result<int> Cache::DropOrphans(Duration grace) {
  int64_t cutoff = NowSec() - std::chrono::duration_cast<std::chrono::seconds>(grace).count();
  auto keys = SelectKeys(
      "SELECT key FROM images WHERE last_access < ? AND (status != 'ok' OR NOT EXISTS "
      "(SELECT 1 FROM email_images WHERE email_images.key = images.key)) LIMIT 5000",
      {cutoff});
  if (!keys) return Fail(keys.error());
  for (const std::string& k : *keys) remove(k);
  return static_cast<int>(keys->size());
}

// Links do not protect an image here; only last_access counts. A max_idle of zero or less turns
// expiry off.
Result<int> Cache::ExpireIdle(Duration max_idle) {
  if (max_idle <= Duration::zero()) return 0;
  int64_t cutoff = NowSec() - std::chrono::duration_cast<std::chrono::seconds>(max_idle).count();
  int count = 0;
  for (;;) {
    // There is no offset: removed rows drop out of the query, so each round sees the next ones.
    auto keys = SelectKeys("SELECT key FROM images WHERE status = 'ok' AND last_access < ? LIMIT 500", {cutoff});
    if (!keys) return Fail(keys.error());
    if (keys->empty()) return count;
    int64_t before = TotalBytes();
    for (const std::string& k : *keys) {
      remove(k);
      ++count;
    }
    if (TotalBytes() >= before) return count;  // removals keep failing
  }
}

Result<int> Cache::Reconcile() {
  // The list of known keys is taken before the directories are walked, so an image stored during
  // the walk is missing from it. The age check on unknown files covers that case.
  auto ok_keys = SelectKeys("SELECT key FROM images WHERE status = 'ok'", {});
  if (!ok_keys) return Fail(ok_keys.error());
  std::set<std::string> known(ok_keys->begin(), ok_keys->end()), present;
  int count = 0;
  // File times are compared with the file system's clock, not with clock_, which may run
  // differently.
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  for (const auto& shard : fs::directory_iterator(fs::path(dir_) / "blobs", ec)) {
    std::error_code sec;
    if (!shard.is_directory(sec)) continue;
    const std::string shard_name = shard.path().filename().string();
    for (const auto& f : fs::directory_iterator(shard.path(), sec)) {
      const std::string name = f.path().filename().string();
      std::error_code tec;
      auto mtime = fs::last_write_time(f.path(), tec);
      if (IsTempName(name)) {
        // A temporary file may belong to a write still going on, so it is deleted only when its
        // age is known and over an hour.
        if (!tec && now - mtime > std::chrono::hours(1) && fs::remove(f.path(), tec)) ++count;
        continue;
      }
      // The file must also lie in the shard that BlobPath would use. A known key in the wrong
      // directory does not count as present, since Read would not find it there.
      if (GoodKey(name) && shard_name == name.substr(0, 2) && known.count(name)) {
        present.insert(name);
        continue;
      }
      // PutOK writes the file before its row, so a file without a row may be seconds from getting
      // one. Entries younger than 60 seconds are left for a later run.
      if (!tec && now - mtime < std::chrono::seconds(60)) continue;
      std::error_code rec;
      if (fs::remove_all(f.path(), rec) > 0) ++count;
    }
  }
  for (const std::string& k : known) {
    if (present.count(k)) continue;
    std::error_code xec;
    // Absence from the walk is not proof, as the file may have been written since or its directory
    // may have been unreadable. The row is given up only when a direct check finds no file without
    // an error.
    bool exists = fs::exists(BlobPath(k), xec);
    if (xec || exists) continue;
    remove(k);
    ++count;
  }
  // Both locks are taken only now because remove needs them above. The fresh sum replaces total_
  // and clears any drift between it and the rows.
  std::lock_guard lk(mu_);
  std::lock_guard dk(db_mu_);
  if (!conn_) return Fail(kErrClosed);
  db::Row total = conn_->QueryRow("SELECT COALESCE(SUM(size), 0) FROM images WHERE status = 'ok'");
  if (!total.ok()) return Fail(total.Err());
  total_ = total.Int64(0);
  return count;
}

}  // namespace kestiva::server::imageproxy

// The hub's shared body cache: before a desktop downloads a body from the
// provider it asks whether another device of the user stored it already,
// and after a download it stores the body for the others. Each field is
// gzipped and sealed with the group data key, so the hub never sees it.
// Every failure is silent: a read reports not found, an upload is dropped.
#include <zlib.h>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/crossdevice/groups.h"
#include "core/keys/keys.h"
#include "core/services/crossdevice/internal.h"
#include "core/services/crossdevice/service.h"
#include "core/services/detached/detached.h"

namespace kestiva::services::crossdevice {

namespace {

constexpr size_t kMaxBody = 32u << 20;
constexpr size_t kUploadQueue = 64;
constexpr Duration kCacheLimit = std::chrono::seconds(30);

}  // namespace

std::string gzipStr(std::string_view text) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(text.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "";
}

std::optional<std::string> gunzipStr(std::string_view text, size_t limit) {
  if (text.size() < 2 || static_cast<unsigned char>(text[0]) != 0x1f || static_cast<unsigned char>(text[1]) != 0x8b) {
    return std::string(text);
  }
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::string(text);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return std::string(text);  // not really gzip after all: as stored
    }
    out.append(buf, sizeof(buf) - zs.avail_out);
    // A small field must not grow without bound on this device.
    if (out.size() > limit) {
      inflateEnd(&zs);
      return std::nullopt;
    }
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return std::string(text);  // cut short
    }
  }
  inflateEnd(&zs);
  return out;
}

std::string encField(std::string_view key, std::string_view text) {
  if (text.empty()) return "";
  auto sealed = keys::EncryptString(key, gzipStr(text));
  return sealed ? *sealed : "";
}

std::optional<std::string> decField(std::string_view key, std::string_view sealed) {
  if (sealed.empty()) return std::string();
  auto opened = keys::DecryptString(key, sealed);
  if (!opened) return std::string();
  return gunzipStr(*opened, kMaxBody);
}

bool CrossDeviceSyncService::bodyCacheReady(const std::string& account) {
  if (!shouldSync() || BaseURL().empty() || !DB) return false;
  auto on = db::AccountCrossDeviceEnabled(*DB, account);
  return on && *on;
}

std::optional<content::HubClient::CloudBody> CrossDeviceSyncService::GetCachedBody(const std::string& account,
                                                                                  const std::string& message_id) {
  auto key = dek();
  if (!key || message_id.empty() || !bodyCacheReady(account)) return std::nullopt;
  auto [ctx, cancel] = WithTimeout(services::BackgroundContext(), kCacheLimit);
  auto got = Requester()->Get(ctx, "/cache/body?messageId=" + hubclient::QueryEscape(message_id), account);
  cancel();
  if (!got) return std::nullopt;
  auto j = ParseJSON(*got);
  if (!j) return std::nullopt;
  auto plain = decField(*key, FoldedText(*j, "bodyPlain"));
  auto html = decField(*key, FoldedText(*j, "bodyHtml"));
  if (!plain || !html || (plain->empty() && html->empty())) return std::nullopt;
  CloudBody b;
  b.Plain = std::move(*plain);
  b.HTML = std::move(*html);
  return b;
}

void CrossDeviceSyncService::PushBody(const std::string& account, const std::string& message_id,
                                      const std::string& plain, const std::string& html) {
  if (message_id.empty() || (plain.empty() && html.empty())) return;
  if (!dek() || !bodyCacheReady(account)) return;
  // Opening a message must not wait on the hub: the upload goes to a
  // small queue of its own, which drops its oldest entry when full.
  {
    std::lock_guard lk(upload_mu_);
    if (upload_stop_) return;
    if (upload_queue_.size() >= kUploadQueue) upload_queue_.pop_front();
    upload_queue_.push_back(BodyUpload{account, message_id, plain, html});
    if (!upload_worker_.joinable()) upload_worker_ = std::thread([this] { uploadBodies(); });
  }
  upload_cv_.notify_one();
}

void CrossDeviceSyncService::uploadBodies() {
  for (;;) {
    BodyUpload next;
    {
      std::unique_lock lk(upload_mu_);
      upload_cv_.wait(lk, [&] { return upload_stop_ || !upload_queue_.empty(); });
      if (upload_stop_) return;
      next = std::move(upload_queue_.front());
      upload_queue_.pop_front();
      ++uploads_running_;
    }
    uploadBody(next);
    {
      std::lock_guard lk(upload_mu_);
      --uploads_running_;
    }
    upload_cv_.notify_all();
  }
}

void CrossDeviceSyncService::uploadBody(const BodyUpload& b) {
  auto key = dek();
  if (!key) return;
  Json body{{"accountEmail", b.account},
            {"messageId", b.message_id},
            {"bodyPlain", encField(*key, b.plain)},
            {"bodyHtml", encField(*key, b.html)}};
  auto encoded = EncodeBody(body);
  if (!encoded) return;
  auto [ctx, cancel] = WithTimeout(services::BackgroundContext(), kCacheLimit);
  Ignore(Requester()->Post(ctx, "/cache/body", "", *encoded));
  cancel();
}

bool CrossDeviceSyncService::WaitBodyUploads(Duration limit) {
  std::unique_lock lk(upload_mu_);
  return upload_cv_.wait_for(lk, limit, [&] { return upload_queue_.empty() && uploads_running_ == 0; });
}

}  // namespace kestiva::services::crossdevice

// Attachment previews: small PNG images (160 pixels on the longer side) of
// cached GIF, PNG and JPEG attachments, made by one background worker fed
// by a small bounded queue, so that neither the asset route nor the page's
// requests ever wait for a decoder.
//
// Images are refused before decoding when the file is over 25 MiB or the
// header announces more than 40 megapixels; the decoder is asked for the
// preview size directly, so a JPEG is decoded at a reduced scale.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.h"
#include "core/base/sync.h"

namespace kestiva::db {
class Database;
}

namespace kestiva::services::content {

// Fixed errors, compared with Is().
extern const Error errThumbnailTooLarge;     // "thumbnail: image too large"
extern const Error errThumbnailUnsupported;  // "thumbnail: unsupported image type"

inline constexpr int kThumbnailSide = 160;
inline constexpr int64_t kThumbnailMaxFileBytes = 25LL * 1024 * 1024;
inline constexpr int64_t kThumbnailMaxPixels = 40'000'000;

// Whether a file of that type and name is an image we make previews of.
bool isGoThumbnailable(std::string_view mime_type, std::string_view filename);
// The preview size of a w×h image whose longer side may be at most m.
struct Size {
  int w = 0, h = 0;
  bool operator==(const Size&) const = default;
};
Size scaleToFit(Size image, int m);
// Decodes src, scales it to fit m and writes a PNG to dst (replaced whole
// or not at all).
Error makeImageThumbnail(const std::string& src, const std::string& dst, int m);

// The queue and its worker. One per mail service; the worker starts on the
// first queued id and stops when the queue is destroyed.
class ThumbnailQueue {
 public:
  std::shared_ptr<db::Database> DB;
  // The folder of preview files; created when missing.
  std::function<Result<std::string>()> Dir;
  // Called after each preview made, with the attachment id and the path.
  std::function<void(int64_t id, const std::string& path)> OnMade;
  // Tests leave the worker off to see the queue fill.
  bool StartWorker = true;

  ThumbnailQueue() = default;
  ~ThumbnailQueue();
  ThumbnailQueue(const ThumbnailQueue&) = delete;
  ThumbnailQueue& operator=(const ThumbnailQueue&) = delete;

  // Offers the id without waiting; false when it is pending, failed before,
  // not positive or the queue is full.
  bool Queue(int64_t id);
  // Queues at most the first 100 ids; the number queued.
  int EnsureAttachmentThumbnails(const std::vector<int64_t>& ids);

  struct Made {
    std::string path;
    bool created = false;
  };
  // Makes one preview now (the worker's step). An attachment not cached yet
  // gives no preview and no error, so that it can be asked for again.
  Result<Made> makeLocalThumbnail(int64_t id);

  // For tests: waits until nothing is pending.
  void WaitIdle();
  bool Failed(int64_t id);

 private:
  void run();

  std::once_flag once_;
  std::shared_ptr<Channel<int64_t>> ch_;
  std::mutex mu_;  // guards pending_, failed_
  std::condition_variable idle_;
  std::set<int64_t> pending_, failed_;
  std::thread worker_;
};

}  // namespace kestiva::services::content

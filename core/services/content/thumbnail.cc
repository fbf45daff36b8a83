/*
 * Makes small PNG previews of image attachments on one background thread. Queue admits an id and
 * passes it through a bounded channel to run, which has makeLocalThumbnail look up the attachment,
 * make the picture and store its path. An id sits in the pending set from admission until its work
 * ends, and in the failed set after an error; both sets are guarded by mu_ and keep Queue from
 * admitting it again.
 */
#include "core/services/content/thumbnail.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <filesystem>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/attachments/attachments.h"
#include "core/services/content/filestore.h"

namespace kestiva::services::content {

const Error errThumbnailTooLarge = Error::New("thumbnail: image too large");
const Error errThumbnailUnsupported = Error::New("thumbnail: unsupported image type");

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxFailed = 4096;
constexpr size_t kQueueCapacity = 256;
constexpr size_t kMostPerRequest = 100;

std::string Lower(std::string_view s) { return ToLowerASCII(s); }

}  // namespace

// Decides from the declared type and name alone, before the file is opened. A listed type is
// enough whatever the name; otherwise the extension counts only if the type is empty, generic or
// some image type. So "application/octet-stream" with "a.JPG" passes and "application/pdf" with
// "a.png" does not.
bool isGoThumbnailable(std::string_view mime_type, std::string_view filename) {
  std::string mt = Lower(TrimSpace(mime_type));
  // Drops parameters: "image/png; name=x" becomes "image/png".
  if (size_t semi = mt.find(';'); semi != std::string::npos) mt = std::string(TrimSpace(mt.substr(0, semi)));
  if (mt == "image/gif" || mt == "image/jpg" || mt == "image/png" || mt == "image/jpeg" || mt == "image/pjpeg") {
    return true;
  }
  std::string ext = Lower(fs::path(std::string(filename)).extension().string());
  bool image_ext = ext == ".gif" || ext == ".jpg" || ext == ".jpeg" || ext == ".png";
  return image_ext && (mt.empty() || mt == "application/octet-stream" || mt.rfind("image/", 0) == 0);
}

// Fits the image in a square of side m, keeping its proportions and never enlarging. With m = 200,
// 4000x3000 becomes 200x150, as 3000 * 200 / 4000 = 150. A 10000x10 strip would get height 0 by
// integer division, so it is raised to 1.
Size scaleToFit(Size image, int m) {
  if (m >= image.w && m >= image.h) return image;
  Size out;
  if (image.w < image.h) {
    out.h = m;
    out.w = static_cast<int>(static_cast<int64_t>(image.w) * m / image.h);
    if (out.w < 1) out.w = 1;
  } else {
    out.w = m;
    out.h = static_cast<int>(static_cast<int64_t>(image.h) * m / image.w);
    if (out.h < 1) out.h = 1;
  }
  return out;
}

Error makeImageThumbnail(const std::string& src, const std::string& dst, int m) {
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) return Wrap("source missing", Errorf("stat %s: %s", src.c_str(), strerror(errno)));
  if (st.st_size > kThumbnailMaxFileBytes) return errThumbnailTooLarge;

  int w = 0, h = 0;
  // Reads the size and format without decoding the pixels, so the limits below apply before the
  // costly step. The format belongs to gdk-pixbuf and is not freed; the name is a copy and is.
  GdkPixbufFormat* fmt = gdk_pixbuf_get_file_info(src.c_str(), &w, &h);
  if (!fmt) return errThumbnailUnsupported;
  gchar* name = gdk_pixbuf_format_get_name(fmt);
  std::string format = name ? name : "";
  g_free(name);
  if ((format != "png" && format != "jpeg" && format != "gif") || w <= 0 || h <= 0) return errThumbnailUnsupported;
  // Multiplied in 64 bits: 50000x50000 is 2.5 billion, more than a 32-bit int holds.
  if (static_cast<int64_t>(w) * h > kThumbnailMaxPixels) return errThumbnailTooLarge;

  Size want = scaleToFit({w, h}, m);
  GError* gerr = nullptr;
  // Asking the loader for the final size lets the JPEG decoder work at a
  // reduced scale instead of decoding every pixel of a camera picture.
  GdkPixbuf* pix = (want.w == w && want.h == h)
                       ? gdk_pixbuf_new_from_file(src.c_str(), &gerr)
                       : gdk_pixbuf_new_from_file_at_scale(src.c_str(), want.w, want.h, FALSE, &gerr);
  if (!pix) {
    Error e = Errorf("%s", gerr ? gerr->message : "unknown decoder error");
    if (gerr) g_error_free(gerr);
    return Wrap("decode", e);
  }
  if (gdk_pixbuf_get_width(pix) != want.w || gdk_pixbuf_get_height(pix) != want.h) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pix, want.w, want.h, GDK_INTERP_BILINEAR);
    // The unscaled picture is released before the result is checked, so the failure return has
    // nothing left to free.
    g_object_unref(pix);
    pix = scaled;
    if (!pix) return Wrap("decode", Error::New("scaling failed"));
  }
  gchar* buf = nullptr;
  gsize len = 0;
  gboolean ok = gdk_pixbuf_save_to_buffer(pix, &buf, &len, "png", &gerr, "compression", "1", nullptr);
  g_object_unref(pix);
  if (!ok) {
    Error e = Errorf("%s", gerr ? gerr->message : "unknown encoder error");
    if (gerr) g_error_free(gerr);
    g_free(buf);
    return Wrap("encode", e);
  }
  Error werr = WriteFileAtomic(dst, std::string_view(buf, len));
  g_free(buf);
  return werr;
}

// ---- The queue.

ThumbnailQueue::~ThumbnailQueue() {
  // The channel exists only once Queue has taken a positive id. It is closed before the join so
  // that a worker waiting in Recv can end.
  if (ch_) ch_->Close();
  if (worker_.joinable()) worker_.join();
}

// True only if this call put the id in the queue; false if it is pending, has failed before, is
// not positive or finds the channel full.
bool ThumbnailQueue::Queue(int64_t id) {
  if (id <= 0) return false;
  std::call_once(once_, [this] {
    ch_ = std::make_shared<Channel<int64_t>>(kQueueCapacity);
    if (StartWorker) worker_ = std::thread([this] { run(); });
  });
  {
    std::lock_guard lk(mu_);
    if (pending_.count(id) || failed_.count(id)) return false;
    // Marked before sending: the worker could otherwise finish and erase the id first, and the
    // late insert would leave it pending for good.
    pending_.insert(id);
  }
  if (!ch_->TrySend(id)) {
    std::lock_guard lk(mu_);
    pending_.erase(id);
    // WaitIdle may have seen the id that was just taken back, so it has to look again.
    idle_.notify_all();
    return false;
  }
  return true;
}

int ThumbnailQueue::EnsureAttachmentThumbnails(const std::vector<int64_t>& ids) {
  int queued = 0;
  // Ids past the first 100 are ignored, not put off; the caller has to ask for them again.
  for (size_t i = 0; i < ids.size() && i < kMostPerRequest; ++i) queued += Queue(ids[i]) ? 1 : 0;
  return queued;
}

void ThumbnailQueue::run() {
  while (auto id = ch_->Recv()) {
    Result<Made> r = Fail(Error());
    try {
      r = makeLocalThumbnail(*id);
    } catch (const std::exception& ex) {
      r = Fail(Errorf("thumbnail panic: %s", ex.what()));
    } catch (...) {
      r = Fail(Error::New("thumbnail panic: unknown exception"));
    }
    if (!r && !Is(r.error(), errThumbnailUnsupported)) {
      std::printf("thumbnail: skip %lld: %s\n", static_cast<long long>(*id), r.error().Message().c_str());
    }
    // Announced before the id leaves the pending set, so whoever waits for
    // the queue to drain has heard of every preview made.
    if (r && r->created && OnMade) OnMade(*id, r->path);
    {
      std::lock_guard lk(mu_);
      pending_.erase(*id);
      if (!r) {
        // Keeps the set at 4096 at most by forgetting every failure at once, after which those ids
        // may be queued again.
        if (failed_.size() >= kMaxFailed) failed_.clear();
        failed_.insert(*id);
      }
    }
    idle_.notify_all();
  }
}

Result<ThumbnailQueue::Made> ThumbnailQueue::makeLocalThumbnail(int64_t id) {
  if (!DB || id <= 0) return Made{};
  auto row = db::GetAttachmentByID(*DB, id);
  if (!row) return Fail(row.error());
  if (row->PreviewPath && RegularFileExists(*row->PreviewPath)) return Made{*row->PreviewPath, false};
  // No local file yet is an empty success, not a failure, so the id can be queued again once the
  // file is there.
  if (!row->LocalPath || !RegularFileExists(*row->LocalPath)) return Made{};
  if (!Dir) return Fail(Error::New("create thumbnails dir: no thumbnails folder configured"));
  auto dir = Dir();
  if (!dir) return Fail(dir.error());
  if (!isGoThumbnailable(row->MimeType, row->Filename)) return Fail(errThumbnailUnsupported);
  // The name depends on the id alone (42 gives "42-s.png"), so another attempt writes to the same
  // path.
  std::string path = (fs::path(*dir) / (std::to_string(id) + "-s.png")).string();
  if (Error e = makeImageThumbnail(*row->LocalPath, path, kThumbnailSide)) return Fail(e);
  if (Error e = db::SetAttachmentPreviewPath(*DB, id, path)) return Fail(e);
  return Made{path, true};
}

// Blocks until no id is pending, counting the one being worked on as well as those in the channel.
void ThumbnailQueue::WaitIdle() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return pending_.empty(); });
}

bool ThumbnailQueue::Failed(int64_t id) {
  std::lock_guard lk(mu_);
  return failed_.count(id) > 0;
}

}  // namespace kestiva::services::content

/*
 * Turns an attachment or thumbnail URL into a complete reply, with the row taken from the store
 * and the bytes from disk. Serve drives it: it checks the prefix, the method and the id in that
 * order, picks a path and a type, fills in the headers, then narrows the body by the Range header
 * and MaxBodyBytes before reading it. Refusals are fresh replies from Plain, so headers already
 * set for the file do not carry over into an error. CleanMimeType and Disposition stand between
 * the strings taken from mail and the reply headers.
 */
#include "core/services/content/asset_route.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/base/text.h"
#include "core/db/attachments/attachments.h"
#include "core/db/sqlite/database.h"
#include "core/services/content/filestore.h"

namespace kestiva::services::content {
namespace {

namespace fs = std::filesystem;

// Error texts can include a resolver's message, so they get the same nosniff and sandbox headers
// as a file. Callers add what their status needs, such as Allow for 405.
AssetReply Plain(int status, const std::string& text) {
  AssetReply r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = text + "\n";
  r.headers["X-Content-Type-Options"] = "nosniff";
  r.headers["Content-Security-Policy"] = kAssetSandboxPolicy;
  return r;
}

// Lists lower case only, so the text must be lowered first. '/' is not in the set, which makes a
// type with a second slash invalid.
bool TokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::strchr("!#$&-^_.+", c) != nullptr;
}

// Gives an empty string for an unknown extension. Only the raster entries can change the
// Content-Type sent, because Serve replaces the other types.
std::string TypeForExtension(const std::string& path) {
  static const std::map<std::string, std::string> kTypes = {
      {".png", "image/png"},       {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},     {".gif", "image/gif"},
      {".webp", "image/webp"},     {".bmp", "image/bmp"},         {".pdf", "application/pdf"}, {".txt", "text/plain"},
      {".html", "text/html"},      {".htm", "text/html"},         {".svg", "image/svg+xml"},   {".csv", "text/csv"},
      {".zip", "application/zip"}, {".json", "application/json"}, {".ics", "text/calendar"},
  };
  auto it = kTypes.find(ToLowerASCII(fs::path(path).extension().string()));
  return it == kTypes.end() ? "" : it->second;
}

// `disposition; filename="ascii"; filename*=UTF-8''utf8`, the name cleaned
// so that it can neither end the header nor leave its quotes.
std::string Disposition(const std::string& kind, const std::string& filename) {
  std::string clean = sanitizeFilename(filename);
  if (clean.empty()) return kind;
  std::string ascii;
  // Works byte by byte: each é of "résumé.pdf" is two bytes in UTF-8, so the result is
  // "r__sum__.pdf". With a signed char those bytes would be negative and pass the test against
  // 0x80.
  for (unsigned char c : clean) ascii += (c < 0x80 && c != '\\' && c != '%') ? static_cast<char>(c) : '_';
  std::string v = kind + "; filename=\"" + ascii + "\"";
  if (ascii != clean) v += "; filename*=UTF-8''" + PercentEncode(clean);
  return v;
}

// Takes digits only, without sign or spaces, and leaves *out untouched on failure. At most 18
// digits keep the value below 10^18, so the sum cannot overflow int64_t.
bool ParseInt(std::string_view s, int64_t* out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// pread may return fewer bytes than asked, so the loop goes on from first + got. If the file ends
// early, the result is shorter than len and not an error.
Result<std::string> ReadRange(const std::string& path, int64_t first, int64_t len) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("%s", std::strerror(errno)));
  std::string out(static_cast<size_t>(len), '\0');
  int64_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, out.data() + got, static_cast<size_t>(len - got), first + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the cause is saved first.
      int e = errno;
      ::close(fd);
      return Fail(Errorf("%s", std::strerror(e)));
    }
    if (n == 0) break;
    got += n;
  }
  ::close(fd);
  out.resize(static_cast<size_t>(got));
  return out;
}

// Tells a path that was never recorded from one the store withheld, since both look empty in the
// fetched row. Only the first kind may go on to Resolve.
bool RecordedLocalPath(db::Database& db, int64_t id) {
  db::Row r = db.QueryRow("SELECT COALESCE(local_path, '') != '' FROM attachments WHERE id = ?", {id});
  return r.ok() && r.Int64(0) != 0;
}

}  // namespace

bool IsInlineRasterType(std::string_view mime_type) {
  std::string t = CleanMimeType(mime_type);
  return t == "image/png" || t == "image/jpeg" || t == "image/gif" || t == "image/webp" || t == "image/bmp" ||
         t == "image/x-icon" || t == "image/vnd.microsoft.icon" || t == "image/avif";
}

std::string CleanMimeType(std::string_view declared) {
  std::string t = ToLowerASCII(TrimSpace(declared));
  // Parameters are cut before the character check, which would otherwise refuse their ';' and '='.
  if (size_t semi = t.find(';'); semi != std::string::npos) t = std::string(TrimSpace(t.substr(0, semi)));
  size_t slash = t.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == t.size() || t.size() > 127) {
    return "application/octet-stream";
  }
  for (size_t i = 0; i < t.size(); ++i) {
    // One bad character discards the whole type, so a line break inside a declared type cannot
    // reach the Content-Type header.
    if (i != slash && !TokenChar(t[i])) return "application/octet-stream";
  }
  if (t == "image/jpg" || t == "image/pjpeg") return "image/jpeg";
  return t;
}

// Writes *out only when it returns kPartial.
RangeOutcome ParseRange(std::string_view header, int64_t size, ByteRange* out) {
  std::string_view h = TrimSpace(header);
  if (h.rfind("bytes=", 0) != 0) return RangeOutcome::kNone;
  h.remove_prefix(6);
  h = TrimSpace(h);
  if (h.find(',') != std::string_view::npos) return RangeOutcome::kNone;
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::kNone;
  std::string_view a = TrimSpace(h.substr(0, dash)), b = TrimSpace(h.substr(dash + 1));
  int64_t first = 0, last = 0;
  if (a.empty()) {
    int64_t suffix = 0;
    if (!ParseInt(b, &suffix)) return RangeOutcome::kNone;
    if (suffix == 0 || size == 0) return RangeOutcome::kUnsatisfiable;
    // For 10 bytes, "bytes=-2" gives 8 to 9, and "bytes=-50" starts at 0 instead of going
    // negative.
    first = suffix >= size ? 0 : size - suffix;
    last = size - 1;
  } else {
    if (!ParseInt(a, &first)) return RangeOutcome::kNone;
    if (b.empty()) {
      last = size - 1;
    } else if (!ParseInt(b, &last) || last < first) {
      return RangeOutcome::kNone;
    }
    // Comes after the syntax checks: for 10 bytes, "bytes=12-5" is ignored as malformed, while
    // "bytes=12-15" cannot be satisfied. An empty file ends here for every well-formed start.
    if (first >= size) return RangeOutcome::kUnsatisfiable;
    if (last >= size) last = size - 1;
  }
  out->first = first;
  out->last = last;
  return RangeOutcome::kPartial;
}

std::optional<AssetReply> AssetRoutes::Serve(const AssetRequest& req) const {
  bool thumb;
  std::string_view id_text(req.path);
  if (id_text.rfind(kAttachmentRoutePrefix, 0) == 0) {
    thumb = false;
    id_text.remove_prefix(std::strlen(kAttachmentRoutePrefix));
  } else if (id_text.rfind(kThumbnailRoutePrefix, 0) == 0) {
    thumb = true;
    id_text.remove_prefix(std::strlen(kThumbnailRoutePrefix));
  } else {
    return std::nullopt;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    AssetReply r = Plain(405, "method not allowed");
    r.headers["Allow"] = "GET, HEAD";
    return r;
  }
  int64_t id = 0;
  if (!ParseInt(id_text, &id) || id <= 0) return Plain(400, "invalid attachment id");
  if (!DB) return Plain(404, "attachment not found");
  auto row = db::GetAttachmentByID(*DB, id);
  if (!row) return Plain(404, "attachment not found");

  std::string path, type;
  if (thumb) {
    // The store hands out only paths inside the cache directory.
    if (!row->PreviewPath || row->PreviewPath->empty()) return Plain(404, "no thumbnail yet");
    path = *row->PreviewPath;
    std::string ext = ToLowerASCII(fs::path(path).extension().string());
    // The type is one of two fixed raster types, so a thumbnail is always sent inline.
    type = ext == ".jpg" || ext == ".jpeg" ? "image/jpeg" : "image/png";
  } else {
    if (row->LocalPath && !row->LocalPath->empty()) {
      path = *row->LocalPath;
    } else if (RecordedLocalPath(*DB, id)) {
      // The store drops a recorded path whose file is gone or lies outside
      // the cache; the route never fetches such a file again.
      return Plain(404, "file missing");
    } else {
      if (!Resolve) return Plain(500, "resolve: no resolver configured");
      auto resolved = Resolve(row->EmailID, row->PartNum);
      if (!resolved) return Plain(500, "resolve: " + resolved.error().Message());
      // Whatever the resolver answered, serve only a file of the cache.
      auto inside = db::AttachmentPathInCache(*DB, *resolved);
      if (!inside) return Plain(404, "file missing");
      path = *inside;
    }
    type = std::string(TrimSpace(row->MimeType));
    // The extension counts only when the declared type is blank, and it is that of the cached
    // file, not of row->Filename.
    if (type.empty()) type = TypeForExtension(path);
    type = CleanMimeType(type.empty() ? "application/octet-stream" : type);
  }

  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Plain(404, "file missing");
  int64_t size = st.st_size;

  AssetReply r;
  bool inline_ok = IsInlineRasterType(type);
  // A download gets a type that no engine renders, so that nothing but a
  // save can come of it.
  r.content_type = inline_ok ? type : "application/octet-stream";
  r.headers["Content-Disposition"] = Disposition(inline_ok ? "inline" : "attachment", row->Filename);
  r.headers["X-Content-Type-Options"] = "nosniff";
  r.headers["Content-Security-Policy"] = kAssetSandboxPolicy;
  r.headers["Cache-Control"] = "private, max-age=3600";
  r.headers["Accept-Ranges"] = "bytes";

  // Runs before the range is judged, so a HEAD request or one that ends in 416 also asks for a
  // preview.
  if (!thumb && (!row->PreviewPath || row->PreviewPath->empty()) && QueueThumbnail) QueueThumbnail(id);

  ByteRange br;
  RangeOutcome ro = req.range.empty() ? RangeOutcome::kNone : ParseRange(req.range, size, &br);
  if (ro == RangeOutcome::kUnsatisfiable) {
    AssetReply bad = Plain(416, "range not satisfiable");
    bad.headers["Content-Range"] = "bytes */" + std::to_string(size);
    return bad;
  }
  int64_t first = 0, len = size;
  if (ro == RangeOutcome::kPartial) {
    first = br.first;
    len = br.last - br.first + 1;
    r.status = 206;
  }
  // Applies without a Range header too: with a limit of 4, a plain GET of 10 bytes answers 206
  // with "bytes 0-3/10".
  if (len > MaxBodyBytes) {
    // Never hold a huge file in memory: the engine asks again by range.
    len = MaxBodyBytes;
    r.status = 206;
  }
  if (r.status == 206) {
    r.headers["Content-Range"] =
        "bytes " + std::to_string(first) + "-" + std::to_string(first + len - 1) + "/" + std::to_string(size);
  }
  r.headers["Content-Length"] = std::to_string(len);
  // Returning only here gives HEAD the same status and length headers as GET without opening the
  // file.
  if (req.method == "HEAD") return r;
  auto body = ReadRange(path, first, len);
  if (!body) return Plain(500, "open: " + body.error().Message());
  r.body = std::move(*body);
  return r;
}

std::string PercentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps both table indexes within 0 to 15 for bytes above 0x7F: 0xC3 gives 12
  // and 3, hence "%C3".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace kestiva::services::content

// The asset routes of cached attachments and their previews:
// "/_attachment/<id>" and "/_thumbnail/<id>", <id> the attachment's row id,
// served from the app's own origin by the shell's URI scheme.
//
// Mail decides the bytes and the declared type of every attachment, and
// these routes share the origin of the page that holds the bound methods.
// So only raster images (PNG, JPEG, GIF, WebP, BMP, ICO, AVIF) are served
// inline, under their own type; everything else, SVG and HTML included, is
// served as an "attachment" download. Every answer carries "nosniff" and a
// sandboxing policy, so no answer of these routes can run script in the
// app's origin whatever its bytes say. Only files inside the attachment
// cache are ever served.
//
// The route is a pure function of the request and the store: the shell
// hands over the path, the method and the Range header and writes back what
// comes out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/base/error.h"

namespace kestiva::db {
class Database;
}

namespace kestiva::services::content {

inline constexpr char kAttachmentRoutePrefix[] = "/_attachment/";
inline constexpr char kThumbnailRoutePrefix[] = "/_thumbnail/";
// The policy every answer carries: no script, no plugins, no loads.
inline constexpr char kAssetSandboxPolicy[] =
    "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'";

struct AssetRequest {
  std::string path;    // the URL path, "/_attachment/12"
  std::string method;  // "GET", "HEAD"
  std::string range;   // the Range header; empty when none
};

struct AssetReply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::map<std::string, std::string> headers;
};

// Raster image types shown inline; anything else is a download.
bool IsInlineRasterType(std::string_view mime_type);
// A clean "type/subtype" from a declared type (parameters dropped, lower
// case); "application/octet-stream" when it is not one.
std::string CleanMimeType(std::string_view declared);

// A parsed single byte range of a body of `size` bytes.
struct ByteRange {
  int64_t first = 0, last = 0;  // inclusive
};
enum class RangeOutcome { kNone, kPartial, kUnsatisfiable };
// "bytes=a-b", "bytes=a-", "bytes=-n". Several ranges or bad syntax read as
// no range (the whole body is served).
RangeOutcome ParseRange(std::string_view header, int64_t size, ByteRange* out);

class AssetRoutes {
 public:
  std::shared_ptr<db::Database> DB;
  // Resolves an attachment that has no cached file yet (message id, part
  // number → path).
  std::function<Result<std::string>(const std::string& email_id, const std::string& part_num)> Resolve;
  // Asks for a preview of a served attachment that has none.
  std::function<void(int64_t id)> QueueThumbnail;
  // Largest body served in one answer; a bigger file is served in ranges.
  int64_t MaxBodyBytes = 64LL * 1024 * 1024;

  // nullopt when the path is not one of the two routes.
  std::optional<AssetReply> Serve(const AssetRequest& req) const;
};

// Every byte but the unreserved ones of RFC 3986 as "%XX": a value that is
// safe in a header parameter or a URL query.
std::string PercentEncode(std::string_view s);

}  // namespace kestiva::services::content

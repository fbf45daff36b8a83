// Showing a message's remote images once, when the user asks: the images
// its stored HTML names are fetched here (never by the page, whose policy
// blocks every remote address) and handed back as data URLs that the page
// puts in their place for that one showing. Nothing is cached or recorded.
//
// What the page gets is bounded and checked: only http and https addresses
// on public servers (the address guard), at most kMaxRemoteImages of them,
// each at most kMaxRemoteImageBytes, all together at most
// kMaxRemoteImagesTotalBytes, each within its own deadline; and only bytes
// that are a raster picture by their first bytes (PNG, JPEG, GIF, WebP,
// BMP), whatever the server says they are. An image that fails any of this
// is left out; the others still come.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/net/http_client.h"

namespace kestiva::db {
class Database;
}

namespace kestiva::services::content {

inline constexpr size_t kMaxRemoteImages = 40;
inline constexpr size_t kMaxRemoteImageBytes = 5 * 1024 * 1024;
inline constexpr size_t kMaxRemoteImagesTotalBytes = 20 * 1024 * 1024;

struct RemoteImage {
  std::string URL;      // as the HTML names it (attribute escapes undone)
  std::string DataURL;  // "data:image/<kind>;base64,..."
};

// The remote image addresses of an HTML body, in order of first
// appearance, each once: image and source-set attributes, background
// attributes and CSS url() values whose address is http, https or
// scheme-relative (which is fetched over https).
std::vector<std::string> RemoteImageURLs(std::string_view html);

// The picture type of bytes by their signature ("png", "jpeg", "gif",
// "webp", "bmp"), or "" for anything else (SVG included: it can carry
// script and links, and is not shown).
std::string SniffRasterImage(std::string_view bytes);

// Fetches the remote images of message `email_id`'s stored HTML with
// `client` (whose options give the guard; its body cap is lowered to the
// per-image limit). A message without stored HTML answers an empty list.
Result<std::vector<RemoteImage>> FetchRemoteImagesOnce(const Context& ctx, db::Database& db,
                                                       const net::Client& client, const std::string& email_id);

}  // namespace kestiva::services::content

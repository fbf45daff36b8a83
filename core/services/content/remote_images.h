// Showing a message's remote images once, when the user asks: the images
// its stored HTML shows as pictures are fetched here (never by the page,
// whose policy blocks every remote address) and handed back as data URLs
// that the page puts in their place for that one showing. Nothing is cached
// or recorded here.
//
// Only pictures: an img's src and srcset, a picture's sources, background
// attributes and CSS backgrounds; never frames, media, fonts, style sheets,
// cursors or anything else the HTML may load, and never what the image
// privacy analysis marks as a tracker unless the sender's trackers are
// allowed. For an account whose mail the sync server keeps, every image
// comes through the server's image proxy, so the sender never sees this
// computer; otherwise from here.
//
// What is fetched here is bounded and checked: only http and https
// addresses on public servers (the address guard), at most
// kMaxRemoteImages of them, each at most kMaxRemoteImageBytes, all together
// at most kMaxRemoteImagesTotalBytes, each within its own deadline; and only
// bytes that are a raster picture by their first bytes (PNG, JPEG, GIF,
// WebP, BMP), whatever the server says they are. An image that fails any of
// this is left out; the others still come.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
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

// The picture type of bytes by their signature ("png", "jpeg", "gif",
// "webp", "bmp"), or "" for anything else (SVG included: it can carry
// script and links, and is not shown).
std::string SniffRasterImage(std::string_view bytes);

struct RemoteImagesOptions {
  // Fetches from here: its options give the guard; its body cap is lowered
  // to the per-image limit.
  const net::Client* client = nullptr;
  // Set when the message's images may come through the sync server: the
  // image of a key (a data URL, "" when the server cannot give it), and
  // nothing is fetched here; or none at all when the server does not hold
  // the message, and then they are fetched here.
  std::function<std::optional<std::string>(const std::string& key)> via_hub;
};

// The remote pictures of message `email_id`'s stored HTML, each spelling
// of one image with the same data URL. A message without stored HTML
// answers an empty list.
Result<std::vector<RemoteImage>> FetchRemoteImagesOnce(const Context& ctx, db::Database& db,
                                                       const RemoteImagesOptions& opts, const std::string& email_id);

}  // namespace kestiva::services::content
